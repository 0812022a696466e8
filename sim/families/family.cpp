/*
 * Collects the board descriptions that families register during static initialisation, finds one
 * by model and hardware version, and applies it to a board. Lookups return pointers into the
 * registered Family objects, so those must outlive every use. For a board whose profile matches no
 * description, settling and serving do nothing.
 */
#include "families/family.h"

#include <algorithm>
#include <memory>
#include <sys/stat.h>

#include "board.h"
#include "profiles.h"
#include "devices/adc.h"
#include "devices/door_mcu.h"
#include "devices/dsp.h"
#include "devices/key_queue.h"
#include "devices/mcu.h"
#include "devices/mfrc522.h"
#include "devices/pwm.h"
#include "devices/touchkey.h"
#include "devices/video_shm.h"

namespace quern::sim {

namespace {

// The vector is built on the first call, so a registration works whatever order the static objects
// of the different source files are constructed in.
std::vector<const Family*>& registry() {
  static std::vector<const Family*> all;
  return all;
}

void set_idle(GpioDevice& gpio, const PanelBoard& b) {
  for (const PanelLine& button : b.buttons) gpio.set_level(button.line, 1);
  for (auto [line, level] : b.idle_lines) gpio.set_level(line, level);
  for (const PanelSwitch& sw : b.switches) gpio.set_level(sw.line, sw.idle);
  gpio.set_bank2(b.expander_idle);
}

}  // namespace

// Keeps the address, not a copy: a temporary Family passed here would leave a dangling pointer.
FamilyRegistration::FamilyRegistration(const Family& family) { registry().push_back(&family); }

// Sorts a copy, because the registration order across source files is not fixed by the language.
std::vector<const Family*> families() {
  std::vector<const Family*> all = registry();
  std::sort(all.begin(), all.end(), [](const Family* a, const Family* b) { return a->name < b->name; });
  return all;
}

const PanelBoard* panel_board(std::string_view model, int version) {
  const PanelBoard* found = nullptr;
  for (const Family* f : registry())
    for (const PanelBoard& b : f->boards) {
      if (b.model != model) continue;
      // An explicit version must match exactly; a negative one picks the lowest. RMU215 has 0 and
      // 12: -1 finds 0, 12 finds 12, and 5 finds null.
      if (version >= 0 ? b.version == version : !found || b.version < found->version) found = &b;
    }
  return found;
}

// Compares board addresses rather than names, since one model may span families: GSU470B version 0
// is in gsu4xx, version 1 in gsu480b.
const Family* family_of(std::string_view model, int version) {
  const PanelBoard* board = panel_board(model, version);
  for (const Family* f : registry())
    for (const PanelBoard& b : f->boards)
      if (&b == board) return f;
  return nullptr;
}

std::vector<int> hardware_versions(std::string_view model) {
  std::vector<int> out;
  for (const Family* f : registry())
    for (const PanelBoard& b : f->boards)
      if (b.model == model) out.push_back(b.version);
  // Sorting comes first because unique drops only neighbouring duplicates.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  if (out.empty()) out = legacy_versions(model);
  if (out.empty()) out.push_back(0);
  return out;
}

const PanelBoard* panel_of(const Board& board) {
  return panel_board(board.profile().model, board.profile().hw_version);
}

void settle_panel(Board& board) {
  if (const PanelBoard* b = panel_of(board)) set_idle(board.gpio(), *b);
}

void serve_panel(Board& board) {
  const PanelBoard* b = panel_of(board);
  if (!b) return;
  GpioDevice* gpio = &board.gpio();
  // When the node already exists, neither branch runs and the idle levels are not set here.
  if (b->keypad == Keypad::DoorMcu && !board.node("/dev/mcu_spi")) {
    // The door stations' inputs take their idle levels when the application first starts the
    // MCU link (until then the GPIO lines are as the GPIO model starts them).
    auto mcu = std::make_shared<DoorMcuDevice>();
    // The callback runs after this function has returned, so it captures plain pointers to the
    // GPIO device and the registered board, and both must still exist then.
    mcu->on_first_open([gpio, b] { set_idle(*gpio, *b); });
    board.add_device("/dev/mcu_spi", mcu);
  } else if (b->keypad != Keypad::DoorMcu) {
    set_idle(*gpio, *b);
  }
  if (auto mcu = board.device<McuDevice>("/dev/spi_mcu")) {
    if (b->answers_locks) mcu->set_echo(7, true);
    if (b->devices.mcu_fingerprint) mcu->fingerprint();
    if (b->answers_leds) mcu->set_echo(11, true);
  }
  if (b->devices.pwm && !board.node("/dev/pwm_gpio")) board.add_device("/dev/pwm_gpio", std::make_shared<PwmDevice>());
  if (b->devices.adc && !board.node(AdcDevice::kPath)) {
    auto adc = std::make_shared<AdcDevice>();
    // The rest level must be the inactive one: RMU280 sets 0 because non-zero is active there,
    // GSU540 keeps 0xFF because 0 is.
    for (size_t ch = 0; ch < AdcDevice::kChannels; ++ch) adc->set_channel(ch, b->adc_idle);
    board.add_device(AdcDevice::kPath, adc);
  }
  if (b->devices.dsp && !board.node(DspDevice::kPath)) board.add_device(DspDevice::kPath, std::make_shared<DspDevice>());
  if (b->devices.touchkey && !board.node(TouchKeyDevice::kPath))
    board.add_device(TouchKeyDevice::kPath, std::make_shared<TouchKeyDevice>());
  if (b->devices.key_queue && !board.node(KeyQueue::kPath)) {
    ::mkdir((board.root() + "/tmp").c_str(), 0755);
    auto queue = std::make_shared<KeyQueue>();
    board.add_device(KeyQueue::kPath, queue);
    queue->set_key(board.claim_key(KeyQueue::kPath, KeyQueue::kId));
  }
  if (b->devices.mfrc522 && !board.node(RadioCardDevice::kPath))
    board.add_device(RadioCardDevice::kPath, std::make_shared<RadioCardDevice>());
  if (b->devices.video && !board.node(VideoShmDevice::kPath)) {
    auto video = std::make_shared<VideoShmDevice>();
    board.add_device(VideoShmDevice::kPath, video);
    board.claim_key(VideoShmDevice::kPath, VideoShmDevice::kId);
    video->create(board.root() + VideoShmDevice::kPath);
  }
}

}  // namespace quern::sim
