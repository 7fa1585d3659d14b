#pragma once
// GenerativeClient: the REST calls the vendor layer makes to Google's
// Gemini API and to Vertex AI's publisher models: generateContent,
// streamGenerateContent (server-sent events or the streamed JSON array),
// batchEmbedContents (Gemini) and predict (Vertex, for PaLM-era models).
//
// A Gemini client sends its API key in the "x-goog-api-key" header, never in
// the URL, and no error text holds a URL. A Vertex client sends the bearer
// token of its token source. The interface is what the vendor layer needs
// of Google's client libraries; one could stand behind it. Clients are safe
// for concurrent use.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "platform/base/error.h"
#include "platform/http/connect_check.h"
#include "platform/google/credentials.h"
#include "platform/google/gemini_types.h"

namespace pontrel::platform::google {

// A failed call: the vendor's HTTP status (0 without an answer) and its
// status name ("INVALID_ARGUMENT", "RESOURCE_EXHAUSTED") when it gave one.
struct CallError {
  Error error;
  int http_status = 0;
  std::string status;
};

template <class T>
using CallResult = std::expected<T, CallError>;

class GenerateContentStream {
 public:
  virtual ~GenerateContentStream() = default;
  // The next chunk; nullopt after the last. An error object in the stream,
  // a chunk that does not decode, a cut stream or a transport failure end
  // it with an error. Dropping the stream cancels the transfer.
  virtual boost::asio::awaitable<CallResult<std::optional<GenerateContentResponse>>> Next() = 0;
};

class GenerativeClient {
 public:
  virtual ~GenerativeClient() = default;
  // `model` is a bare name ("gemini-2.0-flash") or a resource name
  // ("models/...", "tunedModels/...", or for Vertex "projects/...").
  virtual boost::asio::awaitable<CallResult<GenerateContentResponse>> GenerateContent(
      std::string_view model, const GenerateContentRequest& request) = 0;
  virtual boost::asio::awaitable<CallResult<std::unique_ptr<GenerateContentStream>>>
  StreamGenerateContent(std::string_view model, const GenerateContentRequest& request) = 0;
  // Gemini only.
  virtual boost::asio::awaitable<CallResult<BatchEmbedContentsResponse>> BatchEmbedContents(
      std::string_view model, const BatchEmbedContentsRequest& request) = 0;
  // Vertex only: the answer's "predictions".
  virtual boost::asio::awaitable<CallResult<boost::json::array>> Predict(
      std::string_view model, const boost::json::array& instances,
      const boost::json::value& parameters) = 0;
};

enum class StreamForm {
  kSse,        // alt=sse: one "data:" event per chunk
  kJsonArray,  // the default: one JSON array streamed element by element
};

struct CommonOptions {
  // The transport; null for a new client whose connections pass
  // `connect_check`.
  std::shared_ptr<http::Client> http_client;
  // Asked before every connection of the client made when `http_client` is
  // null (the gateway passes its upstream address guard); none allows every
  // address.
  http::ConnectCheck connect_check;
  StreamForm stream_form = StreamForm::kSse;
  // Limit on a whole non-streamed call; 0 for none.
  std::chrono::milliseconds timeout{0};
  // Largest answer, error body or stream chunk read.
  size_t max_response_bytes = 32u << 20;
};

struct GeminiOptions : CommonOptions {
  std::string api_key;
  // Scheme and host (and port) of the API.
  std::string endpoint = "https://generativelanguage.googleapis.com";
  std::string api_version = "v1beta";
};

// Fails on an endpoint that is not an http(s) URL.
Result<std::shared_ptr<GenerativeClient>> NewGeminiClient(GeminiOptions options);

struct VertexOptions : CommonOptions {
  std::string project;
  std::string location;  // "us-central1"
  // Empty: https://<location>-aiplatform.googleapis.com
  std::string endpoint;
  std::string api_version = "v1";
  // Bearer tokens for every call.
  std::shared_ptr<TokenSource> tokens;
  // Without a token source: an API key sent as "x-goog-api-key".
  std::string api_key;
};

// Fails on an empty project, a location that is not a host label, a bad
// endpoint, or neither a token source nor an API key.
Result<std::shared_ptr<GenerativeClient>> NewVertexClient(VertexOptions options);

}  // namespace pontrel::platform::google
