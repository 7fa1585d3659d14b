/*
 * Answers a bearer authentication request by running a PluginManager's "auth" chain: the secret
 * and the LLM's id and slug go in, and the chain's AuthResponse comes back reduced to a verdict
 * and an app id.
 */
#include "plugins/auth_plugin_chain.h"

#include <string>
#include <utility>
#include <variant>

#include "plugins/plugin_manager.h"

namespace pontrel::plugins {
namespace {

class ManagerAuthChain final : public internal::services::AuthPluginChain {
 public:
  explicit ManagerAuthChain(std::shared_ptr<PluginManager> manager)
      : manager_(std::move(manager)) {}

  Result<internal::services::AuthChainAnswer> Authenticate(uint64_t llm_id,
                                                           std::string_view llm_slug,
                                                           std::string_view secret) override {
    auto request = std::make_shared<interfaces::AuthRequest>();
    request->Credential = std::string(secret);
    request->AuthType = "bearer";
    auto context = std::make_shared<interfaces::PluginContext>();
    context->LLMID = llm_id;
    context->LLMSlug = std::string(llm_slug);
    auto out = manager_->ExecutePluginChain(llm_id, "auth", std::move(request), context);
    // A failed chain run is an error, while a refused credential is a successful answer with
    // authenticated false.
    if (!out) return Fail(out.error());
    auto* answer = std::get_if<std::shared_ptr<interfaces::AuthResponse>>(&*out);
    // Two nulls are possible: get_if gives one when the chain answered another type, and the
    // stored pointer may itself be empty.
    if (answer == nullptr || *answer == nullptr) {
      return Fail(Error("auth chain answered no AuthResponse"));
    }
    return internal::services::AuthChainAnswer{.authenticated = (*answer)->Authenticated,
                                                .app_id = (*answer)->AppID};
  }

 private:
  std::shared_ptr<PluginManager> manager_;
};

}  // namespace

std::shared_ptr<internal::services::AuthPluginChain> NewAuthPluginChain(
    std::shared_ptr<PluginManager> manager) {
  return std::make_shared<ManagerAuthChain>(std::move(manager));
}

}  // namespace pontrel::plugins
