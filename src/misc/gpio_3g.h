// What the USB listing, the sysfs walks and the 3G module's identification share.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include <quern/usb3g.h>

namespace quern::usb {

inline constexpr const char* kDevices = "/proc/bus/usb/devices";
inline constexpr const char* kSysfsRoot = "/sys/devices/platform";
inline constexpr int kMaxGroups = 4;  // groups 0 to 3 get names

// A device of the kernel's list as read.
struct ListedDevice {
  char manufacturer[32];  // with the line's newline
  char product[32];
  int32_t vendor, product_id;
  char driver[128];  // the text after the first "Driver=", empty when none came
  int32_t bus, level, parent, port;
};

// Reads the list into out (room for `room`); `count` gets the devices read. 0, or -1 after the
// messages.
int32_t read_list(ListedDevice* out, int32_t room, int32_t* count);

// The bus and port of a sysfs path after its "/usb": 1 read, 0 no "/usb", -1 unreadable
// (after the message).
int parse_usb_position(const char* path, int32_t* bus, int32_t* port);

// Starts a scan's tty grouping afresh.
void reset_tty_grouping();

// Groups free, as the matching expects.
void clear_groups(UsbSubdevGroup* table, int32_t size);
// The group index above 3 that ends the matching: the two lines with `what` ("pusb", "ptty") and
// `message`.
void report_index_overflow(const char* what, int32_t index, const char* message);

// The 3G module's entry in the list (result 1) or -1.
int32_t scan_usbproc_3G(Module3GInfo* info);
// The product-type code, refreshed into g_mw_product_type.
int32_t update_product_type();
// product_id_type set for product type 30 (it never goes back to 0).
void note_hub_product();

// The system's error report after "[libquern] [libquern] ".
void report_errno(const char* what);

}  // namespace quern::usb
