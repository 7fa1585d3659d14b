#pragma once
// Finding the model a vendor-shaped request asks for, and testing it
// against the addressed LLM's allowed models.
//
// Each vendor has its extraction rule: the body's "model" for
// OpenAI-shaped and Anthropic requests, the path segment after "models"
// (else the body) for Google AI, Vertex and Hugging Face, the segment after
// "model" or the body's "modelId" for Bedrock. Extractors fail only with a
// BadRequest error (ErrorKind::kInvalidArgument) carrying the message the
// client is shown.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/http/request.h"

namespace pontrel::proxy::core {

using ModelNameExtractor =
    std::function<Result<std::string>(const platform::http::Request&, std::string_view body)>;

Result<std::string> OpenAIModelExtractor(const platform::http::Request& r, std::string_view body);
Result<std::string> AnthropicModelExtractor(const platform::http::Request& r,
                                            std::string_view body);
Result<std::string> GoogleAIModelExtractor(const platform::http::Request& r,
                                           std::string_view body);
Result<std::string> VertexModelExtractor(const platform::http::Request& r, std::string_view body);
Result<std::string> HuggingFaceModelExtractor(const platform::http::Request& r,
                                              std::string_view body);
Result<std::string> BedrockModelExtractor(const platform::http::Request& r, std::string_view body);

// The path segment after the first segment "model", or empty.
std::string ExtractBedrockModelIDFromPath(std::string_view path);

// The extractor table, by lower-case vendor name; built once.
const std::map<std::string, ModelNameExtractor, std::less<>>& ModelExtractors();

// The top-level keys of a proxied body that the gateway reads itself. A
// body that repeats one is refused: the gateway would check one of its
// values while a vendor whose parser keeps the other would act on that.
inline constexpr std::string_view kBodyKeysReadByGateway[] = {"model", "modelId", "stream",
                                                              "messages"};
// The client's message for a body that repeats one of those keys
// (`request body repeats the key "model"`), or nothing.
std::optional<std::string> RepeatedBodyKey(std::string_view body);

// A refusal of a found model (ErrorKind::kPermissionDenied), for callers
// that tell it apart from a bad request.
inline Error ModelValidationError(std::string message) {
  return Error(std::move(message), ErrorKind::kPermissionDenied);
}
inline Error ModelBadRequestError(std::string message) {
  return Error(std::move(message), ErrorKind::kInvalidArgument);
}

}  // namespace pontrel::proxy::core
