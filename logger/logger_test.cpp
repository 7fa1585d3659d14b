/*
 * Tests the loggers by catching their lines in a sink or a pipe and comparing the text after the
 * time stamp. The stamp has a fixed width, so the tests cut it off by position: 28 characters and
 * a space for console lines, 19 and a space for plain ones. Sink, level, precision and TZ are
 * process-wide, so tests that change them put them back, through a fixture, a scoped object or by
 * hand. The death tests run their statements in a child process, where such changes cannot reach
 * the other tests.
 */
#include "logger/logger.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "logger/time_format.h"

namespace pontrel::logger {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// Copies each line, since the view it gets points into a buffer that the logger reuses once Write
// returns. Lines() returns a copy made under the lock, so a caller can go through it while more
// lines arrive.
class CaptureSink : public Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Sets TZ for the test's lifetime; localtime_r reads it only after tzset().
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    const char* old = std::getenv("TZ");
    had_old_ = old != nullptr;
    // Copied, because the setenv below may overwrite or free the text that getenv points to.
    if (had_old_) old_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    // An unset TZ and an empty one mean different things to the C library, so a variable that was
    // absent is removed again and not set to "".
    if (had_old_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  bool had_old_ = false;
  std::string old_;
};

// Gives each test a fresh sink and known settings: debug level, whole-second stamps.
class ProcessLoggerTest : public ::testing::Test {
 protected:
  ProcessLoggerTest() {
    SetSink(&sink_);
    SetLevel(Level::kDebug);
    SetPreciseTime(false);
  }
  ~ProcessLoggerTest() override {
    // The destructor body runs before sink_ is destroyed, so the logger has let go of the sink by
    // the time it is gone.
    SetSink(nullptr);
    SetLevel(Level::kDebug);
    SetPreciseTime(false);
  }

