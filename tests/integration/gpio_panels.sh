#!/bin/sh
# quernctl faceboard and door on the GPIO panels of the indoor monitors, the master station and
# the gsu4xx door stations, and quern-board driving their keys, hook switch, analog inputs and key
# queue and showing their outputs: RMU210, RMU660E, RMU340D, RMU280, CSU100A, GSU460C, GSU470B
# (hardware version 0), GSU725.
set -eu
build=$1 emulator=$2
board="$emulator $build/tools/quern-board"
ctl="$emulator $build/tools/quernctl"
work=$(mktemp -d "$build/gpio-panels-test.XXXXXX")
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
stop_watch() {
  kill -INT "$watcher"
  wait "$watcher" || fail "the watch ended with $?"
  watcher=
}
outputs_have() {
  $board ctl "$root" outputs | grep -qx "$1" || fail "outputs lack '$1': $($board ctl "$root" outputs)"
}
ctl_says() {
  got=$($board ctl "$root" "$@" 2>&1 | head -1)
  [ "$got" = "$expected" ] || fail "ctl $*: '$got', not '$expected'"
}

# RMU210: keys, the hook switch, alarms from the expander and the analog inputs; LEDs, the
# microphone and the alarm output.
$board --model RMU210 --root "$root" --daemon --quiet >/dev/null
expect_answer 'alarm inputs 8\nalarm outputs 0\n' q faceboard caps
q faceboard write 0x23 1 >/dev/null 2>&1 || fail "led 0x23"
outputs_have "led-0x23 1"
q faceboard write 0x202 1 >/dev/null 2>&1 || fail "microphone 1"
outputs_have "mic 1"
expected="microphone 1" ctl_says sound
q faceboard write 0x202 0 >/dev/null 2>&1 || fail "microphone 0"
expected="microphone 0" ctl_says sound
$board ctl "$root" cut /dev/dsp >/dev/null
[ "$(status faceboard write 0x23 0)" = 1 ] || fail "a write without the sound device"
$board ctl "$root" restore /dev/dsp >/dev/null
expected="1" ctl_says hook
start_watch
expect_line "hook 0x84 level 1"  # the level at start
expect_line "key 0xe8 released"  # each key once
expect_line "alarm 0x00000000"
$board ctl "$root" hook 0 >/dev/null
expect_line "hook 0x85 level 0"
$board ctl "$root" press key3 >/dev/null
expect_line "key 0x80 pressed"
$board ctl "$root" gpio set 107 1 >/dev/null  # expander bit 3
expect_line "alarm 0x00000001"
$board ctl "$root" analog 5 0x40 >/dev/null
expect_line "alarm 0x00000081"
stop_watch
$board stop "$root" >/dev/null

# RMU660E: six alarm inputs with expander bit 6; its microphone switch on lines 61 and 51.
$board --model RMU660E --root "$root" --daemon --quiet >/dev/null
$board ctl "$root" gpio set 110 1 >/dev/null
expect_answer 'alarm inputs 6\nalarm outputs 1\n' q faceboard caps
q faceboard write 0x202 1 >/dev/null 2>&1 || fail "microphone 2"
outputs_have "mic-61 0"
outputs_have "mic-51 1"
expected="microphone 2" ctl_says sound
$board stop "$root" >/dev/null

# RMU340D: the call button and the alarm output.
$board --model RMU340D --root "$root" --daemon --quiet >/dev/null
expect_answer 'alarm inputs 4\nalarm outputs 1\n' q faceboard caps
q faceboard write 0x25 1 >/dev/null 2>&1 || fail "led 0x25"
outputs_have "led-0x25 1"
[ "$(status faceboard write 0x202 1)" = 0 ] || fail "RMU340D refused an unknown code"
expected="quern-board: error: no hook switch on this board" ctl_says hook 1
start_watch
$board ctl "$root" press call >/dev/null
expect_line "button 0xe9 pressed"
stop_watch
$board stop "$root" >/dev/null

