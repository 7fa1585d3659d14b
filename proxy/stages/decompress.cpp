#include "proxy/stages/decompress.h"

#include "platform/http/decompress.h"
#include "platform/text/strings.h"

namespace pontrel::proxy::stages {

Result<std::string> DecompressResponseBody(std::string_view body, std::string_view encoding) {
  if (body.empty() || encoding.empty()) return std::string(body);
  const std::string lower = platform::text::ToLower(encoding);
  if (lower == "gzip") {
    // The header is checked first so that a body that is no gzip at all is
    // told apart from a damaged one.
    if (body.size() < 10) return Fail("failed to create gzip reader: unexpected EOF");
    if (static_cast<unsigned char>(body[0]) != 0x1f ||
        static_cast<unsigned char>(body[1]) != 0x8b || body[2] != 8) {
      return Fail("failed to create gzip reader: gzip: invalid header");
    }
    auto out = platform::http::DecodeGzip(body, kMaxDecompressedBytes);
    if (!out) return Fail("failed to decompress gzip data: " + out.error().message());
    return out;
  }
  if (lower == "br" || lower == "brotli") {
    auto out = platform::http::DecodeBrotli(body, kMaxDecompressedBytes);
    if (!out) return Fail("failed to decompress brotli data: " + out.error().message());
    return out;
  }
  return Fail("decompression is not supported for " + std::string(encoding));
}

}  // namespace pontrel::proxy::stages
