#!/bin/sh
# quernctl info and env against a virtual board of every product model; the environment the
# library writes is the one U-Boot's fw_printenv reads.
set -eu
build=$1 emulator=$2
board="$emulator $build/tools/quern-board"
ctl="$emulator $build/tools/quernctl"
work=$(mktemp -d "$build/identity-test.XXXXXX")
models=$($board --list-models | cut -f1)
stop_all() {
  for m in $models GSU310A; do $board stop "$work/$m" >/dev/null 2>&1 & done
  wait
}
trap 'stop_all; rm -rf "$work"' EXIT
fail() { printf "FAIL: %s\n" "$*"; exit 1; }
. "$(dirname "$0")/answers.sh"

# A board of every model side by side.
for model in $models; do
  $board --model "$model" --root "$work/$model" --daemon --quiet >/dev/null
done
for model in $models; do
  export QUERN_ROOT="$work/$model"
  $ctl info > "$work/info" 2>"$work/err" || fail "$model: info"
  grep -q "^|	product_model:			$model\$" "$work/info" || { cat "$work/info"; fail "$model: report"; }
  # The report alone: its frame and its lines.
  [ "$(head -n1 "$work/info")" = "$(printf '%070d' 0 | tr 0 '*')" ] && [ "$(tail -n1 "$work/info")" = "$(head -n1 "$work/info")" ] ||
    fail "$model: report frame"
  [ -z "$(grep -v '^[|*]' "$work/info")" ] || fail "$model: not a report line: $(grep -v '^[|*]' "$work/info")"
  $ctl info --json > "$work/info.json" 2>"$work/err" || fail "$model: info --json"
  json_lines < "$work/info.json" || fail "$model: info --json: $(cat "$work/info.json")"
  [ "$(python3 -c 'import json,sys; print(json.load(sys.stdin)["product_model"])' < "$work/info.json")" = "$model" ] ||
    fail "$model: info --json: $(cat "$work/info.json")"
  if hwid=$($ctl env get HWID 2>/dev/null); then
    case "$hwid" in "$model":*|0*) ;; *) fail "$model: HWID $hwid" ;; esac
  else
    # A legacy identity in the record file instead of a HWID.
    [ -s "$work/$model/mnt/mtdblock1" ] || fail "$model: env get"
  fi
  unset QUERN_ROOT
done
stop_all

# One model's report and identity byte for byte, in text and in JSON.
$board --model GSU310A --root "$work/GSU310A" --daemon --quiet >/dev/null
export QUERN_ROOT="$work/GSU310A"
stars='**********************************************************************'
expect_answer "$stars\\n|                      SYSTEM INFO                                       \\n\
|\\tproduct_model:\\t\\t\\tGSU310A\\n|\\thwid_ver:\\t\\t        1\\n|\\tproduct_category:\\t  \\tGSU\\n\
|\\tproduct_sub_category:\\t\\t1\\n|\\tforward video chip:\\t\\tTVP5150\\n|\\tDSP chip:\\t\\t        dm365\\n\
|\\tback video chip:\\t\\tno chip\\n|\\tvideo_channel:\\t\\t\\t1\\n|\\tanalog audio mode:\\t\\tTLV320 right channel\\n\
|\\taudio_in_channel:\\t        0x1\\n|\\taudio_out_channel:\\t        0x1\\n|\\tstore interface:\\t\\tno device\\n\
|\\tcpu_count:\\t                1\\n|\\tcpu_clock_freq[0]:              297MHz\\n|\\talarm_mode:\\t\\t        unknow: 0\\n\
|\\twireless interface:\\t\\tno device\\n|\\thardware encode:\\t\\tno device\\n\
|\\tvideo_interface:       \\t\\tno device\\n|\\tnet_interface:                  Ethernet\\n\
|\\tintelleg_analyse:            \\tNo\\n|\\thardware version:\\t\\t0\\n$stars\\n" $ctl info
fields='"product_model":"GSU310A","hwid_ver":1,"product_category":4,"product_sub_category":1,"fvideo_chip":2,'
fields=$fields'"dsp_chip":5,"bvideo_chip":0,"video_channel":1,"analog_audio_mode":2,"audio_in_channel":1,'
fields=$fields'"audio_out_channel":1,"store_interface":0,"cpu_count":1,"cpu_clock_freq":[297],"alarm_mode":0,'
fields=$fields'"wireless_interface":0,"hd_encode":0,"video_interface":0,"net_interface":0,"intelleg_analyse":0,"hd_ver":0'
expect_json "{$fields}\\n" $ctl --json info
expect_answer '' $ctl env set appauto 1
expect_answer '1\n' $ctl env get appauto
expect_json '{"appauto":"1"}\n' $ctl env get appauto --json
$ctl env set note 'say "hi"\' >/dev/null 2>&1 || fail "env set note"
expect_json '{"note":"say \\"hi\\"\\\\"}\n' $ctl env get note --json
$ctl env print --json > "$work/print.json" 2>/dev/null || fail "env print --json"
json_lines < "$work/print.json" || fail "env print --json: $(cat "$work/print.json")"
[ "$(python3 -c 'import json,sys; d = json.load(sys.stdin); print(d["appauto"], d["note"], d["HWID"].split(":")[0])' \
  < "$work/print.json")" = '1 say "hi"\ GSU310A' ] || fail "env print --json: $(cat "$work/print.json")"
$board stop "$work/GSU310A"

# A board whose environment is erased has no identity: info fails and prints no report.
$board --model GSU310A --root "$work/GSU310A" --daemon --quiet >/dev/null
head -c 131072 /dev/zero | tr '\0' '\377' > "$work/GSU310A/flash/mtd1.img"
st=0; $ctl info >"$work/info" 2>"$work/err" || st=$?
[ $st = 1 ] && [ ! -s "$work/info" ] || fail "info without an identity gave $st: $(cat "$work/info")"
grep -q 'quernctl: info: the board has no identity (no HWID in its boot environment)' "$work/err" || fail "message: $(cat "$work/err")"
unset QUERN_ROOT
stop_all

$board --model GSU310A --root "$work/GSU310A" --daemon --quiet >/dev/null
export QUERN_ROOT="$work/GSU310A"
$ctl env set appauto 1 >/dev/null || fail "env set"
# The board's environment in its order, the new entry last.
expect_answer 'bootdelay=1\nbaudrate=115200\nHWID=GSU310A:1:4:1:2:5:0:1:2:1:1:0:129:0:0:0:0:0:0:0\nethaddr=00:1a:2b:3c:00:04\nappauto=1\n' \
  $ctl env print
st=0; $ctl env get nothing >/dev/null 2>&1 || st=$?; [ $st = 1 ] || fail "missing entry gave $st"
st=0; $ctl env set "$(printf '%030d' 0)" x >/dev/null 2>&1 || st=$?; [ $st = 1 ] || fail "long name gave $st"
st=0; $ctl env set >/dev/null 2>&1 || st=$?; [ $st = 2 ] || fail "usage gave $st"
if [ -x /usr/bin/fw_printenv ]; then
  echo "$work/GSU310A/flash/mtd1.img 0x0 0x4000 0x20000" > "$work/fw_env.config"
  [ "$(fw_printenv -c "$work/fw_env.config" -n appauto)" = 1 ] || fail "fw_printenv"
fi
echo "identity: ok"
