#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""bench/search: query latency, zrsearch_bench (in one process) against Recoll's recollq.

Each query is a search followed by reading a window of 50 hits with Score, Title and Snippet
(recollq: the first 50 results with their abstracts, -A). zrsearch_bench runs every query
--runs times in one process; recollq is one process per query run, so its figures include
process start and opening the index: the "recollq start" row (a query for a word that does not
occur, -n 1) measures that part alone. Reports p50 and p99 per query and the ratios.

    python3 bench/search/bench_search.py --zr-coll COLL --recoll-conf DIR \
        --bench build/bench/search/zrsearch_bench --common common [--runs 50] [--rc-runs 15]
"""
import argparse
import os
import statistics
import subprocess
import time

# name, our query, Recoll's query, Recoll's mode option
QUERIES = [
    ("single word", "function", "function", None),
    ("two words", "python module", "python module", None),
    ("phrase", '"standard library"', '"standard library"', None),
    ("field", "Title <CONTAINS> manual", "title:manual", None),
    ("wildcard", "config*", "config*", None),
    ("near", "file <NEAR> system", '"file system"p', None),
    ("free text", "freetext:how to configure the network interface",
     "how to configure the network interface", "-o"),
]


def percentile(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(p * (len(v) - 1) + 0.5))]


def run_ours(args):
    cmd = [args.bench, "--common", args.common, "--runs", str(args.runs), "--window", "50"]
    cmd += args.zr_coll + ["--"] + [f"{name}={q}" for name, q, _, _ in QUERIES]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    rows = {}
    for line in out.splitlines()[1:]:
        name, retrieved, p50, p99 = line.split("\t")
        rows[name] = (int(retrieved), float(p50), float(p99))
    return rows


def run_recoll(args, query, mode, count="50", abstracts=True):
    cmd = ["recollq", "-c", args.recoll_conf, "-n", count]
    if abstracts:
        cmd.append("-A")
    if mode:
        cmd.append(mode)
    cmd.append(query)
    env = dict(os.environ, LC_ALL="C.UTF-8")
    times = []
    results = ""
    for r in range(args.rc_runs + 1):
        t0 = time.perf_counter()
        p = subprocess.run(cmd, capture_output=True, text=True, env=env)
        t = (time.perf_counter() - t0) * 1000
        if r > 0:
            times.append(t)
        results = p.stdout.splitlines()[1] if len(p.stdout.splitlines()) > 1 else ""
    return percentile(times, 0.5), percentile(times, 0.99), results


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zr-coll", nargs="+", required=True)
    ap.add_argument("--recoll-conf", required=True)
    ap.add_argument("--bench", required=True)
    ap.add_argument("--common", required=True)
    ap.add_argument("--runs", type=int, default=50)
    ap.add_argument("--rc-runs", type=int, default=15)
    args = ap.parse_args()
    ours = run_ours(args)
    base50, base99, _ = run_recoll(args, "zzqqxxnonexistentword", None, "1", False)
    print(f"{'query':12} {'zr hits':>8} {'zr p50':>8} {'zr p99':>8} {'rc p50':>8} {'rc p99':>8}"
          f" {'p50 ratio':>9} {'p99 ratio':>9}  recoll count line")
    for name, _, rq, mode in QUERIES:
        hits, z50, z99 = ours.get(name, (0, float("nan"), float("nan")))
        r50, r99, line = run_recoll(args, rq, mode)
        print(f"{name:12} {hits:8d} {z50:8.2f} {z99:8.2f} {r50:8.1f} {r99:8.1f}"
              f" {r50 / z50:9.1f} {r99 / z99:9.1f}  {line}")
    print(f"{'recollq start':12} {'':8} {'':8} {'':8} {base50:8.1f} {base99:8.1f}"
          "  (process start and index opening, included in every rc figure)")
    print("times in ms; ratio = recollq / zrsearch_bench")


if __name__ == "__main__":
    main()
