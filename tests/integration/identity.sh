#!/bin/sh
# quernctl info and env against a virtual board of every product model; the environment the
# library writes is the one U-Boot's fw_printenv reads.
set -eu
build=$1 emulator=$2
board="$emulator $build/tools/quern-board"
ctl="$emulator $build/tools/quernctl"
work=$(mktemp -d "$build/identity-test.XXXXXX")
models=$($board --list-models)
stop_all() {
  for m in $models GSU310A; do $board stop "$work/$m" >/dev/null 2>&1 & done
  wait
}
trap 'stop_all; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

# A board of every model side by side.
for model in $models; do
  $board --model "$model" --root "$work/$model" --daemon --quiet >/dev/null
done
for model in $models; do
  export QUERN_ROOT="$work/$model"
  $ctl info > "$work/info" 2>"$work/err" || fail "$model: info"
  grep -q "^|	product_model:			$model\$" "$work/info" || { cat "$work/info"; fail "$model: report"; }
  [ "$(grep -c '^\*\{70\}$' "$work/info")" = 2 ] || fail "$model: report frame"
  hwid=$($ctl env get HWID) || fail "$model: env get"
  case "$hwid" in "$model":*|0*) ;; *) fail "$model: HWID $hwid" ;; esac
  unset QUERN_ROOT
done
stop_all

$board --model GSU310A --root "$work/GSU310A" --daemon --quiet >/dev/null
export QUERN_ROOT="$work/GSU310A"
$ctl env set appauto 1 >/dev/null || fail "env set"
$ctl env print > "$work/print" || fail "env print"
grep -qx 'appauto=1' "$work/print" || fail "env print lacks appauto"
grep -q '^HWID=GSU310A:' "$work/print" || fail "env print lacks HWID"
st=0; $ctl env get nothing >/dev/null 2>&1 || st=$?; [ $st = 1 ] || fail "missing entry gave $st"
st=0; $ctl env set "$(printf '%030d' 0)" x >/dev/null 2>&1 || st=$?; [ $st = 1 ] || fail "long name gave $st"
st=0; $ctl env set >/dev/null 2>&1 || st=$?; [ $st = 2 ] || fail "usage gave $st"
if [ -x /usr/bin/fw_printenv ]; then
  echo "$work/GSU310A/flash/mtd1.img 0x0 0x4000 0x20000" > "$work/fw_env.config"
  [ "$(fw_printenv -c "$work/fw_env.config" -n appauto)" = 1 ] || fail "fw_printenv"
fi
echo "identity: ok"
