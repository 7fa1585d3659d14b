#pragma once
// Test helper: one in-process run of ptl with a given environment, its
// exit status and what it wrote on each stream.

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ptl/run.h"

namespace pontrel::ptl::testing {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

inline Outcome RunPtl(const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env = {}) {
  std::ostringstream out, err;
  Outcome outcome;
  outcome.status = Run(
      args,
      [&](const std::string& name) {
        const auto it = env.find(name);
        return it == env.end() ? std::string() : it->second;
      },
      out, err);
  outcome.out = out.str();
  outcome.err = err.str();
  return outcome;
}

}  // namespace pontrel::ptl::testing
