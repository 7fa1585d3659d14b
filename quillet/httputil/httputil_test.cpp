/*
 * Checks the User-Agent stamp and the line scanner over real HTTP exchanges with a fake server.
 * The scanner tests go through ScanAll, which serves given pieces as a chunked body and collects
 * the lines read back through DefaultClient. RunAsync drives each coroutine, and the results are
 * checked after it returns.
 */
#include "quillet/httputil/doer.h"

#include <gtest/gtest.h>

#include "quillet/httputil/line_scanner.h"
#include "tests/fakes/fake_server.h"
#include "tests/fakes/vendors/fake_vendors.h"

namespace pontrel::quillet::httputil {
namespace {

using tests::fakes::FakeAnswer;
using tests::fakes::FakeServer;
using tests::fakes::vendors::RunAsync;

TEST(UserAgent, NamesProgramLibraryCompilerAndPlatform) {
  // Holds for a gcc build on x86-64 Linux; UserAgent() names another compiler or platform
  // differently.
  EXPECT_TRUE(UserAgent().starts_with("pontrel/devel quillet/devel gcc/")) << UserAgent();
  EXPECT_TRUE(UserAgent().ends_with("(linux amd64)")) << UserAgent();
}

TEST(DefaultClient, StampsTheUserAgentAndKeepsTheCallersOwn) {
  FakeServer server;
  server.Route("GET", "/x", FakeAnswer::Fixed(200, "{}"));
  platform::http::ClientRequest with_own;
  with_own.url = server.url() + "/x";
  with_own.headers.Set("User-Agent", "mine/1");
  platform::http::ClientRequest plain;
  plain.url = server.url() + "/x";
  RunAsync([&]() -> boost::asio::awaitable<void> {
    auto a = co_await DefaultClient()->Open(with_own);
    // The ASSERT macros use a plain return, which a coroutine does not allow, so EXPECT is used
    // inside it.
    EXPECT_TRUE(a);
    auto b = co_await DefaultClient()->Open(plain);
    EXPECT_TRUE(b);
  });
  auto requests = server.requests();
  // Stops the test before the indexing below if a request is missing. The calls are awaited one
  // after the other, so index 0 is the request with its own User-Agent.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].headers.Get("User-Agent"), "mine/1 " + UserAgent());
  EXPECT_EQ(requests[1].headers.Get("User-Agent"), UserAgent());
  EXPECT_EQ(with_own.headers.Get("User-Agent"), "mine/1");
}

// Reads every line of a body served in the given pieces.
Result<std::vector<std::string>> ScanAll(const std::vector<std::string>& pieces) {
  FakeServer server;
  FakeAnswer answer;
  answer.chunked = true;
  answer.pieces = pieces;
  server.Route("GET", "/s", answer);
  platform::http::ClientRequest request;
  request.url = server.url() + "/s";
  return RunAsync([&]() -> boost::asio::awaitable<Result<std::vector<std::string>>> {
    auto stream = co_await DefaultClient()->Open(request);
    if (!stream) co_return Fail(stream.error());
    LineScanner scanner(**stream);
    std::vector<std::string> lines;
    for (;;) {
      auto line = co_await scanner.Next();
      if (!line) co_return Fail(line.error());
      if (!*line) break;
      // Copies the line, because the view is overwritten by the next call to Next().
      lines.emplace_back(**line);
    }
    co_return lines;
  });
}

TEST(LineScanner, SplitsLinesWhereverThePiecesAreCut) {
  const std::string body = "data: a\r\n\nevent: x\ndata: {\"b\":1}\nlast";
  const std::vector<std::string> want = {"data: a", "", "event: x", "data: {\"b\":1}", "last"};
  // The body has 37 bytes, so the cuts run 1, 4, 7 and on to 34. Cut 7 parts "data: a" from its
  // "\r", and cut 34 falls inside "last", which has no line feed.
  for (size_t cut = 1; cut < body.size(); cut += 3) {
    SCOPED_TRACE(cut);
    auto lines = ScanAll({body.substr(0, cut), body.substr(cut)});
    ASSERT_TRUE(lines) << lines.error().message();
    EXPECT_EQ(*lines, want);
  }
}

TEST(LineScanner, RefusesALineOverTheLimit) {
  // 65535 letters and the line feed make exactly 65536 bytes, the longest line accepted.
  auto ok = ScanAll({std::string(kMaxStreamLineBytes - 1, 'a') + "\n"});
  ASSERT_TRUE(ok);
  auto too_long = ScanAll({std::string(70000, 'a') + "\n"});
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "bufio.Scanner: token too long");
}

}  // namespace
}  // namespace pontrel::quillet::httputil
