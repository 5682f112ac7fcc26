#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""bench/search, one process per query: `zrcoll search COLL --query Q --count 10` against
`recollq -c CONF -n 10 Q`, the queries of bench_search.py, each program on its own index of the
same corpus.

Every run starts the program, waits for it (wait4) and takes the wall time: process start,
loading the libraries, opening the index, the search and printing ten hits. Per query, both
programs run --warmup times untimed, then --runs times each, alternating, so that load on the
machine falls on both alike. Reports the median and p90 per query and program and the ratio of
the medians (ours / recollq; the target is at most 0.5). Several --zrcoll programs (builds
before and after a change) are timed side by side; the ratio takes the last one. The "start" row
is a query for a word that occurs nowhere: the cost of a process that finds nothing.

    python3 bench/search/bench_process.py --zr-coll COLL --recoll-conf DIR \\
        --zrcoll [OLD/zrcoll] build/tools/zrcoll/zrcoll --common common [--runs 30] [--warmup 3]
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
    ap.add_argument("--recoll-conf", help="Recoll's configuration folder; without it, ours only")
    ap.add_argument("--zrcoll", required=True, nargs="+",
                    help="zrcoll programs to time, e.g. a build before and after a change")
    ap.add_argument("--common", required=True)
    ap.add_argument("--runs", type=int, default=30)
    ap.add_argument("--warmup", type=int, default=3)
    args = ap.parse_args()
    env = dict(os.environ, LC_ALL="C.UTF-8")
    cases = list(QUERIES) + [("start", ABSENT, ABSENT, None)]
    print("load average %s; %d runs per query and program after %d warm-up runs" %
          (" ".join("%.1f" % x for x in os.getloadavg()), args.runs, args.warmup))
    names = ["zr%d" % i for i in range(len(args.zrcoll))] if len(args.zrcoll) > 1 else ["zr"]
    for name, program in zip(names, args.zrcoll):
        print(f"{name}: {program}")
    if args.recoll_conf:
        names.append("rc")
    print(f"{'query':12} " + " ".join(f"{n + ' p50':>8} {n + ' p90':>8}" for n in names) +
          (f" {'p50 zr/rc':>9}" if args.recoll_conf else ""))
    ratios = []
    for name, q, rq, mode in cases:
        programs = []
        for zrcoll in args.zrcoll:
            ours = [zrcoll, "search", args.zr_coll, "--common", args.common, "--count", "10"]
            if q.startswith("freetext:"):
                ours += ["--freetext", "--query", q[len("freetext:"):]]
            else:
                ours += ["--query", q]
            programs.append(ours)
        if args.recoll_conf:
            programs.append(["recollq", "-c", args.recoll_conf, "-n", "10"] +
                            ([mode] if mode else []) + [rq])
        for _ in range(args.warmup):
            for argv in programs:
                timed(argv, env)
        times = [[] for _ in programs]
        for _ in range(args.runs):
            for argv, t in zip(programs, times):
                t.append(timed(argv, env))
        line = f"{name:12} " + " ".join(f"{statistics.median(t):8.1f} {percentile(t, 0.9):8.1f}"
                                        for t in times)
        if args.recoll_conf:
            ratio = statistics.median(times[-2]) / statistics.median(times[-1])
            ratios.append(ratio)
            line += f" {ratio:9.2f}"
        print(line, flush=True)
    print("times in ms per process" + (
        "; ratio of the medians (last zrcoll / recollq) per query: %.2f-%.2f (target <= 0.5)" %
        (min(ratios), max(ratios)) if ratios else ""))


if __name__ == "__main__":
    main()