# RMU280: keys and the LED through the MCU, which answers the LED.
$board --model RMU280 --root "$root" --daemon --quiet >/dev/null
expect_answer 'alarm inputs 8\nalarm outputs 0\n' q faceboard caps
q faceboard write 0x25 1 >/dev/null 2>&1 || fail "RMU280 led"
outputs_have "led 0x01 1"
$board ctl "$root" mcu echo 11 off >/dev/null
[ "$(status faceboard write 0x25 0)" = 1 ] || fail "an LED the MCU does not answer"
start_watch
$board ctl "$root" press 0x34 >/dev/null
expect_line "key 0x81 pressed"
stop_watch
$board stop "$root" >/dev/null

# CSU100A: keys through the MCU, LEDs and the audio switch on GPIO lines.
$board --model CSU100A --root "$root" --daemon --quiet >/dev/null
expect_answer 'alarm inputs 8\nalarm outputs 0\n' q faceboard caps
q faceboard write 0x2e 1 >/dev/null 2>&1 || fail "led 0x2e"
outputs_have "led-0x2e 0"
q faceboard write 0x202 1 >/dev/null 2>&1 || fail "audio"
outputs_have "audio 1"
[ "$(status faceboard write 0x202 2)" = 1 ] || fail "audio state 2 accepted"
start_watch
$board ctl "$root" press 0x42 >/dev/null
expect_line "key 0x42 pressed"
stop_watch
$board stop "$root" >/dev/null
# GSU460C: the two-colour LED, the door, the debounced second button, the expander's alarm bits,
# a card.
$board --model GSU460C --root "$root" --daemon --quiet >/dev/null
expect_answer 'alarm inputs 8\nalarm outputs 0\n' q faceboard caps
q faceboard write 0x201 3 >/dev/null 2>&1 || fail "call LED 3"
outputs_have "call-led-54 1"
outputs_have "call-led-53 0"
[ "$(status faceboard write 0x21 1)" = 1 ] || fail "a touch-key light on GSU460C"
q door open 0 >/dev/null 2>&1 || fail "door open"
outputs_have "door open"
start_watch
expect_line "alarm 0x00000000"
expect_line "button 0xe9 released"
expect_line "key 0x83 released"
$board ctl "$root" press second >/dev/null
expect_line "key 0x83 pressed"
$board ctl "$root" gpio set 106 0 >/dev/null  # expander bit 2 low
expect_line "alarm 0x00000008"
$board ctl "$root" rfcard 0x12 0x34 0x56 0x78 >/dev/null
expect_line "card 12345678"
stop_watch
$board stop "$root" >/dev/null

# GSU470B of hardware version 0: the second key on the key device, the touch-key light.
$board --model GSU470B --hw-version 0 --root "$root" --daemon --quiet >/dev/null
q faceboard write 0x21 1 >/dev/null 2>&1 || fail "touch-key light"
expected="light on" ctl_says touchkey
start_watch
$board ctl "$root" input key 2 1 >/dev/null
expect_line "key 0x83 pressed"
stop_watch
$board stop "$root" >/dev/null

# GSU725: key events posted into its queue, the PWM backlight and LED.
$board --model GSU725 --root "$root" --daemon --quiet >/dev/null
q faceboard write 0x200 50 >/dev/null 2>&1 || fail "GSU725 backlight"
outputs_have "pwm 3 period 480 duty 240"
[ "$(status faceboard write 0x201 101)" = 1 ] || fail "LED 101 accepted"
start_watch
$board ctl "$root" vkey 0x84 1 >/dev/null
expect_line "hook 0x84 level 1"
$board ctl "$root" vkey 0x12 1 64 >/dev/null  # too short: dropped
$board ctl "$root" vkey 0x80 1 >/dev/null
expect_line "key 0x80 pressed"
grep -q "key 0x12" "$work/watch" && fail "a short message was reported"
expected="waiting 0" ctl_says vkey
stop_watch
$board stop "$root" >/dev/null
echo "gpio panels: ok"
