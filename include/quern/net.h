/* Network configuration: interfaces, IPv4 settings and their files, routing, applying settings. */
#ifndef QUERN_NET_H
#define QUERN_NET_H

#include <pthread.h>
#include <stddef.h>

#include <quern/defs.h>

/* Declares the network settings interface: interface discovery and ioctl helpers first, then IPv4
   settings, routing, applying changes, IPv6 settings, two object tables and the dial-up style
   settings. The plain functions name their interface by argument, while a NetInterface object is
   bound to one interface and its slots take none. Routes come in two shapes, raw per-family
   records and the common NetRouteTableInfo. Result conventions differ between groups (1 and 0, 0
   and -1, or more codes), so look up the convention of a function before testing its result. */
QUERN_BEGIN_DECLS

struct rtentry;
/* Declared at file scope because a struct first named inside a C prototype would be a separate
   type visible only in that prototype. Callers that fill such a structure themselves need the
   system header that defines it. */
struct in6_rtmsg;

/* ---- Interfaces and the ioctl base ------------------------------------------------------------ */

/* Device counters of one interface (the part of NetIfStatInfo after the name). */
typedef struct NetDevStat {
  /* Transmit comes before receive in each pair, the reverse of Linux's "/proc/net/dev", which
     prints the receive columns first. Copying columns straight across in order would swap the two
     directions. */
  uint64_t txBytes;
  uint64_t rxBytes;
  uint64_t txPackets;
  uint64_t rxPackets;
  uint32_t txErrors;
  uint32_t rxErrors;
  uint32_t txDropped;
  uint32_t rxDropped;
  uint32_t txFifo;
  uint32_t rxFifo;
  uint32_t txCarrier;
  uint32_t rxFrame;
  uint32_t txCollisions;
  uint32_t reserved1;
  uint32_t reserved2;
  /* Fills the record up to 128 bytes: 4 counters of 8 bytes, 11 words of 4 and these 13 words make
     32 + 44 + 52. NetIfStatInfo relies on the same layout after its name. */
  uint32_t unused[13];
} NetDevStat;

/* One interface with its counters: 36 words; the fields after name are a NetDevStat. */
typedef struct NetIfStatInfo {
  /* Linux interface names have at most 15 characters, so 16 bytes hold the longest one with its
     terminator. */
  char name[16];
  /* From here to the end the layout must match NetDevStat field for field. The name takes 16
     bytes, so this counter stays on an 8-byte boundary without padding, and 16 + 128 gives 144
     bytes, the 36 words. A field added or moved in one struct needs the same change in the other. */
  uint64_t txBytes;
  uint64_t rxBytes;
  uint64_t txPackets;
  uint64_t rxPackets;
  uint32_t txErrors;
  uint32_t rxErrors;
  uint32_t txDropped;
  uint32_t rxDropped;
  uint32_t txFifo;
  uint32_t rxFifo;
  uint32_t txCarrier;
  uint32_t rxFrame;
  uint32_t txCollisions;
  uint32_t reserved1;
  uint32_t reserved2;
  uint32_t unused[13];
} NetIfStatInfo;

/* Held by the application around its own interface up and down sequences. */
QUERN_API extern pthread_mutex_t upDownLock;

/* Results of this layer: 1 success, 0 failure. */
QUERN_API char *FindWordInLine(const char *line, const char *word, char sep) QUERN_NOEXCEPT;
QUERN_API int32_t getNetIfName(const char *line, char *buf, int32_t len) QUERN_NOEXCEPT;
QUERN_API int32_t NetCardIsWifi(const char *name, int32_t *linkUp) QUERN_NOEXCEPT;
QUERN_API int32_t SysNetRunCmd(const char *cmd) QUERN_NOEXCEPT;
QUERN_API int32_t GetNormalInterfaceInfo(NetIfStatInfo *records, int32_t *count) QUERN_NOEXCEPT;
/* The names parameter is a pointer to rows of 16 bytes, so name n begins 16 * n bytes in. The type
   carries no number of rows, so the callee cannot learn the array's room from it. */
