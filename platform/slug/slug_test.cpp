/*
 * Checks the two slug functions against tables of inputs and exact expected outputs. Each test
 * walks its table in one loop, so a new rule or spelling is covered by adding a row. The Make rows
 * go through the whole chain of steps, while the Transliterate rows pin the spelling step alone,
 * before case and punctuation change.
 */
#include "platform/slug/slug.h"

#include <gtest/gtest.h>

#include <string_view>

namespace pontrel::platform::slug {
namespace {

TEST(Make, FollowsTheSlugRule) {
  struct Case {
    std::string_view name, input, want;
  };
  // A row may exercise several steps at once: "--_Mistral_--" is lowered, its dash runs shrink to
  // "-_mistral_-", and the ends are stripped to "mistral".
  const Case cases[] = {
      {"words and digits", "GPT-4 Turbo", "gpt-4-turbo"},
      {"ampersand", "R&D Lab", "randd-lab"},
      {"at sign", "ops@home", "opsathome"},
      {"underscore kept", "my_llm", "my_llm"},
      {"trimmed", "  \t Claude 3 \n", "claude-3"},
      {"unicode spaces trimmed", "\u3000Claude\u00a0", "claude"},
      {"runs collapse", "a -- b...c", "a-b-c"},
      {"ends stripped", "--_Mistral_--", "mistral"},
      {"inner underscores stay", "a__b", "a__b"},
      {"only punctuation", "!!!", ""},
      {"empty", "", ""},
      {"umlauts", "Über Café", "uber-cafe"},
      {"sharp s and ligatures", "Straße Æther", "strasse-aether"},
      {"nordic and polish", "Ørsted Łódź", "orsted-lodz"},
      {"vietnamese", "Tiếng Việt", "tieng-viet"},
      {"greek", "Αθήνα", "athena"},
      {"cyrillic", "Привет Мир", "privet-mir"},
      {"ukrainian", "Київ", "kiiv"},
      {"symbols with words", "Price €5 ™", "price-eur5-tm"},
      {"typographic dash", "llama–3", "llama-3"},
      {"fullwidth", "ＧＰＴ４", "gpt4"},
      {"no spelling disappears", "模型 Alpha 🚀", "alpha"},
      {"invalid utf-8 dropped", "ab\xff\xfe" "cd", "abcd"},
      {"case folds to one slug", "GPT-4 TURBO", "gpt-4-turbo"},
  };
  for (const Case& c : cases) {
    // Names the row in a failure; EXPECT_EQ lets the remaining rows run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Make(c.input), c.want);
  }
}

TEST(Transliterate, SpellsNonAsciiAndKeepsAscii) {
  struct Case {
    std::string_view input, want;
  };
  // Case survives this step, so a capital with a two-letter spelling gives "Th", not "TH".
  const Case cases[] = {
      {"plain ASCII {}!", "plain ASCII {}!"},
      {"Ä ö ñ ç", "A o n c"},
      {"Жёлтый", "Zhioltyi"},
      {"Щука", "Shchuka"},
      {"ΘΕΟΣ", "ThEOS"},
      {"þorn ðe", "thorn de"},
      {"½ ©", "1/2 (c)"},
      {"\u200b\u0301", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(Transliterate(c.input), c.want);
  }
}

}  // namespace
}  // namespace pontrel::platform::slug
