/*
 * Turns an OpenAPI 3.x document into a client that calls its operations over HTTP and describes
 * them as function tools for a language model. NewClient checks the document, derives the
 * authentication schemes and the base URL from it, and then runs the options, which fill in
 * credentials and settings. CallOperation looks an operation up, builds the URL, body and headers
 * from the caller's maps, adds the credentials last and blocks until the exchange ends. Redirects
 * are followed here, one request per hop, under a single deadline. The status and content type of
 * the final response, with the declared schema, decide which kind of Answer comes back.
 */
#include "universalclient/client.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "logger/logger.h"
#include "pkg/netguard/netguard.h"
#include "platform/encoding/base64.h"
#include "platform/http/client.h"
#include "platform/http/request.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/openapi/document.h"
#include "platform/text/format.h"
#include "universalclient/xml_answer.h"

namespace pontrel::universalclient {
namespace {

namespace asio = boost::asio;
namespace http = platform::http;
namespace openapi = platform::openapi;
using platform::text::Errorf;
using platform::text::Sprintf;

// The process-wide transport: every connection and every URL (each
// redirect hop is a request of its own) passes the upstream address guard.
std::shared_ptr<http::Client> GuardedToolClient() {
  // Built on the first call and shared from then on; initialisation of a function-local static is
  // thread-safe, so concurrent first calls still create one client.
  static const std::shared_ptr<http::Client> client =
      http::Client::New(pkg::netguard::Guard().ValidatingTransport());
  return client;
}

// Takes an unsigned char because std::isalnum is undefined for negative values, which a plain char
// can hold for bytes above 127.
bool IsUnreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

// Writes one byte as a percent sign and two upper-case hex digits. For a slash, 0x2F, the high
// half is 2 and the low half 15, giving %2F.
void AppendPercent(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 15]);
}

// One path segment: a slash (and ";", ",", "?") is escaped, so a value
// can never add segments of its own.
std::string PathEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // These extra characters may stand unescaped within a path segment. "a/b c:d" becomes
    // "a%2Fb%20c:d"; a space is %20 here, since a plus sign in a path means a plus.
    if (IsUnreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@') {
      out.push_back(static_cast<char>(c));
    } else {
      AppendPercent(out, c);
    }
  }
  return out;
}

// Form-style escaping for names and values: a space becomes "+", so a real plus must become %2B to
// survive decoding. "a b&c" gives "a+b%26c". Text in UTF-8 is escaped byte by byte.
std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (IsUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      AppendPercent(out, c);
    }
  }
  return out;
}


// A query as name to values, names sorted, values in their order.
using Query = std::map<std::string, std::vector<std::string>>;

// Splits on "&" and then on the first "=", so "k=a=b" gives k the value "a=b". "a=1&b&a=2" yields
// a with 1 and 2, and b with one empty string.
Query ParseQuery(std::string_view encoded) {
  Query q;
  while (!encoded.empty()) {
    size_t amp = encoded.find('&');
    std::string_view pair = encoded.substr(0, amp);
    encoded = amp == std::string_view::npos ? std::string_view() : encoded.substr(amp + 1);
    // Skips what a leading or doubled "&" leaves, which would otherwise add an entry with an empty
    // name.
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string key = platform::http::UnescapeQueryLenient(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos
                            ? std::string()
                            : platform::http::UnescapeQueryLenient(pair.substr(eq + 1));
    q[std::move(key)].push_back(std::move(value));
  }
  return q;
}

// Writes one name=value pair per value, in the map's sorted order, so equal queries give equal
// text whatever order they were built in. A name with an empty list of values writes nothing; an
// empty value still writes "name=".
std::string EncodeQuery(const Query& q) {
  std::string out;
  for (const auto& [key, values] : q) {
    for (const std::string& v : values) {
      if (!out.empty()) out.push_back('&');
      out += QueryEscape(key);
      out.push_back('=');
      out += QueryEscape(v);
    }
  }
  return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return http::HeaderNameEqual(a, b);
}

// Headers about the connection or the message framing, which belong to the transport.
// CallOperation drops them from the caller's headers without an error, comparing names regardless
// of case.
constexpr std::array<std::string_view, 11> kNeverFromCaller = {
    "Host",   "Content-Length",    "Connection", "Keep-Alive", "Proxy-Connection",
    "Proxy-Authenticate", "Proxy-Authorization", "Te", "Trailer", "Transfer-Encoding",
    "Upgrade"};

// Gives "[first; second]", or "[]" for an empty list.
std::string JoinErrors(const std::vector<std::string>& errors) {
  std::string out = "[";
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i) out += "; ";
    out += errors[i];
  }
  out += "]";
  return out;
}

