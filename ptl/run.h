#pragma once
// One invocation of ptl, from the command line to the exit status. In this
// order: parse (unknown command or flag: status 1), help (status 0),
// settings (flag, environment, configuration file, default), the command's
// argument-count rule, the pre-run step that builds the client (it needs a
// URL, a token and a known format), required flags, then the action.
// Failures after parsing print "Error: " and the text, then the usage, on
// `err`; everything a command prints goes to `out`.

#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace pontrel::ptl {

// The environment, as a lookup that answers "" for an unset name.
using Getenv = std::function<std::string(const std::string&)>;

// `argv` without the program name; returns the exit status.
int Run(const std::vector<std::string>& argv, const Getenv& getenv, std::ostream& out,
        std::ostream& err);

}  // namespace pontrel::ptl
