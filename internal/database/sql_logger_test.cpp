/*
 * Checks the statement log in two steps: first the text of an entry for combinations of level and
 * outcome, then a line as the logger really writes it. The first test calls the formatter directly
 * with fixed timings, so no clock is involved; the second captures the stream in memory and looks
 * at the layout of the prefix, not at the time it shows.
 */
#include "internal/database/sql_logger.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace pontrel::internal::database {
namespace {

using namespace std::chrono_literals;

TEST(SqlLogger, LevelsChooseWhatIsLogged) {
  Error failure("no such table: nowhere");
  // One location serves all three statements, so the expected prefix does not depend on where they
  // are constructed.
  auto at = std::source_location::current();
  const std::string where = std::string(at.file_name()) + ":" + std::to_string(at.line());
  platform::sql::StatementInfo failed{"SELECT * FROM nowhere", at, 2500us, 0, &failure};
  platform::sql::StatementInfo slow{"UPDATE t SET a = ?", at, 1500ms, 3, nullptr};
  platform::sql::StatementInfo fast{"SELECT 1", at, 250us, 1, nullptr};
  const std::string failed_entry =
      where + " no such table: nowhere\n[2.500ms] [rows:0] SELECT * FROM nowhere";
  const std::string slow_entry = where + " SLOW SQL >= 1s\n[1500.000ms] [rows:3] UPDATE t SET a = ?";
  const std::string fast_entry = where + "\n[0.250ms] [rows:1] SELECT 1";
  struct Case {
    std::string_view level;
    std::string want_failed, want_slow, want_fast;
  };
  // The empty text and "WARN" both fall through to the warn level, since names are matched
  // exactly.
  const Case cases[] = {
      {"silent", "", "", ""},
      {"error", failed_entry, "", ""},
      {"warn", failed_entry, slow_entry, ""},
      {"", failed_entry, slow_entry, ""},
      {"WARN", failed_entry, slow_entry, ""},
      {"info", failed_entry, slow_entry, fast_entry},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.level);
    SqlLogLevel level = ParseSqlLogLevel(c.level);
    EXPECT_EQ(FormatStatementEntry(level, failed), c.want_failed);
    EXPECT_EQ(FormatStatementEntry(level, slow), c.want_slow);
    EXPECT_EQ(FormatStatementEntry(level, fast), c.want_fast);
  }
}

TEST(SqlLogger, EntriesStartWithALineBreakAndTheLocalTime) {
  char* buf = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&buf, &size);
  ASSERT_NE(out, nullptr);
  auto logger = NewSqlLogger(SqlLogLevel::kInfo, out);
  logger->Observe({"SELECT 1", std::source_location::current(), 1ms, 1, nullptr});
  // The buffer and size of open_memstream are valid only after a flush or close, so the stream is
  // closed before they are read. The buffer then belongs to the caller and is freed below.
  std::fclose(out);
  std::string text(buf, size);
  std::free(buf);
  // 22 is the line break's 2 characters plus the stamp's 20. The year starts at index 2, which
  // puts the slashes at 6 and 9.
  ASSERT_GE(text.size(), 22u);
  EXPECT_EQ(text.substr(0, 2), "\r\n");
  // "2006/01/02 15:04:05 "
  EXPECT_EQ(text[6], '/');
  EXPECT_EQ(text[9], '/');
  EXPECT_EQ(text[15], ':');
  EXPECT_EQ(text[21], ' ');
  EXPECT_NE(text.find("[rows:1] SELECT 1\n"), std::string::npos);
}

}  // namespace
}  // namespace pontrel::internal::database
