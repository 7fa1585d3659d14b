/*
 * Builds a UUID from 16 random bytes, setting the version and variant bits before the bytes become
 * hex text cut into dashed groups.
 */
#include "proxy/core/random_uuid.h"

#include <openssl/rand.h>

#include <cstdlib>
#include <iostream>
#include <span>

#include "platform/encoding/hex.h"

namespace pontrel::proxy::core {

std::string NewRandomUUID() {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    std::cerr << "uuid: cannot read the random source\n";
    std::abort();
  }
  // Only the high four bits are replaced: 0xa7 becomes 0x47, so the third group starts with 4.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  const std::string hex =
      platform::encoding::HexEncode(std::span<const uint8_t>(bytes, sizeof bytes));
  return hex.substr(0, 8) + '-' + hex.substr(8, 4) + '-' + hex.substr(12, 4) + '-' +
         hex.substr(16, 4) + '-' + hex.substr(20);
}

}  // namespace pontrel::proxy::core
