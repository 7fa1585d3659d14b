#include "platform/http/client.h"

#include <gtest/gtest.h>

#include <map>

namespace pontrel::platform::http {
namespace {

TEST(ProxyForURL, FollowsTheProxyVariables) {
  using Env = std::map<std::string, std::string, std::less<>>;
  const Env both = {{"HTTP_PROXY", "proxy.local:3128"},
                    {"HTTPS_PROXY", "http://secure-proxy:3129"},
                    {"NO_PROXY", "internal.test, .corp.test,10.0.0.0/8, api.port.test:8443"}};
  struct Case {
    std::string_view name;
    Env env;
    std::string_view url, want;
  };
  const Case cases[] = {
      {"nothing set", {}, "http://example.com/", ""},
      {"http, scheme added", both, "http://example.com/", "http://proxy.local:3128"},
      {"https", both, "https://example.com/", "http://secure-proxy:3129"},
      {"lower-case form", {{"https_proxy", "http://p:1"}}, "https://example.com/", "http://p:1"},
      {"no proxy exact", both, "https://internal.test/x", ""},
      {"no proxy covers subdomains", both, "https://a.internal.test/x", ""},
      {"dot entry: subdomains", both, "https://x.corp.test/", ""},
      {"dot entry: not the bare domain", both, "https://corp.test/", "http://secure-proxy:3129"},
      {"cidr", both, "http://10.2.3.4/", ""},
      {"port-specific entry, same port", both, "https://api.port.test:8443/", ""},
      {"port-specific entry, other port", both, "https://api.port.test/", "http://secure-proxy:3129"},
      {"star", {{"HTTP_PROXY", "p:1"}, {"NO_PROXY", "*"}}, "http://example.com/", ""},
      {"loopback never proxied", both, "http://127.0.0.1:8080/", ""},
      {"localhost never proxied", both, "http://localhost:8080/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvSource env = [&c](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(name);
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(ProxyForURL(c.url, env), c.want);
  }
}

}  // namespace
}  // namespace pontrel::platform::http
