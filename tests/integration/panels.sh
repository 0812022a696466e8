#!/bin/sh
# quernctl faceboard and door on the panels behind the front-panel MCU, and quern-board driving
# their inputs and showing their outputs: GSU480B, GSU470B of both hardware versions, GSU730D,
# BXU810, BXU820C, GSU900A, GSU540.
set -eu
build=$1 emulator=$2
board="$emulator $build/tools/quern-board"
ctl="$emulator $build/tools/quernctl"
work=$(mktemp -d "$build/panels-test.XXXXXX")
root=$work/root
watcher=
cleanup() {
  [ -n "$watcher" ] && kill "$watcher" 2>/dev/null || true
  $board stop "$root" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { printf "FAIL: %s\n" "$*"; exit 1; }
. "$(dirname "$0")/answers.sh"
q() { QUERN_ROOT=$root $ctl "$@"; }
status() { st=0; q "$@" >"$work/out" 2>"$work/err" || st=$?; echo $st; }
expect_line() {
  for _ in $(seq 200); do
    grep -qx "[0-9]*\.[0-9][0-9][0-9] $1" "$work/watch" && return 0
    sleep 0.1
  done
  fail "the watch did not print '$1': $(cat "$work/watch")"
}
start_watch() {
  QUERN_ROOT=$root $ctl faceboard watch >"$work/watch" 2>"$work/watch.err" &
  watcher=$!
  for _ in $(seq 200); do grep -q watching "$work/watch.err" && break; sleep 0.1; done
}
# How often the application has read the expander's lines so far.
expander_reads() { $board ctl "$root" transcript --device gpio | grep -c "lines 104-111 are" || true; }
stop_watch() {
  kill -INT "$watcher"
  wait "$watcher" || fail "the watch ended with $?"
  watcher=
}
outputs_have() {
  $board ctl "$root" outputs | grep -qx "$1" || fail "outputs lack '$1': $($board ctl "$root" outputs)"
}

# GSU480B: keys, alarms, cards, LEDs and locks through the MCU.
$board --model GSU480B --root "$root" --daemon --quiet >/dev/null
expect_answer 'alarm inputs 8\nalarm outputs 0\n' q faceboard caps
q faceboard write 0x21 1 >/dev/null 2>&1 || fail "key backlight"
q faceboard write 0x200 0x40 >/dev/null 2>&1 || fail "backlight"
outputs_have "led 0x01 1"
outputs_have "led 0x00 64"
q door open 2 >/dev/null 2>&1 || fail "door open 2"
outputs_have "lock 2 open"
q door close 2 >/dev/null 2>&1 || fail "door close 2"
outputs_have "lock 2 closed"
[ "$(status door open 16)" = 1 ] || fail "door 16 accepted"
start_watch
expect_line "alarm 0x00000000"  # the first expander reading
$board ctl "$root" press 0x30 >/dev/null
expect_line "key 0x83 pressed"
$board ctl "$root" mcu alarm 5 >/dev/null
expect_line "alarm 0x00000005"
$board ctl "$root" mcu card 1 0xaa 0xbb 0xcc 0xdd 5 6 >/dev/null
expect_line "card AABBCCDD"
$board ctl "$root" mcu ic 0xde 0xad 0xbe 0xef >/dev/null
expect_line "card deadbeef"
$board ctl "$root" gpio set 106 0 >/dev/null  # expander bit 2 low
expect_line "alarm 0x00000002"
stop_watch
$board stop "$root" >/dev/null

# GSU470B: version 1 is this family; version 0 is a door station of GPIO lines.
$board --model GSU470B --hw-version 1 --root "$root" --daemon --quiet >/dev/null
expect_answer 'alarm inputs 8\nalarm outputs 0\n' q faceboard caps
$board stop "$root" >/dev/null
$board --model GSU470B --hw-version 0 --root "$root" --daemon --quiet >/dev/null
expect_answer 'alarm inputs 8\nalarm outputs 0\n' q faceboard caps
[ "$(status faceboard write 0x21 1)" = 0 ] || fail "touch-key light on GSU470B version 0"
[ "$($board ctl "$root" touchkey)" = "light on" ] || fail "touch-key light: $($board ctl "$root" touchkey)"
$board stop "$root" >/dev/null

# GSU730D: buttons, the infrared receiver, the PWM backlight.
$board --model GSU730D --root "$root" --daemon --quiet >/dev/null
expect_answer 'alarm inputs 8\nalarm outputs 2\n' q faceboard caps
q faceboard write 0x200 0 >/dev/null 2>&1 || fail "backlight off"
outputs_have "pwm 3 period 480 duty 0"
[ "$(status door open 0)" = 0 ] || fail "door on GSU730D"
start_watch
expect_line "alarm 0x00000065"
# The watch's face board runs the infrared emitter continuously.
[ "$($board ctl "$root" pwm 1)" = "period 100 duty 25" ] || fail "infrared emitter: $($board ctl "$root" pwm 1)"
$board ctl "$root" press call >/dev/null
expect_line "button 0xe9 pressed"
$board ctl "$root" press second >/dev/null
expect_line "key 0x83 pressed"
$board ctl "$root" gpio set 59 1 >/dev/null  # something in front of the receiver
expect_line "alarm 0x000000e5"
stop_watch
$board stop "$root" >/dev/null
# BXU810: LEDs blinked by the library's threads, power switches, the alarm output, locks that the
# MCU answers; no card reader (the watch goes on without one).
$board --model BXU810 --root "$root" --daemon --quiet >/dev/null
expect_answer 'alarm inputs 12\nalarm outputs 2\n' q faceboard caps
q faceboard write 0x26 5 >/dev/null 2>&1 || fail "power switch"
outputs_have "power 2 on"
[ "$(status faceboard write 0x30 1)" = 1 ] || fail "code 0x30 accepted"
q door open 3 >/dev/null 2>&1 || fail "door open 3"
outputs_have "lock 3 open"
$board ctl "$root" fault /dev/spi_mcu ignore write -1 >/dev/null
[ "$(status door open 3)" = 1 ] || fail "a door the MCU does not answer"
$board ctl "$root" heal /dev/spi_mcu >/dev/null
start_watch
$board ctl "$root" press 0x31 >/dev/null
expect_line "key 0x31 pressed"
$board ctl "$root" mcu alarm 0x34 0x12 >/dev/null
expect_line "alarm 0x00001234"
$board ctl "$root" mcu key 0xe9 1 >/dev/null
expect_line "button 0xe9 pressed"
sleep 6  # the card reader that is none has answered by now
kill -0 "$watcher" || fail "the watch ended without a card reader"
stop_watch
$board stop "$root" >/dev/null

# BXU820C: the call button on line 37 and IC cards.
$board --model BXU820C --root "$root" --daemon --quiet >/dev/null
start_watch
expect_line "button 0xe9 released"  # the first reading
$board ctl "$root" press call >/dev/null
expect_line "button 0xe9 pressed"
$board ctl "$root" mcu ic 0x12 0x34 >/dev/null
expect_line "card 1234"
stop_watch
q faceboard write 0x22 1 >/dev/null 2>&1 || fail "LED 0x22"
outputs_have "led 0x22 1"
$board stop "$root" >/dev/null

# GSU900A of variant 1: its own capabilities, the expander input after its first reading.
$board --model GSU900A --hw-version 1 --root "$root" --daemon --quiet >/dev/null
expect_answer 'alarm inputs 8\nalarm outputs 0\n' q faceboard caps
start_watch
# The first reading of the expander only sets where its lines stand: change one after it.
reads=$(expander_reads)
for _ in $(seq 200); do [ "$(expander_reads)" -ge $((reads + 2)) ] && break; sleep 0.1; done
$board ctl "$root" gpio set 106 0 >/dev/null
expect_line "alarm 0x00000002"
$board ctl "$root" mcu alarm 1 0 >/dev/null
expect_line "alarm 0x00000001"
stop_watch
q door close 1 >/dev/null 2>&1 || fail "door close 1"
outputs_have "lock 1 closed"
$board stop "$root" >/dev/null
# GSU540: GPIO door, backlight and alarm output; alarms from the analog inputs and the MCU.
$board --model GSU540 --root "$root" --daemon --quiet >/dev/null
expect_answer 'alarm inputs 8\nalarm outputs 1\n' q faceboard caps
q door open 0 >/dev/null 2>&1 || fail "door open"
q faceboard write 0x200 1 >/dev/null 2>&1 || fail "backlight"
q faceboard write 0x24 1 >/dev/null 2>&1 || fail "key backlight"
outputs_have "door open"
outputs_have "backlight 1"
outputs_have "led 0x24 1"
start_watch
$board ctl "$root" analog 0 0 >/dev/null
expect_line "alarm 0x00000080"
$board ctl "$root" mcu alarm 4 >/dev/null
expect_line "alarm 0x00000081"
$board ctl "$root" press 0x31 >/dev/null
expect_line "key 0x31 pressed"
$board ctl "$root" mcu ic 0xca 0xfe >/dev/null
expect_line "card cafe"
stop_watch
[ "$($board ctl "$root" analog)" = "0x00 0xff 0xff 0xff 0xff 0xff" ] || fail "analog: $($board ctl "$root" analog)"
# The converter with nothing ready: every alarm read answers -1 at once, which is no failure. The
# watch reads again, a pass at a time (a busy loop would read thousands of times a second), and
# reports the alarm once the converter has its reading.
$board ctl "$root" analog ready off >/dev/null
$board ctl "$root" transcript clear >/dev/null
expect_answer '' q faceboard watch --timeout 1000
reads=$($board ctl "$root" transcript --device dm365_ad | grep -c ' read  .* = -1 (errno 11)$' || true)
[ "$reads" -ge 2 ] && [ "$reads" -le 20 ] || fail "$reads reads of the idle converter in one second"
$board ctl "$root" analog 0 0xff >/dev/null
start_watch
for _ in $(seq 200); do grep -q 'read /dev/dm365_ad, ret=-1' "$work/watch.err" && break; sleep 0.1; done
$board ctl "$root" analog 0 0 >/dev/null
$board ctl "$root" analog ready on >/dev/null
expect_line "alarm 0x00000080"
stop_watch
$board stop "$root" >/dev/null
echo "panels: ok"
