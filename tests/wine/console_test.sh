#!/bin/sh
# kvfix.exe names a folder outside the ANSI code page correctly on a
# console, and in the code page's replacement when its output is redirected.
#
#   console_test.sh LAUNCHER KVFIX.EXE WORKDIR
#
# Run with KVFIX_WINE_LOCALE=C.UTF-8 (code page 1252, which has no Cyrillic).
# script(1) gives the program a terminal, which Wine makes its console.
set -eu

launcher=$1
kvfix=$2
work=$3
rm -rf "$work"
mkdir -p "$work"
cd "$work"

name='Работа'
expected="File $name\\messages.kvb not found"
fail=0

# On a console: the name as it is, whatever the code page.
script -qec "'$launcher' '$kvfix' -f '$name\\messages.kvb' -p 'E:\\A'" console.raw </dev/null >/dev/null
# The console's cursor and erase sequences are not text.
sed 's/\x1b\[[0-9;?]*[A-Za-z]//g' console.raw | tr -d '\r' >console.txt
if ! grep -qF "$expected" console.txt; then
  echo "console: wanted the line '$expected', got:" >&2
  cat console.txt >&2
  fail=1
fi

# Redirected: the code page's replacement for each character it lacks.
"$launcher" "$kvfix" -f "$name\\messages.kvb" -p 'E:\A' >redirected.txt </dev/null || true
if [ "$(tr -d '\r' <redirected.txt)" != 'File ??????\messages.kvb not found' ]; then
  echo "redirected: got:" >&2
  cat -v redirected.txt >&2
  fail=1
fi
exit $fail
