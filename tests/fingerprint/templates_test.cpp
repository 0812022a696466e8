// Raw templates to and from the module behind the MCU: the packets of a write, always with the
// index and the last bit only on the last; the refusals; the read-back bounded by the buffer
// and by each packet's length; and no template byte in any line of the library or the board.
#include <gtest/gtest.h>

#include <cstdio>

#include "finger_fixture.h"

namespace quern::test {
namespace {

using FingerTemplates = FingerTest;
using Heads = std::vector<std::pair<uint8_t, uint8_t>>;

Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + 7 * i);
  return b;
}

TEST_F(FingerTemplates, AWriteGoesInPacketsThatAlwaysCarryTheIndex) {
  FingerPrint* fp = create();
  ASSERT_NE(fp, nullptr);
  Heads full(1, {0x00, 26});
  for (uint8_t n = 1; n <= 32; ++n) full.push_back({n, 26});
  full.push_back({0x80 | 33, 24});
  struct Case {
    size_t length;
    Heads heads;  // {byte 0, byte 1} of each packet
  } cases[] = {
      {1, {{0x80, 7}}},
      {20, {{0x80, 26}}},
      {21, {{0x00, 26}, {0x81, 3}}},
      {44, {{0x00, 26}, {0x81, 26}}},
      {45, {{0x00, 26}, {0x01, 26}, {0x82, 3}}},
      {FINGERPRINT_TEMPLATE_SIZE, full},
  };
  for (const Case& c : cases) {
    forget_frames();
    clock_.clear_sleeps();
    Bytes t = pattern(c.length, static_cast<uint8_t>(c.length));
    FingerPrintData d{t.data(), static_cast<int32_t>(t.size()), 0, 300 + static_cast<int32_t>(c.length) % 7};
    module_->set_capacity(400);
    std::string out;
    EXPECT_EQ(run([&] { return fp->insertData(fp, &d); }, &out), 0) << c.length;
    auto sent = packets(834);
    Heads heads;
    Bytes data;
    for (const Bytes& p : sent) {
      heads.push_back({p[0], p[1]});
      EXPECT_EQ(p.size(), p[1] + 2u);
      data.insert(data.end(), p.begin() + (&p == &sent.front() ? 8 : 4), p.end());
    }
    EXPECT_EQ(heads, c.heads) << c.length;
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(Bytes(sent[0].begin() + 4, sent[0].begin() + 8), Bytes({uint8_t(d.id), uint8_t(d.id >> 8), 0, 0}));
    EXPECT_EQ(data, t);
    EXPECT_EQ(module_->templates().at(static_cast<uint32_t>(d.id)), t);
    EXPECT_TRUE(contains(out, info("offset: " + std::to_string(c.length) + " \n"))) << out;
    // 30 ms after each packet.
    auto sleeps = clock_.sleeps_ms();
    EXPECT_EQ(static_cast<size_t>(std::count(sleeps.begin(), sleeps.end(), 30)), c.heads.size());
  }
  EXPECT_EQ(fp->release(fp), 0);
}

TEST_F(FingerTemplates, AWriteTakesTheFirstFreeIndexAndRefusesWhileAFingerIsOn) {
  FingerPrint* fp = create();
  ASSERT_NE(fp, nullptr);
  module_->enroll(0, 1);
  module_->enroll(1, 2);
  Bytes t = pattern(100, 3);
  FingerPrintData d{t.data(), 100, 0, -1};
  EXPECT_EQ(run([&] { return fp->insertData(fp, &d); }), 0);
  EXPECT_EQ(d.id, 2);
  EXPECT_EQ(module_->templates().at(2), t);
  module_->place(4);
  forget_frames();
  d.id = 5;
  EXPECT_EQ(run([&] { return fp->insertData(fp, &d); }), -3);
  EXPECT_TRUE(packets(834).empty());
  EXPECT_EQ(packets(0xAAAA).size(), 1u);
  module_->lift();
  // A silent module: the answer is waited for 5 s.
  module_->set_fault(sim::McuFingerprint::Fault::Silent);
  clock_.clear_sleeps();
  std::string out;
  EXPECT_EQ(run([&] { return fp->insertData(fp, &d); }, &out), -1);
  EXPECT_TRUE(has_error(out, "FINGERPRINT_insertData", "data length err! len=-1\n")) << out;
  // The detection asks again while no whole second went by: one to four waits of 300 ms.
  const int64_t detecting = slept_ms() - 5 * 30 - 5000;
  EXPECT_TRUE(detecting % 300 == 0 && detecting >= 300 && detecting <= 1200) << detecting;
  // Without an index the module cannot give, nothing is sent.
  forget_frames();
  d.id = -1;
  EXPECT_EQ(run([&] { return fp->insertData(fp, &d); }, &out), -1);
  EXPECT_TRUE(has_error(out, "FINGERPRINT_insertData", "FINGERPRINT_getIndex err!\n")) << out;
  EXPECT_TRUE(packets(834).empty());
  EXPECT_EQ(fp->release(fp), 0);
}

