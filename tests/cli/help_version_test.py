#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Every program answers --help, --version and a wrong option as its manual page says.

    help_version_test.py --version X.YY --build N --man DIR NAME=PATH...

For each program: --help prints the usage ("usage: NAME ...") to standard output and exits 0;
--version prints "NAME X.YY (build N)" to standard output and exits 0; an option it does not know
prints a short usage to standard error, nothing to standard output, and exits 2. A program with a
manual page in DIR (NAME.1) must name --help and --version there and say that a wrong command line
exits with status 2.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile


# Other ways of asking for the usage: (arguments, how the usage starts).
OTHER_HELP = {
    "zrcoll": [(["search", "--help"], "usage: zrcoll search ")],  # the search commands' own
    "zrfeed": [(["-h"], "usage: zrfeed ")],  # the short form these two have always taken
    "zrpage": [(["-h"], "usage: zrpage ")],
}


def run(path, *args, home):
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
               XDG_DATA_HOME=os.path.join(home, "data"), XDG_STATE_HOME=os.path.join(home, "state"),
               XDG_RUNTIME_DIR=home, LC_ALL="C.UTF-8")
    # No display: a program that would open a window must answer before it looks for one.
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    p = subprocess.run([path, *args], capture_output=True, text=True, env=env, timeout=30,
                       stdin=subprocess.DEVNULL)
    return p.returncode, p.stdout, p.stderr


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--version", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--man", required=True)
    parser.add_argument("programs", nargs="+")
    args = parser.parse_args()
    failures = []
    with tempfile.TemporaryDirectory(prefix="zr-help-") as home:
        os.chmod(home, 0o700)
        for item in args.programs:
            name, path = item.split("=", 1)
            # (arguments, status, what standard output must match, what standard error must match)
            cases = [
                (["--help"], 0, rf"usage: {name} (.|\n)*--help(.|\n)*", r""),
                (["--version"], 0, rf"{name} {re.escape(args.version)} \(build {args.build}\)\n",
                 r""),
                (["--no-such-option"], 2, r"", rf"(.*\n)?usage: {name} (.|\n)*"),
            ]
            for argv, start in OTHER_HELP.get(name, []):
                cases.append((argv, 0, re.escape(start) + r"(.|\n)*", r""))
            for argv, status, out_re, err_re in cases:
                rc, out, err = run(path, *argv, home=home)
                what = f"{name} {' '.join(argv)}"
                if rc != status:
                    failures.append(f"{what}: exit status {rc}, not {status} (stderr: {err!r})")
                if not re.fullmatch(out_re, out):
                    failures.append(f"{what}: standard output {out!r} does not match {out_re!r}")
                if not re.fullmatch(err_re, err):
                    failures.append(f"{what}: standard error {err!r} does not match {err_re!r}")
            page = os.path.join(args.man, name + ".1")
            if os.path.exists(page):
                with open(page, encoding="utf-8") as f:
                    text = f.read()
                for option in (r"\-\-help", r"\-\-version"):
                    if option not in text:
                        failures.append(f"{page} does not name {option}")
                exit_status = text.split(".SH EXIT STATUS", 1)[-1].split(".SH", 1)[0]
                if ".SH EXIT STATUS" not in text or not re.search(
                        r"2 for a wrong command line", exit_status.replace("\n", " ")):
                    failures.append(f"{page} does not say that a wrong command line exits 2")
    for failure in failures:
        print("FAIL:", failure)
    if failures:
        return 1
    print("PASS:", len(args.programs), "programs")
    return 0


if __name__ == "__main__":
    sys.exit(main())
