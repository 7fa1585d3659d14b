/*
 * Turns typed requests into HTTPS or HTTP POSTs for two flavours of the API and turns the answers
 * back into typed results or a CallError. The two factory functions at the end validate the
 * options, settle the transport and derive the URL prefixes, which the client then keeps
 * unchanged. A unary call builds a request, opens it, reads the whole body under a size limit and
 * decodes it. A streamed call builds the same way but hands the open body to a stream object,
 * which cuts it into chunk texts and decodes one per request for the next chunk.
 */
#include "platform/google/generative_client.h"

#include <deque>
#include <utility>
#include <vector>

#include "platform/google/stream_splitter.h"
#include "platform/http/client.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace pontrel::platform::google {
namespace {

namespace asio = boost::asio;

// Accepts 1 to 63 lower-case letters, digits and hyphens. The factories use it for values pasted
// unescaped into a host name or a path, so "us-central1" and "v1beta" pass while "v1/x", "V1" and
// "a.b" fail.
bool IsHostLabel(std::string_view s) {
  if (s.empty() || s.size() > 63) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

Status CheckEndpoint(std::string_view url) {
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || (url.substr(0, sep) != "https" && url.substr(0, sep) != "http")) {
    return Fail(base::InvalidArgumentError("endpoint must be an http(s) URL"));
  }
  std::string_view rest = url.substr(sep + 3);
  // The request path is appended to this string: after a '?' or '#' it would land in the query or
  // fragment, and an '@' would make the text before it user information instead of the host.
  if (rest.empty() || rest.front() == '/' || rest.find_first_of("@?#") != std::string_view::npos) {
    return Fail(base::InvalidArgumentError("endpoint has no usable host"));
  }
  return {};
}

// Escapes a resource name for the path, keeping its '/' separators; a "."
// or ".." segment is refused so that a model name cannot climb out of its
// collection.
Result<std::string> EscapeResource(std::string_view name) {
  if (name.empty()) return Fail(base::InvalidArgumentError("model name is empty"));
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  std::string_view rest = name;
  while (true) {
    // With no slash left, npos makes substr take the remainder as the last segment. An empty
    // segment is refused too, so "/a", "a//b" and "a/" all fail.
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    if (seg.empty() || seg == "." || seg == "..") {
      return Fail(base::InvalidArgumentError("invalid model name"));
    }
    for (char ch : seg) {
      // The unsigned cast keeps bytes of 0x80 and above from becoming negative, which would make
      // the shifted value a negative index into kHex.
      auto c = static_cast<unsigned char>(ch);
      bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  c == '-' || c == '_' || c == '.' || c == '~' || c == '@';
      if (keep) {
        out.push_back(ch);
      } else {
        // Two upper-case hex digits per byte: ':' is 0x3A and becomes "%3A", so a colon in the
        // name can't be mistaken for the one Build puts before the method.
        out.push_back('%');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
      }
    }
    if (slash == std::string_view::npos) break;
    out.push_back('/');
    rest.remove_prefix(slash + 1);
  }
  return out;
}

// Google's error answer: {"error":{"code":..,"message":..,"status":..}}.
CallError AnswerError(std::string_view method, int status, std::string_view body) {
  // The body is read on a best-effort basis: if it is not JSON or lacks the expected fields, the
  // error still carries the method and the HTTP status. A status of 0 means the error came inside
  // a stream, and it is then left out of the text.
  CallError out;
  out.http_status = status;
  std::string message;
  if (auto v = json::Parse(body); v) {
    // The error object may also arrive as the first element of an array, so both shapes are
    // unwrapped.
    const boost::json::value* err = v->is_array() && !v->as_array().empty() ? &v->as_array()[0] : &*v;
    if (err->is_object()) {
      if (auto e = json::GetObject(err->as_object(), "error"); e && *e != nullptr) {
        if (auto m = json::GetString(**e, "message"); m) message = *m;
        if (auto s = json::GetString(**e, "status"); s) out.status = *s;
      }
    }
  }
  // Builds, for example, "generateContent: status 429, RESOURCE_EXHAUSTED: quota exceeded"; with
  // status 0 the name follows the colon directly, as in "streamGenerateContent: INTERNAL: ...".
  std::string text(method);
  if (status != 0) text += ": status " + std::to_string(status);
  if (!out.status.empty()) text += (status != 0 ? ", " : ": ") + out.status;
  if (!message.empty()) text += ": " + message;
  // The kind follows from the HTTP status alone, so an error inside a stream is kOther whatever
  // its status name says; callers can still read that name from the status field.
  out.error = Error(std::move(text), status == 429   ? ErrorKind::kResourceExhausted
                                     : status == 401 ? ErrorKind::kUnauthenticated
                                     : status == 403 ? ErrorKind::kPermissionDenied
                                     : status == 404 ? ErrorKind::kNotFound
                                                     : ErrorKind::kOther);
  return out;
}

// Used when no complete answer was obtained, hence HTTP status 0 and no status name, even if the
// body broke off after the headers had arrived.
CallError TransportError(std::string_view method, const Error& e) {
  return CallError{Wrap(method, e), 0, {}};
}

// A streamed chunk that is an error object ends the stream with it.
CallResult<GenerateContentResponse> DecodeChunk(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return std::unexpected(CallError{Wrap("streamGenerateContent: bad chunk", v.error()), 0, {}});
  // Tested before decoding, so that an error object is reported with its own message and not
  // treated as a response.
  if (v->is_object() && v->as_object().contains("error")) {
    auto e = AnswerError("streamGenerateContent", 0, text);
    return std::unexpected(std::move(e));
  }
  auto chunk = json::Decode<GenerateContentResponse>(*v);
  if (!chunk) return std::unexpected(CallError{Wrap("streamGenerateContent: bad chunk", chunk.error()), 0, {}});
  return std::move(*chunk);
}

// Pulls body pieces on demand. Pieces need not line up with chunks: one may complete several,
// which wait in pending_, or none, in which case Next reads on. Calls to Next must not overlap,
// since they share this state without a lock.
class ChunkStream : public GenerateContentStream {
 public:
  ChunkStream(std::unique_ptr<http::ResponseStream> body, StreamForm form, size_t max)
      : body_(std::move(body)), form_(form), sse_(max), array_(max) {}

