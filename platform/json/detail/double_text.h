#pragma once
// The double that a JSON number's text stands for, as Parse keeps it.
// Boost.JSON hands a long number over in pieces and its own conversion can be
// off in the last bit, so the text is joined and read again with from_chars.

#include <charconv>
#include <string>
#include <string_view>
#include <system_error>

namespace pontrel::platform::json::detail {

struct DoubleText {
  double value;           // not finite when no double can hold the number
  std::string_view text;  // the number's whole text, valid while `pieces` is
};

// `parsed` is the parser's value, `last` the number's last piece and
// `pieces` the pieces before it (empty for a number in one piece); `pieces`
// is left holding the whole text when there were any.
inline DoubleText ReadDoubleText(double parsed, std::string_view last, std::string& pieces) {
  std::string_view text = last;
  if (!pieces.empty()) {
    pieces.append(last);
    text = pieces;
  }
  double exact = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), exact);
  // Out of range (1e400) keeps what the parser made of it.
  if (ec == std::errc() && end == text.data() + text.size()) parsed = exact;
  return {parsed, text};
}

}  // namespace pontrel::platform::json::detail
