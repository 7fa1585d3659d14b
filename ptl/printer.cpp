/*
 * Renders a JSON value as JSON, YAML or a text table and appends it to the caller's string.
 * PrintOutput chooses by format name; for tables RenderTable looks at the value's shape, and
 * DetectKind picks a column set from the keys of the first object. KindHeader and KindRow, or
 * AppendGenericTable, turn objects into rows of finished text. AppendTable comes last because the
 * column widths depend on every cell. Cells for known kinds read members through Lookup, while
 * generic output uses DisplayForm, so the same number can look different in the two.
 */
#include "ptl/printer.h"

#include <algorithm>
#include <boost/json/value.hpp>
#include <cmath>
#include <vector>

#include "ptl/json_writer.h"
#include "ptl/text.h"
#include "ptl/yaml_writer.h"

namespace pontrel::ptl {
namespace {

namespace json = boost::json;

// Spaces added after the widest entry. AppendTable adds them after the last column too, so table
// rows end in blanks.
constexpr size_t kGap = 2;

bool IsNumber(const json::value& v) { return v.is_number(); }
double Number(const json::value& v) { return v.to_number<double>(); }

// Declared early because PlainForm, which must stand outside the unnamed namespace, falls back to
// it for objects and arrays.
std::string DisplayForm(const json::value& v);

}  // namespace

std::string PlainForm(const json::value& v) {
  switch (v.kind()) {
    case json::kind::string: return std::string(v.get_string());
    case json::kind::bool_: return v.get_bool() ? "true" : "false";
    case json::kind::int64:
    case json::kind::uint64:
    // Integers go through double as well, so 1000000 prints as 1e+06.
    case json::kind::double_: return PlainNumber(Number(v));
    case json::kind::null: return {};
    default: return DisplayForm(v);
  }
}

namespace {

// The form for generic tables, listings and lists of scalars. It differs from PlainForm in two
// kinds: null is "<nil>" instead of empty text, and numbers carry two decimals, so 1 becomes
// "1.00".
std::string DisplayForm(const json::value& v) {
  switch (v.kind()) {
    case json::kind::null: return "<nil>";
    case json::kind::bool_: return v.get_bool() ? "true" : "false";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_: return FixedNumber(Number(v), 2);
    case json::kind::string: return std::string(v.get_string());
    case json::kind::object: {
      const size_t n = v.get_object().size();
      return n == 0 ? "{}" : "{" + std::to_string(n) + " keys}";
    }
    case json::kind::array: {
      const size_t n = v.get_array().size();
      return n == 0 ? "[]" : "[" + std::to_string(n) + " items]";
    }
  }
  return {};
}

// The value under `first`, else under `second`; a null value counts as
// missing.
const json::value* Lookup(const json::object& item, std::string_view first,
                          std::string_view second = {}) {
  // The result points into item and is valid only while item is unchanged. With {"id":null,"ID":5}
  // the null is passed over and the 5 is returned.
  const json::value* v = item.if_contains(first);
  if (v != nullptr && !v->is_null()) return v;
  if (second.empty()) return nullptr;
  v = item.if_contains(second);
  return v != nullptr && !v->is_null() ? v : nullptr;
}

std::string PlainOrEmpty(const json::object& item, std::string_view first,
                         std::string_view second = {}) {
  const json::value* v = Lookup(item, first, second);
  return v == nullptr ? std::string() : PlainForm(*v);
}

// Text in a number's place counts as zero too: a monthly_budget of "x" gives 0.
double NumberOrZero(const json::object& item, std::string_view first, std::string_view second = {}) {
  const json::value* v = Lookup(item, first, second);
  return v != nullptr && IsNumber(*v) ? Number(*v) : 0;
}

// Only a real boolean true gives the check mark. A missing member, null, the number 1 or the text
// "true" all give the cross.
std::string ActiveCell(const json::object& item, std::string_view first,
                       std::string_view second = {}) {
  const json::value* v = Lookup(item, first, second);
  return v != nullptr && v->is_bool() && v->get_bool() ? "✅" : "❌";
}

std::string BudgetCell(const json::object& item) {
  const json::value* v = Lookup(item, "monthly_budget", "MonthlyBudget");
  // Missing, null and zero budgets all read as unlimited. The kBudget row does not use this
  // function, so there a zero shows as $0.00.
  if (v == nullptr || (IsNumber(*v) && Number(*v) == 0)) return "unlimited";
  if (!IsNumber(*v)) return PlainForm(*v);
  return "$" + FixedNumber(Number(*v), 0);
}

std::string ExpiresCell(const json::object& item) {
  const json::value* v = Lookup(item, "expires_at");
  // The type test must come before get_string, which requires a string. Text that is no valid
  // time, such as 2030-02-30T00:00:00Z, also counts as never.
  if (v == nullptr || !v->is_string() || !IsRfc3339(v->get_string())) return "never";
  // A valid time starts with its ten-character date, so cutting there keeps the day in the text's
  // own offset: 2030-01-02T23:30:00.5-05:00 shows 2030-01-02, though in UTC it is already the 3rd.
  return std::string(v->get_string().subview(0, 10));
}

std::string ScopesCell(const json::object& item) {
  const json::value* v = Lookup(item, "scopes");
  if (v == nullptr || !v->is_array() || v->get_array().empty()) return "none";
  std::string out;
  for (const json::value& scope : v->get_array()) {
    if (!out.empty()) out += ',';
    // PlainForm would turn a null scope into empty text, leaving nothing between the commas.
    out += scope.is_null() ? std::string("<nil>") : PlainForm(scope);
  }
  return out;
}

// Prices are stored per token and shown per million: 0.000003 becomes $3.00.
std::string PerMillion(double per_token) { return "$" + FixedNumber(per_token * 1e6, 2); }

// Cuts the fraction towards zero before formatting, so 12.9 shows as 12ms and not 13ms. A missing
// or non-numeric latency shows as 0ms.
std::string LatencyCell(const json::object& item) {
  const json::value* v = Lookup(item, "latency_ms", "LatencyMs");
  if (v == nullptr || !IsNumber(*v)) return "0ms";
  // + 0.0 turns a truncated -0 into 0.
  return FixedNumber(std::trunc(Number(*v)) + 0.0, 0) + "ms";
}

enum class Kind { kLLM, kApp, kCredential, kToken, kBudget, kAnalytics, kPricing, kGeneric };

// The tests run from first to last and the first match wins, so their order is part of the result:
// an app that also carries monthly_budget and current_usage must meet the owner_email test before
// the budget test. Only the presence of a key counts, so a null value still matches.
Kind DetectKind(const json::object& o) {
  const auto has = [&](std::string_view key) { return o.contains(key); };
  // Both keys must use the same spelling: "Vendor" with "slug" is no match.
  if ((has("vendor") && has("slug")) || (has("Vendor") && has("Slug"))) return Kind::kLLM;
  if (has("owner_email") || has("OwnerEmail")) return Kind::kApp;
  if (has("key_id") || has("KeyID")) return Kind::kCredential;
  if (has("scopes") || has("Scopes")) return Kind::kToken;
  if ((has("monthly_budget") && has("current_usage")) ||
      (has("MonthlyBudget") && has("CurrentUsage")))
    return Kind::kBudget;
  if (has("request_id") || has("RequestID")) return Kind::kAnalytics;
  if ((has("model_name") && has("cpt")) || (has("ModelName") && has("CPT"))) return Kind::kPricing;
  return Kind::kGeneric;
}

using Row = std::vector<std::string>;

// Returns at least one line, even for an empty cell, and "a\n" gives "a" and an empty line. The
// views point into the cell's text, which must outlive them.
std::vector<std::string_view> SplitLines(std::string_view cell) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t end; (end = cell.find('\n', start)) != std::string_view::npos; start = end + 1)
    lines.push_back(cell.substr(start, end - start));
  lines.push_back(cell.substr(start));
  return lines;
}