  CaptureSink sink_;
};

TEST_F(ProcessLoggerTest, WritesFieldsInOrderWithConsoleQuoting) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; they reach the
    // logger through its global functions.
    void (*log)();
    std::string want;
  };
  const Case cases[] = {
      {"message only", [] { Info().Msg("server started"); }, "INF server started\n"},
      {"plain text", [] { Info().Str("app", "chat").Msg("m"); }, "INF m app=chat\n"},
      {"space quoted", [] { Info().Str("k", "two words").Msg("m"); }, "INF m k=\"two words\"\n"},
      {"quote escaped", [] { Info().Str("k", "a\"b").Msg("m"); }, "INF m k=\"a\\\"b\"\n"},
      {"equals quoted", [] { Info().Str("k", "a=b").Msg("m"); }, "INF m k=\"a=b\"\n"},
      {"backslash quoted", [] { Info().Str("k", "a\\b").Msg("m"); }, "INF m k=\"a\\\\b\"\n"},
      {"newline escaped", [] { Info().Str("k", "a\nb").Msg("m"); }, "INF m k=\"a\\nb\"\n"},
      {"tab escaped", [] { Info().Str("k", "a\tb").Msg("m"); }, "INF m k=\"a\\tb\"\n"},
      {"empty text", [] { Info().Str("k", "").Msg("m"); }, "INF m k=\n"},
      {"utf8 kept", [] { Info().Str("k", "gr\xC3\xBC\xC3\x9F").Msg("m"); },
       "INF m k=gr\xC3\xBC\xC3\x9F\n"},
      {"invalid utf8 escaped", [] { Info().Str("k", "a\xFF").Msg("m"); }, "INF m k=\"a\\xff\"\n"},
      {"ints", [] { Info().Int("n", -42).Uint("u", std::numeric_limits<uint64_t>::max()).Msg("m"); },
       "INF m n=-42 u=18446744073709551615\n"},
      {"int extremes", [] { Info().Int("n", std::numeric_limits<int64_t>::min()).Msg("m"); },
       "INF m n=-9223372036854775808\n"},
      {"floats", [] { Info().Float("a", 1.5).Float("b", 100).Float("c", 0.1).Msg("m"); },
       "INF m a=1.5 b=100 c=0.1\n"},
      {"float exponents", [] { Info().Float("big", 1e21).Float("small", 1e-7).Msg("m"); },
       "INF m big=1e+21 small=1e-7\n"},
      {"float just below exponent", [] { Info().Float("f", 123456789.0).Float("g", 1e-6).Msg("m"); },
       "INF m f=123456789 g=0.000001\n"},
      {"float specials",
       [] {
         Info().Float("n", std::nan("")).Float("i", INFINITY).Float("j", -INFINITY).Msg("m");
       },
       "INF m n=NaN i=+Inf j=-Inf\n"},
      {"bools", [] { Info().Bool("t", true).Bool("f", false).Msg("m"); }, "INF m t=true f=false\n"},
      {"durations in ms",
       [] { Info().Dur("d", milliseconds(1500)).Dur("e", nanoseconds(1500000)).Msg("m"); },
       "INF m d=1500 e=1.5\n"},
      {"error field",
       [] { Error().Err(Wrap("failed to load", ::pontrel::Error("boom"))).Msg("m"); },
       "ERR m error=\"failed to load: boom\"\n"},
      {"error one word", [] { Warn().Err(::pontrel::Error("timeout")).Msg("m"); },
       "WRN m error=timeout\n"},
      {"no message", [] { Info().Str("k", "v").Msg(""); }, "INF k=v\n"},
      {"message as is", [] { Info().Msg("a \"quoted\" = message"); },
       "INF a \"quoted\" = message\n"},
      {"field order kept", [] { Info().Str("z", "1").Int("a", 2).Str("m", "3").Msg("m"); },
       "INF m z=1 a=2 m=3\n"},
      {"msgf", [] { Warn().Str("k", "v").Msgf("%s has %d items (%q)", "cart", 3, "x y"); },
       "WRN cart has 3 items (\"x y\") k=v\n"},
      {"facade debug", [] { Debug("plain debug"); }, "DBG plain debug\n"},
      {"facade infof", [] { Infof("listening on %s:%d", "0.0.0.0", 8080); },
       "INF listening on 0.0.0.0:8080\n"},
      {"facade warnf", [] { Warnf("Invalid duration for %s: %s", "X", "abc"); },
       "WRN Invalid duration for X: abc\n"},
      {"facade errorf", [] { Errorf("failed: %v", ::pontrel::Error("e")); }, "ERR failed: e\n"},
      {"facade debugf", [] { Debugf("%d%%", 5); }, "DBG 5%\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureSink sink;
    // Replaces the fixture's sink so that each case sees its own line alone. The sink dies at the
    // end of the round while still installed, so nothing may log before the next round or the
    // fixture's destructor sets another.
    SetSink(&sink);
    c.log();
    std::vector<std::string> lines = sink.Lines();
    ASSERT_EQ(lines.size(), 1u);
    // Checked first because substr throws when its start lies past the end. 29 is the length of
    // "2025-03-01T14:05:09.000+0100 ".
    ASSERT_GT(lines[0].size(), 29u);
    EXPECT_EQ(lines[0].substr(29), c.want);
  }
}

TEST_F(ProcessLoggerTest, EachLevelHasItsCode) {
  // At the fixture's debug level the Trace line would be dropped and the count would be four.
  SetLevel(Level::kTrace);
  Trace().Msg("a");
  Debug().Msg("b");
  Info().Msg("c");
  Warn().Msg("d");
  Error().Msg("e");
  std::vector<std::string> lines = sink_.Lines();
  ASSERT_EQ(lines.size(), 5u);
  const char* want[] = {"TRC a\n", "DBG b\n", "INF c\n", "WRN d\n", "ERR e\n"};
  for (size_t i = 0; i < 5; ++i) EXPECT_EQ(lines[i].substr(29), want[i]);
}

