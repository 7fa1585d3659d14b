// Hot Repository calls on a SQLite file: the token look-up of every proxied
// request and the budget charge after it.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "internal/database/database.h"
#include "internal/database/repository.h"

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

}  // namespace
}  // namespace pontrel::internal::database