void AppendPadded(std::string& out, std::string_view text, size_t width) {
  out.append(text);
  const size_t n = CodePointCount(text);
  // Text wider than width is left whole. The guard also keeps the unsigned subtraction from
  // wrapping around to a huge count.
  if (n < width) out.append(width - n, ' ');
}

// Works in two passes: the first finds each column's widest line over header and rows, the second
// writes. No row may have more cells than the header, because widths is sized from the header and
// indexed by cell.
void AppendTable(std::string& out, const Row& header, const std::vector<Row>& rows) {
  std::vector<size_t> widths(header.size(), 0);
  const auto measure = [&](const Row& row) {
    for (size_t c = 0; c < row.size(); ++c) {
      for (std::string_view line : SplitLines(row[c]))
        widths[c] = std::max(widths[c], CodePointCount(line));
    }
  };
  measure(header);
  for (const Row& row : rows) measure(row);
  const auto emit = [&](const Row& row) {
    std::vector<std::vector<std::string_view>> cells;
    // Starting at one gives a row without cells its own line. A list holding just {} has no
    // columns and prints two empty lines, one for the header and one for the item.
    size_t height = 1;
    for (const std::string& cell : row) {
      cells.push_back(SplitLines(cell));
      height = std::max(height, cells.back().size());
    }
    for (size_t line = 0; line < height; ++line) {
      for (size_t c = 0; c < cells.size(); ++c) {
        // A cell with fewer lines than the tallest in its row is filled with blanks, so later
        // columns keep their place.
        AppendPadded(out, line < cells[c].size() ? cells[c][line] : std::string_view(),
                     widths[c] + kGap);
      }
      out += '\n';
    }
  };
  emit(header);
  for (const Row& row : rows) emit(row);
}

