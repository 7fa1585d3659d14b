#pragma once
// The statement log of the gateway database.
//
// Levels (exact, lower case): "silent" logs nothing; "error" logs failed
// statements; "info" logs every statement; any other text, "warn"
// included, logs failed statements and those that took 1 s or longer
// ("SLOW SQL >= 1s"). A read that finds no row is no failure and is never
// logged as one. Each entry is written to `out` as "\r\n", the local date
// and time ("2006/01/02 15:04:05 "), then the entry; SQL is logged with its
// placeholders, never with the bound values.

#include <chrono>
#include <cstdio>
#include <memory>
#include <string_view>

#include "platform/sql/database.h"

namespace pontrel::internal::database {

enum class SqlLogLevel { kSilent, kError, kWarn, kInfo };

SqlLogLevel ParseSqlLogLevel(std::string_view text);

// The text of one entry without the line prefix, or empty when `level`
// does not log the statement.
std::string FormatStatementEntry(SqlLogLevel level, const platform::sql::StatementInfo& info,
                                 std::chrono::nanoseconds slow_threshold = std::chrono::seconds(1));

std::shared_ptr<platform::sql::StatementObserver> NewSqlLogger(SqlLogLevel level,
                                                               std::FILE* out = stdout);

}  // namespace pontrel::internal::database
