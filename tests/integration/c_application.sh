#!/bin/sh
# Installs the library into a temporary prefix and moves it elsewhere, builds a C program against
# the moved copy as users do, with pkg-config and with find_package(quern), and runs each on a
# virtual board: their writes must reach the board's GPIO.
#   c_application.sh BUILD CC CFLAGS EMULATOR SOURCE LIBDIR [TOOLCHAIN_FILE]
# CFLAGS are the sanitizer options the library was built with, if any.
set -eu
build=$1 cc=$2 cflags=$3 emulator=$4 source=$5 libdir=$6 toolchain=${7:-}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d "$build/c-app.XXXXXX")
board_pid=
cleanup() {
  [ -n "$board_pid" ] && kill "$board_pid" 2>/dev/null && wait "$board_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

cmake --install "$build" --prefix "$work/installed" >/dev/null
mv "$work/installed" "$work/prefix"
prefix=$work/prefix

# pkg-config: every path it gives lies in the moved prefix.
PKG_CONFIG_LIBDIR=$prefix/$libdir/pkgconfig
export PKG_CONFIG_LIBDIR
flags=$(pkg-config --cflags --libs quern)
echo "pkg-config: $flags"
for flag in $flags; do
  case "$flag" in
    -I* | -L*)
      dir=$(realpath "${flag#-?}")
      case "$dir" in "$prefix"/*) ;; *) echo "$flag is not in the installed prefix $prefix"; exit 1 ;; esac ;;
  esac
done
# shellcheck disable=SC2086
$cc $cflags -o "$work/app-pkgconfig" "$source" $flags -Wl,-rpath,"$prefix/$libdir"

# find_package(quern) from the moved prefix; a cross build searches only below its target root, so
# it is given the package's folder.
if [ -n "$toolchain" ]; then
  set -- -DCMAKE_TOOLCHAIN_FILE="$toolchain" -Dquern_DIR="$prefix/$libdir/cmake/quern"
else
  set -- -DCMAKE_PREFIX_PATH="$prefix"
fi
cmake -S "$here/package" -B "$work/app-cmake" -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="$cflags" \
  -DAPP_SOURCE="$source" "$@" \
  >"$work/cmake.log" 2>&1 ||
  { cat "$work/cmake.log"; exit 1; }
cmake --build "$work/app-cmake" >>"$work/cmake.log" 2>&1 || { cat "$work/cmake.log"; exit 1; }

mkdir -p "$work/root"
$emulator "$prefix/bin/quern-board" --model GSU310A --root "$work/root" > "$work/board.log" &
board_pid=$!
i=0
until [ -S "$work/root/dev/misc/gpio" ]; do
  i=$((i + 1)); [ $i -lt 200 ] || { echo "board did not start"; cat "$work/board.log"; exit 1; }
  sleep 0.05
done
writes=0
for app in "$work/app-pkgconfig" "$work/app-cmake/app"; do
  out=$(QUERN_ROOT="$work/root" $emulator "$app" 2>/dev/null | tail -n1)
  echo "$app: $out"
  case "$out" in *"line 21 is 0") ;; *) exit 1 ;; esac
  writes=$((writes + 1))
  [ "$(grep -c 'gpio         write \[14 01\] = 2' "$work/board.log")" -eq $writes ] ||
    { echo "the board did not see the write"; cat "$work/board.log"; exit 1; }
done
echo "the board saw the writes of both programs"
