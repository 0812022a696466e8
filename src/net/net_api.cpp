// The network-control objects: NetControl over the route records, NetInterface over one
// interface's settings; the interface list, the remote-login switches and the IPv6 key files.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <quern/net.h>

#include "module/entry.h"
#include "module/log.h"
#include "net/net_internal.h"
#include "platform/platform.h"

// NetControl and NetInterface objects are tables of 128 pointer-sized slots, so a caller built
// against the header finds a method by its position. Adding a method must use up a reserved slot
// and leave the total size alone.
static_assert(sizeof(MW_PAL_NetControl) == 128 * sizeof(void*));
static_assert(sizeof(NetInterface) == 128 * sizeof(void*));
// These four pin the slot numbers along the table, so a method inserted or dropped before one of
// them stops the build. With 8-byte pointers setHostIP6 must lie at byte 27 * 8 = 216.
static_assert(offsetof(NetInterface, setHostIP6) == 27 * sizeof(void*) &&
              offsetof(NetInterface, setTelnet) == 49 * sizeof(void*) &&
              offsetof(NetInterface, delIPv6Address) == 54 * sizeof(void*) &&
              offsetof(NetInterface, setSSH) == 56 * sizeof(void*));
// The caller supplies an array of these records, so their size is part of the interface too: entry
// i starts at byte 128 * i.
static_assert(sizeof(NetInterfaceListInfo) == 128 && offsetof(NetInterfaceListInfo, reserved) == 41);

using namespace quern;
using namespace quern::net;

