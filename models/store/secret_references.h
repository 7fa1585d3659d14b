#pragma once
// The index of secret references: which LLM, tool or datasource refers to
// which named secret through a key field holding "$SECRET/<name>". It only
// records the references; it neither stores nor resolves secret values.
//
// The store's writes of those three records rebuild their index rows after
// every insert and save, from the values as stored, and remove them after a
// delete, on the same executor as the write (so inside its transaction when
// the write has one). Where the database has no secret_references table the
// bookkeeping is skipped.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "models/records.h"
#include "platform/base/error.h"
#include "platform/sql/database.h"

namespace pontrel::models::store {

inline constexpr std::string_view kSecretPrefix = "$SECRET/";

// One index row (table "secret_references").
struct SecretReference {
  uint64_t id = 0;
  std::string secret_name;
  std::string object_type;  // "llm", "tool" or "datasource"
  uint64_t object_id = 0;
  std::string object_name;
};

// The names the texts refer to, each once, in order of first occurrence.
// The bare prefix refers to nothing; names are not trimmed.
std::vector<std::string> SecretNamesIn(std::span<const std::string> texts);

// Whether the index table exists.
Result<bool> SecretReferenceIndexAvailable(platform::sql::Executor& db);
// Replaces the object's rows by one per name the texts refer to.
Status SyncSecretReferences(platform::sql::Executor& db, std::string_view object_type,
                            uint64_t object_id, std::string_view object_name,
                            std::span<const std::string> texts);
Status ClearSecretReferences(platform::sql::Executor& db, std::string_view object_type,
                             uint64_t object_id);

// The bookkeeping after a write: reloads the record's searched fields from
// the database and rebuilds its rows (nothing for ID 0).
Status AfterSave(platform::sql::Executor& db, const LLM& llm);
Status AfterSave(platform::sql::Executor& db, const Tool& tool);
Status AfterSave(platform::sql::Executor& db, const Datasource& datasource);
Status AfterDelete(platform::sql::Executor& db, const LLM& llm);
Status AfterDelete(platform::sql::Executor& db, const Tool& tool);
Status AfterDelete(platform::sql::Executor& db, const Datasource& datasource);

// The rows of one object, in insertion order.
Result<std::vector<SecretReference>> SecretReferencesOf(platform::sql::Executor& db,
                                                        std::string_view object_type,
                                                        uint64_t object_id);

}  // namespace pontrel::models::store