// Model errors are reported first, before the other checks read the model. A document without
// security schemes passes; one that declares some needs at least one of http bearer, http basic or
// apiKey, and may list unsupported ones beside it.
Status ValidateSpec(const openapi::Document& doc) {
  if (!doc.model_errors().empty()) {
    return Fail("failed to build V3 model: " + JoinErrors(doc.model_errors()));
  }
  if (!doc.version().starts_with("3.")) {
    return Fail(Sprintf("unsupported OpenAPI version: %s. Only version 3.x is supported",
                        doc.version()));
  }
  if (doc.servers().empty()) return Fail("specification must have at least one valid servers entry");
  if (!doc.security_schemes().empty()) {
    bool supported = false;
    for (const openapi::SecurityScheme& s : doc.security_schemes()) {
      if ((s.type == "http" && (s.scheme == "bearer" || s.scheme == "basic")) || s.type == "apiKey") {
        supported = true;
        break;
      }
    }
    if (!supported) {
      return Fail(
          "specification must have at least one supported authentication type (apiKey, bearer, "
          "or basic)");
    }
  }
  for (const openapi::Operation* op : doc.operations()) {
    // Operations are looked up by this ID, so one without it could not be called.
    if (op->operation_id.empty()) return Fail("all operations must have an operationID");
  }
  return {};
}

// Keeps the document's order, which WithAuth relies on when it falls back to the first fitting
// scheme. Credentials stay unset here; the options fill them in later.
AuthConfig ParseSecuritySchemes(const openapi::Document& doc) {
  AuthConfig config;
  for (const openapi::SecurityScheme& s : doc.security_schemes()) {
    AuthScheme scheme;
    scheme.Name = s.key;
    if (s.type == "http") {
      // An http scheme other than bearer or basic is kept under its name with kNone, and then adds
      // nothing to a request.
      scheme.Method = s.scheme == "bearer"  ? AuthMethod::kBearer
                      : s.scheme == "basic" ? AuthMethod::kBasic
                                            : AuthMethod::kNone;
    } else if (s.type == "apiKey") {
      scheme.Method = AuthMethod::kAPIKey;
      scheme.ApiKeyName = s.name;
      scheme.ApiKeyIn = s.in;
    } else if (s.type == "oauth2") {
      scheme.Method = AuthMethod::kOAuth2;
    } else {
      // Other scheme types leave no entry, so WithAuth cannot find them by name.
      continue;
    }
    config.Schemes.push_back(std::move(scheme));
  }
  return config;
}

