// The 3G supply line of every product type, the power cycles of the resets on the manual clock,
// and the USB PHY through "/dev/mem".
#include <vector>

#include "devices/memory.h"
#include "usb_fixture.h"

namespace quern::test {
namespace {

using sim::Op;

struct Write {
  char device;  // 'g' GPIO, 'e' expander
  int line, value;
  // Lets whole vectors of writes be compared with one EXPECT_EQ.
  bool operator==(const Write&) const = default;
};

// Failures then print a write as "g32=1" where the test framework would otherwise dump the bytes
// of the struct.
std::ostream& operator<<(std::ostream& os, const Write& w) {
  return os << w.device << w.line << "=" << w.value;
}

class Supply : public UsbTest {
 protected:
  Supply() : UsbTest("LGC-C06") {}
  // The line writes fn makes, in order.
  std::vector<Write> writes(const std::function<void()>& fn, Output* o = nullptr) {
    // Both logs are emptied first, so writes from the set-up or an earlier call are not counted.
    board_->gpio().clear_records();
    board_->expander_outputs().clear_records();
    Output printed = capture(fn);
    if (o) *o = printed;
    std::vector<Write> out;
    // The GPIO writes are gathered before the expander writes. Order holds within each device, but
    // a sequence that mixes the two devices would not show its true order.
    for (const auto& r : board_->gpio().records(Op::Write)) out.push_back({'g', r.in[0], r.in[1]});
    for (const auto& r : board_->expander_outputs().records(Op::Write)) out.push_back({'e', r.in[0], r.in[1]});
    return out;
  }
};

TEST_F(Supply, EveryProductTypesLine) {
  struct Case {
    std::vector<int> types;
    int hd_ver;
    std::vector<Write> on, off;
  } cases[] = {
      {{1, 2, 3, 4, 5, 9, 26, 28, 31}, 0, {{'e', 6, 1}}, {{'e', 6, 0}}},
      {{20, 21, 23}, 0, {{'e', 6, 0}}, {{'e', 6, 1}}},
      {{6, 7, 8, 11, 13, 14, 15}, 0, {{'g', 32, 1}}, {{'g', 32, 0}}},
      {{25, 27}, 0, {{'g', 32, 0}}, {{'g', 32, 1}}},
      {{30}, 0, {{'g', 37, 1}}, {{'g', 37, 0}}},
      {{12}, 1, {{'g', 26, 0}}, {{'g', 26, 1}}},
      {{12}, 3, {{'g', 26, 1}}, {{'g', 26, 0}}},
      {{12}, 2, {{'g', 26, 1}}, {{'g', 26, 0}}},
  };
  for (const auto& c : cases) {
    for (int type : c.types) {
      // The type is changed under a running board. This works because each power call takes it
      // afresh and leaves it in g_mw_product_type, which is checked below.
      g_dvr_hwinfo[0] = static_cast<uint32_t>(type);
      dev_hwinfo.hd_ver = static_cast<uint16_t>(c.hd_ver);
      EXPECT_EQ(writes([] { EXPECT_EQ(power_on_3g(), 2); }), c.on) << type;
      EXPECT_EQ(writes([] { EXPECT_EQ(power_off_3g(), 2); }), c.off) << type;
      EXPECT_EQ(g_mw_product_type, type);
    }
  }
  g_dvr_hwinfo[0] = 12;
  // 0x13 & 0xf is 3, the version that the message must show.
  dev_hwinfo.hd_ver = 0x13;  // the low four bits count
  Output o = capture([] { power_on_3g(); });
  EXPECT_TRUE(contains(o.out, "[libquern] g_mw_product_type = 12, hd_ver = 3\n"));
}

TEST_F(Supply, ProductsWithoutALineTouchNothing) {
  struct Case {
    std::vector<int> types;
    // Whether the type is reported as unknown. Types 18, 19 and 29 are refused silently, and the
    // comparison below also fails on a message that should not be there.
    bool message;
  } cases[] = {{{18, 19, 29}, false}, {{10, 16, 17, 22, 24, 0, 32, 40}, true}};
  for (const auto& c : cases) {
    for (int type : c.types) {
      g_dvr_hwinfo[0] = static_cast<uint32_t>(type);
      Output o;
      EXPECT_TRUE(writes([] { EXPECT_EQ(power_3g(1), -1); }, &o).empty()) << type;
      EXPECT_EQ(contains(o.err, "power_3g: unkown product type=" + std::to_string(type) + "\n"), c.message) << type;
    }
  }
  // Type 6 does have a line, GPIO 32, so these refusals come from the mode alone.
  g_dvr_hwinfo[0] = 6;
  for (int mode : {0, 3, -1}) EXPECT_TRUE(writes([&] { EXPECT_EQ(power_3g(mode), -1); }).empty()) << mode;
}

// The index does not select a supply: 7 and -1 both reach GPIO 32 through the mult3G calls. The
// multusb calls refuse a negative index before any write.
TEST_F(Supply, MultiDeviceFormsActOnTheOneSupply) {
  EXPECT_TRUE(writes([] { EXPECT_EQ(power_off_multusb(-1), -1); }).empty());
  EXPECT_TRUE(writes([] { EXPECT_EQ(power_on_multusb(-1), -1); }).empty());
  Output o = capture([] { EXPECT_EQ(power_on_multusb(3), 2); });
  EXPECT_TRUE(contains(o.out, "[libquern] inerface index  is 3\n"));
  EXPECT_EQ(writes([] { power_off_mult3G(-1); }), (std::vector<Write>{{'g', 32, 0}}));
  EXPECT_EQ(writes([] { power_on_mult3G(7); }), (std::vector<Write>{{'g', 32, 1}}));
  for (auto fn : {create_3G_device, destroy_3G_device, init_usbif_lib, release_usbif_lib}) EXPECT_EQ(fn(nullptr), 0);
}

// Resets on the legacy products: the pause each kind of module gets.
struct ResetCase {
  const char* model;
  // A negative version takes the board set-up by model alone; otherwise the profile is looked up
  // by model and version.
  int version;
  const char* gadget;  // at the root port; nullptr: nothing there
  bool block;
  // In nanoseconds, because the shortest pause is 100 microseconds and would round to 0 in
  // milliseconds.
  std::vector<int64_t> sleeps_ns;
};

constexpr int64_t kMs = 1'000'000;

class Reset : public UsbTest, public ::testing::WithParamInterface<ResetCase> {
 protected:
  // The test framework sets the parameter before it constructs the fixture, so GetParam can be
  // used here.
  Reset() : UsbTest(GetParam().model, GetParam().version) {}
};

// The pause depends on product, module and call. LGC-S20 waits 2000 ms for modem0 but 800 ms for
// modem-other, and LGC-C06 with modem1 waits 800 ms without blocking and 2000 ms with it. The
// blocking rows show no further polls because the module is back at the first look.
TEST_P(Reset, PausesByProductAndModule) {
  const ResetCase& c = GetParam();
  // "hub" is no gadget to plug: it keeps the devices the board starts with.
  if (c.gadget && c.gadget != std::string("hub")) plug_only(c.gadget);
  if (!c.gadget)
    for (const auto& p : bus().plugged()) bus().unplug(p.position);
  // The module has to be powered and listed before the reset, which picks the pause by what it
  // finds.
  capture([] { power_on_3g(); });
  clock_.set_auto_advance(true);
  clock_.clear_sleeps();
  capture([&] { EXPECT_EQ(c.block ? reset_3g_module_block() : reset_3g_module_no_block(), 0); });
  EXPECT_EQ(clock_.sleeps(), c.sleeps_ns);
  // Whatever line it is, the supply is on again.
  EXPECT_TRUE(bus().powered() || std::string(c.model) == "LGC-C10" || std::string(c.model) == "LGC-R29");
}

// The PHY goes down (100 microseconds), the supply is cycled (800 ms) and the PHY comes up (1 ms).
// The first and last match the pauses of USB_Phy_RegSet for states 0 and 1.
const int64_t kPhy[] = {100'000, 800 * kMs, 1 * kMs};

INSTANTIATE_TEST_SUITE_P(
    Products, Reset,
    ::testing::Values(ResetCase{"LGC-S20", -1, "modem0", false, {2000 * kMs}},
                      ResetCase{"LGC-S20", -1, "modem-other", false, {800 * kMs}},
                      ResetCase{"LGC-S20", -1, nullptr, false, {800 * kMs}},
                      ResetCase{"LGC-R25", -1, "modem5", false, {2000 * kMs}},
                      ResetCase{"LGC-C10", -1, "modem2", false, {2000 * kMs}},
                      ResetCase{"LGC-R29", -1, "modem6", false, {2000 * kMs}},
                      ResetCase{"LGC-C12", 3, "modem3", false, {kPhy[0], kPhy[1], kPhy[2]}},
                      ResetCase{"LGC-C12", 1, "modem3", false, {kPhy[0], kPhy[1], kPhy[2]}},
                      ResetCase{"LGC-R30", -1, "hub", false, {2000 * kMs}},
                      ResetCase{"LGC-C06", -1, "modem1", false, {800 * kMs}},
                      ResetCase{"LGC-C01", -1, "modem4", false, {800 * kMs}},
                      ResetCase{"LGC-S20", -1, "modem-other", true, {800 * kMs}},
                      ResetCase{"LGC-R25", -1, "modem5", true, {2000 * kMs}},
                      ResetCase{"LGC-C06", -1, "modem1", true, {2000 * kMs}},
                      ResetCase{"LGC-C12", 3, "modem3", true, {kPhy[0], kPhy[1], kPhy[2]}},
                      ResetCase{"LGC-R30", -1, "hub", true, {2000 * kMs}}),
    [](const auto& info) {
      // Test names must be unique and hold only letters, digits and underscores. Dropping "LGC-"
      // and adding 1 to the version, so that -1 becomes 0, gives for example
      // "S20_v0_modem_other_block".
      std::string n = std::string(info.param.model).substr(4) + "_v" + std::to_string(info.param.version + 1) + "_" +
                      (info.param.gadget ? info.param.gadget : "none") + (info.param.block ? "_block" : "");
      for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

class BlockingReset : public UsbTest {
 protected:
  BlockingReset() : UsbTest("LGC-S20") {}
};

TEST_F(BlockingReset, WaitsUntilTheModuleIsBack) {
  // The module comes off the port during the pause and is plugged in again three polls later.
  int32_t r = 99;
  capture([&] {
    // Each move of the clock ends one whole sleep, so n counts sleeps: 0 is the 2000 ms pause and
    // 1 to 3 are the 500 ms polls. The modem returns during the third poll and is found when that
    // poll ends.
    run_ticking([&] { r = reset_3g_module_block(); },
                [&](size_t n) {
                  if (n == 0) bus().unplug("1");
                  if (n == 3) bus().plug("1", "modem0");
                });
  });
  EXPECT_EQ(r, 0);
  EXPECT_EQ(clock_.sleeps_ms(), (std::vector<int64_t>{2000, 500, 500, 500}));
  EXPECT_TRUE(bus().powered());
}

// All three forms return 0 after a single 800 ms pause, the same as for an empty port in the table
// above, and do not poll for the module.
TEST_F(BlockingReset, NoBlockResetReturnsWithTheModuleAway) {
  clock_.set_auto_advance(true);
  bus().unplug("1");
  capture([] { EXPECT_EQ(reset_3g_module_no_block(), 0); });
  capture([] { EXPECT_EQ(reset_multusb_module(1), 0); });
  capture([] { EXPECT_EQ(reset_mult3G_module(2), 0); });
  EXPECT_EQ(clock_.sleeps_ms(), (std::vector<int64_t>{800, 800, 800}));
}

class Phy : public UsbTest {
 protected:
  Phy() : UsbTest("LGC-C12") {}
  uint32_t reg() {
    uint32_t v = 0;
    // EXPECT and not ASSERT, since a fatal assertion can't be used in a function that returns a
    // value. A failed peek yields 0.
    EXPECT_TRUE(mem().peek(sim::kPllBase + 0x34, v));
    return v;
  }
  sim::MemoryDevice& mem() { return *board_->device<sim::MemoryDevice>("/dev/mem"); }
};

// State 0 sets bit 0 (0x100 to 0x101) and state 1 clears it, then waits for bit 8. Starting from
// 0x001, bit 8 stays clear, so the call gives up after six waits of 1 ms. State 2 is refused with
// the register unchanged.
TEST_F(Phy, PowerDownAndUpThroughTheSystemModule) {
  clock_.set_auto_advance(true);
  struct Case {
    int32_t state;
    uint32_t before;
    int32_t result;
    uint32_t after;
    std::vector<int64_t> sleeps;
    const char* message;
  } cases[] = {
      {0, 0x100, 0, 0x101, {100'000}, nullptr},
      {1, 0x101, 0, 0x100, {1 * kMs}, nullptr},
      {1, 0x001, -1, 0x000, std::vector<int64_t>(6, 1 * kMs), "USB_PPHY reset timeout\n"},
      {2, 0x100, -1, 0x100, {}, "state must be 0 or 1\n"},
  };
  for (const auto& c : cases) {
    // The register keeps its value between calls, so each row sets its own start.
    mem().poke(sim::kPllBase + 0x34, c.before);
    clock_.clear_sleeps();
    Output o = capture([&] { EXPECT_EQ(USB_Phy_RegSet(0x01C40000, c.state), c.result) << c.state; });
    EXPECT_EQ(reg(), c.after) << c.state;
    EXPECT_EQ(clock_.sleeps(), c.sleeps) << c.state;
    if (c.message) {
      EXPECT_TRUE(has_usb_error(o.out, c.message)) << o.out;
    }
  }
  // One open and one map for all of them.
  EXPECT_EQ(mem().records(Op::Open).size(), 1u);
  // The mapping is kept between calls until it is freed here; the second call finds nothing left
  // to free and returns -1.
  EXPECT_EQ(mem_free_all(), 0);
  EXPECT_EQ(mem_free_all(), -1);
}

TEST_F(Phy, MissingMemoryDeviceFails) {
  board_->cut("/dev/mem");
  Output o = capture([] { EXPECT_EQ(USB_Phy_RegSet(0x01C40000, 1), -1); });
  EXPECT_TRUE(has_usb_error(o.out, "open /dev/mem error\n"));
  // With the device back the open succeeds, so the second failure is that of mapping the other
  // address.
  board_->restore("/dev/mem");
  o = capture([] { EXPECT_EQ(USB_Phy_RegSet(0x00100000, 1), -1); });
  EXPECT_TRUE(has_usb_error(o.out, "mem failed\n"));
}

}  // namespace
}  // namespace quern::test
