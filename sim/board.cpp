/*
 * Keeps one registry, nodes_, from a path under the root to the model serving it and whether that
 * model is attached. The constructor seeds it with four built-in devices; start() attaches what is
 * registered, lets each subsystem add its own through add_device(), and starts the host last.
 * cut() and restore() detach and attach one entry without forgetting its model, so a later start()
 * also brings a cut node back.
 */
#include "board.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "boot_flash.h"
#include "devices/coprocessor.h"
#include "devices/mcu.h"
#include "devices/mcu_upgrade.h"
#include "devices/peripherals.h"
#include "devices/rtc.h"
#include "devices/storage.h"
#include "devices/system_files.h"
#include "devices/touch.h"
#include "devices/uart.h"
#include "devices/usb_wiring.h"
#include "families/family.h"
#include "frames.h"
#include "platform/platform.h"

namespace quern::sim {

// host_ is built from the member root_, as the parameter has been moved from by then; root_ must
// stay declared before host_.
Board::Board(Profile profile, std::string root)
    : profile_(std::move(profile)),
      root_(std::move(root)),
      host_(root_),
      gpio_(std::make_shared<GpioDevice>()),
      expander_in_(std::make_shared<ExpanderInputDevice>()),
      expander_out_(std::make_shared<ExpanderOutputDevice>()),
      watchdog_(std::make_shared<WatchdogDevice>()) {
  nodes_["/dev/misc/gpio"].model = gpio_;
  nodes_["/dev/misc/gio_expd_in"].model = expander_in_;
  nodes_["/dev/misc/gio_expander"].model = expander_out_;
  nodes_["/dev/misc/wdt"].model = watchdog_;
}

Board::~Board() {
  stop();
  remove_env_segment(root_);
  std::error_code ec;
  // The error_code form is used because an exception leaving a destructor would end the program.
  std::filesystem::remove_all(root_ + "/.board/held", ec);
}

// ftok() mixes inode and device numbers with id, so nodes of two boards can give the same key. The
// callback gets another key by making the node again on a new inode.
key_t Board::claim_key(const std::string& path, int id) {
  int n = 0;
  return keys_.claim(root_ + path, id, [&] {
    // The old inode stays linked, so the node made again cannot get it back.
    std::string held = root_ + "/.board/held";
    std::error_code ec;
    std::filesystem::create_directories(held, ec);
    std::string link;
    // A name already taken gives EEXIST and the next number is tried, as 4242-0, then 4242-1 for
    // process 4242. Any other error ends the loop.
    do link = held + "/" + std::to_string(::getpid()) + "-" + std::to_string(n++);
    while (::link((root_ + path).c_str(), link.c_str()) != 0 && errno == EEXIST);
    if (host_.device(path)) {
      host_.restore_node(path);
    } else if (auto it = nodes_.find(path); it != nodes_.end()) {  // a plain file made anew
      it->second.model->detach(host_, path);
      it->second.model->attach(host_, path);
    }
  });
}

void Board::start() {
  ::mkdir(root_.c_str(), 0755);
  for (auto& [path, node] : nodes_) {
    if (node.attached) continue;
    node.model->attach(host_, path);
    node.attached = true;
  }
  // Each subsystem's models and files of the root, for this board's profile.
  add_boot_flash(*this);
  add_system_devices(*this);
  add_storage_devices(*this);
  add_coprocessor(*this);
  add_mcu_devices(*this);
  add_uart_devices(*this);
  add_mcu_firmware(*this);
  add_peripheral_devices(*this);
  add_system_info(*this);
  add_usb_devices(*this);
  serve_panel(*this);
  add_touch_devices(*this);
  host_.start();
}

void Board::add_device(const std::string& path, std::shared_ptr<Model> model) {
  // Set before attaching, so the sink is in place for the first exchange.
  model->set_transcript(transcript_);
  Node& node = nodes_[path];
  // A replaced model gives up the path before its successor attaches there.
  if (node.model && node.attached && node.model != model) node.model->detach(host_, path);
  node.model = std::move(model);
  node.model->attach(host_, path);
  node.attached = true;
}

std::shared_ptr<Model> Board::node(const std::string& path) const {
  auto it = nodes_.find(path);
  return it == nodes_.end() ? nullptr : it->second.model;
}

std::vector<std::string> Board::nodes() const {
  std::vector<std::string> out;
  for (auto& [path, node] : nodes_) out.push_back(path);
  return out;
}

bool Board::cut(const std::string& path) {
  auto it = nodes_.find(path);
  if (it == nodes_.end()) return false;
  it->second.model->detach(host_, path);
  it->second.attached = false;
  return true;
}

bool Board::restore(const std::string& path) {
  auto it = nodes_.find(path);
  if (it == nodes_.end()) return false;
  it->second.model->attach(host_, path);
  it->second.attached = true;
  return true;
}

void Board::stop() {
  for (auto& [path, node] : nodes_) {
    // Nodes that cut() took away are already detached. Clearing the flag lets the destructor call
    // stop() again after an explicit stop, and lets start() attach everything anew.
    if (!node.attached) continue;
    node.model->detach(host_, path);
    node.attached = false;
  }
  host_.stop();
}

void Board::set_transcript(std::function<void(const std::string&)> sink) {
  // Kept for models that add_device() brings later.
  transcript_ = sink;
  for (auto& [path, node] : nodes_) node.model->set_transcript(sink);
}

}  // namespace quern::sim
