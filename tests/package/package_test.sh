#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The Debian package installed on this machine: ./zr package-test builds it and runs this.
#
#   package_test.sh zoranel_VERSION_amd64.deb
#
# Runs lintian on the package (any error or warning fails), installs it with dpkg (apt-get
# install -f brings what it depends on), checks the installed layout, the AppStream description
# (appstreamcli validate), the manual pages (man -w, man -k zoranel), runs /usr/bin/zrserver --version, starts /usr/bin/zrserver --embedding as an
# unprivileged user with its own XDG folders, indexes a folder and searches it through the user
# interface, checks that it told a service manager it is ready (READY=1 to $NOTIFY_SOCKET, as the
# user unit's Type=notify expects), stops it with SIGTERM and removes the package again. Changes the machine:
# run it where installing and removing a package is fine. Needs root or sudo.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: package_test.sh zoranel_VERSION_amd64.deb" >&2; exit 2; }
DEB="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
[ -f "$DEB" ] || { echo "FAIL: no package $DEB"; exit 1; }

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}
say() { echo "package_test: $*"; }
fail() {
  echo "FAIL: $*"
  exit 1
}

WORK="$(mktemp -d)"
SERVER_PID=""
NOTIFY_PID=""
INSTALLED=0
cleanup() {
  if [ -n "$SERVER_PID" ] && kill -0 "$SERVER_PID" 2>/dev/null; then
    kill -KILL "$SERVER_PID" 2>/dev/null || true
  fi
  if [ -n "$NOTIFY_PID" ] && kill -0 "$NOTIFY_PID" 2>/dev/null; then
    kill "$NOTIFY_PID" 2>/dev/null || true
  fi
  if [ "$INSTALLED" = 1 ] && dpkg-query -W -f='${Status}' zoranel 2>/dev/null | grep -q installed; then
    say "removing the package after a failure"
    as_root dpkg -r zoranel >/dev/null || true
  fi
  if [ "${ZR_KEEP_WORK:-0}" = 1 ]; then say "work folder kept: $WORK"; else rm -rf "$WORK"; fi
}
trap cleanup EXIT

if dpkg-query -W -f='${Status}' zoranel 2>/dev/null | grep -q "install ok installed"; then
  fail "zoranel is installed already; this test installs and removes it (dpkg -r zoranel first)"
fi

# --- The package itself -------------------------------------------------------------------------
fields="$(dpkg-deb -f "$DEB" Package Version Architecture Maintainer Depends Description)"
say "control fields:"
echo "$fields" | sed 's/^/    /'
grep -qx 'Package: zoranel' <<<"$fields" || fail "the package is not called zoranel"
grep -q '^Maintainer: .*<.*@.*>' <<<"$fields" || fail "no Maintainer with an address"
grep -q '^Description: .' <<<"$fields" || fail "no Description"
depends="$(sed -n 's/^Depends: //p' <<<"$fields")"
for tool in antiword catdoc xapian-tools libjs-pdf xdg-utils; do
  grep -qE "(^|, )$tool( |,|$)" <<<"$depends" || fail "Depends lacks $tool: $depends"
done
# dpkg-shlibdeps adds the libraries the programs link, e.g. Xapian and libc.
grep -q 'libxapian' <<<"$depends" || fail "Depends lacks the Xapian library: $depends"
grep -q 'libc6' <<<"$depends" || fail "Depends lacks libc6: $depends"

# --- What Debian's tools say of it --------------------------------------------------------------
for tool in lintian appstreamcli man mandb; do
  command -v "$tool" >/dev/null || fail "$tool is missing (./zr installs lintian, appstream and man-db)"
done
# Every error and warning fails; an override in the package says why it is there.
say "lintian $(basename "$DEB")"
if ! lintian --fail-on error,warning --no-tag-display-limit "$DEB" >"$WORK/lintian.txt" 2>&1; then
  cat "$WORK/lintian.txt"
  fail "lintian reports errors or warnings"
fi
sed 's/^/    /' "$WORK/lintian.txt"

