/*
 * Writes boost::json values as compact JSON text and reshapes text that is already JSON. Strings
 * share one escaping routine and floating numbers one formatter; arrays and objects are walked by
 * a loop with its own stack of open containers, and everything is appended to one output string. A
 * NaN or infinity is written as null while its name is noted in the Sink: TryWrite turns that note
 * into an error, the other writers ignore it. Indent and IndentedSize run one walk over compact
 * text with two kinds of output, and AppendCompact goes the other way, dropping whitespace outside
 * strings.
 */
#include "platform/json/writer.h"

#include <boost/json/value.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/encoding/base64.h"
#include "platform/json/detail/utf8.h"

namespace pontrel::platform::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Printable ASCII that goes out as it is: everything from space on except
// the quote, the backslash and the three HTML-sensitive characters.
constexpr std::array<bool, 128> kPlain = [] {
  std::array<bool, 128> t{};
  // 0x7f is included, so DEL goes out unescaped; IsPlainWord lets it pass as well, and the two
  // must agree.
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
  // Copied because p may have any alignment. Byte order does not matter, as the question is only
  // whether some byte is bad.
  std::memcpy(&w, p, sizeof w);
  // Subtracting 1 from a zero byte borrows into its high bit, and ~x rules out bytes that had that
  // bit already. A borrow can also mark the byte above a zero byte, but never without a real zero
  // below it. The XORs further down turn a byte equal to the sought character into zero.
  auto has_zero = [&](uint64_t x) { return (x - kOnes) & ~x & kHigh; };
  uint64_t bad = w & kHigh;
  // Finds bytes below 0x20: 0x1f - 0x20 wraps to 0xff and sets the high bit, 0x20 - 0x20 does not.
  bad |= (w - kOnes * 0x20) & ~w & kHigh;
  bad |= has_zero(w ^ (kOnes * '"'));
  bad |= has_zero(w ^ (kOnes * '\\'));
  bad |= has_zero(w ^ (kOnes * '<'));
  bad |= has_zero(w ^ (kOnes * '>'));
  bad |= has_zero(w ^ (kOnes * '&'));
  return bad == 0;
}

// Expects a NaN or an infinity: a finite number would be named as an infinity by its sign.
std::string_view NonFiniteName(double d) {
  if (std::isnan(d)) return "NaN";
  return d > 0 ? "+Inf" : "-Inf";
}

// Drops the leading zero of a one-digit negative exponent ("1e-07" ->
// "1e-7"); positive exponents only occur from 1e21 on and have two digits.
size_t CleanExponent(char* buf, size_t n) {
  // For "1e-07" n is 5, the 7 moves onto the 0 and 4 characters remain. "1e-10" has a 1 in that
  // place and "1e-100" has no 'e' four from the end, so both stay as they are.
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
  // Always found: scientific notation from to_chars carries an exponent even when it is zero, as
  // in "5e+00".
  const size_t e_pos = sci.find('e');
  int exp = 0;
  // from_chars reads a minus sign but refuses a plus, so the plus is stepped over.
  std::from_chars(sci.data() + e_pos + 1 + (sci[e_pos + 1] == '+' ? 1 : 0), sci.data() + sci.size(),
                  exp);
  // The shortest form of a double has at most 17 significant digits.
  char digits[24];
  size_t count = 0;
  for (char c : sci.substr(0, e_pos)) {
    if (c != '.') digits[count++] = c;
  }
  // Zero has no digits to shift. A negative zero has had its sign written above and comes out as
  // "-0".
  if (count == 1 && digits[0] == '0') {
    out.push_back('0');
    return;
  }
  // "1.5e-03" has digits "15" and exp -3: "0.", two zeros, then the digits give 0.0015.
  if (exp < 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits, count);
    return;
  }
  // Number of digits before the decimal point. "1.2345e+20" has 5 digits and needs 21, so 16 zeros
  // follow them; "1.2345e+02" needs 3 and is split into 123.45.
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

