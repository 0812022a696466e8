// System V keys of a board's nodes. ftok() keeps the id, 8 bits of the file system's device and
// 16 bits of the inode, so nodes of two roots on one disk can share a key, and two boards would
// then share one System V segment. A board claims the key of each node the library keys IPC on
// with a semaphore set of that key for as long as it runs; a node whose key another running board
// holds is made again under a new inode.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <sys/types.h>

namespace quern::sim {

class KeyClaims {
 public:
  KeyClaims() = default;
  ~KeyClaims() { release(); }
  KeyClaims(const KeyClaims&) = delete;
  KeyClaims& operator=(const KeyClaims&) = delete;

  // Claims ftok(host_path, id), calling remake() for a new inode while another board holds the
  // key. A segment left on the claimed key by a board that ended is removed. Returns the key, or
  // -1 when the file is missing or no free key was found.
  key_t claim(const std::string& host_path, int id, const std::function<void()>& remake);
  // Gives every claimed key back.
  void release();

 private:
  struct Claim {
    int sem;
    std::string path;
  };
  bool take(key_t key, const std::string& host_path);
  std::map<key_t, Claim> held_;
};

}  // namespace quern::sim
