// Front-panel mechanisms that several board families use in the same form: the PWM request,
// button edge detection, the blink record, the backlight latch pulse, and the threads a family
// keeps for the life of the process.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>

#include <quern/faceboard.h>

namespace quern::faceboard {

// ---- PWM "/dev/pwm_gpio" -----------------------------------------------------------------------

inline constexpr const char* kPwmDevice = "/dev/pwm_gpio";
inline constexpr unsigned long kPwmRequest = 0xC0041801;

enum PwmChannel : uint32_t { kPwmCallLed = 0, kPwmInfrared = 1, kPwmBacklight = 3 };
inline constexpr uint32_t kPwmPeriodCallLed = 480;
inline constexpr uint32_t kPwmPeriodInfrared = 631;
inline constexpr uint32_t kPwmPeriodBacklight = 480;

// duty = period * percent / 100; false for a percent above 100.
bool pwm_duty(uint32_t period, uint32_t percent, uint32_t* duty);
// The device opened read-write, or -1.
int pwm_open();
// Issues the request on an open device; callers ignore its result.
int pwm_request(int fd, uint32_t channel, uint32_t period, uint32_t duty);

enum class PwmLevel { Set, Refused, NoDevice };
// What the backlight writers do: a percent above 100 is refused before the device is touched;
// otherwise open, request, close.
PwmLevel pwm_set_level(uint32_t channel, uint32_t period, uint32_t percent);

// The PWM display backlight of the door stations (GSU310 variant 1, GSU740D): a percent above 100
// gives INFO "set bcaklight error" and -1, a missing device INFO "Open /dev/pwm error" and -1;
// otherwise channel 3 takes the level and the latch switches when it turns on or off. 0.
int32_t pwm_backlight(uint32_t percent);

// ---- Buttons on GPIO lines (active low) -------------------------------------------------------

// 1 when the line reads 0; 0 for 1, above 1, or a failed read.
inline uint32_t button_state(int32_t level) { return level == 0 ? 1u : 0u; }
// True when the state of a line reading differs from `last`; then `last` and *state take it.
bool button_changed(uint32_t& last, int32_t level, uint32_t* state);

// Debounced button: the line read up to three times 20 ms apart; no event as soon as a reading
// gives the remembered state (or a read fails), else the third reading's state is remembered and
// reported.
bool button_debounced(int line, uint32_t& last, uint32_t* state);

// A push-button on a GPIO line with the state last reported.
struct GpioButton {
  int line;
  uint32_t code;
  uint32_t last;
};
// The first button whose state changed, into `input`; a failed read is no reading.
bool take_button_change(std::span<GpioButton> buttons, FaceBoardInput* input);

// The call button (line 37, 0xE9), the second button (line 51, 0x83) and the light level of
// get_brightness_bx, every 50 ms until one has news (GSU730D, GSU740D; each keeps its own).
// Buttons print "[libquern] key code: %x, key state: %x\n\n". -1 for a bad object, no GPIO
// object, or a state reset.
class DoorButtons {
 public:
  int32_t read(FaceBoard* thiz, FaceBoardInput* input);
  void forget();

 private:
  GpioButton buttons_[2] = {{37, FB_IN_CALL_BUTTON, 0}, {51, FB_IN_SECOND_BUTTON, 0}};
};

// ---- Blink record -----------------------------------------------------------------------------

// The whole FaceBoardOutput of a blinking output's last write, read by its blink thread every
// pass without a lock (each field on its own; a pass may see a record being updated).
class BlinkRecord {
 public:
  void store(const FaceBoardOutput& o);
  FaceBoardOutput load() const;
  void clear() { store(FaceBoardOutput{}); }

