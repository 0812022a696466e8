#!/bin/sh
# quernctl touch and input against running indoor monitors: the panel's chip and ranges, touches
# through tslib as quern-board reports them, the touch keys with their GPIO lines, and the key
# device "i2ckey".
set -eu
build=$1 emulator=$2
board="$emulator $build/tools/quern-board"
ctl="$emulator $build/tools/quernctl"
work=$(mktemp -d "$build/touch-test.XXXXXX")
root=$work/root
reader=
cleanup() {
  [ -n "$reader" ] && kill "$reader" 2>/dev/null || true
  $board stop "$root" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { printf "FAIL: %s\n" "$*"; exit 1; }
. "$(dirname "$0")/answers.sh"
q() { QUERN_ROOT=$root $ctl "$@"; }
status() { st=0; q "$@" >"$work/out" 2>"$work/err" || st=$?; echo $st; }
# Waits (up to 20 s) until the background reader ended, then compares what it printed.
expect_read() {
  for _ in $(seq 200); do kill -0 "$reader" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$reader" 2>/dev/null && fail "the reader did not end: $(cat "$work/read")"
  wait "$reader" || fail "the reader failed: $(cat "$work/read.err")"
  reader=
  printf "$1" >"$work/expected"
  cmp -s "$work/expected" "$work/read" || { diff "$work/expected" "$work/read"; fail "what the reader printed"; }
  case "${2-}" in json) json_lines <"$work/read" || fail "not JSON lines: $(cat "$work/read")" ;; esac
}

# An indoor monitor with an ft5x0x panel.
$board --model RMU275 --root "$root" --daemon --quiet >/dev/null
expect_answer 'ft5x0x absolute 1023 599\n' q touch info
expect_json '{"name":"ft5x0x","absolute":true,"x_max":1023,"y_max":599}\n' q touch info --json
expect_answer 'ft5x0x absolute 1023 599\n' q input list
expect_json '{"name":"ft5x0x","absolute":true,"x_max":1023,"y_max":599}\n' q --json input list
[ "$(status input read i2ckey --count 1)" = 1 ] || fail "input read of a device the board has not"
grep -q "no input device named i2ckey" "$work/err" || fail "the reason: $(cat "$work/err")"
[ "$(status touch read --count x)" = 2 ] || fail "a bad count"
$board ctl "$root" touch down 5000 1 >"$work/out" 2>&1 && fail "a coordinate past 2047"

QUERN_ROOT=$root $ctl touch read --count 2 >"$work/read" 2>"$work/read.err" &
reader=$!
$board ctl "$root" touch down 100 200 >/dev/null
$board ctl "$root" touch up 0 0 >/dev/null
expect_read 'down 100 200 0xc1\nup 100 200 0xc0\n'
# Again in JSON, on a panel whose line tslib has not set up yet: the reports wait for the reader.
$board stop "$root" >/dev/null
$board --model RMU275 --root "$root" --daemon --quiet >/dev/null
QUERN_ROOT=$root $ctl touch read --count 2 --json >"$work/read" 2>"$work/read.err" &
reader=$!
$board ctl "$root" touch down 300 400 >/dev/null
$board ctl "$root" touch up 0 0 >/dev/null
expect_read '{"event":"down","x":300,"y":400,"type":193}\n{"event":"up","x":300,"y":400,"type":192}\n' json
expect_json '{"chip":"ft5x0x","line_ready":true,"waiting":0}\n' $board ctl "$root" --json touch

# Touch keys of a monitor that drives a line per key.
$board stop "$root" >/dev/null
$board --model RMU660D --root "$root" --daemon --quiet >/dev/null
QUERN_ROOT=$root $ctl touch keys --count 2 >"$work/read" 2>"$work/read.err" &
reader=$!
$board ctl "$root" touch key 50 down >/dev/null
# The line starts at the board's power-on level, which may be the pressed one: it counts once the
# reader has printed the key (the library drives the line before it queues the key).
wait_pressed() {
  for _ in $(seq 200); do grep -q 'pressed' "$work/read" && return; sleep 0.1; done
  fail "no key from the reader: $(cat "$work/read" "$work/read.err")"
}
wait_pressed
line=$($board ctl "$root" gpio get 70)
[ "$line" = 0 ] || fail "line 70 while key 1 is pressed: $line"
$board ctl "$root" touch key 50 up >/dev/null
expect_read 'key 1 pressed\nkey 1 released\n'
[ "$($board ctl "$root" gpio get 70)" = 1 ] || fail "line 70 after key 1"
$board stop "$root" >/dev/null
$board --model RMU660D --root "$root" --daemon --quiet >/dev/null
QUERN_ROOT=$root $ctl touch keys --count 2 --json >"$work/read" 2>"$work/read.err" &
reader=$!
$board ctl "$root" touch key 50 down >/dev/null
wait_pressed
$board ctl "$root" touch key 50 up >/dev/null
expect_read '{"event":"key","key":"1","pressed":true}\n{"event":"key","key":"1","pressed":false}\n' json

# The key device of an indoor monitor with keys on an input device.
$board stop "$root" >/dev/null
$board --model RMU270W --root "$root" --daemon --quiet >/dev/null
expect_answer 'i2ckey keys\n' q input list
expect_json '{"name":"i2ckey","absolute":false}\n' q input list --json
[ "$(status touch info)" = 1 ] || fail "touch info without a panel"
QUERN_ROOT=$root $ctl input read i2ckey --count 2 --json >"$work/read" 2>"$work/read.err" &
reader=$!
$board ctl "$root" input key 4 1 >/dev/null
expect_read '{"type":1,"code":4,"value":1}\n{"type":0,"code":0,"value":0}\n' json
echo "touch: ok"
