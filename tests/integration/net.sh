#!/bin/sh
# quernctl net and route in a network namespace of this test, on a running virtual board: the
# settings as iproute2 sees them, the stored copies, exit statuses. Fails where no network
# namespace can be made.
set -eu
build=$1 emulator=$2
board="$emulator $build/tools/quern-board"
ctl="$emulator $build/tools/quernctl"
work=$(mktemp -d "$build/net-test.XXXXXX")
root=$work/root
trap '$board stop "$root" >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

# Root makes the namespace itself; anyone else inside a user namespace of their own.
ns="unshare -n"
[ "$(id -u)" -eq 0 ] || ns="unshare -rn"
if ! $ns true 2>/dev/null; then
  echo "FAIL: no network namespace can be made here ($ns)"
  exit 1
fi
$board --model GSU310A --root "$root" --daemon --quiet >/dev/null
# The board makes the settings folders and the root's /proc/net itself.
[ "$(readlink "$root/proc/net")" = /proc/self/net ] && [ -d "$root/mnt/backup/Config" ] ||
  { echo "FAIL: the board made no /proc/net link or settings folders"; exit 1; }

# Everything below runs inside the namespace; nothing reaches the machine's own interfaces.
QUERN_ROOT=$root ctl=$ctl board=$board root=$root emulator=$emulator work=$work answers=$(dirname "$0")/answers.sh $ns sh -eu -c '
fail() { printf "FAIL: %s\n" "$*"; exit 1; }
. "$answers"
status() { st=0; $ctl "$@" >/dev/null 2>&1 || st=$?; echo $st; }
ip link add eth0 type veth peer name peer0
# No traffic of its own on the link (IPv6 would solicit routers), so that its counters stay put.
for i in eth0 peer0; do echo 1 > /proc/sys/net/ipv6/conf/$i/disable_ipv6 2>/dev/null || true; done
ip link set eth0 address 00:11:22:33:44:55
ip link set peer0 up
ip link set eth0 up

