#!/bin/sh
# quernctl mcu against running virtual boards: the version and alarm-input requests, frames sent
# to the MCU, the MCU's messages watched as they arrive, the alarm panel's second MCU, and the
# exit statuses of a silent MCU, of bad arguments and of a board without an MCU.
set -eu
build=$1 emulator=$2
board="$emulator $build/tools/quern-board"
ctl="$emulator $build/tools/quernctl"
work=$(mktemp -d "$build/mcu-test.XXXXXX")
root=$work/root
trap '$board stop "$root" >/dev/null 2>&1 || true; $board stop "$work/door" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
mcu() { QUERN_ROOT=$root $ctl mcu "$@" 2>"$work/err"; }
status() { st=0; QUERN_ROOT=$1 $ctl mcu $2 >/dev/null 2>"$work/err" || st=$?; echo $st; }

$board --model QLM750A --root "$root" --daemon --quiet >/dev/null

$board ctl "$root" mcu version 1 2 3 40 >/dev/null
[ "$(mcu version)" = "1.2.3.40" ] || fail "version: $(cat "$work/err")"
$board ctl "$root" mcu alarm-inputs 6 >/dev/null
[ "$(mcu alarms)" = 6 ] || fail "alarms"
$board ctl "$root" mcu2 version 9 8 7 6 >/dev/null
[ "$(mcu --second version)" = "9.8.7.6" ] || fail "second version"

# A frame reaches the MCU whole; the link's dump goes to standard error.
$board ctl "$root" mcu clear >/dev/null
[ -z "$(mcu send 11 1 0x01)" ] || fail "send printed on standard output"
grep -q 'spi tx msg: .*0x5a 0x0b 0x02 0x01 0x01 0x69' "$work/err" || fail "no dump: $(cat "$work/err")"
[ "$($board ctl "$root" mcu frames 11)" = "type 11: 01 01" ] || fail "frame: $($board ctl "$root" mcu frames)"
[ "$($board ctl "$root" mcu leds)" = "led 1: 1" ] || fail "leds"

# Messages as they arrive, decoded; the card key is never shown.
QUERN_ROOT=$root $ctl mcu watch --count 5 --timeout 20 > "$work/watch" 2>/dev/null &
watcher=$!
# Its link is up once the MCU saw its version request.
for i in $(seq 1 400); do $board ctl "$root" mcu frames 12 | grep -q . && break; sleep 0.05; done
$board ctl "$root" mcu key 0x12 1 >/dev/null
$board ctl "$root" mcu reset short >/dev/null
$board ctl "$root" mcu adc 1 528 >/dev/null
$board ctl "$root" mcu frame 25 0 0xa1 0xb2 0xc3 >/dev/null
$board ctl "$root" mcu extend 3 0x41 0x42 >/dev/null
wait $watcher || fail "watch ended badly"
# Keys in the order pressed; the other kinds as they were polled.
[ "$(grep '^key' "$work/watch")" = "$(printf 'key 0x12 state 1\nkey 0xe9 state 1')" ] || fail "keys: $(cat "$work/watch")"
printf 'adc1 528\ncard-key 4 bytes\nkey 0x12 state 1\nkey 0xe9 state 1\nport3 41 42\n' > "$work/expected"
sort "$work/watch" | cmp "$work/expected" - || { sort "$work/watch" | diff "$work/expected" -; fail "watch"; }

# A silent MCU: 1 with the reason; usage errors: 2.
$board ctl "$root" mcu silent on >/dev/null
[ "$(status "$root" version)" = 1 ] || fail "silent version"
grep -q 'quernctl: mcu version: the MCU does not answer' "$work/err" || fail "message: $(cat "$work/err")"
[ "$(status "$root" alarms)" = 1 ] || fail "silent alarms"
for args in "send 256" "send 1 300" "send x" "watch --count -1" "--second alarms" "jump"; do
  [ "$(status "$root" "$args")" = 2 ] || fail "mcu $args gave $(status "$root" "$args")"
done

# A board without the MCU.
$board --model GSU310A --root "$work/door" --daemon --quiet >/dev/null
[ "$(status "$work/door" version)" = 1 ] || fail "no MCU"
grep -q 'quernctl: mcu: cannot start the MCU link (/dev/spi_mcu)' "$work/err" || fail "no MCU message: $(cat "$work/err")"
echo ok
