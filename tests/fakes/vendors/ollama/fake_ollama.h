#pragma once
// Answers of a fake Ollama server: newline-delimited JSON lines as Ollama's
// chat and pull endpoints send them.

#include <string>
#include <string_view>
#include <vector>

#include "tests/fakes/fake_server.h"

namespace pontrel::tests::fakes::vendors::ollama {

// One chat line; counts are left out when 0.
std::string ChatLine(std::string_view content, bool done, int prompt_eval_count = 0,
                     int eval_count = 0);

// A chunked "application/x-ndjson" answer, one piece per line, each ended
// by a line feed.
FakeAnswer Ndjson(const std::vector<std::string>& lines, int status = 200);

}  // namespace pontrel::tests::fakes::vendors::ollama
