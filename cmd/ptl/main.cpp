// ptl: the operator's command-line client of the gateway's management API.

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "ptl/run.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const auto getenv = [](const std::string& name) {
    const char* value = std::getenv(name.c_str());
    return std::string(value == nullptr ? "" : value);
  };
  const int status = pontrel::ptl::Run(args, getenv, std::cout, std::cerr);
  std::cout.flush();
  return status;
}
