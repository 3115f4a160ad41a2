#!/bin/sh
# kvfix.exe on a mailbox on a read-only medium: a RAM disk of the test's own,
# remounted read-only. The dry run and the real run find the same failure
# before anything is written (Wine shows the medium only as "access denied"
# to a base opened for writing its attributes), a base with nothing to change
# is no failure, and no copy is left in the current directory.
#
#   readonly_test.sh LAUNCHER KVFIX.EXE KVGEN.EXE WORKDIR
#
# Mounting takes the super-user: otherwise the test is skipped (status 77).
set -eu

launcher=$1
kvfix=$2
kvgen=$3
work=$4

if [ "$(id -u)" != 0 ]; then
  echo "skipped: mounting a RAM disk of the test's own needs the super-user"
  exit 77
fi
umount "$work/disk" 2>/dev/null || true
rm -rf "$work"
mkdir -p "$work/disk" "$work/cwd" "$work/repair"
if ! mount -t tmpfs -o size=1m tmpfs "$work/disk"; then
  echo "skipped: mount(8) cannot mount a RAM disk here"
  exit 77
fi
trap 'umount "$work/disk"' EXIT

# The Windows path of a Linux path, on Wine's drive Z:.
win() { printf 'Z:%s' "$1" | tr / '\\'; }

mkdir -p "$work/disk/Box/Inbox" "$work/disk/Box/Sent" "$work/disk/Box/Attach"
"$launcher" "$kvgen" base "$(win "$work/disk/Box/Inbox/messages.kvb")" --mails 3 --mix rewrite-all >/dev/null
# A base in which nothing changes: one repaired already.
cp "$work/disk/Box/Inbox/messages.kvb" "$work/repair/messages.kvb"
(cd "$work/repair" && "$launcher" "$kvfix" -f messages.kvb -p 'E:\New' >/dev/null) || true
cp "$work/repair/messages.kvb" "$work/disk/Box/Sent/messages.kvb"
mount -o remount,ro "$work/disk"

box=$(win "$work/disk/Box")
cd "$work/cwd"
"$launcher" "$kvfix" -a "$box" -p 'E:\New' --summary </dev/null | tr -d '\r' >real.txt || true
"$launcher" "$kvfix" -n -a "$box" -p 'E:\New' </dev/null | tr -d '\r' >dry.txt || true

fail=0
want() {
  if ! grep -qF "$2" "$1"; then
    printf "%s: wanted the line '%s', got:\n" "$1" "$2" >&2
    cat "$1" >&2
    fail=1
  fi
}
inbox="$box\\Inbox\\messages.kvb"
want real.txt "Can't rename $inbox to $inbox.old: "
want dry.txt "Would fail: Can't rename $inbox to $inbox.old: "
want real.txt "Nothing to change in $box\\Sent\\messages.kvb"
want real.txt "Summary: 0 repaired, 1 unchanged, 1 failed, 0 folders cut short"
want dry.txt "Would rewrite: "
# The same lines, the dry run's own and the summary aside.
grep -v '^Would rewrite: \|^Dry run: ' dry.txt | sed 's/^Would fail: //' >dry-as-real.txt
grep -v '^Summary: ' real.txt >real-lines.txt
if ! cmp -s dry-as-real.txt real-lines.txt; then
  echo "the dry run's lines differ from the real run's:" >&2
  diff dry-as-real.txt real-lines.txt >&2 || true
  fail=1
fi
if [ -e messages.tmp ]; then
  echo "a copy was left in the current directory" >&2
  fail=1
fi
exit $fail
