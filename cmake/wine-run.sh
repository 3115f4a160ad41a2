#!/bin/sh
# Runs a Windows program under Wine without any user interaction.
#
#   wine-run.sh WINE PREFIX PROGRAM.exe [ARGUMENT...]
#
# PREFIX (the Wine prefix, created on first use) is taken unless WINEPREFIX
# is already set. The first run initialises the prefix under a lock, so that
# parallel test runs do not all create it at once. Wine's own messages are
# silenced; the program's exit status is passed on.
#
# KVFIX_WINE_LOCALE (for example C.UTF-8, ru_RU.UTF-8) runs the program in
# that Linux locale, from which Wine takes its ANSI code page (1252, 1251),
# with a prefix of its own (PREFIX-LOCALE). A locale other than C.UTF-8 is
# made once with localedef into PREFIX-locales, so no root is needed.
#
# Wine runs with the address space laid out without randomisation (setarch
# -R, which its child processes inherit). The wine64 loader sits at the
# fixed address 0x7d000000, and a kernel that places the heap at random up to
# 1 GiB above a program puts it now and then over 0x7ffe0000, the page that
# every Windows process needs at that address: the process then ends before
# it runs ("failed to map the shared user data"), its parent's CreateProcess
# fails with error 1359, and cmd.exe says the command is not found (9009).
# Where the system refuses the personality, Wine runs as it is, and a line
# on standard error says so.
set -eu

wine=$1
prefix=$2
shift 2

if [ -n "${KVFIX_WINE_LOCALE:-}" ]; then
  case $KVFIX_WINE_LOCALE in
    C.UTF-8 | C.utf8) ;;
    *)
      LOCPATH=$prefix-locales
      export LOCPATH
      if [ ! -d "$LOCPATH/$KVFIX_WINE_LOCALE" ]; then
        mkdir -p "$LOCPATH"
        (
          flock 9
          if [ ! -d "$LOCPATH/$KVFIX_WINE_LOCALE" ]; then
            # localedef warns (and may end with 1) about the locale sources
            # while it still writes the locale.
            localedef -i "${KVFIX_WINE_LOCALE%%.*}" -f UTF-8 "$LOCPATH/$KVFIX_WINE_LOCALE" >/dev/null 2>&1 || true
          fi
        ) 9>"$LOCPATH.lock"
        [ -d "$LOCPATH/$KVFIX_WINE_LOCALE" ] || { echo "wine-run.sh: cannot make locale $KVFIX_WINE_LOCALE" >&2; exit 125; }
      fi
      ;;
  esac
  LC_ALL=$KVFIX_WINE_LOCALE
  export LC_ALL
  prefix=$prefix-$KVFIX_WINE_LOCALE
fi

: "${WINEPREFIX:=$prefix}"
export WINEPREFIX
export WINEDEBUG=-all
# No graphical dialogs (the prefix would otherwise offer to install Mono and
# Gecko), no display, no menu entries.
export WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe="
unset DISPLAY WAYLAND_DISPLAY

# The command that runs Wine: with a fixed address space where the system
# allows it.
machine=$(uname -m)
if setarch "$machine" -R true 2>/dev/null; then
  fixed="setarch $machine -R"
else
  echo "wine-run.sh: cannot turn off address randomisation, a Windows program may fail to start" >&2
  fixed=
fi

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      $fixed "$wine" wineboot --init >/dev/null 2>&1 </dev/null || true
      # Wait until the prefix has been written completely.
      "${wine%/*}/wineserver" -w 2>/dev/null || wineserver -w 2>/dev/null || true
    fi
  ) 9>"$WINEPREFIX.lock"
fi

exec $fixed "$wine" "$@"