QUERN_API int32_t GetBridgeInterfaceInfo(char names[][16], int32_t *count) QUERN_NOEXCEPT;
QUERN_API int32_t GetAllInterfaceInfo(char names[][16], int32_t *count) QUERN_NOEXCEPT;
QUERN_API int32_t NetIOCtrl(unsigned long request, void *arg) QUERN_NOEXCEPT;
/* Kept apart from NetIOCtrl because Linux reads a request according to the socket's family: the
   same route request expects a struct rtentry on an IPv4 socket and a struct in6_rtmsg on an IPv6
   one. The two calls are therefore not interchangeable even with equal request numbers. */
QUERN_API int32_t NetIOCtrlv6(unsigned long request, void *arg) QUERN_NOEXCEPT;
QUERN_API int32_t InterfaceUp(const char *name) QUERN_NOEXCEPT;
QUERN_API int32_t InterfaceDown(const char *name) QUERN_NOEXCEPT;
QUERN_API int32_t IsSwitch(const char *name) QUERN_NOEXCEPT;
/* Takes an array of pointers, not the rows of 16 bytes that GetAllInterfaceInfo works with. Such a
   table cannot be cast to this type; build an array with the address of each row instead. */
QUERN_API int32_t CheckEthExist(char **names, int32_t n) QUERN_NOEXCEPT;
QUERN_API char *Strcat(char *dst, uint32_t size, const char *src, uint32_t *appended) QUERN_NOEXCEPT;
QUERN_API int32_t GetSwitchInterface(char *buf, int32_t len) QUERN_NOEXCEPT;

/* ---- IPv4 settings and their configuration files ---------------------------------------------- */

/* Setting types. */
#define NET_ATTR_IP 0
/* Types 0, 2 and 3 have the same numbers as their NET6_ATTR counterparts, but 1 is a netmask here
   and a prefix length there, so a type must stay with the functions of its own family. */
#define NET_ATTR_NETMASK 1
#define NET_ATTR_GATEWAY 2
#define NET_ATTR_PRIO 3

/* "eth0": the interface of the operations without an interface argument. */
QUERN_API extern const char ETH0[];
/* 1 when the application manages routes itself. */
QUERN_API extern int32_t libquernRoute;

/* One record is 40 bytes: a 32-byte name, three flag bytes and 5 of padding. NetInterfaceListInfo
   starts with the same name, present and wireless fields but is 128 bytes long, so an array of one
   cannot be walked as the other. */
typedef struct NetEthDevice {
  char name[32];
  uint8_t present;
  uint8_t wireless;
  uint8_t reserved;
  uint8_t pad[5];
} NetEthDevice;

QUERN_API int32_t EthNameValid(const char *name, const char *label) QUERN_NOEXCEPT;
QUERN_API int32_t NetGetEthDevice(NetEthDevice *list, int32_t capacity) QUERN_NOEXCEPT;
QUERN_API int32_t NetGetEthName(char *buf, int32_t size, int32_t *count) QUERN_NOEXCEPT;
QUERN_API int32_t GetFileName(int32_t index, char *buf, int32_t size) QUERN_NOEXCEPT;
QUERN_API int32_t FormParamName(int32_t type, char *buf, int32_t size) QUERN_NOEXCEPT;
QUERN_API int32_t GetIPFromDhcp(const char *path, int32_t type, char *value, int32_t size) QUERN_NOEXCEPT;
QUERN_API int32_t GetEthAttr(const char *name, int32_t type, char *value, int32_t size) QUERN_NOEXCEPT;
/* The path is only read here, whereas SaveEthAttrInFile writes the backup's path over its
   argument. A main path needed after that call has to be copied beforehand. */
QUERN_API int32_t save_Attr_file(const char *path, const char *key, const char *value) QUERN_NOEXCEPT;
/* path: a buffer of at least 32 bytes holding the main file's path; it receives the backup's. */
QUERN_API int32_t SaveEthAttrInFile(int32_t index, char *path, int32_t type, const char *value) QUERN_NOEXCEPT;
QUERN_API int32_t SaveEthAttr(const char *name, int32_t type, const char *value) QUERN_NOEXCEPT;
/* A dotted quad has at most 15 characters, so 16 bytes each are enough for the address and the
   mask. With no name argument the call works on ETH0. */