TEST_F(FingerTemplates, BadRecordsAreRefusedBeforeAnythingIsSent) {
  FingerPrint* fp = create();
  ASSERT_NE(fp, nullptr);
  Bytes t(FINGERPRINT_TEMPLATE_SIZE + 1, 1);
  FingerPrintData records[] = {
      {nullptr, 10, 0, 1},
      {t.data(), 0, 0, 1},
      {t.data(), -4, 0, 1},
      {t.data(), FINGERPRINT_TEMPLATE_SIZE + 1, 0, 1},
  };
  for (FingerPrintData& r : records) {
    Output o = capture([&] { EXPECT_EQ(fp->insertData(fp, &r), -1) << r.length; });
    EXPECT_TRUE(has_error(o.out, "FINGERPRINT_insertData", "para err!\n")) << o.out;
  }
  Output o = capture([&] { EXPECT_EQ(fp->insertData(fp, nullptr), -1); });
  EXPECT_TRUE(has_error(o.out, "FINGERPRINT_insertData", "para err!\n")) << o.out;
  EXPECT_TRUE(sent(64).empty());
  EXPECT_EQ(fp->release(fp), 0);
}

TEST_F(FingerTemplates, AReadBackIsBoundedByTheBufferAndTheModulesStatus) {
  FingerPrint* fp = create();
  ASSERT_NE(fp, nullptr);
  const Bytes big = pattern(900, 9);
  module_->store(3, big);
  module_->enroll(4, 2);
  std::vector<uint8_t> buf(1024, 0xEE);
  struct Case {
    int32_t index, size, result;
    const char* message;  // an ERROR line of FINGERPRINT_find
  } cases[] = {
      {4, FINGERPRINT_TEMPLATE_SIZE - 1, -1, "para err !!"},
      {4, FINGERPRINT_TEMPLATE_SIZE, FINGERPRINT_TEMPLATE_SIZE, nullptr},
      {3, 1024, 900, nullptr},
      {3, FINGERPRINT_TEMPLATE_SIZE, -1, "template longer than the buffer of 810 bytes\n"},
      {7, 1024, -1, "FINGERPRINT_find FaiL!\n"},
  };
  for (const Case& c : cases) {
    forget_frames();
    std::fill(buf.begin(), buf.end(), 0xEE);
    std::string out;
    EXPECT_EQ(run([&] { return fp->find(fp, c.index, c.size, buf.data()); }, &out), c.result) << c.index << " " << c.size;
    if (c.message) {
      EXPECT_TRUE(has_error(out, "FINGERPRINT_find", c.message)) << out;
    }
    drain();
    if (c.size < FINGERPRINT_TEMPLATE_SIZE) {
      EXPECT_TRUE(packets(835).empty());
      continue;
    }
    // The buffer holds the template, or nothing of it on a failure; beyond `size` it is untouched.
    const Bytes want = c.result == 900 ? big : c.result > 0 ? sim::FingerprintModule::template_of(2) : Bytes();
    Bytes head(buf.begin(), buf.begin() + c.size);
    Bytes expect = want;
    expect.resize(static_cast<size_t>(c.size), 0);
    EXPECT_EQ(head, expect) << c.index;
    EXPECT_EQ(static_cast<size_t>(std::count(buf.begin() + c.size, buf.end(), 0xEE)), buf.size() - c.size);
  }
  EXPECT_EQ(fp->release(fp), 0);
}