  asio::awaitable<CallResult<std::optional<GenerateContentResponse>>> Next() override {
    for (;;) {
      // Must come first: End has released body_, so a further call repeats the stored error and
      // never reaches the null pointer.
      if (failed_) co_return std::unexpected(*failed_);
      if (!pending_.empty()) {
        std::string text = std::move(pending_.front());
        pending_.pop_front();
        // Empty events and the "[DONE]" marker carry no JSON and would fail to decode. The marker
        // is merely skipped; the end of the body is what finishes the stream.
        if (form_ == StreamForm::kSse && (text.empty() || text == "[DONE]")) continue;
        auto chunk = DecodeChunk(text);
        if (!chunk) co_return End(std::move(chunk.error()));
        co_return std::optional<GenerateContentResponse>(std::move(*chunk));
      }
      // Tested after pending_, because finishing the splitter can still yield texts that must be
      // delivered before the end is reported.
      if (done_) co_return std::optional<GenerateContentResponse>();
      auto piece = co_await body_->Next();
      if (!piece) co_return End(TransportError("streamGenerateContent", piece.error()));
      std::vector<std::string> got;
      // An empty piece marks the end of the body. Finishing the SSE splitter may add a last event
      // to `got`, while the array splitter can report an error here, which becomes the stream's
      // error.
      if (piece->empty()) {
        done_ = true;
        if (form_ == StreamForm::kSse) {
          sse_.Finish(got);
        } else if (auto st = array_.Finish(); !st) {
          co_return End(CallError{Wrap("streamGenerateContent", st.error()), 0, {}});
        }
      } else {
        Status st = form_ == StreamForm::kSse ? sse_.Feed(*piece, got) : array_.Feed(*piece, got);
        // Texts already placed in `got` from this piece are dropped along with the failure, as
        // they have not reached pending_ yet.
        if (!st) co_return End(CallError{Wrap("streamGenerateContent", st.error()), 0, {}});
      }
      for (auto& t : got) pending_.push_back(std::move(t));
    }
  }

