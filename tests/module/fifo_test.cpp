/*
 * Tests the byte ring behind fifo_alloc, fifo_put and fifo_get: partial puts, wrapping, counter
 * overflow, null arguments and use from two threads. The in and out counters run on past the
 * capacity, and their difference is the number of bytes held. fifo_get sets both to 0 once the
 * ring is empty, so tests that need a wrap must keep a byte in it or use the __ calls. Those calls
 * are the ones to use while holding the fifo's lock.
 */
#include <gtest/gtest.h>
#include <numeric>
#include <thread>
#include <vector>

#include <quern/fifo.h>

namespace {

struct FifoDeleter {
  void operator()(fifo* f) const { fifo_free(f); }
};
using FifoPtr = std::unique_ptr<fifo, FifoDeleter>;

// Values wrap at 256, so a longer sequence repeats.
std::vector<unsigned char> seq(size_t n, unsigned char start = 0) {
  std::vector<unsigned char> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

class FifoSizes : public ::testing::TestWithParam<uint32_t> {};

// With capacity 32, the first put stores 10, the second asks for 32 and stores 22, and the third
// stores nothing. The get asks for 42 and receives 32.
TEST_P(FifoSizes, PutBeyondFreeSpaceStoresExactlyTheFreeSpace) {
  FifoPtr f(fifo_alloc(GetParam()));
  ASSERT_TRUE(f);
  auto data = seq(GetParam() + 10);
  EXPECT_EQ(fifo_put(f.get(), data.data(), 10), 10u);
  EXPECT_EQ(fifo_put(f.get(), data.data() + 10, GetParam()), GetParam() - 10);
  EXPECT_EQ(fifo_put(f.get(), data.data(), 1), 0u);
  std::vector<unsigned char> out(GetParam() + 10);
  EXPECT_EQ(fifo_get(f.get(), out.data(), out.size()), GetParam());
  EXPECT_TRUE(std::equal(out.begin(), out.begin() + GetParam(), data.begin()));
}

TEST_P(FifoSizes, WrapsAtTheCapacity) {
  const uint32_t size = GetParam();
  FifoPtr f(fifo_alloc(size));
  auto filler = seq(size - 7);
  ASSERT_EQ(fifo_put(f.get(), filler.data(), filler.size()), filler.size());
  std::vector<unsigned char> sink(size);
  // Leave one byte so the counters are not reset to 0: the next put must wrap.
  ASSERT_EQ(__fifo_get(f.get(), sink.data(), filler.size() - 1), filler.size() - 1);
  auto msg = seq(20, 100);
  ASSERT_EQ(fifo_put(f.get(), msg.data(), msg.size()), msg.size());
  // For capacity 32 the counter reaches 25 + 20 = 45: seven message bytes fill the end of the ring
  // and 13 go to its start.
  EXPECT_EQ(f->in, size - 7 + 20);
  std::vector<unsigned char> out(21);
  ASSERT_EQ(fifo_get(f.get(), out.data(), out.size()), 21u);
  EXPECT_EQ(out[0], filler.back());
  EXPECT_TRUE(std::equal(msg.begin(), msg.end(), out.begin() + 1));
  EXPECT_EQ(f->in, 0u);
  EXPECT_EQ(f->out, 0u);
}

// 300 is not a power of two, so positions cannot be found by masking. The wrap test needs a
// capacity of at least 21, for the one byte left over plus the 20-byte message.
INSTANTIATE_TEST_SUITE_P(Capacities, FifoSizes, ::testing::Values(32u, 64u, 300u, 4096u));

// Each message is a length byte followed by its payload. The second is queued while 80 bytes of
// the first remain, and reading must finish the first before the second length byte appears.
TEST(Fifo, TwoMessagesInA300ByteFifoComeOutInOrder) {
  FifoPtr f(fifo_alloc(300));
  auto a = seq(180, 1), b = seq(110, 7);
  unsigned char la = 180, lb = 110;
  ASSERT_EQ(fifo_put(f.get(), &la, 1), 1u);
  ASSERT_EQ(fifo_put(f.get(), a.data(), a.size()), a.size());
  unsigned char len;
  std::vector<unsigned char> got(300);
  ASSERT_EQ(fifo_get(f.get(), &len, 1), 1u);
  ASSERT_EQ(fifo_get(f.get(), got.data(), 100), 100u);  // part of the first message stays
  ASSERT_EQ(fifo_put(f.get(), &lb, 1), 1u);
  ASSERT_EQ(fifo_put(f.get(), b.data(), b.size()), b.size());  // runs past position 299
  ASSERT_EQ(fifo_get(f.get(), got.data() + 100, 80), 80u);
  EXPECT_TRUE(std::equal(a.begin(), a.end(), got.begin()));
  ASSERT_EQ(fifo_get(f.get(), &len, 1), 1u);
  EXPECT_EQ(len, 110);
  // Asking for more than is held returns just the 110 bytes present.
  ASSERT_EQ(fifo_get(f.get(), got.data(), 300), 110u);
  EXPECT_TRUE(std::equal(b.begin(), b.end(), got.begin()));
}

TEST(Fifo, EmptyGetLeavesDestinationAlone) {
  FifoPtr f(fifo_alloc(64));
  unsigned char out[4] = {9, 9, 9, 9};
  EXPECT_EQ(fifo_get(f.get(), out, 4), 0u);
  EXPECT_EQ(out[0], 9);
}

TEST(Fifo, ResetDiscardsContents) {
  FifoPtr f(fifo_alloc(64));
  auto d = seq(30);
  fifo_put(f.get(), d.data(), d.size());
  fifo_reset(f.get());
  unsigned char out[30];
  EXPECT_EQ(fifo_get(f.get(), out, 30), 0u);
  EXPECT_EQ(f->in, 0u);
}

TEST(Fifo, Non2PowerCapacitySurvivesCounterWrap) {
  // A 300-byte ring that is never drained: its counters run up to and past 2^32.
  FifoPtr f(fifo_alloc(300));
  // Equal counters mean an empty ring, whatever their value. This start is 256 below 2^32; a round
  // puts 201 bytes, so counters left running cross the limit 55 bytes into the second round. As
  // 300 does not divide 2^32, a plain remainder would jump there from position 195 to 0.
  f->in = f->out = 0xFFFFFF00u;
  std::vector<unsigned char> out(200);
  for (int round = 0; round < 8; ++round) {
    auto d = seq(200, static_cast<unsigned char>(round * 13));
    ASSERT_EQ(__fifo_put(f.get(), d.data(), 200), 200u);
    ASSERT_EQ(__fifo_get(f.get(), out.data(), 150), 150u);  // never empties
    ASSERT_EQ(__fifo_put(f.get(), d.data(), 0), 0u);
    ASSERT_EQ(__fifo_get(f.get(), out.data() + 150, 50), 50u);
    ASSERT_EQ(out, d) << "round " << round;
    unsigned char keep = 1;
    ASSERT_EQ(__fifo_put(f.get(), &keep, 1), 1u);
    // A zero-length get must leave the single stored byte for the next call.
    ASSERT_EQ(__fifo_get(f.get(), &keep, 0), 0u);
    unsigned char back;
    ASSERT_EQ(__fifo_get(f.get(), &back, 1), 1u);
  }
}

TEST(Fifo, NullArgumentsMoveNothing) {
  EXPECT_EQ(fifo_put(nullptr, nullptr, 3), 0u);
  EXPECT_EQ(fifo_get(nullptr, nullptr, 3), 0u);
  fifo_reset(nullptr);
  fifo_free(nullptr);
  EXPECT_EQ(fifo_alloc(0), nullptr);
}

// Producer and consumer on two threads, as the receive thread and the application do.
TEST(FifoThreads, FramedMessagesCrossIntact) {
  FifoPtr f(fifo_alloc(256));
  constexpr int kMessages = 20000;
  std::thread producer([&] {
    for (int i = 0; i < kMessages; ++i) {
      unsigned char msg[16];
      const int len = 1 + i % 8;
      msg[0] = static_cast<unsigned char>(len);
      for (int k = 1; k <= len; ++k) msg[k] = static_cast<unsigned char>(i + k);
      pthread_mutex_lock(&f->lock);
      // A put stores just what fits, which would cut a message short, so the producer waits for
      // room for the length byte and payload together. The lock is released while waiting so the
      // consumer can drain, and is held from the successful check through the put.
      while (f->size - (f->in - f->out) < 1u + msg[0]) {
        pthread_mutex_unlock(&f->lock);
        std::this_thread::yield();
        pthread_mutex_lock(&f->lock);
      }
      __fifo_put(f.get(), msg, 1u + msg[0]);
      pthread_mutex_unlock(&f->lock);
    }
  });
  int got = 0;
  std::vector<unsigned char> pending;
  while (got < kMessages) {
    unsigned char buf[64];
    uint32_t n = fifo_get(f.get(), buf, sizeof buf);
    pending.insert(pending.end(), buf, buf + n);
    // A 64-byte read can end inside a message, so bytes collect here until the length byte and its
    // whole payload have arrived. Message 9, for instance, has length 1 + 9 % 8 = 2 and payload
    // 10, 11.
    while (!pending.empty() && pending.size() >= 1u + pending[0]) {
      int len = pending[0];
      ASSERT_EQ(len, 1 + got % 8);
      for (int k = 1; k <= len; ++k) ASSERT_EQ(pending[k], static_cast<unsigned char>(got + k));
      pending.erase(pending.begin(), pending.begin() + 1 + len);
      ++got;
    }
    if (!n) std::this_thread::yield();
  }
  producer.join();
}

}  // namespace
