#pragma once
// The steps the command actions share: printing an answer's data, the
// confirmation line, wrapping a request's failure in the command's text,
// and reading the flags and ids that several groups parse alike.

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ptl/client.h"
#include "ptl/command.h"

namespace pontrel::ptl {

// `data` through PrintOutput, written to the session's stream (what was
// rendered is written also when the format is refused).
Result<void> PrintData(Session& session, const boost::json::value& data);

// "✅ <message>" and a line break.
void PrintConfirmation(Session& session, const APIResponse& response);

// The response, or its error wrapped in `context`.
Result<APIResponse> Wrapped(Result<APIResponse> response, std::string_view context);

// A GET of `path` whose data is printed; a failure wrapped in `context`.
Result<void> GetAndPrint(Session& session, const std::string& path, std::string_view context);

// `prefix` + `id` as one escaped path segment + `suffix`: an id typed by
// the user stays one segment of the path, whatever it holds.
std::string IdPath(std::string_view prefix, std::string_view id, std::string_view suffix = {});

// `s` without leading and trailing white space.
std::string_view TrimSpace(std::string_view s);

// `s` cut at every ",", pieces unchanged (empty pieces kept).
std::vector<std::string> SplitCommas(std::string_view s);

// An unsigned decimal of at most 32 bits (digits only); nothing otherwise.
std::optional<uint32_t> ParseId32(std::string_view s);

// The error text of ParseId32's refusal of `s`, worded as the number
// parsers of the other ptl messages: `parsing "x": invalid syntax` or
// `parsing "x": value out of range`.
std::string Id32Error(std::string_view s);

// The value of a flag the parser has already checked.
int64_t IntFlag(const Invocation& inv, const std::string& name);
double FloatFlag(const Invocation& inv, const std::string& name);
bool BoolFlag(const Invocation& inv, const std::string& name);
// A list flag's values (none when empty).
std::vector<std::string> ListFlag(const Invocation& inv, const std::string& name);

}  // namespace pontrel::ptl
