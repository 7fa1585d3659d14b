/*
 * Turns log events into finished text lines and hands each line to a sink in a single Write call.
 * An event keeps its fields as ready-made text while they are added, and WriteAndFinish puts the
 * time, level and message in front of them. An event gets its sink when it is created, whereas
 * PrintLine looks its sink up for each line. The sinks, the process level and the time precision
 * are process-wide atomics. Line buffers are recycled through one spare string per thread.
 */
#include "logger/logger.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "logger/time_format.h"
#include "platform/text/duration.h"
#include "platform/text/strconv.h"
#include "platform/unicode/unicode.h"

namespace pontrel::logger {
namespace {

std::atomic<bool> g_precise_time{false};
// Null stands for the default sink. The pointer is stored with release and loaded with acquire, so
// a thread that sees a new sink also sees the object fully built.
std::atomic<Sink*> g_sink{nullptr};
std::atomic<Sink*> g_print_line_sink{nullptr};

// Never destroyed: a detached thread may log while static objects go away.
Sink& StdoutSink() {
  static FdSink* sink = new FdSink(STDOUT_FILENO);
  return *sink;
}
// The plain logger and PrintLine share this one object, and with it the mutex that keeps their
// lines apart.
Sink& StderrSink() {
  static FdSink* sink = new FdSink(STDERR_FILENO);
  return *sink;
}

// A per-thread spare buffer, so that steady logging allocates nothing. A
// nested event (a sink that logs) finds the spare taken and starts empty.
std::string& SpareSlot() {
  thread_local std::string spare;
  return spare;
}

std::string TakeSpare() { return std::exchange(SpareSlot(), std::string()); }

// An event gives back two buffers, its line and its fields. The slot keeps whichever has the
// larger capacity, and the other is freed.
void GiveSpare(std::string buffer) {
  constexpr size_t kMaxKept = 64 * 1024;  // do not pin a huge one-off line
  std::string& slot = SpareSlot();
  if (buffer.capacity() > slot.capacity() && buffer.capacity() <= kMaxKept) {
    buffer.clear();
    slot = std::move(buffer);
  }
}

std::string_view ConsoleLevel(Level level) {
  switch (level) {
    case Level::kTrace: return "TRC";
    case Level::kDebug: return "DBG";
    case Level::kInfo: return "INF";
    case Level::kWarn: return "WRN";
    case Level::kError: return "ERR";
    case Level::kFatal: return "FTL";
    case Level::kPanic: return "PNC";
    case Level::kDisabled: break;
  }
  return "???";
}

// Levels without a name of their own in this style read as an offset from a named one. PlainLogger
// itself makes events from DEBUG to ERROR only.
std::string_view PlainLevel(Level level) {
  switch (level) {
    case Level::kTrace: return "DEBUG-4";
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO";
    case Level::kWarn: return "WARN";
    case Level::kError: return "ERROR";
    case Level::kFatal: return "ERROR+4";
    case Level::kPanic: return "ERROR+8";
    case Level::kDisabled: break;
  }
  return "ERROR+12";
}

// An empty text gives false and so stays bare. The bytes are read as unsigned, because with a
// signed char those from 0x80 up would be negative and pass for control characters.
bool ConsoleNeedsQuote(std::string_view s) {
  bool non_ascii = false;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f || c == ' ' || c == '"' || c == '\\' || c == '=') return true;
    if (c >= 0x80) non_ascii = true;
  }
  // Readable UTF-8 stays as it is; stray bytes are shown escaped.
  return non_ascii && !platform::unicode::ValidString(s);
}

// Differs from the console rule in three ways: empty text is quoted, a backslash alone is not, and
// non-ASCII text is judged rune by rune, so a no-break space forces quotes.
bool PlainNeedsQuote(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == ' ' || c == '=' || c == '"' || c < 0x20 || c == 0x7f) return true;
      ++i;
      continue;
    }
    auto [rune, size] = platform::unicode::DecodeRune(s.substr(i));
    // Size 1 marks a byte that does not decode. A real U+FFFD in the text takes three bytes and
    // passes this check.
    if (rune == platform::unicode::kReplacementChar && size == 1) return true;
    if (platform::unicode::IsSpace(rune) || !platform::unicode::IsPrint(rune)) return true;
    i += size;
  }
  return false;
}

void AppendText(std::string& out, Style style, std::string_view value) {
  bool quote = style == Style::kConsole ? ConsoleNeedsQuote(value) : PlainNeedsQuote(value);
  if (quote) {
    platform::text::AppendQuote(out, value);
  } else {
    out.append(value);
  }
}

