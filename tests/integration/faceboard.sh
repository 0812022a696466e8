#!/bin/sh
# quernctl faceboard and door against running virtual door stations: the panel's capabilities,
# outputs reaching the board's devices, the watch printing keys, alarms and cards as they happen,
# and the exit statuses of refused requests and bad arguments.
set -eu
build=$1 emulator=$2
board="$emulator $build/tools/quern-board"
ctl="$emulator $build/tools/quernctl"
work=$(mktemp -d "$build/faceboard-test.XXXXXX")
root=$work/root
watcher=
cleanup() {
  [ -n "$watcher" ] && kill "$watcher" 2>/dev/null || true
  $board stop "$root" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
q() { QUERN_ROOT=$root $ctl "$@"; }
status() { st=0; q "$@" >"$work/out" 2>"$work/err" || st=$?; echo $st; }
# Waits (up to 20 s) until the watch printed a line.
expect_line() {
  for _ in $(seq 200); do
    grep -qx "$1" "$work/watch" && return 0
    sleep 0.1
  done
  fail "the watch did not print '$1': $(cat "$work/watch")"
}

# A variant-0 door station: eight inputs, the backlight on a GPIO line.
$board --model GSU310A --root "$root" --daemon --quiet >/dev/null
[ "$(q faceboard caps 2>/dev/null)" = "alarm inputs 8
alarm outputs 0" ] || fail "caps of GSU310A: $(q faceboard caps 2>&1)"
q faceboard write 0x200 1 >/dev/null 2>&1 || fail "backlight on"
[ "$($board ctl "$root" gpio get 70)" = 1 ] || fail "GPIO 70 after the backlight write"
q door open 0 >/dev/null 2>&1 || fail "door open"
[ "$($board ctl "$root" gpio get 57)" = 1 ] || fail "GPIO 57 after door open"
q door close 0 >/dev/null 2>&1 || fail "door close"
[ "$($board ctl "$root" gpio get 57)" = 0 ] || fail "GPIO 57 after door close"
q faceboard write 0x24 1 >/dev/null 2>&1 || fail "key backlight"
[ "$($board ctl "$root" door-mcu leds)" = "0x24 1" ] || fail "the MCU's LED after 0x24"

# Usage errors: 2.
for args in "faceboard write" "faceboard write 0x200" "faceboard write x 1" "door open" "door open -1" "door ajar 0"; do
  # shellcheck disable=SC2086
  [ "$(status $args)" = 2 ] || fail "$args gave $(status $args)"
done

# The watch: keys, alarms and cards, one line each.
QUERN_ROOT=$root $ctl faceboard watch >"$work/watch" 2>"$work/watch.err" &
watcher=$!
for _ in $(seq 200); do grep -q watching "$work/watch.err" && break; sleep 0.1; done
$board ctl "$root" door-mcu key 0x35 1 >/dev/null
expect_line "key 0x35 pressed"
$board ctl "$root" door-mcu alarm 0x0c >/dev/null
expect_line "alarm 0x00000081"
$board ctl "$root" door-mcu card deadbeef >/dev/null
expect_line "card deadbeef"
$board ctl "$root" gpio set 52 0 >/dev/null
expect_line "button 0xe9 pressed"
kill -INT "$watcher"
wait "$watcher" || fail "the watch ended with $?"
watcher=
grep -q '^\[libquern\]' "$work/watch" && fail "library lines on the watch's standard output"
$board stop "$root" >/dev/null

# A variant-1 door station: ten inputs, an alarm output, a PWM backlight.
$board --model GSU310B --root "$root" --daemon --quiet >/dev/null
[ "$(q faceboard caps 2>/dev/null)" = "alarm inputs 10
alarm outputs 1" ] || fail "caps of GSU310B: $(q faceboard caps 2>&1)"
q faceboard write 0x200 50 >/dev/null 2>&1 || fail "backlight 50"
[ "$($board ctl "$root" pwm 3)" = "period 480 duty 240" ] || fail "PWM after backlight 50: $($board ctl "$root" pwm 3)"
[ "$(status faceboard write 0x200 101)" = 1 ] || fail "backlight 101 accepted"
grep -q 'quernctl: the face board refused output 0x200 state 101' "$work/err" || fail "message: $(cat "$work/err")"
$board ctl "$root" cut /dev/misc/gpio >/dev/null
[ "$(status door open 1)" = 1 ] || fail "door open without GPIO"
$board stop "$root" >/dev/null

# A product whose face board the library does not drive yet.
$board --model RMU215 --root "$root" --daemon --quiet >/dev/null
[ "$(status faceboard caps)" = 1 ] || fail "caps on RMU215"
grep -q 'quernctl: this product has no face board the library can drive' "$work/err" || fail "message: $(cat "$work/err")"
echo "faceboard: ok"
