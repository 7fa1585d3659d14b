#pragma once
// The run's heap bookkeeping: the allocation budget and the list of objects
// made during the run, so their references can be dropped when the run's
// result goes (values may refer to each other in cycles).

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/tengo/value.h"

namespace pontrel::platform::tengo::detail {

// A failure inside a builtin or an operator: ends the run with this text at
// the position of the expression being evaluated.
struct ScriptError {
  std::string msg;
};

class Heap {
 public:
  explicit Heap(int64_t budget_bytes)
      : limit_(budget_bytes), budget_(std::make_shared<Budget>()) {}
  ~Heap() { DropAll(); }

  // Charges an object made during the run to the budget.
  void Adopt(Object& obj, int64_t bytes) {
    obj.budget = budget_;
    obj.charged += bytes;
    budget_->live += bytes;
  }
  // Charges an object's growth; throws ScriptError past the budget.
  void Grow(Object& obj, int64_t bytes) {
    if (!obj.budget) return;  // the host's, not the run's
    obj.charged += bytes;
    obj.budget->live += bytes;
    if (exceeded()) throw ScriptError{"object allocation limit exceeded"};
  }
  // Throws ScriptError when bytes more would pass the budget; charges
  // nothing (the allocation itself is charged when made).
  void Ensure(int64_t bytes) const {
    if (bytes > limit_ - budget_->live) throw ScriptError{"object allocation limit exceeded"};
  }
  // Objects are charged without throwing (host code makes them too), so the
  // evaluator checks this after every step that may allocate.
  bool exceeded() const { return budget_->live > limit_; }
  // Bytes the budget has left (0 once exceeded).
  int64_t left() const { return budget_->live >= limit_ ? 0 : limit_ - budget_->live; }
  void CheckBudget() const {
    if (exceeded()) throw ScriptError{"object allocation limit exceeded"};
  }
  // The run's deadline and stop request, for work inside a builtin that
  // cannot reach the run's CallEnv (the format engine, quoting).
  void SetDeadline(std::chrono::steady_clock::time_point deadline, std::stop_token stop) {
    deadline_ = deadline;
    stop_ = std::move(stop);
  }
  // Throws ScriptError once the deadline has passed or stop was requested.
  void CheckDeadline() const {
    if (stop_.stop_requested()) throw ScriptError{"context canceled"};
    if (std::chrono::steady_clock::now() >= deadline_) throw ScriptError{"context deadline exceeded"};
  }
  void Track(const std::shared_ptr<Object>& obj);
  // Drops every reference between the run's objects. Objects are all held
  // while their contents go, so no destructor chain recurses.
  void DropAll();

 private:
  int64_t limit_;
  std::shared_ptr<Budget> budget_;
  std::chrono::steady_clock::time_point deadline_ = std::chrono::steady_clock::time_point::max();
  std::stop_token stop_;
  std::vector<std::weak_ptr<Object>> objects_;
  size_t compact_at_ = 4096;
};

// The heap of the run executing on this thread, or null outside a run.
Heap*& CurrentHeap();

// Frees values without recursing into nested containers.
void BuryValues(std::vector<Value>& values);

// A copy of the host's value for a run: containers copied (and so owned by
// the run's heap), everything else shared.
Value CopyIn(const Value& v, int depth);

// Size a string of n bytes is charged with.
inline int64_t StringCost(size_t n) {
  return n > (static_cast<size_t>(1) << 60) ? (int64_t{1} << 60) : static_cast<int64_t>(n) + 32;
}
inline constexpr int64_t kValueCost = 32;

}  // namespace pontrel::platform::tengo::detail
