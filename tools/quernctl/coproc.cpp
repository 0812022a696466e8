// quernctl coproc probe|upgrade FILE: the DM365 co-processor's upgrade link. The image goes in
// chunks of 64 KiB, each acknowledged (the link sends a chunk again when asked), then the end
// block; a progress bar per chunk counts the resends.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <quern/quern.h>

#include "answer.h"
#include "progress.h"
#include "quernctl.h"

namespace {

// Drives the co-processor through one open link, with the library's output sent to a log that this
// code reads back. Probing sends an empty transfer and looks for a phrase in the log. Upgrading
// first checks the image and its split into chunks, then opens the link, sends the chunks in order
// and finishes with the end mark. The log has to be in place before the link opens, and it is
// drained after each transfer so that resends are counted as they occur.
struct Args {
  std::string file;
  bool verbose = false;
};

// Length of the mark without the literal's terminating zero.
constexpr size_t kEndMark = sizeof DM6446_END_MARK - 1;

size_t count(const std::string& s, const std::string& part) {
  size_t n = 0;
  for (size_t at = s.find(part); at != std::string::npos; at = s.find(part, at + 1)) ++n;
  return n;
}

// Log lines first, reason last; errno is cleared so that no stale error goes along with the
// reason.
int fail(quernctl::LibraryLog& log, const std::string& what) {
  log.show_tail(8);
  errno = 0;
  return quernctl::fail(what);
}

int open_link(quernctl::LibraryLog& log) {
  errno = 0;
  int fd = dm6446_open(nullptr, 0, 0);
  // The failure is reported here, so callers just return 1.
  if (fd < 0) fail(log, std::string("cannot open ") + DM6446_DEVICE);
  return fd;
}

// What the library said since the last call (shown too with --verbose).
std::string said(const Args& a, quernctl::LibraryLog& log) {
  std::string text = log.fresh();
  if (a.verbose) std::fputs(text.c_str(), stderr);
  return text;
}

// The first transfer of a process probes the link; one that carries nothing ends right after.
int probe(const Args& a) {
  quernctl::LibraryLog log(false);
  quernctl::library_output_to(log.file());
  int fd = open_link(log);
  if (fd < 0) return 1;
  dm6446_write(fd, nullptr, 0, 0, DM6446_CMD_SEND);
  // The verdict rests on this exact wording, spelling included; the transfer's own result is not
  // looked at.
  bool alive = said(a, log).find("transmation alive between 6441 and 365") != std::string::npos;
  dm6446_close();
  if (!alive) return fail(log, "coproc probe: the co-processor does not answer");
  quernctl::answer(quern::tools::Json().object().field("alive", true).end(), "co-processor: alive");
  return 0;
}

// Chunks of at most 64 KiB; the last one is at least as long as the end mark (it overlaps the one
// before when the image's tail is shorter).
std::vector<std::pair<uint32_t, uint32_t>> chunks(size_t size) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  // Take 65541 bytes: the first chunk covers 0 to 65535 and 5 bytes remain, fewer than the mark's
  // 11, so the last chunk starts at 65541 - 11 = 65530 and sends 6 bytes again. The size must be
  // at least the mark's length or the subtraction wraps; upgrade checks that first.
  for (size_t off = 0; off < size; off += DM6446_CHUNK_MAX) {
    size_t n = std::min<size_t>(size - off, DM6446_CHUNK_MAX);
    size_t start = off;
    if (n < kEndMark) {
      start = size - kEndMark;
      n = kEndMark;
    }
    out.emplace_back(static_cast<uint32_t>(start), static_cast<uint32_t>(n));
  }
  return out;
}

int upgrade(const Args& a) {
  std::ifstream in(a.file, std::ios::binary);
  std::vector<uint8_t> img((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) return quernctl::fail("coproc upgrade: cannot read " + a.file);
  // The lower bound lets the last chunk be stretched; the upper one keeps lengths and offsets
  // within int32_t.
  if (img.size() < kEndMark || img.size() > 0x7FFFFFFF)
    throw CLI::ValidationError("FILE", a.file + ": an image of 11 bytes to 2 GiB");
  auto list = chunks(img.size());
  // Checked before the link opens, so a refused image sends nothing. Each chunk has at least the
  // mark's length, so the comparison stays inside the image.
  for (auto& [off, n] : list)
    if (std::memcmp(img.data() + off, DM6446_END_MARK, kEndMark) == 0)
      throw CLI::ValidationError("FILE", a.file + ": the chunk at " + std::to_string(off) +
                                             " begins with the end mark, which would end the upgrade");

  quernctl::LibraryLog log(false);
  quernctl::library_output_to(log.file());
  int fd = open_link(log);
  if (fd < 0) return 1;
  size_t resends = 0, sent = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    auto [off, n] = list[i];
    int32_t r = dm6446_write(fd, img.data() + off, static_cast<int32_t>(n), off, DM6446_CMD_SEND);
    // Read before the result is judged, so the failing chunk's resends are in the total reported.
    resends += count(said(a, log), "dm365flash: resend updata time = ");
    if (r != static_cast<int32_t>(n)) {
      std::fputc('\n', stderr);
      return fail(log, "coproc upgrade: the chunk at " + std::to_string(off) + " failed after " +
                           std::to_string(resends) + " resends");
    }
    // The end of the chunk, not a sum of lengths, so an overlapping last chunk is not counted
    // twice: 65530 + 11 = 65541.
    sent = std::max<size_t>(sent, off + n);
    quernctl::draw_bar(i + 1, list.size(),
                       "chunk " + std::to_string(i + 1) + "/" + std::to_string(list.size()) + ", " +
                           std::to_string(sent) + "/" + std::to_string(img.size()) + " bytes, " +
                           std::to_string(resends) + " resends",
                       i + 1 == list.size());
  }
  // The end block is the mark itself, with the image size in place of an offset; here a negative
  // result alone means failure.
  if (dm6446_write(fd, DM6446_END_MARK, static_cast<int32_t>(kEndMark), static_cast<uint32_t>(img.size()),
                   DM6446_CMD_SEND) < 0) {
    said(a, log);
    return fail(log, "coproc upgrade: the co-processor did not finish writing the image");
  }
  said(a, log);
  dm6446_close();
  quernctl::answer(quern::tools::Json().object().field("upgraded_bytes", static_cast<unsigned long>(img.size()))
                       .field("chunks", static_cast<unsigned long>(list.size()))
                       .field("resends", static_cast<unsigned long>(resends)).end(),
                   "upgraded: " + std::to_string(img.size()) + " bytes in " + std::to_string(list.size()) +
                       " chunks, " + std::to_string(resends) + " resends");
  return 0;
}

quernctl::Registrar coproc(96, [](CLI::App& app) {
  static Args a;
  auto* cp = app.add_subcommand("coproc", "the DM365 co-processor's upgrade link (" DM6446_DEVICE ")");
  cp->require_subcommand(1);
  cp->add_flag("-v,--verbose", a.verbose, "show the library's lines as it goes");
  cp->add_subcommand("probe", "ask whether the co-processor answers")->callback([] {
    quernctl::set_status(probe(a));
  });
  auto* up = cp->add_subcommand("upgrade", "send FILE to the co-processor's flash");
  up->add_option("FILE", a.file, "the image")->required()->check(CLI::ExistingFile);
  up->callback([] { quernctl::set_status(upgrade(a)); });
});

}  // namespace
