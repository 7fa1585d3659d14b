#pragma once
// For tests: a sink that keeps every line written to the process log while
// it lives. It installs itself on construction and puts the plain default
// back on destruction, so make one per test, before the code under test
// logs. Safe from any thread.

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logger/logger.h"

namespace pontrel::logger {

class CapturedLog final : public Sink {
 public:
  CapturedLog() { SetSink(this); }
  ~CapturedLog() override { SetSink(nullptr); }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The lines that hold `piece`.
  std::vector<std::string> Lines(std::string_view piece) const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const std::string& line : lines_) {
      if (line.find(piece) != std::string::npos) out.push_back(line);
    }
    return out;
  }
  // Every line, joined.
  std::string Text() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const std::string& line : lines_) out += line;
    return out;
  }
  bool Has(std::string_view piece) const { return Count(piece) > 0; }
  // How often `piece` stands in the lines.
  size_t Count(std::string_view piece) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const std::string& line : lines_) {
      for (size_t at = line.find(piece); at != std::string::npos; at = line.find(piece, at + 1)) ++n;
    }
    return n;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace pontrel::logger
