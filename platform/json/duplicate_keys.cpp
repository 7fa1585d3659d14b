#include "platform/json/duplicate_keys.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace pontrel::platform::json {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Moves over the text one token at a time; every step is a bounded look at
// the bytes ahead, so the whole scan is linear in the text.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool Take(char c) {
    SkipSpace();
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  // The raw text between the quotes of the string that starts here (after
  // white space); nothing when there is none or it does not end.
  std::optional<std::string_view> String() {
    SkipSpace();
    if (p_ == end_ || *p_ != '"') return std::nullopt;
    const char* start = ++p_;
    for (;;) {
      const void* found = std::memchr(p_, '"', static_cast<size_t>(end_ - p_));
      if (found == nullptr) return std::nullopt;
      const char* quote = static_cast<const char*>(found);
      // The quote ends the string unless an odd run of backslashes escapes
      // it. Each backslash is counted for one quote only.
      const char* run = quote;
      while (run > start && run[-1] == '\\') --run;
      p_ = quote + 1;
      if (((quote - run) & 1) == 0) return std::string_view(start, static_cast<size_t>(quote - start));
    }
  }

  // Moves past one value without decoding it. Brackets are only counted,
  // which is exact for well-formed text and harmless for the rest.
  bool SkipValue() {
    SkipSpace();
    if (p_ == end_) return false;
    if (*p_ == '"') return String().has_value();
    if (*p_ == '{' || *p_ == '[') {
      size_t depth = 0;
      while (p_ != end_) {
        const char c = *p_;
        if (c == '"') {
          if (!String()) return false;
          continue;
        }
        ++p_;
        if (c == '{' || c == '[') {
          ++depth;
        } else if ((c == '}' || c == ']') && --depth == 0) {
          return true;
        }
      }
      return false;
    }
    const char* start = p_;
    while (p_ != end_ && !IsSpace(*p_) && *p_ != ',' && *p_ != '}' && *p_ != ']' && *p_ != ':') ++p_;
    return p_ != start;
  }

 private:
  void SkipSpace() {
    while (p_ != end_ && IsSpace(*p_)) ++p_;
  }

  const char* p_;
  const char* end_;
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits at raw[i]; -1 when they are not there.
int32_t Hex4(std::string_view raw, size_t i) {
  if (i + 4 > raw.size()) return -1;
  int32_t v = 0;
  for (size_t k = 0; k < 4; ++k) {
    const int d = HexValue(raw[i + k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The text of a key with its escapes decoded as the reader decodes them
// (a lone surrogate becomes U+FFFD); false for a malformed escape.
bool Unescape(std::string_view raw, std::string& out) {
  out.clear();
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\') {
      out += raw[i];
      continue;
    }
    if (++i == raw.size()) return false;
    switch (raw[i]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        int32_t cp = Hex4(raw, i + 1);
        if (cp < 0) return false;
        i += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 2 < raw.size() && raw[i + 1] == '\\' &&
            raw[i + 2] == 'u') {
          const int32_t low = Hex4(raw, i + 3);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
          }
        }
        if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
        AppendUtf8(out, static_cast<uint32_t>(cp));
        break;
      }
      default: return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string_view> FindRepeatedKey(std::string_view text,
                                                std::span<const std::string_view> keys) {
  Scanner scan(text);
  if (!scan.Take('{') || scan.Take('}')) return std::nullopt;
  std::vector<bool> seen(keys.size());
  std::string decoded;
  do {
    std::optional<std::string_view> key = scan.String();
    if (!key) return std::nullopt;
    if (key->find('\\') != std::string_view::npos) {
      if (!Unescape(*key, decoded)) return std::nullopt;
      key = decoded;
    }
    for (size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] != *key) continue;
      if (seen[i]) return keys[i];
      seen[i] = true;
      break;
    }
    if (!scan.Take(':') || !scan.SkipValue()) return std::nullopt;
  } while (scan.Take(','));
  return std::nullopt;
}

}  // namespace pontrel::platform::json
