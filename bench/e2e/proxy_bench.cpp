// End-to-end figures of the gateway: a fake OpenAI vendor on loopback, and
// the whole gateway server (proxy, services on a SQLite file, analytics)
// in front of it. Each benchmark loads the fake directly and through the
// gateway in the same run and reports the gateway's share of the direct
// rate as "ratio", for a whole chat answer and for a streamed one, at 1
// and at 64 connections (PONTREL_BENCH_CONNECTIONS changes the 64), with
// the median and 99th-percentile latencies of both and the median the
// gateway adds ("added_p50_us"). The two are measured in turns, and each
// side's best round is reported, as the relay benchmark does.
//
// PONTREL_BENCH_TRACING=1 turns tracing on (every span sampled and exported
// to a fake collector on loopback) and has the client send a traceparent;
// PONTREL_BENCH_TRACEPARENT=1 sends the traceparent with tracing off. Run
// the bench with and without to compare the gateway's rates.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include <unistd.h>

#include "bench/common/load_generator.h"
#include "internal/config/config.h"
#include "internal/database/database.h"
#include "internal/server/server.h"
#include "internal/services/management_service.h"
#include "internal/services/service_container.h"
#include "internal/services/token_service.h"
#include "logger/logger.h"
#include "platform/time/time.h"
#include "tests/fakes/fake_server.h"
#include "tests/fakes/otlp/fake_collector.h"

namespace pontrel {
namespace {

using tests::fakes::FakeAnswer;
using tests::fakes::FakeRequest;
using tests::fakes::FakeServer;

// Short rounds in turns, best round of each side: a burst of other work on
// the machine then costs one round of one side, not the whole figure.
constexpr auto kRound = std::chrono::milliseconds(1500);
constexpr int kRounds = 3;
constexpr std::string_view kCompletion =
    R"({"id":"chatcmpl-1","object":"chat.completion","model":"gpt-4o","choices":[{"index":0,"message":{"role":"assistant","content":"hello"},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})";

std::vector<std::string> StreamEvents() {
  std::vector<std::string> events;
  for (int i = 0; i < 20; ++i) {
    events.push_back(R"({"id":"c1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"token )" +
                     std::to_string(i) + R"("}}]})");
  }
  events.push_back(
      R"({"id":"c1","object":"chat.completion.chunk","choices":[],"usage":{"prompt_tokens":3,"completion_tokens":20,"total_tokens":23}})");
  events.push_back("[DONE]");
  return events;
}

