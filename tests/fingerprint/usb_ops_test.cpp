/*
 * Drives the object of the USB fingerprint module against a simulated device, from open to
 * release. The fixture creates the object and then clears the recorded commands and sleeps, so a
 * test sees only its own traffic. Tests place a finger or arm a fault in the simulated module,
 * call a slot, and compare the result, the printed lines, the command ids and the sleeps. The
 * object keeps its mode and its last image between calls, so order matters: an enrolment is
 * collect twice, compose, then insert. The clock jumps to each deadline by itself, except where a
 * stop has to come in from another thread.
 */
#include <atomic>
#include <cstring>
#include <thread>

#include <quern/fingerprint.h>

#include "module/object.h"
#include "platform/sg.h"
#include "usb_fixture.h"

namespace quern::test {
namespace {

using sim::UsbFingerDevice;
using F = UsbFingerDevice::AnswerFault;

// The source path expected in the error lines that has_error_line checks; moving that source file
// means changing it here.
const std::string kUnit = "../src/fingerprint/BRxAlg_usb_finger.cpp";

// Gives each test an opened module with no finger on it. A test that releases fp_ itself must set
// it to null, because TearDown releases whatever is left.
class UsbFingerOps : public UsbFingerTest {
 protected:
  void SetUp() override {
    UsbFingerTest::SetUp();
    int desc = 0;
    // An ASSERT inside the lambda leaves only the lambda, so the pointer is checked again outside
    // it. The output is kept because the lines of the open are printed only here.
    open_out_ = capture([&] { ASSERT_EQ(createFingerPrint(&desc, &fp_), 0); }).out;
    ASSERT_NE(fp_, nullptr);
    // Drops the open's own traffic, which would otherwise stand in front of the command lists the
    // tests compare.
    module_->clear_commands();
    clock_.clear_sleeps();
  }
  void TearDown() override {
    // The object is released while the board still exists, so before the base class takes it down.
    if (fp_) capture([&] { fp_->release(fp_); });
    UsbFingerTest::TearDown();
  }
  // Collects finger `finger` twice, merges and stores it: the stored index or -1.
  int enroll(int finger) {
    module_->place(finger);
    FingerPrintData d{};
    int r = -1;
    capture([&] {
      // Each step runs only if the one before it succeeded. Any failure leaves r at -1, and enroll
      // then reports -1 instead of an index.
      if (fp_->collect(fp_, 1) == 0 && fp_->collect(fp_, 2) == 0 && fp_->compose(fp_) == 0) r = fp_->insert(fp_, &d);
    });
    // A finger left on the sensor would be found by the next wait.
    module_->lift();
    return r == 0 ? d.id : -1;
  }
  FingerPrint* fp_ = nullptr;
  std::string open_out_;
};

TEST_F(UsbFingerOps, OpenReadsTheParameterTableAndFillsEverySlot) {
  EXPECT_TRUE(contains(open_out_, "capacity: 1000 \n")) << open_out_;
  EXPECT_TRUE(contains(open_out_, "module: QFM-256 USB \n")) << open_out_;
  EXPECT_TRUE(contains(open_out_, "Version : 1.02 \n")) << open_out_;
  EXPECT_TRUE(contains(open_out_, "SN: 20 26 12 24 \n")) << open_out_;
  EXPECT_TRUE(contains(open_out_, "BRxAlg_open  sucess !\n")) << open_out_;
  void* const* slots = reinterpret_cast<void* const*>(fp_);
  // Slots are checked by position: of 1 to 19 only 16 stays empty, 19 is getImageInfo, and 20 to
  // 63 are the reserved rest.
  for (int i = 1; i <= 19; ++i) EXPECT_EQ(slots[i] != nullptr, i != 16) << i;
  for (int i = 20; i < 64; ++i) EXPECT_EQ(slots[i], nullptr) << i;

  FingerPrintDevInfo info;
  // The fill makes a field that getDevinfo leaves unwritten differ from the expected text.
  std::memset(&info, 0xEE, sizeof info);
  EXPECT_EQ(fp_->getDevinfo(fp_, &info), 0);
  // Compared by length, 11 characters, so the check does not depend on a terminator.
  EXPECT_EQ(std::string(info.name, 11), "QFM-256 USB");
  EXPECT_EQ(std::string(info.version, 4), "1.02");
  EXPECT_EQ(std::vector<uint8_t>(info.sn, info.sn + 4), bytes({0x20, 0x26, 0x12, 0x24}));
  FingerPrintImageInfo image{};
  EXPECT_EQ(fp_->getImageInfo(fp_, &image), 0);
  EXPECT_EQ(image.present, 1);
  EXPECT_EQ(image.width, 256);
  EXPECT_EQ(image.height, 288);

  // The count goes to 2 here, so the first release only lowers it and the second closes the
  // device.
  EXPECT_EQ(fp_->addRef(fp_), 0);
  EXPECT_EQ(fp_->release(fp_), 0);
  Output o = capture([&] { EXPECT_EQ(fp_->release(fp_), 0); });
  // Without this TearDown would release the object a second time.
  fp_ = nullptr;
  EXPECT_TRUE(contains(o.out, "BRxAlg_Close\n")) << o.out;
  EXPECT_TRUE(contains(o.out, "faceboard release Success!")) << o.out;
}

// The fixture's own object stays open; the refusal concerns only the new one.
TEST_F(UsbFingerOps, OpenSearchesSixTimesTwoSecondsApart) {
  module_->refuse_open(ENODEV);
  FingerPrint* other = nullptr;
  int desc = 0;
  Output o = capture([&] { EXPECT_EQ(createFingerPrint_usb(&desc, &other), -1); });
  EXPECT_EQ(other, nullptr);
  for (int left = 4; left >= 0; --left)
    EXPECT_TRUE(contains(o.out, " the finger device is not found,retry=" + std::to_string(left) + " \n")) << o.out;
  EXPECT_TRUE(has_error_line(o.out, kUnit, "BRxAlg_open", "check whether the finger device is connected\n"));
  // Six attempts have five pauses between them, 10 seconds on the clock, which matches the five
  // lines counting down from 4 to 0.
  EXPECT_EQ(clock_.sleeps_ms(), std::vector<int64_t>(5, 2000));
  module_->refuse_open(0);

  o = capture([&] { EXPECT_EQ(createFingerPrint_usb(nullptr, &other), -1); });
  EXPECT_TRUE(contains(o.out, "Parameter desc or fingerPrint is NULL!\n"));
}

TEST_F(UsbFingerOps, AFailedAllocationOpensNothing) {
  struct Case {
    AllocFailure at;
    const char* message;
  } cases[] = {{AllocFailure::Object, "Fail to malloc pFingerPrint!\n"},
               {AllocFailure::Private, "Fail to malloc faceBoard->Usb_Finger_Dev_Priv!\n"}};
  for (const Case& c : cases) {
    // A marker that is never dereferenced: the null seen below must have been written by the
    // failed create.
    FingerPrint* other = reinterpret_cast<FingerPrint*>(1);
    int desc = 0;
    fail_next_alloc(c.at);
    Output o = capture([&] { EXPECT_EQ(createFingerPrint_usb(&desc, &other), -1); });
    EXPECT_EQ(other, nullptr);
    EXPECT_TRUE(has_error_line(o.out, kUnit, "createFingerPrint_usb", c.message)) << o.out;
    // Memory is obtained before the device is asked anything, so a failure leaves no command
    // behind.
    EXPECT_TRUE(module_->commands().empty());
  }
}

// Another device of type 5 (a CD drive) that refuses the module's commands is passed over.
TEST_F(UsbFingerOps, OpenPassesOverADeviceThatIsNotTheModule) {
  board_->add_device("/dev/sg2", std::make_shared<sim::ScsiNodeDevice>("sg-cdrom", 5));
  // The fault covers one answer to command 817, the read of the parameter table, so it hits the
  // first create below and not the second.
  module_->fault_answers(F::Status, 1, 0x01, 0, 817);
  FingerPrint* other = nullptr;
  int desc = 0;
  // The module's table fails once: it is the only one answering, so the open fails.
  Output o = capture([&] { EXPECT_EQ(createFingerPrint_usb(&desc, &other), -1); });
  EXPECT_TRUE(contains(o.out, "GetDevPTable failed\n")) << o.out;
  // The fault is used up, so the same call succeeds with the other device still on the board.
  o = capture([&] { EXPECT_EQ(createFingerPrint_usb(&desc, &other), 0); });
  ASSERT_NE(other, nullptr);
  EXPECT_TRUE(contains(o.out, "BRxAlg_open  sucess !\n")) << o.out;
  capture([&] { other->release(other); });
}

TEST_F(UsbFingerOps, EnrolIdentifyAndTemplatesEndToEnd) {
  const int first = enroll(7);
  // Indexes are given from the first free one: finger 7 gets 0 and finger 8 gets 1.
  EXPECT_EQ(first, 0);
  EXPECT_EQ(enroll(8), 1);
  auto stored = module_->templates();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0], sim::FingerprintModule::template_of(7));

