#pragma once
// Base64 in the four alphabets in use: standard and URL-safe, each with or
// without '=' padding. Decoding is strict like Go's encoding/base64: the
// alphabet's characters only (line breaks "\r" and "\n" are skipped), padding
// exactly where the alphabet requires it (and none in the raw ones); unused
// low bits of the last character are ignored. Failures read "illegal base64 data at input byte N"
// (kInvalidArgument), N counting from 0 in the input.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace pontrel::platform::encoding {

enum class Base64 {
  kStd,     // A-Z a-z 0-9 + /, padded
  kURL,     // A-Z a-z 0-9 - _, padded
  kRawStd,  // standard alphabet, no padding
  kRawURL,  // URL alphabet, no padding (JWT, PKCE)
};

std::string Base64Encode(std::string_view data, Base64 alphabet = Base64::kStd);
std::string Base64Encode(std::span<const uint8_t> data, Base64 alphabet = Base64::kStd);
// Appends the encoding of `data` to `out`.
void AppendBase64(std::string& out, std::span<const uint8_t> data,
                  Base64 alphabet = Base64::kStd);
// Length of the encoding of `size` bytes.
size_t Base64EncodedSize(size_t size, Base64 alphabet = Base64::kStd);

Result<std::string> Base64Decode(std::string_view text, Base64 alphabet = Base64::kStd);
// Decodes into `out` (replacing its contents); on failure `out` is unspecified.
Status Base64DecodeTo(std::string_view text, std::vector<uint8_t>& out,
                      Base64 alphabet = Base64::kStd);

}  // namespace pontrel::platform::encoding
