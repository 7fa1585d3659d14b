/*
 * Turns request text into checked values and service results into JSON answers for the handlers.
 * Input comes in through ParseID and QueryParam, and paging then replaces unusable numbers with
 * defaults instead of refusing them. Each answer, success or failure, is assembled as a string and
 * leaves through WriteJSON. Data arrives as finished JSON and is spliced in as it is, while titles
 * and messages go through AppendString to become JSON strings. The functions keep no state between
 * calls. Not-found and conflict errors are recognised by their wording alone, so service messages
 * are part of the contract.
 */
#include "internal/api/handlers/common.h"

#include <cctype>
#include <limits>

#include "platform/json/writer.h"
#include "platform/text/strconv.h"

namespace pontrel::internal::api::handlers {
namespace {

namespace http = platform::http;
namespace json = platform::json;

// A signed decimal number that fits an int; 0 for anything else.
int IntOrZero(const std::optional<std::string>& text) {
  if (!text) return 0;
  Result<int64_t> v = platform::text::Atoi(*text);
  // The range is checked before the cast: 99999999999 fits int64_t but not int, so it counts as 0
  // and ReadPaging turns it into its default.
  if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) return 0;
  return static_cast<int>(*v);
}

bool IsAtext(unsigned char c) {
  if (c >= 0x80) return true;  // UTF-8 letters of international addresses
  // isalnum is defined only for unsigned char values and EOF, which is why the parameter is
  // unsigned and callers cast a plain char first.
  if (std::isalnum(c)) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

// The management API's content type; the body is complete JSON text.
void WriteJSON(http::ResponseWriter& w, int status, std::string_view body) {
  // HTTP sends the head before the body, so the content type has to be in place before the first
  // body bytes are written.
  w.header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  w.Write(body);
}

}  // namespace

std::optional<uint32_t> ParseID(std::string_view text) {
  // The bit size of 32 makes 4294967296 fail here, so the cast below cannot cut off a value.
  Result<uint64_t> v = platform::text::ParseUint(text, 10, 32);
  if (!v) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

std::optional<std::string> QueryParam(const http::Request& request, std::string_view key) {
  return http::FindQueryValue(request.raw_query, key);
}

Paging ReadPaging(const http::Request& request, int default_limit, int max_limit) {
  Paging paging;
  std::optional<std::string> page = QueryParam(request, "page");
  std::optional<std::string> limit = QueryParam(request, "limit");
  // An absent page is 1 at once; a present but unreadable one becomes 0 and is lifted to 1 by the
  // next check.
  paging.page = page ? IntOrZero(page) : 1;
  if (paging.page < 1) paging.page = 1;
  paging.limit = limit ? IntOrZero(limit) : default_limit;
  // Too large a limit falls back to the default, not to the maximum: with default 20 and maximum
  // 100, limit=101 gives 20. PaginationJson divides by this value, so default_limit must be at
  // least 1.
  if (paging.limit < 1 || paging.limit > max_limit) paging.limit = default_limit;
  return paging;
}

bool ReadActiveFlag(const http::Request& request) {
  std::optional<std::string> active = QueryParam(request, "active");
  return !active || *active == "true";
}

std::string PaginationJson(const Paging& paging, int64_t total) {
  // Division rounded up: 41 records at 20 a page give (41 + 19) / 20 = 3, and 0 records give 19 /
  // 20 = 0 pages. The limit must not be 0.
  const int64_t pages = (total + paging.limit - 1) / paging.limit;
  std::string out = "{\"limit\":";
  json::AppendInt(out, paging.limit);
  out += ",\"page\":";
  json::AppendInt(out, paging.page);
  out += ",\"total\":";
  json::AppendInt(out, total);
  out += ",\"total_pages\":";
  json::AppendInt(out, pages);
  out += '}';
  return out;
}

bool IsNotFoundError(const Error& error) {
  // The search is case-sensitive and matches anywhere in the text. Rewording a service message can
  // therefore turn a 404 into another status.
  return error.message().find("not found") != std::string::npos;
}

bool IsConflictError(const Error& error) {
  const std::string& text = error.message();
  if (text.find("LLM with this name already exists") != std::string::npos) return true;
  if (text.find("app with this name already exists") != std::string::npos) return true;
  // "LLM with name '<name>' already exists"
  const size_t head = text.find("LLM with name '");
  // The second search starts at head, so the closing words count only after the opening ones,
  // whatever name stands between them.
  return head != std::string::npos && text.find("' already exists", head) != std::string::npos;
}

// The names are printed just as the caller spells them: budgets pass "MonthlyBudget" for the JSON
// field monthly_budget.
Error FieldRuleError(std::string_view record, std::string_view field, std::string_view tag) {
  std::string text = "Key: '";
  text += record;
  text += '.';
  text += field;
  text += "' Error:Field validation for '";
  text += field;
  text += "' failed on the '";
  text += tag;
  text += "' tag";
  return platform::base::InvalidArgumentError(std::move(text));
}

bool IsEmailAddress(std::string_view text) {
  // Splits at the last "@". An earlier one ends up in the local part, where IsAtext refuses it:
  // "ops@@example.com" has the local part "ops@".
  const size_t at = text.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == text.size()) return false;
  const std::string_view local = text.substr(0, at);
  const std::string_view domain = text.substr(at + 1);
  // Both limits count bytes, so a UTF-8 letter outside ASCII uses up more than one.
  if (local.size() > 64 || domain.size() > 255) return false;
  // Local part: atoms of atext joined by single dots.
  if (local.front() == '.' || local.back() == '.') return false;
  for (size_t i = 0; i < local.size(); ++i) {
    const auto c = static_cast<unsigned char>(local[i]);
    if (c == '.') {
      // Reading i + 1 stays in range because a local part ending in a dot was refused above.
      if (local[i + 1] == '.') return false;
      continue;
    }
    if (!IsAtext(c)) return false;
  }
  // Domain: two labels or more; each label of letters, digits and inner
  // hyphens.
  int labels = 0;
  size_t start = 0;
  // The comparison includes equality so that a trailing dot is caught: after "example.com." start
  // equals the size, and the empty last label is refused.
  while (start <= domain.size()) {
    const size_t dot = domain.find('.', start);
    const std::string_view label =
        domain.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // The empty test has to come first, since front() and back() are undefined on an empty view.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
      return false;
    for (char ch : label) {
      const auto c = static_cast<unsigned char>(ch);
      if (!(std::isalnum(c) || c == '-' || c >= 0x80)) return false;
    }
    ++labels;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return labels >= 2;
}

void WriteData(http::ResponseWriter& w, int status, std::string_view data_json,
               std::string_view message) {
  std::string body = "{\"data\":";
  // data_json goes in unescaped, so a caller passing plain text here would produce broken JSON.
  body += data_json;
  if (!message.empty()) {
    body += ",\"message\":";
    json::AppendString(body, message);
  }
  body += '}';
  WriteJSON(w, status, body);
}

void WriteList(http::ResponseWriter& w, std::string_view data_json, const Paging& paging,
               int64_t total) {
  std::string body = "{\"data\":";
  body += data_json;
  body += ",\"pagination\":";
  body += PaginationJson(paging, total);
  body += '}';
  WriteJSON(w, 200, body);
}

void WriteMessage(http::ResponseWriter& w, std::string_view message) {
  std::string body = "{\"message\":";
  json::AppendString(body, message);
  body += '}';
  WriteJSON(w, 200, body);
}

void WriteWindow(http::ResponseWriter& w, std::string_view data_json, std::string_view start_json,
                 std::string_view end_json) {
  std::string body = "{\"data\":";
  body += data_json;
  // Keys are written in alphabetical order, so end_time precedes start_time although the
  // parameters come the other way round.
  body += ",\"time_range\":{\"end_time\":";
  body += end_json;
  body += ",\"start_time\":";
  body += start_json;
  body += "}}";
  WriteJSON(w, 200, body);
}

void Fail(http::ResponseWriter& w, int status, std::string_view title, std::string_view message) {
  std::string body = "{\"error\":";
  json::AppendString(body, title);
  body += ",\"message\":";
  json::AppendString(body, message);
  body += '}';
  WriteJSON(w, status, body);
}

void FailTitleOnly(http::ResponseWriter& w, int status, std::string_view title) {
  std::string body = "{\"error\":";
  json::AppendString(body, title);
  body += '}';
  WriteJSON(w, status, body);
}

void FailNotFoundOr(platform::http::ResponseWriter& w, const Error& error,
                    std::string_view not_found_title, int status, std::string_view title) {
  // The status argument applies only to the other errors; a not-found text gives 404 whatever the
  // caller passed.
  if (IsNotFoundError(error)) {
    Fail(w, 404, not_found_title, error.message());
  } else {
    Fail(w, status, title, error.message());
  }
}

std::optional<uint32_t> RequireID(const http::Request& r, http::ResponseWriter& w,
                                  std::string_view name, std::string_view invalid_title) {
  std::optional<uint32_t> id = ParseID(r.Param(name));
  // The 400 is already sent when nullopt comes back, so the caller must return without writing
  // again.
  if (!id) Fail(w, 400, invalid_title, "ID must be a valid number");
  return id;
}

}  // namespace pontrel::internal::api::handlers
