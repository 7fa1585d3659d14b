/*
 * Turns one OpenAI chat request into a Bedrock Converse or ConverseStream call and the answer back
 * into OpenAI JSON or server-sent events. Both entry points first run Prepare, which checks the
 * caller and builds the client and input, so its refusals reach the vendor in neither mode. The
 * whole path races the call against a time limit, filters the answer and returns a body. The
 * streamed path opens the event stream and lets PumpStream translate it event by event. Analytics
 * run in tasks posted after the outcome is known, so what they need must be captured before the
 * attempt's frame goes away.
 */
#include "proxy/bedrock/bedrock_attempts.h"

#include <unordered_map>
#include <unordered_set>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value.hpp>

#include "logger/logger.h"
#include "platform/async/run_blocking.h"
#include "platform/json/writer.h"
#include "platform/text/format.h"
#include "platform/time/time.h"
#include "proxy/bedrock/bedrock_analytics.h"
#include "proxy/bedrock/bedrock_filters.h"
#include "proxy/core/context.h"
#include "proxy/stages/filters.h"
#include "proxy/openai/openai_wire.h"
#include "proxy/stages/pass_through_common.h"
#include "proxy/core/state.h"
#include "proxy/core/random_uuid.h"
#include "proxy/stages/upstream.h"
#include "vendors/bedrock/bedrock.h"
#include "vendors/bedrock/converse.h"

