#pragma once
// How configuration code reads variables: through an EnvLookup, so that a
// record can be built from the process environment or, in a test or an
// overlay, from any other source without touching the process state.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pontrel::config {

// The value of a variable, or nullopt when it is not set. A variable set to
// the empty text gives an empty string, not nullopt.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// Reads the process environment with getenv. Safe to call from several
// threads as long as nobody changes the environment meanwhile.
std::optional<std::string> GetProcessEnv(std::string_view name);

// An EnvLookup over the process environment.
EnvLookup ProcessEnvLookup();

}  // namespace pontrel::config
