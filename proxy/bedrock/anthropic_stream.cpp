// The streamed answer of the Anthropic Messages route: Bedrock's
// ConverseStream events rewritten, one by one, as Anthropic's server-sent
// events. A small state machine makes sure the client always sees a
// well-formed sequence (message_start and ping first, each block started
// and stopped once, message_delta and message_stop last), whatever the
// vendor's events leave out or repeat.

#include <set>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "logger/logger.h"
#include "platform/json/writer.h"
#include "platform/text/format.h"
#include "proxy/bedrock/anthropic_bridge.h"
#include "proxy/bedrock/bedrock_analytics.h"
#include "proxy/bedrock/bedrock_filters.h"
#include "proxy/stages/filters.h"
#include "proxy/core/state.h"
#include "proxy/stages/upstream.h"
#include "vendors/bedrock/bedrock.h"

namespace pontrel::proxy::bedrock::anthropic {
using namespace pontrel::proxy::core;
using namespace pontrel::proxy::stages;
namespace {

namespace asio = boost::asio;
namespace aws = platform::aws;
namespace http = platform::http;
using boost::json::object;
using platform::text::Sprintf;

// "event: <name>\ndata: <payload>\n\n"; members in name order.
void WriteEvent(http::ResponseWriter& w, std::string_view name, const object& payload) {
  // The frame is put together first and written in one call. Line breaks inside JSON strings are
  // escaped, so text from the model cannot end the frame early. A ping comes out as "event:
  // ping\ndata: {"type":"ping"}\n\n". Nothing is flushed here; that is left to
  // HandleMessagesStream.
  std::string frame = "event: ";
  frame += name;
  frame += "\ndata: ";
  platform::json::WriteTo(frame, payload);
  frame += "\n\n";
  w.Write(frame);
}

void WriteErrorEvent(http::ResponseWriter& w, std::string_view type, std::string_view message) {
  // Has the members of ErrorObject in the same order. The object keeps its insertion order, so the
  // initialisers here and below must themselves be written in name order.
  WriteEvent(w, "error",
             object{{"error", object{{"message", message}, {"type", type}}}, {"type", "error"}});
}

// Holds what one streamed answer has sent so far and turns each Converse event into the Anthropic
// events it calls for. HandleEvent is called once per event, in order; Finish follows when the
// vendor's stream ends normally. The stop reason and token counts are gathered on the way and
// written by Finish, while the text is kept for the filters and the analytics.
class StreamState {
 public:
  StreamState(core::State& proxy, http::ResponseWriter& w, const http::Request& r,
              const models::App* app, std::shared_ptr<const models::LLM> llm,
              std::string echo_model)
      : proxy_(proxy),
        w_(w),
        llm_(std::move(llm)),
        msg_id_(NewMessageID()),
        echo_model_(std::move(echo_model)),
        has_filters_(HasResponseFilters(*llm_)) {
    if (has_filters_) filter_request_ = ResponseFilterRequestOf({}, app, r, RecordContextOf(r));
  }

