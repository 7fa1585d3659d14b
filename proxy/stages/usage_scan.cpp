/*
 * Cuts a relayed answer down, while its bytes pass, to what the record and the usage analysis
 * need. Unless an answer must stay whole, a keeper holds everything at first and changes over
 * once, when the total exceeds kMaxKeptAnswerBytes; what it held is then replayed into the reduced
 * form, so nothing is skipped. A whole answer goes through JsonDigest, and a stream either does
 * the same or is split into lines, of which the middle ones are kept or merely counted. Pieces
 * must be added in arrival order, and Finish comes last because it moves the state out.
 */
#include "proxy/stages/usage_scan.h"

#include "platform/text/strings.h"
#include "switches/switches.h"

namespace pontrel::proxy::stages {
namespace {

constexpr size_t kKeptLastPieces = 4;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}


// Whether the first line with text is an SSE "data:" line, as the stream
// analysis of a vendor that also takes a JSON document tells them apart.
bool LooksLikeSse(std::string_view body) {
  size_t start = 0;
  while (start < body.size()) {
    size_t end = body.find('\n', start);
    if (end == std::string_view::npos) end = body.size();
    const std::string_view line = platform::text::TrimSpace(body.substr(start, end - start));
    start = end + 1;
    if (!line.empty()) return line.starts_with("data:");
  }
  return false;
}

}  // namespace

std::string JoinPieces(const std::vector<std::string>& pieces) {
  size_t size = 0;
  for (const std::string& piece : pieces) size += piece.size();
  std::string out;
  out.reserve(size);
  for (const std::string& piece : pieces) out += piece;
  return out;
}

// All parsing state lives in members, so a piece may end inside an escape or a character. At most
// one byte is appended per input byte, which lets the check at the top hold the size limit
// exactly.
void JsonDigest::Add(std::string_view bytes) {
  for (const char c : bytes) {
    if (out_.size() >= kMaxDigestBytes) return;
    if (!in_string_) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      out_ += c;
      if (c == '"') {
        in_string_ = true;
        cutting_ = false;
        string_bytes_ = 0;
        after_high_surrogate_ = false;
      }
      continue;
    }
    if (escape_) {
      escape_ = false;
      if (c == 'u') {
        hex_left_ = 4;
        hex_ = 0;
      } else {
        after_high_surrogate_ = false;
      }
      if (!cutting_) out_ += c;
      continue;
    }
    if (hex_left_ > 0) {
      hex_ = hex_ * 16 + static_cast<uint32_t>(HexValue(c));
      if (--hex_left_ == 0) after_high_surrogate_ = hex_ >= 0xD800 && hex_ <= 0xDBFF;
      if (!cutting_) out_ += c;
      continue;
    }
    if (c == '"') {
      out_ += c;
      in_string_ = false;
      continue;
    }
    // A cut falls before an escape or a character's first byte, never
    // between the halves of a surrogate pair.
    const bool continuation = (static_cast<unsigned char>(c) & 0xC0) == 0x80;
    // With 300 plain letters, 256 are copied and the 257th starts the cut. If a two-byte character
    // begins at the 256th byte, its second byte is still copied and the cut waits for the next
    // character.
    if (!cutting_ && string_bytes_ >= kDigestStringBytes && !continuation &&
        !after_high_surrogate_) {
      cutting_ = true;
    }
    if (c == '\\') {
      escape_ = true;
    } else {
      after_high_surrogate_ = false;
    }
    ++string_bytes_;
    if (!cutting_) out_ += c;
  }
}

WholeAnswerKeeper::WholeAnswerKeeper(const models::LLM& llm, std::string_view content_encoding)
    : whole_(!content_encoding.empty() || switches::BehaviourOf(llm.vendor).analysis_reads_whole_text),
      log_bodies_(!llm.dont_log_bodies) {}

void WholeAnswerKeeper::Add(std::string_view piece) {
  if (whole_) {
    // Past the decoders' bound the analysis fails as it would have with
    // the whole answer.
    if (kept_.size() < kMaxDecompressedBytes) {
      kept_.append(piece.substr(0, kMaxDecompressedBytes - kept_.size()));
    }
    return;
  }
  if (!digesting_) {
    if (kept_.size() + piece.size() <= kMaxKeptAnswerBytes) {
      kept_.append(piece);
      return;
    }
    digesting_ = true;
    // The held bytes go into the digest before the current piece, which follows at the end of the
    // method, so the digest sees the answer in order.
    digest_.Add(kept_);
    if (log_bodies_) {
      kept_.append(piece.substr(0, kMaxKeptAnswerBytes - kept_.size()));
    } else {
      std::string().swap(kept_);
    }
  } else if (log_bodies_ && kept_.size() < kMaxKeptAnswerBytes) {
    kept_.append(piece.substr(0, kMaxKeptAnswerBytes - kept_.size()));
  }
  digest_.Add(piece);
}

