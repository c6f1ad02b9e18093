#!/bin/sh
# Runs a Windows program under Wine: the CTest emulator of the Windows build.
# scripts/test-windows.sh prepares WINEPREFIX and keeps a wineserver running.
WINEDEBUG=${WINEDEBUG:--all}
export WINEDEBUG
exec "${QUARN_WINE:-/usr/lib/wine/wine64}" "$@"
