// System information on the virtual board: the 192-byte record from the identity and the
// fixtures, CPU use across counter wraps, context switches, memory, the ARM clock from the boot
// parameter or the PLL registers, and the number reader.
#include <filesystem>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include <quern/env.h>
#include <quern/sysinfo.h>

#include "control.h"
#include "devices/memory.h"
#include "devices/system_files.h"
#include "devices/uart.h"
#include "platform/net.h"
#include "sys_fixture.h"

namespace quern::test {
namespace {

// Starts from a zeroed record, so a field not named here reads 0 whatever an earlier case left.
// The zero fill also ends the model string, because at most size minus one characters are copied
// over it.
void identity(const char* model, int hd_ver, int dsp = 5, int fvideo = 0) {
  std::memset(&dev_hwinfo, 0, sizeof dev_hwinfo);
  std::strncpy(dev_hwinfo.product_model, model, sizeof dev_hwinfo.product_model - 1);
  dev_hwinfo.hd_ver = static_cast<uint16_t>(hd_ver);
  dev_hwinfo.dsp_chip = static_cast<uint16_t>(dsp);
  dev_hwinfo.fvideo_chip = static_cast<uint16_t>(fvideo);
}

// Lets a test decide whether eth0 has a hardware address: mac_ starts false, so the lookup fails
// with ENODEV until the test sets it. Control lines sent through ctl() change the board's counters
// while the test runs.
class SysInfo : public SysTest {
 protected:
  void SetUp() override {
    SysTest::SetUp();
    clock_.set_auto_advance(true);
    write_file("/proc/net/dev", "Inter-|   Receive\n face |bytes\n    lo: 0 0\n  eth0: 0 0\n");
    // eth0's address, whatever the test machine has.
    platform::set_socket_ioctl_hook([this](int, unsigned long request, void* arg) -> std::optional<int> {
      // Only the hardware address request is answered here. An empty optional declines every other
      // request.
      if (request != SIOCGIFHWADDR) return std::nullopt;
      // mac_ is read at each request, not when the hook is installed, so a test can make the
      // address appear between two calls.
      if (!mac_) {
        errno = ENODEV;
        return -1;
      }
      auto* ifr = static_cast<ifreq*>(arg);
      const unsigned char mac[6] = {0x00, 0x1c, 0x27, 0x01, 0x02, 0x03};
      std::memcpy(ifr->ifr_hwaddr.sa_data, mac, 6);
      return 0;
    });
  }
  void TearDown() override {
    // The hook holds a pointer to this fixture, so it has to be removed before the object is
    // destroyed.
    platform::set_socket_ioctl_hook(nullptr);
    SysTest::TearDown();
  }
  // Each line gets its own Control, while transcript_ lives as long as the fixture. Callers
  // compare the reply with "ok\n", so a mistyped command fails the test instead of leaving the
  // counters unchanged.
  std::string ctl(const std::string& line) {
    sim::Control c(*board_, transcript_);
    return c.execute(line);
  }
  sim::MemoryDevice& mem() { return *board_->device<sim::MemoryDevice>("/dev/mem"); }
  bool mac_ = false;
  sim::Transcript transcript_;
};

// The expected versions fit one plus the high four bits of hd_ver, then the low four bits as
// tenths with a carry. So 0x12 gives 2.20, 0x21 gives 3.10, and 0x0B is eleven tenths on top of 1,
// which gives 2.10.
TEST_F(SysInfo, RecordByModel) {
  struct Case {
    const char* model;
    int hd_ver, dsp;
    const char *chip, *version, *model_out, *device_class;
    // A model_mark of 0xAA means that the library leaves the byte as the caller filled it, and 1
    // means that it writes it. family_mark is written in each case, as 0 or 1.
    uint8_t mcu_count, model_mark, family_mark;
  } cases[] = {
      {"RMU210", 0x12, 5, "dm365", "2.20", "RMU210", "RMU", 0, 0xAA, 1},
      {"GSU725", 0x0B, 6, "dm368", "2.10", "GSU725", "Door", 0, 0xAA, 0},
      {"GSU460C", 0, 8, "unkown", "1.00", "GSU460C", "GSU", 0, 0xAA, 1},
      {"GSU460C", 1, 1, "hi3510", "1.10", "GSU460C", "GSU", 0, 0xAA, 0},
      {"RMU330A", 8, 7, "dm6448", "1.80", "RMU330A", "RMU", 1, 0xAA, 1},
      {"TBC610D", 0x21, 5, "dm365", "3.10", "TBC610D", "PLV", 1, 1, 0},
      {"TAC620A", 0, 5, "dm365", "1.00", "TAC620A", "TAC", 1, 1, 0},
      {"QLM750A", 0, 5, "dm365", "1.00", "WDN760A", "WDN", 2, 0xAA, 0},
      {"GSU900A", 0, 5, "dm365", "1.00", "GSU900A", "GSU", 1, 1, 0},
      {"LXU830A", 1, 5, "dm365", "1.10", "LXU830A", "LXU", 1, 0xAA, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.model << " " << c.hd_ver);
    // The lowest bit of hd_ver doubles as the front video chip number, so both values occur in the
    // table: 0x0B gives 1 and 0x12 gives 0.
    identity(c.model, c.hd_ver, c.dsp, c.hd_ver & 1);
    SystemInfo info;
    // A fill that is not zero separates a field the library sets to 0 from one it never touches.
    std::memset(&info, 0xAA, sizeof info);
    mac_ = true;
    Output o = capture([&] { EXPECT_EQ(getSystemInfo(&info), 0); });
    EXPECT_TRUE(contains(o.out, "[libquern] At the start of getSystemInfo\n")) << o.out;
    EXPECT_STREQ(info.chipName, c.chip);
    EXPECT_STREQ(info.model, c.model_out);
    EXPECT_EQ(std::string(info.hardwareVersion, 4), c.version);
    EXPECT_STREQ(info.deviceClass, c.device_class);
    EXPECT_EQ(info.mcuCount, c.mcu_count);
    EXPECT_EQ(info.modelMark, c.model_mark);
    EXPECT_EQ(info.familyMark, c.family_mark);
    EXPECT_EQ(info.hasFrontVideoChip, c.hd_ver & 1);
    EXPECT_EQ(info.reserved2, 0);
    EXPECT_EQ(info.appAuto, 0);
    // The length of 18 takes in the closing null after the 17 characters, so a missing terminator
    // fails here.
    EXPECT_EQ(std::string(info.serialNumber, 18), std::string("00:1c:27:01:02:03", 18));
    // What the library does not write keeps the caller's bytes.
    EXPECT_EQ(info.reserved0[0], 0xAA);
    EXPECT_EQ(info.reserved1, 0xAA);
    EXPECT_EQ(info.reserved3[35], 0xAA);
    EXPECT_EQ(info.reserved4[1], 0xAA);
    // Only the case with two co-processors may write the second version. In the others the four
    // fill bytes must survive.
    if (c.mcu_count != 2) {
      EXPECT_EQ(info.mcu2Version, 0xAAAAAAAAu);
    }
    // Without a co-processor the first version is still written, as 0, and does not keep the fill.
    if (c.mcu_count == 0) {
      EXPECT_EQ(info.mcuVersion, 0u);
    }
    // The call also publishes the hardware version and the front video chip in process-wide
    // variables, which must follow each new identity.
    EXPECT_EQ(g_mw_hardware_version, c.hd_ver);
    EXPECT_EQ(g_mw_product_fchip, c.hd_ver & 1);
  }
}

// The boot parameter "ID", unless it is eighteen zeros; then eth0's address; else -1. Product
// type 24 reads the kernel's boot parameters.
// The kernel's id of the calling thread: the process id on the main thread, another on each
// other thread.
TEST(ThreadId, IsTheCallingThreadsKernelId) {
  // On Linux the main thread's kernel id equals the process id, so this check relies on the test
  // body running on the main thread.
  EXPECT_EQ(__sys_get_pthread_id(), static_cast<int32_t>(::getpid()));
  int32_t a = 0, a_kernel = 0, b = 0;
  std::thread ta([&] {
    a = __sys_get_pthread_id();
    a_kernel = static_cast<int32_t>(::syscall(SYS_gettid));
  });
  // The first thread has ended before the second starts, so the kernel may hand out the same id
  // again. That is why a and b are compared with the process id and not with each other.
  ta.join();
  std::thread tb([&] { b = __sys_get_pthread_id(); });
  tb.join();
  EXPECT_EQ(a, a_kernel);
  EXPECT_NE(a, static_cast<int32_t>(::getpid()));
  EXPECT_NE(b, static_cast<int32_t>(::getpid()));
  EXPECT_GT(a, 0);
}

TEST_F(SysInfo, SerialNumber) {
  identity("RMU210", 0);
  SystemInfo info{};
  EXPECT_EQ(getSystemInfo(&info), -1);  // no ID, no eth0
  mac_ = true;
  EXPECT_EQ(getSystemInfo(&info), 0);
  EXPECT_STREQ(info.serialNumber, "00:1c:27:01:02:03");
  // Eighteen zeros count as no ID at all, so the address of eth0 is still used.
  ASSERT_EQ(set_armboot_para("ID", "000000000000000000"), 0);
  EXPECT_EQ(getSystemInfo(&info), 0);
  EXPECT_STREQ(info.serialNumber, "00:1c:27:01:02:03");
  // mac_ is still true here, so this shows that a real ID wins over the address.
  ASSERT_EQ(set_armboot_para("ID", "A1B2C3D4E5F6"), 0);
  Output o = capture([&] { EXPECT_EQ(getSystemInfo(&info), 0); });
  EXPECT_STREQ(info.serialNumber, "A1B2C3D4E5F6");
  EXPECT_TRUE(contains(o.out, "[libquern] @@@@ buf = A1B2C3D4E5F6\n")) << o.out;

  auto bootpara = [&](const std::string& text) {
    board_->add_device("/proc/merrow/bootpara", std::make_shared<sim::BootParaDevice>(text));
  };
  g_dvr_hwinfo[0] = 24;
  bootpara("console=ttyS0\n");
  // The fill shows whether the field is written. Without an ID line the call still returns 0 and
  // leaves the old bytes, so the return value alone does not tell the caller that a serial number
  // was found.
  std::memset(info.serialNumber, 0x55, sizeof info.serialNumber);
  o = capture([&] { EXPECT_EQ(getSystemInfo(&info), 0); });
  EXPECT_TRUE(contains(o.out, "string_get_value ID fail!\n")) << o.out;
  EXPECT_EQ(static_cast<uint8_t>(info.serialNumber[0]), 0x55);  // nothing copied
  // Forty digits are cut to 31 characters, which leaves room for the closing null.
  bootpara("console=ttyS0\nID:" + std::string(40, '7') + "\n");
  EXPECT_EQ(getSystemInfo(&info), 0);
  EXPECT_EQ(std::string(info.serialNumber), std::string(31, '7'));
  bootpara("ID:SN-0042\n");
  EXPECT_EQ(getSystemInfo(&info), 0);
  EXPECT_STREQ(info.serialNumber, "SN-0042");
}

// The first call reports the use since boot, then each the interval since the last; the
// counters are 32 bits on the board and wrap; an interval with no tick divides by 1.
TEST_F(SysInfo, CpuUseAcrossAWrap) {
  EXPECT_EQ(__sys_get_cpuusage(), 4);  // 96270 idle of 100000
  // Of these 100 ticks 80 are idle, so the use is 20 percent. The last number adds 7 context
  // switches, which are checked further down.
  EXPECT_EQ(ctl("cpu advance 10 0 10 80 7"), "ok\n");
  EXPECT_EQ(__sys_get_cpuusage(), 20);
  // No tick has passed since the call above: the idle difference is 0 and the total is taken as 1,
  // so the result is 100 and not a division by zero.
  EXPECT_EQ(__sys_get_cpuusage(), 100);
  EXPECT_EQ(ctl("cpu set 4294967000 5 4294966000 4294967200"), "ok\n");
  // The result is dropped because the counters have just jumped. The call only makes the new
  // values the start of the next interval.
  __sys_get_cpuusage();
  // User wraps to 204 and idle to 154, yet the differences taken in 32 bits stay 500 and 250. With
  // 250 system ticks that is 750 busy of 1000, or 75 percent.
  EXPECT_EQ(ctl("cpu advance 500 0 250 250"), "ok\n");  // user, system and idle pass 2^32
  EXPECT_LT(sim::read_proc_stat(host_path("/proc/stat")).idle, 1000u);
  EXPECT_EQ(__sys_get_cpuusage(), 75);
  PerformanceInfo perf{};
  EXPECT_EQ(ctl("cpu advance 1 1 1 97 5"), "ok\n");
  EXPECT_EQ(getPerformanceInfo(&perf), 0);
  EXPECT_EQ(perf.cpuUsage, 3u);
  // Context switches are a running total since boot, unlike the CPU use, so both advances add to
  // the starting count.
  EXPECT_EQ(perf.contextSwitches, 184211u + 7 + 5);

  write_file("/proc/stat", "cpu  12 x\nctxt 9\n");
  Output o = capture([] { EXPECT_EQ(__sys_get_cpuusage(), 0); });
  EXPECT_TRUE(has_error(o.out, "__sys_get_cpuusage", "sscanf  12 x failed\n")) << o.out;
  // A missing file gives 0 for both readings, which a caller can't tell from an idle system.
  std::filesystem::remove(host_path("/proc/stat"));
  EXPECT_EQ(__sys_get_cpuusage(), 0);
  EXPECT_EQ(__sys_get_contextswitch(), 0u);
}

TEST_F(SysInfo, MemoryTotals) {
  MemoryInfo m{};
  EXPECT_EQ(getMemoryInfo(&m), 0);
  EXPECT_EQ(m.total, 119788u);
  EXPECT_EQ(m.free, 41232u);
  // With the total alone the reading fails, so both figures have to be present.
  write_file("/proc/meminfo", "MemTotal:  2048 kB\n");
  EXPECT_EQ(__sys_get_memoryinfo(&m), -1);
  EXPECT_EQ(getMemoryInfo(nullptr), -1);
}

// The rates fit 48 MHz times the multiplier, divided by each divider's low bits plus one. At the
// start that is 48 * 99 / 8 / 1 / 2 = 297. The set top bit in 0x8007 plays no part, since a plain
// 7 gives the same divisor below.
TEST_F(SysInfo, ArmClockFromTheBootParameterOrThePll) {
  Output o = capture([] { EXPECT_EQ(getSystemArmrate(), 297); });
  EXPECT_TRUE(contains(o.out, "read armrate failed\n"));
  EXPECT_TRUE(contains(o.out, "[libquern] Failed to get armrate from boot para, now calculate.\n"));
  EXPECT_TRUE(contains(o.out, "pll1_mult = 0x63, prediv = 0x8007, postdiv = 0x8000, pll_div3 = 0x8001\n")) << o.out;
  EXPECT_TRUE(contains(o.out, "[libquern] armrate = 297000000\n")) << o.out;

  // The multiplier is now 81, so 48 * 81 / 8 / 1 / 2 = 243.
  mem().poke(sim::kPllBase + 0xd10, 0x51);
  mem().poke(sim::kPllBase + 0xd14, 7);
  mem().poke(sim::kPllBase + 0xd28, 0);
  mem().poke(sim::kPllBase + 0xd20, 1);
  EXPECT_EQ(getSystemArmrate(), 243);
  // No pre-divider: past 32 bits on the way.
  mem().poke(sim::kPllBase + 0xd10, 0x63);
  // The product is 48 * 99 = 4752 MHz, above 2^32 Hz, before the last divider of 8 brings it to
  // 594. The sum therefore needs 64 bits.
  mem().poke(sim::kPllBase + 0xd14, 0);
  mem().poke(sim::kPllBase + 0xd20, 7);
  EXPECT_EQ(getSystemArmrate(), 594);

  uint32_t r[4];
  board_->cut("/dev/mem");
  o = capture([&] { EXPECT_EQ(readReg(&r[0], &r[1], &r[2], &r[3]), -1); });
  EXPECT_TRUE(has_error(o.out, "readReg", "open /dev/mem failed\n")) << o.out;
  // Registers that can't be read give a rate of 0, not the -1 of readReg.
  EXPECT_EQ(getSystemArmrate(), 0);
  board_->restore("/dev/mem");

  ASSERT_EQ(set_armboot_para("armrate", "432"), 0);
  o = capture([] { EXPECT_EQ(getSystemArmrate(), 432); });
  // The whole output is compared, which proves that the registers are not consulted once the
  // parameter exists. The parameter is in MHz, whereas the calculated rate is printed in Hz.
  EXPECT_EQ(o.out, "[libquern] armrate = 432\n");
  EXPECT_EQ(readArmrate(), 432);
}

// A map lies inside a declared window of the board, read-write; any other is refused.
TEST_F(SysInfo, MemoryWindows) {
  int32_t fd = -1;
  ASSERT_EQ(DRV_mMapOpen(&fd), 0);
  // A length of 3372 is 0xd2c, which just takes in the four-byte register at 0xd28.
  auto* regs = static_cast<volatile uint32_t*>(DRV_mMap(fd, 0x01C40000, 3372));
  ASSERT_NE(regs, nullptr);
  EXPECT_EQ(regs[0xd10 / 4], 0x63u);
  regs[0x10 / 4] = 0x1234;
  uint32_t v = 0;
  // The value is read back through the device, so the mapping has to share its memory and not be a
  // private copy.
  EXPECT_TRUE(mem().peek(sim::kPllBase + 0x10, v));
  EXPECT_EQ(v, 0x1234u);
  EXPECT_EQ(DRV_mUnMap(const_cast<uint32_t*>(regs), 3372), 0);

  Output o = capture([&] { EXPECT_EQ(DRV_mMap(fd, 0x01C41000, 4096), nullptr); });
  // The failed pointer is all ones, and its printed width depends on whether the test is built for
  // 64 or 32 bits.
  EXPECT_TRUE(contains(o.out, "mmap Fail, 0x1c41000, 4096 , pMemMap = 0xffffffffffffffff\n") ||
              contains(o.out, "mmap Fail, 0x1c41000, 4096 , pMemMap = 0xffffffff\n"))
      << o.out;
  EXPECT_EQ(DRV_mMap(fd, 0x87800000, 0x800001), nullptr);  // one byte past the extra memory
  void* ext = DRV_mMap(fd, 0x87800000, 0x800000);
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(DRV_mUnMap(ext, 0x800000), 0);
  // Address 1 is not on a page boundary, so the kernel refuses to unmap it.
  o = capture([&] { EXPECT_EQ(DRV_mUnMap(reinterpret_cast<void*>(1), 16), -1); });
  EXPECT_TRUE(contains(o.out, "munmap Fail, 0x1, 16 \n")) << o.out;
  EXPECT_EQ(DRV_mMapClose(fd), 0);
  EXPECT_EQ(DRV_mMapClose(-1), 0);
  o = capture([] { EXPECT_EQ(DRV_mMapOpen(nullptr), -1); });
  EXPECT_TRUE(contains(o.out, "ASSERT")) << o.out;
}

TEST_F(SysInfo, StringValue) {
  write_file("/tmp/values", "alpha 17\nbig=4294967297\nnothing here: x\n  mem_start    -5\n");
  struct Case {
    // A key is found as plain text anywhere in a line, even in the middle, as "here:" shows.
    const char* key;
    int32_t result;
    // Values are cut to 32 bits: 4294967297 is 2^32 + 1 and gives 1, and -5 gives 0xFFFFFFFB. Text
    // that is no number gives 0 with success.
    uint32_t value;
  } cases[] = {
      {"alpha", 0, 17}, {"big=", 0, 1}, {"here:", 0, 0}, {"mem_start", 0, 0xFFFFFFFB}, {"gamma", -1, 99},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // A key that is not found must leave this 99 in place.
    uint32_t v = 99;
    EXPECT_EQ(get_string_value("/tmp/values", c.key, &v), c.result);
    EXPECT_EQ(v, c.value);
    // A null value pointer is allowed, which lets a caller just ask whether the key exists.
    EXPECT_EQ(get_string_value("/tmp/values", c.key, nullptr), c.result);
  }
  Output o = capture([] { EXPECT_EQ(get_string_value("/tmp/none", "a", nullptr), -2); });
  EXPECT_TRUE(has_error(o.out, "get_string_value", "open /tmp/none failed\n")) << o.out;
  // A key of 128 characters is refused with a code of its own, distinct from -1 for a missing key
  // and -2 for a missing file.
  o = capture([] { EXPECT_EQ(get_string_value("/tmp/values", std::string(128, 'k').c_str(), nullptr), -22); });
  EXPECT_TRUE(has_error(o.out, "get_string_value", "OSA_strlen=128\n")) << o.out;
}

}  // namespace
}  // namespace quern::test