  // The same finger again: refused, with the index that holds it.
  module_->place(7);
  FingerPrintData d{};
  Output o = capture([&] {
    ASSERT_EQ(fp_->collect(fp_, 1), 0);
    ASSERT_EQ(fp_->collect(fp_, 2), 0);
    ASSERT_EQ(fp_->compose(fp_), 0);
    EXPECT_EQ(fp_->insert(fp_, &d), -1);
  });
  EXPECT_EQ(d.id, 0);
  // A duplicate is an expected refusal, so insert returns -1 without printing a store error.
  EXPECT_FALSE(contains(o.out, "STORE_CHAR error")) << o.out;

  // Identify: the finger of template 1, its image copied out.
  module_->match(1);
  // A buffer of the full image size makes read copy the image out as well as identify the finger.
  std::vector<uint8_t> image(FINGERPRINT_IMAGE_SIZE);
  FingerPrintData r{image.data(), FINGERPRINT_IMAGE_SIZE, 0, -1};
  capture([&] { EXPECT_EQ(fp_->read(fp_, &r), 0); });
  EXPECT_EQ(r.id, 1);
  EXPECT_EQ(image, sim::UsbFingerDevice::image_of(sim::FingerprintModule::template_of(8)));

  std::vector<uint8_t> t(810);
  capture([&] { EXPECT_EQ(fp_->find(fp_, 1, 810, t.data()), 810); });
  EXPECT_EQ(t, sim::FingerprintModule::template_of(8));
  // getChar takes no index. It returns the template the module still holds from the calls above,
  // that of finger 8.
  capture([&] { EXPECT_EQ(fp_->getChar(fp_, 810, t.data()), 810); });
  EXPECT_EQ(t, sim::FingerprintModule::template_of(8));

