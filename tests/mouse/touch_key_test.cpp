// Touch keys of every model, as the panel reports them through the real tslib: the key queue,
// the MCU's key FIFO on "RMU215" and the key lines 70-74.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "board/KX/mcu_link.h"
#include "touch_fixture.h"

namespace quern::test {
namespace {

// getData on a thread of its own: the keys never make it return; cutting the panel does.
class Reader {
 public:
  explicit Reader(MouseDevice* m)
      : thread_([this, m] {
          TouchEvent e;
          result_ = m->getData(m, &e);
        }) {}
  int32_t finish(sim::Board& board) {
    board.cut("/dev/event0");
    thread_.join();
    return result_;
  }

 private:
  std::atomic<int32_t> result_{-2};
  std::thread thread_;
};

// Waits (in real time, at most ten seconds) until the FIFO holds `bytes` bytes.
bool holds(fifo* const& f, uint32_t bytes) {
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (mcu::queued(f) < bytes) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::yield();
  }
  return true;
}

std::vector<uint8_t> w(int line, int value) { return {static_cast<uint8_t>(line), static_cast<uint8_t>(value)}; }
std::vector<uint8_t> k(char key, int state) { return {static_cast<uint8_t>(key), static_cast<uint8_t>(state)}; }

struct KeyCase {
  const char* model;
  std::vector<std::vector<uint8_t>> idle;  // line writes when the panel opens
  bool lines;                              // the keys drive their lines
};

void PrintTo(const KeyCase& c, std::ostream* os) { *os << c.model; }

class ModelKeys : public TouchTest, public ::testing::WithParamInterface<KeyCase> {
 protected:
  ModelKeys() : TouchTest(GetParam().model) {}
};

// The codes 48-52 of the panel, the key characters and lines they stand for.
TEST_P(ModelKeys, CodesBecomeKeysAndLines) {
  const KeyCase& c = GetParam();
  MouseDevice* m = create();
  EXPECT_EQ(line_writes(), c.idle);
  board_->gpio().clear_records();
  Reader reader(m);
  for (int code = 48; code <= 52; ++code) {
    panel().key(code, true);
    panel().key(code, false);
  }
  ASSERT_TRUE(holds(gpTouchKeyRxFifo, 10 * 3));
  EXPECT_EQ(reader.finish(*board_), -1);
  EXPECT_EQ(touch_keys(), (std::vector<std::vector<uint8_t>>{k('0', 1), k('0', 0), k('3', 1), k('3', 0), k('1', 1),
                                                              k('1', 0), k('2', 1), k('2', 0), k('4', 1), k('4', 0)}));
  std::vector<std::vector<uint8_t>> lines;
  if (c.lines)
    lines = {w(71, 1), w(71, 0), w(72, 1), w(72, 0), w(70, 0), w(70, 1), w(73, 1), w(73, 0), w(74, 1), w(74, 0)};
  EXPECT_EQ(line_writes(), lines);
}

INSTANTIATE_TEST_SUITE_P(
    Models, ModelKeys,
    ::testing::Values(KeyCase{"RMU660D", {w(71, 0), w(70, 1), w(73, 0), w(72, 0), w(74, 0)}, true},
                      KeyCase{"RMU670D", {w(71, 0), w(70, 1), w(72, 0), w(73, 0), w(74, 0)}, true},
                      KeyCase{"RMU275", {}, false}),
    [](const auto& info) { return std::string(info.param.model); });

class OtherModels : public TouchTest {
 protected:
  OtherModels() : TouchTest("RMU660E") {}
};

// The key samples of a model without such keys are dropped; touches still come.
TEST_F(OtherModels, DropKeySamples) {
  MouseDevice* m = create();
  EXPECT_EQ(line_writes(), (std::vector<std::vector<uint8_t>>{w(73, 0), w(74, 0)}));
  panel().key(50, true);
  panel().key(50, false);
  press(300, 200, 300, 200);
  TouchEvent e = read(m);
  EXPECT_EQ(e.type, 0x81);  // tsc2007: scaled by 65535 / 2047
  EXPECT_EQ(e.x, 32 * 300);
  EXPECT_TRUE(touch_keys().empty());
  EXPECT_EQ(line_writes().size(), 2u);
}

class Rmu215Keys : public TouchTest {
 protected:
  Rmu215Keys() : TouchTest("RMU215") {}
};

// Touches at x 900 are keys by their y, queued with the MCU's keys; the state is the event type.
TEST_F(Rmu215Keys, GoToTheMcuKeyFifo) {
  start_link();
  MouseDevice* m = create();
  Reader reader(m);
  press(900, 75, 900, 75);
  panel().release(900, 75);
  ASSERT_TRUE(holds(gpSpiRxFifo[CMD_KEY], 2 * 3));
  EXPECT_EQ(reader.finish(*board_), -1);
  uint8_t key[8];
  ASSERT_EQ(SPI_getKeyData(key, sizeof key), 2);
  EXPECT_EQ(key[0], '1');
  EXPECT_EQ(key[1], 0xC1);
  ASSERT_EQ(SPI_getKeyData(key, sizeof key), 2);
  EXPECT_EQ(key[0], '1');
  EXPECT_EQ(key[1], 0xC0);
  EXPECT_TRUE(touch_keys().empty());
}

}  // namespace
}  // namespace quern::test
