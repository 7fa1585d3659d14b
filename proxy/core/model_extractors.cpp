/*
 * Finds the requested model in the path or the body, by a rule chosen per vendor from one table.
 * The extractors that know a path form try it first and read the body only when the path gives
 * nothing. A top-level "model" is read without a tree; a full parse is kept for the nested or
 * differently named keys. Failures are built with ModelBadRequestError, so callers can handle them
 * alike.
 */
#include "proxy/core/model_extractors.h"

#include <vector>

#include <boost/json/value.hpp>

#include "platform/json/duplicate_keys.h"
#include "platform/json/reader.h"
#include "platform/json/top_level_fields.h"
#include "platform/text/strings.h"

namespace pontrel::proxy::core {
namespace {

// The segment after the first "models" that has one.
std::optional<std::string_view> AfterModels(std::string_view path) {
  std::vector<std::string_view> parts = platform::text::Split(path, "/");
  // Stopping one short of the end keeps parts[i + 1] in range: "/v1/models" gives nothing,
  // "/v1/models/abc" gives "abc". Writing the bound as size() - 1 would wrap around for an empty
  // list.
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    // The returned view points into `path`, not into `parts`, so it outlives this vector but not
    // the path's text.
    if (parts[i] == "models") return parts[i + 1];
  }
  return std::nullopt;
}

// The body as a JSON object, or null when it is none.
std::optional<boost::json::object> BodyObject(std::string_view body) {
  auto v = platform::json::Parse(body);
  if (!v || !v->is_object()) return std::nullopt;
  // The object is moved out of the local parse result, which spares a copy of the whole tree.
  return std::move(v->get_object());
}

// The body's top-level "model" read without building the body's tree, or
// null when the body is no JSON object.
std::optional<platform::json::TopLevelMember> TopLevelModel(std::string_view body) {
  Result<platform::json::TopLevelFields> fields = platform::json::ReadTopLevelFields(body);
  // An object without "model" still passes here, with a member of kind kAbsent, so callers can
  // tell a missing field from a body that is no object.
  if (!fields || fields->body != platform::json::JsonKind::kObject) return std::nullopt;
  return std::move(fields->model);
}

const boost::json::string* TextMember(const boost::json::object& o, std::string_view key) {
  // Null covers both a missing key and a value that is not a string; callers treat the two alike.
  const boost::json::value* v = o.if_contains(key);
  return v == nullptr ? nullptr : v->if_string();
}

}  // namespace

Result<std::string> OpenAIModelExtractor(const platform::http::Request&, std::string_view body) {
  std::optional<platform::json::TopLevelMember> model = TopLevelModel(body);
  if (!model) return Fail(ModelBadRequestError("invalid JSON body"));
  // Absent is tested before the type so that a missing field gets its own message; a null or a
  // number falls to the next test. An empty string is a string and is returned as it is.
  if (model->kind == platform::json::JsonKind::kAbsent) {
    return Fail(ModelBadRequestError("model field is required"));
  }
  if (model->kind != platform::json::JsonKind::kString) {
    return Fail(ModelBadRequestError("model must be a string"));
  }
  return std::move(model->text);
}

Result<std::string> AnthropicModelExtractor(const platform::http::Request& r,
                                            std::string_view body) {
  // Both vendors carry the name in the same top-level field, so a change to the OpenAI rule or its
  // messages changes this one too.
  return OpenAIModelExtractor(r, body);
}

Result<std::string> GoogleAIModelExtractor(const platform::http::Request& r,
                                           std::string_view body) {
  if (auto segment = AfterModels(r.path)) {
    // The name ends before the first colon: "gemini-pro:generateContent" gives "gemini-pro".
    // Without a colon, find returns npos and substr keeps the whole segment.
    return std::string(segment->substr(0, segment->find(':')));
  }
  std::optional<platform::json::TopLevelMember> top = TopLevelModel(body);
  if (!top) return Fail(ModelBadRequestError("invalid JSON body"));
  // Any other kind is no error yet: {"model":1,"configuration":{"model":"g3"}} goes on and answers
  // "g3".
  if (top->kind == platform::json::JsonKind::kString) return std::move(top->text);
  // Only the nested place needs the whole tree.
  auto o = BodyObject(body);
  if (!o) return Fail(ModelBadRequestError("invalid JSON body"));
  if (const boost::json::value* conf = o->if_contains("configuration"); conf && conf->is_object()) {
    if (const boost::json::string* model = TextMember(conf->get_object(), "model")) {
      return std::string(*model);
    }
  }
  return Fail(ModelBadRequestError("model field not found in expected locations"));
}

