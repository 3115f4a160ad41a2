#!/bin/sh
# Runs a Windows program under Wine without any user interaction.
#
#   wine-run.sh WINE PREFIX PROGRAM.exe [ARGUMENT...]
#
# PREFIX (the Wine prefix, created on first use) is taken unless WINEPREFIX
# is already set. The first run initialises the prefix under a lock, so that
# parallel test runs do not all create it at once. Wine's own messages are
# silenced; the program's exit status is passed on.
set -eu

wine=$1
prefix=$2
shift 2

: "${WINEPREFIX:=$prefix}"
export WINEPREFIX
export WINEDEBUG=-all
# No graphical dialogs (the prefix would otherwise offer to install Mono and
# Gecko), no display, no menu entries.
export WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe="
unset DISPLAY WAYLAND_DISPLAY

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$(dirname "$WINEPREFIX")"
  (
    flock 9
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      "$wine" wineboot --init >/dev/null 2>&1 </dev/null || true
      # Wait until the prefix has been written completely.
      "${wine%/*}/wineserver" -w 2>/dev/null || wineserver -w 2>/dev/null || true
    fi
  ) 9>"$WINEPREFIX.lock"
fi

exec "$wine" "$@"