  int32_t n = -1, cap = -1;
  capture([&] { EXPECT_EQ(fp_->getSize(fp_, &n), 0); });
  // The size counts the two stored templates, while the capacity is the 1000 that the table gave
  // at open.
  EXPECT_EQ(n, 2);
  EXPECT_EQ(fp_->getCapacity(fp_, &cap), 0);
  EXPECT_EQ(cap, 1000);

  capture([&] { EXPECT_EQ(fp_->remove(fp_, 0), 0); });
  EXPECT_EQ(module_->templates().count(0), 0u);
  capture([&] { EXPECT_EQ(fp_->removeAll(fp_), 0); });
  EXPECT_TRUE(module_->templates().empty());
}

TEST_F(UsbFingerOps, WritesATemplatePaddedInOnePacket) {
  std::vector<uint8_t> t(700);
  for (size_t i = 0; i < t.size(); ++i) t[i] = static_cast<uint8_t>(i * 3 + 1);
  // Index 0 is taken, so the first free one is 1.
  module_->set_templates({{0, sim::FingerprintModule::template_of(1)}});
  // The 55 is not used: insertData asks the module for a free index and writes that one back into
  // d.id.
  FingerPrintData d{t.data(), 700, 0, 55};
  module_->clear_records();
  capture([&] { EXPECT_EQ(fp_->insertData(fp_, &d), 0); });
  EXPECT_EQ(d.id, 1);
  // The packet as the module got it: 833 bytes, data length 814, the template zero-padded.
  std::vector<uint8_t> packet;
  for (auto& r : sg_requests()) {
    // The size of the whole request singles out the one with the 833-byte packet, which is its
    // tail.
    if (r.in.size() == sizeof(platform::SgFlatHeader) + 6 + 16 + 833) packet.assign(r.in.end() - 833, r.in.end());
  }
  ASSERT_EQ(packet.size(), 833u);
  EXPECT_EQ(packet[12] | packet[13] << 8, 834);
  // The data length is 4 bytes of index and 810 of template. The command and the length are both
  // stored low byte first.
  EXPECT_EQ(packet[15] | packet[16] << 8, 814);
  EXPECT_EQ(std::vector<uint8_t>(packet.begin() + 17, packet.begin() + 21), bytes({1, 0, 0, 0}));
  EXPECT_TRUE(std::equal(t.begin(), t.end(), packet.begin() + 21));
  // The template starts at byte 21 and its 700 bytes end before byte 721, so the padding runs from
  // 721 to 830, 110 zeros that bring it to 810.
  EXPECT_TRUE(std::all_of(packet.begin() + 21 + 700, packet.begin() + 831, [](uint8_t b) { return b == 0; }));
  auto stored = module_->templates().at(1);
  EXPECT_TRUE(std::equal(t.begin(), t.end(), stored.begin()));
}

