// End-to-end figure: requests per second of the fake upstream called
// directly, and through a minimal relay built on the platform's server and
// client, both at 64 keep-alive connections in the same run
// (PONTREL_BENCH_CONNECTIONS changes the number). The relay's share of the direct rate is
// reported as "ratio" (the target is >= 0.6).
//
// Both targets get the same load generator, connection count and warm-up
// (the relay's upstream connections are open before it is measured), and
// are measured in turns, best round of each, so that a burst of other work
// on the machine does not land on one side only.

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "bench/common/load_generator.h"
#include "platform/http/client.h"
#include "platform/http/reverse_proxy.h"
#include "platform/http/server.h"
#include "tests/fakes/fake_server.h"

namespace pontrel::platform::http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;

constexpr auto kDuration = std::chrono::seconds(3);
constexpr auto kWarmUp = std::chrono::milliseconds(500);
// Short rounds in turns: a burst of other work on the machine then costs
// one round of one side, not the whole figure.
constexpr auto kRound = std::chrono::milliseconds(1500);
constexpr int kRounds = 5;

int Connections() { return bench::BenchConnections(); }

// Keeps Connections() connections busy with GETs for `duration` and
// returns the completed requests per second.
double Load(uint16_t port, int threads, std::chrono::milliseconds duration = kDuration) {
  static const bench::LoadRequest kRequest{.method = "GET", .target = "/v1/answer"};
  return bench::Load(port, kRequest, Connections(), duration, threads).requests_per_second;
}

// A minimal relay of every request to `base` through `client`.
Handler RelayTo(std::shared_ptr<Client> client, std::string base) {
  return [client, base](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    ClientRequest up;
    up.method = r.method;
    up.url = base + r.RequestURI();
    up.headers = r.headers;
    RemoveHopByHopHeaders(up.headers);
    up.headers.Del("Host");
    auto stream = co_await client->Open(std::move(up));
    if (!stream) {
      WriteError(w, stream.error().message(), 502);
      co_return;
    }
    (void)co_await RelayResponse(**stream, w);
  };
}

void BM_RelayVersusDirect(benchmark::State& state) {
  tests::fakes::FakeServer upstream(2);
  upstream.SetRecording(false);
  upstream.Route("GET", "/v1/answer",
                 tests::fakes::FakeAnswer::Fixed(
                     200, R"({"id":"chatcmpl-1","choices":[{"message":{"content":"hello"}}]})"));
  Handler relay = RelayTo(Client::New(), upstream.url());
  // The relay does a server's and a client's work for each request, the
  // client's on the I/O threads themselves: it gets twice the upstream's
  // two threads (PONTREL_BENCH_RELAY_THREADS changes that).
  ServerOptions opt;
  opt.host = "127.0.0.1";
  opt.port = 0;
  opt.io_threads = 4;
  if (const char* v = std::getenv("PONTREL_BENCH_RELAY_THREADS")) opt.io_threads = std::atoi(v);
  auto server = Server::New(opt, relay);
  // The same server answering by itself: no relay on it can do better.
  auto alone = Server::New(opt, [](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    w.header().Set("Content-Type", "application/json");
    w.Write(R"({"id":"chatcmpl-1","choices":[{"message":{"content":"hello"}}]})");
    co_return;
  });
  if (!server || !(*server)->Start() || !alone || !(*alone)->Start()) {
    state.SkipWithError("server did not start");
    return;
  }
  double direct = 0, relayed = 0, server_alone = 0;
  for (auto _ : state) {
    Load(upstream.port(), 2, kWarmUp);
    Load((*server)->port(), 2, kWarmUp);
    Load((*alone)->port(), 2, kWarmUp);
    for (int round = 0; round < kRounds; ++round) {
      direct = std::max(direct, Load(upstream.port(), 2, kRound));
      relayed = std::max(relayed, Load((*server)->port(), 2, kRound));
      server_alone = std::max(server_alone, Load((*alone)->port(), 2, kRound));
    }
  }
  state.counters["direct_rps"] = direct;
  state.counters["relay_rps"] = relayed;
  state.counters["server_alone_rps"] = server_alone;
  state.counters["ratio"] = direct > 0 ? relayed / direct : 0;
  // Connections the relay opened upstream beyond the load's own: a pool
  // that keeps too few shows here.
  state.counters["upstream_connections"] =
      static_cast<double>(upstream.connections_accepted()) - Connections() * (kRounds + 1);
  (void)(*server)->Shutdown(std::chrono::seconds(2));
  (void)(*alone)->Shutdown(std::chrono::seconds(2));
}

