// The fuzz targets' board root: a fresh folder under the system's temporary folder that the
// library resolves its paths in, removed when the target ends, with its files written whole.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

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

inline void put(const std::string& path, const std::string& content) {
  std::ofstream(root() + path, std::ios::binary | std::ios::trunc) << content;
}

}  // namespace fuzz
