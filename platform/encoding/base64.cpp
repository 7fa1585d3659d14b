/*
 * Converts bytes to base64 and back, for four variants that differ in two characters of the
 * alphabet and in padding. Encoding sizes the output first and fills it in groups of three bytes.
 * Both decoding functions run the same template, which turns groups of four characters into bytes
 * and reports the offset of the first fault.
 */
#include "platform/encoding/base64.h"

#include <array>

namespace pontrel::platform::encoding {
namespace {

constexpr std::string_view kStdAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
// Cannot clash with a decoded value, as those run from 0 to 63.
constexpr uint8_t kInvalid = 0xff;

constexpr std::array<uint8_t, 256> ReverseOf(std::string_view alphabet) {
  std::array<uint8_t, 256> table{};
  for (auto& entry : table) entry = kInvalid;
  for (size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<uint8_t>(i);
  }
  return table;
}

constexpr std::array<uint8_t, 256> kStdReverse = ReverseOf(kStdAlphabet);
constexpr std::array<uint8_t, 256> kURLReverse = ReverseOf(kURLAlphabet);

bool IsURL(Base64 a) { return a == Base64::kURL || a == Base64::kRawURL; }
bool IsPadded(Base64 a) { return a == Base64::kStd || a == Base64::kURL; }

Error CorruptInput(size_t offset) {
  return base::InvalidArgumentError("illegal base64 data at input byte " + std::to_string(offset));
}

bool IsNewline(char c) { return c == '\n' || c == '\r'; }

// Decodes like Go's encoding/base64 (non-strict mode), appending bytes
// through `put`, so that both output types share one decoder.
template <class Put>
Status DecodeWith(std::string_view src, Base64 alphabet, Put put) {
  const auto& reverse = IsURL(alphabet) ? kURLReverse : kStdReverse;
  const bool padded = IsPadded(alphabet);
  size_t si = 0;
  while (si < src.size()) {
    uint8_t quantum[4] = {0, 0, 0, 0};
    size_t have = 4;
    for (size_t j = 0; j < 4; ++j) {
      if (si == src.size()) {
        // The input ended between groups, possibly after trailing line breaks, which is a normal
        // end.
        if (j == 0) return {};
        // One character carries 6 bits, too few for a byte, and padded variants need full groups.
        // Raw variants go on with two or three characters: "QQ" gives the values 16 and 16, which
        // make the single byte 65.
        if (j == 1 || padded) return Fail(CorruptInput(si - j));
        have = j;
        break;
      }
      const char in = src[si++];
      const uint8_t out = reverse[static_cast<unsigned char>(in)];
      if (out != kInvalid) {
        quantum[j] = out;
        continue;
      }
      if (IsNewline(in)) {
        // Cancels the loop's ++j so that a line break takes no place in the group. At j == 0 the
        // unsigned value wraps and the increment brings it back to 0.
        --j;
        continue;
      }
      if (!padded || in != '=') return Fail(CorruptInput(si - 1));
      // Padding: only in the last two places of a quantum, then the end.
      if (j < 2) return Fail(CorruptInput(si - 1));
      // After two characters a second '=' must follow, with line breaks allowed between; after
      // three, the one just read is enough.
      if (j == 2) {
        while (si < src.size() && IsNewline(src[si])) ++si;
        if (si == src.size()) return Fail(CorruptInput(src.size()));
        if (src[si] != '=') return Fail(CorruptInput(si - 1));
        ++si;
      }
      while (si < src.size() && IsNewline(src[si])) ++si;
      if (si < src.size()) return Fail(CorruptInput(si));
      // The unfilled places of `quantum` are still zero, and `have` - 1 bytes are put out below.
      have = j;
      break;
    }
    const uint32_t value = (uint32_t{quantum[0]} << 18) | (uint32_t{quantum[1]} << 12) |
                           (uint32_t{quantum[2]} << 6) | uint32_t{quantum[3]};
    put(static_cast<uint8_t>(value >> 16));
    if (have >= 3) put(static_cast<uint8_t>(value >> 8));
    if (have == 4) put(static_cast<uint8_t>(value));
  }
  return {};
}

}  // namespace

size_t Base64EncodedSize(size_t size, Base64 alphabet) {
  // For 4 bytes this gives 6 / 3 * 4 = 8; the raw form below gives 4 + 2 = 6.
  if (IsPadded(alphabet)) return (size + 2) / 3 * 4;
  return size / 3 * 4 + (size % 3 == 0 ? 0 : size % 3 + 1);
}

// `data` must not point into `out`, because the resize may move the string's storage.
void AppendBase64(std::string& out, std::span<const uint8_t> data, Base64 alphabet) {
  const std::string_view table = IsURL(alphabet) ? kURLAlphabet : kStdAlphabet;
  const bool padded = IsPadded(alphabet);
  size_t start = out.size();
  out.resize(start + Base64EncodedSize(data.size(), alphabet));
  char* dst = out.data() + start;
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    *dst++ = table[v >> 18];
    *dst++ = table[(v >> 12) & 63];
    *dst++ = table[(v >> 6) & 63];
    *dst++ = table[v & 63];
  }
  const size_t rest = data.size() - i;
  if (rest == 0) return;
  // One leftover byte gives two characters and two give three, with the missing low bits zero;
  // padding then fills the group to four.
  uint32_t v = uint32_t{data[i]} << 16;
  if (rest == 2) v |= uint32_t{data[i + 1]} << 8;
  *dst++ = table[v >> 18];
  *dst++ = table[(v >> 12) & 63];
  if (rest == 2) {
    *dst++ = table[(v >> 6) & 63];
  } else if (padded) {
    *dst++ = '=';
  }
  if (padded) *dst++ = '=';
}

std::string Base64Encode(std::span<const uint8_t> data, Base64 alphabet) {
  std::string out;
  AppendBase64(out, data, alphabet);
  return out;
}

std::string Base64Encode(std::string_view data, Base64 alphabet) {
  return Base64Encode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()),
      alphabet);
}

Result<std::string> Base64Decode(std::string_view text, Base64 alphabet) {
  std::string out;
  // Enough for any input: 10 raw characters decode to 7 bytes and 9 are reserved.
  out.reserve(text.size() / 4 * 3 + 3);
  Status status = DecodeWith(text, alphabet, [&](uint8_t b) { out.push_back(static_cast<char>(b)); });
  if (!status) return Fail(status.error());
  return out;
}

Status Base64DecodeTo(std::string_view text, std::vector<uint8_t>& out, Base64 alphabet) {
  out.clear();
  out.reserve(text.size() / 4 * 3 + 3);
  return DecodeWith(text, alphabet, [&](uint8_t b) { out.push_back(b); });
}

}  // namespace pontrel::platform::encoding
