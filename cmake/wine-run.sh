#!/usr/bin/env bash
# Runs a cross-built Windows program under Wine, with the MinGW runtime DLLs
# on its path. Used as CMake's cross-compiling emulator.
set -euo pipefail
runtime="/usr/lib/gcc/x86_64-w64-mingw32/12-posix;/usr/x86_64-w64-mingw32/lib"
export WINEPATH="${WINEPATH:+$WINEPATH;}$runtime"
export WINEDEBUG=-all
export WINEPREFIX="${WINEPREFIX:-$HOME/.wine-tarnwell}"
exec wine "$@"
