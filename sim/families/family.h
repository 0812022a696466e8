// A board family of the virtual board as data: the models (and hardware versions) it serves, each
// one's wiring with the levels its inputs take at rest, the devices the board serves for it and
// the names its control words (press, release, outputs) know. Profiles, the board's start-up and
// the panel commands read these descriptions; a family is one folder under sim/families/.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quern::sim {

class Board;

// A named GPIO line of the panel.
struct PanelLine {
  std::string name;
  int line;
};

// Where the panel's keypad and LEDs are: the door stations' MCU message device, or the
// front-panel MCU's framed link.
enum class Keypad { None, DoorMcu, Mcu };

// A switch of the panel on an input line, and the level it reads at rest.
struct PanelSwitch {
  std::string name;
  int line;
  int idle;
};

struct PanelDevices {
  bool pwm = false;    // "/dev/pwm_gpio"
  bool video = false;  // the video process's shared memory
  bool adc = false;    // "/dev/dm365_ad"
  bool mfrc522 = false;  // the radio-card reader "/dev/mfrc522"
  bool mcu_fingerprint = false;  // the fingerprint module behind the front-panel MCU
  bool dsp = false;              // "/dev/dsp"
  bool touchkey = false;         // "/dev/touchkey"
  bool key_queue = false;        // the System V key queue of "/tmp/vkey"
};

// One model at one hardware version.
struct PanelBoard {
  std::string model;
  int version = 0;  // the HWID's hardware version; its low four bits are the board variant
  Keypad keypad = Keypad::None;
  // The front-panel MCU answers each lock message with its own byte.
  bool answers_locks = false;
  // It answers each LED message with its own bytes.
  bool answers_leds = false;
  PanelDevices devices;
  // What each analog input reads at rest.
  uint8_t adc_idle = 0xFF;
  // Push-buttons: active low, up (1) at rest.
  std::vector<PanelLine> buttons;
  // Switches the board's words set by name (the handset's hook switch).
  std::vector<PanelSwitch> switches;
  // Outputs the `outputs` word shows, by name.
  std::vector<PanelLine> outputs;
  // Other input lines and the levels they read at rest (a receiver, a sensor).
  std::vector<std::pair<int, int>> idle_lines;
  // The expander's input word at rest: no alarm input active, dark.
  uint32_t expander_idle = 0;
};

struct Family {
  std::string name;
  // Each model's boards; a model's lowest hardware version is its default.
  std::vector<PanelBoard> boards;
};

// Registers a family description (a static object of the family's folder).
struct FamilyRegistration {
  explicit FamilyRegistration(const Family& family);
};

// Every registered family, by name.
std::vector<const Family*> families();
// The family and board of a model at a version (-1: its default); null when no family has it.
const Family* family_of(std::string_view model, int version = -1);
const PanelBoard* panel_board(std::string_view model, int version = -1);
// The hardware versions a model can be given, lowest (the default) first; {0} for a model no
// family describes.
std::vector<int> hardware_versions(std::string_view model);

// The board's panel as the description gives it, for the board's profile (null: none).
const PanelBoard* panel_of(const Board& board);
// Puts the panel's inputs at rest now (buttons up, idle lines, the expander word), so that an
// application starting before the MCU link sees no spurious press or alarm.
void settle_panel(Board& board);
// Serves the devices the panel's description names (Board::start calls it).
void serve_panel(Board& board);

}  // namespace quern::sim
