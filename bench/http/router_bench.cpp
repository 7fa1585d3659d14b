// Router micro-benchmarks: one match-and-serve per iteration through the
// management engine and the proxy mux, with tables shaped like the real ones;
// and the mux's path matching alone, plain matcher against RE2.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "bench/common/batch_timer.h"
#include "platform/http/engine.h"
#include "platform/http/mux.h"
#include "platform/http/mux_internal.h"
#include "platform/http/recorder.h"

namespace pontrel::platform::http {
namespace {

boost::asio::awaitable<void> Ok(Request&, ResponseWriter& w) {
  w.WriteHeader(200);
  co_return;
}

std::shared_ptr<Engine> ManagementEngine() {
  auto e = std::make_shared<Engine>();
  (void)e->GET("/health", Ok);
  (void)e->GET("/ready", Ok);
  RouterGroup api = e->Group("/api/v1");
  for (std::string_view res : {"llms", "apps", "tokens", "pricing", "filters", "plugins"}) {
    std::string base = "/" + std::string(res);
    (void)api.GET(base, Ok);
    (void)api.POST(base, Ok);
    (void)api.GET(base + "/:id", Ok);
    (void)api.PUT(base + "/:id", Ok);
    (void)api.DELETE(base + "/:id", Ok);
  }
  (void)api.GET("/llms/:id/stats", Ok);
  (void)api.GET("/plugins/health", Ok);
  (void)e->Any("/llm/*path", Ok);
  return e;
}

std::shared_ptr<Mux> ProxyMux() {
  auto m = std::make_shared<Mux>();
  m->Handle("/.well-known/oauth-protected-resource", Ok).Methods({"GET", "OPTIONS"});
  m->Handle("/llm/rest/{llmSlug}/{rest:.*}", Ok).Methods({"POST"});
  m->Handle("/llm/stream/{llmSlug}/{rest:.*}", Ok).Methods({"POST"});
  m->Handle("/llm/call/{llmSlug}/{rest:.*}", Ok).Methods({"POST"});
  m->Handle("/datasource/{dsSlug}", Ok).Methods({"POST"});
  m->Handle("/tools/{toolSlug}", Ok).Methods({"GET", "POST", "PUT", "DELETE"});
  return m;
}

void Serve(benchmark::State& state, const Handler& h, std::string_view method,
           std::string_view target) {
  boost::asio::io_context ctx;
  boost::asio::co_spawn(
      ctx,
      [&]() -> boost::asio::awaitable<void> {
        for (auto _ : state) {
          Request req = NewRequest(method, target);
          ResponseRecorder w;
          co_await h(req, w);
          benchmark::DoNotOptimize(w.code);
        }
      },
      boost::asio::detached);
  ctx.run();
}

void BM_EngineStatic(benchmark::State& s) { Serve(s, Engine::AsHandler(ManagementEngine()), "GET", "/api/v1/plugins/health"); }
void BM_EngineParam(benchmark::State& s) { Serve(s, Engine::AsHandler(ManagementEngine()), "DELETE", "/api/v1/pricing/42"); }
void BM_EngineCatchAll(benchmark::State& s) { Serve(s, Engine::AsHandler(ManagementEngine()), "POST", "/llm/rest/gpt/v1/chat/completions"); }
void BM_EngineNotFound(benchmark::State& s) { Serve(s, Engine::AsHandler(ManagementEngine()), "GET", "/nothing/here"); }
void BM_MuxRestRoute(benchmark::State& s) { Serve(s, Mux::AsHandler(ProxyMux()), "POST", "/llm/call/gpt/v1/chat/completions"); }
void BM_MuxLateRoute(benchmark::State& s) { Serve(s, Mux::AsHandler(ProxyMux()), "GET", "/tools/search"); }

// The server asks the engine for the body policy at the head, then serves
// the request. Serving takes the match made at the head; the baseline
// forgets it, so the engine matches twice, as it did before. Turns of
// each alternate; the ratio is the hinted one's time over the baseline's.
void BM_EngineHeadThenServe(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  constexpr int kTurns = 20;
  constexpr int kPerTurn = 5000;
  std::shared_ptr<Engine> engine = ManagementEngine();
  Handler h = Engine::AsHandler(engine);
  double hinted_ns = 0, twice_ns = 0;
  boost::asio::io_context ctx;
  boost::asio::co_spawn(
      ctx,
      [&]() -> boost::asio::awaitable<void> {
        for (auto _ : state) {
          for (int turn = 0; turn < 2 * kTurns; ++turn) {
            const bool forget = turn % 2 == 1;
            const auto start = Clock::now();
            for (int i = 0; i < kPerTurn; ++i) {
              Request req = NewRequest("POST", "/llm/rest/gpt/v1/chat/completions");
              benchmark::DoNotOptimize(engine->BodyPolicyFor(req).read);
              if (forget) req.route_hint = RouteHint{};
              ResponseRecorder w;
              co_await h(req, w);
              benchmark::DoNotOptimize(w.code);
            }
            const double ns =
                std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kPerTurn;
            (forget ? twice_ns : hinted_ns) += ns / kTurns;
          }
        }
      },
      boost::asio::detached);
  ctx.run();
  state.counters["hinted_ns"] = hinted_ns;
  state.counters["twice_ns"] = twice_ns;
  state.counters["ratio"] = hinted_ns / twice_ns;
}

// The body policy asked at the head, for a route behind middleware whose
// policy has its own refusal: as the server asks it for every request. The
// baseline builds the refusal's middleware chain there, as the engine did
// before it left the chain to the server's refusal; the ratio is the
// policy's time over the baseline's (below 1: cheaper).
void BM_EngineBodyPolicyWithRefusal(benchmark::State& state) {
  auto engine = std::make_shared<Engine>();
  const Middleware pass = [](Handler next) -> Handler {
    return [next = std::move(next)](Request& r, ResponseWriter& w) { return next(r, w); };
  };
  engine->Use(pass);
  engine->Use(pass);
  const BodyPolicyFn limited = [](const Request&) {
    return BodyPolicy{.max_bytes = 1 << 20, .too_large = Ok};
  };
  (void)engine->Handle("POST", "/llm/*path", Ok, limited);
  const Request head = NewRequest("POST", "/llm/rest/gpt/v1/chat/completions");
  constexpr int kCalls = 5000;
  double best = 1e18, best_eager = 1e18;
  for (auto _ : state) {
    best = std::min(best, bench::NanosPerCall(kCalls, [&] {
      return engine->BodyPolicyFor(head).max_bytes;
    }));
    best_eager = std::min(best_eager, bench::NanosPerCall(kCalls, [&] {
      BodyPolicy policy = engine->BodyPolicyFor(head);
      if (policy.too_large_middleware != nullptr) {
        policy.too_large = Chain(std::move(policy.too_large), *policy.too_large_middleware);
      }
      return policy.max_bytes;
    }));
  }
  state.counters["policy_ns"] = best;
  state.counters["eager_chain_ns"] = best_eager;
  state.counters["ratio"] = best / best_eager;
}

// One template against one path, through the plain matcher (what the mux
// uses for ASCII paths) and through RE2 (what it used for every path). Both
// run in turns in the same run, best turn of each; "ratio" is the plain
// matcher's time per match over RE2's (below 1: cheaper). Each match fills a
// fresh params vector, as a request does.
struct PathMatchCase {
  std::string_view name, path_template, path;
};
constexpr PathMatchCase kPathMatchCases[] = {
    {"rest route", "/llm/call/{llmSlug}/{rest:.*}", "/llm/call/gpt/v1/chat/completions"},
    {"segment route", "/tools/{toolSlug}/mcp", "/tools/search/mcp"},
    {"miss", "/datasource/{dsSlug}/vector", "/llm/call/gpt/v1/chat/completions"},
};

constexpr int kMatchesPerTurn = 20000;
constexpr int kMatchTurns = 7;

// Nanoseconds per match of `path` over kMatchesPerTurn matches.
template <class MatchFn>
double NanosPerMatch(std::string_view path, MatchFn match) {
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kMatchesPerTurn; ++i) {
    std::vector<PathParam> params;
    bool matched = match(path, params);
    benchmark::DoNotOptimize(matched);
    benchmark::DoNotOptimize(params.data());
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  return std::chrono::duration<double, std::nano>(elapsed).count() / kMatchesPerTurn;
}

void BM_MuxPathMatch(benchmark::State& state) {
  const PathMatchCase& c = kPathMatchCases[state.range(0)];
  const internal::PathTemplate t = internal::PathTemplate::Parse(c.path_template);
  if (!t.error() || !t.has_plain_matcher()) {
    state.SkipWithError("template has no plain matcher");
    return;
  }
  auto plain = [&](std::string_view p, std::vector<PathParam>& out) { return t.Match(p, out); };
  auto regexp = [&](std::string_view p, std::vector<PathParam>& out) { return t.MatchRegexp(p, out); };
  double plain_ns = 1e18, regexp_ns = 1e18;
  for (auto _ : state) {
    for (int turn = 0; turn < kMatchTurns; ++turn) {
      plain_ns = std::min(plain_ns, NanosPerMatch(c.path, plain));
      regexp_ns = std::min(regexp_ns, NanosPerMatch(c.path, regexp));
    }
  }
  state.SetLabel(std::string(c.name));
  state.counters["plain_ns"] = plain_ns;
  state.counters["regexp_ns"] = regexp_ns;
  state.counters["ratio"] = plain_ns / regexp_ns;
}

BENCHMARK(BM_EngineStatic);
BENCHMARK(BM_EngineParam);
BENCHMARK(BM_EngineCatchAll);
BENCHMARK(BM_EngineNotFound);
BENCHMARK(BM_MuxRestRoute);
BENCHMARK(BM_MuxLateRoute);
BENCHMARK(BM_EngineHeadThenServe)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EngineBodyPolicyWithRefusal)->Iterations(10);
BENCHMARK(BM_MuxPathMatch)
    ->DenseRange(0, std::size(kPathMatchCases) - 1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pontrel::platform::http