TEST_F(UsbFingerOps, RefusedArgumentsSendNothing) {
  std::vector<uint8_t> buf(1000);
  // 811 is one byte above the largest template and 0 is below the smallest, so both ends of the
  // length check are tried.
  FingerPrintData big{buf.data(), 811, 0, 0}, empty{buf.data(), 0, 0, 0}, none{nullptr, 10, 0, 0};
  struct Case {
    const char* what;
    std::function<int()> call;
    int result;
    std::string message;
  } cases[] = {
      {"find 809", [&] { return fp_->find(fp_, 1, 809, buf.data()); }, -1, "len 809 <810  id=1 \n"},
      {"find null", [&] { return fp_->find(fp_, 1, 810, nullptr); }, -1, "len 810 <810  id=1 \n"},
      {"find past capacity", [&] { return fp_->find(fp_, 1001, 810, buf.data()); }, -1, "len 810 <810  id=1001 \n"},
      {"find negative", [&] { return fp_->find(fp_, -1, 810, buf.data()); }, -1, "len 810 <810  id=-1 \n"},
      {"getChar 809", [&] { return fp_->getChar(fp_, 809, buf.data()); }, -2, "len 809 <810 \n"},
      {"remove past capacity", [&] { return fp_->remove(fp_, 1001); }, -1,
       " ID number [1001] is bigger than capacity [1000] failed !\n"},
      {"remove negative", [&] { return fp_->remove(fp_, -1); }, -1,
       " ID number [-1] is bigger than capacity [1000] failed !\n"},
      {"insertData 811", [&] { return fp_->insertData(fp_, &big); }, -1, "data->length[811] >maxchar_sz[810] err!\n"},
      {"insertData 0", [&] { return fp_->insertData(fp_, &empty); }, -1, "data->length[0] >maxchar_sz[810] err!\n"},
      {"insertData null", [&] { return fp_->insertData(fp_, &none); }, -1, ""},
      {"image small", [&] { return fp_->getFingerImage(fp_, buf.data(), 1000); }, -1,
       "BRxAlg_getFingerImage fail! please check data.\n"},
      {"image none", [&] { std::vector<uint8_t> img(FINGERPRINT_IMAGE_SIZE); return fp_->getFingerImage(fp_, img.data(), FINGERPRINT_IMAGE_SIZE); }, -1,
       "BRxAlg_getFingerImage fail!\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Output o = capture([&] { EXPECT_EQ(c.call(), c.result); });
    if (!c.message.empty()) {
      // The escape sequence closes the printed line, so the message has to be the end of that line
      // and not just part of it.
      EXPECT_TRUE(contains(o.out, c.message + "\033[m")) << o.out;
    }
    // An argument is refused before any command is sent. Later calls in this table depend on that
    // too, since the records are not cleared between cases.
    EXPECT_TRUE(module_->commands().empty());
  }
  // An index equal to the capacity goes to the module.
  capture([&] { EXPECT_EQ(fp_->find(fp_, 1000, 810, buf.data()), -1); });
  // Here the -1 comes from the module, as the recorded command shows; only an index above 1000 is
  // stopped earlier.
  EXPECT_EQ(module_->commands(), std::vector<uint16_t>{835});
}

// Each command that fails ends its operation with its lines.
TEST_F(UsbFingerOps, FailedCommandsEndTheirOperations) {
  // The finger stays on for all the cases, so the sensor commands succeed up to the one with the
  // fault.
  module_->place(3);
  std::vector<uint8_t> buf(810), image(FINGERPRINT_IMAGE_SIZE);
  // The buffer length steers read: with 810 bytes it skips the image and sends 803, 805, 808,
  // while the full image size makes it fetch the image with 804 before the template.
  FingerPrintData d{buf.data(), 810, 0, 0}, with_image{image.data(), FINGERPRINT_IMAGE_SIZE, 0, 0};
  struct Case {
    const char* what;
    uint16_t command;
    F fault;
    std::function<int()> call;
    // Three cases expect 0: collect goes on without its image, damaged image parts are not
    // noticed, and getDevinfo still answers when the table cannot be read again.
    int result;
    std::vector<std::string> messages;
    // The list usually ends with the command that failed, which shows that nothing was sent after
    // it. The lost image in collect is the exception: 805 still follows 804.
    std::vector<uint16_t> sent;
  } cases[] = {
      {"merge", 822, F::Status, [&] { return fp_->compose(fp_); }, -1,
       {"MERGE_CHAR error rtCode=[0x1]\n", "BRxAlg_compose failed!!! \n"}, {822}},
      {"free index", 836, F::Status, [&] { return fp_->insert(fp_, &d); }, -1,
       {"GET_FIRSTVALID_ADD error rtCode=[0x1]"}, {836}},
      {"free index for a write", 836, F::Status, [&] { return fp_->insertData(fp_, &d); }, -1,
       {"GET_FIRSTVALID_ADD err!\n", "BRxAlg_insertData failed!!! \n"}, {836}},
      {"write", 834, F::Status, [&] { return fp_->insertData(fp_, &d); }, -1,
       {"STORE_CHAR_DIRECT error rtCode=[0x1] \n", "BRxAlg_insertData failed!!! \n"}, {836, 834}},
      {"write lost", 834, F::BadCrc, [&] { return fp_->insertData(fp_, &d); }, -1,
       {"STORE_CHAR falied ret=-1\n", "BRxAlg_insertData failed!!! \n"}, {836, 834}},
      {"store", 807, F::Status, [&] { return fp_->insert(fp_, &d); }, -1, {"STORE_CHAR error rtCode=[0x1] \n"},
       {836, 807}},
      {"delete", 809, F::Status, [&] { return fp_->remove(fp_, 4); }, -1,
       {"DELETE_CHAR error rtCode=[0x1] \n", "remove id 4 failed !\n"}, {809}},
      {"delete all", 810, F::Status, [&] { return fp_->removeAll(fp_); }, -1,
       {"DELETE_all_CHAR error rtCode=[0x1]\n", "BRxAlg_removeAll all id failed !\n"}, {810}},
      {"read back", 835, F::Status, [&] { return fp_->find(fp_, 0, 810, buf.data()); }, -1,
       {"READ_CHAR_DIRECT error rtCode=[0x1] \n", "BRxAlg_find failed !!\n"}, {835}},
      {"buffer", 812, F::BadCrc, [&] { return fp_->getChar(fp_, 810, buf.data()); }, -1,
       {"DELETE_all_CHAR falied ret=-1\n", "BRxAlg_getChar failed !!\n"}, {812}},
      {"count", 838, F::Status, [&] { int32_t n; return fp_->getSize(fp_, &n); }, -1, {"SEARCH_CHAR error rtCode=[0x1] \n"},
       {838}},
      {"collect's template", 805, F::Status, [&] { return fp_->collect(fp_, 2); }, -1,
       {"GEN_CHAR error rtCode=[0x1]\n", "GEN_CHAR failed!!! \n"}, {803, 804, 805}},
      {"collect's image", 804, F::Sense, [&] { return fp_->collect(fp_, 2); }, 0,
       {"read img part[0] error \n", "UPLOAD_IMAGE failed!!! \n"}, {803, 804, 805}},
      {"collect's sensor", 803, F::Status, [&] { return fp_->collect(fp_, 1); }, -1,
       {"GET_REDRESS_IMAGE error rtCode=[0x1] \n", "GET_REDRESS_IMAGE result failtd!!! \n"}, {803}},
      {"collect's link", 803, F::Sense, [&] { return fp_->collect(fp_, 1); }, -5,
       {"CMD_GET_REDRESS_IMAGE falied ret=-5\n", "GET_REDRESS_IMAGE result failtd!!! \n"}, {803}},
      {"identify's search", 808, F::Status, [&] { return fp_->read(fp_, &d); }, -1,
       {"SEARCH_CHAR error rtCode=[0x1] \n", "recognized finger falied  \n"}, {803, 805, 808}},
      {"identify's template", 805, F::Status, [&] { return fp_->read(fp_, &d); }, -1,
       {"GEN_CHAR error rtCode=[0x1]\n", "GEN_CHAR failed!!! \n"}, {803, 805}},
      {"identify's image", 804, F::Sense, [&] { return fp_->read(fp_, &with_image); }, -1,
       {"read img part[0] error \n", "UPLOAD_IMAGE failed!!! \n"}, {803, 804}},
      {"image parts carry no checksum", 804, F::BadCrc, [&] { return fp_->isFingerPresent(fp_); }, 0, {}, {803, 804}},
      {"detection's image", 804, F::Sense, [&] { return fp_->isFingerPresent(fp_); }, -1,
       {"read img part[0] error \n", "UPLOAD_IMAGE failed!!! \n"}, {803, 804}},
      {"table again", 817, F::Status, [&] { FingerPrintDevInfo i; return fp_->getDevinfo(fp_, &i); }, 0,
       {"CMD_READ_PAR_TABLE error rtCode=[0x1] \n", "GetDevPTable failed\n"}, {817}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // One answer is spoiled. A status fault carries 1, which comes back in the messages as
    // rtCode=[0x1], and a sense fault carries 5.
    module_->fault_answers(c.fault, 1, c.fault == F::Sense ? 5 : 1, 0x24, c.command);
    module_->clear_commands();
    Output o = capture([&] { EXPECT_EQ(c.call(), c.result); });
    for (const std::string& m : c.messages) EXPECT_TRUE(contains(o.out, m + "\033[m")) << m << "\n" << o.out;
    EXPECT_EQ(module_->commands(), c.sent);
    // Disarms a fault that was not used, so it cannot spill into the next case.
    module_->fault_answers(F::None);
  }
}

// A store refused for a finger stored already, or lost on the way, asks which index holds it.
TEST_F(UsbFingerOps, InsertOfAFingerStoredAlreadyNamesItsIndex) {
  struct Case {
    const char* what;
    F store_fault;
    bool search_fails;
    int id;
    // A silent store is waited for in 14 sleeps of 200 ms, 2800 ms in all, before insert asks
    // which index holds the finger.
    std::vector<int64_t> sleeps;
  } cases[] = {
      {"refused", F::None, false, 4, {}},
      {"refused, search fails", F::None, true, -1, {}},
      {"store timed out", F::Silent, false, 4, std::vector<int64_t>(14, 200)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The finger placed next is the one stored at index 4, so a search after the refused store has
    // to give 4.
    module_->set_templates({{4, sim::FingerprintModule::template_of(3)}});
    module_->place(3);
    capture([&] { ASSERT_EQ(fp_->collect(fp_, 1), 0); });
    // The count of -1 keeps the store silent for the whole wait, where 1 would spoil a single
    // answer.
    if (c.store_fault != F::None) module_->fault_answers(c.store_fault, -1, 0, 0, 807);
    if (c.search_fails) module_->fault_answers(F::Status, 1, 1, 0, 808);
    // The sleeps of the collect above do not belong to the insert being measured.
    clock_.clear_sleeps();
    FingerPrintData d{};
    Output o = capture([&] { EXPECT_EQ(fp_->insert(fp_, &d), -1); });
    module_->fault_answers(F::None);
    EXPECT_EQ(d.id, c.id);
    EXPECT_EQ(contains(o.out, "recognized finger failed  \n"), c.search_fails) << o.out;
    EXPECT_EQ(clock_.sleeps_ms(), c.sleeps);
    // The single template shows that the finger was not stored a second time.
    EXPECT_EQ(module_->templates().size(), 1u);
  }
}

TEST_F(UsbFingerOps, CollectPollsTenTimesForAFinger) {
  Output o = capture([&] { EXPECT_EQ(fp_->collect(fp_, 1), -1); });
  EXPECT_EQ(module_->commands(), std::vector<uint16_t>(10, 803));
  // Each of the ten polls is followed by a sleep, the last one too, so giving up takes 5 seconds.
  EXPECT_EQ(clock_.sleeps_ms(), std::vector<int64_t>(10, 500));
  EXPECT_TRUE(contains(o.out, "GET_REDRESS_IMAGE result failtd!!! \n")) << o.out;
  // An empty sensor is a normal answer while polling, so only the final failure is printed and not
  // one error for each poll.
  EXPECT_FALSE(contains(o.out, "GET_REDRESS_IMAGE error")) << o.out;
  // Finished: nothing to stop.
  o = capture([&] { EXPECT_EQ(fp_->stopOperation(fp_), -1); });
  EXPECT_TRUE(contains(o.out, "current mod=5 ,can not stop it!")) << o.out;
}

TEST_F(UsbFingerOps, StopRefusedWhileNothingWaits) {
  std::vector<uint8_t> t(810, 1);
  FingerPrintData d{t.data(), 810, 0, 0};
  struct Case {
    // The mode the object is left in once the call in the second field has returned; 0 is the mode
    // after open.
    int mode;
    std::function<void()> before;
  } cases[] = {
      {0, [] {}},
      {2, [&] { fp_->compose(fp_); }},
      {3, [&] { fp_->insertData(fp_, &d); }},
      {6, [&] { fp_->removeAll(fp_); }},
  };
  for (const Case& c : cases) {
    Output o = capture([&] {
      // The result of the call is ignored on purpose, since only the mode it leaves behind matters
      // here.
      c.before();
      EXPECT_EQ(fp_->stopOperation(fp_), -1);
    });
    EXPECT_TRUE(contains(o.out, "current mod=" + std::to_string(c.mode) + " ,can not stop it!")) << o.out;
  }
}

// The waits for a finger give the lock up between polls: a stop from another thread ends them.
TEST_F(UsbFingerOps, StopEndsTheWaitForAFinger) {
  struct Case {
    const char* what;
    std::function<int()> wait;
    int result;
  } cases[] = {
      {"identify", [&] { FingerPrintData d{}; return fp_->read(fp_, &d); }, -3},
      {"detection", [&] { return fp_->isFingerPresent(fp_); }, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // With automatic advance the waiting thread would run through its polls alone. Stopped, the
    // clock holds it asleep between two of them.
    clock_.set_auto_advance(false);
    // Starts at 1, which neither case expects, so a wait that never stored its result would fail
    // the comparison.
    std::atomic<int> result{1};
    Output o;
    std::thread t([&] { o = capture([&] { result = c.wait(); }); });
    // The stop must come while the thread sleeps between polls, because that is when the lock is
    // free.
    ASSERT_TRUE(clock_.wait_for_sleepers(1));
    EXPECT_EQ(fp_->stopOperation(fp_), 0);
    clock_.set_auto_advance(true);
    // Ends the 50 ms sleep the thread is in. Automatic advance is already on, so a further sleep
    // could not hang the join.
    clock_.advance_ms(50);
    t.join();
    EXPECT_EQ(result, c.result);
    EXPECT_TRUE(contains(o.out, "BRxAlg_read :finger module had entried other mode [7]\n")) << o.out;
    // One poll only: after waking, the wait sees the changed mode before it asks the sensor again.
    EXPECT_EQ(module_->commands(), std::vector<uint16_t>{803});
    EXPECT_EQ(clock_.sleeps_ms(), std::vector<int64_t>{50});
    module_->clear_commands();
    clock_.clear_sleeps();
  }
}

TEST_F(UsbFingerOps, DetectionHandsTheImageToIdentifyAndOutOnce) {
  module_->set_templates({{5, sim::FingerprintModule::template_of(9)}});
  module_->place(9);
  capture([&] { EXPECT_EQ(fp_->isFingerPresent(fp_), 0); });
  // With the finger gone, the read below can succeed only from the image that the detection kept.
  module_->lift();
  module_->clear_commands();
  FingerPrintData d{};
  capture([&] { EXPECT_EQ(fp_->read(fp_, &d), 0); });
  EXPECT_EQ(d.id, 5);
  EXPECT_EQ(module_->commands(), (std::vector<uint16_t>{805, 808}));  // no new image

  // The buffer is ten bytes longer than an image and filled with 0xCC, to show what happens to the
  // part behind the image.
  std::vector<uint8_t> img(FINGERPRINT_IMAGE_SIZE + 10, 0xCC);
  EXPECT_EQ(fp_->getFingerImage(fp_, img.data(), static_cast<int32_t>(img.size())), 0);
  std::vector<uint8_t> want = sim::UsbFingerDevice::image_of(sim::FingerprintModule::template_of(9));
  // Expects zeros in the ten extra bytes, so getFingerImage has to clear the rest of the buffer as
  // well.
  want.resize(img.size(), 0);
  EXPECT_EQ(img, want);
  // The first call used the image up, so the second has nothing to give.
  capture([&] { EXPECT_EQ(fp_->getFingerImage(fp_, img.data(), static_cast<int32_t>(img.size())), -1); });
}

// A module that fails while a finger is awaited is power-cycled.
TEST_F(UsbFingerOps, FailingSensorIsPowerCycled) {
  struct Case {
    const char* what;
    bool comes_back;
    std::function<int()> wait;
    // Identify tells the two outcomes apart, -1 when the module came back and -4 when it stayed
    // away; detection returns -1 for both.
    int result;
  } cases[] = {
      {"identify", true, [&] { FingerPrintData d{}; return fp_->read(fp_, &d); }, -1},
      {"detection", true, [&] { return fp_->isFingerPresent(fp_); }, -1},
      {"identify, gone", false, [&] { FingerPrintData d{}; return fp_->read(fp_, &d); }, -4},
      // The module stays away: the next wait finds no descriptor and power-cycles again.
      {"detection, gone", false, [&] { return fp_->isFingerPresent(fp_); }, -1},
  };
  int cycles = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    module_->fault_answers(F::Sense, 1, 4, 0x44, 803);  // hardware error
    // Refused opens keep the module from being reopened after its power cycle.
    if (!c.comes_back) module_->refuse_open(ENODEV);
    clock_.clear_sleeps();
    Output o = capture([&] { EXPECT_EQ(c.wait(), c.result); });
    // The module's counter runs on across the cases, so each must add exactly one cycle.
    EXPECT_EQ(module_->power_cycles(), ++cycles);
    EXPECT_EQ(clock_.sleeps_ms().at(0), 500);
    EXPECT_EQ(contains(o.out, "usb controller reset  failed!!! \n"), !c.comes_back) << o.out;
    // The last case finds no descriptor, so its fault may still be armed at this point.
    module_->fault_answers(F::None);
  }
  module_->refuse_open(0);
}

}  // namespace
}  // namespace quern::test

namespace quern::test {
namespace {

// Writes n bytes from position at as two-digit hex with single spaces, the form the board's
// transcript uses: 0x5a, 0x57 becomes "5a 57". The caller must keep at + n within the vector, as
// nothing here checks it.
std::string hex_run(const std::vector<uint8_t>& b, size_t at, size_t n) {
  std::string s;
  // Room for the space, two digits and the terminator.
  char x[4];
  for (size_t i = at; i < at + n; ++i) {
    std::snprintf(x, sizeof x, i > at ? " %02x" : "%02x", b[i]);
    s += x;
  }
  return s;
}

// Templates and images cross the transcript and the library's output masked.
TEST_F(UsbFingerOps, NoTemplateOrImageBytesInTheTranscriptOrTheOutput) {
  std::string transcript;
  std::mutex mu;
  board_->set_transcript([&](const std::string& line) {
    // Lines may arrive from another thread than the test's, so appending takes the mutex.
    std::lock_guard<std::mutex> g(mu);
    transcript += line + "\n";
  });
  std::vector<uint8_t> t(810);
  // Gives neighbouring bytes different values, 0x5a, 0x57 and so on. A constant template would
  // make runs that could turn up in unrelated lines.
  for (size_t i = 0; i < t.size(); ++i) t[i] = static_cast<uint8_t>(0x5A ^ (i * 13));
  std::vector<uint8_t> image(FINGERPRINT_IMAGE_SIZE), back(810), buffer(810);
  // Sends templates both ways and fetches an image, so each kind of data has had its chance to be
  // printed before the search below.
  Output o = capture([&] {
    FingerPrintData d{t.data(), 810, 0, 0};
    EXPECT_EQ(fp_->insertData(fp_, &d), 0);
    EXPECT_EQ(fp_->find(fp_, d.id, 810, back.data()), 810);
    module_->place(4);
    FingerPrintData r{image.data(), FINGERPRINT_IMAGE_SIZE, 0, 0};
    EXPECT_EQ(fp_->collect(fp_, 1), 0);
    EXPECT_EQ(fp_->getChar(fp_, 810, buffer.data()), 810);
    EXPECT_EQ(fp_->read(fp_, &r), -1);  // finger 4 is not stored
  });
  EXPECT_EQ(back, t);
  // The template written and read back, then the template and the image of the finger that was
  // placed.
  const std::vector<std::vector<uint8_t>> secrets = {t, sim::FingerprintModule::template_of(4),
                                                     sim::UsbFingerDevice::image_of(sim::FingerprintModule::template_of(4))};
  // Held to the end of the test, so nothing below may make the board write a line: the callback
  // takes the same mutex and would block.
  std::lock_guard<std::mutex> g(mu);
  // Makes sure the transcript did record the write, since an empty one would pass the search below
  // without proving anything.
  ASSERT_TRUE(contains(transcript, "command 834")) << transcript.substr(0, 2000);
  for (const auto& s : secrets) {
    // Samples a run of six bytes every 97 bytes instead of trying each position. An 810-byte
    // template gives nine runs, starting at 0 to 776, and an image is sampled within its first
    // 4096 bytes at most.
    for (size_t at = 0; at + 6 <= std::min<size_t>(s.size(), 4096); at += 97) {
      const std::string run = hex_run(s, at, 6);
      ASSERT_FALSE(contains(transcript, run)) << run;
      ASSERT_FALSE(contains(o.out, run)) << run;
    }
  }
}

}  // namespace
}  // namespace quern::test
