// Which bind addresses take the gateway's own calls to 127.0.0.1, and the
// one start-up warning for those that do not.

#include "internal/server/loopback_host.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "logger/captured_log.h"

namespace pontrel::internal::server {
namespace {

TEST(HostAcceptsLoopback, TellsWhichBindAddressesReach127001) {
  struct Case {
    std::string_view host;
    bool want;
  };
  // "::1" is refused although it is a loopback address: it is IPv6 only, and the calls go to an
  // IPv4 address.
  const Case cases[] = {
      {"", true},          {"0.0.0.0", true},           {"::", true},
      {"[::]", true},      {"127.0.0.1", true},         {"localhost", true},
      {"LocalHost", true}, {" 0.0.0.0 ", true},         {"127.0.0.2", false},
      {"::1", false},      {"10.0.0.5", false},         {"192.168.1.20", false},
      {"fe80::1", false},  {"gateway.internal", false},
  };
  for (const Case& c : cases) {
    // The loop shares one EXPECT line, so the trace tells which host failed.
    SCOPED_TRACE(c.host);
    EXPECT_EQ(HostAcceptsLoopback(c.host), c.want);
  }
}

TEST(HostAcceptsLoopback, WarnsOnceForAHostThatRefusesIt) {
  // Stands before both calls, since it has to catch what they log.
  logger::CapturedLog log;
  WarnIfHostRefusesLoopback("0.0.0.0", 8080);
  WarnIfHostRefusesLoopback("10.1.2.3", 9090);
  const std::vector<std::string> lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  const std::string& line = lines[0];
  EXPECT_NE(line.find("WRN"), std::string::npos) << line;
  EXPECT_NE(line.find("HOST \"10.1.2.3\" does not accept connections to 127.0.0.1"),
            std::string::npos)
      << line;
  // The port must be the one passed in.
  EXPECT_NE(line.find("127.0.0.1:9090"), std::string::npos) << line;
}

}  // namespace
}  // namespace pontrel::internal::server