 private:
  // Makes a failure final: keeps a copy for later calls, discards undelivered texts and releases
  // the body, which ends the transfer.
  std::unexpected<CallError> End(CallError e) {
    failed_ = e;
    pending_.clear();
    body_.reset();
    return std::unexpected(std::move(e));
  }

  std::unique_ptr<http::ResponseStream> body_;
  StreamForm form_;
  // Both splitters are built with the same size limit, but form_ decides which one is fed.
  SseDataSplitter sse_;
  JsonArraySplitter array_;
  std::deque<std::string> pending_;
  std::optional<CallError> failed_;
  bool done_ = false;
};

// Serves both flavours; the Config strings and the vertex flag hold the differences. Its methods
// change no member, so concurrent calls share it without a lock.
class Client : public GenerativeClient {
 public:
  struct Config {
    CommonOptions common;
    std::string base;         // scheme://host[:port]
    std::string collection;   // "/v1beta/models/" or "/v1/projects/p/locations/l/publishers/google/models/"
    std::string version_root; // "/v1beta/" or "/v1/": where full resource names go
    bool vertex = false;
    std::string api_key;
    std::shared_ptr<TokenSource> tokens;
  };

  explicit Client(Config c) : c_(std::move(c)) {}

  asio::awaitable<CallResult<GenerateContentResponse>> GenerateContent(
      std::string_view model, const GenerateContentRequest& request) override {
    co_return co_await Call<GenerateContentResponse>("generateContent", model, json::ToJson(request));
  }

  asio::awaitable<CallResult<std::unique_ptr<GenerateContentStream>>> StreamGenerateContent(
      std::string_view model, const GenerateContentRequest& request) override {
    constexpr std::string_view kMethod = "streamGenerateContent";
    auto req = co_await Build(kMethod, model, json::ToJson(request));
    if (!req) co_return std::unexpected(req.error());
    // Build leaves the URL without a query, so this can be appended directly. The form requested
    // here must match the one given to ChunkStream below.
    if (c_.common.stream_form == StreamForm::kSse) req->url += "?alt=sse";
    auto opened = co_await c_.common.http_client->Open(std::move(*req));
    if (!opened) co_return std::unexpected(TransportError(kMethod, opened.error()));
    std::unique_ptr<http::ResponseStream> stream = std::move(*opened);
    // An error answer is an ordinary body, so it is read whole here and not passed to a splitter.
    // If that read fails too, the error is made from the status alone.
    if (stream->status() != 200) {
      auto body = co_await stream->ReadAll(c_.common.max_response_bytes);
      co_return std::unexpected(
          AnswerError(kMethod, stream->status(), body ? std::string_view(*body) : std::string_view()));
    }
    co_return std::unique_ptr<GenerateContentStream>(
        new ChunkStream(std::move(stream), c_.common.stream_form, c_.common.max_response_bytes));
  }

  asio::awaitable<CallResult<BatchEmbedContentsResponse>> BatchEmbedContents(
      std::string_view model, const BatchEmbedContentsRequest& request) override {
    // Refused before any request is built, so the error has HTTP status 0.
    if (c_.vertex) {
      co_return std::unexpected(CallError{
          base::NotImplementedError("batchEmbedContents is not offered by Vertex AI; use predict"), 0, {}});
    }
    co_return co_await Call<BatchEmbedContentsResponse>("batchEmbedContents", model,
                                                        json::ToJson(request));
  }

