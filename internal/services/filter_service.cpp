/*
 * Stores filters, links them to LLMs in a run order, and runs a single stored filter's script on a
 * JSON payload. ExecuteFilter loads the row through GetFilter, passes it to RunPayloadScript,
 * which compiles through the shared ProgramCache and runs with fresh globals, and Verdict turns
 * the script's `result` into pass or block. The writing methods open a ScopedChange on changes_
 * first, so a counter set with CountChangesIn covers their database work. Failures travel as
 * Result or Status values, wrapped with a text naming the step; exceptions thrown while a script
 * runs are turned into such values as well.
 */
#include "internal/services/filter_service.h"

#include <exception>
#include <string_view>
#include <utility>

#include "internal/database/mapper.h"
#include "logger/logger.h"
#include "platform/json/writer.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"
#include "scripting/program_cache.h"

namespace pontrel::internal::services {
namespace {

namespace db = database;
namespace tengo = platform::tengo;
using platform::text::Errorf;

// The compile options of ExecuteFilter scripts: the one host global
// `payload` and the standard modules; the script defines `result` itself.
const tengo::CompileOptions& PayloadScriptOptions() {
  // Built once, on the first call, and shared by later runs. The name listed in globals has to
  // match the key that RunPayloadScript sets in run.globals: a script is compiled against this
  // list and receives its value at run time.
  static const tengo::CompileOptions kOptions{.globals = {"payload"},
                                              .modules = &tengo::StandardModules()};
  return kOptions;
}

// The verdict a value of `result` gives.
bool Verdict(const tengo::Value& result) {
  // The kind decides before the value does, so the text "false" passes because it is a non-empty
  // string, and the integer -3 passes because it is not 0.
  switch (result.kind()) {
    case tengo::Kind::kBool:
      return result.AsBool();
    case tengo::Kind::kUndefined:
      return false;
    case tengo::Kind::kInt:
      return result.AsInt() != 0;
    case tengo::Kind::kString:
      return !result.Str().empty();
    // Floats, arrays, maps and error values land here and pass whatever they hold: 0.0 passes
    // although the integer 0 blocks, and an empty array passes although an empty string blocks.
    default:
      return true;
  }
}

// Shared by both catch branches of RunPayloadScript, so a known and an unknown exception leave the
// same log fields.
void LogPanic(const db::Filter& filter, std::string_view what) {
  logger::Stderr()
      .Error()
      .Str("filter_name", filter.name)
      .Uint("filter_id", filter.id)
      .Str("panic", what)
      .Msg("filter script panicked, converting to error");
}

// Runs the filter's script on the payload; true lets the payload pass.
Result<bool> RunPayloadScript(scripting::ProgramCache& programs,
                              const FilterServiceSettings& settings, const db::Filter& filter,
                              const boost::json::object& payload) {
  logger::Stderr()
      .Info()
      .Str("filter_name", filter.name)
      .Uint("filter_id", filter.id)
      .Msg("\U0001F525 PONTREL ENT: Executing filter script");
  // The payload is written to text before the script is compiled, so a payload that can't be
  // written fails without touching the program cache.
  auto text = platform::json::TryWrite(payload);
  if (!text) return Fail(Errorf("failed to marshal payload: %w", text.error()));
  // Scripts may hold keys: their text and what they give back stay at
  // debug level.
  logger::Stderr()
      .Debug()
      .Str("script", filter.script)
      .Msg("\U0001F525 PONTREL ENT: Script content");

  // Compiling stands outside the try block below and reports through its own Result, which keeps a
  // script that does not compile apart from one that fails while running.
  auto program = programs.Get(filter.script, PayloadScriptOptions());
  if (!program) return Fail(Errorf("script compilation failed: %w", program.error()));
  // An exception leaving the script engine would otherwise pass through ExecuteFilter, whose
  // callers expect a Result. Both handlers log it and return an error starting with "script panic:
  // ".
  try {
    tengo::RunOptions run;
    run.limits = settings.limits;
    // The text is moved into the script's value, so `text` must not be read after this line.
    run.globals["payload"] = tengo::Value::String(std::move(*text));
    auto ran = (*program)->Run(std::move(run));
    if (!ran) return Fail(Errorf("script execution failed: %w", ran.error()));
    // Read from the finished run, not from the cached program, so one run's result does not carry
    // over into another.
    tengo::Value result = ran->Get("result");
    // Repr is built only when debug logging is enabled; other runs skip the cost of rendering the
    // value.
    if (auto line = logger::Stderr().Debug(); line.enabled()) {
      line.Str("result", result.Repr()).Msg("\U0001F525 PONTREL ENT: Script result");
    }
    return Verdict(result);
  } catch (const std::exception& e) {
    LogPanic(filter, e.what());
    return Fail(std::string("script panic: ") + e.what());
  } catch (...) {
    LogPanic(filter, "unknown exception");
    return Fail("script panic: unknown exception");
  }
}

}  // namespace

// changes_ starts out null and stays so until CountChangesIn is called; the writing methods pass
// the raw pointer on either way.
FilterService::FilterService(std::shared_ptr<platform::sql::Database> db, db::Repository repo,
                             FilterServiceSettings settings)
    : db_(std::move(db)),
      repo_(std::move(repo)),
      settings_(std::move(settings)),
      programs_(std::make_unique<scripting::ProgramCache>()) {}

// Defined here because the header only forward-declares ProgramCache, and destroying the
// unique_ptr needs the complete type.
FilterService::~FilterService() = default;

std::shared_ptr<FilterService> NewFilterService(std::shared_ptr<platform::sql::Database> db,
                                                db::Repository repo,
                                                FilterServiceSettings settings) {
  return std::make_shared<FilterService>(std::move(db), std::move(repo), std::move(settings));
}

// Trimming serves only the emptiness test. The script is stored with its white space, so "  result
// := true\n" comes back exactly like that.
Result<db::Filter> FilterService::CreateFilter(const CreateFilterRequest& request) {
  pontrel::services::ScopedChange counted(changes_.get());
  if (platform::text::TrimSpace(request.script).empty()) {
    return Fail("script cannot be empty", ErrorKind::kInvalidArgument);
  }
  db::Filter filter;
  filter.name = request.name;
  filter.description = request.description;
  filter.script = request.script;
  filter.is_active = request.is_active;  // false takes the column default, true
  filter.order_index = request.order_index;
  if (Status created = db::Insert(*db_, filter); !created) {
    return Fail(Errorf("failed to create filter: %w", created.error()));
  }
  // Returned after Insert has worked on it, so the caller can read the new row's id from it.
  return filter;
}

// Sets deleted_at instead of removing the row, which leaves rows in llm_filters untouched;
// GetFiltersForLLM hides them by testing deleted_at.
Status FilterService::DeleteFilter(uint64_t id) {
  pontrel::services::ScopedChange counted(changes_.get());
  static const std::string kSql = db::UpdateSql<db::Filter>("\"deleted_at\" = ?", "\"id\" = ?");
  auto deleted = db_->Exec(kSql, db::StampNow(), id);
  if (!deleted) return Fail(Errorf("failed to delete filter: %w", deleted.error()));
  // Exec gives the number of rows changed. Zero means that no live row has this id, which is also
  // the answer to a second delete of the same filter.
  if (*deleted == 0) {
    return Fail(platform::base::NotFoundError(Errorf("filter not found: %d", id).message()));
  }
  return {};
}

Result<boost::json::object> FilterService::ExecuteFilter(uint64_t id,
                                                         const boost::json::object& payload) {
  auto filter = GetFilter(id);
  if (!filter) return Fail(filter.error());
  // Checked before the script is compiled, so an inactive filter with a broken script still lets
  // the payload through.
  if (!filter->is_active) return payload;
  auto verdict = RunPayloadScript(*programs_, settings_, *filter, payload);
  if (!verdict) return Fail(Errorf("filter execution failed: %w", verdict.error()));
  // A block is an error of its own, without the "filter execution failed" prefix, so it can be
  // told from a script that broke.
  if (!*verdict) {
    return Fail(Errorf("request blocked by filter: %s", filter->name));
  }
  return payload;
}

Result<db::Filter> FilterService::GetFilter(uint64_t id) {
  auto filter = db::Get<db::Filter>(*db_, id);
  if (filter) {
    // A failed load of the LLMs is folded into `filter`, so one error path below handles both
    // steps and no half-loaded filter is returned.
    if (Status loaded = db::Preload(*db_, *filter, {"llms"}); !loaded) {
      filter = std::unexpected(loaded.error());
    }
  }
  if (filter) return filter;
  if (IsNotFound(filter.error())) {
    return Fail(platform::base::NotFoundError(Errorf("filter not found: %d", id).message()));
  }
  return Fail(Errorf("failed to get filter: %w", filter.error()));
}

Result<std::vector<db::Filter>> FilterService::GetFiltersForLLM(uint64_t llm_id) {
  // The link's order is the run order; the filter's own order_index is only
  // for listings.
  static const std::string kSql =
      "SELECT " + db::Table<db::Filter>().qualified_select_list +
      " FROM \"filters\" t JOIN \"llm_filters\" l ON l.\"filter_id\" = t.\"id\""
      " WHERE l.\"llm_id\" = ? AND l.\"is_active\" = ? AND t.\"is_active\" = ?"
      " AND t.\"deleted_at\" IS NULL ORDER BY l.\"order_index\" ASC";
  // The three values fill the placeholders in order: the LLM, the link's is_active and the
  // filter's is_active. Both flags must be true for a filter to run.
  auto filters = db::Find<db::Filter>(*db_, kSql, llm_id, true, true);
  if (!filters) return Fail(Errorf("failed to get filters for LLM: %w", filters.error()));
  return filters;
}

Result<db::Page<db::Filter>> FilterService::ListFilters(int page, int limit, bool active) {
  static const std::string kCount = db::CountSql<db::Filter>("\"is_active\" = ?");
  static const std::string kPage = db::SelectSql<db::Filter>(
      "\"is_active\" = ?",
      "ORDER BY \"order_index\" ASC, \"created_at\" DESC, \"id\" DESC LIMIT ? OFFSET ?");
  auto total = db::Count(*db_, kCount, active);
  if (!total) return Fail(total.error());
  // Widened to 64 bits before multiplying, so a large page number can't overflow int. Page 3 with
  // limit 10 gives offset 20; page 0 gives -10, which the next line raises to 0.
  int64_t offset = (static_cast<int64_t>(page) - 1) * limit;
  if (offset < 0) offset = 0;
  auto rows = db::Find<db::Filter>(*db_, kPage, active, static_cast<int64_t>(limit), offset);
  if (!rows) return Fail(rows.error());
  // The LLMs are loaded for the whole page in one call over the span, not row by row.
  if (Status loaded = db::Preload(*db_, std::span<db::Filter>(*rows), {"llms"}); !loaded) {
    return Fail(loaded.error());
  }
  return db::Page<db::Filter>{std::move(*rows), *total};
}

// Reads the stored filter, overlays the members present in the request and saves the result. An
// optional holding false, 0 or an empty text counts as present and overwrites; an absent one keeps
// the stored value. Unlike CreateFilter, it accepts a blank script.
Result<db::Filter> FilterService::UpdateFilter(uint64_t id, const UpdateFilterRequest& request) {
  pontrel::services::ScopedChange counted(changes_.get());
  auto filter = GetFilter(id);
  if (!filter) return Fail(filter.error());
  if (request.name) filter->name = *request.name;
  if (request.description) filter->description = *request.description;
  if (request.script) filter->script = *request.script;
  if (request.is_active) filter->is_active = *request.is_active;
  if (request.order_index) filter->order_index = *request.order_index;
  if (Status saved = db::Save(*db_, *filter); !saved) {
    return Fail(Errorf("failed to update filter: %w", saved.error()));
  }
  return filter;
}

Status FilterService::UpdateLLMFilters(uint64_t llm_id, const std::vector<uint64_t>& filter_ids) {
  pontrel::services::ScopedChange counted(changes_.get());
  auto tx = db_->Begin();
  if (!tx) return Fail(tx.error());
  // The old links go first, inside the transaction, so the new list may name the same filters
  // again. With an empty filter_ids nothing is inserted and the LLM ends up without filters.
  if (auto removed = (*tx)->Exec("DELETE FROM \"llm_filters\" WHERE \"llm_id\" = ?", llm_id);
      !removed) {
    return Fail(Errorf("failed to remove existing filter associations: %w", removed.error()));
  }
  const db::Time now = db::StampNow();
  for (size_t i = 0; i < filter_ids.size(); ++i) {
    db::LLMFilter link;
    link.llm_id = llm_id;
    link.filter_id = filter_ids[i];
    // The position in the list becomes the order that GetFiltersForLLM sorts by: {5, 2, 9} stores
    // 5 with 0, 2 with 1 and 9 with 2.
    link.order_index = static_cast<int64_t>(i);
    link.is_active = true;
    link.created_at = now;
    if (Status inserted = db::Insert(**tx, link); !inserted) {
      // Leaving without Commit rolls the whole replacement back.
      return Fail(Errorf("failed to create LLM-filter association: %w", inserted.error()));
    }
  }
  // The replacement takes effect only here, and a failed commit is handed to the caller as it is.
  return (*tx)->Commit();
}

}  // namespace pontrel::internal::services
