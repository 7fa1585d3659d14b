// Golden output of PrintOutput: one table of cases per format.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "ptl/printer.h"

namespace pontrel::ptl {
namespace {

// One golden case: name labels a failure, input is JSON text and want is the complete expected
// output, trailing blanks included. The views refer to string literals, which live for the whole
// program.
struct Case {
  std::string_view name, input, want;
};

// Parses the input and returns what PrintOutput appended to an empty string. Malformed input makes
// parse throw, which gtest reports as a failure of the running test.
std::string Print(std::string_view input, std::string_view format) {
  std::string out;
  auto printed = PrintOutput(boost::json::parse(input), format, out);
  // EXPECT is needed because ASSERT macros return without a value and do not fit a function that
  // returns a string. The streamed message is evaluated only on failure, when there is an error to
  // read.
  EXPECT_TRUE(printed) << printed.error().message;
  return out;
}

// Covers RenderTable's branches: null, an empty list, lists of objects by kind, generic objects,
// lists of scalars, single objects and a bare scalar.
TEST(PtlPrinter, TableFormByKind) {
  const Case cases[] = {
      {"null", "null", "No data\n"},
      {"empty list", "[]", "No items found\n"},
      {"empty object prints nothing", "{}", ""},
      {"LLMs: active from a boolean only, zero budget unlimited",
       R"([{"id":1,"name":"gpt","vendor":"openai","slug":"g","default_model":"gpt-4o",
            "is_active":true,"monthly_budget":0},
           {"id":2,"name":"claude-big","vendor":"anthropic","slug":"c","default_model":"sonnet",
            "monthly_budget":1500}])",
       "ID  NAME        VENDOR     MODEL   ACTIVE  BUDGET     \n"
       "1   gpt         openai     gpt-4o  ✅       unlimited  \n"
       "2   claude-big  anthropic  sonnet  ❌       $1500      \n"},
      {"LLM keys in upper camel case",
       R"([{"ID":1,"Name":"gpt","Vendor":"openai","Slug":"g","DefaultModel":"gpt-4o",
            "IsActive":true}])",
       "ID  NAME  VENDOR  MODEL   ACTIVE  BUDGET     \n"
       "1   gpt   openai  gpt-4o  ✅       unlimited  \n"},
      {"an app with budget keys is an app; later items take the first's columns",
       R"([{"id":7,"name":"shop","owner_email":"a@b.io","monthly_budget":250,"current_usage":1,
            "is_active":true},
           {"id":8,"owner_email":null,"is_active":false,"vendor":"x","slug":"y"},
           "not an object"])",
       "ID  NAME  OWNER   BUDGET     ACTIVE  \n"
       "7   shop  a@b.io  $250       ✅       \n"
       "8                 unlimited  ❌       \n"},
      {"tokens: scopes joined, dates in the text's own offset",
       R"([{"id":1,"name":"ci","app_id":3,"scopes":["admin","read"],
            "expires_at":"2030-01-02T03:04:05Z"},
           {"id":2,"name":"dev","app_id":3,"scopes":[],"expires_at":null},
           {"id":3,"name":"x","app_id":3,"expires_at":"2030-01-02T23:30:00.5-05:00"}])",
       "ID  NAME  APP_ID  SCOPES      EXPIRES     \n"
       "1   ci    3       admin,read  2030-01-02  \n"
       "2   dev   3       none        never       \n"
       "3   x     3       none        2030-01-02  \n"},
      {"credentials: an expiry that is not a time is never",
       R"([{"id":4,"name":"k","key_id":"kid","is_active":true,"expires_at":"2030-02-30T00:00:00Z"}])",
       "ID  NAME  KEY_ID  ACTIVE  EXPIRES  \n"
       "4   k     kid     ✅       never    \n"},
      {"budgets: missing numbers count as zero",
       R"([{"app_id":3,"current_usage":12.5,"monthly_budget":100,"remaining_budget":87.5,
            "percentage_used":12.5},
           {"app_id":4,"current_usage":null,"monthly_budget":"x"}])",
       "APP_ID  USAGE   BUDGET   REMAINING  % USED  \n"
       "3       $12.50  $100.00  $87.50     12.5%   \n"
       "4       $0.00   $0.00    $0.00      0.0%    \n"},
      {"analytics: long endpoints cut, latency towards zero",
       R"([{"id":9,"request_id":"r","endpoint":"/llm/rest/openai/v1/chat/completions",
            "method":"POST","status_code":200,"total_tokens":42,"cost":0.0123,"latency_ms":12.9},
           {"id":10,"request_id":"s"},{"id":11,"request_id":"t","latency_ms":-0.5}])",
       "ID  ENDPOINT                        METHOD  STATUS  TOKENS  COST    LATENCY  \n"
       "9   /llm/rest/openai/v1/chat/co...  POST    200     42      $0.012  12ms     \n"
       "10                                          0       0       $0.000  0ms      \n"
       "11                                          0       0       $0.000  0ms      \n"},
      {"pricing: per million tokens, long model names cut",
       R"([{"id":5,"vendor":"openai","model_name":"a-very-long-model-name-x","cpit":0.000003,
            "cpt":0.000015,"cache_read_pt":3e-7}])",
       "ID  VENDOR  MODEL                 INPUT ($/MTok)  OUTPUT ($/MTok)  CACHE_W ($/MTok)  "
       "CACHE_R ($/MTok)  \n"
       "5   openai  a-very-long-model...  $3.00           $15.00           $0.00             "
       "$0.30             \n"},
      {"generic: known columns only, numbers with two decimals",
       R"([{"id":3,"name":"p","hook_type":"auth"},{"id":4}])",
       "ID    NAME  \n"
       "3.00  p     \n"
       "4.00        \n"},
      {"a slug without a vendor is no LLM", R"([{"id":1,"name":"x","slug":"s","Vendor":"v"}])",
       "ID    NAME  \n"
       "1.00  x     \n"},
      {"generic: every key when none is known",
       R"([{"b":{"x":1,"y":2},"a":"x"},{"b":[]}])",
       "A  B         \n"
       "x  {2 keys}  \n"
       "   []        \n"},
      {"multi-line cells spread over rows",
       R"([{"id":1,"name":"first\nsecond","is_active":true},{"id":2,"name":"x","is_active":null}])",
       "ID    NAME    IS_ACTIVE  \n"
       "1.00  first   true       \n"
       "      second             \n"
       "2.00  x       <nil>      \n"},
      {"widths count code points", R"([{"id":"\u00e9\u00e9\u00e9","name":"ab"},{"id":"abcd"}])",
       "ID    NAME  \n"
       "\u00e9\u00e9\u00e9   ab    \n"
       "abcd        \n"},
      {"a list of scalars", R"(["a",5,null,[1]])",
       "VALUE      \n"
       "a          \n"
       "5.00       \n"
       "<nil>      \n"
       "[1 items]  \n"},
      {"an object lists its members in display form, values aligned",
       R"({"bb":true,"a":1,"ccc":null,"d":{"x":1},"e":[1,2],"f":"s"})",
       "a:    1.00\n"
       "bb:   true\n"
       "ccc:  <nil>\n"
       "d:    {1 keys}\n"
       "e:    [2 items]\n"
       "f:    s\n"},
      {"a pricing object gets its own listing",
       R"({"id":5,"vendor":"openai","model_name":"a-very-long-model-name-x","cpit":0.000003,
           "cpt":0.000015})",
       "ID:                          5\n"
       "Vendor:                      openai\n"
       "Model:                       a-very-long-model-name-x\n"
       "Input Price ($/MTok):        $3.00\n"
       "Output Price ($/MTok):       $15.00\n"
       "Cache Write Price ($/MTok):  $0.00\n"
       "Cache Read Price ($/MTok):   $0.00\n"
       "Currency:                    USD\n"
       "Created At:                  \n"},
      {"a scalar prints its plain form", "1000000", "1e+06\n"},
  };
  for (const Case& c : cases) {
    // Names the case in any failure within this round. EXPECT_EQ lets the loop go on, so one run
    // shows every case that differs.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Print(c.input, "table"), c.want);
  }
}

