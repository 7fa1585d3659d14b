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

// Bits of PluginKindsHook's answer.
inline constexpr uint32_t kPreAuthHookBit = 1u << 0;
inline constexpr uint32_t kCustomAuthHookBit = 1u << 1;
inline constexpr uint32_t kPostAuthHookBit = 1u << 2;
// Which of the hooks have work for the LLM with this ID, without blocking
// (a cached answer; when in doubt, all bits).
using PluginKindsHook = std::function<uint32_t(uint64_t llm_id)>;

struct AuthHooks {
  PreAuthHook PreAuth;
  CustomAuthHook CustomAuth;
  PostAuthHook PostAuth;
  // When set, the hooks run only on paths "/llm/<kind>/<slug>/..." whose
  // LLM is loaded, and only those whose bit it answers for that LLM, so
  // that requests of LLMs without plugins pay no hook call (and keep the
  // credential cache). Unset: every hook that is set runs on every path.
  PluginKindsHook PluginKinds;
};

}  // namespace pontrel::proxy::core
