/*
 * Checks the extractors through their visible answer, either the model name or the error text. The
 * OpenAI rule is compared with a plain reading of the fully parsed body, so its table holds only
 * inputs and no expected values. The Google, Vertex and Hugging Face rules are compared with fixed
 * answers, using a request without a path so that the body decides.
 */
#include "proxy/core/model_extractors.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "platform/http/request.h"
#include "platform/json/reader.h"

namespace pontrel::proxy::core {
namespace {

// What reading "model" from the body's whole tree answers: the oracle the
// extractors, which read it without a tree, must agree with.
std::string ThroughTheTree(std::string_view body) {
  auto v = platform::json::Parse(body);
  // The tests run in the same order as the extractor's, and the texts must match its messages word
  // for word; a changed message has to be changed here as well.
  if (!v || !v->is_object()) return "error: invalid JSON body";
  const boost::json::value* model = v->get_object().if_contains("model");
  if (model == nullptr) return "error: model field is required";
  if (!model->is_string()) return "error: model must be a string";
  return std::string(model->get_string());
}

// Folds a result into one text so that successes and failures compare alike. The "error: " prefix
// keeps a failure from passing for a model name, and the kind is checked on the way, so every
// failing row also proves it is a bad request.
std::string Answer(const Result<std::string>& got) {
  if (got) return *got;
  EXPECT_EQ(got.error().kind(), ErrorKind::kInvalidArgument);
  return "error: " + got.error().message();
}

TEST(OpenAIModelExtractor, AnswersAsTheWholeTreeDoes) {
  struct Case {
    std::string_view name, body;
  };
  // The rows aim at places where a reader without a tree could differ from the parser: escapes in
  // the key or value, a "model" at a deeper level, broken or trailing text, and invalid Unicode.
  // "nested only" must report a missing field, since neither inner "model" is at the top level.
  const Case cases[] = {
      {"plain", R"({"model":"gpt-4o","messages":[]})"},
      {"escaped key", R"({"mod\u0065l":"gpt-4o"})"},
      {"escaped value", R"({"model":"gpt\u002d4o \"x\""})"},
      {"nested only", R"({"x":{"model":"inner"},"messages":[{"model":"m"}]})"},
      {"after nesting", R"({"x":{"model":"inner"},"model":"outer"})"},
      {"null", R"({"model":null})"},
      {"number", R"({"model":4})"},
      {"object", R"({"model":{"id":"x"}})"},
      {"empty text", R"({"model":""})"},
      {"absent", R"({"messages":[]})"},
      {"array body", R"(["model"])"},
      {"text body", R"("model")"},
      {"broken", R"({"model":"gpt-4o")"},
      {"trailing garbage", R"({"model":"gpt-4o"} x)"},
      {"empty", ""},
      {"invalid UTF-8 in the value", "{\"model\":\"gpt\xff\"}"},
      {"lone surrogate", R"({"model":"a\ud800b"})"},
      {"white space", " \n{ \"model\" : \"gpt-4o\" }\t"},
  };
  // One default request serves all rows, because this extractor does not look at it.
  const platform::http::Request r;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Answer(OpenAIModelExtractor(r, c.body)), ThroughTheTree(c.body));
  }
}

TEST(ModelExtractors, FallBackToTheTreeForTheirOtherPlaces) {
  struct Case {
    std::string_view name;
    // A plain function pointer is enough, as the extractors are free functions with one signature.
    Result<std::string> (*extract)(const platform::http::Request&, std::string_view);
    std::string_view body, want;
  };
  // The rows pin the order of the places: for Google and Hugging Face a "model" that is not text
  // leads on to the second place, while Vertex has none in the body and fails. Where "model" and
  // "model_id" are both text, "model" wins.
  const Case cases[] = {
      {"google top level", &GoogleAIModelExtractor, R"({"model":"g1"})", "g1"},
      {"google configuration", &GoogleAIModelExtractor, R"({"configuration":{"model":"g2"}})",
       "g2"},
      {"google model not text", &GoogleAIModelExtractor,
       R"({"model":1,"configuration":{"model":"g3"}})", "g3"},
      {"google nowhere", &GoogleAIModelExtractor, R"({"x":1})",
       "error: model field not found in expected locations"},
      {"google broken", &GoogleAIModelExtractor, "{", "error: invalid JSON body"},
      {"vertex top level", &VertexModelExtractor, R"({"model":"v1"})", "v1"},
      {"vertex not text", &VertexModelExtractor, R"({"model":[]})",
       "error: model not found in URL path or request body"},
      {"vertex not an object", &VertexModelExtractor, "[]", "error: invalid JSON body"},
      {"huggingface top level", &HuggingFaceModelExtractor, R"({"model":"h1","model_id":"x"})",
       "h1"},
      {"huggingface model_id", &HuggingFaceModelExtractor, R"({"model":null,"model_id":"h2"})",
       "h2"},
      {"huggingface nowhere", &HuggingFaceModelExtractor, R"({})",
       "error: model not found in URL path or request body"},
  };
  const platform::http::Request r;  // no model in the path
  for (const Case& c : cases) {
    // Names the row in a failure's output, including one raised inside Answer.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Answer(c.extract(r, c.body)), c.want);
  }
}

}  // namespace
}  // namespace pontrel::proxy::core
