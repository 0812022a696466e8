#include "ipc_keys.h"

#include <cerrno>
#include <csignal>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>

namespace quern::sim {

namespace {

// The pid of the last semop on the set: the board that claimed it.
bool holder_ended(int sem) {
  int pid = ::semctl(sem, 0, GETPID);
  return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace

bool KeyClaims::take(key_t key, const std::string& host_path) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    int sem = ::semget(key, 1, IPC_CREAT | IPC_EXCL | 0600);
    if (sem >= 0) {
      sembuf op{0, 1, 0};
      ::semop(sem, &op, 1);
      held_[key] = {sem, host_path};
      return true;
    }
    if (errno != EEXIST) return false;
    int old = ::semget(key, 1, 0);
    if (old < 0 || !holder_ended(old)) return false;
    ::semctl(old, 0, IPC_RMID);  // a board that died without giving it back
  }
  return false;
}

key_t KeyClaims::claim(const std::string& host_path, int id, const std::function<void()>& remake) {
  for (int tries = 0; tries < 64; ++tries) {
    key_t key = ::ftok(host_path.c_str(), id);
    if (key == -1) return -1;
    auto it = held_.find(key);
    if (it != held_.end() && it->second.path == host_path) return key;  // claimed before a restart
    if (it == held_.end() && take(key, host_path)) {
      // No running board held the key: a segment on it is left over from one that ended.
      int seg = ::shmget(key, 0, 0);
      if (seg >= 0) ::shmctl(seg, IPC_RMID, nullptr);
      return key;
    }
    remake();
  }
  return -1;
}

void KeyClaims::release() {
  for (auto& [key, claim] : held_) {
    // The board is off: what the library kept in shared memory on its key goes with it (left
    // behind, every board ever run would hold a segment until the system's limit is reached).
    int seg = ::shmget(key, 0, 0);
    if (seg >= 0) ::shmctl(seg, IPC_RMID, nullptr);
    ::semctl(claim.sem, 0, IPC_RMID);
  }
  held_.clear();
}

}  // namespace quern::sim
