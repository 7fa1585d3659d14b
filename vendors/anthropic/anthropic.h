#pragma once
// The adapter of LLMs whose vendor is "anthropic". It works on the vendor's
// own Messages wire format and never rewrites a body. Stateless.

#include <memory>
#include <string>
#include <string_view>

#include "vendors/provider.h"

namespace pontrel::vendors::anthropic {

std::unique_ptr<VendorProvider> New();

// The chat model's base URL for a configured endpoint: trimmed, trailing
// "/" removed, "/v1" appended unless the last path segment already is a
// version ("v1", "v1beta", "v2"). Empty stays empty.
std::string DriverBaseURL(std::string_view endpoint);

}  // namespace pontrel::vendors::anthropic
