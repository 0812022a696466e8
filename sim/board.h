// A virtual board: the root of one product model with its device models served on it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "devices/gpio.h"
#include "devices/watchdog.h"
#include "host.h"
#include "ipc_keys.h"
#include "profiles.h"
#include "pty_device.h"

namespace quern::sim {

// One line of the board's transcript for a request a device served.
std::string describe(const Device& device, const Record& r);

class Board {
 public:
  Board(Profile profile, std::string root);
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // Makes the root's folders and files and serves every device.
  void start();
  void stop();

  const Profile& profile() const { return profile_; }
  const std::string& root() const { return root_; }
  Host& host() { return host_; }
  GpioDevice& gpio() { return *gpio_; }
  ExpanderInputDevice& expander_inputs() { return *expander_in_; }
  ExpanderOutputDevice& expander_outputs() { return *expander_out_; }
  WatchdogDevice& watchdog() { return *watchdog_; }

  // Serves another device model on a node of the root (before or after start()); the transcript
  // covers it too.
  void add_device(const std::string& path, std::shared_ptr<Device> device);
  template <class T>
  std::shared_ptr<T> device(const std::string& path) const {
    return std::dynamic_pointer_cast<T>(host_.device(path));
  }

  // Serves a model that makes its own node (a pty behind a symbolic link); the board attaches it
  // now and again at each start, and detaches it when it stops.
  void add_pty_device(const std::string& path, std::shared_ptr<PtyDevice> device);
  template <class T>
  std::shared_ptr<T> pty_device(const std::string& path) const {
    auto it = ptys_.find(path);
    return it == ptys_.end() ? nullptr : std::dynamic_pointer_cast<T>(it->second);
  }

  // Claims the System V key ftok(node, id) of a served node for this board, making the node again
  // while another running board holds that key (see ipc_keys.h). Returns the key, or -1.
  key_t claim_key(const std::string& path, int id);

  // Receives a line for every request any device serves.
  void set_transcript(std::function<void(const std::string&)> sink);

 private:
  Profile profile_;
  std::string root_;
  KeyClaims keys_;  // given back after every device has gone
  Host host_;
  std::shared_ptr<GpioDevice> gpio_;
  std::shared_ptr<ExpanderInputDevice> expander_in_;
  std::shared_ptr<ExpanderOutputDevice> expander_out_;
  std::shared_ptr<WatchdogDevice> watchdog_;
  std::vector<std::shared_ptr<Device>> devices_;
  std::map<std::string, std::shared_ptr<PtyDevice>> ptys_;
  std::function<void(const std::string&)> transcript_;
};

}  // namespace quern::sim
