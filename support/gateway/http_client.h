#pragma once
// HttpClient: the API gateway module's HTTP client. Every request ends
// after `request_timeout` at the latest (10 s); connecting gives up after
// `dial_timeout` (5 s). The platform client's connect limit covers the TCP
// connect and the TLS handshake together, so the two must finish within
// the dial limit between them: stricter than the module's own 5 s for each
// (`tls_handshake_timeout` is kept as the module states it). Thread-safe.

#include <chrono>
#include <memory>

#include "platform/base/error.h"
#include "platform/http/client.h"

namespace pontrel::support::gateway {

struct HttpClientLimits {
  // The whole exchange, body included.
  std::chrono::milliseconds request_timeout{10'000};
  // Opening a connection (the TLS handshake included, see above).
  std::chrono::milliseconds dial_timeout{5'000};
  // The module's own handshake limit; covered by dial_timeout here.
  std::chrono::milliseconds tls_handshake_timeout{5'000};
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientLimits limits = {});

  const HttpClientLimits& limits() const { return limits_; }
  // Sends the request with the request limit (a shorter limit the request
  // sets itself stays); blocks the calling thread.
  Result<platform::http::ClientResponse> DoBlocking(platform::http::ClientRequest request) const;

 private:
  HttpClientLimits limits_;
  std::shared_ptr<platform::http::Client> client_;
};

}  // namespace pontrel::support::gateway
