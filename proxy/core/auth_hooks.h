#pragma once
// The authentication hooks plugins hang into the credential check.

#include <cstdint>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "platform/base/error.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"

namespace pontrel::proxy::core {

// True when the hook answered the request itself; the check stops there.
using PreAuthHook = std::function<boost::asio::awaitable<bool>(platform::http::ResponseWriter&,
                                                               platform::http::Request&)>;

struct CustomAuthResult {
  uint64_t app_id = 0;
  bool authenticated = false;
};
// An error refuses the request; authenticated names the caller's app;
// neither lets the gateway's own check go on.
using CustomAuthHook = std::function<boost::asio::awaitable<Result<CustomAuthResult>>(
    std::string credential, platform::http::Request&)>;

// Runs with the app in the request's context; true when the hook answered.
using PostAuthHook = std::function<boost::asio::awaitable<bool>(
    platform::http::ResponseWriter&, platform::http::Request&, uint64_t app_id)>;

struct AuthHooks {
  PreAuthHook PreAuth;
  CustomAuthHook CustomAuth;
  PostAuthHook PostAuth;
};

}  // namespace pontrel::proxy::core