template <class T>
void AppendInteger(std::string& out, T value) {
  // The longest values, -9223372036854775808 and 18446744073709551615, take 20 characters, so
  // to_chars cannot run out of room and ec needs no check.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

// Numbers as a JSON encoder writes them: the shortest form, in exponent
// notation only for very small or very large magnitudes.
void AppendConsoleFloat(std::string& out, double value) {
  if (std::isnan(value)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(value)) {
    out.append(value > 0 ? "+Inf" : "-Inf");
    return;
  }
  double magnitude = std::fabs(value);
  // Zero is kept out because it is below 1e-6 and would otherwise be written with an exponent.
  // 1e-6 itself reads 0.000001, and 1e21 reads 1e+21.
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    size_t start = out.size();
    platform::text::AppendFloat(out, value, 'e', -1, 64);
    // "1e-07" reads "1e-7".
    size_t e = out.find('e', start);
    // In "1e-07" the character two past the 'e' is the padding zero, and it is erased. In "1e+21"
    // it is '2' and stays. The search began at `start` because earlier fields in the buffer may
    // hold an 'e' too.
    if (e != std::string::npos && e + 3 < out.size() && out[e + 2] == '0') {
      out.erase(e + 2, 1);
    }
    return;
  }
  platform::text::AppendFloat(out, value, 'f', -1, 64);
}

}  // namespace

void FdSink::Write(std::string_view line) {
  const char* data = line.data();
  size_t left = line.size();
  std::lock_guard lock(mu_);
  while (left > 0) {
    ssize_t n = ::write(fd_, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Any error but EINTR drops the rest of this line.
      return;
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
}

// ---- Time stamps -----------------------------------------------------------

namespace {

// Rounds down, not towards zero, so the remainder is 0 to 999 ms even before 1970: -750 ms becomes
// second -1 plus 250 ms. On false the callers append no time stamp.
bool LocalTime(std::chrono::system_clock::time_point time, std::tm& tm, int& millis,
               bool precise) {
  auto since = time.time_since_epoch();
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  millis = precise ? static_cast<int>(
                         std::chrono::duration_cast<std::chrono::milliseconds>(since - secs).count())
                   : 0;
  std::time_t t = static_cast<std::time_t>(secs.count());
  return localtime_r(&t, &tm) != nullptr;
}

}  // namespace

void AppendConsoleTime(std::string& out, std::chrono::system_clock::time_point time,
                       bool precise) {
  std::tm tm{};
  int millis = 0;
  if (!LocalTime(time, tm, millis, precise)) return;
  // tm_gmtoff counts seconds east of UTC: 19800 gives 330 minutes and "+0530". For -18000 the sign
  // is taken first and the value then made positive, giving "-0500"; otherwise both the hours and
  // the minutes could carry a minus.
  long offset_min = tm.tm_gmtoff / 60;
  char sign = offset_min < 0 ? '-' : '+';
  if (offset_min < 0) offset_min = -offset_min;
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03d%c%02ld%02ld",
                        tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                        tm.tm_sec, millis, sign, offset_min / 60, offset_min % 60);
  if (n > 0) out.append(buf, static_cast<size_t>(n));
}

void AppendPlainTime(std::string& out, std::chrono::system_clock::time_point time) {
  std::tm tm{};
  int millis = 0;
  if (!LocalTime(time, tm, millis, false)) return;
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (n > 0) out.append(buf, static_cast<size_t>(n));
}

// ---- Levels ------------------------------------------------------------------

Result<Level> ParseLevel(std::string_view text) {
  // The numbers are matched as text and differ from the enum's own values: "1" is info, while
  // Level::kInfo is 2 as an int.
  struct Name {
    std::string_view name;
    std::string_view number;
    Level level;
  };
  static constexpr Name kNames[] = {
      {"trace", "-1", Level::kTrace}, {"debug", "0", Level::kDebug},
      {"info", "1", Level::kInfo},    {"warn", "2", Level::kWarn},
      {"error", "3", Level::kError},  {"fatal", "4", Level::kFatal},
      {"panic", "5", Level::kPanic},  {"disabled", "7", Level::kDisabled},
  };
  for (const Name& n : kNames) {
    if (text == n.name || text == n.number) return n.level;
  }
  return Fail(platform::base::InvalidArgumentError("Unknown Level String: '" + std::string(text) +
                                   "', defaulting to NoLevel"));
}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kTrace: return "trace";
    case Level::kDebug: return "debug";
    case Level::kInfo: return "info";
    case Level::kWarn: return "warn";
    case Level::kError: return "error";
    case Level::kFatal: return "fatal";
    case Level::kPanic: return "panic";
    case Level::kDisabled: return "disabled";
  }
  return "disabled";
}

// ---- Event -----------------------------------------------------------------

void Event::Acquire() { fields_ = TakeSpare(); }

void Event::Release() { GiveSpare(std::move(fields_)); }

// The leading space lets the fields follow the message, or the level when there is no message,
// without a separator.
void Event::Key(std::string_view key) {
  fields_.push_back(' ');
  fields_.append(key);
  fields_.push_back('=');
}

void Event::AddStr(std::string_view key, std::string_view value) {
  Key(key);
  AppendText(fields_, style_, value);
}

void Event::AddInt(std::string_view key, int64_t value) {
  Key(key);
  AppendInteger(fields_, value);
}

void Event::AddUint(std::string_view key, uint64_t value) {
  Key(key);
  AppendInteger(fields_, value);
}

void Event::AddFloat(std::string_view key, double value) {
  Key(key);
  if (style_ == Style::kConsole) {
    AppendConsoleFloat(fields_, value);
  } else {
    // The 'g' form turns to exponents much sooner than the console form: 1e6 reads 1e+06 here and
    // 1000000 there.
    platform::text::AppendFloat(fields_, value, 'g', -1, 64);
  }
}

