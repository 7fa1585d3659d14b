#pragma once
// AWS Signature Version 4 for requests sent with the signature in the
// Authorization header.
//
// Sign() adds X-Amz-Date, X-Amz-Security-Token (with a session token) and
// Authorization to the request's headers. The canonical URI is the path as
// it goes on the wire (already percent-encoded), encoded once more, which is
// how every AWS service except S3 checks it. Query parameters are decoded
// and re-encoded in sorted order.
//
// Which headers are signed is the caller's choice: a header that a proxy or
// transport changes after signing would break the signature, so callers that
// hand the request to such a hop sign only the headers that reach the wire
// unchanged (SignWireHeaders). Authorization, User-Agent, Expect and
// X-Amzn-Trace-Id are never signed.
//
// Pure functions; safe from any thread.

#include <chrono>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/http/headers.h"

namespace pontrel::platform::sigv4 {

struct Credentials {
  std::string access_key_id;
  std::string secret_access_key;
  std::string session_token;  // empty for long-term keys
};

// Decides whether a header (name in lower case) takes part in the signature.
using HeaderFilter = bool (*)(std::string_view lower_name);

// Every header of the request.
bool SignAllHeaders(std::string_view lower_name);
// Only host, content-type and x-amz-* headers.
bool SignWireHeaders(std::string_view lower_name);

struct SignInput {
  std::string_view method;
  // Absolute URL; its host (less a default port) is the Host header when
  // the headers hold none, its path and query are signed.
  std::string_view url;
  // Lower-case hex SHA-256 of the body (PayloadHash()).
  std::string_view payload_hash;
  std::string_view service;
  std::string_view region;
  std::chrono::system_clock::time_point time;
  HeaderFilter filter = SignAllHeaders;
};

// The intermediate texts, for logs of a failed signature and for tests.
struct Signature {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signature;      // lower-case hex
  std::string authorization;  // the Authorization header value
  std::string signed_headers;  // "host;x-amz-date"
};

// Signs `headers` in place. Fails on a URL that cannot be parsed, or on
// missing credentials.
Result<Signature> Sign(const SignInput& in, const Credentials& credentials,
                       http::Headers& headers);

// Lower-case hex SHA-256 of `body`.
std::string PayloadHash(std::string_view body);

// The derived key HMAC(HMAC(HMAC(HMAC("AWS4" + secret, date), region),
// service), "aws4_request"), raw bytes; `date` is YYYYMMDD.
std::string SigningKey(std::string_view secret, std::string_view date, std::string_view region,
                       std::string_view service);

// "20150830T123600Z"
std::string AmzDate(std::chrono::system_clock::time_point time);

// Percent-encodes every byte but A-Z a-z 0-9 - _ . ~ (and '/' when
// `keep_slash`), upper-case hex.
std::string UriEncode(std::string_view s, bool keep_slash);

}  // namespace pontrel::platform::sigv4