# --- Install ------------------------------------------------------------------------------------
say "dpkg -i $(basename "$DEB")"
INSTALLED=1
if ! as_root env DEBIAN_FRONTEND=noninteractive dpkg -i "$DEB"; then
  say "dpkg -i left dependencies open; apt-get install -f"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -f -y
fi
dpkg-query -W -f='${Status}' zoranel | grep -q "install ok installed" ||
  fail "zoranel is not installed after dpkg -i and apt-get install -f"

# The layout: the program folder with the common folder beside it, links in /usr/bin.
LIB=/usr/lib/zoranel
for file in bin/zrserver bin/zrclient bin/zrcoll bin/zrfeed bin/zrpage bin/zrtext bin/libzrengine.so \
  bin/zrsrv.cfg bin/zr.html bin/templates/en/default.hts common/english common/style/fs; do
  [ -e "$LIB/$file" ] || fail "$LIB/$file is missing"
done
for program in zrserver zrclient zrcoll; do
  [ -L "/usr/bin/$program" ] || fail "/usr/bin/$program is not a link"
  [ "$(readlink -f "/usr/bin/$program")" = "$LIB/bin/$program" ] ||
    fail "/usr/bin/$program leads to $(readlink -f "/usr/bin/$program")"
done
for file in /usr/share/applications/zoranel.desktop \
  /usr/share/icons/hicolor/256x256/apps/zoranel.png \
  /usr/share/icons/hicolor/22x22/status/zrsrv0.png \
  /usr/share/icons/hicolor/22x22/status/zrsrv1.png \
  /usr/share/icons/hicolor/22x22/status/zrsrv2.png \
  /usr/lib/systemd/user/zoranel.service \
  /usr/share/zoranel/zoranel-autostart.desktop \
  /usr/share/gnome-shell/search-providers/zoranel-search-provider.ini \
  /usr/share/dbus-1/services/org.zoranel.Desktop.SearchProvider.service \
  "$LIB/bin/zrsearchprovider" "$LIB/bin/launchhook.so"; do
  [ -f "$file" ] || fail "$file is missing"
done
[ ! -e /etc/xdg/autostart/zoranel-autostart.desktop ] || fail "the package starts the server for everyone at login"
grep -qx "ExecStart=$LIB/bin/zrserver --embedding" /usr/lib/systemd/user/zoranel.service ||
  fail "the unit's ExecStart: $(grep ExecStart /usr/lib/systemd/user/zoranel.service)"
# The session bus starts the search provider from the program folder.
service=/usr/share/dbus-1/services/org.zoranel.Desktop.SearchProvider.service
grep -qx "Exec=$LIB/bin/zrsearchprovider" "$service" ||
  fail "the search provider's Exec: $(grep Exec "$service")"
if command -v desktop-file-validate >/dev/null; then
  desktop-file-validate /usr/share/applications/zoranel.desktop ||
    fail "the installed desktop entry does not validate"
fi
metainfo=/usr/share/metainfo/org.zoranel.Desktop.metainfo.xml
[ -f "$metainfo" ] || fail "$metainfo is missing"
out="$(appstreamcli validate --no-net "$metainfo" 2>&1)" || fail "appstreamcli validate: $out"
grep -qx 'License: GPL-3+' /usr/share/doc/zoranel/copyright ||
  fail "the copyright file does not name the licence"
# The manual pages: where man finds them, and in the index mandb keeps (dpkg's trigger).
PAGES=(zrserver zrclient zrcoll zrfeed zrpage)
for page in "${PAGES[@]}"; do
  found="$(man -w "$page" 2>&1)" || fail "man -w $page: $found"
  [ "$found" = "/usr/share/man/man1/$page.1.gz" ] || fail "man -w $page found $found"
  out="$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$found" 2>&1 >/dev/null)" ||
    fail "man $page: $out"
  [ -z "$out" ] || fail "man $page warns: $out"
done
apropos="$(man -k zoranel 2>&1)" || fail "man -k zoranel: $apropos"
for page in "${PAGES[@]}"; do
  grep -q "^$page (1)" <<<"$apropos" || fail "man -k zoranel does not list $page: $apropos"
