#pragma once
// Decoders for compressed bodies, each with a cap on the decoded size so a
// small hostile body cannot expand without bound.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace pontrel::platform::http {

// gzip (or zlib) data, every member of a multi-member gzip body in turn;
// fails on corrupt or truncated input, on bytes after a member that do not
// start another one, and when the output would pass `max_out` bytes.
Result<std::string> DecodeGzip(std::string_view in, size_t max_out);
// Raw deflate data ("deflate" content coding as most servers send it is
// zlib-wrapped; both are accepted).
Result<std::string> DecodeDeflate(std::string_view in, size_t max_out);
// Brotli data.
Result<std::string> DecodeBrotli(std::string_view in, size_t max_out);
// Decodes by a Content-Encoding value: "", "identity", "gzip", "x-gzip",
// "deflate" or "br" (case-insensitive); other codings fail.
Result<std::string> DecodeContentEncoding(std::string_view encoding, std::string_view body,
                                          size_t max_out);

}  // namespace pontrel::platform::http