// Writes the shortest digits that read back as the same F. Kept generic so that a float is
// formatted as a float: 0.1f gives 0.1, while widened to double first it would give
// 0.10000000149011612. Returns false for NaN and infinities, after writing null so that the text
// stays valid JSON.
template <class F>
bool AppendFloating(std::string& out, F value) {
  if (!std::isfinite(value)) {
    out.append("null");
    return false;
  }
  const F magnitude = std::fabs(value);
  // 1e-6 is still written out as 0.000001 and 1e-7 keeps its exponent; at the top, 1e21 is the
  // first to go out as 1e+21. Zero is below the lower limit and has to be excepted by hand.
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

}  // namespace

// Copies in runs: the bytes from start to i need no change and are still unwritten, and flush
// appends them before each escape and at the end. s must not point into out, because growing out
// may move its storage.
void AppendString(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t start = 0;
  size_t i = 0;
  auto flush = [&] { out.append(s.data() + start, i - start); };
  while (i < n) {
    // The length check keeps the 8-byte load inside s. A word with a bad byte is taken byte by
    // byte, trying a whole word again at each step.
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
      // start moves past the escaped byte together with i; otherwise the next flush would write
      // that byte again in raw form.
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
    // A valid sequence goes out as raw UTF-8 and simply joins the pending run.
    i += len;
  }
  flush();
  out.push_back('"');
}