// A gateway on a fresh SQLite file with one OpenAI LLM on `vendor_url`
// and one app token.
class Gateway {
 public:
  Gateway(const std::string& vendor_url, const std::string& collector) {
    dir_ = std::filesystem::temp_directory_path() / ("pontrel_bench_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto db = internal::database::Connect({.dsn = (dir_ / "gw.db").string()});
    if (!db || !internal::database::Migrate(**db)) return;
    db_ = *db;
    config_.Security.EncryptionKey = "0123456789abcdef0123456789abcdef";
    config_.OCIPlugins.CacheDir.clear();  // no OCI plugin cache under /var/lib
    config_.Server.Host = "127.0.0.1";
    config_.Server.Port = 0;
    config_.Observability.EnableMetrics = true;
    if (!collector.empty()) {
      config_.Observability.EnableTracing = true;
      config_.Observability.TracingEndpoint = collector;
    }
    auto container = internal::services::NewServiceContainer(db_, config_);
    if (!container) return;
    services_ = std::move(*container);
    auto llm = services_->Management->CreateLLM({.name = "Bench OpenAI",
                                                 .vendor = "openai",
                                                 .endpoint = vendor_url + "/v1",
                                                 .api_key = "sk-bench",
                                                 .default_model = "gpt-4o"});
    if (!llm) return;
    (void)services_->Management->CreateModelPrice(
        {.vendor = "openai", .model_name = "gpt-4o", .cpt = 0.000002, .cpit = 0.000001});
    auto app = services_->Management->CreateApp({.name = "bench",
                                                 .owner_email = "bench@example.com",
                                                 .monthly_budget = 1e9,
                                                 .llm_ids = {llm->id}});
    if (!app) return;
    auto token = services_->Token->GenerateToken({.app_id = app->id, .name = "bench"});
    if (!token) return;
    token_ = token->token;
    auto server = internal::server::Server::New(config_, *services_, {});
    if (!server || !(*server)->Listen()) return;
    server_ = std::move(*server);
    serving_ = std::thread([this] { (void)server_->Start(); });
  }
  ~Gateway() {
    if (server_) (void)server_->Shutdown(std::chrono::seconds(5));
    if (serving_.joinable()) serving_.join();
    server_.reset();
    services_.reset();
    if (db_) (void)db_->Close();
    std::filesystem::remove_all(dir_);
  }
  bool ok() const { return server_ != nullptr; }
  uint16_t port() const { return server_->port(); }
  const std::string& token() const { return token_; }

 private:
  std::filesystem::path dir_;
  internal::config::Config config_;
  std::shared_ptr<platform::sql::Database> db_;
  std::unique_ptr<internal::services::ServiceContainer> services_;
  std::unique_ptr<internal::server::Server> server_;
  std::thread serving_;
  std::string token_;
};

void Compare(benchmark::State& state, bool stream, int connections) {
  logger::SetLevel(logger::Level::kError);
  platform::time::PinLocalZone();  // as the pontrel process does at start-up
  FakeServer vendor(2);
  vendor.SetRecording(false);
  const FakeAnswer whole = FakeAnswer::Fixed(200, std::string(kCompletion));
  const FakeAnswer sse = FakeAnswer::Sse(StreamEvents());
  vendor.Route("POST", "/v1/chat/completions",
               [&](const FakeRequest&) { return stream ? sse : whole; });
  const bool traced = std::getenv("PONTREL_BENCH_TRACING") != nullptr;
  // Decodes nothing (no published definition given): it only answers.
  std::optional<tests::fakes::FakeCollector> collector;
  if (traced) collector.emplace("");
  Gateway gateway(vendor.url(), traced ? collector->endpoint() : std::string());
  if (!gateway.ok()) {
    state.SkipWithError("gateway did not start");
    return;
  }
  const std::string body =
      std::string(R"({"model":"gpt-4o","messages":[{"role":"user","content":"hello"}])") +
      (stream ? R"(,"stream":true})" : "}");
  bench::LoadRequest direct{.method = "POST",
                            .target = "/v1/chat/completions",
                            .headers = {{"Content-Type", "application/json"},
                                        {"Authorization", "Bearer sk-bench"}},
                            .body = body};
  bench::LoadRequest proxied = direct;
  proxied.target = std::string(stream ? "/llm/stream" : "/llm/rest") +
                   "/bench-openai/v1/chat/completions";
  proxied.headers[1].second = "Bearer " + gateway.token();
  if (traced || std::getenv("PONTREL_BENCH_TRACEPARENT") != nullptr) {
    proxied.headers.emplace_back("traceparent",
                                 "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
  }
  // One short warm-up each, so connection set-up and first compiles stay out.
  (void)bench::Load(vendor.port(), direct, connections, std::chrono::milliseconds(300));
  (void)bench::Load(gateway.port(), proxied, connections, std::chrono::milliseconds(300));
  bench::LoadResult base, through;
  uint64_t gateway_failed = 0;  // in every round, not only the best
  auto keep_best = [](bench::LoadResult& best, bench::LoadResult round) {
    if (round.requests_per_second > best.requests_per_second) best = round;
  };
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      keep_best(base, bench::Load(vendor.port(), direct, connections, kRound));
      bench::LoadResult proxied_round = bench::Load(gateway.port(), proxied, connections, kRound);
      gateway_failed += proxied_round.failed;
      keep_best(through, proxied_round);
    }
  }
  state.counters["direct_rps"] = base.requests_per_second;
  state.counters["gateway_rps"] = through.requests_per_second;
  state.counters["gateway_failed"] = static_cast<double>(gateway_failed);
  state.counters["direct_p50_us"] = base.p50_us;
  state.counters["direct_p99_us"] = base.p99_us;
  state.counters["gateway_p50_us"] = through.p50_us;
  state.counters["gateway_p99_us"] = through.p99_us;
  state.counters["added_p50_us"] = through.p50_us - base.p50_us;
  state.counters["ratio"] =
      base.requests_per_second > 0 ? through.requests_per_second / base.requests_per_second : 0;
}

void BM_GatewayWholeAnswer(benchmark::State& state) {
  Compare(state, false, static_cast<int>(state.range(0)));
}
void BM_GatewayStreamedAnswer(benchmark::State& state) {
  Compare(state, true, static_cast<int>(state.range(0)));
}

BENCHMARK(BM_GatewayWholeAnswer)
    ->Arg(1)
    ->Arg(bench::BenchConnections())
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_GatewayStreamedAnswer)
    ->Arg(1)
    ->Arg(bench::BenchConnections())
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace pontrel
