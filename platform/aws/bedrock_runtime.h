#pragma once
// BedrockRuntime: the Converse and ConverseStream operations of Amazon
// Bedrock Runtime over the gateway's HTTP client, signed with SigV4 for the
// service "bedrock".
//
// The interface is what the vendor layer needs of an AWS SDK client; an SDK
// could stand behind it. NewBedrockRuntime's client is safe for concurrent
// use by any number of coroutines and cheap to share: it holds its options
// and a pooled HTTP client, nothing per call.
//
// Requests are signed over only host, content-type and the x-amz-* headers,
// the headers that reach the wire unchanged whatever transport or proxy hop
// sits in between.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "platform/aws/bedrock_types.h"
#include "platform/aws/event_stream.h"
#include "platform/base/error.h"
#include "platform/http/connect_check.h"
#include "platform/sigv4/sigv4.h"

namespace pontrel::platform::http {
class Client;
}

namespace pontrel::platform::aws {

// A failed call. `http_status` is the vendor's status (0 when the call
// never got an answer, e.g. a connection failure or a time-out);
// `error_type` the vendor's error name ("ValidationException",
// "throttlingException") when it gave one.
struct CallError {
  Error error;
  int http_status = 0;
  std::string error_type;
  std::string request_id;
};

template <class T>
using CallResult = std::expected<T, CallError>;

// The events of one ConverseStream answer. Dropping the stream cancels the
// transfer.
class ConverseEventStream {
 public:
  virtual ~ConverseEventStream() = default;
  // The next event; nullopt after the last one. An exception message of the
  // vendor, a broken frame or a transport failure ends the stream with an
  // error; so does a stream cut inside a message.
  virtual boost::asio::awaitable<CallResult<std::optional<ConverseStreamEvent>>> Next() = 0;
};

class BedrockRuntime {
 public:
  virtual ~BedrockRuntime() = default;
  virtual boost::asio::awaitable<CallResult<ConverseResponse>> Converse(
      const ConverseRequest& request) = 0;
  // Returns once the answer's headers are in; a status other than 200 is a
  // CallError with the vendor's error body read.
  virtual boost::asio::awaitable<CallResult<std::unique_ptr<ConverseEventStream>>>
  ConverseStream(const ConverseRequest& request) = 0;
};

struct BedrockRuntimeOptions {
  // The region signed for and, without a base endpoint, the one called;
  // letters, digits and hyphens only.
  std::string region;
  sigv4::Credentials credentials;
  // "https://host[:port][/prefix]"; empty for the regional endpoint
  // https://bedrock-runtime.<region>.amazonaws.com.
  std::string base_endpoint;
  // The transport; null for a new client whose connections pass
  // `connect_check`.
  std::shared_ptr<http::Client> http_client;
  // Asked before every connection of the client made when `http_client` is
  // null (the gateway passes its upstream address guard); none allows every
  // address.
  http::ConnectCheck connect_check;
  // Limit on a whole Converse exchange; 0 for none (the caller's deadline
  // or cancellation bounds it).
  std::chrono::milliseconds timeout{0};
  // Largest Converse answer or error body read.
  size_t max_response_bytes = 32u << 20;
  // The signing clock; the system clock when empty.
  std::function<std::chrono::system_clock::time_point()> clock;
  // Tests only: connect to this "http://127.0.0.1:port" instead of the
  // endpoint's host, while the Host header and the signature keep naming
  // the endpoint (a fake on loopback stands in for the real host). Only
  // loopback addresses are accepted.
  std::string test_dial_url;
};

// Fails on an empty or malformed region, a base endpoint that is not an
// http(s) URL with a host, or missing credentials.
Result<std::shared_ptr<BedrockRuntime>> NewBedrockRuntime(BedrockRuntimeOptions options);

// "https://bedrock-runtime.<region>.amazonaws.com"
std::string DefaultBedrockRuntimeEndpoint(std::string_view region);

// Decodes one ConverseStream event message (":message-type" "event").
// Exception and error messages give a CallError naming the vendor's error.
CallResult<ConverseStreamEvent> DecodeConverseStreamEvent(const EventMessage& message);

}  // namespace pontrel::platform::aws
