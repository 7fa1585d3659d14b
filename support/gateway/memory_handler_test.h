/*
 * Keeps texts and lists in two separate public maps, so a test can fill them beforehand and
 * inspect them afterwards. The same key may stand in both at once: Exists and DeleteKey consult
 * both maps, GetKey and GetKeys see the texts, and the list operations see the lists. Nothing
 * expires, and among the supported operations only GetKey on a missing text reports an error.
 */
#pragma once
// For tests: a Handler over maps in memory, with the eight operations the
// certificate manager uses and a count of GetKey calls; the others fail.

#include <algorithm>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "support/gateway/handler.h"

namespace pontrel::support::gateway::testing {

class MemoryHandler final : public Handler {
 public:
  std::map<std::string, std::string> keys;
  std::map<std::string, std::vector<std::string>> lists;
  // Lets a test tell whether a value came from the store or from somewhere in front of it.
  int get_key_calls = 0;

  Result<std::string> GetKey(std::string_view key) override {
    // Counted before the lookup, so calls for missing keys are included.
    ++get_key_calls;
    auto it = keys.find(std::string(key));
    // A missing key is an error, which keeps it distinct from a key that holds an empty text.
    if (it == keys.end()) return Fail(platform::base::NotFoundError("key not found"));
    return it->second;
  }
  // The expiry is ignored, and an existing text under the key is overwritten.
  Status SetKey(std::string_view key, std::string_view value, int64_t) override {
    keys[std::string(key)] = std::string(value);
    return {};
  }
  Result<bool> Exists(std::string_view key) override {
    return keys.contains(std::string(key)) || lists.contains(std::string(key));
  }
  Status AppendToSet(std::string_view key, std::string_view value) override {
    // The index operator creates the list on the first append; later entries go to the end, and
    // duplicates are kept.
    lists[std::string(key)].emplace_back(value);
    return {};
  }
  Status RemoveFromList(std::string_view key, std::string_view value) override {
    // Removes every equal entry: from a, b, a, removing a leaves b.
    std::erase(lists[std::string(key)], std::string(value));
    return {};
  }
  Result<bool> DeleteKey(std::string_view key) override {
    // The sum, unlike a logical or, makes both erases run, so a key present in both maps is fully
    // removed. The result is true when at least one map held it.
    return keys.erase(std::string(key)) + lists.erase(std::string(key)) > 0;
  }
  Result<std::vector<std::string>> GetListRange(std::string_view key, int64_t, int64_t) override {
    // Uses find rather than the index operator, so reading a missing list does not create it. The
    // range arguments are ignored and the whole list is returned, which is what 0 to -1 asks for.
    auto it = lists.find(std::string(key));
    if (it == lists.end()) return std::vector<std::string>{};
    return it->second;
  }
  // Only a trailing "*" is used by the manager.
  Result<std::vector<std::string>> GetKeys(std::string_view pattern) override {
    std::vector<std::string> out;
    // The text before the star is the prefix: "raw-*" gives "raw-", and "*" alone gives an empty
    // prefix that matches every text key. Results come out in sorted order, because the map is
    // sorted.
    const std::string_view prefix = pattern.substr(0, pattern.find('*'));
    for (const auto& [k, v] : keys) {
      if (std::string_view(k).starts_with(prefix)) out.push_back(k);
    }
    return out;
  }

  // From here on, the operations do nothing but fail, so a test that reaches one gets an error
  // rather than a made-up result.
  Status AddToSet(std::string_view, std::string_view) override { return No(); }
  Status AddToSortedSet(std::string_view, std::string_view, double) override { return No(); }
  Result<bool> Connect() override { return No(); }
  Status Decrement(std::string_view) override { return No(); }
  Result<bool> DeleteAllKeys() override { return No(); }
  Result<bool> DeleteKeys(const std::vector<std::string>&) override { return No(); }
  Result<bool> DeleteRawKey(std::string_view) override { return No(); }
  Result<bool> DeleteRawKeys(const std::vector<std::string>&) override { return No(); }
  Result<bool> DeleteScanMatch(std::string_view) override { return No(); }
  Result<std::vector<std::string>> GetAndDeleteSet(std::string_view) override { return No(); }
  Result<int64_t> GetExp(std::string_view) override { return No(); }
  Result<std::string> GetKeyPrefix() override { return No(); }
  Result<std::map<std::string, std::string>> GetKeysAndValues() override { return No(); }
  Result<std::map<std::string, std::string>> GetKeysAndValuesWithFilter(std::string_view) override {
    return No();
  }
  Result<std::vector<std::string>> GetMultiKey(const std::vector<std::string>&) override { return No(); }
  Result<std::string> GetRawKey(std::string_view) override { return No(); }
  Result<RollingWindow> GetRollingWindow(std::string_view, int64_t, bool) override { return No(); }
  Result<std::map<std::string, std::string>> GetSet(std::string_view) override { return No(); }
  Result<SortedSetRange> GetSortedSetRange(std::string_view, std::string_view,
                                           std::string_view) override {
    return No();
  }
  Result<int64_t> IncrememntWithExpire(std::string_view, int64_t) override { return No(); }
  Status RemoveFromSet(std::string_view, std::string_view) override { return No(); }
  Status RemoveSortedSetRange(std::string_view, std::string_view, std::string_view) override {
    return No();
  }
  Status SetExp(std::string_view, int64_t) override { return No(); }
  Status SetRawKey(std::string_view, std::string_view, int64_t) override { return No(); }
  Result<RollingWindow> SetRollingWindow(std::string_view, int64_t, std::string_view, bool) override {
    return No();
  }

 private:
  // The bare unexpected value converts to Status and to Result of any type, so one helper serves
  // all these signatures.
  static std::unexpected<Error> No() { return Fail("not used by the certificate manager"); }
};

}  // namespace pontrel::support::gateway::testing
