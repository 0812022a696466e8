/*
 * Fans kernel-style device events out to every open descriptor. Each session gets its own queue at
 * open and loses it at close; a send copies the event into the queues that exist at that moment,
 * and a read takes one event off the front. One mutex guards the queues and the sequence counter.
 */
#include "devices/uevent.h"

#include <cerrno>

namespace quern::sim {

UeventDevice::UeventDevice() : Device("uevent") {}

void UeventDevice::send(const std::string& action, const std::string& devpath,
                        const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string text = action;
  text += '@';
  text += devpath;
  text += '\0';
  auto field = [&](const std::string& k, const std::string& v) {
    text += k;
    text += '=';
    text += v;
    text += '\0';
  };
  field("ACTION", action);
  field("DEVPATH", devpath);
  for (auto& [k, v] : fields) field(k, v);
  uint64_t seq;
  {
    // Locked for the counter alone: send_raw takes the same non-recursive mutex, so still holding
    // it there would deadlock.
    std::lock_guard<std::mutex> g(mu_);
    seq = ++seqnum_;
  }
  field("SEQNUM", std::to_string(seq));
  note(action + "@" + devpath);
  send_raw(std::vector<uint8_t>(text.begin(), text.end()));
}

void UeventDevice::send_raw(const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> g(mu_);
  for (auto& [id, q] : queues_) q.push_back(bytes);
}

size_t UeventDevice::listeners() const {
  std::lock_guard<std::mutex> g(mu_);
  return queues_.size();
}

Result UeventDevice::on_open(Session& s, int) {
  std::lock_guard<std::mutex> g(mu_);
  // Creates the empty queue; events sent before this open are not seen.
  queues_[s.id];
  return Result::ok();
}

Result UeventDevice::on_read(Session& s, std::vector<uint8_t>& buf) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = queues_.find(s.id);
  if (it == queues_.end() || it->second.empty()) return Result::fail(EAGAIN);
  // The event leaves the queue whole even when buf is shorter, so the next read starts with the
  // next event.
  std::vector<uint8_t> ev = std::move(it->second.front());
  it->second.pop_front();
  size_t n = std::min(ev.size(), buf.size());
  std::copy_n(ev.begin(), n, buf.begin());
  return Result::ok(static_cast<int64_t>(n));
}

void UeventDevice::on_close(Session& s) {
  std::lock_guard<std::mutex> g(mu_);
  queues_.erase(s.id);
}

short UeventDevice::on_poll(Session& s, short events) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = queues_.find(s.id);
  return (it != queues_.end() && !it->second.empty()) ? (events & POLLIN) : 0;
}

std::string UeventDevice::explain(const Record& r) const {
  if (r.op != Op::Read) return {};
  if (r.result < 0) return "no event";
  std::string head(r.out.begin(), r.out.end());
  return head.substr(0, head.find('\0'));
}

}  // namespace quern::sim
