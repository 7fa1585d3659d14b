#pragma once
// The levelled loggers of the support libraries. They write to standard
// error, apart from the gateway's own process logger, and nothing in the
// gateway logs through them; their level comes from NORQ_LOGLEVEL alone.
//
// Line layouts (time stamps in local time, like "Mar 07 14:05:09"):
//   kText      time="Mar 07 14:05:09" level=info msg="text" key=value
//   kPrefixed  Mar 07 14:05:09 INFO CERT FILE LOADER: text key=value
//              (the "prefix" field before the message; without one, the
//              message follows the level)
//   kRaw       the message alone: no time, level, fields or line end
// In the key=value layouts a value (and the message of kText) is quoted,
// Go %q style, when it is empty or holds a space, '"', '=' or a character
// that is not printable ASCII. Fields follow in the order they were added.
//
// Messages are built from their parts written one after another, with no
// separator between them: Error("can't read ", id, ": ", error).
//
// A Logger is thread-safe; its level may change while others log.

#include <atomic>
#include <chrono>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logger/logger.h"
#include "platform/base/error.h"

namespace pontrel::support::gateway {

// From most to least detailed.
enum class LogLevel { kDebug, kInfo, kWarn, kError };

// The NORQ_LOGLEVEL rule on a value: lower-cased, "warn", "debug" and
// "error" pick their level; anything else, the empty text included, info.
LogLevel LogLevelFromText(std::string_view value);
// The rule on the environment variable now (unset reads as empty).
LogLevel LogLevelFromEnv();

enum class LogFormat { kText, kPrefixed, kRaw };

// "Mar 07 14:05:09" for `time` in the local zone.
std::string FormatLogTime(std::chrono::system_clock::time_point time);

class LogEntry;

class Logger {
 public:
  // `sink` must outlive the logger; null means standard error.
  explicit Logger(LogFormat format, LogLevel level = LogLevel::kInfo,
                  logger::Sink* sink = nullptr);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void SetLevel(LogLevel level) { level_.store(static_cast<int>(level), std::memory_order_relaxed); }
  LogLevel GetLevel() const { return static_cast<LogLevel>(level_.load(std::memory_order_relaxed)); }
  bool Enabled(LogLevel level) const { return static_cast<int>(level) >= level_.load(std::memory_order_relaxed); }

  // An entry of this logger carrying one field.
  LogEntry WithField(std::string key, std::string value) const;
  // An entry without fields.
  LogEntry Entry() const;

  // Writes one finished message with `fields` (internal to LogEntry).
  void Write(LogLevel level, const std::vector<std::pair<std::string, std::string>>& fields,
             std::string_view message) const;

 private:
  LogFormat format_;
  std::atomic<int> level_;
  logger::Sink* sink_;
};

// A logger with fields attached. Cheap to copy; it refers to its Logger,
// which must outlive it.
class LogEntry {
 public:
  explicit LogEntry(const Logger& logger) : logger_(&logger) {}

  LogEntry WithField(std::string key, std::string value) const;
  const Logger& logger() const { return *logger_; }
  // The value of a field, or empty.
  std::string_view Field(std::string_view key) const;

  template <class... Parts>
  void Debug(const Parts&... parts) const { Log(LogLevel::kDebug, parts...); }
  template <class... Parts>
  void Info(const Parts&... parts) const { Log(LogLevel::kInfo, parts...); }
  template <class... Parts>
  void Warn(const Parts&... parts) const { Log(LogLevel::kWarn, parts...); }
  template <class... Parts>
  void Error(const Parts&... parts) const { Log(LogLevel::kError, parts...); }

 private:
  static void Append(std::ostringstream& out, const ::pontrel::Error& error) { out << error.message(); }
  template <class T>
  static void Append(std::ostringstream& out, const T& part) { out << part; }

  template <class... Parts>
  void Log(LogLevel level, const Parts&... parts) const {
    if (!logger_->Enabled(level)) return;
    std::ostringstream out;
    (Append(out, parts), ...);
    logger_->Write(level, fields_, out.str());
  }

  const Logger* logger_;
  std::vector<std::pair<std::string, std::string>> fields_;
};

}  // namespace pontrel::support::gateway
