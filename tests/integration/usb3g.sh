#!/bin/sh
# quernctl usb, 3g and wifi against running virtual boards: the devices of the bus and their
# interfaces, the 3G supply switching the module off and on, a module that comes while quernctl
# waits for it, products without a supply line, the USB PHY.
set -eu
build=$1 emulator=$2
board="$emulator $build/tools/quern-board"
ctl="$emulator $build/tools/quernctl"
work=$(mktemp -d "$build/usb3g-test.XXXXXX")
hub=$work/hub plain=$work/plain
trap '$board stop "$hub" >/dev/null 2>&1 || true; $board stop "$plain" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT
fail() { printf "FAIL: %s\n" "$*"; exit 1; }
. "$(dirname "$0")/answers.sh"

# The module behind the on-board hub, a Wi-Fi dongle beside it; GPIO 37 supplies the module. The
# root's own /proc/net (not the host's) lists the dongle's interface as wireless.
mkdir -p "$hub/proc/net"
printf 'Inter-| sta-|   Quality\n face | tus | link\n wlan0: 0000   70.  -40.\n' > "$hub/proc/net/wireless"
$board --model LGC-R30 --root "$hub" --daemon --quiet >/dev/null
export QUERN_ROOT=$hub
expect_answer 'bus 1 level 2 port 1 148f:2573 wifi "Wireless LAN" "802.11 bg WLAN" wlan0\n' $ctl usb list
expect_answer '' $ctl 3g power on
expect_answer 'bus 1 level 2 port 0 19d2:ffed serial "ZTE, Incorporated" "CDMA Modem" ttyUSB0 ttyUSB1 ttyUSB2 ttyUSB3
bus 1 level 2 port 1 148f:2573 wifi "Wireless LAN" "802.11 bg WLAN" wlan0\n' $ctl usb list
expect_answer '19d2:ffed "ZTE, Incorporated" ttyUSB0 ttyUSB1 ttyUSB2 ttyUSB3\n' $ctl usb tty
expect_answer 'manufacturer: ZTE, Incorporated\nproduct: CDMA Modem\nid: 19d2:ffed\nusb: 2.00, 480 Mbit/s
vendor kind: 1\nknown modem: row 1\n' $ctl 3g info
expect_json '{"manufacturer":"ZTE, Incorporated","product":"CDMA Modem","vendor":"19d2","product_id":"ffed","version":"2.00","speed":"480","vendor_kind":1,"known_row":1}\n' \
  $ctl --json 3g info
$ctl --json usb list > "$work/list.json" 2>/dev/null || fail "usb list --json"
json_lines < "$work/list.json" || fail "usb list --json: $(cat "$work/list.json")"
expect_answer '' $ctl usb phy on
expect_answer '' $ctl usb phy off
# The supply off takes the module off the bus; the hub and the dongle stay.
expect_answer '' $ctl 3g power off
[ "$($board ctl "$hub" usb | head -n1)" = "power off" ] || fail "the supply stayed on"
expect_answer 'bus 1 level 2 port 1 148f:2573 wifi "Wireless LAN" "802.11 bg WLAN" wlan0\n' $ctl usb list
# Waiting for the module: it comes when the supply does. Alone behind the hub, the dongle would be
# taken for the module (the list's third device on the hub product), so it goes first.
$board ctl "$hub" usb unplug 1.2 >/dev/null
start=$(date +%s)
$ctl 3g wait --timeout 30 > "$work/wait" 2>"$work/wait.err" &
waiter=$!
sleep 0.5
$board ctl "$hub" usb power on >/dev/null
wait $waiter || fail "3g wait: the module that came was not seen"
# Seen at the check after two seconds, not found by the last look at the list after thirty.
[ $(($(date +%s) - start)) -lt 20 ] || fail "3g wait took $(($(date +%s) - start)) s"
grep -q "busTmp = 1-1.1------" "$work/wait.err" || fail "3g wait: no check of the hub's port"
grep -q "^id: 19d2:ffed$" "$work/wait" || fail "3g wait: $(cat "$work/wait")"
# A blocking reset returns with the module back on the bus.
expect_answer '' $ctl 3g reset --block
expect_answer 'manufacturer: ZTE, Incorporated\nproduct: CDMA Modem\nid: 19d2:ffed\nusb: 2.00, 480 Mbit/s
vendor kind: 1\nknown modem: row 1\n' $ctl 3g info
expect_answer 'wlan0 is wireless\n' $ctl wifi check wlan0
st=0; $ctl wifi check wlan1 >/dev/null 2>"$work/err" || st=$?
[ $st = 1 ] && grep -q "quernctl: wlan1 is not in /proc/net/wireless" "$work/err" || fail "wifi check wlan1 gave $st"
st=0; $ctl usb phy sideways >/dev/null 2>&1 || st=$?
[ $st = 2 ] || fail "usb phy sideways gave $st"
$board stop "$hub" >/dev/null

# A product without a supply line: its module is always on the bus, and power is refused.
$board --model LGC-R29 --root "$plain" --daemon --quiet >/dev/null
export QUERN_ROOT=$plain
st=0; $ctl 3g power on >/dev/null 2>"$work/err" || st=$?
[ $st = 1 ] && grep -q "quernctl: this product has no 3G supply line" "$work/err" || fail "3g power on LGC-R29 gave $st"
expect_answer 'manufacturer: Motorola Inc.\nproduct: Motorola Modem\nid: 22b8:4264\nusb: 2.00, 480 Mbit/s
vendor kind: 4\nknown modem: row 6\n' $ctl 3g info
$board ctl "$plain" usb unplug 1 >/dev/null
st=0; $ctl 3g info >/dev/null 2>"$work/err" || st=$?
[ $st = 1 ] && grep -q "quernctl: no 3G module on the USB bus" "$work/err" || fail "3g info without a module gave $st"
st=0; $ctl 3g wait --timeout 0.5 >/dev/null 2>"$work/err" || st=$?
[ $st = 1 ] && grep -q "quernctl: no 3G module came" "$work/err" || fail "3g wait without a module gave $st"
$board stop "$plain" >/dev/null
echo "usb3g: ok"
