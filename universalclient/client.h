#pragma once
// The OpenAPI tool client: turns a tool's OpenAPI 3 document into something
// callable. It validates the document, learns its servers, security schemes
// and operations, calls one operation by its operation ID with parameters, a
// JSON payload and headers, applies the document's authentication with the
// tool's credentials, and reads the answer by its content type. It also
// describes operations to LLMs (AsTool) and to the MCP servers
// (GetOperationBinding).
//
// Safety of a call, whatever the caller passes:
//   - headers from the caller never set Host, Content-Length, hop-by-hop
//     headers or a header that a security scheme of the tool sets (names
//     compared without regard to case); Authorization from the caller passes
//     only when the tool declares no bearer or basic scheme;
//   - redirects (up to 10) are followed by the client itself; the scheme
//     headers, Authorization and cookies are dropped when a redirect leaves
//     the origin (another host or port, or https to http); every hop goes
//     through the transport's address checks (the process-wide client is
//     behind the upstream address guard);
//   - the request body and the answer are bounded (ClientSettings).
//
// A Client is immutable once NewClient returns and may be used from any
// number of threads at once. CallOperation blocks the calling thread for
// the exchange: call it on the blocking pool, never on an I/O thread.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "platform/base/error.h"
#include "quillet/llms/call_options.h"
#include "universalclient/answer.h"

namespace pontrel::platform::http {
class Client;
}
namespace pontrel::platform::openapi {
class Document;
struct Operation;
struct Schema;
}  // namespace pontrel::platform::openapi

namespace pontrel::universalclient {

// Parameters and headers: a name to its values, in order.
using Values = std::map<std::string, std::vector<std::string>>;
// A JSON request body as a map of its members.
using Payload = std::map<std::string, boost::json::value>;

// In this order; none first.
enum class AuthMethod { kNone, kBearer, kBasic, kAPIKey, kOAuth2 };

// One security scheme of the document's components.
struct AuthScheme {
  AuthMethod Method = AuthMethod::kNone;
  std::string Name;      // its key under components.securitySchemes
  std::string Token;     // bearer token or API key value (WithAuth)
  std::string Username;  // basic (WithAuth)
  std::string Password;  // basic (WithAuth)
  std::string ApiKeyName;  // API key: the header or query parameter name
  std::string ApiKeyIn;    // API key: "header" or "query" (else placed nowhere)
};

struct AuthConfig {
  std::vector<AuthScheme> Schemes;  // document order
};

// How an operation is reached over HTTP.
struct OperationBinding {
  std::string OperationID;
  std::string Method;  // upper case
  std::string Path;    // the path template
  // The operation's extensions with scalar values, keys in lower case.
  std::map<std::string, std::string> Extensions;
};

struct ClientSettings {
  // The transport; null means the process-wide one, whose connections pass
  // the upstream address guard. Tests give one of their own.
  std::shared_ptr<platform::http::Client> http;
  // Limit on one whole exchange, redirects and answer body included.
  std::chrono::milliseconds timeout{30'000};
  // Redirects followed before the call fails.
  int max_redirects = 10;
  // Largest answer body read; a larger one fails the call.
  size_t max_response_bytes = 16u << 20;
  // Largest JSON request body sent; a larger payload fails the call.
  size_t max_request_bytes = 16u << 20;
};

class Client;
// Applied in order by NewClient, before the client is shared.
using ClientOption = std::function<void(Client&)>;

// Fills the credentials of one scheme: the scheme named `scheme_name`, or,
// when none has that name, the first bearer or API key scheme. Bearer and
// API key schemes take `credentials` as their token; a basic scheme splits
// it at the first ":" into user and password (nothing is set without one).
ClientOption WithAuth(std::string scheme_name, std::string credentials);
// Replaces the transport and bounds.
ClientOption WithSettings(ClientSettings settings);

// Parses `document` (JSON or YAML) and builds a client. A parse error comes
// back unchanged; a document that does not validate gives "invalid OpenAPI
// specification: <cause>" with the causes "failed to build V3 model:
// <errors>", "unsupported OpenAPI version: <v>. Only version 3.x is
// supported", "specification must have at least one valid servers entry",
// "specification must have at least one supported authentication type
// (apiKey, bearer, or basic)", "all operations must have an operationID".
// With `base_url` empty the first server's URL is used, as written ("no
// server URL found in the OpenAPI specification" when it is empty).
Result<std::shared_ptr<Client>> NewClient(std::string_view document, std::string_view base_url,
                                          std::vector<ClientOption> options = {});
// The same over a document already parsed (see DocumentCache).
Result<std::shared_ptr<Client>> NewClient(
    std::shared_ptr<const platform::openapi::Document> document, std::string_view base_url,
    std::vector<ClientOption> options = {});

class Client {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Calls the operation: its path placeholders filled from `params` (each
  // escaped as one segment; the parameters used are removed from
  // `params`), the remaining parameters in the query sorted by name, the
  // payload as a JSON body unless it is absent or empty or the method is
  // GET, HEAD or OPTIONS, "Content-Type: application/json" whenever a
  // payload is given and the caller set no content type, then every
  // scheme's credentials. A status from 200 to 399 is a success; the
  // answer is read by the declared response schema and its content type
  // (Answer). Errors: "operation not found: <id>", "failed to parse URL:
  // <cause>", "failed to marshal payload: <cause>", "failed to create
  // request: <cause>", "failed to send request: <cause>", "request failed
  // with status code: <status> error: <body>", "failed to read response
  // body: <cause>", "failed to parse JSON response: <cause>", "failed to
  // parse XML response: <cause>".
  Result<Answer> CallOperation(std::string_view operation_id, Values& params,
                               const Payload* payload, const Values& headers) const;

  // The operation IDs in document order (see platform/openapi); operations
  // without an ID are skipped, repeated IDs listed again.
  Result<std::vector<std::string>> ListOperations() const;
  // Errors: "operation not found: <id>".
  Result<OperationBinding> GetOperationBinding(std::string_view operation_id) const;
  // One function tool per ID, in order: named by the ID, described by the
  // operation's description, else its summary, else "<METHOD> <path>", with
  // a JSON Schema of its parameters ("type" "object", "properties" with one
  // member per operation parameter and "body" for a JSON request body,
  // "required" always a list). Errors: "at least one operation must be
  // specified", "error finding operation <id>: <cause>".
  Result<std::vector<quillet::llms::Tool>> AsTool(const std::vector<std::string>& operation_ids) const;
  // The schema as a JSON Schema object of the keywords "type", "description",
  // "enum", "items", "properties", "required", "additionalProperties",
  // "allOf", "oneOf", "anyOf" and "format", references written inline; a
  // schema met again inside itself is written as an empty object there.
  // Nothing for a null schema.
  std::optional<boost::json::object> SchemaToMap(const platform::openapi::Schema* schema) const;

  const AuthConfig& auth_config() const { return auth_; }
  const std::string& base_url() const { return base_url_; }
  const platform::openapi::Document& document() const { return *document_; }

 private:
  friend Result<std::shared_ptr<Client>> NewClient(
      std::shared_ptr<const platform::openapi::Document>, std::string_view,
      std::vector<ClientOption>);
  friend ClientOption WithAuth(std::string, std::string);
  friend ClientOption WithSettings(ClientSettings);
  Client() = default;

  Result<const platform::openapi::Operation*> FindOperation(std::string_view operation_id) const;

  std::shared_ptr<const platform::openapi::Document> document_;
  std::string base_url_;
  AuthConfig auth_;
  ClientSettings settings_;
};

}  // namespace pontrel::universalclient
