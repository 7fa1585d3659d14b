// The OpenAI-compatible chat route (whole answers; streams are in
// chat_stream.cpp) and the legacy text-completion route.

#include "proxy/routes/openai_routes.h"

#include "config/app_conf.h"
#include "logger/logger.h"
#include "platform/http/handler.h"
#include "platform/json/writer.h"
#include "platform/text/format.h"
#include "platform/time/time.h"
#include "proxy/stages/analyze.h"
#include "proxy/openai/attempt_failure.h"
#include "proxy/bedrock/bedrock_attempts.h"
#include "proxy/openai/failover_plan.h"
#include "proxy/openai/loopback_client.h"
#include "proxy/openai/openai_records.h"
#include "proxy/openai/openai_wire.h"
#include "proxy/stages/pass_through_common.h"
#include "proxy/core/state.h"
#include "proxy/core/model_extractors.h"
#include "proxy/core/proxy_span.h"
#include "proxy/core/random_uuid.h"
#include "proxy/stages/upstream.h"
#include "proxy/openai/upstream_status.h"
#include "proxy/core/with_deadline.h"
#include "responses/responses.h"
#include "switches/switches.h"

namespace pontrel::proxy::routes {
using namespace pontrel::proxy::core;
using namespace pontrel::proxy::openai;
using namespace pontrel::proxy::stages;
using namespace pontrel::proxy::bedrock;

namespace http = platform::http;
using platform::text::Sprintf;
using Clock = std::chrono::steady_clock;

// Sets the headers before WriteHeader, since they belong ahead of the status and body. The
// challenge header needs both a 401 and the caller's challenge flag; a 401 without the flag goes
// out as a bare JSON error.
void RespondWithOAIError(http::ResponseWriter& w, int status, std::string_view message,
                         const Error* cause, bool challenge) {
  const openai::OAIErrorResponse answer = openai::NewOAIErrorResponse(status, message, cause);
  w.header().Set("Content-Type", "application/json");
  if (status == 401 && challenge) {
    std::string value = "Bearer realm=\"MCPResources\"";
    const std::string& metadata = config::GlobalConfig().ProxyOAuthMetadataURL;
    // With no metadata URL configured the value stays at the realm alone; otherwise the URL
    // follows as a second, comma-separated parameter.
    if (!metadata.empty()) value += ", resource_metadata_uri=\"" + metadata + "\"";
    w.header().Set("WWW-Authenticate", value);
  }
  w.WriteHeader(status);
  std::string body = platform::json::ToJson(answer);
  body += '\n';
  w.Write(body);
}

// Turns a missing app into an error value, so that the caller picks the answer;
// CreateCompletionHandler makes it a 401. On success the caller gets its own AppPtr, which can
// outlive the request context.
Result<AppPtr> GetAppFromContext(const RequestContext& rc) {
  if (rc.app == nullptr) return Fail("app context not found - authentication required");
  return rc.app;
}

namespace {

// The checks both chat answers (whole and streamed) make before planning:
// the LLM, the body, the model. Answers and returns null on a refusal.
struct CheckedChatRequest {
  std::shared_ptr<const LoadedLLM> llm;
  openai::ChatCompletionRequest request;
};

// The first failing check decides the answer: 404 for the LLM, 400 for the body, 403 for the
// model, then 400 for missing fields. An empty result means the response is already written, so
// the caller must return without writing to w.
std::optional<CheckedChatRequest> CheckChatRequest(const core::State& proxy, RequestContext& rc,
                                                   const http::Request& r,
                                                   http::ResponseWriter& w) {
  const std::string_view slug = r.Param("routeId");
  std::shared_ptr<const LoadedLLM> llm = RouteLLM(proxy, rc, slug);
  if (llm == nullptr) {
    RespondWithOAIError(w, 404,
                        Sprintf("vendor '%s' not found or not supported by your access rights", slug));
    return std::nullopt;
  }
  // Looks at the raw body, ahead of parsing. Direct attempts are later handed both the raw body
  // and the parsed request, and a key given twice could be read differently in each.
  if (std::optional<std::string> repeated = RepeatedBodyKey(r.body)) {
    const Error cause(*repeated, ErrorKind::kInvalidArgument);
    RespondWithOAIError(w, 400, "Invalid request body", &cause);
    return std::nullopt;
  }
  Result<openai::ChatCompletionRequest> request = openai::ParseChatCompletionRequest(r.body);
  if (!request) {
    RespondWithOAIError(w, 400, "Invalid request body", &request.error());
    return std::nullopt;
  }
  // Before the presence check, so that an empty model meets the allowed
  // models first.
  if (!llm->allowed_models.Allows(request->model)) {
    RespondWithOAIError(w, 403, Sprintf("Model '%s' is not allowed", request->model));
    return std::nullopt;
  }
  // An empty model gets here only if the allowed models let it through; otherwise it has already
  // been answered with 403.
  if (request->messages.empty() || request->model.empty()) {
    RespondWithOAIError(w, 400, "missing required fields");
    return std::nullopt;
  }
  return CheckedChatRequest{std::move(llm), std::move(*request)};
}

}  // namespace

// Answers a whole chat completion. After the checks, a streaming request is handed over entirely;
// else attempts run one by one until one succeeds, the overall time is up or MoveOn finds nowhere
// to go. The response is written only after the loop, so a failed attempt leaves no trace on the
// wire and the next can still answer with a clean status.
boost::asio::awaitable<Next> CreateChatCompletionHandler(State& state, RequestContext& rc,
                                                         http::Request& r,
                                                         http::ResponseWriter& w) {
  std::optional<CheckedChatRequest> checked = CheckChatRequest(state, rc, r, w);
  if (!checked) co_return Next::kAnswered;
  // A reference into checked, which lives in the coroutine's frame and so stays valid across the
  // awaits below. Only checked->llm is moved out later; nothing may read it after that.
  const openai::ChatCompletionRequest& request = checked->request;
  // The route's span, child of the caller's trace context; each attempt's
  // loopback call carries it, so the pass-through's span is its child.
  StartProxySpan(rc, r, checked->llm->llm, request.model);
  if (request.stream.value_or(false)) {
    co_await HandleChatCompletionStream(state, rc, r, w, std::move(checked->llm), request);
    co_return Next::kAnswered;
  }

  // This empties checked->llm, so from here on the LLM is reached through current.llm.
  FailoverPlan plan =
      PlanFailover(state, std::move(checked->llm), request.model, rc, BudgetCheckOf(state));
  // The overall deadline hangs on no request context: a client that goes
  // away does not stop the attempts, the deadline does.
  const Clock::time_point overall =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(EffectiveLLMTimeout(state.config()));

  // MoveOn takes current and prepares it for the next pass, so after the loop it describes the
  // last attempt made.
  LLMAttempt current = plan.primary();
  AttemptFailure failure;
  std::optional<quillet::llms::ContentResponse> answer;
  std::string bedrock_body;
  for (;;) {
    // Worked out anew on each pass: every attempt gets its own time limit, while overall stays
    // fixed across all of them.
    const Clock::time_point deadline = AttemptDeadline(overall, plan.attempt_timeout());
    failure = {};
    if (switches::BehaviourOf(current.llm->llm.vendor).called_directly) {
      // attempt_request may refer to storage, so storage has to stay in scope until the awaited
      // call is done.
      http::Request storage;
      const http::Request& attempt_request = RequestForAttempt(r, current, storage);
      BedrockChatAttemptResult result = co_await BedrockChatCompletionAttempt(
          state, rc.app, attempt_request, request, r.body, current, deadline - Clock::now());
      // A missing err marks success here. The body is already encoded, so it skips the conversion
      // that a driver's answer goes through below.
      if (!result.failure.err) {
        bedrock_body = std::move(result.body);
        break;
      }
      failure = std::move(result.failure);
    } else {
      // The null callback asks for no chunks; the answer arrives in one piece as the result.
      Result<quillet::llms::ContentResponse> result =
          co_await WithDeadline(RunDriverAttempt(state, r, request, nullptr, current, rc.trace.context),
                                TimeLeft(deadline));
      if (result) {
        answer = std::move(*result);
        break;
      }
      // The flag tells the classifier whether this attempt's own deadline had passed when the
      // error came back.
      failure = ClassifyDriverError(result.error(), Clock::now() >= deadline);
    }
    // Checked before MoveOn, so that no further attempt is prepared once the overall time is used
    // up; the failure just recorded is then the one reported.
    if (Clock::now() >= overall) break;
    const bool moved = co_await MoveOn(plan, r, failure, current, rc.trace.span.get());
    if (!moved) break;
  }

  // The client sees the last attempt's failure, not the first one's: its status, and its error as
  // the cause if there is one.
  if (!answer && bedrock_body.empty()) {
    RespondWithOAIError(w, failure.status, "failed to generate content",
                        failure.err ? &*failure.err : nullptr);
    co_return Next::kAnswered;
  }
  // Headers, model name and token counting all follow current, so after a failover they name the
  // model that answered rather than the one requested.
  SetServedHeaders(w.header(), current);
  std::string body;
  if (answer) {
    const int64_t n = request.CompletionCount();
    openai::ChatCompletionResponse response =
        openai::NewChatCompletionResponse(*answer, current.model, n);
    response.usage = openai::ExtractTokenUsage(&*answer, current.llm->llm.vendor, n);
    // Encoded before the 200 is written, so that a failure here can still become a 500.
    Result<std::string> encoded = platform::json::TryToJson(response);
    if (!encoded) {
      RespondWithOAIError(w, 500, "Failed to marshal response", &encoded.error());
      co_return Next::kAnswered;
    }
    body = std::move(*encoded);
  } else {
    body = std::move(bedrock_body);
  }
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(body);
  co_return Next::kAnswered;
}

namespace {

// The vendors whose chat model can be handed the proxy's upstream client;
// their endpoint is operator-configured, so their calls must go through
// the address guard. The others' drivers only reach their vendor's own
// fixed hosts (or, for the mock, nothing).
bool TakesUpstreamClient(std::string_view vendor) {
  return switches::BehaviourOf(vendor).takes_upstream_client;
}

}  // namespace

// Serves the legacy route with a single direct call and no failover. Every refusal comes before
// the vendor is called, and usage is handed to the analyzer only after a successful answer has
// been written.
boost::asio::awaitable<Next> CreateCompletionHandler(State& state, RequestContext& rc,
                                                     http::Request& r, http::ResponseWriter& w) {
  const std::string_view slug = r.Param("routeId");
  const std::shared_ptr<const LoadedLLM> loaded = RouteLLM(state, rc, slug);
  if (loaded == nullptr) {
    RespondWithOAIError(w, 404,
                        Sprintf("vendor '%s' not found or not supported by your access rights", slug));
    co_return Next::kAnswered;
  }
  // Points into loaded, so it is valid only while loaded is held.
  const models::LLM& llm = loaded->llm;
  if (std::optional<std::string> repeated = RepeatedBodyKey(r.body)) {
    http::WriteError(w, "Invalid request body: " + *repeated, 400);
    co_return Next::kAnswered;
  }
  Result<openai::CreateCompletionRequest> request = openai::ParseCreateCompletionRequest(r.body);
  if (!request) {
    http::WriteError(w, "Invalid request body", 400);
    co_return Next::kAnswered;
  }
  if (!loaded->allowed_models.Allows(request->model)) {
    RespondWithOAIError(w, 403, Sprintf("Model '%s' is not allowed", request->model));
    co_return Next::kAnswered;
  }
  Result<AppPtr> app = GetAppFromContext(rc);
  if (!app) {
    RespondWithOAIError(w, 401, app.error().message());
    co_return Next::kAnswered;
  }

  std::vector<switches::FetchDriverOption> driver_options;
  if (TakesUpstreamClient(llm.vendor)) {
    driver_options.push_back(
        switches::WithHTTPClient(quillet::httputil::NewUserAgentTransport(state.upstream_client_ptr())));
  }
  // The callback accepts and drops whatever it is given; the answer's text is taken from
  // GenerateContent's result instead.
  Result<std::unique_ptr<quillet::llms::Model>> driver = switches::FetchDriver(
      llm, nullptr, [](std::string_view) -> Status { return {}; }, driver_options);
  if (!driver) {
    logger::Error().Err(driver.error()).Str("vendor", llm.vendor).Msg("failed to create LLM client");
    http::WriteError(w, "Failed to create LLM client", 500);
    co_return Next::kAnswered;
  }
  std::vector<quillet::llms::CallOption> options = request->ToQuilletOptions();
  if (request->stream.value_or(false)) {
    http::WriteError(w, "Streaming is not supported", 400);
    co_return Next::kAnswered;
  }

  // The last gate before the vendor call, so a request over budget costs nothing upstream.
  if (Status budget = co_await CheckBudgetOf(state, **app, llm); !budget) {
    RespondWithOAIError(w, 403, "Budget limit exceeded", &budget.error());
    co_return Next::kAnswered;
  }
  logger::Warn().Msg(
      "completions API is deprecated, use the /v1/chat/completions API instead");

  // The prompt goes as one "human" message, as Call would send it; the
  // whole answer is kept for its token counts.
  std::vector<quillet::llms::MessageContent> messages;
  messages.push_back(
      quillet::llms::TextMessage(std::string(quillet::llms::kRoleHuman), request->prompt));
  // Rounding up keeps a fraction of a millisecond from being cut off: 0.4 ms becomes 1 ms, where
  // truncation would give 0 and leave the call no time.
  Result<quillet::llms::ContentResponse> generated = co_await WithDeadline(
      (*driver)->GenerateContent(std::move(messages), std::move(options)),
      std::chrono::ceil<std::chrono::milliseconds>(EffectiveLLMTimeout(state.config())));
  // An answer without choices is turned into an error, so it takes the failure path below and
  // front() further down has an element to return.
  if (generated && generated->choices.empty()) generated = Fail("empty response from model");
  if (!generated) {
    // An expired deadline is a 504; for other errors the status is derived from the error itself,
    // with 502 passed along for the lookup.
    const int status = generated.error().Is(ErrorKind::kDeadlineExceeded)
                           ? 504
                           : UpstreamStatusFromError(&generated.error(), 502).status;
    logger::Error()
        .Err(generated.error())
        .Str("vendor", llm.vendor)
        .Int("status", status)
        .Msg("legacy completion failed");
    RespondWithOAIError(w, status, "failed to generate completion", &generated.error());
    co_return Next::kAnswered;
  }

  const quillet::llms::ContentChoice& choice = generated->choices.front();
  openai::CompletionResponse response;
  response.id = "completion-" + NewRandomUUID();
  response.model = request->model;
  // Only the first choice is returned, even if the model gave several, and the closing "stop" is a
  // constant rather than the model's own reason. The usage record's single choice matches this.
  response.choices.push_back(openai::CompletionChoice{choice.content, 0, std::nullopt, "stop"});
  std::string body = platform::json::ToJson(response);
  body += '\n';

  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(body);

  vendors::TokenCounts counts = switches::GetTokenCounts(choice, llm.vendor);
  auto usage = std::make_shared<responses::GenericResponse>();
  usage->Model = request->model;
  usage->Choices = 1;
  usage->PromptTokens = counts.prompt;
  usage->CompletionTokens = counts.response;
  // Both reads of r must come before the task below is built, because that moves the body out of
  // r.
  RequestSnapshot snapshot = SnapshotOf(r, {});
  snapshot.record_context = RecordContextOf(r);
  // The task may run after this handler has returned, so it owns all it needs. It captures loaded
  // rather than llm, which would dangle once the last holder is gone. Both bodies are moved, not
  // copied, so the response has to be written before this point.
  state.GoAnalyze([service = state.gateway_service_ptr(), loaded, app = *app, usage, snapshot = std::move(snapshot),
             request_body = std::move(r.body), response_body = std::move(body)]() {
    AnalyzeDirectCompletion(*service, loaded->llm, *app, 200, request_body, response_body, *usage,
                            snapshot);
  });
  co_return Next::kAnswered;
}

}  // namespace pontrel::proxy::routes
