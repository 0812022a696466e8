// quernctl cmos read|write: the RTC's battery-backed bytes through readCMOS / writeCMOS.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include <quern/quern.h>

#include "answer.h"
#include "quernctl.h"

namespace {

// Registers a command whose read and write halves share one static set of argument strings. Each
// callback turns the strings into numbers, refuses a range that runs past the end, then moves the
// bytes in pieces no longer than the library's limit for one call. Reading gathers the bytes first
// and answers once, as JSON or as rows of hex.
struct Args {
  std::string offset, length;
  std::vector<std::string> bytes;
};

std::string at(long offset) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%02lx", offset);
  return b;
}

quernctl::Registrar cmos(30, [](CLI::App& app) {
  // Static because CLI11 keeps references to these fields and the callbacks run after this
  // function has returned.
  static Args a;
  auto* cmos = app.add_subcommand("cmos", "the RTC's CMOS memory (256 bytes)");
  cmos->require_subcommand(1);

  auto* read = cmos->add_subcommand("read", "print LENGTH bytes from OFFSET as hex, 16 a line");
  read->add_option("OFFSET", a.offset, "0-255 (C notation: 40, 0x28)")->required();
  read->add_option("LENGTH", a.length, "1 to 256 - OFFSET")->required();
  read->callback([] {
    long offset = quernctl::parse_number(a.offset, 0, QUERN_CMOS_SIZE - 1);
    // The upper bound depends on OFFSET: of 256 bytes, an OFFSET of 250 leaves a LENGTH of 1 to 6.
    long length = quernctl::parse_number(a.length, 1, QUERN_CMOS_SIZE - offset);
    std::vector<unsigned char> data(static_cast<size_t>(length));
    for (long done = 0; done < length;) {
      int n = static_cast<int>(std::min<long>(length - done, QUERN_CMOS_READ_MAX));
      errno = 0;
      // A short count is a failure too. The offset reported is the start of the piece, and nothing
      // has been printed yet.
      if (readCMOS(static_cast<int>(offset + done), data.data() + done, n) != n)
        return quernctl::set_status(quernctl::fail("cannot read CMOS at " + at(offset + done)));
      done += n;
    }
    if (quernctl::json()) {
      quern::tools::Json j;
      j.object().field("offset", offset).key("bytes").array();
      for (unsigned char byte : data) j.value(static_cast<unsigned>(byte));
      quernctl::answer(j.end().end());
      return;
    }
    std::string out;
    char b[16];
    for (long i = 0; i < length; ++i) {
      // Rows count from OFFSET, not from a multiple of 16: 5 gives 0x05:, then 0x15:. The newline
      // goes before each later row, so the text has no trailing one.
      if (i % 16 == 0) {
        std::snprintf(b, sizeof b, "%s0x%02lx:", i ? "\n" : "", offset + i);
        out += b;
      }
      std::snprintf(b, sizeof b, " %02x", data[static_cast<size_t>(i)]);
      out += b;
    }
    quernctl::answer(out);
  });

  auto* write = cmos->add_subcommand("write", "store BYTES from OFFSET on");
  write->add_option("OFFSET", a.offset, "0-255 (C notation)")->required();
  write->add_option("BYTES", a.bytes, "values 0-255 (C notation), at most 256 - OFFSET")->required();
  write->callback([] {
    long offset = quernctl::parse_number(a.offset, 0, QUERN_CMOS_SIZE - 1);
    if (static_cast<long>(a.bytes.size()) > QUERN_CMOS_SIZE - offset)
      throw CLI::ValidationError("BYTES", std::to_string(a.bytes.size()) + " bytes do not fit from " +
                                              at(offset) + " to the end of the CMOS");
    std::vector<unsigned char> data;
    // The conversions are done before the first write, so a value that parse_number refuses does
    // not leave half the bytes stored.
    for (const auto& t : a.bytes) data.push_back(static_cast<unsigned char>(quernctl::parse_number(t, 0, 255)));
    long length = static_cast<long>(data.size());
    for (long done = 0; done < length;) {
      int n = static_cast<int>(std::min<long>(length - done, QUERN_CMOS_WRITE_MAX));
      errno = 0;
      if (writeCMOS(static_cast<int>(offset + done), data.data() + done, n) != n)
        return quernctl::set_status(quernctl::fail("cannot write CMOS at " + at(offset + done)));
      done += n;
    }
  });
});

}  // namespace
