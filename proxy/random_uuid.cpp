/*
 * Turns 16 bytes from OpenSSL's random source into a lowercase, dashed UUID string, and ends the
 * process if no bytes can be had.
 */
#include "proxy/random_uuid.h"

#include <openssl/rand.h>

#include <cstdlib>
#include <iostream>

namespace pontrel::proxy {

std::string NewRandomUUID() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    std::cerr << "uuid: cannot read the random source\n";
    std::abort();
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  // Keeps the low six bits: 0xff becomes 0xbf, so the fourth group starts with 8, 9, a or b.
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0xf];
  }
  return out;
}

}  // namespace pontrel::proxy
