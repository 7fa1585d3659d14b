#pragma once
// Fake Google endpoints on loopback, on top of FakeServer: the Gemini API
// (API key in "x-goog-api-key" or the "key" parameter), Vertex AI's
// publisher models (bearer token), an OAuth2 token endpoint that checks the
// RS256 signature of a service account's JWT, and the metadata server's
// token path. Thread-safe.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "tests/fakes/fake_server.h"

namespace pontrel::tests::fakes::google {

// What a request to a model asked for.
struct ModelCall {
  bool vertex = false;
  std::string project, location;  // Vertex only
  std::string model;              // "gemini-2.0-flash"
  std::string method;             // "generateContent", "streamGenerateContent", ...
  bool sse = false;               // alt=sse
};

using ModelHandler = std::function<FakeAnswer(const FakeRequest&, const ModelCall&)>;

// A generateContent answer with one candidate of one text part.
std::string GeminiAnswer(std::string_view text, int prompt_tokens, int candidate_tokens,
                         std::string_view model_version = "gemini-2.0-flash-001",
                         std::string_view finish_reason = "STOP");
// Streams of chunks (each a JSON object): SSE events, or one JSON array
// written element by element the way the API does ("[{...}\r\n,\r\n{...}]").
FakeAnswer GeminiSseStream(const std::vector<std::string>& chunks);
FakeAnswer GeminiArrayStream(const std::vector<std::string>& chunks);
// Google's error answer {"error":{"code":..,"message":..,"status":..}}.
FakeAnswer GoogleError(int status, std::string_view status_name, std::string_view message);

class FakeGoogle {
 public:
  // Requests to models must carry `api_key` (Gemini) or the bearer token
  // `access_token` (Vertex); others get 400 / 401 answers.
  FakeGoogle(std::string api_key, std::string access_token);

  void OnModel(ModelHandler handler);
  // The token endpoint at "/token": checks the assertion against
  // `public_key_pem` and answers `access_token` valid for `expires_in`.
  void EnableTokenEndpoint(std::string public_key_pem, int expires_in = 3600);
  // The metadata server's token path; needs "Metadata-Flavor: Google".
  void EnableMetadata(int expires_in = 3600);

  FakeServer& server() { return server_; }
  std::string url() const { return server_.url(); }
  // Claims of the last assertion the token endpoint accepted (JSON text).
  std::string last_claims() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  FakeServer server_;
};

// A fresh 2048-bit RSA key pair in PEM (PKCS#8 private, SubjectPublicKeyInfo
// public), for tests of signed assertions.
struct TestRsaKey {
  std::string private_pem;
  std::string public_pem;
};
TestRsaKey MakeTestRsaKey();

// Checks an RS256 JWT against a public key; the claims' JSON on success.
Result<std::string> VerifyJwtRS256(std::string_view jwt, std::string_view public_key_pem);

}  // namespace pontrel::tests::fakes::google
