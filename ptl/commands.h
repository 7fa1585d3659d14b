#pragma once
// The command groups of ptl, each a subtree of the root command.

#include "ptl/command.h"

namespace pontrel::ptl {

Command NewSystemCommand();
Command NewTokenCommand();

}  // namespace pontrel::ptl
