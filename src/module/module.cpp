/*
 * Carries the shared life of device objects. alloc_records makes the two records, object_created
 * lists the object as live, and object_add_ref and object_release move its count until the last
 * release unlists it, runs the teardown and frees it. A state reset frees whatever is still
 * listed. The C functions check an object's pointers and read values from text files, such as the
 * stat entries of /proc.
 */
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <vector>

#include <quern/module.h>

#include "module/entry.h"
#include "module/log.h"
#include "module/object.h"
#include "module/state.h"
#include "platform/platform.h"

uint32_t g_obj_created_libsdk = 0;

namespace quern {

namespace {

std::atomic<AllocFailure> g_fail_next_alloc{AllocFailure::None};

struct LiveObject {
  void* obj;
  const ObjectKind* kind;
};
std::mutex g_live_mu;
// Made on first use (objects may be made at load, before this unit's initialisers); never
// destroyed (a release may come during static destruction).
std::vector<LiveObject>& live_objects() {
  static auto* v = new std::vector<LiveObject>;
  return *v;
}

// Finding no entry is fine: object_create also releases an object that object_created could not
// list.
void forget_live(void* obj) {
  std::lock_guard<std::mutex> g(g_live_mu);
  std::erase_if(live_objects(), [obj](const LiveObject& l) { return l.obj == obj; });
}

// Shared last step of release and reset. Only the kind's own bit is cleared: a mark of 6 with bit
// 2 becomes 4.
void free_object(void* obj, const ObjectKind& kind) {
  priv_common* c = common_of(obj);
  if (c && c->fd > 0) platform::close(c->fd);
  std::free(c);
  std::free(obj);
  if (kind.created_mark) *kind.created_mark &= ~kind.created_bit;
}

const state::Registrar kReset{{.forget = [] {
  std::vector<LiveObject> live;
  {
    std::lock_guard<std::mutex> g(g_live_mu);
    // The list is emptied under the lock but worked through without it, so a reset step that takes
    // g_live_mu does not deadlock.
    live.swap(live_objects());
  }
  for (const LiveObject& l : live) {
    if (l.kind->reset) l.kind->reset(l.obj, common_of(l.obj));
    free_object(l.obj, *l.kind);
  }
  g_fail_next_alloc = AllocFailure::None;
}}};

}  // namespace

int32_t object_add_ref(void* thiz) {
  if (verify_para_comm(thiz, 2, "") < 0) return -1;
  priv_common* c = common_of(thiz);
  if (c->ref < 0) return -1;
  ++c->ref;
  return 0;
}

int32_t object_release(void* thiz, const ObjectKind& kind) {
  if (verify_para_comm(thiz, 2, "") < 0) return -1;
  priv_common* c = common_of(thiz);
  if (c->ref < 1) return 0;
  if (--c->ref > 0) return 0;
  // Unlisted before anything is torn down, so a state reset cannot pick up a half-released object.
  forget_live(thiz);
  if (c->fd > 0) platform::close(c->fd);
  // Otherwise free_object would close the same number again, which might by then belong to another
  // open file. The teardown therefore sees -1.
  c->fd = -1;
  if (kind.teardown) kind.teardown(thiz, c);
  free_object(thiz, kind);
  return 0;
}

bool object_created(void* obj, const ObjectKind& kind) {
  {
    std::lock_guard<std::mutex> g(g_live_mu);
    // The list may need memory to grow. On failure the mark is still untouched and the caller
    // undoes the object.
    try {
      live_objects().push_back({obj, &kind});
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  if (kind.created_mark) *kind.created_mark |= kind.created_bit;
  return true;
}

AllocFailure alloc_records(void** obj, size_t obj_size, void** priv, size_t priv_size) {
  // Reading the injected failure also clears it, so it hits a single call.
  AllocFailure fail = g_fail_next_alloc.exchange(AllocFailure::None);
  *priv = nullptr;
  *obj = fail == AllocFailure::Object ? nullptr : std::calloc(1, obj_size);
  if (!*obj) return AllocFailure::Object;
  *priv = fail == AllocFailure::Private ? nullptr : std::calloc(1, priv_size);
  if (!*priv) {
    std::free(*obj);
    *obj = nullptr;
    return AllocFailure::Private;
  }
  return AllocFailure::None;
}

void fail_next_alloc(AllocFailure at) { g_fail_next_alloc = at; }

int open_object_device(const char* path, int flags) {
  int fd = platform::open(path, flags);
  if (fd != 0) return fd;
  // Object code treats only descriptors above 0 as open and would never close 0. The duplicate
  // replaces it, and a failed duplication is returned as the error.
  int moved = platform::dup_above(fd, 1);
  // Kept across the close, which could overwrite the reason the duplication failed.
  int err = errno;
  platform::close(fd);
  errno = err;
  return moved;
}

}  // namespace quern

extern "C" {

// Levels add up: 1 checks the object, 2 also its private record, 3 also that fd is not negative.
// The result, -1 to -3, tells which check failed.
int32_t verify_para_comm(void* thiz, int32_t level, const char* name) noexcept try {
  if (level < 1) return 0;
  if (!name) name = "";
  if (!thiz) {
    QERROR(stderr, "%s: thiz", name);
    return -1;
  }
  if (level < 2) return 0;
  auto* c = quern::common_of(thiz);
  if (!c) {
    QERROR(stderr, "%s: thiz->priv", name);
    return -2;
  }
  if (level < 3) return 0;
  if (c->fd < 0) {
    QERROR(stderr, "%s: priv->common.fd ", name);
    return -3;
  }
  return 0;
} QUERN_CATCH(-1)

int32_t string_get_value(const char* path, const char* key, int32_t sep, char* word,
                         char* line) noexcept try {
  if (!path || !key) return -1;
  size_t key_len = std::strlen(key);
  // A key must fit in one piece of at most 127 characters, or it could never match.
  if (key_len >= 128) {
    QERROR(stderr, "strlen=%d\n", static_cast<int>(key_len));
    return -22;
  }
  FILE* f = quern::platform::fopen(path, "r");
  if (!f) {
    QERROR(stderr, "open %s failed\n", path);
    return -2;
  }
  char piece[128];
  int32_t result = -1;
  while (std::fgets(piece, sizeof piece, f)) {
    char* match = std::strstr(piece, key);
    if (!match) continue;
    char* value = match + key_len;
    // The separator itself is not compared; a key that ends the piece has an empty value.
    if (sep != 0 && *value != '\0') ++value;
    // Copied without a terminator, up to 127 bytes, so the caller zeroes the buffer first, as
    // getpid_info does.
    if (line) std::memcpy(line, value, ::strnlen(value, 128));
    if (word) {
      const char* w = value;
      while (*w == ' ' || *w == '\t' || *w == '\n' || *w == '\r' || *w == '\v' || *w == '\f') ++w;
      size_t n = 0;
      while (w[n] && !std::strchr(" \t\n\r\v\f", w[n])) ++n;
      // An empty value leaves word as it was, though the call still returns 0.
      if (n) {
        std::memcpy(word, w, n);
        word[n] = '\0';
      }
    }
    result = 0;
    break;
  }
  std::fclose(f);
  return result;
} QUERN_CATCH(-1)

int32_t getpid_info(int32_t pid, pid_info* info, int32_t depth) noexcept try {
  if (!info) return -1;
  int32_t next = pid;
  // Climbs from pid towards its ancestors, overwriting info at each step: depth 0 describes pid
  // itself, depth 1 its parent. A failure higher up returns -1 with the last process read still in
  // info.
  for (int32_t step = 0; step <= depth; ++step) {
    char path[32], key[16], line[160] = {0};
    std::snprintf(path, sizeof path, "/proc/%d/stat", next);
    std::snprintf(key, sizeof key, "%d", next);
    // The entry starts with the pid, so using it as key leaves the rest: "123 (sh) S 1 123" gives
    // "(sh) S 1 123", four fields for sscanf.
    if (string_get_value(path, key, ' ', nullptr, line) != 0) return -1;
    char name[32] = {0};
    char state = 0;
    int ppid = 0, pgrp = 0;
    if (std::sscanf(line, "%31s %c %d %d", name, &state, &ppid, &pgrp) != 4) {
      QERROR(stderr, "sscanf");
      return -1;
    }
    std::memcpy(info->name, name, sizeof info->name);
    info->state = state;
    info->ppid = ppid;
    info->pgrp = pgrp;
    // No parent is left to climb to, so a depth beyond the top still succeeds.
    if (ppid == 0) return 0;
    next = ppid;
  }
  return 0;
} QUERN_CATCH(-1)

}  // extern "C"
