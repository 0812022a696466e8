/*
 * Serves physical memory from one memfd per declared window. A map request gets a descriptor of
 * the window's file, while peek and poke read and write that same file, so both work on the same
 * bytes. find decides for all of them whether a range lies in a window, and mu_ guards the list it
 * searches.
 */
#include "devices/memory.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <stdexcept>
#include <sys/mman.h>
#include <unistd.h>

#include "board.h"
#include "control.h"

namespace quern::sim {

MemoryDevice::MemoryDevice() : Device("mem") {}

MemoryDevice::~MemoryDevice() {
  // Descriptors handed out by on_mmap are duplicates and stay open after this.
  for (auto& r : regions_) ::close(r.fd);
}

void MemoryDevice::add_window(const std::string& name, uint64_t base, uint64_t length) {
  // A new memfd is empty; ftruncate gives it its length, filled with zeros.
  int fd = ::memfd_create(name.c_str(), MFD_CLOEXEC);
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(length)) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("no memory for the window " + name);
  }
  std::lock_guard<std::mutex> g(mu_);
  regions_.push_back({{name, base, length}, fd});
}

std::vector<MemoryDevice::Window> MemoryDevice::windows() const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<Window> out;
  for (auto& r : regions_) out.push_back(r.window);
  return out;
}

// Call with mu_ held and use the result only under it, as add_window may move the regions. The
// tests avoid address + length, which could wrap, and check the length first so that the
// subtraction cannot. In a window at 0x87800000 of 0x800000 bytes, a word at 0x87FFFFFC just fits
// and one at 0x87FFFFFD does not.
const MemoryDevice::Region* MemoryDevice::find(uint64_t address, uint64_t length) const {
  for (auto& r : regions_)
    if (address >= r.window.base && length <= r.window.length && address - r.window.base <= r.window.length - length)
      return &r;
  return nullptr;
}

bool MemoryDevice::peek(uint64_t address, uint32_t& value) const {
  std::lock_guard<std::mutex> g(mu_);
  const Region* r = find(address, 4);
  return r && ::pread(r->fd, &value, 4, static_cast<off_t>(address - r->window.base)) == 4;
}

bool MemoryDevice::poke(uint64_t address, uint32_t value) {
  std::lock_guard<std::mutex> g(mu_);
  const Region* r = find(address, 4);
  return r && ::pwrite(r->fd, &value, 4, static_cast<off_t>(address - r->window.base)) == 4;
}

int MemoryDevice::on_mmap(Session&, uint64_t offset, uint64_t length, uint64_t& at) {
  std::lock_guard<std::mutex> g(mu_);
  // An empty map is refused like one outside the windows.
  const Region* r = length ? find(offset, length) : nullptr;
  if (!r) return -EACCES;
  // The caller gets a descriptor of its own, so closing it leaves the window's open.
  int fd = ::fcntl(r->fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return -errno;
  // The place within the window's file: address 0x01C41000 in a window at 0x01C40000 gives 0x1000.
  at = offset - r->window.base;
  return fd;
}

std::string MemoryDevice::explain(const Record& r) const {
  if (r.op != Op::Mmap) return {};
  std::lock_guard<std::mutex> g(mu_);
  // For a map, the record holds the address in request and the length in value.
  const Region* reg = r.value ? find(r.request, r.value) : nullptr;
  char b[96];
  std::snprintf(b, sizeof b, "map 0x%llx +0x%llx", static_cast<unsigned long long>(r.request),
                static_cast<unsigned long long>(r.value));
  return std::string(b) + (reg ? " in " + reg->window.name : " outside every window");
}

namespace {

ControlExtension memory_commands([](Control& c) {
  c.add("mem", "mem (the windows of /dev/mem) | mem get ADDRESS | mem set ADDRESS WORD (32-bit words)",
        [&c](const Control::Args& a) -> std::string {
          auto dev = c.board().device<MemoryDevice>("/dev/mem");
          if (!dev) throw std::runtime_error("no /dev/mem on this board");
          char b[96];
          if (a.size() == 1) {
            std::string s;
            for (const auto& w : dev->windows()) {
              std::snprintf(b, sizeof b, "0x%08llx 0x%llx %s\n", static_cast<unsigned long long>(w.base),
                            static_cast<unsigned long long>(w.length), w.name.c_str());
              s += b;
            }
            return s;
          }
          // Parsed only when present, since "mem get" alone must reach the usage error below.
          uint64_t address = a.size() >= 3 ? static_cast<uint64_t>(parse_long(a[2], 0, INT64_MAX)) : 0;
          if (a.size() == 3 && a[1] == "get") {
            uint32_t v = 0;
            if (!dev->peek(address, v)) throw std::runtime_error("outside every window");
            std::snprintf(b, sizeof b, "0x%08x\n", v);
            return b;
          }
          if (a.size() == 4 && a[1] == "set") {
            if (!dev->poke(address, static_cast<uint32_t>(parse_long(a[3], 0, UINT32_MAX))))
              throw std::runtime_error("outside every window");
            return "";
          }
          throw std::runtime_error("usage: mem | mem get ADDRESS | mem set ADDRESS WORD");
        });
});

}  // namespace

}  // namespace quern::sim