void Event::AddBool(std::string_view key, bool value) {
  Key(key);
  fields_.append(value ? "true" : "false");
}

void Event::AddDur(std::string_view key, std::chrono::nanoseconds value) {
  Key(key);
  if (style_ == Style::kConsole) {
    // The count is in nanoseconds, so 1500000 becomes 1.5 milliseconds.
    AppendConsoleFloat(fields_, static_cast<double>(value.count()) / 1e6);
  } else {
    platform::text::AppendDuration(fields_, value);
  }
}

// Msg lets this run at most once per event. A fatal or panic event hidden by the level arrives
// with a null sink, skips the writing and still ends the process below.
void Event::WriteAndFinish(std::string_view message) {
  if (sink_ != nullptr) {
    std::string line = TakeSpare();
    auto now = std::chrono::system_clock::now();
    if (style_ == Style::kConsole) {
      AppendConsoleTime(line, now, g_precise_time.load(std::memory_order_relaxed));
      line.push_back(' ');
      line.append(ConsoleLevel(level_));
    } else {
      AppendPlainTime(line, now);
      line.push_back(' ');
      line.append(PlainLevel(level_));
    }
    if (!message.empty()) {
      line.push_back(' ');
      line.append(message);
    }
    line.append(fields_);
    line.push_back('\n');
    // With sink_ cleared, later field calls do nothing and the destructor does not release the
    // buffer a second time.
    Sink* sink = std::exchange(sink_, nullptr);
    sink->Write(line);
    GiveSpare(std::move(line));
    GiveSpare(std::move(fields_));
  }
  if (level_ == Level::kFatal) {
    // _exit does not flush stdio, so pending output would be lost without this.
    std::fflush(nullptr);
    ::_exit(1);
  }
  if (level_ == Level::kPanic) {
    std::fflush(nullptr);
    std::abort();
  }
}

// ---- Process logger --------------------------------------------------------

namespace internal {

// Initialised at compile time, so code that logs while other static objects are being built
// already finds the debug level here.
std::atomic<int> process_level{static_cast<int>(Level::kDebug)};

// Expects the level check to be done. The event keeps the sink chosen here, even if SetSink is
// called before Msg.
Event EnabledEvent(Level level) {
  Sink* sink = g_sink.load(std::memory_order_acquire);
  return Event(level, Style::kConsole, sink != nullptr ? sink : &StdoutSink());
}

}  // namespace internal

void SetLevel(Level level) {
  internal::process_level.store(static_cast<int>(level), std::memory_order_relaxed);
}

Level GetLevel() {
  return static_cast<Level>(internal::process_level.load(std::memory_order_relaxed));
}

void SetPreciseTime(bool precise) { g_precise_time.store(precise, std::memory_order_relaxed); }

// Does not wait for events that already hold the old sink, so that sink has to stay alive until
// they are finished.
void SetSink(Sink* sink) { g_sink.store(sink, std::memory_order_release); }

void Debug(std::string_view message) { Debug().Msg(message); }

// ---- Plain logger ----------------------------------------------------------

PlainLogger::PlainLogger(Sink* sink, Level level)
    : sink_(sink), level_(static_cast<int>(level)) {}

void PlainLogger::SetLevel(Level level) {
  level_.store(static_cast<int>(level), std::memory_order_relaxed);
}

Level PlainLogger::GetLevel() const {
  return static_cast<Level>(level_.load(std::memory_order_relaxed));
}

// Without the first test, an event at kDisabled would pass a logger set to kDisabled, as 7 >= 7.
bool PlainLogger::Enabled(Level level) const {
  return level != Level::kDisabled &&
         static_cast<int>(level) >= level_.load(std::memory_order_relaxed);
}

Event PlainLogger::Make(Level level) {
  if (!Enabled(level)) return Event(level, Style::kPlain, nullptr);
  return Event(level, Style::kPlain, sink_ != nullptr ? sink_ : &StderrSink());
}

Event PlainLogger::Debug() { return Make(Level::kDebug); }
Event PlainLogger::Info() { return Make(Level::kInfo); }
Event PlainLogger::Warn() { return Make(Level::kWarn); }
Event PlainLogger::Error() { return Make(Level::kError); }

PlainLogger& Stderr() {
  static PlainLogger* logger = new PlainLogger();
  return *logger;
}

void SetPrintLineSink(Sink* sink) { g_print_line_sink.store(sink, std::memory_order_release); }

void PrintLine(std::string_view text) {
  std::string line = TakeSpare();
  AppendPlainTime(line, std::chrono::system_clock::now());
  line.push_back(' ');
  line.append(text);
  // The empty check comes first because back() on an empty view is undefined.
  if (text.empty() || text.back() != '\n') line.push_back('\n');
  Sink* sink = g_print_line_sink.load(std::memory_order_acquire);
  (sink != nullptr ? *sink : StderrSink()).Write(line);
  GiveSpare(std::move(line));
}

}  // namespace pontrel::logger
