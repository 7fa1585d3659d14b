/*
 * Talks to an Ollama server over HTTP by posting JSON and decoding what comes back. The base URL
 * is fixed when a Client is built, either given or derived from OLLAMA_HOST, and is split so that
 * URL can join endpoint paths behind a prefix. Chat, generate and pull share Stream, which checks
 * each answer line for errors before handing it to a per-call lambda; those lambdas keep their
 * running state in the awaiting coroutine's frame. Embeddings bypass Stream, since their answer is
 * read whole. Failures come back as Status or Result values.
 */
#include "quillet/llms/ollama/internal/ollamaclient/client.h"

#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>

#include "platform/http/handler.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/text/format.h"
#include "quillet/httputil/line_scanner.h"

namespace pontrel::quillet::llms::ollama::internal::ollamaclient {
namespace {

namespace json = platform::json;
using platform::http::ClientRequest;

// Path cleaning as URLs are joined here: no empty or "." segments, ".."
// drops the segment before it.
std::string CleanPath(std::string_view path) {
  // The segments are views into `path`, so its text must stay alive until `out` is built.
  // "/api//v1/../chat" leaves "api" and "chat", giving "/api/chat".
  std::vector<std::string_view> segments;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg == "..") {
      // A ".." with nothing left to drop is ignored, so the result cannot climb above the root.
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (std::string_view s : segments) {
    out += '/';
    out += s;
  }
  return out.empty() ? "/" : out;
}

// Go's net.SplitHostPort: "host:port" or "[v6]:port"; a port is required.
bool SplitHostPort(std::string_view text, std::string& host, std::string& port) {
  // For "[::1]:8080" the bracket closes at index 4 and a colon must follow it; the host becomes
  // "::1" without brackets and the port "8080".
  if (!text.empty() && text.front() == '[') {
    size_t end = text.find(']');
    if (end == std::string_view::npos || end + 1 >= text.size() || text[end + 1] != ':') {
      return false;
    }
    host = std::string(text.substr(1, end - 1));
    port = std::string(text.substr(end + 2));
    return port.find(':') == std::string::npos;
  }
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  // A second colon means a bare IPv6 address such as "::1", whose last group must not be taken for
  // a port.
  if (text.substr(0, colon).find(':') != std::string_view::npos) return false;
  host = std::string(text.substr(0, colon));
  port = std::string(text.substr(colon + 1));
  return true;
}

// The canonical text of an IP address, or nullopt.
std::optional<std::string> CanonicalIP(const std::string& text) {
  // INET6_ADDRSTRLEN also covers the shorter v4 text, so one buffer serves both families and
  // inet_ntop does not run out of room.
  char buffer[INET6_ADDRSTRLEN];
  in_addr v4;
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return std::string(inet_ntop(AF_INET, &v4, buffer, sizeof buffer));
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    const char* s = inet_ntop(AF_INET6, &v6, buffer, sizeof buffer);
    // A v4-mapped address prints as plain v4, as Go's IP printing does.
    std::string out(s);
    if (out.starts_with("::ffff:") && out.find('.') != std::string::npos) out = out.substr(7);
    return out;
  }
  return std::nullopt;
}

// `accept` tells the two kinds of answer apart: Stream asks for newline-delimited JSON,
// CreateEmbedding for a single JSON object.
ClientRequest Post(std::string url, std::string body, std::string_view accept) {
  ClientRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.body = std::move(body);
  request.headers.Set("Content-Type", "application/json");
  request.headers.Set("Accept", accept);
  return request;
}

// Used when the server gave no error text of its own; 404 yields "404 Not Found".
Error StatusLineError(int status) {
  StatusError e;
  e.status = platform::text::Sprintf("%d %s", status, platform::http::StatusText(status));
  e.status_code = status;
  return Error(e.Text());
}

}  // namespace

// The result is never empty, so a caller can always show it.
std::string StatusError::Text() const {
  if (!status.empty() && !error_message.empty()) return status + ": " + error_message;
  if (!status.empty()) return status;
  if (!error_message.empty()) return error_message;
  return "something went wrong, please see the ollama server logs for details";
}

std::string BaseURLFromHost(std::string_view value) {
  std::string scheme = "http";
  std::string_view hostport = value;
  if (size_t p = value.find("://"); p != std::string_view::npos) {
    scheme = std::string(value.substr(0, p));
    hostport = value.substr(p + 3);
  }
  std::string host, port;
  if (!SplitHostPort(hostport, host, port)) {
    port = "11434";
    std::string_view whole = value;
    if (whole.starts_with('[')) whole.remove_prefix(1);
    if (whole.ends_with(']')) whole.remove_suffix(1);
    host = CanonicalIP(std::string(whole)).value_or("127.0.0.1");
  }
  // SplitHostPort and CanonicalIP return IPv6 hosts without brackets; they are put back here, or
  // the port could not be told from the address.
  std::string authority = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return scheme + "://" + authority + ":" + port;
}

