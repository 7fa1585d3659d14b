#include "platform/http/client.h"

#include <gtest/gtest.h>

#include <time.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tests/fakes/fake_server.h"

namespace pontrel::platform::http {
namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using std::chrono::milliseconds;
using tests::fakes::FakeAnswer;
using tests::fakes::FakeRequest;
using tests::fakes::FakeServer;
using Clock = std::chrono::steady_clock;

// Runs coroutines spawned on `ctx` to their end on `threads` threads.
void RunOn(asio::io_context& ctx, int threads) {
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&ctx] { ctx.run(); });
  for (std::thread& t : pool) t.join();
}

asio::awaitable<void> Sleep(milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

ClientRequest Get(std::string url, milliseconds timeout = milliseconds(20'000)) {
  ClientRequest r;
  r.url = std::move(url);
  r.timeout = timeout;
  return r;
}

// Every engine case runs on both engines: the client's own connections for
// plain HTTP, and libcurl, which carries TLS and proxied requests.
class ClientEngine : public ::testing::TestWithParam<bool> {
 protected:
  ClientOptions Engine(ClientOptions o) const {
    o.direct_http = GetParam();
    return o;
  }
};
INSTANTIATE_TEST_SUITE_P(Engines, ClientEngine, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "direct" : "curl";
                         });

TEST_P(ClientEngine, ManyConcurrentTransfersEachGetTheirOwnAnswer) {
  FakeServer upstream(2);
  upstream.SetRecording(false);
  upstream.Default([](const FakeRequest& r) { return FakeAnswer::Fixed(200, r.path); });
  upstream.Route("GET", "/sse", FakeAnswer::Sse({"a", "b", "c"}, milliseconds(5)));
  auto client = Client::New(Engine({.threads = 2}));
  constexpr int kTransfers = 400;
  std::atomic<int> right{0};
  std::mutex mu;
  std::vector<std::string> wrong;  // guarded by mu
  asio::io_context ctx;
  for (int i = 0; i < kTransfers; ++i) {
    asio::co_spawn(
        asio::make_strand(ctx),
        [&, i]() -> asio::awaitable<void> {
          const bool stream = i % 5 == 0;
          const std::string path = stream ? "/sse" : "/n/" + std::to_string(i);
          ClientRequest req = Get(upstream.url() + path);
          auto got = co_await client->Do(std::move(req));
          const std::string want = stream ? "data: a\n\ndata: b\n\ndata: c\n\n" : path;
          if (got && got->status == 200 && got->body == want) {
            right.fetch_add(1);
          } else {
            std::lock_guard lock(mu);
            wrong.push_back(path + ": " + (got ? got->body : got.error().message()));
          }
        },
        asio::detached);
  }
  RunOn(ctx, 3);
  EXPECT_EQ(right.load(), kTransfers);
  for (const std::string& w : wrong) ADD_FAILURE() << w;
}

TEST_P(ClientEngine, CancellationRacingCompletionLeavesTheClientSound) {
  FakeServer upstream(2);
  upstream.SetRecording(false);
  upstream.Route("GET", "/fixed", FakeAnswer::Fixed(200, std::string(40'000, 'f')));
  upstream.Route("GET", "/sse", FakeAnswer::Sse(std::vector<std::string>(50, "x"), milliseconds(1)));
  auto client = Client::New(Engine({.threads = 1}));
  std::atomic<int> opened{0}, cancelled{0};
  asio::io_context ctx;
  // Each round cancels at another moment: before the request is sent, while
  // the answer is on its way, between pieces, or after it ended.
  for (int i = 0; i < 200; ++i) {
    asio::co_spawn(
        asio::make_strand(ctx),
        [&, i]() -> asio::awaitable<void> {
          ClientRequest req = Get(upstream.url() + (i % 2 == 0 ? "/fixed" : "/sse"));
          asio::steady_timer timer(co_await asio::this_coro::executor,
                                   std::chrono::microseconds((i * 37) % 3000));
          auto raced = co_await (client->Open(req) || timer.async_wait(asio::use_awaitable));
          if (raced.index() == 1) {
            cancelled.fetch_add(1);
            co_return;
          }
          auto& stream = std::get<0>(raced);
          if (!stream) co_return;
          opened.fetch_add(1);
          // Leave after a few pieces, with the rest still coming.
          for (int k = 0; k < i % 4; ++k) {
            auto piece = co_await (*stream)->Next();
            if (!piece || piece->empty()) break;
          }
        },
        asio::detached);
  }
  RunOn(ctx, 2);
  EXPECT_EQ(opened.load() + cancelled.load(), 200);
  // Nothing was left behind that stops the loop from serving.
  auto got = client->DoBlocking(Get(upstream.url() + "/fixed"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->body.size(), 40'000u);
}

// The caller's loop ends while its coroutines wait for answers: the waits
// go with it, whether the loop hosts the client's loops or not, and the
// client goes on serving elsewhere and is destroyed cleanly afterwards.
TEST_P(ClientEngine, AWaitOnALoopThatEndsGoesWithIt) {
  FakeServer upstream;
  upstream.SetRecording(false);
  FakeAnswer slow = FakeAnswer::Fixed(200, "late");
  slow.first_byte_delay = milliseconds(300);
  upstream.Route("GET", "/slow", slow);
  upstream.Route("GET", "/fast", FakeAnswer::Fixed(200, "fast"));
  struct NoteEnd {
    std::atomic<int>& gone;
    ~NoteEnd() { ++gone; }
  };
  for (const bool hosted : {false, true}) {
    SCOPED_TRACE(hosted ? "hosting loop" : "loop of its own");
    auto client = Client::New(Engine({.threads = 1}));
    std::atomic<bool> resumed{false};
    std::atomic<int> frames_gone{0};
    {
      asio::io_context ctx;
      if (hosted) HostClientLoops(ctx);
      for (int i = 0; i < 3; ++i) {
        asio::co_spawn(
            ctx,
            [&]() -> asio::awaitable<void> {
              NoteEnd note{frames_gone};
              auto stream = co_await client->Open(Get(upstream.url() + "/slow"));
              resumed = true;
            },
            asio::detached);
      }
      ctx.run_for(milliseconds(100));
      ASSERT_FALSE(resumed.load());
    }  // the loop ends while the coroutines wait for their answers
    EXPECT_EQ(frames_gone.load(), 3);
    // The answers arrive later and find nobody to resume; the client goes on.
    std::this_thread::sleep_for(milliseconds(400));
    EXPECT_FALSE(resumed.load());
    auto got = client->DoBlocking(Get(upstream.url() + "/fast"));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->body, "fast");
    client.reset();
  }
}

TEST_P(ClientEngine, TimeOutsOfTransfersOnOneLoopFireByTheirOwnDeadlines) {
  FakeServer upstream;
  FakeAnswer slow = FakeAnswer::Fixed(200, "late");
  slow.first_byte_delay = milliseconds(20'000);
  upstream.Route("GET", "/slow", slow);
  auto client = Client::New(Engine({.threads = 1}));
  struct Case {
    std::string_view name;
    milliseconds timeout, idle;
  };
  // Started in this order; a later start with an earlier deadline must not
  // wait for the one armed before it.
  const Case cases[] = {{"whole 1500", milliseconds(1500), milliseconds(0)},
                        {"idle 300", milliseconds(0), milliseconds(300)},
                        {"whole 700", milliseconds(700), milliseconds(0)},
                        {"idle 1100", milliseconds(0), milliseconds(1100)}};
  std::mutex mu;
  std::vector<std::string> order;  // guarded by mu
  asio::io_context ctx;
  const auto start = Clock::now();
  for (const Case& c : cases) {
    asio::co_spawn(
        asio::make_strand(ctx),
        [&, c]() -> asio::awaitable<void> {
          ClientRequest req = Get(upstream.url() + "/slow", c.timeout);
          req.idle_timeout = c.idle;
          auto got = co_await client->Do(std::move(req));
          EXPECT_FALSE(got) << c.name;
          if (!got) {
            EXPECT_TRUE(got.error().Is(ErrorKind::kDeadlineExceeded)) << got.error().message();
          }
          EXPECT_GE(Clock::now() - start, std::max(c.timeout, c.idle)) << c.name;
          std::lock_guard lock(mu);
          order.emplace_back(c.name);
        },
        asio::detached);
  }
  RunOn(ctx, 2);
  EXPECT_EQ(order, (std::vector<std::string>{"idle 300", "whole 700", "idle 1100", "whole 1500"}));
}

TEST_P(ClientEngine, APauseForASlowReaderIsNotAStall) {
  // 32 MiB in 64 KiB chunks: more than loopback socket buffers hold, so a
  // reader that stops must stop the upstream too.
  constexpr size_t kPiece = 64 << 10, kPieces = 512;
  FakeServer upstream(2);
  FakeAnswer big;
  big.chunked = true;
  for (size_t i = 0; i < kPieces; ++i) big.pieces.emplace_back(kPiece, static_cast<char>('a' + i % 26));
  upstream.Route("GET", "/big", big);
  auto client = Client::New(Engine({.threads = 1}));
  asio::io_context ctx;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        ClientRequest req = Get(upstream.url() + "/big");
        // Wide enough for the fake to copy its 32 MiB answer before the head,
        // also on a loaded machine with the sanitizers on.
        req.idle_timeout = milliseconds(3000);
        auto stream = co_await client->Open(std::move(req));
        EXPECT_TRUE(stream) << stream.error().message();
        if (!stream) co_return;
        auto first = co_await (*stream)->Next();
        EXPECT_TRUE(first && !first->empty());
        if (!first || first->empty()) co_return;
        size_t total = first->size();
        // Longer than the stall limit; the transfer sits paused.
        co_await Sleep(milliseconds(4500));
        EXPECT_LT(upstream.bytes_sent(), kPiece * kPieces / 2);
        for (;;) {
          auto piece = co_await (*stream)->Next();
          EXPECT_TRUE(piece) << piece.error().message();
          if (!piece || piece->empty()) break;
          if ((*piece)[0] != static_cast<char>('a' + (total / kPiece) % 26)) {
            ADD_FAILURE() << "piece out of order at " << total;
            co_return;
          }
          total += piece->size();
        }
        EXPECT_EQ(total, kPiece * kPieces);
      },
      asio::detached);
  RunOn(ctx, 1);
}

// A relay asks WhatIsReady() to send what it holds together with what
// waits; a break must never count as ready, or the piece before it would be
// held back and dropped with the broken answer.
TEST_P(ClientEngine, WhatIsReadyTellsPiecesAndTheEndButNeverABreak) {
  using Ready = ResponseStream::Ready;
  FakeServer upstream(1);
  FakeAnswer whole;
  whole.chunked = true;
  whole.pieces = {"one", "two"};
  upstream.Route("GET", "/whole", whole);
  FakeAnswer cut = whole;
  cut.end = FakeAnswer::End::kReset;
  cut.end_after = 1;
  upstream.Route("GET", "/cut", cut);
  auto client = Client::New(Engine({.threads = 1}));
  asio::io_context ctx;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        // Polls WhatIsReady for up to `wait`; what it said last.
        auto ready_within = [](ResponseStream& s, milliseconds wait) -> asio::awaitable<Ready> {
          const auto until = Clock::now() + wait;
          Ready ready;
          while ((ready = s.WhatIsReady()) == Ready::kNothing && Clock::now() < until) {
            co_await Sleep(milliseconds(5));
          }
          co_return ready;
        };
        auto whole_stream = co_await client->Open(Get(upstream.url() + "/whole"));
        EXPECT_TRUE(whole_stream) << whole_stream.error().message();
        if (!whole_stream) co_return;
        ResponseStream& s = **whole_stream;
        std::string body;
        for (;;) {
          const Ready ready = co_await ready_within(s, milliseconds(5000));
          EXPECT_NE(ready, Ready::kNothing) << "after \"" << body << "\"";
          auto piece = co_await s.Next();
          EXPECT_TRUE(piece) << piece.error().message();
          if (!piece) break;
          // What it said is what Next() gave.
          EXPECT_EQ(ready, piece->empty() ? Ready::kEnd : Ready::kPiece) << "after \"" << body << "\"";
          if (piece->empty()) break;
          body += *piece;
        }
        EXPECT_EQ(body, "onetwo");
        EXPECT_EQ(s.WhatIsReady(), Ready::kEnd);  // past the end Next() returns at once

        auto cut_stream = co_await client->Open(Get(upstream.url() + "/cut"));
        EXPECT_TRUE(cut_stream) << cut_stream.error().message();
        if (!cut_stream) co_return;
        ResponseStream& c = **cut_stream;
        EXPECT_EQ(co_await ready_within(c, milliseconds(5000)), Ready::kPiece);
        auto first = co_await c.Next();
        EXPECT_TRUE(first && *first == "one");
        // The reset is in by now; Next() reports it, it is never ready.
        EXPECT_EQ(co_await ready_within(c, milliseconds(300)), Ready::kNothing);
        auto broken = co_await c.Next();
        EXPECT_FALSE(broken);
      },
      asio::detached);
  RunOn(ctx, 1);
}

TEST_P(ClientEngine, ConnectionsTheServerClosesAreReplaced) {
  FakeServer upstream;
  FakeAnswer closing = FakeAnswer::Fixed(200, "bye");
  closing.close = true;
  upstream.Route("GET", "/close", closing);
  upstream.Route("GET", "/keep", FakeAnswer::Fixed(200, "kept"));
  auto client = Client::New(Engine({.threads = 1}));
  // Twenty answers that close their connection, then ten on one kept.
  for (int i = 0; i < 30; ++i) {
    const bool close = i < 20;
    auto got = client->DoBlocking(Get(upstream.url() + (close ? "/close" : "/keep")));
    ASSERT_TRUE(got) << i << ": " << got.error().message();
    EXPECT_EQ(got->body, close ? "bye" : "kept") << i;
  }
  EXPECT_EQ(upstream.connections_accepted(), 21u);
}

// CPU time of the whole test process.
std::chrono::nanoseconds ProcessCpuTime() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// A socket curl stopped watching stays in the loop's epoll set until it
// reports; when it does, it must leave the set rather than wake the loop
// again and again: an idle connection the peer closed without a word, and
// a paused transfer whose next bytes already wait in the socket. Each case
// sits still for a second, in which a spinning loop would burn about as
// much CPU; afterwards the client still answers.
TEST_P(ClientEngine, SocketsCurlStoppedWatchingDoNotSpinTheLoop) {
  // Answers each request on a kept connection, then closes it silently
  // 100 ms later.
  asio::io_context raw_ctx;
  asio::ip::tcp::acceptor acceptor(raw_ctx, {asio::ip::make_address("127.0.0.1"), 0});
  const uint16_t raw_port = acceptor.local_endpoint().port();
  std::atomic<int> raw_accepted{0};
  std::thread raw_server([&] {
    for (int i = 0; i < 2; ++i) {
      boost::system::error_code ec;
      asio::ip::tcp::socket s(raw_ctx);
      acceptor.accept(s, ec);
      if (ec) return;
      raw_accepted.fetch_add(1);
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        size_t n = s.read_some(asio::buffer(buf), ec);
        if (ec) return;
        request.append(buf, n);
      }
      asio::write(s, asio::buffer(std::string_view(
                         "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nContent-Type: text/plain\r\n\r\nkept")),
                  ec);
      std::this_thread::sleep_for(milliseconds(100));
      s.close(ec);
    }
  });

  constexpr size_t kPiece = 64 << 10, kPieces = 256;
  FakeServer upstream(2);
  FakeAnswer big;
  big.chunked = true;
  for (size_t i = 0; i < kPieces; ++i) big.pieces.emplace_back(kPiece, 'p');
  upstream.Route("GET", "/big", big);

  struct Case {
    const char* name;
    bool paused;  // a paused transfer; otherwise an idle connection closed by its peer
  };
  for (const Case& c : {Case{"idle connection closed by the peer", false},
                        Case{"paused transfer with bytes waiting", true}}) {
    SCOPED_TRACE(c.name);
    auto client = Client::New(Engine({.threads = 1}));
    asio::io_context ctx;
    std::chrono::nanoseconds still_cpu{0};
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          const std::string url = c.paused ? upstream.url() + "/big"
                                           : "http://127.0.0.1:" + std::to_string(raw_port) + "/";
          ClientRequest req = Get(url);
          req.idle_timeout = milliseconds(5000);
          auto stream = co_await client->Open(std::move(req));
          EXPECT_TRUE(stream) << stream.error().message();
          if (!stream) co_return;
          auto first = co_await (*stream)->Next();
          EXPECT_TRUE(first && !first->empty());
          if (!c.paused) {
            auto rest = co_await (*stream)->ReadAll();
            EXPECT_TRUE(rest && rest->empty());
          }
          const auto cpu_before = ProcessCpuTime();
          co_await Sleep(milliseconds(1000));
          still_cpu = ProcessCpuTime() - cpu_before;
          // The client goes on: the rest of the paused answer, or a new
          // connection in place of the closed one.
          if (c.paused) {
            size_t total = first->size();
            for (;;) {
              auto piece = co_await (*stream)->Next();
              EXPECT_TRUE(piece) << piece.error().message();
              if (!piece || piece->empty()) break;
              total += piece->size();
            }
            EXPECT_EQ(total, kPiece * kPieces);
          } else {
            auto again = co_await client->Do(Get(url));
            EXPECT_TRUE(again) << again.error().message();
            if (again) {
              EXPECT_EQ(again->body, "kept");
            }
          }
        },
        asio::detached);
    RunOn(ctx, 1);
    EXPECT_LT(still_cpu, milliseconds(400));
  }
  raw_server.join();
  EXPECT_EQ(raw_accepted.load(), 2);
}