namespace {

constexpr const char* kTelnetFile = "/tmp/telnet";
constexpr const char* kSshd = "/var/usr/sshd";
// Sizes the stack array in getNetInterfaceList and is also the answer of getNetInterfaceMaxNum, so
// a caller that asks first does not request more than the list call accepts.
constexpr int kMaxInterfaces = 10;

// ---- NetControl ---------------------------------------------------------------------------------

struct NetControlPriv {
  uint8_t desc[128];
  // Starts at 1 for the creator and is changed only with mu held.
  int32_t refs;
  std::mutex mu;
};

// Valid only for objects made by createNetControl, which sets priv before it hands the object out.
NetControlPriv* control_priv(MW_PAL_NetControl* c) { return static_cast<NetControlPriv*>(c->priv); }

int32_t NetCtrl_AddRef(MW_PAL_NetControl* c) noexcept try {
  if (!c) return -1;
  NetControlPriv* p = control_priv(c);
  std::lock_guard<std::mutex> g(p->mu);
  return ++p->refs;
} QUERN_CATCH(-1)

int32_t NetCtrl_DelRef(MW_PAL_NetControl* c) noexcept try {
  if (!c) return -1;
  NetControlPriv* p = control_priv(c);
  int32_t left;
  {
    // The lock has its own scope because the mutex lives inside p: it must be unlocked before p is
    // deleted below. The new count is kept in left, since p cannot be read after that.
    std::lock_guard<std::mutex> g(p->mu);
    left = --p->refs;
  }
  // The last reference frees both halves, each the way it was allocated: p came from new, c from
  // calloc. A caller that gets 0 back must not touch c again.
  if (left == 0) {
    delete p;
    std::free(c);
  }
  return left;
} QUERN_CATCH(-1)

int32_t NetCtrl_GetAllRouteInfo(MW_PAL_NetControl*, NetRouteTableInfo* routes, int32_t* count) noexcept try {
  // On entry *count is the room in routes, on success the number of routes found. A positive count
  // also makes the cast to size_t below sound.
  if (!routes || !count || *count <= 0) return -1;
  auto* tmp = static_cast<NetRouteTableInfo*>(std::calloc(static_cast<size_t>(*count), sizeof(NetRouteTableInfo)));
  if (!tmp) {
    QERROR(stdout, "malloc NetRouteTableInfo failed");
    return -1;
  }
  // The caller picks the kind of route through the type of its first record; it is copied to all
  // the records of the work array, so RouteGetAllInfo sees it whichever one it reads.
  for (int32_t i = 0; i < *count; ++i) tmp[i].type = routes[0].type;
  // The query works on tmp and n, so after a failure the caller's records and count are as they
  // were.
  int32_t n = *count;
  if (RouteGetAllInfo(tmp, &n) != 1) {
    QERROR(stdout, "get all IPv4 route fail!");
    std::free(tmp);
    return -1;
  }
  std::memcpy(routes, tmp, sizeof(NetRouteTableInfo) * static_cast<size_t>(n));
  *count = n;
  std::free(tmp);
  return 0;
} QUERN_CATCH(-1)

int32_t NetCtrl_AddRoute(MW_PAL_NetControl*, NetRouteTableInfo* route) noexcept try {
  if (!route) return -1;
  // RouteAdd takes a pointer it may write through; the copy keeps the caller's record unchanged.
  // Its success value 1 becomes the 0 of this interface, and NetCtrl_DelRoute does the same.
  NetRouteTableInfo copy = *route;
  return RouteAdd(&copy) == 1 ? 0 : -1;
} QUERN_CATCH(-1)

int32_t NetCtrl_DelRoute(MW_PAL_NetControl*, NetRouteTableInfo* route) noexcept try {
  if (!route) return -1;
  NetRouteTableInfo copy = *route;
  return RouteDel(&copy) == 1 ? 0 : -1;
} QUERN_CATCH(-1)

// ---- NetInterface -------------------------------------------------------------------------------

constexpr size_t kNameRoom = 32;

// priv of a NetInterface is just the name buffer filled by createNetInterface. The object must not
// be null: the methods that call this do not test it, apart from API3_DelIPv6Address, which does
// so first.
const char* name_of(NetInterface* n) { return static_cast<const char*>(n->priv); }

// Fixed answers for table slots that have no work to do, so that calling such a slot returns a
// value instead of jumping through a null pointer.
int32_t zero(NetInterface*) noexcept try { return 0; } QUERN_CATCH(-1)
int32_t minus_one(NetInterface*) noexcept try { return -1; } QUERN_CATCH(-1)
int32_t If_release(NetInterface* n) noexcept try {
  // There is no reference count here: the first release frees the object, even after addRef. A
  // null object counts as released.
  if (!n) return 0;
  std::free(n->priv);
  std::free(n);
  return 0;
} QUERN_CATCH(-1)
int32_t If_setHostIP(NetInterface* n, const char* ip, const char* mask) noexcept try {
  // From here to If_getLinkLocalAddress the methods only forward: the stored name goes in front of
  // the caller's arguments and the result comes back unchanged. Argument checks belong to the
  // functions they call.
  return NetSetHostIPEx(name_of(n), ip, mask);
} QUERN_CATCH(-1)
int32_t If_setGateway(NetInterface* n, const char* gw) noexcept try {
  return NetSetGatewayEx(name_of(n), gw);
} QUERN_CATCH(-1)
int32_t If_getEthAddrInfo(NetInterface* n, char* ip, int32_t is, char* mask, int32_t ms) noexcept try {
  return Net_getEthAddrInfo(name_of(n), ip, is, mask, ms);
} QUERN_CATCH(-1)
int32_t If_getGateway(NetInterface* n, char* buf, int32_t size) noexcept try {
  return NetGetGatewayEx(name_of(n), buf, size);
} QUERN_CATCH(-1)
int32_t If_getDeviceState(NetInterface* n, NetDevStat* st) noexcept try {
  return NetGetDeviceState(name_of(n), st);
} QUERN_CATCH(-1)
int32_t If_configBeenReset(NetInterface*) noexcept try { return NetConfigBeenReset(); } QUERN_CATCH(-1)
int32_t If_getMAC(NetInterface* n, char* buf, int32_t size) noexcept try {
  return NetGetMAC(name_of(n), buf, size);
} QUERN_CATCH(-1)
int32_t If_setMAC(NetInterface* n, const char* mac) noexcept try { return NetSetMAC(name_of(n), mac); } QUERN_CATCH(-1)
int32_t If_getDNSAddress(NetInterface*, char* d1, int32_t s1, char* d2, int32_t s2) noexcept try {
  // The DNS servers are set for the whole device, so the interface name is not passed on; the same
  // holds for the other DNS methods.
  return NetGetDNSAddress(d1, s1, d2, s2);
} QUERN_CATCH(-1)
int32_t If_setDNSAddress(NetInterface*, const char* d1, const char* d2) noexcept try {
  return NetSetDNSAddress(d1, d2);
} QUERN_CATCH(-1)
int32_t If_miiDiag(NetInterface* n) noexcept try { return mii_diag(name_of(n)); } QUERN_CATCH(-1)
int32_t If_getMTU(NetInterface* n, int32_t* mtu) noexcept try { return NetGetMTU(name_of(n), mtu); } QUERN_CATCH(-1)
int32_t If_setMTU(NetInterface* n, uint32_t mtu) noexcept try { return NetSetMTU(name_of(n), mtu); } QUERN_CATCH(-1)
int32_t If_addRoute(NetInterface* n, const char* d, const char* m) noexcept try {
  return NetAddRouteEth(name_of(n), d, m);
} QUERN_CATCH(-1)
int32_t If_delRoute(NetInterface* n, const char* d, const char* m) noexcept try {
  return NetDelRouteEth(name_of(n), d, m);
} QUERN_CATCH(-1)
int32_t If_setHostIP6(NetInterface* n, const char* a, const char* p) noexcept try {
  return NetSetHostIPEx6(name_of(n), a, p);
} QUERN_CATCH(-1)
int32_t If_getHostIP6(NetInterface* n, char* a, int32_t as, char* p, int32_t ps) noexcept try {
  return NetGetHostIPEx6(name_of(n), a, as, p, ps);
} QUERN_CATCH(-1)
int32_t If_setGateway6(NetInterface* n, const char* gw) noexcept try {
  return NetSetGatewayEx6(name_of(n), gw);
} QUERN_CATCH(-1)
int32_t If_getGateway6(NetInterface* n, char* buf, int32_t size) noexcept try {
  return NetGetGatewayEx6(name_of(n), buf, size);
} QUERN_CATCH(-1)
int32_t If_setDNSAddress6(NetInterface*, const char* d1, const char* d2) noexcept try {
  return NetSetDNSAddressip6(d1, d2);
} QUERN_CATCH(-1)
int32_t If_getDNSAddress6(NetInterface*, char* d1, int32_t s1, char* d2, int32_t s2) noexcept try {
  return NetGetDNSAddressip6(d1, s1, d2, s2);
} QUERN_CATCH(-1)
int32_t If_getLinkLocalAddress(NetInterface* n, char* buf, int32_t size) noexcept try {
  return GetLinkLocalAddress(name_of(n), buf, size);
} QUERN_CATCH(-1)

// An interface name that may become part of a path: a short word without '/'.
bool path_safe_name(const char* name) {
  // Looks at no more than one character past the limit, which is enough to tell a name that is too
  // long from one that just fits.
  size_t n = ::strnlen(name, kIfNameMax + 1);
  if (n == 0 || n > kIfNameMax) return false;
  for (const char* p = name; *p; ++p) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would fail
    // the test for control characters and space.
    unsigned char c = static_cast<unsigned char>(*p);
    if (c <= ' ' || c == '/' || c == 0x7f) return false;
  }
  // strcmp gives 0 on a match, so the result is true only when the name is neither of the two
  // folder entries.
  return std::strcmp(name, ".") && std::strcmp(name, "..");
}

