#pragma once
// Undoing a vendor answer's Content-Encoding for the response filters, the
// response hooks and the analytics.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace pontrel::proxy::stages {

// Decoded bodies larger than this are refused (a small hostile body must
// not expand without bound).
inline constexpr size_t kMaxDecompressedBytes = 256u << 20;

// The body unchanged when it or the encoding is empty; gunzipped for
// "gzip", Brotli-decoded for "br" and "brotli" (the encoding's case does
// not matter). Errors: "decompression is not supported for <encoding as
// given>", "failed to create gzip reader: <cause>", "failed to decompress
// gzip data: <cause>", "failed to decompress brotli data: <cause>".
Result<std::string> DecompressResponseBody(std::string_view body, std::string_view encoding);

}  // namespace pontrel::proxy::stages
