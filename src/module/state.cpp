#include "module/state.h"

#include <mutex>
#include <vector>

namespace quern::state {

namespace {

struct Registry {
  std::mutex mu;
  std::vector<Steps> units;
};

// Filled by static initialisers of other units, so made on first use; never destroyed.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

}  // namespace

void on_reset(const Steps& steps) {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.mu);
  r.units.push_back(steps);
}

void reset_all(const std::function<void()>& wake) {
  std::vector<Steps> units;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.mu);
    units = r.units;
  }
  for (const Steps& s : units)
    if (s.stop) s.stop();
  if (wake) wake();
  for (const Steps& s : units)
    if (s.join) s.join();
  for (const Steps& s : units)
    if (s.forget) s.forget();
}

}  // namespace quern::state
