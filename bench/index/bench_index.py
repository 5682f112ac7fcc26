#!/usr/bin/env python3
"""Full index of one document corpus by zrcoll and by Recoll's recollindex, side by side.

Each run builds a fresh collection (zrcoll create + zrcoll add CORPUS) and a fresh Recoll
configuration (topdirs = CORPUS, processwebqueue = 0, aspellLanguage = en; recollindex -z),
alternating the two, and measures wall time, peak resident memory (wait4) and index size.
Prints one line per run and then medians with their spread (min-max) and the ratios.

  python3 bench/index/bench_index.py --corpus /tmp/bench-10k --zrcoll build/tools/zrcoll/zrcoll \
      --common common --runs 3 [--work /tmp/bench-index] [--skip-recoll]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time


def corpus_stats(root):
    files, size = 0, 0
    for d, _, names in os.walk(root):
        for n in names:
            p = os.path.join(d, n)
            if os.path.isfile(p) and not os.path.islink(p) and n != 'MANIFEST.tsv':
                files += 1
                size += os.path.getsize(p)
    return files, size


def du(path):
    total = 0
    for d, _, names in os.walk(path):
        for n in names:
            p = os.path.join(d, n)
            if os.path.isfile(p):
                total += os.path.getsize(p)
    return total


def timed(argv, env=None, log=None):
    """Runs argv; returns (seconds, peak RSS in MiB, exit status)."""
    start = time.monotonic()
    with open(log or os.devnull, 'w') as out:
        p = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, env=env)
        _, status, usage = os.wait4(p.pid, 0)
    seconds = time.monotonic() - start
    return seconds, usage.ru_maxrss / 1024.0, os.waitstatus_to_exitcode(status)


def run_zrcoll(args, work, run):
    coll = os.path.join(work, 'zr-coll-%d' % run)
    shutil.rmtree(coll, ignore_errors=True)
    base = [args.zrcoll, '--common', args.common]
    subprocess.run(base + ['create', coll, '--style', 'fs'], check=True, stdout=subprocess.DEVNULL)
    log = os.path.join(work, 'zrcoll-%d.log' % run)
    secs, rss, rc = timed(base + ['add', coll, args.corpus, '--quiet'], log=log)
    if rc != 0:
        sys.exit('zrcoll add failed, see ' + log)
    indexed = None
    with open(log) as f:
        for line in f:
            if line.startswith('submitted '):
                w = line.split()
                indexed = int(w[1]) - int(w[6])
    size = du(coll)
    shutil.rmtree(coll, ignore_errors=True)
    return secs, rss, size, indexed


def run_recoll(args, work, run):
    conf = os.path.join(work, 'recoll-%d' % run)
    shutil.rmtree(conf, ignore_errors=True)
    os.makedirs(conf)
    with open(os.path.join(conf, 'recoll.conf'), 'w') as f:
        f.write('topdirs = %s\nprocesswebqueue = 0\naspellLanguage = en\n' % args.corpus)
    env = dict(os.environ, LC_ALL='C.UTF-8', LANG='C.UTF-8')
    log = os.path.join(work, 'recoll-%d.log' % run)
    secs, rss, rc = timed(['recollindex', '-c', conf, '-z'], env=env, log=log)
    if rc != 0:
        sys.exit('recollindex failed, see ' + log)
    indexed = None
    out = subprocess.run(['xapian-delve', os.path.join(conf, 'xapiandb')], capture_output=True,
                         text=True).stdout
    for line in out.splitlines():
        if line.startswith('number of documents'):
            indexed = int(line.split('=')[1])
    size = du(os.path.join(conf, 'xapiandb'))
    shutil.rmtree(conf, ignore_errors=True)
    return secs, rss, size, indexed


def summary(name, rows, files, mb):
    secs = [r[0] for r in rows]
    med = statistics.median(secs)
    rss = statistics.median(r[1] for r in rows)
    size = statistics.median(r[2] for r in rows)
    print('%-8s %7.1f docs/s (%.1f-%.1f)  %6.2f MB/s  peak %6.0f MiB  index %7.1f MiB '
          '(%.2fx corpus)  %ss median  indexed %s' %
          (name, files / med, files / max(secs), files / min(secs), mb / med, rss,
           size / 2**20, size / (mb * 1e6), '%.1f' % med, rows[0][3]))
    return files / med, rss, size


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--corpus', required=True)
    ap.add_argument('--zrcoll', required=True)
    ap.add_argument('--common', required=True)
    ap.add_argument('--runs', type=int, default=3)
    ap.add_argument('--work', default='/tmp/bench-index')
    ap.add_argument('--skip-recoll', action='store_true')
    args = ap.parse_args()
    args.corpus = os.path.abspath(args.corpus)
    os.makedirs(args.work, exist_ok=True)
    files, size = corpus_stats(args.corpus)
    mb = size / 1e6
    print('corpus %s: %d files, %.1f MB' % (args.corpus, files, mb))
    ours, peer = [], []
    for run in range(args.runs):
        r = run_zrcoll(args, args.work, run)
        ours.append(r)
        print('run %d zrcoll      %6.1f s  peak %6.0f MiB  index %7.1f MiB  indexed %s' %
              (run, r[0], r[1], r[2] / 2**20, r[3]), flush=True)
        if not args.skip_recoll:
            r = run_recoll(args, args.work, run)
            peer.append(r)
            print('run %d recollindex %6.1f s  peak %6.0f MiB  index %7.1f MiB  indexed %s' %
                  (run, r[0], r[1], r[2] / 2**20, r[3]), flush=True)
    a = summary('zrcoll', ours, files, mb)
    if peer:
        b = summary('recoll', peer, files, mb)
        print('ratio (zrcoll/recoll): docs/s %.2fx, peak memory %.2fx, index size %.2fx' %
              (a[0] / b[0], a[1] / b[1], a[2] / b[2]))


if __name__ == '__main__':
    main()
