/*
 * Serves file contents through the gateway's key-value Handler interface, so code that expects a
 * store can read certificates from a directory. GetKey is the working operation: it turns the key
 * into a relative path, hands it to gateway::ReadFileBeneath together with dir_, and logs a failed
 * read before returning the error. The remaining operations go through ImplementMe and fail at
 * once, touching neither the directory nor the logger. No call has to come before GetKey, and it
 * changes no member.
 */
#include "support/nib/file_loader.h"

#include "support/gateway/cert_files.h"

namespace pontrel::support::nib {
namespace {

// Returns std::unexpected rather than a finished result because that converts to Status and to
// Result<T> for whatever T the caller declares, so one helper serves all the stubs.
std::unexpected<Error> ImplementMe() { return Fail(platform::base::NotImplementedError("implement me")); }

}  // namespace

FileLoader::FileLoader(std::string dir, const gateway::LogEntry& logger)
    : dir_(std::move(dir)), logger_(logger) {}

// A successful read passes the file's content through unchanged. A failed one is reported twice,
// once in the log and once to the caller.
Result<std::string> FileLoader::GetKey(std::string_view key) {
  constexpr std::string_view kRaw = "raw-";
  // An if, not a loop, so a single prefix goes: "raw-raw-x" becomes "raw-x", and a file whose own
  // name starts with "raw-" stays reachable. The starts_with test also keeps remove_prefix within
  // the length of the view.
  if (key.starts_with(kRaw)) key.remove_prefix(kRaw.size());
  Result<std::string> content = gateway::ReadFileBeneath(dir_, key);
  if (!content) {
    logger_.Error("Could not read cert file: ", content.error().message());
    return std::unexpected(content.error());
  }
  return content;
}

Status FileLoader::AddToSet(std::string_view, std::string_view) { return ImplementMe(); }
Status FileLoader::AddToSortedSet(std::string_view, std::string_view, double) { return ImplementMe(); }
Status FileLoader::AppendToSet(std::string_view, std::string_view) { return ImplementMe(); }
// Fails like the other stubs, so a caller must not make a successful Connect a condition for using
// GetKey.
Result<bool> FileLoader::Connect() { return ImplementMe(); }
Status FileLoader::Decrement(std::string_view) { return ImplementMe(); }
Result<bool> FileLoader::DeleteAllKeys() { return ImplementMe(); }
Result<bool> FileLoader::DeleteKey(std::string_view) { return ImplementMe(); }
Result<bool> FileLoader::DeleteKeys(const std::vector<std::string>&) { return ImplementMe(); }
Result<bool> FileLoader::DeleteRawKey(std::string_view) { return ImplementMe(); }
Result<bool> FileLoader::DeleteRawKeys(const std::vector<std::string>&) { return ImplementMe(); }
Result<bool> FileLoader::DeleteScanMatch(std::string_view) { return ImplementMe(); }
Result<bool> FileLoader::Exists(std::string_view) { return ImplementMe(); }
Result<std::vector<std::string>> FileLoader::GetAndDeleteSet(std::string_view) { return ImplementMe(); }
Result<int64_t> FileLoader::GetExp(std::string_view) { return ImplementMe(); }
Result<std::string> FileLoader::GetKeyPrefix() { return ImplementMe(); }
Result<std::vector<std::string>> FileLoader::GetKeys(std::string_view) { return ImplementMe(); }
Result<std::map<std::string, std::string>> FileLoader::GetKeysAndValues() { return ImplementMe(); }
Result<std::map<std::string, std::string>> FileLoader::GetKeysAndValuesWithFilter(std::string_view) {
  return ImplementMe();
}
Result<std::vector<std::string>> FileLoader::GetListRange(std::string_view, int64_t, int64_t) {
  return ImplementMe();
}
Result<std::vector<std::string>> FileLoader::GetMultiKey(const std::vector<std::string>&) {
  return ImplementMe();
}
// Not another route to GetKey: it fails even for a key whose file exists.
Result<std::string> FileLoader::GetRawKey(std::string_view) { return ImplementMe(); }
Result<gateway::RollingWindow> FileLoader::GetRollingWindow(std::string_view, int64_t, bool) {
  return ImplementMe();
}
Result<std::map<std::string, std::string>> FileLoader::GetSet(std::string_view) { return ImplementMe(); }
Result<gateway::SortedSetRange> FileLoader::GetSortedSetRange(std::string_view, std::string_view,
                                                              std::string_view) {
  return ImplementMe();
}
// The spelling has to match the one in gateway::Handler, because the declaration is an override.
Result<int64_t> FileLoader::IncrememntWithExpire(std::string_view, int64_t) { return ImplementMe(); }
Status FileLoader::RemoveFromList(std::string_view, std::string_view) { return ImplementMe(); }
Status FileLoader::RemoveFromSet(std::string_view, std::string_view) { return ImplementMe(); }
Status FileLoader::RemoveSortedSetRange(std::string_view, std::string_view, std::string_view) {
  return ImplementMe();
}
Status FileLoader::SetExp(std::string_view, int64_t) { return ImplementMe(); }
Status FileLoader::SetKey(std::string_view, std::string_view, int64_t) { return ImplementMe(); }
Status FileLoader::SetRawKey(std::string_view, std::string_view, int64_t) { return ImplementMe(); }
Result<gateway::RollingWindow> FileLoader::SetRollingWindow(std::string_view, int64_t,
                                                            std::string_view, bool) {
  return ImplementMe();
}

}  // namespace pontrel::support::nib
