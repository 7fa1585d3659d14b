#pragma once
// One JSON request of a store over the library's HTTP client, bounded by the
// call's Context: the time left becomes the request's limit, and a call
// whose context has ended sends nothing.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/base/error.h"
#include "quillet/httputil/doer.h"
#include "quillet/vectorstores/context.h"

namespace pontrel::quillet::vectorstores {

struct HTTPAnswer {
  int status = 0;
  std::string body;
};

// Sends `method` to `url` with `body` (no body when empty) and the headers
// given, and reads the whole answer (at most 64 MiB). Transport failures
// come back unchanged; a deadline or stop gives Context's errors.
boost::asio::awaitable<Result<HTTPAnswer>> SendHTTP(
    const Context& ctx, httputil::Doer& doer, std::string method, std::string url,
    std::vector<std::pair<std::string, std::string>> headers, std::string body);

// The doer to use: `given`, or the library's default client.
std::shared_ptr<httputil::Doer> DoerOrDefault(std::shared_ptr<httputil::Doer> given);

}  // namespace pontrel::quillet::vectorstores
