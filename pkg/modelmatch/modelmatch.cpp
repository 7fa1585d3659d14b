/*
 * Compiles the patterns of a list once and allows a model as soon as one of them matches.
 */
#include "pkg/modelmatch/modelmatch.h"

namespace pontrel::pkg::modelmatch {

// allow_all_ follows the patterns given, not those compiled: {"gpt-[4"} leaves compiled_ empty and
// still allows nothing.
AllowList::AllowList(const std::vector<std::string>& patterns) : allow_all_(patterns.empty()) {
  compiled_.reserve(patterns.size());
  for (const std::string& p : patterns) {
    if (auto re = platform::regex::Regex::Compile(p)) compiled_.push_back(std::move(*re));
  }
}

bool AllowList::Allows(std::string_view model) const {
  if (allow_all_) return true;
  for (const platform::regex::Regex& re : compiled_) {
    if (re.MatchString(model)) return true;
  }
  return false;
}

bool Allowed(const std::vector<std::string>& patterns, std::string_view model) {
  return AllowList(patterns).Allows(model);
}

}  // namespace pontrel::pkg::modelmatch
