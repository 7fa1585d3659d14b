#include "platform/encoding/hex.h"

#include <cstdio>

namespace pontrel::platform::encoding {
namespace {

constexpr char kDigits[] = "0123456789abcdef";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Go prints the offending byte as a code point, with the character itself
// when it is printable (Latin-1 included, as UTF-8).
Error InvalidByte(unsigned char b) {
  char code[8];
  std::snprintf(code, sizeof code, "U+%04X", b);
  std::string message = "encoding/hex: invalid byte: ";
  message.append(code);
  const bool printable = (b >= 0x20 && b < 0x7f) || (b >= 0xa1 && b != 0xad);
  if (printable) {
    message.append(" '");
    if (b < 0x80) {
      message.push_back(static_cast<char>(b));
    } else {
      message.push_back(static_cast<char>(0xc0 | (b >> 6)));
      message.push_back(static_cast<char>(0x80 | (b & 0x3f)));
    }
    message.push_back('\'');
  }
  return base::InvalidArgumentError(std::move(message));
}

}  // namespace

void AppendHex(std::string& out, std::string_view data) {
  size_t start = out.size();
  out.resize(start + data.size() * 2);
  char* dst = out.data() + start;
  for (unsigned char b : data) {
    *dst++ = kDigits[b >> 4];
    *dst++ = kDigits[b & 15];
  }
}

std::string HexEncode(std::string_view data) {
  std::string out;
  AppendHex(out, data);
  return out;
}

std::string HexEncode(std::span<const uint8_t> data) {
  return HexEncode(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
}

Result<std::string> HexDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  size_t j = 1;
  for (; j < text.size(); j += 2) {
    const int hi = HexValue(text[j - 1]);
    const int lo = HexValue(text[j]);
    if (hi < 0) return Fail(InvalidByte(static_cast<unsigned char>(text[j - 1])));
    if (lo < 0) return Fail(InvalidByte(static_cast<unsigned char>(text[j])));
    out.push_back(static_cast<char>((hi << 4) | lo));
  }
  if (text.size() % 2 == 1) {
    // A bad character is reported before the bad length.
    if (HexValue(text[j - 1]) < 0) return Fail(InvalidByte(static_cast<unsigned char>(text[j - 1])));
    return Fail(base::InvalidArgumentError("encoding/hex: odd length hex string"));
  }
  return out;
}

}  // namespace pontrel::platform::encoding
