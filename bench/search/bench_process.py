#!/usr/bin/env python3
"""bench/search, one process per query: `zrcoll search COLL --query Q --count 10` against
`recollq -c CONF -n 10 Q`, the queries of bench_search.py, each program on its own index of the
same corpus.

Every run starts the program, waits for it (wait4) and takes the wall time: process start,
loading the libraries, opening the index, the search and printing ten hits. Per query, both
programs run --warmup times untimed, then --runs times each, alternating, so that load on the
machine falls on both alike. Reports the median and p90 per query and program and the ratio of
the medians (ours / recollq; the target is at most 0.5). The "start" row is a query for a word
that occurs nowhere: the cost of a process that finds nothing.

    python3 bench/search/bench_process.py --zr-coll COLL --recoll-conf DIR \\
        --zrcoll build/tools/zrcoll/zrcoll --common common [--runs 30] [--warmup 3]
"""
import argparse
import os
import statistics
import subprocess
import time

from bench_search import QUERIES, percentile

ABSENT = "zzqqxxnonexistentword"


def timed(argv, env):
    """Wall milliseconds of one run of argv, its output discarded; fails on a non-zero exit."""
    t0 = time.perf_counter()
    p = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
    _, status, _ = os.wait4(p.pid, 0)
    ms = (time.perf_counter() - t0) * 1000
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit("failed: " + " ".join(argv))
    return ms


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--zr-coll", required=True)
    ap.add_argument("--recoll-conf", required=True)
    ap.add_argument("--zrcoll", required=True)
    ap.add_argument("--common", required=True)
    ap.add_argument("--runs", type=int, default=30)
    ap.add_argument("--warmup", type=int, default=3)
    args = ap.parse_args()
    env = dict(os.environ, LC_ALL="C.UTF-8")
    cases = [(name, q, rq, mode) for name, q, rq, mode in QUERIES]
    cases.append(("start", ABSENT, ABSENT, None))
    print("load average %s; %d runs per query and program after %d warm-up runs" %
          (" ".join("%.1f" % x for x in os.getloadavg()), args.runs, args.warmup))
    print(f"{'query':12} {'zr p50':>8} {'zr p90':>8} {'rc p50':>8} {'rc p90':>8} {'p50 zr/rc':>9}")
    ratios = []
    for name, q, rq, mode in cases:
        ours = [args.zrcoll, "search", args.zr_coll, "--common", args.common, "--count", "10"]
        if q.startswith("freetext:"):
            ours += ["--freetext", "--query", q[len("freetext:"):]]
        else:
            ours += ["--query", q]
        peer = ["recollq", "-c", args.recoll_conf, "-n", "10"] + ([mode] if mode else []) + [rq]
        for _ in range(args.warmup):
            timed(ours, env)
            timed(peer, env)
        zr, rc = [], []
        for _ in range(args.runs):
            zr.append(timed(ours, env))
            rc.append(timed(peer, env))
        z50, r50 = statistics.median(zr), statistics.median(rc)
        ratios.append(z50 / r50)
        print(f"{name:12} {z50:8.1f} {percentile(zr, 0.9):8.1f} {r50:8.1f} "
              f"{percentile(rc, 0.9):8.1f} {z50 / r50:9.2f}", flush=True)
    print("times in ms per process; ratio of the medians per query: %.2f-%.2f (target <= 0.5)" %
          (min(ratios), max(ratios)))


if __name__ == "__main__":
    main()