// The exact number of bytes AppendString would append for s, found without writing. Its branches
// mirror that function and must change with it. For the three characters a, < and newline it gives
// 2 for the quotes + 1 + 6 + 2 = 11.
size_t QuotedSize(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t size = 2;
  size_t i = 0;
  while (i < n) {
    if (i + 8 <= n && IsPlainWord(p + i)) {
      i += 8;
      size += 8;
      continue;
    }
    const unsigned char b = p[i];
    if (b < 0x80) {
      if (kPlain[b]) {
        size += 1;
      } else if (b == '"' || b == '\\' || b == '\n' || b == '\r' || b == '\t') {
        size += 2;
      } else {
        size += 6;
      }
      ++i;
      continue;
    }
    const size_t len = detail::Utf8SequenceLength(p + i, n - i);
    if (len == 0) {
      size += 6;
      ++i;
    } else if (len == 3 && b == 0xe2 && p[i + 1] == 0x80 && (p[i + 2] == 0xa8 || p[i + 2] == 0xa9)) {
      size += 6;
      i += 3;
    } else {
      size += len;
      i += len;
    }
  }
  return size;
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

bool AppendDouble(std::string& out, double d) { return AppendFloating(out, d); }

bool AppendFloat(std::string& out, float f) { return AppendFloating(out, f); }

void AppendInt(std::string& out, int64_t i) {
  // The longest values, -9223372036854775808 here and 18446744073709551615 in AppendUint, take 20
  // characters, so to_chars cannot run out of room.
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
  // The append has to stand first in the condition, since it writes the value whether or not a
  // name is already noted. Only the first name is kept: NaN followed by an infinity writes null
  // twice and reports NaN.
  if (!AppendDouble(s.out, d) && s.unsupported.empty()) s.unsupported = NonFiniteName(d);
}

void WriteFloat(Sink& s, float f) {
  if (!AppendFloat(s.out, f) && s.unsupported.empty()) s.unsupported = NonFiniteName(f);
}

void WriteBytes(std::string& out, const Bytes& b) {
  out.push_back('"');
  // Base64 text contains no character that needs escaping, so it goes between the quotes directly.
  encoding::AppendBase64(out, b);
  out.push_back('"');
}

void WriteJsonString(std::string& out, const boost::json::string& str) {
  AppendString(out, std::string_view(str.data(), str.size()));
}

namespace {

// One open array or object of the walk below: the members still to come.
struct OpenContainer {
  // Exactly one of array and object is set. Both point into the caller's tree, which must stay
  // unchanged until the walk ends.
  const boost::json::array* array = nullptr;
  const boost::json::object* object = nullptr;
  // An object's members in key order, when it must be sorted and is not.
  std::vector<const boost::json::key_value_pair*> sorted;
  // Index of the next member, counted in sorted when that is filled and in stored order otherwise.
  size_t next = 0;
};

void OpenObject(Sink& s, std::vector<OpenContainer>& open, const boost::json::object& o,
                KeyOrder order) {
  s.out.push_back('{');
  OpenContainer& c = open.emplace_back();
  c.object = &o;
  auto by_key = [](const boost::json::key_value_pair& a, const boost::json::key_value_pair& b) {
    return a.key() < b.key();
  };
  // Leaving sorted empty tells WriteOpen to follow the stored order. An empty object counts as
  // sorted and returns here too.
  if (order == KeyOrder::kAsStored || std::is_sorted(o.begin(), o.end(), by_key)) return;
  c.sorted.reserve(o.size());
  // Sorts pointers, so no member is copied and the caller's object keeps its order.
  for (const auto& kv : o) c.sorted.push_back(&kv);
  std::sort(c.sorted.begin(), c.sorted.end(),
            [&](const auto* a, const auto* b) { return by_key(*a, *b); });
}

void OpenArray(Sink& s, std::vector<OpenContainer>& open, const boost::json::array& a) {
  s.out.push_back('[');
  open.emplace_back().array = &a;
}

// Writes a scalar, or opens a container whose members come next.
void WriteOrOpen(Sink& s, std::vector<OpenContainer>& open, const boost::json::value& v,
                 KeyOrder order) {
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
      OpenArray(s, open, v.get_array());
      break;
    case boost::json::kind::object:
      OpenObject(s, open, v.get_object(), order);
      break;
  }
}

// Writes the members of the open containers until all are closed. The walk
// keeps its own stack, so a value nested as deep as the reader accepts
// (kMaxDepth) costs heap, not native stack.
void WriteOpen(Sink& s, std::vector<OpenContainer>& open, KeyOrder order) {
  // Each round writes one member or closes one container. For [1,[2]] the first bracket is already
  // out; the rounds then add 1, then a comma and the inner bracket, then 2, then the two closing
  // brackets one by one.
  while (!open.empty()) {
    OpenContainer& top = open.back();
    const boost::json::value* member = nullptr;
    if (top.array != nullptr) {
      if (top.next < top.array->size()) {
        if (top.next != 0) s.out.push_back(',');
        // next moves on before the member is written, because opening a nested container may
        // reallocate the stack and leave top dangling.
        member = &(*top.array)[top.next++];
      } else {
        s.out.push_back(']');
      }
    } else if (top.next < top.object->size()) {
      if (top.next != 0) s.out.push_back(',');
      const boost::json::key_value_pair& kv =
          top.sorted.empty() ? top.object->begin()[top.next] : *top.sorted[top.next];
      ++top.next;
      AppendString(s.out, kv.key());
      s.out.push_back(':');
      member = &kv.value();
    } else {
      s.out.push_back('}');
    }
    // No member was picked, so the closing bracket has just been written and the container is
    // finished.
    if (member == nullptr) {
      open.pop_back();  // `top` dangles from here on
      continue;
    }
    // May push onto open. member stays valid through that, as it points into the tree and not into
    // the stack.
    WriteOrOpen(s, open, *member, order);
  }
}

}  // namespace

void WriteJsonArray(Sink& s, const boost::json::array& a, KeyOrder order) {
  std::vector<OpenContainer> open;
  OpenArray(s, open, a);
  WriteOpen(s, open, order);
}

void WriteJsonObject(Sink& s, const boost::json::object& o, KeyOrder order) {
  std::vector<OpenContainer> open;
  OpenObject(s, open, o, order);
  WriteOpen(s, open, order);
}

