#!/bin/sh
# quernctl system, bell, battery and pstn against running virtual boards: the figures the library
# reads from the board (set first through quern-board ctl), the MCUs' versions, the start-up flag
# in CMOS, the beepers, reboot, shutdown and factory reset asked first (answered y or n, or
# --yes), the alarm panel's bell, charger and telephone line, and the models without them.
set -eu
build=$1 emulator=$2
board="$emulator $build/tools/quern-board"
ctl="$emulator $build/tools/quernctl"
work=$(mktemp -d "$build/system-test.XXXXXX")
trap 'for b in qlm tbc gsu; do $board stop "$work/$b" >/dev/null 2>&1 || true; done; rm -rf "$work"' EXIT
fail() { printf "FAIL: %s\n" "$*"; exit 1; }
. "$(dirname "$0")/answers.sh"
q() { QUERN_ROOT=$root $ctl "$@"; }
b() { $board ctl "$root" "$@"; }
echo y >"$work/y"
echo n >"$work/n"
# What the factory reset said it deletes, on standard error.
listing() { sed 's/\x1b\[[0-9;]*m//g' "$work/answer.err" | sed -n '/^The factory reset deletes:$/,/^runs /p'; }
# The CMOS byte at OFFSET on the board, in hex.
cmos() { b cmos get "$1"; }

# ---- The alarm panel: two MCUs, the bell, the charger, the telephone line, a power-off ----
root=$work/qlm
$board --model QLM750A --root "$root" --daemon --quiet >/dev/null

# The record as the board's state makes it: the boot parameters, the MCUs' own versions.
b mcu version 1 2 3 4 >/dev/null
b mcu2 version 5 6 7 8 >/dev/null
q env set ID 201903210001 2>/dev/null
q env set appauto 1 2>/dev/null
expect_answer 'chip dm365\nserial number 201903210001\nmodel WDN760A\nhardware version 1.00\ndevice class WDN\napp auto 1\nfront video chip yes\nmcu version 0x01020304\nmcu2 version 0x05060708\n' \
  q system info
expect_json '{"chip":"dm365","serial_number":"201903210001","model":"WDN760A","hardware_version":"1.00","app_auto":1,"device_class":"WDN","mcu_count":2,"front_video_chip":true,"mcu_version":16909060,"mcu2_version":84281096}\n' \
  q --json system info

# CPU use since boot from the counters of /proc/stat: 600 of 1000 ticks idle.
b cpu set 300 0 100 600 5000 >/dev/null
expect_json '{"user":300,"nice":0,"system":100,"idle":600,"ctxt":5000}\n' b --json cpu
expect_answer 'cpu 40%%\ncontext switches 5000\n' q system perf
expect_json '{"cpu_percent":40,"context_switches":5000}\n' q system perf --json
expect_answer 'total 119788 kB\nfree 41232 kB\n' q system mem
expect_json '{"total_kb":119788,"free_kb":41232}\n' q --json system mem

# The ARM clock from the PLL's registers, then from the boot parameter, which wins.
expect_answer '297 MHz\n' q system armrate
b mem set 0x01c40d10 0x51 >/dev/null
expect_answer '243 MHz\n' q system armrate
q env set armrate 432 2>/dev/null
expect_json '{"mhz":432}\n' q system armrate --json

# The start-up flag is CMOS byte 1: a read gives what is there and leaves 1.
b cmos set 1 7 >/dev/null
expect_answer '7\n' q system startup-flag
[ "$(cmos 1)" = 01 ] || fail "the read did not re-arm the flag: $(cmos 1)"
expect_json '{"startup_flag":1}\n' q --json system startup-flag
expect_answer '' q system startup-flag 4
[ "$(cmos 1)" = 04 ] || fail "flag 4: $(cmos 1)"
st=0; q system startup-flag 256 >/dev/null 2>&1 || st=$?
[ $st = 2 ] && [ "$(cmos 1)" = 04 ] || fail "flag 256 gave $st, CMOS $(cmos 1)"

# The beeper on GPIO 57: one tone, then 50 Hz for 50 ms (three 10 ms pulses).
for case in "0 30:1 0" "50 50:1 0 1 0 1 0"; do
  b transcript clear >/dev/null
  expect_answer '' q system beep ${case%%:*}
  levels=$(b transcript --device gpio | sed -n 's/.* # line 57 := \([01]\)$/\1/p' | tr '\n' ' ')
  [ "$levels" = "${case#*:} " ] || fail "beep ${case%%:*}: line 57 went $levels"
done

# The bell on GPIO 62.
expect_answer '' q bell on
expect_answer 'bell on\nline 62 1\n' b bell
expect_json '{"on":true,"lines":[{"line":62,"level":1}]}\n' b --json bell
expect_json '{"bell":false}\n' q --json bell off
expect_answer 'bell off\nline 62 0\n' b bell
st=0; q bell loud >/dev/null 2>&1 || st=$?; [ $st = 2 ] || fail "bell loud gave $st"

