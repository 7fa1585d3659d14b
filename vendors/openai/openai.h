#pragma once
// The adapter of LLMs whose vendor is "openai" (and, for screening and both
// analyses, of Ollama's OpenAI-compatible answers). It works on the vendor's
// own wire format and never rewrites a body. Stateless.

#include <memory>

#include "vendors/provider.h"

namespace pontrel::vendors::openai {

std::unique_ptr<VendorProvider> New();

}  // namespace pontrel::vendors::openai
