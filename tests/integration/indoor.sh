#!/bin/sh
# quernctl faceboard and door on the twelve boards of the indoor-monitor family, with quern-board
# driving their inputs and showing their outputs: each watch reads keys, alarms and cards on
# threads of their own.
set -eu
build=$1 emulator=$2
board="$emulator $build/tools/quern-board"
ctl="$emulator $build/tools/quernctl"
work=$(mktemp -d "$build/indoor-test.XXXXXX")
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
ctl_board() { $board ctl "$root" "$@" >/dev/null || fail "ctl $*"; }
expect_line() {
  for _ in $(seq 200); do
    grep -qx "[0-9]*\.[0-9][0-9][0-9] $1" "$work/watch" && return 0
    sleep 0.1
  done
  fail "the watch did not print '$1': $(cat "$work/watch")"
}
start_watch() {
  QUERN_ROOT=$root $ctl faceboard watch "$@" >"$work/watch" 2>"$work/watch.err" &
  watcher=$!
  started=$(date +%s)
  until grep -q watching "$work/watch.err"; do
    kill -0 "$watcher" 2>/dev/null || fail "the watch ($*) ended: $(cat "$work/watch.err")"
    [ $(($(date +%s) - started)) -lt 60 ] || fail "the watch ($*) did not start in 60 s: $(cat "$work/watch.err")"
    sleep 0.1
  done
}
stop_watch() {
  kill -INT "$watcher"
  wait "$watcher" || fail "the watch ended with $?"
  watcher=
}
outputs_have() {
  $board ctl "$root" outputs | grep -qx "$1" || fail "outputs lack '$1': $($board ctl "$root" outputs)"
}
up() { $board --model "$@" --root "$root" --daemon --quiet >/dev/null; }
down() { $board stop "$root" >/dev/null; }

$board --list-models | grep -qx "GSU740D	family rmu215	hardware versions 0	devices mcu pwm video rfcard	buttons call second" ||
  fail "--list-models: $($board --list-models | grep GSU740D)"
$board --list-models | grep -qx "RMU215	family rmu215	hardware versions 0 12	devices mcu	buttons key0 key1 key2 key3 key4" ||
  fail "--list-models: $($board --list-models | grep RMU215)"

# RMU215 and its kin: MCU keys, five GPIO keys, MCU alarms and LEDs, the alarm output.
for model in RMU215 RMU265 ZGW500A RMU216; do
  up "$model"
  expect_answer 'alarm inputs 8\nalarm outputs 1\n' q faceboard caps
  start_watch
  expect_line "key 0x81 released"  # the GPIO keys at rest, reported once
  ctl_board press key2
  expect_line "key 0x80 pressed"
  ctl_board mcu key 0x31 1
  expect_line "key 0x12 pressed"
  ctl_board mcu key 0x39 1  # no key of the table: dropped
  ctl_board mcu reset short
  expect_line "button 0xe9 pressed"
  ctl_board mcu alarm 3
  expect_line "alarm 0x00000003"
  stop_watch
  grep -q "key code 0x39 is invalid" "$work/watch.err" || fail "$model: the dropped key"
  expect_answer '' q faceboard write 0x25 1
  outputs_have "led 1"
  outputs_have "led 0x25 1"
  expect_answer '' q faceboard alarm-out 1
  outputs_have "alarm-output 0x0001"
  [ "$(status faceboard alarm-out 2)" = 1 ] || fail "$model: alarm output 2 taken"
  [ "$(status door open 0)" = 1 ] || fail "$model: a door"
  down
done
# Hardware version 12 (bits 2 and 3): no alarm output.
up RMU215 --hw-version 12
expect_answer 'alarm inputs 8\nalarm outputs 0\n' q faceboard caps
down

# RMU270W: keys of the input device "i2ckey".
up RMU270W
start_watch
ctl_board input key 2 1
expect_line "key 0x12 pressed"
ctl_board input key 6 0
expect_line "key 0x81 released"
ctl_board mcu alarm 0x10
expect_line "alarm 0x00000010"
stop_watch
down

