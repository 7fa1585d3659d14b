#pragma once
// A process's resident-memory high-water mark, for tests that bound what a
// piece of work costs in memory.

#include <sys/types.h>

#include <cstdio>
#include <string>

namespace pontrel::tests::fakes {

// The high-water mark (VmHWM) of process `pid` (0: this one) in KiB, after
// a reset to its current size when `reset`; -1 when this system cannot
// tell or the reset is refused.
inline long PeakRssKiB(bool reset = false, pid_t pid = 0) {
  const std::string proc = pid == 0 ? std::string("/proc/self") : "/proc/" + std::to_string(pid);
  if (reset) {
    FILE* f = std::fopen((proc + "/clear_refs").c_str(), "w");
    if (f == nullptr) return -1;
    const bool ok = std::fputs("5", f) >= 0;
    if (std::fclose(f) != 0 || !ok) return -1;
  }
  FILE* f = std::fopen((proc + "/status").c_str(), "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

}  // namespace pontrel::tests::fakes
