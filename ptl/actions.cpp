/*
 * Steps that command actions share: sending a request, handing its failure back with a context,
 * printing data or a confirmation, and reading flag values and ids. A failure travels as the
 * unexpected side of a Result, so a response is read only after that test. The parsers keep no
 * state and answer bad text with a value, not an exception of their own.
 */
#include "ptl/actions.h"

#include <boost/json/value.hpp>

#include "ptl/printer.h"

namespace pontrel::ptl {

Result<void> PrintData(Session& session, const boost::json::value& data) {
  std::string text;
  auto printed = PrintOutput(data, session.format, text);
  session.out << text;
  return printed;
}

void PrintConfirmation(Session& session, const APIResponse& response) {
  session.out << "✅ " << response.message << "\n";
}

Result<APIResponse> Wrapped(Result<APIResponse> response, std::string_view context) {
  if (!response) return std::unexpected(Wrap(context, response.error()));
  return response;
}

Result<void> GetAndPrint(Session& session, const std::string& path, std::string_view context) {
  auto response = Wrapped(session.client.MakeRequest("GET", path), context);
  if (!response) return std::unexpected(response.error());
  return PrintData(session, response->data);
}

std::string IdPath(std::string_view prefix, std::string_view id, std::string_view suffix) {
  std::string path(prefix);
  // Only the id is escaped; prefix and suffix are copied as they are, so their slashes still
  // separate segments.
  path += EscapePathSegment(id);
  path += suffix;
  return path;
}

std::string_view TrimSpace(std::string_view s) {
  const auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string> SplitCommas(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t end = s.find(',', start);
    // Without a further comma, npos as the length takes the rest: "a,,b" gives "a", "" and "b",
    // and empty text gives one empty piece.
    out.emplace_back(s.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::optional<uint32_t> ParseId32(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Testing after each digit keeps value at 4294967295 or less between rounds, so the 64-bit
    // multiplication can't overflow however long the text is.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

std::string Id32Error(std::string_view s) {
  // Empty text counts as invalid syntax; 4294967296 is all digits, so it is reported as out of
  // range.
  const bool digits = !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
  return "parsing \"" + std::string(s) + "\": " +
         (digits ? "value out of range" : "invalid syntax");
}

int64_t IntFlag(const Invocation& inv, const std::string& name) {
  return ParseSigned(inv.Value(name)).value_or(0);
}

double FloatFlag(const Invocation& inv, const std::string& name) {
  return ParseFloat(inv.Value(name)).value_or(0);
}

bool BoolFlag(const Invocation& inv, const std::string& name) { return inv.Value(name) == "true"; }

std::vector<std::string> ListFlag(const Invocation& inv, const std::string& name) {
  const std::string& value = inv.Value(name);
  // SplitCommas would return one empty piece here, not an empty list.
  if (value.empty()) return {};
  return SplitCommas(value);
}

}  // namespace pontrel::ptl
