/*
 * Delivers key events through a System V message queue that is looked up by key at each use, so no
 * queue id is kept. set_key supplies the key; until then nothing can be posted or counted. post
 * creates the queue on demand, and detach or destruction removes it.
 */
#include "devices/key_queue.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <unistd.h>
#include <vector>

#include "host.h"

namespace quern::sim {

KeyQueue::KeyQueue() : Model("vkey") {}

KeyQueue::~KeyQueue() { remove(); }

void KeyQueue::attach(Host& host, const std::string& path) {
  int fd = ::open((host.root() + path).c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd >= 0) ::close(fd);
}

void KeyQueue::detach(Host& host, const std::string& path) {
  remove();
  ::unlink((host.root() + path).c_str());
}

void KeyQueue::set_key(key_t key) {
  std::lock_guard<std::mutex> g(mu_);
  key_ = key;
  // Messages left under the new key would be read as fresh events, so that queue goes first.
  if (int id = key_ == -1 ? -1 : ::msgget(key_, 0); id >= 0) ::msgctl(id, IPC_RMID, nullptr);
}

// The caller holds mu_, which guards key_.
int KeyQueue::queue(bool create) const {
  if (key_ == -1) return -1;
  return ::msgget(key_, create ? IPC_CREAT | 0660 : 0);
}

void KeyQueue::remove() {
  std::lock_guard<std::mutex> g(mu_);
  if (int id = queue(false); id >= 0) ::msgctl(id, IPC_RMID, nullptr);
}

bool KeyQueue::post(uint32_t code, uint32_t state, size_t text) {
  std::vector<uint8_t> m(sizeof(long) + text);
  const long type = static_cast<long>(code);
  std::memcpy(m.data(), &type, sizeof type);
  // A text shorter than four bytes carries only part of the state.
  std::memcpy(m.data() + sizeof type, &state, std::min(text, sizeof state));
  int id;
  {
    std::lock_guard<std::mutex> g(mu_);
    id = queue(true);
  }
  if (id < 0 || code == 0) return false;  // System V wants a positive type
  // The size leaves out the leading long; IPC_NOWAIT makes a full queue fail instead of blocking.
  if (::msgsnd(id, m.data(), text, IPC_NOWAIT) != 0) return false;
  char line[96];
  std::snprintf(line, sizeof line, "posted code 0x%x state %u (%zu bytes)", code, state, text);
  note(line);
  return true;
}

long KeyQueue::waiting() const {
  std::lock_guard<std::mutex> g(mu_);
  int id = queue(false);
  msqid_ds ds{};
  if (id < 0 || ::msgctl(id, IPC_STAT, &ds) != 0) return -1;
  return static_cast<long>(ds.msg_qnum);
}

std::string KeyQueue::refuses(const Fault&) const { return "a message queue takes no faults"; }

}  // namespace quern::sim
