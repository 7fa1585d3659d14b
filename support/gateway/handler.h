#pragma once
// Handler: the key-value storage interface of the API gateway module
// (Redis-shaped: keys, lists, sets, sorted sets, rolling windows). The
// certificate manager uses eight of its operations, whose meaning is:
//   GetKey      the text stored under a key; an error when there is none
//   SetKey      stores a text (expiry 0: no expiry)
//   Exists      whether a key exists
//   AppendToSet appends an entry to the list at a key
//   RemoveFromList removes an entry from the list at a key
//   DeleteKey   removes a key
//   GetListRange(key, 0, -1)  the whole list at a key
//   GetKeys     the keys matching a pattern in which "*" is any run
// The meaning of the other operations is the implementation's. An
// implementation is expected to guard itself against concurrent calls.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace pontrel::support::gateway {

struct RollingWindow {
  int count = 0;
  std::vector<std::string> values;
};

struct SortedSetRange {
  std::vector<std::string> members;
  std::vector<double> scores;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual Status AddToSet(std::string_view key, std::string_view value) = 0;
  virtual Status AddToSortedSet(std::string_view key, std::string_view value, double score) = 0;
  virtual Status AppendToSet(std::string_view key, std::string_view value) = 0;
  virtual Result<bool> Connect() = 0;
  virtual Status Decrement(std::string_view key) = 0;
  virtual Result<bool> DeleteAllKeys() = 0;
  virtual Result<bool> DeleteKey(std::string_view key) = 0;
  virtual Result<bool> DeleteKeys(const std::vector<std::string>& keys) = 0;
  virtual Result<bool> DeleteRawKey(std::string_view key) = 0;
  virtual Result<bool> DeleteRawKeys(const std::vector<std::string>& keys) = 0;
  virtual Result<bool> DeleteScanMatch(std::string_view pattern) = 0;
  virtual Result<bool> Exists(std::string_view key) = 0;
  virtual Result<std::vector<std::string>> GetAndDeleteSet(std::string_view key) = 0;
  virtual Result<int64_t> GetExp(std::string_view key) = 0;
  virtual Result<std::string> GetKey(std::string_view key) = 0;
  virtual Result<std::string> GetKeyPrefix() = 0;
  virtual Result<std::vector<std::string>> GetKeys(std::string_view pattern) = 0;
  virtual Result<std::map<std::string, std::string>> GetKeysAndValues() = 0;
  virtual Result<std::map<std::string, std::string>> GetKeysAndValuesWithFilter(
      std::string_view filter) = 0;
  virtual Result<std::vector<std::string>> GetListRange(std::string_view key, int64_t from,
                                                        int64_t to) = 0;
  virtual Result<std::vector<std::string>> GetMultiKey(const std::vector<std::string>& keys) = 0;
  virtual Result<std::string> GetRawKey(std::string_view key) = 0;
  virtual Result<RollingWindow> GetRollingWindow(std::string_view key, int64_t per,
                                                 bool pipeline) = 0;
  virtual Result<std::map<std::string, std::string>> GetSet(std::string_view key) = 0;
  virtual Result<SortedSetRange> GetSortedSetRange(std::string_view key, std::string_view from,
                                                   std::string_view to) = 0;
  virtual Result<int64_t> IncrememntWithExpire(std::string_view key, int64_t expiry) = 0;
  virtual Status RemoveFromList(std::string_view key, std::string_view value) = 0;
  virtual Status RemoveFromSet(std::string_view key, std::string_view value) = 0;
  virtual Status RemoveSortedSetRange(std::string_view key, std::string_view from,
                                      std::string_view to) = 0;
  virtual Status SetExp(std::string_view key, int64_t expiry) = 0;
  virtual Status SetKey(std::string_view key, std::string_view value, int64_t expiry) = 0;
  virtual Status SetRawKey(std::string_view key, std::string_view value, int64_t expiry) = 0;
  virtual Result<RollingWindow> SetRollingWindow(std::string_view key, int64_t per,
                                                 std::string_view value, bool pipeline) = 0;
};

}  // namespace pontrel::support::gateway
