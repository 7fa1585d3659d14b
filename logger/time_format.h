#pragma once
// Time stamps of the two log line layouts, in local time (TZ honoured).
// Exposed for the logger's own tests; other code logs through logger.h.

#include <chrono>
#include <string>

namespace pontrel::logger {

// "2025-03-01T14:05:09.123+0100". Without `precise` the time is cut to the
// whole second, so the milliseconds read "000".
void AppendConsoleTime(std::string& out, std::chrono::system_clock::time_point time,
                       bool precise);

// "2025/03/01 14:05:09".
void AppendPlainTime(std::string& out, std::chrono::system_clock::time_point time);

}  // namespace pontrel::logger