// Other 3xx statuses, such as 304, are not followed; Send returns them as the final response.
bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What the redirect rule compares: scheme, host and port, without user
// info, case-insensitively; so a hop to another host, or from https down
// to http, is another origin.
std::string OriginOf(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return {};
  std::string origin = std::string(parsed->scheme()) + "://" +
                       std::string(parsed->encoded_host_and_port());
  std::transform(origin.begin(), origin.end(), origin.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return origin;
}

// The final response after any redirects, with its body read in full, detached from the stream it
// came from.
struct Exchange {
  int status = 0;
  std::string content_type;
  std::string body;
};

// The request and the names of the headers that carry the tool's
// credentials, which (with any Authorization and cookies) do not follow a
// redirect to another origin.
struct Outgoing {
  http::ClientRequest request;
  std::vector<std::string> credential_headers;
};

asio::awaitable<Result<Exchange>> Send(std::shared_ptr<http::Client> client, Outgoing out,
                                       ClientSettings settings) {
  // One deadline covers the redirects and the requests they lead to. With a timeout of 30000 ms
  // and 12000 ms spent on the first hop, the second gets at most 18000 ms.
  const auto deadline = std::chrono::steady_clock::now() + settings.timeout;
  http::ClientRequest request = std::move(out.request);
  for (int hop = 0;; ++hop) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) {
      co_return Fail("failed to send request: time-out after " +
                     std::to_string(settings.timeout.count()) + " ms");
    }
    request.timeout = left;
    // Redirects must come back to this loop, since it is the loop that removes credentials on a
    // change of origin and counts the hops.
    request.max_redirects = 0;
    Result<std::unique_ptr<http::ResponseStream>> opened = co_await client->Open(request);
    if (!opened) co_return Fail(Errorf("failed to send request: %w", opened.error()));
    http::ResponseStream& stream = **opened;
    const std::string_view location = stream.headers().Get("Location");
    // A redirect status without a Location leads nowhere, so it falls through and is returned as
    // the final response.
    if (IsRedirect(stream.status()) && !location.empty()) {
      // hop counts the redirects already followed. With max_redirects at 3, hops 0, 1 and 2 may be
      // followed and a redirect answered at hop 3 fails, so at most four requests go out.
      if (hop >= settings.max_redirects) {
        co_return Fail(Sprintf("failed to send request: stopped after %d redirects",
                               settings.max_redirects));
      }
      // base and ref are views into request.url and the stream's headers. The stream therefore has
      // to live, and request.url stay unchanged, until the new URL is resolved and copied.
      auto base = boost::urls::parse_uri(request.url);
      auto ref = boost::urls::parse_uri_reference(location);
      if (!base || !ref) {
        co_return Fail("failed to send request: failed to parse Location header " +
                       std::string(location));
      }
      boost::urls::url next;
      if (auto r = boost::urls::resolve(*base, *ref, next); !r) {
        co_return Fail("failed to send request: failed to parse Location header " +
                       std::string(location));
      }
      // A fragment is meant for the client side and is not part of an HTTP request.
      next.remove_fragment();
      std::string next_url(next.buffer());
      // The headers are removed from the request that is carried on through the loop, so they stay
      // gone even if a later hop returns to the first origin.
      if (OriginOf(next_url) != OriginOf(request.url)) {
        for (const std::string& name : out.credential_headers) request.headers.Del(name);
        for (const char* name : {"Authorization", "Proxy-Authorization", "Cookie"}) {
          request.headers.Del(name);
        }
      }
      const int status = stream.status();
      // After 301, 302 or 303 a POST goes on as a GET without body, and its Content-Type goes with
      // the body. 307 and 308 keep method and body, as does a request that is already GET or HEAD.
      if ((status == 301 || status == 302 || status == 303) && request.method != "GET" &&
          request.method != "HEAD") {
        request.method = "GET";
        request.body.clear();
        request.headers.Del("Content-Type");
      }
      request.url = std::move(next_url);
      continue;
    }
    Exchange ex;
    ex.status = stream.status();
    ex.content_type = std::string(stream.headers().Get("Content-Type"));
    // The limit on the response size applies to this final body; the bodies of followed redirects
    // are not read here.
    Result<std::string> body = co_await stream.ReadAll(settings.max_response_bytes);
    if (!body) {
      co_return Fail(Errorf("failed to read response body: %w", body.error()));
    }
    ex.body = std::move(*body);
    co_return ex;
  }
}

