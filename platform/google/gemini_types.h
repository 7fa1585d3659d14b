#pragma once
// The records of Google's generative-language REST API (generateContent,
// streamGenerateContent, batchEmbedContents), which Vertex AI's publisher
// models share. Member names are the wire names.
//
// A part is a union: exactly one member set (none set is the empty part).
// Argument, response and schema maps are free JSON objects.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>
#include <boost/json/object.hpp>

#include "platform/json/fields.h"

namespace pontrel::platform::google {

struct Blob {
  std::string mimeType;
  json::Bytes data;  // base64 on the wire
};
BOOST_DESCRIBE_STRUCT(Blob, (), (mimeType, data))

struct FunctionCall {
  std::string name;
  boost::json::object args;
};
BOOST_DESCRIBE_STRUCT(FunctionCall, (), (name, args))

struct FunctionResponse {
  std::string name;
  boost::json::object response;
};
BOOST_DESCRIBE_STRUCT(FunctionResponse, (), (name, response))

struct Part {
  std::optional<std::string> text;
  std::optional<Blob> inlineData;
  std::optional<FunctionCall> functionCall;
  std::optional<FunctionResponse> functionResponse;
  std::optional<bool> thought;  // a thought summary (answers only)

  // A kind this client does not model (or the empty part).
  bool IsOther() const { return !text && !inlineData && !functionCall && !functionResponse; }
};
BOOST_DESCRIBE_STRUCT(Part, (), (text, inlineData, functionCall, functionResponse, thought))
PONTREL_JSON_FIELDS(Part, {"text", kOmitEmpty}, {"inlineData", kOmitEmpty},
                    {"functionCall", kOmitEmpty}, {"functionResponse", kOmitEmpty},
                    {"thought", kOmitEmpty})

struct Content {
  std::string role;  // "user" or "model"; may be empty in a system instruction
  std::vector<Part> parts;
};
BOOST_DESCRIBE_STRUCT(Content, (), (role, parts))
PONTREL_JSON_FIELDS(Content, {"role", kOmitEmpty})

struct FunctionDeclaration {
  std::string name;
  std::string description;
  // An OpenAPI-style schema: "type" ("OBJECT", "STRING", ...),
  // "description", "properties", "items", "required".
  std::optional<boost::json::object> parameters;
};
BOOST_DESCRIBE_STRUCT(FunctionDeclaration, (), (name, description, parameters))
PONTREL_JSON_FIELDS(FunctionDeclaration, {"description", kOmitEmpty}, {"parameters", kOmitEmpty})

struct Tool {
  std::vector<FunctionDeclaration> functionDeclarations;
};
BOOST_DESCRIBE_STRUCT(Tool, (), (functionDeclarations))

struct SafetySetting {
  std::string category;   // "HARM_CATEGORY_DANGEROUS_CONTENT", ...
  std::string threshold;  // "BLOCK_ONLY_HIGH", ...
};
BOOST_DESCRIBE_STRUCT(SafetySetting, (), (category, threshold))

struct GenerationConfig {
  std::optional<int32_t> candidateCount;
  std::optional<int32_t> maxOutputTokens;
  std::optional<float> temperature;
  std::optional<float> topP;
  std::optional<int32_t> topK;
  std::vector<std::string> stopSequences;
  std::string responseMimeType;
};
BOOST_DESCRIBE_STRUCT(GenerationConfig, (),
                      (candidateCount, maxOutputTokens, temperature, topP, topK, stopSequences,
                       responseMimeType))
PONTREL_JSON_FIELDS(GenerationConfig, {"candidateCount", kOmitEmpty},
                    {"maxOutputTokens", kOmitEmpty}, {"temperature", kOmitEmpty},
                    {"topP", kOmitEmpty}, {"topK", kOmitEmpty}, {"stopSequences", kOmitEmpty},
                    {"responseMimeType", kOmitEmpty})

// The body of generateContent and streamGenerateContent; the model is named
// in the URL.
struct GenerateContentRequest {
  std::vector<Content> contents;
  std::optional<Content> systemInstruction;
  std::vector<Tool> tools;
  std::vector<SafetySetting> safetySettings;
  std::optional<GenerationConfig> generationConfig;
  std::string cachedContent;  // "cachedContents/..." or empty
};
BOOST_DESCRIBE_STRUCT(GenerateContentRequest, (),
                      (contents, systemInstruction, tools, safetySettings, generationConfig,
                       cachedContent))
PONTREL_JSON_FIELDS(GenerateContentRequest, {"systemInstruction", kOmitEmpty},
                    {"tools", kOmitEmpty}, {"safetySettings", kOmitEmpty},
                    {"generationConfig", kOmitEmpty}, {"cachedContent", kOmitEmpty})

struct SafetyRating {
  std::string category;
  std::string probability;
  bool blocked = false;
};
BOOST_DESCRIBE_STRUCT(SafetyRating, (), (category, probability, blocked))
PONTREL_JSON_FIELDS(SafetyRating, {"blocked", kOmitEmpty})

struct CitationSource {
  int32_t startIndex = 0;
  int32_t endIndex = 0;
  std::string uri;
  std::string license;
};
BOOST_DESCRIBE_STRUCT(CitationSource, (), (startIndex, endIndex, uri, license))

struct CitationMetadata {
  std::vector<CitationSource> citationSources;
};
BOOST_DESCRIBE_STRUCT(CitationMetadata, (), (citationSources))

struct Candidate {
  std::optional<Content> content;
  std::string finishReason;  // "STOP", "MAX_TOKENS", ...; empty while streaming
  int32_t index = 0;
  std::vector<SafetyRating> safetyRatings;
  std::optional<CitationMetadata> citationMetadata;
  int32_t tokenCount = 0;
};
BOOST_DESCRIBE_STRUCT(Candidate, (),
                      (content, finishReason, index, safetyRatings, citationMetadata, tokenCount))
PONTREL_JSON_FIELDS(Candidate, {"content", kOmitEmpty}, {"finishReason", kOmitEmpty},
                    {"safetyRatings", kOmitEmpty}, {"citationMetadata", kOmitEmpty},
                    {"tokenCount", kOmitEmpty})

struct UsageMetadata {
  int32_t promptTokenCount = 0;
  int32_t candidatesTokenCount = 0;
  int32_t totalTokenCount = 0;
  int32_t cachedContentTokenCount = 0;
  int32_t thoughtsTokenCount = 0;
};
BOOST_DESCRIBE_STRUCT(UsageMetadata, (),
                      (promptTokenCount, candidatesTokenCount, totalTokenCount,
                       cachedContentTokenCount, thoughtsTokenCount))
PONTREL_JSON_FIELDS(UsageMetadata, {"cachedContentTokenCount", kOmitEmpty},
                    {"thoughtsTokenCount", kOmitEmpty})

struct PromptFeedback {
  std::string blockReason;
  std::vector<SafetyRating> safetyRatings;
};
BOOST_DESCRIBE_STRUCT(PromptFeedback, (), (blockReason, safetyRatings))

// A whole answer, or one chunk of a streamed one.
struct GenerateContentResponse {
  std::vector<Candidate> candidates;
  std::optional<PromptFeedback> promptFeedback;
  std::optional<UsageMetadata> usageMetadata;
  std::string modelVersion;
};
BOOST_DESCRIBE_STRUCT(GenerateContentResponse, (),
                      (candidates, promptFeedback, usageMetadata, modelVersion))
PONTREL_JSON_FIELDS(GenerateContentResponse, {"promptFeedback", kOmitEmpty},
                    {"usageMetadata", kOmitEmpty}, {"modelVersion", kOmitEmpty})

struct EmbedContentRequest {
  std::string model;  // "models/<name>"
  Content content;
};
BOOST_DESCRIBE_STRUCT(EmbedContentRequest, (), (model, content))

struct BatchEmbedContentsRequest {
  std::vector<EmbedContentRequest> requests;
};
BOOST_DESCRIBE_STRUCT(BatchEmbedContentsRequest, (), (requests))

struct ContentEmbedding {
  std::vector<float> values;
};
BOOST_DESCRIBE_STRUCT(ContentEmbedding, (), (values))

struct BatchEmbedContentsResponse {
  std::vector<ContentEmbedding> embeddings;
};
BOOST_DESCRIBE_STRUCT(BatchEmbedContentsResponse, (), (embeddings))

// The number of a finish reason's wire name (STOP 1, MAX_TOKENS 2, SAFETY
// 3, RECITATION 4, OTHER 5, BLOCKLIST 6, PROHIBITED_CONTENT 7, SPII 8,
// MALFORMED_FUNCTION_CALL 9; empty or FINISH_REASON_UNSPECIFIED 0);
// nullopt for a name this client does not know.
std::optional<int> FinishReasonNumber(std::string_view name);

// The harm categories in the order the gateway sets them: dangerous
// content, harassment, hate speech, sexually explicit.
inline constexpr std::string_view kHarmCategories[] = {
    "HARM_CATEGORY_DANGEROUS_CONTENT", "HARM_CATEGORY_HARASSMENT",
    "HARM_CATEGORY_HATE_SPEECH", "HARM_CATEGORY_SEXUALLY_EXPLICIT"};

// The wire name of a block threshold numbered 0..4 (unspecified, low and
// above, medium and above, only high, none); empty for another number.
std::string_view HarmBlockThresholdName(int threshold);

}  // namespace pontrel::platform::google
