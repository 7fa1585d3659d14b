/*
 * Checks the request ID middleware with a recorder and no network: IDs drawn by several threads at
 * once must all differ, and the ID seen by the handler behind it must equal the one in the
 * response header. The path redaction used for logs is checked here too, against a table of
 * inputs.
 */
#include "internal/api/request_id.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "platform/http/recorder.h"

namespace pontrel::internal::api {
namespace {

TEST(NewRequestID, NeverRepeatsAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kEach = 5000;
  std::mutex mu;
  std::set<std::string> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      std::vector<std::string> mine;
      for (int i = 0; i < kEach; ++i) mine.push_back(NewRequestID());
      // The lock is taken only after all 5000 IDs are drawn, so the threads compete inside
      // NewRequestID and are not put in line by the mutex. A repeated ID would collapse in the set
      // and leave fewer than 4 * 5000 = 20000 entries.
      std::lock_guard lock(mu);
      seen.insert(mine.begin(), mine.end());
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(seen.size(), size_t{kThreads * kEach});
  for (const std::string& id : seen) {
    ASSERT_EQ(id.rfind("req_", 0), 0u) << id;
    ASSERT_EQ(id.find_first_not_of("0123456789", 4), std::string::npos) << id;
  }
}

TEST(RequestIDMiddleware, GivesItsOwnIDAndLeavesTheClientsHeader) {
  std::string seen_inside;
  platform::http::Handler inner = [&seen_inside](platform::http::Request& r,
                                                 platform::http::ResponseWriter&) -> boost::asio::awaitable<void> {
    seen_inside = std::string(RequestIDOf(r));
    co_return;
  };
  platform::http::Handler h = RequestIDMiddleware()(inner);
  platform::http::Request r = platform::http::NewRequest("GET", "/x");
  r.headers.Set("X-Request-ID", "client-chosen");
  platform::http::ResponseRecorder rec = platform::http::ServeRecorded(h, r);
  std::string answered(rec.headers().Get("X-Request-ID"));
  EXPECT_EQ(answered.rfind("req_", 0), 0u) << answered;
  EXPECT_EQ(seen_inside, answered);
  // The client's header is its own: it is not the ID, and it stays.
  EXPECT_EQ(r.headers.Get("X-Request-ID"), "client-chosen");
}

TEST(RedactPathForLog, HidesTheTokenSegmentOnly) {
  // Only a non-empty segment after the prefix is replaced, the rest of the path survives, and the
  // prefix counts only at the start of the path.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/api/v1/tokens/abc123", "/api/v1/tokens/[REDACTED]"},
      {"/api/v1/tokens/abc123/extra", "/api/v1/tokens/[REDACTED]/extra"},
      {"/api/v1/tokens/", "/api/v1/tokens/"},
      {"/api/v1/tokens", "/api/v1/tokens"},
      {"/api/v1/llms/3", "/api/v1/llms/3"},
      {"/x/api/v1/tokens/abc", "/x/api/v1/tokens/abc"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(RedactPathForLog(in), want) << in;
}

}  // namespace
}  // namespace pontrel::internal::api
