#pragma once
// The process logger: one structured logger for the whole process, written
// to by every component, and a plain structured logger on standard error for
// the components that write there.
//
// Process logger. Each event becomes one console line on standard output:
//
//   2025-03-01T14:05:09.000+0100 INF message key=value key2="two words"
//
// The time stamp is local time (TZ is honoured) with milliseconds and a
// numeric zone. Until SetPreciseTime(true) the time is taken in whole
// seconds, so the milliseconds read 000. The level is one of TRC DBG INF WRN
// ERR FTL PNC. Fields follow the message in the order they were added; a
// text value is quoted (Go %q style) only when it holds a space, a quote, a
// backslash, '=' or a control character (an empty text reads "key=").
// Numbers are plain: floats in their shortest form, durations as
// milliseconds. No colours.
//
// Usage:
//   logger::Info().Str("app_id", id).Int("status", 200).Msg("request done");
//   logger::Debug().Err(error).Msg("failed to refresh");
//
// The level check happens when the event is created: a disabled event is
// inert, its methods do nothing and no value is formatted, so a disabled
// debug line costs one relaxed atomic load. Arguments are still evaluated
// by the caller as C++ requires; guard expensive ones with Enabled(level).
//
// Every line is assembled in a buffer and handed to the sink in one piece;
// the default sink writes it to fd 1 with one write(2), so lines from many
// threads never interleave. Everything here is thread-safe. Settings
// (SetLevel, SetPreciseTime, SetSink) are meant to be made at start-up.
//
// Fatal events end the process with status 1 after the line is written
// (stdio buffers are flushed; destructors of static objects do not run, as
// other threads may still be using them). Panic events abort the process
// after the line is written: there is no recovering from them.
//
// Plain logger. Stderr() returns the logger that components writing plain
// structured lines to standard error share. Its lines read
//
//   2025/03/01 14:05:09 INFO message key=value key2="two words"
//
// (local date and time in seconds, DEBUG INFO WARN ERROR, the message, then
// the fields; a value is quoted when it is empty or holds a space, '"', '='
// or a character that is not printable; durations read like "1.5s"). It has
// a level of its own, info by default, which LOG_LEVEL does not change.
//
// PrintLine() and PrintLinef() write the plain date-prefixed lines
// ("2025/03/01 14:05:09 text") that a few components put on standard error
// without a level.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/error.h"
#include "platform/text/format.h"

namespace pontrel::logger {

// From low to high. An event below the logger's level is dropped;
// kDisabled as a level drops everything.
enum class Level { kTrace, kDebug, kInfo, kWarn, kError, kFatal, kPanic, kDisabled };

// "trace", "debug", "info", "warn", "error", "fatal", "panic", "disabled",
// or a level number (-1 trace, 0 debug, 1 info, 2 warn, 3 error, 4 fatal,
// 5 panic, 7 disabled). Names are lower case. Anything else, the empty text
// included, fails with "Unknown Level String: '<text>', defaulting to
// NoLevel" (kInvalidArgument); callers pick their own fallback.
Result<Level> ParseLevel(std::string_view text);
// The lower-case name ParseLevel reads ("disabled" for kDisabled).
std::string_view LevelName(Level level);

// Where finished lines go. Write gets one whole line, ending in '\n', and
// may be called from many threads at once.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line) = 0;
};

// A sink writing each line with write(2) to a file descriptor it does not
// own, retrying after EINTR and partial writes. Writes are serialised, so
// even lines longer than a pipe's atomic size never interleave. Errors are
// ignored: a logger has nowhere to report them.
class FdSink final : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  void Write(std::string_view line) override;

 private:
  int fd_;
  std::mutex mu_;  // held across the write(2) calls of one line
};

enum class Style { kConsole, kPlain };

// One log event under construction. Returned by the level functions below
// and by PlainLogger; add fields, then finish it with Msg or Msgf exactly
// once. An Event is move-only; after Msg (or when its level is disabled)
// every call is a no-op. An Event dropped without Msg writes nothing.
// Keys are written as given: use fixed, plain names.
class Event {
 public:
  Event(Event&& other) noexcept
      : level_(other.level_),
        style_(other.style_),
        consumed_(std::exchange(other.consumed_, true)),
        sink_(std::exchange(other.sink_, nullptr)),
        fields_(std::move(other.fields_)) {}
  Event& operator=(Event&&) = delete;
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  ~Event() {
    if (sink_ != nullptr) Release();
  }

  // True when this event will be written.
  bool enabled() const { return sink_ != nullptr; }

  // The checks are inline so that a disabled event costs a few compares.
  Event& Str(std::string_view key, std::string_view value) {
    if (sink_ != nullptr) AddStr(key, value);
    return *this;
  }
  Event& Int(std::string_view key, int64_t value) {
    if (sink_ != nullptr) AddInt(key, value);
    return *this;
  }
  Event& Uint(std::string_view key, uint64_t value) {
    if (sink_ != nullptr) AddUint(key, value);
    return *this;
  }
  Event& Float(std::string_view key, double value) {
    if (sink_ != nullptr) AddFloat(key, value);
    return *this;
  }
  Event& Bool(std::string_view key, bool value) {
    if (sink_ != nullptr) AddBool(key, value);
    return *this;
  }
  // Console: milliseconds as a number ("1500", "1.5"); plain: Go's
  // duration text ("1.5s").
  Event& Dur(std::string_view key, std::chrono::nanoseconds value) {
    if (sink_ != nullptr) AddDur(key, value);
    return *this;
  }
  // The error's whole message under the key "error".
  Event& Err(const ::pontrel::Error& error) {
    if (sink_ != nullptr) AddStr("error", error.message());
    return *this;
  }

