// The board families as the virtual board describes them: profiles, hardware versions, the
// devices served and the inputs at rest, and the analog-input device.
#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <map>
#include <set>

#include "control.h"
#include "devices/adc.h"
#include "devices/door_mcu.h"
#include "devices/video_shm.h"
#include "families/family.h"
#include "fixtures.h"
#include "platform/platform.h"

namespace quern::test {
namespace {

// The HWID's last field: the hardware version.
unsigned hwid_version(const std::string& hwid) { return std::stoul(hwid.substr(hwid.rfind(':') + 1), nullptr, 16); }

// Walks each family's board list and records who owns each (model, version) pair, so a pair listed
// twice, in two families or in one, fails here. The fixed cases after the loop pin down models
// whose versions are split between families, start above 0 or leave gaps.
TEST(Families, EveryBoardIsOneProfileVersionOfOneFamily) {
  std::map<std::pair<std::string, int>, std::string> owner;
  for (const sim::Family* f : sim::families())
    for (const sim::PanelBoard& b : f->boards) {
      // emplace never overwrites: for a duplicate pair fresh is false and at still points to the
      // first owner's entry, which lets the failure message name both families.
      auto [at, fresh] = owner.emplace(std::make_pair(b.model, b.version), f->name);
      EXPECT_TRUE(fresh) << b.model << " " << b.version << " in " << at->second << " and " << f->name;
      ASSERT_NE(sim::find_profile(b.model), nullptr) << b.model;
      std::optional<sim::Profile> p = sim::find_profile(b.model, b.version);
      ASSERT_TRUE(p) << b.model << " " << b.version;
      EXPECT_EQ(p->hw_version, b.version);
      // The version field is read as hexadecimal, so version 12 must stand in the HWID as C; a
      // field written 12 would parse as 18 and fail.
      EXPECT_EQ(hwid_version(p->hwid), static_cast<unsigned>(b.version)) << p->hwid;
      EXPECT_EQ(sim::family_of(b.model, b.version), f);
    }
  // A model's default is its lowest version; a version no family has is no profile.
  EXPECT_EQ(sim::hardware_versions("GSU470B"), (std::vector<int>{0, 1}));
  EXPECT_EQ(sim::find_profile("GSU470B")->hw_version, 0);
  EXPECT_EQ(sim::family_of("GSU470B", 1)->name, "gsu480b");
  EXPECT_EQ(sim::family_of("GSU470B", 0)->name, "gsu4xx");
  EXPECT_EQ(sim::hardware_versions("GSU900A"), (std::vector<int>{0, 1}));
  // The default is the lowest version the model has, which need not be 0.
  EXPECT_EQ(sim::find_profile("GSU310B")->hw_version, 1);
  EXPECT_FALSE(sim::find_profile("GSU470B", 2));
  EXPECT_FALSE(sim::find_profile("NOSUCH", 0));
  // Versions need not be consecutive: this model has 0 and 12 with nothing between, so code must
  // not count up from 0 to the highest.
  EXPECT_EQ(sim::hardware_versions("RMU215"), (std::vector<int>{0, 12}));
  EXPECT_TRUE(sim::find_profile("RMU215", 0));
  EXPECT_EQ(sim::find_profile("RMU215")->hw_version, 0);
}

// Each panel's inputs rest when the board has started (the door stations' when the
// application opens their MCU device): no button down, the expander word idle.
class PanelAtRest : public RootTest, public ::testing::WithParamInterface<std::pair<const char*, int>> {};

// Starts a board for one (model, version) pair and compares its live GPIO levels and device nodes
// with the PanelBoard entry that describes it. The expected values come from that entry, so this
// checks that board and description agree, not that the description is right.
TEST_P(PanelAtRest, ButtonsUpAndTheExpanderIdle) {
  auto [model, version] = GetParam();
  sim::ManualClock clock;
  platform::set_clock(&clock);
  sim::Board board(*sim::find_profile(model, version), root_);
  board.start();
  const sim::PanelBoard* b = sim::panel_of(board);
  ASSERT_NE(b, nullptr);
  // On these boards the expander word is still 0 after start. Opening the MCU node is what sets
  // the resting inputs, and they stay set after the close, so the checks below need no open
  // descriptor. This step must come before them.
  if (b->keypad == sim::Keypad::DoorMcu) {
    EXPECT_EQ(board.gpio().bank2(), 0u);  // not yet
    int fd = platform::open("/dev/mcu_spi", O_RDWR);
    ASSERT_GE(fd, 0);
    platform::close(fd);
  }
  // Buttons are active low: 1 means up.
  for (const sim::PanelLine& l : b->buttons) EXPECT_EQ(board.gpio().level(l.line), 1) << l.name;
  for (auto [line, level] : b->idle_lines) EXPECT_EQ(board.gpio().level(line), level) << line;
  EXPECT_EQ(board.gpio().bank2(), b->expander_idle);
  // Comparing two booleans checks both directions: a described device must have its node, and a
  // device that is not described must have none. The node checks below work the same way.
  EXPECT_EQ(board.node("/dev/pwm_gpio") != nullptr, b->devices.pwm);
  EXPECT_EQ(board.node(sim::AdcDevice::kPath) != nullptr, b->devices.adc);
  EXPECT_EQ(board.node("/dev/mfrc522") != nullptr, b->devices.mfrc522);
  // The video device can exist and still not be ok, so both conditions must hold. The null test
  // comes first because device() may find nothing.
  auto video = board.device<sim::VideoShmDevice>(sim::VideoShmDevice::kPath);
  EXPECT_EQ(video != nullptr && video->ok(), b->devices.video);
  EXPECT_EQ(board.node("/dev/mcu_spi") != nullptr, b->keypad == sim::Keypad::DoorMcu);
  // Checked one way only: with other keypad kinds the test says nothing about this node.
  if (b->keypad == sim::Keypad::Mcu) {
    EXPECT_NE(board.node("/dev/spi_mcu"), nullptr);
  }
  EXPECT_EQ(board.node("/dev/dsp") != nullptr, b->devices.dsp);
  // Unlike buttons, each switch brings its own idle level, so 0 can be a resting state here.
  for (const sim::PanelSwitch& sw : b->switches) EXPECT_EQ(board.gpio().level(sw.line), sw.idle) << sw.name;
  if (auto adc = board.device<sim::AdcDevice>(sim::AdcDevice::kPath)) {
    for (uint8_t v : adc->values()) EXPECT_EQ(v, b->adc_idle);
  }
  board.stop();
  platform::set_clock(nullptr);
}

// Each pair becomes a test of its own, and a model may appear once per version, as RMU215 does
// with 0 and 12. A new pair must name a version that some family has, because the test
// dereferences the result of find_profile unchecked.
INSTANTIATE_TEST_SUITE_P(Boards, PanelAtRest,
                         ::testing::Values(std::make_pair("GSU310A", 0), std::make_pair("GSU310B", 1),
                                           std::make_pair("GSU480B", 0), std::make_pair("GSU470B", 1),
                                           std::make_pair("GSU730D", 0), std::make_pair("BXU810", 0),
                                           std::make_pair("BXU820C", 0), std::make_pair("LXU830A", 0),
                                           std::make_pair("GSU900A", 1), std::make_pair("GSU540", 0),
                                           std::make_pair("RMU210", 0), std::make_pair("RMU660E", 0),
                                           std::make_pair("RMU340D", 0), std::make_pair("RMU330A", 8),
                                           std::make_pair("RMU280", 0), std::make_pair("CSU100A", 0),
                                           std::make_pair("RMU215", 0), std::make_pair("RMU215", 12),
                                           std::make_pair("RMU660D", 0), std::make_pair("RMU270W", 0),
                                           std::make_pair("TBC610D", 0), std::make_pair("QLM750A", 0),
                                           std::make_pair("GSU740D", 0)));

TEST(PanelWords, ButtonsByTheirNamesInTheDescription) {
  sim::ManualClock clock;
  platform::set_clock(&clock);
  struct Case {
    const char* model;
    const char* button;
    int line;
  } cases[] = {{"BXU820C", "call", 37}, {"LXU830A", "reset", 37}, {"GSU730D", "second", 51}, {"GSU310A", "call", 52},
               {"RMU205A", "key2", 66}, {"RMU340D", "call", 72}};
  for (const Case& c : cases) {
    // The model name in the path gives each board a separate root, so files left by one case are
    // not met by the next.
    std::string root = ::testing::TempDir() + "families-" + c.model;
    sim::Board board(*sim::find_profile(c.model), root);
    board.start();
    sim::settle_panel(board);
    sim::Transcript transcript;
    sim::Control control(board, transcript);
    EXPECT_EQ(control.execute(std::string("press ") + c.button), "ok\n") << c.model;
    EXPECT_EQ(board.gpio().level(c.line), 0) << c.model;
    EXPECT_EQ(control.execute(std::string("release ") + c.button), "ok\n") << c.model;
    EXPECT_EQ(board.gpio().level(c.line), 1) << c.model;
    std::string refused = control.execute("press nosuch");
    // rfind with position 0 only matches at the start, so this is a prefix test; the text after
    // the opening parenthesis may differ from model to model.
    EXPECT_EQ(refused.rfind("error: unknown button 'nosuch' (", 0), 0u) << refused;
    board.stop();
  }
  // The clock is a local of this test, so the platform must let go of it before the test returns.
  platform::set_clock(nullptr);
}

// "/dev/dm365_ad" through the seam, as the library reaches it.
class AnalogInputs : public BoardTest {
 protected:
  AnalogInputs() : BoardTest("GSU540") {}
};

// The channel-select ioctl takes a pointer to a 32-bit channel number. Channels 0 to 5 are
// accepted; 6 gives -1 and must not show up in the enabled set.
TEST_F(AnalogInputs, ChannelsReadingsAndANonBlockingEmptyRead) {
  auto adc = board_->device<sim::AdcDevice>(sim::AdcDevice::kPath);
  ASSERT_TRUE(adc);
  int fd = platform::open("/dev/dm365_ad", O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  for (uint32_t ch = 0; ch < 6; ++ch) EXPECT_EQ(platform::ioctl(fd, 0xC0042B00, &ch, sizeof ch), 0);
  uint32_t bad = 6;
  EXPECT_EQ(platform::ioctl(fd, 0xC0042B00, &bad, sizeof bad), -1);
  EXPECT_EQ(adc->enabled(), (std::set<uint32_t>{0, 1, 2, 3, 4, 5}));
  // A read returns one byte per channel in channel order. Only channels 0 and 5 are set, so the
  // four between them still show 0xFF, their resting value on this board.
  adc->set_channel(0, 0);
  adc->set_channel(5, 0x42);
  uint8_t v[6] = {};
  EXPECT_EQ(platform::read(fd, v, sizeof v), 6);
  EXPECT_EQ(std::vector<uint8_t>(v, v + 6), (std::vector<uint8_t>{0, 0xFF, 0xFF, 0xFF, 0xFF, 0x42}));
  // With no reading ready, the O_NONBLOCK descriptor gets -1 and EAGAIN instead of waiting. errno
  // is cleared first so that an older value cannot satisfy the check.
  adc->set_ready(false);
  errno = 0;
  EXPECT_EQ(platform::read(fd, v, sizeof v), -1);
  EXPECT_EQ(errno, EAGAIN);
  adc->set_ready(true);
  // The fault applies to one read: that one stops at 3 bytes and the next gives all 6 again.
  adc->inject(sim::Fault::short_io(sim::Op::Read, 3));
  EXPECT_EQ(platform::read(fd, v, sizeof v), 3);
  EXPECT_EQ(platform::read(fd, v, sizeof v), 6);
  platform::close(fd);
}

}  // namespace
}  // namespace quern::test