# The charger reports what the board's charger holds.
b battery set 3700 1 42 >/dev/null
expect_answer 'voltage 3700\ncharge status 1\ncapacity 42\nfull capacity 100\n' q battery status
expect_json '{"voltage":3700,"charge_status":1,"capacity":42,"full_capacity":100}\n' q battery status --json
expect_json '{"voltage":3700,"status":1,"capacity":42,"shutdowns":0}\n' b --json battery

# The telephone line: each command is one request, answered with the result the line gives.
# Cases: quernctl's words, the request's number, what the line got.
b pstn clear >/dev/null
n=0
for case in "connect:0:connect 0 0" "send 1 2 3:2:send-alt 2 3" "send 0 4 5:1:send 4 5" "ack 0:3:ack-0 0 0" \
    "ack 1:4:ack-1 0 0" "hang-on 6 7:6:hang-on 6 7" "ring /mnt/mtd/ring.wav 9:7:ring 92 0 /mnt/mtd/ring.wav 9" \
    "hang-up:8:hang-up 0 0" "disconnect:5:disconnect 0 0"; do
  words=${case%%:*} rest=${case#*:}
  n=$((n + 1))
  b pstn result "${rest%%:*}" $((n * 10)) >/dev/null
  expect_answer "$((n * 10))\\n" q pstn $words
  [ "$(b pstn | tail -n1)" = "${rest#*:}" ] || fail "pstn $words: the line got $(b pstn | tail -n1)"
done
expect_json '{"off_hook":false,"commands":[{"command":"connect","arg1":0,"arg2":0},{"command":"send-alt","arg1":2,"arg2":3},{"command":"send","arg1":4,"arg2":5},{"command":"ack-0","arg1":0,"arg2":0},{"command":"ack-1","arg1":0,"arg2":0},{"command":"hang-on","arg1":6,"arg2":7},{"command":"ring","arg1":92,"arg2":0,"file":"/mnt/mtd/ring.wav","value":9},{"command":"hang-up","arg1":0,"arg2":0},{"command":"disconnect","arg1":0,"arg2":0}]}\n' \
  b --json pstn
expect_json '{"command":"connect","result":10}\n' q --json pstn connect
[ "$(b pstn | head -n1)" = "hook off" ] || fail "the line after connect: $(b pstn)"
b pstn result 8 -1 >/dev/null
expect_refusal 1 'quernctl: pstn hang-up failed' q pstn hang-up
[ "$(b pstn | head -n1)" = "hook on" ] || fail "the line after a failed hang-up: $(b pstn)"
b pstn clear >/dev/null
st=0; q pstn ring "$(printf '%064d' 0)" 1 >/dev/null 2>&1 || st=$?
[ $st = 2 ] && [ "$(b pstn)" = "hook on" ] || fail "a 64-character ring name gave $st: $(b pstn)"

# Reboot, asked first: n cancels and nothing happens; y and --yes reset the board.
expect_refusal 1 'Reboot the board? [y/N] quernctl: cancelled' q system reboot <"$work/n"
[ "$(b power)" = "resets 0" ] || fail "a cancelled reboot: $(b power)"
expect_answer 'rebooting\n' q system reboot <"$work/y"
[ "$(b power)" = "resets 1" ] || fail "reboot: $(b power)"
expect_answer 'rebooting\n' q system reboot --yes </dev/null
grep -q 'y/N' "$work/answer.err" && fail "reboot --yes asked"
expect_json '{"rebooting":true}\n' q --json system reboot <"$work/y"
expect_json '{"resets":3}\n' b --json power
expect_refusal 1 'Reboot the board? [y/N] quernctl: cancelled' q --json system reboot <"$work/n"

# Shutdown: the external module's power off through the MCU, the flag, the charger's power-off.
b mcu clear >/dev/null
expect_refusal 1 'Shut the board down? [y/N] quernctl: cancelled' q system shutdown <"$work/n"
[ "$(b battery | tail -n1)" = "shutdowns 0" ] && [ -z "$(b mcu frames 13)" ] || fail "a cancelled shutdown went on"
expect_answer 'powering off\n' q system shutdown <"$work/y"
[ "$(b battery | tail -n1)" = "shutdowns 1" ] || fail "shutdown: $(b battery)"
[ "$(b mcu frames 13)" = "type 13: 04" ] || fail "the external power: $(b mcu frames 13)"
[ "$(cmos 1)" = 05 ] || fail "the powered-off flag: $(cmos 1)"
expect_json '{"powering_off":true}\n' q --json system shutdown --yes
[ "$(b battery | tail -n1)" = "shutdowns 2" ] || fail "shutdown in JSON: $(b battery)"

# Factory reset: the list of what goes, asked; n keeps everything, y deletes and reboots.
for f in mnt/mtd/Config/app.cfg mnt/mtd/Config/network mnt/backup/Config/network1 mnt/mtd/Log/a.log \
    mnt/mtd/Database/users.db mnt/backup/Database/users.db; do
  mkdir -p "$root/${f%/*}"
  echo x >"$root/$f"
done
b cmos set 40 9 9 9 9 >/dev/null
b exec clear >/dev/null
expect_refusal 1 'Reset to factory settings? [y/N] quernctl: cancelled' q system factory-reset <"$work/n"
[ "$(listing)" = "The factory reset deletes:
  /mnt/mtd/Config/
  /mnt/backup/Config/
  /mnt/mtd/Log
  /mnt/mtd/Database
  /mnt/backup/Database
  the network settings (/mnt/mtd/Config/network*, /mnt/backup/Config/network*) and CMOS 40-43
runs /usr/etc/resetSystem.sh start and end, and reboots the board." ] || fail "the list: $(listing)"
[ "$(find "$root/mnt" -type f | wc -l)" = 6 ] && [ "$(b cmos get 40 4)" = "09 09 09 09" ] && [ -z "$(b exec list)" ] ||
  fail "a cancelled reset deleted something"
expect_answer 'factory reset\n' q system factory-reset <"$work/y"
[ -z "$(find "$root/mnt" -type f)" ] || fail "the reset left $(find "$root/mnt" -type f)"
for d in mnt/mtd/Config mnt/backup/Config mnt/mtd/Log mnt/mtd/Database mnt/backup/Database; do
  [ -d "$root/$d" ] || fail "the reset did not make $d again"
done
# The network bytes of CMOS as a board without settings has them.
[ "$(b cmos get 40 4)" = "00 00 66 00" ] || fail "CMOS 40-43: $(b cmos get 40 4)"
[ "$(b exec list | cut -d' ' -f2-)" = "/bin/sh sh /usr/etc/resetSystem.sh start = 0
/bin/sh sh /usr/etc/resetSystem.sh end = 0" ] || fail "the script: $(b exec list)"
[ "$(b power)" = "resets 4" ] || fail "the reset's reboot: $(b power)"
$board stop "$root"

# ---- A door station: its own MCU link, no power-off, no bell, charger or line ----
root=$work/gsu
$board --model GSU310A --root "$root" --daemon --quiet >/dev/null
b door-mcu version 0x0a0b0c0d >/dev/null
q env set ID 201903210002 2>/dev/null
expect_answer 'chip dm365\nserial number 201903210002\nmodel GSU310A\nhardware version 1.00\ndevice class GSU\napp auto 0\nfront video chip yes\nmcu version 0x0a0b0c0d\n' \
  q system info
expect_answer 'this model (GSU310A) has no power-off: the file systems were synced and the board keeps running\n' \
  q system shutdown --yes
expect_json '{"powering_off":false,"model":"GSU310A","synced":true}\n' q --json system shutdown --yes
mkdir -p "$root/mnt/mtd/Log"
echo x >"$root/mnt/mtd/Log/a.log"
expect_answer 'factory reset\n' q system factory-reset --yes </dev/null
[ "$(listing)" = "The factory reset deletes:
  /mnt/mtd/Config/
  /mnt/backup/Config/
  /mnt/mtd/Log
  /mnt/mtd/Database
  /mnt/backup/Database
runs /usr/etc/resetSystem.sh start and end, and reboots the board." ] || fail "the list: $(listing)"
grep -q 'y/N' "$work/answer.err" && fail "factory-reset --yes asked"
[ ! -e "$root/mnt/mtd/Log/a.log" ] && [ "$(b power)" = "resets 1" ] || fail "factory-reset --yes"
echo x >"$root/mnt/mtd/Log/a.log"
expect_json '{"factory_reset":true}\n' q --json system factory-reset --yes
[ ! -e "$root/mnt/mtd/Log/a.log" ] && [ "$(b power)" = "resets 2" ] || fail "factory-reset in JSON"
for args in "bell on:bell" "battery status:battery" "pstn connect:telephone line"; do
  expect_refusal 1 "quernctl: this model (GSU310A) has no ${args#*:}" q ${args%%:*}
done
$board stop "$root"

# ---- An access terminal: the beeper is the MCU's, on until stopped ----
root=$work/tbc
$board --model TBC610D --root "$root" --daemon --quiet >/dev/null
b mcu clear >/dev/null
b transcript clear >/dev/null
expect_answer '' q system beep 0 300
[ "$(b mcu frames 23)" = "type 23: 01 00 00
type 23: 00 00 00" ] || fail "the MCU's beeper: $(b mcu frames 23)"
# On for the whole duration (the transcript's times are seconds, stamped as the board receives each
# frame: the two frames' ways to the board may differ by some milliseconds under emulation).
b transcript --device spi_mcu | awk '/<- type 23 /{ t[n++] = $1 } END { exit !(n == 2 && t[1] - t[0] >= 0.28) }' ||
  fail "the beep lasted: $(b transcript --device spi_mcu)"
$board stop "$root"
echo "system: ok"
