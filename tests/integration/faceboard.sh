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
fail() { printf "FAIL: %s\n" "$*"; exit 1; }
. "$(dirname "$0")/answers.sh"
q() { QUERN_ROOT=$root $ctl "$@"; }
status() { st=0; q "$@" >"$work/out" 2>"$work/err" || st=$?; echo $st; }
# Waits (up to 20 s) until the watch printed a line (after its time stamp).
expect_line() {
  for _ in $(seq 200); do
    grep -qx "[0-9]*\.[0-9][0-9][0-9] $1" "$work/watch" && return 0
    sleep 0.1
  done
  fail "the watch did not print '$1': $(cat "$work/watch")"
}

# A variant-0 door station: eight inputs, the backlight on a GPIO line.
$board --model GSU310A --root "$root" --daemon --quiet >/dev/null
expect_answer 'alarm inputs 8\nalarm outputs 0\n' q faceboard caps
expect_json '{"alarm_inputs":8,"alarm_outputs":0}\n' q faceboard caps --json
expect_answer '' q faceboard write 0x200 1
[ "$($board ctl "$root" gpio get 70)" = 1 ] || fail "GPIO 70 after the backlight write"
expect_answer '' q door open 0
[ "$($board ctl "$root" gpio get 57)" = 1 ] || fail "GPIO 57 after door open"
expect_answer '' q door close 0
[ "$($board ctl "$root" gpio get 57)" = 0 ] || fail "GPIO 57 after door close"
expect_answer '' q faceboard write 0x24 1
# The I2C expander's outputs, driven line by line.
expect_answer '' q gpio expander-set 3 1
expect_answer '' q --json gpio expander-set 5 1
[ "$($board ctl "$root" expander outputs)" = 0x28 ] || fail "expander outputs: $($board ctl "$root" expander outputs)"
expect_answer '' q gpio expander-set 3 0
[ "$($board ctl "$root" expander outputs)" = 0x20 ] || fail "expander output 3 cleared: $($board ctl "$root" expander outputs)"
expect_refusal 2 'quernctl: LINE: Value 8 not in range 0 to 7' q gpio expander-set 8 1
[ "$($board ctl "$root" door-mcu leds)" = "0x24 1" ] || fail "the MCU's LED after 0x24"
expect_json '{"leds":[{"code":36,"state":1}]}\n' $board ctl "$root" --json door-mcu leds
expect_json '{"door":"closed","alarm_output":0,"backlight":1,"leds":[{"code":36,"state":1}],"pwm":[]}\n' \
  $board ctl "$root" --json outputs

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
[ "$(cut -d' ' -f2- "$work/watch")" = "key 0x35 pressed
alarm 0x00000081
card deadbeef
button 0xe9 pressed" ] || fail "the watch's lines, in order: $(cat "$work/watch")"
# Time stamps in milliseconds since the watch began, never going back.
cut -d' ' -f1 "$work/watch" | sort -c -n || fail "time stamps out of order: $(cat "$work/watch")"

# A watch that ends after COUNT events, or after its timeout, in JSON lines.
$board ctl "$root" gpio set 52 1 >/dev/null
QUERN_ROOT=$root $ctl faceboard watch --json --count 2 --timeout 20000 >"$work/watch" 2>"$work/watch.err" &
watcher=$!
for _ in $(seq 200); do grep -q watching "$work/watch.err" && break; sleep 0.1; done
$board ctl "$root" door-mcu key 0x36 1 >/dev/null
for _ in $(seq 200); do [ -s "$work/watch" ] && break; sleep 0.1; done
$board ctl "$root" door-mcu card 0102abcd >/dev/null
wait "$watcher" || fail "the counted watch ended with $?"
watcher=
json_lines <"$work/watch" || fail "watch --json: $(cat "$work/watch")"
[ "$(sed 's/,"time_ms":[0-9]*}$/}/' "$work/watch")" = '{"event":"key","code":54,"pressed":true}
{"event":"card","number":"0102abcd"}' ] || fail "watch --json: $(cat "$work/watch")"
st=0; QUERN_ROOT=$root $ctl faceboard watch --timeout 200 >"$work/watch" 2>/dev/null || st=$?
[ $st = 0 ] && [ ! -s "$work/watch" ] || fail "a watch with nothing to see gave $st: $(cat "$work/watch")"
$board stop "$root" >/dev/null

# A variant-1 door station: ten inputs, an alarm output, a PWM backlight.
$board --model GSU310B --root "$root" --daemon --quiet >/dev/null
expect_answer 'alarm inputs 10\nalarm outputs 1\n' q faceboard caps
q faceboard write 0x200 50 >/dev/null 2>&1 || fail "backlight 50"
[ "$($board ctl "$root" pwm 3)" = "period 480 duty 240" ] || fail "PWM after backlight 50: $($board ctl "$root" pwm 3)"
expect_json '{"channel":3,"period":480,"duty":240}\n' $board ctl "$root" --json pwm 3
expect_json '{"channel":2,"period":null,"duty":null}\n' $board ctl "$root" --json pwm 2
expect_json '{"door":"closed","alarm_output":0,"backlight":0,"leds":[],"pwm":[{"channel":3,"period":480,"duty":240}]}\n' \
  $board ctl "$root" --json outputs
# The key light as the video process's shared memory holds it (word 3), stored there by a writer
# that has the segment attached.
expect_json '{"backlight":0}\n' $board ctl "$root" --json video backlight
python3 -c '
import ctypes, sys
libc = ctypes.CDLL(None)
libc.shmat.restype = ctypes.c_void_p
seg = libc.shmget(libc.ftok(sys.argv[1].encode(), 3), ctypes.c_size_t(0), 0)
addr = libc.shmat(seg, None, 0) if seg >= 0 else None
if addr in (None, ctypes.c_void_p(-1).value): sys.exit("no video segment")
ctypes.c_uint32.from_address(addr + 12).value = 1
' "$root/tmp/video2fvideo" || fail "the video segment"
expect_json '{"backlight":1}\n' $board ctl "$root" --json video backlight
[ "$(status faceboard write 0x200 101)" = 1 ] || fail "backlight 101 accepted"
grep -q 'quernctl: the face board refused output 0x200 state 101' "$work/err" || fail "message: $(cat "$work/err")"
$board ctl "$root" cut /dev/misc/gpio >/dev/null
[ "$(status door open 1)" = 1 ] || fail "door open without GPIO"
$board stop "$root" >/dev/null

# A product whose face board the library does not drive yet.
$board --model LGC-C06 --root "$root" --daemon --quiet >/dev/null
[ "$(status faceboard caps)" = 1 ] || fail "caps on the legacy identity"
grep -q 'quernctl: this product has no face board the library can drive' "$work/err" || fail "message: $(cat "$work/err")"
echo "faceboard: ok"
