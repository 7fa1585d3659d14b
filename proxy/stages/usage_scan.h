#pragma once
// Keeping a relayed answer within bounds for its record and its analysis.
//
// The unbuffered relays hand every byte of an answer to the client and, as
// it goes by, to a keeper. An answer of up to kMaxKeptAnswerBytes is kept
// whole: its record and its analysis are those of the whole answer. Past
// that cap a keeper holds no more than:
//  - the answer's first kMaxKeptAnswerBytes bytes, which is all a proxy log
//    stores of a body anyway (nothing when the LLM's bodies are not
//    logged);
//  - for the vendor's analysis, a digest read while the bytes go by. Of a
//    whole JSON answer: the document with every string cut to its first
//    kDigestStringBytes bytes, so that "usage", "model", the choices, their
//    finish reasons and tool calls read as in the whole answer (at most
//    kMaxDigestBytes). Of a stream: its first events (the whole lines in
//    the first kMaxKeptAnswerBytes bytes), its last events (at least
//    kStreamTailBytes of whole lines, and always the last whole line), the
//    events in between that the vendor's analysis reads itself (usage,
//    model: switches::ShareOfStreamEvent, at most kMaxKeptEventBytes), and
//    the choices and tool calls it would have counted in the others. A
//    stream line is held until it ends. A stream its analysis reads as one
//    JSON document (Gemini's array of chunks, not SSE) has the digest of a
//    whole answer.
// Kept whole regardless, up to kMaxDecompressedBytes (past which decoding
// fails, and with it the analysis, as it did with the whole answer): a
// compressed answer, decoded for the analysis only, and the whole answers
// of vendors whose analysis reads all the text (Hugging Face).

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "models/records.h"
#include "proxy/stages/analyze.h"
#include "proxy/stages/decompress.h"

namespace pontrel::proxy::stages {

// A stream as it came: its pieces joined.
std::string JoinPieces(const std::vector<std::string>& pieces);

// The capture cap: answers up to this size are kept whole.
inline constexpr size_t kMaxKeptAnswerBytes = kMaxLoggedBodyBytes;
// A string in a whole answer's digest keeps this many bytes (a little more
// to end on a whole character or escape).
inline constexpr size_t kDigestStringBytes = 256;
inline constexpr size_t kMaxDigestBytes = 1u << 20;
inline constexpr size_t kStreamTailBytes = 64u << 10;
inline constexpr size_t kMaxKeptEventBytes = 64u << 10;

// A JSON document with the whitespace between tokens dropped and every
// string cut to its first kDigestStringBytes bytes (never inside a UTF-8
// character, an escape or a surrogate pair), fed in pieces of any size.
// Valid JSON in gives valid JSON out; the output stops growing at
// kMaxDigestBytes (and then no longer parses).
class JsonDigest {
 public:
  void Add(std::string_view bytes);
  std::string Take() { return std::move(out_); }
  const std::string& text() const { return out_; }

 private:
  std::string out_;
  bool in_string_ = false;
  bool escape_ = false;
  bool cutting_ = false;
  bool after_high_surrogate_ = false;
  int hex_left_ = 0;
  uint32_t hex_ = 0;
  size_t string_bytes_ = 0;
};

// The keeper of a whole answer relayed as it arrives.
class WholeAnswerKeeper {
 public:
  WholeAnswerKeeper(const models::LLM& llm, std::string_view content_encoding);
  void Add(std::string_view piece);
  // The answer as kept, still encoded as it came.
  KeptAnswer Finish() &&;

 private:
  bool whole_;
  bool log_bodies_;
  bool digesting_ = false;
  std::string kept_;
  JsonDigest digest_;
};

// The keeper of a streamed answer, fed the pieces as they are relayed.
class StreamKeeper {
 public:
  explicit StreamKeeper(const models::LLM& llm);
  void Add(std::string piece);
  KeptAnswer Finish() &&;

 private:
  void LeaveHead();
  void TrimTail();
  void Fold(std::string_view line);

  std::string vendor_;
  bool log_bodies_;
  bool past_cap_ = false;
  std::vector<std::string> head_pieces_;
  size_t head_bytes_ = 0;
  std::string recorded_;
  std::string head_;
  std::string tail_;
  size_t tail_from_ = 0;
  std::string kept_events_;
  std::deque<std::string> last_pieces_;
  bool one_document_ = false;
  JsonDigest digest_;
  int64_t more_choices_ = 0;
  int64_t more_tool_calls_ = 0;
};

}  // namespace pontrel::proxy::stages
