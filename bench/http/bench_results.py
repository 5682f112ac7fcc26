#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""bench/http: the result page of 50 hits with Score, Title and Snippet through /ui, against the
in-process search of bench/search (zrsearch_bench) for the same queries and window.

    python3 bench/http/bench_results.py [--corpus /tmp/bench-10k] [--work /tmp/zrhttp]
        [--runs 200] [--rounds 3] [--seconds 10] [--accept-encoding "gzip, deflate, br"]

Needs an installed build (cmake --install build: dist/bin, dist/common), the zrsearch_bench of
bench/search (cmake --build build --target zrsearch_bench) and wrk (installed when missing).
The index of the corpus is built once into WORK/index (zrcoll create --style fs, zrcoll add) and
reused by later runs. The server runs in a private environment (XDG_* below a temporary folder)
with that index registered read-only as the collection "bench" and the templates of
bench/http/templates.

Each round takes the queries of bench/search one by one: zrsearch_bench runs the query RUNS times
(after one warm-up) in its own process, then the same query goes RUNS times (after one warm-up)
as GET /ui/results50.hts?Query=...&DeliverTo=bench over one kept-alive connection (the server
closes it after 5 requests; the client opens the next at once), requests one after the other,
each timed from sending to the last byte of the answer; the two figures of a query are thus
taken within seconds of each other. All requests carry the page object's cookie from the first
response and never a searchID, so every request runs the search anew. The column q-only (p50)
is the same search through /ui/query50.hts, which fills the result table but prints no row: the
rest of the page's time is its rendering. A last row times /ui/small.hts (no search): the floor
of the HTTP path. Then wrk on one typical query: 1 connection (a cross-check of the sequential
client), and 8 connections (2 threads) twice: with the one page object (its calls are
serialized) and with 8 page objects, the requests spread over them in turn. Every request
carries Accept-Encoding as a browser sends it (--accept-encoding, default "gzip, deflate, br";
'' asks for none), so the page's compression is part of the time; the first line says which
encoding the server chose.
zrsearch_bench runs with the engine library of DIST/bin, as the server does.
Prints p50/p99 per query and round and the ratio HTTP / in process; the summary gives the median
over rounds and the range.
"""
import argparse
import http.client
import importlib.util
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def load_queries():
    spec = importlib.util.spec_from_file_location(
        "bench_search", os.path.join(ROOT, "bench", "search", "bench_search.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return [(name, q) for name, q, _, _ in module.QUERIES], module.percentile


QUERIES, percentile = load_queries()


def ensure_index(args):
    if os.path.isdir(args.index) and os.listdir(args.index):
        return
    common = os.path.join(args.dist, "common")
    print(f"building the index {args.index} of {args.corpus} (once) ...", flush=True)
    subprocess.run([args.zrcoll, "create", args.index, "--style", "fs", "--common", common],
                   check=True, stdout=subprocess.DEVNULL)
    t0 = time.perf_counter()
    subprocess.run([args.zrcoll, "add", args.index, args.corpus, "--quiet", "--common", common],
                   check=True)
    print(f"index built in {time.perf_counter() - t0:.0f} s", flush=True)


def page_params(query):
    params = {"DeliverTo": "bench"}
    if query.startswith("freetext:"):
        params["Query"] = query[len("freetext:"):]
        params["QParser"] = "FREETEXT"
    else:
        params["Query"] = query
    return urllib.parse.urlencode(params, quote_via=urllib.parse.quote)


class Server:
    def __init__(self, args):
        self.tmp = tempfile.mkdtemp(prefix="zrhttp-")
        home = os.path.join(self.tmp, "home")
        config = os.path.join(self.tmp, "config")
        os.makedirs(os.path.join(config, "zoranel"))
        shutil.copytree(os.path.join(ROOT, "bench", "http", "templates"),
                        os.path.join(home, "templates"))
        with open(os.path.join(home, "zrsrv.cfg"), "w") as f:
            f.write(f"[Server]\nHttpPort=0\n[Fulltext]\nCommon={args.dist}/common\n")
        with open(os.path.join(config, "zoranel", "zrsrv.cfg"), "w") as f:
            f.write("[Fulltext]\nCollectionCount=1\nName1=bench\n"
                    f"Path1={os.path.abspath(args.index)}\nType1=VDK\nIndexTime1=-1\n")
        env = dict(os.environ, XDG_CONFIG_HOME=config,
                   XDG_DATA_HOME=os.path.join(self.tmp, "data"),
                   XDG_STATE_HOME=os.path.join(self.tmp, "state"))
        self.log = open(os.path.join(args.work, "server.log"), "w")
        self.proc = subprocess.Popen(
            [os.path.join(args.dist, "bin", "zrserver"), "--embedding", "--home", home],
            env=env, stdout=self.log, stderr=subprocess.STDOUT)
        port_file = os.path.join(config, "Kelmar", "ZRServer.port")
        for _ in range(200):
            if os.path.exists(port_file) and os.path.getsize(port_file) > 0:
                break
            if self.proc.poll() is not None:
                raise SystemExit(f"zrserver ended with {self.proc.returncode}; see server.log")
            time.sleep(0.05)
        time.sleep(0.05)
        self.port = int(open(port_file).read().strip())
        self.token = open(os.path.join(config, "Kelmar", "ZRServer.token")).read().strip()
        self.conn = http.client.HTTPConnection("127.0.0.1", self.port)
        self.cookie = None
        self.encoding = args.accept_encoding
        self.content_encoding = None

    def new_object(self, path):
        """A page object: the cookie that the first /ui response sets."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port)
        conn.request("GET", path, headers={"Authorization": f"Bearer {self.token}"})
        resp = conn.getresponse()
        resp.read()
        conn.close()
        m = re.match(r"(zrobj=[0-9a-f]+)", resp.getheader("Set-Cookie") or "")
        if resp.status != 200 or not m:
            raise SystemExit(f"/ui answered {resp.status} without an object cookie")
        return m.group(1)

    def get(self, path, plain=False):
        """The page; with plain, asks for it uncompressed (to check it), else as a browser does."""
        headers = {"Authorization": f"Bearer {self.token}", "Cookie": self.cookie}
        if self.encoding and not plain:
            headers["Accept-Encoding"] = self.encoding
        self.conn.request("GET", path, headers=headers)
        resp = self.conn.getresponse()
        body = resp.read()
        if resp.status != 200:
            raise SystemExit(f"GET {path}: {resp.status} {body[:200]!r}")
        if not plain:
            self.content_encoding = resp.getheader("Content-Encoding") or "identity"
            self.sent_bytes = len(body)
        return body

    def stop(self):
        self.conn.close()
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()
        shutil.rmtree(self.tmp, ignore_errors=True)


