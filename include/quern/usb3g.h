/* USB devices, the 3G modem module and its power. */
#ifndef QUERN_USB3G_H
#define QUERN_USB3G_H

#include <quern/defs.h>

QUERN_BEGIN_DECLS

/* Kinds of UsbDevInfo.kind. */
#define QUERN_USB_SERIAL 0 /* driver "usbserial_generic": ttyUSB interfaces */
#define QUERN_USB_WIFI 1   /* a Wi-Fi driver: wlan interfaces */
#define QUERN_USB_OTHER 2

/* One device of the kernel's USB list (256 bytes). */
typedef struct UsbDevInfo {
  char manufacturer[32];
  char product[32];
  int32_t vendorId;
  int32_t productId;
  int32_t index; /* sysfs group 0 to 3 */
  int32_t kind;
  char ifNames[124]; /* "ttyUSB%d" or "wlan%d" every 16 bytes; the eighth has 12 */
  int32_t ifCount;
  int32_t bus;
  int32_t level;
  int32_t parent;
  int32_t port;
  uint8_t reserved[32];
} UsbDevInfo;

/* One device of the USB list with its ttyUSB numbers (128 bytes). */
typedef struct Mult3GInfo {
  char manufacturer[32]; /* with the list's newline */
  char product[32];
  uint8_t ttyNumbers[8];
  int32_t vendorId;
  int32_t productId;
  int32_t index;
  int32_t ttyCount;
  int32_t isSerial;
  int32_t bus;
  int32_t level;
  int32_t parent;
  int32_t port;
  uint8_t reserved[20];
} Mult3GInfo;

/* The 3G module as identified (160 bytes); texts end in NUL. */
typedef struct Module3GInfo {
  char manufacturer[32];
  char product[32];
  char version[16];
  char speed[8];
  char vendorId[16];  /* four hexadecimal digits */
  char productId[16];
  uint8_t reserved[40];
} Module3GInfo;

/* A device's interfaces found in sysfs; every field -1 while the entry is free. */
typedef struct UsbSubdevGroup {
  int32_t index;
  int32_t bus;
  int32_t port; /* the on-board hub's port behind "1-1", else the root port (from 1) */
  uint8_t subdevs[8];
  int32_t count;
} UsbSubdevGroup;

/* A walk of the sysfs tree: the callback gets a copy whose path is the path found. */
typedef struct UsbFindRequest UsbFindRequest;
struct UsbFindRequest {
  const char *pattern;
  const char *path;
  UsbSubdevGroup *groups;
  int32_t groupCount;
  int32_t (*deal_result)(UsbFindRequest *req);
};

/* 1 once a product with the module behind the on-board hub (product type 30) was identified. */
QUERN_API extern int32_t product_id_type;

/* count: the room of devs in, the devices listed out. 0, or -1. */
QUERN_API int32_t get_usb_devs(UsbDevInfo *devs, int32_t *count) QUERN_NOEXCEPT;
QUERN_API int32_t get_mult3Ginfo_FromFile(Mult3GInfo *devs, int32_t *count) QUERN_NOEXCEPT;
/* 0 when the module is listed, else -1. */
QUERN_API int32_t get_3Ginfo_FromFile(Module3GInfo *info) QUERN_NOEXCEPT;
/* Waits for the module's hot-plug event at most timeout x 100 ms (0 or less: no limit). */
QUERN_API int32_t scan_3G_device(Module3GInfo *info, int32_t timeout) QUERN_NOEXCEPT;
/* 1 vendor 19d2, 2 vendor 12d1, 3 vendor 1ab7, -1 vendor 16d5, 4 any other. */
QUERN_API int32_t analy_product(Module3GInfo *info) QUERN_NOEXCEPT;
/* The row of the known modems, or -1. */
QUERN_API int32_t check_3g_module(Module3GInfo *info) QUERN_NOEXCEPT;
/* 0 when the interface is listed in "/proc/net/wireless". */
QUERN_API int32_t ScanWirelessDevice(const char *name) QUERN_NOEXCEPT;
QUERN_API int32_t remove_Blank(char *text) QUERN_NOEXCEPT;

QUERN_API int32_t power_3g(int32_t mode) QUERN_NOEXCEPT; /* 1 on, 2 off */
QUERN_API int32_t power_on_3g(void) QUERN_NOEXCEPT;
QUERN_API int32_t power_off_3g(void) QUERN_NOEXCEPT;
QUERN_API int32_t power_on_multusb(int32_t index) QUERN_NOEXCEPT;
QUERN_API int32_t power_off_multusb(int32_t index) QUERN_NOEXCEPT;
QUERN_API int32_t power_on_mult3G(int32_t index) QUERN_NOEXCEPT;
QUERN_API int32_t power_off_mult3G(int32_t index) QUERN_NOEXCEPT;
/* Returns once the module is listed again. */
QUERN_API int32_t reset_3g_module_block(void) QUERN_NOEXCEPT;
QUERN_API int32_t reset_3g_module_no_block(void) QUERN_NOEXCEPT;
QUERN_API int32_t reset_multusb_module(int32_t index) QUERN_NOEXCEPT;
QUERN_API int32_t reset_mult3G_module(int32_t index) QUERN_NOEXCEPT;
QUERN_API int32_t create_3G_device(void *arg) QUERN_NOEXCEPT;
QUERN_API int32_t destroy_3G_device(void *arg) QUERN_NOEXCEPT;
QUERN_API int32_t init_usbif_lib(void *arg) QUERN_NOEXCEPT;
QUERN_API int32_t release_usbif_lib(void *arg) QUERN_NOEXCEPT;

/* The USB PHY of the system module at physical address base: state 0 off, 1 on. */
QUERN_API int32_t USB_Phy_RegSet(uint32_t base, int32_t state) QUERN_NOEXCEPT;
/* Unmaps the system module and closes "/dev/mem". */
QUERN_API int32_t mem_free_all(void) QUERN_NOEXCEPT;

/* Walks the tree under req->path (no link followed), handing each path holding req->pattern
 * to req->deal_result. 0, or -1. */
QUERN_API int32_t dvr_find_file(UsbFindRequest *req) QUERN_NOEXCEPT;
/* The same for ttyUSB interfaces, grouped into table. */
QUERN_API int32_t find_File(UsbFindRequest *req, UsbSubdevGroup *table, int32_t size) QUERN_NOEXCEPT;
/* Adds the interface at req->path to its device's group of req->groups. */
QUERN_API int32_t resolve_subusb_info(UsbFindRequest *req) QUERN_NOEXCEPT;

QUERN_END_DECLS

#endif
