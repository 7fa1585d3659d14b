/*
 * Turns log entries into finished lines and hands them to a sink. A LogEntry collects fields by
 * copying itself, and its logging calls reach Logger::Write, which lays out time, level, fields
 * and message by the logger's format. Values pass through the quoting helpers in the key=value
 * layouts, while the raw layout skips them. The level comes from text or the environment, and
 * several loggers may share the standard error sink.
 */
#include "support/gateway/log.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace pontrel::support::gateway {
namespace {

// Built on first use, so a Logger constructed during static initialization of another source file
// still gets a working sink.
logger::Sink& StandardError() {
  static logger::FdSink sink(2);
  return sink;
}

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (unsigned char c : s) {
    // One such byte is enough: "a b" and "k=v" get quotes, "a-b" does not. Bytes from 0x7f up
    // count too, so UTF-8 text outside ASCII is quoted.
    if (c <= ' ' || c == '"' || c == '=' || c >= 0x7f) return true;
  }
  return false;
}

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  // Unsigned matters here: as a negative char, a byte from 0x80 up would pass the c < ' ' test and
  // be escaped instead of copied.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < ' ' || c == 0x7f) {
          char buf[8];
          // Two hex digits, so the escape character 27 becomes \x1b.
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void AppendValue(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    AppendQuoted(out, s);
  } else {
    out += s;
  }
}

std::string_view LowerName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug: return "debug";
    case LogLevel::kInfo: return "info";
    case LogLevel::kWarn: return "warning";
    case LogLevel::kError: return "error";
  }
  return "info";
}

std::string_view UpperName(LogLevel level) {
  switch (level) {
    case LogLevel::kDebug: return "DEBUG";
    case LogLevel::kInfo: return "INFO";
    case LogLevel::kWarn: return "WARN";
    case LogLevel::kError: return "ERROR";
  }
  return "INFO";
}

}  // namespace

LogLevel LogLevelFromText(std::string_view value) {
  std::string lower(value);
  for (char& c : lower) {
    // Only ASCII letters are folded, which keeps the result independent of the process locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "warn") return LogLevel::kWarn;
  if (lower == "debug") return LogLevel::kDebug;
  if (lower == "error") return LogLevel::kError;
  return LogLevel::kInfo;
}

LogLevel LogLevelFromEnv() {
  const char* value = std::getenv("NORQ_LOGLEVEL");
  return LogLevelFromText(value == nullptr ? "" : value);
}

std::string FormatLogTime(std::chrono::system_clock::time_point time) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm local{};
  // localtime_r fills the caller's own buffer, so threads logging at once do not share a result as
  // they would with localtime.
  localtime_r(&t, &local);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%s %02d %02d:%02d:%02d", kMonths[local.tm_mon % 12],
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return buf;
}

Logger::Logger(LogFormat format, LogLevel level, logger::Sink* sink)
    : format_(format), level_(static_cast<int>(level)), sink_(sink ? sink : &StandardError()) {}

LogEntry Logger::WithField(std::string key, std::string value) const {
  return LogEntry(*this).WithField(std::move(key), std::move(value));
}

LogEntry Logger::Entry() const { return LogEntry(*this); }

// Does not check the level itself; LogEntry::Log does that before it builds the message.
void Logger::Write(LogLevel level, const std::vector<std::pair<std::string, std::string>>& fields,
                   std::string_view message) const {
  std::string line;
  switch (format_) {
    case LogFormat::kRaw:
      line.assign(message);
      break;
    case LogFormat::kText:
      line += "time=\"";
      line += FormatLogTime(std::chrono::system_clock::now());
      line += "\" level=";
      line += LowerName(level);
      line += " msg=";
      AppendValue(line, message);
      for (const auto& [key, value] : fields) {
        line += ' ';
        line += key;
        line += '=';
        AppendValue(line, value);
      }
      line += '\n';
      break;
    case LogFormat::kPrefixed: {
      line += FormatLogTime(std::chrono::system_clock::now());
      line += ' ';
      line += UpperName(level);
      line += ' ';
      for (const auto& [key, value] : fields) {
        if (key == "prefix") {
          line += value;
          line += ": ";
          // Only the first "prefix" field is placed before the message; the loop below leaves out
          // that key so it is not printed twice.
          break;
        }
      }
      line += message;
      for (const auto& [key, value] : fields) {
        if (key == "prefix") continue;
        line += ' ';
        line += key;
        line += '=';
        AppendValue(line, value);
      }
      line += '\n';
      break;
    }
  }
  // An empty message in the raw layout yields an empty line, which never reaches the sink.
  if (!line.empty()) sink_->Write(line);
}

LogEntry LogEntry::WithField(std::string key, std::string value) const {
  LogEntry copy = *this;
  for (auto& [k, v] : copy.fields_) {
    if (k == key) {
      // A repeated key replaces the value in place, so the field keeps its original position in
      // the line.
      v = std::move(value);
      return copy;
    }
  }
  copy.fields_.emplace_back(std::move(key), std::move(value));
  return copy;
}

// The view points into this entry's own storage and must not outlive it. A missing field and one
// with an empty value look the same.
std::string_view LogEntry::Field(std::string_view key) const {
  for (const auto& [k, v] : fields_) {
    if (k == key) return v;
  }
  return {};
}

}  // namespace pontrel::support::gateway
