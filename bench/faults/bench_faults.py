#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""kill -9 of zrserver at random moments, then an exactly-once check of what it keeps.

Four kinds of work, each killed at a random moment (seeded; the seed is printed and --seed
sets it), the server started again, the work finished, and everything checked:

  index    the first index of a folder collection (a fresh home each round, the collection
           created through /ui/collections.hts);
  update   an update of that collection after files were added, changed and deleted
           ("Update now" of the collections page);
  mail     the first index of a Maildir store through the mail module (/ui/mail.hts), then
           syncs after messages were delivered, read (moved from new/ to cur/ with a flag) and
           deleted;
  saved    saved searches written through /ui/saved.hts (agents, categories and saved queries,
           replacing one another under a few names) by three clients at once.

A round kills the server once, or (in about a third of the rounds) once more while it
recovers. The kill moment is uniform over the time the same work took in an unkilled
calibration run of that kind, measured from the request that starts it.

Recovery is what a user would do: start the server, "Update now" (or create the collection
again, with "Use the existing index" when the page offers it), and wait until the registry
says the update finished. The check then reads the collection back with `zrcoll search` (every
document's key) and the index itself with `xapian-delve` (its document count and the key value
of every document), and requires:
  - every file of the folder (every message of the store) is a document exactly once, and no
    document is left of a file that is gone;
  - the files changed or added in the round are found by the word written into them, and the
    files whose word was replaced no longer are;
  - every saved-search file is one whole write: all its lines belong to one request that was
    sent, never to a mix of two or a cut-off one, and never older than the last write the
    server acknowledged (its redirect to the saved page) for that name;
  - the registry holds as many entries as CollectionCount says.
Files the kill left behind (`*.new`, `*.tmp`) are listed, not counted as faults.

    cmake --install build
    python3 bench/faults/bench_faults.py [--dist dist] [--seed N] [--kills 56]
        [--only index,update,mail,saved] [--files 10000] [--messages 5000] [--changes 300]
        [--work DIR]

