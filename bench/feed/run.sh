#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# No-change feed over 100,000 files in 5,000 folders, against find listing the same metadata.
#
# usage: bench/feed/run.sh [BUILD_DIR] [RUNS]
#   BUILD_DIR  build folder holding tools/zrfeed/zrfeed (configured and built when missing;
#              default: build-bench beside this repository's CMakeLists.txt)
#   RUNS       timed runs of each side, alternating (default 5)
# ZR_BENCH_DIR names a folder for the tree (default: a fresh temporary folder, removed after).
set -euo pipefail

REPO="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${1:-$REPO/build-bench}"
RUNS="${2:-5}"
ZRFEED="$BUILD/tools/zrfeed/zrfeed"
if [ ! -x "$ZRFEED" ]; then
  cmake -S "$REPO" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$BUILD" --target zrfeed -j "$(nproc)" >/dev/null
fi

if [ -n "${ZR_BENCH_DIR:-}" ]; then
  WORK="$ZR_BENCH_DIR"
  mkdir -p "$WORK"
else
  WORK="$(mktemp -d)"
  trap 'rm -rf "$WORK"' EXIT
fi
TREE="$WORK/tree"
HIST="$WORK/hist"

# 50 top folders, each with 99 subfolders; 20 files in each of the 5,000 folders.
if [ ! -f "$WORK/.tree-done" ]; then
  rm -rf "$TREE" "$HIST"
  mkdir -p "$HIST"
  for t in $(seq -w 1 50); do
    for s in top $(seq -w 1 99); do
      if [ "$s" = top ]; then dir="$TREE/t$t"; else dir="$TREE/t$t/s$s"; fi
      mkdir -p "$dir"
      for f in $(seq -w 1 20); do
        printf 'file %s %s %s\n' "$t" "$s" "$f" >"$dir/doc$f.txt"
      done
    done
  done
  touch "$WORK/.tree-done"
fi
files=$(find "$TREE" -type f | wc -l)
folders=$(find "$TREE" -mindepth 1 -type d | wc -l)
echo "tree: $files files in $folders folders"

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# The first run writes the history lists (timed for information only).
rm -rf "$HIST"
mkdir -p "$HIST"
start=$(now_ms)
"$ZRFEED" --history "$HIST" --subdirs "$TREE" >/dev/null
echo "zrfeed first run (100,000 insertions, 5,000 history lists written): $(($(now_ms) - start)) ms"

feed_times=()
find_times=()
for ((i = 1; i <= RUNS; i++)); do
  start=$(now_ms)
  find "$TREE" -type f -printf '%T@ %s %p\n' >/dev/null
  find_times+=($(($(now_ms) - start)))
  start=$(now_ms)
  out="$("$ZRFEED" --history "$HIST" --subdirs "$TREE")"
  feed_times+=($(($(now_ms) - start)))
  if [ "$out" != $'commit-delete\ncommit-insert\nresult 0' ]; then
    echo "unexpected output from a no-change run:" >&2
    echo "$out" | head >&2
    exit 1
  fi
done

median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }
spread() { printf '%s\n' "$@" | sort -n | awk 'NR==1{lo=$1} {hi=$1} END {print lo "-" hi}'; }
feed_median=$(median "${feed_times[@]}")
find_median=$(median "${find_times[@]}")
echo "zrfeed no-change run: median ${feed_median} ms (range $(spread "${feed_times[@]}") ms, $RUNS runs)"
echo "find -printf listing: median ${find_median} ms (range $(spread "${find_times[@]}") ms, $RUNS runs)"
awk -v a="$feed_median" -v b="$find_median" 'BEGIN {printf "ratio zrfeed/find: %.2f (target <= 1.5)\n", a / b}'
