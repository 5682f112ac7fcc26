#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# zrsearchprovider on a private session bus against a real zrserver.
#
#   search_provider_test.sh ZRSEARCHPROVIDER ZRSERVER ZRCOLL TEMPLATES COMMON
#
# A program folder with blanks in its path holds a copy of the provider, a link to zrserver, the
# templates and zrsrv.cfg (port chosen by the system, a collection made with zrcoll, and a stand-in
# browser that records the addresses it is given). ./zr install-user's functions put the provider's
# D-Bus service file and search-provider file into the test's XDG folders, and the bus
# (dbus-run-session, with the standard session service folders) starts the provider from that
# service file. The calls go through gdbus, as GNOME Shell makes them:
#   - the first search starts the server (none runs), and the hits come back;
#   - GetResultMetas gives the titles (template code in a title stays text) and snippets;
#   - ActivateResult and LaunchSearch hand the browser addresses that open the document view and
#     the result page of the real server (fetched here with the cookie they set, as a browser
#     would); no argument of the browser holds the token, and an address opens only once;
#   - a word nothing holds gives no results; after the server ends, a search starts a new one.
# Exits 77 (skipped) when dbus-run-session or gdbus is missing.
set -euo pipefail
[ $# -eq 5 ] ||
  { echo "usage: search_provider_test.sh ZRSEARCHPROVIDER ZRSERVER ZRCOLL TEMPLATES COMMON" >&2; exit 2; }
abs() { echo "$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"; }
PROVIDER="$(abs "$1")" ZRSERVER="$(abs "$2")" ZRCOLL="$(abs "$3")" TEMPLATES="$(abs "$4")" COMMON="$(abs "$5")"
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT_DIR="$(cd "$HERE/../../.." && pwd)"

skip() {
  echo "SKIPPED: $1"
  exit 77
}
command -v dbus-run-session >/dev/null || skip "dbus-run-session is missing (Debian package dbus-daemon)"
command -v gdbus >/dev/null || skip "gdbus is missing (Debian package libglib2.0-bin)"
command -v python3 >/dev/null || { echo "FAIL: python3 is missing"; exit 1; }

WORK="$(mktemp -d)"
BIN="$WORK/my programs/zoranel bin"
export HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/config" XDG_DATA_HOME="$WORK/data" \
  XDG_STATE_HOME="$WORK/state" XDG_RUNTIME_DIR="$WORK/runtime"
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
mkdir -p "$BIN" "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_STATE_HOME" "$WORK/docs" "$WORK/coll"
mkdir -m 0700 "$XDG_RUNTIME_DIR"
# In a sanitizer build the reports of every program the test drives (the provider, which the bus
# starts, and the server it starts) go to files here; any report fails the test.
SANITIZER="$WORK/sanitizer"
mkdir -p "$SANITIZER"
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}log_path=$SANITIZER/asan"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}log_path=$SANITIZER/ubsan"
# Ends the server the provider started: it is no child of this script, so through its control
# socket, and killed when it does not end.
stop_server() {
  local pid
  pid="$("$BIN/zrserver" --status 2>/dev/null | sed -n 's/.*pid=\([0-9]*\).*/\1/p')" || true
  "$BIN/zrserver" --exit >/dev/null 2>&1 || true
  if [ -n "$pid" ]; then
    for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  fi
}
cleanup() {
  stop_server
  if [ "${ZR_KEEP_WORK:-0}" = 1 ]; then echo "work folder kept: $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# --- The program folder, the documents and the collection ----------------------------------------
cp "$PROVIDER" "$BIN/zrsearchprovider"
ln -s "$ZRSERVER" "$BIN/zrserver"
ln -s "$TEMPLATES" "$BIN/templates"
cat >"$WORK/browser" <<'REC'
#!/bin/sh
# Stand-in browser: records the address it is given, and all its arguments.
printf '%s\n' "$1" >>"$(dirname "$0")/opened"
printf '%s\n' "$@" >>"$(dirname "$0")/arguments"
REC
chmod +x "$WORK/browser"
TITLE='Kestrel Field Notes'
# A title that is template code and markup: it must come back as this text.
ODD_TITLE='$Version #INCLUDE(default.hts) <b>&</b> a|b'
printf '<html><head><title>%s</title></head><body><p>The kestrelmoor hovers over the field at dawn.</p></body></html>\n' \
  "$TITLE" >"$WORK/docs/kestrel.html"
printf '<html><head><title>%s</title></head><body><p>A quillbrook runs past the mill.</p></body></html>\n' \
  '$Version #INCLUDE(default.hts) &lt;b&gt;&amp;&lt;/b&gt; a|b' >"$WORK/docs/odd.html"
printf 'Nothing of note here.\n' >"$WORK/docs/plain.txt"
"$ZRCOLL" create "$WORK/coll/notes" --style fs --common "$COMMON" --quiet >/dev/null
"$ZRCOLL" add "$WORK/coll/notes" "$WORK/docs" --common "$COMMON" --quiet >/dev/null
cat >"$BIN/zrsrv.cfg" <<CFG
[Server]
HttpPort=0
MonitorNice=0
Browser=$WORK/browser
[Fulltext]
Common=$COMMON
Extensions=txt html
CollectionCount=1
Name1=notes
Path1=$WORK/coll/notes
Type1=FS
CFG

# --- The desktop files, as ./zr install-user puts them -------------------------------------------
mkdir -p "$WORK/fakebin"
printf '#!/bin/sh\nexit 1\n' >"$WORK/fakebin/systemctl"  # no user manager to reload
chmod +x "$WORK/fakebin/systemctl"
(
  PATH="$WORK/fakebin:$PATH"
  set +eu
  # shellcheck source=/dev/null
  source "$ROOT_DIR/zr"
  install_user_files "$BIN" >/dev/null
) || { echo "FAIL: install-user failed"; exit 1; }
SERVICE="$XDG_DATA_HOME/dbus-1/services/org.zoranel.Desktop.SearchProvider.service"
INI="$XDG_DATA_HOME/gnome-shell/search-providers/zoranel-search-provider.ini"
[ -f "$SERVICE" ] || { echo "FAIL: install-user made no $SERVICE"; exit 1; }
[ -f "$INI" ] || { echo "FAIL: install-user made no $INI"; exit 1; }

# --- On a private session bus ----------------------------------------------------------------------
cat >"$WORK/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$XDG_RUNTIME_DIR</listen>
  <standard_session_servicedirs/>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF

export WORK BIN TITLE ODD_TITLE INI
cat >"$WORK/on_bus.sh" <<'INNER'
set -euo pipefail
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
# The bus name and object path the shell takes from the search-provider file.
ini_key() { sed -n "s/^$1=//p" "$INI"; }
DEST="$(ini_key BusName)"
OBJ="$(ini_key ObjectPath)"
[ "$(ini_key DesktopId)" = zoranel.desktop ] || fail "DesktopId is '$(ini_key DesktopId)'"
[ "$(ini_key Version)" = 2 ] || fail "Version is '$(ini_key Version)'"
call() { # method args...
  local method="$1"
  shift
  gdbus call --session --timeout 60 --dest "$DEST" --object-path "$OBJ" \
    --method "org.gnome.Shell.SearchProvider2.$method" "$@"
}
# The identifiers of a result set in gdbus's output, one a line.
ids() { grep -o "'[^']*'" <<<"$1" | tr -d "'" || true; }
# An identifier names its document by key, in URL form.
id_of() { # file name
  local key
  key="$(python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe="-._~"))' "$WORK/docs/$1")"
  printf 'key=%s&collection=notes' "$key"
}
# Fetches an address the provider gave the browser, with the cookies the token sets.
fetch() {
  python3 - "$1" <<'PY'
import http.cookiejar, sys, urllib.request
opener = urllib.request.build_opener(urllib.request.HTTPCookieProcessor(http.cookiejar.CookieJar()))
sys.stdout.write(opener.open(sys.argv[1], timeout=30).read().decode("utf-8"))
PY
}
port_file="$XDG_CONFIG_HOME/Kelmar/ZRServer.port"
# The first address the stand-in browser was given (it runs on its own: wait for it).
opened() {
  for _ in $(seq 100); do
    [ -s "$WORK/opened" ] && break
    sleep 0.1
  done
  head -n 1 "$WORK/opened"
}

# No server runs: the first search (which activates the provider) starts one.
[ ! -e "$port_file" ] || fail "a server runs before the first search"
ms() { echo $(($(date +%s%N) / 1000000)); }
kestrel_id="$(id_of kestrel.html)"
t0="$(ms)"
out="$(call GetInitialResultSet "['kestrelmoor']")" || fail "GetInitialResultSet: $out"
t1="$(ms)"
[ -s "$port_file" ] || fail "no server runs after the first search"
call GetInitialResultSet "['kestrelmoor']" >/dev/null || fail "a second GetInitialResultSet"
t2="$(ms)"
call GetResultMetas "['$kestrel_id']" >/dev/null || fail "GetResultMetas"
t3="$(ms)"
echo "info: through gdbus: first search (provider and server started) $((t1 - t0)) ms," \
  "next search $((t2 - t1)) ms, GetResultMetas $((t3 - t2)) ms"
found="$(ids "$out")"
[ "$found" = "$kestrel_id" ] || fail "kestrelmoor found '$found', not kestrel.html"

# The names and descriptions of the hits.
out="$(call GetResultMetas "['$(id_of kestrel.html)']")" || fail "GetResultMetas: $out"
grep -qF "'name': <'$TITLE'>" <<<"$out" || fail "no name '$TITLE' in $out"
grep -qF "hovers over the field" <<<"$out" || fail "no snippet in the description: $out"
grep -qF "{hl_" <<<"$out" && fail "hit markers in the description: $out"
grep -qF "'icon': <" <<<"$out" || fail "no icon: $out"

# Template code and markup in a title are text (two words: both must match).
out="$(call GetSubsearchResultSet "['$(id_of kestrel.html)']" "['quillbrook', 'mill']")" ||
  fail "GetSubsearchResultSet: $out"
[ "$(ids "$out")" = "$(id_of odd.html)" ] || fail "quillbrook mill found '$(ids "$out")'"
out="$(call GetResultMetas "['$(id_of odd.html)']")" || fail "GetResultMetas: $out"
grep -qF "'name': <'$ODD_TITLE'>" <<<"$out" || fail "the odd title came back as: $out"

# A word that no document holds, and no words at all.
out="$(call GetInitialResultSet "['zyzzogeton']")" || fail "GetInitialResultSet: $out"
[ "$out" = "(@as [],)" ] || fail "zyzzogeton found: $out"
out="$(call GetInitialResultSet "@as []")" || fail "GetInitialResultSet without terms: $out"
[ "$out" = "(@as [],)" ] || fail "no terms found: $out"

# Opening a hit: the browser gets the document view of the running server.
: >"$WORK/opened"
call ActivateResult "$(id_of kestrel.html)" "['kestrelmoor']" 0 >/dev/null || fail "ActivateResult"
address="$(opened)"
port="$(cat "$port_file")"
case "$address" in
  "http://127.0.0.1:$port/?code="*"&next=document.hts&"*) ;;
  *) fail "ActivateResult opened '$address'" ;;
