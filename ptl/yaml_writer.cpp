/*
 * Writes a JSON value as block-style YAML. WriteYaml hands the value to AppendNode, which passes
 * non-empty maps and lists to AppendMap and AppendList; these call back into AppendNode for nested
 * collections and write other values through AppendScalar. Strings, keys included, go through
 * ChooseStyle, which decides between plain, quoted and literal block form. Output is appended to
 * one string, and `indent` is the column of the current node, so each routine must leave the text
 * where its caller expects it.
 */
#include "ptl/yaml_writer.h"

#include <algorithm>
#include <array>
#include <boost/json/value.hpp>
#include <regex>
#include <string_view>
#include <vector>

#include "ptl/text.h"

namespace pontrel::ptl {
namespace {

// Columns per nesting level, and also the number AppendLiteral writes into a block header, so the
// two stay in step.
constexpr size_t kIndent = 4;

// Plain texts that a YAML reader takes for something other than a string:
// the YAML 1.2 core names and the YAML 1.1 booleans older readers know.
bool IsReservedWord(std::string_view s) {
  static constexpr std::array<std::string_view, 40> kWords = {
      "~",     "null",  "Null",  "NULL",  "true",  "True",  "TRUE",  "false", "False", "FALSE",
      ".inf",  ".Inf",  ".INF",  "+.inf", "+.Inf", "+.INF", "-.inf", "-.Inf", "-.INF", ".nan",
      ".NaN",  ".NAN",  "<<",    "y",     "Y",     "yes",   "Yes",   "YES",   "n",     "N",
      "no",    "No",    "NO",    "on",    "On",    "ON",    "off",   "Off",   "OFF",   ""};
  return std::find(kWords.begin(), kWords.end(), s) != kWords.end();
}

bool LooksNonString(std::string_view s) {
  if (IsReservedWord(s)) return true;
  // Needs a non-empty text; ChooseStyle rules out the empty one before calling.
  const char c = s[0];
  // The patterns below can only match after a sign, a dot or a digit, so ordinary words skip the
  // regular expressions.
  if (!(c == '+' || c == '-' || c == '.' || (c >= '0' && c <= '9'))) return false;
  std::string digits;
  for (char ch : s) {
    // YAML 1.1 allows underscores within numbers, so "1_000" is tested as "1000" and gets quotes.
    if (ch != '_') digits += ch;
  }
  static const std::regex kInt("[-+]?(0[xX][0-9a-fA-F]+|0[oO][0-7]+|0[bB][01]+|[0-9]+)");
  static const std::regex kFloat("[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?");
  // YAML 1.1 reads "1:20" as base 60, that is 80.
  static const std::regex kBase60("[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+(\\.[0-9_]*)?");
  // Matches a date alone, a date with "T", time and zone, or a date, a blank and a time without a
  // zone.
  static const std::regex kTime(
      "[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}"
      "([Tt][0-9]{1,2}:[0-9]{1,2}:[0-9]{1,2}(\\.[0-9]*)?(Z|[-+][0-9]{1,2}:[0-9]{2})"
      "| [0-9]{1,2}:[0-9]{1,2}:[0-9]{1,2}(\\.[0-9]*)?)?");
  const std::string text(s);
  return (!digits.empty() && std::regex_match(digits, kInt)) || std::regex_match(text, kFloat) ||
         std::regex_match(text, kBase60) || std::regex_match(text, kTime);
}

// Characters a YAML document may hold as they are (line breaks aside).
bool IsPrintable(char32_t cp) {
  return (cp >= 0x20 && cp <= 0x7E) || cp == 0x85 || (cp >= 0xA0 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD && cp != 0xFEFF) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

enum class Style { kPlain, kSingle, kDouble, kLiteral };

// Picks the lightest form that reads back as the same string. The order matters: type look-alikes
// and characters that need escapes come first, as only double quotes can hold the latter; then
// line breaks; then the choice between single quotes and none.
Style ChooseStyle(std::string_view s) {
  if (s.empty() || LooksNonString(s)) return Style::kDouble;
  bool special = false, has_break = false;
  for (size_t at = 0, width = 0; at < s.size(); at += width) {
    const char32_t cp = DecodeUtf8(s, at, width);
    if (cp == '\n') {
      has_break = true;
    } else if (cp == kInvalidCodePoint || !IsPrintable(cp)) {
      // A tab counts as special too, since IsPrintable does not accept it, so "a\tb" ends up
      // double-quoted.
      special = true;
    }
  }
  if (special) return Style::kDouble;
  if (has_break) {
    // A line that ends in a blank would lose it in a literal block.
    if (s.find(" \n") != std::string_view::npos) return Style::kDouble;
    return Style::kLiteral;
  }
  // Plain text at the start of a line could be taken for a document marker, and a reader strips
  // blanks at its ends.
  bool indicator = s.starts_with("---") || s.starts_with("...") || s.front() == ' ' ||
                   s.back() == ' ';
  const std::string_view kAlwaysFirst = "#,[]{}&*!|>'\"%@`";
  if (kAlwaysFirst.find(s.front()) != std::string_view::npos) indicator = true;
  // These three are indicators only before a blank or at the end: "- x" needs quotes, "-x" does
  // not.
  if ((s.front() == '-' || s.front() == '?' || s.front() == ':') &&
      (s.size() == 1 || IsBlank(s[1])))
    indicator = true;
  for (size_t i = 1; i < s.size(); ++i) {
    if (s[i] == ':' && (i + 1 == s.size() || IsBlank(s[i + 1]))) indicator = true;
    if (s[i] == '#' && IsBlank(s[i - 1])) indicator = true;
  }
  return indicator ? Style::kSingle : Style::kPlain;
}

void AppendDoubleQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '"';
  for (size_t at = 0, width = 0; at < s.size(); at += width) {
    const char32_t cp = DecodeUtf8(s, at, width);
    // Each `continue` moves the loop on to the next character, past the general handling after the
    // switch. The last four code points count as printable but are escaped here by name, before
    // that test is reached.
    switch (cp) {
      case 0: out += "\\0"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\t': out += "\\t"; continue;
      case '\n': out += "\\n"; continue;
      case '\v': out += "\\v"; continue;
      case '\f': out += "\\f"; continue;
      case '\r': out += "\\r"; continue;
      case 0x1B: out += "\\e"; continue;
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case 0x85: out += "\\N"; continue;
      case 0xA0: out += "\\_"; continue;
      case 0x2028: out += "\\L"; continue;
      case 0x2029: out += "\\P"; continue;
      default: break;
    }
    if (cp == kInvalidCodePoint) {
      // The decoder set `width` to 1, so this one byte is the whole unit: 0xFF gives \xFF.
      const auto byte = static_cast<unsigned char>(s[at]);
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else if (IsPrintable(cp)) {
      out.append(s.substr(at, width));
    } else {
      const int digits = cp <= 0xFF ? 2 : cp <= 0xFFFF ? 4 : 8;
      out += digits == 2 ? "\\x" : digits == 4 ? "\\u" : "\\U";
      for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
    }
  }
  out += '"';
}

// A literal block: its header after the key (or "- "), then the lines at
// `indent`. Its chomping keeps the string's trailing line breaks exact.
void AppendLiteral(std::string& out, std::string_view s, size_t indent) {
  out += '|';
  // A reader infers the block's indentation from its first text line, so leading blanks of the
  // string would be counted in; the explicit number prevents that.
  if (s.front() == ' ') out += std::to_string(kIndent);
  size_t trailing = 0;
  while (trailing < s.size() && s[s.size() - 1 - trailing] == '\n') ++trailing;
  // "a\nb" gets "|-", which drops the final break; "a\n" gets a bare "|", which keeps one; "a\n\n"
  // gets "|+", which keeps them all. A string of breaks alone also needs '+', because a bare "|"
  // keeps nothing when there is no text.
  if (trailing == 0) {
    out += '-';
  } else if (trailing > 1 || trailing == s.size()) {
    out += '+';
  }
  // One final break is left out because the caller ends the scalar with a line break of its own.
  std::string_view body = s.substr(0, s.size() - (trailing > 0 ? 1 : 0));
  size_t start = 0;
  while (true) {
    const size_t end = body.find('\n', start);
    const std::string_view line = body.substr(start, end == std::string_view::npos ? end : end - start);
    out += '\n';
    // Empty lines get no indentation, so the output has no lines of blanks.
    if (!line.empty()) {
      out.append(indent, ' ');
      out.append(line);
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
}

// A key cannot be a block, so a key with line breaks is double-quoted.
void AppendScalarString(std::string& out, std::string_view s, size_t block_indent,
                        bool is_key = false) {
  Style style = ChooseStyle(s);
  if (is_key && style == Style::kLiteral) style = Style::kDouble;
  switch (style) {
    case Style::kPlain:
      out.append(s);
      return;
    case Style::kSingle:
      out += '\'';
      for (char c : s) {
        // Doubling the quote is the only escape within single quotes: "it's: x" becomes 'it''s:
        // x'.
        if (c == '\'') out += '\'';
        out += c;
      }
      out += '\'';
      return;
    case Style::kDouble:
      AppendDoubleQuoted(out, s);
      return;
    case Style::kLiteral:
      AppendLiteral(out, s, block_indent);
      return;
  }
}

// Decides whether a value needs lines of its own; an empty map or list stays on the line of its
// key or dash.
bool IsCollection(const boost::json::value& v) {
  return (v.is_object() && !v.get_object().empty()) || (v.is_array() && !v.get_array().empty());
}

// A scalar, or an empty collection in flow form.
void AppendScalar(std::string& out, const boost::json::value& v, size_t block_indent) {
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; return;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; return;
    // Integers go through the same rendering as doubles, so 1000000 is written 1e+06 whichever
    // kind holds it.
    case boost::json::kind::int64: out += PlainNumber(static_cast<double>(v.get_int64())); return;
    case boost::json::kind::uint64: out += PlainNumber(static_cast<double>(v.get_uint64())); return;
    case boost::json::kind::double_: out += PlainNumber(v.get_double()); return;
    case boost::json::kind::string: AppendScalarString(out, v.get_string(), block_indent); return;
    // Callers send non-empty collections to AppendNode, so an array or object that arrives here is
    // empty.
    case boost::json::kind::array: out += "[]"; return;
    case boost::json::kind::object: out += "{}"; return;
  }
}

void AppendNode(std::string& out, const boost::json::value& v, size_t indent, bool first_inline);

// Members of a non-empty map, each on its own line at `indent`; the first
// line's indentation is already written when `first_inline`.
void AppendMap(std::string& out, const boost::json::object& object, size_t indent,
               bool first_inline) {
  // Sorts pointers, which leaves the caller's object in its own order and copies no values.
  std::vector<const boost::json::key_value_pair*> members;
  for (const auto& member : object) members.push_back(&member);
  std::sort(members.begin(), members.end(),
            [](const auto* a, const auto* b) { return a->key() < b->key(); });
  bool first = true;
  for (const auto* member : members) {
    if (!(first && first_inline)) out.append(indent, ' ');
    first = false;
    AppendScalarString(out, member->key(), indent + kIndent, true);
    out += ':';
    const boost::json::value& value = member->value();
    if (IsCollection(value)) {
      // The nested node starts on a new line and writes its own indentation, hence `first_inline`
      // is false.
      out += '\n';
      AppendNode(out, value, indent + kIndent, false);
    } else {
      out += ' ';
      AppendScalar(out, value, indent + kIndent);
      out += '\n';
    }
  }
}

void AppendList(std::string& out, const boost::json::array& array, size_t indent,
                bool first_inline) {
  bool first = true;
  for (const boost::json::value& item : array) {
    if (!(first && first_inline)) out.append(indent, ' ');
    first = false;
    out += "- ";
    if (IsCollection(item)) {
      // The "- " is two columns wide, so the nested node sits at indent + 2 and its first line
      // continues after the dash. For a list at column 4, the first key follows the dash at column
      // 6 and the next keys are indented to 6.
      AppendNode(out, item, indent + 2, true);
    } else {
      AppendScalar(out, item, indent + kIndent);
      out += '\n';
    }
  }
}

void AppendNode(std::string& out, const boost::json::value& v, size_t indent, bool first_inline) {
  if (v.is_object() && !v.get_object().empty()) {
    AppendMap(out, v.get_object(), indent, first_inline);
  } else if (v.is_array() && !v.get_array().empty()) {
    AppendList(out, v.get_array(), indent, first_inline);
  } else {
    // Reached for a scalar or empty collection at the top level, as the other callers pass only
    // non-empty ones.
    if (!first_inline) out.append(indent, ' ');
    AppendScalar(out, v, indent + kIndent);
    out += '\n';
  }
}

}  // namespace

std::string WriteYaml(const boost::json::value& v) {
  std::string out;
  // Starts at column 0 with nothing written yet; whichever branch runs ends the text with a line
  // break.
  AppendNode(out, v, 0, false);
  return out;
}

}  // namespace pontrel::ptl
