#!/usr/bin/env bash
# The user interface in a real browser: headless Chromium opens the tokened address, the server
# sets the token cookie and redirects, the application opens the start page, and a search form
# address reaches the server as parameters of the browser's own object.
#
#   ui_test.sh ZRSERVER TEMPLATES COMMON     (skipped, exit 77, when chromium is missing)
set -euo pipefail
ZRSERVER="$1"
TEMPLATES="$2"
COMMON="$3"
command -v chromium >/dev/null || { echo "chromium is not installed: skipped"; exit 77; }

WORK="$(mktemp -d)"
SERVER=""
cleanup() {
  [ -n "$SERVER" ] && kill "$SERVER" 2>/dev/null && wait "$SERVER" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
mkdir -p "$WORK/home" "$WORK/config"
cp -r "$TEMPLATES" "$WORK/home/templates"
mv "$WORK/home/templates/zr.html" "$WORK/home/zr.html"
printf '<p>Results for <b id="q">$query(%%h)</b></p>\n' > "$WORK/home/templates/en/results.hts"
printf '[Server]\nHttpPort=0\n[Fulltext]\nCommon=%s\n' "$COMMON" > "$WORK/home/zrsrv.cfg"

XDG_CONFIG_HOME="$WORK/config" "$ZRSERVER" --embedding --home "$WORK/home" &
SERVER=$!
for _ in $(seq 100); do
  [ -s "$WORK/config/Kelmar/ZRServer.port" ] && break
  sleep 0.1
done
PORT="$(cat "$WORK/config/Kelmar/ZRServer.port")"
TOKEN="$(cat "$WORK/config/Kelmar/ZRServer.token")"

browse() { # url -> the final page's DOM
  timeout 120 chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync \
    --user-data-dir="$WORK/profile" --virtual-time-budget=5000 --dump-dom "$1" 2>/dev/null
}

fail() {
  echo "FAIL: $1"
  exit 1
}

start="$(browse "http://127.0.0.1:$PORT/?token=$TOKEN")"
grep -q 'Version 2.00, build 320' <<<"$start" || fail "the start page did not open: $start"
grep -q '<form action="/ui/results.hts"' <<<"$start" || fail "no search form"

# A query from the address bar arrives as data, escaped. The application page leads there; the
# token cookie set on the way is what lets the browser in.
printf '<meta http-equiv="refresh" content="0; url=%s">' \
  '/ui/results.hts?query=%3Cscript%3Ex%3C%2Fscript%3E+%24Version' > "$WORK/home/zr.html"
results="$(browse "http://127.0.0.1:$PORT/?token=$TOKEN")"
grep -q '<b id="q">&lt;script&gt;x&lt;/script&gt; \$Version</b>' <<<"$results" ||
  fail "the query did not arrive as escaped data: $results"

# A browser without the cookie gets nothing.
rm -rf "$WORK/profile"
denied="$(browse "http://127.0.0.1:$PORT/ui/default.hts")"
grep -q 'Version 2.00' <<<"$denied" && fail "a page was served without the token"
echo "1 passed, 0 failed"
