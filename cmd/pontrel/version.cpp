#include "cmd/pontrel/version.h"

// Given by the build; only this file is rebuilt when they change.
#ifndef PONTREL_VERSION
#define PONTREL_VERSION "dev"
#endif
#ifndef PONTREL_BUILD_HASH
#define PONTREL_BUILD_HASH "unknown"
#endif
#ifndef PONTREL_BUILD_TIME
#define PONTREL_BUILD_TIME "unknown"
#endif

namespace pontrel::cmd::pontrel {

std::string_view Version() { return PONTREL_VERSION; }
std::string_view BuildHash() { return PONTREL_BUILD_HASH; }
std::string_view BuildTime() { return PONTREL_BUILD_TIME; }

}  // namespace pontrel::cmd::pontrel
