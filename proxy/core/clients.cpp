#include "proxy/core/clients.h"

#include "pkg/netguard/netguard.h"
#include "platform/http/client.h"

namespace pontrel::proxy::core {

std::shared_ptr<platform::http::Client> NewUpstreamClient() {
  platform::http::ClientOptions options = pkg::netguard::Guard().HTTPTransport();
  return platform::http::Client::New(std::move(options));
}

std::shared_ptr<platform::http::Client> NewLoopbackTransport() {
  // The platform defaults otherwise; the client never asks for compressed
  // answers, so relayed bytes stay as the gateway's own route wrote them.
  platform::http::ClientOptions options;
  options.use_env_proxy = false;
  return platform::http::Client::New(std::move(options));
}

}  // namespace pontrel::proxy::core
