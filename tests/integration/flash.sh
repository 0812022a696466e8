#!/bin/sh
# quernctl flash and coproc against a running virtual board: writes that rewrite only the sectors
# that change and are read back, a dry run, ranges refused before the flash is touched, a power
# cut and a worn cell reported with the last good sector; the co-processor's image sent whole
# with resends, and a silent or absent co-processor reported.
set -eu
build=$1 emulator=$2
board="$emulator $build/tools/quern-board"
ctl="$emulator $build/tools/quernctl"
work=$(mktemp -d "$build/flash-test.XXXXXX")
root=$work/root
trap '$board stop "$root" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
run() { st=0; QUERN_ROOT=$root $ctl "$@" >"$work/out" 2>"$work/err" || st=$?; echo $st; }
sum() { cat "$1" 2>/dev/null | od -An -v -tu1 | tr -s ' ' '\n' | awk '{ s += $1 } END { print s + 0 }'; }
mtd2() { head -c "$2" "$root/flash/mtd2.img" | tail -c "$(( $2 - $1 ))" >"$work/part"; }

$board --model GSU310A --root "$root" --daemon --quiet >/dev/null

[ "$(run flash info)" = 0 ] || fail "info: $(cat "$work/err")"
grep -q '^mtd4  0x02c60000-0x02ffffff   3712 KiB  mtd$' "$work/out" || fail "info: $(cat "$work/out")"

head -c 300000 /dev/urandom >"$work/img"
[ "$(run flash write 0x2060000 "$work/img")" = 0 ] || fail "write: $(cat "$work/err")"
grep -qx 'written: 300000 bytes, 3 sectors rewritten, 0 unchanged, verified' "$work/out" || fail "write: $(cat "$work/out")"
grep -q '3/3 sectors, 3 rewritten, 0 unchanged' "$work/err" || fail "no bar"
cmp -n 300000 "$work/img" "$root/flash/mtd2.img" || fail "the partition does not hold the image"
[ "$(run flash write 0x2060000 "$work/img")" = 0 ] || fail "rewrite"
grep -qx 'written: 300000 bytes, 0 sectors rewritten, 3 unchanged, verified' "$work/out" || fail "rewrite: $(cat "$work/out")"

# A dry run names the sectors that would change and changes nothing.
cp "$work/img" "$work/img2"
printf 'changed' | dd of="$work/img2" bs=1 seek=140000 conv=notrunc 2>/dev/null
[ "$(run flash write --dry-run 0x2060000 "$work/img2")" = 0 ] || fail "dry run"
grep -qx 'would rewrite 0x02080000 (mtd2 +0x20000)' "$work/out" || fail "dry run: $(cat "$work/out")"
grep -qx '1 of 3 sectors would change' "$work/out" || fail "dry run: $(cat "$work/out")"
cmp -n 300000 "$work/img" "$root/flash/mtd2.img" || fail "the dry run wrote"

# Refused before anything is touched: 2, and no partition changes.
before=$(sum "$root/flash/mtd2.img")$(sum "$root/flash/mtd1.img")$(sum "$root/flash/mtd0.img")
for args in "flash write 0x2060100 $work/img" "flash write 0x2ff0000 $work/img" "flash write 0x2040000 $work/img" \
            "flash erase 0x2000000 1" "flash erase 0x2060000 0x400000" "flash read 0x205fff0 32" "flash read 0x1000 1"; do
  # shellcheck disable=SC2086
  [ "$(run $args)" = 2 ] || fail "$args: $(cat "$work/err")"
done
grep -q 'quernctl: the range 0x00001000+0x1 is not inside the flash 0x02000000-0x02ffffff' "$work/err" || fail "$(cat "$work/err")"
[ "$(sum "$root/flash/mtd2.img")$(sum "$root/flash/mtd1.img")$(sum "$root/flash/mtd0.img")" = "$before" ] || fail "a refused call wrote"
[ "$(run flash write 0x2040000 "$work/img")" = 2 ]
grep -q 'mtd1 "u-boot-env" holds the boot environment: add --confirm to change it' "$work/err" || fail "$(cat "$work/err")"

