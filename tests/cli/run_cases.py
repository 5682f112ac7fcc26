#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Runs the command-line programs as a user would, from case files, in a temporary home.

    run_cases.py --tool zrcoll=PATH ... --data DIR --common DIR --templates DIR CASE.t

A case file is a script of commands and the output each one must give:

    # a comment
    % copy $DATA/docs $TMP/docs          a step that prepares files (see STEPS)
    $ zrcoll add $TMP/c $TMP/docs        a program of --tool, run with an argument vector
                                         (NAME=VALUE words before it set its environment)
    added 2, updated 0, ...              what it must print (standard output and error, in order)
    [...]                                any lines, up to the next expected one
    [blank]                              an empty line (a blank line ends the expected output;
                                         empty lines at the end of the output are dropped)
    [exit 2]                             its exit status (0 when not given)

$TMP is the case's temporary folder (also HOME and the XDG folders), $DATA the fixtures folder,
$COMMON the engine's common folder, $TEMPLATES the page templates. Output is compared after the
same names replace those paths (also written with "^" for "/", as history file names have them,
and in URL form, as pages write values),
and dates and times become <date> and <time>. No shell sees a
command: words are split as a shell would (shlex) but never expanded.
"""

import argparse
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time


class Case:
    def __init__(self, args, path):
        self.args = args
        self.path = path
        self.tmp = tempfile.mkdtemp(prefix="zr-cli-")
        self.vars = {"TMP": self.tmp, "DATA": args.data, "COMMON": args.common,
                     "TEMPLATES": args.templates}
        self.env = dict(os.environ)
        self.env.update(HOME=os.path.join(self.tmp, "home"), TZ="UTC", LC_ALL="C.UTF-8",
                        XDG_CONFIG_HOME=os.path.join(self.tmp, "config"),
                        XDG_DATA_HOME=os.path.join(self.tmp, "data"),
                        XDG_STATE_HOME=os.path.join(self.tmp, "state"))
        for d in ("home", "config", "data", "state"):
            os.makedirs(os.path.join(self.tmp, d))
        self.server = None
        self.failures = []

    def expand(self, word):
        return re.sub(r"\$([A-Z]+)", lambda m: self.vars.get(m.group(1), m.group(0)), word)

    def normalise(self, text):
        # Longest paths first: $TMP may lie inside another.
        # The feeder names its history files after the folder, with "^" for "/".
        for name, value in sorted(self.vars.items(), key=lambda kv: -len(kv[1])):
            for form in (os.path.realpath(value), value):
                for written in (form, form.replace("/", "^"), UrlForm(form)):
                    text = text.replace(written, "$" + name)
        text = re.sub(r"\d{4}-\d{2}-\d{2}", "<date>", text)
        text = re.sub(r"\d{2}:\d{2}:\d{2}(\.\d+)?", "<time>", text)
        return text

    # --- steps ---
    def step_copy(self, src, dst):
        shutil.copytree(src, dst, symlinks=True) if os.path.isdir(src) else shutil.copy(src, dst)

    def step_write(self, path, *lines):
        """Writes a file (replacing it) with each argument as a line."""
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write("".join(line + "\n" for line in lines))

    def step_touch(self, path, seconds_later="1"):
        st = os.stat(path)
        os.utime(path, (st.st_atime, st.st_mtime + float(seconds_later)))

    def step_mkdir(self, path):
        os.makedirs(path)

    def step_rm(self, path):
        shutil.rmtree(path) if os.path.isdir(path) else os.remove(path)

    def step_mv(self, src, dst):
        os.rename(src, dst)

    def step_server(self, *config_lines):
        """Starts zrserver on a port of the system's choice with a program folder of its own."""
        home = os.path.join(self.tmp, "server")
        shutil.copytree(self.args.templates, os.path.join(home, "templates"))
        with open(os.path.join(home, "zrsrv.cfg"), "w", encoding="utf-8") as f:
            f.write("[Server]\nHttpPort=0\nMonitorNice=0\n[Fulltext]\nCommon=%s\n%s" %
                    (self.args.common, "".join(line + "\n" for line in config_lines)))
        port_file = os.path.join(self.tmp, "config", "Kelmar", "ZRServer.port")
        self.server = subprocess.Popen([self.args.tools["zrserver"], "--embedding", "--home", home],
                                       env=self.env, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
        end = time.monotonic() + 30
        while not (os.path.exists(port_file) and os.path.getsize(port_file) > 0):
            if self.server.poll() is not None or time.monotonic() > end:
                raise RuntimeError("zrserver wrote no port file (%s)" % self.server.poll())
            time.sleep(0.05)
        self.vars["PORT"] = open(port_file, encoding="utf-8").read().strip()

    def step_stop(self):
        """Ends the server as the system does (SIGTERM); it must end cleanly."""
        self.server.send_signal(signal.SIGTERM)
        status = self.server.wait(timeout=30)
        self.server = None
        if status != 0:
            raise RuntimeError("zrserver ended with status %d after SIGTERM" % status)

    STEPS = {"copy": step_copy, "write": step_write, "touch": step_touch, "rm": step_rm,
             "mkdir": step_mkdir, "mv": step_mv, "server": step_server, "stop": step_stop}

    # --- commands ---
    def run(self, line_no, command, expected, status):
        words = [self.expand(w) for w in shlex.split(command)]
        env = dict(self.env)
        while words and re.fullmatch(r"[A-Z_]+=.*", words[0]):  # NAME=VALUE before the program
            name, value = words.pop(0).split("=", 1)
            env[name] = value
        tool = self.args.tools.get(words[0]) if words else None
        if tool is None:
            self.failures.append("line %d: unknown program in: %s" % (line_no, command))
            return
        try:
            done = subprocess.run([tool] + words[1:], env=env, cwd=self.tmp,
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=120)
        except subprocess.TimeoutExpired:
            self.failures.append("line %d: did not end in 120 s: %s" % (line_no, command))
            return
        actual = self.normalise(done.stdout.decode("utf-8", "replace")).splitlines()
        while actual and not actual[-1].strip():
            actual.pop()
        if not Matches(expected, actual) or done.returncode != status:
            self.failures.append(
                "line %d: $ %s\n--- expected (exit %d)\n%s\n--- actual (exit %d)\n%s" %
                (line_no, command, status, "\n".join(expected), done.returncode,
                 "\n".join(actual)))

    def execute(self):
        lines = open(self.path, encoding="utf-8").read().splitlines()
        i = 0
        while i < len(lines):
            line = lines[i]
            i += 1
            if not line.strip() or line.startswith("#"):
                continue
            if line.startswith("% "):
                words = [self.expand(w) for w in shlex.split(line[2:])]
                Case.STEPS[words[0]](self, *words[1:])
                continue
            if not line.startswith("$ "):
                self.failures.append("line %d: output without a command: %s" % (i, line))
                continue
            start = i
            expected, status = [], 0
            while i < len(lines) and not lines[i].startswith(("$ ", "% ", "#")) and lines[i]:
                m = re.fullmatch(r"\[exit (\d+)\]", lines[i])
                if m:
                    status = int(m.group(1))
                elif lines[i] == "[blank]":
                    expected.append("")
                else:
                    expected.append(lines[i])
                i += 1
            self.run(start, line[2:], expected, status)

    def close(self):
        if self.server is not None:
            self.server.kill()
            self.server.wait()
        if os.environ.get("ZR_KEEP_WORK") == "1":
            print("work folder kept:", self.tmp)
        else:
            shutil.rmtree(self.tmp, ignore_errors=True)


def UrlForm(text):
    """text as pages write a value in URL form: every byte but letters and digits as %XX."""
    return "".join(chr(b) if chr(b).isascii() and chr(b).isalnum() else "%%%02X" % b
                   for b in text.encode("utf-8"))


def Matches(expected, actual):
    """Whether actual fits expected, where "[...]" stands for any lines (none included)."""
    if not expected:
        return not actual
    if expected[0] == "[...]":
        return any(Matches(expected[1:], actual[k:]) for k in range(len(actual) + 1))
    return bool(actual) and expected[0] == actual[0] and Matches(expected[1:], actual[1:])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tool", action="append", default=[], help="NAME=PATH")
    ap.add_argument("--data", required=True)
    ap.add_argument("--common", required=True)
    ap.add_argument("--templates", required=True)
    ap.add_argument("cases", nargs="+")
    args = ap.parse_args()
    args.tools = dict(t.split("=", 1) for t in args.tool)
    failed = 0
    for path in args.cases:
        case = Case(args, path)
        try:
            case.execute()
        except Exception as e:  # a step that could not be done fails the case
            case.failures.append("%s: %s" % (type(e).__name__, e))
        finally:
            case.close()
        name = os.path.basename(path)
        for f in case.failures:
            print("FAIL %s %s\n" % (name, f))
        print("%s %s" % ("FAILED" if case.failures else "passed", name))
        failed += bool(case.failures)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
