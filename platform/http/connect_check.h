#pragma once
// The check a client asks before each connection it opens, in a header of
// its own so that layers which only pass a check on need not include the
// whole client.

#include <cstdint>
#include <functional>
#include <string_view>

#include "platform/base/error.h"

namespace pontrel::platform::http {

// An address the client is about to connect to.
struct ConnectTarget {
  std::string_view url_host;  // host of the URL being requested (no port, no brackets)
  // Host of the connection: the URL's host, or the proxy's when a proxy is
  // used (for before_proxy checks, the URL's host).
  std::string_view dial_host;
  std::string_view ip;        // the numeric address, canonical text
  uint16_t port = 0;
  // True when the request goes through a proxy and this is an address the
  // URL's host resolved to, checked before the request is handed to the
  // proxy (the connection itself then goes to the proxy).
  bool before_proxy = false;
};

// Refuses a connection by returning an error; runs on the client's thread
// and must not block.
using ConnectCheck = std::function<Status(const ConnectTarget&)>;

}  // namespace pontrel::platform::http