  // Writes what one Converse event calls for; true when a filter blocked
  // the answer (the error event is written then, and nothing may follow).
  asio::awaitable<bool> HandleEvent(const aws::ConverseStreamEvent& ev) {
    using Kind = aws::ConverseStreamEvent::Kind;
    // Each case that can write a block event first makes sure that message_start has gone out,
    // because the vendor may leave its own start event out.
    switch (ev.kind) {
      case Kind::kMessageStart:
        EnsureMessageStart();
        break;
      case Kind::kContentBlockStart: {
        EnsureMessageStart();
        const auto& start = ev.content_block_start;
        // The tool's ID and name are taken from this event; the deltas that follow bring just
        // pieces of its input.
        if (const auto& tool = start.start.toolUse) {
          EnsureBlockStart(start.contentBlockIndex, true, tool->toolUseId.value_or(""),
                           tool->name.value_or(""));
        } else {
          EnsureBlockStart(start.contentBlockIndex, false, {}, {});
        }
        break;
      }
      case Kind::kContentBlockDelta: {
        EnsureMessageStart();
        const int32_t index = ev.content_block_delta.contentBlockIndex;
        const aws::ContentBlockDelta& d = ev.content_block_delta.delta;
        if (d.text) {
          // Opens the block when no start event came for it. With deltas "Hel" and "lo" for index
          // 0, the first writes a start and a delta, the second a delta alone, and text_buffer_
          // ends as "Hello".
          EnsureBlockStart(index, false, {}, {});
          // Appended before the filter runs, so the text so far that the filter gets already
          // includes this delta.
          text_buffer_ += *d.text;
          if (has_filters_) {
            bool blocked = co_await RunTextFilter(index, *d.text);
            // The delta is written after its verdict, so blocked text is not sent; deltas let
            // through earlier have already been written.
            if (blocked) co_return true;
          }
          WriteEvent(w_, "content_block_delta",
                     object{{"delta", object{{"text", *d.text}, {"type", "text_delta"}}},
                            {"index", index},
                            {"type", "content_block_delta"}});
        } else if (d.toolUse) {
          // Does nothing when the tool's start event came first. Otherwise the block is opened
          // with an empty ID and name, so that the delta still belongs to an open block.
          EnsureBlockStart(index, true, {}, {});
          WriteEvent(w_, "content_block_delta",
                     object{{"delta", object{{"partial_json", d.toolUse->input.value_or("")},
                                             {"type", "input_json_delta"}}},
                            {"index", index},
                            {"type", "content_block_delta"}});
        }
        break;
      }
      case Kind::kContentBlockStop:
        EmitBlockStop(ev.content_block_stop.contentBlockIndex);
        break;
      case Kind::kMessageStop:
        // Kept for Finish instead of being written now, because Bedrock sends the metadata with
        // the token counts after its message stop.
        stop_reason_ = std::string(StopReasonOf(ev.message_stop.stopReason));
        break;
      case Kind::kMetadata:
        if (ev.metadata.usage) tokens_ = TokenCountsOf(*ev.metadata.usage);
        break;
      case Kind::kUnknown:
        break;
    }
    co_return false;
  }

  // The closing events: open blocks stopped (in index order), then
  // message_delta with the counts and message_stop.
  void Finish() {
    EnsureMessageStart();
    // EmitBlockStop changes stopped_ and leaves started_ alone, so this loop is valid. With blocks
    // 0 and 1 started and 0 already stopped, just 1 gets a stop event.
    for (int32_t index : started_) EmitBlockStop(index);
    if (stop_reason_.empty()) stop_reason_ = "end_turn";
    // The counts in message_start were zeros, so this event is where the client learns the real
    // ones.
    WriteEvent(w_, "message_delta",
               object{{"delta", object{{"stop_reason", stop_reason_}, {"stop_sequence", nullptr}}},
                      {"type", "message_delta"},
                      {"usage", object{{"cache_creation_input_tokens", tokens_.cache_write},
                                       {"cache_read_input_tokens", tokens_.cache_read},
                                       {"input_tokens", tokens_.input},
                                       {"output_tokens", tokens_.output}}}});
    WriteEvent(w_, "message_stop", object{{"type", "message_stop"}});
  }

  // Can be called any number of times, as sent_start_ lets the first call through alone. It is
  // public because the read loop needs it before it reports a broken stream.
  void EnsureMessageStart() {
    if (sent_start_) return;
    sent_start_ = true;
    WriteEvent(w_, "message_start",
               object{{"message", object{{"content", boost::json::array{}},
                                         {"id", msg_id_},
                                         {"model", echo_model_},
                                         {"role", "assistant"},
                                         {"stop_reason", nullptr},
                                         {"stop_sequence", nullptr},
                                         {"type", "message"},
                                         {"usage", object{{"input_tokens", 0},
                                                          {"output_tokens", 0}}}}},
                      {"type", "message_start"}});
    WriteEvent(w_, "ping", object{{"type", "ping"}});
  }