// Runs the exchange to its end on the calling thread.
Result<Exchange> SendBlocking(std::shared_ptr<http::Client> client, Outgoing out,
                              const ClientSettings& settings) {
  // A private context for this one call. The callback writes to the locals by reference, which
  // holds because run() returns only after the coroutine has finished.
  asio::io_context ctx;
  std::optional<Result<Exchange>> result;
  std::exception_ptr thrown;
  asio::co_spawn(ctx, Send(std::move(client), std::move(out), settings),
                 [&](std::exception_ptr e, Result<Exchange> r) {
                   // r carries a meaningful result only when no exception was thrown, so result
                   // stays empty otherwise.
                   thrown = e;
                   if (!e) result = std::move(r);
                 });
  ctx.run();
  // Turns a standard exception into the same kind of error a failed send gives, so callers have
  // one way to handle both.
  if (thrown) {
    try {
      std::rethrow_exception(thrown);
    } catch (const std::exception& e) {
      return Fail(std::string("failed to send request: ") + e.what());
    }
  }
  return std::move(*result);
}

const openapi::Schema* ResponseSchema(const openapi::Operation& op, int status) {
  const openapi::Response* response = op.FindResponse(std::to_string(status));
  if (response == nullptr) response = op.FindResponse("default");
  if (response == nullptr) return nullptr;
  const openapi::MediaType* media = response->Find("application/json");
  if (media == nullptr) media = response->Find("*/*");
  return media == nullptr ? nullptr : media->schema;
}

Result<Answer> ParseAnswer(const openapi::Operation& op, Exchange ex) {
  const openapi::Schema* schema = ResponseSchema(op, ex.status);
  // Without a declared schema the body is passed on as text, whatever its content type says.
  if (schema == nullptr) return Answer::Text(std::move(ex.body));
  const std::string& type = ex.content_type;
  // A prefix test, so that parameters are accepted, as in "application/json; charset=utf-8".
  if (type.starts_with("application/json")) {
    Result<boost::json::value> value = platform::json::Parse(ex.body);
    if (!value) return Fail(Errorf("failed to parse JSON response: %w", value.error()));
    return Answer::Value(std::move(*value));
  }
  if (type.starts_with("application/xml")) {
    // The XML decoder is told whether the schema expects a list, judged by the first declared type
    // alone.
    const bool as_list = !schema->types.empty() && schema->types[0] == "array";
    Result<boost::json::value> value = XmlToValue(ex.body, as_list);
    if (!value) return Fail(Errorf("failed to parse XML response: %w", value.error()));
    return Answer::Value(std::move(*value));
  }
  if (type.starts_with("text/")) return Answer::Text(std::move(ex.body));
  return Answer::Bytes(std::move(ex.body));
}

}  // namespace

// The returned option holds its own copies of both strings and acts when NewClient runs it, after
// the schemes have been read from the document.
ClientOption WithAuth(std::string scheme_name, std::string credentials) {
  return [scheme_name = std::move(scheme_name), credentials = std::move(credentials)](Client& c) {
    for (AuthScheme& s : c.auth_.Schemes) {
      if (s.Name != scheme_name) continue;
      logger::Stderr().Info().Str("security-schema", scheme_name).Msg("universalclient");
      if (s.Method == AuthMethod::kBearer || s.Method == AuthMethod::kAPIKey) {
        s.Token = credentials;
      } else if (s.Method == AuthMethod::kBasic) {
        // Splits at the first colon, so a password may contain colons: "user:pa:ss" gives "user"
        // and "pa:ss". Without a colon the username and password stay as they were.
        if (size_t colon = credentials.find(':'); colon != std::string::npos) {
          s.Username = credentials.substr(0, colon);
          s.Password = credentials.substr(colon + 1);
        }
      }
      // The first scheme with this name ends the search, even if its method takes no credentials,
      // so the fallback below is reached only when no name matches.
      return;
    }
    // With no scheme of that name, the first bearer or API key scheme in document order receives
    // the credentials as its token. Basic schemes are left out of this fallback.
    for (AuthScheme& s : c.auth_.Schemes) {
      if (s.Method == AuthMethod::kBearer || s.Method == AuthMethod::kAPIKey) {
        s.Token = credentials;
        return;
      }
    }
  };
}