--kills is shared out over the four kinds in the proportions 4:4:3:3 (at least one round each).
A failed check prints what differs and keeps the round's home under --work for a look; the
exit status is 1 when any check failed.
"""
import argparse
import http.client
import os
import random
import re
import resource
import shutil
import signal
import subprocess
import sys
import threading
import time
import urllib.parse

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), '..', '..'))
NAME = 'docs'
MAILNAME = 'mail'
WORDS = ('river stone garden window letter silver market harbour lantern meadow orchard copper '
         'thunder winter summer island forest candle mirror ribbon anchor basket feather '
         'compass desert engine falcon glacier hollow ivory jungle kettle ladder marble '
         'needle oyster pepper quartz saddle timber umbrella velvet walnut yellow zephyr').split()


def loadavg():
    with open('/proc/loadavg') as f:
        return ' '.join(f.read().split()[:3])


# ---- a zrserver in a private home that can be killed and started again --------------------------

class Home:
    live = set()  # homes with a server running, stopped when the benchmark ends

    def __init__(self, dist, path, extra_config='', fresh=True):
        """A new home at |path| (an old one there removed), or with fresh=False the one
        already there."""
        self.dist, self.path = dist, path
        if fresh:
            shutil.rmtree(path, ignore_errors=True)
            os.makedirs(os.path.join(path, 'config', 'zoranel'), mode=0o700)
            # Port 0: a free port each start. The mail store (extra_config) goes into the
            # per-user settings, which overlay the shipped ones key by key.
            with open(self.registry(), 'w') as f:
                f.write('[Server]\nHttpPort=0\n' + extra_config)
        self.env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(path, 'config'),
                        XDG_DATA_HOME=os.path.join(path, 'data'),
                        XDG_STATE_HOME=os.path.join(path, 'state'))
        self.proc = None
        self.starts = 0
        self.limits = None  # (soft, hard) open-file limit of the server, None: this process's

    def registry(self):
        return os.path.join(self.path, 'config', 'zoranel', 'zrsrv.cfg')

    def data(self, *parts):
        return os.path.join(self.path, 'data', 'zoranel', *parts)

    def collection(self, name):
        return self.data('collections', name)

    def start(self):
        port_file = os.path.join(self.path, 'config', 'Kelmar', 'ZRServer.port')
        if os.path.exists(port_file):
            os.remove(port_file)  # the killed server's port; the new one writes its own
        self.starts += 1
        log = open(os.path.join(self.path, 'server-%d.log' % self.starts), 'w')
        self.proc = subprocess.Popen([os.path.join(self.dist, 'bin', 'zrserver'), '--embedding'],
                                     stdout=log, stderr=subprocess.STDOUT, env=self.env,
                                     preexec_fn=self.set_limits if self.limits else None)
        log.close()
        Home.live.add(self)
        deadline = time.monotonic() + 60
        while not (os.path.exists(port_file) and os.path.getsize(port_file) > 0):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise Fault('zrserver did not start (status %s), see %s' %
                            (self.proc.poll(), log.name))
            time.sleep(0.02)
        with open(port_file) as f:
            self.port = int(f.read().strip())
        with open(os.path.join(self.path, 'config', 'Kelmar', 'ZRServer.token')) as f:
            self.token = f.read().strip()

    def set_limits(self):
        resource.setrlimit(resource.RLIMIT_NOFILE, self.limits)

    def kill(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGKILL)
        if self.proc:
            self.proc.wait()

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(60)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        Home.live.discard(self)

    @staticmethod
    def stop_all():
        for home in list(Home.live):
            home.stop()

    def post(self, page, data, timeout=120):
        """POSTs a form to /ui/PAGE as a form of the server's own pages sends it (their Origin: a
        page changes state only then); returns (status, body). Connection faults raise OSError."""
        conn = http.client.HTTPConnection('127.0.0.1', self.port, timeout=timeout)
        try:
            conn.request('POST', '/ui/' + page, body=urllib.parse.urlencode(data),
                         headers={'Authorization': 'Bearer ' + self.token,
                                  'Origin': 'http://127.0.0.1:%d' % self.port,
                                  'Content-Type': 'application/x-www-form-urlencoded'})
            r = conn.getresponse()
            return r.status, r.read().decode('utf-8', 'replace')
        finally:
            conn.close()

    def get(self, page, timeout=120):
        conn = http.client.HTTPConnection('127.0.0.1', self.port, timeout=timeout)
        try:
            conn.request('GET', '/ui/' + page, headers={'Authorization': 'Bearer ' + self.token})
            r = conn.getresponse()
            return r.status, r.read().decode('utf-8', 'replace')
        finally:
            conn.close()

    def sections(self):
        """The per-user registry: {section: {key: value}}."""
        out, section = {}, None
        try:
            with open(self.registry()) as f:
                for line in f:
                    line = line.rstrip('\n')
                    if line.startswith('['):
                        section = out.setdefault(line.strip('[]'), {})
                    elif section is not None and '=' in line:
                        k, v = line.split('=', 1)
                        section[k] = v
        except OSError:
            pass
        return out

    def entry(self, name):
        """The registry entry of collection |name| as {key without number: value}, or None."""
        ft = self.sections().get('Fulltext', {})
        for k, v in ft.items():
            m = re.fullmatch(r'Name(\d+)', k)
            if m and v == name:
                n = m.group(1)
                return {key[:-len(n)]: val for key, val in ft.items()
                        if key.endswith(n) and not key[:-len(n)].endswith(tuple('0123456789'))}
        return None

    def wait_update(self, name, previous, limit=300):
        """Until the entry of |name| says an update finished after |previous| (its LastUpdate)."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            e = self.entry(name)
            if e and e.get('IndexTime') not in (None, '0', '-2') and \
                    e.get('LastUpdate', '0') not in ('', '0', previous):
                return e
            if self.proc.poll() is not None:
                raise Fault('zrserver ended during the update (status %s)' % self.proc.returncode)
            time.sleep(0.02)
        raise Fault('the update of %s did not finish within %d s; entry %s' %
                    (name, limit, self.entry(name)))

    def schedule(self, name, pause=1.1):
        """"Update now" for |name|, |pause| seconds after the last update ended (LastUpdate has
        seconds: a second apart tells the two updates apart), then waits for it to finish."""
        e = self.entry(name) or {}
        previous = e.get('LastUpdate', '0')
        time.sleep(pause)
        status, page = self.post('collections.hts', {'action': 'update', 'name': name})
        if status not in (200, 303):
            raise Fault('Update now of %s answered %d' % (name, status))
        return self.wait_update(name, previous)


class Fault(Exception):
    """A check that failed, or a server that did not do what it was asked."""


def registry_faults(home):
    ft = home.sections().get('Fulltext', {})
    names = [v for k, v in ft.items() if re.fullmatch(r'Name\d+', k)]
    count = ft.get('CollectionCount', '0')
    faults = []
    if str(len(names)) != count:
        faults.append('registry: CollectionCount=%s with %d entries' % (count, len(names)))
    if len(set(names)) != len(names):
        faults.append('registry: a name twice: %s' % names)
    return faults


def leftovers(home):
    out = []
    for d, _, names in os.walk(home.data()):
        out += [os.path.relpath(os.path.join(d, n), home.data()) for n in names
                if n.endswith(('.new', '.tmp', '~'))]
    return out


# ---- reading a collection back -------------------------------------------------------------------

