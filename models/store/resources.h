#pragma once
// The record store's rows of the resources that catalogues and apps link
// to: LLMs, datasources, tools, tags and app credentials. What is here is
// what the access model and app persistence need: insert, save, load by key
// or name, and soft delete. Key fields (api_key, auth_key, ...) are stored
// as the caller hands them: a secret reference or an encrypted value, never
// a key in clear. A credential's secret is stored only as its SHA-256
// digest.

#include <cstdint>
#include <string>
#include <span>
#include <string_view>
#include <vector>

#include "models/records.h"
#include "platform/base/error.h"
#include "platform/sql/database.h"

namespace pontrel::models::store {

using platform::sql::Executor;

// LLM.active defaults to true at insert, as does Tool.active. Create
// links the LLM's filters when it has any; Update makes the filter links
// exactly llm.filters (an empty list removes them all). Filters without a
// key are inserted first.
Status Create(Executor& db, LLM& llm);
Status Update(Executor& db, LLM& llm);
Status Delete(Executor& db, LLM& llm);
// Loads the LLM with its filters and plugins.
Status Get(Executor& db, uint64_t id, LLM& llm);
Status GetLLMByName(Executor& db, std::string_view name, LLM& llm);

Status Create(Executor& db, Datasource& datasource);
Status Update(Executor& db, Datasource& datasource);
Status Delete(Executor& db, Datasource& datasource);
// Loads the datasource with its tags.
Status Get(Executor& db, uint64_t id, Datasource& datasource);
// For each name in order: the tag with that name, created when missing, is
// linked; the first failure ends the loop and keeps the links made.
Status AddTags(Executor& db, const Datasource& datasource, std::span<const std::string> names);
// For each name in order: the tag (not found ends the loop) is unlinked.
Status RemoveTags(Executor& db, const Datasource& datasource,
                  std::span<const std::string> names);

// The slug is made from the name before every insert and save; a slug the
// caller set is replaced.
Status Create(Executor& db, Tool& tool);
Status Update(Executor& db, Tool& tool);
Status Delete(Executor& db, Tool& tool);
// Loads the tool with its file stores, filters, dependencies and apps.
Status Get(Executor& db, uint64_t id, Tool& tool);

Status Create(Executor& db, Tag& tag);
Status Delete(Executor& db, Tag& tag);
// The first live tag with exactly that name.
Status GetTagByName(Executor& db, std::string_view name, Tag& tag);

// A new inactive credential: a random UUID (version 4) as key ID and 32
// random bytes in URL-safe Base64 with padding (44 characters) as secret.
// The secret exists in clear only in this record; Create stores its digest.
Result<Credential> NewCredential();
// Stores the digest of credential.secret; the record keeps the clear text.
Status Create(Executor& db, Credential& credential);
// Saves active and key_id (the stored digest stays as it is).
Status Update(Executor& db, Credential& credential);
Status Delete(Executor& db, Credential& credential);
// Set or clear `active` and save.
Status Activate(Executor& db, Credential& credential);
Status Deactivate(Executor& db, Credential& credential);
// Loaded records hold the stored digest in `secret`.
Status Get(Executor& db, uint64_t id, Credential& credential);
Status GetByKeyID(Executor& db, std::string_view key_id, Credential& credential);
// Looks the digest of `secret` up.
Status GetBySecret(Executor& db, std::string_view secret, Credential& credential);

// With the database itself (not a transaction), each write of an LLM,
// tool or datasource and its secret-reference bookkeeping run in one
// transaction; given a transaction, they join it.
Status Create(platform::sql::Database& db, LLM& llm);
Status Update(platform::sql::Database& db, LLM& llm);
Status Delete(platform::sql::Database& db, LLM& llm);
Status Create(platform::sql::Database& db, Tool& tool);
Status Update(platform::sql::Database& db, Tool& tool);
Status Delete(platform::sql::Database& db, Tool& tool);
Status Create(platform::sql::Database& db, Datasource& datasource);
Status Update(platform::sql::Database& db, Datasource& datasource);
Status Delete(platform::sql::Database& db, Datasource& datasource);

// Loads the tool with its file stores, filters, dependencies and apps.
Status GetToolByName(Executor& db, std::string_view name, Tool& tool);

Status Create(Executor& db, FileStore& file);
Status Update(Executor& db, FileStore& file);
Status Delete(Executor& db, FileStore& file);
Status Get(Executor& db, uint64_t id, FileStore& file);
Status GetByFileName(Executor& db, std::string_view file_name, FileStore& file);

// Links through datasource_filestores, tool_filestores and tool_filters;
// Set* makes the links exactly the list.
Status AddFileStore(Executor& db, const Datasource& datasource, const FileStore& file);
Status RemoveFileStore(Executor& db, const Datasource& datasource, const FileStore& file);
Status AddFileStore(Executor& db, const Tool& tool, const FileStore& file);
Status RemoveFileStore(Executor& db, const Tool& tool, const FileStore& file);
Result<std::vector<FileStore>> GetFileStores(Executor& db, const Tool& tool);
Status SetFileStores(Executor& db, const Tool& tool, std::span<const FileStore> files);
Status AddFilter(Executor& db, const Tool& tool, const Filter& filter);
Status RemoveFilter(Executor& db, const Tool& tool, const Filter& filter);
Result<std::vector<Filter>> GetFilters(Executor& db, const Tool& tool);
Status SetFilters(Executor& db, const Tool& tool, std::span<const Filter> filters);

// A tool's operation names, kept as one text joined by ",". In memory.
// The empty text is no operation; names are not trimmed.
std::vector<std::string> GetOperations(const Tool& tool);
// Appends the name unless it is already there.
void AddOperation(Tool& tool, std::string_view name);
void RemoveOperation(Tool& tool, std::string_view name);

// Tool dependencies (tool_dependencies: tool_id, dependency_id).
// AddDependency refuses "tool cannot depend on itself" and "adding this
// dependency would create a circular reference"; SetDependencies replaces
// the links without checks.
Status AddDependency(Executor& db, const Tool& tool, const Tool& dependency);
Status RemoveDependency(Executor& db, const Tool& tool, const Tool& dependency);
Result<std::vector<Tool>> GetDependencies(Executor& db, const Tool& tool);
Status SetDependencies(Executor& db, const Tool& tool, std::span<const Tool> dependencies);
Status ClearDependencies(Executor& db, const Tool& tool);
// Whether the tool links to that ID directly.
Result<bool> HasDependency(Executor& db, const Tool& tool, uint64_t dependency_id);
// Whether linking `dependency` would close a cycle back to `tool`. Each
// tool is examined once, so stored cycles cannot make the walk endless.
Result<bool> WouldCreateCircularDependency(Executor& db, const Tool& tool,
                                           const Tool& dependency);

namespace internal {
// Column lists qualified by their table, and readers of rows selected with
// them (starting at column 0).
extern const std::string_view kLLMColumns;
extern const std::string_view kDatasourceColumns;
extern const std::string_view kToolColumns;
extern const std::string_view kTagColumns;
LLM ReadLLM(const platform::sql::Row& row);
Datasource ReadDatasource(const platform::sql::Row& row);
Tool ReadTool(const platform::sql::Row& row);
Tag ReadTag(const platform::sql::Row& row);
}  // namespace internal

}  // namespace pontrel::models::store
