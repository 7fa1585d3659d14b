#pragma once
// The two steps that set up the process logger at start-up.

#include "internal/config/config.h"

namespace pontrel::cmd::pontrel {

// Before the configuration exists: console lines on standard output, the
// level from LOG_LEVEL when it is set and names a level (else debug stays).
void SetupEarlyLogging();

// From the configuration: its LOG_LEVEL (info when it does not parse); with
// LOG_FORMAT "json" the time stamps carry their real milliseconds.
void SetupLogging(const internal::config::ObservabilityConfig& observability);

}  // namespace pontrel::cmd::pontrel
