#define QUERN_UNIT "../src/mouse/mouse.cpp"
#include "mouse/tslib.h"

#include <cstdlib>
#include <dlfcn.h>
#include <iterator>
#include <mutex>
#include <utility>

#include "module/log.h"
#include "module/state.h"
#include "platform/platform.h"

namespace quern::mouse {

namespace {

// The board's tslib, then the distribution's.
const std::vector<std::string> kLibraryNames = {"libts-1.0.so.0", "libts.so.0"};

std::mutex g_names_mu;
std::vector<std::string>& names() {
  static std::vector<std::string> n = kLibraryNames;
  return n;
}

struct Default {
  const char* variable;
  const char* path;  // a path of the board's file system
};
constexpr Default kDefaults[] = {
    {"TSLIB_CONFFILE", "/usr/etc/ts.conf"},
    {"TSLIB_PLUGINDIR", "/usr/lib/ts"},
    {"TSLIB_CALIBFILE", "/mnt/mtd/Config/pointercal"},
};

// The defaults this process set (a state reset takes them away again).
bool g_set[std::size(kDefaults)];

const state::Registrar kReset{{.forget = [] {
  set_library_names({});
  for (size_t i = 0; i < std::size(kDefaults); ++i)
    if (std::exchange(g_set[i], false)) ::unsetenv(kDefaults[i].variable);
}}};

template <class Fn>
bool find(void* handle, const char* name, Fn& fn) {
  fn = reinterpret_cast<Fn>(::dlsym(handle, name));
  return fn != nullptr;
}

}  // namespace

void set_library_names(std::vector<std::string> n) {
  std::lock_guard<std::mutex> g(g_names_mu);
  names() = n.empty() ? kLibraryNames : std::move(n);
}

bool load_tslib(Tslib& lib) {
  // tslib reads these itself: a value already set is the user's and stays as it is.
  for (size_t i = 0; i < std::size(kDefaults); ++i) {
    if (std::getenv(kDefaults[i].variable)) continue;
    ::setenv(kDefaults[i].variable, platform::resolve(kDefaults[i].path).c_str(), 1);
    g_set[i] = true;
  }

  std::vector<std::string> tried;
  {
    std::lock_guard<std::mutex> g(g_names_mu);
    tried = names();
  }
  lib = Tslib{};
  for (const std::string& name : tried)
    if ((lib.handle = ::dlopen(name.c_str(), RTLD_LAZY))) break;
  if (!lib.handle) {
    QERROR(stdout, "can't open libts\n");
    return false;
  }
  // ts_fd too: without it the panel's descriptor cannot be checked.
  int found = find(lib.handle, "ts_open", lib.ts_open) + find(lib.handle, "ts_close", lib.ts_close) +
              find(lib.handle, "ts_config", lib.ts_config) + find(lib.handle, "ts_fd", lib.ts_fd) +
              find(lib.handle, "ts_read", lib.ts_read) + find(lib.handle, "ts_read_raw", lib.ts_read_raw);
  if (found != 6) {
    QERROR(stdout, "can't find symbol\n");
    ::dlclose(lib.handle);
    lib = Tslib{};
    return false;
  }
  return true;
}

}  // namespace quern::mouse