 private:
  std::atomic<uint32_t> code_{0};
  std::atomic<uint32_t> state_{0};
  std::atomic<int16_t> on_{0};
  std::atomic<int16_t> off_{0};
};

// One pass of a blink thread for `code`: when the record holds that code and both cycles are
// at least 1, drive(true), onCycle ms, drive(false), offCycle ms; otherwise steady(state) and
// 100 ms. Returns the record it acted on.
FaceBoardOutput blink_pass(const BlinkRecord& record, uint32_t code,
                           const std::function<void(bool on)>& drive,
                           const std::function<void(uint32_t state)>& steady);

// The call-status LED on a PWM channel, driven from a blink record for the life of the process
// (GSU730D, GSU740D): with the record's code and a state of 0 to 100, blinking alternates the
// duty of that percent for onCycle ms and duty 0 for offCycle ms; steady sets the duty; a state
// above 100 is refused with an error. Prints "<name> create success,pid[..]" first; without the
// PWM device it prints the error and ends.
struct PwmBlink {
  const BlinkRecord* record;
  uint32_t code;
  uint32_t channel;
  uint32_t period;
  const char* name;
};
void pwm_blink_thread(const PwmBlink& blink, const std::atomic<bool>& stop);

// The exported record `blink`: the door stations' last call-status LED request (gsu310, gsu4xx),
// written and read whole under one lock.
void store_call_blink(const FaceBoardOutput& o);
FaceBoardOutput load_call_blink();

// An LED on GPIO lines driven from a blink record while the thread runs (the indoor monitors'
// lines 68 and 73). `states` maps a record state to
// the lines it lights (bit i: lines[i]). Steady (a cycle below 1) with the record's code: state 0
// turns every line off, a state of the table turns its lines on, any other leaves them; 100 ms.
// Blinking with the code and a state of the table: those lines on for onCycle ms, off for
// offCycle ms. Otherwise WARN "blink code is invalid." (another code), "blink state is invalid."
// (state 0) or "blink state is invalid，code=..." (another state), each followed by 50 ms.
// Prints `start` (with the process id) first.
struct BlinkLines {
  uint32_t state;
  uint32_t lines;  // mask over GpioBlink::lines
};
struct GpioBlink {
  const BlinkRecord* record;
  uint32_t code;
  std::span<const int> lines;
  std::span<const BlinkLines> states;
  const char* start;  // "...create success,pid[%d]\n"
};
void gpio_blink_thread(const GpioBlink& blink, const std::atomic<bool>& stop);

// ---- Backlight latch (GPIO 66 and 67, both idle high) -----------------------------------------

// Pulses the bistable backlight switch when the level turns non-zero or zero.
void backlight_latch(uint32_t level);

// ---- Threads for the life of the process ------------------------------------------------------

// The body runs until it returns; it should return soon after `stop` turns true.
using ThreadBody = std::function<void(const std::atomic<bool>& stop)>;
// Starts a thread; false when it cannot be started. With `handle`, the thread can be stopped
// and joined by a family's teardown.
using ThreadHandle = uint64_t;
bool start_process_thread(ThreadBody body, ThreadHandle* handle = nullptr);
// Sets the thread's stop flag and joins it; nothing for a handle that is not running.
void stop_process_thread(ThreadHandle handle);

// The GPIO object the family's lines need; ERROR "pg_gpio==NULL\n" when there is none.
bool have_gpio();

inline void set_bit(uint32_t& word, int bit, bool on) {
  if (on)
    word |= 1u << bit;
  else
    word &= ~(1u << bit);
}

// A state reset (module/state.h) ends the waiting operations (read, readAlarm, readCard...) of
// an application that is still blocked in them: while it runs, their loops return -1 at their
// next pass. It also stops and joins the process threads and clears the flags below.
bool waits_aborted();

// After `skip` more starts, the next one fails as if the system had no thread left (tests).
void fail_thread_start_for_tests(int skip = 0);
// Threads started and not yet stopped (tests).
size_t process_threads_for_tests();

// Stops every process thread for a test: sets their stop flags, calls `unblock` (which wakes
// what they block on, such as the virtual board), joins them. Also resets the latch flag.
void stop_process_threads_for_tests(const std::function<void()>& unblock);

}  // namespace quern::faceboard
