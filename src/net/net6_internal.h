// Shared by the IPv6 sources: the interfaces that have IPv6 files and their names.
#pragma once

#include <string>

namespace quern::net {

// The main (or backup) IPv6 file of an interface; false for interfaces without files.
bool file_name6(const char* name, bool backup, std::string& path);
// The interface has IPv6 files (eth0, eth1, wlan0, ppp0).
bool has_file6(const char* name);

}  // namespace quern::net
