#!/bin/sh
# Installs the library, builds a C program with pkg-config against the installed copy and runs it
# on a virtual board: its write must reach the board's GPIO.
set -eu
build=$1 cc=$2 emulator=$3 source=$4
work=$(mktemp -d "$build/c-app.XXXXXX")
board_pid=
cleanup() {
  [ -n "$board_pid" ] && kill "$board_pid" 2>/dev/null && wait "$board_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

cmake --install "$build" --prefix "$work/prefix" >/dev/null
libdir=$(ls -d "$work"/prefix/lib*/pkgconfig | head -1)
PKG_CONFIG_LIBDIR=$libdir
export PKG_CONFIG_LIBDIR
# shellcheck disable=SC2046
$cc -o "$work/app" "$source" $(pkg-config --define-prefix --cflags --libs quern) -Wl,-rpath,"$(dirname "$libdir")"

mkdir -p "$work/root"
$emulator "$work/prefix/bin/quern-board" --model GSU310A --root "$work/root" > "$work/board.log" &
board_pid=$!
i=0
until [ -S "$work/root/dev/misc/gpio" ]; do
  i=$((i + 1)); [ $i -lt 200 ] || { echo "board did not start"; cat "$work/board.log"; exit 1; }
  sleep 0.05
done
out=$(QUERN_ROOT="$work/root" $emulator "$work/app" 2>/dev/null | tail -n1)
echo "$out"
case "$out" in *"line 21 is 0") ;; *) exit 1 ;; esac
grep -q 'gpio         write \[14 01\] = 2' "$work/board.log" || { cat "$work/board.log"; exit 1; }
echo "the board saw the write"
