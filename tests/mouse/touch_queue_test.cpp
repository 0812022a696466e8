// The touch-key queue: entries {length, bytes}, whole or not at all.
#include <gtest/gtest.h>

#include "board/KX/mcu_link.h"
#include "touch_fixture.h"

namespace quern::test {
namespace {

// Checks the touch-key queue through TP_putTouchKey and TP_getTouchKey and by looking at the FIFO
// behind them. An entry costs its own bytes plus one for its length, and the tests reckon the room
// in those sums. The fixture's SetUp has already asked for a key once, so the FIFO exists when a
// test starts.
class TouchQueue : public TouchTest {};

TEST_F(TouchQueue, EmptyGivesNothingAtOnce) {
  uint8_t k[2] = {7, 7};
  EXPECT_EQ(TP_getTouchKey(k), 0);
  EXPECT_EQ(k[0], 7);
  ASSERT_NE(gpTouchKeyRxFifo, nullptr);
  EXPECT_EQ(gpTouchKeyRxFifo->size, 256u);
}

TEST_F(TouchQueue, MessagesOfUpTo64Bytes) {
  std::vector<uint8_t> msg(65, 'k');
  Output o = capture([&] { EXPECT_EQ(TP_putTouchKey(msg.data(), 65), -1); });
  EXPECT_TRUE(contains(o.out, "): len is too long :65\n\033[m")) << o.out;
  // The refused message leaves nothing behind, not even its length byte.
  EXPECT_EQ(mcu::queued(gpTouchKeyRxFifo), 0u);
  EXPECT_EQ(TP_putTouchKey(msg.data(), 64), 0);
  EXPECT_EQ(mcu::queued(gpTouchKeyRxFifo), 65u);
  EXPECT_EQ(TP_putTouchKey(nullptr, 2), -1);
}

// An entry longer than the caller's two bytes comes out whole: the next one is intact.
TEST_F(TouchQueue, EachEntryIsTakenWhole) {
  const uint8_t longer[5] = {'9', 1, 2, 3, 4}, key[2] = {'2', 1}, one[1] = {'3'};
  ASSERT_EQ(TP_putTouchKey(longer, 5), 0);
  ASSERT_EQ(TP_putTouchKey(key, 2), 0);
  ASSERT_EQ(TP_putTouchKey(one, 1), 0);
  uint8_t k[2] = {};
  EXPECT_EQ(TP_getTouchKey(k), 2);
  EXPECT_EQ(k[0], '9');
  EXPECT_EQ(k[1], 1);
  EXPECT_EQ(TP_getTouchKey(k), 2);
  EXPECT_EQ(k[0], '2');
  EXPECT_EQ(TP_getTouchKey(k), 1);
  EXPECT_EQ(k[0], '3');
  EXPECT_EQ(TP_getTouchKey(k), 0);
  // Both counters are back at 0, not merely equal: the 6 + 3 + 2 bytes put in would otherwise
  // leave them at 11.
  EXPECT_EQ(gpTouchKeyRxFifo->in, 0u);
  EXPECT_EQ(gpTouchKeyRxFifo->out, 0u);
}

// A full queue refuses the new key and keeps those it holds.
TEST_F(TouchQueue, AFullQueueKeepsWhatItHolds) {
  std::vector<uint8_t> msg(64, 'a');
  for (int i = 0; i < 3; ++i) {
    msg[0] = static_cast<uint8_t>('a' + i);
    ASSERT_EQ(TP_putTouchKey(msg.data(), 64), 0);
  }
  const uint8_t key[2] = {'4', 1};
  ASSERT_EQ(TP_putTouchKey(key, 2), 0);  // 3 x 65 + 3 = 198
  msg[0] = 'z';
  // The entry needs 65 bytes and only 256 - 198 = 58 are free.
  Output o = capture([&] { EXPECT_EQ(TP_putTouchKey(msg.data(), 64), -1); });
  EXPECT_TRUE(contains(o.out, "): FIFO full, TouchKey\n\033[m")) << o.out;
  uint8_t k[2];
  for (char want : {'a', 'b', 'c', '4'}) {
    ASSERT_EQ(TP_getTouchKey(k), 2);
    EXPECT_EQ(k[0], want);
  }
  EXPECT_EQ(TP_getTouchKey(k), 0);
}

TEST_F(TouchQueue, PutsAndTakesFromTwoThreads) {
  constexpr int kKeys = 2000;
  std::thread producer([] {
    for (int i = 0; i < kKeys;) {
      // Key 7 is {'2', 1}, for example. The index moves on only after a successful put, so the
      // taker can work out the next key from its own count and a single lost key shows as a
      // mismatch.
      const uint8_t key[2] = {static_cast<uint8_t>('0' + i % 5), static_cast<uint8_t>(i & 1)};
      if (TP_putTouchKey(key, 2) == 0) ++i;
      else std::this_thread::yield();
    }
  });
  int got = 0;
  uint8_t k[2];
  capture([&] {  // the producer's warnings while the queue is full
    while (got < kKeys) {
      if (TP_getTouchKey(k) == 2) {
        EXPECT_EQ(k[0], '0' + got % 5);
        EXPECT_EQ(k[1], got & 1);
        ++got;
      } else {
        std::this_thread::yield();
      }
    }
    producer.join();
  });
}

}  // namespace
}  // namespace quern::test