TEST_F(ProcessLoggerTest, LineStartsWithWholeSecondTimeStampByDefault) {
  Info().Msg("x");
  std::vector<std::string> lines = sink_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  // The zone offset depends on the machine, so only its shape is matched, while the milliseconds
  // must be exactly 000.
  EXPECT_TRUE(std::regex_search(
      lines[0], std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.000[+-]\d{4} INF x\n$)")))
      << lines[0];
}

TEST_F(ProcessLoggerTest, PreciseTimeShowsRealMilliseconds) {
  SetPreciseTime(true);
  // A line lands on a whole second only one time in a thousand; keep
  // writing until one does not (bounded by a generous deadline).
  const auto deadline = std::chrono::steady_clock::now() + seconds(5);
  bool saw_millis = false;
  while (!saw_millis && std::chrono::steady_clock::now() < deadline) {
    CaptureSink sink;
    SetSink(&sink);
    Info().Msg("x");
    // A fresh sink each round makes index 0 the line just written; at() throws if nothing arrived.
    std::string line = sink.Lines().at(0);
    ASSERT_TRUE(std::regex_search(
        line, std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}[+-]\d{4} INF x\n$)")))
        << line;
    // "2025-03-01T14:05:09." has 20 characters, so the three digits of the milliseconds start at
    // index 20.
    saw_millis = line.substr(20, 3) != "000";
  }
  // If the milliseconds were stuck at 000, the loop would run to its deadline and fail here.
  EXPECT_TRUE(saw_millis);
}

TEST_F(ProcessLoggerTest, DropsEventsBelowTheLevel) {
  struct Case {
    Level level;
    int want_written;  // of trace..error, the ones at or above the level
  };
  const Case cases[] = {{Level::kTrace, 5}, {Level::kDebug, 4}, {Level::kInfo, 3},
                        {Level::kWarn, 2},  {Level::kError, 1}, {Level::kFatal, 0},
                        {Level::kPanic, 0}, {Level::kDisabled, 0}};
  // The same seven calls are made at each level, five through events and two through the facade,
  // and only the number of lines is compared.
  for (const Case& c : cases) {
    SCOPED_TRACE(LevelName(c.level));
    CaptureSink sink;
    SetSink(&sink);
    SetLevel(c.level);
    Trace().Msg("trace");
    Debug().Str("k", "v").Msg("debug");
    Info().Msg("info");
    Warn().Msg("warn");
    Error().Msg("error");
    Debug("facade");
    Infof("facade %d", 1);
    std::vector<std::string> lines = sink.Lines();
    // Debug("facade") passes at debug or lower and Infof at info or lower. At kInfo that makes 3 +
    // 0 + 1 = 4 lines, at kTrace 5 + 1 + 1 = 7.
    int facade_want = (c.level <= Level::kDebug) + (c.level <= Level::kInfo);
    EXPECT_EQ(static_cast<int>(lines.size()), c.want_written + facade_want);
  }
}

// Counts how often it is formatted, to show that disabled events format
// nothing.
struct Counted {
  // A pointer, so that formatting can raise the caller's counter through a const reference.
  int* count;
};
void FormatValue(std::string& out, const Counted& value) {
  ++*value.count;
  out.append("counted");
}

TEST_F(ProcessLoggerTest, DisabledLevelFormatsNothing) {
  int count = 0;
  SetLevel(Level::kInfo);
  // The two calls take different paths. Debugf checks the level and makes no event at all, while
  // Msgf is called on an inert event and returns before it formats.
  Debugf("value %v", Counted{&count});
  Debug().Msgf("value %v", Counted{&count});
  EXPECT_EQ(count, 0);
  EXPECT_TRUE(sink_.Lines().empty());

  // The counterpart to the checks above: the same value at an enabled level raises the count to 1,
  // which proves that FormatValue is really the function being called.
  Infof("value %v", Counted{&count});
  EXPECT_EQ(count, 1);
  ASSERT_EQ(sink_.Lines().size(), 1u);
  EXPECT_THAT(sink_.Lines()[0], ::testing::EndsWith("INF value counted\n"));
}

TEST_F(ProcessLoggerTest, EventWritesOnceAndOnlyFromItsLastOwner) {
  Event first = Info();
  first.Str("k", "v");
  // The move takes the sink and the fields and marks `first` as consumed, so the calls on `first`
  // below do nothing and "lost" must not show up in the line.
  Event second = std::move(first);
  first.Str("lost", "x").Msg("from moved-from");
  second.Msg("kept");
  // The first Msg consumed the event, so this one returns at once.
  second.Msg("again");
  {
    // Has a field but gets no Msg; its destructor hands the buffer back and writes nothing.
    Event dropped = Info();
    dropped.Str("never", "written");
  }
  std::vector<std::string> lines = sink_.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(29), "INF kept k=v\n");
}

