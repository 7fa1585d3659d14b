#pragma once
// Client is ptl's connection to the management API of a running gateway:
// one blocking exchange at a time over HTTP or HTTPS (system trust store,
// proxies from the environment), each bounded by a total time limit. Every
// answer is decoded into the API's envelope; a status of 400 or more
// becomes an error whose text names the status and the answer's error
// title (and its detail, for MakeRequest). Not thread-safe; one per run.

#include <boost/json/value.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ptl/error.h"

namespace pontrel::ptl {

struct Pagination {
  int64_t page = 0;
  int64_t limit = 0;
  int64_t total = 0;
  int64_t total_pages = 0;
};

// The envelope of every management API answer.
struct APIResponse {
  boost::json::value data;  // null when absent
  std::string message;
  std::string error;
  std::optional<Pagination> pagination;
};

struct ClientOptions {
  // Base URL of the API; a path prefix is kept in front of every endpoint.
  std::string base_url;
  // Sent as a bearer token when not empty.
  std::string token;
  // Total limit of one exchange: connect, send and read of the whole answer.
  long timeout_ms = 30000;
  // The most `GetMetrics` reads of a metrics body before it gives up.
  size_t max_metrics_bytes = 16 * 1024 * 1024;
};

class Client {
 public:
  explicit Client(ClientOptions options);

  const std::string& base_url() const { return options_.base_url; }
  bool has_token() const { return !options_.token.empty(); }

  // One request to `endpoint`, joined onto the base URL's path and
  // cleaned; `body`, when given, is sent as JSON.
  Result<APIResponse> MakeRequest(std::string_view method, std::string_view endpoint,
                                  const boost::json::value* body = nullptr) const;

  // A GET with the base URL's query plus `params`, keys in sorted order.
  // A failure status names the error title only.
  Result<APIResponse> GetWithQuery(std::string_view endpoint,
                                   const std::map<std::string, std::string>& params) const;

  // The Prometheus text at the base URL text followed by "/metrics", with
  // the API token as the metrics token.
  Result<std::string> GetMetrics() const;

 private:
  ClientOptions options_;
};

// `s` percent-encoded as one path segment, so that it can hold no "/" and
// is never "." or "..".
std::string EscapePathSegment(std::string_view s);

// Slash-separated path cleaning: duplicate slashes, "." and ".." segments
// and a trailing slash go; a rooted path stays rooted ("" stays "").
std::string CleanPath(std::string_view path);

}  // namespace pontrel::ptl