// The backup of a main IPv6 file.
std::string backup_of(const char* main_path) {
  // Only the leading folder is swapped: "/mnt/mtd/Config/networkip61" gives
  // "/mnt/backup/Config/networkip61". A path outside /mnt/mtd/ has no backup and gives an empty
  // string.
  static const std::string kMain = "/mnt/mtd/";
  std::string p = main_path;
  return p.compare(0, kMain.size(), kMain) == 0 ? "/mnt/backup/" + p.substr(kMain.size()) : std::string();
}

}  // namespace

extern "C" {

int32_t createNetControl(const void* desc, MW_PAL_NetControl** out) noexcept try {
  if (!out) return -1;
  auto* c = static_cast<MW_PAL_NetControl*>(std::calloc(1, sizeof(MW_PAL_NetControl)));
  if (!c) {
    QERROR(stdout, "malloc MW_PAL_NetControl error!");
    return -1;
  }
  // The private part holds a mutex, which must be constructed, so it comes from new and not
  // calloc. The nothrow form returns null, which lets the code below free c before it reports the
  // failure.
  auto* p = new (std::nothrow) NetControlPriv{};
  if (!p) {
    QERROR(stdout, "malloc netPri error!");
    std::free(c);
    return -1;
  }
  // A description that is given must have 128 readable bytes; with none, the zeros from the
  // initialisation stay.
  if (desc) std::memcpy(p->desc, desc, sizeof p->desc);
  p->refs = 1;
  c->priv = p;
  c->addRef = NetCtrl_AddRef;
  c->release = NetCtrl_DelRef;
  c->getAllRouteInfo = NetCtrl_GetAllRouteInfo;
  c->addRoute = NetCtrl_AddRoute;
  c->delRoute = NetCtrl_DelRoute;
  *out = c;
  return 0;
} QUERN_CATCH(-1)

int32_t createNetInterface(const NetInterfaceDesc* desc, NetInterface** out) noexcept try {
  if (!out) return -1;
  // The zeroed table leaves the slots not assigned below as null pointers.
  auto* n = static_cast<NetInterface*>(std::calloc(1, sizeof(NetInterface)));
  if (!n) {
    QERROR(stdout, "err: %s malloc(NetInterface) failed \n", "");
    return -1;
  }
  auto* name = static_cast<char*>(std::calloc(1, kNameRoom));
  if (!name) {
    QERROR(stdout, "err: %s malloc(char) failed \n", "");
    *out = nullptr;
    std::free(n);
    return -1;
  }
  // At most 31 characters are copied into the 32 zeroed bytes, so the name always ends in a null.
  // Without a description or a name the object carries an empty name.
  if (desc && desc->name) std::memcpy(name, desc->name, ::strnlen(desc->name, kNameRoom - 1));
  n->priv = name;
  // Returns 0 and counts nothing; see If_release.
  n->addRef = zero;
  n->release = If_release;
  n->reserved3 = zero;
  n->reserved4 = zero;
  n->setHostIP = If_setHostIP;
  n->setGateway = If_setGateway;
  n->getEthAddrInfo = If_getEthAddrInfo;
  n->getGateway = If_getGateway;
  n->getDeviceState = If_getDeviceState;
  n->configBeenReset = If_configBeenReset;
  n->getMAC = If_getMAC;
  n->setMAC = If_setMAC;
  n->getDNSAddress = If_getDNSAddress;
  n->setDNSAddress = If_setDNSAddress;
  n->reserved15 = n->reserved16 = n->reserved17 = minus_one;
  n->miiDiag = If_miiDiag;
  n->reserved19 = zero;
  n->getMTU = If_getMTU;
  n->setMTU = If_setMTU;
  n->reserved22 = n->reserved23 = n->reserved24 = minus_one;
  n->addRoute = If_addRoute;
  n->delRoute = If_delRoute;
  n->setHostIP6 = If_setHostIP6;
  n->getHostIP6 = If_getHostIP6;
  n->setGateway6 = If_setGateway6;
  n->getGateway6 = If_getGateway6;
  n->setDNSAddress6 = If_setDNSAddress6;
  n->getDNSAddress6 = If_getDNSAddress6;
  n->getLinkLocalAddress = If_getLinkLocalAddress;
  // These three already take the object as their first argument, so the exported functions go into
  // the table directly.
  n->setTelnet = NET_setTelnet;
  n->delIPv6Address = API3_DelIPv6Address;
  n->setSSH = NET_setSSH;
  *out = n;
  return 0;
} QUERN_CATCH(-1)

int32_t getNetInterfaceList(NetInterfaceListInfo* list, int32_t* count) noexcept try {
  if (!list || !count) return -1;
  // found has room for ten devices, so a larger request is refused rather than cut down.
  if (*count > kMaxInterfaces) {
    QWARN("Netdev Num is too large\n");
    return -1;
  }
  NetEthDevice found[kMaxInterfaces];
  int32_t n = NetGetEthDevice(found, *count);
  if (n <= 0) return -1;
  for (int32_t i = 0; i < n; ++i) {
    // Clears the field first, so no old bytes of the caller remain behind a short name; the copy
    // then leaves at least the last byte as the terminator.
    std::memset(list[i].name, 0, sizeof list[i].name);
    std::memcpy(list[i].name, found[i].name, ::strnlen(found[i].name, sizeof list[i].name - 1));
    list[i].present = found[i].present;
    list[i].wireless = found[i].wireless;
    list[i].reserved = found[i].reserved;
  }
  *count = n;
  return 0;
} QUERN_CATCH(-1)

int32_t getNetInterfaceMaxNum(int32_t* max) noexcept try {
  if (!max) return -1;
  *max = kMaxInterfaces;
  return 0;
} QUERN_CATCH(-1)

int32_t setDefaultNetInterface(const char* name) noexcept try { return NetSetDefaultEth(name); } QUERN_CATCH(-1)
int32_t getDefaultNetInterface(char* buf) noexcept try { return NetGetDefaultEth(buf); } QUERN_CATCH(-1)
int32_t disableRoute(int32_t value) noexcept try { return NetDisableRoute(value); } QUERN_CATCH(-1)

// ---- Remote login -------------------------------------------------------------------------------

int32_t NET_setTelnet(NetInterface* thiz, const int32_t* flags) noexcept try {
  // The object is only checked for null: the switch acts on the whole device, not on one
  // interface. NET_setSSH treats it the same way.
  if (!thiz || !flags) {
    QERROR(stdout, "telnet set fail!\r\n");
    return -1;
  }
  // Never through a link, and only into a plain file of this user: the start scripts read it.
  int fd = platform::open(kTelnetFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0700);
  if (fd < 0) return -1;
  struct stat st;
  // The checks use the open descriptor, so they cover the very file that is written. Emptying it
  // comes last, which is why the open has no O_TRUNC: a file that fails the checks keeps its
  // contents. It must be emptied because "on" is shorter than "off" and would leave a tail.
  if (platform::fstat(fd, &st) < 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      platform::ftruncate(fd, 0) < 0) {
    platform::close(fd);
    return -1;
  }
  bool on = (*flags & 1) != 0;
  if (on) QINFO("enable telnetd\n");
  else QINFO("disable telnetd\n");
  const char* text = on ? "on" : "off";
  // The terminating null is written as well: 3 bytes for "on", 4 for "off".
  size_t len = std::strlen(text) + 1;
  ssize_t n = platform::write(fd, text, len);
  // A write error may show up only at close, so both results decide the outcome, and the
  // descriptor is closed even after a short write.
  int closed = platform::close(fd);
  return n == static_cast<ssize_t>(len) && closed == 0 ? 0 : -1;
} QUERN_CATCH(-1)

int32_t NET_setSSH(NetInterface* thiz, const int32_t* flags) noexcept try {
  if (!thiz || !flags) {
    QERROR(stdout, "SSH set fail!\r\n");
    return -1;
  }
  // Only bit 0 counts. Switching off reports success even if no daemon was running, because
  // kill_SSHD returns 0 after its run whatever the outcome.
  if (!(*flags & 1)) return kill_SSHD();
  // The daemon puts itself in the background once it has started: its status tells a start
  // that failed.
  char arg0[] = "sshd";
  char* argv[] = {arg0, nullptr};
  platform::RunResult r = platform::run(kSshd, argv);
  // A start counts only if the program was waited for, ended by itself and returned 0; death by a
  // signal is a failure as well.
  if (!r.waited || !WIFEXITED(r.status) || WEXITSTATUS(r.status) != 0) {
    QINFO("/var/usr/sshd failed\n");
    return -1;
  }
  return 0;
} QUERN_CATCH(-1)

int32_t kill_SSHD(void) noexcept try {
  // The multi-call system program acts by its zeroth argument.
  char arg0[] = "killall", arg1[] = "sshd";
  char* argv[] = {arg0, arg1, nullptr};
  platform::RunResult r = platform::run("/bin/sh", argv);
  // 127 is the shell's status for a command it cannot find. Other statuses, such as the one for no
  // matching process, are passed over, since then there is nothing left to stop.
  if (!r.waited || (WIFEXITED(r.status) && WEXITSTATUS(r.status) == 127))
    QERROR(stdout, "the kill command not find in bin dir\r\n");
  return 0;
} QUERN_CATCH(-1)

// ---- IPv6 key files -----------------------------------------------------------------------------

int32_t GetFileByName6(const char* name, char* path, int32_t size) noexcept try {
  // The functions of this part return 1 for success and 0 for failure, unlike the 0 and -1 used
  // above. After a 0 the path buffer has not been written.
  if (!name || !path || size < 1) return 0;
  // The name becomes part of a path: one short word, never a folder.
  if (!path_safe_name(name)) return 0;
  std::string p = "/mnt/mtd/Config/networkip6";
  // eth0 has the bare file name, eth1 adds "1" and the others add their own name: networkip6,
  // networkip61, networkip6wlan0.
  if (!std::strcmp(name, "eth1")) p += "1";
  else if (std::strcmp(name, "eth0") != 0) p += name;
  // A cut name would be another file.
  if (p.size() + 1 > static_cast<size_t>(size)) return 0;
  copy_out(path, static_cast<size_t>(size), p.c_str());
  return 1;
} QUERN_CATCH(0)

int32_t SetIPv6ByConfig(const char* name, const char* addr, const char* prefix) noexcept try {
  if (!name || !addr || !prefix) return 0;
  in6_addr a;
  // The parsed form is thrown away; the call only proves that the text is an IPv6 address before
  // it is stored as text.
  if (::inet_pton(AF_INET6, addr, &a) != 1) {
    QERROR(stdout, "ip addr formate error %s.", addr);
    return 0;
  }
  if (!prefix_ok(prefix)) {
    QERROR(stdout, "perfix %s error.", prefix);
    return 0;
  }
  char path[64];
  if (!GetFileByName6(name, path, sizeof path)) return 0;
  // Where the readers look: the prefix is SUBPREFIX, in the main file and its backup.
  for (const std::string& p : {std::string(path), backup_of(path)}) {
    // Stops at the first failed write. Values already written stay, so after a 0 the main file may
    // be newer than its backup.
    if (!SetValueByKey(p.c_str(), "HOSTIP", addr)) return 0;
    if (!SetValueByKey(p.c_str(), "SUBPREFIX", prefix)) return 0;
  }
  return 1;
} QUERN_CATCH(0)

int32_t NetDelIPAddressIpv6(const char* name, const char* addr) noexcept try {
  if (!name || !addr) return 0;
  // CheckEthExist takes an array of writable strings, so it gets a copy of the name.
  char copy[kNameRoom] = {0};
  std::memcpy(copy, name, ::strnlen(name, sizeof copy - 1));
  char* names[1] = {copy};
  // A name of 32 characters or more would be cut in the copy and a different name would be looked
  // up, so it is refused.
  if (std::strlen(name) >= sizeof copy || !CheckEthExist(names, 1)) return 0;
  // The caller's text stays as it is.
  std::string address = addr, prefix;
  bool has_prefix = false;
  // "2001:db8::1/64" splits into the address "2001:db8::1" and the prefix "64". Without a slash
  // the prefix goes on as a null pointer, which keeps "none given" apart from an empty text.
  if (size_t slash = address.find('/'); slash != std::string::npos) {
    prefix = address.substr(slash + 1);
    address.resize(slash);
    has_prefix = true;
    if (!prefix_ok(prefix.c_str())) {
      QERROR(stdout, "error prefix %s", addr);
      return 0;
    }
  }
  // The live address goes first; if that fails, the stored settings are not touched.
  if (!Net6_DelIPAddressIpv6(name, address.c_str(), has_prefix ? prefix.c_str() : nullptr)) return 0;
  // The stored entry is overwritten with the all-zero address and the default prefix length, so
  // the files no longer name the deleted address.
  return SetIPv6ByConfig(name, "0:0:0::0", DefaultRefixlen);
} QUERN_CATCH(0)

int32_t API3_DelIPv6Address(NetInterface* thiz, const char* addr) noexcept try {
  if (!thiz) return -1;
  // Turns the 1 and 0 of the IPv6 functions into the 0 and -1 of the method table; a null address
  // arrives here as 0 and becomes -1.
  return NetDelIPAddressIpv6(name_of(thiz), addr) == 1 ? 0 : -1;
} QUERN_CATCH(-1)

}  // extern "C"
