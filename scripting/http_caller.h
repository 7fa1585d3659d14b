#pragma once
// makeHTTPRequest of the "norq" module: lets a filter script call an HTTP
// endpoint and read its answer.
//
//   resp := norq.makeHTTPRequest("POST", url, {"Content-Type": "application/json"}, body)
//   // resp.status (int), resp.response (string, the whole body)
//
// Every request goes through the upstream address guard (pkg/netguard): with
// internal blocking on, a connection to an internal address is refused, also
// after a redirect (up to 10 are followed). A call ends at its own time-out
// or at the script run's deadline, whichever comes first, and when the run
// is stopped; an answer body larger than the bound fails the call. An HTTP
// status of 4xx or 5xx is data, not a failure.
//
// Failures end the script run. Lines about them go to standard error with
// the URL cut down to scheme, host and path, since scripts may put keys in
// a URL's query or user part.

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/tengo/value.h"

namespace pontrel::platform::http {
class Client;
}

namespace pontrel::scripting {

struct HttpCallerOptions {
  // The call's own time-out. Filter runs have a deadline of their own
  // (RunnerSettings::limits), which usually ends a slow call first.
  std::chrono::milliseconds timeout{10'000};
  // Largest answer body a script may take in; a larger one fails the call
  // rather than fill the run's memory.
  size_t max_response_bytes = 4u << 20;
  // The client the requests go through; null means the process-wide one,
  // whose connections pass the upstream address guard. Tests give a client
  // built from a Guard with an environment source of their own.
  std::shared_ptr<platform::http::Client> client;
};

// The process-wide client behind the upstream address guard, reading the
// guard's switches from the process environment at each connection.
std::shared_ptr<platform::http::Client> GuardedScriptClient();

class HttpCaller {
 public:
  explicit HttpCaller(HttpCallerOptions options = {});

  // The script function (method, url, headers, body). Errors: "expected 4
  // arguments, got <n>", an invalid-argument error for headers that are no
  // mutable map, the request's build error (bad method, URL or header
  // field), the transport's error (connection refused, guard refusal,
  // time-out, "context canceled"), "response body exceeds <n> bytes".
  Result<platform::tengo::Value> Call(std::span<const platform::tengo::Value> args,
                                      const platform::tengo::CallEnv& env) const;

 private:
  HttpCallerOptions options_;
};

// The URL with user information, query and fragment removed; empty when it
// does not parse.
std::string RedactedURL(std::string_view url);

}  // namespace pontrel::scripting
