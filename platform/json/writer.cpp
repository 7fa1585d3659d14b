#include "platform/json/writer.h"

#include <boost/json/value.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "platform/encoding/base64.h"
#include "platform/json/detail/utf8.h"

namespace pontrel::platform::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Printable ASCII that goes out as it is: everything from space on except
// the quote, the backslash and the three HTML-sensitive characters.
constexpr std::array<bool, 128> kPlain = [] {
  std::array<bool, 128> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  t['"'] = t['\\'] = t['<'] = t['>'] = t['&'] = false;
  return t;
}();

// True when none of the 8 bytes at p needs attention: no control
// character, no byte from 0x80 on, none of " \\ < > &. Each test is exact for
// "any byte of the word", which is all that is asked here.
bool IsPlainWord(const unsigned char* p) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  uint64_t w = 0;
  std::memcpy(&w, p, sizeof w);
  auto has_zero = [&](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  uint64_t bad = w & kHigh;
  bad |= (w - kOnes * 0x20) & ~w & kHigh;
  bad |= has_zero(w ^ (kOnes * '"'));
  bad |= has_zero(w ^ (kOnes * '\\'));
  bad |= has_zero(w ^ (kOnes * '<'));
  bad |= has_zero(w ^ (kOnes * '>'));
  bad |= has_zero(w ^ (kOnes * '&'));
  return bad == 0;
}

std::string_view NonFiniteName(double d) {
  if (std::isnan(d)) return "NaN";
  return d > 0 ? "+Inf" : "-Inf";
}

// Drops the leading zero of a one-digit negative exponent ("1e-07" ->
// "1e-7"); positive exponents only occur from 1e21 on and have two digits.
size_t CleanExponent(char* buf, size_t n) {
  if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    return n - 1;
  }
  return n;
}

// Rewrites the shortest scientific form ("-1.2345e+20") without exponent.
// Fixed notation of the C++ library prints the exact binary value of large
// numbers ("123456789012345683968"); clients expect the shortest digits
// padded with zeros ("123456789012345680000").
void AppendFixed(std::string& out, std::string_view sci) {
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  const size_t e_pos = sci.find('e');
  int exp = 0;
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exp);
  char digits[24];
  size_t count = 0;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits[count++] = c;
  }
  if (count == 1 && digits[0] == '0') {
    out.push_back('0');
    return;
  }
  if (exp < 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits, count);
    return;
  }
  const size_t whole = static_cast<size_t>(exp) + 1;
  if (count <= whole) {
    out.append(digits, count);
    out.append(whole - count, '0');
    return;
  }
  out.append(digits, whole);
  out.push_back('.');
  out.append(digits + whole, count - whole);
}

template <class F>
bool AppendFloating(std::string& out, F value) {
  if (!std::isfinite(value)) {
    out.append("null");
    return false;
  }
  const F magnitude = std::fabs(value);
  const bool exponent = magnitude != 0 && (magnitude < F(1e-6) || magnitude >= F(1e21));
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  (void)ec;  // 64 bytes hold every shortest form
  size_t n = static_cast<size_t>(end - buf);
  if (exponent) {
    out.append(buf, CleanExponent(buf, n));
  } else {
    AppendFixed(out, std::string_view(buf, n));
  }
  return true;
}

void Newline(std::string& out, std::string_view prefix, std::string_view indent, int depth) {
  out.push_back('\n');
  out.append(prefix);
  for (int i = 0; i < depth; ++i) out.append(indent);
}

}  // namespace

