// tslib, loaded at run time: its sample record and the entry points the touch screen uses.
#pragma once

#include <string>
#include <sys/time.h>
#include <vector>

namespace quern::mouse {

// A sample as tslib defines it.
struct TsSample {
  int x;
  int y;
  unsigned int pressure;
  struct timeval tv;
};

struct tsdev;

struct Tslib {
  void* handle = nullptr;
  tsdev* (*ts_open)(const char* name, int nonblock) = nullptr;
  int (*ts_close)(tsdev* ts) = nullptr;
  int (*ts_config)(tsdev* ts) = nullptr;
  int (*ts_fd)(tsdev* ts) = nullptr;
  int (*ts_read)(tsdev* ts, TsSample* samples, int count) = nullptr;
  int (*ts_read_raw)(tsdev* ts, TsSample* samples, int count) = nullptr;
};

// Sets the TSLIB_* defaults (under the root) where they are unset, loads the library and finds
// its entry points. False, with the reason logged, when it cannot.
bool load_tslib(Tslib& lib);

// The names tried in order (tests; empty restores "libts-1.0.so.0", then "libts.so.0").
void set_library_names(std::vector<std::string> names);

}  // namespace quern::mouse
