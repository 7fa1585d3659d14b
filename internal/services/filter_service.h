#pragma once
// The filter service: filters (stored scripts that the proxy runs on the
// traffic of the LLMs they are linked to) as stored entities, and the
// ordered links between an LLM and its filters.
//
// Stateless; every call blocks on the database and is safe from any number
// of threads (run it on the blocking pool). Error texts are part of the
// management API: a text containing "not found" answers 404.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>
#include <boost/json/object.hpp>

#include "internal/database/repository.h"
#include "internal/database/rows.h"
#include "platform/base/error.h"
#include "platform/sql/database.h"
#include "platform/tengo/script.h"
#include "services/record_generation.h"

namespace pontrel::scripting {
class ProgramCache;
}

namespace pontrel::internal::services {

struct CreateFilterRequest {
  std::string name;  // required
  std::string description;
  std::string script;  // required; stored exactly as given
  bool is_active = false;  // a new filter is always stored active
  int64_t order_index = 0;
};
BOOST_DESCRIBE_STRUCT(CreateFilterRequest, (), (name, description, script, is_active, order_index))

// Absent members leave the stored values alone.
struct UpdateFilterRequest {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> script;  // taken as given, even empty
  std::optional<bool> is_active;
  std::optional<int64_t> order_index;
};
BOOST_DESCRIBE_STRUCT(UpdateFilterRequest, (), (name, description, script, is_active, order_index))

class FilterServiceInterface {
 public:
  virtual ~FilterServiceInterface() = default;

  // Stores a request filter in the global namespace. Errors:
  // "script cannot be empty" (only white space), "failed to create filter: %w".
  virtual Result<database::Filter> CreateFilter(const CreateFilterRequest& request) = 0;
  // Marks the filter deleted; its links stay but no read returns it. Errors:
  // "failed to delete filter: %w", "filter not found: %d".
  virtual Status DeleteFilter(uint64_t id) = 0;
  // Runs one stored filter on a payload and returns the payload unchanged
  // when the script lets it pass. The script sees the payload as the global
  // `payload` (its JSON text, keys sorted) and gives its verdict in the
  // global `result`: a boolean as it is; undefined or never set blocks; an
  // integer passes unless 0, a string unless empty; any other value passes.
  // Only the standard modules are importable ("os" is not among them).
  // An inactive filter returns the payload without running. Errors: those
  // of GetFilter unchanged; "request blocked by filter: <name>"; "filter
  // execution failed: %w" around "failed to marshal payload: %w", "failed to
  // add payload variable: %w", "script compilation failed: %w", "script
  // execution failed: %w" (also for the time and allocation limits) or
  // "script panic: <what>".
  virtual Result<boost::json::object> ExecuteFilter(uint64_t id,
                                                    const boost::json::object& payload) = 0;
  // With its LLMs. Errors: "filter not found: %d", "failed to get filter: %w".
  virtual Result<database::Filter> GetFilter(uint64_t id) = 0;
  // The active, undeleted filters on active links of the LLM, in the links'
  // order (the run order). Error: "failed to get filters for LLM: %w".
  virtual Result<std::vector<database::Filter>> GetFiltersForLLM(uint64_t llm_id) = 0;
  // Filters whose is_active equals `active`, with their LLMs, by order_index
  // and then newest first; pages count from 1. Database errors come back
  // unwrapped.
  virtual Result<database::Page<database::Filter>> ListFilters(int page, int limit,
                                                               bool active) = 0;
  // Errors: those of GetFilter, "failed to update filter: %w".
  virtual Result<database::Filter> UpdateFilter(uint64_t id,
                                                const UpdateFilterRequest& request) = 0;
  // Replaces the LLM's links by `filter_ids`, their order becoming the run
  // order, in one transaction: a failure leaves the former links whole.
  // Neither the LLM nor the filters are looked up. Errors:
  // "failed to remove existing filter associations: %w",
  // "failed to create LLM-filter association: %w" (a repeated ID included).
  virtual Status UpdateLLMFilters(uint64_t llm_id, const std::vector<uint64_t>& filter_ids) = 0;
};

struct FilterServiceSettings {
  // Bounds of one ExecuteFilter script run: wall-clock time, live memory
  // and call depth. A run past them is stopped and counts as failed.
  platform::tengo::Limits limits;
};

class FilterService final : public FilterServiceInterface {
 public:
  FilterService(std::shared_ptr<platform::sql::Database> db, database::Repository repo,
                FilterServiceSettings settings = {});
  ~FilterService() override;

  Result<database::Filter> CreateFilter(const CreateFilterRequest& request) override;
  Status DeleteFilter(uint64_t id) override;
  Result<boost::json::object> ExecuteFilter(uint64_t id,
                                            const boost::json::object& payload) override;
  Result<database::Filter> GetFilter(uint64_t id) override;
  Result<std::vector<database::Filter>> GetFiltersForLLM(uint64_t llm_id) override;
  Result<database::Page<database::Filter>> ListFilters(int page, int limit, bool active) override;
  Result<database::Filter> UpdateFilter(uint64_t id, const UpdateFilterRequest& request) override;
  Status UpdateLLMFilters(uint64_t llm_id, const std::vector<uint64_t>& filter_ids) override;

  // Counts every change this service stores in `changes` from now on;
  // before the service is shared between threads.
  void CountChangesIn(std::shared_ptr<pontrel::services::RecordGeneration> changes) {
    changes_ = std::move(changes);
  }

 private:
  std::shared_ptr<platform::sql::Database> db_;
  database::Repository repo_;  // kept for the container's wiring; no call needs it
  FilterServiceSettings settings_;
  // Compiled scripts by source digest; a stored filter is compiled once and
  // then only run, each run with fresh globals.
  std::unique_ptr<scripting::ProgramCache> programs_;
  std::shared_ptr<pontrel::services::RecordGeneration> changes_;  // may be null
};

std::shared_ptr<FilterService> NewFilterService(std::shared_ptr<platform::sql::Database> db,
                                                database::Repository repo,
                                                FilterServiceSettings settings = {});

}  // namespace pontrel::internal::services
