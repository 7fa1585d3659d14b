#pragma once
// How each vendor's clients present their key, so that a client can keep
// sending the vendor's own request shape with its app's API token in the
// vendor's place: "Authorization: Bearer" for OpenAI-shaped vendors,
// "x-api-key" for Anthropic, "x-goog-api-key" or "?key=" for Google AI, the
// access-key field of a SigV4 signature for Bedrock.

#include <functional>
#include <string>

#include "platform/base/error.h"
#include "platform/http/request.h"

namespace pontrel::proxy::stages {

using CredentialExtractor = std::function<Result<std::string>(const platform::http::Request&)>;

Result<std::string> OpenAIValidator(const platform::http::Request& r);
Result<std::string> VertexValidator(const platform::http::Request& r);
Result<std::string> HuggingFaceValidator(const platform::http::Request& r);
Result<std::string> AnthropicValidator(const platform::http::Request& r);
Result<std::string> GoogleAIValidator(const platform::http::Request& r);
Result<std::string> BedrockValidator(const platform::http::Request& r);
Result<std::string> MockValidator(const platform::http::Request& r);
Result<std::string> DummyValidator(const platform::http::Request& r);

// The places a client may put its gateway credential, which no vendor may
// see: the fields Authorization, x-api-key, x-goog-api-key and
// Dummy-Authorization, for a SigV4-signed request (SignedWithSigV4) also its
// X-Amz-Date, X-Amz-Security-Token and X-Amz-Content-Sha256, and the "key"
// query parameter.
bool SignedWithSigV4(const platform::http::Headers& headers);
bool IsGatewayCredentialField(std::string_view name, bool signed_request);
// `raw_query` without its "key" parameters.
void StripGatewayKeyParameter(std::string& raw_query);

}  // namespace pontrel::proxy::stages