QUERN_API int32_t NetGetHostIP(char *ip, int32_t ipSize, char *mask, int32_t maskSize) QUERN_NOEXCEPT;
QUERN_API int32_t NetGetHostIPEx(const char *name, char *ip, int32_t ipSize, char *mask,
                                 int32_t maskSize) QUERN_NOEXCEPT;
QUERN_API int32_t NetGetGateway(char *buf, int32_t size) QUERN_NOEXCEPT;
QUERN_API int32_t NetGetGatewayEx(const char *name, char *buf, int32_t size) QUERN_NOEXCEPT;
/* buf: at least 16 bytes. */
QUERN_API int32_t NetGetDefaultEth(char *buf) QUERN_NOEXCEPT;
QUERN_API int32_t NetSetDefaultEth(const char *name) QUERN_NOEXCEPT;
QUERN_API int32_t NetConfigBeenReset(void) QUERN_NOEXCEPT;
QUERN_API int32_t NetDisableRoute(int32_t value) QUERN_NOEXCEPT;
/* The value goes out through the pointer, which leaves the result free to report whether the text
   was accepted. */
QUERN_API int32_t NET_strToInt(const char *text, uint32_t *out) QUERN_NOEXCEPT;
QUERN_API int32_t NET_checkIPValid(const char *text) QUERN_NOEXCEPT;
QUERN_API int32_t NET_checkNetmaskValid(const char *text) QUERN_NOEXCEPT;
QUERN_API int32_t NET_checkIPNetmaskValid(const char *ip, const char *mask) QUERN_NOEXCEPT;
QUERN_API int32_t NetIsBroadcastAddr(const char *ip, const char *mask) QUERN_NOEXCEPT;
QUERN_API int32_t Network_segment(const char *name, const char *ip, const char *mask) QUERN_NOEXCEPT;
/* Every 32-bit pattern is a possible IPv4 address, so the returned value alone cannot mark bad
   text. Where the input may be malformed, check it first with NET_checkIPValid. */
QUERN_API uint32_t string_to_ip(const char *text) QUERN_NOEXCEPT;
QUERN_API unsigned long simple_strtoul(const char *text, char **end, unsigned int base) QUERN_NOEXCEPT;
/* buf: at least 16 bytes. */
QUERN_API char *IP2Str(uint32_t value, char *buf) QUERN_NOEXCEPT;

/* ---- Routing ---------------------------------------------------------------------------------- */

typedef struct NetRouteTableInfo {
  uint8_t type; /* 0 IPv4, 1 IPv6 */
  uint8_t reserved[3];
  uint8_t destination[16];
  uint8_t gateway[16];
  union {
    uint32_t netmask; /* IPv4, network order */
    int32_t prefix;   /* IPv6, 0 to 128 */
  };
  char name[16];
  /* Brings the record to 128 bytes: 4 for the type and its padding, 16 + 16 for the addresses, 4
     for the union, 16 for the name and these 72. A new field should be taken out of this space so
     that the array stride stays the same. */
  uint8_t reserved2[72];
} NetRouteTableInfo;

/* A 28-byte record without a type byte. Its order, with the netmask before the gateway, differs
   from NetRouteTableInfo, so routes must be converted field by field. */
typedef struct IPv4Route {
  uint32_t destination;
  uint32_t netmask;
  uint32_t gateway;
  char name[16];
} IPv4Route;

/* The addresses are 16 raw bytes, not text. The prefix sits at offset 16 and the next hop at 20,
   which makes 52 bytes without padding. */
typedef struct IPv6Route {
  uint8_t destination[16];
  uint32_t prefix;
  uint8_t nexthop[16];
  char name[16];
} IPv6Route;

QUERN_API int32_t Route_GetIPv4Route(IPv4Route *routes, int32_t *count) QUERN_NOEXCEPT;
QUERN_API int32_t Route_GetIPv6Route(IPv6Route *routes, int32_t *count) QUERN_NOEXCEPT;
/* A struct rtentry refers to its device through a pointer instead of holding the name, so the
   string it refers to has to stay alive until the request has been issued. */
QUERN_API int32_t Route_FillRtentry(const char *dst, const char *gw, const char *mask,
                                    const char *dev, struct rtentry *rt) QUERN_NOEXCEPT;
