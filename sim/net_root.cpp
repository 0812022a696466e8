#include "net_root.h"

#include <filesystem>

#include "board.h"

namespace quern::sim {

void add_network_root(Board& board) {
  namespace fs = std::filesystem;
  const std::string& root = board.root();
  std::error_code ec;
  fs::create_directories(root + "/mnt/mtd/Config", ec);
  fs::create_directories(root + "/mnt/backup/Config", ec);
  fs::create_directories(root + "/proc", ec);
  // Interfaces, routes and counters are the kernel's; only /proc/net, never /proc/sys.
  if (!fs::is_symlink(root + "/proc/net", ec) && !fs::exists(root + "/proc/net", ec))
    fs::create_directory_symlink("/proc/self/net", root + "/proc/net", ec);
}

}  // namespace quern::sim
