#pragma once
// The analytics facade's metrics (requests, tokens, cost, tool calls and
// their durations, compliance events) recorded in the process's metrics
// instruments. Installed by the server once metrics are initialised;
// before that the facade records none.

#include <memory>

#include "analytics/analytics.h"

namespace pontrel::internal::server {

std::shared_ptr<analytics::MetricsRecorder> NewAnalyticsMetricsRecorder();

}  // namespace pontrel::internal::server
