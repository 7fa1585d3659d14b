/*
 * Serves a registry's metrics over HTTP, packed with gzip when the client allows it. NewHandler
 * renders the text first, then looks through the Accept-Encoding values with AcceptsGzip, and
 * falls back to the plain text if compression fails.
 */
#include "platform/prometheus/handler.h"

#include <zlib.h>

#include <cstring>
#include <optional>


namespace pontrel::platform::prometheus {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Folds ASCII letters only, independent of the locale; other bytes must match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A quality of exactly zero ("q=0", "q=0.0", "q=0.000") refuses the coding.
bool ZeroQuality(std::string_view params) {
  // The first q parameter decides and others are skipped. For "level=1; q=0.0", "level=1" is
  // passed over and "0.0" holds only zeros and a dot, so the result is true; "q=0.5" stops at the
  // 5 and gives false.
  while (!params.empty()) {
    size_t semi = params.find(';');
    std::string_view p = Trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (p.size() < 2 || !(p[0] == 'q' || p[0] == 'Q') || p[1] != '=') continue;
    std::string_view q = Trim(p.substr(2));
    if (q.empty() || q[0] != '0') return false;
    for (char c : q.substr(1)) {
      if (c != '.' && c != '0') return false;
    }
    return true;
  }
  return false;
}

std::optional<std::string> Gzip(std::string_view data) {
  z_stream zs;
  // Null allocator fields make zlib use its own default allocation functions.
  std::memset(&zs, 0, sizeof(zs));
  // 15 window bits plus 16 selects the gzip wrapper.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::nullopt;
  }
  // The bound covers the worst case for this stream's settings, so a single deflate call with
  // Z_FINISH can complete. The string is cut to the real size afterwards.
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  // Read before deflateEnd, which releases the stream's state on success and failure alike.
  size_t written = zs.total_out;
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::nullopt;
  out.resize(written);
  return out;
}

}  // namespace

// For "br, gzip;q=0.5" the first item does not match; the second splits into "gzip" and "q=0.5",
// whose quality is not zero, so the result is true. An empty value gives false.
bool AcceptsGzip(std::string_view accept_encoding) {
  while (!accept_encoding.empty()) {
    size_t comma = accept_encoding.find(',');
    std::string_view item = accept_encoding.substr(0, comma);
    accept_encoding = comma == std::string_view::npos ? std::string_view()
                                                      : accept_encoding.substr(comma + 1);
    size_t semi = item.find(';');
    std::string_view coding = Trim(item.substr(0, semi));
    std::string_view params = semi == std::string_view::npos ? std::string_view() : item.substr(semi + 1);
    if ((EqualFold(coding, "gzip") || coding == "*") && !ZeroQuality(params)) return true;
  }
  return false;
}

http::Handler NewHandler(std::shared_ptr<const Registry> registry) {
  // The captured registry lives in the handler object and not in the coroutine's frame, so that
  // object must still exist when the returned coroutine runs.
  return [registry = std::move(registry)](http::Request& request,
                                          http::ResponseWriter& w) -> boost::asio::awaitable<void> {
    std::string body = registry->Exposition();
    w.header().Set("Content-Type", kTextContentType);
    bool gzip = false;
    // The header may be sent on several lines; one accepting value is enough.
    for (std::string_view v : request.headers.Values("Accept-Encoding")) {
      if (AcceptsGzip(v)) gzip = true;
    }
    if (gzip) {
      // Content-Encoding is set only once packing has succeeded, so a failure falls through to the
      // plain response with no misleading header.
      if (std::optional<std::string> packed = Gzip(body)) {
        w.header().Set("Content-Encoding", "gzip");
        w.WriteHeader(200);
        w.Write(*packed);
        co_return;
      }
    }
    w.WriteHeader(200);
    w.Write(body);
    co_return;
  };
}

}  // namespace pontrel::platform::prometheus
