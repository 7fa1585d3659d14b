/*
 * Turns compressed bodies into plain strings through zlib and brotli, a 16 KiB stack buffer at a
 * time. DecodeContentEncoding picks the decoder by name; the gzip and deflate decoders share
 * Inflate and differ in the window bits they pass. Output is measured against max_out before it is
 * appended, so the result never grows past the cap. Passing the cap gives kResourceExhausted and
 * corrupt data kInvalidArgument, while truncated input fails with Fail's default kind.
 */
#include "platform/http/decompress.h"

#include <brotli/decode.h>
#include <zlib.h>

#include "platform/http/headers.h"

namespace pontrel::platform::http {
namespace {

Error TooLarge(size_t max_out) {
  return Error("decompressed body exceeds " + std::to_string(max_out) + " bytes",
               ErrorKind::kResourceExhausted);
}

// window_bits tells zlib which wrapper to expect: 15 + 32 detects gzip or zlib, 15 is zlib only,
// and -15 is raw deflate. Once init succeeds, each way out must call inflateEnd, or zlib's state
// leaks.
Result<std::string> Inflate(std::string_view in, size_t max_out, int window_bits,
                            std::string_view name) {
  z_stream zs{};
  if (inflateInit2(&zs, window_bits) != Z_OK) return Fail(std::string(name) + ": init failed");
  std::string out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  char buf[16384];
  int rc = Z_OK;
  const bool gzip_members = window_bits == 15 + 32 || window_bits == 15 + 16;
  while (true) {
    if (rc == Z_STREAM_END) {
      // A gzip body may hold several members one after another.
      if (!gzip_members || zs.avail_in == 0) break;
      // Checked by hand because another member must begin with the gzip magic bytes; a single
      // leftover byte fails as well.
      if (zs.avail_in < 2 || zs.next_in[0] != 0x1f || zs.next_in[1] != 0x8b) {
        inflateEnd(&zs);
        return Fail(std::string(name) + ": invalid header", ErrorKind::kInvalidArgument);
      }
      // The reset keeps next_in and avail_in, so decoding goes on at the next member, and out
      // keeps growing under the same cap.
      inflateReset(&zs);
      rc = Z_OK;
    }
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof(buf);
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      // The output buffer is fresh on each round, so no progress means the input ran out before
      // the stream ended.
      if (rc == Z_BUF_ERROR) return Fail(std::string(name) + ": unexpected EOF");
      return Fail(std::string(name) + ": invalid data", ErrorKind::kInvalidArgument);
    }
    size_t n = sizeof(buf) - zs.avail_out;
    // Exactly max_out bytes are allowed. With a cap of 20000, a first full round of 16384 fits and
    // a second would make 32768, so it fails.
    if (out.size() + n > max_out) {
      inflateEnd(&zs);
      return std::unexpected(TooLarge(max_out));
    }
    out.append(buf, n);
    // Input that stops early, such as inside the header, can be consumed with Z_OK and yield
    // nothing.
    if (rc == Z_OK && zs.avail_in == 0 && n == 0) {
      inflateEnd(&zs);
      return Fail(std::string(name) + ": unexpected EOF");
    }
  }
  inflateEnd(&zs);
  return out;
}

}  // namespace

Result<std::string> DecodeGzip(std::string_view in, size_t max_out) {
  return Inflate(in, max_out, 15 + 32, "gzip");
}

// The test is zlib's own header rule: method 8 in the low four bits, and the first two bytes as a
// big-endian number divisible by 31. For 0x78 0x9c that is 30876 = 31 * 996, so the data is read
// as zlib.
Result<std::string> DecodeDeflate(std::string_view in, size_t max_out) {
  // A zlib header starts with 0x78 in practice; otherwise treat as raw.
  bool zlib = in.size() >= 2 && (static_cast<unsigned char>(in[0]) & 0x0f) == 8 &&
              ((static_cast<unsigned char>(in[0]) << 8) | static_cast<unsigned char>(in[1])) % 31 == 0;
  return Inflate(in, max_out, zlib ? 15 : -15, "flate");
}

Result<std::string> DecodeBrotli(std::string_view in, size_t max_out) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (st == nullptr) return Fail("brotli: init failed");
  std::string out;
  size_t avail_in = in.size();
  const auto* next_in = reinterpret_cast<const uint8_t*>(in.data());
  uint8_t buf[16384];
  for (;;) {
    size_t avail_out = sizeof(buf);
    uint8_t* next_out = buf;
    BrotliDecoderResult r =
        BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    size_t n = sizeof(buf) - avail_out;
    if (out.size() + n > max_out) {
      BrotliDecoderDestroyInstance(st);
      return std::unexpected(TooLarge(max_out));
    }
    out.append(reinterpret_cast<char*>(buf), n);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) break;
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    BrotliDecoderDestroyInstance(st);
    // All the input was offered from the start, so a decoder asking for more means a truncated
    // body.
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return Fail("brotli: unexpected EOF");
    return Fail("brotli: invalid data", ErrorKind::kInvalidArgument);
  }
  BrotliDecoderDestroyInstance(st);
  return out;
}

// The whole value is compared, so a list such as "gzip, br" is refused. An unencoded body is held
// to max_out too.
Result<std::string> DecodeContentEncoding(std::string_view encoding, std::string_view body,
                                          size_t max_out) {
  if (encoding.empty() || HeaderNameEqual(encoding, "identity")) {
    if (body.size() > max_out) return std::unexpected(TooLarge(max_out));
    return std::string(body);
  }
  if (HeaderNameEqual(encoding, "gzip") || HeaderNameEqual(encoding, "x-gzip")) {
    return DecodeGzip(body, max_out);
  }
  if (HeaderNameEqual(encoding, "deflate")) return DecodeDeflate(body, max_out);
  if (HeaderNameEqual(encoding, "br")) return DecodeBrotli(body, max_out);
  return Fail("unsupported content encoding \"" + std::string(encoding) + "\"",
              ErrorKind::kInvalidArgument);
}

}  // namespace pontrel::platform::http
