/*
 * Backs a script function that sends one HTTP request and returns its status and body as a map.
 * HttpCaller::Call checks its arguments first, so a malformed call fails before a client is
 * touched. It then fits the time-out to the run's deadline and drives the asynchronous client
 * through RunToEnd on the calling thread. Transport failures are logged and returned with the same
 * text, in which RedactedURL's form stands in for the raw URL.
 */
#include "scripting/http_caller.h"

#include <algorithm>
#include <optional>
#include <utility>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "logger/logger.h"
#include "pkg/netguard/netguard.h"
#include "platform/http/client.h"
#include "platform/text/strconv.h"
#include "platform/text/strings.h"
#include "scripting/blocking_call.h"

namespace pontrel::scripting {

namespace tengo = platform::tengo;
namespace http = platform::http;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kMaxRedirects = 10;

// A value may not end its line early: CR, LF or NUL would let a script
// smuggle further header fields, or a second request, into the connection.
bool IsFieldValue(std::string_view s) {
  // The length 3 is given because a string_view built from the literal alone would stop at the NUL
  // and look for CR and LF only.
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Replaces the URL in a transport error's text by its redacted form.
std::string WithoutSecrets(std::string text, const std::string& url, const std::string& redacted) {
  // An empty search text matches at every position, so the loop below would insert for ever.
  if (url.empty()) return text;
  for (size_t at = text.find(url); at != std::string::npos; at = text.find(url, at)) {
    text.replace(at, url.size(), redacted);
    at += redacted.size();
  }
  return text;
}

// Logs a failure met while the request is being built and hands the error back unchanged, so a
// caller can log and return in one expression. SendFailure does the same once the request has gone
// to the client.
Error CreateFailure(Error cause) {
  logger::PrintLine("client: could not create request: " + cause.message());
  return cause;
}

Error SendFailure(Error cause) {
  logger::PrintLine("client: could not send request: " + cause.message());
  return cause;
}

// "Post", "Get": the word transport errors start with.
std::string MethodWord(std::string_view method) {
  std::string word = platform::text::ToLower(method);
  // Moves the first letter to upper case by its distance in ASCII: 'p' is 112, and 112 - 97 + 65 =
  // 80, which is 'P'.
  if (!word.empty()) word[0] = static_cast<char>(word[0] - 'a' + 'A');
  return word;
}

}  // namespace

std::shared_ptr<http::Client> GuardedScriptClient() {
  // A function-local static is initialised once, even when several threads make the first call
  // together. Later calls share the same client.
  static const std::shared_ptr<http::Client> kClient = [] {
    http::ClientOptions options = pkg::netguard::Guard().HTTPTransport();
    // Script calls are few and short; one curl loop serves them all.
    options.threads = 1;
    return http::Client::New(std::move(options));
  }();
  return kClient;
}

std::string RedactedURL(std::string_view url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return {};
  // The parse result is a read-only view into the caller's text, so the parts are removed from an
  // owning copy.
  boost::urls::url u(*parsed);
  u.remove_userinfo();
  u.remove_query();
  u.remove_fragment();
  return std::string(u.buffer());
}

HttpCaller::HttpCaller(HttpCallerOptions options) : options_(std::move(options)) {}

Result<tengo::Value> HttpCaller::Call(std::span<const tengo::Value> args,
                                      const tengo::CallEnv& env) const {
  if (args.size() != 4) {
    return Fail("expected 4 arguments, got " + std::to_string(args.size()));
  }
  // An immutable map is a kind of its own and is refused here as well.
  if (args[2].kind() != tengo::Kind::kMap) {
    return std::unexpected(tengo::InvalidArgumentTypeError("third", "map", args[2]));
  }

  http::ClientRequest request;
  request.method = args[0].Text();
  if (request.method.empty()) request.method = "GET";
  request.url = args[1].Text();
  request.body = args[3].Text();
  request.max_redirects = kMaxRedirects;

  if (!http::IsHttpToken(request.method)) {
    return Fail(CreateFailure(Error("net/http: invalid method " +
                                    platform::text::Quote(request.method))));
  }
  // The URL is not echoed: it may carry a key.
  auto parsed = boost::urls::parse_uri(request.url);
  // parse_uri demands a scheme, so a relative reference fails. The parsed form serves only as a
  // check; the request keeps the script's own text.
  if (!parsed) {
    return Fail(CreateFailure(Error("parse URL: " + parsed.error().message())));
  }
  for (const auto& [name, value] : args[2].Members()) {
    if (!http::IsHttpToken(name)) {
      return Fail(CreateFailure(
          Error("net/http: invalid header field name " + platform::text::Quote(name))));
    }
    std::string text = value.Text();
    if (!IsFieldValue(text)) {
      return Fail(CreateFailure(Error("net/http: invalid header field value for " +
                                      platform::text::Quote(http::CanonicalHeaderKey(name)))));
    }
    request.headers.Set(name, text);
  }

  std::chrono::milliseconds timeout = options_.timeout;
  if (env.deadline != Clock::time_point::max()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(env.deadline - Clock::now());
    // The shorter limit wins: with a time-out of 10 s, 3.2 s left gives 3200 ms and 20 s left
    // gives 10 s. A deadline already past gives a negative rest, which is raised to 1 ms.
    // std::clamp needs the configured time-out to be at least that 1 ms.
    timeout = std::clamp(left, std::chrono::milliseconds(1), timeout);
  }
  request.timeout = timeout;

  // Copied now because the request is moved into the client below, while the error texts still
  // need the URL.
  const std::string url = request.url;
  const std::string redacted = RedactedURL(url);
  const std::string method_word = MethodWord(request.method);
  std::shared_ptr<http::Client> client =
      options_.client != nullptr ? options_.client : GuardedScriptClient();
  const size_t max_bytes = options_.max_response_bytes;

  std::optional<Result<std::pair<int, std::string>>> answer;
  bool body_failed = false;
  // The coroutine works on this function's locals by reference. That holds because RunToEnd
  // returns only when the coroutine has ended or its frame has been destroyed.
  Status ran = RunToEnd(
      [&]() -> boost::asio::awaitable<void> {
        auto opened = co_await client->Open(std::move(request));
        if (!opened) {
          answer = std::unexpected(opened.error());
          co_return;
        }
        auto body = co_await (*opened)->ReadAll(max_bytes);
        if (!body) {
          body_failed = true;
          answer = std::unexpected(body.error());
          co_return;
        }
        answer = std::pair<int, std::string>((*opened)->status(), std::move(*body));
      },
      env);

  // Transport texts name the URL; the cause chain is dropped with it.
  if (!ran) {
    return Fail(SendFailure(Error(
        method_word + " " + platform::text::Quote(redacted) + ": " + ran.error().message(),
        ran.error().kind())));
  }
  if (!answer) return Fail(SendFailure(Error("no answer")));
  // There are two layers here: the optional says whether the coroutine left an answer, the Result
  // inside whether that answer is a failure.
  if (!*answer) {
    Error cause((WithoutSecrets((*answer).error().message(), url, redacted)),
                (*answer).error().kind());
    // When the body could not be read, the request had already been sent, so the line is logged
    // without the "could not send request" prefix.
    if (!body_failed) return Fail(SendFailure(std::move(cause)));
    logger::PrintLine(cause.message());
    return Fail(std::move(cause));
  }
  tengo::ValueMap result;
  result["status"] = tengo::Value::Int((*answer)->first);
  // Moved rather than copied, as the body may be as large as max_response_bytes, 4 MiB by default.
  result["response"] = tengo::Value::String(std::move((*answer)->second));
  return tengo::Value::Map(std::move(result));
}

}  // namespace pontrel::scripting
