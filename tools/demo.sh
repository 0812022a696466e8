#!/usr/bin/env bash
# The demo: a virtual GSU310A door station, driven through libquern by quernctl.
set -euo pipefail
build=$1
shift
interactive=0
[ "${1:-}" = "--interactive" ] && interactive=1
root=$(realpath -m "$build/demo-root")
bin=$build/tools
log=$build/demo-board.log
rm -rf "$root"
mkdir -p "$root"

"$bin/quern-board" --model GSU310A --root "$root" >"$log" 2>&1 &
board=$!
stop_board() { kill "$board" 2>/dev/null && wait "$board" 2>/dev/null || true; }
trap stop_board EXIT
for _ in $(seq 100); do [ -S "$root/dev/misc/gpio" ] && break; sleep 0.05; done

export QUERN_ROOT=$root
ctl() {
  echo "\$ quernctl $*"
  "$bin/quernctl" "$@" 2>&1 | sed 's/^/  /'
}
echo "A virtual GSU310A runs on $root"
echo
ctl gpio set 35 1
ctl gpio get 35
ctl gpio set 104 1
ctl gpio mode 7 2
ctl gpio get 112 || true
ctl watchdog start 3000 --count 3 --interval 200
echo
echo "What the board's devices were asked (its transcript):"
sleep 0.2
grep -v ' open ' "$log" | grep -v '^quern-board' | sed 's/^/  /'

if [ "$interactive" = 1 ]; then
  trap - EXIT
  echo
  echo "The board keeps running (pid $board). In another terminal:"
  echo "  export QUERN_ROOT=$root"
  echo "  $bin/quernctl gpio get 35"
  echo "Its transcript: $log. Stop it with: kill $board"
fi
