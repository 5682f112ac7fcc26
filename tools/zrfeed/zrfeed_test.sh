#!/usr/bin/env bash
# Drives the zrfeed binary over a small temporary tree: first run, retry of a failed key,
# a deletion, counting mode and usage errors.
set -euo pipefail
ZRFEED="$1"
T="$(mktemp -d)"
trap 'rm -rf "$T"' EXIT
D="$T/docs"
mkdir -p "$D/sub" "$T/hist"
echo a >"$D/a.txt"
echo b >"$D/sub/b.txt"
echo c >"$D/c.html"
echo x >"$D/x.doc"

fail=0
check() { # name expected actual
  if [ "$2" != "$3" ]; then
    echo "FAIL $1"
    echo "--- expected"; echo "$2"
    echo "--- actual"; echo "$3"
    fail=1
  fi
}

out="$("$ZRFEED" --history "$T/hist" --subdirs --ext "txt html" --fail "$D/c.html" "$D")"
check first-run "insert $D/a.txt
insert $D/c.html
insert $D/sub/b.txt
commit-delete
commit-insert
result 0" "$out"

out="$("$ZRFEED" --history "$T/hist" --subdirs --ext "txt html" "$D")"
check failed-key-retried "insert $D/c.html
commit-delete
commit-insert
result 0" "$out"

rm "$D/a.txt"
out="$("$ZRFEED" --history "$T/hist" --subdirs --ext "txt html" "$D")"
check deletion "delete $D/a.txt
commit-delete
commit-insert
result 0" "$out"

before="$(ls "$T/hist" | sort)"
out="$("$ZRFEED" --history "$T/hist" --count-only --ext doc "$D")"
check count-only "delete $D/c.html
insert $D/x.doc
delete $D/sub/b.txt
commit-delete
commit-insert
result 0" "$out"
check count-only-writes-nothing "$before" "$(ls "$T/hist" | sort)"

# Without --history every file is new and no history folder is left behind.
out="$(TMPDIR="$T" "$ZRFEED" "$D/sub")"
check temporary-history "insert $D/sub/b.txt
commit-delete
commit-insert
result 0" "$out"
check temporary-history-removed "docs hist" "$(ls "$T" | sort | tr '\n' ' ' | sed 's/ $//')"

# A history folder that does not exist yet is created.
out="$("$ZRFEED" --history "$T/hist/new/deeper" "$D/sub")"
check new-history-folder "insert $D/sub/b.txt
commit-delete
commit-insert
result 0" "$out"
check new-history-folder-written "$(echo "$D/sub/" | tr '/' '^').lst" \
  "$(ls "$T/hist/new/deeper")"

set +e
"$ZRFEED" >/dev/null 2>&1
check no-root-exit "2" "$?"
"$ZRFEED" --bogus "$D" >/dev/null 2>&1
check bad-option-exit "2" "$?"
set -e
exit "$fail"
