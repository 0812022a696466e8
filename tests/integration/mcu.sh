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
fail() { printf "FAIL: %s\n" "$*"; exit 1; }
. "$(dirname "$0")/answers.sh"
q() { QUERN_ROOT=$root $ctl "$@"; }
mcu() { QUERN_ROOT=$root $ctl mcu "$@" 2>"$work/err"; }
status() { st=0; QUERN_ROOT=$1 $ctl mcu $2 >/dev/null 2>"$work/err" || st=$?; echo $st; }

$board --model QLM750A --root "$root" --daemon --quiet >/dev/null

$board ctl "$root" mcu version 1 2 3 40 >/dev/null
expect_answer '1.2.3.40\n' q mcu version
expect_json '{"version":"1.2.3.40","value":16909096}\n' q mcu version --json
$board ctl "$root" mcu alarm-inputs 6 >/dev/null
expect_answer '6\n' q mcu alarms
expect_json '{"alarm_inputs":6}\n' q --json mcu alarms
$board ctl "$root" mcu2 version 9 8 7 6 >/dev/null
expect_answer '9.8.7.6\n' q mcu --second version

# A frame reaches the MCU whole; the link's dump goes to standard error.
$board ctl "$root" mcu clear >/dev/null
[ -z "$(mcu send 11 1 0x01)" ] || fail "send printed on standard output"
grep -q 'spi tx msg: .*0x5a 0x0b 0x02 0x01 0x01 0x69' "$work/err" || fail "no dump: $(cat "$work/err")"
[ "$($board ctl "$root" mcu frames 11)" = "type 11: 01 01" ] || fail "frame: $($board ctl "$root" mcu frames)"
[ "$($board ctl "$root" mcu leds)" = "led 1: 1" ] || fail "leds"
expect_json '{"leds":[{"led":1,"state":1}]}\n' $board ctl "$root" --json mcu leds
expect_json '{"frames":[{"type":11,"payload":"01 01"}]}\n' $board ctl "$root" --json mcu frames 11

# Messages as they arrive, decoded; the card key is never shown.
QUERN_ROOT=$root $ctl mcu watch --count 5 --timeout 20000 > "$work/watch" 2>/dev/null &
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
cut -d' ' -f2- "$work/watch" > "$work/events"
[ "$(grep '^key' "$work/events")" = "$(printf 'key 0x12 state 1\nkey 0xe9 state 1')" ] || fail "keys: $(cat "$work/watch")"
printf 'adc1 528\ncard-key 4 bytes\nkey 0x12 state 1\nkey 0xe9 state 1\nport3 41 42\n' > "$work/expected"
sort "$work/events" | cmp "$work/expected" - || { sort "$work/events" | diff "$work/expected" -; fail "watch"; }
cut -d' ' -f1 "$work/watch" | sort -c -n || fail "time stamps out of order: $(cat "$work/watch")"

# Messages one after the other come out in that order, in JSON lines; a watch ends at its count
# or its timeout.
$board ctl "$root" mcu clear >/dev/null
QUERN_ROOT=$root $ctl mcu watch --json --count 3 --timeout 20000 > "$work/watch" 2>/dev/null &
watcher=$!
for i in $(seq 1 400); do $board ctl "$root" mcu frames 12 | grep -q . && break; sleep 0.05; done
$board ctl "$root" mcu adc 0 7 >/dev/null
for _ in $(seq 200); do [ -s "$work/watch" ] && break; sleep 0.1; done
$board ctl "$root" mcu extend 3 0x43 >/dev/null
for _ in $(seq 200); do [ "$(wc -l < "$work/watch")" -ge 2 ] && break; sleep 0.1; done
$board ctl "$root" mcu key 0x13 1 >/dev/null
wait $watcher || fail "the JSON watch ended badly"
json_lines < "$work/watch" || fail "watch --json: $(cat "$work/watch")"
[ "$(sed 's/,"time_ms":[0-9]*}$/}/' "$work/watch")" = '{"event":"adc","channel":0,"value":7}
{"event":"port3","bytes":[67]}
{"event":"key","code":19,"state":1}' ] || fail "watch --json: $(cat "$work/watch")"
st=0; QUERN_ROOT=$root $ctl mcu watch --timeout 200 >"$work/watch" 2>/dev/null || st=$?
[ $st = 0 ] && [ ! -s "$work/watch" ] || fail "a watch with nothing to see gave $st: $(cat "$work/watch")"

# A silent MCU: 1 with the reason; usage errors: 2.
$board ctl "$root" fault /dev/spi_mcu silent >/dev/null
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
