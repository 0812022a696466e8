#!/usr/bin/env bash
# The demo: a virtual GSU310A door station, an application built against the installed library
# like any user's, and a short scenario played on the board's front panel.
set -euo pipefail
build=$1
shift
interactive=0
[ "${1:-}" = "--interactive" ] && interactive=1
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "$build")
prefix=$build/prefix
root=$build/demo-root
board=$prefix/bin/quern-board
app_pid=

cmake --install "$build" --prefix "$prefix" >/dev/null
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig${PKG_CONFIG_PATH:+:$PKG_CONFIG_PATH}
echo "==> building the example application with pkg-config, as a user would"
# shellcheck disable=SC2046
cc -o "$build/door_station" "$top/examples/door_station.c" $(pkg-config --cflags --libs quern) \
  -pthread -Wl,-rpath,"$prefix/lib"

"$board" stop "$root" >/dev/null 2>&1 || true
rm -rf "$root"
"$board" --model GSU310A --root "$root" --daemon --quiet
finish() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null && wait "$app_pid" 2>/dev/null || true
  "$board" stop "$root" >/dev/null 2>&1 || true
}
trap finish EXIT

QUERN_ROOT=$root "$build/door_station" >"$build/app.log" 2>"$build/app.err" &
app_pid=$!
for _ in $(seq 100); do grep -q 'face board ready' "$build/app.log" && break; sleep 0.1; done

echo "==> playing examples/door_station.scenario on the board"
"$board" play "$root" "$top/examples/door_station.scenario" >"$build/scenario.log"
# What the application must have seen and answered by the end of the scenario.
expected=("key 0xe9 pressed" "answer: keypad light on" "key 0x35 released" "card 12ab34cd"
  "answer: door 0 open" "alarm inputs 0x81" "answer: backlight on")
# The application's lines (the library's own lines share its standard output).
saw() { grep -ao 'app: .*' "$build/app.log" | grep -qxF "app: $1"; }
seen() {
  for line in "${expected[@]}"; do saw "$line" || return 1; done
}
for _ in $(seq 100); do seen && break; sleep 0.1; done

echo
echo "What the application saw and answered:"
grep -ao 'app: .*' "$build/app.log" | sed 's/^app: /  /'
echo
echo "What the board recorded (its outputs after the scenario):"
sed -n '/^> outputs/,$p' "$build/scenario.log" | sed '1d' | sed 's/^/  /'
echo
echo "What the library wrote to the board's devices (transcript):"
"$board" ctl "$root" transcript | grep -E ' write ' | sed 's/^/  /'

missing=0
for line in "${expected[@]}"; do
  saw "$line" || { echo "The application did not see: $line" >&2; missing=1; }
done
[ "$missing" = 0 ] || { echo "(its output: $build/app.log, $build/app.err)" >&2; exit 1; }

if [ "$interactive" = 1 ]; then
  trap - EXIT
  cat <<MSG

The board and the application keep running. In a second terminal:
  export QUERN_ROOT=$root
  $prefix/bin/quernctl faceboard watch          # keys, alarms and cards as they happen
and in a third:
  $board ctl $root press call       # then: release call
  $board ctl $root door-mcu card 0badcafe
  $board ctl $root outputs
  $board ctl $root help
Stop everything with: kill $app_pid; $board stop $root
MSG
fi