# The power fails in the second sector: the first holds the new bytes, the third the old.
head -c 300000 /dev/urandom >"$work/new"
$board ctl "$root" flash cut 2 300000 >/dev/null
[ "$(run flash write 0x2060000 "$work/new")" = 1 ] || fail "power cut accepted"
grep -q 'the sector at 0x02080000 (mtd2 +0x20000) failed; the last good sector is 0x02060000 (mtd2 +0x0)' "$work/err" ||
  fail "power cut: $(cat "$work/err")"
$board ctl "$root" flash restore 2 >/dev/null
cmp -n 131072 "$work/new" "$root/flash/mtd2.img" || fail "the first sector is not new"
mtd2 262144 300000; tail -c 37856 "$work/img" | cmp - "$work/part" || fail "the third sector is not old"

# A worn cell in the second sector, which changes: the read-back fails.
$board ctl "$root" flash wear 3 0x20010 0x80 >/dev/null
head -c 262144 /dev/zero | tr '\0' '\377' >"$work/ones"
printf '\000' | dd of="$work/ones" bs=1 seek=131072 conv=notrunc 2>/dev/null
[ "$(run flash write 0x2360000 "$work/ones")" = 1 ] || fail "worn cell accepted"
grep -q 'the sector at 0x02380000 (mtd3 +0x20000) failed; the last good sector is 0x02360000' "$work/err" || fail "worn: $(cat "$work/err")"
grep -q 'the sector does not read back as written' "$work/err" || fail "worn reason: $(cat "$work/err")"

[ "$(run flash erase 0x2060000 1)" = 0 ] || fail "erase"
grep -qx 'erased 1 sectors from 0x02060000 (mtd2 +0x0)' "$work/out" || fail "erase: $(cat "$work/out")"
[ "$(run flash read 0x2060000 16)" = 0 ] || fail "read"
grep -qx '0x02060000: ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff' "$work/out" || fail "read: $(cat "$work/out")"
grep -q ' /mnt/mtd ' "$root/proc/mounts" && fail "the flash file systems are still mounted"

# The co-processor.
[ "$(run coproc probe)" = 0 ] || fail "probe: $(cat "$work/err")"
grep -qx 'co-processor: alive' "$work/out" || fail "probe: $(cat "$work/out")"
head -c 200003 /dev/urandom >"$work/fw"
$board ctl "$root" coproc resend 2 >/dev/null
[ "$(run coproc upgrade "$work/fw")" = 0 ] || fail "upgrade: $(cat "$work/err")"
grep -qx 'upgraded: 200003 bytes in 4 chunks, 2 resends' "$work/out" || fail "upgrade: $(cat "$work/out")"
grep -q 'chunk 4/4, 200003/200003 bytes, 2 resends' "$work/err" || fail "no bar: $(cat "$work/err")"
$board ctl "$root" coproc status | grep -q "finished 1 image 200003 bytes sum $(sum "$work/fw")" ||
  fail "status: $($board ctl "$root" coproc status)"
$board ctl "$root" coproc silent on >/dev/null
[ "$(run coproc upgrade "$work/fw")" = 1 ] || fail "silent accepted"
grep -q 'quernctl: coproc upgrade: the chunk at 0 failed after 0 resends' "$work/err" || fail "silent: $(cat "$work/err")"
grep -q 'dm365 flash No ACK' "$work/err" || fail "silent reason: $(cat "$work/err")"
$board ctl "$root" coproc alive off >/dev/null
[ "$(run coproc probe)" = 1 ] || fail "a dead link answered"
grep -q 'the co-processor does not answer' "$work/err" || fail "dead: $(cat "$work/err")"
echo "flash: ok"
