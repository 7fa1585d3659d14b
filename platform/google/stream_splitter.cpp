/*
 * Cuts a streamed body into complete messages without parsing the JSON in them. Feed takes each
 * block as it arrives, appends finished messages to out and keeps the unfinished rest in members
 * for the next call; Finish belongs after the last block. The event splitter works line by line,
 * while the array splitter is a state machine that counts brackets outside strings.
 */
#include "platform/google/stream_splitter.h"

namespace pontrel::platform::google {

void SseDataSplitter::Line(std::string_view line, std::vector<std::string>& out) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) {
    // has_data_ tells an event with empty data, which is emitted as an empty string, from a block
    // of comments or other fields, which emits nothing.
    if (has_data_) out.push_back(std::move(data_));
    data_.clear();
    has_data_ = false;
    return;
  }
  if (!line.starts_with("data:")) return;  // event:, id:, retry:, comments
  line.remove_prefix(5);
  // Only one space belongs to the syntax; a second one is data.
  if (line.starts_with(' ')) line.remove_prefix(1);
  if (has_data_) data_.push_back('\n');
  data_.append(line);
  has_data_ = true;
}

Status SseDataSplitter::Feed(std::string_view bytes, std::vector<std::string>& out) {
  while (!bytes.empty()) {
    size_t nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      line_.append(bytes);
      break;
    }
    // A line that lies whole in this block is handled in place; only lines spanning blocks are
    // copied into line_.
    if (line_.empty()) {
      Line(bytes.substr(0, nl), out);
    } else {
      line_.append(bytes.substr(0, nl));
      Line(line_, out);
      line_.clear();
    }
    bytes.remove_prefix(nl + 1);
  }
  // Counts only what is still pending after this block; events already moved to out do not matter.
  if (line_.size() + data_.size() > max_) {
    return Fail("stream event passes " + std::to_string(max_) + " bytes");
  }
  return {};
}

void SseDataSplitter::Finish(std::vector<std::string>& out) {
  if (!line_.empty()) {
    Line(line_, out);
    line_.clear();
  }
  // An empty line closes the event still being collected, if there is one.
  Line("", out);
}

Status JsonArraySplitter::Feed(std::string_view bytes, std::vector<std::string>& out) {
  auto bad = [](char c) {
    return Fail(std::string("malformed JSON array stream at '") + c + "'");
  };
  for (size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    switch (state_) {
      case State::kBeforeArray:
        if (c == '[') {
          state_ = State::kBetween;
        } else if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
          return bad(c);
        }
        break;
      case State::kBetween:
        if (c == ']') {
          state_ = State::kDone;
        } else if (c == '{' || c == '[') {
          // The opening bracket is consumed here, so the depth starts at 1 and the scan goes on
          // with the next byte.
          state_ = State::kInElement;
          depth_ = 1;
          element_.assign(1, c);
        } else if (c != ',' && c != ' ' && c != '\t' && c != '\r' && c != '\n') {
          return bad(c);
        }
        break;
      case State::kInElement: {
        // Copy the run up to the next byte that matters in one append.
        size_t j = i;
        for (; j < bytes.size(); ++j) {
          const char d = bytes[j];
          if (in_string_) {
            if (escape_) {
              escape_ = false;
            } else if (d == '\\') {
              escape_ = true;
            } else if (d == '"') {
              in_string_ = false;
            }
          } else if (d == '"') {
            in_string_ = true;
          } else if (d == '{' || d == '[') {
            ++depth_;
          } else if (d == '}' || d == ']') {
            // Leaves j on the closing bracket, which the count below includes: i = 2 and j = 5
            // take 4 bytes.
            if (--depth_ == 0) break;
          }
        }
        const size_t take = (j == bytes.size() ? j : j + 1) - i;
        if (element_.size() + take > max_) {
          return Fail("stream element passes " + std::to_string(max_) + " bytes");
        }
        if (j == bytes.size()) {
          element_.append(bytes.substr(i));
          // The loop's ++i then lands exactly on the end.
          i = bytes.size() - 1;
        } else {
          element_.append(bytes.substr(i, j - i + 1));
          out.push_back(std::move(element_));
          element_.clear();
          state_ = State::kBetween;
          i = j;
        }
        break;
      }
      case State::kDone:
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return bad(c);
        break;
    }
  }
  return {};
}

Status JsonArraySplitter::Finish() const {
  if (state_ != State::kDone) return Fail("stream ended before the JSON array was closed");
  return {};
}

}  // namespace pontrel::platform::google
