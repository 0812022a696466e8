// The fingerprint object: the module picked by model, the slot table, the count under its
// mutex, the failed allocations; the answer queues made once and the routing of the module's
// packets into them.
#include <gtest/gtest.h>

#include <cstddef>

#include "finger_fixture.h"
#include "module/object.h"

namespace quern::test {
namespace {

// Builds fingerprint objects through createFingerPrint and checks their slot table, their
// reference count and the queues that carry the module's answers. Packets go in through
// PINGERPRINT_parseMsg, which picks a queue by the command id in bytes 2 and 3, and come out whole
// through PINGERPRINT_getData, which waits for a limited time. The queues are globals shared by
// the objects: they exist only after a first create, so the queue tests make an object before they
// count on an answer being kept. A test that gets an object releases it before it ends.
static_assert(sizeof(FingerPrint) == 64 * sizeof(void*));
// Callers may reach a slot by its position, so adding or moving one before getImageInfo breaks
// them. With 8-byte pointers it sits at 152 of 512 bytes.
static_assert(offsetof(FingerPrint, getImageInfo) == 19 * sizeof(void*));
// On a 64-bit target this puts id at offset 16, behind the buffer pointer and 8 more bytes.
static_assert(offsetof(FingerPrintData, id) == sizeof(void*) + 8);

using FingerObject = FingerTest;

// "GSU900" is a prefix of the accepted "GSU900A" and still gets no object, so a matching beginning
// is not enough.
TEST_F(FingerObject, OnlyTheModelsWithAModuleGetAnObject) {
  struct Case {
    const char* model;
    int32_t result;
  } cases[] = {{"GSU900A", 0}, {"GSU480B", -1}, {"RMU215", -1}, {"GSU900", -1}};
  for (const Case& c : cases) {
    set_model(c.model);
    FingerPrint* fp = nullptr;
    int desc = 0;
    Output o = capture([&] { EXPECT_EQ(createFingerPrint(&desc, &fp), c.result) << c.model; });
    if (c.result == 0) {
      ASSERT_NE(fp, nullptr);
      EXPECT_EQ(fp->read, &FINGERPRINT_read);
      // One function serves both slots, so capacity and size give the same answer with this
      // module.
      EXPECT_EQ(fp->getCapacity, fp->getSize);
      EXPECT_EQ(fp->getCapacity, &FINGERPRINT_getCaps);
      // What this module does not offer stays empty, the reserved slots with it.
      EXPECT_EQ(fp->getChar, nullptr);
      EXPECT_EQ(fp->stopOperation, nullptr);
      EXPECT_EQ(fp->getFingerImage, nullptr);
      EXPECT_EQ(fp->getDevinfo, nullptr);
      EXPECT_EQ(fp->getImageInfo, nullptr);
      for (void* r : fp->reserved) EXPECT_EQ(r, nullptr);
      // This slot is filled, unlike those above, but it answers -1.
      EXPECT_EQ(fp->isFingerPresent(fp), -1);
      // The cast relies on priv_common being the start of whatever private block the module
      // allocates.
      auto* head = static_cast<priv_common*>(fp->priv);
      EXPECT_EQ(head->ref, 1);
      EXPECT_EQ(head->kind, 0);
      EXPECT_EQ(head->fd, -1);
      EXPECT_EQ(fp->release(fp), 0);
    } else {
      EXPECT_EQ(fp, nullptr);
      EXPECT_TRUE(has_error(o.out, "createFingerPrint", "the Model dose not support fingerprint feature\n")) << o.out;
    }
  }
  // The loop ended on a refused model. An accepted one is needed here, so that the null arguments
  // are what makes create fail.
  set_model("GSU900A");
  FingerPrint* fp = nullptr;
  int desc = 0;
  Output o = capture([&] {
    EXPECT_EQ(createFingerPrint(nullptr, &fp), -1);
    EXPECT_EQ(createFingerPrint(&desc, nullptr), -1);
  });
  EXPECT_EQ(count(o.out, "Parameter desc or fingerPrint is NULL!\n"), 2u) << o.out;
}

// The count runs 1, 2, 1 through the slots, is then forced to 0 and -1 by hand, and has to be put
// back to 1 before the last release.
TEST_F(FingerObject, CountUnderItsMutexAndTheLastReleaseFreesIt) {
  FingerPrint* fp = create();
  ASSERT_NE(fp, nullptr);
  auto* head = static_cast<priv_common*>(fp->priv);
  EXPECT_EQ(fp->addRef(fp), 0);
  EXPECT_EQ(head->ref, 2);
  Output o = capture([&] { EXPECT_EQ(fp->release(fp), 0); });
  EXPECT_EQ(head->ref, 1);
  // A release that leaves a reference behind prints nothing; the success line belongs to the last
  // one.
  EXPECT_EQ(o.out, "");
  // A count gone wrong is refused and left as it is.
  head->ref = 0;
  o = capture([&] { EXPECT_EQ(fp->release(fp), -1); });
  EXPECT_TRUE(has_error(o.out, "release", "The videoInput isn't refer!\n")) << o.out;
  head->ref = -1;
  o = capture([&] { EXPECT_EQ(fp->addRef(fp), -1); });
  EXPECT_TRUE(has_error(o.out, "add_ref", "The videoInput refer count is valid!\n")) << o.out;
  EXPECT_EQ(head->ref, -1);
  head->ref = 1;
  // A null object and an object with a null priv are caught by the same check, hence one message
  // counted twice.
  FingerPrint empty{};
  o = capture([&] {
    EXPECT_EQ(FINGERPRINT_addRef(nullptr), -1);
    EXPECT_EQ(FINGERPRINT_release(&empty), -1);
  });
  EXPECT_EQ(count(o.out, "Parameter thiz or thiz->priv is NULL!\n"), 2u) << o.out;
  // The count reaches 0 here, so neither fp nor head is read afterwards.
  o = capture([&] { EXPECT_EQ(fp->release(fp), 0); });
  EXPECT_EQ(o.out, info("faceboard release Success!"));
}

TEST_F(FingerObject, AFailedAllocationFreesWhatWasMade) {
  struct Case {
    AllocFailure at;
    const char* message;
  } cases[] = {{AllocFailure::Object, "Fail to malloc pFingerPrint!\n"},
               {AllocFailure::Private, "Fail to malloc faceBoard->FINGERPRINT_Priv!\n"}};
  for (const Case& c : cases) {
    fail_next_alloc(c.at);
    // Starts as a non-null value that is never dereferenced, so the null check below proves that a
    // failed create wrote the caller's pointer.
    FingerPrint* fp = reinterpret_cast<FingerPrint*>(&out_);
    int desc = 0;
    Output o = capture([&] { EXPECT_EQ(createFingerPrint(&desc, &fp), -1); });
    EXPECT_EQ(fp, nullptr);
    EXPECT_TRUE(has_error(o.out, "createFingerPrint_spi", c.message)) << o.out;
  }
}

// A second create reuses the queues: an answer queued before it is still there afterwards.
TEST_F(FingerObject, TheQueuesAreMadeOnceAndKeepTheirAnswers) {
  // Holds only while no earlier create in the same process has left its queues behind.
  EXPECT_EQ(gpFifoDetectFinger, nullptr);
  // Before the first create there is nowhere to queue: the packet goes.
  const uint8_t early[] = {0x80, 4, 0x21, 0x03, 0, 0};
  EXPECT_EQ(PINGERPRINT_parseMsg(early, sizeof early), 0);
  FingerPrint* a = create();
  ASSERT_NE(a, nullptr);
  fifo* const queues[] = {gpFifoDetectFinger, gpFifogetRedressImage, gpFifoGenChar, gpFifoStoreChar,
                          gpFifoSearchChar,   gpFifoDeleteChar,      gpFifoEmptyChar, gpFifoGetChar,
                          gpFifoReadParaTable, gpFifoMergeChar,      gpFifoStoreCharDirect,
                          gpFifoReadCharDirect, gpFifoGetFirstValidAdd};
  for (fifo* q : queues) ASSERT_NE(q, nullptr);
  EXPECT_EQ(gpFifoSearchChar->size, 128u);
  EXPECT_EQ(gpFifoReadCharDirect->size, 300u);
  EXPECT_EQ(gpFifoDetectFinger->size, 32u);
  // The early packet carried 0x0321, which is 801, the detect command. An empty queue shows it was
  // dropped although the parse returned 0.
  EXPECT_EQ(mcu::queued(gpFifoDetectFinger), 0u);
  // Byte 1 counts what follows the first two bytes, 8 of 10 here, and 0x28, 0x03 is 0x0328, or
  // 808, the search command.
  const uint8_t match[] = {0x80, 8, 0x28, 0x03, 0, 0, 7, 0, 0, 0};
  EXPECT_EQ(PINGERPRINT_parseMsg(match, sizeof match), 0);
  FingerPrint* b = create();
  ASSERT_NE(b, nullptr);
  const fifo* again[] = {gpFifoDetectFinger, gpFifogetRedressImage, gpFifoGenChar, gpFifoStoreChar,
                         gpFifoSearchChar,   gpFifoDeleteChar,      gpFifoEmptyChar, gpFifoGetChar,
                         gpFifoReadParaTable, gpFifoMergeChar,      gpFifoStoreCharDirect,
                         gpFifoReadCharDirect, gpFifoGetFirstValidAdd};
  for (size_t i = 0; i < std::size(queues); ++i) EXPECT_EQ(again[i], queues[i]) << i;
  uint8_t got[32];
  // A timeout of 10 allows (10 + 9) / 10 = 1 attempt, enough for an answer that is already queued.
  EXPECT_EQ(PINGERPRINT_getData(808, got, sizeof got, 10), 10);
  EXPECT_EQ(Bytes(got, got + 10), Bytes(match, match + 10));
  EXPECT_EQ(a->release(a), 0);
  EXPECT_EQ(b->release(b), 0);
}

// Every answer goes to the queue of its command; what has no queue, or no command id, goes.
TEST_F(FingerObject, PacketsAreRoutedByTheirCommand) {
  FingerPrint* fp = create();
  ASSERT_NE(fp, nullptr);
  const uint16_t ids[] = {801, 803, 805, 807, 808, 809, 810, 812, 817, 822, 834, 835, 836};
  for (uint16_t id : ids) {
    // The id goes low byte first: 801 is 0x0321, sent as 0x21, 0x03. Byte 4 repeats its low four
    // bits as a marker; 801 and 817 share the marker 1, so the id is compared too.
    const uint8_t p[] = {0x80, 4, uint8_t(id), uint8_t(id >> 8), uint8_t(id & 0x0F), 0};
    Output o = capture([&] { EXPECT_EQ(PINGERPRINT_parseMsg(p, sizeof p), 0); });
    EXPECT_EQ(o.out, "") << id;
  }
  // Reading starts only after all the packets are in, so one put into a wrong queue shows up as a
  // wrong id or a missing answer.
  for (uint16_t id : ids) {
    uint8_t got[32] = {};
    EXPECT_EQ(PINGERPRINT_getData(id, got, sizeof got, 10), 6) << id;
    EXPECT_EQ(got[2] | (got[3] << 8), id);
    EXPECT_EQ(got[4], id & 0x0F);
  }
  // This id is 0x0322, or 802, which has no queue; the next packet ends before its id is complete.
  const uint8_t unknown[] = {0x80, 4, 0x22, 0x03, 0, 0};
  const uint8_t headless[] = {0x80, 4, 0x21};
  Output o = capture([&] {
    EXPECT_EQ(PINGERPRINT_parseMsg(unknown, sizeof unknown), 0);
    EXPECT_EQ(PINGERPRINT_parseMsg(headless, sizeof headless), 0);
    EXPECT_EQ(PINGERPRINT_parseMsg(nullptr, 6), 0);
  });
  EXPECT_TRUE(has_warn(o.out, "PINGERPRINT_parseMsg", "unknow finger packet:0322\n")) << o.out;
  // Only the unknown id warns. The packet without a full id and the null one are dropped silently.
  EXPECT_EQ(count(o.out, "WARN"), 1u) << o.out;
  EXPECT_EQ(mcu::queued(gpFifoDetectFinger), 0u);
  o = capture([&] {
    uint8_t got[8];
    EXPECT_EQ(PINGERPRINT_getData(802, got, sizeof got, 100), -1);
  });
  EXPECT_TRUE(has_warn(o.out, "PINGERPRINT_getData", "unsupport data type: 802\n")) << o.out;
  EXPECT_EQ(fp->release(fp), 0);
}

// A queue that cannot take a packet is emptied; an entry longer than the caller's buffer is
// dropped and the next one read whole.
TEST_F(FingerObject, FullQueuesAreEmptiedAndLongEntriesDropped) {
  FingerPrint* fp = create();
  ASSERT_NE(fp, nullptr);
  auto packet = [](uint8_t low, size_t n) {
    Bytes p(n, 0x11);
    p[0] = 0x05, p[1] = static_cast<uint8_t>(n - 2), p[2] = low, p[3] = 0x03;
    return p;
  };
  // As entries they take 41 and 11 bytes, 52 together, so both fit the 128-byte search queue.
  const Bytes big = packet(0x28, 40), small = packet(0x28, 10);
  ASSERT_EQ(PINGERPRINT_parseMsg(big.data(), static_cast<int32_t>(big.size())), 0);
  ASSERT_EQ(PINGERPRINT_parseMsg(small.data(), static_cast<int32_t>(small.size())), 0);
  uint8_t got[32];
  std::string out;
  EXPECT_EQ(run([&] { return PINGERPRINT_getData(808, got, sizeof got, 300); }, &out), 10);
  EXPECT_TRUE(has_error(out, "FINGERPRINT_fifoGet", "finger Buf size is not enough! len:40\n")) << out;
  EXPECT_EQ(Bytes(got, got + 10), small);
  // The detect queue holds 32 bytes: a 41-byte entry empties it and goes too.
  const Bytes answer = packet(0x21, 6), too_big = packet(0x21, 40);
  ASSERT_EQ(PINGERPRINT_parseMsg(answer.data(), static_cast<int32_t>(answer.size())), 0);
  Output o = capture([&] { ASSERT_EQ(PINGERPRINT_parseMsg(too_big.data(), static_cast<int32_t>(too_big.size())), 0); });
  // The number in the warning is the packet's first byte, 0x05.
  EXPECT_EQ(o.out, warn_short("finger FIFO full, MSG_TYPE:5\n"));
  EXPECT_EQ(mcu::queued(gpFifoDetectFinger), 0u);
  EXPECT_EQ(fp->release(fp), 0);
}

// Up to (timeout + 9) / 10 attempts, 10 ms apart; an answer that arrives ends the wait at once.
TEST_F(FingerObject, AnAnswerWaitTakesItsAttemptsOnTheClock) {
  FingerPrint* fp = create();
  ASSERT_NE(fp, nullptr);
  // Attempts round up: (5 + 9) / 10 is 1, while (0 + 9) / 10 is 0, so a zero timeout neither looks
  // nor sleeps.
  struct Case {
    int32_t timeout;
    size_t sleeps;
  } cases[] = {{300, 30}, {5, 1}, {1000, 100}, {0, 0}};
  for (const Case& c : cases) {
    clock_.clear_sleeps();
    uint8_t got[32];
    EXPECT_EQ(run([&] { return PINGERPRINT_getData(817, got, sizeof got, c.timeout); }), -1);
    EXPECT_EQ(clock_.sleeps_ms(), std::vector<int64_t>(c.sleeps, 10)) << c.timeout;
  }
  clock_.clear_sleeps();
  uint8_t got[32];
  auto waiting = workers_.launch([&] { return PINGERPRINT_getData(817, got, sizeof got, 3000); });
  ASSERT_TRUE(steps(5, 10));
  from_mcu(64, {0x80, 4, 0x31, 0x03, 0, 0});
  ASSERT_TRUE(pump_until_ready(waiting, 10));
  EXPECT_EQ(waiting.get(), 6);
  // Five steps pass before the answer is sent, 50 ms, which leaves two more sleeps for it to be
  // noticed, far from the 3000 ms allowed.
  EXPECT_LE(slept_ms(), 70);
  EXPECT_EQ(fp->release(fp), 0);
}

}  // namespace
}  // namespace quern::test