# The access terminals: raw keys, alarm lines, cards with their reader nibbles, the lock.
for model in TBC610D TAC620A; do
  up "$model"
  start_watch
  ctl_board mcu key 0x35 1
  expect_line "key 0x35 pressed"
  ctl_board gpio set 105 0  # the expander word's bit 1 low
  expect_line "alarm 0x00000008"
  ctl_board gpio set 51 0
  expect_line "alarm 0x00000108"
  ctl_board mcu alarm 1
  expect_line "alarm 0x00000308"
  ctl_board mcu card 0x21 0x12 0x34 0x56 0x78
  expect_line "card 12345678"
  stop_watch
  expect_answer '' q door open 0
  outputs_have "door open"
  expect_answer '' q faceboard alarm-out 1
  outputs_have "alarm-output-1 1"
  outputs_have "alarm-output-2 1"
  down
done

# QLM750A: its keypad table, the button on line 52, LEDs on lines, the second MCU, the module
# power and the MCU's analog readings.
up QLM750A
start_watch
ctl_board mcu key 22 1
expect_line "key 0xfa pressed"
ctl_board press call
expect_line "button 0xe9 pressed"
ctl_board gpio set 105 1  # the expander word's bit 1 high
expect_line "alarm 0x00000002"
ctl_board mcu card 7 0xab
expect_line "card AB"
stop_watch
expect_answer '' q faceboard write 0x22 1
outputs_have "led2 0"
expect_answer '' q faceboard write 0x204 2
outputs_have "select-1 1"
outputs_have "select-2 0"
expect_answer '' q faceboard power-module
$board ctl "$root" mcu frames 13 | grep -qx "type 13: 04" || fail "module power: $($board ctl "$root" mcu frames 13)"
QUERN_ROOT=$root $ctl faceboard analog 1 --timeout 10000 >"$work/analog" 2>"$work/analog.err" &
reader=$!
for _ in $(seq 100); do
  kill -0 "$reader" 2>/dev/null || break
  $board ctl "$root" mcu adc 1 291 >/dev/null 2>&1 || true
  sleep 0.1
done
wait "$reader" || fail "QLM750A: analog: $(cat "$work/analog.err")"
[ "$(cat "$work/analog")" = "analog 1 291" ] || fail "analog: $(cat "$work/analog")"
down
up RMU215
[ "$(status faceboard analog 0)" = 1 ] || fail "analog inputs on RMU215"
grep -q "this face board has no analog inputs" "$work/err" || fail "the reason: $(cat "$work/err")"
down

# GSU740D: buttons, the radio-card reader, infrared presence, the PWM backlight and latch.
up GSU740D
start_watch
ctl_board press second
expect_line "key 0x83 pressed"
ctl_board rfcard 0xde 0xad 0xbe 0xef
expect_line "card deadbeef"
ctl_board rfcard 1 2 3 4 5 6 7 8 9 10
expect_line "card 0102030405060708090a"
ctl_board gpio set 59 0  # someone in front of the receiver
expect_line "alarm 0x00000080"
stop_watch
[ "$($board ctl "$root" pwm 1)" = "period 631 duty 0" ] || fail "infrared emitter: $($board ctl "$root" pwm 1)"
expect_answer '' q faceboard write 0x200 50
outputs_have "pwm 3 period 480 duty 240"
outputs_have "latch-66 1"
expect_answer '' q door open 0
outputs_have "door open"
down

# RMU660D, RMU670D and RMU275: touch keys, which the panel's reads (through tslib) queue.
for model in RMU660D RMU670D RMU275; do
  up "$model"
  start_watch --touch
  ctl_board touch key 49 down  # key '3'
  if [ "$model" = RMU275 ]; then code=0x12; else code=0x82; fi
  expect_line "key $code pressed"
  ctl_board touch key 49 up
  expect_line "key $code released"
  stop_watch
  down
done
# RMU275: the analog alarm inputs and the alarm output on line 109.
up RMU275
expect_answer 'alarm inputs 6\nalarm outputs 1\n' q faceboard caps
start_watch
expect_line "alarm 0x0000003f"
ctl_board analog 4 0
expect_line "alarm 0x0000002f"
stop_watch
expect_answer '' q faceboard alarm-out 1
outputs_have "alarm-output 1"
expect_answer '' q faceboard write 0x201 1
outputs_have "call-led 1"
down
echo "indoor: ok"
