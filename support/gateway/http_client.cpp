/*
 * Sends requests through one platform client, holding each to the configured connect and
 * whole-request limits.
 */
#include "support/gateway/http_client.h"

#include <utility>

namespace pontrel::support::gateway {

HttpClient::HttpClient(HttpClientLimits limits)
    : limits_(limits),
      client_(platform::http::Client::New({.connect_timeout = limits_.dial_timeout})) {}

Result<platform::http::ClientResponse> HttpClient::DoBlocking(
    platform::http::ClientRequest request) const {
  // A zero or negative timeout also takes the limit: with 10 s configured, 3 s stays, 0 and 30 s
  // become 10 s.
  if (request.timeout.count() <= 0 || request.timeout > limits_.request_timeout) {
    request.timeout = limits_.request_timeout;
  }
  return client_->DoBlocking(std::move(request));
}

}  // namespace pontrel::support::gateway