  asio::awaitable<CallResult<boost::json::array>> Predict(
      std::string_view model, const boost::json::array& instances,
      const boost::json::value& parameters) override {
    if (!c_.vertex) {
      co_return std::unexpected(CallError{
          base::NotImplementedError("predict is offered by Vertex AI only"), 0, {}});
    }
    boost::json::object body;
    body["instances"] = instances;
    body["parameters"] = parameters;
    auto answer = co_await Call<boost::json::value>("predict", model, json::WriteOrdered(body));
    if (!answer) co_return std::unexpected(answer.error());
    // An answer that is not an object, or has no "predictions", counts as an empty result; a
    // GetArray failure is an error.
    if (!answer->is_object()) co_return boost::json::array();
    auto predictions = json::GetArray(answer->as_object(), "predictions");
    if (!predictions) co_return std::unexpected(CallError{Wrap("predict", predictions.error()), 200, {}});
    // The pointer refers into `answer`, which dies with this coroutine, so the array is copied
    // out.
    co_return *predictions == nullptr ? boost::json::array() : **predictions;
  }

 private:
  // Makes the POST shared by unary and streamed calls. It can fail before anything is sent to the
  // model's endpoint, on a bad name or a failed token fetch, and then reports HTTP status 0.
  asio::awaitable<CallResult<http::ClientRequest>> Build(std::string_view method,
                                                         std::string_view model, std::string body) {
    http::ClientRequest req;
    req.method = "POST";
    bool full = false;
    for (std::string_view p : {"models/", "tunedModels/", "projects/"}) {
      // A full resource name already holds its collection and goes after version_root; other names
      // go after collection. With Gemini, "models/m" and "m" both end in "/v1beta/models/m"; with
      // Vertex, "projects/..." is the full form and "models/m" is not.
      if (model.starts_with(p) && (c_.vertex == (p == "projects/"))) full = true;
    }
    auto escaped = EscapeResource(model);
    if (!escaped) co_return std::unexpected(CallError{escaped.error(), 0, {}});
    req.url = c_.base + (full ? c_.version_root : c_.collection) + *escaped + ":" + std::string(method);
    req.body = std::move(body);
    req.headers.Set("Content-Type", "application/json");
    if (!c_.api_key.empty()) req.headers.Set("X-Goog-Api-Key", c_.api_key);
    if (c_.tokens) {
      // The source is asked on every call, so the client itself never holds on to a token that
      // might expire.
      auto token = co_await c_.tokens->Token();
      if (!token) co_return std::unexpected(CallError{Wrap("failed to get access token", token.error()), 0, {}});
      req.headers.Set("Authorization", token->type + " " + token->token);
    }
    co_return req;
  }

  // The path of every non-streamed call. T is the type to decode, or a plain JSON value for
  // predict, whose answer has no record type.
  template <class T>
  asio::awaitable<CallResult<T>> Call(std::string_view method, std::string_view model,
                                      std::string body) {
    auto req = co_await Build(method, model, std::move(body));
    if (!req) co_return std::unexpected(req.error());
    // Set here and not in Build, so that streamed calls, which share Build, don't get this limit.
    req->timeout = c_.common.timeout;
    auto opened = co_await c_.common.http_client->Open(std::move(*req));
    if (!opened) co_return std::unexpected(TransportError(method, opened.error()));
    auto& stream = **opened;
    auto text = co_await stream.ReadAll(c_.common.max_response_bytes);
    if (!text) co_return std::unexpected(TransportError(method, text.error()));
    // Any 2xx is a success here, whereas opening a stream insists on 200.
    if (stream.status() < 200 || stream.status() > 299) {
      co_return std::unexpected(AnswerError(method, stream.status(), *text));
    }
    Result<T> decoded = [&]() -> Result<T> {
      // Chosen at compile time: a plain value needs parsing only, the records need decoding into
      // their fields as well.
      if constexpr (std::is_same_v<T, boost::json::value>) {
        return json::Parse(*text);
      } else {
        return json::FromJson<T>(*text);
      }
    }();
    if (!decoded) {
      co_return std::unexpected(CallError{
          Wrap(std::string(method) + ": failed to decode answer", decoded.error()), stream.status(), {}});
    }
    co_return std::move(*decoded);
  }

