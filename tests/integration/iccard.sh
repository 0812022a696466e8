#!/bin/sh
# quernctl iccard against a running virtual board: the key from standard input or a file reaches
# the MCU and shows nowhere but by its length; the settings and the status frames; refused keys.
set -eu
build=$1 emulator=$2
board="$emulator $build/tools/quern-board"
ctl="$emulator $build/tools/quernctl"
work=$(mktemp -d "$build/iccard-test.XXXXXX")
root=$work/root
trap '$board stop "$root" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
fail() { printf "FAIL: %s\n" "$*"; exit 1; }
. "$(dirname "$0")/answers.sh"
q() { QUERN_ROOT=$root $ctl "$@"; }

$board --model RMU215 --root "$root" --daemon --quiet >/dev/null
[ "$($board ctl "$root" mcu card-key)" = "none" ] || fail "a key before any was sent"
printf 'a1b2c3d4e5f6\n' | q iccard key 1 >"$work/answer" 2>"$work/err" || fail "key from standard input: $(cat "$work/err")"
[ "$(cat "$work/answer")" = "key of type 1 sent, 6 bytes" ] || fail "answer: $(cat "$work/answer")"
[ "$($board ctl "$root" mcu card-key)" = "key type 1, 6 bytes" ] || fail "the MCU's key: $($board ctl "$root" mcu card-key)"
printf '0x11 0x22 0x33 0x44 0x55 0x66 0x77\n' > "$work/key"
expect_json '{"type":2,"length":7}\n' q --json iccard key 2 --file "$work/key"
# Neither the library's lines, nor the answers, nor the board's transcript show a key byte.
# The MCU's lines of the transcript (other devices' bytes may hold the same values).
$board ctl "$root" transcript | grep "spi_mcu " > "$work/transcript"
grep -q "card-key" "$work/transcript" || fail "no card-key frame in the transcript"
for secret in a1 b2 c3 d4 e5 f6; do
  grep -qi "0x$secret" "$work/err" && fail "the library showed the key: $(cat "$work/err")"
  grep -q " $secret" "$work/transcript" && fail "the transcript showed the key: $(grep " $secret" "$work/transcript" | cut -c1-200)"
done
for secret in 11 22 33 44 55 66 77; do
  grep -q " $secret" "$work/transcript" && fail "the transcript showed the file's key: $(grep " $secret" "$work/transcript" | cut -c1-200)"
done

expect_answer 'secret-enable settings sent, 2 bytes\n' q iccard enable 5 6
$board ctl "$root" mcu frames 34 | grep -qx "type 34: 01 05 06" || fail "settings: $($board ctl "$root" mcu frames 34)"
expect_answer 'card reader status 3 sent\n' q iccard status 3
$board ctl "$root" mcu frames 128 | grep -qx "type 128: 0e 03" || fail "status: $($board ctl "$root" mcu frames 128)"
$board ctl "$root" mcu clear >/dev/null
expect_json '{"settings_length":3}\n' q --json iccard enable 7 8 9
[ "$($board ctl "$root" mcu frames 34)" = "type 34: 01 07 08 09" ] || fail "settings: $($board ctl "$root" mcu frames 34)"
expect_json '{"status":4}\n' q iccard status 4 --json
[ "$($board ctl "$root" mcu frames 128)" = "type 128: 0e 04" ] || fail "status: $($board ctl "$root" mcu frames 128)"

# Refused keys: not hex, too short, too long; the key is never an argument.
for key in "zz" "a1b2c3" "$(printf '%0126d' 0)"; do
  st=0; printf '%s\n' "$key" | q iccard key 0 >/dev/null 2>"$work/err" || st=$?
  [ $st = 1 ] || fail "key '$key' gave $st"
  grep -q "$key" "$work/err" && fail "the refusal showed the key"
done
st=0; q iccard key 1 a1b2c3d4e5f6 >/dev/null 2>&1 || st=$?
[ $st = 2 ] || fail "a key on the command line gave $st"
echo "iccard: ok"