// Packets out of order, shorter than their length byte or than their fields, or a transfer
// that never ends: the read fails (or drops the packet) and never copies past a packet.
TEST_F(FingerTemplates, DamagedTransfersFailTheReadBack) {
  FingerPrint* fp = create();
  ASSERT_NE(fp, nullptr);
  auto part = [](uint8_t number, size_t data, bool first, size_t cut = 0) {
    Bytes p{number, 0, 0x43, 0x03};
    if (first) p.insert(p.end(), {0, 0});
    for (size_t i = 0; i < data; ++i) p.push_back(static_cast<uint8_t>(number + i));
    p[1] = static_cast<uint8_t>(p.size() - 2);
    p.resize(p.size() - cut);
    return p;
  };
  std::vector<Bytes> endless;
  for (uint8_t n = 0; n < 50; ++n) endless.push_back(part(n, 4, n == 0));
  struct Case {
    const char* name;
    std::vector<Bytes> packets;
    int32_t result;
    const char* message;
  } cases[] = {
      {"a packet skipped", {part(0, 20, true), part(2, 24, false)}, -1, "FrameNo is err :2!\n"},
      {"a packet cut short", {part(0, 20, true), part(1, 24, false, 10), part(0x82, 5, false)}, -1,
       "FrameNo is err :130!\n"},
      {"a first packet without its status", {{0x00, 2, 0x43, 0x03}, part(0x81, 5, false)}, -1,
       "FrameNo is err :129!\n"},
      {"a first packet failing", {{0x00, 6, 0x43, 0x03, 0x05, 0, 1, 2}, part(0x81, 5, false)}, -1,
       "FINGERPRINT_find FaiL!\n"},
      {"one last packet", {part(0x80, 10, true)}, 10, nullptr},
      {"no last packet", endless, -1, nullptr},
  };
  for (const Case& c : cases) {
    mcu().on_frame(64, [&c](sim::McuDevice& m, const sim::McuFrame& f) {
      if (f.payload.size() < 4 || f.payload[2] != 0x43) return;
      int64_t delay = 0;
      for (const Bytes& p : c.packets) m.answer_frame(64, p, delay += 5);
    });
    std::vector<uint8_t> buf(1024, 0xEE);
    std::string out;
    clock_.clear_sleeps();
    EXPECT_EQ(run([&] { return fp->find(fp, 1, static_cast<int32_t>(buf.size()), buf.data()); }, &out), c.result) << c.name;
    if (c.message) {
      EXPECT_TRUE(has_error(out, "FINGERPRINT_find", c.message)) << c.name << out;
    }
    if (c.result < 0) {
      EXPECT_EQ(std::count(buf.begin(), buf.end(), 0), static_cast<long>(buf.size())) << c.name;
    }
    EXPECT_EQ(packets(0xAAAA).size(), 1u) << c.name;
    drain();
    forget_frames();
  }
  // Fifty packets were taken, and nothing more waited for.
  EXPECT_LT(slept_ms(), 3000);
  EXPECT_EQ(fp->release(fp), 0);
}

// Templates are personal data: not a run of four of their bytes in what the library printed or
// in the board's transcript, whichever way they went.
TEST_F(FingerTemplates, NoTemplateByteInAnyLine) {
  auto transcript = std::make_shared<std::string>();
  auto transcript_mu = std::make_shared<std::mutex>();
  board_->set_transcript([transcript, transcript_mu](const std::string& line) {
    std::lock_guard<std::mutex> g(*transcript_mu);
    *transcript += line + "\n";
  });
  FingerPrint* fp = create();
  ASSERT_NE(fp, nullptr);
  module_->enroll(1, 5);
  Bytes read_back(FINGERPRINT_TEMPLATE_SIZE);
  EXPECT_EQ(run([&] { return fp->find(fp, 1, FINGERPRINT_TEMPLATE_SIZE, read_back.data()); }), FINGERPRINT_TEMPLATE_SIZE);
  Bytes written = sim::FingerprintModule::template_of(7);
  FingerPrintData d{written.data(), static_cast<int32_t>(written.size()), 0, 2};
  EXPECT_EQ(run([&] { return fp->insertData(fp, &d); }), 0);
  std::string board_lines;
  {
    std::lock_guard<std::mutex> g(*transcript_mu);
    board_lines = *transcript;
  }
  EXPECT_TRUE(contains(board_lines, "<- type 64 (fingerprint) [00 1a 42 03 ** ")) << board_lines.substr(0, 2000);
  EXPECT_TRUE(contains(board_lines, "-> type 64 (fingerprint) [00 18 43 03 ** ")) << board_lines.substr(0, 2000);
  for (const Bytes* t : {&read_back, &written}) {
    ASSERT_EQ(t->size(), FINGERPRINT_TEMPLATE_SIZE);
    for (size_t i = 0; i + 4 <= t->size(); ++i) {
      const uint8_t* b = t->data() + i;
      char lib[40], sim[16];
      std::snprintf(lib, sizeof lib, "0x%02x 0x%02x 0x%02x 0x%02x", b[0], b[1], b[2], b[3]);
      std::snprintf(sim, sizeof sim, "%02x %02x %02x %02x", b[0], b[1], b[2], b[3]);
      ASSERT_FALSE(contains(out_, lib)) << i << " " << lib;
      ASSERT_FALSE(contains(board_lines, sim)) << i << " " << sim;
    }
  }
  EXPECT_EQ(fp->release(fp), 0);
}

}  // namespace
}  // namespace quern::test
