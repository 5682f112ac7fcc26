#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# GetPage of a small page through /api and /ui with wrk (8 connections, 10 seconds each), and the
# same page through zrpage in a loop as the no-HTTP baseline.
#
#   ./zr build && bench/http/run.sh [SECONDS]
#
# Needs wrk (apt-get install -y wrk); installs it when missing.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
DIST="${ZR_DIST:-$ROOT/dist}"
SECONDS_PER_RUN="${1:-10}"
command -v wrk >/dev/null || apt-get install -y wrk >/dev/null

WORK="$(mktemp -d)"
trap 'kill "$SERVER" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$WORK"' EXIT
mkdir -p "$WORK/home" "$WORK/config"
cp -r "$ROOT/bench/http/templates" "$WORK/home/templates"
printf '[Server]\nHttpPort=0\n[Fulltext]\nCommon=%s\n' "$DIST/common" > "$WORK/home/zrsrv.cfg"

XDG_CONFIG_HOME="$WORK/config" "$DIST/bin/zrserver" --embedding --home "$WORK/home" &
SERVER=$!
for _ in $(seq 100); do
  [ -s "$WORK/config/Kelmar/ZRServer.port" ] && break
  sleep 0.1
done
PORT="$(cat "$WORK/config/Kelmar/ZRServer.port")"
TOKEN="$(cat "$WORK/config/Kelmar/ZRServer.token")"
BASE="http://127.0.0.1:$PORT"
AUTH="Authorization: Bearer $TOKEN"

OBJECT="$(curl -s -X POST -H "$AUTH" -d "{}" "$BASE/api/objects" | sed 's/.*"id":"\([0-9a-f]*\)".*/\1/')"
for pair in "Title=Bench <page>" "Query=full text & more" "Collection=documents"; do
  curl -s -X POST -H "$AUTH" -H 'Content-Type: application/json' \
    -d "{\"name\":\"${pair%%=*}\",\"value\":\"${pair#*=}\"}" "$BASE/api/objects/$OBJECT/SetParam" >/dev/null
done
# The browser's session cookie, as the tokened address sets it; the browser object's cookie comes
# back with the first page.
SESSION="$(curl -s -D - -o /dev/null "$BASE/?token=$TOKEN" |
  sed -n 's/^Set-Cookie: \(zrsession=[0-9a-f]*\).*/\1/p' | tr -d '\r')"
UI_COOKIE="$(curl -s -D - -o /dev/null -H "Cookie: $SESSION" "$BASE/ui/small.hts" |
  sed -n 's/^Set-Cookie: \(zrobj=[0-9a-f]*\).*/\1/p' | tr -d '\r')"

wrk_run() { # label, wrk args...
  local label="$1"
  shift
  local out
  out="$(wrk -t2 -c8 -d"${SECONDS_PER_RUN}s" --latency "$@")"
  local rps p99
  rps="$(echo "$out" | awk '/Requests\/sec/ {print $2}')"
  p99="$(echo "$out" | awk '$1 == "99%" {print $2}')"
  echo "$label: $rps requests/s, p99 $p99"
  echo "$rps" > "$WORK/$label.rps"
}

ZR_OBJECT="$OBJECT" ZR_TOKEN="$TOKEN" wrk_run api -s "$ROOT/bench/http/get_page.lua" "$BASE"
wrk_run ui -H "Cookie: $SESSION; $UI_COOKIE" \
  "$BASE/ui/small.hts?Title=Bench+%3Cpage%3E&Query=full+text+%26+more&Collection=documents"

# Baseline: the bare template engine, one process per page.
N=300
START=$(date +%s.%N)
for _ in $(seq "$N"); do
  "$DIST/bin/zrpage" --box "$WORK/home/templates/en" --param "Title=Bench <page>" \
    --param "Query=full text & more" --param "Collection=documents" small.hts >/dev/null
done
ELAPSED=$(echo "$(date +%s.%N) - $START" | bc)
ZRPAGE_RPS=$(echo "scale=1; $N / $ELAPSED" | bc)
echo "zrpage: $ZRPAGE_RPS pages/s (one process per page)"
for label in api ui; do
  echo "ratio $label/zrpage: $(echo "scale=2; $(cat "$WORK/$label.rps") / $ZRPAGE_RPS" | bc)"
done
