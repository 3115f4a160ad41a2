#!/bin/sh
# The Windows programs of the tests run in an address space laid out without
# randomisation (cmake/wine-run.sh), so that no heap is ever placed over
# 0x7ffe0000, the page that every Windows process maps at that address: a
# process whose heap lies there ends before it runs, and the program that
# started it sees error 1359. A cmd.exe started by the launcher, and a
# second cmd.exe that the first one starts, both carry the personality
# ADDR_NO_RANDOMIZE (0x0040000), and each one's heap ends below that page.
#
#   address_space_test.sh LAUNCHER WORKDIR
#
# Where the system refuses that personality, the test is skipped (status 77).
set -eu

launcher=$1
work=$2

if ! setarch "$(uname -m)" -R true 2>/dev/null; then
  echo "skipped: this system refuses to turn off address randomisation (setarch -R)"
  exit 77
fi
rm -rf "$work"
mkdir -p "$work"
mkfifo "$work/hold"

# The second cmd.exe waits for a line on its standard input, the FIFO, which
# this script holds open until the processes have been looked at.
marker=kvfix_address_space_$$
"$launcher" cmd.exe /c "cmd.exe /c set /p $marker=" <"$work/hold" >"$work/out" 2>&1 &
runner=$!
exec 9>"$work/hold"
trap 'exec 9>&-; wait $runner 2>/dev/null || true' EXIT

# The two cmd.exe: the processes whose command line is one of theirs (Wine
# shows a process's Windows command line as its own).
found() {
  for status in /proc/[0-9]*/cmdline; do
    if { tr '\0' ' ' <"$status"; } 2>/dev/null | grep -q -E "^(C:\\\\windows\\\\system32\\\\)?cmd\\.exe /c .*set /p $marker="; then
      echo "${status%/cmdline}"
    fi
  done
}
tries=0
while [ "$(found | wc -l)" -lt 2 ]; do
  tries=$((tries + 1))
  if [ $tries -gt 300 ]; then
    echo "the two cmd.exe did not start within 30 seconds; their output:" >&2
    cat "$work/out" >&2
    exit 1
  fi
  sleep 0.1
done

failed=0
for process in $(found); do
  name=$(tr '\0' ' ' <"$process/cmdline")
  personality=$(cat "$process/personality")
  if [ $((0x$personality & 0x0040000)) -eq 0 ]; then
    printf 'randomised address space (personality %s): %s\n' "$personality" "$name" >&2
    failed=1
  fi
  heap=$(grep ' \[heap\]$' "$process/maps" | cut -d' ' -f1 || true)
  if [ -n "$heap" ] && [ $((0x${heap#*-})) -gt $((0x7ffe0000)) ]; then
    printf 'heap at %s, not below 0x7ffe0000: %s\n' "$heap" "$name" >&2
    failed=1
  fi
done

echo >&9
exec 9>&-
wait $runner || { echo "cmd.exe ended with status $?; its output:" >&2; cat "$work/out" >&2; exit 1; }
trap - EXIT
exit $failed
