#!/bin/sh
# The virtual board as a program: daemon start and stop, two boards side by side, control
# commands and their exit status, a scenario replayed twice, nothing left behind.
set -eu
build=$1 emulator=$2
board="$emulator $build/tools/quern-board"
ctl="$emulator $build/tools/quernctl"
work=$(mktemp -d "$build/board-test.XXXXXX")
trap '$board stop "$work/a" >/dev/null 2>&1 || true; $board stop "$work/b" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; exit 1; }

$board --model GSU310A --root "$work/a" --daemon --quiet >/dev/null
$board --model GSU310B --root "$work/b" --daemon --quiet >/dev/null
[ "$($board ctl "$work/a" model)" = GSU310A ] || fail "board a"
[ "$($board ctl "$work/b" model)" = GSU310B ] || fail "board b"
$board --model GSU310A --root "$work/a" --daemon --quiet >/dev/null 2>&1 && fail "a second board on the same root"

# Each board sees only its own application.
QUERN_ROOT=$work/a $ctl gpio set 11 1
QUERN_ROOT=$work/b $ctl gpio set 12 1
[ "$($board ctl "$work/a" gpio get 11)" = 1 ] || fail "a line 11"
[ "$($board ctl "$work/a" gpio get 12)" = 0 ] || fail "a line 12"
[ "$($board ctl "$work/b" gpio get 12)" = 1 ] || fail "b line 12"
$board ctl "$work/b" gpio set 40 1
[ "$(QUERN_ROOT=$work/b $ctl gpio get 40 2>/dev/null | tail -n1 | grep -o '[0-9]*$')" = 1 ] || fail "b input 40"
[ "$(QUERN_ROOT=$work/a $ctl gpio get 40 2>/dev/null | tail -n1 | grep -o '[0-9]*$')" = 0 ] || fail "a input 40"

# Exit status: 0 ok, 1 failure, 2 usage.
st=0; $board ctl "$work/a" jump >/dev/null 2>&1 || st=$?; [ $st = 2 ] || fail "unknown command gave $st"
st=0; $board ctl "$work/a" cut /dev/none >/dev/null 2>&1 || st=$?; [ $st = 1 ] || fail "bad node gave $st"
st=0; $board ctl "$work/none" model >/dev/null 2>&1 || st=$?; [ $st = 1 ] || fail "no board gave $st"

# A scenario replayed twice gives the same transcript (times aside).
cat > "$work/scenario" <<SCENARIO
# drive an input, let the application read it and answer
gpio set 21 1
run $build/tools/quernctl gpio get 21
wait 20
run $build/tools/quernctl gpio set 35 1
gpio get 35
cut /dev/misc/wdt
restore /dev/misc/wdt
run $build/tools/quernctl watchdog start 800 --count 2 --interval 10
SCENARIO
if [ -n "$emulator" ]; then sed -i "s|^run |run $emulator |" "$work/scenario"; fi
for i in 1 2; do
  $board ctl "$work/a" transcript clear >/dev/null
  $board play "$work/a" "$work/scenario" > "$work/play$i.log"
  $board ctl "$work/a" transcript | cut -c11- > "$work/transcript$i"
done
cmp "$work/transcript1" "$work/transcript2" || { diff "$work/transcript1" "$work/transcript2"; fail "transcripts differ"; }
grep -q 'gpio         write \[23 01\] = 2' "$work/transcript1" || fail "scenario write missing"
grep -q 'wdt          ioctl 0x7 value=0 = 0' "$work/transcript1" || fail "watchdog start missing"
[ "$($board ctl "$work/a" watchdog | sed -n 3p)" = "feeds 4" ] || fail "feeds (two plays of two)"

# The board's clock jumps ahead: an unfed watchdog bites.
QUERN_ROOT=$work/b $ctl watchdog start 5000 >/dev/null 2>&1
[ "$($board ctl "$work/b" watchdog | sed -n 4p)" = "bites 0" ] || fail "bite before the jump"
$board ctl "$work/b" clock advance 6000
[ "$($board ctl "$work/b" watchdog | sed -n 4p)" = "bites 1" ] || fail "no bite after the jump"

# Stopped boards leave nothing behind; a root that was there keeps only what it had.
mkdir -p "$work/c"; echo mine > "$work/c/keep"
$board --model GSU310C --root "$work/c" --daemon --quiet >/dev/null
$board stop "$work/a"; $board stop "$work/b"; $board stop "$work/c"
[ ! -e "$work/a" ] && [ ! -e "$work/b" ] || fail "a stopped board left its root"
[ "$(cd "$work/c" && find . -mindepth 1 | sort | tr '\n' ' ')" = "./keep " ] || { find "$work/c"; fail "root c"; }
echo "board: ok"