def retrieved_of(page):
    m = re.search(rb'<p class="count">(\d+) documents', page)
    return int(m.group(1)) if m else -1


def run_in_process(args, queries):
    cmd = [args.bench, "--common", os.path.join(args.dist, "common"), "--runs", str(args.runs),
           "--window", "50", args.index, "--"] + [f"{n}={q}" for n, q in queries]
    # The engine library of the server (dist/bin), not the one beside the build.
    env = dict(os.environ, LD_LIBRARY_PATH=os.path.join(args.dist, "bin"))
    out = subprocess.run(cmd, check=True, capture_output=True, text=True, env=env).stdout
    rows = {}
    for line in out.splitlines()[1:]:
        name, retrieved, p50, p99 = line.split("\t")
        rows[name] = (int(retrieved), float(p50), float(p99))
    return rows


def run_http(server, path, runs):
    # A new connection: the server closes one left idle for 5 s (while zrsearch_bench ran).
    server.conn.close()
    server.conn = http.client.HTTPConnection("127.0.0.1", server.port)
    page = server.get(path, plain=True)  # the page to check
    server.get(path)  # warm-up
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        server.get(path)
        times.append((time.perf_counter() - t0) * 1000)
    return page, server.sent_bytes, percentile(times, 0.5), percentile(times, 0.99)


def wrk(args, server, path, cookies, connections=8):
    script = os.path.join(server.tmp, "cookies.lua")
    accept = f',\n    ["Accept-Encoding"] = "{server.encoding}"' if server.encoding else ""
    with open(script, "w") as f:
        f.write("local cookies = {" + ",".join(f'"{c}"' for c in cookies) + "}\n"
                "local n = 0\n"
                "request = function()\n"
                "  n = n % #cookies + 1\n"
                f'  return wrk.format("GET", "{path}", {{["Cookie"] = cookies[n],\n'
                f'    ["Authorization"] = "Bearer {server.token}"{accept}}})\n'
                "end\n")
    out = subprocess.run(["wrk", f"-t{min(2, connections)}", f"-c{connections}",
                          f"-d{args.seconds}s", "--latency", "-s", script,
                          f"http://127.0.0.1:{server.port}"],
                         check=True, capture_output=True, text=True).stdout
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))
    p50 = re.search(r"^\s+50%\s+(\S+)", out, re.M).group(1)
    p99 = re.search(r"^\s+99%\s+(\S+)", out, re.M).group(1)
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return rps, p50, p99, int(errors.group(1)) if errors else 0