// Transfers in turn on one loop reuse its curl handles: nothing one of them
// set (method, body, time-out) may reach the next.
TEST_P(ClientEngine, ARequestTakesNothingFromTheOneBeforeOnItsHandle) {
  FakeServer upstream;
  upstream.Default([](const FakeRequest& r) {
    // The fake writes what it is given, HEAD or not.
    FakeAnswer a = FakeAnswer::Fixed(200, r.method == "HEAD" ? "" : r.method + " " + r.body);
    if (r.path == "/slow") a.first_byte_delay = milliseconds(400);
    return a;
  });
  auto client = Client::New(Engine({.threads = 1}));
  struct Case {
    std::string method;
    std::string body;
    std::string want;  // the answer's body; HEAD gets none
  };
  const std::vector<Case> cases = {
      {"HEAD", "", ""},        {"POST", "one", "POST one"}, {"GET", "", "GET "},
      {"PUT", "two", "PUT two"}, {"POST", "", "POST "},     {"HEAD", "", ""},
      {"DELETE", "", "DELETE "}, {"GET", "", "GET "},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    ClientRequest r = Get(upstream.url() + "/echo");
    r.method = cases[i].method;
    r.body = cases[i].body;
    auto got = client->DoBlocking(std::move(r));
    ASSERT_TRUE(got) << i << ": " << got.error().message();
    EXPECT_EQ(got->body, cases[i].want) << i;
  }
  std::vector<FakeRequest> seen = upstream.requests();
  ASSERT_EQ(seen.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(seen[i].method, cases[i].method) << i;
    EXPECT_EQ(seen[i].body, cases[i].body) << i;
  }
  // A short limit on one transfer is not the next one's.
  auto limited = client->DoBlocking(Get(upstream.url() + "/slow", milliseconds(100)));
  ASSERT_FALSE(limited);
  auto unlimited = client->DoBlocking(Get(upstream.url() + "/slow", milliseconds(0)));
  ASSERT_TRUE(unlimited) << unlimited.error().message();
  EXPECT_EQ(unlimited->body, "GET ");
}

