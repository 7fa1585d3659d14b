/*
 * Runs image downloads against a fake server on the loopback address and checks the subtype, the
 * size limit and the refusals. Download wraps the coroutine so that tests can call it like a plain
 * function. The fixture exempts the server's host through an environment variable, and one test
 * removes it midway to see the address refused.
 */
#include "quillet/internal/imageutil/imageutil.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "tests/fakes/fake_server.h"
#include "tests/fakes/vendors/fake_vendors.h"

namespace pontrel::quillet::internal::imageutil {
namespace {

using tests::fakes::FakeAnswer;
using tests::fakes::FakeServer;
using tests::fakes::vendors::RunAsync;

Result<ImageData> Download(std::string url, DownloadLimits limits = {}) {
  return RunAsync([&]() -> boost::asio::awaitable<Result<ImageData>> {
    co_return co_await DownloadImageData(url, limits);
  });
}

class ImageDownloadTest : public ::testing::Test {
 protected:
  // The server is itself at an internal address, so without this exemption no download would reach
  // it.
  void SetUp() override { ::setenv("LLM_UPSTREAM_ALLOWED_INTERNAL_HOSTS", "127.0.0.1", 1); }
  void TearDown() override { ::unsetenv("LLM_UPSTREAM_ALLOWED_INTERNAL_HOSTS"); }
  FakeServer server_;
};

TEST_F(ImageDownloadTest, TakesTheSubtypeFromTheContentType) {
  struct Case {
    const char* content_type;
    // No value means that the download must fail.
    std::optional<std::string> want;
  };
  const Case cases[] = {{"image/jpeg", "jpeg"},
                        {"image/svg+xml", "svg+xml"},
                        {"image/png; charset=x", "png; charset=x"},
                        {"text", std::nullopt},
                        {"", ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type);
    FakeAnswer answer;
    // An empty type sends no header from here, which is the case that must succeed with an empty
    // subtype.
    if (*c.content_type) answer.headers.emplace_back("Content-Type", c.content_type);
    // P is no hexadecimal digit, so the escape ends after 89 and the body is four bytes.
    answer.pieces = {"\x89PNG"};
    server_.Route("GET", "/img", answer);
    Result<ImageData> got = Download(server_.url() + "/img");
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->mime_subtype, *c.want);
      EXPECT_EQ(got->data, "\x89PNG");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "invalid mime type text");
    }
  }
}

TEST_F(ImageDownloadTest, RefusesInternalAddressesOtherSchemesAndLargeBodies) {
  server_.Route("GET", "/img", FakeAnswer::Fixed(200, std::string(2048, 'x'), "image/png"));
  server_.Route("GET", "/redirect", FakeAnswer::Redirect(302, "file:///etc/passwd"));

  // The body has 2048 bytes against a limit of 1024, so the fetch succeeds and the read fails.
  auto too_big = Download(server_.url() + "/img", DownloadLimits{std::chrono::seconds(5), 1024, 3});
  ASSERT_FALSE(too_big);
  EXPECT_TRUE(too_big.error().message().starts_with("failed to read image bytes: "));

  auto scheme = Download("file:///etc/passwd");
  ASSERT_FALSE(scheme);
  EXPECT_TRUE(scheme.error().message().starts_with("failed to fetch image from url: "));

  // The first hop is allowed and reaches the server; the file: target it names must be refused by
  // the URL check.
  auto redirect = Download(server_.url() + "/redirect");
  ASSERT_FALSE(redirect);
  EXPECT_TRUE(redirect.error().message().starts_with("failed to fetch image from url: "));

  ::unsetenv("LLM_UPSTREAM_ALLOWED_INTERNAL_HOSTS");
  // ImageClient is built once per process, so this step relies on its guard noticing that the
  // variable is gone.
  auto internal = Download(server_.url() + "/img");
  ASSERT_FALSE(internal);
  EXPECT_TRUE(internal.error().message().starts_with("failed to fetch image from url: "))
      << internal.error().message();
  EXPECT_EQ(server_.request_count(), 2u);  // the size test and the redirect only
}

}  // namespace
}  // namespace pontrel::quillet::internal::imageutil
