#pragma once
// VendorProvider: what the gateway asks of one vendor's adapter. Adapters
// hold no state (no members, nothing mutable behind them but thread-safe
// process-wide caches), so one instance may serve any number of threads at
// once: the vendor switch shares one per vendor on the request path
// (switches::SharedVendor) and still makes one per call for NewVendor. A
// new adapter keeps it so.
//
// The analyses return only the usage record: the LLM and app records the
// caller handed in stay its own and come back unchanged by definition.

#include <memory>
#include <string>
#include <vector>

#include "models/llm_settings.h"
#include "models/records.h"
#include "platform/base/error.h"
#include "platform/http/client.h"
#include "platform/http/request.h"
#include "quillet/embeddings/embedder.h"
#include "quillet/llms/messages.h"
#include "quillet/llms/model.h"
#include "responses/responses.h"

namespace pontrel::vendors {

struct TokenCounts {
  int64_t total = 0;
  int64_t prompt = 0;
  int64_t response = 0;
  bool operator==(const TokenCounts&) const = default;
};

class VendorProvider {
 public:
  virtual ~VendorProvider() = default;

  // A whole (not streamed) upstream answer. `request` is the client's.
  virtual Result<std::unique_ptr<responses::TokenResponse>> AnalyzeResponse(
      const models::LLM& llm, const models::App& app, int status_code, std::string_view body,
      const platform::http::Request& request) = 0;
  // A streamed answer: `body` is the whole stream (decompressed), `chunks`
  // the pieces as received.
  virtual Result<std::unique_ptr<responses::TokenResponse>> AnalyzeStreamingResponse(
      const models::LLM& llm, const models::App& app, int status_code, std::string_view body,
      const platform::http::Request& request, const std::vector<std::string>& chunks) = 0;
  // A chat model for the LLM's endpoint and key; `settings` may be null.
  virtual Result<std::unique_ptr<quillet::llms::Model>> GetDriver(
      const models::LLM& llm, const models::LLMSettings* settings,
      quillet::llms::StreamingFunc streaming_func) = 0;
  // Null without error when the vendor has no embedder.
  virtual Result<std::unique_ptr<quillet::embeddings::Embedder>> GetEmbedder(
      const models::Datasource& datasource) = 0;
  virtual TokenCounts GetTokenCounts(const quillet::llms::ContentChoice& choice) = 0;
  virtual bool ProvidesEmbedder() = 0;
  // An error refuses the request before it is forwarded.
  virtual Status ProxyScreenRequest(const models::LLM& llm, const platform::http::Request& request,
                                    bool is_streaming_channel) = 0;
  // Puts the vendor's credentials on the upstream request.
  virtual Status ProxySetAuthHeader(platform::http::ClientRequest& upstream,
                                    const models::LLM& llm) = 0;
};

}  // namespace pontrel::vendors