/* The structure identifies the interface by index, so the device name has to be translated first,
   the kind of lookup Net6_GetInterfaceIndex offers. The prefix is a number here but text in
   Route_AddIPv6Route and Route_DelIPv6Route. */
QUERN_API int32_t Route_FillIn6_rtmsg(const char *dst, const char *gw, int32_t prefix,
                                      const char *dev, struct in6_rtmsg *msg) QUERN_NOEXCEPT;
/* Takes an entry that is already filled, and request says what to do with it; Linux uses SIOCADDRT
   to add a route and SIOCDELRT to delete one. */
QUERN_API int32_t Route_SetIPv4Route(unsigned long request, struct rtentry *rt) QUERN_NOEXCEPT;
QUERN_API int32_t Route_SetIPv6Route(unsigned long request, struct in6_rtmsg *msg) QUERN_NOEXCEPT;
QUERN_API int32_t Route_AddIPv4Route(const char *dst, const char *gw, const char *mask,
                                     const char *dev) QUERN_NOEXCEPT;
QUERN_API int32_t Route_DelIPv4Route(const char *dst, const char *gw, const char *mask,
                                     const char *dev) QUERN_NOEXCEPT;
QUERN_API int32_t Route_AddIPv6Route(const char *dst, const char *gw, const char *prefix,
                                     const char *dev) QUERN_NOEXCEPT;
QUERN_API int32_t Route_DelIPv6Route(const char *dst, const char *gw, const char *prefix,
                                     const char *dev) QUERN_NOEXCEPT;
QUERN_API int32_t Net6_GetInterfaceIndex(const char *name) QUERN_NOEXCEPT;
QUERN_API int32_t RouteAddIPv4(const char *dst, const char *gw, const char *mask, const char *dev) QUERN_NOEXCEPT;
QUERN_API int32_t RouteDelIPv4(const char *dst, const char *gw, const char *mask, const char *dev) QUERN_NOEXCEPT;
QUERN_API int32_t RouteAddIPv6(const char *dst, const char *gw, const char *prefix, const char *dev) QUERN_NOEXCEPT;
QUERN_API int32_t RouteDelIPv6(const char *dst, const char *gw, const char *prefix, const char *dev) QUERN_NOEXCEPT;
QUERN_API int32_t RouteAdd(NetRouteTableInfo *route) QUERN_NOEXCEPT;
QUERN_API int32_t RouteDel(NetRouteTableInfo *route) QUERN_NOEXCEPT;
/* Takes the same records and count as the getAllRouteInfo slot, where count and the first record's
   type are inputs as well as outputs. Set both before the call. */
QUERN_API int32_t RouteGetAllInfo(NetRouteTableInfo *routes, int32_t *count) QUERN_NOEXCEPT;
QUERN_API int32_t NetAddRouteEth(const char *dev, const char *addr, const char *mask) QUERN_NOEXCEPT;
QUERN_API int32_t NetDelRouteEth(const char *dev, const char *addr, const char *mask) QUERN_NOEXCEPT;
QUERN_API int32_t delRouteTable(const char *dev) QUERN_NOEXCEPT;
QUERN_API int32_t route_str2str(const char *src, int32_t len, char *dst, int32_t size) QUERN_NOEXCEPT;

/* ---- Applying settings and interface attributes ----------------------------------------------- */

QUERN_API int32_t SetEthAttr(const char *name, int32_t type, const char *value) QUERN_NOEXCEPT;
QUERN_API int32_t SetGateWay(const char *name, const char *gateway) QUERN_NOEXCEPT;
QUERN_API int32_t NetSetHostIPEx(const char *name, const char *ip, const char *mask) QUERN_NOEXCEPT;
QUERN_API int32_t NetSetHostIP(const char *ip, const char *mask) QUERN_NOEXCEPT;
QUERN_API int32_t NetSetGatewayEx(const char *name, const char *gateway) QUERN_NOEXCEPT;
QUERN_API int32_t NetSetGateway(const char *gateway) QUERN_NOEXCEPT;
QUERN_API int32_t NetSendarp(const char *name) QUERN_NOEXCEPT;
/* addr in network order; mac: 6 bytes. */
QUERN_API int32_t llip_sendGratuitousArps(const char *name, uint32_t addr, const uint8_t *mac) QUERN_NOEXCEPT;
QUERN_API int32_t Net_getEthAddrInfo(const char *name, char *ip, int32_t ipSize, char *mask,
                                     int32_t maskSize) QUERN_NOEXCEPT;
