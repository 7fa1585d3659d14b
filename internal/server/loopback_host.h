#pragma once
// Whether the listener's bind address takes the gateway's own loopback
// calls. The OpenAI-compatible chat route calls the gateway itself at
// 127.0.0.1 on the server's port for each attempt, so a listener bound to
// another single address cannot serve it.

#include <string_view>

namespace pontrel::internal::server {

// True for the addresses a connection to 127.0.0.1 reaches: every IPv4
// address ("", "0.0.0.0"), every address of a dual-stack socket ("::",
// "[::]"), "127.0.0.1" itself and "localhost" (any case). A listener bound
// to any other address, another 127.x.y.z included (the kernel delivers a
// connection only to the address it was sent to), or to another host name
// gives false. Surrounding white space is ignored.
bool HostAcceptsLoopback(std::string_view host);

// Logs one warning when HostAcceptsLoopback(host) is false, naming the
// host and the port the loopback calls go to.
void WarnIfHostRefusesLoopback(std::string_view host, int port);

}  // namespace pontrel::internal::server