// The relay of BM_RelayVersusDirect over each client engine: the client's
// own connections against libcurl, measured in turns in the same run, with
// the CPU time of the process per relayed request. "ratio" is the own
// connections' rate over curl's, "cpu_ratio" their CPU per request over
// curl's (the load generator's share included on both sides).
void BM_RelayEngines(benchmark::State& state) {
  tests::fakes::FakeServer upstream(2);
  upstream.SetRecording(false);
  upstream.Route("GET", "/v1/answer",
                 tests::fakes::FakeAnswer::Fixed(
                     200, R"({"id":"chatcmpl-1","choices":[{"message":{"content":"hello"}}]})"));
  auto relay_over = [&upstream](bool direct) {
    return RelayTo(Client::New(ClientOptions{.direct_http = direct}), upstream.url());
  };
  ServerOptions opt;
  opt.host = "127.0.0.1";
  opt.port = 0;
  opt.io_threads = 2;
  auto own = Server::New(opt, relay_over(true));
  auto curl = Server::New(opt, relay_over(false));
  if (!own || !(*own)->Start() || !curl || !(*curl)->Start()) {
    state.SkipWithError("server did not start");
    return;
  }
  auto cpu_now = [] {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
  };
  // Best rate and least CPU per request over the rounds.
  struct Side {
    double rps = 0, cpu_us = 1e18;
  };
  auto round = [&](uint16_t port, Side& side) {
    const double cpu_before = cpu_now();
    const auto got = bench::Load(port, bench::LoadRequest{.method = "GET", .target = "/v1/answer"},
                                 Connections(), kRound, 2);
    const double requests = got.requests_per_second *
                            std::chrono::duration<double>(kRound).count();
    side.rps = std::max(side.rps, got.requests_per_second);
    if (requests > 0) side.cpu_us = std::min(side.cpu_us, (cpu_now() - cpu_before) / requests);
  };
  Side direct_side, curl_side;
  for (auto _ : state) {
    Load((*own)->port(), 2, kWarmUp);
    Load((*curl)->port(), 2, kWarmUp);
    for (int r = 0; r < kRounds; ++r) {
      round((*own)->port(), direct_side);
      round((*curl)->port(), curl_side);
    }
  }
  state.counters["direct_rps"] = direct_side.rps;
  state.counters["curl_rps"] = curl_side.rps;
  state.counters["ratio"] = curl_side.rps > 0 ? direct_side.rps / curl_side.rps : 0;
  state.counters["direct_cpu_us_per_req"] = direct_side.cpu_us;
  state.counters["curl_cpu_us_per_req"] = curl_side.cpu_us;
  state.counters["cpu_ratio"] = direct_side.cpu_us / curl_side.cpu_us;
  (void)(*own)->Shutdown(std::chrono::seconds(2));
  (void)(*curl)->Shutdown(std::chrono::seconds(2));
}

// The server alone, answering a fixed body: the ceiling of any relay on it.
void BM_ServerFixedAnswer(benchmark::State& state) {
  ServerOptions opt;
  opt.host = "127.0.0.1";
  opt.port = 0;
  opt.io_threads = 2;
  auto server = Server::New(opt, [](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    w.header().Set("Content-Type", "application/json");
    w.Write(R"({"id":"chatcmpl-1","choices":[{"message":{"content":"hello"}}]})");
    co_return;
  });
  if (!server || !(*server)->Start()) {
    state.SkipWithError("server did not start");
    return;
  }
  double rps = 0;
  for (auto _ : state) rps = Load((*server)->port(), 2);
  state.counters["rps"] = rps;
  (void)(*server)->Shutdown(std::chrono::seconds(2));
}

