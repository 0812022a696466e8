#!/bin/sh
# The virtual board as a program: daemon start and stop, two boards side by side, control
# commands and their exit status, a scenario replayed twice, nothing left behind.
set -eu
build=$1 emulator=$2
board="$emulator $build/tools/quern-board"
ctl="$emulator $build/tools/quernctl"
work=$(mktemp -d "$build/board-test.XXXXXX")
trap '$board stop "$work/a" >/dev/null 2>&1 || true; $board stop "$work/b" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
fail() { printf "FAIL: %s\n" "$*"; exit 1; }
. "$(dirname "$0")/answers.sh"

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
QUERN_ROOT=$work/b expect_answer '1\n' $ctl gpio get 40
QUERN_ROOT=$work/a expect_answer '0\n' $ctl gpio get 40
QUERN_ROOT=$work/a expect_json '{"line":40,"level":0}\n' $ctl gpio get 40 --json
QUERN_ROOT=$work/a expect_answer '' $ctl gpio set 13 1

# Exit status: 0 ok, 1 failure, 2 usage.
st=0; $board ctl "$work/a" jump >/dev/null 2>&1 || st=$?; [ $st = 2 ] || fail "unknown command gave $st"
st=0; $board ctl "$work/a" cut /dev/none >/dev/null 2>&1 || st=$?; [ $st = 1 ] || fail "bad node gave $st"
st=0; $board ctl "$work/none" model >/dev/null 2>&1 || st=$?; [ $st = 1 ] || fail "no board gave $st"
st=0; $board ctl "$work/a" fault /dev/misc/gpio damage write >/dev/null 2>&1 || st=$?; [ $st = 1 ] || fail "refused fault gave $st"
st=0; $board ctl "$work/a" fault /dev/misc/gpio slow >/dev/null 2>&1 || st=$?; [ $st = 2 ] || fail "fault usage gave $st"

# A fault set by the control reaches another process's library; heal takes it away.
$board ctl "$work/a" fault /dev/misc/gpio fail write 16 >/dev/null
st=0; QUERN_ROOT=$work/a $ctl gpio set 14 1 >/dev/null 2>&1 || st=$?; [ $st = 1 ] || fail "failing write gave $st"
[ "$($board ctl "$work/a" gpio get 14)" = 0 ] || fail "the failed write got through"
$board ctl "$work/a" fault /dev/misc/gpio ignore >/dev/null
QUERN_ROOT=$work/a $ctl gpio set 14 1 >/dev/null
[ "$($board ctl "$work/a" gpio get 14)" = 0 ] || fail "the ignored write got through"
[ "$($board ctl "$work/a" faults /dev/misc/gpio)" = "ignore write (until healed)" ] || fail "faults: $($board ctl "$work/a" faults /dev/misc/gpio)"
$board ctl "$work/a" heal /dev/misc/gpio >/dev/null
QUERN_ROOT=$work/a $ctl gpio set 14 1 >/dev/null
[ "$($board ctl "$work/a" gpio get 14)" = 1 ] || fail "healed write"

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
  # The armed watchdog's bite comes by real time, at no fixed point of the replays.
  $board ctl "$work/a" transcript | grep -v ' wdt  *bite ' | cut -c11- > "$work/transcript$i"
done
cmp "$work/transcript1" "$work/transcript2" || { diff "$work/transcript1" "$work/transcript2"; fail "transcripts differ"; }
grep -q 'gpio         write \[23 01\] = 2' "$work/transcript1" || fail "scenario write missing"
grep -q 'wdt          ioctl 0x7 value=0 = 0' "$work/transcript1" || fail "watchdog start missing"
[ "$($board ctl "$work/a" watchdog | sed -n 3p)" = "feeds 4" ] || fail "feeds (two plays of two)"

# The watchdog answer says what the library armed: the driver refuses a negative timeout and the
# library falls back to its stored one.
QUERN_ROOT=$work/b expect_answer 'watchdog armed, timeout 5000, fed 1 time(s)\n' $ctl watchdog start -5 --interval 0
grep -q 'quernctl: watchdog: the driver did not take timeout -5; armed with 5000' "$work/answer.err" ||
  fail "no word of the refused timeout: $(cat "$work/answer.err")"
