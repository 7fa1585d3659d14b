/*
 * Turns observed SQL statements into text entries and appends them to a stream. Observe hands the
 * statement to FormatStatementEntry, which decides from the level, the error and the elapsed time
 * whether there is anything to write; an empty string ends the work before the clock is read.
 * Otherwise a line break and the local time go in front, and the finished line is written under a
 * lock, the only point where threads wait for each other.
 */
#include "internal/database/sql_logger.h"

#include <fmt/format.h>

#include <ctime>
#include <mutex>

namespace pontrel::internal::database {
namespace {

class SqlLogger : public platform::sql::StatementObserver {
 public:
  // The stream is borrowed: it is not closed here and must stay open as long as statements are
  // observed.
  SqlLogger(SqlLogLevel level, std::FILE* out) : level_(level), out_(out) {}

  void Observe(const platform::sql::StatementInfo& info) override {
    if (level_ == SqlLogLevel::kSilent) return;
    std::string entry = FormatStatementEntry(level_, info);
    if (entry.empty()) return;
    std::time_t now = std::time(nullptr);
    std::tm local{};
    // localtime_r fills the caller's struct, whereas localtime would share one static buffer
    // between threads.
    localtime_r(&now, &local);
    // The stamp takes 20 characters and a terminator, so 32 is enough.
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
    std::string line = "\r\n";
    line += stamp;
    line += entry;
    if (line.back() != '\n') line += '\n';
    std::lock_guard lock(mu_);
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
  }

 private:
  const SqlLogLevel level_;
  std::FILE* const out_;
  std::mutex mu_;  // keeps entries whole
};

}  // namespace

SqlLogLevel ParseSqlLogLevel(std::string_view text) {
  if (text == "silent") return SqlLogLevel::kSilent;
  if (text == "error") return SqlLogLevel::kError;
  if (text == "info") return SqlLogLevel::kInfo;
  return SqlLogLevel::kWarn;
}

std::string FormatStatementEntry(SqlLogLevel level, const platform::sql::StatementInfo& info,
                                 std::chrono::nanoseconds slow_threshold) {
  if (level == SqlLogLevel::kSilent) return {};
  // Nearly every statement is neither failed nor slow, and at the default
  // level those write nothing: they are told apart before anything is
  // formatted, since every statement of the process passes here.
  const bool slow = level != SqlLogLevel::kError && info.elapsed >= slow_threshold;
  if (!info.error && !slow && level != SqlLogLevel::kInfo) return {};
  std::string where = fmt::format("{}:{}", info.where.file_name(), info.where.line());
  double ms = std::chrono::duration<double, std::milli>(info.elapsed).count();
  // Failure is tested before slowness, so a statement that is both gets the entry with its error
  // message.
  if (info.error) {
    return fmt::format("{} {}\n[{:.3f}ms] [rows:{}] {}", where, info.error->message(), ms,
                       info.rows, info.sql);
  }
  if (slow) {
    // Truncating to seconds and comparing shows whether the threshold is whole: 1 s prints as
    // "1s", while 1500 ms truncates to 1 s, differs, and prints as "1500ms".
    auto whole = std::chrono::duration_cast<std::chrono::seconds>(slow_threshold);
    std::string threshold = whole == slow_threshold
                                ? fmt::format("{}s", whole.count())
                                : fmt::format("{}ms", slow_threshold.count() / 1000000);
    return fmt::format("{} SLOW SQL >= {}\n[{:.3f}ms] [rows:{}] {}", where, threshold, ms,
                       info.rows, info.sql);
  }
  if (level == SqlLogLevel::kInfo) {
    return fmt::format("{}\n[{:.3f}ms] [rows:{}] {}", where, ms, info.rows, info.sql);
  }
  return {};
}

std::shared_ptr<platform::sql::StatementObserver> NewSqlLogger(SqlLogLevel level, std::FILE* out) {
  return std::make_shared<SqlLogger>(level, out);
}

}  // namespace pontrel::internal::database
