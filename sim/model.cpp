/*
 * Keeps a model's list of injected faults, makes requests wait while a fault holds them, and
 * writes the model's transcript lines. inject() appends to the list and take_fault() searches it
 * from the front, counting down what it uses, so the oldest matching fault goes first. One mutex
 * guards that list together with the heal counter, which a full clearing raises to end the waits
 * in hold(). A second mutex guards the transcript sink, so writing a line does not contend with
 * fault handling.
 */
#include "model.h"

#include <cstdio>
#include <stdexcept>

#include "frames.h"
#include "platform/platform.h"

namespace quern::sim {

namespace {

struct KindName {
  Fault::Kind kind;
  const char* name;
};
constexpr KindName kKinds[] = {
    {Fault::Kind::Fail, "fail"},     {Fault::Kind::Short, "short"},   {Fault::Kind::Silent, "silent"},
    {Fault::Kind::Slow, "slow"},     {Fault::Kind::Damage, "damage"}, {Fault::Kind::Ignore, "ignore"},
};

struct OpName {
  Op op;
  const char* name;
};
// Both ioctl forms share one word. op_name() gives "ioctl" for either, while parse_op() stops at
// the first match and yields IoctlPtr, so the order of these two entries matters.
constexpr OpName kOps[] = {
    {Op::Open, "open"},   {Op::Read, "read"},   {Op::Write, "write"}, {Op::IoctlPtr, "ioctl"},
    {Op::IoctlVal, "ioctl"}, {Op::Lseek, "lseek"}, {Op::Poll, "poll"},   {Op::Mmap, "mmap"},
};

}  // namespace

const char* Fault::name(Kind kind) {
  for (const auto& k : kKinds)
    if (k.kind == kind) return k.name;
  return "?";
}

bool Fault::parse(std::string_view word, Kind& kind) {
  for (const auto& k : kKinds)
    if (word == k.name) {
      kind = k.kind;
      return true;
    }
  return false;
}

std::string Fault::text() const {
  std::string s = std::string(name(kind)) + " " + op_name(op);
  char b[64];
  if (request) {
    std::snprintf(b, sizeof b, " 0x%llx", static_cast<unsigned long long>(*request));
    s += b;
  }
  // snprintf, not string concatenation: GCC 12 misreads the inlined concatenation at -O2.
  if (kind == Kind::Fail) std::snprintf(b, sizeof b, " errno %d", error);
  else if (kind == Kind::Short) std::snprintf(b, sizeof b, " %lu bytes", static_cast<unsigned long>(length));
  else if (kind == Kind::Slow) std::snprintf(b, sizeof b, " %lld ms", static_cast<long long>(delay_ms));
  else b[0] = '\0';
  // b is emptied for kinds without a detail of their own; otherwise a request number left in it
  // would be appended twice.
  s += b;
  if (times < 0) std::snprintf(b, sizeof b, " (until healed)");
  else std::snprintf(b, sizeof b, " (%d more)", times);
  s += b;
  return s;
}

const char* op_name(Op op) {
  for (const auto& o : kOps)
    if (o.op == op) return o.name;
  return "?";
}

bool parse_op(std::string_view word, Op& op) {
  for (const auto& o : kOps)
    if (word == o.name) {
      op = o.op;
      return true;
    }
  return false;
}

Model::Model(std::string name) : name_(std::move(name)) {}
Model::~Model() = default;

std::string Model::bytes_text(std::span<const uint8_t> bytes) const { return hex(bytes); }

void Model::damage(std::vector<uint8_t>& bytes) {
  for (auto& b : bytes) b = static_cast<uint8_t>(~b);
}

void Model::inject(const Fault& f) {
  // Refusal is tested before the count, so an unsupported fault throws even with times 0.
  if (std::string why = refuses(f); !why.empty()) throw std::invalid_argument(why);
  if (f.times == 0) return;
  std::lock_guard<std::mutex> g(fault_mu_);
  faults_.push_back(f);
}

void Model::refuse_open(int error) {
  // The old refusal must go first: it has no count to run out, and take_fault() would keep finding
  // it ahead of the new errno.
  clear_faults(Fault::Kind::Fail, Op::Open);
  if (error) inject(Fault::fail(Op::Open, error, -1));
}

void Model::clear_faults() {
  {
    std::lock_guard<std::mutex> g(fault_mu_);
    faults_.clear();
    ++heals_;
  }
  healed_.notify_all();
  // Runs with fault_mu_ released, so an override may call faults() or take_fault() without
  // deadlocking.
  healed();
}

// Leaves heals_ alone, so requests already waiting in hold() go on waiting.
void Model::clear_faults(Fault::Kind kind, Op op) {
  std::lock_guard<std::mutex> g(fault_mu_);
  std::erase_if(faults_, [&](const Fault& f) { return f.kind == kind && f.op == op; });
}

std::vector<Fault> Model::faults() const {
  std::lock_guard<std::mutex> g(fault_mu_);
  return faults_;
}

std::optional<Fault> Model::take_fault(Fault::Kind kind, Op op, uint64_t request) {
  std::lock_guard<std::mutex> g(fault_mu_);
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if (it->kind != kind || it->op != op || (it->request && *it->request != request)) continue;
    Fault f = *it;
    // A count of 2 drops to 1, then the entry is erased on its second use; a negative count is
    // left as it is. f was copied beforehand because erasing ends the life of *it.
    if (it->times > 0 && --it->times == 0) faults_.erase(it);
    return f;
  }
  return std::nullopt;
}

bool Model::hold(int64_t until_ns, const std::function<bool()>& give_up) {
  // Slices: the board's clock may be a manual one that nobody can wait on.
  const auto slice = std::chrono::milliseconds(until_ns >= 0 ? 1 : 20);
  uint64_t heals;
  {
    std::lock_guard<std::mutex> g(fault_mu_);
    // Remembering the counter lets a clearing end this wait even if new faults are injected before
    // the thread wakes.
    heals = heals_;
  }
  ++held_;
  for (;;) {
    if (until_ns >= 0 && platform::clock().monotonic_ns() >= until_ns) break;
    // Called without fault_mu_, once per slice, so it may take the lock itself.
    if (give_up && give_up()) {
      --held_;
      return false;
    }
    std::unique_lock<std::mutex> lk(fault_mu_);
    if (heals_ != heals || healed_.wait_for(lk, slice, [&] { return heals_ != heals; })) break;
  }
  --held_;
  return true;
}

void Model::set_transcript(std::function<void(const std::string&)> sink) {
  std::lock_guard<std::mutex> g(note_mu_);
  transcript_ = std::move(sink);
}

bool Model::has_transcript() const {
  std::lock_guard<std::mutex> g(note_mu_);
  return static_cast<bool>(transcript_);
}

void Model::transcript_line(const std::string& line) const {
  std::function<void(const std::string&)> sink;
  {
    std::lock_guard<std::mutex> g(note_mu_);
    // The sink is copied and then called unlocked, so it may itself set the transcript or write a
    // line.
    sink = transcript_;
  }
  if (sink) sink(line);
}

void Model::note(const std::string& what) const {
  if (!has_transcript()) return;
  char head[64];
  std::snprintf(head, sizeof head, "%10.3f %-12s ", platform::clock().monotonic_ns() / 1e9, name_.c_str());
  transcript_line(head + what);
}

}  // namespace quern::sim
