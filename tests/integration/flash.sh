#!/bin/sh
# quernctl flash and coproc against a running virtual board: writes that rewrite only the sectors
# that change and are read back, a dry run, ranges refused before the flash is touched, a power
# cut and a worn cell reported with the last good sector; the co-processor's image sent whole
# with resends, and a silent or absent co-processor reported. Answers byte for byte and in JSON.
set -eu
build=$1 emulator=$2
board="$emulator $build/tools/quern-board"
ctl="$emulator $build/tools/quernctl"
work=$(mktemp -d "$build/flash-test.XXXXXX")
root=$work/root
trap '$board stop "$root" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
. "$(dirname "$0")/answers.sh"
q() { QUERN_ROOT=$root $ctl "$@"; }
run() { st=0; QUERN_ROOT=$root $ctl "$@" >"$work/out" 2>"$work/err" || st=$?; echo $st; }
sum() { cat "$1" 2>/dev/null | od -An -v -tu1 | tr -s ' ' '\n' | awk '{ s += $1 } END { print s + 0 }'; }
mtd2() { head -c "$2" "$root/flash/mtd2.img" | tail -c "$(( $2 - $1 ))" >"$work/part"; }

$board --model GSU310A --root "$root" --daemon --quiet >/dev/null

expect_answer 'flash 0x02000000-0x02ffffff, 16384 KiB, sectors of 0x20000
mtd0  0x02000000-0x0203ffff    256 KiB  u-boot  (writes need --confirm)
mtd1  0x02040000-0x0205ffff    128 KiB  u-boot-env  (writes need --confirm)
mtd2  0x02060000-0x0235ffff   3072 KiB  kernel
mtd3  0x02360000-0x02c5ffff   9216 KiB  rootfs
mtd4  0x02c60000-0x02ffffff   3712 KiB  mtd\n' q flash info
expect_json '{"base":33554432,"size":16777216,"sector":131072,"partitions":[{"index":0,"start":33554432,"size":262144,"name":"u-boot","confirm":true},{"index":1,"start":33816576,"size":131072,"name":"u-boot-env","confirm":true},{"index":2,"start":33947648,"size":3145728,"name":"kernel","confirm":false},{"index":3,"start":37093376,"size":9437184,"name":"rootfs","confirm":false},{"index":4,"start":46530560,"size":3801088,"name":"mtd","confirm":false}]}\n' \
  q --json flash info

head -c 300000 /dev/urandom >"$work/img"
expect_answer 'written: 300000 bytes, 3 sectors rewritten, 0 unchanged, verified\n' q flash write 0x2060000 "$work/img"
grep -q '3/3 sectors, 3 rewritten, 0 unchanged' "$work/answer.err" || fail "no bar"
cmp -n 300000 "$work/img" "$root/flash/mtd2.img" || fail "the partition does not hold the image"
expect_answer 'written: 300000 bytes, 0 sectors rewritten, 3 unchanged, verified\n' q flash write 0x2060000 "$work/img"

