// Hot Repository calls on a SQLite file: the token look-up of every proxied
// request and the budget charge after it; and analytics rows written in
// batches of changing size, in statements cut to each batch's size (the old
// way) and in the fixed power-of-two shapes. Also the statement log's look
// at a statement that is neither failed nor slow (every statement of the
// process), beside formatting its place in the code first, as it did.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "bench/common/batch_timer.h"
#include "internal/database/database.h"
#include "internal/database/mapper.h"
#include "internal/database/repository.h"
#include "internal/database/sql_logger.h"

namespace pontrel::internal::database {
namespace {

struct Fixture {
  Fixture() {
    dir = std::filesystem::temp_directory_path() / ("repo_bench_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    ConnectOptions options;
    options.dsn = "file:" + (dir / "b.db").string() + "?cache=shared&mode=rwc";
    options.log_level = "silent";
    db = *Connect(options);
    (void)Migrate(*db);
    repo.emplace(db);
    App app;
    app.name = "bench";
    (void)repo->CreateApp(app);
    app_id = app.id;
    APIToken token;
    token.token = TokenDigest("bench-token");
    token.name = "t";
    token.app_id = app.id;
    (void)repo->CreateAPIToken(token);
    start = std::chrono::sys_days{std::chrono::year{2026} / 1 / 1};
    end = std::chrono::sys_days{std::chrono::year{2026} / 2 / 1};
    usage_id = repo->GetOrCreateBudgetUsage(app_id, std::nullopt, start, end)->id;
  }
  ~Fixture() {
    repo.reset();
    (void)Close(*db);
    std::filesystem::remove_all(dir);
  }
  std::filesystem::path dir;
  std::shared_ptr<platform::sql::Database> db;
  std::optional<Repository> repo;
  uint64_t app_id = 0, usage_id = 0;
  Time start{}, end{};
};

void BM_GetAPIToken(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    auto t = f.repo->GetAPIToken("bench-token");
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_GetAPIToken);

void BM_ChargeBudget(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    auto u = f.repo->GetOrCreateBudgetUsage(f.app_id, std::nullopt, f.start, f.end);
    benchmark::DoNotOptimize(f.repo->UpdateBudgetUsage(u->id, 10, 1, 150, 4, 6));
  }
}
BENCHMARK(BM_ChargeBudget);

// Batches of 1 to 128 rows in a fixed scattered order, as the analytics
// writer's runs come, each written in one transaction on a database just
// opened: what the first seconds of a gateway cost, before every size met
// every connection.
template <bool kFixedShapes>
void BM_AnalyticsBatches(benchmark::State& state) {
  Fixture f;
  std::vector<size_t> sizes;
  for (size_t i = 0; i < 64; ++i) sizes.push_back(1 + (i * 37) % 128);
  int64_t rows = 0;
  uint64_t serial = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ConnectOptions options;
    options.dsn = "file:" + (f.dir / "b.db").string() + "?cache=shared&mode=rwc";
    options.log_level = "silent";
    auto db = *Connect(options);
    state.ResumeTiming();
    for (size_t n : sizes) {
      std::vector<AnalyticsEvent> events(n);
      for (AnalyticsEvent& e : events) {
        e.request_id = "bench-" + std::to_string(++serial);
        e.app_id = f.app_id;
        e.total_tokens = 15;
      }
      auto tx = db->Begin();
      if (kFixedShapes) {
        benchmark::DoNotOptimize(InsertInFixedShapes(**tx, std::span<AnalyticsEvent>(events)));
      } else {
        benchmark::DoNotOptimize(InsertBatch(**tx, std::span<AnalyticsEvent>(events), 100));
      }
      benchmark::DoNotOptimize((*tx)->Commit());
      rows += static_cast<int64_t>(n);
    }
    state.PauseTiming();
    (void)Close(*db);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(rows);
}
BENCHMARK(BM_AnalyticsBatches<false>)->Name("BM_AnalyticsBatches/cut_to_size")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AnalyticsBatches<true>)->Name("BM_AnalyticsBatches/fixed_shapes")->Unit(benchmark::kMillisecond);

// Runs of ten analytics rows, each in one transaction on a warm connection,
// as the analytics writer stores them: with the statements returning the
// new ids, and without (what the writer asks for, since it never reads
// them). Compare the two rates of one run.
template <bool kReturnIds>
void BM_AnalyticsRows(benchmark::State& state) {
  Fixture f;
  const InsertOptions options{.return_ids = kReturnIds};
  uint64_t serial = 0;
  int64_t rows = 0;
  for (auto _ : state) {
    std::vector<AnalyticsEvent> events(10);
    for (AnalyticsEvent& e : events) {
      e.request_id = (kReturnIds ? "ids-" : "rows-") + std::to_string(++serial);
      e.app_id = f.app_id;
      e.total_tokens = 15;
    }
    auto tx = f.db->Begin();
    benchmark::DoNotOptimize(InsertInFixedShapes(**tx, std::span<AnalyticsEvent>(events), options));
    benchmark::DoNotOptimize((*tx)->Commit());
    rows += static_cast<int64_t>(events.size());
  }
  state.SetItemsProcessed(rows);
}
BENCHMARK(BM_AnalyticsRows<true>)->Name("BM_AnalyticsRows/returning_ids");
BENCHMARK(BM_AnalyticsRows<false>)->Name("BM_AnalyticsRows/rows_only");

void BM_SqlLogQuietStatement(benchmark::State& state) {
  platform::sql::StatementInfo info{.sql = "SELECT 1", .where = std::source_location::current(),
                                    .elapsed = std::chrono::microseconds(40), .rows = 1};
  constexpr int kBatch = 100'000;
  double look_ns = 1e18, baseline_ns = 1e18;
  auto time_of = [&](auto&& fn) { return bench::NanosPerCall(kBatch, fn); };
  for (auto _ : state) {
    look_ns = std::min(look_ns, time_of([&] { return FormatStatementEntry(SqlLogLevel::kWarn, info); }));
    baseline_ns = std::min(baseline_ns, time_of([&] {
      std::string where = fmt::format("{}:{}", info.where.file_name(), info.where.line());
      benchmark::DoNotOptimize(where);
      return FormatStatementEntry(SqlLogLevel::kWarn, info);
    }));
  }
  state.counters["look_ns"] = look_ns;
  state.counters["baseline_ns"] = baseline_ns;
  state.counters["ratio"] = look_ns / baseline_ns;
}
BENCHMARK(BM_SqlLogQuietStatement)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pontrel::internal::database
