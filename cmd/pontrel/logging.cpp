/*
 * Sets up the process logger twice, from the environment and then from the loaded configuration,
 * whose level replaces the early one.
 */
#include "cmd/pontrel/logging.h"

#include <cstdlib>

#include "logger/logger.h"

namespace pontrel::cmd::pontrel {

void SetupEarlyLogging() {
  logger::SetSink(nullptr);
  logger::SetPreciseTime(false);
  if (const char* level = std::getenv("LOG_LEVEL"); level != nullptr && *level != '\0') {
    if (Result<logger::Level> parsed = logger::ParseLevel(level)) logger::SetLevel(*parsed);
  }
}

void SetupLogging(const internal::config::ObservabilityConfig& observability) {
  Result<logger::Level> level = logger::ParseLevel(observability.LogLevel);
  logger::SetLevel(level ? *level : logger::Level::kInfo);
  // Only switches precise time on; other formats keep the early setting.
  if (observability.LogFormat == "json") logger::SetPreciseTime(true);
}

}  // namespace pontrel::cmd::pontrel