// Pads the labels only, so values line up and lines have no added blanks at the end. No entries
// means no output.
void AppendListing(std::string& out, const std::vector<std::pair<std::string, std::string>>& lines) {
  size_t width = 0;
  for (const auto& [label, value] : lines) width = std::max(width, CodePointCount(label));
  for (const auto& [label, value] : lines) {
    AppendPadded(out, label, width + kGap);
    out += value;
    out += '\n';
  }
}

// The order and number of columns must match what KindRow returns for the same kind; change both
// together.
Row KindHeader(Kind kind) {
  switch (kind) {
    case Kind::kLLM: return {"ID", "NAME", "VENDOR", "MODEL", "ACTIVE", "BUDGET"};
    case Kind::kApp: return {"ID", "NAME", "OWNER", "BUDGET", "ACTIVE"};
    case Kind::kCredential: return {"ID", "NAME", "KEY_ID", "ACTIVE", "EXPIRES"};
    case Kind::kToken: return {"ID", "NAME", "APP_ID", "SCOPES", "EXPIRES"};
    case Kind::kBudget: return {"APP_ID", "USAGE", "BUDGET", "REMAINING", "% USED"};
    case Kind::kAnalytics:
      return {"ID", "ENDPOINT", "METHOD", "STATUS", "TOKENS", "COST", "LATENCY"};
    case Kind::kPricing:
      return {"ID",          "VENDOR",           "MODEL",           "INPUT ($/MTok)",
              "OUTPUT ($/MTok)", "CACHE_W ($/MTok)", "CACHE_R ($/MTok)"};
    case Kind::kGeneric: return {};
  }
  return {};
}

