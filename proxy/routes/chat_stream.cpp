// The streamed answer of the OpenAI-compatible chat route: OpenAI's chunk
// format over server-sent events, with the same failover as whole answers
// until the first frame has gone out.

#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logger/logger.h"
#include "platform/json/writer.h"
#include "platform/time/time.h"
#include "proxy/openai/attempt_failure.h"
#include "proxy/bedrock/bedrock_attempts.h"
#include "proxy/openai/failover_plan.h"
#include "proxy/stages/pass_through_common.h"
#include "proxy/openai/loopback_client.h"
#include "proxy/openai/openai_records.h"
#include "proxy/routes/openai_routes.h"
#include "proxy/openai/openai_wire.h"
#include "proxy/core/state.h"
#include "proxy/core/random_uuid.h"
#include "proxy/core/with_deadline.h"
#include "switches/switches.h"

namespace pontrel::proxy::routes {
using namespace pontrel::proxy::stages;
using namespace pontrel::proxy::core;
using namespace pontrel::proxy::openai;
using namespace pontrel::proxy::bedrock;
namespace {

namespace asio = boost::asio;
namespace http = platform::http;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kDoneFrame = "data: [DONE]\n\n";

// The frames of one stream. Frames are built where they arise (the vendor
// client's streaming callback is synchronous and cannot wait for the
// socket) and handed to the writer by Pump, which runs beside the vendor
// call on the request's strand; outside a call, Drain writes them. Every
// method runs on that strand.
class ChatStream {
 public:
  ChatStream(http::ResponseWriter& w, asio::any_io_executor executor, std::string model)
      : w_(w), wake_(std::move(executor)), model_(std::move(model)) {}

  void set_model(std::string model) { model_ = std::move(model); }
  int64_t frames_sent() const { return frames_sent_; }
  const std::string& id() const { return id_; }
  int64_t created() const { return created_; }

  // One chunk of the stream; the first frame always names the role.
  openai::ChatCompletionChunk Chunk(std::string_view role, std::string_view text,
                                    std::vector<openai::ChatCompletionToolCallDelta> tools) const {
    openai::ChatCompletionChunk chunk;
    chunk.id = id_;
    chunk.object = "chat.completion.chunk";
    chunk.created = created_;
    chunk.model = model_;
    openai::ChatCompletionChunkChoice& choice = chunk.choices.emplace_back();
    choice.delta.role = frames_sent_ == 0 ? "assistant" : std::string(role);
    choice.delta.content = std::string(text);
    choice.delta.tool_calls = std::move(tools);
    return chunk;
  }

  Status Send(const openai::ChatCompletionChunk& chunk) {
    Result<std::string> json = platform::json::TryToJson(chunk);
    if (!json) return Fail(Wrap("failed to marshal chunk", json.error()));
    Queue("data: ", *json);
    ++frames_sent_;
    return {};
  }

  // An error frame; it does not count as a sent frame.
  void SendError(std::string message, std::string_view type) {
    openai::ChatCompletionStreamError error{{std::move(message), std::string(type)}};
    Queue("data: ", platform::json::ToJson(error));
  }

  void SendDone() {
    pending_ += kDoneFrame;
    wake_.cancel();
  }

  // Writes and flushes what is queued. A client that went away is not an
  // error here: the vendor call goes on until it or a deadline ends.
  asio::awaitable<void> Drain() {
    if (pending_.empty()) co_return;
    w_.Write(pending_);
    pending_.clear();
    (void)co_await w_.Flush();
  }

