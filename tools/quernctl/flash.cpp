// quernctl flash info|read|write|erase: the raw NOR flash through the RawFlash object. Ranges and
// alignment are checked against the partition table before the flash is touched; the boot
// loader's and the environment's partitions need --confirm.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <quern/quern.h>

#include "answer.h"
#include "progress.h"
#include "quernctl.h"

namespace {

// Reads, writes and erases NOR flash for one subcommand per run. Read, write and erase turn the
// argument text into numbers, lay out the partitions from /proc/mtd, pass the range through
// check_range, and only then open a Flash object. Bad arguments leave as an exception from
// usage(), while device errors go through failed(), which returns the status. Write compares
// sector by sector, writes what differs, then reads the range back. The Registrar at the end ties
// the subcommands to these functions through one static Args.
struct Args {
  std::string addr, length, file, output;
  bool dry_run = false, confirm = false, verbose = false;
};

// One partition with its place in the flash window. end() is one past the last byte; partitions()
// stops before an end above UINT32_MAX, so the 32-bit sum does not wrap.
struct Part {
  int index;
  uint32_t start, size, erase;
  std::string name;
  uint32_t end() const { return start + size; }
};

// These are positions in /proc/mtd. check_range and info go by the index, not by the partition's
// name, so a board with another partition order needs other values here.
constexpr int kBootLoader = 0;
constexpr int kEnvironment = 1;

// width counts the digits after "0x": 0x1000 gives "0x00001000" by default and "0x1000" with width
// 0. The buffer has room for all 16 digits of a 64-bit value.
std::string hex(uint64_t v, int width = 8) {
  char b[24];
  std::snprintf(b, sizeof b, "0x%0*llx", width, static_cast<unsigned long long>(v));
  return b;
}

// The partitions as "/proc/mtd" lists them, laid out from the window's first address.
std::vector<Part> partitions() {
  std::ifstream in(quernctl::board_path("/proc/mtd"));
  std::vector<Part> parts;
  // /proc/mtd gives sizes but no addresses, so the start of a partition is the sum of the sizes
  // before it. The sum is 64 bits wide so that the limit test below sees an overflow instead of a
  // wrapped value.
  uint64_t at = QUERN_FLASH_BASE;
  std::string line;
  while (std::getline(in, line)) {
    int n = -1;
    unsigned size = 0, erase = 0;
    char name[64] = {0};
    // Three conversions are enough, so a row whose name does not parse is kept with an empty name.
    // The heading row matches nothing and is skipped.
    if (std::sscanf(line.c_str(), "mtd%d: %x %x \"%63[^\"]\"", &n, &size, &erase, name) < 3) continue;
    // A missing or repeated index makes the later addresses unknown, so the list ends there: after
    // mtd0, a row for mtd2 stops it, and check_range then treats what follows as outside the
    // flash.
    if (n != static_cast<int>(parts.size()) || at + size > UINT32_MAX) break;
    parts.push_back({n, static_cast<uint32_t>(at), size, erase, name});
    at += size;
  }
  return parts;
}

// The result points into parts, so the vector must outlive it and stay unchanged. check_range also
// compares and increments these pointers.
const Part* part_of(const std::vector<Part>& parts, uint64_t addr) {
  for (auto& p : parts)
    if (addr >= p.start && addr < p.end()) return &p;
  return nullptr;
}

// Adds the partition and offset to an address for messages: with mtd1 at 0x2040000, 0x2041000
// becomes "0x02041000 (mtd1 +0x1000)".
std::string where(const std::vector<Part>& parts, uint64_t addr) {
  const Part* p = part_of(parts, addr);
  return hex(addr) + (p ? " (mtd" + std::to_string(p->index) + " +" + hex(addr - p->start, 0) + ")" : "");
}

// The library's sector: the erase size of mtd0.
uint32_t sector_of(const std::vector<Part>& parts) {
  // The fallback of 1 keeps the modulo in check_range from dividing by zero. It comes from the
  // partition list because the check runs before the flash object exists.
  return parts.empty() || parts.front().erase == 0 ? 1 : parts.front().erase;
}

// Throws, so code after a call can rely on the tested condition, and CLI11 handles it like its own
// argument errors.
[[noreturn]] void usage(const std::string& what) { throw CLI::ValidationError(what); }

// The range [addr, addr + len) checked before anything is touched: inside the window, on a
// sector boundary of its partition (each partition it enters, too), and --confirm for the boot
// loader's and the environment's partitions. `one` keeps it inside one partition.
void check_range(const std::vector<Part>& parts, uint64_t addr, uint64_t len, uint32_t sector, bool one,
                 bool confirm) {
  // This has to come first, since the message further down uses parts.front() and parts.back().
  if (parts.empty()) usage("no partitions in /proc/mtd");
  // With no length, addr + len - 1 would name the byte before the range. An empty file given to
  // write passes here without its address being checked.
  if (len == 0) return;
  const Part* first = part_of(parts, addr);
  const Part* last = part_of(parts, addr + len - 1);
  if (!first || !last)
    usage("the range " + hex(addr) + "+" + hex(len, 0) + " is not inside the flash " + hex(parts.front().start) +
          "-" + hex(parts.back().end() - 1));
  if (one && first != last) usage("the range runs past the end of mtd" + std::to_string(first->index));
  // The partitions sit in the vector in address order without gaps, so stepping the pointer from
  // first to last visits each partition the range enters.
  for (const Part* p = first; p <= last; ++p) {
    // Only the first partition can be entered in its middle; for later ones from equals the start
    // and the remainder is 0. With sectors of 0x10000 and a start of 0x2040000, address 0x2048000
    // leaves 0x8000 and is refused.
    uint64_t from = std::max<uint64_t>(addr, p->start);
    if ((from - p->start) % sector)
      usage(hex(from) + " is not on a sector boundary of mtd" + std::to_string(p->index) + " (sectors of " +
            hex(sector, 0) + ")");
    // If a partition ended inside a sector, changing that whole sector would also touch its
    // neighbour.
    if (p->size % sector) usage("mtd" + std::to_string(p->index) + " is not made of whole sectors");
    if ((p->index == kBootLoader || p->index == kEnvironment) && !confirm)
      usage("mtd" + std::to_string(p->index) + " \"" + p->name + "\" holds the " +
            (p->index == kBootLoader ? "boot loader" : "boot environment") + ": add --confirm to change it");
  }
}

// Base 0 accepts C notation: "0x10" is 16 and "010" is 8. strtoull takes a minus sign and wraps
// the value, hence the test of the first character; *end catches trailing text such as "12k".
uint64_t number(const std::string& text, const char* what) {
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(text.c_str(), &end, 0);
  if (text.empty() || *end || errno || text[0] == '-' || v > UINT32_MAX)
    usage(std::string(what) + " " + text + " is not a number from 0 to 0xffffffff");
  return v;
}

// The flash object for one command; the library's lines go to the log.
class Flash {
 public:
  // The library's output is redirected before the object is created, so lines from the creation
  // itself reach the log too. The log must outlive this object.
  explicit Flash(quernctl::LibraryLog& log) {
    quernctl::library_output_to(log.file());
    RawFlashDesc desc{0};
    errno = 0;
    // A failed creation leaves obj_ null, which the bool test reports and the destructor skips.
    if (createRawFlash(&desc, &obj_) != 0) obj_ = nullptr;
  }
  ~Flash() {
    if (obj_) obj_->release(obj_);
  }
  // A copy would release the same library object twice.
  Flash(const Flash&) = delete;
  Flash& operator=(const Flash&) = delete;
  RawFlash* operator->() const { return obj_; }
  explicit operator bool() const { return obj_ != nullptr; }
  // Falls back to the configured sector size when the capabilities cannot be read. Write and erase
  // divide by this value.
  uint32_t sector() const {
    RawFlashCaps caps{};
    return obj_ && obj_->getCaps(obj_, &caps) == 0 ? caps.sector : CFG_FLASH_SEC_SIZE;
  }

