#include "internal/server/loopback_host.h"

#include <string>

#include "logger/logger.h"
#include "platform/text/strings.h"

namespace pontrel::internal::server {

bool HostAcceptsLoopback(std::string_view host) {
  const std::string h = platform::text::ToLower(platform::text::TrimSpace(host));
  // Trimming comes first, so a host of blanks alone counts as empty and is accepted.
  return h.empty() || h == "0.0.0.0" || h == "::" || h == "[::]" || h == "127.0.0.1" ||
         h == "localhost";
}

void WarnIfHostRefusesLoopback(std::string_view host, int port) {
  if (HostAcceptsLoopback(host)) return;
  logger::Warn()
      .Str("host", host)
      .Int("port", port)
      .Msgf(
          "HOST %q does not accept connections to 127.0.0.1: OpenAI-compatible chat "
          "completions (under /ai/ and the unified router) call this gateway at 127.0.0.1:%d "
          "and will fail; set HOST to 0.0.0.0, :: or 127.0.0.1",
          host, port);
}

}  // namespace pontrel::internal::server
