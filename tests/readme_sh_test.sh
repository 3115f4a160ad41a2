#!/bin/sh
# The POSIX shell lines of the README's quick start work as they stand when
# a user pastes them, with the installed kvfix found on PATH: in the folder
# that holds the mailbox folder Box, the dry run writes nothing, the repair
# points every attachment path into D:\Mail\Box\Attach and leaves a backup
# of each base it changed, and the check finds only attachments that are
# truly missing. Each ends with status 0, the check with 1 when it finds
# missing files.
#
#   readme_sh_test.sh KVFIX KVGEN README.md WORKDIR
set -eu

kvfix=$1
kvgen=$2
readme=$3
work=$4
rm -rf "$work"
mkdir -p "$work/bin" "$work/Mail"
ln -s "$kvfix" "$work/bin/kvfix"
fail=0

sed -n '/^<!-- sh quick start -->$/,/^```$/p' "$readme" | sed '1,2d;$d' >"$work/lines.txt"
expected="kvfix -n -a Box -p 'D:\\Mail\\Box\\Attach'
kvfix -a Box -p 'D:\\Mail\\Box\\Attach'
kvfix --check -a Box"
if [ "$(cat "$work/lines.txt")" != "$expected" ]; then
  echo "the README's POSIX shell quick start is not the dry run, the repair and the check, got:" >&2
  cat "$work/lines.txt" >&2
  exit 1
fi

cd "$work/Mail"
"$kvgen" mailbox Box --folders 3 --mails 4 >/dev/null
find Box -type f -print0 | sort -z | xargs -0 md5sum >"$work/before.txt"
bases=$(find Box -iname messages.kvb | wc -l)

# Runs line n in sh, with kvfix on PATH; output to run-n.txt, status to
# $status.
run_line() {
  status=0
  PATH="$work/bin:$PATH" sh -c "$(sed -n "$1p" "$work/lines.txt")" >"$work/run-$1.txt" 2>&1 || status=$?
}
expect_status() {
  if [ "$status" != "$2" ]; then
    echo "line $1 ended with status $status, not $2:" >&2
    cat "$work/run-$1.txt" >&2
    fail=1
  fi
}

run_line 1
expect_status 1 0
grep -q "^Dry run: $bases bases, .* nothing was written\$" "$work/run-1.txt" || {
  echo "the dry run did not end with its summary:" >&2
  cat "$work/run-1.txt" >&2
  fail=1
}
find Box -type f -print0 | sort -z | xargs -0 md5sum | cmp -s - "$work/before.txt" || {
  echo "the dry run changed the mailbox" >&2
  fail=1
}

run_line 2
expect_status 2 0
repaired=0
while read -r sum path; do
  case $path in *.[kK][vV][bB]) ;; *) continue ;; esac
  if [ "$(md5sum <"$path" | cut -d' ' -f1)" != "$sum" ]; then
    repaired=$((repaired + 1))
    if [ ! -f "$path.old" ] || [ "$(md5sum <"$path.old" | cut -d' ' -f1)" != "$sum" ]; then
      echo "$path was repaired without its backup" >&2
      fail=1
    fi
    # Every attachment path of the repaired base leads into the -p folder
    # (an encoded word's shown decoded, in brackets, after the word).
    if "$kvgen" show "$path" | sed -n 's/^  mail [0-9]*: \(.*   (\(.*\))\|\(.*\)\)$/\2\3/p' |
      grep -v '^D:\\Mail\\Box\\Attach\\[^\\]*$' | grep -q .; then
      echo "$path keeps attachment paths outside D:\\Mail\\Box\\Attach:" >&2
      "$kvgen" show "$path" >&2
      fail=1
    fi
  elif [ -e "$path.old" ]; then
    echo "$path did not change, yet has a backup" >&2
    fail=1
  fi
done <"$work/before.txt"
[ "$repaired" -gt 0 ] || { echo "the repair changed no base" >&2; fail=1; }
[ ! -e messages.tmp ] || { echo "the repair left messages.tmp" >&2; fail=1; }

run_line 3
grep -q "^Check: $bases bases, .* 0 CRC mismatches, 0 unreadable tails\$" "$work/run-3.txt" || {
  echo "the check did not end with its summary, or found more than missing files:" >&2
  cat "$work/run-3.txt" >&2
  fail=1
}
sed -n 's/^Missing attachment: \(.*\) (mail [0-9]*)$/\1/p' "$work/run-3.txt" | sort -u >"$work/missing.txt"
while read -r name; do
  if [ -e "Box/Attach/$name" ]; then
    echo "the check calls $name missing, but Attach holds it" >&2
    fail=1
  fi
done <"$work/missing.txt"
if [ -s "$work/missing.txt" ]; then expect_status 3 1; else expect_status 3 0; fi
exit $fail