// Each cell is looked up independently, so an object of another kind still gets a full row with
// blanks or defaults for what it lacks.
Row KindRow(Kind kind, const json::object& o) {
  switch (kind) {
    case Kind::kLLM:
      return {PlainOrEmpty(o, "id", "ID"),       PlainOrEmpty(o, "name", "Name"),
              PlainOrEmpty(o, "vendor", "Vendor"), PlainOrEmpty(o, "default_model", "DefaultModel"),
              ActiveCell(o, "is_active", "IsActive"), BudgetCell(o)};
    case Kind::kApp:
      return {PlainOrEmpty(o, "id", "ID"), PlainOrEmpty(o, "name", "Name"),
              PlainOrEmpty(o, "owner_email", "OwnerEmail"), BudgetCell(o),
              ActiveCell(o, "is_active", "IsActive")};
    case Kind::kCredential:
      return {PlainOrEmpty(o, "id"), PlainOrEmpty(o, "name"), PlainOrEmpty(o, "key_id"),
              ActiveCell(o, "is_active"), ExpiresCell(o)};
    case Kind::kToken:
      return {PlainOrEmpty(o, "id"), PlainOrEmpty(o, "name"), PlainOrEmpty(o, "app_id"),
              ScopesCell(o), ExpiresCell(o)};
    case Kind::kBudget:
      return {PlainOrEmpty(o, "app_id"), "$" + FixedNumber(NumberOrZero(o, "current_usage"), 2),
              "$" + FixedNumber(NumberOrZero(o, "monthly_budget"), 2),
              "$" + FixedNumber(NumberOrZero(o, "remaining_budget"), 2),
              FixedNumber(NumberOrZero(o, "percentage_used"), 1) + "%"};
    case Kind::kAnalytics: {
      // Status and tokens are looked up here because a missing one shows as "0", where
      // PlainOrEmpty would leave the cell blank.
      const json::value* status = Lookup(o, "status_code", "StatusCode");
      const json::value* tokens = Lookup(o, "total_tokens", "TotalTokens");
      return {PlainOrEmpty(o, "id", "ID"),
              Truncate(PlainOrEmpty(o, "endpoint", "Endpoint"), 30, 27),
              PlainOrEmpty(o, "method", "Method"),
              status == nullptr ? "0" : PlainForm(*status),
              tokens == nullptr ? "0" : PlainForm(*tokens),
              "$" + FixedNumber(NumberOrZero(o, "cost", "Cost"), 3),
              LatencyCell(o)};
    }
    case Kind::kPricing:
      return {PlainOrEmpty(o, "id", "ID"), PlainOrEmpty(o, "vendor", "Vendor"),
              Truncate(PlainOrEmpty(o, "model_name", "ModelName"), 20, 17),
              PerMillion(NumberOrZero(o, "cpit", "CPIT")),
              PerMillion(NumberOrZero(o, "cpt", "CPT")),
              PerMillion(NumberOrZero(o, "cache_write_pt", "CacheWritePT")),
              PerMillion(NumberOrZero(o, "cache_read_pt", "CacheReadPT"))};
    case Kind::kGeneric: return {};
  }
  return {};
}

// Sorting by key makes the output independent of the order in which members arrived. The pointers
// refer into o, so it must not change or go away while they are in use.
std::vector<const json::key_value_pair*> SortedMembers(const json::object& o) {
  std::vector<const json::key_value_pair*> members;
  for (const auto& member : o) members.push_back(&member);
  std::sort(members.begin(), members.end(),
            [](const auto* a, const auto* b) { return a->key() < b->key(); });
  return members;
}

std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only ASCII letters change, so the bytes of multi-byte UTF-8 characters stay intact.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

void AppendGenericTable(std::string& out, const json::array& items, const json::object& first) {
  std::vector<std::string> keys;
  for (std::string_view key : {"id", "name", "is_active", "created_at"}) {
    // If the first object has at least one of these four keys, its other keys are not shown:
    // {"id":3,"name":"p","hook_type":"auth"} gets just ID and NAME.
    if (first.contains(key)) keys.emplace_back(key);
  }
  if (keys.empty()) {
    // With none of the four present, all keys of the first object become columns. Keys that appear
    // only in later items are dropped.
    for (const auto* member : SortedMembers(first)) keys.emplace_back(member->key());
  }
  Row header;
  for (const std::string& key : keys) header.push_back(Upper(key));
  std::vector<Row> rows;
  for (const json::value& item : items) {
    if (!item.is_object()) continue;
    Row row;
    for (const std::string& key : keys) {
      const json::value* v = item.get_object().if_contains(key);
      // A missing member leaves the cell empty, while a null one shows "<nil>".
      row.push_back(v == nullptr ? std::string() : DisplayForm(*v));
    }
    rows.push_back(std::move(row));
  }
  AppendTable(out, header, rows);
}