std::string BaseURLFromEnvironment() {
  const char* value = std::getenv("OLLAMA_HOST");
  // A string_view must not be built from a null pointer, so an unset variable is passed on as
  // empty text.
  return BaseURLFromHost(value == nullptr ? "" : value);
}

Result<std::string> ParseServerURL(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  // parse_uri demands a scheme, and the host check turns away URLs that name no server. The text
  // itself is returned as given, apart from its trailing slashes.
  if (!parsed || parsed->host().empty()) {
    return Fail(platform::base::InvalidArgumentError(
        platform::text::Sprintf("invalid server URL: %s", url)));
  }
  std::string out(url);
  while (out.ends_with('/')) out.pop_back();
  return out;
}

Client::Client(std::string base_url, std::shared_ptr<httputil::Doer> http)
    : http_(http ? std::move(http) : httputil::DefaultClient()) {
  // Split "scheme://authority/prefix?..." into authority part and path.
  size_t start = base_url.find("://");
  size_t slash = start == std::string::npos ? std::string::npos : base_url.find('/', start + 3);
  if (slash == std::string::npos) {
    base_url_ = std::move(base_url);
  } else {
    base_url_ = base_url.substr(0, slash);
    base_path_ = base_url.substr(slash);
    if (size_t q = base_path_.find_first_of("?#"); q != std::string::npos) base_path_.resize(q);
  }
}

// Only an absent `base_url` reads the environment. A given one is used as it is, without passing
// through ParseServerURL.
Client NewClient(std::optional<std::string> base_url, std::shared_ptr<httputil::Doer> http) {
  return Client(base_url ? std::move(*base_url) : BaseURLFromEnvironment(), std::move(http));
}

std::string Client::URL(std::string_view path) const {
  // The extra slash may double up; CleanPath removes it, so "/ollama" and "/api/chat" give
  // "/ollama/api/chat".
  return base_url_ + CleanPath(base_path_ + "/" + std::string(path));
}

boost::asio::awaitable<Status> Client::Stream(
    std::string_view path, std::string body,
    std::function<Status(std::string_view)> on_line) const {
  auto opened = co_await http_->Open(Post(URL(path), std::move(body), "application/x-ndjson"));
  if (!opened) co_return Fail(opened.error());
  // `answer` refers into `opened`, which must therefore outlive the scanner and the loop.
  platform::http::ResponseStream& answer = **opened;
  const int status = answer.status();
  httputil::LineScanner scanner(answer, kMaxLineBytes);
  bool any = false;
  // An error status does not stop the reading at once, because the body may explain it. A 404 with
  // {"error":"model not found"} fails with that text, while a 500 whose line has no error text
  // fails with "500 Internal Server Error".
  for (;;) {
    auto line = co_await scanner.Next();
    if (!line) co_return Fail(line.error());
    if (!line->has_value()) break;
    any = true;
    std::string_view text = **line;
    auto value = json::Parse(text);
    if (!value) co_return Fail(value.error());
    if (!value->is_object()) {
      co_return Fail(platform::base::InvalidArgumentError(platform::text::Sprintf(
          "cannot unmarshal %s into value of type struct", json::KindName(*value))));
    }
    auto error_text = json::GetString(value->as_object(), "error");
    if (!error_text) co_return Fail(error_text.error());
    if (!error_text->empty()) co_return Fail(*error_text);
    if (status >= 400) co_return Fail(StatusLineError(status));
    auto handled = on_line(text);
    // A failure from the handler ends the stream early; the remaining lines are not read.
    if (!handled) co_return Fail(handled.error());
  }
  // An error answer with an empty body never enters the checks in the loop, so its status is
  // reported here.
  if (status >= 400 && !any) co_return Fail(StatusLineError(status));
  co_return Status{};
}

boost::asio::awaitable<Status> Client::GenerateChat(
    const ChatRequest& request, std::function<Status(ChatResponse&)> callback) const {
  const bool streaming = request.stream;
  std::optional<ChatResponse> latest;
  std::string text;
  // The lambda captures locals by reference. Awaiting Stream here, instead of returning its
  // awaitable, keeps them alive until the last line is handled.
  co_return co_await Stream(
      "/api/chat", json::ToJson(request), [&](std::string_view line) -> Status {
        auto chunk = json::FromJson<ChatResponse>(line);
        if (!chunk) return Fail(chunk.error());
        if (streaming) return callback(*chunk);
        // When not streaming, pieces such as "Hel" and "lo" gather in `text`, and the callback
        // runs only on a line with `done` set. That line also supplies the metrics.
        if (chunk->message) text += chunk->message->content;
        latest = std::move(*chunk);
        if (!latest->done) return {};
        // The closing line may carry no message, and writing the joined text needs one to exist.
        if (!latest->message) latest->message.emplace();
        latest->message->content = text;
        return callback(*latest);
      });
}

