#pragma once
// A fake Bedrock Runtime on loopback, on top of FakeServer.
//
// Every request's SigV4 signature is checked against the credentials the
// fake was made with (recomputed over the headers the request says it
// signed); a bad signature gets Bedrock's 403 InvalidSignatureException
// answer. Converse and ConverseStream requests go to handlers that get the
// decoded model ID; by default they answer a short text.
//
// Event-stream answers are cut into pieces of a few odd sizes so that the
// client's decoder meets messages split across reads. Thread-safe.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/aws/event_stream.h"
#include "platform/base/error.h"
#include "platform/sigv4/sigv4.h"
#include "tests/fakes/fake_server.h"

namespace pontrel::tests::fakes::aws {

// Checks the Authorization header of `req` as AWS would: the named signed
// headers, the X-Amz-Date, the body's hash and the service and region.
// `signed_headers` receives the SignedHeaders list when not null.
Status VerifySigV4(const FakeRequest& req, const platform::sigv4::Credentials& credentials,
                   std::string_view region, std::string_view service,
                   std::string* signed_headers = nullptr);

// An event message of a ConverseStream answer.
platform::aws::EventMessage BedrockEvent(std::string_view event_type, std::string payload);
// An exception message (":message-type" "exception").
platform::aws::EventMessage BedrockException(std::string_view exception_type,
                                             std::string_view message);
// The usual text answer: messageStart, contentBlockStart of block 0, one
// delta per piece, contentBlockStop, messageStop, metadata with the usage.
std::vector<platform::aws::EventMessage> BedrockTextEvents(const std::vector<std::string>& pieces,
                                                           int input_tokens, int output_tokens,
                                                           std::string_view stop_reason = "end_turn");
// An "application/vnd.amazon.eventstream" answer of the messages, chunked,
// its bytes cut at odd sizes.
FakeAnswer BedrockStreamAnswer(const std::vector<platform::aws::EventMessage>& messages);
// A Converse answer body with one text block.
std::string BedrockConverseAnswer(std::string_view text, int input_tokens, int output_tokens,
                                  std::string_view stop_reason = "end_turn");
// Bedrock's error answer: the status, X-Amzn-ErrorType and {"message":...}.
FakeAnswer BedrockError(int status, std::string_view type, std::string_view message);

using BedrockHandler = std::function<FakeAnswer(const FakeRequest& req, const std::string& model_id)>;

class FakeBedrock {
 public:
  FakeBedrock(platform::sigv4::Credentials credentials, std::string region);

  void OnConverse(BedrockHandler handler);
  void OnConverseStream(BedrockHandler handler);

  FakeServer& server() { return server_; }
  // "http://127.0.0.1:<port>"
  std::string url() const { return server_.url(); }
  // Requests refused for their signature.
  size_t signature_failures() const;
  // The SignedHeaders list of the last request that passed the check.
  std::string last_signed_headers() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  FakeServer server_;
};

}  // namespace pontrel::tests::fakes::aws