  const std::string& text() const { return text_buffer_; }
  const BedrockTokenCounts& tokens() const { return tokens_; }

 private:
  void EnsureBlockStart(int32_t index, bool is_tool, std::string_view tool_use_id,
                        std::string_view tool_name) {
    // The insert succeeds for the first event of an index, and that event settles whether the
    // block is a tool or a text. Later calls for the same index change nothing, whatever ID or
    // name they pass.
    if (!started_.insert(index).second) return;
    // A tool block opens with an empty input object, since its JSON arrives piece by piece in the
    // input_json_delta events.
    object block = is_tool ? object{{"id", tool_use_id},
                                    {"input", object{}},
                                    {"name", tool_name},
                                    {"type", "tool_use"}}
                           : object{{"text", ""}, {"type", "text"}};
    WriteEvent(w_, "content_block_start",
               object{{"content_block", std::move(block)},
                      {"index", index},
                      {"type", "content_block_start"}});
  }

  void EmitBlockStop(int32_t index) {
    // Two cases write nothing: a block the client never saw start, and one that has been stopped
    // before.
    if (!started_.contains(index) || !stopped_.insert(index).second) return;
    WriteEvent(w_, "content_block_stop", object{{"index", index}, {"type", "content_block_stop"}});
  }

  // Returns true after writing the error event itself, so the caller has nothing left to write. A
  // filter that fails is logged and returns false, which lets the delta through.
  asio::awaitable<bool> RunTextFilter(int32_t index, const std::string& text) {
    const std::string payload = ConverseTextDeltaForFilters(index, text);
    Result<FilterVerdict> verdict = co_await RunResponseFiltersOffThread(
        proxy_, llm_, payload, true, chunk_index_, text_buffer_, filter_request_);
    // Raised before the outcome is looked at, so a chunk whose filter failed still uses up its
    // number.
    ++chunk_index_;
    if (!verdict) {
      logger::Error()
          .Str("error", verdict.error().message())
          .Int("chunk", chunk_index_)
          .Msg("Response filter error on Bedrock Anthropic stream");
      co_return false;
    }
    if (!verdict->blocked) co_return false;
    WriteErrorEvent(w_, "invalid_request_error",
                    Sprintf("Response blocked by filter: %s", verdict->message));
    co_return true;
  }