done
say "lintian, appstreamcli and man find nothing to report"
if command -v systemd-analyze >/dev/null; then
  out="$(XDG_RUNTIME_DIR="$WORK" systemd-analyze --user verify /usr/lib/systemd/user/zoranel.service 2>&1)" ||
    fail "systemd-analyze verify: $out"
  ! grep -q zoranel.service <<<"$out" || fail "systemd-analyze verify: $out"
fi
# Every program finds libzrengine.so, and every program and the library what else they need.
for program in "$LIB"/bin/*; do
  [[ -f "$program" && (-x "$program" || "$program" == *.so) ]] || continue
  if ldd "$program" | grep -q 'not found'; then
    fail "$program lacks libraries: $(ldd "$program" | grep 'not found')"
  fi
done

# --- zrserver --version -------------------------------------------------------------------------
version="$(/usr/bin/zrserver --version)" || fail "/usr/bin/zrserver --version exited $?"
say "/usr/bin/zrserver --version: $version"
[[ "$version" =~ ^zrserver\ ([0-9]+)\.([0-9]+) ]] || fail "zrserver --version printed '$version'"
# The package's version starts with the program's: 2.00 is 2.0.
package_version="$(dpkg-query -W -f='${Version}' zoranel)"
[ "$package_version" = "$((10#${BASH_REMATCH[1]})).$((10#${BASH_REMATCH[2]})).0" ] ||
  fail "the package has version $package_version, zrserver says '$version'"

# --- The installed server, as a user ------------------------------------------------------------
# An unprivileged user when this runs as root, so the server cannot write where a user cannot.
RUN=()
if [ "$(id -u)" -eq 0 ]; then
  RUN=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
  chmod 755 "$WORK"
fi
mkdir -p "$WORK/home" "$WORK/config/zoranel" "$WORK/data" "$WORK/state" "$WORK/runtime" \
  "$WORK/docs/sub"
chmod 700 "$WORK/runtime"
# Its own port: the usual one may be taken on this machine.
printf '[Server]\nHttpPort=0\n' >"$WORK/config/zoranel/zrsrv.cfg"
printf 'The quarterly report mentions zoranelpackagetest once.\n' >"$WORK/docs/report.txt"
printf 'Nothing to find here.\n' >"$WORK/docs/sub/other.txt"
if [ "$(id -u)" -eq 0 ]; then
  chown -R nobody:nogroup "$WORK/home" "$WORK/config" "$WORK/data" "$WORK/state" \
    "$WORK/runtime" "$WORK/docs"
fi

# A service manager's notification socket: what arrives there goes to $WORK/notify.txt.
python3 - "$WORK/notify.sock" "$WORK/notify.txt" <<'EOF' &
import os, socket, sys
sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
sock.bind(sys.argv[1])
os.chmod(sys.argv[1], 0o777)
sock.settimeout(90)
received = []
try:
    while "READY=1" not in "\n".join(received).split("\n"):
        received.append(sock.recv(4096).decode(errors="replace"))
except socket.timeout:
    pass
with open(sys.argv[2], "w") as f:
    f.write("\n".join(received))
EOF
NOTIFY_PID=$!
for _ in $(seq 100); do
  [ -S "$WORK/notify.sock" ] && break
  sleep 0.1
done
[ -S "$WORK/notify.sock" ] || fail "the notification socket did not come up"

say "starting /usr/bin/zrserver --embedding"
env -i PATH=/usr/bin:/bin LANG=C.UTF-8 HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/config" \
  XDG_DATA_HOME="$WORK/data" XDG_STATE_HOME="$WORK/state" XDG_RUNTIME_DIR="$WORK/runtime" \
  NOTIFY_SOCKET="$WORK/notify.sock" \
  "${RUN[@]}" /usr/bin/zrserver --embedding >"$WORK/server.log" 2>&1 &
SERVER_PID=$!
server_failed() {
  fail "$* (server output: $(tail -c 2000 "$WORK/server.log"))"
}

port_file=""
for _ in $(seq 300); do
  port_file="$(find "$WORK/config" -name ZRServer.port -size +0 2>/dev/null | head -n 1)"
  [ -n "$port_file" ] && break
  kill -0 "$SERVER_PID" 2>/dev/null || server_failed "zrserver ended at start"
  sleep 0.1
done
[ -n "$port_file" ] || server_failed "no port file in 30 s"
PORT="$(cat "$port_file")"
TOKEN="$(cat "$(dirname "$port_file")/ZRServer.token")"
BASE="http://127.0.0.1:$PORT"
say "serving at $BASE (port file $port_file)"
wait "$NOTIFY_PID" || true
NOTIFY_PID=""
grep -qx 'READY=1' "$WORK/notify.txt" ||
  server_failed "no READY=1 on \$NOTIFY_SOCKET; it received: $(cat "$WORK/notify.txt")"
say "READY=1 arrived on \$NOTIFY_SOCKET"

fetch() { # path [curl arguments...]: the body into $WORK/body, prints the status
  local path="$1"
  shift
  curl -s -o "$WORK/body" -w '%{http_code}' -H "Authorization: Bearer $TOKEN" "$@" "$BASE$path"
}

status="$(curl -s -o /dev/null -w '%{http_code}' "$BASE/")"
[ "$status" = 401 ] || server_failed "GET / without the token answered $status, not 401"
status="$(fetch /)"
[ "$status" = 200 ] || server_failed "GET / with the token answered $status"
grep -q '/ui/default.hts' "$WORK/body" || server_failed "GET / is not zr.html: $(head -c 300 "$WORK/body")"
status="$(fetch /ui/default.hts)"
[ "$status" = 200 ] || server_failed "GET /ui/default.hts answered $status"
grep -q 'name="query"' "$WORK/body" || server_failed "the start page has no search box"

# A collection of the folder, made the way the collections page makes it: a POST that names the
# server's own page as its origin, as a browser does (the server refuses a change from elsewhere).
status="$(fetch /ui/collections.hts -H "Origin: $BASE" --data-urlencode action=create --data-urlencode name=pkgtest \
  --data-urlencode "area=$WORK/docs" --data-urlencode subdirs=1)"
[[ "$status" == 200 || "$status" == 303 ]] || server_failed "creating the collection answered $status"
settled=0
for _ in $(seq 120); do
  status="$(fetch /ui/collections.hts)"
  if [ "$status" = 200 ] && grep -q 'class="state-open"' "$WORK/body" &&
    grep -q 'class="count" data-label="Documents">2<' "$WORK/body"; then
    settled=1
    break
  fi
  sleep 0.5
done
[ "$settled" = 1 ] || server_failed "the collection did not open with 2 documents in 60 s: $(
  grep -A3 'state-' "$WORK/body" | head -n 12)"
status="$(fetch '/ui/results.hts?query=zoranelpackagetest')"
[ "$status" = 200 ] || server_failed "the search answered $status"
grep -q "$WORK/docs/report.txt" "$WORK/body" || server_failed "the search did not find report.txt"
grep -q 'other.txt' "$WORK/body" && server_failed "the search found other.txt too"
say "indexed $WORK/docs and found report.txt through the user interface"

kill -TERM "$SERVER_PID"
rc=0
for _ in $(seq 300); do
  kill -0 "$SERVER_PID" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$SERVER_PID" 2>/dev/null && server_failed "zrserver still runs 30 s after SIGTERM"
wait "$SERVER_PID" || rc=$?
SERVER_PID=""
[ "$rc" -eq 0 ] || server_failed "zrserver exited $rc after SIGTERM"
[ ! -e "$port_file" ] || fail "zrserver left its port file behind"
say "SIGTERM ended the server (exit 0)"

# --- Remove -------------------------------------------------------------------------------------
as_root dpkg -r zoranel
INSTALLED=0
for path in /usr/bin/zrserver /usr/bin/zrclient /usr/bin/zrcoll "$LIB" /usr/share/man/man1/zrserver.1.gz \
  /usr/share/applications/zoranel.desktop /usr/lib/systemd/user/zoranel.service /usr/share/zoranel; do
  if [ -e "$path" ] || [ -L "$path" ]; then fail "$path is still there after dpkg -r zoranel"; fi
done
echo "PASS"
