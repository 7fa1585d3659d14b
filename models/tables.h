#pragma once
// Fixed tables of the domain package, read-only for the life of the process.
// (DefaultFailoverStatusCodes lives with the failover settings.)

#include <array>
#include <string_view>
#include <utility>

namespace pontrel::models {

// Hook types a plugin may declare, in this order.
inline constexpr std::array<std::string_view, 11> kValidHookTypes = {
    "pre_auth",    "auth",       "post_auth", "on_response",     "data_collection",
    "loomdesk_ui", "portal_ui",  "agent",     "object_hooks",    "custom_endpoint",
    "resource_provider"};

// What a plugin permission key must match.
inline constexpr std::string_view kPermissionKeyPattern = "^[a-z0-9]+(?:[-_][a-z0-9]+)*$";

inline constexpr std::array<std::string_view, 5> kValidPermissionActions = {
    "read", "write", "delete", "execute", "publish"};

// Model to seed per vendor when a deployment starts empty.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 2>
    DefaultBootstrapModels = {{{"openai", "gpt-5"}, {"anthropic", "claude-sonnet-4-5-20250929"}}};

}  // namespace pontrel::models
