#pragma once
// The command groups of ptl, each a subtree of the root command.

#include "ptl/command.h"

namespace pontrel::ptl {

Command NewSystemCommand();
Command NewTokenCommand();

// The bodies the token commands send, built from their flags.
// "--scopes": split at "," with white space trimmed, empty pieces kept.
std::vector<std::string> SplitScopes(std::string_view scopes);

}  // namespace pontrel::ptl