TEST(ParseLevel, ReadsNamesAndNumbers) {
  struct Case {
    std::string_view text;
    Level want;
  };
  const Case cases[] = {
      {"trace", Level::kTrace}, {"debug", Level::kDebug}, {"info", Level::kInfo},
      {"warn", Level::kWarn},   {"error", Level::kError}, {"fatal", Level::kFatal},
      {"panic", Level::kPanic}, {"disabled", Level::kDisabled}, {"-1", Level::kTrace},
      {"0", Level::kDebug},     {"1", Level::kInfo},      {"3", Level::kError},
      {"5", Level::kPanic},     {"7", Level::kDisabled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<Level> got = ParseLevel(c.text);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.want);
  }
  // Checks that LevelName and ParseLevel agree: the name written for a level reads back as that
  // level.
  for (Level level : {Level::kTrace, Level::kInfo, Level::kPanic, Level::kDisabled}) {
    EXPECT_EQ(ParseLevel(LevelName(level)), level);
  }
}

TEST(ParseLevel, RefusesOtherTexts) {
  // Matching is exact: case, a leading space and trailing characters all count. "6" falls in the
  // gap between panic (5) and disabled (7).
  for (std::string_view text : {"", "INFO", "Info", "warning", " info", "6", "8", "-2", "1x"}) {
    SCOPED_TRACE(text);
    Result<Level> got = ParseLevel(text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(),
              "Unknown Level String: '" + std::string(text) + "', defaulting to NoLevel");
    EXPECT_TRUE(got.error().Is(ErrorKind::kInvalidArgument));
  }
}

TEST(TimeStamps, FollowTheLocalZone) {
  // 2025-03-01 13:05:09.123 UTC and 2025-07-01 12:00:00.999 UTC.
  const system_clock::time_point winter =
      system_clock::time_point(seconds(1740834309)) + milliseconds(123);
  const system_clock::time_point summer =
      system_clock::time_point(seconds(1751371200)) + milliseconds(999);
  struct Case {
    const char* zone;
    system_clock::time_point time;
    bool precise;
    std::string want_console;
    std::string want_plain;
  };
  // The zone names need the system's time zone data. Berlin moves from +0100 to +0200 between the
  // two dates, New York has a negative offset, and Kolkata's half hour exercises the minutes of
  // the offset. With precise false, the 123 ms of `winter` must read 000.
  const Case cases[] = {
      {"Europe/Berlin", winter, false, "2025-03-01T14:05:09.000+0100", "2025/03/01 14:05:09"},
      {"Europe/Berlin", winter, true, "2025-03-01T14:05:09.123+0100", "2025/03/01 14:05:09"},
      {"Europe/Berlin", summer, true, "2025-07-01T14:00:00.999+0200", "2025/07/01 14:00:00"},
      {"UTC", winter, false, "2025-03-01T13:05:09.000+0000", "2025/03/01 13:05:09"},
      {"UTC", summer, true, "2025-07-01T12:00:00.999+0000", "2025/07/01 12:00:00"},
      {"America/New_York", winter, true, "2025-03-01T08:05:09.123-0500", "2025/03/01 08:05:09"},
      {"Asia/Kolkata", winter, false, "2025-03-01T18:35:09.000+0530", "2025/03/01 18:35:09"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + (c.precise ? " precise" : " whole seconds"));
    // Lives for one round, so the next case starts from the zone the process had before the test.
    ScopedTimeZone zone(c.zone);
    std::string console;
    AppendConsoleTime(console, c.time, c.precise);
    EXPECT_EQ(console, c.want_console);
    std::string plain;
    AppendPlainTime(plain, c.time);
    EXPECT_EQ(plain, c.want_plain);
  }
}

TEST(TimeStamps, BeforeTheEpochKeepsWholeSecondsBelow) {
  ScopedTimeZone zone("UTC");
  // 1969-12-31 23:59:59.250: the second is the one below, not the one above.
  std::string out;
  // -750 ms is second -1 plus 250 ms. Rounding towards zero would give second 0 and a remainder of
  // -750.
  AppendConsoleTime(out, system_clock::time_point(milliseconds(-750)), true);
  EXPECT_EQ(out, "1969-12-31T23:59:59.250+0000");
}