// An unset recorded marks an answer that was not digested. Once digested, recorded is set even if
// it is empty because bodies are not logged.
KeptAnswer WholeAnswerKeeper::Finish() && {
  KeptAnswer out;
  if (!digesting_) {
    out.analysed = std::move(kept_);
    return out;
  }
  out.analysed = digest_.Take();
  out.recorded = std::move(kept_);
  return out;
}

StreamKeeper::StreamKeeper(const models::LLM& llm)
    : vendor_(llm.vendor), log_bodies_(!llm.dont_log_bodies) {}

void StreamKeeper::Add(std::string piece) {
  if (!past_cap_) {
    head_bytes_ += piece.size();
    head_pieces_.push_back(std::move(piece));
    if (head_bytes_ > kMaxKeptAnswerBytes) LeaveHead();
    return;
  }
  if (one_document_) {
    digest_.Add(piece);
  } else {
    tail_ += piece;
  }
  last_pieces_.push_back(std::move(piece));
  if (last_pieces_.size() > kKeptLastPieces) last_pieces_.pop_front();
  if (!one_document_) TrimTail();
}

void StreamKeeper::LeaveHead() {
  past_cap_ = true;
  std::string joined = JoinPieces(head_pieces_);
  if (log_bodies_) recorded_ = joined.substr(0, kMaxKeptAnswerBytes);
  one_document_ = switches::BehaviourOf(vendor_).stream_without_sse_is_one_document &&
                  !LooksLikeSse(joined);
  // The analysis reads the head's whole lines; the rest starts the tail.
  const size_t newline = joined.rfind('\n', kMaxKeptAnswerBytes - 1);
  // The search starts at the last byte within the cap, so the head is at most kMaxKeptAnswerBytes
  // long. Without a newline there, the head is empty and all of the text starts the tail.
  const size_t head_size = newline == std::string::npos ? 0 : newline + 1;
  if (one_document_) {
    digest_.Add(joined);
  } else {
    head_ = joined.substr(0, head_size);
    tail_ = joined.substr(head_size);
  }
  const size_t first_last = head_pieces_.size() > kKeptLastPieces
                                ? head_pieces_.size() - kKeptLastPieces
                                : 0;
  for (size_t i = first_last; i < head_pieces_.size(); ++i) {
    last_pieces_.push_back(std::move(head_pieces_[i]));
  }
  std::vector<std::string>().swap(head_pieces_);
  if (!one_document_) TrimTail();
}

void StreamKeeper::TrimTail() {
  while (tail_.size() - tail_from_ > kStreamTailBytes) {
    const size_t end = tail_.find('\n', tail_from_);
    if (end == std::string::npos) break;
    // The last whole line stays, however long.
    if (tail_.find('\n', end + 1) == std::string::npos) break;
    Fold(std::string_view(tail_).substr(tail_from_, end - tail_from_));
    tail_from_ = end + 1;
  }
  // Erasing shifts the rest of the string, so folded lines are at first just stepped over. With
  // 140 KiB held and 76 KiB folded, 152 exceeds 140 and the front is erased.
  if (tail_from_ > kStreamTailBytes && tail_from_ * 2 > tail_.size()) {
    tail_.erase(0, tail_from_);
    tail_from_ = 0;
  }
}

void StreamKeeper::Fold(std::string_view line) {
  const switches::StreamEventShare share = switches::ShareOfStreamEvent(vendor_, line);
  if (share.keep) {
    // Such lines are few (a usage event or two, a start); past the bound
    // the later ones are not read.
    if (kept_events_.size() + line.size() < kMaxKeptEventBytes) {
      kept_events_.append(line);
      kept_events_ += '\n';
    }
    return;
  }
  more_choices_ += share.choices;
  more_tool_calls_ += share.tool_calls;
}

KeptAnswer StreamKeeper::Finish() && {
  KeptAnswer out;
  if (!past_cap_) {
    out.analysed = JoinPieces(head_pieces_);
    out.chunks = std::move(head_pieces_);
    return out;
  }
  if (one_document_) {
    out.analysed = digest_.Take();
  } else {
    out.analysed.reserve(head_.size() + kept_events_.size() + tail_.size() - tail_from_);
    out.analysed += head_;
    // Head, middle and tail keep the stream's order. The head is empty or ends in a newline, as do
    // the kept events, so no two lines run together.
    out.analysed += kept_events_;
    out.analysed.append(tail_, tail_from_);
  }
  out.recorded = std::move(recorded_);
  out.chunks.assign(std::make_move_iterator(last_pieces_.begin()),
                    std::make_move_iterator(last_pieces_.end()));
  out.more_choices = more_choices_;
  out.more_tool_calls = more_tool_calls_;
  return out;
}

}  // namespace pontrel::proxy::stages
