/*
 * Gives a request its ID, puts the ID in the response header and the request context, and lets
 * later code read it back from there. The middleware has to run before code that calls
 * RequestIDOf, which otherwise returns an empty view. One process-wide atomic keeps the IDs
 * distinct.
 */
#include "internal/api/request_id.h"

#include <atomic>
#include <chrono>
#include <cstdint>

#include "logger/logger.h"

namespace pontrel::internal::api {
namespace {

std::atomic<int64_t> last_id{0};

}  // namespace

std::string RedactPathForLog(std::string_view path) {
  constexpr std::string_view kTokens = "/api/v1/tokens/";
  // "/api/v1/tokens/abc/usage" becomes "/api/v1/tokens/[REDACTED]/usage"; the bare prefix has no
  // segment to hide and passes unchanged.
  if (!path.starts_with(kTokens) || path.size() == kTokens.size()) return std::string(path);
  const size_t end = path.find('/', kTokens.size());
  std::string out(kTokens);
  out += "[REDACTED]";
  if (end != std::string_view::npos) out += path.substr(end);
  return out;
}

std::string NewRequestID() {
  const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  int64_t last = last_id.load(std::memory_order_relaxed);
  int64_t next = 0;
  do {
    // With `last` 100 and a clock still at 100, the ID is 101. A failed exchange reloads `last`,
    // so the choice is made again against the other thread's value.
    next = now > last ? now : last + 1;
  } while (!last_id.compare_exchange_weak(last, next, std::memory_order_relaxed));
  return "req_" + std::to_string(next);
}

platform::http::Middleware RequestIDMiddleware() {
  return [](platform::http::Handler next) -> platform::http::Handler {
    return [next = std::move(next)](platform::http::Request& r,
                                    platform::http::ResponseWriter& w) -> boost::asio::awaitable<void> {
      // An ID already in the context is kept, and this pass sets no header.
      if (r.context.Has(kRequestIDKey)) {
        co_await next(r, w);
        co_return;
      }
      std::string id = NewRequestID();
      w.header().Set("X-Request-ID", id);
      if (logger::Enabled(logger::Level::kDebug)) {
        logger::Debug().Str("request_id", id).Str("path", RedactPathForLog(r.path)).Msg(
            "🆔 Generated canonical request ID for request");
        std::string_view length = r.headers.Get("Content-Length");
        logger::Debug()
            .Str("body length is", length.empty() ? std::string_view("-1") : length)
            .Msg("📦 Request body length");
      }
      // The move gives `id` away, so the header and log lines come first; the context must be
      // filled before `next` runs.
      r.context.Set(kRequestIDKey, std::move(id));
      co_await next(r, w);
    };
  };
}

// The view points into the context's string and is valid only while that entry stays.
std::string_view RequestIDOf(const platform::http::Request& request) {
  const std::string* id = request.context.Get<std::string>(kRequestIDKey);
  return id == nullptr ? std::string_view{} : std::string_view(*id);
}

}  // namespace pontrel::internal::api
