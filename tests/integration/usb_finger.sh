#!/bin/sh
# quernctl finger against the USB fingerprint module of a running TBC610D: enrol, identify,
# detect, templates to and from 0600 files, an image, delete; a module cut off and powered again;
# no template or image byte in the board's transcript.
set -eu
build=$1 emulator=$2
board="$emulator $build/tools/quern-board"
ctl="$emulator $build/tools/quernctl"
work=$(mktemp -d "$build/usb-finger-test.XXXXXX")
root=$work/root
trap '$board stop "$root" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
fail() { printf "FAIL: %s\n" "$*"; exit 1; }
. "$(dirname "$0")/answers.sh"
q() { QUERN_ROOT=$root $ctl "$@" 2>"$work/err"; }
# The tool's answer: its line of standard output that is no line of the library's.
answer() { q "$@" | sed 's/\x1b\[m//g' | grep -v '^\x1b\|^$' || true; }
fb() { $board ctl "$root" finger "$@"; }

$board --model TBC610D --root "$root" --daemon --quiet >/dev/null
answer finger info | grep -qx "capacity 1000" || fail "info: $(answer finger info)"
fb place 3
[ "$(answer finger enroll --samples 2)" = "enrolled as index 0" ] || fail "enrol: $(cat "$work/err")"
st=0; q finger enroll --samples 2 >/dev/null || st=$?
[ $st = 1 ] && grep -q "stored already (index 0)" "$work/err" || fail "the same finger again: $st $(cat "$work/err")"
[ "$(answer --json finger identify --timeout 10)" = '{"index":0}' ] || fail "identify: $(cat "$work/err")"
[ "$(answer finger detect)" = "finger on the sensor" ] || fail "detect"
fb lift
[ "$(answer finger detect --wait 300)" = "no finger on the sensor" ] || fail "detect without a finger"

answer finger export 0 "$work/t" | grep -q "810 bytes" || fail "export: $(cat "$work/err")"
[ "$(stat -c %a "$work/t")" = 600 ] || fail "template file mode $(stat -c %a "$work/t")"
[ "$(answer finger import "$work/t")" = "template stored as index 1" ] || fail "import: $(cat "$work/err")"
fb match 1
answer finger image "$work/img" | grep -q "image 256x288" || fail "image: $(cat "$work/err")"
[ "$(stat -c %a "$work/img")" = 600 ] && [ "$(stat -c %s "$work/img")" = 73728 ] || fail "image file"
expect_json "{\"width\":256,\"height\":288,\"file\":\"$work/img2\"}\n" q --json finger image "$work/img2"
[ "$(stat -c %a "$work/img2")" = 600 ] && [ "$(stat -c %s "$work/img2")" = 73728 ] || fail "image file of the JSON answer"

# The module fails and comes back when its power lines are cycled.
fb fault sensor-failure
st=0; q finger identify --timeout 30 >/dev/null || st=$?
[ $st = 1 ] || fail "identify with a failing sensor: $st"
fb fault none
fb status | grep -q "powered" || fail "the module did not come back: $(fb status)"
$board ctl "$root" transcript | grep -q "power off: the module is gone" || fail "no power cycle"

[ "$(answer finger delete --all)" = "every template deleted" ] || fail "delete"
fb status | grep -q " 0 of 1000 templates" || fail "templates left: $(fb status)"

# Neither the transcript nor the library's lines hold a run of the template's or image's bytes.
$board ctl "$root" transcript | grep "usb-finger" > "$work/transcript"
grep -q "command 834" "$work/transcript" || fail "no template write in the transcript"
for f in t img; do
  for at in 0 100 400 700; do
    run=$(od -An -tx1 -j $at -N 6 "$work/$f" | sed 's/^ *//')
    grep -q "$run" "$work/transcript" && fail "the transcript shows $f bytes at $at: $run"
  done
done
echo "usb_finger: ok"