def listed_keys(dist, coll):
    """The key of every document, as the engine lists them (zrcoll search without a query), and
    the count and keys the index itself holds (xapian-delve: the document count and value 0 of
    each document, where the engine keeps the key)."""
    zrcoll = os.path.join(dist, 'bin', 'zrcoll')
    info = subprocess.run([zrcoll, 'info', coll], capture_output=True, text=True).stdout
    m = re.search(r'^documents (\d+)', info, re.M)
    documents = int(m.group(1)) if m else -1
    out = subprocess.run([zrcoll, 'search', coll, '--fields', 'VdkVgwKey', '--count',
                          str(max(documents, 0) + 1000)], capture_output=True, text=True)
    if out.returncode != 0:
        raise Fault('zrcoll search %s failed: %s' % (coll, out.stderr.strip()))
    keys = [line.split('\t', 1)[0] for line in out.stdout.splitlines()[1:] if line]
    parts = os.path.join(coll, 'parts')
    summary = subprocess.run(['xapian-delve', parts], capture_output=True, text=True).stdout
    delve = subprocess.run(['xapian-delve', '-V0', parts], capture_output=True, text=True).stdout
    m = re.search(r'number of documents = (\d+)', summary)
    raw_count = int(m.group(1)) if m else -1
    m = re.search(r'^Value 0 for each document: (.*)$', delve, re.M)
    raw_keys = [v.split(':', 1)[1] for v in m.group(1).split(' ')] if m and m.group(1) else []
    return documents, keys, raw_count, raw_keys


def exactly_once(dist, coll, expected, decode=None):
    """Faults of the collection |coll| against the set |expected|: of keys, or of what
    |decode| makes of a key (None: a key that names no expected kind of document)."""
    documents, keys, raw_count, raw_keys = listed_keys(dist, coll)
    faults = []
    for label, got in (('listed', keys), ('in the index', raw_keys)):
        seen, odd = {}, []
        for k in got:
            d = decode(k) if decode else k
            if d is None:
                odd.append(k)
            else:
                seen[d] = seen.get(d, 0) + 1
        twice = sorted(k for k, n in seen.items() if n > 1)
        lost = sorted(expected - seen.keys())
        extra = sorted(seen.keys() - expected)
        if odd:
            faults.append('%s: %d keys of no expected kind, e.g. %s' % (label, len(odd), odd[:2]))
        if twice:
            faults.append('%s: %d documents more than once, e.g. %s' % (label, len(twice), twice[:3]))
        if lost:
            faults.append('%s: %d documents lost, e.g. %s' % (label, len(lost), lost[:3]))
        if extra:
            faults.append('%s: %d documents of files that are gone, e.g. %s' %
                          (label, len(extra), extra[:3]))
    if documents != len(keys) or raw_count != len(raw_keys) or raw_count != documents:
        faults.append('counts differ: zrcoll info %d, listed %d, index %d (keys %d)' %
                      (documents, len(keys), raw_count, len(raw_keys)))
    return faults


def search_keys(dist, coll, word):
    zrcoll = os.path.join(dist, 'bin', 'zrcoll')
    out = subprocess.run([zrcoll, 'search', coll, '--query', word, '--fields', 'VdkVgwKey',
                          '--count', '100000'], capture_output=True, text=True)
    return [line.split('\t', 1)[0] for line in out.stdout.splitlines()[1:] if line]


# ---- a folder of files -----------------------------------------------------------------------------

class Folder:
    """A generated folder tree; |tokens| maps each file to the round word written into it."""

    def __init__(self, root, files, rng):
        self.root, self.rng = root, rng
        shutil.rmtree(root, ignore_errors=True)
        self.tokens = {}
        self.serial = 0
        for _ in range(files):
            self.write(self.new_path(), 'zqinit')

    def new_path(self):
        self.serial += 1
        d = os.path.join(self.root, 'd%02d' % self.rng.randrange(20),
                         's%d' % self.rng.randrange(5))
        return os.path.join(d, 'f%06d.txt' % self.serial)

    def write(self, path, token):
        os.makedirs(os.path.dirname(path), exist_ok=True)
        words = self.rng.choices(WORDS, k=self.rng.randrange(30, 3000))
        with open(path, 'w') as f:
            f.write('%s %s\n%s\n' % (os.path.basename(path), token, ' '.join(words)))
        self.tokens[path] = token

    def mutate(self, token, added, changed, deleted):
        files = sorted(self.tokens)
        for path in self.rng.sample(files, deleted):
            os.remove(path)
            del self.tokens[path]
        for path in self.rng.sample(sorted(self.tokens), changed):
            self.write(path, token)
        for _ in range(added):
            self.write(self.new_path(), token)

    def expected(self):
        return set(self.tokens)

    def holders(self, token):
        return {p for p, t in self.tokens.items() if t == token}


