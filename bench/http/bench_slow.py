#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Normal requests beside slow clients, over minutes: latency and the server's memory.

wrk keeps CONNECTIONS connections busy with GET /ui/small.hts (the page floor of the HTTP path,
spread over page objects) while SLOW clients each send a request header one line a second and
never finish it; a client the server cuts off connects again at once. The run is cut into
chunks of wrk: each chunk gives requests/s and latency p50/p99/max, and the server's resident
memory and threads are sampled throughout. A first chunk without slow clients is the baseline.

    cmake --install build            # dist/ as the other HTTP benchmarks use it
    python3 bench/http/bench_slow.py [--minutes 5] [--connections 200] [--slow 20]

Needs wrk (installed when missing). The server is set up as by bench_results.py, with the index
of /tmp/bench-10k when it exists (the page itself searches nothing).
"""

import argparse
import importlib.util
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import threading
import time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))


def load_bench_results():
    spec = importlib.util.spec_from_file_location(
        "bench_results", os.path.join(ROOT, "bench", "http", "bench_results.py"))
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


class SlowClients:
    """Clients that send a header line a second and never end the header."""

    def __init__(self, port, count):
        self.port = port
        self.stop = threading.Event()
        self.lock = threading.Lock()
        self.cuts = []  # seconds each cut-off connection had lasted
        self.threads = [threading.Thread(target=self.run, args=(n,), daemon=True)
                        for n in range(count)]

    def start(self):
        for t in self.threads:
            t.start()

    def run(self, n):
        while not self.stop.is_set():
            started = time.monotonic()
            try:
                with socket.create_connection(("127.0.0.1", self.port), timeout=5) as sock:
                    sock.sendall(b"GET /ui/small.hts HTTP/1.1\r\nHost: 127.0.0.1\r\n")
                    line = 0
                    while not self.stop.wait(1.0):
                        sock.sendall(f"X-Slow-{n}-{line}: x\r\n".encode())
                        line += 1
                        if self.closed(sock):
                            break
            except OSError:
                pass
            if not self.stop.is_set():
                with self.lock:
                    self.cuts.append(time.monotonic() - started)

    @staticmethod
    def closed(sock):
        # The server answers a late header with an error and closes: readable means cut off.
        sock.setblocking(False)
        try:
            return sock.recv(4096, socket.MSG_PEEK) is not None
        except BlockingIOError:
            return False
        finally:
            sock.setblocking(True)

    def finish(self):
        self.stop.set()
        for t in self.threads:
            t.join(3)


class Sampler:
    """The server's resident memory (MiB) and threads, every INTERVAL seconds."""

    def __init__(self, pid, interval=5.0):
        self.pid = pid
        self.interval = interval
        self.samples = []  # (seconds, rss MiB, threads)
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.t0 = time.monotonic()

    def read(self):
        fields = {}
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                key, _, value = line.partition(":")
                fields[key] = value.split()
        return int(fields["VmRSS"][0]) / 1024, int(fields["Threads"][0])

    def run(self):
        while True:
            rss, threads = self.read()
            self.samples.append((time.monotonic() - self.t0, rss, threads))
            if self.stop.wait(self.interval):
                return

    def start(self):
        self.thread.start()

    def finish(self):
        self.stop.set()
        self.thread.join()


def to_ms(text):
    value, unit = re.fullmatch(r"([\d.]+)(us|ms|s|m)", text).groups()
    return float(value) * {"us": 0.001, "ms": 1.0, "s": 1000.0, "m": 60000.0}[unit]


