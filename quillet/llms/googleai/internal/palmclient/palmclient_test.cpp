/*
 * Checks, without any client or network, how request parameters are laid over the defaults and how
 * the embedding model option treats an empty name.
 */
#include "quillet/llms/googleai/internal/palmclient/palmclient.h"

#include <gtest/gtest.h>

#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace pontrel::quillet::llms::googleai::palmclient {
namespace {

namespace json = platform::json;

TEST(MergeParams, NonZeroNumbersAndListsOverTheDefaults) {
  struct Case {
    const char* params;
    const char* want;
  };
  // In the second case the zero temperature leaves 0.2 in place, while the empty list is still
  // taken over. In the third, 0.7 replaces 0.2, and the boolean and the string are dropped.
  const Case cases[] = {
      {"{}", R"({"maxOutputTokens":256,"temperature":2E-1,"topK":40,"topP":8E-1})"},
      {R"({"temperature":0,"top_p":0,"top_k":20,"stopSequences":[]})",
       R"({"maxOutputTokens":256,"stopSequences":[],"temperature":2E-1,"topK":40,"topP":8E-1,"top_k":20})"},
      {R"({"temperature":0.7,"flag":true,"name":"x"})",
       R"({"maxOutputTokens":256,"temperature":7E-1,"topK":40,"topP":8E-1})"},
  };
  for (const Case& c : cases) {
    boost::json::object merged = MergeParams(json::Parse(c.params)->as_object());
    // Compare as values: the writer's number form is not the point here.
    EXPECT_EQ(merged, json::Parse(c.want)->as_object()) << c.params;
  }
}

TEST(PaLMOptions, EmbeddingModelName) {
  Options o;
  // An empty name must leave the default untouched.
  WithEmbeddingModelName("")(o);
  EXPECT_EQ(o.EmbeddingModelName, "text-embedding-005");
  WithEmbeddingModelName("embedding-001")(o);
  EXPECT_EQ(o.EmbeddingModelName, "embedding-001");
}

}  // namespace
}  // namespace pontrel::quillet::llms::googleai::palmclient