esac
page="$(fetch "$address")" || fail "the document view did not load: $address"
grep -qF "<h1>$TITLE</h1>" <<<"$page" || fail "the document view shows no '$TITLE'"
grep -qF "<mark" <<<"$page" || fail "the document view marks no hit"
fetch "$address" >/dev/null 2>&1 && fail "the address opened a second time: $address"

# Search for more: the result page of the words.
: >"$WORK/opened"
call LaunchSearch "['kestrelmoor']" 0 >/dev/null || fail "LaunchSearch"
address="$(opened)"
case "$address" in
  "http://127.0.0.1:$port/?code="*"&next=results.hts&words=kestrelmoor") ;;
  *) fail "LaunchSearch opened '$address'" ;;
esac
page="$(fetch "$address")" || fail "the result page did not load: $address"
grep -qF ">$TITLE</a>" <<<"$page" || fail "the result page does not list '$TITLE'"
# The browser's command line is readable by every user: the token is never on it.
token="$(cat "$XDG_CONFIG_HOME/Kelmar/ZRServer.token")"
[ -n "$token" ] || fail "no token"
grep -qF "$token" "$WORK/arguments" && fail "the browser was given the token: $(cat "$WORK/arguments")"

# The server ends; the next search starts a new one and finds it at its new port.
"$BIN/zrserver" --exit >/dev/null || fail "zrserver --exit"
for _ in $(seq 100); do [ -e "$port_file" ] || break; sleep 0.1; done
[ ! -e "$port_file" ] || fail "the server did not end"
out="$(call GetInitialResultSet "['kestrelmoor']")" || fail "GetInitialResultSet after the end: $out"
[ "$(ids "$out")" = "$(id_of kestrel.html)" ] || fail "after a restart kestrelmoor found '$(ids "$out")'"
exit "$failures"
INNER
dbus-run-session --config-file="$WORK/bus.conf" -- bash "$WORK/on_bus.sh" ||
  failures=$((failures + 1))

# The provider ends with its bus; then no sanitizer may have reported anything.
stop_server
for _ in $(seq 100); do pgrep -f -- "$BIN/zrsearchprovider" >/dev/null || break; sleep 0.1; done
pgrep -f -- "$BIN/zrsearchprovider" >/dev/null && fail "the provider did not end with its bus"
for report in "$SANITIZER"/*; do
  [ -e "$report" ] || continue
  fail "sanitizer report $(basename "$report"):"
  cat "$report"
done

if [ "$failures" -gt 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "PASS"
