#define QUERN_UNIT "../src/misc/gpio_3g.cpp"
// Walks of the sysfs tree that find a USB device's ttyUSB and wlan interfaces and group them by
// device. No link is followed: sysfs links point back up the tree.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <quern/usb3g.h>

#include "misc/gpio_3g.h"
#include "module/entry.h"
#include "module/log.h"
#include "platform/platform.h"

namespace quern::usb {

namespace {

// How a walk treats what it meets.
struct Walk {
  const UsbFindRequest* req;
  int max_depth;       // depths at or beyond it stop the walk
  bool skip_links;     // find_file leaves links out; do_find hands them over like files
  // Handles a path holding the pattern; 0 or -1.
  int (*found)(const Walk& w, const char* path);
  const char* dir_failed;   // the found callback failed on a folder
  const char* file_failed;  // ... on anything else
  UsbSubdevGroup* table;
  int32_t size;
};

// directory and name with one '/' between them; null after the message when out of memory.
char* concat_path_file(const char* dir, const char* name) {
  while (*name == '/') ++name;
  size_t n = std::strlen(dir);
  bool slash = n && dir[n - 1] == '/';
  char* p = static_cast<char*>(std::malloc(n + std::strlen(name) + 2));
  if (!p) {
    QERROR(stdout, "malloc failed:%s\n", std::strerror(errno));
    return nullptr;
  }
  std::strcpy(p, dir);
  if (!slash) std::strcat(p, "/");
  std::strcat(p, name);
  return p;
}

// A folder's entries but "." and "..", in version order: the walk meets interfaces as their
// numbers go, whatever order the file system keeps.
std::vector<std::string> entries(DIR* d) {
  std::vector<std::string> names;
  while (struct dirent64* e = ::readdir64(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  }
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return ::strverscmp(a.c_str(), b.c_str()) < 0; });
  return names;
}

int walk_at(const Walk& w, const char* path, int depth) {
  if (depth >= w.max_depth) return 0;
  struct stat st;
  if (platform::lstat(path, &st) != 0) {
    if (errno == ENOENT) return 0;
    QERROR(stdout, "there %s error:%s\n", path, std::strerror(errno));
    return -1;
  }
  const bool match = std::strstr(path, w.req->pattern) != nullptr;
  if (S_ISLNK(st.st_mode) && w.skip_links) return 0;
  if (S_ISDIR(st.st_mode)) {
    if (match) {
      if (w.found(w, path) != 0) {
        QERROR(stdout, "%s", w.dir_failed);
        return -1;
      }
      return 0;
    }
    std::vector<std::string> names;
    {
      // Closed also when the names run out of memory.
      std::unique_ptr<DIR, int (*)(DIR*)> d(platform::opendir_nofollow(path), ::closedir);
      if (!d) {
        QERROR(stdout, "opendir failed:%s!!\n", std::strerror(errno));
        return -1;
      }
      names = entries(d.get());
    }
    for (const std::string& name : names) {
      std::unique_ptr<char, void (*)(void*)> child(concat_path_file(path, name.c_str()), std::free);
      if (!child) continue;
      if (walk_at(w, child.get(), depth + 1) != 0) QERROR(stdout, "there have error\n");
    }
    return 0;
  }
  if (match && w.found(w, path) != 0) {
    QERROR(stdout, "%s", w.file_failed);
    if (!w.skip_links) QERROR(stdout, "ident_name failed\n");
    return -1;
  }
  return 0;
}

int hand_to_callback(const Walk& w, const char* path) {
  UsbFindRequest here = *w.req;
  here.path = path;
  return here.deal_result(&here);
}

// The number right after the first `pattern` of path into the group's next place: 0, or -1.
int read_number(const char* path, const char* pattern, int32_t* value) {
  const char* at = std::strstr(path, pattern);
  if (!at) return -1;
  return std::sscanf(at + std::strlen(pattern), "%d", value) == 1 ? 0 : 1;
}

// The grouping of resolve_ttyusbinfo: its position and the current group's counter.
int32_t g_position = 0;
int32_t g_counter = 0;

int resolve_ttyusbinfo(const char* path, UsbSubdevGroup* table, int32_t size) {
  int32_t bus = 0, port = 0;
  int r = parse_usb_position(path, &bus, &port);
  if (r <= 0) return r;
  if (size <= 0) return -1;
  if (g_position < 0 || g_position >= size) g_position = 0;
  UsbSubdevGroup* e = &table[g_position];
  auto begin = [&] {
    e->index = g_position;
    e->bus = bus;
    e->port = port;
    g_counter = 0;
  };
  if (e->index == -1) {
    begin();
  } else if (e->bus != bus || e->port != port) {
    g_position = (g_position + 1) % size;
    e = &table[g_position];
    std::memset(e->subdevs, 0xFF, sizeof e->subdevs);
    begin();
  }
  int32_t tty = 0;
  if (g_counter >= 8 || read_number(path, "ttyUSB", &tty) != 0) {
    if (std::strstr(path, "ttyUSB") || g_counter >= 8)
      QERROR(stdout, "ttyid num more than eight or sscanf ppp->tty_id failed:%s\n", path);
    return -1;
  }
  e->subdevs[g_counter++] = static_cast<uint8_t>(tty);
  e->count = g_counter;
  return 0;
}

int tty_found(const Walk& w, const char* path) { return resolve_ttyusbinfo(path, w.table, w.size); }

}  // namespace

