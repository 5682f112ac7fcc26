#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Every source file of ours names its licence in its first lines.

    licence_lines.py [ROOT]

Looks at the files git knows in ROOT (default: the current folder) whose kind is a source of
ours: C and C++ sources and headers, CMake files, Python, shell (also ./zr and .ci/run),
JavaScript. Each must carry "SPDX-License-Identifier: GPL-3.0-or-later" in a comment within its
first three lines (after a "#!" line when it has one). EXEMPT lists the files that keep a notice
of their own.
"""
import os
import re
import subprocess
import sys

IDENTIFIER = "SPDX-License-Identifier: GPL-3.0-or-later"

# Generated or third-party material keeps the notice it comes with.
EXEMPT = {
    # Written by template/gen/gen_codepages.py (which carries the line) from glibc iconv's
    # mappings; its first line names the generator, as a generated file's notice does.
    "template/codepages_data.cc": "generated",
}

SOURCE = re.compile(r"(\.(c|cc|h|cmake|py|sh|js|mjs)|(^|/)CMakeLists\.txt|^zr|^\.ci/run)$")
COMMENT = {"c": "//", "cc": "//", "h": "//", "js": "//", "mjs": "//"}


def comment_of(path):
    match = re.search(r"\.([a-z]+)$", path)
    return COMMENT.get(match.group(1) if match else "", "#")


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "."
    files = subprocess.run(["git", "ls-files", "-z"], cwd=root, check=True, capture_output=True,
                           text=True).stdout.split("\0")
    missing = []
    checked = 0
    for path in files:
        if not path or not SOURCE.search(path) or path in EXEMPT:
            continue
        full = os.path.join(root, path)
        if not os.path.isfile(full):  # deleted in the work tree, not yet in the index
            continue
        with open(full, encoding="utf-8", errors="replace") as f:
            lines = [f.readline() for _ in range(4)]
        if lines[0].startswith("#!"):
            lines = lines[1:]
        else:
            lines = lines[:3]
        expected = f"{comment_of(path)} {IDENTIFIER}"
        checked += 1
        if not any(line.rstrip("\n") == expected for line in lines):
            missing.append(f"{path}: no \"{expected}\" line at the top")
    for path in EXEMPT:
        if path not in files:
            missing.append(f"{path}: exempt, but no longer in the tree (drop it from EXEMPT)")
    for line in missing:
        print("FAIL:", line)
    if missing:
        return 1
    print(f"PASS: {checked} files carry the licence line")
    return 0


if __name__ == "__main__":
    sys.exit(main())
