#include "platform/json/chat_completion_scan.h"

#include <boost/json/basic_parser_impl.hpp>

#include <cmath>
#include <span>
#include <vector>

#include "platform/json/detail/double_text.h"
#include "platform/json/reader.h"

namespace pontrel::platform::json {
namespace {

// The records of the answer's shape (see the header); arrays are nodes of
// their own, whose elements are the next node.
enum class Node : uint8_t {
  kRoot,
  kChoices,
  kChoice,
  kMessage,
  kToolCalls,
  kToolCall,
  kFunction,
  kUsage,
  kDetails,
  // A stream chunk's choice, its delta and the delta's "tool_calls" list.
  kStreamChoice,
  kDelta,
  kDeltaCalls,
  // A chat request: its messages (a list) and each message, its stream options.
  kRequest,
  kMessages,
  kRequestMessage,
  kStreamOptions,
};

// kAny: a value of any kind, read no further (a JSON value member).
enum class Want : uint8_t { kString, kInt, kBool, kChild, kAny };

// Where a member's value goes in the counts.
enum class Slot : uint8_t { kNone, kModel, kPrompt, kCompletion, kTotal, kFinish, kStream };

struct Member {
  std::string_view key;
  Want want;
  Node child = Node::kRoot;  // for kChild
  Slot slot = Slot::kNone;
};

constexpr Member kRootMembers[] = {
    {"id", Want::kString},
    {"created", Want::kInt},
    {"choices", Want::kChild, Node::kChoices},
    {"model", Want::kString, Node::kRoot, Slot::kModel},
    {"object", Want::kString},
    {"usage", Want::kChild, Node::kUsage},
    {"system_fingerprint", Want::kString},
};
constexpr Member kChoiceMembers[] = {
    {"index", Want::kInt},
    {"message", Want::kChild, Node::kMessage},
    {"finish_reason", Want::kString},
};
constexpr Member kMessageMembers[] = {
    {"role", Want::kString},
    {"content", Want::kString},
    {"name", Want::kString},
    {"tool_calls", Want::kChild, Node::kToolCalls},
    {"tool_call_id", Want::kString},
};
constexpr Member kToolCallMembers[] = {
    {"id", Want::kString},
    {"type", Want::kString},
    {"function", Want::kChild, Node::kFunction},
};
constexpr Member kFunctionMembers[] = {
    {"name", Want::kString},
    {"arguments", Want::kString},
};
constexpr Member kUsageMembers[] = {
    {"prompt_tokens", Want::kInt, Node::kRoot, Slot::kPrompt},
    {"completion_tokens", Want::kInt, Node::kRoot, Slot::kCompletion},
    {"total_tokens", Want::kInt, Node::kRoot, Slot::kTotal},
    {"completion_tokens_details", Want::kChild, Node::kDetails},
};
constexpr Member kDetailsMembers[] = {
    {"reasoning_tokens", Want::kInt},
};
// A stream chunk: the root members are the answer's; a choice carries a
// delta (any object, of which only "tool_calls" counts) instead of a
// message, and usage has no details.
constexpr Member kStreamChoiceMembers[] = {
    {"index", Want::kInt},
    {"delta", Want::kChild, Node::kDelta},
    {"logprobs", Want::kAny},
    {"finish_reason", Want::kString, Node::kRoot, Slot::kFinish},
};
constexpr Member kStreamUsageMembers[] = {
    {"completion_tokens", Want::kInt, Node::kRoot, Slot::kCompletion},
    {"prompt_tokens", Want::kInt, Node::kRoot, Slot::kPrompt},
    {"total_tokens", Want::kInt, Node::kRoot, Slot::kTotal},
};
// The delta is an object kept as it is: its keys are matched exactly, and
// only one of them is looked at.
constexpr Member kDeltaToolCalls = {"tool_calls", Want::kAny, Node::kDeltaCalls};

constexpr Member kRequestMembers[] = {
    {"model", Want::kString},
    {"messages", Want::kChild, Node::kMessages},
    {"stream", Want::kBool, Node::kRoot, Slot::kStream},
    {"stream_options", Want::kChild, Node::kStreamOptions},
};
constexpr Member kRequestMessageMembers[] = {
    {"role", Want::kString},
    {"content", Want::kAny},
};
constexpr Member kStreamOptionsMembers[] = {
    {"include_usage", Want::kBool},
};

std::span<const Member> MembersOf(Node node, bool stream) {
  switch (node) {
    case Node::kUsage:
      if (stream) return kStreamUsageMembers;
      return kUsageMembers;
    case Node::kStreamChoice: return kStreamChoiceMembers;
    case Node::kDelta:
    case Node::kDeltaCalls: return {};
    case Node::kRoot: return kRootMembers;
    case Node::kChoice: return kChoiceMembers;
    case Node::kMessage: return kMessageMembers;
    case Node::kToolCall: return kToolCallMembers;
    case Node::kFunction: return kFunctionMembers;
    case Node::kDetails: return kDetailsMembers;
    case Node::kRequest: return kRequestMembers;
    case Node::kRequestMessage: return kRequestMessageMembers;
    case Node::kStreamOptions: return kStreamOptionsMembers;
    case Node::kChoices:
    case Node::kToolCalls:
    case Node::kMessages: return {};
  }
  return {};
}

bool IsArray(Node node) {
  return node == Node::kChoices || node == Node::kToolCalls || node == Node::kDeltaCalls ||
         node == Node::kMessages;
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

enum class Kind : uint8_t { kNull, kBool, kInt, kNumber, kString, kObject, kArray };

// Follows the parser's events along the answer's shape. Whatever it cannot
// settle stops the parse with an error, and the caller decodes the whole
// answer instead, so the scan never has to reproduce the decoder's errors:
// it only has to refuse whatever the decoder might refuse or read
// differently.
struct Scanner {
  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();

  using ec_t = boost::system::error_code;
  using sv = boost::json::string_view;

  struct Frame {
    Node node;
    uint32_t seen = 0;  // members met so far, by index (objects)
    int64_t count = 0;  // elements so far (arrays); a stream choice's delta tool calls
    bool tool_finish = false;  // a stream choice whose finish_reason is "tool_calls"
  };

  ChatCompletionCounts* out = nullptr;
  Node root = Node::kRoot;         // the shape's outermost record
  bool stream = false;             // the shape is a stream chunk's
  bool boolean = false;            // the value of the bool that comes
  bool request_stream = false;     // a request's "stream"
  bool usage_seen = false;         // a chunk's usage was an object
  std::string finish;              // the finish_reason in parts
  std::vector<Frame> frames;       // the open containers of the shape
  size_t skip = 0;                 // depth inside an ignored member's value
  const Member* pending = nullptr; // the member whose value comes next
  bool in_string = false;          // a string arrived in parts so far
  std::string* target = nullptr;   // where the string in parts is kept
  std::string key;                 // pieces of a key cut by an escape
  std::string number;              // pieces of a number, as Parse keeps them

  void Reset(ChatCompletionCounts* counts, bool chunk, Node outermost = Node::kRoot) {
    out = counts;
    root = outermost;
    stream = chunk;
    request_stream = false;
    usage_seen = false;
    finish.clear();
    frames.clear();
    skip = 0;
    pending = nullptr;
    in_string = false;
    target = nullptr;
    key.clear();
    number.clear();
  }

  static bool Refuse(ec_t& ec) {
    ec = boost::json::error::syntax;
    return false;
  }

  // The string that comes is kept: the model, or a chunk choice's
  // finish_reason.
  std::string* CaptureTarget() {
    if (skip > 0 || frames.empty() || IsArray(frames.back().node) || pending == nullptr) {
      return nullptr;
    }
    if (pending->slot == Slot::kModel) return &out->model;
    if (pending->slot == Slot::kFinish) return &finish;
    return nullptr;
  }

  // A value of `kind` starts; false when the scan cannot settle it. The
  // member it belongs to is `pending` (objects) or the element of the
  // array on top.
  bool Begin(Kind kind, int64_t integer = 0) {
    const bool container = kind == Kind::kObject || kind == Kind::kArray;
    if (skip > 0) {
      if (container) ++skip;
      return true;
    }
    if (frames.empty()) {
      if (kind != Kind::kObject) return false;
      frames.push_back({root});
      return true;
    }
    Frame& top = frames.back();
    if (IsArray(top.node)) {
      ++top.count;
      // The delta's list is kept as a value: any element counts.
      if (top.node == Node::kDeltaCalls) {
        if (container) ++skip;
        return true;
      }
      // A null chunk choice is not worth settling; a null message is one
      // with nothing set.
      if (kind == Kind::kNull) {
        return (top.node == Node::kChoices && !stream) || top.node == Node::kMessages;
      }
      if (kind != Kind::kObject) return false;
      if (top.node == Node::kMessages) {
        frames.push_back({Node::kRequestMessage});
      } else if (top.node == Node::kChoices) {
        frames.push_back({stream ? Node::kStreamChoice : Node::kChoice});
      } else {
        frames.push_back({Node::kToolCall});
      }
      return true;
    }
    const Member* m = std::exchange(pending, nullptr);
    if (m == nullptr) {
      if (container) ++skip;
      return true;
    }
    // Null leaves a member as it was and empties an array.
    if (kind == Kind::kNull) return true;
    switch (m->want) {
      case Want::kString:
        if (kind != Kind::kString) return false;
        if (m->slot == Slot::kFinish) top.tool_finish = finish == "tool_calls";
        return true;
      case Want::kAny:
        if (m->child == Node::kDeltaCalls && kind == Kind::kArray) {
          frames.push_back({Node::kDeltaCalls});
        } else if (container) {
          ++skip;
        }
        return true;
      case Want::kBool:
        if (kind != Kind::kBool) return false;
        if (m->slot == Slot::kStream) request_stream = boolean;
        return true;
      case Want::kInt:
        if (kind != Kind::kInt) return false;
        switch (m->slot) {
          case Slot::kPrompt: out->prompt_tokens = integer; break;
          case Slot::kCompletion: out->completion_tokens = integer; break;
          case Slot::kTotal: out->total_tokens = integer; break;
          default: break;
        }
        return true;
      case Want::kChild:
        if (kind != (IsArray(m->child) ? Kind::kArray : Kind::kObject)) return false;
        if (m->child == Node::kUsage) usage_seen = true;
        frames.push_back({m->child});
        return true;
    }
    return false;
  }

  void End() {
    if (skip > 0) {
      --skip;
      return;
    }
    const Frame done = frames.back();
    frames.pop_back();
    if (done.node == Node::kChoices) out->choices = done.count;
    if (done.node == Node::kToolCalls) out->tool_calls += done.count;
    // The delta's list belongs to the choice two frames up (past the delta).
    if (done.node == Node::kDeltaCalls) frames[frames.size() - 2].count = done.count;
    if (done.node == Node::kStreamChoice && done.tool_finish) out->tool_calls += done.count;
  }

  bool Key(std::string_view k) {
    if (skip > 0) return true;
    Frame& top = frames.back();
    if (top.node == Node::kDelta) {
      if (k != kDeltaToolCalls.key) {
        pending = nullptr;
        return true;
      }
      // The kept object's look-up would find one of two; not worth following.
      if (top.seen != 0) return false;
      top.seen = 1;
      pending = &kDeltaToolCalls;
      return true;
    }
    const std::span<const Member> members = MembersOf(top.node, stream);
    for (size_t i = 0; i < members.size(); ++i) {
      if (members[i].key != k) continue;
      // A member given twice leaves the last value; not worth following.
      if ((top.seen & (1u << i)) != 0) return false;
      top.seen |= 1u << i;
      pending = &members[i];
      return true;
    }
    // The decoder matches keys ignoring case too, in member order.
    for (const Member& m : members) {
      if (EqualFoldAscii(m.key, k)) return false;
    }
    pending = nullptr;
    return true;
  }

  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_object_begin(ec_t& ec) { return Begin(Kind::kObject) || Refuse(ec); }
  bool on_object_end(std::size_t, ec_t&) {
    End();
    return true;
  }
  bool on_array_begin(ec_t& ec) { return Begin(Kind::kArray) || Refuse(ec); }
  bool on_array_end(std::size_t, ec_t&) {
    End();
    return true;
  }
  bool on_key_part(sv s, std::size_t, ec_t&) {
    if (skip == 0) key.append(s.data(), s.size());
    return true;
  }
  bool on_key(sv s, std::size_t, ec_t& ec) {
    if (skip > 0) return true;
    bool ok;
    if (key.empty()) {
      ok = Key(std::string_view(s.data(), s.size()));
    } else {
      key.append(s.data(), s.size());
      ok = Key(key);
      key.clear();
    }
    return ok || Refuse(ec);
  }
  bool on_string_part(sv s, std::size_t, ec_t&) {
    if (!in_string) {
      in_string = true;
      target = CaptureTarget();
      if (target != nullptr) target->clear();
    }
    if (target != nullptr) target->append(s.data(), s.size());
    return true;
  }
  bool on_string(sv s, std::size_t, ec_t& ec) {
    if (!in_string) {
      target = CaptureTarget();
      if (target != nullptr) target->clear();
    }
    if (target != nullptr) target->append(s.data(), s.size());
    in_string = false;
    target = nullptr;
    return Begin(Kind::kString) || Refuse(ec);
  }
  bool on_number_part(sv s, ec_t&) {
    number.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t v, sv, ec_t& ec) {
    number.clear();
    return Begin(Kind::kInt, v) || Refuse(ec);
  }
  bool on_uint64(std::uint64_t, sv, ec_t& ec) {
    number.clear();
    return Begin(Kind::kNumber) || Refuse(ec);
  }
  bool on_double(double d, sv s, ec_t& ec) {
    // Parse refuses a number no double can hold, anywhere in the answer.
    if (!std::isfinite(detail::ReadDoubleText(d, {s.data(), s.size()}, number).value)) {
      return Refuse(ec);
    }
    number.clear();
    return Begin(Kind::kNumber) || Refuse(ec);
  }
  bool on_bool(bool b, ec_t& ec) {
    boolean = b;
    return Begin(Kind::kBool) || Refuse(ec);
  }
  bool on_null(ec_t& ec) { return Begin(Kind::kNull) || Refuse(ec); }
  bool on_comment_part(sv, ec_t&) { return true; }
  bool on_comment(sv, ec_t&) { return true; }
};

boost::json::parse_options Options() {
  boost::json::parse_options options;
  options.max_depth = kMaxDepth;
  return options;
}

std::optional<ChatCompletionCounts> Scan(std::string_view body, bool chunk, bool* usage_seen) {
  // One parser per thread: its stack keeps its capacity between calls.
  thread_local boost::json::basic_parser<Scanner> parser(Options());
  ChatCompletionCounts counts;
  parser.reset();
  parser.handler().Reset(&counts, chunk);
  boost::system::error_code ec;
  const size_t n = parser.write_some(false, body.data(), body.size(), ec);
  if (usage_seen != nullptr) *usage_seen = parser.handler().usage_seen;
  parser.handler().Reset(nullptr, false);
  if (ec || n < body.size()) return std::nullopt;
  return counts;
}

}  // namespace

std::optional<bool> ScanChatRequestStream(std::string_view body) {
  thread_local boost::json::basic_parser<Scanner> parser(Options());
  ChatCompletionCounts unused;
  parser.reset();
  parser.handler().Reset(&unused, false, Node::kRequest);
  boost::system::error_code ec;
  const size_t n = parser.write_some(false, body.data(), body.size(), ec);
  const bool stream = parser.handler().request_stream;
  parser.handler().Reset(nullptr, false);
  if (ec || n < body.size()) return std::nullopt;
  return stream;
}

std::optional<ChatCompletionCounts> ScanChatCompletion(std::string_view body) {
  return Scan(body, false, nullptr);
}

std::optional<ChatCompletionChunkCounts> ScanChatCompletionChunk(std::string_view body) {
  bool usage_seen = false;
  std::optional<ChatCompletionCounts> counts = Scan(body, true, &usage_seen);
  if (!counts) return std::nullopt;
  ChatCompletionChunkCounts out;
  out.choices = counts->choices;
  out.tool_calls = counts->tool_calls;
  out.has_usage = usage_seen;
  out.prompt_tokens = counts->prompt_tokens;
  out.completion_tokens = counts->completion_tokens;
  return out;
}

}  // namespace pontrel::platform::json
