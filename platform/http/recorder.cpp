/*
 * Builds a request from plain strings and runs a handler on it to completion, so its answer can be
 * read from the returned recorder.
 */
#include "platform/http/recorder.h"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

namespace pontrel::platform::http {

boost::asio::awaitable<Status> ResponseRecorder::Flush() {
  // Fixes the status at 200 only if the handler has not set one yet.
  WriteHeader(200);
  ++flushes;
  co_return Status{};
}

Request NewRequest(std::string_view method, std::string_view target, std::string body) {
  Request r;
  r.method = std::string(method);
  r.target = std::string(target);
  size_t q = target.find('?');
  auto path = UnescapePath(target.substr(0, q));
  // A target with a malformed escape keeps its path undecoded instead of failing.
  r.path = path ? *path : std::string(target.substr(0, q));
  if (q != std::string_view::npos) r.raw_query = std::string(target.substr(q + 1));
  r.body = std::move(body);
  r.remote_addr = "192.0.2.1:1234";
  r.host = "example.com";
  r.headers.Add("Host", "example.com");
  return r;
}

ResponseRecorder ServeRecorded(const Handler& handler, Request& request) {
  ResponseRecorder w;
  boost::asio::io_context ctx;
  std::exception_ptr error;
  boost::asio::co_spawn(
      ctx, [&]() -> boost::asio::awaitable<void> { co_await handler(request, w); },
      [&](std::exception_ptr e) { error = e; });
  // Blocks until the coroutine is done, which keeps the locals captured by reference alive; a
  // handler's exception arrives through the completion callback.
  ctx.run();
  if (error) std::rethrow_exception(error);
  return w;
}

}  // namespace pontrel::platform::http