/* Each buffer is followed by its own size, and the two sizes may differ. */
QUERN_API int32_t NetGetDNSAddress(char *dns1, int32_t size1, char *dns2, int32_t size2) QUERN_NOEXCEPT;
QUERN_API int32_t NetSetDNSAddress(const char *dns1, const char *dns2) QUERN_NOEXCEPT;
QUERN_API int32_t NetSetDNSHostName(const char *name) QUERN_NOEXCEPT;
/* The address is a character pointer here, while llip_sendGratuitousArps takes 6 raw bytes. Do not
   hand the argument of one to the other without converting it. */
QUERN_API int32_t NetSetMAC(const char *name, const char *mac) QUERN_NOEXCEPT;
QUERN_API int32_t NetGetMAC(const char *name, char *buf, int32_t size) QUERN_NOEXCEPT;
QUERN_API int32_t NetSetMTU(const char *name, uint32_t mtu) QUERN_NOEXCEPT;
/* The value is signed here but unsigned in NetSetMTU, so check the result before passing a value
   read here back to the setter. */
QUERN_API int32_t NetGetMTU(const char *name, int32_t *mtu) QUERN_NOEXCEPT;
/* Fills only the counters, without a name; use NetIfStatInfo where the interface name has to
   travel with them. */
QUERN_API int32_t NetGetDeviceState(const char *name, NetDevStat *stat) QUERN_NOEXCEPT;
QUERN_API int32_t ResetNetCard(const char *name) QUERN_NOEXCEPT;
/* 0 link up, -1 link down, -2 not determined. */
QUERN_API int32_t mii_diag(const char *name) QUERN_NOEXCEPT;
/* Not offered: always 0 and -1. */
QUERN_API int32_t NetSetDNSDomain(const char *domain) QUERN_NOEXCEPT;
QUERN_API int32_t WLanCheckPbc(const char *name) QUERN_NOEXCEPT;

/* ---- IPv6 settings ---------------------------------------------------------------------------- */

/* Setting types of the IPv6 files. */
#define NET6_ATTR_IP 0
/* Stands where the IPv4 types have the netmask; IPv6 settings carry a prefix length as decimal
   text, such as "64". */
#define NET6_ATTR_PREFIX 1
#define NET6_ATTR_GATEWAY 2
#define NET6_ATTR_PRIO 3
/* Exists only for IPv6; the IPv4 types end at 3. */
#define NET6_ATTR_WORKMODE 4

/* "64": the prefix length of an address set without one. */
QUERN_API extern const char DefaultRefixlen[];

QUERN_API int32_t NetWorkValidEthName(const char *name) QUERN_NOEXCEPT;
/* 1 found, 0 not. */
QUERN_API int32_t Net6_GetIPv6byName(const char *name, char *addr, int32_t addrSize, char *prefix,
                                     int32_t prefixSize) QUERN_NOEXCEPT;
/* 1 deleted (or nothing to delete), 0 failure. */
QUERN_API int32_t Net6_DelIPAddressIpv6(const char *name, const char *addr, const char *prefix) QUERN_NOEXCEPT;
/* size: at least 44; "ADDRESS/PREFIX". */
QUERN_API int32_t GetLinkLocalAddress(const char *name, char *buf, int32_t size) QUERN_NOEXCEPT;
/* 0, -1, or -2 when the file does not exist. */
QUERN_API int32_t NetWorkGetConfig(const char *path, const char *key, char *buf, int32_t size) QUERN_NOEXCEPT;
QUERN_API int32_t NetWorkGetAttributes6(const char *name, int32_t type, char *buf, int32_t size) QUERN_NOEXCEPT;
QUERN_API int32_t NetWorkSetConfig6(const char *path, const char *key, const char *value) QUERN_NOEXCEPT;
QUERN_API int32_t NetWorkSaveAttributes(const char *name, int32_t type, const char *value) QUERN_NOEXCEPT;
/* Eight groups of four hex digits with seven colons make 39 characters, so the plain form needs 40
   bytes. The system's INET6_ADDRSTRLEN is 46 because it also allows for an embedded dotted quad.
   The prefix needs 4 bytes for "128" and its terminator. */
