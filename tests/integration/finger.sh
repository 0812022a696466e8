#!/bin/sh
# quernctl finger against a running GSU900A: enrol a finger, identify it, read its template into
# a file of mode 0600 and write it back under another index, delete; a board without a module;
# the templates in no answer, no library line and not in the board's transcript.
set -eu
build=$1 emulator=$2
board="$emulator $build/tools/quern-board"
ctl="$emulator $build/tools/quernctl"
work=$(mktemp -d "$build/finger-test.XXXXXX")
root=$work/root
trap '$board stop "$root" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
fail() { printf "FAIL: %s\n" "$*"; exit 1; }
. "$(dirname "$0")/answers.sh"
q() { QUERN_ROOT=$root $ctl "$@" 2>>"$work/lines"; }
# quernctl with its standard error its own, for the checks of a refusal's reason.
qe() { QUERN_ROOT=$root $ctl "$@"; }
b() { $board ctl "$root" "$@"; }

$board --model GSU900A --root "$root" --daemon --quiet >/dev/null
expect_answer 'capacity 200\nsize 200\n' q finger info
b finger capacity 50
expect_json '{"capacity":50,"size":50}\n' q --json finger info

# Enrolment takes the finger on the sensor three times and stores it under the first free index.
b finger enroll 0 9
b finger place 4
expect_answer 'enrolled as index 1\n' q finger enroll
b finger status | grep -q "2 of 50 templates at 0 (finger 9) 1 (finger 4)" || fail "status: $(b finger status)"
expect_answer 'finger on the sensor\n' q finger detect
b finger lift
expect_json '{"finger":false}\n' q --json finger detect
# The same finger again is refused.
b finger place 4
st=0; q finger enroll --samples 2 >/dev/null || st=$?
[ $st = 1 ] || fail "a finger stored twice gave $st"
b finger lift

# Identify: the module recognises the finger put on once the wait began (its status change).
b mcu clear
q finger identify --timeout 20 >"$work/identified" &
waiter=$!
for i in $(seq 1 200); do
  b mcu frames 64 | grep -q "type 64: 80 02 aa aa" && break
  sleep 0.1
done
b finger place 9
wait $waiter || fail "identify: $(tail -3 "$work/lines")"
[ "$(cat "$work/identified")" = "recognised index 0" ] || fail "identified: $(cat "$work/identified")"
b finger lift
# A module that stays silent: identify gives up at its own time limit.
b finger fault silent
st=0; q finger identify --timeout 1 >/dev/null || st=$?
[ $st = 1 ] || fail "identify of a silent module gave $st"
b finger fault none

# Export to a 0600 file; import under another index; the bytes stay the module's.
umask 022
expect_answer "template 1: 810 bytes to $work/t1\n" q finger export 1 "$work/t1"
[ "$(stat -c %a "$work/t1")" = 600 ] || fail "mode $(stat -c %a "$work/t1")"
[ "$(stat -c %s "$work/t1")" = 810 ] || fail "size $(stat -c %s "$work/t1")"
expect_answer 'template stored as index 7\n' q finger import "$work/t1" --index 7
b finger status | grep -q " 7 (finger 4)" || fail "imported: $(b finger status)"
expect_json '{"index":2}\n' q --json finger import "$work/t1"
head -c 900 /dev/zero >"$work/big"
st=0; q finger import "$work/big" >/dev/null || st=$?
[ $st = 1 ] || fail "a 900-byte template gave $st"
# In JSON too a refusal is no answer, only the reason on standard error.
expect_refusal 1 "quernctl: finger: $work/big holds more than 810 bytes; a template has 1 to 810" \
  qe --json finger import "$work/big"
expect_json "{\"index\":1,\"length\":810,\"file\":\"$work/t1j\"}\n" q --json finger export 1 "$work/t1j"
cmp "$work/t1" "$work/t1j" || fail "the exports differ"
st=0; q finger export 30 "$work/t30" >/dev/null || st=$?
[ $st = 1 ] || fail "an empty index gave $st"
[ ! -e "$work/t30" ] || fail "an empty index left a file"
st=0; q finger image "$work/img" >/dev/null || st=$?
[ $st = 1 ] || fail "image on the module behind the MCU gave $st"

expect_answer 'template 7 deleted\n' q finger delete 7
expect_json '{"index":2,"deleted":true}\n' q --json finger delete 2
b finger status | grep -q "2 of 50 templates at 0 (finger 9) 1 (finger 4);" || fail "after delete 2: $(b finger status)"
expect_json '{"all":true,"deleted":true}\n' q --json finger delete --all
b finger status | grep -q "0 of 50 templates" || fail "after delete: $(b finger status)"
expect_answer 'every template deleted\n' q finger delete --all
b finger status | grep -q "0 of 50 templates" || fail "after delete: $(b finger status)"
st=0; q finger delete >/dev/null 2>&1 || st=$?
[ $st = 2 ] || fail "delete without an index gave $st"

# No four bytes of the template in a line of the library, nor in the MCU's lines of the
# transcript.
od -An -v -tx1 "$work/t1" | tr -s ' \n' ' ' >"$work/t1.hex"
b transcript | grep "spi_mcu " >"$work/transcript"
python3 - "$work/t1.hex" "$work/lines" "$work/transcript" <<'PY' || fail "template bytes in a line"
import sys
t = open(sys.argv[1]).read().split()
lines = open(sys.argv[2], errors="replace").read()
board = open(sys.argv[3], errors="replace").read()
for i in range(len(t) - 3):
    w = t[i:i + 4]
    if " ".join("0x" + x for x in w) in lines or " ".join(w) in board:
        sys.exit("bytes %d: %s" % (i, " ".join(w)))
PY

# A board without a module.
$board stop "$root" >/dev/null
$board --model GSU480B --root "$root" --daemon --quiet >/dev/null
st=0; q finger info >/dev/null || st=$?
[ $st = 1 ] || fail "GSU480B gave $st"
echo "finger: ok"
