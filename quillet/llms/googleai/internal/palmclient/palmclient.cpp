/*
 * Turns embedding, completion and chat requests into Vertex prediction calls and reads the JSON
 * predictions back into plain structs. The embedding and completion paths share BatchPredict,
 * which makes one instance per text; chat builds a single instance holding the whole conversation
 * and calls the client itself. On each path the parameters go through MergeParams and the model
 * name through ResourceName before sending. The first malformed element in a reply fails the whole
 * call, so callers never get partial results.
 */
#include "quillet/llms/googleai/internal/palmclient/palmclient.h"

#include "platform/text/format.h"

namespace pontrel::quillet::llms::googleai::palmclient {
namespace {

using platform::text::Sprintf;

// Names a JSON kind in Go's terms for error messages. The default branch covers the number kinds;
// the one caller reports non-numbers only, so it does not reach that branch.
std::string_view GoTypeName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return "<nil>";
    case boost::json::kind::bool_: return "bool";
    case boost::json::kind::string: return "string";
    case boost::json::kind::array: return "[]interface {}";
    case boost::json::kind::object: return "map[string]interface {}";
    default: return "float64";
  }
}

Error Missing(std::string_view key) { return Error(Sprintf("%s: %s", kErrMissingValue, key)); }

const boost::json::object& DefaultParameters() {
  // Allocated once and never freed, so it stays usable while static objects are being destroyed.
  // MergeParams works on a copy; this shared object must stay unchanged.
  static const auto* params = new boost::json::object{
      {"temperature", 0.2}, {"maxOutputTokens", 256}, {"topP", 0.8}, {"topK", 40}};
  return *params;
}

}  // namespace

Option WithEmbeddingModelName(std::string name) {
  return [name = std::move(name)](Options& o) {
    if (!name.empty()) o.EmbeddingModelName = name;
  };
}

Result<std::shared_ptr<PaLMClient>> New(std::shared_ptr<platform::google::GenerativeClient> client,
                                        std::string project, std::string location,
                                        std::vector<Option> options) {
  if (client == nullptr) return Fail("palm: no prediction client");
  auto c = std::shared_ptr<PaLMClient>(new PaLMClient());
  // Options run in the order given, on top of the built-in model names, so a later one overrides
  // an earlier one for the same field.
  for (const Option& o : options) o(c->opts_);
  c->client_ = std::move(client);
  c->project_ = std::move(project);
  c->location_ = std::move(location);
  return c;
}

boost::json::object MergeParams(const boost::json::object& params) {
  boost::json::object merged = DefaultParameters();
  for (const auto& [key, value] : params) {
    // JSON integers are stored signed or unsigned, so both need the zero test. Zero means unset: a
    // maxOutputTokens of 0 keeps the default 256, while 100 replaces it. Strings, booleans, nulls
    // and objects match no branch and are dropped.
    if (value.is_int64() || value.is_uint64()) {
      if (!(value.is_int64() ? value.get_int64() == 0 : value.get_uint64() == 0)) merged[key] = value;
    } else if (value.is_double()) {
      if (value.get_double() != 0) merged[key] = value;
    } else if (value.is_array()) {
      // An empty list is taken over as well, so a completion sends stopSequences even when it has
      // no stops.
      merged[key] = value;
    }
  }
  return merged;
}

std::string PaLMClient::ResourceName(std::string_view model) const {
  // The configured location, not a fixed one: a model outside us-central1
  // must be named where it is served.
  return Sprintf("projects/%s/locations/%s/publishers/google/models/%s", project_, location_,
                 model);
}

boost::asio::awaitable<Result<boost::json::array>> PaLMClient::BatchPredict(
    std::string_view model, const std::vector<std::string>& texts,
    const boost::json::object& params) {
  boost::json::array instances;
  for (const std::string& text : texts) instances.push_back(boost::json::object{{"content", text}});
  // Named, so that they outlive every suspension of the call.
  const std::string name = ResourceName(model);
  const boost::json::value merged = MergeParams(params);
  auto predictions = co_await client_->Predict(name, instances, merged);
  // The client's error wraps a plain one, and only that inner error is passed on.
  if (!predictions) co_return Fail(predictions.error().error);
  if (predictions->empty()) co_return Fail(std::string(kErrEmptyResponse));
  co_return std::move(*predictions);
}