 private:
  RawFlash* obj_ = nullptr;
};

// Shows the end of the library's log before the error message. errno is cleared in between, so no
// stale value from the library or from show_tail reaches fail().
int failed(quernctl::LibraryLog& log, const std::string& what) {
  log.show_tail(8);
  errno = 0;
  return quernctl::fail(what);
}

int info(quernctl::LibraryLog& log) {
  Flash f(log);
  if (!f) return failed(log, "flash info: cannot open the flash");
  RawFlashCaps caps{};
  // The object is a C-style table of functions: the arrow picks the function, and f.operator->()
  // hands over the raw pointer as its first argument.
  f->getCaps(f.operator->(), &caps);
  auto parts = partitions();
  if (quernctl::json()) {
    quern::tools::Json j;
    j.object().field("base", static_cast<unsigned>(QUERN_FLASH_BASE)).field("size", caps.size)
        .field("sector", caps.sector).key("partitions").array();
    for (auto& p : parts)
      j.object().field("index", p.index).field("start", p.start).field("size", p.size).field("name", p.name)
          .field("confirm", p.index == kBootLoader || p.index == kEnvironment).end();
    // The array was left open for the loop; the first end() closes it and the second closes the
    // outer object.
    quernctl::answer(j.end().end());
    return 0;
  }
  std::ostringstream s;
  s << "flash " << hex(QUERN_FLASH_BASE) << "-" << hex(QUERN_FLASH_BASE + caps.size - 1) << ", " << caps.size / 1024
    << " KiB, sectors of " << hex(caps.sector, 0);
  quernctl::answer(s.str());
  for (auto& p : parts) {
    char line[160];
    // The printed end is the last byte, not one past it: 0x40000 bytes from 0x2000000 show as
    // 0x02000000-0x0203ffff.
    std::snprintf(line, sizeof line, "mtd%-2d %s-%s %6u KiB  %s%s", p.index, hex(p.start).c_str(),
                  hex(p.end() - 1).c_str(), p.size / 1024, p.name.c_str(),
                  p.index == kBootLoader || p.index == kEnvironment ? "  (writes need --confirm)" : "");
    quernctl::answer(line);
  }
  return 0;
}

int read(const Args& a, quernctl::LibraryLog& log) {
  auto parts = partitions();
  uint64_t addr = number(a.addr, "ADDR"), len = number(a.length, "LENGTH");
  // The library call takes the length as int32_t and its result is compared with that length, so
  // larger values cannot be passed on.
  if (len == 0 || len > 0x7FFFFFFF) usage("LENGTH must be from 1 to 0x7fffffff");
  // Reading changes nothing, so a sector of 1 lifts the alignment rule and the confirmation is
  // given here. The range must still stay inside one partition.
  check_range(parts, addr, len, 1, true, true);
  Flash f(log);
  if (!f) return failed(log, "flash read: cannot open the flash");
  std::vector<uint8_t> data(len);
  if (f->read(f.operator->(), data.data(), static_cast<unsigned long>(addr), static_cast<int32_t>(len)) !=
      static_cast<int32_t>(len))
    return failed(log, "flash read: cannot read " + where(parts, addr));
  // An output file takes precedence over the JSON form; on success nothing is printed.
  if (!a.output.empty()) {
    std::ofstream out(a.output, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    if (!out) return quernctl::fail("flash read: cannot write " + a.output);
    return 0;
  }
  if (quernctl::json()) {
    quern::tools::Json j;
    j.object().field("address", static_cast<unsigned long long>(addr)).key("bytes").array();
    for (uint8_t b : data) j.value(static_cast<unsigned>(b));
    quernctl::answer(j.end().end());
    return 0;
  }
  // Sixteen bytes a row, the last one shorter: 20 bytes give a row of 16 and a row of 4.
  for (size_t i = 0; i < data.size(); i += 16) {
    std::string line = hex(addr + i) + ":";
    char b[4];
    for (size_t j = i; j < std::min(data.size(), i + 16); ++j) {
      std::snprintf(b, sizeof b, " %02x", data[j]);
      line += b;
    }
    quernctl::answer(line);
  }
  return 0;
}

int erase(const Args& a, quernctl::LibraryLog& log) {
  auto parts = partitions();
  uint64_t addr = number(a.addr, "ADDR"), len = number(a.length, "LENGTH");
  if (len == 0) usage("LENGTH must not be 0");
  // The start must be aligned but the length need not be. As the partition consists of whole
  // sectors, rounding the length up to a sector still ends inside it.
  check_range(parts, addr, len, sector_of(parts), true, a.confirm);
  Flash f(log);
  if (!f) return failed(log, "flash erase: cannot open the flash");
  const uint32_t sector = f.sector();
  // Rounds up for the report: 0x18000 bytes with sectors of 0x10000 count as 2. The library gets
  // the length as typed, and a dry run opens the flash only to learn the sector size.
  uint64_t sectors = (len + sector - 1) / sector;
  if (!a.dry_run && f->erase(f.operator->(), static_cast<unsigned long>(addr), static_cast<uint32_t>(len)) != 0)
    return failed(log, "flash erase: cannot erase from " + where(parts, addr));
  std::string text = a.dry_run ? "would erase " : "erased ";
  text.append(std::to_string(sectors)).append(" sectors from ").append(where(parts, addr));
  quernctl::answer(quern::tools::Json().object().field("address", static_cast<unsigned long long>(addr))
                       .field(a.dry_run ? "would_erase_sectors" : "erased_sectors", static_cast<unsigned long long>(sectors))
                       .end(),
                   text);
  return 0;
}

int write(const Args& a, quernctl::LibraryLog& log) {
  auto parts = partitions();
  uint64_t addr = number(a.addr, "ADDR");
  std::ifstream in(a.file, std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration. The file is held
  // in memory whole because the write pass and the read-back both need it.
  std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) return quernctl::fail("flash write: cannot read " + a.file);
  if (data.size() > 0x7FFFFFFF) usage(a.file + " is larger than the flash");
  // Unlike read and erase, a file may run across several partitions; alignment and --confirm are
  // then checked for each one entered.
  check_range(parts, addr, data.size(), sector_of(parts), false, a.confirm);
  Flash f(log);
  if (!f) return failed(log, "flash write: cannot open the flash");
  // Nothing to write: in JSON, the answer of a write of no sector.
  if (data.empty() && !quernctl::json()) {
    quernctl::answer("nothing to write");
    return 0;
  }
  const uint32_t sector = f.sector();
  const size_t sectors = (data.size() + sector - 1) / sector;
  std::vector<uint8_t> now(sector);
  size_t rewritten = 0, unchanged = 0;
  // Empty until a sector has passed, so a failure in the first one is told apart from a failure
  // after some progress.
  std::optional<uint64_t> last_good;
  std::vector<uint64_t> changing;
  const bool bar = !a.dry_run;
  for (size_t k = 0; k < sectors; ++k) {
    const uint64_t at = addr + uint64_t{k} * sector;
    // The last piece may be short: 0x18000 bytes with sectors of 0x10000 give n = 0x10000, then
    // 0x8000. Compare, write and read-back all use this n, never bytes past the file's data.
    const size_t n = std::min<size_t>(sector, data.size() - k * sector);
    const uint8_t* want = data.data() + k * sector;
    // Comparing first leaves equal sectors unwritten, so running the command again after a failure
    // writes only what still differs.
    if (f->read(f.operator->(), now.data(), static_cast<unsigned long>(at), static_cast<int32_t>(n)) !=
        static_cast<int32_t>(n)) {
      // Ends the progress bar's line so that the error starts on a new one; a dry run draws no
      // bar.
      if (bar) std::fputc('\n', stderr);
      return failed(log, "flash write: cannot read the sector at " + where(parts, at));
    }
    const bool same = std::memcmp(now.data(), want, n) == 0;
    // The continue keeps a dry run away from the write call below. In JSON the addresses are
    // collected for a single answer, otherwise they are printed as found.
    if (a.dry_run) {
      if (!same) changing.push_back(at);
      if (!same && !quernctl::json()) quernctl::answer("would rewrite " + where(parts, at));
      same ? ++unchanged : ++rewritten;
      continue;
    }
    if (!same && f->write(f.operator->(), want, static_cast<unsigned long>(at), static_cast<int32_t>(n)) !=
                     static_cast<int32_t>(n)) {
      std::fputc('\n', stderr);
      return failed(log, "flash write: the sector at " + where(parts, at) + " failed; " +
                             (last_good ? "the last good sector is " + where(parts, *last_good)
                                        : std::string("no sector was written")));
    }
    same ? ++unchanged : ++rewritten;
    // Unchanged sectors count as good too, since they already hold the wanted bytes.
    last_good = at;
    quernctl::draw_bar(k + 1, sectors,
                       std::to_string(k + 1) + "/" + std::to_string(sectors) + " sectors, " +
                           std::to_string(rewritten) + " rewritten, " + std::to_string(unchanged) + " unchanged",
                       k + 1 == sectors);
  }
  // Both dry-run answers return before the read-back, which would report a mismatch in any sector
  // that was left unwritten.
  if (a.dry_run && quernctl::json()) {
    quern::tools::Json j;
    j.object().field("sectors", static_cast<unsigned long>(sectors)).key("would_rewrite").array();
    for (uint64_t at : changing) j.value(static_cast<unsigned long long>(at));
    quernctl::answer(j.end().end());
    return 0;
  }
  if (a.dry_run) {
    quernctl::answer(std::to_string(rewritten) + " of " + std::to_string(sectors) + " sectors would change");
    return 0;
  }
  // Read back the whole range.
  std::vector<uint8_t> back(sector);
  for (size_t k = 0; k < sectors; ++k) {
    const uint64_t at = addr + uint64_t{k} * sector;
    const size_t n = std::min<size_t>(sector, data.size() - k * sector);
    if (f->read(f.operator->(), back.data(), static_cast<unsigned long>(at), static_cast<int32_t>(n)) !=
        static_cast<int32_t>(n))
      return failed(log, "flash write: verify cannot read " + where(parts, at));
    // The offset of the first difference is added to the sector's address: index 5 in the sector
    // at 0x2010000 is reported as 0x02010005.
    auto bad = std::mismatch(back.begin(), back.begin() + static_cast<long>(n), data.begin() + static_cast<long>(k * sector));
    if (bad.first != back.begin() + static_cast<long>(n))
      return failed(log, "flash write: verify failed: the first bad byte is at " +
                             where(parts, at + static_cast<uint64_t>(bad.first - back.begin())));
  }
  quernctl::answer(quern::tools::Json().object().field("written_bytes", static_cast<unsigned long>(data.size()))
                       .field("rewritten", static_cast<unsigned long>(rewritten))
                       .field("unchanged", static_cast<unsigned long>(unchanged)).field("verified", true).end(),
                   "written: " + std::to_string(data.size()) + " bytes, " + std::to_string(rewritten) +
                       " sectors rewritten, " + std::to_string(unchanged) + " unchanged, verified");
  return 0;
}

quernctl::Registrar flash(40, [](CLI::App& app) {
  // Static because the options and callbacks use it after this lambda has returned; it also lets
  // the callbacks refer to it without a capture.
  static Args a;
  auto* flash = app.add_subcommand("flash", "the raw NOR flash (addresses from 0x2000000, see info)");
  flash->require_subcommand(1);
  flash->add_flag("-v,--verbose", a.verbose, "show the library's lines as it goes");
  // Adapts a command to a CLI11 callback. The log is created outside fn, so it is still there when
  // the Flash object inside fn is released.
  auto run = [](int (*fn)(const Args&, quernctl::LibraryLog&)) {
    return [fn] {
      quernctl::LibraryLog log(a.verbose);
      quernctl::set_status(fn(a, log));
    };
  };

  flash->add_subcommand("info", "the window, the sector size and the partitions")->callback([] {
    quernctl::LibraryLog log(a.verbose);
    quernctl::set_status(info(log));
  });

  auto* rd = flash->add_subcommand("read", "print LENGTH bytes from ADDR as hex (or save them)");
  rd->add_option("ADDR", a.addr, "flash address (C notation)")->required();
  rd->add_option("LENGTH", a.length, "bytes, inside one partition")->required();
  rd->add_option("-o,--output", a.output, "write the bytes to this file instead");
  rd->callback(run(read));

  auto* wr = flash->add_subcommand("write", "write FILE at ADDR, rewriting only the sectors that change");
  wr->add_option("ADDR", a.addr, "flash address on a sector boundary")->required();
  wr->add_option("FILE", a.file, "the bytes to write")->required()->check(CLI::ExistingFile);
  wr->add_flag("-n,--dry-run", a.dry_run, "list the sectors that would change; write nothing");
  wr->add_flag("--confirm", a.confirm, "allow the boot loader's and the environment's partitions");
  wr->callback(run(write));

  auto* er = flash->add_subcommand("erase", "erase the sectors of LENGTH bytes from ADDR");
  er->add_option("ADDR", a.addr, "flash address on a sector boundary")->required();
  er->add_option("LENGTH", a.length, "bytes (whole sectors are erased), inside one partition")->required();
  er->add_flag("-n,--dry-run", a.dry_run, "say what would be erased; erase nothing");
  er->add_flag("--confirm", a.confirm, "allow the boot loader's and the environment's partitions");
  er->callback(run(erase));
});

}  // namespace
