// The receive parser on byte streams in memory: what it accepts, how it resynchronises.
#include <gtest/gtest.h>

#include <vector>

#include "mcu_fixture.h"

namespace quern::test {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes frame(uint8_t type, const Bytes& payload) {
  Bytes f{0x5A, type, static_cast<uint8_t>(payload.size())};
  f.insert(f.end(), payload.begin(), payload.end());
  uint8_t sum = 0;
  for (uint8_t b : f) sum = static_cast<uint8_t>(sum + b);
  f.push_back(sum);
  return f;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Frames the parser completes over a stream.
std::vector<Bytes> parse(mcu::FrameParser& p, const Bytes& stream) {
  std::vector<Bytes> out;
  for (uint8_t b : stream)
    if (p.feed(b)) out.emplace_back(p.frame(), p.frame() + p.size());
  return out;
}

struct Case {
  const char* what;
  Bytes stream;
  std::vector<Bytes> first;   // frames the first link's parser gives
  std::vector<Bytes> second;  // and the second link's
};

TEST(McuFrameParser, AcceptsWhatTheLinkTakesAndResynchronises) {
  const Bytes key = frame(4, {0x12, 0x01});
  const Bytes version = frame(12, {1, 2, 3, 4});
  const Bytes empty = frame(0x0F, {});
  const Bytes fp = frame(0x40, {1, 2, 3, 4});
  const Bytes up433 = frame(0x56, {9});
  const Bytes top = frame(0x24, {7});
  const Bytes long1 = frame(2, Bytes(247, 0xAB));
  const Bytes long2 = frame(2, Bytes(147, 0xCD));
  Bytes bad_sum = key;
  bad_sum.back() ^= 1;

  const Case cases[] = {
      {"zero length: magic, type, 0, checksum", empty, {empty}, {empty}},
      {"0x24 is the last plain type", top, {top}, {top}},
      {"0x25 is refused in the type state", frame(0x25, {7}), {}, {}},
      {"0x40 on the first link only", fp, {fp}, {}},
      {"0x56 on both", up433, {up433}, {up433}},
      {"247 bytes on the first link", long1, {long1}, {}},
      {"147 bytes on the second link", long2, {long2}, {long2}},
      {"248 bytes on neither", frame(2, Bytes(248, 1)), {}, {}},
      {"148 bytes not on the second", frame(2, Bytes(148, 1)), {frame(2, Bytes(148, 1))}, {}},
      {"a bad checksum drops the frame only", cat({bad_sum, version}), {version}, {version}},
      {"noise before, between and after", cat({{1, 2, 0xA5, 0xFF}, key, {0, 0x33}, version, {9}}),
       {key, version}, {key, version}},
      // The refused byte is not looked at again as a magic byte: 5A 5A 0C 00 66 is no frame.
      {"a refused type byte is not a new magic byte", {0x5A, 0x5A, 0x0C, 0x00, 0x66}, {}, {}},
      // A frame cut off takes the next frame's bytes as its own: that frame is lost as well.
      {"a frame cut off mid-way", cat({{0x5A, 0x04, 0x02, 0x12}, key, version}), {version}, {version}},
  };
  for (const Case& c : cases) {
    mcu::FrameParser first(true, SPI_RX_MAX_LENGTH), second(false, SPI2_RX_MAX_LENGTH);
    EXPECT_EQ(parse(first, c.stream), c.first) << c.what;
    EXPECT_EQ(parse(second, c.stream), c.second) << c.what;
    // Back in sync afterwards.
    EXPECT_EQ(parse(first, key), std::vector<Bytes>{key}) << c.what;
  }
}

TEST(McuFrameParser, ChecksumWrapsAtEightBits) {
  const Bytes f = frame(1, Bytes(200, 0xFF));
  mcu::FrameParser p(true, SPI_RX_MAX_LENGTH);
  EXPECT_EQ(parse(p, f).size(), 1u);
  SPI_MSG m{};
  m.magic = 0x5A;
  m.type = 1;
  m.length = 200;
  std::fill(m.payload, m.payload + 200, 0xFF);
  EXPECT_EQ(SPI_calcSum(&m), f.back());
  EXPECT_EQ(m.checksum, f.back());
}

TEST(McuFrameParser, NullRecordsGetTheChecksumError) {
  Output o = capture([] {
    EXPECT_EQ(SPI_calcSum(nullptr), 255);
    EXPECT_EQ(SPI2_calcSum(nullptr), 255);
  });
  EXPECT_NE(o.out.find("../src/board/KX/spi_mcu.cpp|SPI_calcSum|"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("../src/board/KX/spi_mcu2.cpp|SPI2_calcSum|"), std::string::npos) << o.out;
  EXPECT_EQ(count(o.out, "param msg is invalid.\n\033[m"), 2u);
}

TEST(McuFrameParser, DispatchRefusesFramesShorterThanTheirLength) {
  // A caller's frame whose length byte promises more than it holds is never read past.
  const Bytes cut = {0x5A, 0x04, 0x10, 1, 2};
  EXPECT_EQ(SPI_parseMsg(cut.data(), static_cast<int32_t>(cut.size())), -1);
  EXPECT_EQ(SPI2_parseMsg(cut.data(), static_cast<int32_t>(cut.size())), -1);
  EXPECT_EQ(SPI_parseMsg(nullptr, 10), -1);
  EXPECT_EQ(SPI_parseMsg(cut.data(), 2), -1);
}

}  // namespace
}  // namespace quern::test
