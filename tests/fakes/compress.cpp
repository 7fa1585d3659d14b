/*
 * Compresses a whole buffer in one call, sizing the output for the worst case first and trimming
 * it afterwards.
 */
#include "tests/fakes/compress.h"

#include <brotli/encode.h>
#include <zlib.h>

namespace pontrel::tests::fakes {

std::string Gzip(std::string_view in) {
  z_stream zs{};
  // Adding 16 to the window bits of 15 selects a gzip wrapper instead of a zlib one.
  deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, in.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string Brotli(std::string_view in) {
  size_t size = BrotliEncoderMaxCompressedSize(in.size()) + 16;
  std::string out(size, '\0');
  // `size` goes in as the buffer's capacity and comes back as the compressed length.
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, in.size(),
                        reinterpret_cast<const uint8_t*>(in.data()), &size,
                        reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

}  // namespace pontrel::tests::fakes