def load():
    return "/".join(f"{x:.2f}" for x in os.getloadavg())


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--corpus", default="/tmp/bench-10k")
    ap.add_argument("--work", default="/tmp/zrhttp")
    ap.add_argument("--index", help="default WORK/index, built when missing")
    ap.add_argument("--dist", default=os.environ.get("ZR_DIST", os.path.join(ROOT, "dist")))
    ap.add_argument("--bench", default=os.path.join(ROOT, "build/bench/search/zrsearch_bench"))
    ap.add_argument("--zrcoll", default=os.path.join(ROOT, "build/tools/zrcoll/zrcoll"))
    ap.add_argument("--runs", type=int, default=200)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--seconds", type=int, default=10, help="per wrk measurement")
    ap.add_argument("--typical", default="two words", help="the query wrk runs")
    ap.add_argument("--accept-encoding", default="gzip, deflate, br",
                    help="what the requests accept, as a browser sends it; '' for none")
    args = ap.parse_args()
    args.dist = os.path.abspath(args.dist)
    os.makedirs(args.work, exist_ok=True)
    args.index = os.path.abspath(args.index or os.path.join(args.work, "index"))
    if shutil.which("wrk") is None:
        subprocess.run(["apt-get", "install", "-y", "wrk"], check=True, stdout=subprocess.DEVNULL)
    ensure_index(args)

    server = Server(args)
    try:
        probe = "/ui/results50.hts?" + page_params(QUERIES[0][1])
        server.cookie = server.new_object(probe)
        for _ in range(100):  # the collection opens after the server starts
            if retrieved_of(server.get(probe, plain=True)) > 0:
                break
            time.sleep(0.1)
        server.get(probe)
        print(f"load average at start {load()}; {args.runs} runs per query, {args.rounds} rounds;"
              f" requests carry Accept-Encoding {args.accept_encoding!r}, pages come"
              f" {server.content_encoding}; page KB: the page uncompressed / as sent")
        results = {name: [] for name, _ in QUERIES}
        floor = []
        for rnd in range(1, args.rounds + 1):
            print(f"\nround {rnd} (load {load()})")
            print(f"{'query':12} {'hits':>6} {'page KB':>10} {'proc p50':>8} {'proc p99':>8}"
                  f" {'http p50':>8} {'http p99':>8} {'r p50':>6} {'r p99':>6} {'q-only':>8}")
            for name, q in QUERIES:
                hits, i50, i99 = run_in_process(args, [(name, q)])[name]
                page, sent, h50, h99 = run_http(server, "/ui/results50.hts?" + page_params(q),
                                                args.runs)
                shown = page.count(b'<li class="hit">')
                if retrieved_of(page) != hits or shown != min(50, hits):
                    print(f"  {name}: the page shows {retrieved_of(page)} retrieved and {shown}"
                          f" hits, in process {hits} retrieved")
                _, _, q50, _ = run_http(server, "/ui/query50.hts?" + page_params(q), args.runs)
                results[name].append((i50, i99, h50, h99, q50))
                kb = f"{len(page) / 1024:.1f}/{sent / 1024:.1f}"
                print(f"{name:12} {hits:6d} {kb:>10} {i50:8.2f} {i99:8.2f}"
                      f" {h50:8.2f} {h99:8.2f} {h50 / i50:6.2f} {h99 / i99:6.2f} {q50:8.2f}")
            _, _, f50, f99 = run_http(server, "/ui/small.hts", args.runs)
            floor.append((f50, f99))
            print(f"{'small.hts':12} {'':6} {'':10} {'':8} {'':8} {f50:8.2f} {f99:8.2f}"
                  "  (no search: the HTTP and page floor)")

        def med(values):
            return f"{statistics.median(values):.2f} ({min(values):.2f}-{max(values):.2f})"

        print(f"\nsummary: median over {args.rounds} rounds (range); ms; ratio = http / in process")
        print("| query | in-process p50 | in-process p99 | /ui p50 | /ui p99 | ratio p50 |"
              " ratio p99 | /ui search only p50 |")
        print("|---|---|---|---|---|---|---|---|")
        for name, _ in QUERIES:
            r = results[name]
            print(f"| {name} | {med([x[0] for x in r])} | {med([x[1] for x in r])} |"
                  f" {med([x[2] for x in r])} | {med([x[3] for x in r])} |"
                  f" {med([x[2] / x[0] for x in r])} | {med([x[3] / x[1] for x in r])} |"
                  f" {med([x[4] for x in r])} |")
        print(f"| small.hts, no search | | | {med([x[0] for x in floor])} |"
              f" {med([x[1] for x in floor])} | | | |")

        typical = dict(QUERIES)[args.typical]
        path = "/ui/results50.hts?" + page_params(typical)
        print(f"\nwrk -d{args.seconds}s --latency, query {args.typical!r} (load {load()})")
        rps, p50, p99, errors = wrk(args, server, path, [server.cookie], 1)
        print(f"1 connection:     {rps:.1f} requests/s, p50 {p50}, p99 {p99}, non-2xx {errors}")
        rps, p50, p99, errors = wrk(args, server, path, [server.cookie])
        print(f"one page object:  {rps:.1f} requests/s, p50 {p50}, p99 {p99}, non-2xx {errors}")
        cookies = [server.new_object(path) for _ in range(8)]
        rps, p50, p99, errors = wrk(args, server, path, cookies)
        print(f"8 page objects:   {rps:.1f} requests/s, p50 {p50}, p99 {p99}, non-2xx {errors}")
        print(f"load average at end {load()}")
    finally:
        server.stop()


if __name__ == "__main__":
    sys.exit(main())