  // Drains whenever frames are queued, until Stop and nothing is left.
  // Arm before the call starts: the call may end (and Stop) before the
  // pump first runs.
  void Arm() { stopping_ = false; }
  asio::awaitable<void> Pump() {
    for (;;) {
      if (pending_.empty()) {
        if (stopping_) co_return;
        wake_.expires_at(Clock::time_point::max());
        (void)co_await wake_.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      co_await Drain();
    }
  }
  void Stop() {
    stopping_ = true;
    wake_.cancel();
  }

 private:
  void Queue(std::string_view prefix, std::string_view json) {
    pending_.reserve(pending_.size() + prefix.size() + json.size() + 2);
    pending_ += prefix;
    pending_ += json;
    pending_ += "\n\n";
    wake_.cancel();
  }

  http::ResponseWriter& w_;
  asio::steady_timer wake_;
  std::string model_;
  std::string id_ = "chatcmpl-" + NewRandomUUID();
  int64_t created_ = platform::time::ToUnixSeconds(platform::time::Now());
  int64_t frames_sent_ = 0;
  std::string pending_;
  bool stopping_ = false;
};

// The failure ending: a JSON error answer while nothing was sent, else an
// error frame and the end marker (the status is on the wire already).
asio::awaitable<void> FailStream(ChatStream& stream, http::ResponseWriter& w, int status,
                                 std::string_view message, const Error* cause) {
  if (stream.frames_sent() == 0) {
    w.header().Del("Content-Type");
    ClearServedHeaders(w.header());
    RespondWithOAIError(w, status, message, cause);
    co_return;
  }
  std::string text(message);
  if (cause != nullptr) text.append(": ").append(cause->message());
  stream.SendError(std::move(text), openai::OAIErrorType(status));
  stream.SendDone();
  co_await stream.Drain();
}

}  // namespace

asio::awaitable<void> HandleChatCompletionStream(State& state, const RequestContext& rc,
                                                 http::Request& r, http::ResponseWriter& w,
                                                 std::shared_ptr<const LoadedLLM> llm,
                                                 const openai::ChatCompletionRequest& request) {
  http::Headers& headers = w.header();
  headers.Set("Content-Type", "text/event-stream");
  headers.Set("Cache-Control", "no-cache, no-transform");
  headers.Set("Connection", "keep-alive");
  headers.Set("X-Accel-Buffering", "no");

  ChatStream stream(w, co_await asio::this_coro::executor, request.model);
  FailoverPlan plan = PlanFailover(state, std::move(llm), request.model, rc, BudgetCheckOf(state));
  const Clock::time_point overall =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(EffectiveLLMTimeout(state.config()));

  // Bumped at the start of each attempt, so a chunk that an earlier
  // attempt's call still delivers is dropped.
  int64_t generation = 0;
  LLMAttempt current = plan.primary();
  AttemptFailure failure;
  std::optional<quillet::llms::ContentResponse> answer;
  for (;;) {
    generation = current.index;
    stream.set_model(current.model);
    SetServedHeaders(headers, current);
    failure = {};
    if (switches::BehaviourOf(current.llm->llm.vendor).called_directly) {
      http::Request storage;
      const http::Request& attempt_request = RequestForAttempt(r, current, storage);
      BedrockStreamAttemptResult result =
          co_await BedrockStreamAttempt(state, rc.app, w, attempt_request, request, stream.id(), current,
                                        r.body, stream.created());
      if (result.streamed) co_return;
      failure = std::move(result.failure);
    } else {
      const Clock::time_point deadline = AttemptDeadline(overall, plan.attempt_timeout());
      const int64_t mine = current.index;
      quillet::llms::StreamingFunc on_chunk = [&stream, &generation,
                                               mine](std::string_view chunk) -> Status {
        if (generation != mine) return {};
        return stream.Send(stream.Chunk("", chunk, {}));
      };
      auto call = [&]() -> asio::awaitable<Result<quillet::llms::ContentResponse>> {
        Result<quillet::llms::ContentResponse> result = co_await WithDeadline(
            RunDriverAttempt(state, r, request, on_chunk, current, rc.trace.context), TimeLeft(deadline));
        stream.Stop();
        co_return result;
      };
      using namespace asio::experimental::awaitable_operators;
      stream.Arm();
      Result<quillet::llms::ContentResponse> result = co_await (call() && stream.Pump());
      if (result) {
        answer = std::move(*result);
        break;
      }
      failure = ClassifyDriverError(result.error(), Clock::now() >= deadline);
      if (stream.frames_sent() > 0) break;
    }
    if (Clock::now() >= overall) break;
    const bool moved = co_await MoveOn(plan, r, failure, current, rc.trace.span.get());
    if (!moved) break;
  }

  if (!answer) {
    co_await FailStream(stream, w, failure.status, "LLM call failed",
                        failure.err ? &*failure.err : nullptr);
    co_return;
  }

  const int64_t n = request.CompletionCount();
  const std::string& vendor = current.llm->llm.vendor;
  const openai::CompletionUsage usage = openai::ExtractTokenUsage(&*answer, vendor, n);
  std::string finish_reason = "stop";
  std::vector<openai::ChatCompletionMessageToolCall> tool_calls;
  if (auto groups = openai::GroupChoices(answer->choices, n); !groups.empty()) {
    openai::ChatCompletionChoice choice = openai::NewChatCompletionChoice(0, groups.front());
    finish_reason = std::move(choice.finish_reason);
    tool_calls = std::move(choice.message.tool_calls);
  }
  for (size_t i = 0; i < tool_calls.size(); ++i) {
    Status sent = stream.Send(
        stream.Chunk("", "", {openai::ToolCallDelta(static_cast<int64_t>(i), tool_calls[i])}));
    if (!sent) {
      logger::Error().Err(sent.error()).Msg("failed to send tool call chunk");
      break;
    }
  }
  openai::ChatCompletionChunk last = stream.Chunk("", "", {});
  last.choices.front().finish_reason = finish_reason;
  last.usage = usage;
  (void)stream.Send(last);
  stream.SendDone();
  co_await stream.Drain();
  logger::Debug()
      .Str("vendor", vendor)
      .Int("tool_calls", static_cast<int64_t>(tool_calls.size()))
      .Int("frames", stream.frames_sent())
      .Msg("streamed chat completion");
}

}  // namespace pontrel::proxy::routes