void AppendString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t start = 0;
  size_t i = 0;
  auto flush = [&] { out.append(s.data() + start, i - start); };
  while (i < n) {
    if (i + 8 <= n && IsPlainWord(p + i)) {
      i += 8;
      continue;
    }
    const unsigned char b = p[i];
    if (b < 0x80) {
      if (kPlain[b]) {
        ++i;
        continue;
      }
      flush();
      switch (b) {
        case '"':
          out.append("\\\"");
          break;
        case '\\':
          out.append("\\\\");
          break;
        case '\n':
          out.append("\\n");
          break;
        case '\r':
          out.append("\\r");
          break;
        case '\t':
          out.append("\\t");
          break;
        default: {
          const char esc[6] = {'\\', 'u', '0', '0', kHex[b >> 4], kHex[b & 15]};
          out.append(esc, 6);
        }
      }
      start = ++i;
      continue;
    }
    const size_t len = detail::Utf8SequenceLength(p + i, n - i);
    if (len == 0) {
      flush();
      out.append("\\ufffd");
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript source.
    if (len == 3 && b == 0xe2 && p[i + 1] == 0x80 && (p[i + 2] == 0xa8 || p[i + 2] == 0xa9)) {
      flush();
      out.append(p[i + 2] == 0xa8 ? "\\u2028" : "\\u2029");
      i += 3;
      start = i;
      continue;
    }
    i += len;
  }
  flush();
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

bool AppendDouble(std::string& out, double d) { return AppendFloating(out, d); }

bool AppendFloat(std::string& out, float f) { return AppendFloating(out, f); }

void AppendInt(std::string& out, int64_t i) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, i);
  (void)ec;
  out.append(buf, end);
}

void AppendUint(std::string& out, uint64_t u) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, u);
  (void)ec;
  out.append(buf, end);
}

namespace detail {

void WriteDouble(Sink& s, double d) {
  if (!AppendDouble(s.out, d) && s.unsupported.empty()) s.unsupported = NonFiniteName(d);
}

void WriteFloat(Sink& s, float f) {
  if (!AppendFloat(s.out, f) && s.unsupported.empty()) s.unsupported = NonFiniteName(f);
}

void WriteBytes(std::string& out, const Bytes& b) {
  out.push_back('"');
  encoding::AppendBase64(out, b);
  out.push_back('"');
}

void WriteJsonString(std::string& out, const boost::json::string& str) {
  AppendString(out, std::string_view(str.data(), str.size()));
}

void WriteJsonArray(Sink& s, const boost::json::array& a, KeyOrder order) {
  s.out.push_back('[');
  bool first = true;
  for (const boost::json::value& element : a) {
    if (!first) s.out.push_back(',');
    first = false;
    WriteJsonValue(s, element, order);
  }
  s.out.push_back(']');
}

void WriteJsonObject(Sink& s, const boost::json::object& o, KeyOrder order) {
  auto write_member = [&](const boost::json::key_value_pair& kv, bool first) {
    if (!first) s.out.push_back(',');
    AppendString(s.out, kv.key());
    s.out.push_back(':');
    WriteJsonValue(s, kv.value(), order);
  };
  s.out.push_back('{');
  auto by_key = [](const boost::json::key_value_pair& a, const boost::json::key_value_pair& b) {
    return a.key() < b.key();
  };
  if (order == KeyOrder::kAsStored || std::is_sorted(o.begin(), o.end(), by_key)) {
    bool first = true;
    for (const auto& kv : o) {
      write_member(kv, first);
      first = false;
    }
  } else {
    std::vector<const boost::json::key_value_pair*> members;
    members.reserve(o.size());
    for (const auto& kv : o) members.push_back(&kv);
    std::sort(members.begin(), members.end(),
              [&](const auto* a, const auto* b) { return by_key(*a, *b); });
    bool first = true;
    for (const auto* kv : members) {
      write_member(*kv, first);
      first = false;
    }
  }
  s.out.push_back('}');
}

void WriteJsonValue(Sink& s, const boost::json::value& v, KeyOrder order) {
  switch (v.kind()) {
    case boost::json::kind::null:
      s.out.append("null");
      break;
    case boost::json::kind::bool_:
      s.out.append(v.get_bool() ? "true" : "false");
      break;
    case boost::json::kind::int64:
      AppendInt(s.out, v.get_int64());
      break;
    case boost::json::kind::uint64:
      AppendUint(s.out, v.get_uint64());
      break;
    case boost::json::kind::double_:
      WriteDouble(s, v.get_double());
      break;
    case boost::json::kind::string:
      WriteJsonString(s.out, v.get_string());
      break;
    case boost::json::kind::array:
      WriteJsonArray(s, v.get_array(), order);
      break;
    case boost::json::kind::object:
      WriteJsonObject(s, v.get_object(), order);
      break;
  }
}

bool IsEmptyJson(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return true;
    case boost::json::kind::string:
      return v.get_string().empty();
    case boost::json::kind::array:
      return v.get_array().empty();
    case boost::json::kind::object:
      return v.get_object().empty();
    default:
      return false;
  }
}
bool IsEmptyJson(const boost::json::object& o) { return o.empty(); }
bool IsEmptyJson(const boost::json::array& a) { return a.empty(); }
bool IsEmptyJson(const boost::json::string& s) { return s.empty(); }

