#pragma once
// The vendor switch: the only place that branches on a vendor's name. It
// maps each name the system knows to its adapter, dispatches the adapter
// operations the gateway needs, detects whether a request asks for a
// stream, takes the plain answer text out of vendors' answers for the
// response filters, and holds the table of how the routes treat each
// vendor (BehaviourOf).
//
// VendorMap is built once, before first use, and only read afterwards; the
// switch keeps no other state, so every function may run on any thread.
// Every vendor name it knows ("openai", "anthropic", "ollama", "vertex",
// "google_ai", "huggingface", "bedrock", "mock") has its adapter; an
// unknown name fails with "unsupported vendor".

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quillet/httputil/doer.h"
#include "vendors/provider.h"

namespace pontrel::switches {

using NewVendorFunc = std::unique_ptr<vendors::VendorProvider> (*)();

// Name to constructor, for every vendor name the system knows.
const std::map<std::string, NewVendorFunc, std::less<>>& VendorMap();

// The adapter for `vendor`; "unsupported vendor" for an unknown name.
Result<std::unique_ptr<vendors::VendorProvider>> NewVendor(std::string_view vendor);

// One adapter per vendor name, built on first use and kept until the
// process ends; null for an unknown name. Adapters hold no state, so the
// one instance serves every thread at once. The request path asks this
// instead of NewVendor, which built and freed an adapter per call.
vendors::VendorProvider* SharedVendor(std::string_view vendor);

struct FetchDriverOptions {
  std::shared_ptr<quillet::httputil::Doer> http_client;
};
using FetchDriverOption = std::function<void(FetchDriverOptions&)>;
FetchDriverOption WithHTTPClient(std::shared_ptr<quillet::httputil::Doer> client);

// A chat model for the LLM. With an HTTP client the model is built around
// it (OpenAI and Anthropic); "bedrock" fails with "vendor bedrock uses
// direct AWS SDK calls, not quillet HTTP clients", vendors without a
// client-based model with "vendor <name> does not support custom HTTP
// client". Without one the adapter's GetDriver builds it.
Result<std::unique_ptr<quillet::llms::Model>> FetchDriver(
    const models::LLM& llm, const models::LLMSettings* settings,
    quillet::llms::StreamingFunc streaming_func, const std::vector<FetchDriverOption>& options = {});

// 0, 0, 0 with a warning on the plain stderr logger for a vendor without
// adapter.
vendors::TokenCounts GetTokenCounts(const quillet::llms::ContentChoice& choice,
                                    std::string_view vendor);

// "vendor does not provide an embedder" when the adapter has none.
Result<std::unique_ptr<quillet::embeddings::Embedder>> GetEmbedder(const models::Datasource& d);

Result<std::unique_ptr<responses::TokenResponse>> AnalyzeResponse(
    const models::LLM& llm, const models::App& app, int status_code, std::string_view body,
    const platform::http::Request& request);
Result<std::unique_ptr<responses::TokenResponse>> AnalyzeStreamingResponse(
    const models::LLM& llm, const models::App& app, int status_code, std::string_view body,
    const platform::http::Request& request, const std::vector<std::string>& chunks);

// The upstream request is left unchanged on failure.
Status SetVendorAuthHeader(platform::http::ClientRequest& upstream, const models::LLM& llm);

// How the gateway treats a vendor beyond its adapter: the routes and the
// analysis read this table instead of naming vendors.
struct VendorBehaviour {
  // Its client library wants "/v1" at the end of its base URL (the
  // loopback base of the OpenAI-compatible routes).
  bool base_url_ends_in_v1 = false;
  // Its chat model can be handed the gateway's upstream client, so that its
  // calls to an operator-configured endpoint pass the address guard.
  bool takes_upstream_client = false;
  // The gateway calls it itself with AWS-signed requests (Bedrock): the
  // streamed pass-through and the OpenAI-compatible routes take its own
  // path instead of the generic relay and the loopback.
  bool called_directly = false;
  // Its prompt count includes the cached prompt tokens (Gemini).
  bool prompt_includes_cached_tokens = false;
  // The analysis of a whole answer reads all of its text (it estimates the
  // tokens from it): a relay keeps such an answer whole.
  bool analysis_reads_whole_text = false;
  // A stream that is not SSE is one JSON document to its analysis (Gemini's
  // array of chunks), not a series of lines.
  bool stream_without_sse_is_one_document = false;
};
// All false for a name the switch does not know.
const VendorBehaviour& BehaviourOf(std::string_view vendor);

// For a relay that keeps only part of a long stream: what one event line
// the relay does not keep gives the vendor's stream analysis. That is the
// choices and tool calls the analysis would have counted in it, or `keep`
// when it must read the line itself (the line carries the usage or the
// model, or does not parse, which fails the analysis). Lines of vendors
// whose analysis reads only the last events give nothing.
struct StreamEventShare {
  int64_t choices = 0;
  int64_t tool_calls = 0;
  bool keep = false;
};
StreamEventShare ShareOfStreamEvent(std::string_view vendor, std::string_view line);

// Whether the client request asks for a streamed answer, by the vendor's
// own convention (the "stream" member, Bedrock's "converse-stream" path,
// Gemini's ":streamGenerateContent" path or "alt=sse"). The request's body
// is only read. Errors: "empty request body", "failed to parse JSON:
// <cause>", "unsupported vendor for streaming detection: <vendor>".
Result<bool> DetectStreamingIntent(std::string_view vendor, const platform::http::Request& request);

// The text a model produced in a whole answer, by vendor.
Result<std::string> ExtractResponseText(std::string_view vendor, std::string_view body);
// The text of the "data: " payloads of one stream chunk; never fails
// (what does not decode adds nothing).
std::string ExtractStreamingChunkText(std::string_view vendor, std::string_view chunk);

}  // namespace pontrel::switches
