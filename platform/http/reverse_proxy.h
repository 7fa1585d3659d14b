#pragma once
// Helpers for relaying a request to an upstream and its answer back.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/base/error.h"
#include "platform/http/client.h"
#include "platform/http/headers.h"
#include "platform/http/response_writer.h"

namespace pontrel::platform::http {

// Removes the hop-by-hop fields (Connection and every field it names,
// Proxy-Connection, Keep-Alive, Proxy-Authenticate, Proxy-Authorization,
// Te, Trailer, Transfer-Encoding, Upgrade). Use on the request going up and
// on the answer coming down.
void RemoveHopByHopHeaders(Headers& headers);

// The same test for one field at a time, for a copy that leaves them out:
// made from the message's fields (it keeps what Connection names), then
// true for each name RemoveHopByHopHeaders would remove.
class HopByHopFields {
 public:
  explicit HopByHopFields(const Headers& headers);
  bool operator()(std::string_view name) const;

 private:
  std::vector<std::string> named_;  // by Connection; usually none
};

// Appends the client's IP (from "ip:port" or "[ip]:port") to
// X-Forwarded-For, after the values earlier proxies left there.
void AppendForwardedFor(Headers& headers, std::string_view remote_addr);

// After a body rewrite: Content-Length becomes the new size and any
// Transfer-Encoding goes.
void SetContentLength(Headers& headers, size_t size);

// Copies the upstream's status and headers (hop-by-hop removed) to `w` and
// relays the body piece by piece, so the slower side sets the pace: each
// flush waits for the client, and pieces that already wait upstream go out
// in one write with the one before them. Fails when the upstream fails or the client went away; the
// caller then drops the upstream stream, which cancels the transfer.
boost::asio::awaitable<Status> RelayResponse(ResponseStream& upstream, ResponseWriter& w);

}  // namespace pontrel::platform::http