void WriteJsonValue(Sink& s, const boost::json::value& v, KeyOrder order) {
  std::vector<OpenContainer> open;
  WriteOrOpen(s, open, v, order);
  // After a scalar open is empty and this returns at once.
  WriteOpen(s, open, order);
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
    // Numbers and booleans are never empty, not even 0 and false.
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
  // Checked only after the whole value has been written; the text with null in place of the number
  // is then discarded.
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

namespace {

// Where Indent's walk goes: the text itself, or only its size.
struct IndentText {
  std::string& out;
  std::string_view prefix, indent;
  void Char(char c) { out.push_back(c); }
  void Text(std::string_view t) { out.append(t); }
  // The prefix follows each line break, so the first line goes without it.
  void Newline(int depth) {
    out.push_back('\n');
    out.append(prefix);
    for (int i = 0; i < depth; ++i) out.append(indent);
  }
};

struct IndentSize {
  size_t size = 0;
  std::string_view prefix, indent;
  // Stops at SIZE_MAX instead of wrapping, so a huge result cannot pass for a small one.
  void Add(size_t n) { size = n > SIZE_MAX - size ? SIZE_MAX : size + n; }
  void Char(char) { Add(1); }
  void Text(std::string_view t) { Add(t.size()); }
  void Newline(int depth) {
    Add(1 + prefix.size());
    const size_t levels = static_cast<size_t>(depth);
    // The division checks that the product fits before it is used; the test for an empty indent
    // comes first to avoid dividing by zero.
    Add(indent.empty() || levels <= SIZE_MAX / indent.size() ? levels * indent.size() : SIZE_MAX);
  }
};

// Both outputs receive the same calls, which is why IndentedSize matches the length of Indent's
// text. Expects valid JSON, where each closing bracket has its opening one and depth does not fall
// below zero. With a two-space indent, {"a":[1]} becomes five lines indented by 0, 2, 4, 2 and 0
// spaces.
template <class Out>
void IndentInto(Out& out, std::string_view compact) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  bool opened = false;  // just after '{' or '[': the next character decides
  for (const char c : compact) {
    if (in_string) {
      out.Char(c);
      // The character after a backslash never ends the string. For an escaped backslash the flag
      // is cleared again, so a quote right after it does.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    // Skipped before opened is looked at, so "{ }" still counts as empty and comes out as "{}".
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (opened && c != '}' && c != ']') {
      opened = false;
      ++depth;
      out.Newline(depth);
    }
    switch (c) {
      case '"':
        in_string = true;
        out.Char(c);
        break;
      case '{':
      case '[':
        out.Char(c);
        opened = true;
        break;
      case ',':
        out.Char(c);
        out.Newline(depth);
        break;
      case ':':
        out.Text(": ");
        break;
      case '}':
      case ']':
        if (opened) {
          opened = false;  // empty: stays "{}" or "[]"
        } else {
          // Lowered before the line break, so the closing bracket lines up with the line that
          // opened it.
          --depth;
          out.Newline(depth);
        }
        out.Char(c);
        break;
      default:
        out.Char(c);
    }
  }
}

}  // namespace

std::string Indent(std::string_view compact, std::string_view prefix, std::string_view indent) {
  std::string out;
  out.reserve(compact.size() * 2);
  IndentText text{out, prefix, indent};
  IndentInto(text, compact);
  return out;
}

size_t IndentedSize(std::string_view compact, std::string_view prefix, std::string_view indent) {
  IndentSize size{0, prefix, indent};
  IndentInto(size, compact);
  return size.size;
}

// Does not check or decode raw: escapes and invalid UTF-8 inside strings are copied as they are.
// Only raw < > & and the two JavaScript line separators within strings are replaced by escapes.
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
        // The escaped character is taken along here, so that \" does not end the string. The bound
        // covers text that stops at a backslash.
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
        // Other characters also begin with this byte, such as the euro sign (e2 82 ac); they fall
        // through and are copied unchanged.
        if (i + 2 < raw.size() && raw[i + 1] == '\x80' &&
            (raw[i + 2] == '\xa8' || raw[i + 2] == '\xa9')) {
          out += raw[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
          // Two here and one from the loop step over the three bytes of the separator.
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
