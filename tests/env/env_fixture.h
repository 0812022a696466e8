// A virtual board with its boot flash, and the library's environment state started afresh.
#pragma once

#include <regex>
#include <string>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <utility>
#include <vector>

#include "boot_flash.h"
#include "devices/mtd.h"
#include "fixtures.h"
#include "misc/env.h"

namespace quern::test {

using EnvList = std::vector<std::pair<std::string, std::string>>;

// Log lines with their source line numbers replaced by '#', for exact comparison.
inline std::string unlined(const std::string& s) {
  return std::regex_replace(s, std::regex("\\|[0-9]+\\)"), "|#)");
}
inline std::string error_line(const char* file, const char* func, const std::string& msg) {
  return std::string("\033[0;32;31m[libquern] ERROR  (../src/misc/") + file + "|" + func + "|#): " + msg +
         "\033[m";
}
inline std::string warn_line(const char* file, const char* func, const std::string& msg) {
  return std::string("\033[1;33m[libquern] WARN  (../src/misc/") + file + "|" + func + "|#): " + msg +
         "\033[m";
}

class EnvBoardTest : public BoardTest {
 protected:
  using BoardTest::BoardTest;

  sim::MtdDevice& mtd() { return *board_->device<sim::MtdDevice>("/dev/mtd/1"); }
  // What a new process would see: the shared copy stays, this process's state is gone.
  void new_process() { env::detach_process_state(); }
  // The board restarts: the shared copy is gone too, the flash keeps what it holds.
  void reboot() {
    env::detach_process_state();
    sim::remove_env_segment(root_);
    mtd().restore_power();
  }
  // The flash holds exactly these entries, as after a restart.
  void program(const EnvList& list) {
    mtd().program(env::make_image(list));
    reboot();
  }
  // The shared copy of this root (empty when there is none).
  std::vector<uint8_t> shared() {
    int id = ::shmget(sim::env_key(root_), 0, 0);
    if (id < 0) return {};
    void* p = ::shmat(id, nullptr, SHM_RDONLY);
    if (p == reinterpret_cast<void*>(-1)) return {};
    std::vector<uint8_t> out(static_cast<uint8_t*>(p), static_cast<uint8_t*>(p) + env::kSectorSize);
    ::shmdt(p);
    return out;
  }
  static std::span<const uint8_t> area(const std::vector<uint8_t>& img) {
    return std::span<const uint8_t>(img).subspan(4, env::kAreaSize);
  }
  static EnvList list_of(const std::vector<uint8_t>& img) {
    EnvList out;
    for (auto& e : env::entries(area(img))) {
      size_t eq = e.text.find('=');
      out.emplace_back(std::string(e.text.substr(0, eq)), std::string(e.text.substr(eq + 1)));
    }
    return out;
  }
  static uint32_t stored_crc(const std::vector<uint8_t>& img) {
    return uint32_t(img[0]) | uint32_t(img[1]) << 8 | uint32_t(img[2]) << 16 | uint32_t(img[3]) << 24;
  }
};

}  // namespace quern::test