  // Writes the line with this message (which is written as it is, not
  // quoted) and consumes the event. For Fatal and Panic events this does
  // not return, even when the level is disabled and nothing is written: a
  // fatal failure must not let the process run on.
  void Msg(std::string_view message) {
    if (consumed_) return;
    consumed_ = true;
    if (sink_ != nullptr || level_ >= Level::kFatal) WriteAndFinish(message);
  }
  // Msg with the message formatted from Go verbs (platform/text/format.h).
  // Nothing is formatted when the event is disabled.
  template <class... Args>
  void Msgf(std::string_view format, const Args&... args) {
    if (sink_ == nullptr) {
      Msg({});
      return;
    }
    std::string message;
    platform::text::Appendf(message, format, args...);
    Msg(message);
  }

  // Internal: built by the level functions.
  Event(Level level, Style style, Sink* sink) : level_(level), style_(style), sink_(sink) {
    if (sink_ != nullptr) Acquire();
  }

 private:
  void Acquire();
  void Release();
  void Key(std::string_view key);
  void AddStr(std::string_view key, std::string_view value);
  void AddInt(std::string_view key, int64_t value);
  void AddUint(std::string_view key, uint64_t value);
  void AddFloat(std::string_view key, double value);
  void AddBool(std::string_view key, bool value);
  void AddDur(std::string_view key, std::chrono::nanoseconds value);
  void WriteAndFinish(std::string_view message);

  Level level_;
  Style style_;
  bool consumed_ = false;
  Sink* sink_;          // null when the event is disabled or consumed
  std::string fields_;  // " key=value" pieces in the order added
};

namespace internal {
// The process level, read inline by the level checks below.
extern std::atomic<int> process_level;
Event EnabledEvent(Level level);
}  // namespace internal

// ---- Process logger ------------------------------------------------------

// Process-wide level; debug until set.
void SetLevel(Level level);
Level GetLevel();
// True when an event at `level` would be written by the process logger.
inline bool Enabled(Level level) {
  return level != Level::kDisabled &&
         static_cast<int>(level) >= internal::process_level.load(std::memory_order_relaxed);
}

// False (the default): time stamps in whole seconds, milliseconds ".000".
// True: the real milliseconds.
void SetPreciseTime(bool precise);

// Sends process-logger lines to `sink`, which must outlive all logging;
// null restores standard output.
void SetSink(Sink* sink);

namespace internal {
inline Event MakeEvent(Level level) {
  return Enabled(level) ? EnabledEvent(level) : Event(level, Style::kConsole, nullptr);
}
}  // namespace internal

inline Event Trace() { return internal::MakeEvent(Level::kTrace); }
inline Event Debug() { return internal::MakeEvent(Level::kDebug); }
inline Event Info() { return internal::MakeEvent(Level::kInfo); }
inline Event Warn() { return internal::MakeEvent(Level::kWarn); }
inline Event Error() { return internal::MakeEvent(Level::kError); }
inline Event Fatal() { return internal::MakeEvent(Level::kFatal); }
inline Event Panic() { return internal::MakeEvent(Level::kPanic); }

// Facade: one line with only a message, at the named level. The format
// forms use Go verbs and format nothing when the level is disabled.
void Debug(std::string_view message);
template <class... Args>
void Debugf(std::string_view format, const Args&... args) {
  if (Enabled(Level::kDebug)) Debug().Msgf(format, args...);
}
template <class... Args>
void Infof(std::string_view format, const Args&... args) {
  if (Enabled(Level::kInfo)) Info().Msgf(format, args...);
}
template <class... Args>
void Warnf(std::string_view format, const Args&... args) {
  if (Enabled(Level::kWarn)) Warn().Msgf(format, args...);
}
template <class... Args>
void Errorf(std::string_view format, const Args&... args) {
  if (Enabled(Level::kError)) Error().Msgf(format, args...);
}

// ---- Plain logger on standard error --------------------------------------

class PlainLogger {
 public:
  // `sink` must outlive the logger; null means standard error.
  explicit PlainLogger(Sink* sink = nullptr, Level level = Level::kInfo);

  void SetLevel(Level level);
  Level GetLevel() const;
  bool Enabled(Level level) const;

  Event Debug();
  Event Info();
  Event Warn();
  Event Error();

 private:
  Event Make(Level level);
  Sink* sink_;
  std::atomic<int> level_;
};

// The process's plain structured logger on standard error.
PlainLogger& Stderr();

// Writes "YYYY/MM/DD HH:MM:SS " (local time), the text and a line end
// (unless the text ends in one) to standard error as one write.
void PrintLine(std::string_view text);
template <class... Args>
void PrintLinef(std::string_view format, const Args&... args) {
  PrintLine(platform::text::Sprintf(format, args...));
}
// Sends PrintLine output to `sink` (null: standard error); for tests and
// start-up only.
void SetPrintLineSink(Sink* sink);

}  // namespace pontrel::logger
