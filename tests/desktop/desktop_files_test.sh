#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The desktop files of desktop/ and what ./zr install-user and ./zr uninstall-user do with them.
#
#   desktop_files_test.sh ZRSERVER
#
# ZRSERVER is a built zrserver: the systemd unit must name a program that is there. The desktop
# entries go through desktop-file-validate, the unit through systemd-analyze verify (skipped with
# a message when systemd-analyze is missing). install-user and uninstall-user run with their own
# XDG folders and a stand-in systemctl that records what it is asked. The icons must be what
# desktop/make_icons.py draws.
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: desktop_files_test.sh ZRSERVER" >&2; exit 2; }
ZRSERVER="$(cd "$(dirname "$1")" && pwd)/$(basename "$1")"
[ -x "$ZRSERVER" ] || { echo "FAIL: $ZRSERVER is not a program"; exit 1; }
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT_DIR="$(cd "$HERE/../.." && pwd)"
DESKTOP="$ROOT_DIR/desktop"

WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

command -v desktop-file-validate >/dev/null ||
  { echo "FAIL: desktop-file-validate is missing (Debian package desktop-file-utils)"; exit 1; }
command -v python3 >/dev/null || { echo "FAIL: python3 is missing"; exit 1; }

# desktop-file-validate exits 0 on warnings; they count as failures here too (hints do not).
validate_entry() { # file
  local out rc=0
  out="$(desktop-file-validate "$1" 2>&1)" || rc=$?
  if [ "$rc" -ne 0 ] || grep -qE '(error|warning):' <<<"$out"; then
    fail "desktop-file-validate $1: $out"
  fi
}

HAVE_ANALYZE=1
if ! command -v systemd-analyze >/dev/null; then
  HAVE_ANALYZE=0
  echo "SKIPPED PART: systemd-analyze is missing (Debian package systemd), the unit is not verified"
fi
# systemd-analyze verify exits 0 on lines it ignores; every word about the unit counts.
verify_unit() { # file
  [ "$HAVE_ANALYZE" = 1 ] || return 0
  local out rc=0 runtime
  runtime="$(mktemp -d "$WORK/runtime.XXXX")"
  out="$(XDG_RUNTIME_DIR="$runtime" systemd-analyze --user verify "$1" 2>&1)" || rc=$?
  if [ "$rc" -ne 0 ] || grep -q "$(basename "$1")" <<<"$out"; then
    fail "systemd-analyze verify $1: $out"
  fi
}

# The value of KEY in the [Desktop Entry] or [Service] group of a file.
key() { # file key
  sed -n "s/^$2=//p" "$1" | head -n 1
}

# The program an Exec value starts, decoded as a desktop entry's launcher does: string escapes
# first (another escape than these five is an error, as GLib's key files have it), then the
# quoting of arguments, then %%.
exec_program() { # exec-value
  python3 - "$1" <<'EOF'
import sys
value = sys.argv[1]
text, i = "", 0
escapes = {"s": " ", "n": "\n", "t": "\t", "r": "\r", "\\": "\\"}
while i < len(value):
    if value[i] == "\\":
        if value[i + 1:i + 2] not in escapes:
            sys.exit(f"invalid escape in the value {value!r}")
        text += escapes[value[i + 1]]
        i += 2
    else:
        text += value[i]
        i += 1
arg, i = "", 0
if text.startswith('"'):
    i = 1
    while text[i] != '"':
        if text[i] == "\\":
            i += 1
        arg += text[i]
        i += 1
else:
    arg = text.split(" ")[0]
print(arg.replace("%%", "%"))
EOF
}

# --- The files as shipped -----------------------------------------------------------------------
validate_entry "$DESKTOP/zoranel.desktop"
validate_entry "$DESKTOP/zoranel-autostart.desktop"

# --- ./zr install-user and uninstall-user -------------------------------------------------------
# The functions of ./zr, without running a command.
# shellcheck source=/dev/null
source "$ROOT_DIR/zr"
set +e
set -u

FAKE_BIN="$WORK/fakebin"
mkdir -p "$FAKE_BIN"
cat >"$FAKE_BIN/systemctl" <<'EOF'
#!/bin/sh
# Stand-in: records its arguments; answers as a user manager unless FAKE_MANAGER=absent.
echo "$*" >>"$FAKE_SYSTEMCTL_LOG"
[ "$FAKE_MANAGER" = absent ] && exit 1
exit 0
EOF
chmod +x "$FAKE_BIN/systemctl"
export PATH="$FAKE_BIN:$PATH" FAKE_SYSTEMCTL_LOG="$WORK/systemctl.log" FAKE_MANAGER=present

# The files in a folder tree, links with their targets, one a line.
listing() { # folder
  (cd "$1" && find . \( -type f -printf 'file %p\n' \) -o \( -type l -printf 'link %p -> %l\n' \) |
    sort)
}