def create_folder_collection(home, area, existing=False):
    data = {'action': 'create', 'name': NAME, 'area': area, 'subdirs': '1', 'monitoring': '0',
            'extensions': 'txt'}
    if existing:
        data['existing'] = '1'
    return home.post('collections.hts', data)


def recover_folder(home, area, pause=1.1):
    """Brings the collection to the end of its work after a start: "Update now" when the
    registry has it, else the create again (with the existing index when the page offers it)."""
    if home.entry(NAME) is not None:
        home.schedule(NAME, pause)
        return 'update'
    status, page = create_folder_collection(home, area)
    how = 'created again'
    if 'name="existing" value="1"' in page:
        status, page = create_folder_collection(home, area, existing=True)
        how = 'created again on the existing index'
    if home.entry(NAME) is None:
        raise Fault('the create after the kill failed (%d): %s' %
                    (status, ' '.join(re.findall(r'class="error"[^>]*>(.*?)<', page))))
    home.wait_update(NAME, '0')
    return how


# ---- rounds -------------------------------------------------------------------------------------------

def collection_state(home):
    """What the registry says of the collection: IndexTime is 0 while an update is scheduled,
    -2 while it runs (a value a killed server left stays until the next update starts)."""
    e = home.entry(NAME) or home.entry(MAILNAME) or {}
    return {'0': 'scheduled', '-2': 'running', None: 'no entry'}.get(e.get('IndexTime'), 'idle')


class Killer:
    """Kills the server |delay| seconds from now (on a timer thread)."""

    def __init__(self, home, delay, state_of):
        self.home, self.fired, self.state_of = home, threading.Event(), state_of
        self.state = None
        self.timer = threading.Timer(delay, self.fire)
        self.timer.start()

    def fire(self):
        self.state = self.state_of(self.home)
        self.home.kill()
        self.fired.set()

    def wait(self):
        self.fired.wait()


def attempt(fn):
    """Runs work the kill may cut off: a cut-off connection, or a server that ended while it
    was awaited, is what the kill is for."""
    try:
        return fn()
    except (OSError, http.client.HTTPException, Fault):
        return None