def wrk(server, cookies, connections, seconds):
    script = os.path.join(server.tmp, "slow-bench.lua")
    with open(script, "w") as f:
        f.write("local cookies = {" + ",".join(f'"{c}"' for c in cookies) + "}\n"
                "local n = 0\n"
                "request = function()\n"
                "  n = n % #cookies + 1\n"
                '  return wrk.format("GET", "/ui/small.hts", {["Cookie"] = cookies[n],\n'
                f'    ["Authorization"] = "Bearer {server.token}"}})\n'
                "end\n")
    out = subprocess.run(["wrk", "-t2", f"-c{connections}", f"-d{seconds}s", "--latency",
                          "--timeout", "10s", "-s", script, f"http://127.0.0.1:{server.port}"],
                         check=True, capture_output=True, text=True).stdout
    row = {"rps": float(re.search(r"Requests/sec:\s+([\d.]+)", out).group(1))}
    for label, pattern in (("p50", r"^\s+50%\s+(\S+)"), ("p99", r"^\s+99%\s+(\S+)"),
                           ("max", r"^\s+Latency\s+\S+\s+\S+\s+(\S+)")):
        row[label] = to_ms(re.search(pattern, out, re.M).group(1))
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    row["non2xx"] = int(errors.group(1)) if errors else 0
    sockets = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    row["socket_errors"] = sum(map(int, sockets.groups())) if sockets else 0
    return row


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--work", default="/tmp/zrhttp")
    ap.add_argument("--index", help="default WORK/index (used when it exists)")
    ap.add_argument("--dist", default=os.environ.get("ZR_DIST", os.path.join(ROOT, "dist")))
    ap.add_argument("--minutes", type=float, default=5)
    ap.add_argument("--chunk", type=int, default=30, help="seconds per wrk run")
    ap.add_argument("--connections", type=int, default=200)
    ap.add_argument("--slow", type=int, default=20)
    ap.add_argument("--objects", type=int, default=32, help="page objects the requests use")
    args = ap.parse_args()
    args.dist = os.path.abspath(args.dist)
    args.index = os.path.abspath(args.index or os.path.join(args.work, "index"))
    args.accept_encoding = ""
    os.makedirs(args.work, exist_ok=True)
    if shutil.which("wrk") is None:
        subprocess.run(["apt-get", "install", "-y", "wrk"], check=True, stdout=subprocess.DEVNULL)

    bench = load_bench_results()
    server = bench.Server(args)
    slow = None
    sampler = Sampler(server.proc.pid)
    try:
        cookies = [server.new_object("/ui/small.hts") for _ in range(args.objects)]
        sampler.start()
        print(f"{args.connections} connections on {args.objects} page objects, chunks of"
              f" {args.chunk} s; load average at start {bench.load()}")
        print(f"{'chunk':>14} {'req/s':>9} {'p50 ms':>8} {'p99 ms':>8} {'max ms':>8}"
              f" {'non-2xx':>8} {'sock err':>8} {'RSS MiB':>8} {'threads':>7} {'load':>15}")

        def report(label, row):
            rss, threads = sampler.read()
            print(f"{label:>14} {row['rps']:9.0f} {row['p50']:8.2f} {row['p99']:8.2f}"
                  f" {row['max']:8.1f} {row['non2xx']:8d} {row['socket_errors']:8d}"
                  f" {rss:8.1f} {threads:7d} {bench.load():>15}", flush=True)

        report("no slow", wrk(server, cookies, args.connections, args.chunk))
        slow = SlowClients(server.port, args.slow)
        slow.start()
        time.sleep(3)  # the slow clients hold their connections before the load starts
        rows = []
        chunks = max(1, round(args.minutes * 60 / args.chunk))
        for n in range(chunks):
            rows.append(wrk(server, cookies, args.connections, args.chunk))
            report(f"{args.slow} slow, {n + 1}", rows[-1])
        slow.finish()
        sampler.finish()

        rss = [s[1] for s in sampler.samples]
        with_slow = [s for s in sampler.samples if s[0] > args.chunk + 3]
        half = len(with_slow) // 2
        print(f"\nwith slow clients: p99 median {statistics.median(r['p99'] for r in rows):.2f} ms,"
              f" worst {max(r['p99'] for r in rows):.2f} ms; requests/s median"
              f" {statistics.median(r['rps'] for r in rows):.0f};"
              f" non-2xx {sum(r['non2xx'] for r in rows)},"
              f" socket errors {sum(r['socket_errors'] for r in rows)}")
        if with_slow:
            print(f"server RSS: start {rss[0]:.1f} MiB, peak {max(rss):.1f} MiB; with slow clients"
                  f" first half median {statistics.median(s[1] for s in with_slow[:half or 1]):.1f},"
                  f" second half median {statistics.median(s[1] for s in with_slow[half:]):.1f},"
                  f" end {with_slow[-1][1]:.1f}; threads at most {max(s[2] for s in sampler.samples)}")
        cuts = slow.cuts
        if cuts:
            print(f"slow connections cut off by the server: {len(cuts)}, after"
                  f" {min(cuts):.1f}-{max(cuts):.1f} s (median {statistics.median(cuts):.1f})")
        else:
            print("slow connections cut off by the server: none")
        print(f"load average at end {bench.load()}")
    finally:
        if slow is not None:
            slow.finish()
        sampler.stop.set()
        server.stop()


if __name__ == "__main__":
    sys.exit(main())
