/*
 * Calls Amazon Bedrock's converse operations over HTTP, either as one JSON answer or as a stream
 * of typed events. NewBedrockRuntime checks the options and builds the client; each call then
 * turns its request into a signed POST, opens it and maps failures to a CallError. A streaming
 * call hands the open response to a reader, which feeds body pieces to a decoder, queues the
 * finished messages and decodes one per Next. The client's options and endpoint are fixed after
 * construction, while a reader carries the state of its one stream and needs its Next calls made
 * one after another.
 */
#include "platform/aws/bedrock_runtime.h"

#include <deque>
#include <utility>
#include <vector>

#include "platform/http/client.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace pontrel::platform::aws {
namespace {

namespace asio = boost::asio;

// The service name that goes into the signature. It differs from the host name, which starts with
// "bedrock-runtime", so the two must not be merged into one constant.
constexpr std::string_view kService = "bedrock";
constexpr std::string_view kEventStreamType = "application/vnd.amazon.eventstream";

// Accepts 1 to 63 ASCII letters, digits or '-'. The region is pasted into the default host name,
// so a '.', '/' or '@' here could change which host is called.
bool ValidRegion(std::string_view region) {
  if (region.empty() || region.size() > 63) return false;
  for (char c : region) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The parts are kept separately because signing uses base, while a dial override replaces scheme
// and authority and needs host and prefix on their own.
struct Endpoint {
  std::string base;    // scheme://authority[/prefix], no trailing '/'
  std::string host;    // authority
  std::string prefix;  // path prefix, may be empty
};

Result<Endpoint> ParseEndpoint(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  size_t sep = url.find("://");
  if (sep == std::string_view::npos) {
    return Fail(base::InvalidArgumentError("bedrock runtime endpoint must be an http(s) URL"));
  }
  std::string_view scheme = url.substr(0, sep);
  if (scheme != "https" && scheme != "http") {
    return Fail(base::InvalidArgumentError("bedrock runtime endpoint must be an http(s) URL"));
  }
  std::string_view rest = url.substr(sep + 3);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  // User info, a query or a fragment is refused. Request paths are appended to base as plain text,
  // so after a '?' or '#' they would no longer be part of the path.
  if (authority.empty() || authority.find_first_of("@?#") != std::string_view::npos ||
      (slash != std::string_view::npos &&
       rest.substr(slash).find_first_of("?#") != std::string_view::npos)) {
    return Fail(base::InvalidArgumentError("bedrock runtime endpoint has no usable host"));
  }
  Endpoint e;
  e.base = std::string(url);
  e.host = std::string(authority);
  if (slash != std::string_view::npos) e.prefix = std::string(rest.substr(slash));
  return e;
}

// The test-only dial override may only point at this machine, so that it
// can never send signed requests somewhere else.
bool IsLoopbackURL(std::string_view url) {
  for (std::string_view prefix : {"http://127.", "http://localhost:", "http://[::1]:"}) {
    if (url.starts_with(prefix)) {
      return url.substr(prefix.size()).find_first_of("/?#@") == std::string_view::npos;
    }
  }
  return false;
}

// Status 0 with no error type marks a failure that is not an error answer from the service. It is
// also used when the body breaks off after a status has arrived.
CallError TransportError(std::string_view op, const Error& e) {
  return CallError{Wrap(op, e), 0, {}, {}};
}

// The vendor's error answer: its type from X-Amzn-ErrorType ("Name:uri")
// or the body's "__type", its message from the body.
CallError AnswerError(std::string_view op, int status, const http::Headers& headers,
                      std::string_view body) {
  CallError out;
  out.http_status = status;
  out.request_id = std::string(headers.Get("X-Amzn-Requestid"));
  std::string type(headers.Get("X-Amzn-Errortype"));
  std::string message;
  // A body that is not a JSON object is tolerated: the error then carries just the status and
  // whatever the headers gave.
  if (auto v = json::Parse(body); v && v->is_object()) {
    const auto& o = v->as_object();
    for (std::string_view key : {"message", "Message"}) {
      if (auto m = json::GetString(o, key); m && !m->empty()) {
        message = *m;
        break;
      }
    }
    if (type.empty()) {
      if (auto t = json::GetString(o, "__type"); t) type = *t;
    }
  }
  // Cutting at the first ':' comes first, so a '#' inside the trailing URI can't be taken for the
  // namespace mark. "ns#ThrottlingException:uri" becomes "ns#ThrottlingException", then
  // "ThrottlingException".
  if (size_t colon = type.find(':'); colon != std::string::npos) type.resize(colon);
  if (size_t hash = type.rfind('#'); hash != std::string::npos) type.erase(0, hash + 1);
  out.error_type = type;
  // For example, status 429 with that type and the message "slow down" reads "Converse: status
  // 429, ThrottlingException: slow down".
  std::string text = std::string(op) + ": status " + std::to_string(status);
  if (!type.empty()) text += ", " + type;
  if (!message.empty()) text += ": " + message;
  out.error = Error(std::move(text), status == 429   ? ErrorKind::kResourceExhausted
                                     : status == 403 ? ErrorKind::kPermissionDenied
                                                     : ErrorKind::kOther);
  return out;
}

template <class T>
CallResult<T> DecodePayload(std::string_view type, std::string_view payload) {
  auto v = json::FromJson<T>(payload);
  if (!v) {
    return std::unexpected(CallError{
        Wrap("failed to decode Bedrock " + std::string(type) + " event", v.error()), 0, {}, {}});
  }
  return std::move(*v);
}

// Pulls from the response body only when no decoded message is waiting. It owns the response
// stream and keeps no pointer to the Runtime that made it.
class EventStreamReader : public ConverseEventStream {
 public:
  explicit EventStreamReader(std::unique_ptr<http::ResponseStream> body)
      : body_(std::move(body)) {}

  asio::awaitable<CallResult<std::optional<ConverseStreamEvent>>> Next() override {
    for (;;) {
      // This check must stay first: End has released body_, so a call after a failure has to
      // return the stored error before reaching the read below.
      if (failed_) co_return std::unexpected(*failed_);
      if (!pending_.empty()) {
        EventMessage m = std::move(pending_.front());
        pending_.pop_front();
        auto ev = DecodeConverseStreamEvent(m);
        if (!ev) co_return End(std::move(ev.error()));
        co_return std::optional<ConverseStreamEvent>(std::move(*ev));
      }
      if (done_) co_return std::optional<ConverseStreamEvent>();
      auto piece = co_await body_->Next();
      if (!piece) co_return End(TransportError("ConverseStream", piece.error()));
      // An empty piece is the end of the body. It is a clean end only if the decoder holds no
      // partial message; the loop then returns an empty optional, now and on later calls.
      if (piece->empty()) {
        done_ = true;
        if (!decoder_.Idle()) {
          co_return End(CallError{Error("ConverseStream: stream ended inside a message"), 0, {}, {}});
        }
        continue;
      }
      std::vector<EventMessage> got;
      if (auto st = decoder_.Feed(*piece, got); !st) {
        co_return End(CallError{Wrap("ConverseStream", st.error()), 0, {}, {}});
      }
      // One piece may complete no message, one or several. With none, the loop reads on; with
      // several, the rest wait for later Next calls.
      for (auto& m : got) pending_.push_back(std::move(m));
    }
  }

 private:
  // Makes a failure final: the error is copied for later calls, queued messages are dropped and
  // the response stream is released.
  std::unexpected<CallError> End(CallError e) {
    failed_ = e;
    pending_.clear();
    body_.reset();
    return std::unexpected(std::move(e));
  }

  std::unique_ptr<http::ResponseStream> body_;
  EventStreamDecoder decoder_;
  std::deque<EventMessage> pending_;
  std::optional<CallError> failed_;
  bool done_ = false;
};

class Runtime : public BedrockRuntime {
 public:
  Runtime(BedrockRuntimeOptions options, Endpoint endpoint)
      : options_(std::move(options)), endpoint_(std::move(endpoint)) {}

  // The request is read only inside Build, before the first suspension. Since an awaitable starts
  // when it is awaited, the referenced request must still be alive then, and this object until the
  // call completes.
  asio::awaitable<CallResult<ConverseResponse>> Converse(const ConverseRequest& request) override {
    auto req = Build("converse", request, "application/json");
    if (!req) co_return std::unexpected(CallError{req.error(), 0, {}, {}});
    // Only this call applies options_.timeout; ConverseStream leaves the request's own default in
    // place.
    req->timeout = options_.timeout;
    auto opened = co_await options_.http_client->Open(std::move(*req));
    if (!opened) co_return std::unexpected(TransportError("Converse", opened.error()));
    auto& stream = **opened;
    // The body is read before the status is checked because an error answer carries its message
    // there too. The size limit covers both cases.
    auto body = co_await stream.ReadAll(options_.max_response_bytes);
    if (!body) co_return std::unexpected(TransportError("Converse", body.error()));
    if (stream.status() < 200 || stream.status() > 299) {
      co_return std::unexpected(AnswerError("Converse", stream.status(), stream.headers(), *body));
    }
    auto decoded = json::FromJson<ConverseResponse>(*body);
    if (!decoded) {
      co_return std::unexpected(CallError{
          Wrap("Converse: failed to decode answer", decoded.error()), stream.status(), {},
          std::string(stream.headers().Get("X-Amzn-Requestid"))});
    }
    co_return std::move(*decoded);
  }

  asio::awaitable<CallResult<std::unique_ptr<ConverseEventStream>>> ConverseStream(
      const ConverseRequest& request) override {
    auto req = Build("converse-stream", request, kEventStreamType);
    if (!req) co_return std::unexpected(CallError{req.error(), 0, {}, {}});
    auto opened = co_await options_.http_client->Open(std::move(*req));
    if (!opened) co_return std::unexpected(TransportError("ConverseStream", opened.error()));
    std::unique_ptr<http::ResponseStream> stream = std::move(*opened);
    if (stream->status() != 200) {
      auto body = co_await stream->ReadAll(options_.max_response_bytes);
      // If reading the error body fails, the status and headers are still reported, with an empty
      // text in place of the body.
      std::string_view text = body ? std::string_view(*body) : std::string_view();
      co_return std::unexpected(
          AnswerError("ConverseStream", stream->status(), stream->headers(), text));
    }
    co_return std::unique_ptr<ConverseEventStream>(new EventStreamReader(std::move(stream)));
  }

 private:
  // Body and headers are set before signing, because Sign takes the body's hash and the header
  // set. Changing the body, or the URL the server sees, after that would invalidate the signature.
  Result<http::ClientRequest> Build(std::string_view op, const ConverseRequest& request,
                                    std::string_view accept) const {
    if (request.modelId.empty()) return Fail(base::InvalidArgumentError("model ID is required"));
    // The model ID may be an ARN holding '/' and ':'; it is one path
    // segment, so every reserved byte is escaped.
    std::string path = "/model/" + sigv4::UriEncode(request.modelId, false) + "/" + std::string(op);
    http::ClientRequest req;
    req.method = "POST";
    req.body = json::ToJson(request);
    req.headers.Set("Content-Type", "application/json");
    req.headers.Set("Accept", accept);
    const std::string signed_url = endpoint_.base + path;
    if (!options_.test_dial_url.empty()) {
      // With a dial override the connection goes elsewhere, but the signature still covers the
      // real endpoint, so Host must name it. Dialing port 9000 locally with prefix "/v1" requests
      // /v1/model/.../converse there.
      req.headers.Set("Host", endpoint_.host);
      std::string_view dial = options_.test_dial_url;
      while (dial.ends_with('/')) dial.remove_suffix(1);
      req.url = std::string(dial) + endpoint_.prefix + path;
    } else {
      req.url = signed_url;
    }
    const std::string hash = sigv4::PayloadHash(req.body);
    const auto now = options_.clock ? options_.clock() : std::chrono::system_clock::now();
    sigv4::SignInput in{"POST", signed_url, hash, kService, options_.region, now,
                        sigv4::SignWireHeaders};
    if (auto sig = sigv4::Sign(in, options_.credentials, req.headers); !sig) {
      return Fail(Wrap("failed to sign request with SigV4", sig.error()));
    }
    return req;
  }

  const BedrockRuntimeOptions options_;
  const Endpoint endpoint_;
};

}  // namespace

// Does not check the region itself; NewBedrockRuntime validates it before calling this.
std::string DefaultBedrockRuntimeEndpoint(std::string_view region) {
  return "https://bedrock-runtime." + std::string(region) + ".amazonaws.com";
}

// Exceptions and errors arrive inside a stream whose HTTP status was already 200, so they are
// reported with status 0 and told apart by error type. An exception's message is in the JSON
// payload, an error's in a header.
CallResult<ConverseStreamEvent> DecodeConverseStreamEvent(const EventMessage& message) {
  const std::string_view message_type = message.StringHeader(":message-type");
  if (message_type == "exception") {
    std::string type(message.StringHeader(":exception-type"));
    std::string text = "ConverseStream: " + type;
    if (auto v = json::Parse(message.payload); v && v->is_object()) {
      if (auto m = json::GetString(v->as_object(), "message"); m && !m->empty()) text += ": " + *m;
    }
    return std::unexpected(CallError{Error(std::move(text)), 0, std::move(type), {}});
  }
  if (message_type == "error") {
    std::string code(message.StringHeader(":error-code"));
    std::string text = "ConverseStream: " + code;
    if (auto m = message.StringHeader(":error-message"); !m.empty()) text += ": " + std::string(m);
    return std::unexpected(CallError{Error(std::move(text)), 0, std::move(code), {}});
  }
  if (message_type != "event") {
    return std::unexpected(CallError{
        Error("ConverseStream: unknown message type \"" + std::string(message_type) + "\""), 0, {}, {}});
  }
  ConverseStreamEvent ev;
  ev.event_type = std::string(message.StringHeader(":event-type"));
  using Kind = ConverseStreamEvent::Kind;
  // This view points into ev, which take moves out on success. It is therefore used only before
  // that move, and each branch returns straight after calling take.
  const std::string_view t = ev.event_type;
  const std::string_view p = message.payload;
  auto take = [&]<class T>(Kind kind, T& slot) -> CallResult<ConverseStreamEvent> {
    auto v = DecodePayload<T>(t, p);
    if (!v) return std::unexpected(std::move(v.error()));
    slot = std::move(*v);
    ev.kind = kind;
    return std::move(ev);
  };
  if (t == "messageStart") return take(Kind::kMessageStart, ev.message_start);
  if (t == "contentBlockStart") return take(Kind::kContentBlockStart, ev.content_block_start);
  if (t == "contentBlockDelta") return take(Kind::kContentBlockDelta, ev.content_block_delta);
  if (t == "contentBlockStop") return take(Kind::kContentBlockStop, ev.content_block_stop);
  if (t == "messageStop") return take(Kind::kMessageStop, ev.message_stop);
  if (t == "metadata") return take(Kind::kMetadata, ev.metadata);
  // An unfamiliar event type is not an error: the caller gets its name with kUnknown and the
  // stream goes on.
  ev.kind = Kind::kUnknown;
  return ev;
}

Result<std::shared_ptr<BedrockRuntime>> NewBedrockRuntime(BedrockRuntimeOptions options) {
  if (!ValidRegion(options.region)) {
    return Fail(base::InvalidArgumentError("bedrock runtime: invalid region \"" + options.region + "\""));
  }
  if (options.credentials.access_key_id.empty() || options.credentials.secret_access_key.empty()) {
    return Fail(base::InvalidArgumentError("bedrock runtime: access key ID and secret access key are required"));
  }
  // The parsed Endpoint holds copies, so it stays valid after the temporary URL is gone and
  // options has been moved.
  auto endpoint = ParseEndpoint(options.base_endpoint.empty()
                                    ? DefaultBedrockRuntimeEndpoint(options.region)
                                    : options.base_endpoint);
  if (!endpoint) return Fail(endpoint.error());
  if (!options.test_dial_url.empty() && !IsLoopbackURL(options.test_dial_url)) {
    return Fail(base::InvalidArgumentError("bedrock runtime: the test dial URL must be a loopback http URL"));
  }
  // connect_check takes effect only in a client created here; a client supplied by the caller is
  // used as it is.
  if (!options.http_client) {
    http::ClientOptions transport;
    transport.connect_check = std::move(options.connect_check);
    options.http_client = http::Client::New(std::move(transport));
  }
  return std::shared_ptr<BedrockRuntime>(new Runtime(std::move(options), std::move(*endpoint)));
}

}  // namespace pontrel::platform::aws
