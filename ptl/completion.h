#pragma once
// Shell completion for ptl: a bash script, written from the command tree,
// that completes command words (aliases are followed, not offered) and the
// flags each command knows. It needs nothing from ptl at completion time.

#include <string>
#include <vector>

#include "ptl/command.h"

namespace pontrel::ptl {

std::string BashCompletionScript(const Command& root, const std::vector<Flag>& persistent);

}  // namespace pontrel::ptl