TEST(PlainLogger, WritesDateLevelMessageAndFields) {
  struct Case {
    const char* name;
    void (*log)(PlainLogger&);
    std::string want;
  };
  // The cases centre on where this style departs from the console one: "" is quoted, a lone
  // backslash is not, and durations carry a unit. The bytes C2 A0 are a no-break space, and that
  // literal is split because the hex escape would otherwise swallow the 'b'. A message ending in a
  // line break still gets the logger's own one after it.
  const Case cases[] = {
      {"message and text",
       [](PlainLogger& l) { l.Info().Str("filter_name", "pii").Msg("Executing filter"); },
       "INFO Executing filter filter_name=pii\n"},
      {"quoting", [](PlainLogger& l) { l.Warn().Str("a", "x y").Str("b", "").Str("c", "p\\q").Msg("m"); },
       "WARN m a=\"x y\" b=\"\" c=p\\q\n"},
      {"non-printable quoted", [](PlainLogger& l) { l.Info().Str("k", "a\xC2\xA0" "b").Msg("m"); },
       "INFO m k=\"a\\u00a0b\"\n"},
      {"utf8 kept", [](PlainLogger& l) { l.Info().Str("k", "caf\xC3\xA9").Msg("m"); },
       "INFO m k=caf\xC3\xA9\n"},
      {"numbers", [](PlainLogger& l) { l.Error().Int("i", 7).Float("f", 1e6).Float("g", 2.5).Msg("m"); },
       "ERROR m i=7 f=1e+06 g=2.5\n"},
      {"duration", [](PlainLogger& l) { l.Info().Dur("took", milliseconds(1500)).Msg("m"); },
       "INFO m took=1.5s\n"},
      {"error", [](PlainLogger& l) { l.Error().Err(::pontrel::Error("missing Bearer part")).Msg("m"); },
       "ERROR m error=\"missing Bearer part\"\n"},
      {"multi-line message kept whole",
       [](PlainLogger& l) { l.Info().Msgf("\n=== %s ===\n%s\n", "A", "b"); },
       "INFO \n=== A ===\nb\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureSink sink;
    PlainLogger logger(&sink);
    c.log(logger);
    std::vector<std::string> lines = sink.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_search(lines[0], std::regex(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )")))
        << lines[0];
    ASSERT_GT(lines[0].size(), 20u);
    // "2025/03/01 14:05:09 " has 20 characters, so the level starts at index 20.
    EXPECT_EQ(lines[0].substr(20), c.want);
  }
}

TEST(PlainLogger, ShowsInfoAndAboveUnlessItsOwnLevelChanges) {
  CaptureSink sink;
  PlainLogger logger(&sink);
  // If the logger read the process level, the Debug line below would be written and the count
  // would be three.
  SetLevel(Level::kTrace);  // the process level does not reach it
  logger.Debug().Msg("hidden");
  logger.Info().Msg("shown");
  logger.SetLevel(Level::kError);
  logger.Warn().Msg("hidden");
  logger.Error().Msg("shown");
  // There is no fixture here, so the process level is put back by hand.
  SetLevel(Level::kDebug);
  std::vector<std::string> lines = sink.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], ::testing::EndsWith("INFO shown\n"));
  EXPECT_THAT(lines[1], ::testing::EndsWith("ERROR shown\n"));
  // The shared logger has a level of its own too: neither the process level nor the local logger's
  // change may show in it.
  EXPECT_EQ(Stderr().GetLevel(), Level::kInfo);
}

