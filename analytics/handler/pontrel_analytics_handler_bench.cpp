// The analytics writer on a SQLite file: how many answered requests (a
// proxy log and its priced chat record each) it stores per second, when
// the writer finds that many requests queued at a time (the argument: 1 and
// 6 are what one gathering window holds at 100 and 600 requests per
// second, 2000 a backlog).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "analytics/handler/pontrel_analytics_handler.h"
#include "internal/database/database.h"
#include "internal/database/repository.h"
#include "internal/services/plugin_manager.h"
#include "logger/logger.h"

namespace pontrel::analytics {
namespace {

namespace db = internal::database;
namespace svc = internal::services;

void BM_StoreAnsweredRequests(benchmark::State& state) {
  logger::SetLevel(logger::Level::kError);
  const auto dir =
      std::filesystem::temp_directory_path() / ("analytics_bench_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  db::ConnectOptions options;
  options.dsn = "file:" + (dir / "b.db").string() + "?mode=rwc";
  options.log_level = "silent";
  auto database = *db::Connect(options);
  (void)db::Migrate(*database);
  db::Repository repo(database);
  db::App app;
  app.name = "bench";
  (void)repo.CreateApp(app);
  auto budgets = svc::NewDatabaseBudgetService(database, db::NewRepository(database), nullptr);

  PontrelAnalyticsHandlerOptions o;
  o.db = database;
  o.budgets = budgets;
  o.plugins = svc::NewNullPluginManager();
  o.queue_capacity = 1 << 20;
  o.start_worker = false;
  auto handler = NewPontrelAnalyticsHandler(std::move(o));

  const int64_t requests = state.range(0);
  int64_t task = 0;
  for (auto _ : state) {
    state.PauseTiming();
    for (int64_t i = 0; i < requests; ++i) {
      RecordContext ctx{"", std::to_string(++task)};
      models::ProxyLog log;
      log.AppID = app.id;
      log.Vendor = "openai";
      log.ResponseCode = 200;
      log.TimeStamp = platform::time::Now();
      handler->RecordProxyLog(ctx, log);
      models::LLMChatRecord r;
      r.AppID = app.id;
      r.Name = "gpt-4o";
      r.Vendor = "openai";
      r.TotalTokens = 5;
      r.Cost = 3;
      r.TimeStamp = log.TimeStamp;
      handler->RecordChatRecord(ctx, r);
    }
    state.ResumeTiming();
    handler->Drain();
  }
  state.SetItemsProcessed(state.iterations() * requests);
  handler->Stop();
  handler.reset();
  (void)db::Close(*database);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_StoreAnsweredRequests)->Arg(1)->Arg(6)->Arg(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace pontrel::analytics
