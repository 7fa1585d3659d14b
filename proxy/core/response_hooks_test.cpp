/*
 * Checks the hook manager with a test hook whose kind decides whether it marks, fails, stalls or
 * is passed over. Each manager call runs to its end on an io_context of its own, on the test's
 * thread. The marks left in the body and the header show which hooks took effect and in what
 * order, and the call counters show which were invoked at all.
 */
#include "proxy/core/response_hooks.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace pontrel::proxy::core {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;

// A hook that appends its mark to the body and a header, fails, stalls, or
// passes every answer through; it counts its calls.
class TestHook final : public ResponseHook {
 public:
  enum class Kind { kMark, kFail, kStall, kPassThrough };
  TestHook(std::string mark, Kind kind) : mark_(std::move(mark)), kind_(kind) {}

  std::string GetName() const override { return mark_; }
  bool PassesThrough() const override { return kind_ == Kind::kPassThrough; }

  asio::awaitable<Result<HeadersResponse>> OnBeforeWriteHeaders(const HeadersRequest& r) override {
    // Counted before Behave, so failing and stalled calls count too.
    ++calls;
    if (Status s = co_await Behave(); !s) co_return std::unexpected(s.error());
    HeadersResponse out{true, r.Headers};
    // Appending keeps the earlier hooks' marks and so shows the order; a missing header starts out
    // empty.
    out.Headers["X-Hooks"] += mark_;
    co_return out;
  }
  asio::awaitable<Result<ResponseWriteResponse>> OnBeforeWrite(
      const ResponseWriteRequest& r) override {
    ++calls;
    if (Status s = co_await Behave(); !s) co_return std::unexpected(s.error());
    co_return ResponseWriteResponse{true, r.Body + mark_, r.Headers};
  }
  asio::awaitable<Result<StreamCompleteResponse>> OnStreamComplete(
      const StreamCompleteRequest&) override {
    ++calls;
    if (Status s = co_await Behave(); !s) co_return std::unexpected(s.error());
    // The mark doubles as the error message, so the test can tell whose message the manager kept.
    co_return StreamCompleteResponse{.Handled = true, .Cached = false, .ErrorMessage = mark_};
  }

  int calls = 0;

 private:
  // Common step of the callbacks: gives an error for kFail, waits for kStall and succeeds at once
  // for the other kinds.
  asio::awaitable<Status> Behave() {
    if (kind_ == Kind::kFail) co_return Fail("hook failed");
    if (kind_ == Kind::kStall) {
      // An hour is far beyond the 50 ms deadline of the test that stalls, so the deadline ends the
      // wait, not the timer.
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::hours(1));
      co_await t.async_wait(asio::use_awaitable);
    }
    co_return Status{};
  }

  std::string mark_;
  Kind kind_;
};

// Drives one coroutine to its end and returns its value. The manager's coroutines hold their
// request by reference; a temporary request in the call expression lives until that expression
// ends, and so outlasts the run.
template <class T>
T RunToEnd(asio::awaitable<T> call) {
  asio::io_context ctx;
  std::optional<T> out;
  asio::co_spawn(ctx, std::move(call), [&](std::exception_ptr e, T v) {
    // Rethrown from the completion handler, the exception leaves through ctx.run() into the test.
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  // Returns once no work is left, by which time the handler has filled out.
  ctx.run();
  return std::move(*out);
}

// Hooks run in order, each seeing what the ones before made; a failing or
// stalled hook changes nothing; a hook that passes answers through is not
// called at all.
TEST(ResponseHookManager, RunsHooksInOrderSkippingFailuresAndPassThroughs) {
  using Kind = TestHook::Kind;
  auto a = std::make_shared<TestHook>("a", Kind::kMark);
  auto fail = std::make_shared<TestHook>("x", Kind::kFail);
  auto stall = std::make_shared<TestHook>("s", Kind::kStall);
  auto pass = std::make_shared<TestHook>("p", Kind::kPassThrough);
  auto b = std::make_shared<TestHook>("b", Kind::kMark);
  // The short deadline keeps the test quick: the stalled hook costs about 50 ms in each manager
  // call.
  DefaultResponseHookManager manager(milliseconds(50));
  for (auto& h : {a, fail, stall, pass, b}) manager.AddHook(h);
  EXPECT_FALSE(manager.PassesThrough());

  auto headers = RunToEnd(manager.ExecuteOnBeforeWriteHeaders({{{"X-Hooks", ">"}}, nullptr}));
  ASSERT_TRUE(headers);
  EXPECT_TRUE(headers->Modified);
  // The header starts as ">", a makes it ">a", the next three hooks add nothing, and b receives
  // ">a" and makes it ">ab".
  EXPECT_EQ(headers->Headers["X-Hooks"], ">ab");
  auto body = RunToEnd(manager.ExecuteOnBeforeWrite({"body:", {}, nullptr}));
  ASSERT_TRUE(body);
  EXPECT_EQ(body->Body, "body:ab");
  auto done = RunToEnd(manager.ExecuteOnStreamComplete({}));
  ASSERT_TRUE(done);
  EXPECT_TRUE(done->Handled);
  // Hook b reports a message as well, but a ran first.
  EXPECT_EQ(done->ErrorMessage, "a");
  EXPECT_EQ(a->calls, 3);
  // A timeout in one call does not keep the hook out of the next.
  EXPECT_EQ(stall->calls, 3);
  EXPECT_EQ(pass->calls, 0);
}

TEST(ResponseHookManager, OnlyPassThroughHooksLeaveAnswersAsTheyAre) {
  DefaultResponseHookManager manager;
  EXPECT_TRUE(manager.PassesThrough()) << "no hooks";
  auto pass = std::make_shared<TestHook>("p", TestHook::Kind::kPassThrough);
  manager.AddHook(pass);
  EXPECT_TRUE(manager.PassesThrough());
  auto body = RunToEnd(manager.ExecuteOnBeforeWrite({"same", {{"A", "1"}}, nullptr}));
  ASSERT_TRUE(body);
  EXPECT_FALSE(body->Modified);
  EXPECT_EQ(body->Body, "same");
  EXPECT_EQ(pass->calls, 0);
}

}  // namespace
}  // namespace pontrel::proxy::core
