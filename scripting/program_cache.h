#pragma once
// ProgramCache keeps compiled filter scripts by the SHA-256 digest of their
// source, so that a filter is compiled once and then only run. A compiled
// program holds no state of its own (every run gets fresh globals and
// freshly bound modules), so sharing one between runs is not observable.
//
// The cache is bounded: past `capacity` entries the least recently used one
// is dropped. Compilation failures are not kept; a broken script is compiled
// again on its next run and fails the same way. Thread-safe.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/base/error.h"
#include "platform/tengo/script.h"

namespace pontrel::scripting {

class ProgramCache {
 public:
  explicit ProgramCache(size_t capacity = 512);

  // The compiled program for the source, compiling it with the options on
  // a miss. Programs compiled with different options must use different
  // caches: the key is the source alone.
  Result<std::shared_ptr<const platform::tengo::Program>> Get(
      std::string_view source, const platform::tengo::CompileOptions& options);

  // How many times Get compiled a source; for tests and metrics.
  uint64_t compilations() const;
  size_t size() const;

 private:
  using Entry = std::pair<std::string, std::shared_ptr<const platform::tengo::Program>>;
  size_t capacity_;
  mutable std::mutex mu_;
  std::list<Entry> lru_;  // most recently used first
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
  uint64_t compilations_ = 0;
};

// The 32 raw bytes of the SHA-256 digest of the data.
std::string Sha256(std::string_view data);

}  // namespace pontrel::scripting