// Requests opened on a loop that hosts client loops are driven on that
// loop's thread: the connect check (called as each connection opens) runs
// there, and whole answers, streams, time-outs and slow readers work as on
// a loop of the client's own.
TEST(ClientHostedLoops, RequestsOnAHostingLoopRunOnItsThread) {
  FakeServer upstream(2);
  upstream.SetRecording(false);
  upstream.Default([](const FakeRequest& r) { return FakeAnswer::Fixed(200, r.path); });
  upstream.Route("GET", "/sse", FakeAnswer::Sse({"a", "b", "c"}, milliseconds(2)));
  FakeAnswer stalled = FakeAnswer::Fixed(200, "never");
  stalled.first_byte_delay = milliseconds(20'000);
  upstream.Route("GET", "/stall", stalled);
  FakeAnswer big;
  big.chunked = true;
  for (int i = 0; i < 64; ++i) big.pieces.emplace_back(64 << 10, static_cast<char>('a' + i % 26));
  upstream.Route("GET", "/big", big);

  std::mutex mu;
  std::set<std::thread::id> check_threads;  // guarded by mu
  auto client = Client::New(ClientOptions{.connect_check = [&](const ConnectTarget&) -> Status {
    std::lock_guard lock(mu);
    check_threads.insert(std::this_thread::get_id());
    return {};
  }});
  asio::io_context ctx;
  HostClientLoops(ctx);
  constexpr int kTransfers = 120;
  int right = 0, finished = 0;
  std::vector<std::string> wrong;
  auto done = [&] {
    if (++finished == kTransfers + 2) ctx.stop();
  };
  for (int i = 0; i < kTransfers; ++i) {
    asio::co_spawn(
        ctx,
        [&, i]() -> asio::awaitable<void> {
          const bool stream = i % 4 == 0;
          const std::string path = stream ? "/sse" : "/n/" + std::to_string(i);
          auto got = co_await client->Do(Get(upstream.url() + path));
          const std::string want = stream ? "data: a\n\ndata: b\n\ndata: c\n\n" : path;
          if (got && got->body == want) {
            ++right;
          } else {
            wrong.push_back(path + ": " + (got ? got->body : got.error().message()));
          }
          done();
        },
        asio::detached);
  }
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        ClientRequest req = Get(upstream.url() + "/stall");
        req.idle_timeout = milliseconds(150);
        auto got = co_await client->Do(std::move(req));
        EXPECT_FALSE(got);
        if (!got) {
          EXPECT_NE(got.error().message().find("no data received for 150ms"), std::string::npos);
        }
        done();
      },
      asio::detached);
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        // A reader that pauses past the stall limit: the transfer waits for it.
        // The limit is long enough that the head, which shares the fake with
        // the burst above, arrives within it on a loaded machine.
        ClientRequest req = Get(upstream.url() + "/big");
        req.idle_timeout = milliseconds(1'000);
        auto stream = co_await client->Open(std::move(req));
        EXPECT_TRUE(stream) << (stream ? "" : stream.error().message());
        size_t total = 0;
        if (stream) {
          co_await Sleep(milliseconds(1'500));
          for (;;) {
            auto piece = co_await (*stream)->Next();
            EXPECT_TRUE(piece) << piece.error().message();
            if (!piece || piece->empty()) break;
            total += piece->size();
          }
        }
        EXPECT_EQ(total, size_t{64} << 16);
        done();
      },
      asio::detached);
  std::thread::id host_thread;
  std::thread runner([&] {
    host_thread = std::this_thread::get_id();
    ctx.run();
  });
  runner.join();
  EXPECT_EQ(finished, kTransfers + 2);
  EXPECT_EQ(right, kTransfers);
  for (const std::string& w : wrong) ADD_FAILURE() << w;
  std::lock_guard lock(mu);
  EXPECT_EQ(check_threads, std::set<std::thread::id>{host_thread});
}

// The client may go while a hosted loop still carries one of its answers:
// the answer is read to its end, and the loop then lets go of the host, so
// the host's run ends with nothing left queued.
TEST(ClientHostedLoops, AClientDroppedMidAnswerStillDeliversIt) {
  FakeServer upstream;
  upstream.SetRecording(false);
  FakeAnswer slow;
  slow.pieces = {"one ", "two ", "three"};
  slow.chunked = true;
  slow.piece_interval = milliseconds(100);
  upstream.Route("GET", "/slow", slow);
  auto client = Client::New();
  asio::io_context ctx;
  HostClientLoops(ctx);
  std::string body;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        auto stream = co_await client->Open(Get(upstream.url() + "/slow"));
        EXPECT_TRUE(stream);
        if (!stream) co_return;
        client.reset();
        auto rest = co_await (*stream)->ReadAll();
        EXPECT_TRUE(rest) << rest.error().message();
        if (rest) body = *rest;
      },
      asio::detached);
  const auto start = Clock::now();
  ctx.run();  // returns only once the loop has closed
  EXPECT_EQ(body, "one two three");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
}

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
