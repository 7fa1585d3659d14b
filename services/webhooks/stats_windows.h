#pragma once
// The lengths of the windows that webhook delivery statistics are kept for,
// by window name.

#include <array>
#include <chrono>
#include <string_view>

namespace pontrel::services::webhooks {

struct StatsWindow {
  std::string_view name;
  std::chrono::seconds length;
};

inline constexpr std::array<StatsWindow, 3> StatsWindows = {{
    {"1h", std::chrono::hours(1)},
    {"24h", std::chrono::hours(24)},
    {"7d", std::chrono::hours(24 * 7)},
}};

}  // namespace pontrel::services::webhooks
