#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""200 clients at once for 5 minutes against a server with a few collections.

The server keeps COLLECTIONS folder collections (generated text files, indexed through the
collections page before the load) and runs with the soft open-file limit of a desktop session
(--nofile, default 1024). Of the CLIENTS clients:
  - CLIENTS - SLOW run `wrk` for the whole run, each request a search of all collections
    (GET /ui/results.hts?words=W, W one of a few words, one page object per client as a
    browser's cookie keeps it) or, one request in five, the collections page;
  - SLOW / 2 send a request header one line a second and never end it (bench/http's
    SlowClients: a client the server cuts off connects again at once);
  - SLOW / 2 ask for a result page of 200 hits and read the answer 1 KB at a time, one read a
    second, through a 4 KB receive buffer, so that the server's answer waits on them.

Every answer of the wrk clients must be 200 and a real page (a search page with its hit list);
a socket error, another status or a page without it is an error. A slow reader's answer must
be 200 and whole. The server's resident memory, threads and open descriptors are sampled every
5 seconds (reported first/last/max, and every 30 s while the run goes).

    cmake --install build
    python3 bench/faults/bench_load.py [--dist dist] [--seconds 300] [--clients 200]
        [--slow 20] [--collections 4] [--files 2000] [--nofile 1024] [--work DIR]

Needs wrk (apt-get install wrk). The collections are built once into --work and reused when a
later run finds them (same --collections and --files).
"""
import argparse
import http.client
import importlib.util
import os
import random
import re
import resource
import shutil
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.dont_write_bytecode = True
sys.path.insert(0, HERE)
from bench_faults import Folder, Home, loadavg  # noqa: E402

SEARCH_WORDS = ('river', 'garden lantern', 'silver', '"copper kettle"', 'winter <OR> summer',
                'orchard', 'falcon', 'marble')
HIT = '<li class="hit">'


def load_slow():
    spec = importlib.util.spec_from_file_location(
        'bench_slow', os.path.join(ROOT, 'bench', 'http', 'bench_slow.py'))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


slow_http = load_slow()


class Sampler(slow_http.Sampler):
    """bench/http's sampler of memory and threads, with the open descriptors beside them."""

    def __init__(self, pid, interval=5.0):
        super().__init__(pid, interval)
        self.fds = []

    def read(self):
        rss, threads = super().read()
        self.fds.append(fds_of(self.pid))
        return rss, threads


class SlowReaders(slow_http.SlowClients):
    """Clients that ask for a large result page and read it slowly (bench/http's slow clients
    send slowly; these receive slowly)."""

    def __init__(self, port, token, cookies, count, path):
        super().__init__(port, count)
        self.token, self.cookies, self.path = token, cookies, path
        self.whole, self.cut, self.errors = 0, 0, []

    def run(self, n):
        while not self.stop.is_set():
            try:
                self.one(self.cookies[n % len(self.cookies)])
            except OSError:
                with self.lock:
                    self.cut += 1
                if self.stop.wait(0.5):
                    return

    def one(self, cookie):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        try:
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            sock.settimeout(30)
            sock.connect(('127.0.0.1', self.port))
            sock.sendall(('GET %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nAuthorization: Bearer %s\r\n'
                          'Cookie: %s\r\nConnection: close\r\n\r\n' %
                          (self.path, self.port, self.token, cookie)).encode())
            data = b''
            while not self.stop.is_set():
                chunk = sock.recv(1024)
                if not chunk:
                    break
                data += chunk
                self.stop.wait(0.25)
            if self.stop.is_set():
                return
            head, _, body = data.partition(b'\r\n\r\n')
            status = head.split(b' ', 2)[1] if b' ' in head else b'?'
            length = re.search(rb'(?im)^content-length:\s*(\d+)', head)
            with self.lock:
                if status != b'200':
                    self.errors.append('status %s' % status.decode(errors='replace'))
                elif length and int(length.group(1)) != len(body):
                    self.cut += 1
                else:
                    self.whole += 1
        finally:
            sock.close()


def fds_of(pid):
    return len(os.listdir('/proc/%d/fd' % pid))


def new_object(home, path):
    """A page object: the cookie the first /ui answer sets (a browser keeps it)."""
    conn = http.client.HTTPConnection('127.0.0.1', home.port, timeout=60)
    conn.request('GET', path, headers={'Authorization': 'Bearer ' + home.token})
    r = conn.getresponse()
    body = r.read().decode('utf-8', 'replace')
    conn.close()
    m = re.match(r'(zrobj=[0-9a-f]+)', r.getheader('Set-Cookie') or '')
    if r.status != 200 or not m:
        raise SystemExit('%s answered %d without an object cookie' % (path, r.status))
    return m.group(1), body


WRK_SCRIPT = r'''
local cookies = {%(cookies)s}
local paths = {%(paths)s}
local threads = {}
local counter = 0
-- Globals, so that done() can read each thread's through thread:get().
bad, alerts, wrong, quiet = 0, 0, "", ""
function setup(thread)
  counter = counter + 1
  thread:set("first", counter)
  table.insert(threads, thread)
end
function init(args)
  n = first
  m = first
end
function request()
  n = n %% #cookies + 1
  m = m %% #paths + 1
  return wrk.format("GET", paths[m], {["Cookie"] = cookies[n],
    ["Authorization"] = "Bearer %(token)s"})
end
-- A whole page ends its html and says no error; a search page lists hits (every word searched
-- is in thousands of the files), the collections page its table.
function response(status, headers, body)
  if status ~= 200 then return end
  local alert = body:find('role="alert"', 1, true)
  local whole = body:find("</html>", 1, true) and (body:find('<li class="hit">', 1, true) or
    body:find('class="collections"', 1, true))
  if alert or not whole then
    bad = bad + 1
    if alert then alerts = alerts + 1 end
    if alert and wrong == "" then wrong = body:sub(alert, alert + 400) end
    if not alert and quiet == "" then quiet = body:sub(-1500) end
  end
end
function done(summary, latency, requests)
  local total, with_alert, sample, silent = 0, 0, "", ""
  for _, t in ipairs(threads) do
    total = total + t:get("bad")
    with_alert = with_alert + t:get("alerts")
    if sample == "" then sample = t:get("wrong") end
    if silent == "" then silent = t:get("quiet") end
  end
  io.write(string.format("pages without their content: %%d (%%d of them with an error)\n",
                         total, with_alert))
  if sample ~= "" then io.write("first page with an error: " .. sample .. "\n") end
  if silent ~= "" then io.write("end of the first without one: " .. silent .. "\n") end
end
'''


def percentile_ms(text):
    value, unit = re.fullmatch(r'([\d.]+)(us|ms|s|m)', text).groups()
    return float(value) * {'us': 0.001, 'ms': 1.0, 's': 1000.0, 'm': 60000.0}[unit]


def build(args):
    """The server's home with COLLECTIONS collections of FILES files each (reused)."""
    home_path = os.path.join(args.work, 'home-%dx%d' % (args.collections, args.files))
    ready = os.path.join(home_path, 'ready')
    if os.path.exists(ready):
        return Home(args.dist, home_path, fresh=False)
    rng = random.Random(7)
    home = Home(args.dist, home_path)
    home.start()
    for c in range(args.collections):
        folder = Folder(os.path.join(home_path, 'folders', 'c%d' % c), args.files, rng)
        t0 = time.monotonic()
        name = 'c%d' % c
        status, page = home.post('collections.hts', {
            'action': 'create', 'name': name, 'area': folder.root, 'subdirs': '1',
            'monitoring': '1', 'extensions': 'txt'})
        home.wait_update(name, '0')
        print('collection %s: %d files indexed in %.1f s' % (name, args.files,
                                                            time.monotonic() - t0), flush=True)
    home.stop()
    open(ready, 'w').close()
    return home


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('--dist', default=os.environ.get('ZR_DIST', os.path.join(ROOT, 'dist')))
    ap.add_argument('--work', default='/tmp/zrload')
    ap.add_argument('--seconds', type=int, default=300)
    ap.add_argument('--clients', type=int, default=200)
    ap.add_argument('--slow', type=int, default=20)
    ap.add_argument('--collections', type=int, default=4)
    ap.add_argument('--files', type=int, default=2000)
    ap.add_argument('--nofile', type=int, default=1024,
                    help="the server's soft open-file limit (0: this shell's)")
    ap.add_argument('--threads', type=int, default=4, help='wrk threads')
    args = ap.parse_args()
    args.dist = os.path.abspath(args.dist)
    if shutil.which('wrk') is None:
        sys.exit('wrk is missing: apt-get install wrk')
    os.makedirs(args.work, exist_ok=True)
    home = build(args)
    if args.nofile:
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        home.limits = (min(args.nofile, hard), hard)
    home.start()
    time.sleep(1)
    idle = Sampler(home.proc.pid).read(), fds_of(home.proc.pid)
    sampler = None
    senders = readers = None
    try:
        fast = args.clients - args.slow
        paths = ['/ui/results.hts?words=' + w.replace(' ', '%20').replace('"', '%22')
                 .replace('<', '%3C').replace('>', '%3E') for w in SEARCH_WORDS]
        # One request in five is the collections page (it lists every collection's state).
        paths = paths[:4] + ['/ui/collections.hts'] + paths[4:] + ['/ui/collections.hts']
        # A page object per client, each made by its first search (as a browser's first
        # visit); a search that fails here is an error of the run like any other.
        cookies, setup_errors = [], []
        for n in range(fast):
            cookie, page = new_object(home, paths[0])
            if HIT not in page:
                text = ' '.join(re.sub(r'<[^>]+>', ' ', page).split())
                fault = re.search(r'The search could not run.*?\)', text)
                setup_errors.append((n + 1, fds_of(home.proc.pid),
                                     fault.group(0) if fault else text[-300:]))
            cookies.append(cookie)
        if setup_errors:
            n, fds, why = setup_errors[0]
            print('setup: %d of %d first searches failed; the first at page object %d with %d'
                  ' descriptors open: %s' % (len(setup_errors), fast, n, fds, why), flush=True)
        reader_cookies = [new_object(home, paths[0])[0] for _ in range(args.slow - args.slow // 2)]
        big = '/ui/results.hts?words=river&ResultCount=200'
        conn = http.client.HTTPConnection('127.0.0.1', home.port, timeout=60)
        conn.request('GET', big, headers={'Authorization': 'Bearer ' + home.token,
                                          'Cookie': reader_cookies[0]})
        big_size = len(conn.getresponse().read())
        conn.close()
        with open('/proc/%d/limits' % home.proc.pid) as f:
            limit = re.search(r'Max open files\s+(\S+)\s+(\S+)', f.read()).groups()
        print('%d clients: %d wrk connections (%d threads) on %d page objects, %d slow senders,'
              ' %d slow readers (a page of %d bytes); %d collections of %d files; open-file'
              ' limit of the server %s (hard %s); %d s; load %s' %
              (args.clients, fast, args.threads, len(cookies), args.slow // 2,
               len(reader_cookies), big_size, args.collections, args.files, limit[0], limit[1],
               args.seconds, loadavg()), flush=True)
        sampler = Sampler(home.proc.pid)
        sampler.start()
        senders = slow_http.SlowClients(home.port, args.slow // 2)
        senders.start()
        readers = SlowReaders(home.port, home.token, reader_cookies, len(reader_cookies), big)
        readers.start()
        time.sleep(2)
        script = os.path.join(args.work, 'load.lua')
        with open(script, 'w') as f:
            f.write(WRK_SCRIPT % {'cookies': ','.join('"%s"' % c for c in cookies),
                                  'paths': ','.join('"%s"' % p for p in paths),
                                  'token': home.token})
        wrk = subprocess.Popen(['wrk', '-t%d' % args.threads, '-c%d' % fast,
                                '-d%ds' % args.seconds, '--latency', '--timeout', '10s', '-s',
                                script, 'http://127.0.0.1:%d' % home.port],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        t0 = time.monotonic()
        print('%6s %9s %8s %5s %7s' % ('s', 'RSS MiB', 'threads', 'fds', 'load'))
        while wrk.poll() is None:
            time.sleep(1)
            if int(time.monotonic() - t0) % 30 == 0 and sampler.samples:
                s = sampler.samples[-1]
                print('%6.0f %9.1f %8d %5d %s' % (s[0], s[1], s[2], sampler.fds[-1], loadavg()),
                      flush=True)
        out = wrk.stdout.read()
        senders.finish()
        readers.finish()
        sampler.finish()
        print(out.strip())
        requests = int(re.search(r'(\d+) requests in', out).group(1))
        p50 = percentile_ms(re.search(r'^\s+50%\s+(\S+)', out, re.M).group(1))
        p99 = percentile_ms(re.search(r'^\s+99%\s+(\S+)', out, re.M).group(1))
        non2xx = re.search(r'Non-2xx or 3xx responses: (\d+)', out)
        sockets = re.search(r'Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)',
                            out)
        bad_pages = int(re.search(r'pages without their content: (\d+)', out).group(1))
        errors = (int(non2xx.group(1)) if non2xx else 0) + \
            (sum(map(int, sockets.groups())) if sockets else 0) + bad_pages + \
            len(readers.errors) + len(setup_errors)
        rss = [s[1] for s in sampler.samples]
        threads = [s[2] for s in sampler.samples]
        fds = sampler.fds
        print('\nrequests %d (%.0f/s), errors %d (non-2xx %s, socket errors %s, pages without'
              ' their content %d, slow readers %d, first searches %d)' % (
                  requests, requests / args.seconds, errors, non2xx.group(1) if non2xx else 0,
                  sum(map(int, sockets.groups())) if sockets else 0, bad_pages,
                  len(readers.errors), len(setup_errors)))
        print('latency p50 %.2f ms, p99 %.2f ms' % (p50, p99))
        print('server before the clients came: RSS %.1f MiB, %d threads, %d open descriptors' %
              (idle[0][0], idle[0][1], idle[1]))
        later = [(s[1], f) for s, f in zip(sampler.samples, fds) if s[0] >= 30]
        if later:
            print('after the first 30 s (%d samples): RSS %.1f-%.1f MiB, open descriptors %d-%d' %
                  (len(later), min(r for r, _ in later), max(r for r, _ in later),
                   min(f for _, f in later), max(f for _, f in later)))
        print('server RSS MiB first %.1f last %.1f max %.1f; threads first %d last %d max %d;'
              ' open descriptors first %d last %d max %d (%d samples)' %
              (rss[0], rss[-1], max(rss), threads[0], threads[-1], max(threads), fds[0],
               fds[-1], max(fds), len(fds)))
        print('slow senders cut off by the server %d times; slow readers: %d pages read whole,'
              ' %d cut off%s' % (len(senders.cuts), readers.whole, readers.cut,
                                 (', errors: %s' % readers.errors[:3]) if readers.errors else ''))
        print('load %s' % loadavg())
        return 1 if errors else 0
    finally:
        for part in (senders, readers):
            if part is not None:
                part.finish()
        if sampler is not None:
            sampler.stop.set()
        Home.stop_all()


if __name__ == '__main__':
    sys.exit(main())
