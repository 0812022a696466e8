#!/bin/sh
# quernctl cmos against a running virtual board: the bytes as the board holds them, exit statuses
# of bad arguments and of a missing device, and the bytes kept across a restart of the board.
set -eu
build=$1 emulator=$2
board="$emulator $build/tools/quern-board"
ctl="$emulator $build/tools/quernctl"
work=$(mktemp -d "$build/cmos-test.XXXXXX")
root=$work/root
trap '$board stop "$root" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
fail() { printf "FAIL: %s\n" "$*"; exit 1; }
. "$(dirname "$0")/answers.sh"
q() { QUERN_ROOT=$root $ctl "$@"; }
dump() { QUERN_ROOT=$root $ctl cmos read "$@" 2>/dev/null; }
status() { st=0; QUERN_ROOT=$root $ctl cmos "$@" >/dev/null 2>"$work/err" || st=$?; echo $st; }

$board --model GSU310A --root "$root" --daemon --quiet >/dev/null

# Standard output carries the answer alone: nothing for a write, the dump for a read.
expect_answer '' q cmos write 0x28 1 2 0x33 255
[ "$($board ctl "$root" cmos get 40 4)" = "01 02 33 ff" ] || fail "the board holds what was written"
expect_json '{"offset":40,"bytes":[1,2,51,255]}\n' $board ctl "$root" --json cmos get 40 4
expect_answer '0x28: 01 02 33 ff\n' q cmos read 40 4
expect_json '{"offset":40,"bytes":[1,2,51,255]}\n' q cmos read 40 4 --json
expect_json '{"offset":40,"bytes":[1,2,51,255]}\n' q --json cmos read 40 4

# More than one transfer each way (127 bytes a write, 64 a read), 16 bytes a dump line.
values=$(for i in $(seq 100 299); do printf '%d ' $((i % 256)); done)
# shellcheck disable=SC2086
QUERN_ROOT=$root $ctl cmos write 0 $values >/dev/null
[ "$($board ctl "$root" cmos get 126 3)" = "e2 e3 e4" ] || fail "across the write's two transfers"
expect_answer '0x3e: a2 a3 a4 a5 a6 a7 a8 a9 aa ab ac ad ae af b0 b1\n0x4e: b2 b3 b4 b5\n' q cmos read 0x3e 20
[ "$(dump 0 256 | wc -l)" = 16 ] || fail "a whole dump"

# Usage errors: 2, and the device is not touched.
before=$($board ctl "$root" cmos get 0 256)
for args in "read 256 1" "read 250 7" "read 0 0" "read x 1" "write 255 1 2" "write 0 256" "write -1 0" "read 1"; do
  # shellcheck disable=SC2086
  [ "$(status $args)" = 2 ] || fail "cmos $args gave $(status $args)"
done
[ "$($board ctl "$root" cmos get 0 256)" = "$before" ] || fail "a bad call changed the CMOS"

# A missing device: 1 with the reason.
$board ctl "$root" cut /dev/misc/rtc >/dev/null
[ "$(status read 0 1)" = 1 ] || fail "missing device read"
grep -q 'quernctl: cannot read CMOS at 0x00: ' "$work/err" || fail "message: $(cat "$work/err")"
[ "$(status write 1 0)" = 1 ] || fail "missing device write"
$board ctl "$root" restore /dev/misc/rtc >/dev/null

# The bytes live in a file of the root and survive a restart of the board.
[ "$(wc -c < "$root/flash/cmos.bin")" -eq 256 ] || fail "cmos.bin"
$board stop "$root" --keep >/dev/null
$board --model GSU310A --root "$root" --daemon --quiet >/dev/null
[ "$(dump 0x28 4)" = "0x28: 8c 8d 8e 8f" ] || fail "after the restart: $(dump 0x28 4)"
echo "cmos: ok"
