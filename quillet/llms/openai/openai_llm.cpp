/*
 * Adapts the library's general message and option types to the OpenAI client and turns its answers
 * back. New gathers settings from the environment and the options and builds the client that an
 * LLM holds. GenerateContent converts roles, parts, tools and limits into one ChatRequest, awaits
 * CreateChat, and maps each returned choice to a ContentChoice. Call is a one-prompt route to
 * generation, while CreateEmbedding goes to the embeddings endpoint and checks the number of
 * vectors. Conversion errors are returned before anything is sent.
 */
#include "quillet/llms/openai/openai_llm.h"

#include <cstdlib>

#include "platform/text/format.h"
#include "platform/text/strings.h"
#include "quillet/llms/openai/internal/openaiclient/client.h"

namespace pontrel::quillet::llms::openai {
namespace {

namespace oc = internal::openaiclient;
using platform::text::Errorf;
using platform::text::Sprintf;

// Keeps "not set" apart from "set to an empty string", which New relies on when it picks between
// two variables. The value is copied because the pointer from getenv may stop being valid once the
// environment changes.
std::optional<std::string> Env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// What the messages carry in the request: text, image and binary parts stay
// parts, tool calls become the message's tool calls, the rest is dropped.
void SiftParts(const std::vector<ContentPart>& parts, oc::ChatMessage& out) {
  std::vector<ContentPart> kept;
  for (const ContentPart& part : parts) {
    if (std::holds_alternative<TextContent>(part) || std::holds_alternative<ImageURLContent>(part) ||
        std::holds_alternative<BinaryContent>(part)) {
      kept.push_back(part);
    } else if (const auto* call = std::get_if<ToolCall>(&part)) {
      oc::ToolCall c;
      c.id = call->id;
      c.type = call->type;
      if (call->function_call) {
        c.function.name = call->function_call->name;
        c.function.arguments = call->function_call->arguments;
      }
      out.tool_calls.push_back(std::move(c));
    }
  }
  // Left unset when nothing was kept, since a present but empty list means "use parts" to the
  // serializer. A message with only tool calls then gets "content":"" instead of an empty array,
  // and a function result keeps the text already placed in content, which would otherwise be
  // refused as a second form.
  if (!kept.empty()) out.multi_content = std::move(kept);
}

}  // namespace

// The options here copy their captured value into Options instead of moving it, so one Option can
// be applied to several New calls. Where two options set the same field, the later one in the list
// wins.
Option WithToken(std::string token) {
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
Option WithEmbeddingModel(std::string model) {
  return [model = std::move(model)](Options& o) { o.embedding_model = model; };
}

bool SupportsSystemMessages(std::string_view model) {
  // Returns false only for o1 and o3, bare or with "-mini" or "-preview", in any letter case.
  // "O1-Mini" becomes "o1-mini", leaves "-mini" and gives false; "o3-pro" leaves "-pro" and gives
  // true. The length test comes first so that m[1] exists, and an empty name counts as supporting
  // them.
  std::string m = platform::text::ToLowerASCII(model);
  if (m.size() < 2 || m[0] != 'o' || (m[1] != '1' && m[1] != '3')) return true;
  std::string_view rest = std::string_view(m).substr(2);
  return !(rest.empty() || rest == "-mini" || rest == "-preview");
}

Result<std::unique_ptr<LLM>> New(const std::vector<Option>& options) {
  Options o;
  o.token = Env("OPENAI_API_KEY");
  o.model = Env("OPENAI_MODEL");
  o.base_url = Env("OPENAI_BASE_URL");
  // The second variable is consulted only when the first is not set at all. If OPENAI_BASE_URL is
  // set but empty, that empty value is kept and the client falls back to its own default URL.
  if (!o.base_url) o.base_url = Env("OPENAI_API_BASE");
  o.organization = Env("OPENAI_ORGANIZATION");
  // Runs after the environment is read, so an explicit option overrides a variable. Empty Option
  // objects are skipped, as calling one would throw.
  for (const Option& option : options) {
    if (option) option(o);
  }
  // Tested after the options, because either source may supply the token. An empty token is
  // treated like a missing one, and past this line o.token is known to hold a value.
  if (o.token.value_or("").empty()) return Fail(std::string(kErrMissingToken));
  oc::ClientConfig config;
  config.token = *o.token;
  config.model = o.model.value_or("");
  config.base_url = o.base_url.value_or("");
  config.organization = o.organization.value_or("");
  config.http_client = o.http_client;
  config.embedding_model = o.embedding_model;
  config.embedding_dimensions = o.embedding_dimensions;
  Result<std::shared_ptr<oc::Client>> client = oc::Client::New(std::move(config));
  if (!client) return Fail(client.error());
  return std::make_unique<LLM>(std::move(*client));
}

LLM::LLM(std::shared_ptr<oc::Client> client) : client_(std::move(client)) {}
LLM::~LLM() = default;

const std::string& LLM::model() const { return client_->model(); }

bool LLM::SupportsReasoning() const {
  // Judges the model the client was configured with, not one chosen for a single call. The first
  // test wants "o", a digit from 1, 3, 4 or 5, and a dash, so "o4-mini" passes and "o2-x" does
  // not. The searches further down also accept a name with a prefix, such as "proxy/o3-mini".
  std::string m = platform::text::ToLowerASCII(client_->model());
  if (m.size() >= 3 && m[0] == 'o' && (m[1] == '1' || m[1] == '3' || m[1] == '4' || m[1] == '5') &&
      m[2] == '-') {
    return true;
  }
  return m.starts_with("gpt-5") || m.find("o1-preview") != std::string::npos ||
         m.find("o1-mini") != std::string::npos || m.find("o3-mini") != std::string::npos;
}

boost::asio::awaitable<Result<std::string>> LLM::Call(std::string prompt,
                                                      std::vector<CallOption> options) {
  // The awaitable refers to this object, so the LLM must outlive the call.
  co_return co_await GenerateFromSinglePrompt(*this, std::move(prompt), std::move(options));
}

boost::asio::awaitable<Result<ContentResponse>> LLM::GenerateContent(
    std::vector<MessageContent> messages, std::vector<CallOption> options) {
  CallOptions opts = ApplyCallOptions(options);
  // The per-call model decides how system messages are treated, and the configured one counts only
  // when the call names none. The reference points into opts or the client, both of which outlive
  // its use.
  const std::string& effective_model = opts.model.empty() ? client_->model() : opts.model;
  const bool supports_system = SupportsSystemMessages(effective_model);

  // Models without system messages get the system text in front of the
  // first user message instead.
  std::string system_text;
  // Serves twice: while collecting it tells whether a separator is needed, and later it marks text
  // still waiting for a human message. Collecting in a separate pass means a system message placed
  // after the first human message is included too.
  bool system_pending = false;
  if (!supports_system) {
    for (const MessageContent& m : messages) {
      if (m.role != kRoleSystem) continue;
      for (const ContentPart& part : m.parts) {
        if (const auto* t = std::get_if<TextContent>(&part)) {
          if (system_pending) system_text += "\n\n";
          system_text += t->text;
          system_pending = true;
        }
      }
    }
  }

  oc::ChatRequest request;
  for (const MessageContent& m : messages) {
    oc::ChatMessage msg;
    if (m.role == kRoleSystem) {
      if (!supports_system) continue;
      msg.role = "system";
    } else if (m.role == kRoleHuman) {
      msg.role = "user";
    } else if (m.role == kRoleGeneric) {
      msg.role = "user";
    } else if (m.role == kRoleAI) {
      msg.role = "assistant";
    } else if (m.role == kRoleFunction) {
      msg.role = "function";
      // The result is copied into content here, and SiftParts then drops the ToolCallResponse part
      // itself, so the message ends up with just one form of content.
      if (m.parts.size() == 1) {
        if (const auto* r = std::get_if<ToolCallResponse>(&m.parts[0])) {
          msg.name = r->name;
          msg.content = r->content;
        }
      }
    } else if (m.role == kRoleTool) {
      for (const ContentPart& part : m.parts) {
        const auto* r = std::get_if<ToolCallResponse>(&part);
        if (r == nullptr) {
          co_return Fail(Sprintf("expected part of type ToolCallResponse for role %v, got %s",
                                 m.role, PartTypeName(m.parts[0])));
        }
        // Each response becomes its own message, because a message holds a single tool_call_id.
        // One tool message with two responses therefore adds two entries to the request, and
        // SiftParts is skipped for them.
        oc::ChatMessage tool;
        tool.role = "tool";
        tool.tool_call_id = r->tool_call_id;
        tool.content = r->content;
        request.messages.push_back(std::move(tool));
      }
      continue;
    } else {
      co_return Fail(Sprintf("role %v not supported", m.role));
    }
    SiftParts(m.parts, msg);
    // Puts the system text in a text part of its own ahead of the user's parts. System texts "A"
    // and "B" with the user text "hi" give the parts "A\n\nB\n\n" and "hi". Clearing the flag
    // keeps later human messages unchanged.
    if (m.role == kRoleHuman && system_pending) {
      std::vector<ContentPart> parts;
      parts.emplace_back(TextContent{system_text + "\n\n"});
      if (msg.multi_content) {
        for (ContentPart& p : *msg.multi_content) parts.push_back(std::move(p));
      }
      msg.multi_content = std::move(parts);
      system_pending = false;
    }
    request.messages.push_back(std::move(msg));
  }

  bool legacy_max_tokens = false;
  if (auto it = opts.metadata.find("openai:use_legacy_max_tokens"); it != opts.metadata.end()) {
    const auto* v = std::get_if<boost::json::value>(&it->second);
    // Only a JSON true switches this on; the string "true" or the number 1 leaves it off.
    legacy_max_tokens = v != nullptr && v->is_bool() && v->get_bool();
  }
  for (const auto& [key, value] : opts.metadata) {
    // These keys steer this library and are not meant for the vendor, so they stay out of the
    // request's metadata.
    if (key == kThinkingConfigKey || std::string_view(key).starts_with("openai:")) continue;
    request.metadata[key] = MetadataValueToJson(value);
  }

  // May be empty; CreateChat then fills in the configured model or its default.
  request.model = opts.model;
  request.temperature = opts.temperature;
  // One limit field is filled and the other stays 0, which the serializer leaves out. A limit of
  // 256 is sent as "max_completion_tokens":256, or as "max_tokens":256 with the legacy switch.
  if (legacy_max_tokens) {
    request.max_tokens = opts.max_tokens;
  } else {
    request.max_completion_tokens = opts.max_tokens;
  }
  request.stop = opts.stop_words;
  request.n = opts.n;
  request.frequency_penalty = opts.frequency_penalty;
  request.presence_penalty = opts.presence_penalty;
  request.seed = opts.seed;
  request.tool_choice = opts.tool_choice;
  request.function_call = opts.function_call_behavior;
  request.streaming_func = opts.streaming_func;
  request.streaming_reasoning_func = opts.streaming_reasoning_func;
  if (opts.json_mode) request.response_format = oc::ResponseFormat{"json_object", nullptr};
  // Comes after JSON mode so that a format configured on the client takes precedence over the
  // call's json_mode.
  if (client_->response_format()) request.response_format = client_->response_format();
  // Functions are sent as tools of type "function", ahead of the call's own tools, so the
  // request's separate functions list stays empty.
  for (const FunctionDefinition& f : opts.functions) {
    request.tools.push_back(
        oc::Tool{"function", oc::FunctionDefinition{f.name, f.description, f.parameters, f.strict}});
  }
  for (const Tool& t : opts.tools) {
    if (t.type != "function") {
      co_return Fail(Errorf("failed to convert llms tool to openai tool: %w",
                            Errorf("tool type %v not supported", t.type)));
    }
    request.tools.push_back(oc::Tool{"function",
                                     oc::FunctionDefinition{t.function.name, t.function.description,
                                                            t.function.parameters,
                                                            t.function.strict}});
  }

  Result<oc::ChatCompletionResponse> answer = co_await client_->CreateChat(request);
  if (!answer) co_return Fail(answer.error());

  ContentResponse out;
  const oc::ChatUsage& u = answer->usage;
  for (oc::ChatCompletionChoice& c : answer->choices) {
    ContentChoice choice;
    choice.content = std::move(c.message.content);
    // Copied, not moved, because "ThinkingContent" below reads the same string again.
    choice.reasoning_content = c.message.reasoning_content;
    choice.stop_reason = c.finish_reason;
    // The usage belongs to the whole answer, so each choice repeats the same totals and adding
    // them up across choices would count them more than once. The reasoning token count appears
    // under three keys with one value.
    choice.generation_info = {
        {"CompletionTokens", Int{u.completion_tokens}},
        {"PromptTokens", Int{u.prompt_tokens}},
        {"TotalTokens", Int{u.total_tokens}},
        {"ReasoningTokens", Int{u.completion_tokens_details.reasoning_tokens}},
        {"PromptAudioTokens", Int{u.prompt_tokens_details.audio_tokens}},
        {"ThinkingContent", c.message.reasoning_content},
        {"ThinkingTokens", Int{u.completion_tokens_details.reasoning_tokens}},
        {"PromptCachedTokens", Int{u.prompt_tokens_details.cached_tokens}},
        {"CompletionAudioTokens", Int{u.completion_tokens_details.audio_tokens}},
        {"CompletionReasoningTokens", Int{u.completion_tokens_details.reasoning_tokens}},
        {"CompletionAcceptedPredictionTokens",
         Int{u.completion_tokens_details.accepted_prediction_tokens}},
        {"CompletionRejectedPredictionTokens",
         Int{u.completion_tokens_details.rejected_prediction_tokens}},
    };
    if (c.finish_reason == "function_call" && c.message.function_call) {
      choice.func_call = FunctionCall{c.message.function_call->name,
                                      c.message.function_call->arguments};
    }
    for (const oc::ToolCall& call : c.message.tool_calls) {
      choice.tool_calls.push_back(
          ToolCall{call.id, call.type, FunctionCall{call.function.name, call.function.arguments}});
    }
    // Mirrors the first tool call into func_call for callers that read only that field, replacing
    // a function call set above. With calls f and g, func_call holds f while tool_calls holds
    // both.
    if (!choice.tool_calls.empty()) choice.func_call = choice.tool_calls.front().function_call;
    out.choices.push_back(std::move(choice));
  }
  co_return out;
}

boost::asio::awaitable<Result<std::vector<embeddings::Vector>>> LLM::CreateEmbedding(
    std::vector<std::string> texts) {
  // Taken before texts is moved into the request, as its size can't be relied on afterwards.
  const size_t count = texts.size();
  oc::EmbeddingRequest request;
  request.input = std::move(texts);
  Result<std::vector<std::vector<float>>> vectors = co_await client_->CreateEmbedding(
      std::move(request));
  if (!vectors) co_return Fail(Errorf("failed to create openai embeddings: %w", vectors.error()));
  if (vectors->empty()) co_return Fail(std::string(kErrEmptyResponse));
  // Callers pair each vector with the text at the same position, so a count that differs is an
  // error: three texts answered by two vectors fail here instead of returning a short list.
  if (vectors->size() != count) co_return Fail(std::string(kErrUnexpectedResponseLength));
  co_return std::move(*vectors);
}

}  // namespace pontrel::quillet::llms::openai