// The listing has room for the full model name, so it is not cut as in the table.
void AppendPricingListing(std::string& out, const json::object& o) {
  const json::value* currency = Lookup(o, "currency", "Currency");
  AppendListing(out, {{"ID:", PlainOrEmpty(o, "id", "ID")},
                      {"Vendor:", PlainOrEmpty(o, "vendor", "Vendor")},
                      {"Model:", PlainOrEmpty(o, "model_name", "ModelName")},
                      {"Input Price ($/MTok):", PerMillion(NumberOrZero(o, "cpit", "CPIT"))},
                      {"Output Price ($/MTok):", PerMillion(NumberOrZero(o, "cpt", "CPT"))},
                      {"Cache Write Price ($/MTok):",
                       PerMillion(NumberOrZero(o, "cache_write_pt", "CacheWritePT"))},
                      {"Cache Read Price ($/MTok):",
                       PerMillion(NumberOrZero(o, "cache_read_pt", "CacheReadPT"))},
                      {"Currency:", currency == nullptr ? "USD" : PlainForm(*currency)},
                      {"Created At:", PlainOrEmpty(o, "created_at", "CreatedAt")}});
}

std::string RenderTable(const json::value& data) {
  std::string out;
  if (data.is_null()) {
    out = "No data\n";
  } else if (data.is_array()) {
    const json::array& items = data.get_array();
    if (items.empty()) return "No items found\n";
    // The first item decides for the whole list. If it is a scalar, later objects show as their
    // size, such as "{1 keys}"; if it is an object, later items that are not objects are skipped.
    if (!items[0].is_object()) {
      // Lists of scalars or lists: one column of display forms.
      std::vector<Row> rows;
      for (const json::value& item : items) rows.push_back({DisplayForm(item)});
      AppendTable(out, {"VALUE"}, rows);
      return out;
    }
    const json::object& first = items[0].get_object();
    const Kind kind = DetectKind(first);
    if (kind == Kind::kGeneric) {
      AppendGenericTable(out, items, first);
      return out;
    }
    std::vector<Row> rows;
    for (const json::value& item : items) {
      if (item.is_object()) rows.push_back(KindRow(kind, item.get_object()));
    }
    AppendTable(out, KindHeader(kind), rows);
  } else if (data.is_object()) {
    const json::object& o = data.get_object();
    // Pricing is the one kind with its own listing. Objects of other kinds, an app for example,
    // list all members by key.
    if (DetectKind(o) == Kind::kPricing) {
      AppendPricingListing(out, o);
    } else {
      std::vector<std::pair<std::string, std::string>> lines;
      for (const auto* member : SortedMembers(o))
        lines.emplace_back(std::string(member->key()) + ":", DisplayForm(member->value()));
      AppendListing(out, lines);
    }
  } else {
    out = PlainForm(data) + "\n";
  }
  return out;
}

}  // namespace

// Format names are compared exactly. The rendering is added after whatever out already holds, and
// the failing branch leaves out untouched.
Result<void> PrintOutput(const json::value& data, std::string_view format, std::string& out) {
  if (format == "json") {
    out += WriteJson(data);
  } else if (format == "yaml") {
    out += WriteYaml(data);
  } else if (format == "table") {
    out += RenderTable(data);
  } else {
    return Fail("unsupported format: " + std::string(format));
  }
  return {};
}

}  // namespace pontrel::ptl