// Replaces the settings as a whole, so fields the caller left at their defaults also overwrite
// what an earlier option set.
ClientOption WithSettings(ClientSettings settings) {
  return [settings = std::move(settings)](Client& c) { c.settings_ = settings; };
}

// Parses the text and hands over to the overload below, which does the checking. A parse error is
// returned unchanged.
Result<std::shared_ptr<Client>> NewClient(std::string_view document, std::string_view base_url,
                                          std::vector<ClientOption> options) {
  Result<std::shared_ptr<const openapi::Document>> parsed = openapi::Parse(document);
  if (!parsed) return std::unexpected(parsed.error());
  return NewClient(std::move(*parsed), base_url, std::move(options));
}

Result<std::shared_ptr<Client>> NewClient(std::shared_ptr<const openapi::Document> document,
                                          std::string_view base_url,
                                          std::vector<ClientOption> options) {
  // Must come first: the server lookup below calls front() and relies on the list being non-empty,
  // which this check ensures.
  if (Status valid = ValidateSpec(*document); !valid) {
    return Fail(Errorf("invalid OpenAPI specification: %w", valid.error()));
  }
  std::shared_ptr<Client> client(new Client());
  client->auth_ = ParseSecuritySchemes(*document);
  client->base_url_ = std::string(base_url);
  if (client->base_url_.empty()) {
    client->base_url_ = document->servers().front().url;
    if (client->base_url_.empty()) return Fail("no server URL found in the OpenAPI specification");
  }
  // The document is moved from here, so whatever is read through the parameter has to be read
  // above.
  client->document_ = std::move(document);
  // Options run last, because WithAuth looks through the schemes already stored in the client.
  // They run in the given order, later ones overriding earlier ones; empty functions are skipped.
  for (const ClientOption& option : options) {
    if (option) option(*client);
  }
  return client;
}

Client::~Client() = default;

// The returned pointer is borrowed, not owned by the caller, and is meant for use while the client
// holds its document.
Result<const openapi::Operation*> Client::FindOperation(std::string_view operation_id) const {
  if (!document_->model_errors().empty()) {
    return Fail("failed to build V3 model: " + JoinErrors(document_->model_errors()));
  }
  const openapi::Operation* op = document_->FindOperation(operation_id);
  if (op == nullptr) return Fail(Sprintf("operation not found: %s", operation_id));
  return op;
}

