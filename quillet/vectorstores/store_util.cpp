/*
 * Makes random identifiers, exponent-free number texts and raw byte forms of vectors. FloatText
 * and DoubleText share one template, so the argument's type decides how many digits a round trip
 * needs. The two Pack functions likewise share one byte copy, and no state is kept between calls.
 */
#include "quillet/vectorstores/store_util.h"

#include <bit>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <openssl/rand.h>

namespace pontrel::quillet::vectorstores {

std::string NewUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    std::fputs("fatal: no secure random source for a UUID\n", stderr);
    std::abort();
  }
  // The high four bits become the version, 4, and the next line sets the top two bits of byte 8 to
  // the variant, binary 10: 0xab turns into 0x4b here, 0xff into 0xbf there.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Hyphens before these bytes give groups of 8-4-4-4-12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0f]);
  }
  return out;
}

namespace {

// Writes the shortest round-trip digits of `v` in positional notation: the
// digits come from the scientific form, then the point is moved.
template <class T>
std::string Positional(T v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  if (ec != std::errc()) return "0";
  std::string_view sci(buf, static_cast<size_t>(end - buf));
  std::string out;
  if (sci.front() == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exp = std::stoi(std::string(sci.substr(e + 1)));
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  if (digits == "0") return "0";
  // The value is 0.digits * 10^(exp+1).
  int point = exp + 1;
  // 1e-07 has digits "1" and point -6, so six zeros follow "0."; 1.2345679e+08 has eight digits
  // and point 9, so one zero is appended; 2.25e+00 has point 1 and splits after the 2.
  if (point <= 0) {
    out += "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  }
  return out;
}

}  // namespace

std::string FloatText(float f) { return Positional(f); }
std::string DoubleText(double d) { return Positional(d); }

namespace {
template <class T>
std::string Pack(const std::vector<T>& v) {
  static_assert(std::endian::native == std::endian::little, "packing assumes a little-endian host");
  std::string out(v.size() * sizeof(T), '\0');
  // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
  if (!v.empty()) std::memcpy(out.data(), v.data(), out.size());
  return out;
}
}  // namespace

std::string PackFloat32(const std::vector<float>& v) { return Pack(v); }
std::string PackFloat64(const std::vector<double>& v) { return Pack(v); }

}  // namespace pontrel::quillet::vectorstores
