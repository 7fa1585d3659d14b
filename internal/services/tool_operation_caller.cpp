// The tool calls of the gateway services, through the OpenAPI tool client.

#include "internal/services/gateway_service_adapter.h"

#include "platform/text/format.h"
#include "universalclient/document_cache.h"

namespace pontrel::internal::services {
namespace {

using platform::text::Errorf;

// Each Call builds a new client over the cached document, with the authentication of that call's
// target, so tools with different keys can share one caller. The object itself holds just the
// settings, which no method changes.
class OpenAPIToolCaller final : public ToolOperationCaller {
 public:
  explicit OpenAPIToolCaller(universalclient::ClientSettings settings)
      : settings_(std::move(settings)) {}

  Result<universalclient::Answer> Call(const ToolCallTarget& target,
                                       std::string_view operation_id,
                                       const pontrel::services::ValuesMap& params,
                                       const pontrel::services::PayloadMap* payload,
                                       const pontrel::services::ValuesMap& headers) override {
    // The document is parsed once per tool and change, not per call.
    auto document = universalclient::SharedDocumentCache().Get(target.tool_id,
                                                               target.updated_at_ns, target.document);
    // A document that could not be had and a client that could not be built end in the same
    // Result, so both are reported below with the tool's id and the cause.
    Result<std::shared_ptr<universalclient::Client>> client =
        document ? universalclient::NewClient(*document, "", Options(target))
                 : Result<std::shared_ptr<universalclient::Client>>(std::unexpected(document.error()));
    if (!client) {
      return Fail(Errorf("failed to create universal client for tool %d: %w", target.tool_id,
                         client.error()));
    }
    // The caller's map is const, so CallOperation is given a modifiable copy of it.
    pontrel::services::ValuesMap remaining = params;
    auto answer = (*client)->CallOperation(operation_id, remaining, payload, headers);
    if (!answer) return Fail(Errorf("tool operation %s failed: %w", operation_id, answer.error()));
    return answer;
  }

 private:
  std::vector<universalclient::ClientOption> Options(const ToolCallTarget& target) const {
    std::vector<universalclient::ClientOption> options{universalclient::WithSettings(settings_)};
    // The scheme alone decides: without one auth_key is not used, and with one the key is passed
    // on even when empty.
    if (!target.auth_scheme.empty()) {
      options.push_back(universalclient::WithAuth(std::string(target.auth_scheme),
                                                  std::string(target.auth_key)));
    }
    return options;
  }

  universalclient::ClientSettings settings_;
};

}  // namespace

// Callers see the interface alone, as the class is local to this namespace; the settings given
// here serve every later call.
std::shared_ptr<ToolOperationCaller> NewOpenAPIToolOperationCaller(
    universalclient::ClientSettings settings) {
  return std::make_shared<OpenAPIToolCaller>(std::move(settings));
}

}  // namespace pontrel::internal::services