class Bench:
    def __init__(self, args):
        self.args = args
        self.rng = random.Random(args.seed)
        self.kills = 0
        self.kill_states = {}
        self.failures = []
        self.rows = []

    def kill_at(self, home, delay, work, state_of):
        """Starts |work| (a function that sends the request) and kills the server after
        |delay| seconds; returns state_of(home) at the kill."""
        k = Killer(home, delay, state_of)
        attempt(work)
        k.wait()
        self.kills += 1
        self.kill_states[k.state] = self.kill_states.get(k.state, 0) + 1
        return k.state

    def report(self, kind, n, delays, how, faults, home, extra=''):
        line = '%-8s %3d  kill at %-13s %-19s recovery: %-8s %s' % (
            kind, n, '+'.join('%.2fs' % d for d in delays), self.last_states, how,
            'ok' if not faults else 'FAULT')
        print(line + (('  ' + extra) if extra else ''), flush=True)
        left = leftovers(home)
        if left:
            print('        left behind: %s' % ', '.join(left[:6]))
        for f in faults:
            print('        ' + f)
        if faults:
            keep = os.path.join(self.args.work, 'failed-%s-%d' % (kind, n))
            shutil.rmtree(keep, ignore_errors=True)
            shutil.copytree(home.path, keep, symlinks=True)
            print('        home kept as %s' % keep)
            self.failures.append((kind, n, faults))
        self.rows.append((kind, bool(faults)))

    def kills_in(self, home, duration, work, recover_work, state_of=collection_state):
        """One kill during |work|, and in about a third of the rounds a second one during the
        start and recovery that follow. Returns the kill delays."""
        delays = [self.rng.uniform(0.0, duration)]
        states = [self.kill_at(home, delays[0], work, state_of)]
        if self.rng.random() < 1 / 3:
            delays.append(self.rng.uniform(0.0, duration))
            home.start()
            states.append(self.kill_at(home, delays[1], recover_work, state_of))
        self.last_states = '+'.join(states)
        home.start()
        return delays

    # -- the first index of a folder --

    def index(self, rounds, folder):
        area = folder.root
        t0 = time.monotonic()
        home = Home(self.args.dist, os.path.join(self.args.work, 'index'))
        home.start()
        create_folder_collection(home, area)
        home.wait_update(NAME, '0')
        duration = time.monotonic() - t0
        faults = exactly_once(self.args.dist, home.collection(NAME), folder.expected())
        home.stop()
        print('index: calibration: first index of %d files %.2f s (server start included), %s' %
              (len(folder.tokens), duration, 'ok' if not faults else faults), flush=True)
        if faults:
            raise SystemExit('the unkilled run does not pass the check: %s' % faults)
        for n in range(1, rounds + 1):
            home = Home(self.args.dist, os.path.join(self.args.work, 'index'))
            home.start()
            delays = self.kills_in(home, duration, lambda: create_folder_collection(home, area),
                                   lambda: recover_folder(home, area, pause=0))
            faults = []
            try:
                how = recover_folder(home, area)
                faults = exactly_once(self.args.dist, home.collection(NAME), folder.expected())
            except Fault as e:
                how, faults = 'failed', [str(e)]
            faults += registry_faults(home)
            home.stop()
            self.report('index', n, delays, how, faults, home)

    # -- updates of a folder collection --

    def update(self, rounds, folder):
        area = folder.root
        home = Home(self.args.dist, os.path.join(self.args.work, 'update'))
        home.start()
        create_folder_collection(home, area)
        home.wait_update(NAME, '0')
        changes = min(self.args.changes, len(folder.tokens) // 4)

        def mutate(token):
            folder.mutate(token, changes, changes, changes * 2 // 3)

        mutate('zqcal')
        t0 = time.monotonic()
        home.schedule(NAME)
        duration = time.monotonic() - t0 - 1.1  # schedule() waits 1.1 s before its request
        faults = exactly_once(self.args.dist, home.collection(NAME), folder.expected())
        print('update: calibration: update after %d added, %d changed, %d deleted of %d files'
              ' %.2f s, %s' % (changes, changes, changes * 2 // 3, len(folder.tokens), duration,
                               'ok' if not faults else faults), flush=True)
        if faults:
            raise SystemExit('the unkilled run does not pass the check')
        previous_token = 'zqcal'
        for n in range(1, rounds + 1):
            token = 'zqround%d' % n
            mutate(token)
            time.sleep(1.1)  # LastUpdate has seconds

            def work():
                return home.post('collections.hts', {'action': 'update', 'name': NAME})

            delays = self.kills_in(home, duration, work, lambda: home.schedule(NAME, pause=0))
            faults = []
            try:
                home.schedule(NAME)
                how = 'update'
                coll = home.collection(NAME)
                faults = exactly_once(self.args.dist, coll, folder.expected())
                for t in (token, previous_token):
                    got, want = set(search_keys(self.args.dist, coll, t)), folder.holders(t)
                    if got != want:
                        faults.append('the word %s finds %d files, %d hold it (missing %s,'
                                      ' stale %s)' % (t, len(got), len(want),
                                                      sorted(want - got)[:3],
                                                      sorted(got - want)[:3]))
            except Fault as e:
                how, faults = 'failed', [str(e)]
            faults += registry_faults(home)
            previous_token = token
            self.report('update', n, delays, how, faults, home,
                        '%d files' % len(folder.tokens))
            if faults:
                # The next round starts from a collection that is right again.
                home.stop()
                shutil.rmtree(home.collection(NAME), ignore_errors=True)
                home = Home(self.args.dist, home.path)
                home.start()
                create_folder_collection(home, area)
                home.wait_update(NAME, '0')
        home.stop()

    # -- mail --

    def mail(self, rounds, tree):
        store = '[Mail]\nStoreCount=1\nName1=Bench\nPath1=%s\nKind1=maildir\n' % tree.root
        path = os.path.join(self.args.work, 'mail')

        def fresh():
            home = Home(self.args.dist, path, store)
            home.start()
            return home

        def create(home):
            key = store_key(home)
            return home.post('mail.hts', {'action': 'create', 'folder': key, 'name': MAILNAME,
                                          'monitoring': '0'})

        def recover(home, pause=1.1):
            if home.entry(MAILNAME) is not None:
                home.schedule(MAILNAME, pause)
                return 'update'
            status, page = create(home)
            if home.entry(MAILNAME) is None:
                raise Fault('the mail create after the kill failed (%d): %s' %
                            (status, ' '.join(re.findall(r'class="error"[^>]*>(.*?)<', page))))
            home.wait_update(MAILNAME, '0')
            return 'created again'

        def check(home):
            return exactly_once(self.args.dist, home.collection(MAILNAME), tree.expected_keys(),
                                decode_mail_key)

        home = fresh()
        t0 = time.monotonic()
        create(home)
        home.wait_update(MAILNAME, '0')
        first = time.monotonic() - t0
        faults = check(home)
        changes = min(self.args.changes, len(tree.messages) // 4)
        tree.mutate(changes)
        t0 = time.monotonic()
        home.schedule(MAILNAME)
        sync = time.monotonic() - t0 - 1.1
        faults += check(home)
        home.stop()
        print('mail: calibration: first index of %d messages %.2f s, sync %.2f s, %s' %
              (len(tree.messages), first, sync, 'ok' if not faults else faults), flush=True)
        if faults:
            raise SystemExit('the unkilled run does not pass the check')
        first_rounds = max(1, rounds // 3)
        for n in range(1, rounds + 1):
            if n <= first_rounds:
                kind = 'mail-1st'
                home = fresh()
                delays = self.kills_in(home, first, lambda: create(home),
                                       lambda: recover(home, pause=0))
            else:
                kind = 'mail'
                if n == first_rounds + 1:
                    home = fresh()
                    create(home)
                    home.wait_update(MAILNAME, '0')
                tree.mutate(changes)
                time.sleep(1.1)
                delays = self.kills_in(
                    home, sync,
                    lambda: home.post('collections.hts', {'action': 'update', 'name': MAILNAME}),
                    lambda: home.schedule(MAILNAME, pause=0))
            try:
                how = recover(home)
                faults = check(home)
            except Fault as e:
                how, faults = 'failed', [str(e)]
            faults += registry_faults(home)
            if n <= first_rounds:
                home.stop()
            self.report(kind, n, delays, how, faults, home,
                        '%d messages' % len(tree.messages))
            if faults and n > first_rounds:
                home.stop()
                home = fresh()
                create(home)
                home.wait_update(MAILNAME, '0')
        home.stop()

    # -- saved searches --

    def saved(self, rounds, folder):
        home = Home(self.args.dist, os.path.join(self.args.work, 'saved'))
        home.start()
        create_folder_collection(home, folder.root)
        home.wait_update(NAME, '0')
        writes = SavedWrites(self.rng)
        duration = self.args.saved_seconds
        # Calibration: writes for the same time, no kill, then the check.
        writes.run(home, duration)
        faults = writes.check(home)
        print('saved: calibration: %d writes in %.1f s by 3 clients, %s' %
              (writes.acked_total, duration, 'ok' if not faults else faults), flush=True)
        if faults:
            raise SystemExit('the unkilled run does not pass the check')
        for n in range(1, rounds + 1):
            before = writes.acked_total
            delays = self.kills_in(home, duration, lambda: writes.run(home, duration * 2),
                                   lambda: writes.run(home, duration * 2), lambda _: 'saving')
            writes.join()
            try:
                faults = writes.check(home)
                how = 'start'
            except Fault as e:
                how, faults = 'failed', [str(e)]
            faults += registry_faults(home)
            self.report('saved', n, delays, how, faults, home,
                        '%d writes acknowledged before the kill' % (writes.acked_total - before))
        home.stop()


def store_key(home):
    status, page = home.get('mail.hts')
    keys = re.findall(r'name="folder" value="([^"]*)"', page)
    if len(keys) != 1:
        raise Fault('the mail page offers %d stores (%d)' % (len(keys), status))
    return keys[0]


# ---- a Maildir store -----------------------------------------------------------------------------

class Maildir:
    """A generated Maildir++ tree: the store's own maildir (INBOX in the keys) and folders .Work,
    .Lists.Dev and .Lists.Users."""

    FOLDERS = {'': 'INBOX', '.Work': 'Work', '.Lists.Dev': 'Lists/Dev',
               '.Lists.Users': 'Lists/Users'}

    def __init__(self, root, messages, rng):
        self.root, self.rng = root, rng
        shutil.rmtree(root, ignore_errors=True)
        for d in self.FOLDERS:
            for sub in ('cur', 'new', 'tmp'):
                os.makedirs(os.path.join(root, d, sub))
        self.messages = {}  # path -> (folder name, unique part)
        self.serial = 0
        for _ in range(messages):
            self.deliver(cur=True)

    def deliver(self, cur=False):
        self.serial += 1
        d = self.rng.choice(sorted(self.FOLDERS))
        unique = '%d.M%dP%d.bench' % (1798900000 + self.serial, self.serial, 4242)
        body = ' '.join(self.rng.choices(WORDS, k=self.rng.randrange(20, 600)))
        text = ('From: Sender %d <s%d@example.org>\nTo: you@example.org\nSubject: message %d %s\n'
                'Date: Sun, 03 Jan 2027 10:%02d:%02d +0000\nMessage-ID: <%d@bench.example.org>\n'
                'Content-Type: text/plain; charset=utf-8\n\n%s\n' %
                (self.serial % 50, self.serial % 50, self.serial, self.rng.choice(WORDS),
                 self.serial // 60 % 60, self.serial % 60, self.serial, body))
        tmp = os.path.join(self.root, d, 'tmp', unique)
        with open(tmp, 'w') as f:
            f.write(text)
        path = os.path.join(self.root, d, 'cur' if cur else 'new',
                            unique + (':2,S' if cur else ''))
        os.rename(tmp, path)
        self.messages[path] = (self.FOLDERS[d], unique)

    def mutate(self, changes):
        """Delivers |changes| new messages into new/, reads some of new/ (moved to cur/ with the
        seen flag, as a mail reader does) and deletes |changes|/2 messages."""
        for path in self.rng.sample(sorted(self.messages), changes // 2):
            os.remove(path)
            del self.messages[path]
        fresh = sorted(p for p in self.messages if os.sep + 'new' + os.sep in p)
        for path in self.rng.sample(fresh, min(len(fresh), changes // 2)):
            folder = os.path.dirname(os.path.dirname(path))
            moved = os.path.join(folder, 'cur', os.path.basename(path) + ':2,S')
            os.rename(path, moved)
            self.messages[moved] = self.messages.pop(path)
        for _ in range(changes):
            self.deliver()

    def expected_keys(self):
        """The keys the mail module gives these messages (mailbridge/README.md): the hex text of
        "M" store-id NUL folder NUL "m" unique part, compared without the store-id (a hash of
        the store's kind and path)."""
        return {(folder, 'm' + unique) for folder, unique in self.messages.values()}


def decode_mail_key(key):
    """(folder, item-id) of a message's key, None for any other key."""
    try:
        parts = bytes.fromhex(key).split(b'\0')
    except ValueError:
        return None
    if len(parts) != 3 or not parts[0].startswith(b'M'):
        return None
    return parts[1].decode('utf-8', 'replace'), parts[2].decode('utf-8', 'replace')


# ---- saved searches ------------------------------------------------------------------------------

class SavedWrites:
    """Three clients (one per kind) saving under three names each, every save replacing the
    last. Write number N carries N in every field the file keeps: a whole file names one N on
    every line, and the query line repeats it 200 times (a file of a few KB, so a cut-off write
    shows)."""

    KINDS = {'agent': '.zra', 'category': '.zrc', 'query': '.zrq'}
    NAMES = ('alpha', 'beta', 'gamma')

    def __init__(self, rng):
        self.rng = random.Random(rng.random())
        self.lock = threading.Lock()
        self.counter = 0
        self.sent = {}    # (kind, name) -> set of N sent
        self.acked = {}   # (kind, name) -> highest N acknowledged
        self.acked_total = 0
        self.refused = []  # saves the server answered without saving
        self.threads = []

    def form(self, kind, name, n):
        return {'action': 'save', 'kind': kind, 'savename': name, 'replace': '1',
                'query': ' '.join(['w%d' % n] * 200) + ' e%d' % n, 'title': 't%d' % n,
                'author': 'a%d' % n, 'filetype': '', 'datefrom': '', 'dateto': '',
                'sort': '', 'freetext': '', 'case': '', 'DeliverTo': NAME, 'AllSources': NAME}

    def client(self, home, kind, until):
        while time.monotonic() < until:
            name = self.rng.choice(self.NAMES)
            with self.lock:
                self.counter += 1
                n = self.counter
                self.sent.setdefault((kind, name), set()).add(n)
            try:
                status, page = home.post('saved.hts', self.form(kind, name, n), timeout=30)
            except (OSError, http.client.HTTPException):
                return  # the kill
            with self.lock:
                if 'changed=saved' not in page:
                    self.refused.append('save %s %s (write %d) answered %d without the'
                                        ' redirect' % (kind, name, n, status))
                    return
                self.acked[(kind, name)] = max(self.acked.get((kind, name), 0), n)
                self.acked_total += 1

    def run(self, home, seconds):
        until = time.monotonic() + seconds
        self.threads = [threading.Thread(target=self.client, args=(home, k, until), daemon=True)
                        for k in self.KINDS]
        for t in self.threads:
            t.start()
        self.join()

    def join(self):
        for t in self.threads:
            t.join()

    def write_of(self, kind, text):
        """The write number N of a saved file's text, or a reason it is not one whole write."""
        if kind == 'query':
            text = urllib.parse.unquote_plus(text)
        numbers = set(int(x) for x in re.findall(r'\b[wetaW](\d+)\b', text))
        if len(numbers) != 1:
            return None, ('not one whole write (it holds the numbers %s)' % sorted(numbers)[:4]
                          if numbers else 'no write in it')
        n = numbers.pop()
        if text.count('w%d' % n) != 200 or 'e%d' % n not in text or 't%d' % n not in text or \
                'a%d' % n not in text:
            return None, 'write %d cut off (%d of 200 words, %d bytes)' % (
                n, text.count('w%d' % n), len(text))
        if kind != 'query' and not text.endswith('\n'):
            return None, 'write %d without its last line end' % n
        return n, None

    def check(self, home):
        faults, found = self.refused[:3], {}
        self.refused = []
        for d, _, names in os.walk(home.data()):
            for file_name in names:
                kind = next((k for k, e in self.KINDS.items() if file_name.endswith(e)), None)
                if kind is None:
                    continue
                name = file_name[:-4]
                with open(os.path.join(d, file_name), encoding='utf-8', errors='replace') as f:
                    text = f.read()
                n, why = self.write_of(kind, text)
                found[(kind, name)] = n
                if why:
                    faults.append('%s %s: %s' % (kind, name, why))
                    continue
                if n not in self.sent.get((kind, name), ()):
                    faults.append('%s %s holds write %d, not one sent for it' % (kind, name, n))
                if n < self.acked.get((kind, name), 0):
                    faults.append('%s %s holds write %d, older than the acknowledged %d' %
                                  (kind, name, n, self.acked[(kind, name)]))
        for key, n in self.acked.items():
            if key not in found:
                faults.append('%s %s: acknowledged (write %d), no file' % (key[0], key[1], n))
        status, page = home.get('saved.hts')
        for kind, name in found:
            if '>%s<' % name not in page:
                faults.append('the saved page does not list %s %s' % (kind, name))
        # The agents' result list is a settings file: every line whole.
        for d, _, names in os.walk(home.data()):
            for file_name in names:
                if file_name in ('zrares.lst', 'zrares.seen'):
                    with open(os.path.join(d, file_name), errors='replace') as f:
                        for line in f.read().splitlines():
                            if line and not (re.fullmatch(r'\[[^\]]*\]', line) or '=' in line):
                                faults.append('%s: a broken line %r' % (file_name, line[:60]))
        return faults


# ---- main -----------------------------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('--dist', default=os.environ.get('ZR_DIST', os.path.join(ROOT, 'dist')),
                    help='an installed build: DIST/bin/zrserver, zrcoll, mailbridge.so')
    ap.add_argument('--work', default='/tmp/zrfaults')
    ap.add_argument('--seed', type=int, default=None)
    ap.add_argument('--kills', type=int, default=56, help='rounds in all (each kills once or'
                    ' twice)')
    ap.add_argument('--only', default='index,update,mail,saved')
    ap.add_argument('--files', type=int, default=10000)
    ap.add_argument('--messages', type=int, default=5000)
    ap.add_argument('--changes', type=int, default=300, help='files (messages) added and changed'
                    ' per update round; two thirds as many deleted')
    ap.add_argument('--saved-seconds', type=float, default=3.0,
                    help='length of the saved-search writing a kill falls into')
    args = ap.parse_args()
    args.dist = os.path.abspath(args.dist)
    if args.seed is None:
        args.seed = int.from_bytes(os.urandom(4), 'little')
    if not os.path.exists(os.path.join(args.dist, 'bin', 'zrserver')):
        sys.exit('%s/bin/zrserver is missing: cmake --install build (or --dist DIR)' % args.dist)
    if shutil.which('xapian-delve') is None:
        sys.exit('xapian-delve is missing: apt-get install xapian-tools')
    kinds = [k for k in args.only.split(',') if k]
    weights = {'index': 4, 'update': 4, 'mail': 3, 'saved': 3}
    total = sum(weights[k] for k in kinds)
    rounds = {k: max(1, round(args.kills * weights[k] / total)) for k in kinds}
    os.makedirs(args.work, exist_ok=True)
    print('seed %d (--seed %d repeats this run); rounds %s; %s; load %s' %
          (args.seed, args.seed, rounds, args.dist, loadavg()), flush=True)
    bench = Bench(args)
    started = time.monotonic()
    folder = Folder(os.path.join(args.work, 'folder'), args.files, bench.rng)
    try:
        if 'index' in kinds:
            bench.index(rounds['index'], folder)
        if 'update' in kinds:
            bench.update(rounds['update'], folder)
        if 'mail' in kinds:
            tree = Maildir(os.path.join(args.work, 'maildir'), args.messages, bench.rng)
            bench.mail(rounds['mail'], tree)
        if 'saved' in kinds:
            small = Folder(os.path.join(args.work, 'small'), 50, bench.rng)
            bench.saved(rounds['saved'], small)
    finally:
        Home.stop_all()
        print('\n%d kills in %d rounds (the collection at the kill: %s), %.0f s; load %s' %
              (bench.kills, len(bench.rows),
               ', '.join('%s %d' % kv for kv in sorted(bench.kill_states.items())),
               time.monotonic() - started, loadavg()))
        for kind in kinds:
            mine = [bad for k, bad in bench.rows if k.split('-')[0] == kind]
            print('  %-7s %3d rounds, %d with a fault' % (kind, len(mine), sum(mine)))
        print('seed %d' % args.seed)
    return 1 if bench.failures else 0


if __name__ == '__main__':
    sys.exit(main())
