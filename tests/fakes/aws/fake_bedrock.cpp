/*
 * Runs a fake model endpoint that checks each request by signing it again and then picks a handler
 * from the last path segment. The callback installed by the FakeBedrock constructor drives this:
 * VerifySigV4 first, then the path split, then a copied handler that makes the answer. The free
 * functions build those answers: event messages are put in stream order, encoded into one byte
 * string and cut into chunks. The handlers, the failure counter and the last header list sit in a
 * shared State behind one mutex, so tests can change or read them while requests are being served.
 */
#include "tests/fakes/aws/fake_bedrock.h"

#include <fmt/format.h>

#include <ctime>
#include <mutex>

#include "platform/json/writer.h"

namespace pontrel::tests::fakes::aws {
namespace {

using platform::aws::EventMessage;
using platform::aws::HeaderValue;

// Turns %XX into the byte it names, so "v2%3A1" becomes "v2:1". A '%' with fewer than two
// characters after it is copied as it stands. std::stoi throws if the two characters hold no hex
// number.
std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Returns the text after the first `from` up to the next `to`, or to the end when `to` does not
// follow: in "a=1,b=2", from "b=" to "," gives "2". That is how the last field of the
// Authorization header is read. The result is empty when `from` is absent, and it is a view into
// `s`, so it must not outlive it.
std::string_view Between(std::string_view s, std::string_view from, std::string_view to) {
  size_t a = s.find(from);
  if (a == std::string_view::npos) return {};
  a += from.size();
  size_t b = s.find(to, a);
  return s.substr(a, b == std::string_view::npos ? std::string_view::npos : b - a);
}

}  // namespace

Status VerifySigV4(const FakeRequest& req, const platform::sigv4::Credentials& credentials,
                   std::string_view region, std::string_view service, std::string* signed_headers) {
  const std::string_view auth = req.headers.Get("Authorization");
  if (!auth.starts_with("AWS4-HMAC-SHA256 ")) return Fail("no SigV4 Authorization header");
  const std::string_view credential = Between(auth, "Credential=", ",");
  const std::string_view names = Between(auth, "SignedHeaders=", ",");
  const std::string_view signature = Between(auth, "Signature=", ",");
  const std::string want_scope_tail =
      fmt::format("/{}/{}/aws4_request", region, service);
  // The slash after the key ID keeps a longer ID that merely begins with the expected one from
  // matching.
  if (!credential.starts_with(credentials.access_key_id + "/") ||
      !credential.ends_with(want_scope_tail)) {
    return Fail(fmt::format("credential scope {} does not match", credential));
  }
  const std::string_view amz_date = req.headers.Get("X-Amz-Date");
  std::tm tm{};
  // The form is fixed at 16 characters, as in 20250102T030405Z. The length test is needed because
  // strptime also accepts shorter fields and ignores text after the match.
  if (amz_date.size() != 16 ||
      strptime(std::string(amz_date).c_str(), "%Y%m%dT%H%M%SZ", &tm) == nullptr) {
    return Fail("bad X-Amz-Date");
  }
  // timegm reads the fields as UTC, whatever the local time zone. The request's own time goes into
  // the recomputation, since the client's signature was made over it.
  const auto when = std::chrono::system_clock::from_time_t(timegm(&tm));

  // Only the headers named as signed are copied, with every value of a repeated one. Signing over
  // others would give a different signature even for a correct client.
  platform::http::Headers copy;
  std::string_view rest = names;
  while (!rest.empty()) {
    size_t semi = rest.find(';');
    // For "host;x-amz-date" the first pass takes "host" and leaves "x-amz-date"; the second finds
    // no semicolon, takes the whole rest and ends the loop.
    std::string_view name = rest.substr(0, semi);
    rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
    if (!req.headers.Has(name)) return Fail(fmt::format("signed header {} missing", name));
    for (std::string_view v : req.headers.Values(name)) copy.Add(name, v);
  }
  const std::string url = "http://" + std::string(req.headers.Get("Host")) + req.target;
  const std::string hash = platform::sigv4::PayloadHash(req.body);
  platform::sigv4::SignInput in{req.method, url, hash, service, region, when};
  auto sig = platform::sigv4::Sign(in, credentials, copy);
  if (!sig) return Fail(sig.error());
  // Compared before the signature so that a different set or order of signed headers gets its own
  // message instead of a bare signature mismatch.
  if (sig->signed_headers != names) {
    return Fail(fmt::format("signed headers {} do not match {}", names, sig->signed_headers));
  }
  if (sig->signature != signature) return Fail("signature does not match");
  if (signed_headers != nullptr) *signed_headers = std::string(names);
  return {};
}

EventMessage BedrockEvent(std::string_view event_type, std::string payload) {
  EventMessage m;
  m.headers = {{":event-type", HeaderValue::String(std::string(event_type))},
               {":content-type", HeaderValue::String("application/json")},
               {":message-type", HeaderValue::String("event")}};
  m.payload = std::move(payload);
  return m;
}

// Differs from BedrockEvent in its headers: the type goes under ":exception-type", and
// ":message-type" tells the client to treat the payload as a failure.
EventMessage BedrockException(std::string_view exception_type, std::string_view message) {
  EventMessage m;
  m.headers = {{":exception-type", HeaderValue::String(std::string(exception_type))},
               {":content-type", HeaderValue::String("application/json")},
               {":message-type", HeaderValue::String("exception")}};
  m.payload = fmt::format(R"({{"message":{}}})", platform::json::Quote(message));
  return m;
}

std::vector<EventMessage> BedrockTextEvents(const std::vector<std::string>& pieces,
                                            int input_tokens, int output_tokens,
                                            std::string_view stop_reason) {
  std::vector<EventMessage> out;
  // Bedrock pads payloads with a "p" member; clients must ignore it.
  out.push_back(BedrockEvent("messageStart", R"({"p":"abcd","role":"assistant"})"));
  out.push_back(BedrockEvent("contentBlockStart", R"({"contentBlockIndex":0,"start":{}})"));
  for (const std::string& piece : pieces) {
    // This text passes through fmt, so doubled braces come out single. Quote supplies the
    // quotation marks as well as the escaping, so the template has none around the piece.
    out.push_back(BedrockEvent(
        "contentBlockDelta",
        fmt::format(R"({{"contentBlockIndex":0,"delta":{{"text":{}}},"p":"ab"}})",
                    platform::json::Quote(piece))));
  }
  out.push_back(BedrockEvent("contentBlockStop", R"({"contentBlockIndex":0})"));
  // The stop reason is inserted unescaped, so it must be text that needs no JSON escaping.
  out.push_back(BedrockEvent("messageStop", fmt::format(R"({{"stopReason":"{}"}})", stop_reason)));
  out.push_back(BedrockEvent(
      "metadata",
      fmt::format(R"({{"metrics":{{"latencyMs":42}},"usage":{{"inputTokens":{},)"
                  R"("outputTokens":{},"totalTokens":{}}}}})",
                  input_tokens, output_tokens, input_tokens + output_tokens)));
  return out;
}

FakeAnswer BedrockStreamAnswer(const std::vector<EventMessage>& messages) {
  std::string bytes;
  for (const EventMessage& m : messages) {
    // There is no Status to return here, so a message that cannot be encoded ends the call with an
    // exception.
    auto st = platform::aws::AppendEventMessage(bytes, m);
    if (!st) throw std::runtime_error(st.error().message());
  }
  FakeAnswer a;
  a.headers.emplace_back("Content-Type", "application/vnd.amazon.eventstream");
  a.headers.emplace_back("X-Amzn-Requestid", "fake-request-id");
  a.chunked = true;
  // The sizes repeat in turn until the bytes run out, and the last piece is whatever remains: 100
  // bytes become 7, 50, 3 and 40. The first cut falls inside the 12-byte prelude of the first
  // message, so a decoder must cope with a partial prelude too.
  static constexpr size_t kCuts[] = {7, 50, 3, 120, 13};
  size_t at = 0;
  for (size_t i = 0; at < bytes.size(); ++i) {
    size_t n = std::min(kCuts[i % std::size(kCuts)], bytes.size() - at);
    a.pieces.push_back(bytes.substr(at, n));
    at += n;
  }
  return a;
}

std::string BedrockConverseAnswer(std::string_view text, int input_tokens, int output_tokens,
                                  std::string_view stop_reason) {
  return fmt::format(
      R"({{"metrics":{{"latencyMs":120}},"output":{{"message":{{"content":[{{"text":{}}}],)"
      R"("role":"assistant"}}}},"stopReason":"{}","usage":{{"inputTokens":{},"outputTokens":{},)"
      R"("totalTokens":{}}}}})",
      platform::json::Quote(text), stop_reason, input_tokens, output_tokens,
      input_tokens + output_tokens);
}

FakeAnswer BedrockError(int status, std::string_view type, std::string_view message) {
  FakeAnswer a = FakeAnswer::Fixed(status, fmt::format(R"({{"message":{}}})",
                                                       platform::json::Quote(message)));
  // The type is followed by a colon and a URI, so a client has to cut the value at the colon to
  // get the bare type.
  a.headers.emplace_back("X-Amzn-Errortype",
                         fmt::format("{}:http://internal.amazon.com/coral/com.amazon.bedrock/", type));
  a.headers.emplace_back("X-Amzn-Requestid", "fake-request-id");
  return a;
}

// Held by shared_ptr because the server callback keeps its own share. The credentials and region
// are set in the constructor before the callback is installed and are not written afterwards, so
// they are read without the lock.
struct FakeBedrock::State {
  platform::sigv4::Credentials credentials;
  std::string region;
  mutable std::mutex mu;
  BedrockHandler converse;         // guarded by mu
  BedrockHandler converse_stream;  // guarded by mu
  size_t signature_failures = 0;   // guarded by mu
  std::string last_signed_headers; // guarded by mu
};

FakeBedrock::FakeBedrock(platform::sigv4::Credentials credentials, std::string region)
    : state_(std::make_shared<State>()) {
  state_->credentials = std::move(credentials);
  state_->region = std::move(region);
  state_->converse = [](const FakeRequest&, const std::string&) {
    return FakeAnswer::Fixed(200, BedrockConverseAnswer("Hello", 3, 2));
  };
  state_->converse_stream = [](const FakeRequest&, const std::string&) {
    return BedrockStreamAnswer(BedrockTextEvents({"Hel", "lo"}, 3, 2));
  };
  server_.Default([state = state_](const FakeRequest& req) -> FakeAnswer {
    std::string signed_headers;
    auto ok = VerifySigV4(req, state->credentials, state->region, "bedrock", &signed_headers);
    BedrockHandler handler;
    {
      std::lock_guard lock(state->mu);
      // Recorded before the answer is returned, so a test that has received its 403 already sees
      // the failure counted.
      if (!ok) {
        ++state->signature_failures;
      } else {
        state->last_signed_headers = signed_headers;
      }
    }
    if (!ok) {
      return BedrockError(403, "InvalidSignatureException",
                          "The request signature we calculated does not match the signature "
                          "you provided. " + ok.error().message());
    }
    std::string_view path = req.path;
    if (req.method != "POST" || !path.starts_with("/model/")) {
      return BedrockError(404, "UnknownOperationException", "unknown operation");
    }
    path.remove_prefix(7);
    // Splitting at the last slash leaves any earlier ones in the model ID, and splitting before
    // decoding keeps an encoded %2F from acting as a separator. "/model/a%2Fb/converse" gives the
    // model "a/b" and the operation "converse".
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos) {
      return BedrockError(404, "UnknownOperationException", "unknown operation");
    }
    const std::string model = PercentDecode(path.substr(0, slash));
    const std::string_view op = path.substr(slash + 1);
    {
      // The handler is copied under the lock but called after its release. A slow handler
      // therefore does not hold up other requests, and one that calls OnConverse does not
      // deadlock. An unknown operation leaves it empty, which leads to the 404 below.
      std::lock_guard lock(state->mu);
      if (op == "converse") handler = state->converse;
      if (op == "converse-stream") handler = state->converse_stream;
    }
    if (!handler) return BedrockError(404, "UnknownOperationException", "unknown operation");
    return handler(req, model);
  });
}

// Applies to requests that have not yet copied their handler; one already past that point finishes
// with the old one.
void FakeBedrock::OnConverse(BedrockHandler handler) {
  std::lock_guard lock(state_->mu);
  state_->converse = std::move(handler);
}

void FakeBedrock::OnConverseStream(BedrockHandler handler) {
  std::lock_guard lock(state_->mu);
  state_->converse_stream = std::move(handler);
}

size_t FakeBedrock::signature_failures() const {
  std::lock_guard lock(state_->mu);
  return state_->signature_failures;
}

std::string FakeBedrock::last_signed_headers() const {
  std::lock_guard lock(state_->mu);
  return state_->last_signed_headers;
}

}  // namespace pontrel::tests::fakes::aws