  const Config c_;
};

std::string TrimSlash(std::string s) {
  while (s.ends_with('/')) s.pop_back();
  return s;
}

// Escapes a single path segment. Unlike EscapeResource it turns '/' into "%2F", so the value can't
// add segments, and it keeps ':' but escapes '@'.
std::string PathEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.' || c == '~' || c == ':';
    if (keep) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Leaves a client supplied by the caller as it is, in which case connect_check goes unused.
// Otherwise the check is moved into the new client. Must run before the options are copied into
// Config, or the copy would have no transport.
void DefaultTransport(CommonOptions& o) {
  if (o.http_client) return;
  http::ClientOptions transport;
  transport.connect_check = std::move(o.connect_check);
  o.http_client = http::Client::New(std::move(transport));
}

}  // namespace

std::optional<int> FinishReasonNumber(std::string_view name) {
  // The index is the returned number, so the order is fixed and new names belong at the end.
  static constexpr std::string_view kNames[] = {
      "FINISH_REASON_UNSPECIFIED", "STOP", "MAX_TOKENS", "SAFETY", "RECITATION", "OTHER",
      "BLOCKLIST", "PROHIBITED_CONTENT", "SPII", "MALFORMED_FUNCTION_CALL"};
  if (name.empty()) return 0;
  for (size_t i = 0; i < std::size(kNames); ++i) {
    if (kNames[i] == name) return static_cast<int>(i);
  }
  return std::nullopt;
}

std::string_view HarmBlockThresholdName(int threshold) {
  static constexpr std::string_view kNames[] = {"HARM_BLOCK_THRESHOLD_UNSPECIFIED",
                                                "BLOCK_LOW_AND_ABOVE", "BLOCK_MEDIUM_AND_ABOVE",
                                                "BLOCK_ONLY_HIGH", "BLOCK_NONE"};
  // The five names cover 0 to 4; -1 and 5 give an empty view.
  if (threshold < 0 || threshold >= static_cast<int>(std::size(kNames))) return {};
  return kNames[threshold];
}

Result<std::shared_ptr<GenerativeClient>> NewGeminiClient(GeminiOptions options) {
  std::string base = TrimSlash(options.endpoint);
  if (auto st = CheckEndpoint(base); !st) return Fail(st.error());
  if (!IsHostLabel(options.api_version)) {
    return Fail(base::InvalidArgumentError("invalid API version"));
  }
  DefaultTransport(options);
  Client::Config c;
  // Copies just the CommonOptions part. An empty API key is accepted, and Build then sends no key
  // header.
  c.common = options;
  c.base = std::move(base);
  c.version_root = "/" + options.api_version + "/";
  c.collection = c.version_root + "models/";
  c.api_key = std::move(options.api_key);
  return std::shared_ptr<GenerativeClient>(new Client(std::move(c)));
}

Result<std::shared_ptr<GenerativeClient>> NewVertexClient(VertexOptions options) {
  if (options.project.empty()) return Fail(base::InvalidArgumentError("vertex: project is required"));
  // The location goes unescaped into both the default host and the path, so it is checked before
  // either is built.
  if (!IsHostLabel(options.location)) {
    return Fail(base::InvalidArgumentError("vertex: invalid location \"" + options.location + "\""));
  }
  if (!options.tokens && options.api_key.empty()) {
    return Fail(base::InvalidArgumentError("vertex: a token source or an API key is required"));
  }
  if (!IsHostLabel(options.api_version)) {
    return Fail(base::InvalidArgumentError("invalid API version"));
  }
  std::string base = options.endpoint.empty()
                         ? "https://" + options.location + "-aiplatform.googleapis.com"
                         : TrimSlash(options.endpoint);
  if (auto st = CheckEndpoint(base); !st) return Fail(st.error());
  DefaultTransport(options);
  Client::Config c;
  c.common = options;
  c.base = std::move(base);
  c.version_root = "/" + options.api_version + "/";
  c.collection = c.version_root + "projects/" + PathEscape(options.project) + "/locations/" +
                 options.location + "/publishers/google/models/";
  c.vertex = true;
  c.tokens = std::move(options.tokens);
  // A token source takes precedence and the key is then not kept, so a request carries one
  // credential. The test reads c.tokens because options.tokens has just been moved from.
  if (!c.tokens) c.api_key = std::move(options.api_key);
  return std::shared_ptr<GenerativeClient>(new Client(std::move(c)));
}

}  // namespace pontrel::platform::google
