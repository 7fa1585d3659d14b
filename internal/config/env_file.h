#pragma once
// Loading a `.env` file into the process environment, for the start-up of
// the gateway: a variable that the environment already holds, even with the
// empty text, keeps its value.

#include <string>

#include "platform/base/error.h"

namespace pontrel::internal::config {

// Reads `path` (syntax of config/dotenv.h) and sets each of its variables
// that is not yet set. Nothing is set when the file cannot be read or
// parsed. Calls setenv: only for the start-up, before other threads exist.
Status LoadEnvFile(const std::string& path);

}  // namespace pontrel::internal::config
