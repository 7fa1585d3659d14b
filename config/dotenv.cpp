#include "config/dotenv.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <unordered_map>

#include <fmt/format.h>

namespace pontrel::config {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (IsBlank(s.front()) || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (IsBlank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Result<EnvEntries> Run() {
    EnvEntries entries;
    std::unordered_map<std::string, size_t> index;
    while (pos_ < text_.size()) {
      SkipBlanks();
      if (AtLineEnd()) {
        NextLine();
        continue;
      }
      if (text_[pos_] == '#') {
        SkipToLineEnd();
        continue;
      }
      const int line_no = line_;
      const size_t head_end = text_.find_first_of("=\n", pos_);
      if (head_end == std::string_view::npos || text_[head_end] != '=') {
        return Fail(fmt::format("line {}: expected KEY=VALUE", line_no));
      }
      std::string_view key = TrimBlanks(text_.substr(pos_, head_end - pos_));
      if (key.starts_with("export") && key.size() > 6 && IsBlank(key[6])) {
        key = TrimBlanks(key.substr(7));
      }
      if (key.empty()) return Fail(fmt::format("line {}: empty variable name", line_no));
      pos_ = head_end + 1;
      Result<std::string> value = ReadValue(line_no);
      if (!value) return std::unexpected(value.error());
      std::string name(key);
      if (auto it = index.find(name); it != index.end()) {
        entries[it->second].second = std::move(*value);
      } else {
        index.emplace(name, entries.size());
        entries.emplace_back(std::move(name), std::move(*value));
      }
    }
    return entries;
  }

 private:
  bool AtLineEnd() const { return pos_ >= text_.size() || text_[pos_] == '\n'; }
  void SkipBlanks() {
    while (pos_ < text_.size() && (IsBlank(text_[pos_]) || text_[pos_] == '\r')) ++pos_;
  }
  void SkipToLineEnd() {
    while (!AtLineEnd()) ++pos_;
  }
  void NextLine() {
    if (pos_ < text_.size()) {
      ++pos_;
      ++line_;
    }
  }

  // Reads the value after "="; leaves pos_ at the end of its (last) line.
  Result<std::string> ReadValue(int line_no) {
    const size_t after_equals = pos_;
    SkipBlanks();
    const bool blank_before = pos_ > after_equals;
    if (!AtLineEnd() && (text_[pos_] == '"' || text_[pos_] == '\'')) {
      Result<std::string> value = ReadQuoted(line_no);
      // Whatever follows the closing quote on its line (a comment, usually)
      // is not part of the value.
      SkipToLineEnd();
      return value;
    }
    const size_t start = pos_;
    SkipToLineEnd();
    std::string_view raw = text_.substr(start, pos_ - start);
    if (blank_before && raw.starts_with('#')) return std::string();
    for (size_t k = 1; k < raw.size(); ++k) {
      if (raw[k] == '#' && IsBlank(raw[k - 1])) {
        raw = raw.substr(0, k);
        break;
      }
    }
    return std::string(TrimBlanks(raw));
  }

  Result<std::string> ReadQuoted(int line_no) {
    const char quote = text_[pos_++];
    std::string out;
    while (pos_ < text_.size() && text_[pos_] != quote) {
      const char c = text_[pos_++];
      if (c == '\n') ++line_;
      if (quote == '"' && c == '\\' && pos_ < text_.size()) {
        const char next = text_[pos_];
        const char* replacement = nullptr;
        switch (next) {
          case 'n': replacement = "\n"; break;
          case 'r': replacement = "\r"; break;
          case 't': replacement = "\t"; break;
          case '"': replacement = "\""; break;
          case '\\': replacement = "\\"; break;
          default: break;
        }
        if (replacement != nullptr) {
          out += replacement;
          ++pos_;
          continue;
        }
      }
      out += c;
    }
    if (pos_ >= text_.size()) {
      return Fail(fmt::format("line {}: unterminated quoted value", line_no));
    }
    ++pos_;  // the closing quote
    return out;
  }

  std::string_view text_;
  size_t pos_ = 0;
  int line_ = 1;
};

}  // namespace

Result<EnvEntries> ParseDotEnv(std::string_view text) { return Parser(text).Run(); }

Result<EnvEntries> ReadDotEnvFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    const int err = errno;
    return Fail(fmt::format("open {}: {}", path, std::strerror(err)),
                err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kOther);
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Fail(fmt::format("read {}: {}", path, std::strerror(errno)));
  return ParseDotEnv(text.str());
}

}  // namespace pontrel::config
