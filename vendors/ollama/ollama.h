#pragma once
// The adapter of LLMs whose vendor is "ollama". The proxy forwards Ollama
// requests in the vendor's own shape; what can be analysed are the
// OpenAI-compatible paths, read exactly as the OpenAI adapter reads them.
// Stateless.

#include <memory>

#include "vendors/provider.h"

namespace pontrel::vendors::ollama {

std::unique_ptr<VendorProvider> New();

}  // namespace pontrel::vendors::ollama
