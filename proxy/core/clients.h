#pragma once
// The HTTP clients of the proxy's own calls.

#include <memory>

namespace pontrel::platform::http {
class Client;
}

namespace pontrel::proxy::core {

// The client of upstream calls: every connection is checked by the
// upstream address guard at connect time.
std::shared_ptr<platform::http::Client> NewUpstreamClient();

// The client of every loopback call of one proxy: pooled connections to
// the gateway's own port, no address guard (the target is this process),
// no transparent compression.
std::shared_ptr<platform::http::Client> NewLoopbackTransport();

}  // namespace pontrel::proxy::core
