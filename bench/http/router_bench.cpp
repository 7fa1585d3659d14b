// Router micro-benchmarks: one match-and-serve per iteration through the
// management engine and the proxy mux, with tables shaped like the real ones.

#include <benchmark/benchmark.h>

#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/http/engine.h"
#include "platform/http/mux.h"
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

BENCHMARK(BM_EngineStatic);
BENCHMARK(BM_EngineParam);
BENCHMARK(BM_EngineCatchAll);
BENCHMARK(BM_EngineNotFound);
BENCHMARK(BM_MuxRestRoute);
BENCHMARK(BM_MuxLateRoute);
BENCHMARK(BM_EngineHeadThenServe)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pontrel::platform::http
