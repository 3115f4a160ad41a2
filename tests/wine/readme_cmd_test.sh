#!/bin/sh
# The cmd.exe lines of the README's Windows quick start work as they stand
# when a user pastes them: each runs in cmd.exe from a real batch file, with
# kvfix.exe where the quick start puts it, on a generated mailbox whose path
# holds a space, as the user folder does.
#
#   readme_cmd_test.sh LAUNCHER KVFIX.EXE KVGEN.EXE README.md WORKDIR FOLDER
#
# FOLDER is the folder that the Windows package unpacks into, and where the
# quick start's cd must lead.
# The lines are the code block after the README's marker line
# "<!-- cmd.exe quick start -->": a cd into the folder of kvfix.exe, then
# the dry run, the repair and the check of the mailbox D:\Mail\Box, which
# stands for the mailbox here. The dry run must write nothing, the repair
# must repair every base in place with a backup beside it, and the check
# must find nothing; each must end with status 0.
set -eu

launcher=$1
kvfix=$2
kvgen=$3
readme=$4
work=$5
package_folder=$6
rm -rf "$work"
mkdir -p "$work"
cd "$work"
fail=0

# The Windows name of a path here (Wine's drive Z: is the root).
winpath() { printf 'Z:%s' "$1" | tr / '\\'; }

# The quick start's cmd.exe lines, CR and trailing blanks dropped.
sed -n '/^<!-- cmd.exe quick start -->$/,/^```$/p' "$readme" | sed '1,2d;$d' | tr -d '\r' | sed 's/[ ]*$//' >lines.txt
if [ "$(wc -l <lines.txt)" -ne 4 ] || ! head -n 1 lines.txt | grep -q '^cd /d "%USERPROFILE%\\'; then
  echo "the README's cmd.exe quick start must be a cd into %USERPROFILE% and three kvfix lines, got:" >&2
  cat lines.txt >&2
  exit 1
fi
cdline=$(sed -n 1p lines.txt)

# kvfix.exe where the quick start's cd leads, below a user folder of its own.
home="$work/User Name"
folder=$(printf '%s' "$cdline" | sed 's/^cd \/d "%USERPROFILE%\\\(.*\)"$/\1/' | tr '\\' /)
if [ "$folder" != "$package_folder" ]; then
  printf '%s\n' "the quick start's cd leads to $folder, the package unpacks into $package_folder" >&2
  exit 1
fi
mkdir -p "$home/$folder"
cp "$kvfix" "$home/$folder/kvfix.exe"

mailbox="$work/My Mail/Box"
"$launcher" "$kvgen" mailbox "$(winpath "$mailbox")" --folders 3 --mails 4 >/dev/null
find "$mailbox" -type f -print0 | sort -z | xargs -0 md5sum >before.txt
bases=$(find "$mailbox" -iname messages.kvb | wc -l)

# Runs line n of the quick start after its cd, from a batch file with CR LF
# line ends, in cmd.exe; its output goes to run-n.txt, and the status that
# cmd.exe saw after it (ERRORLEVEL) to $status.
run_line() {
  n=$1
  line=$(sed -n "${n}p" lines.txt | sed "s/D:\\\\Mail\\\\Box/$(winpath "$mailbox" | sed 's/[\\&]/\\&/g')/g")
  {
    printf '@echo off\r\n'
    printf 'set USERPROFILE=%s\r\n' "$(winpath "$home")"
    printf '%s\r\n' "$cdline"
    printf '%s\r\n' "$line"
    # The redirection first: "echo 1>file" would redirect handle 1.
    printf '>"%s" echo %%ERRORLEVEL%%\r\n' "$(winpath "$work/status-$n.txt")"
  } >"line-$n.bat"
  "$launcher" cmd /c "$(winpath "$work/line-$n.bat")" >"run-$n.txt" 2>&1 </dev/null || true
  status=$(tr -d '\r ' <"status-$n.txt" 2>/dev/null || echo none)
}

# Fails the test unless line n ended with status expected.
expect_status() {
  if [ "$status" != "$2" ]; then
    printf '%s\n' "line $1 ($line) ended with status $status, not $2:" >&2
    cat "run-$1.txt" >&2
    fail=1
  fi
}

# The dry run: every change shown, nothing written.
run_line 2
expect_status 2 0
grep -q '^kvfix -n -a "D:\\Mail\\Box"$' lines.txt || { echo "line 2 is no dry run" >&2; fail=1; }
tr -d '\r' <run-2.txt | grep -q "^Dry run: $bases bases, .* nothing was written\$" || {
  echo "the dry run did not end with its summary:" >&2
  cat run-2.txt >&2
  fail=1
}
find "$mailbox" -type f -print0 | sort -z | xargs -0 md5sum >after-dry-run.txt
cmp -s before.txt after-dry-run.txt || { echo "the dry run changed the mailbox" >&2; fail=1; }

# The repair: every base that changed has its backup beside it, holding
# the base as it was; a base that did not change has none; no copy is left.
run_line 3
expect_status 3 0
grep -q '^kvfix -a "D:\\Mail\\Box"$' lines.txt || { echo "line 3 is no repair" >&2; fail=1; }
tr -d '\r' <run-3.txt | grep -q '^Done\.$' || { echo "the repair did not end with Done.:" >&2; cat run-3.txt >&2; fail=1; }
repaired=0
while read -r sum path; do
  case $path in *.[kK][vV][bB]) ;; *) continue ;; esac
  now=$(md5sum <"$path" | cut -d' ' -f1)
  if [ "$now" != "$sum" ]; then
    repaired=$((repaired + 1))
    if [ ! -f "$path.old" ] || [ "$(md5sum <"$path.old" | cut -d' ' -f1)" != "$sum" ]; then
      echo "$path was repaired without its backup $path.old" >&2
      fail=1
    fi
  elif [ -e "$path.old" ]; then
    echo "$path did not change, yet has a backup" >&2
    fail=1
  fi
done <before.txt
if [ "$repaired" -eq 0 ]; then
  echo "the repair changed no base:" >&2
  cat run-3.txt >&2
  fail=1
fi
if [ -n "$(find "$work" -name messages.tmp)" ]; then
  echo "the repair left a messages.tmp" >&2
  fail=1
fi

# The check of the repaired mailbox: no CRC mismatch and no unreadable
# tail, and each attachment it calls missing is truly not in the Attach
# folder (the generator leaves some out). Its status is 1 for those, else 0.
grep -q '^kvfix --check -a "D:\\Mail\\Box"$' lines.txt || { echo "line 4 is no check" >&2; fail=1; }
run_line 4
tr -d '\r' <run-4.txt >check.txt
if ! grep -q "^Check: $bases bases, .* 0 CRC mismatches, 0 unreadable tails\$" check.txt; then
  echo "the check did not end with its summary, or found more than missing files:" >&2
  cat check.txt >&2
  fail=1
fi
sed -n 's/^Missing attachment: \(.*\) (mail [0-9]*)$/\1/p' check.txt | sort -u >missing.txt
while read -r name; do
  if [ -e "$mailbox/Attach/$name" ]; then
    echo "the check calls $name missing, but Attach holds it" >&2
    fail=1
  fi
done <missing.txt
if [ -s missing.txt ]; then expect_status 4 1; else expect_status 4 0; fi
exit $fail
