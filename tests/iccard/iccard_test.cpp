// The IC card's key and settings: stored, sent to the MCU and sent again whenever the MCU asks,
// through the front-panel MCU link and the door stations' own; the key never in a log line.
#include <gtest/gtest.h>
#include <thread>

#include <quern/iccard.h>

#include "../spi/mcu_fixture.h"
#include "devices/door_mcu.h"

namespace quern::test {
namespace {

using Bytes = std::vector<uint8_t>;

const Bytes kTransportKey = {0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

ICCardKeyData record(uint8_t type, const Bytes& data) {
  ICCardKeyData r{};
  r.type = type;
  r.length = static_cast<uint8_t>(data.size());
  std::copy_n(data.begin(), std::min<size_t>(data.size(), IC_CARD_KEY_DATA_MAX), r.data);
  return r;
}

class IcCard : public McuTest {
 protected:
  void SetUp() override {
    McuTest::SetUp();
    if (HasFatalFailure()) return;
    start_link();
  }
  ICCard* create() {
    ICCard* c = nullptr;
    int desc = 0;
    out_ += capture([&] { EXPECT_EQ(createICCard(&desc, &c), 0); }).out;
    return c;
  }
  // The MCU asks (after its restart) and gets its answer.
  Bytes ask(uint8_t type) {
    const size_t before = sent(type).size();
    EXPECT_TRUE(type == 25 ? mcu().ask_card_key() : mcu().ask_card_settings());
    EXPECT_TRUE(mcu().wait_until([&](const std::vector<sim::McuFrame>& all) {
      size_t n = 0;
      for (auto& f : all) n += f.type == type;
      return n > before;
    }));
    auto s = sent(type);
    return s.empty() ? Bytes{} : s.back();
  }
  std::string out_;
};

TEST_F(IcCard, KeyAndSettingsReachTheMcuAndAreReplayedWhenItAsks) {
  auto transcript = std::make_shared<std::string>();
  auto transcript_mu = std::make_shared<std::mutex>();
  board_->set_transcript([transcript, transcript_mu](const std::string& line) {
    std::lock_guard<std::mutex> g(*transcript_mu);
    *transcript += line + "\n";
  });
  ICCard* c = create();
  ASSERT_NE(c, nullptr);
  const Bytes key = {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6};
  ICCardKeyData k = record(1, key);
  ICCardKeyData e = record(10, {0x05, 0x06});
  Output o = capture([&] {
    EXPECT_EQ(c->setCardSecretKey(c, &k), 0);
    EXPECT_EQ(c->setCardSecretKey(c, &e), 0);
    EXPECT_EQ(ask(25), Bytes({1, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}));
    EXPECT_EQ(ask(34), Bytes({1, 0x05, 0x06}));
    EXPECT_EQ(ask(25), Bytes({1, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}));
  });
  EXPECT_EQ(sent(25).front(), Bytes({1, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}));
  EXPECT_EQ(sent(34).front(), Bytes({1, 0x05, 0x06}));
  // The key is in no line the library printed, nor in the board's transcript.
  std::string board_lines;
  {
    std::lock_guard<std::mutex> g(*transcript_mu);
    board_lines = *transcript;
  }
  EXPECT_TRUE(contains(board_lines, "card-key")) << board_lines;
  for (const char* secret : {"a1", "b2", "c3", "d4", "e5", "f6"}) {
    EXPECT_FALSE(contains(o.out + o.err + out_, std::string("0x") + secret)) << secret;
    EXPECT_FALSE(contains(board_lines, secret)) << secret << "\n" << board_lines;
  }
  EXPECT_EQ(c->setCardStatus(c, 3), 0);
  EXPECT_EQ(sent(128).back(), Bytes({14, 3}));
  EXPECT_EQ(c->release(c), 0);
}

TEST_F(IcCard, RequestsBeforeAnyKeyGetTheDefaultKeyOfTheSetting) {
  // No object yet: the library answers all the same.
  EXPECT_EQ(ask(25), kTransportKey);
  EXPECT_EQ(ask(34), Bytes({1, 0}));
  write_file("/mnt/mtd/Config/iccard", "DEFAULT_KEY = 0123456789aB\n");
  EXPECT_EQ(ask(25), Bytes({0, 0x01, 0x23, 0x45, 0x67, 0x89, 0xAB}));
  write_file("/mnt/mtd/Config/iccard", "DEFAULT_KEY = 0123456789\n");
  Output o = capture([&] { EXPECT_EQ(ask(25), kTransportKey); });
  EXPECT_TRUE(contains(o.out, "DEFAULT_KEY in /mnt/mtd/Config/iccard is not twelve hex digits")) << o.out;
  EXPECT_FALSE(contains(o.out, "0123456789")) << o.out;
  ICCard* c = create();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(ask(25), kTransportKey);  // an object without a key: the default too
  EXPECT_EQ(c->release(c), 0);
}

TEST_F(IcCard, BadRecordsAreRefusedAndChangeNothing) {
  ICCard* c = create();
  ASSERT_NE(c, nullptr);
  ICCardKeyData good = record(2, {1, 2, 3, 4, 5, 6, 7});
  EXPECT_EQ(c->setCardSecretKey(c, &good), 0);
  const size_t sent_before = sent(25).size();
  struct Case {
    uint8_t type;
    uint8_t length;
  } cases[] = {{1, 5}, {3, 6}, {1, 63}, {10, 63}, {0, 255}, {11, 1}};
  for (const Case& bad : cases) {
    ICCardKeyData r = record(bad.type, Bytes(std::min<size_t>(bad.length, 62), 0x77));
    r.length = bad.length;
    Output o = capture([&] { EXPECT_EQ(c->setCardSecretKey(c, &r), -1); });
    EXPECT_TRUE(has_located(o.out, "WARN", "ICCard.cpp", "IC_setCardSecretKey", "Parameter ICCardKey err!\n")) << o.out;
  }
  Output o = capture([&] {
    EXPECT_EQ(c->setCardSecretKey(c, nullptr), -1);
    EXPECT_EQ(IC_setCardSecretKey(nullptr, &good), -1);
  });
  EXPECT_EQ(count(o.out, "Parameter thiz/keyData is NULL!"), 2u) << o.out;
  EXPECT_EQ(sent(25).size(), sent_before);
  EXPECT_EQ(ask(25), Bytes({2, 1, 2, 3, 4, 5, 6, 7}));  // the good key still stands
  EXPECT_EQ(c->release(c), 0);
}

TEST_F(IcCard, TheObjectLivesUntilItsLastRelease) {
  ICCard* a = create();
  ASSERT_NE(a, nullptr);
  ICCardKeyData k = record(0, {9, 8, 7, 6, 5, 4});
  EXPECT_EQ(a->setCardSecretKey(a, &k), 0);
  ICCard* b = nullptr;
  int desc = 0;
  Output o = capture([&] { EXPECT_EQ(createICCard(&desc, &b), 0); });
  EXPECT_EQ(a, b);
  EXPECT_TRUE(has_located(o.out, "WARN", "ICCard.cpp", "createICCard", "createICCard again!\n")) << o.out;
  EXPECT_EQ(a->addRef(a), 0);
  EXPECT_EQ(a->release(a), 0);
  EXPECT_EQ(b->release(b), 0);
  EXPECT_EQ(ask(25), Bytes({0, 9, 8, 7, 6, 5, 4}));  // one reference left: the key stays
  EXPECT_EQ(a->release(a), 0);
  EXPECT_EQ(ask(25), kTransportKey);  // gone with the object
  ICCard* fresh = create();
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(ask(25), kTransportKey);
  o = capture([&] {
    EXPECT_EQ(fresh->release(nullptr), -1);
    EXPECT_EQ(createICCard(nullptr, &b), -1);
  });
  EXPECT_TRUE(contains(o.out, "Parameter thiz is NULL!\n")) << o.out;
  EXPECT_TRUE(contains(o.out, "createICCard error!\n")) << o.out;
  EXPECT_EQ(fresh->release(fresh), 0);
}

// The door stations send the key through their own MCU link and answer its requests there.
class DoorIcCard : public BoardTest {
 protected:
  DoorIcCard() : BoardTest("GSU310A") {}
  void SetUp() override {
    BoardTest::SetUp();
    if (HasFatalFailure()) return;
    std::memset(&dev_hwinfo, 0, sizeof dev_hwinfo);
    std::strncpy(dev_hwinfo.product_model, "GSU310A", sizeof dev_hwinfo.product_model - 1);
    door_ = board_->device<sim::DoorMcuDevice>("/dev/mcu_spi");
    ASSERT_TRUE(door_);
  }
  std::shared_ptr<sim::DoorMcuDevice> door_;
};

// Key (type 25) and secret-enable settings (type 34) go through the door link when set and again
// when the door MCU asks; the key shows in no dump.
TEST_F(DoorIcCard, KeyAndSettingsGoThroughTheDoorStationLinkAndAreReplayed) {
  ICCard* c = nullptr;
  int desc = 0;
  capture([&] { ASSERT_EQ(createICCard(&desc, &c), 0); });
  struct Case {
    ICCardKeyData record;
    uint8_t frame_type;
    Bytes payload;
  } cases[] = {
      {record(1, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66}), 25, {1, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}},
      {record(10, {0x05, 0x06, 0x07}), 34, {1, 0x05, 0x06, 0x07}},
      {record(2, {0x9a, 0x8b, 0x7c, 0x6d, 0x5e, 0x4f, 0x30}), 25, {2, 0x9a, 0x8b, 0x7c, 0x6d, 0x5e, 0x4f, 0x30}},
      {record(10, {0}), 34, {1, 0}},
  };
  std::string out;
  for (const Case& k : cases) {
    const size_t before = door_->frames(k.frame_type).size();
    out += capture([&] {
             EXPECT_EQ(c->setCardSecretKey(c, &k.record), 0);  // the first opens the link
             ASSERT_TRUE(door_->wait_idle());
             door_->send(k.frame_type, {0});
             ASSERT_TRUE(door_->wait_idle());
             for (int i = 0; i < 5000 && door_->frames(k.frame_type).size() < before + 2; ++i)
               std::this_thread::sleep_for(std::chrono::milliseconds(1));
           }).out;
    auto frames = door_->frames(k.frame_type);
    ASSERT_EQ(frames.size(), before + 2) << int(k.frame_type);
    EXPECT_EQ(frames[before].payload, k.payload);      // when set
    EXPECT_EQ(frames[before + 1].payload, k.payload);  // the answer to the ask
  }
  for (const char* secret : {"11 22 33", "44 55 66", "9a 8b 7c", "5e 4f 30"}) EXPECT_FALSE(contains(out, secret)) << out;
  EXPECT_EQ(c->release(c), 0);
}

// The receive thread answers from the stored key while the application replaces it: each answer
// is one whole key, never parts of two.
TEST_F(IcCard, AnswersDuringKeyChangesAreWholeKeys) {
  ICCard* c = create();
  ASSERT_NE(c, nullptr);
  const ICCardKeyData keys[2] = {record(1, Bytes(20, 0xA5)), record(2, Bytes(40, 0x5A))};
  EXPECT_EQ(c->setCardSecretKey(c, &keys[1]), 0);  // no ask meets the default key
  const size_t before = sent(25).size();
  constexpr int kSets = 200, kAsks = 40;
  std::thread writer([&] {
    for (int i = 0; i < kSets; ++i) EXPECT_EQ(c->setCardSecretKey(c, &keys[i % 2]), 0);
  });
  for (int i = 0; i < kAsks; ++i) EXPECT_TRUE(mcu().ask_card_key());
  writer.join();
  ASSERT_TRUE(mcu().wait_until([&](const std::vector<sim::McuFrame>& all) {
    size_t n = 0;
    for (auto& f : all) n += f.type == 25;
    return n >= before + kSets + kAsks;
  }));
  size_t whole = 0;
  const std::vector<Bytes> frames = sent(25);
  for (size_t i = before; i < frames.size(); ++i) {
    const Bytes& f = frames[i];
    Bytes a(1, 1), b(1, 2);
    a.insert(a.end(), 20, 0xA5);
    b.insert(b.end(), 40, 0x5A);
    EXPECT_TRUE(f == a || f == b) << f.size();
    whole += f == a || f == b;
  }
  EXPECT_EQ(whole, size_t{kSets + kAsks});
  EXPECT_EQ(c->release(c), 0);
}

}  // namespace
}  // namespace quern::test
