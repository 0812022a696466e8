// The fuzz targets' board root: a fresh folder under the system's temporary folder that the
// library resolves its paths in, removed when the target ends, with its files written whole.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace fuzz {

inline std::string& root() {
  static std::string dir;
  return dir;
}

// Makes the root with these folders and sets it for the library.
inline void make_root(std::initializer_list<const char*> folders = {}) {
  std::string dir = (std::filesystem::temp_directory_path() / "quern-fuzz-XXXXXX").string();
  if (!::mkdtemp(dir.data())) std::abort();
  root() = dir;
  for (const char* f : folders) std::filesystem::create_directories(dir + f);
  quern::platform::set_root(dir);
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(root(), ec);
  });
}

// The library's log lines would drown the fuzzer's own: libFuzzer closes standard output and
// standard error for the target and keeps writing its statistics and every finding (its own and
// the sanitizers') to a copy of standard error. Flags given on the command line still win.
inline void quiet_library(int* argc, char*** argv) {
  static std::vector<char*> args;
  static char flag[] = "-close_fd_mask=3";
  args.assign(*argv, *argv + *argc);
  for (char* a : args)
    if (std::string_view(a).starts_with("-close_fd_mask=")) return;
  args.insert(args.begin() + 1, flag);
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size() - 1);
  *argv = args.data();
}

inline void put(const std::string& path, const std::string& content) {
  std::ofstream(root() + path, std::ios::binary | std::ios::trunc) << content;
}

}  // namespace fuzz
