#!/bin/sh
# quernctl faceboard on the GPIO panels of the indoor monitors and the master station, and
# quern-board driving their keys, hook switch and analog inputs and showing their outputs and
# microphone: RMU210, RMU660E, RMU340D, RMU280, CSU100A.
set -eu
build=$1 emulator=$2
board="$emulator $build/tools/quern-board"
ctl="$emulator $build/tools/quernctl"
work=$(mktemp -d "$build/monitors-test.XXXXXX")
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
echo "monitors: ok"
