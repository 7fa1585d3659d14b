/*
 * Sends one request and collects its whole answer, under the limits of the caller's Context.
 * SendHTTP checks the context, builds the request and runs Exchange inside Bounded.
 */
#include "quillet/vectorstores/http_call.h"

#include "platform/http/client.h"
#include "quillet/vectorstores/bounded.h"

namespace pontrel::quillet::vectorstores {
namespace {

constexpr size_t kMaxAnswerBytes = 64u << 20;

// The status is passed on unjudged, so a 404 or 500 is a successful result that the caller must
// inspect. `doer` is held by reference and must outlive the coroutine.
boost::asio::awaitable<Result<HTTPAnswer>> Exchange(httputil::Doer& doer,
                                                    platform::http::ClientRequest request) {
  auto stream = co_await doer.Open(std::move(request));
  if (!stream) co_return Fail(stream.error());
  HTTPAnswer answer;
  answer.status = (*stream)->status();
  auto body = co_await (*stream)->ReadAll(kMaxAnswerBytes);
  if (!body) co_return Fail(body.error());
  answer.body = std::move(*body);
  co_return answer;
}

}  // namespace

boost::asio::awaitable<Result<HTTPAnswer>> SendHTTP(
    const Context& ctx, httputil::Doer& doer, std::string method, std::string url,
    std::vector<std::pair<std::string, std::string>> headers, std::string body) {
  // Checked before anything is built, so an ended context opens no connection.
  auto left = ctx.Remaining();
  if (!left) co_return Fail(left.error());
  platform::http::ClientRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  for (auto& [name, value] : headers) request.headers.Set(name, value);
  request.body = std::move(body);
  // Without a deadline the request keeps its own default limit.
  if (*left) request.timeout = **left;
  // The request's own limit covers the deadline; the race adds the stop.
  co_return co_await Bounded(ctx, Exchange(doer, std::move(request)));
}

std::shared_ptr<httputil::Doer> DoerOrDefault(std::shared_ptr<httputil::Doer> given) {
  return given ? std::move(given) : httputil::DefaultClient();
}

}  // namespace pontrel::quillet::vectorstores