QUERN_API int32_t NetGetHostIPEx6(const char *name, char *addr, int32_t addrSize, char *prefix,
                                  int32_t prefixSize) QUERN_NOEXCEPT;
QUERN_API int32_t NetGetHostIP6(char *addr, int32_t addrSize, char *prefix, int32_t prefixSize) QUERN_NOEXCEPT;
QUERN_API int32_t NetGetGatewayEx6(const char *name, char *buf, int32_t size) QUERN_NOEXCEPT;
QUERN_API int32_t NetGetGateway6(char *buf, int32_t size) QUERN_NOEXCEPT;
/* prefix: decimal 0 to 128, or NULL for DefaultRefixlen. */
QUERN_API int32_t NetSetHostIPEx6(const char *name, const char *addr, const char *prefix) QUERN_NOEXCEPT;
/* The prefix is text, as in NetSetHostIPEx6, and not the numeric form used by Route_FillIn6_rtmsg. */
QUERN_API int32_t NetSetHostIP6(const char *addr, const char *prefix) QUERN_NOEXCEPT;
QUERN_API int32_t NetSetGatewayEx6(const char *name, const char *gateway) QUERN_NOEXCEPT;
QUERN_API int32_t NetSetGateway6(const char *gateway) QUERN_NOEXCEPT;
QUERN_API int32_t NetGetDNSAddressip6(char *dns1, int32_t size1, char *dns2, int32_t size2) QUERN_NOEXCEPT;
QUERN_API int32_t NetSetDNSAddressip6(const char *dns1, const char *dns2) QUERN_NOEXCEPT;
/* buf: at least 32 bytes. */
QUERN_API int32_t NetGetDefaultEth6(char *buf) QUERN_NOEXCEPT;
QUERN_API int32_t NetSetDefaultEth6(const char *name) QUERN_NOEXCEPT;
QUERN_API int32_t NetWorkGetMACAddress(const char *name, uint8_t *buf, int32_t size) QUERN_NOEXCEPT;

/* ---- Key files ------------------------------------------------------------------------------- */

/* 1 locks, 0 unlocks the key-file lock (one file at a time per process); always 1. */
QUERN_API int32_t FileLock(int32_t lock, const char *path) QUERN_NOEXCEPT;
/* 1 or 0. */
QUERN_API int32_t SetValueByKey(const char *path, const char *key, const char *value) QUERN_NOEXCEPT;

/* ---- Network-control objects and remote-login switches ---------------------------------------- */

typedef struct MW_PAL_NetControl MW_PAL_NetControl;
/* A table of 128 pointers in which the position of a slot is part of the binary interface. Methods
   are called through the object and receive it again as thiz. Use a free slot for an addition
   instead of inserting one, or callers built against the old layout would reach the wrong
   function. */
struct MW_PAL_NetControl {
  void *priv;
  int32_t (*addRef)(MW_PAL_NetControl *thiz);
  int32_t (*release)(MW_PAL_NetControl *thiz);
  void *none3_5[3];
  /* count: in, the records' room (their first record's type picks IPv4 or IPv6); out, filled. */
  int32_t (*getAllRouteInfo)(MW_PAL_NetControl *thiz, NetRouteTableInfo *routes, int32_t *count);
  int32_t (*addRoute)(MW_PAL_NetControl *thiz, NetRouteTableInfo *route);
  int32_t (*delRoute)(MW_PAL_NetControl *thiz, NetRouteTableInfo *route);
  /* Slots 9 to 127: 9 pointers before it and these 119 make 128. Shorten the array by one for each
     slot taken from its front. */
  void *none9_127[119];
};

typedef struct NetInterfaceDesc {
  const char *name; /* the interface; at most 31 characters are kept */
} NetInterfaceDesc;

typedef struct NetInterface NetInterface;
/* Slots are found by position, 128 pointers in all, so their order must not change. No method
   takes an interface name, because the object stands for the one given in its descriptor. An
   application handling two interfaces needs an object for each. */
