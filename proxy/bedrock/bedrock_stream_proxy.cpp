/*
 * Serves a client's ConverseStream call by opening the same stream at Bedrock and passing each
 * event on in the binary event-stream framing. The body is parsed and reduced to a
 * ConverseRequest; each vendor event then becomes a type and JSON payload, is shown to the
 * response filters if the model has them, and is framed, written and flushed. Errors before the
 * headers go out get an HTTP status; later ones can only end the stream, by an exception message
 * or an abort. The answer's text and token counts gather along the way and feed the log and chat
 * record after a clean end.
 */
#include "proxy/bedrock/bedrock_stream_proxy.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "logger/logger.h"
#include "platform/aws/bedrock_types.h"
#include "platform/async/run_blocking.h"
#include "platform/aws/event_stream.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/time/time.h"
#include "proxy/bedrock/bedrock_analytics.h"
#include "proxy/bedrock/bedrock_filters.h"
#include "proxy/core/error_reply.h"
#include "proxy/stages/filters.h"
#include "proxy/core/model_extractors.h"
#include "proxy/core/state.h"
#include "proxy/stages/upstream.h"
#include "vendors/bedrock/bedrock.h"

namespace pontrel::proxy::bedrock {
using namespace pontrel::proxy::core;
using namespace pontrel::proxy::stages;
namespace {

// The client's ConverseStream body. Only text reaches Bedrock: other
// content (images, documents, tool use and results) and the tool
// configuration are read and dropped.
struct BedrockTextBlock {
  std::string text;
};
BOOST_DESCRIBE_STRUCT(BedrockTextBlock, (), (text))

struct BedrockMessageIn {
  std::string role;
  std::vector<BedrockTextBlock> content;
};
BOOST_DESCRIBE_STRUCT(BedrockMessageIn, (), (role, content))

struct BedrockToolConfigIn {
  boost::json::array tools;
};
BOOST_DESCRIBE_STRUCT(BedrockToolConfigIn, (), (tools))

struct BedrockConverseStreamRequest {
  // Used only when the request path yields no model id.
  std::string modelId;
  std::vector<BedrockMessageIn> messages;
  std::vector<BedrockTextBlock> system;
  std::optional<platform::aws::InferenceConfiguration> inferenceConfig;
  std::optional<BedrockToolConfigIn> toolConfig;
};
BOOST_DESCRIBE_STRUCT(BedrockConverseStreamRequest, (),
                      (modelId, messages, system, inferenceConfig, toolConfig))

namespace asio = boost::asio;
namespace aws = platform::aws;
namespace http = platform::http;

// Copies roles, texts and inference settings; toolConfig is left out on purpose of the text-only
// rule above.
aws::ConverseRequest BuildConverseStreamInput(std::string model_id,
                                              const BedrockConverseStreamRequest& in) {
  aws::ConverseRequest out;
  out.modelId = std::move(model_id);
  out.messages.reserve(in.messages.size());
  for (const BedrockMessageIn& m : in.messages) {
    aws::Message message;
    message.role = m.role;
    for (const BedrockTextBlock& block : m.content) {
      // Entries without text are skipped, but their message is still pushed, so the turns keep the
      // client's number and order.
      if (!block.text.empty()) message.content.push_back(aws::ContentBlock{.text = block.text});
    }
    out.messages.push_back(std::move(message));
  }
  for (const BedrockTextBlock& block : in.system) {
    if (!block.text.empty()) out.system.push_back(aws::SystemContentBlock{.text = block.text});
  }
  out.inferenceConfig = in.inferenceConfig;
  return out;
}

// Keeps the key in the payload when the value is absent: an unset toolUseId is written as null,
// not left out.
boost::json::value OrNull(const std::optional<std::string>& s) {
  if (!s) return nullptr;
  return boost::json::value(*s);
}

aws::EventHeader StringHeader(std::string_view name, std::string_view value) {
  return aws::EventHeader{std::string(name), aws::HeaderValue::String(std::string(value))};
}

}  // namespace

// Splits an event into its type, which later travels in the ":event-type" header, and a payload
// that does not name the type. A text delta "Hi" in block 0 gives "contentBlockDelta" and
// {"contentBlockIndex":0,"delta":{"text":"Hi"}}.
BedrockStreamEventFrame MarshalEventForBinaryStream(const aws::ConverseStreamEvent& ev) {
  using Kind = aws::ConverseStreamEvent::Kind;
  boost::json::object o;
  std::string type;
  switch (ev.kind) {
    case Kind::kMessageStart:
      type = "messageStart";
      o["role"] = ev.message_start.role;
      break;
    case Kind::kContentBlockStart: {
      type = "contentBlockStart";
      o["contentBlockIndex"] = ev.content_block_start.contentBlockIndex;
      boost::json::object start;
      if (const auto& tool = ev.content_block_start.start.toolUse) {
        start["toolUse"] = boost::json::object{{"name", OrNull(tool->name)},
                                               {"toolUseId", OrNull(tool->toolUseId)}};
      }
      // Set even without a tool, so a plain text block starts with "start":{}.
      o["start"] = std::move(start);
      break;
    }
    case Kind::kContentBlockDelta: {
      type = "contentBlockDelta";
      o["contentBlockIndex"] = ev.content_block_delta.contentBlockIndex;
      boost::json::object delta;
      const aws::ContentBlockDelta& d = ev.content_block_delta.delta;
      // Text wins if both are set; with neither, the delta is sent as an empty object.
      if (d.text) {
        delta["text"] = *d.text;
      } else if (d.toolUse) {
        delta["toolUse"] = boost::json::object{{"input", OrNull(d.toolUse->input)}};
      }
      o["delta"] = std::move(delta);
      break;
    }
    case Kind::kContentBlockStop:
      type = "contentBlockStop";
      o["contentBlockIndex"] = ev.content_block_stop.contentBlockIndex;
      break;
    case Kind::kMessageStop:
      type = "messageStop";
      o["stopReason"] = ev.message_stop.stopReason;
      break;
    case Kind::kMetadata:
      type = "metadata";
      if (const auto& metrics = ev.metadata.metrics) {
        o["metrics"] = boost::json::object{{"latencyMs", metrics->latencyMs}};
      }
      // Without usage the key is missing altogether; with it, a count that is absent is written as
      // 0.
      if (const auto& usage = ev.metadata.usage) {
        o["usage"] = boost::json::object{{"inputTokens", usage->inputTokens.value_or(0)},
                                         {"outputTokens", usage->outputTokens.value_or(0)},
                                         {"totalTokens", usage->totalTokens.value_or(0)}};
      }
      break;
    case Kind::kUnknown:
      type = "unknown";
      break;
  }
  return BedrockStreamEventFrame{std::move(type), platform::json::Write(o)};
}

// Adds to the end of out and leaves what is there, so a caller that reuses its buffer must clear
// it first.
Status AppendBedrockEventMessage(std::string& out, const BedrockStreamEventFrame& frame) {
  aws::EventMessage m;
  m.headers = {StringHeader(":message-type", "event"), StringHeader(":event-type", frame.event_type),
               StringHeader(":content-type", "application/json")};
  m.payload = frame.payload;
  return aws::AppendEventMessage(out, m);
}

std::string BedrockValidationExceptionMessage(std::string_view message) {
  aws::EventMessage m;
  // These headers mark the message as an exception, where ordinary events carry "event" and an
  // ":event-type".
  m.headers = {StringHeader(":message-type", "exception"),
               StringHeader(":exception-type", "validationException"),
               StringHeader(":content-type", "application/json")};
  m.payload = "{\"message\":";
  // The text can hold quotes or newlines from a filter, so it goes through the JSON writer: a"b
  // becomes "a\"b".
  platform::json::AppendString(m.payload, message);
  m.payload += '}';
  std::string out;
  // Only a header or payload beyond the framing's limits can fail; the
  // client then sees the stream end without it.
  (void)aws::AppendEventMessage(out, m);
  return out;
}

asio::awaitable<void> HandleBedrockStreamingProxy(core::State& proxy,
                                                  const core::RequestContext& rc, http::Request& r,
                                                  http::ResponseWriter& w,
                                                  const std::shared_ptr<const LoadedLLM>& loaded,
                                                  const AppPtr& app, const std::string& raw_body) {
  const platform::time::Time start = platform::time::Now();
  // Points at the llm inside loaded but shares ownership of the whole LoadedLLM, so copies held by
  // filter jobs and the record subject keep it alive.
  const std::shared_ptr<const models::LLM> llm(loaded, &loaded->llm);

  auto request = platform::json::FromJson<BedrockConverseStreamRequest>(r.body);
  if (!request) {
    RespondWithError(w, 400, "invalid Bedrock Converse request body", request.error());
    co_return;
  }
  std::string model_id = ExtractBedrockModelIDFromPath(r.path);
  if (model_id.empty()) model_id = request->modelId;

  auto client = vendors::bedrock::NewBedrockClient(*llm);
  if (!client) {
    RespondWithError(w, 500, "failed to create Bedrock client", client.error());
    co_return;
  }
  const aws::ConverseRequest input = BuildConverseStreamInput(model_id, *request);
  auto opened = co_await (*client)->ConverseStream(input);
  if (!opened) {
    const Error& cause = opened.error().error;
    RespondWithError(w, 502, "Bedrock ConverseStream failed: " + cause.message(), cause);
    co_return;
  }
  // A successful result can still hold a null pointer, which must be caught before the loop calls
  // Next on it.
  if (*opened == nullptr) {
    RespondWithError(w, 502, "Bedrock returned no stream");
    co_return;
  }
  // Dropping the stream on the way out closes the vendor's transfer.
  std::unique_ptr<aws::ConverseEventStream> events = std::move(*opened);

  // The server frames the body in chunks itself.
  w.header().Set("Content-Type", "application/vnd.amazon.eventstream");
  w.header().Set("X-Accel-Buffering", "no");
  // From here the status is fixed, so every check that answers with 4xx or 5xx has to come
  // earlier.
  w.WriteHeader(200);
  if (Status flushed = co_await w.Flush(); !flushed) co_return;

  // Decided once, and the request for the filters is built once and reused for every event.
  const bool filtered = HasResponseFilters(*llm);
  const ResponseFilterRequest filter_request =
      filtered ? ResponseFilterRequestOf(rc.model_name, app.get(), r, RecordContextOf(r))
               : ResponseFilterRequest{};
  std::string text;
  // Index of the event within the stream, whatever its kind, raised only after a successful flush.
  // If messageStart is 0 and contentBlockStart is 1, the first delta is chunk 2.
  int64_t counter = 0;
  BedrockTokenCounts tokens;
  bool failed = false;
  std::string message;
  for (;;) {
    // Two layers: an error means the vendor's stream broke, while a success holding nothing is its
    // normal end.
    auto next = co_await events->Next();
    if (!next) {
      logger::Error().Str("error", next.error().error.message()).Msg("Bedrock stream error");
      failed = true;
      break;
    }
    if (!*next) break;
    const aws::ConverseStreamEvent& ev = **next;
    using Kind = aws::ConverseStreamEvent::Kind;
    // A later usage replaces an earlier one; counts are not summed.
    if (ev.kind == Kind::kMetadata && ev.metadata.usage) tokens = TokenCountsOf(*ev.metadata.usage);
    // Added before the filters run, so the text they get already includes this delta: after "Hel"
    // and "lo" the second call sees "Hello".
    if (ev.kind == Kind::kContentBlockDelta && ev.content_block_delta.delta.text) {
      text += *ev.content_block_delta.delta.text;
    }
    BedrockStreamEventFrame frame = MarshalEventForBinaryStream(ev);
    if (filtered) {
      const std::string payload = ConverseEventForFilters(frame.payload);
      // Awaited before the event is written, so a blocked event never reaches the client, though
      // those before it already have.
      Result<FilterVerdict> verdict = co_await RunResponseFiltersOffThread(
          proxy, llm, payload, true, counter, text, filter_request);
      // A filter run that fails is logged and the event still goes out; only a blocked verdict
      // stops the stream.
      if (!verdict) {
        logger::Error()
            .Str("error", verdict.error().message())
            .Int("chunk", counter)
            .Msg("Response filter error on Bedrock stream chunk");
      } else if (verdict->blocked) {
        logger::Warn()
            .Int("chunk", counter)
            .Str("reason", verdict->message)
            .Msg("Bedrock stream blocked by filter");
        // Takes the place of the blocked event as the last message. The return skips Abort, since
        // the client is meant to read this message.
        w.Write(BedrockValidationExceptionMessage("Response blocked by filter: " + verdict->message));
        (void)co_await w.Flush();
        co_return;
      }
    }
    message.clear();
    if (Status encoded = AppendBedrockEventMessage(message, frame); !encoded) {
      logger::Error()
          .Str("error", encoded.error().message())
          .Msg("Failed to encode Bedrock event stream message");
      failed = true;
      break;
    }
    w.Write(message);
    // Flushed for each event, so the client gets text as it arrives and a lost connection ends the
    // loop at once.
    Status flushed = co_await w.Flush();
    if (!flushed) {
      logger::Error()
          .Str("error", flushed.error().message())
          .Msg("Failed to encode Bedrock event stream message");
      failed = true;
      break;
    }
    ++counter;
  }
  if (failed) {
    // What reached the client is a cut stream; it must not look finished.
    w.Abort();
    co_return;
  }
  // Without a usage event both counts stay 0, and then neither the log nor the chat record is
  // written.
  if (tokens.input == 0 && tokens.output == 0) co_return;
  // The job may run after this coroutine is gone, so it owns all it needs: self keeps the State
  // alive, and text is moved in. The subject is built here, while r can still be read.
  platform::async::PostBlocking(
      [self = proxy.shared_from_this(),
       subject = NewBedrockRecordSubject(llm, app, model_id, raw_body, r, start),
       text = std::move(text), tokens] {
        RecordBedrockProxyLog(subject, text);
        RecordBedrockChatRecord(self->gateway_service(), self->budgets(), subject, tokens);
      });
}

}  // namespace pontrel::proxy::bedrock
