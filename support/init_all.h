#pragma once
// Start-up of the linked support libraries: builds every module's values
// once, in the order the modules initialise (each module's own
// dependencies first, the log components before the components that take
// loggers from them). Its effects: NORQ_LOGLEVEL is read, eleven cache
// sweeps are scheduled on one timer thread (ten every 300 s, one every
// 600 s) for the life of the process, and the C library's pseudo-random
// source is seeded from the clock. Nothing is written to any log, file or
// network. Call it first in main, before anything else starts threads;
// later calls do nothing.

namespace pontrel::support {

void InitAll();

}  // namespace pontrel::support
