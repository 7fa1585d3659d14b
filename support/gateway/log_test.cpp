/*
 * Checks how the level is chosen, what each layout writes, which messages are dropped and how time
 * stamps read. Output is captured by an in-memory sink passed to each Logger, so nothing has to be
 * read back from standard error. The level and time tests change the process environment,
 * NORQ_LOGLEVEL and TZ, and clean up at their end.
 */
#include "support/gateway/log.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <mutex>
#include <regex>

namespace pontrel::support::gateway {
namespace {

// Keeps each Write call as one element, so the tests can count calls as well as compare text.
class LineSink final : public logger::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    // Returns a copy made under the lock, so the caller can read it while other writes go on.
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// The rows show that case is ignored but spaces are not trimmed, and that the word "warning" is
// not accepted for the warn level.
TEST(NorqLogLevel, PicksTheLevelFromTheVariable) {
  struct Case {
    const char* value;  // null: unset
    LogLevel want;
  };
  const Case cases[] = {
      {"warn", LogLevel::kWarn},   {"WARN", LogLevel::kWarn},    {"Debug", LogLevel::kDebug},
      {"error", LogLevel::kError}, {"ERROR", LogLevel::kError},  {"info", LogLevel::kInfo},
      {"warning", LogLevel::kInfo}, {"trace", LogLevel::kInfo},  {"fatal", LogLevel::kInfo},
      {" warn", LogLevel::kInfo},  {"", LogLevel::kInfo},        {nullptr, LogLevel::kInfo},
  };
  for (const Case& c : cases) {
    // A null value cannot be streamed as text, so the unset case gets its own label.
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      ::setenv("NORQ_LOGLEVEL", c.value, 1);
    } else {
      ::unsetenv("NORQ_LOGLEVEL");
    }
    EXPECT_EQ(LogLevelFromEnv(), c.want);
  }
  ::unsetenv("NORQ_LOGLEVEL");
}

TEST(SupportLogFormats, WriteTheirLayouts) {
  // The time of writing is not known in advance, so only its shape is matched, for example "Mar 07
  // 14:05:09".
  const std::string stamp = R"([A-Z][a-z]{2} [0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9])";
  struct Case {
    std::string name;
    LogFormat format;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string want;  // a regular expression over the whole line
  };
  const Case cases[] = {
      {"text", LogFormat::kText, {{"prefix", "cert_storage"}, {"id", "a b"}},
       "time=\"" + stamp + R"(" level=error msg="Can't read x: no such file" prefix=cert_storage id="a b"\n)"},
      {"text, plain message", LogFormat::kText, {}, "time=\"" + stamp + R"(" level=error msg=one\n)"},
      {"prefixed", LogFormat::kPrefixed, {{"prefix", "CERT FILE LOADER"}, {"k", "v"}},
       stamp + R"( ERROR CERT FILE LOADER: Can't read x: no such file k=v\n)"},
      {"prefixed, no prefix", LogFormat::kPrefixed, {}, stamp + R"( ERROR one\n)"},
      {"raw", LogFormat::kRaw, {{"prefix", "ignored"}}, R"(Can't read x: no such file)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LineSink sink;
    Logger log(c.format, LogLevel::kInfo, &sink);
    LogEntry entry = log.Entry();
    // WithField returns a new entry and leaves the old one alone, so the result must be assigned
    // back.
    for (const auto& [k, v] : c.fields) entry = entry.WithField(k, v);
    if (c.fields.empty()) {
      entry.Error("one");
    } else {
      // The last part is an Error object, which picks the Append overload that writes its message.
      entry.Error("Can't read ", "x", ": ", Error("no such file"));
    }
    ASSERT_EQ(sink.Lines().size(), 1u);
    EXPECT_TRUE(std::regex_match(sink.Lines()[0], std::regex(c.want))) << sink.Lines()[0];
  }
}

TEST(SupportLogFormats, DropsLinesBelowTheLevel) {
  LineSink sink;
  Logger log(LogFormat::kRaw, LogLevel::kWarn, &sink);
  log.Entry().Debug("d");
  log.Entry().Info("i");
  log.Entry().Warn("w");
  log.Entry().Error("e");
  // The change applies to entries made afterwards and to existing ones, as each call asks the
  // Logger for its current level.
  log.SetLevel(LogLevel::kDebug);
  log.Entry().Debug("D");
  EXPECT_EQ(sink.Lines(), (std::vector<std::string>{"w", "e", "D"}));
}

TEST(SupportLogFormats, TimeStampsReadLikeMonthDayTime) {
  const char* old = std::getenv("TZ");
  // Copied before setenv runs, since changing the variable may invalidate the pointer from getenv.
  const std::string saved = old ? old : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  // 2021-03-07T14:05:09Z
  const auto t = std::chrono::system_clock::from_time_t(1615125909);
  EXPECT_EQ(FormatLogTime(t), "Mar 07 14:05:09");
  ::setenv("TZ", "Asia/Tokyo", 1);
  ::tzset();
  // Tokyo is nine hours ahead of UTC: 14:05:09 becomes 23:05:09 on the same day.
  EXPECT_EQ(FormatLogTime(t), "Mar 07 23:05:09");
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace pontrel::support::gateway
