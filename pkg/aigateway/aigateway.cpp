/*
 * Adapts a shared proxy object to the Gateway interface and can also serve it on a listener of its
 * own. NewWithAnalytics translates the facade's Config into the proxy's and wraps the result,
 * after which most calls simply forward. Start loads resources, builds a server and blocks until
 * it ends. Stop, called meanwhile from another thread, reaches that server through a pointer
 * guarded by a mutex.
 */
#include "pkg/aigateway/aigateway.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "logger/logger.h"
#include "platform/http/server.h"
#include "platform/text/format.h"
#include "proxy/body_limits.h"
#include "proxy/core/path_rules.h"
#include "proxy/proxy.h"

namespace pontrel::pkg::aigateway {
namespace {

namespace http = platform::http;
using platform::text::Sprintf;

// Prints what reaches the proxy's own listener, for DEBUG_HTTP_PROXY.
http::Handler DumpRequests(int port, http::Handler next) {
  // The coroutine reads port and next from the closure object, not from its own frame, so the
  // closure must outlive each request it is serving.
  return [port, next = std::move(next)](http::Request& r,
                                        http::ResponseWriter& w) -> boost::asio::awaitable<void> {
    for (std::string_view prefix : {"/llm/", "/tools/", "/datasource/", "/.well-known/", "/ai/"}) {
      if (!r.path.starts_with(prefix)) continue;
      std::string out = Sprintf("\n[DEBUG PROXY] Incoming Request to AI Proxy Server (:%d)\n", port);
      out += Sprintf("[DEBUG PROXY] Method: %v | Path: %v\n", r.method, r.path);
      if (!r.body.empty()) out += Sprintf("[DEBUG PROXY] Request Body: %s\n", r.body);
      // Collecting the text first and writing it in one call keeps the output of concurrent
      // requests from interleaving.
      std::fwrite(out.data(), 1, out.size(), stdout);
      std::fflush(stdout);
      break;
    }
    co_await next(r, w);
  };
}

class ProxyGateway final : public Gateway {
 public:
  explicit ProxyGateway(std::shared_ptr<proxy::Proxy> proxy) : proxy_(std::move(proxy)) {}

  void AddResponseHook(std::shared_ptr<proxy::core::ResponseHook> hook) override {
    proxy_->AddResponseHook(std::move(hook));
  }
  http::Handler Handler() override { return proxy_->Handler(); }
  http::BodyPolicyFn BodyPolicy() const override { return proxy::NewBodyPolicy(proxy_->config()); }
  Status Reload() override { return proxy_->Reload(); }
  void SetAuthHooks(proxy::core::AuthHooks hooks) override { proxy_->SetAuthHooks(std::move(hooks)); }
  void SetPostAuthCallback(proxy::core::PostAuthHook hook) override {
    proxy_->SetPostAuthCallback(std::move(hook));
  }
  std::string UnifiedRouterBasePath() const override { return proxy_->UnifiedRouterBasePath(); }
  bool WaitForAnalyses(std::chrono::milliseconds limit) override {
    return proxy_->WaitForAnalyzers(limit);
  }

  Status Start() override {
    // Loading comes first, so a failed load returns before a server is even created.
    if (Status s = proxy_->Reload(); !s) return Fail(Wrap("failed to load resources", s.error()));
    const proxy::core::Config& config = proxy_->config();
    http::Handler handler = proxy_->Handler();
    const char* dump = std::getenv("DEBUG_HTTP_PROXY");
    // The match is exact: "1" or "TRUE" leaves the dump off.
    if (dump != nullptr && std::string_view(dump) == "true") {
      handler = DumpRequests(config.Port, std::move(handler));
    }
    // Zero or negative durations select the fallback; others are cut to whole milliseconds, so
    // 1,500 microseconds become 1 ms.
    auto millis = [](std::chrono::nanoseconds d, std::chrono::seconds fallback) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(
          d > std::chrono::nanoseconds::zero() ? d : fallback);
    };
    http::ServerOptions options;
    options.port = static_cast<uint16_t>(config.Port);
    options.read_timeout = millis(config.ServerReadTimeout, std::chrono::seconds(300));
    options.write_timeout = millis(config.ServerWriteTimeout, std::chrono::seconds(300));
    options.idle_timeout = millis(config.ServerIdleTimeout, std::chrono::seconds(120));
    Result<std::unique_ptr<http::Server>> server =
        http::Server::New(options, std::move(handler), proxy::NewBodyPolicy(config));
    if (!server) return Fail(server.error());
    // Taken before the move empties the local pointer. The server object itself stays put, so raw
    // remains usable without holding mu_.
    http::Server* raw = server->get();
    {
      std::lock_guard lock(mu_);
      server_ = std::move(*server);
    }
    if (Status s = raw->Start(); !s) return s;
    logger::Infof("Starting proxy server on port %d", config.Port);
    // Blocks with mu_ released; holding it here would keep Stop from ever reaching the server.
    return raw->Wait();
  }

  Status Stop(std::chrono::milliseconds deadline) override {
    http::Server* server = nullptr;
    {
      // The lock covers just the pointer read, not the shutdown wait. server_ stays set
      // afterwards, because Start may still be inside Wait on the same object.
      std::lock_guard lock(mu_);
      server = server_.get();
    }
    // Stopping a gateway that has no server yet counts as success.
    if (server == nullptr) return {};
    return server->Shutdown(deadline);
  }

 private:
  std::shared_ptr<proxy::Proxy> proxy_;
  std::mutex mu_;  // guards server_
  std::unique_ptr<http::Server> server_;
};

}  // namespace

std::shared_ptr<Gateway> NewWithAnalytics(
    std::shared_ptr<services::ServiceInterface> gateway_service,
    std::shared_ptr<services::BudgetServiceInterface> budgets,
    std::shared_ptr<analytics::AnalyticsHandler> analytics_handler, Config config) {
  // A null handler leaves the one already installed in place.
  if (analytics_handler != nullptr) analytics::SetHandler(std::move(analytics_handler));
  // A Config field takes effect only if it is copied here, and MaxRequestBodyBytes changes its
  // name on the way. Proxy settings not assigned keep the defaults of proxy::core::Config.
  proxy::core::Config proxy_config;
  proxy_config.Port = config.Port;
  proxy_config.TLSEnabled = config.TLSEnabled;
  proxy_config.LLMTimeout = config.LLMTimeout;
  proxy_config.UnifiedRouterBasePath = config.UnifiedRouterBasePath;
  proxy_config.DisableUnifiedRouter = config.DisableUnifiedRouter;
  proxy_config.LLMMaxBodyBytes = config.MaxRequestBodyBytes;
  proxy_config.CredentialCacheTTL = config.CredentialCacheTTL;
  return std::make_shared<ProxyGateway>(
      proxy::Proxy::New(std::move(gateway_service), std::move(budgets), std::move(proxy_config)));
}

}  // namespace pontrel::pkg::aigateway
