#pragma once
// Model allow-lists: whether a requested model passes an LLM's
// `allowed_models` patterns.
//
// Each pattern is a regular expression in RE2 syntax searched anywhere in
// the model name (anchor it with ^ and $ for a whole-name match); matching
// is case-sensitive unless the pattern starts with (?i). An empty list
// allows every model, the empty name included. A pattern that does not
// compile matches nothing.

#include <string>
#include <string_view>
#include <vector>

#include "platform/regex/regex.h"

namespace pontrel::pkg::modelmatch {

// Compiles the list on every call; for lists checked often, compile once
// with AllowList.
bool Allowed(const std::vector<std::string>& patterns, std::string_view model);

// A pattern list compiled once (when an LLM is loaded) and matched many
// times. Immutable after construction; safe to share between threads.
class AllowList {
 public:
  AllowList() = default;
  explicit AllowList(const std::vector<std::string>& patterns);

  bool Allows(std::string_view model) const;

 private:
  bool allow_all_ = true;
  std::vector<platform::regex::Regex> compiled_;  // the patterns that compiled
};

}  // namespace pontrel::pkg::modelmatch