TEST(PrintLine, PrefixesDateAndEndsTheLineOnce) {
  CaptureSink sink;
  SetPrintLineSink(&sink);
  PrintLine("failed to analyze response: boom");
  PrintLine("already ended\n");
  PrintLinef("Price not found for model: %s, vendor: %s", "m", "v");
  // Has to happen while `sink` is still alive, or a later PrintLine would write to a destroyed
  // object.
  SetPrintLineSink(nullptr);
  std::vector<std::string> lines = sink.Lines();
  ASSERT_EQ(lines.size(), 3u);
  const std::regex stamp(R"(^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  for (const std::string& line : lines) EXPECT_TRUE(std::regex_search(line, stamp)) << line;
  EXPECT_EQ(lines[0].substr(20), "failed to analyze response: boom\n");
  // The text brought its own line break, so no second one may follow.
  EXPECT_EQ(lines[1].substr(20), "already ended\n");
  EXPECT_EQ(lines[2].substr(20), "Price not found for model: m, vendor: v\n");
}

// Many threads write long lines (beyond a pipe's atomic write size) through
// a real file descriptor; every line read back must be whole.
TEST(FdSink, ConcurrentLinesNeverInterleave) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  FdSink pipe_sink(fds[1]);
  SetSink(&pipe_sink);
  SetLevel(Level::kDebug);

  std::string received;
  // Has to read while the writers run: 8 x 200 lines of over 6000 bytes come to more than 9.6
  // million bytes, far beyond what a pipe usually holds, so the writers would block. `received`
  // belongs to this thread until it is joined.
  std::thread reader([&] {
    char buf[65536];
    for (;;) {
      ssize_t n = read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      received.append(buf, static_cast<size_t>(n));
    }
  });

  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      // Each thread repeats its own letter, 'a' for thread 0 up to 'h' for thread 7, so a piece of
      // another thread's line would show up in the payload.
      const std::string payload(6000, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) {
        Info().Int("thread", t).Int("seq", i).Str("payload", payload).Msg("line");
      }
    });
  }
  // The order matters from here on. The writers must be done before the sink is replaced and its
  // descriptor closed, and the write end must be closed before the reader is joined, because read
  // returns 0 only then. Joined earlier, the reader would wait forever.
  for (std::thread& w : writers) w.join();
  SetSink(nullptr);
  close(fds[1]);
  reader.join();
  close(fds[0]);

  // "<time> INF line thread=T seq=N payload=<6000 times the thread's letter>"
  std::vector<int> next_seq(kThreads, 0);
  size_t start = 0;
  int count = 0;
  while (start < received.size()) {
    size_t end = received.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    std::string_view line(received.data() + start, end - start);
    // Moves on before `line` is trimmed below; the view still covers the current line without its
    // line break.
    start = end + 1;
    size_t head = line.find(" INF line thread=");
    ASSERT_NE(head, std::string_view::npos) << line.substr(0, 80);
    // " INF line thread=" has 17 characters, which leaves the thread number in front.
    line.remove_prefix(head + 17);
    ASSERT_GE(line.size(), 1u);
    // Reads a single digit, which is enough for 8 threads; more than ten would need real parsing
    // here.
    int t = line[0] - '0';
    // Must hold before `t` is used as an index into next_seq.
    ASSERT_TRUE(t >= 0 && t < kThreads) << line.substr(0, 80);
    ASSERT_EQ(line.substr(1, 5), " seq=");
    // Drops the thread digit and the five characters of " seq=".
    line.remove_prefix(6);
    size_t space = line.find(' ');
    ASSERT_NE(space, std::string_view::npos);
    // Lines of different threads may come in any order, but those of one thread must count up from
    // 0 without gaps. The increment sets the number expected next from this thread.
    EXPECT_EQ(std::string(line.substr(0, space)), std::to_string(next_seq[t]++));
    EXPECT_EQ(line.substr(space), " payload=" + std::string(6000, static_cast<char>('a' + t)));
    ++count;
  }
  // Catches lines missing at the end of a thread's run, which the sequence check alone would not
  // notice: 8 x 200 = 1600.
  EXPECT_EQ(count, kThreads * kLines);
}

// EXPECT_EXIT matches its pattern against the child's standard error, while the process logger
// writes to standard output by default, hence the FdSink on STDERR_FILENO.
TEST(FatalDeathTest, WritesTheLineThenExitsWithOne) {
  EXPECT_EXIT(
      {
        FdSink err(STDERR_FILENO);
        SetSink(&err);
        Fatal().Err(::pontrel::Error("no database")).Msg("Failed to start");
      },
      ::testing::ExitedWithCode(1), "FTL Failed to start error=\"no database\"");
}

// The event has no sink, so Msgf formats nothing and calls Msg with an empty message. The level is
// still fatal, so Msg goes on to WriteAndFinish, which exits with 1.
TEST(FatalDeathTest, ExitsEvenWhenTheLevelHidesTheLine) {
  EXPECT_EXIT(
      {
        SetLevel(Level::kDisabled);
        Fatal().Msgf("%s", "unseen");
      },
      ::testing::ExitedWithCode(1), "");
}

// Panic ends through abort(), so the child dies by SIGABRT and has no exit code to compare. The
// pattern shows that the line went out before that.
TEST(PanicDeathTest, WritesTheLineThenAborts) {
  EXPECT_EXIT(
      {
        FdSink err(STDERR_FILENO);
        SetSink(&err);
        Panic().Str("k", "v").Msg("impossible state");
      },
      ::testing::KilledBySignal(SIGABRT), "PNC impossible state k=v");
}

}  // namespace
}  // namespace pontrel::logger
