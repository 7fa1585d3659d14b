#pragma once
// DownloadImageData: fetches the image behind a client-supplied URL for the
// chat models that need the bytes (Gemini, Vertex).
//
// The URL comes from a client, so the download is fenced in: http and https
// only, on every redirect hop too; no connection to an internal address
// (loopback, private, link-local, ...) unless the host is listed in
// LLM_UPSTREAM_ALLOWED_INTERNAL_HOSTS, whatever the upstream guard's
// blocking switch says; a bounded time and size. The answer's status is not
// examined: an error page's body comes back as the image.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/base/error.h"

namespace pontrel::quillet::internal::imageutil {

struct DownloadLimits {
  std::chrono::milliseconds timeout{30'000};  // the whole exchange
  size_t max_bytes = 20 * 1024 * 1024;
  int max_redirects = 10;
};

struct ImageData {
  // What follows "/" in the Content-Type ("png", "svg+xml"); empty without
  // a Content-Type.
  std::string mime_subtype;
  std::string data;
};

// Errors: "failed to fetch image from url: <cause>", "failed to read image
// bytes: <cause>" (also past max_bytes), "invalid mime type <value>".
boost::asio::awaitable<Result<ImageData>> DownloadImageData(std::string url,
                                                           DownloadLimits limits = {});

}  // namespace pontrel::quillet::internal::imageutil