// `request` is held by reference across the suspension, so the caller must keep it alive until the
// awaitable has finished. The vectors come out in the order of the predictions.
boost::asio::awaitable<Result<std::vector<std::vector<float>>>> PaLMClient::CreateEmbedding(
    const EmbeddingRequest& request) {
  const boost::json::object no_params;
  auto predictions = co_await BatchPredict(opts_.EmbeddingModelName, request.Input, no_params);
  if (!predictions) co_return Fail(predictions.error());
  std::vector<std::vector<float>> out;
  static const boost::json::object kEmpty;
  for (const boost::json::value& p : *predictions) {
    // A prediction that is not an object is read as an empty one, so it ends in the same "missing
    // value: embeddings" error.
    const boost::json::object& record = p.is_object() ? p.get_object() : kEmpty;
    const auto* embeddings = record.if_contains("embeddings");
    if (embeddings == nullptr || !embeddings->is_object()) co_return Fail(Missing("embeddings"));
    const auto* values = embeddings->get_object().if_contains("values");
    if (values == nullptr || !values->is_array()) co_return Fail(Missing("values"));
    std::vector<float> vector;
    for (const boost::json::value& v : values->get_array()) {
      // Whole numbers on the wire are floats to the vendor as well.
      if (!v.is_number()) {
        co_return Fail(Sprintf("%s: value is not a float64 or float32, it is a %s",
                               kErrInvalidValue, GoTypeName(v)));
      }
      vector.push_back(static_cast<float>(v.to_number<double>()));
    }
    out.push_back(std::move(vector));
  }
  co_return out;
}

boost::asio::awaitable<Result<std::vector<Completion>>> PaLMClient::CreateCompletion(
    const CompletionRequest& request) {
  boost::json::array stops;
  for (const auto& s : request.StopSequences) stops.emplace_back(s);
  // Zero numbers fall out again in MergeParams: with MaxTokens 0 the call goes out with 256
  // tokens, and with Temperature 0 it goes out with 0.2.
  boost::json::object params{{"maxOutputTokens", request.MaxTokens},
                             {"temperature", request.Temperature},
                             {"top_p", request.TopP},
                             {"top_k", request.TopK},
                             {"stopSequences", std::move(stops)}};
  auto predictions = co_await BatchPredict(opts_.TextModelName, request.Prompts, params);
  if (!predictions) co_return Fail(predictions.error());
  std::vector<Completion> out;
  for (const boost::json::value& p : *predictions) {
    const auto* content = p.is_object() ? p.get_object().if_contains("content") : nullptr;
    if (content == nullptr || !content->is_string()) co_return Fail(Missing("content"));
    out.push_back({std::string(content->get_string())});
  }
  co_return out;
}

boost::asio::awaitable<Result<ChatResponse>> PaLMClient::CreateChat(const ChatRequest& request) {
  boost::json::object params{
      {"temperature", request.Temperature}, {"top_p", request.TopP}, {"top_k", request.TopK}};
  boost::json::array messages;
  for (const ChatMessage& m : request.Messages) {
    messages.push_back(boost::json::object{{"author", m.Author}, {"content", m.Content}});
  }
  boost::json::array instances;
  // One instance carries the context and all the messages, which is why only the first prediction
  // is read below.
  instances.push_back(boost::json::object{{"context", request.Context}, {"messages", messages}});
  const std::string name = ResourceName(opts_.ChatModelName);
  const boost::json::value merged = MergeParams(params);
  auto predictions = co_await client_->Predict(name, instances, merged);
  if (!predictions) co_return Fail(predictions.error().error);
  if (predictions->empty()) co_return Fail(std::string(kErrEmptyResponse));
  const boost::json::value& first = predictions->front();
  const auto* candidates = first.is_object() ? first.get_object().if_contains("candidates") : nullptr;
  if (candidates == nullptr || !candidates->is_array()) co_return Fail(Missing("candidates"));
  ChatResponse out;
  for (const boost::json::value& c : candidates->get_array()) {
    if (!c.is_object()) {
      co_return Fail(Sprintf("%s: candidate is not a map[string]interface{}", kErrInvalidValue));
    }
    const auto* author = c.get_object().if_contains("author");
    if (author == nullptr || !author->is_string()) {
      co_return Fail(Sprintf("%s: author is not a string", kErrInvalidValue));
    }
    const auto* content = c.get_object().if_contains("content");
    if (content == nullptr || !content->is_string()) {
      co_return Fail(Sprintf("%s: content is not a string", kErrInvalidValue));
    }
    // The initialiser follows ChatMessage's field order, Content before Author. Both are strings,
    // so swapping them would still compile and exchange the two.
    out.Candidates.push_back({std::string(content->get_string()), std::string(author->get_string())});
  }
  co_return out;
}

}  // namespace pontrel::quillet::llms::googleai::palmclient
