#pragma once
// RecordGeneration: a counter of changes to the records a request's
// credential check reads (API tokens, apps and their links, LLMs, tools,
// datasources, filters) and to what the proxy loads from them.
//
// Every service that changes such a record bumps the counter after the
// change is stored. A reader that keeps a view of those records notes the
// counter before it reads them and drops the view once the counter moved,
// so a kept view is never older than the last change made in this process.
// Lock-free; safe from any thread.

#include <atomic>
#include <cstdint>

namespace pontrel::services {

class RecordGeneration {
 public:
  uint64_t Current() const { return value_.load(std::memory_order_acquire); }
  // After the change is stored, never before: a reader that saw the old
  // count must not keep what it read.
  void Bump() { value_.fetch_add(1, std::memory_order_acq_rel); }

 private:
  std::atomic<uint64_t> value_{0};
};

// Bumps the counter, when there is one, as it goes out of scope. One at the
// top of an operation that changes records counts the change whichever way
// the operation ends, and only after its last statement ran.
class ScopedChange {
 public:
  explicit ScopedChange(RecordGeneration* changes) : changes_(changes) {}
  ~ScopedChange() {
    if (changes_ != nullptr) changes_->Bump();
  }
  ScopedChange(const ScopedChange&) = delete;
  ScopedChange& operator=(const ScopedChange&) = delete;

 private:
  RecordGeneration* changes_;
};

}  // namespace pontrel::services