Error UnsupportedValueError(std::string_view what) {
  std::string message = "json: unsupported value: ";
  message.append(what);
  return base::InvalidArgumentError(std::move(message));
}

}  // namespace detail

void WriteTo(std::string& out, const boost::json::value& v, KeyOrder order) {
  detail::Sink s{out, {}};
  detail::WriteJsonValue(s, v, order);
}

std::string Write(const boost::json::value& v) {
  std::string out;
  out.reserve(256);
  WriteTo(out, v, KeyOrder::kSorted);
  return out;
}

std::string WriteOrdered(const boost::json::value& v) {
  std::string out;
  out.reserve(256);
  WriteTo(out, v, KeyOrder::kAsStored);
  return out;
}

Result<std::string> TryWrite(const boost::json::value& v, KeyOrder order) {
  std::string out;
  out.reserve(256);
  detail::Sink s{out, {}};
  detail::WriteJsonValue(s, v, order);
  if (!s.unsupported.empty()) return Fail(detail::UnsupportedValueError(s.unsupported));
  return out;
}

void WriteTo(std::string& out, const boost::json::object& o, KeyOrder order) {
  detail::Sink s{out, {}};
  detail::WriteJsonObject(s, o, order);
}

std::string Write(const boost::json::object& o) {
  std::string out;
  out.reserve(256);
  WriteTo(out, o, KeyOrder::kSorted);
  return out;
}

std::string WriteOrdered(const boost::json::object& o) {
  std::string out;
  out.reserve(256);
  WriteTo(out, o, KeyOrder::kAsStored);
  return out;
}

Result<std::string> TryWrite(const boost::json::object& o, KeyOrder order) {
  std::string out;
  out.reserve(256);
  detail::Sink s{out, {}};
  detail::WriteJsonObject(s, o, order);
  if (!s.unsupported.empty()) return Fail(detail::UnsupportedValueError(s.unsupported));
  return out;
}

std::string Indent(std::string_view compact, std::string_view prefix, std::string_view indent) {
  std::string out;
  out.reserve(compact.size() * 2);
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  bool opened = false;  // just after '{' or '[': the next character decides
  for (const char c : compact) {
    if (in_string) {
      out.push_back(c);
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (opened && c != '}' && c != ']') {
      opened = false;
      ++depth;
      Newline(out, prefix, indent, depth);
    }
    switch (c) {
      case '"':
        in_string = true;
        out.push_back(c);
        break;
      case '{':
      case '[':
        out.push_back(c);
        opened = true;
        break;
      case ',':
        out.push_back(c);
        Newline(out, prefix, indent, depth);
        break;
      case ':':
        out.append(": ");
        break;
      case '}':
      case ']':
        if (opened) {
          opened = false;  // empty: stays "{}" or "[]"
        } else {
          --depth;
          Newline(out, prefix, indent, depth);
        }
        out.push_back(c);
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

void AppendCompact(std::string& out, std::string_view raw) {
  out.reserve(out.size() + raw.size());
  bool in_string = false;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (!in_string) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      if (c == '"') in_string = true;
      out += c;
      continue;
    }
    switch (c) {
      case '\\':
        out += c;
        if (i + 1 < raw.size()) out += raw[++i];
        break;
      case '"':
        in_string = false;
        out += c;
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      case '\xe2':
        if (i + 2 < raw.size() && raw[i + 1] == '\x80' &&
            (raw[i + 2] == '\xa8' || raw[i + 2] == '\xa9')) {
          out += raw[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
          i += 2;
          break;
        }
        out += c;
        break;
      default:
        out += c;
    }
  }
}

}  // namespace pontrel::platform::json
