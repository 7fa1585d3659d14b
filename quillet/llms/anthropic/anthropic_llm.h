#pragma once
// The Anthropic chat model: maps the library's messages and call options
// onto a Messages request and the answer back onto choices with the token
// usage the gateway bills.
//
// Without a token option the key comes from ANTHROPIC_API_KEY, read at
// construction. A model is read-only and serves any number of calls.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillet/httputil/doer.h"
#include "quillet/llms/model.h"

namespace pontrel::quillet::llms::anthropic::internal::anthropicclient {
class Client;
}

namespace pontrel::quillet::llms::anthropic {

inline constexpr std::string_view kErrEmptyResponse = "no response";
inline constexpr std::string_view kErrMissingToken =
    "missing the Anthropic API key, set it in the ANTHROPIC_API_KEY environment variable";
inline constexpr std::string_view kErrInvalidContentType = "invalid content type";
inline constexpr std::string_view kErrUnsupportedMessageType = "unsupported message type";
inline constexpr std::string_view kErrUnsupportedContentType = "unsupported content type";

struct Options {
  std::optional<std::string> token;
  std::string model;
  std::string base_url;  // the vendor's public endpoint when empty
  std::shared_ptr<httputil::Doer> http_client;
};
using Option = std::function<void(Options&)>;

Option WithToken(std::string token);
Option WithModel(std::string model);
Option WithBaseURL(std::string base_url);
Option WithHTTPClient(std::shared_ptr<httputil::Doer> client);

class LLM final : public Model {
 public:
  explicit LLM(std::shared_ptr<internal::anthropicclient::Client> client);
  ~LLM() override;

  boost::asio::awaitable<Result<std::string>> Call(std::string prompt,
                                                   std::vector<CallOption> options) override;
  // One choice per content block of the answer, each carrying the usage in
  // "InputTokens", "OutputTokens", "CacheCreationInputTokens" and
  // "CacheReadInputTokens".
  boost::asio::awaitable<Result<ContentResponse>> GenerateContent(
      std::vector<MessageContent> messages, std::vector<CallOption> options) override;

  bool SupportsReasoning() const;
  const std::string& model() const;
  const std::string& base_url() const;

 private:
  // The legacy text-completion API, for a client built with that option:
  // only the first message's first part, a text, is sent, as
  // "\n\nHuman: <text>\n\nAssistant:".
  boost::asio::awaitable<Result<ContentResponse>> GenerateLegacyCompletion(
      const std::vector<MessageContent>& messages, const CallOptions& opts);

  std::shared_ptr<internal::anthropicclient::Client> client_;
};

// Fails with "anthropic: failed to create client: <missing key>" when no
// key is given or found.
Result<std::unique_ptr<LLM>> New(const std::vector<Option>& options);

// True for the Claude models that think (3.7, 4, 5 families).
bool IsReasoningModel(std::string_view model);

struct ThinkingSplit {
  std::string thinking;
  std::string output;
};
// Splits "<thinking>...</thinking>" out of a text.
ThinkingSplit SplitThinking(std::string_view text);

// The thinking budget for a configuration, model and max tokens; 0 means
// no thinking is asked for.
int64_t ThinkingBudget(const ThinkingConfig& config, std::string_view model, int64_t max_tokens);

}  // namespace pontrel::quillet::llms::anthropic
