// GSU725's key queue: the System V message queue of key ftok("/tmp/vkey", 1), into which another
// process posts key events, each a type (the input code) and 128 bytes of text whose first word is
// the state. The node is a plain file (the library opens it before taking its key); the board
// claims its key like its other System V keys and removes the queue when it stops.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <sys/types.h>

#include "model.h"

namespace quern::sim {

class KeyQueue final : public Model {
 public:
  static constexpr const char* kPath = "/tmp/vkey";
  static constexpr int kId = 1;
  static constexpr size_t kText = 128;

  KeyQueue();
  ~KeyQueue() override;
  const char* transport() const override { return "file"; }
  void attach(Host& host, const std::string& path) override;
  void detach(Host& host, const std::string& path) override;

  // The key the board claimed for the node; a queue a board that ended left on it goes.
  void set_key(key_t key);
  // Posts {code, state} with `text` bytes of text (128 as the library expects; other sizes for
  // tests); false when the queue cannot be had or the message not sent.
  bool post(uint32_t code, uint32_t state, size_t text = kText);
  // Messages waiting in the queue (-1: no queue).
  long waiting() const;

 protected:
  std::string refuses(const Fault& f) const override;

 private:
  int queue(bool create) const;
  void remove();
  mutable std::mutex mu_;
  key_t key_ = -1;
};

}  // namespace quern::sim
