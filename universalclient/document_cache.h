#pragma once
// DocumentCache: the parsed OpenAPI documents of the tools, kept per tool ID
// and the time of the tool's last change, so that a tool call or an MCP
// server build does not parse the tool's document again each time.
//
// An entry is used only while the tool's UpdatedAt and the document's bytes
// (compared by length and hash) are those it was parsed from; a changed
// tool is parsed afresh and replaces its entry. A document that does not
// parse is remembered as well, with its error. At most `max_entries` tools
// are kept; past that, entries are dropped in no fixed order.
//
// Safe from any number of threads; a parse runs outside the lock, so two
// callers missing at once may both parse (the later result is kept).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/base/error.h"

namespace pontrel::platform::openapi {
class Document;
}

namespace pontrel::universalclient {

class DocumentCache {
 public:
  explicit DocumentCache(size_t max_entries = 4096) : max_entries_(max_entries) {}

  // The parsed `document` of tool `tool_id` as changed at `updated_at_ns`
  // (any stable number for the change time, such as Unix nanoseconds); the
  // parse error of platform/openapi when it does not parse.
  Result<std::shared_ptr<const platform::openapi::Document>> Get(uint64_t tool_id,
                                                                 int64_t updated_at_ns,
                                                                 std::string_view document);

  // Documents parsed so far (misses), for tests and metrics.
  uint64_t parses() const;

 private:
  struct Entry {
    int64_t updated_at_ns = 0;
    size_t size = 0;
    size_t hash = 0;
    Result<std::shared_ptr<const platform::openapi::Document>> parsed;
  };
  const size_t max_entries_;
  mutable std::mutex mu_;
  std::unordered_map<uint64_t, Entry> entries_;  // guarded by mu_
  uint64_t parses_ = 0;                          // guarded by mu_
};

// The cache of the process, shared by the tool calls and the MCP servers.
DocumentCache& SharedDocumentCache();

}  // namespace pontrel::universalclient
