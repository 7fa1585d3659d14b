#include "support/gateway/http_client.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pontrel::support::gateway {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

// A loopback port whose connections the kernel completes but nobody ever
// answers: a TLS handshake there never ends, and neither does an answer.
class SilentPort {
 public:
  SilentPort() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentPort() { ::close(fd_); }
  std::string Url(const char* scheme) const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + "/";
  }

 private:
  int fd_;
  int port_ = 0;
};

// The stalled handshake ends with the connect limit (5 s), well before the
// request limit; a stalled answer ends with the request limit (10 s).
TEST(SupportHttpClient, GivesUpAtItsLimits) {
  const HttpClient client;
  SilentPort port;
  struct Case {
    const char* name;
    const char* scheme;
    seconds at_least, below;
  };
  const Case cases[] = {
      {"TLS handshake never answered", "https", seconds(4), seconds(9)},
      {"request never answered", "http", seconds(9), seconds(20)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = Clock::now();
    auto answer = client.DoBlocking({.url = port.Url(c.scheme)});
    const auto took = Clock::now() - start;
    EXPECT_FALSE(answer.has_value());
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, c.below);
  }
}

}  // namespace
}  // namespace pontrel::support::gateway
