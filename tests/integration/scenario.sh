#!/bin/sh
# An application's test as a scenario file: the example door station, built against an installed
# copy of the library, runs on a fresh virtual board while examples/door_station.scenario plays
# with its expect lines; the same scenario with one output expected wrong fails, naming its line.
#   scenario.sh BUILD EMULATOR CC CFLAGS SOURCE_DIR LIBDIR
set -eu
build=$1 emulator=$2 cc=$3 cflags=$4 src=$5 libdir=$6
board="$emulator $build/tools/quern-board"
work=$(mktemp -d "$build/scenario-test.XXXXXX")
app_pid=
finish() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null
  $board stop "$work/root" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap finish EXIT
fail() { printf "FAIL: %s\n" "$*"; exit 1; }

cmake --install "$build" --prefix "$work/prefix" >/dev/null
PKG_CONFIG_LIBDIR=$work/prefix/$libdir/pkgconfig
export PKG_CONFIG_LIBDIR
# shellcheck disable=SC2046,SC2086
$cc $cflags -o "$work/door_station" "$src/examples/door_station.c" $(pkg-config --cflags --libs quern) -pthread \
  -Wl,-rpath,"$work/prefix/$libdir"

# Plays SCENARIO on a fresh board with the application running; the exit status is play's.
play() {
  $board --model GSU310A --root "$work/root" --daemon --quiet >/dev/null
  QUERN_ROOT=$work/root $emulator "$work/door_station" >"$work/app.log" 2>&1 &
  app_pid=$!
  i=0
  until grep -q 'face board ready' "$work/app.log"; do
    i=$((i + 1)); [ $i -lt 200 ] || fail "the application did not start: $(cat "$work/app.log")"
    sleep 0.05
  done
  st=0; $board play "$work/root" "$1" >"$work/play.log" 2>"$work/play.err" || st=$?
  kill "$app_pid"; wait "$app_pid" 2>/dev/null || true; app_pid=
  $board stop "$work/root"
  return $st
}

play "$src/examples/door_station.scenario" || fail "the scenario failed: $(cat "$work/play.err")"
grep -qx '> expect outputs = door open alarm-output 0 backlight 1 led 0x24 1 within 1000' "$work/play.log" ||
  fail "the scenario's expectations did not run: $(cat "$work/play.log")"

# One output expected wrong: the door stays closed.
line=$(grep -n '^expect outputs = door open' "$src/examples/door_station.scenario" | cut -d: -f1)
sed 's/^expect outputs = door open/expect outputs = door closed/' "$src/examples/door_station.scenario" > "$work/wrong.scenario"
st=0; play "$work/wrong.scenario" || st=$?
[ $st = 1 ] || fail "the wrong expectation gave $st: $(cat "$work/play.err")"
[ "$(cat "$work/play.err")" = "quern-board: $work/wrong.scenario:$line: expect outputs = door closed alarm-output 0 \
backlight 1 led 0x24 1 within 1000: expected \"door closed alarm-output 0 backlight 1 led 0x24 1\", got \"door open \
alarm-output 0 backlight 1 led 0x24 1\" after 1000 ms" ] || fail "the failure: $(cat "$work/play.err")"
grep -q '^> outputs' "$work/play.log" && fail "the scenario went on after the failed step"

# A bad expect line is a usage error before anything runs.
printf 'press call\nexpect outputs\n' > "$work/bad.scenario"
st=0; $board play "$work/none" "$work/bad.scenario" 2>"$work/err" || st=$?
[ $st = 2 ] && grep -q "bad.scenario: line 2: usage: expect COMMAND" "$work/err" || fail "bad expect gave $st: $(cat "$work/err")"
echo "scenario: ok"
