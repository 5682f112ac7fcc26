#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Runs one browser test: installs playwright-core and axe-core (once, from the committed
# package-lock.json) into the build tree, then runs the test with node against the system
# Chromium.
#
#   run.sh ZRSERVER TEMPLATES COMMON TEST.mjs
#
# ZR_BROWSER_DEPS names the folder for node_modules (default: browser-deps in the current
# folder). Exits 77 (skipped) when node, npm, the npm registry or chromium is missing.
set -euo pipefail
[ $# -eq 4 ] || { echo "usage: run.sh ZRSERVER TEMPLATES COMMON TEST.mjs" >&2; exit 2; }
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
DEPS="${ZR_BROWSER_DEPS:-$PWD/browser-deps}"
CHROMIUM="${ZR_CHROMIUM:-/usr/bin/chromium}"

skip() {
  echo "SKIPPED: $1"
  exit 77
}
[ -x "$CHROMIUM" ] || skip "$CHROMIUM is not installed (Debian package chromium)"
command -v node >/dev/null || skip "node is not installed (Debian package nodejs)"
command -v npm >/dev/null || skip "npm is not installed (Debian package npm)"

# One install at a time; tests running in parallel wait for it.
mkdir -p "$DEPS"
exec 9>"$DEPS/.lock"
flock 9
if ! cmp -s "$HERE/package-lock.json" "$DEPS/.installed-lock" ||
  [ ! -f "$DEPS/node_modules/playwright-core/package.json" ]; then
  rm -f "$DEPS/.installed-lock"
  cp "$HERE/package.json" "$HERE/package-lock.json" "$DEPS/"
  echo "installing playwright-core and axe-core into $DEPS"
  started=$SECONDS
  if ! (cd "$DEPS" && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 timeout 240 \
    npm ci --no-audit --no-fund --fetch-retries=1 --fetch-retry-mintimeout=2000 2>&1); then
    if ! (cd "$DEPS" && timeout 30 npm ping --fetch-retries=0 >/dev/null 2>&1); then
      skip "the npm registry cannot be reached, so the test's packages cannot be installed"
    fi
    echo "FAIL: npm ci failed although the npm registry answers"
    exit 1
  fi
  echo "installed in $((SECONDS - started)) s"
  cp "$HERE/package-lock.json" "$DEPS/.installed-lock"
fi
flock -u 9
exec 9>&-

ZR_SERVER="$1" ZR_TEMPLATES="$2" ZR_COMMON="$3" ZR_BROWSER_DEPS="$DEPS" ZR_CHROMIUM="$CHROMIUM" \
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 exec node "$4"
