#pragma once
// Hexadecimal text of bytes. Encoding writes lower case; decoding accepts
// both cases. Failures (kInvalidArgument) read like Go's encoding/hex:
// "encoding/hex: invalid byte: U+0067 'g'" for a character that is not a hex
// digit (checked before the length) and "encoding/hex: odd length hex string".

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace pontrel::platform::encoding {

std::string HexEncode(std::string_view data);
std::string HexEncode(std::span<const uint8_t> data);
void AppendHex(std::string& out, std::string_view data);

Result<std::string> HexDecode(std::string_view text);

}  // namespace pontrel::platform::encoding
