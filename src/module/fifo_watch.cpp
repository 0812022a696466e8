#include "module/fifo_watch.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

namespace quern {

namespace {

struct Registry {
  std::mutex mu;
  std::vector<FifoWatch*> watches;
};

// Never destroyed: receive threads may put data while the process exits.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

// The number of watches; a put looks no further while there is none.
std::atomic<int> g_watches{0};

}  // namespace

FifoWatch::FifoWatch(std::initializer_list<fifo*> fifos) : wake_(platform::clock()) {
  size_t n = 0;
  for (fifo* f : fifos)
    if (f && n < fifos_.size()) fifos_[n++] = f;
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.mu);
  r.watches.push_back(this);
  g_watches.fetch_add(1);
}

FifoWatch::~FifoWatch() {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.mu);
  r.watches.erase(std::find(r.watches.begin(), r.watches.end(), this));
  g_watches.fetch_sub(1);
}

void notify_fifo_put(const fifo* f) {
  if (g_watches.load() == 0) return;
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.mu);
  for (FifoWatch* w : r.watches)
    if (std::find(w->fifos_.begin(), w->fifos_.end(), f) != w->fifos_.end()) w->wake_.ring();
}

void ring_fifo_watches() {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.mu);
  for (FifoWatch* w : r.watches) w->wake_.ring();
}

}  // namespace quern