# A dry run names the sectors that would change and changes nothing.
cp "$work/img" "$work/img2"
printf 'changed' | dd of="$work/img2" bs=1 seek=140000 conv=notrunc 2>/dev/null
expect_answer 'would rewrite 0x02080000 (mtd2 +0x20000)\n1 of 3 sectors would change\n' q flash write --dry-run 0x2060000 "$work/img2"
expect_json '{"sectors":3,"would_rewrite":[34078720]}\n' q --json flash write --dry-run 0x2060000 "$work/img2"
cmp -n 300000 "$work/img" "$root/flash/mtd2.img" || fail "the dry run wrote"
expect_json '{"written_bytes":300000,"rewritten":1,"unchanged":2,"verified":true}\n' q --json flash write 0x2060000 "$work/img2"
cmp -n 300000 "$work/img2" "$root/flash/mtd2.img" || fail "the partition does not hold the changed image"
# An empty file writes nothing; in JSON the answer is a write of no sector.
: >"$work/empty"
for case in 'answer|flash write|nothing to write' 'answer|flash write -n|nothing to write' \
    'json|--json flash write|{"written_bytes":0,"rewritten":0,"unchanged":0,"verified":true}' \
    'json|--json flash write -n|{"sectors":0,"would_rewrite":[]}'; do
  check=${case%%|*} rest=${case#*|}
  # shellcheck disable=SC2086
  expect_$check "${rest#*|}\n" q ${rest%%|*} 0x2060000 "$work/empty"
done

# Refused before anything is touched: 2, and no partition changes.
before=$(sum "$root/flash/mtd2.img")$(sum "$root/flash/mtd1.img")$(sum "$root/flash/mtd0.img")
for args in "flash write 0x2060100 $work/img" "flash write 0x2ff0000 $work/img" "flash write 0x2040000 $work/img" \
            "flash erase 0x2000000 1" "flash erase 0x2060000 0x400000" "flash read 0x205fff0 32" "flash read 0x1000 1"; do
  # shellcheck disable=SC2086
  [ "$(run $args)" = 2 ] || fail "$args: $(cat "$work/err")"
done
grep -q 'quernctl: the range 0x00001000+0x1 is not inside the flash 0x02000000-0x02ffffff' "$work/err" || fail "$(cat "$work/err")"
[ "$(sum "$root/flash/mtd2.img")$(sum "$root/flash/mtd1.img")$(sum "$root/flash/mtd0.img")" = "$before" ] || fail "a refused call wrote"
# In JSON too a refusal is no answer, only the reason on standard error.
expect_refusal 2 'quernctl: mtd1 "u-boot-env" holds the boot environment: add --confirm to change it' \
  q --json flash write 0x2040000 "$work/img"

# The power fails in the second sector: the first holds the new bytes, the third the old.
head -c 300000 /dev/urandom >"$work/new"
$board ctl "$root" flash cut 2 300000 >/dev/null
expect_refusal 1 'quernctl: flash write: the sector at 0x02080000 (mtd2 +0x20000) failed; the last good sector is 0x02060000 (mtd2 +0x0)' \
  q --json flash write 0x2060000 "$work/new"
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

# Reads as hex lines of 16 bytes, or the bytes in JSON.
expect_answer "0x02060000:$(od -An -v -tx1 -N 16 "$work/new")\n0x02060010:$(od -An -v -tx1 -j 16 -N 4 "$work/new")\n" \
  q flash read 0x2060000 20
expect_json "{\"address\":33947648,\"bytes\":[$(od -An -v -tu1 -N 3 "$work/new" | awk '{ $1 = $1; gsub(/ /, ","); print }')]}\n" \
  q --json flash read 0x2060000 3

# Erase: a dry run says what would go and erases nothing.
expect_answer 'would erase 1 sectors from 0x02060000 (mtd2 +0x0)\n' q flash erase --dry-run 0x2060000 1
expect_json '{"address":33947648,"would_erase_sectors":1}\n' q --json flash erase --dry-run 0x2060000 1
cmp -n 131072 "$work/new" "$root/flash/mtd2.img" || fail "the dry run erased"
expect_answer 'erased 1 sectors from 0x02060000 (mtd2 +0x0)\n' q flash erase 0x2060000 1
expect_answer '0x02060000: ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff\n' q flash read 0x2060000 16
expect_json '{"address":34078720,"erased_sectors":2}\n' q --json flash erase 0x2080000 0x20001
expect_json '{"address":34209792,"bytes":[255,255]}\n' q --json flash read 0x20a0000 2
grep -q ' /mnt/mtd ' "$root/proc/mounts" && fail "the flash file systems are still mounted"

# The co-processor.
expect_answer 'co-processor: alive\n' q coproc probe
expect_json '{"alive":true}\n' q --json coproc probe
head -c 200003 /dev/urandom >"$work/fw"
$board ctl "$root" coproc resend 2 >/dev/null
expect_answer 'upgraded: 200003 bytes in 4 chunks, 2 resends\n' q coproc upgrade "$work/fw"
grep -q 'chunk 4/4, 200003/200003 bytes, 2 resends' "$work/answer.err" || fail "no bar: $(cat "$work/answer.err")"
$board ctl "$root" coproc status | grep -q "finished 1 image 200003 bytes sum $(sum "$work/fw")" ||
  fail "status: $($board ctl "$root" coproc status)"
head -c 65547 /dev/urandom >"$work/fw2"
$board ctl "$root" coproc reset >/dev/null
$board ctl "$root" coproc resend 1 >/dev/null
expect_json '{"upgraded_bytes":65547,"chunks":2,"resends":1}\n' q --json coproc upgrade "$work/fw2"
$board ctl "$root" coproc status | grep -q "finished 1 image 65547 bytes sum $(sum "$work/fw2")" ||
  fail "status: $($board ctl "$root" coproc status)"
$board ctl "$root" coproc silent on >/dev/null
expect_refusal 1 'quernctl: coproc upgrade: the chunk at 0 failed after 0 resends' q --json coproc upgrade "$work/fw"
grep -q 'dm365 flash No ACK' "$work/answer.err" || fail "silent reason: $(cat "$work/answer.err")"
$board ctl "$root" coproc alive off >/dev/null
for json in "" --json; do
  expect_refusal 1 'quernctl: coproc probe: the co-processor does not answer' q $json coproc probe
done
echo "flash: ok"
