/*
 * Reads a baggage header into members, writes members back as a header, and chains the two to
 * normalize one. ParseBaggage splits at commas, cuts off the properties at the first semicolon,
 * then splits key from value at the first "=". Values are held decoded and encoded again on
 * output, while properties are checked but kept in their escaped form. One bad member makes the
 * whole parse return nullopt, so callers never see a partial list.
 */
#include "platform/otel/baggage.h"

#include <algorithm>

namespace pontrel::platform::otel {
namespace {

constexpr size_t kMaxMembers = 64;
constexpr size_t kMaxBytes = 8192;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// RFC 7230 token characters.
bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar);
}

int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// baggage-octet: printable ASCII but blank, '"', ',', ';' and '\'; '%'
// starts an escape.
bool DecodeValue(std::string_view in, std::string& out) {
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '%') {
      // Both digits must lie inside the input: "%4" has size 2, so 0 + 2 >= 2 refuses it, while
      // "%41" passes.
      if (i + 2 >= in.size()) return false;
      const int hi = Hex(in[i + 1]);
      const int lo = Hex(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // For "%4A" this is 4 << 4 | 10 = 74, the letter J.
      out += static_cast<char>(hi << 4 | lo);
      i += 2;
      continue;
    }
    // Bytes from 0x80 up are refused whether char is signed or not: as negative values they fall
    // under the first test, otherwise under the second.
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == ',' || c == ';' || c == '\\') return false;
    out += c;
  }
  return true;
}

void EncodeValue(std::string_view in, std::string& out) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (const char ch : in) {
    // Without the cast, a negative char would give a negative index into kDigits below.
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7f || c == '"' || c == ',' || c == ';' || c == '\\' || c == '%') {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 0x0f];
    } else {
      out += ch;
    }
  }
}

// A property is a token, or token "=" value; kept as text.
bool ValidProperties(std::string_view props, std::string& out) {
  size_t start = 0;
  // The "<=" gives an empty piece after a trailing ";" its own turn, where IsToken refuses it.
  // After the last piece, start is size + 1 and the loop ends.
  while (start <= props.size()) {
    size_t end = props.find(';', start);
    if (end == std::string_view::npos) end = props.size();
    const std::string_view prop = Trim(props.substr(start, end - start));
    start = end + 1;
    const size_t eq = prop.find('=');
    const std::string_view key = Trim(prop.substr(0, eq));
    if (!IsToken(key)) return false;
    if (!out.empty()) out += ';';
    out += key;
    if (eq != std::string_view::npos) {
      // Decoded only to check the escapes; the raw text is what gets stored, so FormatBaggage can
      // write it out unchanged.
      std::string decoded;
      const std::string_view value = Trim(prop.substr(eq + 1));
      if (!DecodeValue(value, decoded)) return false;
      out += '=';
      out += value;
    }
  }
  return true;
}

}  // namespace

std::optional<std::vector<BaggageMember>> ParseBaggage(std::string_view header) {
  if (header.size() > kMaxBytes) return std::nullopt;
  std::vector<BaggageMember> members;
  size_t start = 0;
  while (start <= header.size()) {
    size_t end = header.find(',', start);
    if (end == std::string_view::npos) end = header.size();
    std::string_view member = Trim(header.substr(start, end - start));
    start = end + 1;
    if (member.empty()) {
      // An empty list is fine; an empty member inside one is not.
      if (header.find_first_not_of(" \t,") == std::string_view::npos) continue;
      return std::nullopt;
    }
    BaggageMember out;
    // Properties go first, so that in "k;p=1" the "=" of the property isn't taken for the
    // member's; that member is refused.
    const size_t semi = member.find(';');
    if (semi != std::string_view::npos) {
      if (!ValidProperties(member.substr(semi + 1), out.properties)) return std::nullopt;
      member = member.substr(0, semi);
    }
    // Only the first "=" separates, so "a=b=c" has the value "b=c".
    const size_t eq = member.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view key = Trim(member.substr(0, eq));
    if (!IsToken(key)) return std::nullopt;
    out.key = std::string(key);
    if (!DecodeValue(Trim(member.substr(eq + 1)), out.value)) return std::nullopt;
    // A key given twice keeps its last value.
    auto same = std::find_if(members.begin(), members.end(),
                             [&](const BaggageMember& m) { return m.key == out.key; });
    // The new member takes over the old one's place, properties included: "a=1,b=2,a=3" gives a=3,
    // then b=2.
    if (same != members.end()) {
      *same = std::move(out);
    } else {
      members.push_back(std::move(out));
    }
    if (members.size() > kMaxMembers) return std::nullopt;
  }
  return members;
}

// Only values are escaped. Keys and properties are written as they stand, so they must already be
// valid, as those from ParseBaggage are.
std::string FormatBaggage(const std::vector<BaggageMember>& members) {
  std::string out;
  for (const BaggageMember& m : members) {
    if (!out.empty()) out += ',';
    out += m.key;
    out += '=';
    EncodeValue(m.value, out);
    if (!m.properties.empty()) {
      out += ';';
      out += m.properties;
    }
  }
  return out;
}

std::optional<std::string> NormalizeBaggage(std::string_view header) {
  if (header.empty()) return std::nullopt;
  std::optional<std::vector<BaggageMember>> members = ParseBaggage(header);
  // A header of only blanks and commas parses to an empty list, which counts as nothing to pass
  // on.
  if (!members || members->empty()) return std::nullopt;
  return FormatBaggage(*members);
}

}  // namespace pontrel::platform::otel
