#pragma once
// The upstream address guard: keeps outbound calls away from internal
// addresses unless the operator allowed them.
//
// It checks an upstream URL before a request is sent (ValidateUpstreamURL)
// and the numeric address of every connection a guarded client opens, after
// name resolution and before connecting (DialControl). Four environment
// variables steer it, read afresh at every check through the guard's
// environment source:
//   LLM_UPSTREAM_BLOCK_INTERNAL          "true" turns internal blocking on
//   ALLOW_INTERNAL_NETWORK_ACCESS        "true" turns it off again
//   LLM_UPSTREAM_ALLOWED_HOSTS           when set, the only hosts allowed
//   LLM_UPSTREAM_ALLOWED_INTERNAL_HOSTS  hosts exempt from every check
// A host list is comma-separated; entries are trimmed and lower-cased, an
// entry ".b.c" matches b.c and every name ending in ".b.c".
//
// With blocking on and a proxy in use, a guarded client resolves the URL's
// host and refuses an internal address before anything goes to the proxy;
// the dial check itself then sees only the proxy's address.
//
// The guard holds no mutable state; every method is safe from any thread.
// It logs nothing except, once per process, that the dial check covers only
// the proxy when a proxy is in use.

#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/http/client.h"

namespace boost::urls {
class url_view;
}

namespace pontrel::pkg::netguard {

// True when the address (IPv4 or IPv6 text, no brackets, no zone) lies in
// one of the internal ranges; false for anything that is not an address.
bool IsInternalAddress(std::string_view ip);

// True when the host matches an entry of the comma-separated list.
bool HostMatchesAllowlist(std::string_view host, std::string_view list);

class Guard {
 public:
  // Reads its switches through `env` (the process environment by default).
  explicit Guard(platform::http::EnvSource env = platform::http::ProcessEnvironment());

  // Blocking is on: LLM_UPSTREAM_BLOCK_INTERNAL is "true" and
  // ALLOW_INTERNAL_NETWORK_ACCESS is not.
  bool BlockInternalEnabled() const;
  // The host is listed in LLM_UPSTREAM_ALLOWED_INTERNAL_HOSTS.
  bool InternalHostExempt(std::string_view host) const;

  // No error when the URL may be called. `url` null: "upstream URL is nil".
  Status ValidateUpstreamURL(const boost::urls::url_view* url) const;
  // Parses the text first; a text that is no URL fails.
  Status ValidateUpstreamURL(std::string_view url) const;

  // The dial-time check of a numeric "host:port" about to be connected.
  Status DialControl(std::string_view network, std::string_view address) const;

  // Client options whose connections are guarded: every connection passes
  // DialControl unless its host is exempt.
  platform::http::ClientOptions HTTPTransport() const;
  // As HTTPTransport, and every URL sent (redirects included) passes
  // ValidateUpstreamURL first.
  platform::http::ClientOptions ValidatingTransport() const;

  // The connect check HTTPTransport installs.
  platform::http::ConnectCheck ConnectCheck() const;

 private:
  platform::http::EnvSource env_;
};

}  // namespace pontrel::pkg::netguard
