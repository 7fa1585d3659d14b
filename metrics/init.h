#pragma once
// Start-up of the process-wide metrics.

#include <string>

#include "platform/base/error.h"
#include "platform/http/handler.h"

namespace pontrel::metrics {

// Builds the instruments in a registry of their own (no process or runtime
// collectors), reading METRICS_LEGACY_NAMES from the environment (legacy
// names are off exactly for "false"), switches the recorders on and returns
// the exposition handler. Meant to run once, before serving; a later call
// returns the handler of the first.
Result<platform::http::Handler> Init();

// The legacy-names switch for a METRICS_LEGACY_NAMES value (null when
// unset): off exactly for "false".
bool LegacyNamesFromEnv(const char* value);

// The current text exposition, empty before Init.
std::string Exposition();

}  // namespace pontrel::metrics