[ "$($board ctl "$work/b" watchdog | sed -n 2p)" = "timeout 5000" ] || fail "the board's timeout"
QUERN_ROOT=$work/b expect_json '{"armed":true,"timeout":1200,"fed":2}\n' $ctl watchdog start 1200 --count 2 --interval 0 --json
[ "$($board ctl "$work/b" watchdog | sed -n 2p)" = "timeout 1200" ] || fail "the board's timeout 1200"
feeds=$($board ctl "$work/b" watchdog | sed -n 's/^feeds //p')
expect_json "{\"running\":true,\"timeout\":1200,\"feeds\":$feeds,\"bites\":0}\\n" $board ctl "$work/b" --json watchdog

# The board's queries in JSON; commands that answer nothing have no JSON form (a usage error).
expect_json '{"model":"GSU310B"}\n' $board ctl "$work/b" --json model
expect_json '{"line":12,"level":1}\n' $board ctl "$work/b" --json gpio get 12
expect_json '{"line":12,"mode":0}\n' $board ctl "$work/b" --json gpio mode 12
expect_json '{"outputs":0}\n' $board ctl "$work/b" --json expander outputs
# The expander's inputs as the application reads them, a bit a line.
$board ctl "$work/b" expander inputs 0x85 >/dev/null
for bit in 0:1 1:0 2:1 6:0 7:1; do
  QUERN_ROOT=$work/b expect_json "{\"line\":${bit%:*},\"level\":${bit#*:}}\n" $ctl gpio expander-get ${bit%:*} --json
done
expect_json '{"resets":0}\n' $board ctl "$work/b" --json power
$board ctl "$work/b" --json clock > "$work/clock" || fail "clock --json"
json_lines < "$work/clock" && grep -qx '{"time_ms":[0-9]*,"speed":1}' "$work/clock" || fail "clock --json: $(cat "$work/clock")"
for args in "cut /dev/misc/gpio" "gpio set 12 0" "jump"; do
  st=0; $board ctl "$work/b" --json $args >"$work/out" 2>&1 || st=$?
  [ $st = 2 ] || fail "--json $args gave $st: $(cat "$work/out")"
done
[ "$($board ctl "$work/b" gpio get 12)" = 1 ] || fail "a refused --json command ran"

# The board's clock jumps ahead: an unfed watchdog bites.
QUERN_ROOT=$work/b $ctl watchdog start 5000 >/dev/null 2>&1
bites=$($board ctl "$work/b" watchdog | sed -n 4p)
$board ctl "$work/b" clock advance 6000
[ "$($board ctl "$work/b" watchdog | sed -n 4p)" = "bites $((${bites#bites } + 1))" ] || fail "no bite after the jump"

# The transcript as JSON lines, one device's, payloads capped; a follow ends at its count.
$board ctl "$work/b" --json transcript --device wdt > "$work/t.json" || fail "transcript --json"
json_lines < "$work/t.json" || fail "transcript --json: $(cat "$work/t.json")"
grep -q '"device":"wdt","request":"bite","note":"not fed for 5000 ms"}$' "$work/t.json" || fail "no bite line: $(cat "$work/t.json")"
grep -v '"device":"wdt"' "$work/t.json" && fail "transcript --device wdt showed other devices"
$board ctl "$work/b" transcript --device mtd1 --bytes 8 > "$work/t.txt"
# The boot environment's whole copy: 131072 bytes, eight shown.
grep -q ' mtd1 *read .* -> \[\([0-9a-f][0-9a-f] \)\{8\}\.\.\. (131072 bytes)\] = 131072$' "$work/t.txt" ||
  fail "capped payloads: $(head -c 600 "$work/t.txt")"
