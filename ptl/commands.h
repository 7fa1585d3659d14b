#pragma once
// The command groups of ptl, each a subtree of the root command.

#include "ptl/command.h"

namespace pontrel::ptl {

Command NewSystemCommand();
Command NewTokenCommand();
Command NewNamespaceCommand();
Command NewEdgeCommand();
Command NewLLMCommand();
Command NewAppCommand();
Command NewBudgetCommand();
Command NewAnalyticsCommand();
Command NewPricingCommand();
Command NewFilterCommand();
Command NewPluginCommand();

}  // namespace pontrel::ptl
