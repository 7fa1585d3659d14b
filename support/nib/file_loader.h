#pragma once
// FileLoader: the identity broker's Handler that reads certificate files.
// GetKey reads the file whose path is the key with one leading "raw-"
// removed (a key without it is used whole), below the loader's directory
// only (support/gateway/cert_files.h: relative paths, no "..", no symbolic
// links; with no directory every read fails). Every other operation fails
// with "implement me" (kNotImplemented).

#include <string>

#include "support/gateway/handler.h"
#include "support/gateway/log.h"

namespace pontrel::support::nib {

class FileLoader final : public gateway::Handler {
 public:
  // `logger` (the "CERT FILE LOADER" logger) must outlive the loader.
  FileLoader(std::string dir, const gateway::LogEntry& logger);

  Result<std::string> GetKey(std::string_view key) override;

  Status AddToSet(std::string_view, std::string_view) override;
  Status AddToSortedSet(std::string_view, std::string_view, double) override;
  Status AppendToSet(std::string_view, std::string_view) override;
  Result<bool> Connect() override;
  Status Decrement(std::string_view) override;
  Result<bool> DeleteAllKeys() override;
  Result<bool> DeleteKey(std::string_view) override;
  Result<bool> DeleteKeys(const std::vector<std::string>&) override;
  Result<bool> DeleteRawKey(std::string_view) override;
  Result<bool> DeleteRawKeys(const std::vector<std::string>&) override;
  Result<bool> DeleteScanMatch(std::string_view) override;
  Result<bool> Exists(std::string_view) override;
  Result<std::vector<std::string>> GetAndDeleteSet(std::string_view) override;
  Result<int64_t> GetExp(std::string_view) override;
  Result<std::string> GetKeyPrefix() override;
  Result<std::vector<std::string>> GetKeys(std::string_view) override;
  Result<std::map<std::string, std::string>> GetKeysAndValues() override;
  Result<std::map<std::string, std::string>> GetKeysAndValuesWithFilter(std::string_view) override;
  Result<std::vector<std::string>> GetListRange(std::string_view, int64_t, int64_t) override;
  Result<std::vector<std::string>> GetMultiKey(const std::vector<std::string>&) override;
  Result<std::string> GetRawKey(std::string_view) override;
  Result<gateway::RollingWindow> GetRollingWindow(std::string_view, int64_t, bool) override;
  Result<std::map<std::string, std::string>> GetSet(std::string_view) override;
  Result<gateway::SortedSetRange> GetSortedSetRange(std::string_view, std::string_view,
                                                    std::string_view) override;
  Result<int64_t> IncrememntWithExpire(std::string_view, int64_t) override;
  Status RemoveFromList(std::string_view, std::string_view) override;
  Status RemoveFromSet(std::string_view, std::string_view) override;
  Status RemoveSortedSetRange(std::string_view, std::string_view, std::string_view) override;
  Status SetExp(std::string_view, int64_t) override;
  Status SetKey(std::string_view, std::string_view, int64_t) override;
  Status SetRawKey(std::string_view, std::string_view, int64_t) override;
  Result<gateway::RollingWindow> SetRollingWindow(std::string_view, int64_t, std::string_view,
                                                  bool) override;

 private:
  std::string dir_;
  gateway::LogEntry logger_;
};

}  // namespace pontrel::support::nib