struct NetInterface {
  void *priv; /* the interface name */
  int32_t (*addRef)(NetInterface *thiz);
  int32_t (*release)(NetInterface *thiz);
  /* The reserved slots are named after their position, and this one and the next keep setHostIP at
     slot 5. They have to stay even if nobody calls them. */
  int32_t (*reserved3)(NetInterface *thiz);
  int32_t (*reserved4)(NetInterface *thiz);
  int32_t (*setHostIP)(NetInterface *thiz, const char *ip, const char *mask);
  int32_t (*setGateway)(NetInterface *thiz, const char *gateway);
  int32_t (*getEthAddrInfo)(NetInterface *thiz, char *ip, int32_t ipSize, char *mask, int32_t maskSize);
  int32_t (*getGateway)(NetInterface *thiz, char *buf, int32_t size);
  int32_t (*getDeviceState)(NetInterface *thiz, NetDevStat *stat);
  int32_t (*configBeenReset)(NetInterface *thiz);
  int32_t (*getMAC)(NetInterface *thiz, char *buf, int32_t size);
  int32_t (*setMAC)(NetInterface *thiz, const char *mac);
  int32_t (*getDNSAddress)(NetInterface *thiz, char *dns1, int32_t size1, char *dns2, int32_t size2);
  int32_t (*setDNSAddress)(NetInterface *thiz, const char *dns1, const char *dns2);
  int32_t (*reserved15)(NetInterface *thiz);
  int32_t (*reserved16)(NetInterface *thiz);
  int32_t (*reserved17)(NetInterface *thiz);
  int32_t (*miiDiag)(NetInterface *thiz);
  int32_t (*reserved19)(NetInterface *thiz);
  int32_t (*getMTU)(NetInterface *thiz, int32_t *mtu);
  int32_t (*setMTU)(NetInterface *thiz, uint32_t mtu);
  int32_t (*reserved22)(NetInterface *thiz);
  int32_t (*reserved23)(NetInterface *thiz);
  int32_t (*reserved24)(NetInterface *thiz);
  int32_t (*addRoute)(NetInterface *thiz, const char *dest, const char *maskOrGateway);
  /* Takes a mask, while the last argument of addRoute may be a mask or a gateway. The strings
     given to addRoute can therefore not always be reused unchanged to remove the route. */
  int32_t (*delRoute)(NetInterface *thiz, const char *dest, const char *mask);
  int32_t (*setHostIP6)(NetInterface *thiz, const char *addr, const char *prefix);
  int32_t (*getHostIP6)(NetInterface *thiz, char *addr, int32_t addrSize, char *prefix, int32_t prefixSize);
  int32_t (*setGateway6)(NetInterface *thiz, const char *gateway);
  int32_t (*getGateway6)(NetInterface *thiz, char *buf, int32_t size);
  int32_t (*setDNSAddress6)(NetInterface *thiz, const char *dns1, const char *dns2);
  int32_t (*getDNSAddress6)(NetInterface *thiz, char *dns1, int32_t size1, char *dns2, int32_t size2);
  /* The text form ADDRESS/PREFIX needs up to 44 bytes: 39 characters of address, the slash, 3
     digits and the terminator. */
  int32_t (*getLinkLocalAddress)(NetInterface *thiz, char *buf, int32_t size);
  /* Slots 34 to 48, 15 pointers, which put setTelnet at slot 49. */
  void *none34_48[15];
  /* flags: bit 0 on. */
  int32_t (*setTelnet)(NetInterface *thiz, const int32_t *flags);
  void *none50_53[4];
  /* addr: an IPv6 address, optionally followed by '/' and a prefix length. */
  int32_t (*delIPv6Address)(NetInterface *thiz, const char *addr);
  void *none55;
  int32_t (*setSSH)(NetInterface *thiz, const int32_t *flags);
  /* Slots 57 to 127: 57 + 71 = 128, the same table size as MW_PAL_NetControl. */
  void *none57_127[71];
};

