#pragma once
// Handler and Middleware: the shape of every request handler.
//
// A handler is a coroutine over the request and the writer; both live until
// it returns. A middleware wraps a handler into another; chains are built
// once, at route registration, so a request pays nothing to assemble them.

#include <functional>
#include <initializer_list>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace pontrel::platform::http {

using Handler = std::function<boost::asio::awaitable<void>(Request&, ResponseWriter&)>;
using Middleware = std::function<Handler(Handler next)>;

// `handler` wrapped by the middleware, the first listed running first.
Handler Chain(Handler handler, const std::vector<Middleware>& middleware);

// The status text of a code ("Not Found"), empty for an unknown code.
std::string_view StatusText(int status);

// Answers with a plain-text error: Content-Type "text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff", the text followed by a line feed.
void WriteError(ResponseWriter& w, std::string_view text, int status);
// Redirects to `url` with the code; GET and HEAD answers get the short HTML
// body browsers show.
void Redirect(const Request& r, ResponseWriter& w, std::string_view url, int status);

}  // namespace pontrel::platform::http