# From the next line on: a follower that connects late misses nothing.
next=$(($($board ctl "$work/b" --json transcript | tail -n1 | sed 's/^{"n":\([0-9]*\),.*/\1/') + 1))
$board ctl "$work/b" transcript $next --follow --json --device gpio --count 2 > "$work/follow" 2>&1 &
follower=$!
QUERN_ROOT=$work/b $ctl gpio set 15 1 >/dev/null
wait $follower || fail "transcript --follow: $(cat "$work/follow")"
[ "$(wc -l < "$work/follow")" = 2 ] && json_lines < "$work/follow" || fail "transcript --follow: $(cat "$work/follow")"
# The bite is also an event in the board's output.
grep -q '^quern-board: event: watchdog bite at [0-9.]* s$' "$work/b/.board/log" || fail "no bite event: $(cat "$work/b/.board/log")"

# Expectations from the command line; a wait counts board time, which runs at the board's speed.
$board ctl "$work/b" expect gpio get 12 = 1 || fail "expect gpio get 12 = 1"
st=0; $board ctl "$work/b" expect gpio get 12 = 0 2>"$work/err" || st=$?
[ $st = 1 ] && [ "$(cat "$work/err")" = 'quern-board: error: expected "0", got "1"' ] || fail "expect = 0 gave $st: $(cat "$work/err")"
$board ctl "$work/b" clock speed 50
t0=$($board ctl "$work/b" --json clock | sed 's/.*"time_ms":\([0-9]*\).*/\1/')
$board ctl "$work/b" wait 2000
t1=$($board ctl "$work/b" --json clock | sed 's/.*"time_ms":\([0-9]*\).*/\1/')
[ $((t1 - t0)) -ge 2000 ] || fail "wait 2000 took $((t1 - t0)) ms of board time"
$board ctl "$work/b" clock speed 1

# Ctrl-C on a board in the foreground removes what it made, as stop does.
$board --model GSU310A --root "$work/fg" --quiet >"$work/fg.log" 2>&1 &
fg=$!
i=0
until [ -S "$work/fg/.board/control" ]; do i=$((i + 1)); [ $i -lt 200 ] || fail "foreground board"; sleep 0.05; done
kill -INT $fg
wait $fg || fail "foreground board after Ctrl-C: $(cat "$work/fg.log")"
[ ! -e "$work/fg" ] || fail "Ctrl-C left $(find "$work/fg" | head)"

# Versions: the tool's and the library's build, the same on both tools.
expect_answer "$($board --version | sed 's/^quern-board /quernctl /')\\n" $ctl --version
$board --version | grep -qx 'quern-board [0-9.]*, libquern.so built [A-Z][a-z][a-z] [ 0-9][0-9] [0-9]* at [0-9:]*, SVN [0-9]*' ||
  fail "version: $($board --version)"

# An unknown command names itself and the help to read; usage errors are 2.
for args in "jump:quernctl" "cmos jump:quernctl cmos" "mcu --second jump:quernctl mcu"; do
  st=0; QUERN_ROOT=$work/a $ctl ${args%%:*} >"$work/out" 2>"$work/err" || st=$?
  [ $st = 2 ] && [ "$(cat "$work/err")" = "quernctl: unknown command 'jump' (see ${args#*:} --help)" ] ||
    fail "${args%%:*} gave $st: $(cat "$work/err")"
done
st=0; $board jump >/dev/null 2>"$work/err" || st=$?
[ $st = 2 ] && [ "$(cat "$work/err")" = "quern-board: unknown command 'jump' (see quern-board --help)" ] || fail "quern-board jump gave $st"

# Without a running board every command says so in one line, prints no answer and fails: a root
# where no board ever ran, one whose board stopped, and one with the socket of a board that died.
$board --model GSU310A --root "$work/kept" --daemon --quiet >/dev/null
$board stop "$work/kept" --keep
mkdir -p "$work/dead/.board"
python3 -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$work/dead/.board/control"
# Every command quernctl has, bare (standard input empty): one that needs arguments says first that
# there is no board.
$ctl --list-commands >"$work/commands" || fail "--list-commands"
for c in info "env print" "gpio expander-get" "mcu upgrade" "net default" "route list"; do
  grep -qx "$c" "$work/commands" || fail "--list-commands lacks $c: $(cat "$work/commands")"
