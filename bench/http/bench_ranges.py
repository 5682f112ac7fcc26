#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""bench/http: eight readers of one large PDF through /document, each asking for 64 KB ranges, as
the PDF viewer asks for the pages it shows.

    python3 bench/http/bench_ranges.py [--dist DIST] [--size-mb 300] [--readers 8]
        [--range-kb 64] [--requests 40]

Needs an installed build (DIST/bin/zrserver, zrcoll and DIST/common; DIST defaults to this
tree's dist/). Everything it makes lives in a temporary folder that it deletes at the end: a PDF
of SIZE-MB (one page of text and a stream object of random bytes that no page uses, so that the
file is a real PDF of that size and nothing of it compresses) and its collection (zrcoll create
--style fs, zrcoll add); the server is started as bench_results.py starts it (a private
environment, the collection registered read-only).

After one warm-up range, READERS threads each send REQUESTS requests for RANGE-KB ranges at random
offsets of the file (a fixed seed), one after the other over a kept-alive connection of their own;
each answer is compared byte for byte with the file. Reported: the resident memory of zrserver
before the readers start and its peak while they run (VmHWM of /proc/PID/status, reset before the
readers start through /proc/PID/clear_refs; without that, VmRSS sampled every 2 ms), and the
latency of each range from sending the request to the last byte of the answer (p50, p99, max).
The targets: a peak increase of at most 32 MB, every range within 50 ms.
"""
import argparse
import http.client
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_results  # noqa: E402  (its Server starts a server with one read-only collection)


def write_pdf(path, size):
    """A PDF of |size| bytes: one page that shows a line of text, and an unused stream object of
    random bytes that fills the rest."""
    content = b"BT /F1 24 Tf 72 720 Td (Range readers of a large document) Tj ET"
    objects = [
        b"<< /Type /Catalog /Pages 2 0 R >>",
        b"<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        b"<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
        b"/Resources << /Font << /F1 5 0 R >> >> >>",
        b"<< /Length %d >>\nstream\n" % len(content) + content + b"\nendstream",
        b"<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    ]
    with open(path, "wb") as f:
        f.write(b"%PDF-1.4\n%\xe2\xe3\xcf\xd3\n")
        offsets = []
        for number, body in enumerate(objects, 1):
            offsets.append(f.tell())
            f.write(b"%d 0 obj\n" % number + body + b"\nendobj\n")
        # The padding: what is left once the last object and the cross-reference table are in.
        tail_room = 200 + 20 * (len(objects) + 2)
        padding = max(0, size - f.tell() - 60 - tail_room)
        offsets.append(f.tell())
        f.write(b"%d 0 obj\n<< /Length %d >>\nstream\n" % (len(objects) + 1, padding))
        left = padding
        while left > 0:
            chunk = min(left, 1 << 22)
            f.write(os.urandom(chunk))
            left -= chunk
        f.write(b"\nendstream\nendobj\n")
        xref = f.tell()
        f.write(b"xref\n0 %d\n0000000000 65535 f \n" % (len(offsets) + 1))
        for offset in offsets:
            f.write(b"%010d 00000 n \n" % offset)
        f.write(b"trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n"
                % (len(offsets) + 1, xref))


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return -1


def get_range(conn, path, token, first, length):
    conn.request("GET", path, headers={"Authorization": f"Bearer {token}",
                                       "Range": f"bytes={first}-{first + length - 1}"})
    response = conn.getresponse()
    return response.status, response.read()


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--dist", default=os.path.join(ROOT, "dist"))
    parser.add_argument("--size-mb", type=int, default=300)
    parser.add_argument("--readers", type=int, default=8)
    parser.add_argument("--range-kb", type=int, default=64)
    parser.add_argument("--requests", type=int, default=40, help="ranges per reader")
    args = parser.parse_args()
    dist = os.path.abspath(args.dist)
    tmp = tempfile.mkdtemp(prefix="zrranges-")
    server = None
    try:
        docs = os.path.join(tmp, "docs")
        os.makedirs(docs)
        pdf = os.path.join(docs, "large.pdf")
        size = args.size_mb * 1000 * 1000
        write_pdf(pdf, size)
        size = os.path.getsize(pdf)
        index = os.path.join(tmp, "index")
        zrcoll = os.path.join(dist, "bin", "zrcoll")
        common = os.path.join(dist, "common")
        subprocess.run([zrcoll, "create", index, "--style", "fs", "--common", common],
                       check=True, stdout=subprocess.DEVNULL)
        subprocess.run([zrcoll, "add", index, docs, "--quiet", "--common", common], check=True,
                       stdout=subprocess.DEVNULL)
        server = bench_results.Server(argparse.Namespace(
            dist=dist, index=index, work=tmp, accept_encoding=""))
        path = "/document?key=" + urllib.parse.quote(pdf, safe="")
        length = args.range_kb * 1024
        with open(pdf, "rb") as f:
            data_of = lambda first: os.pread(f.fileno(), length, first)  # noqa: E731
            warm = http.client.HTTPConnection("127.0.0.1", server.port)
            status, body = get_range(warm, path, server.token, 0, length)
            warm.close()
            if status != 206 or body != data_of(0):
                raise SystemExit(f"the warm-up range failed: status {status}, {len(body)} bytes")
            time.sleep(0.5)
            pid = server.proc.pid
            before = status_kib(pid, "VmRSS")
            try:
                with open(f"/proc/{pid}/clear_refs", "w") as clear:
                    clear.write("5")
                peak_from = "VmHWM"
            except OSError:
                peak_from = "VmRSS samples"
            sampled = [before]
            running = True

            def sample():
                while running:
                    sampled.append(status_kib(pid, "VmRSS"))
                    time.sleep(0.002)

            latencies, faults = [], []
            lock = threading.Lock()

            def reader(seed):
                rng = random.Random(seed)
                conn = http.client.HTTPConnection("127.0.0.1", server.port)
                for _ in range(args.requests):
                    first = rng.randrange(0, size - length)
                    t0 = time.perf_counter()
                    try:
                        status, body = get_range(conn, path, server.token, first, length)
                    except (OSError, http.client.HTTPException) as e:
                        conn.close()
                        conn = http.client.HTTPConnection("127.0.0.1", server.port)
                        with lock:
                            faults.append(f"{first}: {e}")
                        continue
                    elapsed = (time.perf_counter() - t0) * 1000
                    with lock:
                        latencies.append(elapsed)
                        if status != 206 or body != data_of(first):
                            faults.append(f"{first}: status {status}, {len(body)} bytes")
                conn.close()

            sampler = threading.Thread(target=sample)
            sampler.start()
            threads = [threading.Thread(target=reader, args=(seed,)) for seed in range(args.readers)]
            t0 = time.perf_counter()
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            wall = time.perf_counter() - t0
            running = False
            sampler.join()
            peak = status_kib(pid, "VmHWM") if peak_from == "VmHWM" else max(sampled)
            peak = max(peak, max(sampled))
        latencies.sort()
        p = lambda q: latencies[min(len(latencies) - 1, int(q * len(latencies)))]  # noqa: E731
        grown_mb = (peak - before) / 1024
        print(f"zrserver {dist}/bin, file {size / 1e6:.0f} MB, {args.readers} readers x "
              f"{args.requests} ranges of {args.range_kb} KB, {wall:.1f} s")
        print(f"resident memory: {before / 1024:.1f} MB before, peak {peak / 1024:.1f} MB "
              f"({peak_from}): +{grown_mb:.1f} MB (target <= 32)")
        if latencies:
            over = sum(1 for t in latencies if t > 50)
            print(f"latency per range: p50 {statistics.median(latencies):.1f} ms, "
                  f"p99 {p(0.99):.1f} ms, max {latencies[-1]:.1f} ms; {over} of "
                  f"{len(latencies)} over 50 ms (target 0)")
        if faults:
            print(f"{len(faults)} wrong or failed answers, first: {faults[0]}")
        return 1 if faults else 0
    finally:
        if server is not None:
            server.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
