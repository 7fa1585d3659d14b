#pragma once
// PluginHealthStatus: the last load status of one plugin, as the management
// API returns it. A record is replaced whole on every change, never edited.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/time/time.h"

namespace pontrel::plugins {

enum class PluginStatus { kLoading, kReady, kFailed };

// "loading", "ready", "failed".
std::string_view PluginStatusName(PluginStatus status);

struct PluginHealthStatus {
  uint64_t ID = 0;
  std::string Name;
  std::string Command;
  std::string HookType;
  PluginStatus Status = PluginStatus::kLoading;
  platform::time::Time LastAttempt{};
  std::string ErrorMessage;
  bool IsOCI = false;
  bool IsCached = false;
  std::chrono::nanoseconds LoadTime{0};
};

// {"id","name","command","hook_type","status","last_attempt", "error_message"
// (left out when empty), "is_oci", "is_cached" (left out when false),
// "load_time" (nanoseconds, left out when zero)}; last_attempt in RFC 3339
// with up to nine fraction digits and the local zone's offset.
std::string ToJson(const PluginHealthStatus& status);

}  // namespace pontrel::plugins
