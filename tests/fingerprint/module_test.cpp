// The module behind the MCU end to end on the virtual module: enrol, identify, read back,
// delete; the buffer of each sample; a store the module refuses; the failures of every
// operation when the module is silent, cuts its packets short or answers with a failing status,
// each after its wait on the clock.
#include <gtest/gtest.h>

#include "finger_fixture.h"

namespace quern::test {
namespace {

using FingerModule = FingerTest;
using Fault = sim::McuFingerprint::Fault;

TEST_F(FingerModule, EnrolIdentifyReadBackAndDelete) {
  FingerPrint* fp = create();
  ASSERT_NE(fp, nullptr);
  module_->place(3);
  EXPECT_EQ(run([&] { return fp->collect(fp, 1); }), 0);
  EXPECT_EQ(run([&] { return fp->collect(fp, 2); }), 0);
  std::string out;
  EXPECT_EQ(run([&] { return fp->compose(fp); }, &out), 0);
  EXPECT_TRUE(contains(out, info("FINGERPRINT_compose OK,90\n"))) << out;
  FingerPrintData d{};
  d.id = -7;
  EXPECT_EQ(run([&] { return fp->insert(fp, &d); }, &out), 0);
  EXPECT_EQ(d.id, 0);
  EXPECT_TRUE(contains(out, info("FINGERPRINT_getIndex OK,0\n"))) << out;
  EXPECT_TRUE(contains(out, info("FINGERPRINT_storeChar OK,0\n"))) << out;
  ASSERT_EQ(module_->templates().count(0), 1u);
  EXPECT_EQ(module_->templates().at(0), sim::FingerprintModule::template_of(3));
  EXPECT_EQ(packets(807).back(), Bytes({0x80, 4, 0x27, 0x03, 0, 0}));

  // The module matches by itself once told to: the finger put on again is recognised.
  module_->lift();
  FingerPrintData found{};
  auto r = workers_.launch([&] { return fp->read(fp, &found); });
  capture([&] { ASSERT_TRUE(steps(3)); });
  EXPECT_FALSE(ready(r));
  module_->place(3);
  capture([&] { ASSERT_TRUE(pump_until_ready(r)); });
  EXPECT_EQ(r.get(), 0);
  EXPECT_EQ(found.id, 0);

  uint8_t t[FINGERPRINT_TEMPLATE_SIZE + 10];
  EXPECT_EQ(run([&] { return fp->find(fp, 0, sizeof t, t); }, &out), FINGERPRINT_TEMPLATE_SIZE);
  EXPECT_EQ(Bytes(t, t + FINGERPRINT_TEMPLATE_SIZE), sim::FingerprintModule::template_of(3));
  EXPECT_TRUE(contains(out, info("data len :810\n"))) << out;
  EXPECT_EQ(packets(835).back(), Bytes({0x80, 6, 0x43, 0x03, 0, 0, 0, 0}));

  int32_t capacity = 0, size = 0;
  module_->set_capacity(64);
  EXPECT_EQ(run([&] { return fp->getCapacity(fp, &capacity); }, &out), 0);
  EXPECT_EQ(run([&] { return fp->getSize(fp, &size); }), 0);
  EXPECT_EQ(capacity, 64);
  EXPECT_EQ(size, 64);
  EXPECT_TRUE(contains(out, info("FINGERPRINT_getCaps OK,sn:46503031,num:64\n"))) << out;

  module_->enroll(9, 4);
  EXPECT_EQ(run([&] { return fp->remove(fp, 0); }, &out), 0);
  EXPECT_TRUE(contains(out, info("FINGERPRINT_remove OK,0\n"))) << out;
  EXPECT_EQ(module_->templates().size(), 1u);
  EXPECT_EQ(packets(809).back(), Bytes({0x80, 4, 0x29, 0x03, 0, 0}));
  // An index outside 16 bits would name another template: refused before anything is sent.
  module_->enroll(0, 5);
  forget_frames();
  for (int32_t bad : {-1, 65536}) {
    Output o = capture([&] { EXPECT_EQ(fp->remove(fp, bad), -1) << bad; });
    EXPECT_TRUE(has_error(o.out, "FINGERPRINT_remove", "para err!\n")) << o.out;
  }
  EXPECT_TRUE(sent(64).empty());
  EXPECT_EQ(module_->templates().count(0), 1u);
  EXPECT_EQ(run([&] { return fp->removeAll(fp); }), 0);
  EXPECT_TRUE(module_->templates().empty());
  EXPECT_EQ(fp->release(fp), 0);
}

// Sample n fills buffer 1 for n of 1 or less, 2 for n = 2, 3 beyond.
TEST_F(FingerModule, EachSampleFillsItsBuffer) {
  FingerPrint* fp = create();
  ASSERT_NE(fp, nullptr);
  module_->place(1);
  struct Case {
    int32_t sample;
    uint8_t buffer;
  } cases[] = {{-1, 1}, {0, 1}, {1, 1}, {2, 2}, {3, 3}, {5, 3}};
  for (const Case& c : cases) {
    forget_frames();
    EXPECT_EQ(run([&] { return fp->collect(fp, c.sample); }), 0) << c.sample;
    EXPECT_EQ(packets(803), std::vector<Bytes>({{0x80, 6, 0x23, 0x03, c.buffer, 0, 0, 0}})) << c.sample;
    EXPECT_EQ(packets(805), std::vector<Bytes>({{0x80, 6, 0x25, 0x03, c.buffer, 0, 0, 0}})) << c.sample;
    // A collect that worked leaves the module busy: no status change.
    EXPECT_TRUE(packets(0xAAAA).empty());
  }
  EXPECT_EQ(fp->release(fp), 0);
}

TEST_F(FingerModule, AStoreTheModuleRefusesKeepsItsIndex) {
  FingerPrint* fp = create();
  ASSERT_NE(fp, nullptr);
  module_->enroll(4, 6);  // the finger is there already
  module_->place(6);
  ASSERT_EQ(run([&] { return fp->collect(fp, 1); }), 0);
  ASSERT_EQ(run([&] { return fp->collect(fp, 2); }), 0);
  ASSERT_EQ(run([&] { return fp->compose(fp); }), 0);
  FingerPrintData d{};
  std::string out;
  EXPECT_EQ(run([&] { return fp->insert(fp, &d); }, &out), -2);
  EXPECT_EQ(d.id, 0);
  EXPECT_TRUE(has_error(out, "FINGERPRINT_storeChar", "FINGERPRINT_storeChar FaiL:0x12\n")) << out;
  EXPECT_EQ(packets(0xAAAA).size(), 1u);
  // Two fingers do not merge.
  module_->place(7);
  ASSERT_EQ(run([&] { return fp->collect(fp, 2); }), 0);
  module_->place(6);
  ASSERT_EQ(run([&] { return fp->collect(fp, 1); }), 0);
  EXPECT_EQ(run([&] { return fp->compose(fp); }, &out), -1);
  EXPECT_TRUE(has_error(out, "FINGERPRINT_compose", "FINGERPRINT_compose FaiL:0x0a\n")) << out;
  Output o = capture([&] { EXPECT_EQ(fp->insert(fp, nullptr), -1); });
  EXPECT_TRUE(has_error(o.out, "FINGERPRINT_storeChar", "para err!\n")) << o.out;
  EXPECT_EQ(fp->release(fp), 0);
}

// Matches reported before the wait began are old news; a finger the module does not know ends
// the wait with a failure; the module's own report of an index ends it with that index.
TEST_F(FingerModule, TheWaitForAMatchTakesOnlyWhatComesAfterIt) {
  FingerPrint* fp = create();
  ASSERT_NE(fp, nullptr);
  module_->enroll(2, 8);
  ASSERT_TRUE(module_->match(5));  // before the wait: dropped by it
  ASSERT_TRUE(Dispatched::get().wait(1, 64, 1));
  struct Case {
    std::function<void()> finger;
    int32_t result, id;
  } cases[] = {
      {[&] { module_->place(9); }, -1, -1},
      {[&] { module_->place(8); }, 0, 2},
      {[&] { module_->match(11); }, 0, 11},
  };
  for (const Case& c : cases) {
    module_->lift();
    FingerPrintData d{};
    d.id = -1;
    clock_.clear_sleeps();
    auto r = workers_.launch([&] { return fp->read(fp, &d); });
    Output o = capture([&] { ASSERT_TRUE(steps(120, 10)); });
    ASSERT_FALSE(ready(r));
    c.finger();
    o = capture([&] { ASSERT_TRUE(pump_until_ready(r)); });
    EXPECT_EQ(r.get(), c.result);
    EXPECT_EQ(d.id, c.id);
    if (c.result < 0) {
      EXPECT_TRUE(has_error(o.out, "FINGERPRINT_read", "FINGERPRINT_read FaiL:0x09\n")) << o.out;
    }
    // Waits of 1000 ms in 10 ms polls, 50 ms apart: a hundred polls before each pause.
    auto sleeps = clock_.sleeps_ms();
    ASSERT_GE(sleeps.size(), 101u);
    for (size_t i = 0; i < sleeps.size(); ++i) EXPECT_EQ(sleeps[i], i % 101 == 100 ? 50 : 10) << i;
  }
  FingerPrintData d{};
  Output o = capture([&] { EXPECT_EQ(fp->read(fp, nullptr), -1); });
  EXPECT_TRUE(has_error(o.out, "FINGERPRINT_read", "para err!\n")) << o.out;
  (void)d;
  EXPECT_EQ(fp->release(fp), 0);
}

// Every operation fails on a faulty module, a silent one after its whole wait.
TEST_F(FingerModule, FaultsFailEachOperationAfterItsWait) {
  FingerPrint* fp = create();
  ASSERT_NE(fp, nullptr);
  module_->enroll(0, 1);
  FingerPrintData d{};
  int32_t n = 0;
  struct Op {
    const char* name;
    std::function<int32_t()> call;
    const char* func;        // the line of a failing status
    const char* status;      // its message
    const char* short_func;  // the line of a short packet
    int64_t silent_ms;       // the clock a silent module costs it
  } ops[] = {
      {"compose", [&] { return fp->compose(fp); }, "FINGERPRINT_compose", "FINGERPRINT_compose FaiL:0x01\n",
       "FINGERPRINT_compose", 3000},
      {"remove", [&] { return fp->remove(fp, 0); }, "FINGERPRINT_remove", "FINGERPRINT_remove FaiL:0x01\n",
       "FINGERPRINT_remove", 3000},
      {"removeAll", [&] { return fp->removeAll(fp); }, "FINGERPRINT_removeAll", "FINGERPRINT_remove FaiL:0x01\n",
       "FINGERPRINT_removeAll", 3000},
      {"getCapacity", [&] { return fp->getCapacity(fp, &n); }, "FINGERPRINT_getCaps", "FINGERPRINT_getCaps FaiL:0x01\n",
       "FINGERPRINT_getCaps", 3000},
      {"insert", [&] { return fp->insert(fp, &d); }, "FINGERPRINT_getIndex", "FINGERPRINT_getIndex FaiL:0x01\n",
       "FINGERPRINT_getIndex", 3000},
      {"find", [&] {
         uint8_t t[FINGERPRINT_TEMPLATE_SIZE];
         return fp->find(fp, 0, sizeof t, t);
       },
       "FINGERPRINT_find", "FINGERPRINT_find FaiL!\n", "FINGERPRINT_find", 50 * 3000},
  };
  struct Case {
    Fault fault;
    const char* name;
  } faults[] = {{Fault::Silent, "silent"}, {Fault::WrongStatus, "wrong status"}, {Fault::BadPackets, "short packets"}};
  for (const Case& f : faults) {
    module_->set_fault(f.fault);
    for (const Op& op : ops) {
      if (f.fault == Fault::BadPackets && std::string(op.name) == "find") continue;  // see the template tests
      clock_.clear_sleeps();
      std::string out;
      EXPECT_EQ(run(op.call, &out), -1) << f.name << " " << op.name;
      if (f.fault == Fault::Silent) {
        EXPECT_EQ(slept_ms(), op.silent_ms) << op.name;
        EXPECT_TRUE(has_error(out, op.short_func, "data length err! len=-1\n")) << op.name << out;
      } else if (f.fault == Fault::WrongStatus) {
        EXPECT_TRUE(has_error(out, op.func, op.status)) << op.name << out;
      } else {
        EXPECT_TRUE(contains(out, "data length err! len=")) << op.name << out;
      }
    }
  }
  EXPECT_EQ(d.id, 0);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(fp->release(fp), 0);
}

// A collect waits up to 15 s for a finger and sends nothing else without one; a module that
// answers with a failing status is asked again until then, a silent one every 300 ms.
TEST_F(FingerModule, ACollectWithoutAFingerGivesUpAfterFifteenSeconds) {
  FingerPrint* fp = create();
  ASSERT_NE(fp, nullptr);
  module_->set_fault(Fault::Silent);
  std::string out;
  EXPECT_EQ(run([&] { return fp->collect(fp, 1); }, &out), -1);
  EXPECT_TRUE(has_error(out, "FINGERPRINT_detectFinger", "FINGERPRINT_detectFinger Fail \n")) << out;
  // Asked while no more than 15 whole seconds went by: 16 s of 300 ms waits.
  EXPECT_EQ(slept_ms(), 54 * 300);
  EXPECT_EQ(packets(801).size(), 54u);
  EXPECT_TRUE(packets(803).empty());
  module_->set_fault(Fault::None);
  clock_.clear_sleeps();
  // Without a finger a short detection ends at the first answer.
  EXPECT_EQ(run([] { return FINGERPRINT_detectFinger(300); }), -1);
  EXPECT_LT(slept_ms(), 300);
  module_->place(2);
  EXPECT_EQ(run([] { return FINGERPRINT_detectFinger(300); }, &out), 0);
  EXPECT_TRUE(contains(out, info("FINGERPRINT_detectFinger OK\n"))) << out;
  EXPECT_EQ(fp->release(fp), 0);
}

}  // namespace
}  // namespace quern::test