// Changes params: entries used in the path are erased, and the rest go into the query, so a caller
// that wants to repeat the call needs a fresh map. A null payload means no body. Statuses outside
// 200 to 399 become errors that include the response body.
Result<Answer> Client::CallOperation(std::string_view operation_id, Values& params,
                                     const Payload* payload, const Values& headers) const {
  Result<const openapi::Operation*> found = FindOperation(operation_id);
  if (!found) return std::unexpected(found.error());
  const openapi::Operation& op = **found;

  // The path: every placeholder of a parameter filled with its first value
  // as one segment; those parameters leave the map.
  std::string path = op.path;
  for (auto it = params.begin(); it != params.end();) {
    const std::string placeholder = "{" + it->first + "}";
    if (path.find(placeholder) == std::string::npos) {
      ++it;
      continue;
    }
    // A parameter with no values fills its placeholder with nothing. For "/pets/{id}/toys", an id
    // of "a/b" gives "/pets/a%2Fb/toys".
    const std::string value = it->second.empty() ? std::string() : PathEscape(it->second.front());
    // The search goes on behind the inserted text, so a value is not scanned for placeholders
    // itself.
    for (size_t at = path.find(placeholder); at != std::string::npos;
         at = path.find(placeholder, at + value.size())) {
      path.replace(at, placeholder.size(), value);
    }
    it = params.erase(it);
  }
  const std::string joined = base_url_ + path;
  // Braces are not allowed in a URI, so a placeholder in the path that no parameter filled makes
  // this parse fail instead of being sent.
  auto parsed = boost::urls::parse_uri(joined);
  if (!parsed) {
    return Fail(Errorf("failed to parse URL: %w", Error(parsed.error().message())));
  }
  boost::urls::url url(*parsed);
  // Starts from the query already in the URL and appends the parameters. "v=1" in the URL and a
  // parameter v of 2 give "v=1&v=2".
  Query query = ParseQuery(url.encoded_query());
  for (const auto& [name, values] : params) {
    std::vector<std::string>& into = query[name];
    into.insert(into.end(), values.begin(), values.end());
  }

  Outgoing out;
  http::ClientRequest& request = out.request;
  request.method = op.method;
  const bool bodyless = op.method == "GET" || op.method == "HEAD" || op.method == "OPTIONS";
  // An empty payload, like a null one, leaves the body empty, and GET, HEAD and OPTIONS send none
  // even if the caller passes a payload.
  if (payload != nullptr && !payload->empty() && !bodyless) {
    boost::json::object object;
    for (const auto& [k, v] : *payload) object[k] = v;
    Result<std::string> body = platform::json::TryWrite(object);
    if (!body) return Fail(Errorf("failed to marshal payload: %w", body.error()));
    // The limit is on the serialized bytes, so it can be checked only after writing.
    if (body->size() > settings_.max_request_bytes) {
      return Fail(Sprintf("failed to marshal payload: payload exceeds %d bytes",
                          settings_.max_request_bytes));
    }
    request.body = std::move(*body);
  }

  // Which headers the tool's schemes set: a caller may not set them.
  bool has_bearer_or_basic = false;
  // A reference into out, so the names gathered here also reach Send, which removes these headers
  // when a redirect leaves the origin.
  std::vector<std::string>& scheme_headers = out.credential_headers;
  for (const AuthScheme& s : auth_.Schemes) {
    if (s.Method == AuthMethod::kBearer || s.Method == AuthMethod::kBasic) {
      has_bearer_or_basic = true;
    } else if (s.Method == AuthMethod::kAPIKey && s.ApiKeyIn == "header") {
      scheme_headers.push_back(http::CanonicalHeaderKey(s.ApiKeyName));
    }
  }
  if (has_bearer_or_basic) scheme_headers.push_back("Authorization");
  for (const auto& [name, values] : headers) {
    auto listed = [&name](std::string_view n) { return EqualsIgnoreCase(n, name); };
    // Such headers are skipped without an error, and before the name and value checks below.
    if (std::any_of(kNeverFromCaller.begin(), kNeverFromCaller.end(), listed) ||
        std::any_of(scheme_headers.begin(), scheme_headers.end(), listed)) {
      continue;
    }
    // A line break in a name or value would begin a new header line, and a colon would end the
    // name early, so the whole call fails.
    if (name.empty() || name.find_first_of(" \t\r\n:") != std::string::npos) {
      return Fail(Sprintf("failed to create request: invalid header field name %q", name));
    }
    request.headers.Del(name);
    for (const std::string& v : values) {
      if (v.find_first_of("\r\n") != std::string::npos) {
        return Fail(Sprintf("failed to create request: invalid header field value for %q", name));
      }
      request.headers.Add(name, v);
    }
  }
  // A Content-Type given by the caller takes precedence over the default.
  if (payload != nullptr && !request.headers.Has("Content-Type")) {
    request.headers.Set("Content-Type", "application/json");
  }

  // Runs after the caller's headers are in place. Schemes are applied in document order, without
  // regard to the operation; those with kNone or kOAuth2 add nothing.
  for (const AuthScheme& s : auth_.Schemes) {
    switch (s.Method) {
      case AuthMethod::kBearer:
        request.headers.Set("Authorization", "Bearer " + s.Token);
        logger::Stderr().Info().Str("set auth", "bearer").Msg("universalclient");
        break;
      case AuthMethod::kBasic:
        request.headers.Set("Authorization",
                            "Basic " + platform::encoding::Base64Encode(s.Username + ":" + s.Password));
        logger::Stderr().Info().Str("set auth", "basic").Msg("universalclient");
        break;
      case AuthMethod::kAPIKey:
        if (s.ApiKeyIn == "header") {
          request.headers.Set(http::CanonicalHeaderKey(s.ApiKeyName), s.Token);
          logger::Stderr().Info().Str("set auth header", s.ApiKeyName).Msg("universalclient");
        } else if (s.ApiKeyIn == "query") {
          // Assigns instead of appending, so the key replaces values of the same name from the URL
          // or the caller. This has to happen before the query is encoded below.
          query[s.ApiKeyName] = {s.Token};
          logger::Stderr().Info().Str("set query", s.ApiKeyName).Msg("universalclient");
        }
        break;
      default:
        break;
    }
  }
  const std::string encoded_query = EncodeQuery(query);
  if (encoded_query.empty()) {
    // Removing the query, rather than setting an empty one, also removes the "?".
    url.remove_query();
  } else {
    url.set_encoded_query(encoded_query);
  }
  request.url = std::string(url.buffer());

  // A client given in the settings is used in place of the shared guarded one.
  std::shared_ptr<http::Client> transport = settings_.http ? settings_.http : GuardedToolClient();
  Result<Exchange> ex = SendBlocking(std::move(transport), std::move(out), settings_);
  if (!ex) return std::unexpected(ex.error());
  // 3xx is let through because Send can return one as final, such as a 304 or a redirect without a
  // Location.
  if (ex->status < 200 || ex->status > 399) {
    return Fail(Sprintf("request failed with status code: %d error: %s", ex->status, ex->body));
  }
  return ParseAnswer(op, std::move(*ex));
}

