/*
 * Translates the library's messages and call options into Anthropic requests and the answers back
 * into choices. New builds an LLM around a client; GenerateContent converts the messages by role,
 * adds tools, beta headers and a thinking budget, and turns each answer block into one choice. A
 * client set to the older text completion API goes through GenerateLegacyCompletion instead.
 * Conversion stops at the first part it cannot express, and errors gain context at each level on
 * the way out.
 */
#include "quillet/llms/anthropic/anthropic_llm.h"

#include <cstdlib>

#include "platform/encoding/base64.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"
#include "quillet/llms/anthropic/internal/anthropicclient/client.h"

namespace pontrel::quillet::llms::anthropic {
namespace {

namespace ac = internal::anthropicclient;
using platform::text::Errorf;
using platform::text::Sprintf;

// Wrapped with %w by the AI, tool and system paths below, so their failures share one cause
// whatever the surrounding text.
const Error kInvalidContentType{std::string(kErrInvalidContentType)};

std::optional<ac::CacheControl> ToCacheControl(const std::optional<CacheControl>& c) {
  if (!c) return std::nullopt;
  return ac::CacheControl{c->type};
}

// Builds a "user" message, with binary parts as base64 image blocks. A cached part is opened one
// level deep and its cache mark is put on the inner block; one with a null inner part ends in the
// last branch and fails. A message that yields no block is an error.
Result<ac::ChatMessage> HumanMessage(const MessageContent& m) {
  ac::ChatMessage out{"user", {}};
  for (const ContentPart& part : m.parts) {
    if (const auto* t = std::get_if<TextContent>(&part)) {
      out.content.emplace_back(ac::TextContent{t->text, std::nullopt});
    } else if (const auto* b = std::get_if<BinaryContent>(&part)) {
      out.content.emplace_back(ac::ImageContent{
          ac::ImageSource{"base64", b->mime_type, platform::encoding::Base64Encode(b->data)},
          std::nullopt});
    } else if (const auto* c = std::get_if<CachedContent>(&part); c != nullptr && c->part) {
      if (const auto* ct = std::get_if<TextContent>(c->part.get())) {
        out.content.emplace_back(ac::TextContent{ct->text, ToCacheControl(c->cache_control)});
      } else if (const auto* cb = std::get_if<BinaryContent>(c->part.get())) {
        out.content.emplace_back(ac::ImageContent{
            ac::ImageSource{"base64", cb->mime_type, platform::encoding::Base64Encode(cb->data)},
            ToCacheControl(c->cache_control)});
      } else {
        return Fail(Sprintf("anthropic: unsupported cached content part type: %s",
                            PartTypeName(*c->part)));
      }
    } else {
      return Fail(Sprintf("anthropic: unsupported human message part type: %s", PartTypeName(part)));
    }
  }
  if (out.content.empty()) return Fail("anthropic: no valid content in human message");
  return out;
}

// Builds an "assistant" message from texts and tool calls. Tool arguments arrive as JSON text but
// are sent as an object, so they are parsed here and must be an object: {"a":1} passes, while [1]
// parses and is still refused.
Result<ac::ChatMessage> AIMessage(const MessageContent& m) {
  ac::ChatMessage out{"assistant", {}};
  for (const ContentPart& part : m.parts) {
    if (const auto* t = std::get_if<TextContent>(&part)) {
      out.content.emplace_back(ac::TextContent{t->text, std::nullopt});
    } else if (const auto* call = std::get_if<ToolCall>(&part)) {
      ac::ToolUseContent tool;
      tool.id = call->id;
      std::string arguments;
      if (call->function_call) {
        tool.name = call->function_call->name;
        arguments = call->function_call->arguments;
      }
      Result<boost::json::value> input = platform::json::Parse(arguments);
      if (!input || !input->is_object()) {
        Error cause = input ? Error(Sprintf("json: cannot unmarshal %s into Go value of type map[string]interface {}",
                                            platform::json::KindName(*input)))
                            : input.error();
        // The parse failure goes in as plain text through message(), so kInvalidContentType is the
        // one wrapped cause.
        return Fail(Errorf("anthropic: %w for AI message %s", kInvalidContentType,
                           Errorf("anthropic: failed to unmarshal tool call arguments: %w", cause)
                               .message()));
      }
      tool.input = std::move(input->get_object());
      out.content.emplace_back(std::move(tool));
    } else {
      return Fail(Errorf("anthropic: %w for AI message %s", kInvalidContentType, PartTypeName(part)));
    }
  }
  return out;
}

// Tool results travel under the "user" role, since Anthropic's Messages API knows only user and
// assistant turns. Each result carries the id of the call it answers.
Result<ac::ChatMessage> ToolMessage(const MessageContent& m) {
  ac::ChatMessage out{"user", {}};
  for (const ContentPart& part : m.parts) {
    if (const auto* t = std::get_if<TextContent>(&part)) {
      out.content.emplace_back(ac::TextContent{t->text, std::nullopt});
    } else if (const auto* r = std::get_if<ToolCallResponse>(&part)) {
      out.content.emplace_back(ac::ToolResultContent{r->tool_call_id, r->content, std::nullopt});
    } else {
      return Fail(Errorf("%w: %s", kInvalidContentType, PartTypeName(part)));
    }
  }
  return out;
}

// The system text and the messages, in order; the first failure wins.
Status ConvertMessages(const std::vector<MessageContent>& messages, std::string& system,
                       std::vector<ac::ChatMessage>& out) {
  for (const MessageContent& m : messages) {
    if (m.role == kRoleSystem) {
      // A system message without parts adds nothing (the compatible route
      // sends one for an empty system text).
      if (m.parts.empty()) continue;
      // The text comes from the first part, either directly or from inside a cached part; any
      // other kind leaves the pointer null and fails below.
      const ContentPart& first = m.parts.front();
      const TextContent* text = std::get_if<TextContent>(&first);
      if (const auto* c = std::get_if<CachedContent>(&first); c != nullptr && c->part) {
        text = std::get_if<TextContent>(c->part.get());
      }
      if (text == nullptr) {
        return Fail(Errorf("anthropic: failed to handle system message: %w",
                           Errorf("anthropic: %w for system message", kInvalidContentType)));
      }
      // Anthropic takes system text outside the message list, so it is collected in one string.
      // Texts are joined without a separator: "A" and then "B" give "AB".
      system += text->text;
    } else if (m.role == kRoleHuman) {
      Result<ac::ChatMessage> msg = HumanMessage(m);
      if (!msg) return Fail(Errorf("anthropic: failed to handle human message: %w", msg.error()));
      out.push_back(std::move(*msg));
    } else if (m.role == kRoleAI) {
      Result<ac::ChatMessage> msg = AIMessage(m);
      if (!msg) return Fail(Errorf("anthropic: failed to handle AI message: %w", msg.error()));
      out.push_back(std::move(*msg));
    } else if (m.role == kRoleTool) {
      Result<ac::ChatMessage> msg = ToolMessage(m);
      if (!msg) return Fail(Errorf("anthropic: failed to handle tool message: %w", msg.error()));
      out.push_back(std::move(*msg));
    } else {
      // An unknown role fails the whole conversion, so no turn is dropped silently.
      return Fail(Errorf("anthropic: %w: %v", Error(std::string(kErrUnsupportedMessageType)), m.role));
    }
  }
  return {};
}

}  // namespace

Option WithToken(std::string token) {
  // The captured token is copied into the options and not moved, so the same Option can be applied
  // more than once.
  return [token = std::move(token)](Options& o) { o.token = token; };
}
Option WithModel(std::string model) {
  return [model = std::move(model)](Options& o) { o.model = model; };
}
Option WithBaseURL(std::string base_url) {
  return [base_url = std::move(base_url)](Options& o) { o.base_url = base_url; };
}
Option WithHTTPClient(std::shared_ptr<httputil::Doer> client) {
  return [client = std::move(client)](Options& o) { o.http_client = client; };
}

// Looks for a family name anywhere in the lower-cased model name, so prefixes and date suffixes do
// not matter. "anthropic/Claude-Sonnet-4" matches through "claude-sonnet-4"; "claude-3-5-sonnet"
// matches nothing.
bool IsReasoningModel(std::string_view model) {
  if (model.empty()) return false;
  std::string m = platform::text::ToLowerASCII(model);
  for (std::string_view family : {"claude-3-7", "claude-3.7", "claude-3-7-sonnet", "claude-4",
                                  "claude-opus-4", "claude-sonnet-4", "claude-5", "claude-opus-5",
                                  "claude-sonnet-5"}) {
    if (m.find(family) != std::string::npos) return true;
  }
  return false;
}

// Separates the first tagged thinking section from the text around it. "Hi
// <thinking>plan</thinking> done" gives the thinking "plan" and the output "Hi" and "done" with a
// blank line between them.
ThinkingSplit SplitThinking(std::string_view text) {
  size_t open = text.find("<thinking>");
  size_t close = text.find("</thinking>");
  // With a tag missing, or the first closing tag ahead of the opening one, the text is returned
  // whole and untrimmed.
  if (open == std::string_view::npos || close == std::string_view::npos || close <= open) {
    return {"", std::string(text)};
  }
  using platform::text::TrimSpace;
  // 10 is the length of "<thinking>" and 11 below that of "</thinking>". With the tags at 3 and
  // 17, this takes 17 - 3 - 10 = 4 characters from position 13.
  std::string thinking(TrimSpace(text.substr(open + 10, close - open - 10)));
  std::string_view before = TrimSpace(text.substr(0, open));
  std::string_view after = TrimSpace(text.substr(close + 11));
  std::string output;
  // The blank line is added only between two non-empty sides, so text on one side alone gets no
  // stray line feeds.
  if (!before.empty() && !after.empty()) {
    output = std::string(before) + "\n\n" + std::string(after);
  } else {
    output = std::string(before.empty() ? after : before);
  }
  return {std::move(thinking), std::string(TrimSpace(output))};
}

// Returns the thinking tokens to ask for, where 0 means no thinking. An explicit budget wins over
// the mode; otherwise the mode takes a share of max_tokens, and an unknown mode gives 0. Medium
// with 4096 gives 2048, and low gives 819, which is raised to 1024.
int64_t ThinkingBudget(const ThinkingConfig& config, std::string_view model, int64_t max_tokens) {
  if (!IsReasoningModel(model)) return 0;
  int64_t budget = config.budget_tokens;
  if (budget <= 0) {
    int64_t percent = 0;
    if (config.mode == "low") percent = 20;
    if (config.mode == "medium") percent = 50;
    if (config.mode == "high") percent = 80;
    // Multiplying first matters in integer arithmetic, as 20 / 100 alone would be 0.
    budget = max_tokens * percent / 100;
  }
  // Only a positive budget is raised to the minimum; raising 0 as well would switch thinking on
  // for a mode that asked for none.
  if (budget > 0 && budget < 1024) budget = 1024;
  // High with 200000 gives 160000, which is cut to 128000 here.
  if (budget > 128000) budget = 128000;
  return budget;
}

Result<std::unique_ptr<LLM>> New(const std::vector<Option>& options) {
  Options o;
  // The environment is read before the options run, so WithToken overrides it. WithToken with an
  // empty string does too, and the check below then fails.
  if (const char* env = std::getenv("ANTHROPIC_API_KEY")) o.token = env;
  for (const Option& option : options) {
    if (option) option(o);
  }
  // Covers both an unset and an empty token, and makes the dereference of o.token below valid.
  if (o.token.value_or("").empty()) {
    return Fail(Errorf("anthropic: failed to create client: %w", Error(std::string(kErrMissingToken))));
  }
  auto client = std::make_shared<ac::Client>(*o.token, o.model, o.base_url,
                                             ac::ClientOptions{o.http_client, ""});
  return std::make_unique<LLM>(std::move(client));
}

LLM::LLM(std::shared_ptr<ac::Client> client) : client_(std::move(client)) {}
LLM::~LLM() = default;

const std::string& LLM::model() const { return client_->model(); }
const std::string& LLM::base_url() const { return client_->base_url(); }
// Judges the client's configured model; a model chosen for a single call is considered in
// GenerateContent instead.
bool LLM::SupportsReasoning() const { return IsReasoningModel(client_->model()); }

boost::asio::awaitable<Result<std::string>> LLM::Call(std::string prompt,
                                                      std::vector<CallOption> options) {
  co_return co_await GenerateFromSinglePrompt(*this, std::move(prompt), std::move(options));
}

boost::asio::awaitable<Result<ContentResponse>> LLM::GenerateContent(
    std::vector<MessageContent> messages, std::vector<CallOption> options) {
  CallOptions opts = ApplyCallOptions(options);
  if (client_->use_legacy_text_completions_api()) {
    // The callee takes references to locals of this coroutine, which stay alive because it is
    // awaited here to the end.
    co_return co_await GenerateLegacyCompletion(messages, opts);
  }
  ac::MessageRequest request;
  // Fills the request's system text and message list in place; on failure the half-filled request
  // is discarded.
  if (Status s = ConvertMessages(messages, request.system, request.messages); !s) {
    co_return Fail(Errorf("anthropic: failed to process messages: %w", s.error()));
  }
  for (const Tool& t : opts.tools) {
    request.tools.push_back(ac::Tool{t.function.name, t.function.description, t.function.parameters});
  }
  if (auto it = opts.metadata.find(kAnthropicBetaHeadersKey); it != opts.metadata.end()) {
    if (const auto* list = std::get_if<std::vector<std::string>>(&it->second)) {
      // This assignment replaces the whole list, so it has to come before the thinking step
      // appends its own header. Metadata of another type under this key is ignored.
      request.beta_headers = *list;
    }
  }
  if (auto it = opts.metadata.find(kThinkingConfigKey); it != opts.metadata.end()) {
    if (const auto* config = std::get_if<ThinkingConfig>(&it->second)) {
      // The budget depends on the model that will answer, so the model of this call goes before
      // the client's default.
      const std::string& model = opts.model.empty() ? client_->model() : opts.model;
      int64_t budget = ThinkingBudget(*config, model, opts.max_tokens);
      if (config->interleave_thinking && IsReasoningModel(model)) {
        request.beta_headers.emplace_back("interleaved-thinking-2025-05-14");
      }
      // A budget of 0 leaves the thinking field unset, so the request does not enable it.
      if (budget > 0) request.thinking = ac::ThinkingConfig{"enabled", budget};
    }
  }
  request.model = opts.model;
  // The flag keeps an explicit temperature of 0 apart from no choice at all.
  if (opts.temperature_set) request.temperature = opts.temperature;
  request.max_tokens = opts.max_tokens;
  request.top_p = opts.top_p;
  request.stop_words = opts.stop_words;
  request.streaming_func = opts.streaming_func;
  request.streaming_reasoning_func = opts.streaming_reasoning_func;

  Result<std::optional<ac::MessageResponsePayload>> answer =
      co_await client_->CreateMessage(std::move(request));
  if (!answer) co_return Fail(Errorf("anthropic: failed to create message: %w", answer.error()));
  // The client can succeed without a payload or with one that has no blocks; both count as an
  // empty response.
  if (!answer->has_value() || (*answer)->content.empty()) {
    co_return Fail(std::string(kErrEmptyResponse));
  }
  const ac::MessageResponsePayload& payload = **answer;
  ContentResponse out;
  // A text block followed by a tool call gives two choices, not one. The stop reason and token
  // counts belong to the whole answer and are repeated on each, so adding them up over choices
  // would count them twice.
  for (const ac::Content& block : payload.content) {
    ContentChoice choice;
    choice.stop_reason = payload.stop_reason;
    choice.generation_info = {
        {"InputTokens", Int{payload.usage.input_tokens}},
        {"OutputTokens", Int{payload.usage.output_tokens}},
        {"CacheCreationInputTokens", Int{payload.usage.cache_creation_input_tokens}},
        {"CacheReadInputTokens", Int{payload.usage.cache_read_input_tokens}},
    };
    if (const auto* t = std::get_if<ac::TextContent>(&block)) {
      // The content keeps the full text, tags included; the split parts go only into
      // generation_info. Without tags, ThinkingContent is empty and OutputContent equals the text.
      choice.content = t->text;
      ThinkingSplit split = SplitThinking(t->text);
      choice.generation_info["ThinkingContent"] = std::move(split.thinking);
      choice.generation_info["OutputContent"] = std::move(split.output);
    } else if (const auto* th = std::get_if<ac::ThinkingContent>(&block)) {
      // The choice's content stays empty for a thinking block, so its text is found only in
      // generation_info.
      choice.generation_info["ThinkingContent"] = th->thinking;
      choice.generation_info["ThinkingSignature"] = th->signature;
    } else if (const auto* u = std::get_if<ac::ToolUseContent>(&block)) {
      // Sorted keys, compact: the same arguments always read the same.
      std::string arguments = "null";
      // A call without input reads "null", so the arguments are still valid JSON.
      if (u->input) {
        Result<std::string> written = platform::json::TryWrite(*u->input);
        if (!written) {
          co_return Fail(
              Errorf("anthropic: failed to marshal tool use arguments: %w", written.error()));
        }
        arguments = std::move(*written);
      }
      choice.tool_calls.push_back(ToolCall{u->id, "", FunctionCall{u->name, std::move(arguments)}});
    } else {
      // One block of another kind fails the whole answer, including choices already built.
      co_return Fail(Errorf("anthropic: %w: %v", Error(std::string(kErrUnsupportedContentType)),
                            ac::GetType(block)));
    }
    out.choices.push_back(std::move(choice));
  }
  co_return out;
}

// Sends the first part of the first message, which must be text, as a single prompt. Tools and
// metadata are not passed on this path.
boost::asio::awaitable<Result<ContentResponse>> LLM::GenerateLegacyCompletion(
    const std::vector<MessageContent>& messages, const CallOptions& opts) {
  // front() on an empty vector is undefined, so both levels are checked before it is used.
  if (messages.empty() || messages.front().parts.empty()) {
    co_return Fail(std::string(kErrEmptyResponse));
  }
  const ContentPart& first = messages.front().parts.front();
  const auto* text = std::get_if<TextContent>(&first);
  if (text == nullptr) {
    co_return Fail(Sprintf("anthropic: unexpected message type: %s", PartTypeName(first)));
  }
  ac::CompletionRequest request;
  request.model = opts.model;
  // The older completion API expects this Human and Assistant framing, and the open "Assistant:"
  // at the end is where the model continues.
  request.prompt = Sprintf("\n\nHuman: %s\n\nAssistant:", text->text);
  if (opts.temperature_set) request.temperature = opts.temperature;
  request.max_tokens = opts.max_tokens;
  request.stop_words = opts.stop_words;
  request.top_p = opts.top_p;
  request.streaming_func = opts.streaming_func;
  Result<ac::Completion> completion = co_await client_->CreateCompletion(std::move(request));
  if (!completion) {
    co_return Fail(Errorf("anthropic: failed to create completion: %w", completion.error()));
  }
  ContentResponse out;
  // The one choice carries text only; no stop reason or token counts are set here.
  ContentChoice choice;
  choice.content = std::move(completion->text);
  out.choices.push_back(std::move(choice));
  co_return out;
}

}  // namespace pontrel::quillet::llms::anthropic