namespace pontrel::proxy::bedrock {
using namespace pontrel::proxy::core;
using namespace pontrel::proxy::openai;
using namespace pontrel::proxy::stages;
namespace {

namespace asio = boost::asio;
namespace aws = platform::aws;
namespace http = platform::http;
namespace bedrock = vendors::bedrock;
using platform::text::Errorf;

// Leaves timed_out and driver_error at their defaults. The driver setup failure in Prepare needs
// driver_error and so fills its AttemptFailure by hand.
AttemptFailure Failure(Error err, int status, bool has_status) {
  AttemptFailure f;
  f.err = std::move(err);
  f.status = status;
  f.has_status = has_status;
  return f;
}

// The OpenAI finish reason of a Converse stop reason.
std::string_view FinishReasonOfConverse(std::string_view stop_reason) {
  if (stop_reason == "tool_use") return "tool_calls";
  if (stop_reason == "max_tokens") return "length";
  if (stop_reason == "content_filtered" || stop_reason == "guardrail_intervened") {
    return "content_filter";
  }
  // Any other reason, an empty or unknown one included, ends up here, so a new vendor reason reads
  // as a normal stop until it gets a line above.
  return "stop";
}

// One OpenAI message reduced to its role and text.
struct ChatMessage {
  std::string role;
  std::string content;
};

// Yields exactly one entry per input message, in the same order. String content is copied, and the
// text parts of an array are joined with no separator: text "a", an image and text "b" give "ab".
// Content that is neither, such as null, gives an empty string.
std::vector<ChatMessage> OpenAIMessagesToChatMessages(
    const std::vector<openai::Message>& messages) {
  std::vector<ChatMessage> out;
  out.reserve(messages.size());
  for (const openai::Message& m : messages) {
    ChatMessage flat{m.role, {}};
    if (const boost::json::string* text = m.content.if_string()) {
      flat.content = std::string(*text);
    } else if (const boost::json::array* parts = m.content.if_array()) {
      for (const boost::json::value& part : *parts) {
        const boost::json::object* o = part.if_object();
        if (o == nullptr) continue;
        const boost::json::value* type = o->if_contains("type");
        const boost::json::value* text = o->if_contains("text");
        // Parts of another type, such as image_url, are skipped without an error, so the model
        // never learns that they were there.
        if (type == nullptr || !type->is_string() || type->get_string() != "text") continue;
        if (text == nullptr || !text->is_string()) continue;
        flat.content.append(text->get_string().data(), text->get_string().size());
      }
    }
    // Pushed even when no text was found: an image-only message still takes its turn in the
    // conversation, with empty text.
    out.push_back(std::move(flat));
  }
  return out;
}

// What a call needs once the checks have passed. Both attempts keep it in their own coroutine
// frame, which keeps the client and the input alive for as long as the vendor call runs.
struct Prepared {
  AppPtr app;
  std::shared_ptr<aws::BedrockRuntime> client;
  aws::ConverseRequest input;
};

// The app and its budget, then the client and the Converse input. On
// failure nothing has been sent and nothing is recorded.
asio::awaitable<std::expected<Prepared, AttemptFailure>> Prepare(
    core::State& proxy, const AppPtr& app, const openai::ChatCompletionRequest& request,
    const LLMAttempt& attempt) {
  // attempt.llm must not be null: it is dereferenced here, ahead of the checks below.
  const models::LLM& llm = attempt.llm->llm;
  Prepared p;
  if (app == nullptr) {
    co_return std::unexpected(Failure(
        Wrap("authentication required", Error("app context not found - authentication required")),
        401, true));
  }
  p.app = app;
  // The budget is checked before the client is built, so a caller over budget gets 403 even when
  // the LLM's AWS settings are unusable.
  Status budget = co_await CheckBudgetOf(proxy, *p.app, llm);
  if (!budget) {
    co_return std::unexpected(Failure(Wrap("budget exceeded", budget.error()), 403, true));
  }

  auto client = bedrock::NewBedrockClient(llm);
  if (!client) {
    AttemptFailure f;
    // The message carries the cause for people to read, while the wrapped error is the bare
    // kDriverSetupFailed text. Keep that wrapped error: the tests expect IsDriverSetupError to
    // recognise the result.
    f.err = WrapWithText(
        std::string(kDriverSetupFailed) + ": failed to create Bedrock client: " +
            client.error().message(),
        Error(std::string(kDriverSetupFailed)));
    f.status = 500;
    f.driver_error = true;
    co_return std::unexpected(std::move(f));
  }
  p.client = std::move(*client);

  // The attempt's model wins over the LLM's default. Records use this resolved ID, while the
  // answer shown to the client repeats attempt.model, which may be empty.
  p.input.modelId = attempt.model.empty() ? llm.default_model : attempt.model;
  if (p.input.modelId.empty()) {
    co_return std::unexpected(Failure(Error("model ID is required"), 400, true));
  }
  std::vector<ChatMessage> flattened = OpenAIMessagesToChatMessages(request.messages);
  for (ChatMessage& m : flattened) {
    // System messages leave the conversation wherever they stand and are gathered, in order, in
    // the separate system list of the Converse input.
    if (m.role == "system") {
      p.input.system.push_back(aws::SystemContentBlock{.text = std::move(m.content)});
      continue;
    }
    aws::Message message;
    // Converse knows just the roles user and assistant, so whatever is not an assistant message, a
    // "tool" message included, is sent as the user's.
    message.role = (m.role == "ai" || m.role == "assistant") ? "assistant" : "user";
    message.content.push_back(aws::ContentBlock{.text = std::move(m.content)});
    p.input.messages.push_back(std::move(message));
  }
  // A stop value of JSON null is handed over as a null pointer, the same as no stop sequences at
  // all.
  p.input.inferenceConfig =
      bedrock::BuildInferenceConfig(request.max_completion_tokens, request.temperature,
                                    request.top_p, request.stop.is_null() ? nullptr : &request.stop);
  // Without tools toolConfig keeps its default instead of becoming an empty tool list.
  if (!request.tools.empty()) {
    std::vector<bedrock::ToolDef> tools;
    tools.reserve(request.tools.size());
    for (const openai::Tool& t : request.tools) {
      // The type travels along so that BuildToolConfig can choose by it; the tests expect a
      // "retrieval" tool to be left out. Fields not copied here, such as strict, do not reach
      // Bedrock.
      tools.push_back(bedrock::ToolDef{
          .Type = t.type,
          .Function = {.Name = t.function.name,
                       .Description = t.function.description,
                       .Parameters = t.function.parameters}});
    }
    p.input.toolConfig = bedrock::BuildToolConfig(tools);
  }
  co_return p;
}

// Builds the chat.completion for a whole answer. The id is fresh and the creation time is that of
// the conversion, so converting the same answer twice gives different JSON.
openai::ChatCompletionResponse ConverseOutputToOpenAI(const aws::ConverseResponse& answer,
                                                      const std::string& model) {
  openai::ChatCompletionResponse out;
  out.id = "chatcmpl-" + NewRandomUUID();
  out.object = "chat.completion";
  out.created = platform::time::ToUnixSeconds(platform::time::Now());
  out.model = model;
  // An answer without a message leaves choices empty but still reports its usage below.
  if (const std::optional<aws::Message>& message = answer.output.message) {
    openai::ChatCompletionChoice choice;
    choice.index = 0;
    choice.message.role = "assistant";
    for (const aws::ContentBlock& block : message->content) {
      if (block.text) choice.message.content += *block.text;
    }
    for (const aws::ContentBlock& block : message->content) {
      if (!block.toolUse) continue;
      openai::ChatCompletionMessageToolCall call;
      call.id = block.toolUse->toolUseId;
      call.type = "function";
      call.function.name = block.toolUse->name;
      // OpenAI carries arguments as a string of JSON, not as an object, so the tool input is
      // serialised: an input of {"q":"x"} becomes the text {"q":"x"}, escaped again when the body
      // is written.
      call.function.arguments = bedrock::MarshalToolInput(&block.toolUse->input);
      choice.message.tool_calls.push_back(std::move(call));
    }
    // Must come after both loops: text that goes with a tool call is dropped, so "let me look"
    // followed by a toolUse block gives empty content and one tool call.
    if (!choice.message.tool_calls.empty()) choice.message.content.clear();
    choice.finish_reason = std::string(FinishReasonOfConverse(answer.stopReason));
    out.choices.push_back(std::move(choice));
  }
  // The vendor's total is passed on, not recomputed: 10 in, 5 out and a reported total of 99 stay
  // 99. The streamed path adds the two counts instead.
  if (answer.usage) {
    out.usage.prompt_tokens = answer.usage->inputTokens.value_or(0);
    out.usage.completion_tokens = answer.usage->outputTokens.value_or(0);
    out.usage.total_tokens = answer.usage->totalTokens.value_or(0);
  }
  return out;
}

// Keeps apart a call that failed by itself and one that ran out of time, which
// ClassifyBedrockError needs to know as it picks the failure's status.
struct ConverseOutcome {
  aws::CallResult<aws::ConverseResponse> result;
  bool deadline_expired = false;
};

// Converse, given up once `limit` passed (no limit when it is zero or
// less).
asio::awaitable<ConverseOutcome> ConverseWithin(aws::BedrockRuntime& client,
                                                const aws::ConverseRequest& input,
                                                std::chrono::nanoseconds limit) {
  if (limit <= std::chrono::nanoseconds::zero()) {
    auto result = co_await client.Converse(input);
    co_return ConverseOutcome{std::move(result), false};
  }
  using namespace asio::experimental::awaitable_operators;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // Nothing is sent yet: an awaitable starts when it is awaited, so the call and the timer start
  // together in the race below.
  auto call = client.Converse(input);
  // as_tuple returns the timer's error code as a value. Without it a wait cancelled because the
  // call won would end in an exception.
  auto expiry = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto raced = co_await (std::move(call) || std::move(expiry));
  // Index 0 means the call finished first, with an answer or an error; the operator has cancelled
  // the timer by then.
  if (raced.index() == 0) {
    auto result = std::move(std::get<0>(raced));
    // A call can fail just as time runs out and still finish ahead of the timer. With a limit of
    // 200 ms, an error seen at 201 ms counts as expired, while an answer that arrives then is
    // still used.
    const bool expired = !result && std::chrono::steady_clock::now() >= deadline;
    co_return ConverseOutcome{std::move(result), expired};
  }
  // The timer won and the call was cancelled, so there is no vendor error to pass on and one is
  // made here, with a status of 0.
  co_return ConverseOutcome{
      std::unexpected(aws::CallError{
          Error("context deadline exceeded", ErrorKind::kDeadlineExceeded), 0, {}, {}}),
      true};
}

// Uses the aliasing constructor: the pointer leads to the inner LLM but shares ownership of the
// whole object in attempt.llm. A record task that runs after the attempt therefore still finds its
// LLM alive.
std::shared_ptr<const models::LLM> LLMOf(const LLMAttempt& attempt) {
  return std::shared_ptr<const models::LLM>(attempt.llm, &attempt.llm->llm);
}

// Writes one chunk as a server-sent event and sends it.
asio::awaitable<Status> SendChunk(http::ResponseWriter& w, const openai::ChatCompletionChunk& c) {
  std::string frame = "data: ";
  platform::json::AppendJson(frame, c);
  // The blank line ends the event; without it a client would go on waiting for more data lines.
  frame += "\n\n";
  w.Write(frame);
  co_return co_await w.Flush();
}

// The flush result is dropped because the stream ends after this frame whether or not the client
// is still there.
asio::awaitable<void> SendStreamError(http::ResponseWriter& w, const std::string& message,
                                      std::string_view type) {
  openai::ChatCompletionStreamError e{{message, std::string(type)}};
  std::string frame = "data: ";
  platform::json::AppendJson(frame, e);
  frame += "\n\n";
  w.Write(frame);
  (void)co_await w.Flush();
}

asio::awaitable<void> SendDone(http::ResponseWriter& w) {
  w.Write("data: [DONE]\n\n");
  (void)co_await w.Flush();
}

// What one streamed attempt needs besides the proxy and the writer.
struct PumpState {
  // The request reference and the string views here are borrowed, so their owners must outlive
  // PumpStream. BedrockStreamAttempt ensures this by awaiting it within its own frame.
  const http::Request& r;
  std::shared_ptr<const models::LLM> llm;
  AppPtr app;
  std::string_view raw_body;
  // The model really called, for the records; the next field is the name the client sees in the
  // chunks.
  std::string model_id;
  std::string_view model;
  std::string_view completion_id;
  int64_t created = 0;
  platform::time::Time start{};
};

// Reads one event at a time and turns it into at most one chunk, sent before the next event is
// read. The loop ends at the end of the stream, on a vendor error or when a send fails, and the
// records follow it. A filter block returns from the middle instead.
asio::awaitable<void> PumpStream(core::State& proxy, http::ResponseWriter& w,
                                 aws::ConverseEventStream& events, const PumpState& s) {
  using Kind = aws::ConverseStreamEvent::Kind;
  bool first = true;
  // Converse numbers all content blocks together, OpenAI numbers tool calls from zero. Blocks 5
  // and 2, started in that order, become tool calls 0 and 1.
  std::unordered_map<int32_t, int64_t> tool_index_of_block;
  std::unordered_set<int32_t> blocks_with_arguments;
  int64_t next_tool_index = 0;
  // The answer's text so far, pieces joined: the filters get it with each piece and the proxy log
  // gets it at the end. Tool arguments are not part of it.
  std::string text;
  // Counts text pieces that passed through the filters, so it stays 0 when the LLM has none.
  int64_t chunk_counter = 0;
  BedrockTokenCounts tokens;
  const bool filtered = HasResponseFilters(*s.llm);
  const ResponseFilterRequest filter_request =
      filtered ? ResponseFilterRequestOf({}, s.app.get(), s.r, RecordContextOf(s.r))
               : ResponseFilterRequest{};

  auto chunk = [&s]() {
    openai::ChatCompletionChunk c;
    c.id = std::string(s.completion_id);
    c.object = "chat.completion.chunk";
    c.created = s.created;
    c.model = std::string(s.model);
    c.choices.emplace_back();
    return c;
  };
  // The role goes out once, on the first chunk that can carry it.
  auto take_role = [&first](openai::ChatCompletionDelta& delta) {
    if (first) delta.role = "assistant";
    first = false;
  };
  // A chunk with a piece of tool call `index`'s arguments.
  auto arguments_chunk = [&chunk, &take_role](int64_t index, std::string arguments) {
    openai::ChatCompletionChunk c = chunk();
    openai::ChatCompletionDelta& delta = c.choices[0].delta;
    take_role(delta);
    delta.tool_calls.push_back(openai::ChatCompletionToolCallDelta{
        .index = index,
        .id = {},
        .type = {},
        .function = openai::ChatCompletionFunctionDelta{.name = {},
                                                        .arguments = std::move(arguments)}});
    return c;
  };

  bool client_gone = false;
  for (;;) {
    auto next = co_await events.Next();
    if (!next) {
      logger::Error().Str("error", next.error().error.message()).Msg("Bedrock ConverseStream error");
      // The client has seen part of an answer: it must learn that the rest
      // is missing, not take the stream for a finished one.
      const std::string message = "Bedrock ConverseStream error: " + next.error().error.message();
      // The stream has begun, so the status cannot change any more and 502 serves just to pick the
      // error type in the frame.
      co_await SendStreamError(w, message, openai::OAIErrorType(502));
      break;
    }
    if (!*next) break;
    // Refers into next, so it is valid for this turn of the loop only.
    const aws::ConverseStreamEvent& ev = **next;
    // Stays empty when an event has nothing for the client; the send after the switch is then
    // skipped.
    std::optional<openai::ChatCompletionChunk> out;
    switch (ev.kind) {
      case Kind::kMessageStart:
        if (first) {
          out = chunk();
          take_role(out->choices[0].delta);
        }
        break;
      case Kind::kContentBlockStart: {
        const auto& start = ev.content_block_start;
        if (!start.start.toolUse) break;
        const int64_t tool_index = next_tool_index++;
        tool_index_of_block[start.contentBlockIndex] = tool_index;
        out = chunk();
        openai::ChatCompletionDelta& delta = out->choices[0].delta;
        take_role(delta);
        delta.tool_calls.push_back(openai::ChatCompletionToolCallDelta{
            .index = tool_index,
            .id = start.start.toolUse->toolUseId.value_or(""),
            .type = "function",
            .function = openai::ChatCompletionFunctionDelta{
                .name = start.start.toolUse->name.value_or(""), .arguments = {}}});
        break;
      }
      case Kind::kContentBlockDelta: {
        const auto& d = ev.content_block_delta;
        if (d.delta.text) {
          const std::string& piece = *d.delta.text;
          // Appended before the filter runs, so the filter sees the text with the current piece in
          // it, and a word split over two pieces is whole by the second.
          text += piece;
          if (filtered) {
            const std::string payload = ConverseTextDeltaForFilters(d.contentBlockIndex, piece);
            Result<FilterVerdict> verdict = co_await RunResponseFiltersOffThread(
                proxy, s.llm, payload, true, chunk_counter, text, filter_request);
            if (!verdict) {
              logger::Error()
                  .Str("error", verdict.error().message())
                  .Int("chunk", chunk_counter)
                  .Msg("Response filter error on Bedrock stream");
            } else if (verdict->blocked) {
              // The blocked piece is never sent, though earlier ones are already with the client.
              // Returning here also skips the records after the loop.
              const std::string message = "Response blocked by filter: " + verdict->message;
              co_await SendStreamError(w, message, "content_filter");
              co_await SendDone(w);
              co_return;
            }
            ++chunk_counter;
          }
          out = chunk();
          take_role(out->choices[0].delta);
          out->choices[0].delta.content = piece;
        } else if (d.delta.toolUse) {
          auto it = tool_index_of_block.find(d.contentBlockIndex);
          const std::string fragment = d.delta.toolUse->input.value_or("");
          // Leaves the switch, not the loop. An empty fragment must not mark the block as having
          // arguments, or the "{}" sent when the block stops would be lost.
          if (it == tool_index_of_block.end() || fragment.empty()) break;
          blocks_with_arguments.insert(d.contentBlockIndex);
          out = arguments_chunk(it->second, fragment);
        }
        break;
      }
      case Kind::kContentBlockStop: {
        const int32_t block = ev.content_block_stop.contentBlockIndex;
        auto it = tool_index_of_block.find(block);
        // A tool called without input sent no arguments, and an empty string is not valid JSON.
        // Such a block gets "{}" once, while one whose pieces already went out gets nothing more.
        if (it == tool_index_of_block.end() || blocks_with_arguments.contains(block)) break;
        out = arguments_chunk(it->second, "{}");
        break;
      }
      case Kind::kMessageStop:
        out = chunk();
        out->choices[0].finish_reason =
            std::string(FinishReasonOfConverse(ev.message_stop.stopReason));
        break;
      case Kind::kMetadata:
        // Usage arrives in its own event and goes out in its own chunk, with a total of input plus
        // output: 3 and 2 give 5. If it never comes, tokens keeps its defaults for the record.
        if (!ev.metadata.usage) break;
        tokens = TokenCountsOf(*ev.metadata.usage);
        out = chunk();
        out->usage = openai::CompletionUsage{.prompt_tokens = tokens.input,
                                             .completion_tokens = tokens.output,
                                             .total_tokens = tokens.input + tokens.output};
        break;
      case Kind::kUnknown:
        break;
    }
    if (out) {
      Status sent = co_await SendChunk(w, *out);
      if (!sent) {
        // The client went away: stop reading the vendor, keep what came.
        client_gone = true;
        break;
      }
    }
  }
  // Sent after an error frame too, so a client that reads up to [DONE] always finishes; a client
  // that has left gets nothing.
  if (!client_gone) co_await SendDone(w);

  // The subject is built now, while the borrowed request and body still exist. self keeps the
  // proxy state alive until the task has run.
  proxy.GoAnalyze([self = proxy.shared_from_this(),
                   subject = NewBedrockRecordSubject(s.llm, s.app, s.model_id, s.raw_body, s.r,
                                                     s.start),
                   text = std::move(text), tokens] {
    RecordBedrockProxyLog(subject, text);
    RecordBedrockChatRecord(self->gateway_service(), self->budgets(), subject, tokens);
  });
}

}  // namespace

// Prepares, calls, converts, filters and records, in that order. A refusal by Prepare returns
// unrecorded; from the vendor call on, failed and blocked answers are recorded too.
boost::asio::awaitable<BedrockChatAttemptResult> BedrockChatCompletionAttempt(
    core::State& proxy, const AppPtr& app, const http::Request& r,
    const openai::ChatCompletionRequest& request,
    std::string_view raw_body, const LLMAttempt& attempt,
    std::chrono::nanoseconds attempt_timeout) {
  // Taken before Prepare, so the time in the records includes the budget check and the client
  // setup.
  const platform::time::Time start = platform::time::Now();
  auto prepared = co_await Prepare(proxy, app, request, attempt);
  if (!prepared) co_return BedrockChatAttemptResult{{}, std::move(prepared.error())};
  const std::shared_ptr<const models::LLM> llm = LLMOf(attempt);
  const std::string& model_id = prepared->input.modelId;

  ConverseOutcome called = co_await ConverseWithin(*prepared->client, prepared->input,
                                                   attempt_timeout);
  if (!called.result) {
    const aws::CallError& call = called.result.error();
    AttemptFailure failure = ClassifyBedrockError(Wrap("Bedrock Converse failed", call.error),
                                                  called.deadline_expired, call.http_status);
    // The task takes its own copy of failure, which must happen before the return below moves it
    // out.
    proxy.GoAnalyze([subject = NewBedrockRecordSubject(llm, prepared->app, model_id, raw_body, r,
                                                       start),
                     failure] { RecordBedrockFailedAttempt(subject, failure); });
    co_return BedrockChatAttemptResult{{}, std::move(failure)};
  }
  const aws::ConverseResponse& answer = *called.result;

  std::string body = platform::json::ToJson(ConverseOutputToOpenAI(answer, attempt.model));

  // Captures by reference and so may be called only inside this coroutine. The posted task owns
  // its values, and its usage pointer leads into its own copy, or is null when the vendor sent no
  // usage.
  auto record = [&](std::string response_body) {
    platform::async::PostBlocking(
        [self = proxy.shared_from_this(),
         subject = NewBedrockRecordSubject(llm, prepared->app, model_id, raw_body, r, start),
         usage = answer.usage, response_body = std::move(response_body)] {
          RecordBedrockAnalytics(self->gateway_service(), self->budgets(), subject, usage ? &*usage : nullptr,
                                 response_body);
        });
  };

  if (HasResponseFilters(*llm)) {
    // The filters get a payload made from the Converse answer, not the OpenAI body built above.
    const std::string payload = ConverseAnswerForFilters(answer);
    const std::string nothing_yet;
    const ResponseFilterRequest filter_request =
        ResponseFilterRequestOf({}, prepared->app.get(), r, RecordContextOf(r));
    Result<FilterVerdict> verdict = co_await RunResponseFiltersOffThread(
        proxy, llm, payload, false, 0, nothing_yet, filter_request);
    if (!verdict) {
      logger::Error().Str("error", verdict.error().message()).Msg("Response filter error on Bedrock response");
    } else if (verdict->blocked) {
      // The log gets the filter's message in place of the answer, but the usage is recorded all
      // the same, since the vendor has already produced the tokens.
      record(verdict->message);
      co_return BedrockChatAttemptResult{
          {}, Failure(Error("Response blocked by filter: " + verdict->message), 400, true)};
    }
  }
  // Passes a copy of the body, so it has to stand before the return that moves the body out.
  record(body);
  co_return BedrockChatAttemptResult{std::move(body), AttemptFailure{}};
}

boost::asio::awaitable<BedrockStreamAttemptResult> BedrockStreamAttempt(
    core::State& proxy, const AppPtr& app, http::ResponseWriter& w, const http::Request& r,
    const openai::ChatCompletionRequest& request, std::string_view completion_id,
    const LLMAttempt& attempt, std::string_view raw_body, int64_t created) {
  const platform::time::Time start = platform::time::Now();
  auto prepared = co_await Prepare(proxy, app, request, attempt);
  if (!prepared) co_return BedrockStreamAttemptResult{false, std::move(prepared.error())};
  const std::shared_ptr<const models::LLM> llm = LLMOf(attempt);
  const std::string& model_id = prepared->input.modelId;

  // For failures after Prepare: records a copy of the failure, then moves the original into the
  // result. streamed is false, which tells the route that nothing was written.
  auto fail = [&](AttemptFailure failure) {
    proxy.GoAnalyze([subject = NewBedrockRecordSubject(llm, prepared->app, model_id, raw_body, r,
                                                       start),
                     failure] { RecordBedrockFailedAttempt(subject, failure); });
    return BedrockStreamAttemptResult{false, std::move(failure)};
  };

  auto opened = co_await prepared->client->ConverseStream(prepared->input);
  if (!opened) {
    const aws::CallError& call = opened.error();
    co_return fail(ClassifyBedrockError(Wrap("Bedrock ConverseStream failed", call.error), false,
                                        call.http_status));
  }
  // The call succeeded but gave no stream. It is reported as 502 without a vendor status, still
  // before anything is written.
  if (*opened == nullptr) {
    co_return fail(Failure(Error("Bedrock returned no stream"), 502, false));
  }
  // Dropping the stream when this returns closes the vendor's transfer.
  std::unique_ptr<aws::ConverseEventStream> events = std::move(*opened);
  PumpState state{.r = r,
                  .llm = llm,
                  .app = prepared->app,
                  .raw_body = raw_body,
                  .model_id = model_id,
                  .model = attempt.model,
                  .completion_id = completion_id,
                  .created = created,
                  .start = start};
  co_await PumpStream(proxy, w, *events, state);
  // True even if the stream ended in an error frame or the client left: part of an answer may be
  // out, so another attempt could not start cleanly.
  co_return BedrockStreamAttemptResult{true, AttemptFailure{}};
}

}  // namespace pontrel::proxy::bedrock
