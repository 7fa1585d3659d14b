/*
 * Holds what the proxy's requests share, such as the loaded LLMs and datasources, the hooks, the
 * credential cache and the queue of analyses. Reload builds a complete new set of maps and swaps
 * it in under mu_; lookups copy the pointer under a shared lock and search without it, so each
 * sees either the old set or the new one. Analyses run on the queue or, when it refuses them, on
 * the blocking pool, and a shared counter tells WaitForAnalyzers when they are done.
 */
#include "proxy/core/state.h"

#include <thread>

#include "logger/logger.h"
#include "platform/async/run_blocking.h"
#include "platform/http/client.h"
#include "platform/slug/slug.h"
#include "platform/text/strings.h"
#include "proxy/core/analysis_queue.h"
#include "proxy/core/clients.h"
#include "proxy/core/failover.h"
#include "services/budget_service_interface.h"
#include "services/service_interface.h"

namespace pontrel::proxy::core {
namespace {

// Threads that analyse answered requests, and analyses that may wait for
// them; beyond that they go to the blocking pool.
constexpr size_t kAnalysisWorkers = 2;
constexpr size_t kMaxQueuedAnalyses = 4096;

// Tokens kept by the credential cache at most; each holds a view of its app.
constexpr size_t kMaxCachedCredentials = 2000;

}  // namespace

// The parameters are moved from, so the later initialisers read gateway_service_ and config_,
// which must be declared ahead of the members built from them. maps_ starts as an empty set, not
// null, so a lookup before the first Reload finds nothing instead of dereferencing null.
State::State(std::shared_ptr<services::ServiceInterface> gateway_service,
             std::shared_ptr<services::BudgetServiceInterface> budgets, Config config)
    : gateway_service_(std::move(gateway_service)),
      budgets_(std::move(budgets)),
      config_(std::move(config)),
      failover_token_(NewFailoverToken()),
      credential_cache_(std::make_unique<CredentialCache>(
          gateway_service_->Changes(), config_.CredentialCacheTTL, kMaxCachedCredentials)),
      hooks_(std::make_shared<DefaultResponseHookManager>(config_.ResponseHookTimeout)),
      upstream_client_(NewUpstreamClient()),
      maps_(std::make_shared<const Maps>()),
      analyses_(std::make_unique<AnalysisQueue>(kAnalysisWorkers, kMaxQueuedAnalyses)) {}

State::~State() = default;

void State::SetAuthHooks(AuthHooks hooks) {
  // Stores a new immutable object instead of changing the current one, so whoever still holds the
  // earlier hooks sees them unchanged.
  auth_hooks_.store(std::make_shared<const AuthHooks>(std::move(hooks)));
}

std::shared_ptr<State> State::New(std::shared_ptr<services::ServiceInterface> gateway_service,
                                  std::shared_ptr<services::BudgetServiceInterface> budgets,
                                  Config config) {
  // GoAnalyze calls shared_from_this, which needs a shared_ptr as owner.
  return std::shared_ptr<State>(
      new State(std::move(gateway_service), std::move(budgets), std::move(config)));
}

Status State::Reload() {
  logger::Debug().Msg("proxy reloading resources");
  // Both lists are fetched before anything is replaced, so a failure of either leaves the current
  // maps and the cached credentials in place.
  Result<std::vector<models::LLM>> llms = gateway_service_->GetActiveLLMs();
  if (!llms) return Fail(Wrap("failed to get LLMs", llms.error()));
  Result<std::vector<models::Datasource>> datasources = gateway_service_->GetActiveDatasources();
  if (!datasources) return Fail(Wrap("failed to get datasources", datasources.error()));

  auto maps = std::make_shared<Maps>();
  for (models::LLM& llm : *llms) {
    auto loaded = std::make_shared<LoadedLLM>();
    loaded->slug = platform::slug::Make(llm.name);
    loaded->allowed_models = pkg::modelmatch::AllowList(llm.allowed_models);
    const auto& extractors = ModelExtractors();
    if (auto it = extractors.find(platform::text::ToLower(llm.vendor)); it != extractors.end()) {
      loaded->model_extractor = &it->second;
    }
    // Moved only now, because the slug, the allowed models and the extractor are worked out from
    // llm above.
    loaded->llm = std::move(llm);
    std::shared_ptr<const LoadedLLM> shared = loaded;
    maps->llms_by_id[shared->llm.id] = shared;
    // When two names give the same slug, the later LLM takes the entry here, while both stay
    // reachable in llms_by_id under their own IDs.
    maps->llms[shared->slug] = std::move(shared);
  }
  for (models::Datasource& d : *datasources) {
    std::string slug = platform::slug::Make(d.name);
    maps->datasources[std::move(slug)] = std::make_shared<const models::Datasource>(std::move(d));
  }
  std::shared_ptr<const Maps> fresh = std::move(maps);
  {
    std::unique_lock lock(mu_);
    // Only pointers are exchanged under the exclusive lock, so lookups are held up briefly however
    // large the maps are.
    maps_.swap(fresh);
  }
  // Tokens let in before the reload are looked up afresh.
  credential_cache_->Clear();
  // The old maps (in `fresh` now) go here, outside the lock.
  return {};
}

std::shared_ptr<const State::Maps> State::Snapshot() const {
  std::shared_lock lock(mu_);
  return maps_;
}

std::shared_ptr<const LoadedLLM> State::GetLLM(std::string_view slug) const {
  std::shared_ptr<const Maps> maps = Snapshot();
  auto it = maps->llms.find(std::string(slug));
  // The entry has a shared_ptr of its own, so the caller may keep the LLM after a reload has
  // dropped these maps.
  return it == maps->llms.end() ? nullptr : it->second;
}

std::shared_ptr<const LoadedLLM> State::GetLLMByID(uint64_t id) const {
  std::shared_ptr<const Maps> maps = Snapshot();
  auto it = maps->llms_by_id.find(id);
  return it == maps->llms_by_id.end() ? nullptr : it->second;
}

std::shared_ptr<const models::Datasource> State::GetDatasource(std::string_view slug) const {
  std::shared_ptr<const Maps> maps = Snapshot();
  auto it = maps->datasources.find(std::string(slug));
  return it == maps->datasources.end() ? nullptr : it->second;
}

void State::AddResponseHook(std::shared_ptr<ResponseHook> hook) {
  // Logged first, since the next line moves the hook away.
  logger::Debugf("Added response hook: %s", hook->GetName());
  hooks_->AddHook(std::move(hook));
}

bool State::HasResponseHooks() const { return hooks_->HasHooks(); }

void State::GoAnalyze(std::function<void()> job) {
  // Raised before posting, so that WaitForAnalyzers also sees jobs that are still queued.
  analyzers_->fetch_add(1);
  // The count is shared, so that a job never touches the state itself: a
  // queued job may outlive it.
  std::function<void()> counted = [count = analyzers_, job = std::move(job)] {
    // Lowers the count in a destructor, so a job that throws is counted out as well.
    struct Done {
      std::atomic<int64_t>& n;
      ~Done() { n.fetch_sub(1); }
    } done{*count};
    job();
  };
  if (analyses_->TryPost(counted)) return;
  // The queue did not take the job. Holding self keeps the state alive until the pool has run it.
  platform::async::PostBlocking([self = shared_from_this(), counted = std::move(counted)] {
    counted();
  });
}

std::shared_ptr<platform::http::Client> State::SharedLoopbackTransport() {
  // The first caller builds the client; callers arriving meanwhile wait in call_once and then get
  // the same one.
  std::call_once(loopback_once_, [this] { loopback_transport_ = NewLoopbackTransport(); });
  return loopback_transport_;
}

// Blocks the calling thread, looking at the count every 5 ms.
bool State::WaitForAnalyzers(std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (analyzers_->load() > 0) {
    // Tested after the count, so a limit of zero still gives true when nothing is pending.
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace pontrel::proxy::core