boost::asio::awaitable<Status> Client::Generate(
    const GenerateRequest* request, std::function<Status(GenerateResponse&)> callback) const {
  // The body starts when the result is awaited, so a null request is reported then, and before the
  // first dereference.
  if (request == nullptr) co_return Fail("request cannot be nil");
  // Unset counts as streaming, in step with how the server reads a null "stream"; a different
  // default would join lines the caller expects one by one.
  const bool streaming = request->stream.value_or(true);
  std::string text;
  co_return co_await Stream(
      "/api/generate", json::ToJson(*request), [&](std::string_view line) -> Status {
        auto chunk = json::FromJson<GenerateResponse>(line);
        if (!chunk) return Fail(chunk.error());
        if (streaming) return callback(*chunk);
        text += chunk->response;
        // Context and metrics are taken from the closing line alone; earlier lines contribute just
        // their text.
        if (!chunk->done) return {};
        chunk->response = text;
        return callback(*chunk);
      });
}

std::string SummaryText(const Metrics& m) {
  using platform::text::Appendf;
  using std::chrono::nanoseconds;
  std::string out;
  auto seconds = [](int64_t ns) { return static_cast<double>(ns) / 1e9; };
  if (m.total_duration > 0) Appendf(out, "total duration:       %v\n", nanoseconds(m.total_duration));
  if (m.load_duration > 0) Appendf(out, "load duration:        %v\n", nanoseconds(m.load_duration));
  if (m.prompt_eval_count > 0) {
    Appendf(out, "prompt eval count:    %d token(s)\n", m.prompt_eval_count);
  }
  // The rate sits inside the duration check, which keeps the divisor above zero. 50 tokens in
  // 2000000000 ns are 2 s, so "25.00 tokens/s".
  if (m.prompt_eval_duration > 0) {
    Appendf(out, "prompt eval duration: %v\n", nanoseconds(m.prompt_eval_duration));
    Appendf(out, "prompt eval rate:     %.2f tokens/s\n",
            static_cast<double>(m.prompt_eval_count) / seconds(m.prompt_eval_duration));
  }
  if (m.eval_count > 0) Appendf(out, "eval count:           %d token(s)\n", m.eval_count);
  if (m.eval_duration > 0) {
    Appendf(out, "eval duration:        %v\n", nanoseconds(m.eval_duration));
    Appendf(out, "eval rate:            %.2f tokens/s\n",
            static_cast<double>(m.eval_count) / seconds(m.eval_duration));
  }
  return out;
}

void Summary(const GenerateResponse& response) {
  const std::string text = SummaryText(response.metrics);
  std::fwrite(text.data(), 1, text.size(), stderr);
}

boost::asio::awaitable<Result<EmbeddingResponse>> Client::CreateEmbedding(
    const EmbeddingRequest& request) const {
  auto opened = co_await http_->Open(Post(URL("/api/embed"), json::ToJson(request),
                                          "application/json"));
  if (!opened) co_return Fail(opened.error());
  platform::http::ResponseStream& answer = **opened;
  auto body = co_await answer.ReadAll();
  if (!body) co_return Fail(body.error());
  if (answer.status() >= 400) {
    StatusError e;
    e.status_code = answer.status();
    // The server's JSON error fills `e`; a body that does not decode, such as a proxy's plain
    // text, becomes the message itself. With an empty body Text falls back to its generic
    // sentence.
    if (!json::FromJsonInto(*body, e)) e.error_message = *body;
    co_return Fail(e.Text());
  }
  EmbeddingResponse out;
  // An empty successful body is accepted and gives a response without embeddings.
  if (!body->empty()) {
    auto decoded = json::FromJsonInto(*body, out);
    if (!decoded) co_return Fail(decoded.error());
  }
  co_return out;
}

boost::asio::awaitable<Status> Client::Pull(PullRequest request) const {
  // `request` is a copy, so the caller's own flag stays as it was.
  request.stream = true;
  PullResponse latest;
  auto status = co_await Stream("/api/pull", json::ToJson(request),
                                [&](std::string_view line) -> Status {
                                  auto r = json::FromJson<PullResponse>(line);
                                  if (!r) return Fail(r.error());
                                  // Each line replaces the one before, and progress is not passed
                                  // on: the caller learns only the final Status.
                                  latest = std::move(*r);
                                  if (!latest.error.empty()) {
                                    return Fail(platform::text::Sprintf("pull failed: %s",
                                                                        latest.error));
                                  }
                                  return {};
                                });
  if (!status) co_return Fail(Wrap("error during pull", status.error()));
  if (!latest.error.empty()) co_return Fail(platform::text::Sprintf("pull failed: %s", latest.error));
  co_return Status{};
}

}  // namespace pontrel::quillet::llms::ollama::internal::ollamaclient