typedef struct NetInterfaceListInfo {
  char name[32];
  uint8_t present;
  uint8_t wireless;
  uint8_t unused1[7];
  uint8_t reserved;
  /* Completes a record of 128 bytes: 32 + 1 + 1 + 7 + 1 + 86. A list of the 10 entries that
     getNetInterfaceList accepts at most therefore takes 1280 bytes. */
  uint8_t unused2[86];
} NetInterfaceListInfo;

/* desc: 128 bytes the library only copies, or NULL. */
QUERN_API int32_t createNetControl(const void *desc, MW_PAL_NetControl **out) QUERN_NOEXCEPT;
QUERN_API int32_t createNetInterface(const NetInterfaceDesc *desc, NetInterface **out) QUERN_NOEXCEPT;
/* count: in, at most 10; out, the interfaces listed. */
QUERN_API int32_t getNetInterfaceList(NetInterfaceListInfo *list, int32_t *count) QUERN_NOEXCEPT;
QUERN_API int32_t getNetInterfaceMaxNum(int32_t *max) QUERN_NOEXCEPT;
QUERN_API int32_t setDefaultNetInterface(const char *name) QUERN_NOEXCEPT;
/* No size is passed, so the caller alone answers for the room. NetGetDefaultEth asks for 16 bytes
   and NetGetDefaultEth6 for 32, so a 32-byte buffer meets both. */
QUERN_API int32_t getDefaultNetInterface(char *buf) QUERN_NOEXCEPT;
QUERN_API int32_t disableRoute(int32_t value) QUERN_NOEXCEPT;
/* flags is a pointer to the word, not the word itself. As only bit 0 means on, 1 and 3 both ask
   for on, while 0 and 2 ask for off. */
QUERN_API int32_t NET_setTelnet(NetInterface *thiz, const int32_t *flags) QUERN_NOEXCEPT;
QUERN_API int32_t NET_setSSH(NetInterface *thiz, const int32_t *flags) QUERN_NOEXCEPT;
QUERN_API int32_t kill_SSHD(void) QUERN_NOEXCEPT;
QUERN_API int32_t API3_DelIPv6Address(NetInterface *thiz, const char *addr) QUERN_NOEXCEPT;
/* 1 or 0. */
QUERN_API int32_t GetFileByName6(const char *name, char *path, int32_t size) QUERN_NOEXCEPT;
QUERN_API int32_t SetIPv6ByConfig(const char *name, const char *addr, const char *prefix) QUERN_NOEXCEPT;
/* Has no prefix parameter, unlike Net6_DelIPAddressIpv6, which takes address and prefix as
   separate strings. */
QUERN_API int32_t NetDelIPAddressIpv6(const char *name, const char *addr) QUERN_NOEXCEPT;

/* ---- Dial-up, PPPoE and DDNS settings files --------------------------------------------------- */

typedef struct NetPPPoEConfig {
  int32_t enable; /* 1 PPPoE on, 0 off */
  /* As a C string it has room for 31 characters and the terminator; the same holds for the
     password. */
  char user[32];
  char password[32];
} NetPPPoEConfig;

/* The fields' meaning is the application's; the file holds them in this order: number1, text2,
 * text1, number2. */
typedef struct NetDDNSConfig {
  /* The struct's order is not the file's: text1 lies at offset 4, text2 at 100 and number2 at 132,
     yet the file has text2 before text1. The record can therefore not be written or read as one
     block, and the 64 unused bytes have no place in the file. */
  int32_t number1;
  char text1[32];
  uint8_t unused[64];
  char text2[32];
  int32_t number2;
} NetDDNSConfig;

/* buf: at least 32 bytes. */
QUERN_API int32_t NetGetDialIpAddress(char *buf) QUERN_NOEXCEPT;
QUERN_API int32_t NetGetPPPoEConfig(NetPPPoEConfig *cfg) QUERN_NOEXCEPT;
QUERN_API int32_t NetSetPPPoEConfig(const NetPPPoEConfig *cfg) QUERN_NOEXCEPT;
QUERN_API int32_t NetGetDDNSConfig(NetDDNSConfig *cfg) QUERN_NOEXCEPT;
QUERN_API int32_t NetSetDDNSConfig(const NetDDNSConfig *cfg) QUERN_NOEXCEPT;

QUERN_END_DECLS

#endif
