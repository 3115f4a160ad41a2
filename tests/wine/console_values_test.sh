#!/bin/sh
# kvfix.exe shows the plain values of mails (their bytes in the ANSI code
# page) in the characters the user reads on a console: the dry run's
# preview, the check's missing names and the kept line. Redirected, the
# same lines keep the value's bytes as they stand.
#
#   console_values_test.sh LAUNCHER KVFIX.EXE WORKDIR
#
# Run with KVFIX_WINE_LOCALE=ja_JP.UTF-8 (code page 932) or C.UTF-8 (1252).
# script(1) gives the program a terminal, which Wine makes its console; the
# terminal receives UTF-8.
set -eu

launcher=$1
kvfix=$2
work=$3
rm -rf "$work"
mkdir -p "$work/empty"
cd "$work"

case ${KVFIX_WINE_LOCALE:-C.UTF-8} in
  ja_*)
    # C:\ソフト\資料.doc and 資料 in code page 932 (83 5C is ソ).
    folder='\203\134\203\164\203\147'
    name='\216\221\227\277'
    folder_text='ソフト'
    name_text='資料'
    dir='D:\新'
    ;;
  *)
    # C:\Büro\café.doc in code page 1252.
    folder='B\374ro'
    name='caf\351'
    folder_text='Büro'
    name_text='café'
    dir='D:\Ä'
    ;;
esac

# A message base of two mails (the copy pass reads no CRC): a plain value,
# and a word of a set no converter knows after a plain lead.
le32() { printf "\\$(printf %03o $(($1 & 255)))\\$(printf %03o $(($1 >> 8 & 255)))\\000\\000"; }
mail() {
  printf '%b' "$1" >text.bin
  printf '\041\011\160\031\060\000\000\000'
  printf '\000%.0s' $(seq 28)
  le32 "$(wc -c <text.bin)"
  printf '\000%.0s' $(seq 8)
  cat text.bin
}
{
  printf '\040\006\171\031\050\000\000\000'
  printf '\000%.0s' $(seq 32)
  mail "X-Content-File: C:\\\\$folder\\\\$name.doc\r\n"
  mail "X-Content-File: $name =?x-none?B?QzpcYQ==?=\r\n"
} >messages.kvb

fail=0
# Wine's console may draw blanks as cursor moves, and the lines are compared
# without blanks.
expect() {  # FILE LINE
  if ! tr -d ' ' <"$1" | grep -qF "$(printf '%s' "$2" | tr -d ' ')"; then
    echo "$1: wanted the line '$2', got:" >&2
    cat "$1" >&2
    fail=1
  fi
}

# On a console: the characters of the code page's bytes.
# A console wide enough for the longest line.
script -qec "stty cols 250; '$launcher' '$kvfix' -n -f messages.kvb -p '$dir'" preview.raw </dev/null >/dev/null || true
script -qec "stty cols 250; '$launcher' '$kvfix' --check -f messages.kvb --attach-folder empty" check.raw \
  </dev/null >/dev/null || true
for f in preview check; do sed 's/\x1b\[[0-9;?]*[A-Za-z]//g' $f.raw | tr -d '\r' >$f.txt; done
expect preview.txt "Would rewrite: C:\\$folder_text\\$name_text.doc -> $dir\\$name_text.doc"
expect preview.txt "Can't write the attachment directory in charset x-none, value kept: $name_text =?x-none?B?QzpcYQ==?="
expect check.txt "Missing attachment: $name_text.doc (mail 1)"

# Redirected: the value's bytes as they stand.
"$launcher" "$kvfix" --check -f messages.kvb --attach-folder empty </dev/null | tr -d '\r' >redirected.txt || true
printf "Missing attachment: $name.doc (mail 1)\n" >wanted.txt
if ! grep -qF -f wanted.txt redirected.txt; then
  echo "redirected: wanted the bytes of" >&2
  od -c wanted.txt >&2
  echo "got:" >&2
  od -c redirected.txt >&2
  fail=1
fi
exit $fail