// The client alone: one coroutine calling the fake upstream in turn, over
// the client's own connections (direct:1) or libcurl (direct:0).
void BM_ClientSequential(benchmark::State& state) {
  tests::fakes::FakeServer upstream(1);
  upstream.SetRecording(false);
  upstream.Route("GET", "/v1/answer", tests::fakes::FakeAnswer::Fixed(200, "{}"));
  auto client = Client::New(ClientOptions{.direct_http = state.range(0) != 0});
  const std::string url = upstream.url() + "/v1/answer";
  asio::io_context ctx;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        for (auto _ : state) {
          ClientRequest req;
          req.url = url;
          auto got = co_await client->Do(std::move(req));
          if (!got) state.SkipWithError(got.error().message().c_str());
        }
      },
      asio::detached);
  ctx.run();
  state.counters["connections"] = static_cast<double>(upstream.connections_accepted());
}

// A streamed relay whose vendor sends its events in a burst: one write per
// piece against one write for what is waiting (ResponseStream::WhatIsReady),
// the way the gateway's stream relay sends them. Time per stream of each,
// measured in turns in the same run; "ratio" is waiting-aware over per-piece.
void BM_StreamRelayWrites(benchmark::State& state) {
  tests::fakes::FakeServer upstream(1);
  upstream.SetRecording(false);
  std::vector<std::string> events;
  for (int i = 0; i < 20; ++i) events.push_back(R"({"choices":[{"delta":{"content":"word"}}]})");
  events.emplace_back("[DONE]");
  upstream.Route("GET", "/v1/stream", tests::fakes::FakeAnswer::Sse(events));
  auto client = Client::New();
  const std::string url = upstream.url() + "/v1/stream";
  auto relay = [client, url](bool coalesce) -> Handler {
    return [client, url, coalesce](Request&, ResponseWriter& w) -> asio::awaitable<void> {
      ClientRequest up;
      up.url = url;
      auto stream = co_await client->Open(std::move(up));
      if (!stream) {
        WriteError(w, stream.error().message(), 502);
        co_return;
      }
      ResponseStream& answer = **stream;
      w.header().Set("Content-Type", "text/event-stream");
      w.WriteHeader(answer.status());
      for (;;) {
        auto piece = co_await answer.Next();
        if (!piece) {
          w.Abort();
          co_return;
        }
        if (piece->empty()) break;
        w.Write(*piece);
        if (coalesce && w.headers_sent() &&
            answer.WhatIsReady() != ResponseStream::Ready::kNothing) {
          continue;
        }
        if (!co_await w.Flush()) co_return;
      }
    };
  };
  ServerOptions opt;
  opt.host = "127.0.0.1";
  opt.port = 0;
  opt.io_threads = 1;
  auto each = Server::New(opt, relay(false));
  auto coalesced = Server::New(opt, relay(true));
  if (!each || !(*each)->Start() || !coalesced || !(*coalesced)->Start()) {
    state.SkipWithError("server did not start");
    return;
  }
  auto load_client = Client::New();
  // Microseconds per stream of `count` streams, one after another.
  auto per_stream_us = [&](uint16_t port, int count) {
    const std::string target = "http://127.0.0.1:" + std::to_string(port) + "/";
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
      ClientRequest req;
      req.url = target;
      auto got = load_client->DoBlocking(std::move(req));
      if (!got || got->status != 200) state.SkipWithError("stream failed");
    }
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / count;
  };
  double each_us = 1e18, coalesced_us = 1e18;
  for (auto _ : state) {
    per_stream_us((*each)->port(), 50);
    per_stream_us((*coalesced)->port(), 50);
    for (int round = 0; round < kRounds; ++round) {
      each_us = std::min(each_us, per_stream_us((*each)->port(), 300));
      coalesced_us = std::min(coalesced_us, per_stream_us((*coalesced)->port(), 300));
    }
  }
  state.counters["per_piece_us"] = each_us;
  state.counters["waiting_aware_us"] = coalesced_us;
  state.counters["ratio"] = each_us > 0 ? coalesced_us / each_us : 0;
  (void)(*each)->Shutdown(std::chrono::seconds(2));
  (void)(*coalesced)->Shutdown(std::chrono::seconds(2));
}

BENCHMARK(BM_ClientSequential)->ArgName("direct")->Arg(1)->Arg(0)->MinTime(1.0);
BENCHMARK(BM_ServerFixedAnswer)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_RelayVersusDirect)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_RelayEngines)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_StreamRelayWrites)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace pontrel::platform::http
