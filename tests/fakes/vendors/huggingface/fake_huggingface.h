#pragma once
// Answers of a fake Hugging Face inference server.

#include <string>
#include <vector>

namespace pontrel::tests::fakes::vendors::huggingface {

// A classic text-generation answer: [{"generated_text": ...}, ...].
std::string GeneratedTexts(const std::vector<std::string>& texts);
// A feature-extraction answer of `count` vectors [i, i+0.5].
std::string Vectors(int count);

}  // namespace pontrel::tests::fakes::vendors::huggingface