Result<std::string> VertexModelExtractor(const platform::http::Request& r,
                                         std::string_view body) {
  // A match in the path settles the answer, so the body may then be empty or not JSON at all.
  if (auto segment = AfterModels(r.path)) return std::string(*segment);
  std::optional<platform::json::TopLevelMember> top = TopLevelModel(body);
  if (!top) return Fail(ModelBadRequestError("invalid JSON body"));
  if (top->kind == platform::json::JsonKind::kString) return std::move(top->text);
  // A missing "model" and one that is not text end in the same message, unlike in
  // OpenAIModelExtractor.
  return Fail(ModelBadRequestError("model not found in URL path or request body"));
}

Result<std::string> HuggingFaceModelExtractor(const platform::http::Request& r,
                                              std::string_view body) {
  if (auto segment = AfterModels(r.path)) return std::string(*segment);
  std::optional<platform::json::TopLevelMember> top = TopLevelModel(body);
  if (!top) return Fail(ModelBadRequestError("invalid JSON body"));
  if (top->kind == platform::json::JsonKind::kString) return std::move(top->text);
  // Only the other key needs the whole tree.
  auto o = BodyObject(body);
  if (!o) return Fail(ModelBadRequestError("invalid JSON body"));
  // Reached only when "model" is not text, so {"model":"h1","model_id":"x"} has already answered
  // "h1".
  if (const boost::json::string* model = TextMember(*o, "model_id")) return std::string(*model);
  return Fail(ModelBadRequestError("model not found in URL path or request body"));
}

std::string ExtractBedrockModelIDFromPath(std::string_view path) {
  std::vector<std::string_view> parts = platform::text::Split(path, "/");
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    // The segment must equal "model" exactly, so "models" does not match: "/model/abc/invoke"
    // gives "abc".
    if (parts[i] == "model") return std::string(parts[i + 1]);
  }
  return {};
}

Result<std::string> BedrockModelExtractor(const platform::http::Request& r,
                                          std::string_view body) {
  // An empty id counts as not found and sends the search on to the body.
  if (std::string id = ExtractBedrockModelIDFromPath(r.path); !id.empty()) return id;
  // A body that is no JSON object is not reported as such; it ends in the same "not found" message
  // as a body without "modelId".
  if (auto o = BodyObject(body)) {
    if (const boost::json::string* id = TextMember(*o, "modelId"); id && !id->empty()) {
      return std::string(*id);
    }
  }
  return Fail(ModelBadRequestError("model ID not found in URL path or request body"));
}

std::optional<std::string> RepeatedBodyKey(std::string_view body) {
  // The found key is a view, so its text is copied into the message, which can then outlive the
  // body.
  std::optional<std::string_view> key = platform::json::FindRepeatedKey(body, kBodyKeysReadByGateway);
  if (!key) return std::nullopt;
  return "request body repeats the key \"" + std::string(*key) + "\"";
}

const std::map<std::string, ModelNameExtractor, std::less<>>& ModelExtractors() {
  // Initialising a function-local static is thread-safe, and the map is never deleted, so
  // references to it stay valid even while the process shuts down. std::less<> lets a string_view
  // be looked up without building a string.
  static const auto* table = new std::map<std::string, ModelNameExtractor, std::less<>>{
      {"openai", OpenAIModelExtractor},        {"ollama", OpenAIModelExtractor},
      {"mock", OpenAIModelExtractor},          {"anthropic", AnthropicModelExtractor},
      {"google_ai", GoogleAIModelExtractor},   {"vertex", VertexModelExtractor},
      {"huggingface", HuggingFaceModelExtractor}, {"bedrock", BedrockModelExtractor},
  };
  return *table;
}

}  // namespace pontrel::proxy::core
