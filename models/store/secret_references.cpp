/*
 * Keeps the secret_references table in step with the key fields of stored records. A save hook
 * names the table and columns to search; the row is read back, its texts are reduced to distinct
 * secret names, and the object's old index rows are replaced by one per name. A delete hook only
 * removes rows. Paths that write the index first ask whether the table exists and succeed without
 * effect when it does not. Clearing and inserting are separate statements, so readers see them as
 * one change only if the executor passed in is a transaction.
 */
#include "models/store/secret_references.h"

#include <algorithm>

#include "models/store/internal.h"

namespace pontrel::models::store {
namespace {

using platform::sql::Row;
using platform::sql::Value;
namespace in = internal;

// The row callback may not run at all, so `found` tells a missing row from one whose name and
// texts are empty.
struct Loaded {
  bool found = false;
  uint64_t id = 0;
  std::string name;
  std::vector<std::string> texts;
};

// Reloads the searched fields of one row (`columns` after "id, name").
Result<Loaded> Reload(platform::sql::Executor& db, std::string_view table,
                      std::string_view columns, uint64_t id, bool metadata_last) {
  Loaded out;
  // Table and column names cannot be bound as parameters and are spliced in; they come only from
  // the literals in the AfterSave overloads, and must stay that way. The deleted_at condition
  // makes a soft-deleted row count as missing.
  Status s = db.Query("SELECT id, name, " + std::string(columns) + " FROM " +
                          std::string(table) + " WHERE id = ? AND deleted_at IS NULL",
                      [&](const Row& r) -> Status {
                        out.found = true;
                        out.id = static_cast<uint64_t>(r.Int64(0));
                        out.name = r.Text(1);
                        const int n = r.ColumnCount();
                        // The JSON column, when there is one, comes last and is kept out of the
                        // plain loop. For an LLM, n is 5: columns 2 and 3 are taken as they are,
                        // and column 4 is parsed.
                        const int plain = metadata_last ? n - 1 : n;
                        for (int c = 2; c < plain; ++c) out.texts.emplace_back(r.Text(c));
                        if (metadata_last) {
                          // Only string values are searched, whatever the
                          // JSON form of other values holds.
                          if (JSONMap m = in::ReadJsonMap(r.Text(n - 1))) {
                            for (const auto& kv : *m) {
                              if (kv.value().is_string()) {
                                out.texts.emplace_back(kv.value().as_string());
                              }
                            }
                          }
                        }
                        return {};
                      },
                      id);
  if (!s) return Fail(s.error());
  // A record that cannot be read back fails the save hook before the sync starts, so its existing
  // index rows stay as they were.
  if (!out.found) return Fail(in::RecordNotFound());
  return out;
}

Status SaveIndex(platform::sql::Executor& db, std::string_view type, std::string_view table,
                 std::string_view columns, uint64_t id, bool metadata_last) {
  if (id == 0) return {};
  // Checked before the reload, although the sync checks again, so that a database without the
  // index neither reads the record nor fails because it is missing.
  auto available = SecretReferenceIndexAvailable(db);
  if (!available) return Fail(available.error());
  if (!*available) return {};
  auto loaded = Reload(db, table, columns, id, metadata_last);
  if (!loaded) return Fail(loaded.error());
  return SyncSecretReferences(db, type, loaded->id, loaded->name, loaded->texts);
}

Status DeleteIndex(platform::sql::Executor& db, std::string_view type, uint64_t id) {
  if (id == 0) return {};
  return ClearSecretReferences(db, type, id);
}

}  // namespace

std::vector<std::string> SecretNamesIn(std::span<const std::string> texts) {
  std::vector<std::string> names;
  for (const std::string& t : texts) {
    // The prefix must open the text and match exactly: "$SECRET/a" yields "a", while "x$SECRET/a"
    // yields nothing.
    if (!t.starts_with(kSecretPrefix) || t.size() == kSecretPrefix.size()) continue;
    std::string name = t.substr(kSecretPrefix.size());
    // A linear search keeps the order of first occurrence, so references to b, a and b again give
    // b, a.
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
  }
  return names;
}

Result<bool> SecretReferenceIndexAvailable(platform::sql::Executor& db) {
  bool found = false;
  auto fn = [&](const Row&) -> Status {
    found = true;
    return {};
  };
  // SQLite lists its tables in sqlite_master, the other dialect in information_schema. Limiting
  // the latter to current_schema() keeps a table of the same name in another schema from counting.
  Status s =
      db.dialect() == platform::sql::Dialect::kSqlite
          ? db.Query("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", fn,
                     "secret_references")
          : db.Query("SELECT 1 FROM information_schema.tables WHERE table_schema = "
                     "current_schema() AND table_name = ?",
                     fn, "secret_references");
  if (!s) return Fail(s.error());
  return found;
}

Status SyncSecretReferences(platform::sql::Executor& db, std::string_view object_type,
                            uint64_t object_id, std::string_view object_name,
                            std::span<const std::string> texts) {
  auto available = SecretReferenceIndexAvailable(db);
  if (!available) return Fail(available.error());
  if (!*available) return {};
  // Runs before the names are looked at, so an object that has dropped its last reference loses
  // its old rows too.
  auto cleared = db.Exec("DELETE FROM secret_references WHERE object_type = ? AND object_id = ?",
                         object_type, object_id);
  if (!cleared) return Fail(cleared.error());
  const std::vector<std::string> names = SecretNamesIn(texts);
  if (names.empty()) return {};
  // One statement for all rows, every value bound.
  std::string sql =
      "INSERT INTO secret_references (secret_name, object_type, object_id, object_name) VALUES ";
  std::vector<Value> args;
  for (size_t i = 0; i < names.size(); ++i) {
    // The placeholders and `args` must grow together, in the column order above: two names give
    // "(?, ?, ?, ?), (?, ?, ?, ?)" and eight values.
    sql += i ? ", (?, ?, ?, ?)" : "(?, ?, ?, ?)";
    args.emplace_back(std::string_view(names[i]));
    args.emplace_back(object_type);
    args.push_back(platform::sql::ToValue(object_id));
    args.emplace_back(object_name);
  }
  auto inserted = db.Execute(platform::sql::Sql(sql), args);
  if (!inserted) return Fail(inserted.error());
  return {};
}

Status ClearSecretReferences(platform::sql::Executor& db, std::string_view object_type,
                             uint64_t object_id) {
  auto available = SecretReferenceIndexAvailable(db);
  if (!available) return Fail(available.error());
  if (!*available) return {};
  auto r = db.Exec("DELETE FROM secret_references WHERE object_type = ? AND object_id = ?",
                   object_type, object_id);
  if (!r) return Fail(r.error());
  return {};
}

Status AfterSave(platform::sql::Executor& db, const LLM& llm) {
  // The final `true` marks the last listed column as JSON, so metadata must stay at the end of
  // this list.
  return SaveIndex(db, "llm", "llms", "api_key, api_endpoint, metadata", llm.ID, true);
}
Status AfterSave(platform::sql::Executor& db, const Tool& tool) {
  return SaveIndex(db, "tool", "tools", "auth_key", tool.ID, false);
}
Status AfterSave(platform::sql::Executor& db, const Datasource& d) {
  return SaveIndex(db, "datasource", "datasources", "db_conn_api_key, embed_api_key", d.ID, false);
}
Status AfterDelete(platform::sql::Executor& db, const LLM& llm) {
  return DeleteIndex(db, "llm", llm.ID);
}
Status AfterDelete(platform::sql::Executor& db, const Tool& tool) {
  return DeleteIndex(db, "tool", tool.ID);
}
Status AfterDelete(platform::sql::Executor& db, const Datasource& d) {
  return DeleteIndex(db, "datasource", d.ID);
}

Result<std::vector<SecretReference>> SecretReferencesOf(platform::sql::Executor& db,
                                                        std::string_view object_type,
                                                        uint64_t object_id) {
  std::vector<SecretReference> out;
  Status s = db.Query(
      "SELECT id, secret_name, object_type, object_id, object_name FROM secret_references WHERE "
      "object_type = ? AND object_id = ? ORDER BY id",
      [&](const Row& r) -> Status {
        // SecretReference is filled by position, so the select list must keep the order of its
        // fields.
        out.push_back(SecretReference{static_cast<uint64_t>(r.Int64(0)), std::string(r.Text(1)),
                                      std::string(r.Text(2)), static_cast<uint64_t>(r.Int64(3)),
                                      std::string(r.Text(4))});
        return {};
      },
      object_type, object_id);
  if (!s) return Fail(s.error());
  return out;
}

}  // namespace pontrel::models::store
