#!/bin/sh
# quernctl serial against running virtual boards: the port tables, port 0 on the UART's pty (an
# RS-485 line whose driver the board watches), the front-panel MCU's channels and the alarm
# panel's port 3 on its second MCU, and the exit statuses of refused settings and ports.
set -eu
build=$1 emulator=$2
board="$emulator $build/tools/quern-board"
ctl="$emulator $build/tools/quernctl"
work=$(mktemp -d "$build/serial-test.XXXXXX")
trap 'for b in rs485 rmu qlm; do $board stop "$work/$b" >/dev/null 2>&1 || true; done; rm -rf "$work"' EXIT
fail() { printf "FAIL: %s\n" "$*"; exit 1; }
. "$(dirname "$0")/answers.sh"

# ---- Port 0 on an RS-485 UART ----
root=$work/rs485
q() { QUERN_ROOT=$root $ctl "$@"; }
$board --model GSU470B --root "$root" --daemon --quiet >/dev/null
expect_answer 'port 0: rs485\n' q serial list
expect_json '{"ports":[{"port":0,"kind":0,"line":"rs485"}]}\n' q serial list --json
expect_answer 'port 0: 19200 7E2\n' q serial config 0 19200 --data 7 --parity even --stop 2
expect_json '{"port":0,"baud":9600,"data_bits":8,"parity":"odd","stop_bits":1}\n' q --json serial config 0 9600 --parity odd
[ "$($board ctl "$root" uart settings)" = "baud 115200 cooked 1 stop bit" ] || fail "the close did not restore the line: $($board ctl "$root" uart settings)"
expect_answer 'port 0: sent 5 bytes\n' q serial send 0 hello
[ "$($board ctl "$root" uart received)" = "68 65 6c 6c 6f" ] || fail "received: $($board ctl "$root" uart received)"
[ -z "$($board ctl "$root" uart lost)" ] || fail "bytes went out with the driver off: $($board ctl "$root" uart lost)"
[ "$($board ctl "$root" console)" = "console" ] || fail "the console's line was not given back"

# The far end answers while quernctl waits; the console's line is the application's meanwhile.
q serial recv 0 5 --timeout 20000 >"$work/recv" 2>/dev/null &
reader=$!
for _ in $(seq 1 400); do $board ctl "$root" console | grep -q application && break; sleep 0.05; done
$board ctl "$root" uart text hi yo >/dev/null
wait $reader || fail "recv ended badly"
printf 'port 0: received 5 of 5 bytes\nhex: 68 69 20 79 6f\ntext: hi yo\n' | cmp -s - "$work/recv" || fail "recv: $(cat "$work/recv")"
# Silence: what came, 0 bytes here.
expect_answer 'port 0: received 0 of 4 bytes\n' q serial recv 0 4 --timeout 600
q serial recv 0 3 --timeout 20000 --json >"$work/recv" 2>/dev/null &
reader=$!
for _ in $(seq 1 400); do $board ctl "$root" console | grep -q application && break; sleep 0.05; done
$board ctl "$root" uart send 0x41 0x00 0x7e >/dev/null
wait $reader || fail "recv --json ended badly"
json_lines <"$work/recv" && [ "$(cat "$work/recv")" = '{"port":0,"received":3,"bytes":[65,0,126],"text":"A.~"}' ] ||
  fail "recv --json: $(cat "$work/recv")"
expect_json '{"port":0,"received":0,"bytes":[],"text":""}\n' q serial recv 0 2 --timeout 300 --json

# Purges: each kind the port's driver takes, in text and in JSON.
for what in input output stop-output send-stop; do
  expect_answer "port 0: $what purged\n" q serial purge 0 $what
done
expect_answer 'port 0: input purged\n' q serial purge 0
expect_json '{"port":0,"purged":"output"}\n' q --json serial purge 0 output
st=0; q serial purge 0 everything >/dev/null 2>&1 || st=$?
[ $st = 2 ] || fail "an unknown purge gave $st"

st=0; q serial config 0 1234 >/dev/null 2>"$work/err" || st=$?
[ $st = 1 ] && grep -q "does not take 1234 baud" "$work/err" || fail "a refused baud rate gave $st: $(cat "$work/err")"
st=0; q serial send 1 x >/dev/null 2>"$work/err" || st=$?
[ $st = 1 ] && grep -q "there is no port 1" "$work/err" || fail "port 1 of a one-port product gave $st"
st=0; q serial recv 0 0 >/dev/null 2>&1 || st=$?
[ $st = 2 ] || fail "a count of 0 gave $st"

# ---- The front-panel MCU's channels ----
root=$work/rmu
$board --model RMU215 --root "$root" --daemon --quiet >/dev/null
expect_answer 'port 0: rs232\nport 1: rs232\nport 2: rs485\n' q serial list
expect_answer 'port 2: 9600 8N1\n' q serial config 2 9600
[ "$($board ctl "$root" mcu serial)" = "port 2: 06 03 00 00 00 01" ] || fail "MCU settings: $($board ctl "$root" mcu serial)"
expect_answer 'port 1: sent 3 bytes\n' q serial send 1 --hex 1 2 0xff
$board ctl "$root" mcu frames 5 | grep -qx "type 5: 01 02 ff" || fail "CAN frame: $($board ctl "$root" mcu frames 5)"
$board ctl "$root" mcu clear >/dev/null
q serial recv 2 4 --timeout 20000 >"$work/recv" 2>/dev/null &
reader=$!
for _ in $(seq 1 400); do $board ctl "$root" mcu frames 12 | grep -q . && break; sleep 0.05; done
$board ctl "$root" mcu uart 0x41 0x42 0x00 0x43 >/dev/null
wait $reader || fail "recv ended badly"
printf 'port 2: received 4 of 4 bytes\nhex: 41 42 00 43\ntext: AB.C\n' | cmp -s - "$work/recv" || fail "recv: $(cat "$work/recv")"
for what in input output; do
  expect_answer "port 2: $what purged\n" q serial purge 2 $what
done
expect_refusal 1 'quernctl: serial: there is no port 6 on this product' q serial purge 6

# ---- The alarm panel's port 3 on its second MCU ----
root=$work/qlm
$board --model QLM750A --root "$root" --daemon --quiet >/dev/null
expect_answer 'port 0: rs232\nport 1: rs232\nport 2: rs485\nport 3: extension\n' q serial list
expect_json '{"port":3,"sent":2}\n' q --json serial send 3 ok
$board ctl "$root" mcu2 frames 19 | grep -qx "type 19: 03 6f 6b" || fail "second MCU: $($board ctl "$root" mcu2 frames)"
[ -z "$($board ctl "$root" mcu frames 19)" ] || fail "port 3 went to the first MCU"
echo "serial: ok"
