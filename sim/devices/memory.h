// Physical memory "/dev/mem": declared windows served as memory (the PLL controller's
// registers, the extra memory outside the kernel's reach). A map must lie inside one window;
// any other is refused with EACCES. A window's bytes live as long as the board.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host.h"

namespace quern::sim {

class MemoryDevice final : public Device {
 public:
  struct Window {
    std::string name;
    uint64_t base = 0;
    uint64_t length = 0;
  };
  MemoryDevice();
  ~MemoryDevice() override;
  // Declares a window (page-aligned base); its bytes start as zeros.
  void add_window(const std::string& name, uint64_t base, uint64_t length);
  std::vector<Window> windows() const;
  // A 32-bit word at a physical address of a window; false outside every window.
  bool peek(uint64_t address, uint32_t& value) const;
  bool poke(uint64_t address, uint32_t value);

 protected:
  int on_mmap(Session&, uint64_t offset, uint64_t length, uint64_t& at) override;
  std::string explain(const Record& r) const override;

 private:
  struct Region {
    Window window;
    int fd = -1;  // memfd of the window's bytes
  };
  const Region* find(uint64_t address, uint64_t length) const;
  mutable std::mutex mu_;
  std::vector<Region> regions_;
};

// The PLL controller's registers of the DM36x (0x01C40000).
inline constexpr uint64_t kPllBase = 0x01C40000;
// Where the board puts the extra memory, as "/tmp/ExtMemsize" says.
inline constexpr uint64_t kExtMemStart = 0x87800000;
inline constexpr uint64_t kExtMemSize = 0x800000;

}  // namespace quern::sim
