/*
 * Looks up a tool's parsed OpenAPI document and parses it on a miss, with one mutex guarding both
 * the entry map and the parse counter.
 */
#include "universalclient/document_cache.h"

#include <functional>

#include "platform/openapi/document.h"

namespace pontrel::universalclient {

Result<std::shared_ptr<const platform::openapi::Document>> DocumentCache::Get(
    uint64_t tool_id, int64_t updated_at_ns, std::string_view document) {
  // Hashing reads the whole document, so it is done before the lock is taken.
  const size_t hash = std::hash<std::string_view>()(document);
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(tool_id);
    if (it != entries_.end() && it->second.updated_at_ns == updated_at_ns &&
        it->second.size == document.size() && it->second.hash == hash) {
      return it->second.parsed;
    }
  }
  Entry entry{.updated_at_ns = updated_at_ns,
              .size = document.size(),
              .hash = hash,
              .parsed = platform::openapi::Parse(document)};
  // Copied before the entry is moved into the map below.
  Result<std::shared_ptr<const platform::openapi::Document>> out = entry.parsed;
  std::lock_guard lock(mu_);
  ++parses_;
  // Only a new tool ID needs room: with 4096 entries held, a changed document of a held tool
  // replaces its own entry and evicts nothing.
  if (entries_.size() >= max_entries_ && !entries_.contains(tool_id)) {
    entries_.erase(entries_.begin());
  }
  entries_.insert_or_assign(tool_id, std::move(entry));
  return out;
}

uint64_t DocumentCache::parses() const {
  std::lock_guard lock(mu_);
  return parses_;
}

DocumentCache& SharedDocumentCache() {
  static DocumentCache* cache = new DocumentCache();
  return *cache;
}

}  // namespace pontrel::universalclient