// Keeps the order of the document's operations.
Result<std::vector<std::string>> Client::ListOperations() const {
  if (!document_->model_errors().empty()) {
    return Fail("failed to build V3 model: " + JoinErrors(document_->model_errors()));
  }
  std::vector<std::string> out;
  for (const openapi::Operation* op : document_->operations()) {
    if (!op->operation_id.empty()) out.push_back(op->operation_id);
  }
  return out;
}

Result<OperationBinding> Client::GetOperationBinding(std::string_view operation_id) const {
  Result<const openapi::Operation*> found = FindOperation(operation_id);
  if (!found) return std::unexpected(found.error());
  const openapi::Operation& op = **found;
  OperationBinding b;
  b.OperationID = op.operation_id;
  b.Method = op.method;
  b.Path = op.path;
  for (const openapi::Extension& ext : op.extensions) {
    // Extensions that hold a list or an object are left out, since the binding stores plain text.
    if (!ext.is_scalar) continue;
    std::string key = ext.key;
    // Lower-cased keys let callers look up one spelling: "X-Timeout" is stored as "x-timeout". Of
    // two keys that differ only in case, the later one wins.
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    b.Extensions[key] = ext.text;
  }
  return b;
}

namespace {

// SchemaToMap with the schemas on the current path, so that a schema met
// again inside itself ends the descent there.
boost::json::object SchemaMap(const openapi::Schema& s,
                              std::vector<const openapi::Schema*>& path) {
  boost::json::object out;
  // Compares addresses, not contents. A list schema whose items refer back to itself gives
  // {"type": "array", "items": {}}.
  if (std::find(path.begin(), path.end(), &s) != path.end()) return out;
  path.push_back(&s);
  // With several types declared, only the first is written.
  if (!s.types.empty()) out["type"] = s.types.front();
  if (!s.description.empty()) out["description"] = s.description;
  if (s.enum_values) {
    boost::json::array values(s.enum_values->begin(), s.enum_values->end());
    out["enum"] = std::move(values);
  }
  if (s.items != nullptr) out["items"] = SchemaMap(*s.items, path);
  if (!s.properties.empty()) {
    boost::json::object props;
    for (const auto& [name, schema] : s.properties) props[name] = SchemaMap(*schema, path);
    out["properties"] = std::move(props);
  }
  if (!s.required.empty()) {
    boost::json::array req;
    for (const std::string& r : s.required) req.emplace_back(r);
    out["required"] = std::move(req);
  }
  // Values other than kTrue and kSchema write no key at all.
  if (s.additional_properties == openapi::Schema::Additional::kTrue) {
    out["additionalProperties"] = true;
  } else if (s.additional_properties == openapi::Schema::Additional::kSchema) {
    out["additionalProperties"] = SchemaMap(*s.additional_schema, path);
  }
  for (auto [key, list] : {std::pair{"allOf", &s.all_of}, std::pair{"oneOf", &s.one_of},
                           std::pair{"anyOf", &s.any_of}}) {
    if (list->empty()) continue;
    boost::json::array members;
    for (const openapi::Schema* m : *list) members.push_back(SchemaMap(*m, path));
    out[key] = std::move(members);
  }
  if (!s.format.empty()) out["format"] = s.format;
  // Leaving the path again lets two sibling properties share one schema and both be written in
  // full; only nesting inside itself is cut off.
  path.pop_back();
  return out;
}

}  // namespace

