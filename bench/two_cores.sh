#!/bin/sh
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs a command as on a two-core machine, on a machine with more cores: every other process is
# moved off the last two cores, and the command runs on those two inside a mount namespace where
# /sys/devices/system/cpu/online reads "0-1", so that nproc, std::thread::hardware_concurrency
# and a peer's own thread count see two CPUs. Needs root (unshare -m, mount --bind) and changes
# the CPU affinity of every process of the machine: for a machine given to benchmarks.
#
#   bench/two_cores.sh python3 bench/index/bench_index.py --corpus /tmp/bench-10k ...
set -eu
last=$(($(nproc --all) - 1))
[ "$last" -ge 3 ] || { echo "two_cores.sh: this machine has fewer than 4 cores" >&2; exit 2; }
rest="0-$((last - 2))"
for p in /proc/[0-9]*; do taskset -a -p -c "$rest" "${p#/proc/}" >/dev/null 2>&1 || true; done
online=$(mktemp)
echo "0-1" >"$online"
exec unshare -m sh -c 'mount --bind "$0" /sys/devices/system/cpu/online && cpus=$1 && shift &&
  exec taskset -c "$cpus" "$@"' "$online" "$((last - 1)),$last" "$@"
