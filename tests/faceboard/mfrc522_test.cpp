// The radio-card reader shared by the door stations: UIDs of 4 and 10 bytes as lower-case text,
// others ignored, polled every 20 ms; five failed opens give -1, the sixth parks the caller.
#include <gtest/gtest.h>

#include <fcntl.h>

#include "../gsu310/door_fixture.h"
#include "devices/mfrc522.h"
#include "faceboard/mfrc522.h"

namespace quern::test {
namespace {

using sim::Op;

class RadioCard : public BoardTest {
 protected:
  RadioCard() : BoardTest("GSU740D") {}

  // The board's reader is missing until a test adds it.
  void SetUp() override {
    BoardTest::SetUp();
    ASSERT_TRUE(board_->cut(sim::RadioCardDevice::kPath));
  }
  void add_reader() {
    ASSERT_TRUE(board_->restore(sim::RadioCardDevice::kPath));
    dev_ = board_->device<sim::RadioCardDevice>(sim::RadioCardDevice::kPath);
    ASSERT_TRUE(dev_);
  }
  void unblock() override {
    BoardTest::unblock();
    workers_.join();
  }
  // Runs a readCard to its end, the clock moved to each sleeper's deadline.
  int32_t drive(FaceBoardCard* card) {
    auto f = workers_.launch([this, card] { return reader_.read_card(&fb_, card); });
    for (int i = 0; i < 1000 && !ready(f); ++i) {
      if (!clock_.wait_for_sleepers_ahead([&] { return workers_.running(); })) break;
      if (ready(f)) break;
      clock_.advance_to_next();
    }
    EXPECT_TRUE(ready(f)) << "the read did not end";
    return ready(f) ? f.get() : -999;
  }
  void TearDown() override {
    reader_.forget();
    BoardTest::TearDown();
  }

  faceboard::RadioCardReader reader_;
  FaceBoard fb_{};
  std::shared_ptr<sim::RadioCardDevice> dev_;
  Workers workers_{clock_};
};

TEST_F(RadioCard, UidsOfFourAndTenBytesAsLowerCaseTextOthersIgnored) {
  add_reader();
  struct Case {
    std::vector<uint8_t> uid;
    const char* number;  // empty: ignored, the next card is read
  } cases[] = {
      {{0xDE, 0xAD, 0xBE, 0xEF}, "deadbeef"},
      {{1, 2, 3, 4, 5, 6, 7}, ""},
      {{0x0A, 0xB1, 0xC2, 0xD3, 0xE4, 0xF5, 0x06, 0x17, 0x28, 0x39}, "0ab1c2d3e4f506172839"},
  };
  for (const Case& c : cases) ASSERT_TRUE(dev_->present(c.uid));
  for (const Case& c : cases) {
    if (!*c.number) continue;
    FaceBoardCard card;
    std::memset(&card, 0x55, sizeof card);
    clock_.clear_sleeps();
    Output o = capture([&] { EXPECT_EQ(drive(&card), 0); });
    EXPECT_STREQ(card.number, c.number);
    size_t len = std::strlen(c.number);
    for (size_t i = len; i < len + 4; ++i) EXPECT_EQ(card.number[i], 0) << i;
    EXPECT_EQ(card.attr0, 0x55555555u);  // no attributes
    EXPECT_EQ(o.out, std::string("[libquern] get card: ") + c.number + "\n");
  }
  EXPECT_EQ(dev_->read_count(), 3u);  // the 7-byte card was read and dropped
  // Opened once, read-write and non-blocking.
  auto opens = dev_->records(Op::Open);
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].request & (O_ACCMODE | O_NONBLOCK), static_cast<uint64_t>(O_RDWR | O_NONBLOCK));
}

TEST_F(RadioCard, NoCardPollsEvery20msUntilOneComes) {
  add_reader();
  FaceBoardCard card{};
  auto f = workers_.launch([&] { return reader_.read_card(&fb_, &card); });
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(clock_.wait_for_sleepers_ahead([] { return 1; }));
    clock_.advance_ms(20);
  }
  EXPECT_FALSE(ready(f));
  dev_->present(std::vector<uint8_t>{1, 2, 3, 4});
  capture([&] {
    for (int i = 0; i < 10 && !ready(f); ++i) {
      clock_.wait_for_sleepers_ahead([&] { return workers_.running(); });
      if (!ready(f)) clock_.advance_ms(20);
    }
  });
  ASSERT_TRUE(ready(f));
  EXPECT_EQ(f.get(), 0);
  EXPECT_STREQ(card.number, "01020304");
  for (int64_t ms : clock_.sleeps_ms()) EXPECT_EQ(ms, 20);
  EXPECT_GE(clock_.sleeps_ms().size(), 5u);
}

TEST_F(RadioCard, NullArgumentsAreRefused) {
  add_reader();
  FaceBoardCard card{};
  Output o = capture([&] {
    EXPECT_EQ(reader_.read_card(nullptr, &card), -1);
    EXPECT_EQ(reader_.read_card(&fb_, nullptr), -1);
  });
  EXPECT_EQ(count(o.out, "): param card or thiz is invalid\n"), 2u) << o.out;
  EXPECT_TRUE(dev_->records(Op::Open).empty());
}

// Five failed opens return -1 and leave the next call to try again; the sixth parks the thread
// in 100-second sleeps until the library's state is reset.
TEST_F(RadioCard, FiveFailedOpensThenTheThreadIsParked) {
  FaceBoardCard card{};
  for (int i = 1; i <= 5; ++i) {
    Output o = capture([&] { EXPECT_EQ(reader_.read_card(&fb_, &card), -1); });
    EXPECT_TRUE(contains(o.out, "ERROR  (../src/faceboard/mfrc522.cpp|")) << o.out;
    EXPECT_TRUE(contains(o.out, "): open /dev/mfrc522 No such file or directory\n")) << o.out;
  }
  EXPECT_TRUE(clock_.sleeps().empty());
  auto parked = workers_.launch([&] { return reader_.read_card(&fb_, &card); });
  capture([&] {
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(clock_.wait_for_sleepers_ahead([] { return 1; }));
      clock_.advance_to_next();
    }
    ASSERT_TRUE(clock_.wait_for_sleepers_ahead([] { return 1; }));
  });
  EXPECT_FALSE(ready(parked));
  // Even a reader that comes now is not looked at again by the parked thread.
  add_reader();
  dev_->clear_records();
  clock_.advance_to_next();
  ASSERT_TRUE(clock_.wait_for_sleepers_ahead([] { return 1; }));
  EXPECT_FALSE(ready(parked));
  for (int64_t ms : clock_.sleeps_ms()) EXPECT_EQ(ms, 100000);
  EXPECT_TRUE(dev_->records(Op::Open).empty());
  reset_library();
  ASSERT_TRUE(ready(parked));
  EXPECT_EQ(parked.get(), -1);
}

TEST_F(RadioCard, AReaderThatComesBeforeTheSixthTryIsOpened) {
  FaceBoardCard card{};
  capture([&] {
    for (int i = 0; i < 3; ++i) EXPECT_EQ(reader_.read_card(&fb_, &card), -1);
  });
  add_reader();
  dev_->present(std::vector<uint8_t>{0xAB, 0xCD, 0xEF, 0x01});
  capture([&] { EXPECT_EQ(drive(&card), 0); });
  EXPECT_STREQ(card.number, "abcdef01");
}

}  // namespace
}  // namespace quern::test
