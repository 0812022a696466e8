#!/bin/sh
# quernctl mcu upgrade against running boards: the block procedure, the 433 MHz MCU's packet
# protocol and the door stations' link each deliver the whole image; refused blocks and products
# without an upgradable MCU fail with the reason.
set -eu
build=$1 emulator=$2
board="$emulator $build/tools/quern-board"
ctl="$emulator $build/tools/quernctl"
work=$(mktemp -d "$build/mcu-upgrade-test.XXXXXX")
root=$work/root
trap '$board stop "$root" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }
. "$(dirname "$0")/answers.sh"
status() { st=0; QUERN_ROOT=$root $ctl mcu upgrade "$@" >"$work/out" 2>"$work/err" || st=$?; echo $st; }
sum() { od -An -v -tu1 "$1" | tr -s ' ' '\n' | awk '{ s += $1 } END { print s + 0 }'; }

head -c 1000 /dev/urandom >"$work/fw.bin"
want=$(sum "$work/fw.bin")
printf 'MW-UPMCU' >"$work/fw.upg"
cat "$work/fw.bin" >>"$work/fw.upg"

for model in RMU215 RMU670D; do
  $board --model $model --root "$root" --daemon --quiet >/dev/null
  # The bare image answered in text, the upgrade file in JSON.
  for file in fw.bin fw.upg; do
    if [ $file = fw.bin ]; then
      QUERN_ROOT=$root expect_answer 'upgraded: 1000 bytes\n' $ctl mcu upgrade "$work/$file"
    else
      QUERN_ROOT=$root expect_json '{"upgraded_bytes":1000}\n' $ctl mcu upgrade "$work/$file" --json
    fi
    grep -q '100% 1000/1000 bytes' "$work/answer.err" || fail "$model $file: no full bar"
    image=$($board ctl "$root" firmware image)
    case $model in
      RMU215) echo "$image" | grep -qx "blocks 1000 bytes sum $want announced 1000" || fail "$model image: $image" ;;
      RMU670D) echo "$image" | grep -qx "packets 1000 bytes sum $want ended" || fail "$model image: $image" ;;
    esac
  done
  $board stop "$root" >/dev/null
done

# A block the MCU keeps refusing.
$board --model RMU215 --root "$root" --daemon --quiet >/dev/null
$board ctl "$root" firmware refuse 1 -1 >/dev/null
[ "$(status "$work/fw.bin")" = 1 ] || fail "refused block accepted"
grep -q 'quernctl: the MCU upgrade failed after 128 of 1000 bytes' "$work/err" || fail "message: $(cat "$work/err")"
grep -q "mcu can't response CMD_UPGRADE_DATA" "$work/err" || fail "no reason: $(cat "$work/err")"
[ "$(status "$work/missing.bin")" = 2 ] || fail "missing file"
$board stop "$root" >/dev/null

# The door station's own link.
$board --model GSU310B --root "$root" --daemon --quiet >/dev/null
[ "$(status "$work/fw.upg")" = 0 ] || fail "GSU310B: $(cat "$work/err")"
$board ctl "$root" door-mcu status 5 >/dev/null
[ "$(status "$work/fw.upg")" = 1 ] || fail "GSU310B status 5 accepted"
grep -q 'MCU upgrade failed! errno:05' "$work/err" || fail "GSU310B reason: $(cat "$work/err")"
$board stop "$root" >/dev/null

# No MCU the library can reprogram.
$board --model RMU205A --root "$root" --daemon --quiet >/dev/null
[ "$(status "$work/fw.bin")" = 1 ] || fail "RMU205A"
grep -q 'can not upgrade mcu' "$work/err" || fail "RMU205A reason: $(cat "$work/err")"
echo "mcu upgrade: ok"