int parse_usb_position(const char* path, int32_t* bus, int32_t* port) {
  const char* at = std::strstr(path, "/usb");
  if (!at) return 0;
  const size_t len = std::strlen(at);
  // "/usbB/1-P/..." on a root port, "/usbB/1-1/1-1.P/..." behind the on-board hub.
  const bool hub = len > 13 && at[13] == '.';
  const size_t port_at = hub ? 14 : 8;
  if (len <= port_at || std::sscanf(at + port_at, "%d", port) != 1) {
    QERROR(stdout, "sscanf ppp->lev failed:%s\n", path);
    return -1;
  }
  if (std::sscanf(at + 4, "%d", bus) != 1) {
    QERROR(stdout, "sscanf ppp->bus failed:%s\n", path);
    return -1;
  }
  return 1;
}

void reset_tty_grouping() {
  g_position = 0;
  g_counter = 0;
}

}  // namespace quern::usb

using namespace quern;
using namespace quern::usb;

extern "C" {

int32_t dvr_find_file(UsbFindRequest* req) noexcept try {
  if (!req || !req->pattern || !req->path || !req->groups || !req->deal_result) {
    QERROR(stdout, "parameter error\n");
    return -1;
  }
  Walk w{req, 10, false, hand_to_callback, "find_pt->deal_result failed\n", "resolve_subusb_info failed\n", req->groups,
         req->groupCount};
  if (walk_at(w, req->path, 0) != 0) {
    QERROR(stdout, "do_find failed\n");
    return -1;
  }
  return 0;
} QUERN_CATCH(-1)

int32_t find_File(UsbFindRequest* req, UsbSubdevGroup* table, int32_t size) noexcept try {
  if (!req || !req->pattern || !req->path || !table) {
    QERROR(stdout, "parameter error\n");
    return -1;
  }
  // Depths up to 6 are walked.
  Walk w{req, 7, true, tty_found, "resolve_ttyusbinfo failed\n", "resolve_ttyusbinfo failed\n", table, size};
  if (walk_at(w, req->path, 0) != 0) {
    QERROR(stdout, "find_file failed\n");
    return -1;
  }
  return 0;
} QUERN_CATCH(-1)

int32_t resolve_subusb_info(UsbFindRequest* req) noexcept try {
  if (!req || !req->path || !req->pattern || !req->groups) return -1;
  const char* path = req->path;
  QPLAIN("%s\n", path);
  int32_t bus = 0, port = 0;
  int r = parse_usb_position(path, &bus, &port);
  if (r <= 0) return r;
  UsbSubdevGroup* e = nullptr;
  for (int32_t i = 0; i < req->groupCount && !e; ++i)
    if (req->groups[i].index != -1 && req->groups[i].bus == bus && req->groups[i].port == port) e = &req->groups[i];
  for (int32_t i = 0; i < req->groupCount && !e; ++i) {
    if (req->groups[i].index != -1) continue;
    e = &req->groups[i];
    e->index = i;
    e->bus = bus;
    e->port = port;
    e->count = 0;
  }
  if (!e) {
    QERROR(stdout, "there overstep the boundary \n");
    return -1;
  }
  int32_t number = 0;
  int got = read_number(path, req->pattern, &number);
  if (got < 0) return -1;
  if (got != 0 || e->count >= 8) {
    QERROR(stdout, " sscanf ppp->subdev_num failed:%s\n", path);
    return -1;
  }
  e->subdevs[e->count++] = static_cast<uint8_t>(number);
  return 0;
} QUERN_CATCH(-1)

}  // extern "C"