# No settings stored yet: no interface is the default.
expect_answer "eth0 wired\n" $ctl net list
expect_refusal 1 "quernctl: no interface is the default" $ctl net default
expect_answer "" $ctl net set eth0 ip 10.1.0.7
ip -o -4 addr show eth0 | grep -q "inet 10.1.0.7/16" || fail "address with the default netmask: $(ip -o -4 addr show eth0)"
expect_answer "" $ctl net set eth0 netmask 255.255.255.0
ip -o -4 addr show eth0 | grep -q "inet 10.1.0.7/24" || fail "netmask"
expect_answer "" $ctl net set eth0 gateway 10.1.0.1
[ "$(ip route show default)" = "default via 10.1.0.1 dev eth0 " ] || fail "gateway: $(ip route show default)"
expect_answer "" $ctl net set eth0 mtu 1400
ip -o link show eth0 | grep -q "mtu 1400 " || fail "mtu"
grep -qx "HOSTIP = 10.1.0.7" "$QUERN_ROOT/mnt/mtd/Config/network" || fail "stored address"
grep -qx "GATEWAYIP = 10.1.0.1" "$QUERN_ROOT/mnt/backup/Config/network" || fail "stored gateway"
expect_answer "" $ctl net set eth0 dns 10.1.0.53,10.1.0.54
[ "$(cat "$QUERN_ROOT/mnt/mtd/Config/resolv.conf")" = "nameserver 10.1.0.53
nameserver 10.1.0.54" ] || fail "dns"
# The interface with stored settings is the default.
expect_answer "eth0 wired default\n" $ctl net list
expect_json "{\"interfaces\":[{\"name\":\"eth0\",\"wireless\":false,\"default\":true}]}\n" $ctl net list --json
expect_answer "" $ctl net default eth0
expect_answer "eth0\n" $ctl net default
expect_json "{\"default\":\"eth0\"}\n" $ctl net default --json
[ "$(status net default eth5)" = 1 ] || fail "a missing interface made the default"

# The counters as the kernel keeps them, read just before.
counters() {
  set -- $(sed -n "s/^ *eth0: *//p" /proc/net/dev)
  rx="$1 bytes $2 packets $3 errors $4 dropped"; tx="$9 bytes ${10} packets ${11} errors ${12} dropped"
  rxj="{\"bytes\":$1,\"packets\":$2,\"errors\":$3,\"dropped\":$4}"
  txj="{\"bytes\":$9,\"packets\":${10},\"errors\":${11},\"dropped\":${12}}"
}
ip link set peer0 down
counters
expect_answer "eth0\n  address 10.1.0.7 netmask 255.255.255.0 gateway 10.1.0.1\n  mac 00:11:22:33:44:55 mtu 1400 link up, no carrier\n  rx $rx\n  tx $tx\n" $ctl net show eth0
expect_json "{\"interfaces\":[{\"name\":\"eth0\",\"address\":\"10.1.0.7\",\"netmask\":\"255.255.255.0\",\"gateway\":\"10.1.0.1\",\"mac\":\"00:11:22:33:44:55\",\"mtu\":1400,\"up\":true,\"carrier\":false,\"rx\":$rxj,\"tx\":$txj}]}\n" $ctl net show eth0 --json
ip link set peer0 up
$ctl net show --json > "$work/all.json" 2>/dev/null || fail "net show --json"
json_lines < "$work/all.json" || fail "net show --json: $(cat "$work/all.json")"

expect_answer "" $ctl route add 10.9.0.0 10.1.0.5 255.255.0.0 eth0
ip route show | grep -q "10.9.0.0/16 via 10.1.0.5 dev eth0" || fail "route add"
# The routing table as the kernel keeps it, no IPv6 on the link yet: the default route, the
# link route, the one added.
expect_answer "destination      gateway          netmask          interface
0.0.0.0          10.1.0.1         0.0.0.0          eth0
10.1.0.0         0.0.0.0          255.255.255.0    eth0
10.9.0.0         10.1.0.5         255.255.0.0      eth0\n" $ctl route list
r="{\"destination\":\"0.0.0.0\",\"gateway\":\"10.1.0.1\",\"netmask\":\"0.0.0.0\",\"interface\":\"eth0\"}"
r="$r,{\"destination\":\"10.1.0.0\",\"gateway\":\"0.0.0.0\",\"netmask\":\"255.255.255.0\",\"interface\":\"eth0\"}"
r="$r,{\"destination\":\"10.9.0.0\",\"gateway\":\"10.1.0.5\",\"netmask\":\"255.255.0.0\",\"interface\":\"eth0\"}"
expect_json "{\"ipv4\":[$r],\"ipv6\":[]}\n" $ctl route list --json
expect_answer "" $ctl route del 10.9.0.0 10.1.0.5 255.255.0.0 eth0
ip route show | grep -q "10.9.0.0" && fail "route del"

[ "$(status net set eth0 ip 300.1.1.1)" = 1 ] || fail "a bad address is a failure"
ip -o -4 addr show eth0 | grep -q "inet 10.1.0.7/24" || fail "a bad address changed the interface"
[ "$(status net set eth0 speed 10)" = 2 ] || fail "an unknown setting is a usage error"
[ "$(status net show eth5)" = 1 ] || fail "a missing interface is a failure"
[ "$(status route add 10.9.0.0 10.1.0.5 255.255.0 eth0)" = 2 ] || fail "a bad netmask is a usage error"

expect_answer "" $ctl net6 set eth0 dns 2001:db8::53,2001:db8::54
[ "$(cat "$QUERN_ROOT/mnt/mtd/Config/resolvip6.conf")" = "nameserver 2001:db8::53
nameserver 2001:db8::54" ] || fail "net6 dns"
# IPv6: qemu-user cannot carry the address and route requests; the unit tests say so there.
if [ -z "$emulator" ]; then
  echo 0 > /proc/sys/net/ipv6/conf/eth0/accept_dad
  echo 0 > /proc/sys/net/ipv6/conf/eth0/disable_ipv6
  expect_answer "" $ctl net6 set eth0 ip 2001:db8::7/64
  ip -6 -o addr show eth0 scope global | grep -q "inet6 2001:db8::7/64" || fail "net6 ip: $(ip -6 -o addr show eth0)"
  expect_answer "" $ctl net6 set eth0 gateway 2001:db8::1
  ip -6 route show default | grep -q "^default via 2001:db8::1 dev eth0 metric 1 " || fail "net6 gateway"
  grep -qx "SUBPREFIX = 64" "$QUERN_ROOT/mnt/backup/Config/networkip6" || fail "stored prefix"
  # The link-local address as the kernel made it.
  ll=$(ip -6 -o addr show eth0 scope link | sed -n "s/.* inet6 \([^ ]*\) .*/\1/p")
  expect_answer "eth0\n  stored 2001:db8::7/64 gateway 2001:db8::1\n  kernel 2001:db8::7/64 link-local $ll\n  dns 2001:db8::53 2001:db8::54\n" \
    $ctl net6 show eth0
  expect_json "{\"name\":\"eth0\",\"address\":\"2001:db8::7\",\"prefix\":\"64\",\"gateway\":\"2001:db8::1\",\"kernel\":\"2001:db8::7/64\",\"link_local\":\"$ll\",\"dns\":[\"2001:db8::53\",\"2001:db8::54\"]}\n" \
    $ctl net6 show eth0 --json
  expect_answer "" $ctl net6 del eth0 2001:db8::7/64
  ip -6 -o addr show eth0 scope global | grep -q . && fail "net6 del"
  grep -qx "HOSTIP = 0:0:0::0" "$QUERN_ROOT/mnt/mtd/Config/networkip6" || fail "net6 del stored"
fi
[ "$(status net6 set eth0 ip 2001:db8::7/129)" = 1 ] || fail "a bad prefix is a failure"

# Remote login: the board records the programs, nothing runs on this machine.
expect_answer "" $ctl remote ssh on
expect_answer "" $ctl remote ssh off
$board ctl "$root" exec list > "$work/exec" 2>&1
grep -q "^[0-9]* /var/usr/sshd sshd = 0$" "$work/exec" || fail "sshd run: $(cat "$work/exec")"
grep -q "^[0-9]* /bin/sh killall sshd = 0$" "$work/exec" || fail "sshd killed: $(cat "$work/exec")"
$board ctl "$root" exec 1 sshd >/dev/null
[ "$(status remote ssh on)" = 1 ] || fail "a daemon that does not start is a failure"
mkdir -p "$QUERN_ROOT/tmp"
expect_answer "" $ctl remote telnet off
printf "off\000" | cmp -s - "$QUERN_ROOT/tmp/telnet" || fail "telnet file"

# PPPoE: the password comes from standard input and is only ever shown as set.
printf "s3cret\n" | expect_answer "" $ctl ppp set on door
expect_answer "pppoe on\nuser door\npassword set\ndial-ip -\n" $ctl ppp show
[ "$(stat -c %a "$QUERN_ROOT/mnt/mtd/Config/ppp/pap-secrets")" = 600 ] || fail "secrets mode"
[ "$(stat -c %a "$QUERN_ROOT/mnt/mtd/Config/ppp")" = 700 ] || fail "ppp folder mode"
expect_json "{\"enabled\":true,\"user\":\"door\",\"password\":\"set\",\"dial_ip\":null}\n" $ctl ppp show --json
expect_answer "" $ctl ddns set 1 host.example members.example 8
expect_answer "number1 1\ntext1 host.example\ntext2 members.example\nnumber2 8\n" $ctl ddns show
expect_json "{\"number1\":1,\"text1\":\"host.example\",\"text2\":\"members.example\",\"number2\":8}\n" $ctl ddns show --json
echo ok
'