done
no_board() {
  while read -r args; do
    # shellcheck disable=SC2086
    st=0; QUERN_ROOT=$1 $ctl $args $2 </dev/null >"$1.out" 2>"$1.err" || st=$?
    [ $st = 1 ] && [ ! -s "$1.out" ] && [ "$(cat "$1.err")" = \
      "quernctl: no virtual board at $1: start one with quern-board --model MODEL --root $1 --daemon" ] ||
      fail "$args${2:+ $2} on $1 gave $st: $(cat "$1.out" "$1.err")"
  done <"$work/commands"
}
no_board "$work/none" --json & p1=$!
no_board "$work/kept" "" & p2=$!
no_board "$work/dead" "" & p3=$!
wait $p1 && wait $p2 && wait $p3 || exit 1
# The exceptions, which need no board: the help, the version and the command list say what quernctl
# is, not what a board has.
for args in --help "gpio get --help" --version --list-commands; do
  # shellcheck disable=SC2086
  st=0; QUERN_ROOT=$work/none $ctl $args >"$work/out" 2>"$work/err" || st=$?
  [ $st = 0 ] && [ -s "$work/out" ] || fail "$args without a board gave $st: $(cat "$work/err")"
done
if [ ! -e /dev/mtd/1 ]; then
  st=0; env -u QUERN_ROOT $ctl gpio get 1 >"$work/out" 2>"$work/err" || st=$?
  [ $st = 1 ] && [ ! -s "$work/out" ] && [ "$(cat "$work/err")" = "quernctl: no board here (/dev/mtd/1 is missing) and \
QUERN_ROOT is not set: start a virtual board with quern-board --model MODEL --root DIR --daemon, then export QUERN_ROOT=DIR" ] ||
    fail "no board hardware gave $st: $(cat "$work/err")"
fi
rm -rf "$work/kept" "$work/dead"

# Stopped boards leave nothing behind; a root that was there keeps only what it had.
mkdir -p "$work/c"; echo mine > "$work/c/keep"
$board --model GSU310C --root "$work/c" --daemon --quiet >/dev/null
$board stop "$work/a"; $board stop "$work/b"; $board stop "$work/c"
[ ! -e "$work/a" ] && [ ! -e "$work/b" ] || fail "a stopped board left its root"
[ "$(cd "$work/c" && find . -mindepth 1 | sort | tr '\n' ' ')" = "./keep " ] || { find "$work/c"; fail "root c"; }
# Hardware versions: listed after the model, chosen with --hw-version, carried by the HWID.
# Each model with its family, versions, devices and buttons; the same as JSON lines.
$board --list-models | grep -qx "GSU470B	family gsu4xx	hardware versions 0 1	devices mcu video rfcard touchkey	buttons call" ||
  fail "--list-models: $($board --list-models)"
$board --list-models | grep -qx "GSU310A	family gsu310	hardware versions 0	devices door-mcu pwm video	buttons call" ||
  fail "--list-models: GSU310A"
$board --list-models --json > "$work/models"
json_lines < "$work/models" || fail "--list-models --json: $(cat "$work/models")"
grep -qx '{"model":"GSU470B","family":"gsu4xx","hardware_versions":\[0,1\],"devices":\["mcu","video","rfcard","touchkey"\],"buttons":\["call"\]}' \
  "$work/models" || fail "--list-models --json: $(grep GSU470B "$work/models")"
[ "$(wc -l < "$work/models")" = "$($board --list-models | wc -l)" ] || fail "--list-models --json: not every model"
st=0; $board --model GSU470B --hw-version 2 --root "$work/v" >/dev/null 2>"$work/err" || st=$?
[ $st = 2 ] && [ "$(cat "$work/err")" = "quern-board: GSU470B has no hardware version 2 (see --list-models)" ] ||
  fail "--hw-version 2 gave $st: $(cat "$work/err")"
$board --model GSU470B --hw-version 1 --root "$work/v" --daemon --quiet >/dev/null
case "$(QUERN_ROOT=$work/v $ctl env get HWID)" in GSU470B:*:1) ;; *) fail "HWID of version 1: $(QUERN_ROOT=$work/v $ctl env get HWID)" ;; esac
$board stop "$work/v"
echo "board: ok"
