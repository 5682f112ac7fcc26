#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""A collection kept current by zrserver, beside zrcoll add and Recoll's recollindex.

Measures on one document corpus:
  1. full run: a fresh zrserver, collection created through /ui/collections.hts, until the
     registry says the first update finished (wall time, files/s, peak RSS = VmHWM of zrserver);
     beside `zrcoll add` of the same corpus into a fresh collection and `recollindex -z`;
  2. no-change update: "Update now" until LastUpdate1 changes, beside `recollindex` without -z;
  3. a new file with a unique word written into the corpus folder until a search in a separate
     process finds it (polled every 50 ms): `zrcoll search` against the server's collection,
     `recollq` against `recollindex -m`;
  4. `zrcoll search` latency (separate process, paced every 100 ms, a few fixed words) while a
     full run of the server indexes, and with the server idle.

  python3 bench/update/bench_update.py --corpus /tmp/bench-10k --runs 3 [--skip-recoll]
      [--dist dist] [--work /tmp/bench-update] [--extensions auto|default|"ext ext ..."]
      [--monitor-nice N] [--nochange 3] [--probes 10] [--skip-queries]

Each zrserver runs with its own XDG folders under the work folder, [Server] HttpPort=0 (a free
port) and, with --monitor-nice, [Server] MonitorNice=N; by default its updates run at nice 19.