// Pins the JSON layout: two blanks per level, a line break at the end, and an empty list kept on
// one line.
TEST(PtlPrinter, JsonForm) {
  const Case cases[] = {
      {"null", "null", "null\n"},
      {"empty list", "[]", "[]\n"},
      {"token with html characters and numbers",
       R"({"name":"<ci>&co","app_id":1.0,"scopes":["admin"],"expires_in":604800000000000})",
       "{\n  \"app_id\": 1,\n  \"expires_in\": 604800000000000,\n  \"name\": "
       "\"\\u003cci\\u003e\\u0026co\",\n  \"scopes\": [\n    \"admin\"\n  ]\n}\n"},
      {"scalar list", R"([1.5,"x",true])", "[\n  1.5,\n  \"x\",\n  true\n]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares the whole text, so a changed blank or line break fails as surely as a changed
    // value.
    EXPECT_EQ(Print(c.input, "json"), c.want);
  }
}

// Pins the YAML layout: sorted keys, and list items four columns deeper than their key, so scopes
// at column 2 has its dashes at column 6.
TEST(PtlPrinter, YamlForm) {
  // The date text is expected in quotes, since a plain one could be read back as a timestamp. The
  // URL stays plain, because a colon starts a value only when a blank or line end follows.
  const Case cases[] = {
      {"null", "null", "null\n"},
      {"empty list", "[]", "[]\n"},
      {"token list",
       R"([{"id":1,"name":"ci","scopes":["admin","read"],"expires_at":"2030-01-02T03:04:05Z",
            "is_active":true}])",
       "- expires_at: \"2030-01-02T03:04:05Z\"\n  id: 1\n  is_active: true\n  name: ci\n"
       "  scopes:\n      - admin\n      - read\n"},
      {"settings", R"({"api_url":"http://localhost:8080","format":"yaml","token_set":true})",
       "api_url: http://localhost:8080\nformat: yaml\ntoken_set: true\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Print(c.input, "yaml"), c.want);
  }
}

// Format names must match exactly, so other letter case, the empty name and the short form yml are
// refused.
TEST(PtlPrinter, RefusesOtherFormatsWithoutPrinting) {
  for (std::string_view format : {"JSON", "Table", "", "yml"}) {
    SCOPED_TRACE(format);
    // A fresh string each round, so text left by one format could not hide in the check of the
    // next.
    std::string out;
    // The input is valid and could be printed, so the format is the only possible cause of the
    // failure.
    auto printed = PrintOutput(boost::json::parse("[1]"), format, out);
    // ASSERT stops here if printing succeeded, because the next line reads error(), which is there
    // only on failure.
    ASSERT_FALSE(printed);
    EXPECT_EQ(printed.error().message, "unsupported format: " + std::string(format));
    // The caller's string must still be empty: a refused format may not leave partial output
    // behind.
    EXPECT_EQ(out, "");
  }
}

}  // namespace
}  // namespace pontrel::ptl