check_install() { # label program-dir home autostart(0|1)
  local label="$1" dir="$2" home="$3" autostart="$4"
  local entry="$home/data/applications/zoranel.desktop"
  local icon="$home/data/icons/hicolor/256x256/apps/zoranel.png"
  local unit="$home/config/systemd/user/zoranel.service"
  local start="$home/config/autostart/zoranel-autostart.desktop"
  [ -f "$entry" ] || { fail "$label: no $entry"; return; }
  [ -f "$unit" ] || { fail "$label: no $unit"; return; }
  cmp -s "$icon" "$DESKTOP/zoranel.png" || fail "$label: $icon is not desktop/zoranel.png"
  local program
  program="$(exec_program "$(key "$entry" Exec)")"
  [ "$program" = "$dir/zrserver" ] ||
    fail "$label: the desktop entry starts '$program', not '$dir/zrserver'"
  validate_entry "$entry"
  grep -q '^ExecStart=.*zrserver"\? --embedding$' "$unit" ||
    fail "$label: ExecStart of the unit is '$(key "$unit" ExecStart)'"
  grep -q '@ZR_PROGRAM_DIR@' "$unit" && fail "$label: the unit still has @ZR_PROGRAM_DIR@"
  verify_unit "$unit"
  # The search menu: the provider file as shipped, the bus service starting the program folder's
  # zrsearchprovider under the bus name the provider file gives (Exec split as the bus splits it).
  local provider="$home/data/gnome-shell/search-providers/zoranel-search-provider.ini"
  local service="$home/data/dbus-1/services/org.zoranel.Desktop.SearchProvider.service"
  cmp -s "$provider" "$DESKTOP/zoranel-search-provider.ini" ||
    fail "$label: $provider is not desktop/zoranel-search-provider.ini"
  if [ ! -f "$service" ]; then
    fail "$label: no $service"
  else
    [ "$(key "$service" Name)" = "$(key "$DESKTOP/zoranel-search-provider.ini" BusName)" ] ||
      fail "$label: the service's Name is not the provider's BusName"
    local started
    started="$(python3 -c 'import shlex, sys; print("\n".join(shlex.split(sys.argv[1])))' \
      "$(key "$service" Exec)")"
    [ "$started" = "$dir/zrsearchprovider" ] ||
      fail "$label: the D-Bus service starts '$started', not '$dir/zrsearchprovider'"
  fi
  if [ "$autostart" = 1 ]; then
    if [ ! -f "$start" ]; then
      fail "$label: no $start"
    else
      validate_entry "$start"
      [ "$(exec_program "$(key "$start" Exec)")" = "$dir/zrserver" ] ||
        fail "$label: the autostart entry starts '$(key "$start" Exec)'"
      grep -q '^Exec=.* --embedding$' "$start" ||
        fail "$label: the autostart entry does not start with --embedding"
      grep -qx 'X-GNOME-Autostart-enabled=true' "$start" ||
        fail "$label: the autostart entry is not enabled"
    fi
  elif [ -e "$start" ]; then
    fail "$label: $start installed without --autostart"
  fi
}

run_case() { # label program-dir [install-user arguments...]
  local label="$1" dir="$2"
  shift 2
  local home="$WORK/$label"
  mkdir -p "$home/data/applications" "$home/config/systemd/user/default.target.wants"
  # Files of others in the same folders, which uninstall must leave alone.
  echo "[Desktop Entry]" >"$home/data/applications/other.desktop"
  echo "[Unit]" >"$home/config/systemd/user/other.service"
  ln -s "$home/config/systemd/user/other.service" "$home/config/systemd/user/default.target.wants/other.service"
  local before
  before="$(listing "$home")"
  : >"$FAKE_SYSTEMCTL_LOG"
  local rc=0
  (HOME="$home/home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
    install_user_files "$dir" "$@") >"$home.out" 2>&1 || rc=$?
  [ "$rc" -eq 0 ] || { fail "$label: install-user exited $rc: $(cat "$home.out")"; return; }
  local autostart=0
  [[ " $* " == *" --autostart "* ]] && autostart=1
  check_install "$label" "$dir" "$home" "$autostart"
  if [ "$FAKE_MANAGER" = present ]; then
    grep -qx -- '--user daemon-reload' "$FAKE_SYSTEMCTL_LOG" ||
      fail "$label: install-user did not reload the user manager: $(cat "$FAKE_SYSTEMCTL_LOG")"
  elif grep -q 'daemon-reload' "$FAKE_SYSTEMCTL_LOG"; then
    fail "$label: install-user reloaded although no user manager answers"
  fi

  # The user enabled the unit; uninstall takes that back with the files.
  ln -s "$home/config/systemd/user/zoranel.service" \
    "$home/config/systemd/user/default.target.wants/zoranel.service"
  : >"$FAKE_SYSTEMCTL_LOG"
  rc=0
  (HOME="$home/home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
    uninstall_user_files) >"$home.out" 2>&1 || rc=$?
  [ "$rc" -eq 0 ] || fail "$label: uninstall-user exited $rc: $(cat "$home.out")"
  local after
  after="$(listing "$home")"
  [ "$after" = "$before" ] ||
    fail "$label: uninstall-user did not leave the folders as they were:
$(diff <(echo "$before") <(echo "$after"))"
  if [ "$FAKE_MANAGER" = present ]; then
    grep -qx -- '--user disable --now zoranel.service' "$FAKE_SYSTEMCTL_LOG" ||
      fail "$label: uninstall-user did not disable the unit: $(cat "$FAKE_SYSTEMCTL_LOG")"
    grep -qx -- '--user daemon-reload' "$FAKE_SYSTEMCTL_LOG" ||
      fail "$label: uninstall-user did not reload the user manager"
  fi
}

