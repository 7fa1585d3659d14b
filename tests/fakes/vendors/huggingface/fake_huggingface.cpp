/*
 * Writes the JSON arrays by hand with a comma before each element but the first, so an empty input
 * gives `[]`.
 */
#include "tests/fakes/vendors/huggingface/fake_huggingface.h"

#include <fmt/format.h>

#include "platform/json/writer.h"

namespace pontrel::tests::fakes::vendors::huggingface {

std::string GeneratedTexts(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ",";
    out += R"({"generated_text":)" + platform::json::Quote(texts[i]) + "}";
  }
  return out + "]";
}

std::string Vectors(int count) {
  std::string out = "[";
  // The `.5` is literal text after the index, so a count of 2 gives [[0,0.5],[1,1.5]].
  for (int i = 0; i < count; ++i) out += fmt::format("{}[{},{}.5]", i > 0 ? "," : "", i, i);
  return out + "]";
}

}  // namespace pontrel::tests::fakes::vendors::huggingface