  // Held by reference, as is the writer, so both must outlive this object; it lives inside
  // HandleMessagesStream, which has them as parameters.
  core::State& proxy_;
  http::ResponseWriter& w_;
  std::shared_ptr<const models::LLM> llm_;
  // Made once, in the constructor.
  std::string msg_id_;
  std::string echo_model_;
  bool has_filters_ = false;
  ResponseFilterRequest filter_request_;
  bool sent_start_ = false;
  std::set<int32_t> started_;  // ordered: open blocks are stopped lowest index first
  std::set<int32_t> stopped_;
  // Empty until the vendor's message stop arrives; Finish then falls back to "end_turn".
  std::string stop_reason_;
  BedrockTokenCounts tokens_;
  // Text deltas only; the pieces of tool input are not added.
  std::string text_buffer_;
  // Counts the text deltas given to the filters, from 0, and stays 0 when the LLM has none.
  int64_t chunk_index_ = 0;
};

}  // namespace

asio::awaitable<void> HandleMessagesStream(core::State& proxy, const RequestContext& rc,
                                           http::Request& r,
                                           http::ResponseWriter& w,
                                           const std::shared_ptr<const LoadedLLM>& loaded,
                                           const MessagesRequest& request) {
  // Runs before any stream header is set, so a refusal here is still a plain JSON answer with its
  // own status.
  std::optional<Call> call = co_await BeginCall(proxy, rc, w, loaded);
  if (!call) co_return;
  // Shares ownership of the loaded record while pointing at the LLM inside it, so the analytics
  // task can keep it alive after the handler returns.
  const std::shared_ptr<const models::LLM> llm(loaded, &loaded->llm);

  http::Headers& headers = w.header();
  headers.Set("Content-Type", "text/event-stream");
  headers.Set("Cache-Control", "no-cache, no-transform");
  // Connection is a header of HTTP/1 and is not allowed in HTTP/2 or later.
  if (r.proto_major < 2) headers.Set("Connection", "keep-alive");
  // Asks proxies that honour it, such as nginx, to pass events on at once instead of collecting
  // them.
  headers.Set("X-Accel-Buffering", "no");

  // From here on the answer is a 200 stream; failures are error events.
  auto client = vendors::bedrock::NewBedrockClient(*llm);
  if (!client) {
    logger::Stderr()
        .Error()
        .Str("error", client.error().message())
        .Msg("failed to create Bedrock client");
    WriteErrorEvent(w, "api_error", "failed to create Bedrock client");
    (void)co_await w.Flush();
    co_return;
  }
  auto input = BuildConverseInput(call->model_id, request);
  if (!input) {
    WriteErrorEvent(w, "invalid_request_error", input.error().message());
    (void)co_await w.Flush();
    co_return;
  }
  auto opened = co_await (*client)->ConverseStream(*input);
  // Nothing has been streamed yet in these early failures, so the error event stands alone,
  // without a message_start before it.
  if (!opened) {
    WriteErrorEvent(w, "api_error",
                    Sprintf("Bedrock ConverseStream failed: %s", opened.error().error.message()));
    (void)co_await w.Flush();
    co_return;
  }
  if (*opened == nullptr) {
    WriteErrorEvent(w, "api_error", "Bedrock returned no stream");
    (void)co_await w.Flush();
    co_return;
  }
  // Dropping the stream on the way out closes the vendor's transfer.
  std::unique_ptr<aws::ConverseEventStream> events = std::move(*opened);

  StreamState state(proxy, w, r, call->app.get(), llm,
                    request.model.empty() ? call->model_id : request.model);
  bool ended_early = false;
  // Next has three outcomes: an error, an empty result at the regular end of the stream, or one
  // event to handle.
  for (;;) {
    auto next = co_await events->Next();
    if (!next) {
      logger::Error()
          .Str("error", next.error().error.message())
          .Msg("Bedrock Anthropic stream error");
      // A cut answer must not close like a finished one: the client gets
      // the error, and the analytics still record what was received.
      state.EnsureMessageStart();
      WriteErrorEvent(w, "api_error",
                      Sprintf("Bedrock ConverseStream error: %s", next.error().error.message()));
      (void)co_await w.Flush();
      ended_early = true;
      break;
    }
    if (!*next) break;
    bool blocked = co_await state.HandleEvent(**next);
    if (blocked) {
      (void)co_await w.Flush();
      co_return;
    }
    // Flushed after each vendor event, so the client sees text as it is made. A failed flush stops
    // the reading, since the answer no longer gets through.
    Status flushed = co_await w.Flush();
    if (!flushed) {
      ended_early = true;
      break;
    }
  }
  // Skipped after a read error or a failed flush, so that message_stop marks complete answers
  // alone. The analytics below run in either case.
  if (!ended_early) {
    state.Finish();
    (void)co_await w.Flush();
  }

  // The task takes copies of the text and counts, because state is gone once this handler returns;
  // self keeps the proxy alive until the records are written.
  proxy.GoAnalyze([self = proxy.shared_from_this(),
                   subject = NewBedrockRecordSubject(llm, call->app, call->model_id, r.body, r,
                                                     call->start),
                   text = state.text(), tokens = state.tokens()] {
    RecordBedrockProxyLog(subject, text);
    RecordBedrockChatRecord(self->gateway_service(), self->budgets(), subject, tokens);
  });
}

}  // namespace pontrel::proxy::bedrock::anthropic
