/*
 * Converts between the encoded text of a URL and the decoded strings that handlers use. Paths and
 * queries have separate decoders because '+' means a space only in a query. Query lookup splits
 * the raw text first and decodes each piece afterwards, so an escaped '&' or '=' stays part of its
 * name or value. The strict decoders reject a broken escape, while the lenient one copies it
 * through.
 */
#include "platform/http/request.h"

#include <optional>

namespace pontrel::platform::http {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Lists the bytes EscapePath leaves as they are. '%' and '?' are absent, so a literal one in a
// decoded path cannot be read back as an escape or as the start of the query.
bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '/' || c == '!' || c == '$' || c == '&' ||
         c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' || c == ',' || c == ';' ||
         c == '=' || c == ':' || c == '@';
}

// Query decoding: "+" is a blank and %XX a byte; nullopt when malformed.
std::optional<std::string> UnescapeQuery(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Both digits must lie inside the text: "%4" has size 2, so 0 + 2 >= 2 rejects it.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> FindQueryValue(std::string_view raw_query, std::string_view key) {
  while (!raw_query.empty()) {
    size_t amp = raw_query.find('&');
    std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view{} : raw_query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::optional<std::string> name = UnescapeQuery(pair.substr(0, eq));
    // Names are compared after decoding, so "%61=1" answers for the key "a"; a malformed name is
    // skipped like one that differs.
    if (!name || *name != key) continue;
    if (eq == std::string_view::npos) return std::string();
    std::optional<std::string> value = UnescapeQuery(pair.substr(eq + 1));
    // A malformed value does not end the search: "a=%zz&a=1" gives "1".
    if (value) return value;
  }
  return std::nullopt;
}

std::string QueryValue(std::string_view raw_query, std::string_view key) {
  return FindQueryValue(raw_query, key).value_or(std::string());
}

std::string UnescapeQueryLenient(std::string_view s) {
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      // Only the '%' of a broken escape is copied here, and scanning resumes at the next byte, so
      // "%4%41" becomes "%4A".
      out.push_back(s[i]);
    }
  }
  return out;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Paths mostly need nothing escaped: the bytes between two escapes go in
  // as one piece.
  std::string out;
  out.reserve(path.size());
  size_t from = 0;
  for (size_t i = 0; i < path.size(); ++i) {
    // The unsigned type keeps bytes from 0x80 up positive, as the shift and the table index below
    // need.
    auto c = static_cast<unsigned char>(path[i]);
    if (Unreserved(c)) continue;
    out.append(path, from, i - from);
    const char escaped[] = {'%', kHex[c >> 4], kHex[c & 15]};
    out.append(escaped, 3);
    from = i + 1;
  }
  out.append(path, from, path.size() - from);
  return out;
}

Result<std::string> UnescapePath(std::string_view path) {
  // The bytes between two escapes go in as one piece.
  std::string out;
  out.reserve(path.size());
  size_t from = 0;
  // The search resumes after the escape in the input, so decoded output is never decoded again:
  // "%2541" gives "%41".
  for (size_t i = path.find('%'); i != std::string_view::npos; i = path.find('%', from)) {
    out.append(path, from, i - from);
    if (i + 2 >= path.size()) {
      return Fail("invalid URL escape \"" + std::string(path.substr(i)) + "\"",
                  ErrorKind::kInvalidArgument);
    }
    int hi = HexValue(path[i + 1]);
    int lo = HexValue(path[i + 2]);
    if (hi < 0 || lo < 0) {
      return Fail("invalid URL escape \"" + std::string(path.substr(i, 3)) + "\"",
                  ErrorKind::kInvalidArgument);
    }
    out += static_cast<char>(hi * 16 + lo);
    from = i + 3;
  }
  out.append(path, from, path.size() - from);
  return out;
}

// Rebuilt from the decoded path, so it reflects a rewritten path and may differ from the target:
// "/a%2Fb" comes out as "/a/b".
std::string Request::RequestURI() const {
  std::string out = EscapePath(path);
  if (!raw_query.empty()) {
    out += '?';
    out += raw_query;
  }
  return out;
}

Result<std::string> CopyRequestBody(const Request& request) { return request.body; }

}  // namespace pontrel::platform::http