The dist/ folder (zrserver, zrcoll, the engine library, templates, common/) is copied into the
work folder first, so that an install by someone else during the run does not swap binaries.
Recoll runs with a fresh configuration (topdirs = CORPUS, processwebqueue = 0,
aspellLanguage = en, idxniceprio = 0), C.UTF-8 and /usr/bin first on PATH (its Python helpers
must find the system python3 with its modules).
"""
import argparse
import json
import os
import random
import re
import shutil
import signal
import statistics
import string
import subprocess
import sys
import threading
import time
import urllib.parse
import urllib.request

MANIFEST = 'MANIFEST.tsv'
QUERY_WORDS = ['python', 'function', 'linux', 'document', 'message', 'table']


# ---- helpers ---------------------------------------------------------------------------------

def corpus_stats(root):
    files, size, exts, undotted = 0, 0, set(), 0
    for d, _, names in os.walk(root):
        for n in names:
            p = os.path.join(d, n)
            if not os.path.isfile(p) or os.path.islink(p):
                continue
            if n != MANIFEST:
                files += 1
                size += os.path.getsize(p)
            if '.' in n.lstrip('.'):
                exts.add(n.rsplit('.', 1)[1])
            else:
                undotted += 1
    return files, size, sorted(exts), undotted


def warm(root):
    """Reads the corpus once so that the first program measured does not pay for the disk."""
    for d, _, names in os.walk(root):
        for n in names:
            try:
                with open(os.path.join(d, n), 'rb') as f:
                    while f.read(1 << 20):
                        pass
            except OSError:
                pass


def du(path):
    total = 0
    for d, _, names in os.walk(path):
        for n in names:
            p = os.path.join(d, n)
            if os.path.isfile(p) and not os.path.islink(p):
                total += os.path.getsize(p)
    return total


def timed(argv, env=None, log=None):
    """Runs argv; returns (seconds, peak RSS in MiB, exit status)."""
    start = time.monotonic()
    with open(log or os.devnull, 'w') as out:
        p = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, env=env)
        _, status, usage = os.wait4(p.pid, 0)
    return time.monotonic() - start, usage.ru_maxrss / 1024.0, os.waitstatus_to_exitcode(status)


def pct(values, p):
    """Nearest-rank percentile."""
    if not values:
        return float('nan')
    s = sorted(values)
    k = max(0, min(len(s) - 1, int(-(-p * len(s) // 100)) - 1))
    return s[k]


def med_spread(values):
    return statistics.median(values), min(values), max(values)


def unique_word():
    return 'zq' + ''.join(random.choice(string.ascii_lowercase) for _ in range(10))


def loadavg():
    with open('/proc/loadavg') as f:
        return ' '.join(f.read().split()[:3])


def stop_process(p, seconds=120):
    """SIGTERM, then waits; SIGKILL only if it does not end. Returns the exit status."""
    if p.poll() is None:
        p.send_signal(signal.SIGTERM)
        try:
            p.wait(seconds)
        except subprocess.TimeoutExpired:
            print('  (pid %d did not end %d s after SIGTERM: killed)' % (p.pid, seconds))
            p.kill()
            p.wait()
    return p.returncode


class Log:
    """Everything measured, also written as JSON lines beside the printout."""

    def __init__(self, path):
        self.f = open(path, 'a')

    def __call__(self, kind, **values):
        values.update(kind=kind, time=time.time(), load=loadavg())
        self.f.write(json.dumps(values) + '\n')
        self.f.flush()


# ---- zrserver ----------------------------------------------------------------------------------

class Server:
    """One zrserver in a private environment (XDG folders under |home|), on a free port."""

    def __init__(self, dist, home, monitor_nice=None):
        self.dist, self.home = dist, home
        shutil.rmtree(home, ignore_errors=True)
        os.makedirs(os.path.join(home, 'config', 'zoranel'))
        # Port 0: the server takes a free port. Its shipped default (8431) may be taken by another
        # zrserver on a shared machine.
        with open(self.registry_path(), 'w') as f:
            f.write('[Server]\nHttpPort=0\n')
            if monitor_nice is not None:
                f.write('MonitorNice=%d\n' % monitor_nice)
        env = dict(os.environ,
                   XDG_CONFIG_HOME=os.path.join(home, 'config'),
                   XDG_DATA_HOME=os.path.join(home, 'data'),
                   XDG_STATE_HOME=os.path.join(home, 'state'))
        self.log = open(os.path.join(home, 'server.log'), 'w')
        self.proc = subprocess.Popen([os.path.join(dist, 'bin', 'zrserver'), '--embedding'],
                                     stdout=self.log, stderr=subprocess.STDOUT, env=env)
        port_file = os.path.join(home, 'config', 'Kelmar', 'ZRServer.port')
        token_file = os.path.join(home, 'config', 'Kelmar', 'ZRServer.token')
        deadline = time.monotonic() + 30
        while not os.path.exists(port_file):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                sys.exit('zrserver did not start, see ' + self.log.name)
            time.sleep(0.05)
        time.sleep(0.05)
        with open(port_file) as f:
            self.port = int(f.read().strip())
        with open(token_file) as f:
            self.token = f.read().strip()

    def registry_path(self):
        return os.path.join(self.home, 'config', 'zoranel', 'zrsrv.cfg')

    def collection(self, name):
        return os.path.join(self.home, 'data', 'zoranel', 'collections', name)

    def fulltext(self):
        """The [Fulltext] section of the per-user registry (empty while it is being written)."""
        values, section = {}, None
        try:
            with open(self.registry_path()) as f:
                for line in f:
                    line = line.strip()
                    if line.startswith('['):
                        section = line
                    elif section == '[Fulltext]' and '=' in line:
                        k, v = line.split('=', 1)
                        values[k] = v
        except OSError:
            pass
        return values

    def request(self, data=None, page='collections.hts', query=None):
        """GET (or POST |data| to) a page of /ui with the server's token, as the server's own
        pages ask (their Origin: a page changes state only for a POST of theirs); |query| becomes
        the address's parameters."""
        url = 'http://127.0.0.1:%d/ui/%s' % (self.port, page)
        if query:
            url += '?' + urllib.parse.urlencode(query)
        body = urllib.parse.urlencode(data).encode() if data is not None else None
        req = urllib.request.Request(url, data=body,
                                     headers={'Authorization': 'Bearer ' + self.token,
                                              'Origin': 'http://127.0.0.1:%d' % self.port})
        with urllib.request.urlopen(req, timeout=60) as r:
            return r.read().decode('utf-8', 'replace')

    def row(self):
        """(state, count) of the single collection on the collections page."""
        page = self.request()
        state = re.search(r'<td class="state"[^>]*>(.*?)</td>', page)
        count = re.search(r'<td class="count"[^>]*>(.*?)</td>', page)
        return (state.group(1) if state else None, count.group(1) if count else None)

    def wait_finished(self, previous_last, limit=7200, on_poll=None):
        """Polls the registry every 20 ms until entry 1 has IndexTime outside 0/-2 and a
        LastUpdate1 other than |previous_last| (seconds resolution). Returns the time it saw it."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            r = self.fulltext()
            it, last = r.get('IndexTime1'), r.get('LastUpdate1', '0')
            if it is not None and it not in ('0', '-2') and last not in ('', '0', previous_last):
                return time.monotonic()
            if self.proc.poll() is not None:
                sys.exit('zrserver ended during an update (status %s), see %s' %
                         (self.proc.returncode, self.log.name))
            if on_poll:
                on_poll()
            time.sleep(0.02)
        sys.exit('the update did not finish within %d s; registry %s' % (limit, self.fulltext()))

    def memory(self):
        values = {}
        try:
            with open('/proc/%d/status' % self.proc.pid) as f:
                for line in f:
                    if line.startswith(('VmHWM', 'VmRSS')):
                        k, v = line.split(':')
                        values[k] = int(v.split()[0]) / 1024.0
        except OSError:
            pass
        return values

    def threads(self):
        """Thread id -> (nice value, CPU seconds so far) of every zrserver thread."""
        out = {}
        task = '/proc/%d/task' % self.proc.pid
        hz = os.sysconf('SC_CLK_TCK')
        try:
            tids = os.listdir(task)
        except OSError:
            return out
        for tid in tids:
            try:
                with open(os.path.join(task, tid, 'stat')) as f:
                    w = f.read().rsplit(')', 1)[1].split()
            except OSError:
                continue
            out[tid] = (int(w[16]), (int(w[11]) + int(w[12])) / hz)
        return out

    def stop(self):
        rc = stop_process(self.proc)
        self.log.close()
        return rc


def create(server, name, corpus, extensions):
    return server.request({'action': 'create', 'name': name, 'area': corpus, 'subdirs': '1',
                           'monitoring': '1', 'extensions': extensions})


def zr_documents(zrcoll, coll):
    info = subprocess.run([zrcoll, 'info', coll], capture_output=True, text=True).stdout
    docs = re.search(r'^documents (\d+)', info, re.M)
    return int(docs.group(1)) if docs else None


def bad_keys(server, name):
    """The files the server could not index (its rejected-key file)."""
    try:
        with open(os.path.join(server.home, 'data', 'zoranel', name + '.bad')) as f:
            return [line.strip() for line in f if line.strip()]
    except OSError:
        return []


def zr_search(zrcoll, coll, word):
    """One search in a separate process: (seconds, exit status, output)."""
    start = time.monotonic()
    p = subprocess.run([zrcoll, 'search', coll, '--query', word, '--count', '10'],
                       capture_output=True, text=True)
    return time.monotonic() - start, p.returncode, p.stdout


def server_full_run(args, run, log, probes=False):
    name = 'bench'
    s = Server(args.dist, os.path.join(args.work, 'zr-run-%d' % run), args.monitor_nice)
    seen = {}  # thread id -> (nice, CPU seconds), sampled every second

    def sample():
        seen.update(s.threads())

    t0 = time.monotonic()
    page = create(s, name, args.corpus, args.extensions)
    if 'created' not in page:
        sys.exit('create failed: ' + ' '.join(re.findall(r'class="error"[^>]*>(.*?)<', page)))
    last_sample = [0.0]

    def poll():
        if time.monotonic() - last_sample[0] > 1:
            last_sample[0] = time.monotonic()
            sample()

    t1 = s.wait_finished('0', on_poll=poll)
    full = t1 - t0
    sample()
    nice_seen = {}  # nice value -> [threads, CPU seconds]
    for nice, cpu in seen.values():
        n = nice_seen.setdefault(nice, [0, 0.0])
        n[0] += 1
        n[1] = round(n[1] + cpu, 1)
    mem = s.memory()
    time.sleep(2)  # the page's count comes from the server's own handle
    state, count = s.row()
    coll = s.collection(name)
    docs = zr_documents(args.zrcoll, coll)
    size = du(coll)
    rejected = bad_keys(s, name)
    print('run %d zrserver full  %6.1f s  peak %6.0f MiB  index %7.1f MiB  documents %s '
          '(page: %s, "%s")  nice: [threads, CPU s] %s  load %s' %
          (run, full, mem.get('VmHWM', 0), size / 2**20, docs, count, state,
           dict(sorted(nice_seen.items())), loadavg()), flush=True)
    if rejected:
        print('  not indexed (%s): %s' % (len(rejected), ' '.join(rejected)))
    log('zr-full', run=run, seconds=full, hwm=mem.get('VmHWM'), index=size, documents=docs,
        page_count=count, page_state=state, nice=nice_seen, rejected=rejected)
    result = {'full': full, 'rss': mem.get('VmHWM', 0), 'size': size, 'docs': docs,
              'nochange': [], 'probes': []}

    for k in range(args.nochange):
        time.sleep(1.5)
        before = s.fulltext().get('LastUpdate1', '0')
        t0 = time.monotonic()
        s.request({'action': 'update', 'name': name})
        t = s.wait_finished(before) - t0
        result['nochange'].append(t)
        docs_now = zr_documents(args.zrcoll, s.collection(name))
        print('run %d zrserver no-change update %d  %6.2f s  documents %s' %
              (run, k, t, docs_now), flush=True)
        log('zr-nochange', run=run, rep=k, seconds=t, documents=docs_now,
            rejected=bad_keys(s, name))

    if probes:
        for k in range(args.probes):
            time.sleep(1.5)
            word = unique_word()
            path = os.path.join(args.corpus, 'zrprobe-%d-%s.txt' % (k, word))
            with open(path, 'w') as f:
                f.write('A probe written by bench/update: %s.\n' % word)
            t0 = time.monotonic()
            polls, search_times = 0, []
            while True:
                secs, rc, out = zr_search(args.zrcoll, s.collection(name), word)
                polls += 1
                search_times.append(secs)
                if path in out:
                    break
                if time.monotonic() - t0 > 300:
                    sys.exit('probe %s not found after 300 s' % path)
                time.sleep(0.05)
            t = time.monotonic() - t0
            result['probes'].append(t)
            print('run %d zrserver new file searchable %d  %6.2f s  (%d searches, %.0f ms each)'
                  % (run, k, t, polls, 1000 * statistics.median(search_times)), flush=True)
            log('zr-probe', run=run, rep=k, seconds=t, polls=polls,
                search_ms=1000 * statistics.median(search_times))
            # Lets the probe's update end, removes the probe and waits for the update that
            # follows, so that the next probe starts with the server idle.
            while s.fulltext().get('IndexTime1') in (None, '0', '-2'):
                time.sleep(0.02)
            before = s.fulltext().get('LastUpdate1', '0')
            os.remove(path)
            time.sleep(1.2)
            s.wait_finished(before, limit=600)
    rc = s.stop()
    if rc != 0:
        print('  zrserver exit status %s, see %s' % (rc, s.log.name))
    if not args.keep:
        shutil.rmtree(s.home, ignore_errors=True)
    return result


def query_run(args, log):
    """A full run with searches every 100 ms during it, then the same searches idle."""
    name = 'bench'
    s = Server(args.dist, os.path.join(args.work, 'zr-query'), args.monitor_nice)
    coll = s.collection(name)
    during, failed, hits = [], [0], []
    stop = threading.Event()

    def searcher(out, limit=None):
        i = 0
        while not stop.is_set() and (limit is None or len(out) < limit):
            start = time.monotonic()
            secs, rc, text = zr_search(args.zrcoll, coll, QUERY_WORDS[i % len(QUERY_WORDS)])
            i += 1
            if rc == 0:
                out.append(secs)
                n = re.search(r'^retrieved (\d+)', text, re.M)
                hits.append(int(n.group(1)) if n else -1)
            else:
                failed[0] += 1
            time.sleep(max(0.0, 0.1 - (time.monotonic() - start)))

    t0 = time.monotonic()
    create(s, name, args.corpus, args.extensions)
    while not os.path.isdir(coll):
        time.sleep(0.05)
    th = threading.Thread(target=searcher, args=(during,))
    th.start()
    t1 = s.wait_finished('0')
    stop.set()
    th.join()
    full = t1 - t0
    print('query run: zrserver full %6.1f s with %d searches during it (%d failed)  load %s' %
          (full, len(during), failed[0], loadavg()), flush=True)
    time.sleep(5)
    stop.clear()
    idle = []
    searcher(idle, limit=args.idle_queries)
    # Searches of the first moments meet an empty collection; the ones that found something
    # show the cost once the index holds documents.
    found = [t for t, n in zip(during, hits) if n > 0]
    for label, v in (('while indexing', during), ('(with hits)', found), ('idle', idle)):
        if not v:
            continue
        print('  zrcoll search %-15s n=%4d  p50 %6.1f ms  p99 %6.1f ms  max %6.1f ms' %
              (label, len(v), 1000 * pct(v, 50), 1000 * pct(v, 99), 1000 * max(v)))
    log('zr-queries', full=full, during=during, hits=hits[:len(during)], idle=idle,
        failed=failed[0])
    s.stop()
    if not args.keep:
        shutil.rmtree(s.home, ignore_errors=True)
    return full, during, found, idle


# ---- zrcoll add --------------------------------------------------------------------------------

def zrcoll_add(args, run, log):
    coll = os.path.join(args.work, 'zrcoll-add-%d' % run)
    shutil.rmtree(coll, ignore_errors=True)
    base = [args.zrcoll, '--common', os.path.join(args.dist, 'common')]
    subprocess.run(base + ['create', coll, '--style', 'fs'], check=True, stdout=subprocess.DEVNULL)
    out = os.path.join(args.work, 'zrcoll-add-%d.log' % run)
    secs, rss, rc = timed(base + ['add', coll, args.corpus, '--quiet'], log=out)
    if rc != 0:
        sys.exit('zrcoll add failed, see ' + out)
    docs = zr_documents(args.zrcoll, coll)
    size = du(coll)
    shutil.rmtree(coll, ignore_errors=True)
    with open(out) as f:
        rejected = [line.split(' ', 1)[1].strip() for line in f if line.startswith('rejected: ')]
    print('run %d zrcoll add     %6.1f s  peak %6.0f MiB  index %7.1f MiB  documents %s  load %s'
          % (run, secs, rss, size / 2**20, docs, loadavg()), flush=True)
    if rejected:
        print('  not indexed (%d): %s' % (len(rejected), ' '.join(rejected)))
    log('zrcoll-add', run=run, seconds=secs, rss=rss, index=size, documents=docs,
        rejected=rejected)
    return {'full': secs, 'rss': rss, 'size': size, 'docs': docs}


# ---- Recoll ------------------------------------------------------------------------------------

def recoll_env():
    path = '/usr/bin:/bin:' + os.environ.get('PATH', '')
    return dict(os.environ, LC_ALL='C.UTF-8', LANG='C.UTF-8', PATH=path)


def recoll_conf(conf, corpus, monix=None):
    os.makedirs(conf, exist_ok=True)
    with open(os.path.join(conf, 'recoll.conf'), 'w') as f:
        f.write('topdirs = %s\nprocesswebqueue = 0\naspellLanguage = en\nidxniceprio = 0\n' %
                corpus)
        if monix is not None:
            f.write('monixinterval = %d\n' % monix)


def recoll_run(args, run, log, keep=False):
    conf = os.path.join(args.work, 'recoll-%d' % run)
    shutil.rmtree(conf, ignore_errors=True)
    recoll_conf(conf, args.corpus)
    env = recoll_env()
    out = os.path.join(args.work, 'recoll-%d.log' % run)
    secs, rss, rc = timed(['recollindex', '-c', conf, '-z'], env=env, log=out)
    if rc != 0:
        sys.exit('recollindex failed, see ' + out)
    delve = subprocess.run(['xapian-delve', os.path.join(conf, 'xapiandb')], capture_output=True,
                           text=True).stdout
    docs = re.search(r'number of documents\s*=\s*(\d+)', delve)
    docs = int(docs.group(1)) if docs else None
    size = du(os.path.join(conf, 'xapiandb'))
    print('run %d recollindex -z %6.1f s  peak %6.0f MiB  index %7.1f MiB  documents %s  load %s'
          % (run, secs, rss, size / 2**20, docs, loadavg()), flush=True)
    log('recoll-full', run=run, seconds=secs, rss=rss, index=size, documents=docs)
    result = {'full': secs, 'rss': rss, 'size': size, 'docs': docs, 'nochange': []}
    for k in range(args.nochange):
        t, _, rc = timed(['recollindex', '-c', conf], env=env,
                         log=os.path.join(args.work, 'recoll-%d-nochange.log' % run))
        if rc != 0:
            sys.exit('recollindex rerun failed')
        result['nochange'].append(t)
        print('run %d recollindex no-change rerun %d  %6.2f s' % (run, k, t), flush=True)
        log('recoll-nochange', run=run, rep=k, seconds=t)
    if not keep:
        shutil.rmtree(conf, ignore_errors=True)
    return result, conf


def idx_phase(conf):
    try:
        with open(os.path.join(conf, 'idxstatus.txt')) as f:
            text = f.read()
    except OSError:
        return None, None
    phase = re.search(r'^phase = (\d+)', text, re.M)
    mon = re.search(r'^hasmonitor = (\d+)', text, re.M)
    return (int(phase.group(1)) if phase else None, int(mon.group(1)) if mon else None)


def recoll_monitor_probes(args, conf, monix, reps, log):
    """recollindex -m (foreground, no start delay) and recollq polled every 50 ms."""
    recoll_conf(conf, args.corpus, monix)
    env = recoll_env()
    try:
        os.remove(os.path.join(conf, 'idxstatus.txt'))
    except OSError:
        pass
    mlog = open(os.path.join(args.work, 'recoll-monitor-%d.log' % monix), 'w')
    mon = subprocess.Popen(['recollindex', '-c', conf, '-m', '-D', '-x', '-w', '0'], env=env,
                           stdout=mlog, stderr=subprocess.STDOUT)
    t0 = time.monotonic()
    # Phase 6 is "monitoring": the initial incremental pass is over and the watches are set.
    while idx_phase(conf) != (6, 1):
        if mon.poll() is not None:
            sys.exit('recollindex -m ended (status %s)' % mon.returncode)
        if time.monotonic() - t0 > 900:
            sys.exit('recollindex -m did not reach its monitoring phase in 900 s')
        time.sleep(0.1)
    print('recollindex -m (monixinterval = %d) monitoring after %.1f s' %
          (monix, time.monotonic() - t0), flush=True)
    times = []
    for k in range(reps):
        time.sleep(1.5)
        word = unique_word()
        path = os.path.join(args.corpus, 'rclprobe-%d-%s.txt' % (k, word))
        with open(path, 'w') as f:
            f.write('A probe written by bench/update: %s.\n' % word)
        t0 = time.monotonic()
        polls, search_times = 0, []
        while True:
            s0 = time.monotonic()
            out = subprocess.run(['recollq', '-c', conf, '-b', word], capture_output=True,
                                 text=True, env=env).stdout
            search_times.append(time.monotonic() - s0)
            polls += 1
            if path in out:
                break
            if time.monotonic() - t0 > 600:
                sys.exit('probe %s not found by recollq after 600 s' % path)
            time.sleep(0.05)
        t = time.monotonic() - t0
        times.append(t)
        print('recollindex -m (monixinterval = %d) new file searchable %d  %6.2f s  '
              '(%d searches, %.0f ms each)' %
              (monix, k, t, polls, 1000 * statistics.median(search_times)), flush=True)
        log('recoll-probe', monix=monix, rep=k, seconds=t, polls=polls,
            search_ms=1000 * statistics.median(search_times))
        os.remove(path)
        time.sleep(monix + 2.0)  # lets the monitor process the removal before the next probe
    rc = stop_process(mon)
    mlog.close()
    if rc not in (0, None):
        print('  recollindex -m exit status %s' % rc)
    return times


# ---- main --------------------------------------------------------------------------------------

def main():
    here = os.path.dirname(os.path.abspath(__file__))
    repo = os.path.dirname(os.path.dirname(here))
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('--corpus', required=True)
    ap.add_argument('--runs', type=int, default=3, help='full and no-change runs of each program')
    ap.add_argument('--skip-recoll', action='store_true')
    ap.add_argument('--dist', default=os.path.join(repo, 'dist'),
                    help='installed tree with bin/ and common/ (copied into the work folder)')
    ap.add_argument('--work', default='/tmp/bench-update')
    ap.add_argument('--extensions', default='auto',
                    help='"auto": every extension found in the corpus (the files zrcoll add and '
                         'Recoll index); "default": the server\'s list; or a space-separated list')
    ap.add_argument('--nochange', type=int, default=3, help='no-change updates per run')
    ap.add_argument('--probes', type=int, default=10, help='new-file repetitions')
    ap.add_argument('--monix', default='1,30',
                    help='Recoll monixinterval values for the recollindex -m probes')
    ap.add_argument('--monix-probes', default='10,5', help='repetitions for each --monix value')
    ap.add_argument('--idle-queries', type=int, default=300)
    ap.add_argument('--skip-queries', action='store_true')
    ap.add_argument('--keep', action='store_true', help='keep the servers\' folders')
    ap.add_argument('--monitor-nice', type=int,
                    help='the server\'s [Server] MonitorNice (nice value of its updates; '
                         'not given: the shipped default, 19)')
    args = ap.parse_args()
    args.corpus = os.path.abspath(args.corpus)
    os.makedirs(args.work, exist_ok=True)

    for leftover in os.listdir(args.corpus):
        if leftover.startswith(('zrprobe-', 'rclprobe-')):
            os.remove(os.path.join(args.corpus, leftover))
    snapshot = os.path.join(args.work, 'dist')
    shutil.rmtree(snapshot, ignore_errors=True)
    shutil.copytree(os.path.abspath(args.dist), snapshot, symlinks=True)
    args.dist = snapshot
    args.zrcoll = os.path.join(snapshot, 'bin', 'zrcoll')

    files, size, exts, undotted = corpus_stats(args.corpus)
    mb = size / 1e6
    if args.extensions == 'auto':
        args.extensions = ' '.join(exts)
    elif args.extensions == 'default':
        args.extensions = ''
    print('corpus %s: %d files (without %s), %.1f MB; %d file names without an extension' %
          (args.corpus, files, MANIFEST, mb, undotted))
    print('server extensions: %s' % (args.extensions or '(the server\'s default list)'))
    print('machine: %d cores, load %s; server updates at nice %s' %
          (os.cpu_count(), loadavg(),
           '19 (default)' if args.monitor_nice is None else args.monitor_nice), flush=True)
    log = Log(os.path.join(args.work, 'results.jsonl'))
    log('start', corpus=args.corpus, files=files, bytes=size, extensions=args.extensions)
    warm(args.corpus)

    zr, add, rc = [], [], []
    rconf = None
    for run in range(args.runs):
        zr.append(server_full_run(args, run, log, probes=(run == args.runs - 1)))
        add.append(zrcoll_add(args, run, log))
        if not args.skip_recoll:
            last = run == args.runs - 1
            r, rconf = recoll_run(args, run, log, keep=last)
            rc.append(r)

    monitor = {}
    if not args.skip_recoll and rconf:
        reps = [int(x) for x in args.monix_probes.split(',')]
        for i, m in enumerate(int(x) for x in args.monix.split(',')):
            monitor[m] = recoll_monitor_probes(args, rconf, m, reps[min(i, len(reps) - 1)], log)
        shutil.rmtree(rconf, ignore_errors=True)

    queries = None if args.skip_queries else query_run(args, log)

    # ---- summary ----
    print('\nsummary (%d runs; medians, spread min-max)' % args.runs)

    def full_line(label, rows):
        m, lo, hi = med_spread([r['full'] for r in rows])
        print('  %-28s %7.1f s (%.1f-%.1f)  %6.1f files/s  %5.2f MB/s  peak %5.0f MiB  '
              'index %6.1f MiB  documents per run %s' %
              (label, m, lo, hi, files / m, mb / m, statistics.median(r['rss'] for r in rows),
               statistics.median(r['size'] for r in rows) / 2**20,
               '/'.join(str(r['docs']) for r in rows)))
        return m

    a = full_line('zrserver full run', zr)
    b = full_line('zrcoll add', add)
    c = full_line('recollindex -z', rc) if rc else None
    print('  full run zrserver/zrcoll add: %.2fx the time (target <= 1)' % (a / b))
    if c:
        print('  full run zrserver/recollindex -z: %.2fx the time' % (a / c))
    zn = [t for r in zr for t in r['nochange']]
    if zn:
        m, lo, hi = med_spread(zn)
        print('  %-28s %7.2f s (%.2f-%.2f), n=%d' %
              ('zrserver no-change update', m, lo, hi, len(zn)))
    if rc and zn:
        rn = [t for r in rc for t in r['nochange']]
        m2, lo2, hi2 = med_spread(rn)
        print('  %-28s %7.2f s (%.2f-%.2f), n=%d' % ('recollindex no-change', m2, lo2, hi2,
                                                      len(rn)))
        print('  no-change zrserver/recollindex: %.2fx the time (target <= 1)' % (m / m2))
    pr = zr[-1]['probes']
    if pr:
        print('  %-28s median %5.2f s  max %5.2f s  n=%d (target <= 3 s)' %
              ('zrserver new file found', statistics.median(pr), max(pr), len(pr)))
    for mx, v in monitor.items():
        print('  %-28s median %5.2f s  max %5.2f s  n=%d' %
              ('recollindex -m (monix %d)' % mx, statistics.median(v), max(v), len(v)))
    if queries:
        _, during, found, idle = queries
        for label, v in (('all searches', during), ('searches with hits', found)):
            if v:
                print('  query p99 while indexing (%s) / idle: %.1f / %.1f ms = %.2fx '
                      '(target <= 3)' % (label, 1000 * pct(v, 99), 1000 * pct(idle, 99),
                                         pct(v, 99) / pct(idle, 99)))
    print('  load average at the end: %s' % loadavg())
    log('end')


if __name__ == '__main__':
    main()
