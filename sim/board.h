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

  // The board's registry: one model on each node of the root, whatever serves it (a socket of
  // the host, a pty). add_device serves the model at once (before or after start()), again at
  // each start, and removes its node when the board stops; the transcript covers it too.
  void add_device(const std::string& path, std::shared_ptr<Model> model);
  std::shared_ptr<Model> node(const std::string& path) const;
  template <class T>
  std::shared_ptr<T> device(const std::string& path) const {
    return std::dynamic_pointer_cast<T>(node(path));
  }
  // Every node's path, in order.
  std::vector<std::string> nodes() const;
  // The node disappears (the device looks missing) / comes back. False for a path without a model.
  bool cut(const std::string& path);
  bool restore(const std::string& path);

  // Claims the System V key ftok(node, id) of a served node for this board, making the node again
  // while another running board holds that key (see ipc_keys.h). Returns the key, or -1.
  key_t claim_key(const std::string& path, int id);

  // Receives a line for every exchange of every model.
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
  struct Node {
    std::shared_ptr<Model> model;
    bool attached = false;
  };
  std::map<std::string, Node> nodes_;
  std::function<void(const std::string&)> transcript_;
};

}  // namespace quern::sim
