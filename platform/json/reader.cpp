#include "platform/json/reader.h"

#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/value_stack.hpp>

#include <cmath>
#include <cstring>
#include <optional>

#include "platform/encoding/base64.h"
#include "platform/json/detail/double_text.h"
#include "platform/json/detail/utf8.h"
#include "platform/json/writer.h"

namespace pontrel::platform::json {
namespace {

// Builds values like Boost.JSON's own parser, except that doubles are read
// again from their text with from_chars: Boost.JSON 1.81 rounds some
// literals to a neighbouring double, and a number must come back out
// exactly as the client sent it.
struct Handler {
  // basic_parser reads these four limits from its handler and fails the parse when one is passed.
  // They are the containers' own limits, so the value stack is not asked to build more than a
  // container can hold.
  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();

  boost::json::value_stack st;
  std::string number;  // pieces of a number cut by a buffer end
  std::string too_large;  // a number no double can hold, when parsing stopped at it

  using ec_t = boost::system::error_code;
  using sv = boost::json::string_view;

  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_object_begin(ec_t&) { return true; }
  // The n members lie on top of the stack as keys and values; push_object folds them into one
  // value, which then waits there for its own parent.
  bool on_object_end(std::size_t n, ec_t&) {
    st.push_object(n);
    return true;
  }
  bool on_array_begin(ec_t&) { return true; }
  bool on_array_end(std::size_t n, ec_t&) {
    st.push_array(n);
    return true;
  }
  // A key can arrive in pieces: push_chars collects the earlier ones and push_key in on_key joins
  // the last piece to them. Strings work the same way below.
  bool on_key_part(sv s, std::size_t, ec_t&) {
    st.push_chars(s);
    return true;
  }
  bool on_key(sv s, std::size_t, ec_t&) {
    st.push_key(s);
    return true;
  }
  bool on_string_part(sv s, std::size_t, ec_t&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(sv s, std::size_t, ec_t&) {
    st.push_string(s);
    return true;
  }
  bool on_number_part(sv s, ec_t&) {
    number.append(s.data(), s.size());
    return true;
  }
  // The parser has already converted the integer, so the collected pieces are dropped unread. Left
  // in place, they would be put before the text of the next double.
  bool on_int64(std::int64_t i, sv, ec_t&) {
    number.clear();
    st.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, sv, ec_t&) {
    number.clear();
    st.push_uint64(u);
    return true;
  }
  // ReadDoubleText needs the earlier pieces as well as s, so number is cleared only after the
  // call. For 1e400 the value is infinite: its text goes to too_large, and returning false stops
  // the parser so that ParseOnce can name the number.
  bool on_double(double d, sv s, ec_t& error) {
    const detail::DoubleText read = detail::ReadDoubleText(d, {s.data(), s.size()}, number);
    if (!std::isfinite(read.value)) {
      // An infinity in a value would later be written as null or refused.
      too_large.assign(read.text);
      error = boost::json::error::exponent_overflow;
      return false;
    }
    number.clear();
    st.push_double(read.value);
    return true;
  }
  bool on_bool(bool b, ec_t&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(ec_t&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(sv, ec_t&) { return true; }
  bool on_comment(sv, ec_t&) { return true; }
};

// Boost.JSON stops at 32 levels by default. The other options keep their strict defaults, so
// invalid UTF-8 is refused by the parser and has to be replaced before it gets there.
boost::json::parse_options Options() {
  boost::json::parse_options options;
  options.max_depth = kMaxDepth;
  return options;
}

bool IsValidUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    // Bodies are mostly ASCII: skip eight such bytes at a time.
    if (i + 8 <= n) {
      // memcpy reads the word at any alignment. The mask picks the top bit of each byte, which is
      // clear in ASCII, so the byte order of the machine does not matter.
      uint64_t word = 0;
      std::memcpy(&word, p + i, sizeof word);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    // Reached when the next eight bytes hold a non-ASCII one or fewer than eight are left.
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const size_t len = detail::Utf8SequenceLength(p + i, n - i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// Each byte that does not belong to a valid sequence becomes U+FFFD.
std::string ReplaceInvalidUtf8(std::string_view text) {
  std::string out;
  // A replacement turns one byte into three, so the spare 16 bytes cover eight of them before the
  // string has to grow.
  out.reserve(text.size() + 16);
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    const size_t len = p[i] < 0x80 ? 1 : detail::Utf8SequenceLength(p + i, n - i);
    // Only one byte is skipped, so a good character right after a broken sequence survives. The
    // cut sequence e2 82 before a quote gives two U+FFFD, and the quote is kept.
    if (len == 0) {
      out.append("\xef\xbf\xbd");
      ++i;
    } else {
      out.append(text.substr(i, len));
      i += len;
    }
  }
  return out;
}

// Reads four hex digits at pos, in either case. Gives nullopt when fewer than four characters are
// left or one is no hex digit; "d83d" gives 0xd83d.
std::optional<unsigned> Hex4(std::string_view text, size_t pos) {
  if (pos + 4 > text.size()) return std::nullopt;
  unsigned value = 0;
  for (size_t i = pos; i < pos + 4; ++i) {
    const char c = text[i];
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    value = value * 16 + digit;
  }
  return value;
}

// Rewrites each \u escape of a surrogate that is not half of a pair as
// \ufffd. Returns nullopt when there is none, so the caller knows a retry is
// pointless.
std::optional<std::string> ReplaceLoneSurrogates(std::string_view text) {
  std::string out;
  bool changed = false;
  bool in_string = false;
  size_t i = 0;
  out.reserve(text.size());
  while (i < text.size()) {
    const char c = text[i];
    // Escapes count only inside strings, so everything outside is copied and only a quote changes
    // the state.
    if (!in_string) {
      if (c == '"') in_string = true;
      out.push_back(c);
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = false;
      out.push_back(c);
      ++i;
      continue;
    }
    // Also takes a backslash that ends the text: it is copied, and the parser reports the cut-off
    // input.
    if (c != '\\' || i + 1 >= text.size()) {
      out.push_back(c);
      ++i;
      continue;
    }
    if (text[i + 1] != 'u') {
      out.append(text.substr(i, 2));
      i += 2;
      continue;
    }
    const std::optional<unsigned> code = Hex4(text, i + 2);
    if (!code || *code < 0xd800 || *code > 0xdfff) {
      out.append(text.substr(i, 2));
      i += 2;
      continue;
    }
    if (*code <= 0xdbff && i + 8 <= text.size() && text[i + 6] == '\\' && text[i + 7] == 'u') {
      const std::optional<unsigned> low = Hex4(text, i + 8);
      if (low && *low >= 0xdc00 && *low <= 0xdfff) {
        out.append(text.substr(i, 12));
        i += 12;
        continue;
      }
    }
    out.append("\\ufffd");
    changed = true;
    i += 6;
  }
  if (!changed) return std::nullopt;
  return out;
}

Result<boost::json::value> ParseOnce(std::string_view text, boost::system::error_code& ec) {
  // One parser per thread: its stacks keep their capacity between calls.
  thread_local boost::json::basic_parser<Handler> parser(Options());
  // The parser and its handler still hold whatever the last call on this thread left, perhaps a
  // parse that stopped halfway, so all four are cleared before any input is written.
  parser.reset();
  parser.handler().st.reset();
  parser.handler().number.clear();
  parser.handler().too_large.clear();
  // false says that no more input follows, so cut-off text ends in error::incomplete instead of
  // waiting for the rest.
  size_t n = parser.write_some(false, text.data(), text.size(), ec);
  // The parser stops after one complete value without an error. For "[1] [2]" it has used 4 of 7
  // characters, and the rest is extra data.
  if (!ec && n < text.size()) ec = boost::json::error::extra_data;
  if (ec) {
    std::string message;
    // Tested first because on_double also sets an error code, which would otherwise end up in the
    // general message.
    if (!parser.handler().too_large.empty()) {
      message = "cannot unmarshal number " + parser.handler().too_large + " into value of type float64";
    } else if (ec == boost::json::error::incomplete) {
      message = "unexpected end of JSON input";
    } else {
      message = "invalid JSON: " + ec.message() + " at offset " + std::to_string(n);
    }
    // Frees the half-built values now instead of holding them until this thread parses again.
    parser.handler().st.reset();
    return Fail(base::InvalidArgumentError(std::move(message)));
  }
  return parser.handler().st.release();
}

// show_number adds the value to numbers only: "number 1.5" instead of "number". Other kinds ignore
// it.
void AppendKind(std::string& out, const boost::json::value& v, bool show_number) {
  out.append(KindName(v));
  if (!show_number || !v.is_number()) return;
  out.push_back(' ');
  if (v.is_int64()) {
    AppendInt(out, v.get_int64());
  } else if (v.is_uint64()) {
    AppendUint(out, v.get_uint64());
  } else {
    AppendDouble(out, v.get_double());
  }
}

// A path of options and n gives "field options.n"; an empty path means the top-level value.
void AppendWhere(std::string& out, const detail::Source& src) {
  if (src.path.empty()) {
    out.append("value");
    return;
  }
  out.append("field ");
  for (size_t i = 0; i < src.path.size(); ++i) {
    if (i > 0) out.push_back('.');
    out.append(src.path[i]);
  }
}

}  // namespace

Result<boost::json::value> Parse(std::string_view text) {
  // text may be pointed at this string, so it has to live until the last use of text.
  std::string repaired;
  if (!IsValidUtf8(text)) {
    repaired = ReplaceInvalidUtf8(text);
    text = repaired;
  }
  boost::system::error_code ec;
  Result<boost::json::value> v = ParseOnce(text, ec);
  // Mending waits for a failure, so valid input is parsed once and never scanned for surrogates.
  if (v || text.find("\\u") == std::string_view::npos) return v;
  std::optional<std::string> mended = ReplaceLoneSurrogates(text);
  if (!mended) return v;
  boost::system::error_code retry_ec;
  Result<boost::json::value> retried = ParseOnce(*mended, retry_ec);
  // If the retry fails too, the caller gets the error of the first attempt.
  return retried ? retried : v;
}

std::string_view KindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  return "null";
}

namespace detail {

// Builds, for example, "cannot unmarshal number 1.5 into field max_tokens of type int".
Error TypeError(const Source& src, const boost::json::value& v, std::string_view type_name,
                bool show_number) {
  std::string message = "cannot unmarshal ";
  AppendKind(message, v, show_number);
  message.append(" into ");
  AppendWhere(message, src);
  message.append(" of type ");
  message.append(type_name);
  return base::InvalidArgumentError(std::move(message));
}

// For members whose value is wrapped in a string. A string is shown quoted with its content, as in
// "x"; other values are shown by kind, numbers with their value.
Error AsStringError(const Source& src, const boost::json::value& v, std::string_view type_name) {
  std::string message = "invalid use of string encoding: cannot unmarshal ";
  if (v.is_string()) {
    AppendString(message, v.get_string());
  } else {
    AppendKind(message, v, true);
  }
  message.append(" into ");
  AppendWhere(message, src);
  message.append(" of type ");
  message.append(type_name);
  return base::InvalidArgumentError(std::move(message));
}

// Folds only A to Z. Bytes outside ASCII have to be identical, so "É" and "é" differ.
bool AsciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A base64 error is passed on as it is, without the member path.
Status ReadBytes(const Source& src, const boost::json::value& v, Bytes& out) {
  if (!v.is_string()) return Fail(TypeError(src, v, "[]uint8"));
  const boost::json::string& s = v.get_string();
  return encoding::Base64DecodeTo(std::string_view(s.data(), s.size()), out);
}

// out is assigned only after the text has parsed, so a failure leaves the old time in place.
Status ReadTime(const Source& src, const boost::json::value& v, time::Time& out) {
  if (!v.is_string()) return Fail(TypeError(src, v, "time.Time"));
  const boost::json::string& s = v.get_string();
  Result<time::Time> t = time::ParseRFC3339(std::string_view(s.data(), s.size()));
  if (!t) return Fail(t.error());
  out = *t;
  return {};
}

// Parses the content of a string as JSON text of its own: the string "12" gives the number 12.
Result<boost::json::value> ParseQuoted(const boost::json::string& s) {
  return Parse(std::string_view(s.data(), s.size()));
}

// Text that does not parse gives null, since a default-made value is null.
boost::json::value ParseOwnOutput(std::string_view text) {
  Result<boost::json::value> v = Parse(text);
  return v ? std::move(*v) : boost::json::value();
}

}  // namespace detail

namespace {

// Has three outcomes: an error for a wrong kind, a null pointer for a missing or null member, or a
// pointer into o. That pointer is borrowed and holds only while o lives and is not changed.
template <class Check>
Result<const boost::json::value*> Lookup(const boost::json::object& o, std::string_view key,
                                         std::string_view type_name, Check ok) {
  const boost::json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return nullptr;
  if (!ok(*v)) {
    detail::Source src;
    src.path.push_back(key);
    return Fail(detail::TypeError(src, *v, type_name));
  }
  return v;
}

}  // namespace

Result<std::string> GetString(const boost::json::object& o, std::string_view key,
                              std::string_view fallback) {
  auto v = Lookup(o, key, "string", [](const auto& x) { return x.is_string(); });
  if (!v) return Fail(v.error());
  if (*v == nullptr) return std::string(fallback);
  const boost::json::string& s = (*v)->get_string();
  return std::string(s.data(), s.size());
}

// Does not use Lookup, since being a number is not enough: ReadInteger also checks that the value
// is whole and fits, so 2.5 fails with its value in the message.
Result<int64_t> GetInt(const boost::json::object& o, std::string_view key, int64_t fallback) {
  const boost::json::value* v = o.if_contains(key);
  if (v == nullptr || v->is_null()) return fallback;
  detail::Source src;
  src.path.push_back(key);
  int64_t out = 0;
  if (Status s = detail::ReadInteger(src, *v, out); !s) return Fail(s.error());
  return out;
}

Result<double> GetDouble(const boost::json::object& o, std::string_view key, double fallback) {
  auto v = Lookup(o, key, "float64", [](const auto& x) { return x.is_number(); });
  if (!v) return Fail(v.error());
  if (*v == nullptr) return fallback;
  // Integers are converted, so 3 reads as 3.0; beyond 2^53 the result may be rounded.
  return (*v)->template to_number<double>();
}

Result<bool> GetBool(const boost::json::object& o, std::string_view key, bool fallback) {
  auto v = Lookup(o, key, "bool", [](const auto& x) { return x.is_bool(); });
  if (!v) return Fail(v.error());
  if (*v == nullptr) return fallback;
  return (*v)->get_bool();
}

// The result points into o and must not outlive it. An empty object gives a non-null pointer, so
// {} can be told from a missing member, but null cannot.
Result<const boost::json::object*> GetObject(const boost::json::object& o, std::string_view key) {
  auto v = Lookup(o, key, "object", [](const auto& x) { return x.is_object(); });
  if (!v) return Fail(v.error());
  if (*v == nullptr) return static_cast<const boost::json::object*>(nullptr);
  return &(*v)->get_object();
}

Result<const boost::json::array*> GetArray(const boost::json::object& o, std::string_view key) {
  auto v = Lookup(o, key, "array", [](const auto& x) { return x.is_array(); });
  if (!v) return Fail(v.error());
  // The cast gives the null its pointer type, so it is returned as a successful result and not as
  // an error.
  if (*v == nullptr) return static_cast<const boost::json::array*>(nullptr);
  return &(*v)->get_array();
}

}  // namespace pontrel::platform::json
