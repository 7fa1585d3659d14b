#pragma once
// What every management handler shares: reading IDs, paging and query
// parameters, decoding and checking request bodies, telling not-found and
// conflict errors apart by their texts, and writing the answer envelope
// ("data", "message", "pagination"; failures as {"error", "message"}).
//
// Nothing here blocks, so it runs on the request's I/O thread; the
// handlers send their service calls to the blocking pool themselves.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace pontrel::internal::api::handlers {

// Answer texts several resources share.
inline constexpr std::string_view kInvalidFormat = "Invalid request format";
inline constexpr std::string_view kInvalidAppID = "Invalid app ID";

// An ID from a path or query: decimal digits only (no sign, no blanks),
// at most 4294967295. Anything else is nullopt.
std::optional<uint32_t> ParseID(std::string_view text);

// The decoded value of the first query parameter named `key`, or nullopt
// when the query has none. "a=" gives an empty value, not nullopt.
std::optional<std::string> QueryParam(const platform::http::Request& request, std::string_view key);

struct Paging {
  int page = 1;
  int limit = 20;
};
// "page" (default 1, below 1 becomes 1) and "limit" (default
// `default_limit`; outside 1..`max_limit` becomes `default_limit`); a value
// that is not a signed decimal number counts as 0.
Paging ReadPaging(const platform::http::Request& request, int default_limit, int max_limit);
// "active": true when absent or exactly "true"; any other value selects
// the inactive records.
bool ReadActiveFlag(const platform::http::Request& request);
// {"page","limit","total","total_pages"}.
std::string PaginationJson(const Paging& paging, int64_t total);

// The service error texts the API maps to 404 and 409.
bool IsNotFoundError(const Error& error);
bool IsConflictError(const Error& error);

// The description of a failed field rule, in the validator's words:
// "Key: 'CreateLLMRequest.Name' Error:Field validation for 'Name' failed
// on the 'required' tag".
Error FieldRuleError(std::string_view record, std::string_view field, std::string_view tag);
// The syntax of an e-mail address: a dot-atom local part, "@", and a domain
// of at least two labels of letters, digits and inner hyphens.
bool IsEmailAddress(std::string_view text);

// {"data": data, "message": message}; the message is left out when empty.
// `data_json` is complete JSON text.
void WriteData(platform::http::ResponseWriter& w, int status, std::string_view data_json,
               std::string_view message = {});
// {"data": data, "pagination": ...}.
void WriteList(platform::http::ResponseWriter& w, std::string_view data_json, const Paging& paging,
               int64_t total);
// {"message": message} with status 200.
void WriteMessage(platform::http::ResponseWriter& w, std::string_view message);
// {"data": data, "time_range": {"start_time", "end_time"}}; both times are
// complete JSON values.
void WriteWindow(platform::http::ResponseWriter& w, std::string_view data_json,
                 std::string_view start_json, std::string_view end_json);

// {"error": title, "message": message}, or {"error": title} alone.
void Fail(platform::http::ResponseWriter& w, int status, std::string_view title,
          std::string_view message);
void FailTitleOnly(platform::http::ResponseWriter& w, int status, std::string_view title);
// The path parameter `name` as an ID; answers 400 under `invalid_title`
// ("ID must be a valid number") and returns nullopt when it is none.
std::optional<uint32_t> RequireID(const platform::http::Request& r,
                                  platform::http::ResponseWriter& w, std::string_view name,
                                  std::string_view invalid_title);
// 404 under `not_found_title` when the service says the record does not
// exist, else `status` under `title`; the error's text is the message.
void FailNotFoundOr(platform::http::ResponseWriter& w, const Error& error,
                    std::string_view not_found_title, int status, std::string_view title);

}  // namespace pontrel::internal::api::handlers
