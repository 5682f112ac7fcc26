#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Full index of a Maildir tree by zrserver's mail module, beside `mu index` and `notmuch new`.

Measures on one Maildir tree built with ../shared/corpora/build_mail.py:
  1. full index: a fresh zrserver with mailbridge.so in its program folder and the tree as its
     [Mail] store; the store made a monitored collection through the mail page
     (POST /ui/mail.hts action=create) until the per-user registry says the first update
     finished. Wall time, messages/s (the collection's document count), peak RSS of zrserver
     (VmHWM) and of zrserver with its child processes (the zrtext programs that read PDF
     attachments; sampled every 0.1 s), CPU time of zrserver and its ended children. Beside it
     `mu index` after a fresh `mu init` and `notmuch new` with a fresh configuration and
     database: wall time, what each indexed, peak RSS (wait4), CPU;
  2. new mail searchable: in the last run, a message with a unique word delivered into a
     folder's new/ (written in tmp/, renamed) while the server watches the store; the result
     page /ui/results.hts polled every 50 ms until it lists the hit. Beside it `mu index` (and
     `mu index --lazy-check`) after the delivery until `mu find` finds it, and `notmuch new`
     until `notmuch count` does.

  python3 bench/mail/bench_mail.py --build build --messages 20000 --runs 3

The programs are run in turn, their order rotated run by run. The server's program folder is
assembled under the work folder from the build folder (zrserver, libzrengine.so, mailbridge.so,
zrcoll) and the repository (templates, zrsrv.cfg, common/), so that a rebuild by someone else
during the run swaps nothing. Its updates run at --monitor-nice (default 0); --default-nice-runs N
adds N full runs at the shipped value (19).
"""
import argparse
import json
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(os.path.dirname(HERE))
sys.dont_write_bytecode = True  # no __pycache__ in the repository's bench/update
sys.path.insert(0, os.path.join(REPO, 'bench', 'update'))
from bench_update import (Log, Server, du, loadavg, med_spread, stop_process,  # noqa: E402
                          timed, unique_word, warm, zr_documents)

NAME = 'mail'  # the collection's name
PROBE_FOLDER = 'jwz-ham'  # where probes are delivered (a folder every tree has)


# ---- the Maildir tree ------------------------------------------------------------------------

def messages_in(root):
    """Paths of the message files (files of cur/ and new/ at any depth), sorted."""
    out = []
    for d, dirs, names in os.walk(root):
        dirs.sort()
        if os.path.basename(d) in ('cur', 'new'):
            out.extend(os.path.join(d, n) for n in sorted(names))
    return out


def build_mail(script, out, ce):
    shutil.rmtree(out, ignore_errors=True)
    print('building %s: build_mail.py --ce %d' % (out, ce), flush=True)
    subprocess.run([sys.executable, script, '--out', out, '--ce', str(ce)], check=True,
                   stdout=subprocess.DEVNULL)


def prepare_tree(args):
    """The Maildir tree of --messages messages under --corpus (built once, then reused).

    build_mail.py lays out all the real mail its sources hold; when they give fewer messages
    than asked, its generated Central-European messages make up the rest; when they give more,
    a fixed random sample is taken. The tree holds hard links to the built files, folder by
    folder, with cur/, new/ and tmp/ in each (the mbox copies and the manifest stay out of it)."""
    n = args.messages
    tree = os.path.join(args.corpus, 'maildir-%d' % n)
    about = tree + '.json'
    if os.path.exists(about) and os.path.isdir(tree):
        with open(about) as f:
            info = json.load(f)
        if len(messages_in(tree)) == info['messages']:
            return tree, info
    real_out = os.path.join(args.corpus, 'real')
    if not os.path.exists(os.path.join(real_out, 'MANIFEST.tsv')):
        build_mail(args.build_mail, real_out, 0)
    real = len(messages_in(os.path.join(real_out, 'maildir')))
    if real == 0:
        sys.exit('build_mail.py found no real mail: fetch its sources first '
                 '(sh ../shared/corpora/fetch_all.sh mail ce)')
    source = real_out
    if real < n:
        source = os.path.join(args.corpus, 'built-%d' % n)
        build_mail(args.build_mail, source, n - real)
    files = messages_in(os.path.join(source, 'maildir'))
    if len(files) > n:
        files = sorted(random.Random(1).sample(files, n))
    shutil.rmtree(tree, ignore_errors=True)
    folders = {}
    for path in files:
        rel = os.path.relpath(path, os.path.join(source, 'maildir'))
        folder, sub, name = rel.rsplit('/', 2)
        for s in ('cur', 'new', 'tmp'):
            os.makedirs(os.path.join(tree, folder, s), exist_ok=True)
        os.link(path, os.path.join(tree, folder, sub, name))
        folders[folder] = folders.get(folder, 0) + 1
    generated = folders.get('ce-generated', 0)
    info = {'messages': len(files), 'real': len(files) - generated, 'generated': generated,
            'real_available': real, 'folders': folders, 'bytes': du(tree)}
    with open(about, 'w') as f:
        json.dump(info, f, indent=1)
    return tree, info


def deliver(tree, word, tag):
    """Delivers a new message with |word| in its subject and body the Maildir way (written in
    tmp/, renamed into new/). Returns its path."""
    name = '%d.M%dP%d.%s' % (time.time(), random.randrange(1 << 30), os.getpid(), tag)
    folder = os.path.join(tree, PROBE_FOLDER)
    tmp = os.path.join(folder, 'tmp', name)
    with open(tmp, 'w') as f:
        f.write('From: Bench Probe <probe@example.org>\nTo: you@example.org\n'
                'Subject: probe %s\nDate: %s\nMessage-ID: <%s@bench.example.org>\n'
                'Content-Type: text/plain; charset=utf-8\n\nA new message: %s.\n' %
                (word, time.strftime('%a, %d %b %Y %H:%M:%S +0000', time.gmtime()), name, word))
    path = os.path.join(folder, 'new', name)
    os.rename(tmp, path)
    return path


def remove_probes(tree):
    for sub in ('new', 'tmp', 'cur'):
        d = os.path.join(tree, PROBE_FOLDER, sub)
        for n in os.listdir(d):
            if '.probe' in n:
                os.remove(os.path.join(d, n))


# ---- measuring ---------------------------------------------------------------------------------

def process_cpu(pid, children=False):
    """User + system CPU seconds of a process so far (its ended threads included); with
    children, also those of the children it has waited for."""
    with open('/proc/%d/stat' % pid) as f:
        w = f.read().rsplit(')', 1)[1].split()
    return sum(int(x) for x in w[11:15 if children else 13]) / os.sysconf('SC_CLK_TCK')


def tree_rss(pid):
    """Resident MiB of a process and all its descendants now."""
    total, todo = 0, [pid]
    while todo:
        p = todo.pop()
        try:
            with open('/proc/%d/status' % p) as f:
                total += next((int(line.split()[1]) for line in f if line.startswith('VmRSS:')), 0)
            for task in os.listdir('/proc/%d/task' % p):
                with open('/proc/%d/task/%s/children' % (p, task)) as f:
                    todo += [int(c) for c in f.read().split()]
        except (OSError, ValueError):
            pass
    return total / 1024.0


class TreePeak(threading.Thread):
    """The largest tree_rss() of a process, sampled every 0.1 s until stop()."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.peak, self.done = pid, 0.0, threading.Event()
        self.start()

    def run(self):
        while not self.done.wait(0.1):
            self.peak = max(self.peak, tree_rss(self.pid))

    def stop(self):
        self.done.set()
        self.join()
        return self.peak


def children_cpu():
    t = os.times()
    return t.children_user + t.children_system


def timed_cpu(argv, env=None, log=None):
    """timed() of bench/update plus the CPU seconds of the waited-for program."""
    before = children_cpu()
    secs, rss, rc = timed(argv, env=env, log=log)
    return secs, rss, rc, children_cpu() - before


def row(program, run, seconds, messages, rss, cpu, **more):
    r = {'program': program, 'run': run, 'seconds': seconds, 'messages': messages, 'rss': rss,
         'cpu': cpu, 'load': loadavg()}
    r.update(more)
    print('run %d %-22s %7.1f s  %6s messages  %7.1f msg/s  peak %5.0f MiB  CPU %6.1f s (%3.0f%%)'
          '  load %s' % (run, program, seconds, messages, (messages or 0) / seconds, rss, cpu,
                         100 * cpu / seconds, r['load']), flush=True)
    return r


# ---- zrserver ----------------------------------------------------------------------------------

def program_folder(args, tree):
    """An installed-like tree WORK/prog (bin/ and common/ beside it) for bench_update.Server."""
    prog = os.path.join(args.work, 'prog')
    shutil.rmtree(prog, ignore_errors=True)
    bin_dir = os.path.join(prog, 'bin')
    shutil.copytree(os.path.join(REPO, 'server', 'pages', 'templates'),
                    os.path.join(bin_dir, 'templates'))
    os.rename(os.path.join(bin_dir, 'templates', 'zr.html'), os.path.join(bin_dir, 'zr.html'))
    built = {'zrserver': 'server/main/zrserver', 'libzrengine.so': 'engine/libzrengine.so',
             'mailbridge.so': 'mailbridge/mailbridge.so', 'zrcoll': 'tools/zrcoll/zrcoll',
             'zrtext': 'engine/zrtext'}
    for name, rel in built.items():
        src = os.path.join(args.build, rel)
        if not os.path.exists(src):
            sys.exit('%s is missing: cmake --build %s --target zrserver mailbridge zrcoll zrtext' %
                     (src, args.build))
        shutil.copy2(src, os.path.join(bin_dir, name))
    shutil.copytree(os.path.join(REPO, 'common'), os.path.join(prog, 'common'))
    with open(os.path.join(REPO, 'server', 'main', 'zrsrv.cfg')) as f:
        shipped = f.read()
    if 'mailbridge.so' not in shipped:
        sys.exit('server/main/zrsrv.cfg does not load the mail module')
    with open(os.path.join(bin_dir, 'zrsrv.cfg'), 'w') as f:
        f.write(shipped.rstrip('\n') + '\n\n[Mail]\nStoreCount=1\nName1=Bench\nPath1=%s\n'
                'Kind1=maildir\n' % tree)
    # The copied zrserver and mailbridge.so load the copied engine, not the build folder's.
    os.environ['LD_LIBRARY_PATH'] = bin_dir
    return prog


def store_key(server):
    """The key of the single store on the mail page (the value its create form posts)."""
    page = server.request(page='mail.hts')
    keys = re.findall(r'name="folder" value="([^"]*)"', page)
    if len(keys) != 1 or 'Bench' not in page:
        sys.exit('the mail page does not offer the store Bench (keys %s); see %s' %
                 (keys, server.log.name))
    return keys[0]


def zr_messages(zrcoll, coll, documents):
    """(messages, attachments) among the collection's documents: the mail module makes an
    attachment a document of its own (key ATTACHMENT__...), the others are messages."""
    out = subprocess.run([zrcoll, 'search', coll, '--fields', 'VdkVgwKey', '--count',
                          str((documents or 0) + 10)], capture_output=True, text=True).stdout
    keys = [line.split('\t', 1)[0] for line in out.splitlines()[1:] if line.strip()]
    attachments = sum(k.startswith('ATTACHMENT__') for k in keys)
    return len(keys) - attachments, attachments


def probe_found(server, word):
    page = server.request(page='results.hts', query={'query': word})
    return '<li class="hit">' in page and ('probe ' + word) in page


def wait_idle(server):
    """Until the update a probe started has ended, then a little more: the next probe starts
    with the server idle."""
    while server.fulltext().get('IndexTime1') in (None, '0', '-2'):
        time.sleep(0.02)
    time.sleep(1.5)


def record(perf, pid):
    """perf record of the process |pid| into the file |perf| (none: nothing) until stopped."""
    if not perf:
        return None
    recorder = subprocess.Popen(['perf', 'record', '-F', '499', '-g', '-o', perf, '-p', str(pid)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    time.sleep(1)
    return recorder


def server_run(args, prog, tree, run, log, nice=None, probes=0, perf=None):
    s = Server(prog, os.path.join(args.work, 'zr-run-%d' % run), nice)
    key = store_key(s)
    recorder = record(perf, s.proc.pid)
    cpu0 = process_cpu(s.proc.pid)
    cpu0_all = process_cpu(s.proc.pid, children=True)
    sampler = TreePeak(s.proc.pid)
    t0 = time.monotonic()
    page = s.request({'action': 'create', 'folder': key, 'name': NAME, 'monitoring': '1'},
                     page='mail.hts')
    if 'done=created' not in page:
        sys.exit('create failed: ' + ' '.join(re.findall(r'class="error"[^>]*>(.*?)<', page)))
    t1 = s.wait_finished('0')
    seconds = t1 - t0
    cpu_self = process_cpu(s.proc.pid) - cpu0
    cpu = process_cpu(s.proc.pid, children=True) - cpu0_all
    tree_peak = sampler.stop()
    if recorder:
        stop_process(recorder)
    hwm = s.memory().get('VmHWM', 0)
    time.sleep(1)
    state, count = s.row()
    zrcoll = os.path.join(prog, 'bin', 'zrcoll')
    docs = zr_documents(zrcoll, s.collection(NAME))
    messages, attachments = zr_messages(zrcoll, s.collection(NAME), docs)
    label = 'zrserver' + ('' if nice == 0 else ' (nice %s)' % (19 if nice is None else nice))
    # Compared with the peers: the larger of zrserver's own peak and the sampled peak of
    # zrserver with its children.
    r = row(label, run, seconds, messages, max(hwm, tree_peak), cpu, documents=docs,
            attachments=attachments, page_count=count, page_state=state,
            index=du(s.collection(NAME)), rss_server=hwm, rss_tree=tree_peak, cpu_server=cpu_self)
    print('  zrserver alone: peak %.0f MiB, CPU %.1f s; with its children: sampled peak %.0f MiB'
          % (hwm, cpu_self, tree_peak))
    print('  %s documents: %s messages and %s attachments' % (docs, messages, attachments))
    if str(docs) != (count or '').replace(',', ''):
        print('  the collections page says %s documents ("%s")' % (count, state))
    log('zr-full', **r)
    times = []
    recorder = record(perf and probes and perf + '.probes', s.proc.pid)
    for k in range(probes):
        word = unique_word()
        path = deliver(tree, word, 'zr.probe')
        t0 = time.monotonic()
        polls = 0
        while not probe_found(s, word):
            polls += 1
            if time.monotonic() - t0 > 120:
                sys.exit('probe %s not found after 120 s' % path)
            time.sleep(0.05)
        t = time.monotonic() - t0
        times.append(t)
        print('zrserver new mail searchable %d  %5.2f s  (%d searches)  load %s' %
              (k, t, polls + 1, loadavg()), flush=True)
        log('zr-probe', rep=k, seconds=t, polls=polls + 1)
        wait_idle(s)
    if recorder:
        stop_process(recorder)
    rc = s.stop()
    if rc != 0:
        print('  zrserver exit status %s, see %s' % (rc, s.log.name))
    if not args.keep:
        shutil.rmtree(s.home, ignore_errors=True)
    remove_probes(tree)
    return r, times


# ---- mu ----------------------------------------------------------------------------------------

def mu_count(home):
    out = subprocess.run(['xapian-delve', os.path.join(home, 'xapian')], capture_output=True,
                         text=True).stdout
    m = re.search(r'number of documents\s*=\s*(\d+)', out)
    return int(m.group(1)) if m else None


def mu_run(args, tree, run, log, probes=0):
    home = os.path.join(args.work, 'mu-%d' % run)
    shutil.rmtree(home, ignore_errors=True)
    subprocess.run(['mu', 'init', '--maildir=' + tree, '--muhome=' + home], check=True,
                   stdout=subprocess.DEVNULL)
    out = os.path.join(args.work, 'mu-%d.log' % run)
    secs, rss, rc, cpu = timed_cpu(['mu', 'index', '--muhome=' + home], log=out)
    if rc != 0:
        sys.exit('mu index failed, see ' + out)
    r = row('mu index', run, secs, mu_count(home), rss, cpu, index=du(home))
    log('mu-full', **r)
    times = {}
    for lazy in (False, True) if probes else ():
        label = 'mu index' + (' --lazy-check' if lazy else '')
        times[label] = []
        for k in range(probes):
            word = unique_word()
            deliver(tree, word, 'mu.probe')
            t0 = time.monotonic()
            argv = ['mu', 'index', '--muhome=' + home, '--quiet'] + (['--lazy-check'] if lazy
                                                                       else [])
            subprocess.run(argv, check=True, stdout=subprocess.DEVNULL)
            while subprocess.run(['mu', 'find', '--muhome=' + home, word],
                                 capture_output=True).returncode != 0:
                if time.monotonic() - t0 > 120:
                    sys.exit('mu does not find %s' % word)
                time.sleep(0.05)
            t = time.monotonic() - t0
            times[label].append(t)
            print('%s: new mail searchable %d  %5.2f s  load %s' % (label, k, t, loadavg()),
                  flush=True)
            log('mu-probe', lazy=lazy, rep=k, seconds=t)
            time.sleep(1.5)
    if not args.keep:
        shutil.rmtree(home, ignore_errors=True)
    remove_probes(tree)
    return r, times


# ---- notmuch -----------------------------------------------------------------------------------

def notmuch_env(home):
    return dict(os.environ, NOTMUCH_CONFIG=os.path.join(home, 'config'),
                XDG_CONFIG_HOME=os.path.join(home, 'xdg-config'),
                XDG_DATA_HOME=os.path.join(home, 'xdg-data'))


def notmuch_count(env, query, files=False):
    argv = ['notmuch', 'count'] + (['--output=files'] if files else []) + ['--', query]
    out = subprocess.run(argv, capture_output=True, text=True, env=env).stdout.strip()
    return int(out) if out.isdigit() else None


def notmuch_run(args, tree, run, log, probes=0):
    """notmuch new with the configuration `notmuch setup` writes (its default tags, flags
    synchronised), the database in its own folder (database.path) outside the mail."""
    home = os.path.join(args.work, 'notmuch-%d' % run)
    shutil.rmtree(home, ignore_errors=True)
    os.makedirs(os.path.join(home, 'db'))
    with open(os.path.join(home, 'config'), 'w') as f:
        f.write('[database]\npath=%s\nmail_root=%s\n\n[user]\nname=Bench\n'
                'primary_email=bench@example.org\n\n[new]\ntags=unread;inbox;\nignore=\n\n'
                '[search]\nexclude_tags=deleted;spam;\n\n[maildir]\nsynchronize_flags=true\n' %
                (os.path.join(home, 'db'), tree))
    env = notmuch_env(home)
    out = os.path.join(args.work, 'notmuch-%d.log' % run)
    secs, rss, rc, cpu = timed_cpu(['notmuch', 'new'], env=env, log=out)
    if rc != 0:
        sys.exit('notmuch new failed, see ' + out)
    messages = notmuch_count(env, '*')
    files = notmuch_count(env, '*', files=True)
    r = row('notmuch new', run, secs, messages, rss, cpu, files=files,
            index=du(os.path.join(home, 'db')))
    if files != messages:
        print('  notmuch: %s messages in %s files' % (messages, files))
    log('notmuch-full', **r)
    times = []
    for k in range(probes):
        word = unique_word()
        deliver(tree, word, 'nm.probe')
        t0 = time.monotonic()
        subprocess.run(['notmuch', 'new', '--quiet'], check=True, env=env,
                       stdout=subprocess.DEVNULL)
        while not notmuch_count(env, word):
            if time.monotonic() - t0 > 120:
                sys.exit('notmuch does not find %s' % word)
            time.sleep(0.05)
        t = time.monotonic() - t0
        times.append(t)
        print('notmuch new: new mail searchable %d  %5.2f s  load %s' % (k, t, loadavg()),
              flush=True)
        log('notmuch-probe', rep=k, seconds=t)
        time.sleep(1.5)
    if not args.keep:
        shutil.rmtree(home, ignore_errors=True)
    remove_probes(tree)
    return r, times


# ---- summary -----------------------------------------------------------------------------------

def summarize(rows, probes, info):
    """The table of medians (spread min-max) and the ratios against mu and notmuch."""
    by = {}
    for r in rows:
        by.setdefault(r['program'], []).append(r)
    med = {}
    print('\n| program | runs | wall s, median (min-max) | messages | msg/s, median (min-max) | '
          'peak RSS MiB, median (min-max) | CPU s, median | msg per CPU s | load (1 min) per run |')
    print('|---|---|---|---|---|---|---|---|---|')
    for program, rs in by.items():
        rate = [r['messages'] / r['seconds'] for r in rs]
        w, rss = med_spread([r['seconds'] for r in rs]), med_spread([r['rss'] for r in rs])
        m = med_spread(rate)
        per_cpu = statistics.median(r['messages'] / r['cpu'] for r in rs)
        med[program] = {'rate': m[0], 'rss': rss[0], 'per_cpu': per_cpu}
        print('| %s | %d | %.1f (%.1f-%.1f) | %s | %.0f (%.0f-%.0f) | %.0f (%.0f-%.0f) | %.1f | '
              '%.0f | %s |' % (program, len(rs), w[0], w[1], w[2],
                               '/'.join(str(r['messages']) for r in rs), m[0], m[1], m[2],
                               rss[0], rss[1], rss[2], statistics.median(r['cpu'] for r in rs),
                               per_cpu, ', '.join(r['load'].split()[0] for r in rs)))
    ours = med.get('zrserver')
    if ours:
        print()
        for peer in ('mu index', 'notmuch new'):
            if peer in med:
                print('zrserver / %s: %.2fx the messages/s, %.2fx the messages per CPU second, '
                      '%.2fx the peak RSS' % (peer, ours['rate'] / med[peer]['rate'],
                                              ours['per_cpu'] / med[peer]['per_cpu'],
                                              ours['rss'] / med[peer]['rss']))
    if probes:
        print('\n| new mail searchable | n | median s | max s |')
        print('|---|---|---|---|')
        for label, v in probes.items():
            if v:
                print('| %s | %d | %.2f | %.2f |' % (label, len(v), statistics.median(v), max(v)))
    if ours:
        print('\ntargets:')
        if 'mu index' in med:
            ratio = ours['rate'] / med['mu index']['rate']
            print('  messages/s >= 2x mu index: %.2fx  %s' % (ratio, 'met' if ratio >= 2 else
                                                              'NOT MET'))
        if 'notmuch new' in med:
            ratio = ours['rss'] / med['notmuch new']['rss']
            print('  peak RSS <= notmuch new: %.2fx  %s' % (ratio, 'met' if ratio <= 1 else
                                                            'NOT MET'))
        v = probes.get('zrserver')
        if v:
            print('  new mail searchable <= 3 s: median %.2f s, max %.2f s  %s' %
                  (statistics.median(v), max(v), 'met' if max(v) <= 3 else 'NOT MET (max)'))
    print('corpus: %d messages (%d real, %d generated), %.1f MB' %
          (info['messages'], info['real'], info['generated'], info['bytes'] / 1e6))


def report(path):
    """The summary of a results.jsonl written by an earlier (perhaps interrupted) invocation:
    its last start and what followed."""
    with open(path) as f:
        records = [json.loads(line) for line in f if line.strip()]
    starts = [i for i, r in enumerate(records) if r['kind'] == 'start']
    if not starts:
        sys.exit('no start record in ' + path)
    records = records[starts[-1]:]
    rows = [r for r in records if r['kind'] in ('zr-full', 'mu-full', 'notmuch-full')]
    probes = {}
    for r in records:
        label = {'zr-probe': 'zrserver', 'notmuch-probe': 'notmuch new',
                 'mu-probe': 'mu index --lazy-check' if r.get('lazy') else 'mu index'}.get(r['kind'])
        if label:
            probes.setdefault(label, []).append(r['seconds'])
    order = ['zrserver', 'mu index', 'mu index --lazy-check', 'notmuch new']
    summarize(rows, {k: probes[k] for k in order if k in probes}, records[0]['info'])


def versions():
    mu = subprocess.run(['mu', '--version'], capture_output=True, text=True).stdout.split('\n')[0]
    nm = subprocess.run(['notmuch', '--version'], capture_output=True, text=True).stdout.strip()
    return mu, nm


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('--build', default=os.path.join(REPO, 'build'),
                    help='build folder with zrserver, mailbridge.so and zrcoll')
    ap.add_argument('--messages', type=int, default=20000)
    ap.add_argument('--corpus', default='/tmp/bench-mail-corpus',
                    help='where build_mail.py output and the Maildir trees are kept')
    ap.add_argument('--build-mail', default=os.path.join(os.path.dirname(REPO), 'shared',
                                                         'corpora', 'build_mail.py'))
    ap.add_argument('--work', default='/tmp/bench-mail')
    ap.add_argument('--runs', type=int, default=3)
    ap.add_argument('--probes', type=int, default=10, help='new-mail deliveries per program')
    ap.add_argument('--monitor-nice', type=int, default=0,
                    help='[Server] MonitorNice of the measured runs (shipped default: 19)')
    ap.add_argument('--default-nice-runs', type=int, default=0,
                    help='further zrserver full runs at the shipped MonitorNice (19)')
    ap.add_argument('--skip-peers', action='store_true')
    ap.add_argument('--perf', help='perf record the first zrserver full run into this file, '
                    'its new-mail deliveries into FILE.probes')
    ap.add_argument('--keep', action='store_true', help='keep the servers\' and peers\' folders')
    ap.add_argument('--report', metavar='RESULTS_JSONL',
                    help='only print the summary of an earlier invocation\'s results.jsonl')
    args = ap.parse_args()
    if args.report:
        report(args.report)
        return
    args.build = os.path.abspath(args.build)
    os.makedirs(args.work, exist_ok=True)
    os.makedirs(args.corpus, exist_ok=True)

    tree, info = prepare_tree(args)
    remove_probes(tree)
    prog = program_folder(args, tree)
    mu, nm = versions()
    print('tree %s: %d messages (%d real of the %d build_mail.py has, %d generated), %.1f MB, '
          'folders %s' % (tree, info['messages'], info['real'], info['real_available'],
                          info['generated'], info['bytes'] / 1e6, info['folders']))
    print('peers: %s; %s. machine: %d cores, load %s; zrserver updates at nice %d' %
          (mu, nm, os.cpu_count(), loadavg(), args.monitor_nice), flush=True)
    log = Log(os.path.join(args.work, 'results.jsonl'))
    log('start', tree=tree, info=info, mu=mu, notmuch=nm, monitor_nice=args.monitor_nice)
    warm(tree)

    programs = [('zrserver', lambda run, last: server_run(
        args, prog, tree, run, log, nice=args.monitor_nice, probes=args.probes if last else 0,
        perf=args.perf if run == 0 else None))]
    if not args.skip_peers:
        programs += [('mu', lambda run, last: mu_run(args, tree, run, log,
                                                     args.probes if last else 0)),
                     ('notmuch', lambda run, last: notmuch_run(args, tree, run, log,
                                                               args.probes if last else 0))]
    rows, probes = [], {}
    for run in range(args.runs):
        k = run % len(programs)
        for name, fn in programs[k:] + programs[:k]:
            r, times = fn(run, run == args.runs - 1)
            rows.append(r)
            if isinstance(times, dict):
                probes.update(times)
            elif times:
                probes['zrserver' if name == 'zrserver' else 'notmuch new'] = times
    for k in range(args.default_nice_runs):
        r, _ = server_run(args, prog, tree, args.runs + k, log, nice=None)
        rows.append(r)
    order = ['zrserver', 'mu index', 'mu index --lazy-check', 'notmuch new']
    summarize(rows, {k: probes[k] for k in order if k in probes}, info)
    print('load average at the end: %s' % loadavg())
    log('end')


if __name__ == '__main__':
    main()