BUILD_DIR="$(dirname "$ZRSERVER")"
run_case plain "$BUILD_DIR"
run_case autostart "$BUILD_DIR" --autostart
# A program folder with blanks, a percent sign, a dollar, a bar and an ampersand: the unit must
# still name an existing program, the desktop entry the same one.
ODD="$WORK/my programs/100% \$HOME a|b&c"
mkdir -p "$ODD"
ln -s "$ZRSERVER" "$ODD/zrserver"
run_case odd "$ODD" --autostart
FAKE_MANAGER=absent run_case no-manager "$BUILD_DIR"

# What install-user refuses, installing nothing: an argument it does not know (exit 2), a program
# folder that systemd cannot start a program from (exit 1).
refused() { # label expected-status program-dir [arguments...]
  local label="$1" expected="$2" dir="$3" rc=0
  shift 3
  (HOME="$WORK/$label/home" XDG_DATA_HOME="$WORK/$label/data" \
    XDG_CONFIG_HOME="$WORK/$label/config" install_user_files "$dir" "$@") >/dev/null 2>&1 || rc=$?
  [ "$rc" -eq "$expected" ] || fail "$label: install-user exited $rc, not $expected"
  [ ! -e "$WORK/$label" ] || fail "$label: install-user installed: $(find "$WORK/$label")"
}
refused unknown-argument 2 "$BUILD_DIR" --autostrat
for odd in 'quote"d' "apo'strophe" 'back\slash' $'tab\tbed'; do
  mkdir -p "$WORK/refused/$odd"
  ln -s "$ZRSERVER" "$WORK/refused/$odd/zrserver"
  refused "refused-${odd//[^a-z]/}" 1 "$WORK/refused/$odd"
done

# --- The unit as the package configures it ------------------------------------------------------
sed "s|@ZR_PROGRAM_DIR@|$BUILD_DIR|" "$DESKTOP/zoranel.service.in" >"$WORK/zoranel.service"
verify_unit "$WORK/zoranel.service"

# --- Icons --------------------------------------------------------------------------------------
python3 "$DESKTOP/make_icons.py" "$WORK/icons"
python3 - "$DESKTOP" "$WORK/icons" <<'EOF' || fail "icons"
import struct, sys, zlib
shipped, drawn = sys.argv[1], sys.argv[2]

def read(path):
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", f"{path}: not a PNG file"
    pos, idat, head = 8, b"", None
    while pos < len(data):
        n, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        crc = struct.unpack(">I", data[pos + 8 + n:pos + 12 + n])[0]
        assert zlib.crc32(kind + body) == crc, f"{path}: bad checksum of {kind}"
        if kind == b"IHDR":
            head = struct.unpack(">IIBB", body[:10])
        elif kind == b"IDAT":
            idat += body
        pos += 12 + n
    return head, zlib.decompress(idat)

ok = True
pixels = {}
for name, size in [("zoranel.png", 256), ("zrsrv0.png", 22), ("zrsrv1.png", 22), ("zrsrv2.png", 22)]:
    head, raw = read(f"{shipped}/{name}")
    if head != (size, size, 8, 6):
        print(f"FAIL: desktop/{name} is {head[0]}x{head[1]} depth {head[2]} type {head[3]}, "
              f"not {size}x{size} 8-bit RGBA")
        ok = False
    if read(f"{drawn}/{name}")[1] != raw:
        print(f"FAIL: desktop/{name} is not what desktop/make_icons.py draws; run it again")
        ok = False
    pixels[name] = raw
states = [pixels[f"zrsrv{i}.png"] for i in range(3)]
if len(set(states)) != 3:
    print("FAIL: the three status icons are not three different pictures")
    ok = False
sys.exit(0 if ok else 1)
EOF

if [ "$failures" -gt 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "PASS"