// A missing schema gives nullopt, which differs from the empty object of a schema that declares
// nothing.
std::optional<boost::json::object> Client::SchemaToMap(const openapi::Schema* schema) const {
  if (schema == nullptr) return std::nullopt;
  std::vector<const openapi::Schema*> path;
  return SchemaMap(*schema, path);
}

// Gives one tool per ID, in the order asked for. The first unknown ID fails the whole call, so
// there is no partial list.
Result<std::vector<quillet::llms::Tool>> Client::AsTool(
    const std::vector<std::string>& operation_ids) const {
  if (operation_ids.empty()) return Fail("at least one operation must be specified");
  std::vector<quillet::llms::Tool> tools;
  tools.reserve(operation_ids.size());
  for (const std::string& id : operation_ids) {
    Result<const openapi::Operation*> found = FindOperation(id);
    if (!found) return Fail(Errorf("error finding operation %s: %w", id, found.error()));
    const openapi::Operation& op = **found;
    boost::json::object properties;
    boost::json::array required;
    for (const openapi::Parameter& p : op.parameters) {
      // A parameter without a schema still gets an entry. Its own description, when present,
      // replaces the one from the schema.
      boost::json::object m = SchemaToMap(p.schema).value_or(boost::json::object());
      if (!p.description.empty()) m["description"] = p.description;
      properties[p.name] = std::move(m);
      if (p.required) required.emplace_back(p.name);
    }
    if (op.request_body) {
      // Only a JSON request body is offered to the model, as a single property named "body"; for
      // other media types the tool has no such property.
      if (const openapi::MediaType* media = op.request_body->Find("application/json")) {
        properties["body"] = SchemaToMap(media->schema).value_or(boost::json::object());
        if (op.request_body->required) required.emplace_back("body");
      }
    }
    quillet::llms::Tool tool;
    tool.type = "function";
    tool.function.name = op.operation_id;
    // Falls back from the description to the summary and then to method and path, such as "GET
    // /pets", so the model has something to go by.
    tool.function.description = !op.description.empty() ? op.description
                                : !op.summary.empty()    ? op.summary
                                                         : op.method + " " + op.path;
    boost::json::object parameters;
    parameters["type"] = "object";
    parameters["properties"] = std::move(properties);
    parameters["required"] = std::move(required);
    tool.function.parameters = std::move(parameters);
    tools.push_back(std::move(tool));
  }
  return tools;
}

}  // namespace pontrel::universalclient
