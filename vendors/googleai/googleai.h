#pragma once
// The adapter of LLMs whose vendor is "google_ai": Google's Gemini API with
// an API key. It works on the vendor's own generateContent and
// streamGenerateContent wire format and never rewrites a body. The model of
// a request is named in its path, so the analyses read it from the answer's
// "modelVersion" or from the path.

#include <memory>
#include <string>
#include <string_view>

#include "vendors/provider.h"

namespace pontrel::vendors::googleai {

std::unique_ptr<VendorProvider> New();

// The model a request path names: the segment after
// "/publishers/google/models/", else after "/v1/models/" or
// "/v1beta/models/", up to the next "/" or ":". Fails with "model ID not
// found in URL".
Result<std::string> ModelFromGoogleURL(std::string_view path);

// Used when neither the answer nor the path names a model.
inline constexpr std::string_view kNoModelName = "googleai-gemini-no-id";

// A whole Gemini answer, its Model set to the answer's "modelVersion", else
// `path_model`, else kNoModelName. Decoding errors are returned unchanged.
Result<std::unique_ptr<responses::TokenResponse>> AnalyzeGeminiAnswer(std::string_view body,
                                                                       std::string_view path_model);

// The 32-bit integer under `key` of a choice's generation information, 0
// when absent or of another width.
int64_t InfoInt32(const quillet::llms::GenerationInfo& info, std::string_view key);

// Go's url.Values.Encode of a query with "key" set to `key`: parameters
// sorted by name, values in order, query-escaped. A query whose first "key"
// value already is `key` comes back unchanged.
std::string QueryWithKey(std::string_view raw_query, std::string_view key);

}  // namespace pontrel::vendors::googleai
