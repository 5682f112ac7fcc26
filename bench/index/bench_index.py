#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Full index of one document corpus by zrcoll and by Recoll's recollindex, side by side.

Each run builds a fresh collection (zrcoll create + zrcoll add CORPUS) and a fresh Recoll
configuration (topdirs = CORPUS, processwebqueue = 0, aspellLanguage = en, idxniceprio = 0;
recollindex -z), then times the no-change rerun of both (a second zrcoll add; recollindex
without -z). The two programs alternate and swap order every run. Measured per program and run:
wall time, CPU use ((user+sys)/wall of the process and the children it waited for, from wait4),
peak resident memory (wait4), index size. Prints one line per run, then medians with their
spread (min-max), the ratios, and the documents each index holds per file type with how many of
them hold text (a check that Recoll's helpers ran: a document it indexed by name only has none).

recollindex runs with /usr/bin first on its PATH: Recoll's Python helpers run "python3" from
PATH and need Debian's python3-lxml; another python3 earlier on PATH would make them fail.

  python3 bench/index/bench_index.py --corpus /tmp/bench-10k --zrcoll build/tools/zrcoll/zrcoll \
      --common common --runs 3 [--work /tmp/bench-index] [--skip-recoll] [--keep]
"""
import argparse
import collections
import os
import re
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


# Runs in which Recoll reported missing or failing helpers (its "missing" file).
RECOLL_MISSED_HELPERS = []


def kind(path):
    """The type a file is counted under: its lower-case extension, "(none)" without one."""
    m = re.search(r'\.([A-Za-z0-9]{1,5})$', os.path.basename(path))
    return m.group(1).lower() if m else '(none)'


def corpus_stats(root):
    files, size, kinds = 0, 0, collections.Counter()
    for d, _, names in os.walk(root):
        for n in names:
            p = os.path.join(d, n)
            if os.path.isfile(p) and not os.path.islink(p) and n != 'MANIFEST.tsv':
                files += 1
                size += os.path.getsize(p)
                kinds[kind(p)] += 1
    return files, size, kinds


def du(path):
    total = 0
    for d, _, names in os.walk(path):
        for n in names:
            p = os.path.join(d, n)
            if os.path.isfile(p):
                total += os.path.getsize(p)
    return total


Timing = collections.namedtuple('Timing', 'secs cpu rss')


def timed(argv, env=None, log=None):
    """Runs argv; returns its Timing (wall seconds, CPU share, peak RSS in MiB) and exit status.

    wait4 reports the process with the children it waited for (Recoll's helpers), so CPU and
    peak memory cover those too."""
    start = time.monotonic()
    with open(log or os.devnull, 'w') as out:
        p = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, env=env)
        _, status, usage = os.wait4(p.pid, 0)
    secs = time.monotonic() - start
    cpu = (usage.ru_utime + usage.ru_stime) / secs
    return Timing(secs, cpu, usage.ru_maxrss / 1024.0), os.waitstatus_to_exitcode(status)


Run = collections.namedtuple('Run', 'full again size indexed types')


def run_zrcoll(args, work, run):
    coll = os.path.join(work, 'zr-coll-%d' % run)
    shutil.rmtree(coll, ignore_errors=True)
    base = [args.zrcoll, '--common', args.common]
    subprocess.run(base + ['create', coll, '--style', 'fs'], check=True, stdout=subprocess.DEVNULL)
    log = os.path.join(work, 'zrcoll-%d.log' % run)
    full, rc = timed(base + ['add', coll, args.corpus, '--quiet'], log=log)
    if rc != 0:
        sys.exit('zrcoll add failed, see ' + log)
    indexed = None
    rejected, no_text = collections.Counter(), collections.Counter()
    with open(log) as f:
        for line in f:
            if line.startswith('submitted '):
                w = line.split()
                indexed = int(w[1]) - int(w[6])
            elif line.startswith('rejected: '):
                rejected[kind(line[10:].rstrip('\n'))] += 1
            elif line.startswith('no text: '):
                no_text[kind(line[9:].rstrip('\n'))] += 1
    size = du(coll)
    again_log = os.path.join(work, 'zrcoll-again-%d.log' % run)
    again, rc = timed(base + ['add', coll, args.corpus, '--quiet'], log=again_log)
    if rc != 0:
        sys.exit('second zrcoll add failed, see ' + again_log)
    types = {k: (n - rejected[k], n - rejected[k] - no_text[k]) for k, n in args.kinds.items()}
    if not (args.keep and run == args.runs - 1):
        shutil.rmtree(coll, ignore_errors=True)
    return Run(full, again, size, indexed, types)


def recoll_types(conf, kinds):
    out = subprocess.run(['/usr/bin/python3', os.path.join(HERE, 'recoll_types.py'), conf] +
                         sorted(kinds), capture_output=True, text=True)
    types = {}
    for line in out.stdout.splitlines():
        k, docs, text = line.split('\t')
        types[k] = (int(docs), int(text))
    return types


def run_recoll(args, work, run):
    conf = os.path.join(work, 'recoll-%d' % run)
    shutil.rmtree(conf, ignore_errors=True)
    os.makedirs(conf)
    with open(os.path.join(conf, 'recoll.conf'), 'w') as f:
        f.write('topdirs = %s\nprocesswebqueue = 0\naspellLanguage = en\nidxniceprio = 0\n' %
                args.corpus)
    env = dict(os.environ, LC_ALL='C.UTF-8', LANG='C.UTF-8',
               PATH='/usr/bin:' + os.environ.get('PATH', '/bin'))
    log = os.path.join(work, 'recoll-%d.log' % run)
    full, rc = timed(['recollindex', '-c', conf, '-z'], env=env, log=log)
    if rc != 0:
        sys.exit('recollindex failed, see ' + log)
    indexed = None
    out = subprocess.run(['xapian-delve', os.path.join(conf, 'xapiandb')], capture_output=True,
                         text=True).stdout
    for line in out.splitlines():
        if line.startswith('number of documents'):
            indexed = int(line.split('=')[1])
    size = du(os.path.join(conf, 'xapiandb'))
    missing = os.path.join(conf, 'missing')
    if os.path.exists(missing) and os.path.getsize(missing) > 0:
        with open(missing) as f:
            print('run %d recollindex: helpers missing or failing:\n  %s' %
                  (run, f.read().strip().replace('\n', '\n  ')))
        RECOLL_MISSED_HELPERS.append(run)
    types = recoll_types(conf, args.kinds)
    again_log = os.path.join(work, 'recoll-again-%d.log' % run)
    again, rc = timed(['recollindex', '-c', conf], env=env, log=again_log)
    if rc != 0:
        sys.exit('recollindex rerun failed, see ' + again_log)
    if not (args.keep and run == args.runs - 1):
        shutil.rmtree(conf, ignore_errors=True)
    return Run(full, again, size, indexed, types)


def spread(values, fmt):
    return (fmt + ' (' + fmt + '-' + fmt + ')') % (statistics.median(values), min(values),
                                                   max(values))


def summary(name, rows, files, mb):
    secs = [r.full.secs for r in rows]
    med = statistics.median(secs)
    rss = statistics.median(r.full.rss for r in rows)
    size = statistics.median(r.size for r in rows)
    print('%-8s full:  %s docs/s  %6.2f MB/s  CPU %s  peak %s MiB  index %7.1f MiB '
          '(%.2fx corpus)  %.1fs median  indexed %s' %
          (name, spread([files / s for s in secs], '%.1f'), mb / med,
           spread([r.full.cpu for r in rows], '%.2f'), spread([r.full.rss for r in rows], '%.0f'),
           size / 2**20, size / (mb * 1e6), med, rows[0].indexed))
    again = [r.again.secs for r in rows]
    print('%-8s no-change rerun: %s s  CPU %s  peak %s MiB' %
          (name, spread(again, '%.2f'), spread([r.again.cpu for r in rows], '%.2f'),
           spread([r.again.rss for r in rows], '%.0f')))
    return files / med, rss, size, statistics.median(again)


def print_types(kinds, ours, peer):
    print('documents per type (of the last run): type, files in the corpus, zrcoll indexed / '
          'with text' + (', recoll documents / with text' if peer else ''))
    keys = sorted(set(kinds) | set(peer.types if peer else {}), key=lambda k: -kinds.get(k, 0))
    for k in keys:
        line = '  %-9s %6d' % (k, kinds.get(k, 0))
        z = ours.types.get(k)
        line += '   %6s / %-6s' % z if z else '   %15s' % '-'
        if peer:
            r = peer.types.get(k)
            line += '   %6s / %-6s' % r if r else '   %15s' % '-'
        print(line)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--corpus', required=True)
    ap.add_argument('--zrcoll', required=True)
    ap.add_argument('--common', required=True)
    ap.add_argument('--runs', type=int, default=3)
    ap.add_argument('--work', default='/tmp/bench-index')
    ap.add_argument('--skip-recoll', action='store_true')
    ap.add_argument('--keep', action='store_true',
                    help='keep the indexes of the last run (WORK/zr-coll-N, WORK/recoll-N)')
    args = ap.parse_args()
    args.corpus = os.path.abspath(args.corpus)
    os.makedirs(args.work, exist_ok=True)
    files, size, args.kinds = corpus_stats(args.corpus)
    mb = size / 1e6
    print('corpus %s: %d files, %.1f MB; load average %s' %
          (args.corpus, files, mb, ' '.join('%.1f' % x for x in os.getloadavg())))
    ours, peer = [], []

    def step(name, runner, rows):
        def go(run):
            r = runner(args, args.work, run)
            rows.append(r)
            print('run %d %-11s %6.1f s  CPU %.2f  peak %6.0f MiB  index %7.1f MiB  indexed %s'
                  '  no-change %.2f s' % (run, name, r.full.secs, r.full.cpu, r.full.rss,
                                          r.size / 2**20, r.indexed, r.again.secs), flush=True)
        return go

    zr, rc = step('zrcoll', run_zrcoll, ours), step('recollindex', run_recoll, peer)
    for run in range(args.runs):
        order = [zr] if args.skip_recoll else ([zr, rc] if run % 2 == 0 else [rc, zr])
        for step in order:
            step(run)
    a = summary('zrcoll', ours, files, mb)
    if peer:
        b = summary('recoll', peer, files, mb)
        print('ratio (zrcoll/recoll): docs/s %.2fx, peak memory %.2fx, index size %.2fx, '
              'no-change rerun time %.2fx' % (a[0] / b[0], a[1] / b[1], a[2] / b[2], a[3] / b[3]))
        if RECOLL_MISSED_HELPERS:
            print('NOT A FAIR COMPARISON: Recoll lacked helpers in run(s) %s and indexed those '
                  'files without text; install them (README) and run again' %
                  ', '.join(map(str, RECOLL_MISSED_HELPERS)))
    print_types(args.kinds, ours[-1], peer[-1] if peer else None)


if __name__ == '__main__':
    main()
