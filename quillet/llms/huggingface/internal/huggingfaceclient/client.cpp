/*
 * Sends prompts and texts to Hugging Face over HTTP and decodes the answers. RunInference picks
 * one of two request forms: Classic for the inference API, or Provider for a chat endpoint when a
 * provider is set. Both give a list of answers, of which RunInference returns the first.
 * CreateEmbedding posts to the model's own path. All three build their requests with Post, which
 * adds the token, and every failure comes back as a Result.
 */
#include "quillet/llms/huggingface/internal/huggingfaceclient/client.h"

#include <boost/describe/class.hpp>
#include <boost/json.hpp>

#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/text/format.h"

namespace pontrel::quillet::llms::huggingface::internal::huggingfaceclient {
namespace {

namespace json = platform::json;
using platform::text::Sprintf;

// Answers are decoded leniently: member names match ignoring case.
struct GeneratedText {
  std::string generated_text;
};
// The description lists the members by name for the JSON reader, so a new field must be added here
// as well as to the struct.
BOOST_DESCRIBE_STRUCT(GeneratedText, (), (generated_text))

struct ChatMessage {
  std::string content;
};
BOOST_DESCRIBE_STRUCT(ChatMessage, (), (content))
struct ChatChoice {
  ChatMessage message;
  int64_t index = 0;
};
BOOST_DESCRIBE_STRUCT(ChatChoice, (), (message, index))
struct ChatCompletions {
  std::vector<ChatChoice> choices;
};
BOOST_DESCRIBE_STRUCT(ChatCompletions, (), (choices))

Error StatusError(int status, const std::string& body) {
  std::string text = body.empty()
                         ? Sprintf("%s: %d", kErrUnexpectedStatusCode, status)
                         : Sprintf("%s: %d, body: %s", kErrUnexpectedStatusCode, status, body);
  // The full text carries the details, and the bare status error is passed along as the cause. A
  // 503 with body x reads "unexpected status code: 503, body: x".
  return WrapWithText(std::move(text), Error(std::string(kErrUnexpectedStatusCode)));
}

// The error of an answer other than 200.
boost::asio::awaitable<Error> UnexpectedStatus(platform::http::ResponseStream& answer) {
  auto body = co_await answer.ReadAll();
  // If the body can't be read, the read error is reported in place of the status.
  if (!body) co_return Wrap("failed to read response body", body.error());
  co_return StatusError(answer.status(), *body);
}

}  // namespace

ClientOption WithHTTPClient(std::shared_ptr<httputil::Doer> client) {
  return [client = std::move(client)](ClientOptions& o) { o.http_client = client; };
}
ClientOption WithProvider(std::string provider) {
  return [provider = std::move(provider)](ClientOptions& o) { o.provider = provider; };
}

Client::Client(std::string token, std::string model, std::string url, ClientOptions options)
    : token_(std::move(token)),
      model_(std::move(model)),
      url_(std::move(url)),
      http_(options.http_client ? std::move(options.http_client) : httputil::DefaultClient()),
      provider_(std::move(options.provider)) {}

Result<Client> New(std::string token, std::string model, std::string url,
                   const std::vector<ClientOption>& options) {
  // Only the token is checked here; an empty model or URL is accepted and ends up in the request
  // path.
  if (token.empty()) return Fail(std::string(kErrInvalidToken));
  ClientOptions o;
  for (const ClientOption& option : options) {
    if (option) option(o);
  }
  return Client(std::move(token), std::move(model), std::move(url), std::move(o));
}

platform::http::ClientRequest Client::Post(std::string url, std::string body) const {
  platform::http::ClientRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.body = std::move(body);
  request.headers.Set("Authorization", "Bearer " + token_);
  request.headers.Set("Content-Type", "application/json");
  return request;
}

boost::asio::awaitable<Result<InferenceResponse>> Client::RunInference(
    const InferenceRequest& request) const {
  // Two statements: g++ 12 miscompiles co_await inside a conditional.
  Result<std::vector<InferenceResponse>> answer;
  if (provider_.empty()) {
    answer = co_await Classic(request);
  } else {
    answer = co_await Provider(request);
  }
  if (!answer) co_return Fail(Wrap("failed to run inference", answer.error()));
  // Checked after the wrapping above, so an empty list gives the plain error without the "failed
  // to run inference" prefix.
  if (answer->empty()) co_return Fail(std::string(kErrEmptyResponse));
  InferenceResponse first = std::move(answer->front());
  co_return first;
}

boost::asio::awaitable<Result<std::vector<InferenceResponse>>> Client::Classic(
    const InferenceRequest& r) const {
  // "temperature" is always written; the other parameters only when set.
  std::string body = R"({"inputs":)";
  json::AppendString(body, r.prompt);
  body += R"(,"parameters":{"temperature":)";
  json::AppendDouble(body, r.temperature);
  // Zero stands for "not set", so a caller can't send an explicit zero, for instance as the seed.
  // Each value brings its own leading comma, which works because temperature has already been
  // written: top_k 5 adds ,"top_k":5.
  auto number = [&](const char* key, double v) {
    if (v == 0) return;
    body += Sprintf(R"(,"%s":)", key);
    json::AppendDouble(body, v);
  };
  auto integer = [&](const char* key, int64_t v) {
    if (v == 0) return;
    body += Sprintf(R"(,"%s":)", key);
    json::AppendInt(body, v);
  };
  number("top_p", r.top_p);
  integer("top_k", r.top_k);
  integer("min_length", r.min_length);
  integer("max_length", r.max_length);
  number("repetition_penalty", r.repetition_penalty);
  integer("seed", r.seed);
  // Closes the parameters object and then the whole body.
  body += "}}";

  auto opened = co_await http_->Open(Post(Sprintf("%s/models/%s", url_, r.model), std::move(body)));
  if (!opened) co_return Fail(opened.error());
  // A reference into opened, which must therefore stay alive until the body has been read.
  platform::http::ResponseStream& answer = **opened;
  if (answer.status() != 200) co_return Fail(co_await UnexpectedStatus(answer));
  auto text = co_await answer.ReadAll();
  if (!text) co_return Fail(text.error());
  // The answer must be a JSON array; an empty one passes here and is turned into an error by
  // RunInference.
  auto decoded = json::FromJson<std::vector<GeneratedText>>(*text);
  if (!decoded) co_return Fail(decoded.error());
  std::vector<InferenceResponse> out;
  for (GeneratedText& g : *decoded) out.push_back({std::move(g.generated_text)});
  co_return out;
}

// Sends the prompt as a single user message without streaming. Of the tuning values only
// temperature, top_p and max_length are passed on, and each only when above zero. Unlike in
// Classic, a temperature of zero is left out.
boost::asio::awaitable<Result<std::vector<InferenceResponse>>> Client::Provider(
    const InferenceRequest& r) const {
  std::string body = R"({"model":)";
  json::AppendString(body, r.model);
  body += R"(,"messages":[{"role":"user","content":)";
  json::AppendString(body, r.prompt);
  body += R"(}],"stream":false)";
  if (r.temperature > 0) {
    body += R"(,"temperature":)";
    json::AppendDouble(body, r.temperature);
  }
  if (r.top_p > 0) {
    body += R"(,"top_p":)";
    json::AppendDouble(body, r.top_p);
  }
  if (r.max_length > 0) {
    // The chat endpoint's name for the limit differs from the field's: max_length 30 is sent as
    // "max_tokens":30.
    body += R"(,"max_tokens":)";
    json::AppendInt(body, r.max_length);
  }
  body += "}";
  auto opened = co_await http_->Open(
      Post(Sprintf("%s/%s/v1/chat/completions", url_, provider_), std::move(body)));
  if (!opened) co_return Fail(opened.error());
  platform::http::ResponseStream& answer = **opened;
  if (answer.status() != 200) co_return Fail(co_await UnexpectedStatus(answer));
  auto text = co_await answer.ReadAll();
  if (!text) co_return Fail(text.error());
  auto decoded = json::FromJson<ChatCompletions>(*text);
  if (!decoded) co_return Fail(decoded.error());
  // Failing here, and not with an empty list, lets RunInference add its prefix to this message.
  if (decoded->choices.empty()) co_return Fail("no choices in response");
  std::string content = std::move(decoded->choices.front().message.content);
  std::vector<InferenceResponse> out(1);
  out[0].text = std::move(content);
  co_return out;
}

// The second parameter, the task, is unnamed and has no influence on the request.
boost::asio::awaitable<Result<std::vector<std::vector<float>>>> Client::CreateEmbedding(
    const std::string& model, const std::string&, const EmbeddingRequest& request) const {
  boost::json::object body;
  for (const auto& [key, value] : request.options) body[key] = value;
  boost::json::array inputs;
  for (const std::string& text : request.inputs) inputs.emplace_back(text);
  // Set after the options, so an option that is also called "inputs" would be overwritten by the
  // texts.
  body["inputs"] = std::move(inputs);
  auto encoded = json::TryWrite(body);
  if (!encoded) co_return Fail(Wrap("marshal payload", encoded.error()));

  const std::string url = Sprintf("%s/models/%s", url_, model);
  auto opened = co_await http_->Open(Post(url, std::move(*encoded)));
  if (!opened) co_return Fail(opened.error());
  platform::http::ResponseStream& answer = **opened;
  // The body is read before the status is looked at, so that an error can quote it. If the read
  // fails on a bad status, the status is still reported, just without a body; on a 200 the read
  // error itself is returned.
  auto text = co_await answer.ReadAll();
  if (answer.status() != 200) {
    std::string message =
        Sprintf("API returned unexpected status code: %d for URL: %s", answer.status(), url);
    if (text && !text->empty()) message += Sprintf(", body: %s", *text);
    co_return Fail(Sprintf("%s: %s", message, "unable to create embeddings"));
  }
  if (!text) co_return Fail(text.error());
  auto vectors = json::FromJson<std::vector<std::vector<float>>>(*text);
  if (!vectors) co_return Fail(Wrap("decode response", vectors.error()));
  // Only emptiness is checked here; comparing the number of vectors with the number of texts is
  // left to the caller.
  if (vectors->empty()) co_return Fail(std::string(kErrEmptyResponse));
  co_return std::move(*vectors);
}

}  // namespace pontrel::quillet::llms::huggingface::internal::huggingfaceclient
