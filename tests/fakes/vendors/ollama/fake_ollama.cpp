/*
 * Formats chat lines as JSON objects and turns a list of lines into a chunked answer, so a test
 * can compose a stream by passing ChatLine results to Ndjson.
 */
#include "tests/fakes/vendors/ollama/fake_ollama.h"

#include <fmt/format.h>

#include "platform/json/writer.h"

namespace pontrel::tests::fakes::vendors::ollama {

std::string ChatLine(std::string_view content, bool done, int prompt_eval_count, int eval_count) {
  // The outer object is left open here, so that the optional counts can be appended before the
  // last line closes it.
  std::string line = fmt::format(
      R"({{"model":"llama3","created_at":"2024-01-01T00:00:00Z","message":{{"role":"assistant","content":{}}},"done":{})",
      platform::json::Quote(content), done ? "true" : "false");
  if (prompt_eval_count != 0) line += fmt::format(R"(,"prompt_eval_count":{})", prompt_eval_count);
  if (eval_count != 0) line += fmt::format(R"(,"eval_count":{})", eval_count);
  line += "}";
  return line;
}

FakeAnswer Ndjson(const std::vector<std::string>& lines, int status) {
  FakeAnswer answer;
  answer.status = status;
  answer.chunked = true;
  answer.headers.emplace_back("Content-Type", "application/x-ndjson");
  for (const std::string& line : lines) answer.pieces.push_back(line + "\n");
  return answer;
}

}  // namespace pontrel::tests::fakes::vendors::ollama
