#pragma once
// UsableCpus: how many CPUs this process may run on.
//
// That is the size of the process's CPU affinity mask (taskset, a cgroup
// cpuset), not the number of CPUs the machine has: a gateway pinned to two
// of eight cores that sized its thread pools by the machine would run four
// times the threads it has cores for, and pay for their wake-ups, stacks
// and allocator caches. Falls back to std::thread::hardware_concurrency()
// when the mask cannot be read; never less than 1. Thread-safe.

namespace pontrel::platform::base {

unsigned UsableCpus();

}  // namespace pontrel::platform::base
