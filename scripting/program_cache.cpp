/*
 * Keeps compiled scripts in a list ordered by use, with an index from source digest to list node;
 * one mutex guards both and the counter. Get serves a hit under the lock, compiles a miss without
 * it, then locks again to store the program.
 */
#include "scripting/program_cache.h"

#include <openssl/evp.h>

namespace pontrel::scripting {

namespace tengo = platform::tengo;

std::string Sha256(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

// With a capacity of 0, Get would evict each program right after storing it, so the least is 1.
ProgramCache::ProgramCache(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}

Result<std::shared_ptr<const tengo::Program>> ProgramCache::Get(
    std::string_view source, const tengo::CompileOptions& options) {
  std::string key = Sha256(source);
  {
    std::lock_guard lock(mu_);
    if (auto it = index_.find(key); it != index_.end()) {
      // Splicing relinks the node without copying it, so the iterator held in the index stays
      // valid.
      lru_.splice(lru_.begin(), lru_, it->second);
      return it->second->second;
    }
  }
  // Compiled outside the lock: a slow compilation must not hold up runs of
  // other filters. Two runs missing at once both compile; the first to
  // finish is kept.
  auto program = tengo::Program::Compile(source, options);
  if (!program) return std::unexpected(std::move(program).error());
  std::lock_guard lock(mu_);
  // Counts a successful compilation even when another run stored the same source first; a failed
  // one has already returned.
  ++compilations_;
  if (auto it = index_.find(key); it != index_.end()) {
    lru_.splice(lru_.begin(), lru_, it->second);
    return it->second->second;
  }
  lru_.emplace_front(key, *program);
  index_.emplace(std::move(key), lru_.begin());
  while (lru_.size() > capacity_) {
    // The index entry goes first, since its key is read from the node that pop_back destroys.
    index_.erase(lru_.back().first);
    lru_.pop_back();
  }
  return *program;
}

uint64_t ProgramCache::compilations() const {
  std::lock_guard lock(mu_);
  return compilations_;
}

size_t ProgramCache::size() const {
  std::lock_guard lock(mu_);
  return lru_.size();
}

}  // namespace pontrel::scripting
