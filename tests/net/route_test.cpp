// Routing: the route records and both tables against the kernel in a network namespace, the
// per-interface layer, and the readers of the table files on fixtures the kernel cannot make.
#include <arpa/inet.h>
#include <cstring>
#include <gtest/gtest.h>
#include <net/route.h>

#include <quern/net.h>

#include "netns.h"

namespace quern::test {
namespace {

// Passes when the message was logged for func from either Route.cpp or net.cpp. Function and text
// still have to match, so a test does not depend on which of the two sources holds the function.
bool has_error(const std::string& out, const std::string& func, const std::string& message) {
  return has_error_in(out, "Route.cpp", func, message) || has_error_in(out, "net.cpp", func, message);
}

NetRouteTableInfo v4(const char* dst, const char* gw, const char* mask, const char* dev) {
  NetRouteTableInfo r{};
  r.type = 0;
  inet_pton(AF_INET, dst, r.destination);
  inet_pton(AF_INET, gw, r.gateway);
  inet_pton(AF_INET, mask, &r.netmask);
  std::snprintf(r.name, sizeof r.name, "%s", dev);
  return r;
}

// Builds an IPv6 record, which carries a prefix length where the IPv4 one has a netmask. The
// prefix is stored as given, so a test can also build an impossible one such as 129.
NetRouteTableInfo v6(const char* dst, const char* gw, int prefix, const char* dev) {
  NetRouteTableInfo r{};
  r.type = 1;
  inet_pton(AF_INET6, dst, r.destination);
  inet_pton(AF_INET6, gw, r.gateway);
  r.prefix = prefix;
  std::snprintf(r.name, sizeof r.name, "%s", dev);
  return r;
}

class RouteNet : public NetTest {
 protected:
  // eth0 on 10.1.0.0/24 with its peer; eth1 on 10.5.0.0/24.
  static void links() {
    add_veth("eth0", "peer0");
    add_veth("eth1", "peer1");
    must("ip addr add 10.1.0.1/24 dev eth0");
    must("ip addr add 10.5.0.1/24 dev eth1");
    must("ip link set eth0 up");
    must("ip link set eth1 up");
  }
};

TEST_F(RouteNet, RecordsAddOnceAndReachTheKernel) {
  in_netns([&] {
    links();
    NetRouteTableInfo net = v4("10.2.0.0", "10.1.0.254", "255.255.0.0", "eth0");
    // The line of # signs is printed when an add is requested, so the tests take its presence or
    // absence as the sign that a request was made, apart from the return value.
    Output o = capture([&] { EXPECT_EQ(RouteAdd(&net), 1); });
    EXPECT_TRUE(has_info(o.out, "10.2.0.0,10.1.0.254,255.255.0.0,eth0#####################")) << o.out;
    EXPECT_TRUE(contains(must("ip route show"), "10.2.0.0/16 via 10.1.0.254 dev eth0"));

    // Present already: no request at all.
    o = capture([&] { EXPECT_EQ(RouteAdd(&net), 1); });
    // A route that is already there also gives 1, so the result alone cannot tell a new route from
    // a present one. The message can.
    EXPECT_TRUE(has_info(o.out, "this route is exist.[10.2.0.0,10.1.0.254,255.255.0.0,eth0]")) << o.out;
    EXPECT_FALSE(contains(o.out, "#####")) << o.out;

    // Another gateway is another route: the add is attempted.
    NetRouteTableInfo other = v4("10.2.0.0", "10.1.0.253", "255.255.0.0", "eth0");
    // The result is left open on purpose: what counts is that a different gateway gets past the
    // check for an existing route and leads to a request.
    o = capture([&] { RouteAdd(&other); });
    EXPECT_TRUE(has_info(o.out, "10.2.0.0,10.1.0.253,255.255.0.0,eth0#####################")) << o.out;

    // A host route, a route without gateway, and the switch port standing for eth0.
    NetRouteTableInfo host = v4("10.3.0.5", "10.1.0.254", "255.255.255.255", "eth0");
    NetRouteTableInfo direct = v4("10.4.0.0", "0.0.0.0", "255.255.0.0", "eth0");
    NetRouteTableInfo poe = v4("10.9.0.0", "10.1.0.254", "255.255.0.0", "eth0:poe");
    EXPECT_EQ(RouteAdd(&host), 1);
    EXPECT_EQ(RouteAdd(&direct), 1);
    EXPECT_EQ(RouteAdd(&poe), 1);
    std::string table = must("ip route show");
    EXPECT_TRUE(contains(table, "10.3.0.5 via 10.1.0.254 dev eth0")) << table;
    EXPECT_TRUE(contains(table, "10.4.0.0/16 dev eth0")) << table;
    EXPECT_TRUE(contains(table, "10.9.0.0/16 via 10.1.0.254 dev eth0")) << table;

    EXPECT_EQ(RouteDel(&net), 1);
    EXPECT_FALSE(contains(must("ip route show"), "10.2.0.0/16 via 10.1.0.254 "));
    // Deleting is not repeatable the way adding is: the kernel answers ESRCH for a missing route,
    // which prints as "No such process", and the call gives 0. Both the function that makes the
    // request and its caller log the failure.
    o = capture([&] { EXPECT_EQ(RouteDel(&net), 0); });
    EXPECT_TRUE(has_error(o.out, "Route_SetIPv4Route", "iotcl failed.[No such process]")) << o.out;
    EXPECT_TRUE(has_error(o.out, "Route_DelIPv4Route",
                          "Route_SetIPv4Route error.dst:10.2.0.0 gw:10.1.0.254 mask:255.255.0.0 dev:eth0"))
        << o.out;
  });
}

TEST_F(RouteNet, RecordsThatAreRefused) {
  in_netns([&] {
    links();
    NetRouteTableInfo bad_type = v4("10.2.0.0", "10.1.0.254", "255.255.0.0", "eth0");
    // Types 0 and 1 select IPv4 and IPv6, so 2 is the first value outside the range.
    bad_type.type = 2;
    Output o = capture([&] { EXPECT_EQ(RouteAdd(&bad_type), 0); });
    EXPECT_TRUE(has_error(o.out, "RouteAdd", "invalid param, need fill type, IPv4 or IPv6")) << o.out;

    NetRouteTableInfo missing = v4("10.2.0.0", "10.1.0.254", "255.255.0.0", "eth7");
    o = capture([&] { EXPECT_EQ(RouteAdd(&missing), 0); });
    // The missing device is noticed before the request is announced, so no line of # signs
    // appears.
    EXPECT_FALSE(contains(o.out, "#####")) << o.out;

    // An IPv6 address has 128 bits, which makes 129 the smallest prefix that must be refused.
    NetRouteTableInfo wide = v6("2001:db8:5::", "::", 129, "eth0");
    o = capture([&] { EXPECT_EQ(RouteAdd(&wide), 0); });
    EXPECT_TRUE(has_error(o.out, "RouteAdd", "invalid addr!")) << o.out;

    // Unreachable gateway: the kernel's answer, reported.
    NetRouteTableInfo far = v4("10.2.0.0", "192.0.2.1", "255.255.0.0", "eth0");
    o = capture([&] { EXPECT_EQ(RouteAdd(&far), 0); });
    EXPECT_TRUE(has_error(o.out, "Route_SetIPv4Route", "iotcl failed.[Network is unreachable]")) << o.out;

    // Malformed texts never reach the kernel.
    o = capture([&] { EXPECT_EQ(RouteAddIPv4("10.2.0", "10.1.0.254", "255.255.0.0", "eth0"), 0); });
    EXPECT_TRUE(has_error(o.out, "RouteAddIPv4", "addr error.[10.2.0,10.1.0.254,255.255.0.0]")) << o.out;
    o = capture([&] { EXPECT_EQ(Route_AddIPv4Route("10.2.0.0 x", "0.0.0.0", "255.255.0.0", "eth0"), 0); });
    EXPECT_TRUE(has_error(o.out, "Route_FillRtentry", "incorrect addr.[10.2.0.0 x]")) << o.out;
    // The name has 19 characters while a kernel interface name holds 15 and a terminator. It has
    // to be refused, since a cut name could select another device.
    o = capture([&] { EXPECT_EQ(Route_AddIPv4Route("10.2.0.0", "0.0.0.0", "255.255.0.0", "eth0123456789abcdef"), 0); });
    EXPECT_TRUE(contains(o.out, "Route_FillRtentry error.dst:10.2.0.0")) << o.out;
    // The prefix comes as text here, and "64x" must not pass as 64 with the rest ignored.
    o = capture([&] { EXPECT_EQ(Route_AddIPv6Route("2001:db8:5::", "::", "64x", "eth0"), 0); });
    EXPECT_TRUE(contains(o.out, "Route_FillRtentry error.dst:2001:db8:5::")) << o.out;
    // grep -c prints 0 but exits with 1 when nothing matches, so "|| true" keeps the command
    // successful. A zero count shows that none of the refused IPv4 calls above left a route
    // behind.
    EXPECT_EQ(must("ip route show | grep -c 10.2.0.0 || true"), "0\n");
  });
}

TEST_F(RouteNet, RequestFlags) {
  in_netns([&] {
    links();
    // The structure starts uninitialised and is filled twice. The zero families expected after the
    // second call must therefore come from the fill itself, which has to clear the gateway and
    // mask of the first.
    rtentry rt;
    ASSERT_EQ(Route_FillRtentry("10.3.0.5", "10.1.0.254", "255.255.255.255", "eth0:poe", &rt), 1);
    // The flags follow from the arguments: a non-zero gateway adds RTF_GATEWAY and a mask of all
    // ones adds RTF_HOST. The next line shows that ":poe" is cut off, since the kernel has no
    // device of that name.
    EXPECT_EQ(rt.rt_flags, RTF_UP | RTF_GATEWAY | RTF_HOST);
    EXPECT_STREQ(rt.rt_dev, "eth0");
    ASSERT_EQ(Route_FillRtentry("10.4.0.0", "0.0.0.0", "0.0.0.0", "eth1", &rt), 1);
    EXPECT_EQ(rt.rt_flags, RTF_UP);
    EXPECT_EQ(rt.rt_gateway.sa_family, 0) << "a 0.0.0.0 gateway leaves the address all zero";
    EXPECT_EQ(rt.rt_genmask.sa_family, 0);

    in6_rtmsg m;
    ASSERT_EQ(Route_FillIn6_rtmsg("2001:db8:6::1", "::", 128, "eth0", &m), 1);
    // The same rules hold for IPv6: prefix 128 makes it a host route, and the gateway "::" counts
    // as none, so RTF_GATEWAY stays out.
    EXPECT_EQ(m.rtmsg_flags, RTF_UP | RTF_HOST);
    EXPECT_EQ(m.rtmsg_dst_len, 128);
    EXPECT_EQ(m.rtmsg_ifindex, static_cast<int>(if_nametoindex("eth0")));
    EXPECT_EQ(Net6_GetInterfaceIndex("eth1"), static_cast<int>(if_nametoindex("eth1")));
    Output o = capture([&] { EXPECT_EQ(Net6_GetInterfaceIndex("eth7"), -1); });
    EXPECT_TRUE(has_error(o.out, "Net6_GetInterfaceIndex", "get eth7 index failed.")) << o.out;
    EXPECT_EQ(Route_FillIn6_rtmsg("2001:db8:6::1", "::", 129, "eth0", &m), 0);
    // SIOCGIFFLAGS is a valid ioctl but not a route request, so it must be refused even with a
    // well-filled rtentry.
    EXPECT_EQ(Route_SetIPv4Route(SIOCGIFFLAGS, &rt), 0);
  });
}

TEST_F(RouteNet, Ipv6RecordsAndTable) {
  in_netns([&] {
    links();
    // nodad skips duplicate address detection, so the address is usable at once and the routes
    // through its subnet do not depend on a delay.
    must("ip -6 addr add 2001:db8:1::1/64 dev eth0 nodad");
    // A raw request is tried first to learn whether SIOCADDRT for IPv6 works in this environment
    // at all; if not, the test is skipped with the reason. The probe uses 2001:db8:ff::/64, which
    // none of the later checks look for.
    in6_rtmsg probe{};
    inet_pton(AF_INET6, "2001:db8:ff::", &probe.rtmsg_dst);
    probe.rtmsg_dst_len = 64;
    probe.rtmsg_flags = RTF_UP;
    probe.rtmsg_ifindex = static_cast<int>(if_nametoindex("eth0"));
    if (std::string why = untranslated(AF_INET6, SIOCADDRT, &probe); !why.empty()) GTEST_SKIP() << why;
    NetRouteTableInfo net = v6("2001:db8:5::", "2001:db8:1::fe", 64, "eth0");
    NetRouteTableInfo host = v6("2001:db8:6::1", "2001:db8:1::fe", 128, "eth0");
    EXPECT_EQ(RouteAdd(&net), 1);
    EXPECT_EQ(RouteAdd(&host), 1);
    std::string table = must("ip -6 route show");
    EXPECT_TRUE(contains(table, "2001:db8:5::/64 via 2001:db8:1::fe dev eth0")) << table;
    // ip prints a /128 route without its prefix, hence no "/128" in the expected text.
    EXPECT_TRUE(contains(table, "2001:db8:6::1 via 2001:db8:1::fe dev eth0")) << table;
    Output o = capture([&] { EXPECT_EQ(RouteAdd(&net), 1); });
    EXPECT_TRUE(has_info(o.out, "this route is exist.[2001:db8:5::, 2001:db8:1::fe, 64, eth0]")) << o.out;

    NetRouteTableInfo all[16];
    // The type of the first record is an input that selects the table. Likewise count goes in as
    // the room in the array and comes back as the number of records filled.
    all[0].type = 1;
    int32_t count = 16;
    ASSERT_EQ(RouteGetAllInfo(all, &count), 1);
    bool found = false;
    for (int i = 0; i < count; ++i) {
      EXPECT_EQ(all[i].type, 1);
      EXPECT_STRNE(all[i].name, "lo");
      // The kernel adds routes of its own, such as link-local ones, and their order is not fixed.
      // The record is therefore searched for by destination and prefix instead of being expected
      // at an index.
      if (!std::memcmp(all[i].destination, net.destination, 16) && all[i].prefix == 64) {
        found = true;
        EXPECT_EQ(std::memcmp(all[i].gateway, net.gateway, 16), 0);
        EXPECT_STREQ(all[i].name, "eth0");
      }
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(RouteDel(&net), 1);
    EXPECT_FALSE(contains(must("ip -6 route show"), "2001:db8:5::/64"));
  });
}

TEST_F(RouteNet, WholeTableReadBackInPieces) {
  in_netns([&] {
    links();
    for (const char* n : {"10.20.0.0", "10.21.0.0", "10.22.0.0", "10.23.0.0"})
      must(std::string("ip route add ") + n + "/16 via 10.1.0.254 dev eth0");
    // With the two routes of the addresses: six routes.
    NetRouteTableInfo all[6];
    // The filler makes untouched memory visible: a record or field that still holds 0x5A was not
    // written by the call.
    std::memset(all, 0x5A, sizeof all);
    all[0].type = 0;
    // Room for four of the six routes: the call still succeeds and fills what fits, without
    // reporting that two are left out.
    int32_t count = 4;
    ASSERT_EQ(RouteGetAllInfo(all, &count), 1);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(all[4].type, 0x5A) << "records past the count are not touched";
    count = 6;
    ASSERT_EQ(RouteGetAllInfo(all, &count), 1);
    ASSERT_EQ(count, 6);
    bool found = false;
    for (const NetRouteTableInfo& r : all) {
      NetRouteTableInfo want = v4("10.22.0.0", "10.1.0.254", "255.255.0.0", "eth0");
      // Four bytes are compared because an IPv4 address fills no more. The rest of the field is
      // zero in want but may still hold filler in the record.
      if (std::memcmp(r.destination, want.destination, 4) == 0) {
        found = true;
        EXPECT_EQ(std::memcmp(r.gateway, want.gateway, 4), 0);
        EXPECT_EQ(r.netmask, want.netmask);
        EXPECT_STREQ(r.name, "eth0");
        EXPECT_EQ(r.reserved2[0], 0x5A);
      }
    }
    EXPECT_TRUE(found);
    // More routes than the old 16 looked at: a present route is still found.
    for (int i = 0; i < 20; ++i) must("ip route add 10.30." + std::to_string(i) + ".0/24 via 10.1.0.254 dev eth0");
    Output o = capture([&] { EXPECT_EQ(RouteAddIPv4("10.30.19.0", "10.1.0.254", "255.255.255.0", "eth0"), 1); });
    EXPECT_TRUE(contains(o.out, "this route is exist.")) << o.out;
  });
}

TEST_F(RouteNet, PerInterfaceRoutes) {
  in_netns([&] {
    links();
    // The name veth1 contains eth1, so its routes reveal any matching of interface names by
    // substring.
    add_veth("veth1", "peerv");
    must("ip addr add 10.7.0.1/24 dev veth1");
    must("ip link set veth1 up");
    must("ip route add default via 10.5.0.254 dev eth1");
    must("ip route add 10.6.0.0/16 via 10.5.0.254 dev eth1");
    must("ip route add 10.8.0.0/16 via 10.7.0.254 dev veth1");
    // Sets libquernRoute to 0, so that the 1 seen after the next call was put there by
    // NetAddRouteEth.
    NetDisableRoute(0);

    // With "default" as the address the third argument is the gateway; with a numeric address it
    // is the netmask. This layer returns 0 for success and -1 for failure, unlike RouteAdd with
    // its 1 and 0.
    EXPECT_EQ(NetAddRouteEth("eth0", "default", "10.1.0.254"), 0);
    EXPECT_EQ(libquernRoute, 1);
    std::string defaults = must("ip route show default");
    EXPECT_TRUE(contains(defaults, "default via 10.1.0.254 dev eth0")) << defaults;
    EXPECT_TRUE(contains(defaults, "default via 10.5.0.254 dev eth1")) << "others stay: " << defaults;

    EXPECT_EQ(NetAddRouteEth("eth0", "10.11.3.9", "255.255.0.0"), 0);
    EXPECT_TRUE(contains(must("ip route show"), "10.11.0.0/16 dev eth0"));
    EXPECT_EQ(NetDelRouteEth("eth0", "10.11.0.0", "255.255.0.0"), 0);
    EXPECT_FALSE(contains(must("ip route show"), "10.11.0.0/16"));

    // Every route of eth1 but the default one; veth1's are not eth1's.
    Output o = capture([&] { EXPECT_EQ(NetDelRouteEth("eth1", nullptr, nullptr), 0); });
    EXPECT_TRUE(has_info(o.out, "EthName:eth1 route delete ok!\n")) << o.out;
    std::string table = must("ip route show");
    EXPECT_FALSE(contains(table, "10.6.0.0/16")) << table;
    EXPECT_FALSE(contains(table, "10.5.0.0/24")) << table;
    EXPECT_TRUE(contains(table, "default via 10.5.0.254 dev eth1")) << table;
    EXPECT_TRUE(contains(table, "10.8.0.0/16 via 10.7.0.254 dev veth1")) << table;

    o = capture([&] { EXPECT_EQ(NetAddRouteEth("eth7", "default", "10.1.0.254"), -1); });
    EXPECT_TRUE(has_error(o.out, "NetAddRouteEth", "ethName not found!\n")) << o.out;
    // Null is accepted in the delete of a whole interface but not when adding, where the mask and
    // the address are each reported under their own message.
    o = capture([&] { EXPECT_EQ(NetAddRouteEth("eth0", "10.12.0.0", nullptr), -1); });
    EXPECT_TRUE(has_error(o.out, "NetAddRouteEth", " pNetmask is NULL!\n")) << o.out;
    o = capture([&] { EXPECT_EQ(NetAddRouteEth("eth0", nullptr, nullptr), -1); });
    EXPECT_TRUE(has_error(o.out, "NetAddRouteEth", " pAddress is NULL!\n")) << o.out;
    // The word "default" names a network, so it cannot serve as a gateway. setRoute finds this and
    // NetAddRouteEth then logs its own failure.
    o = capture([&] { EXPECT_EQ(NetAddRouteEth("eth0", "default", "default"), -1); });
    EXPECT_TRUE(has_error(o.out, "setRoute", "gateway default is a NETWORK\n")) << o.out;
    EXPECT_TRUE(has_error(o.out, "NetAddRouteEth", "add route fail!\n")) << o.out;
    o = capture([&] { EXPECT_EQ(NetAddRouteEth("eth0", "10.12.0.0", "255.0.255.0"), -1); });
    EXPECT_TRUE(contains(o.out, "invalid netmask,netmask str:255.0.255.0")) << o.out;
    o = capture([&] { EXPECT_EQ(NetDelRouteEth("eth0", "10.13.0.0", "255.255.0.0"), -1); });
    EXPECT_TRUE(has_error(o.out, "setRoute", "delete route error\n")) << o.out;
    EXPECT_TRUE(has_error(o.out, "NetDelRouteEth", "delete route fail!\n")) << o.out;
    o = capture([&] { EXPECT_EQ(NetDelRouteEth("eth7", nullptr, nullptr), -1); });
    EXPECT_TRUE(has_error(o.out, "NetDelRouteEth", "ethName not fount\n")) << o.out;
  });
}

// The table file prints an address as a hexadecimal word of a little-endian machine, so the pairs
// are read from the end: in 0001A8C0, C0 is 192, A8 is 168, 01 is 1 and 00 is 0.
TEST(RouteStr2Str, KernelHexToDotted) {
  struct Case {
    const char* src;
    int32_t size;
    int32_t result;
    const char* text;  // the dotted result, or the message
  } cases[] = {
      {"0001A8C0", 16, 0, "192.168.1.0"},
      {"FFFFFFFF", 16, 0, "255.255.255.255"},
      {"0001a8c0", 16, -1, "src[i]'s value is error!\n"},
      {"0001A8CZ", 16, -1, "src[i+1]'s value is error!\n"},
      {"0001A8C0", 15, -1, "dstLen/srcLen is too small!\n"},
      {"0001A8", 16, -1, "dstLen/srcLen is too small!\n"},
  };
  for (const Case& c : cases) {
    char out[32] = {0};
    Output o = capture([&] {
      EXPECT_EQ(route_str2str(c.src, static_cast<int32_t>(std::strlen(c.src)), out, c.size), c.result) << c.src;
    });
    if (c.result == 0) {
      EXPECT_STREQ(out, c.text);
    } else {
      EXPECT_TRUE(has_error(o.out, "route_str2str", c.text)) << c.src << ": " << o.out;
    }
  }
  Output o = capture([] { EXPECT_EQ(route_str2str(nullptr, 8, nullptr, 16), -1); });
  EXPECT_TRUE(has_error(o.out, "route_str2str", "src/dst is NULL!\n")) << o.out;
}

// Tables the kernel of the test cannot make: cached IPv6 routes, routes through lo.
class TableFiles : public RootTest {};

TEST_F(TableFiles, Ipv6TableLeavesOutLoopbackAndCachedRoutes) {
  // Columns hold the destination, its prefix in hexadecimal (40 is 64, 80 is 128), and further on
  // the next hop, the flags and the device. The second line is dropped for lo, the third for the
  // cache bit 0x01000000 in its flags. The first and fourth remain.
  write_file("/proc/net/ipv6_route",
             "20010db8000500000000000000000000 40 00000000000000000000000000000000 00 "
             "20010db80001000000000000000000fe 00000400 00000001 00000000 00000003     eth0\n"
             "00000000000000000000000000000001 80 00000000000000000000000000000000 00 "
             "00000000000000000000000000000000 00000000 00000002 00000000 80200001       lo\n"
             "20010db8000700000000000000000001 80 00000000000000000000000000000000 00 "
             "20010db80001000000000000000000fe 00000000 00000001 00000000 01000003     eth1\n"
             "fe800000000000000000000000000000 40 00000000000000000000000000000000 00 "
             "00000000000000000000000000000000 00000100 00000001 00000000 00000001     eth1\n");
  in_child(
      [&] {
        IPv6Route r[8];
        int32_t count = 8;
        ASSERT_EQ(Route_GetIPv6Route(r, &count), 1);
        ASSERT_EQ(count, 2);
        uint8_t dst[16], hop[16];
        inet_pton(AF_INET6, "2001:db8:5::", dst);
        inet_pton(AF_INET6, "2001:db8:1::fe", hop);
        EXPECT_EQ(std::memcmp(r[0].destination, dst, 16), 0);
        EXPECT_EQ(std::memcmp(r[0].nexthop, hop, 16), 0);
        EXPECT_EQ(r[0].prefix, 64u);
        EXPECT_STREQ(r[0].name, "eth0");
        // Both the cached line and the last one name eth1; the prefix of 64 in the next check
        // proves that the record comes from the last, as the cached route has 128.
        EXPECT_STREQ(r[1].name, "eth1");
        EXPECT_EQ(r[1].prefix, 64u);
      },
      false);
}

TEST_F(TableFiles, Ipv4TableInNetworkOrder) {
  write_file("/proc/net/route",
             "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
             "eth0\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
             "eth0\t0001A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
             "Xeth\t0002A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n");
  in_child(
      [&] {
        IPv4Route r[4];
        int32_t count = 4;
        ASSERT_EQ(Route_GetIPv4Route(r, &count), 1);
        ASSERT_EQ(count, 2) << "a line that does not start with a lower-case letter is left out";
        uint8_t gw[4], dst[4], mask[4];
        // The bytes are copied out as they lie in memory, so the comparison checks network order
        // whatever the byte order of the machine.
        std::memcpy(gw, &r[0].gateway, 4);
        std::memcpy(dst, &r[1].destination, 4);
        std::memcpy(mask, &r[1].netmask, 4);
        EXPECT_EQ(std::vector<uint8_t>(gw, gw + 4), bytes({192, 168, 1, 1}));
        EXPECT_EQ(std::vector<uint8_t>(dst, dst + 4), bytes({192, 168, 1, 0}));
        EXPECT_EQ(std::vector<uint8_t>(mask, mask + 4), bytes({255, 255, 255, 0}));
        // The file stays open and is read afresh each time.
        write_file("/proc/net/route", "Iface\tDestination\n");
        // The previous call replaced count with 2, so the room has to be set again before the next
        // one. A table without routes is a success with count 0, not a failure.
        count = 4;
        ASSERT_EQ(Route_GetIPv4Route(r, &count), 1);
        EXPECT_EQ(count, 0);
      },
      false);
}

}  // namespace
}  // namespace quern::test
