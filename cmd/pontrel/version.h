#pragma once
// Texts fixed when the program is built.

#include <string_view>

namespace pontrel::cmd::pontrel {

std::string_view Version();    // for example "0.1.0"
std::string_view BuildHash();  // the source revision, "unknown" outside git
std::string_view BuildTime();  // UTC, when the build was configured

}  // namespace pontrel::cmd::pontrel
