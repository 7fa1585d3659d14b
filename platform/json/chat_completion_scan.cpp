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
};

enum class Want : uint8_t { kString, kInt, kChild };

// Where a member's value goes in the counts.
enum class Slot : uint8_t { kNone, kModel, kPrompt, kCompletion, kTotal };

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

std::span<const Member> MembersOf(Node node) {
  switch (node) {
    case Node::kRoot: return kRootMembers;
    case Node::kChoice: return kChoiceMembers;
    case Node::kMessage: return kMessageMembers;
    case Node::kToolCall: return kToolCallMembers;
    case Node::kFunction: return kFunctionMembers;
    case Node::kUsage: return kUsageMembers;
    case Node::kDetails: return kDetailsMembers;
    case Node::kChoices:
    case Node::kToolCalls: return {};
  }
  return {};
}

bool IsArray(Node node) { return node == Node::kChoices || node == Node::kToolCalls; }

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
    int64_t count = 0;  // elements so far (arrays)
  };

  ChatCompletionCounts* out = nullptr;
  std::vector<Frame> frames;       // the open containers of the shape
  size_t skip = 0;                 // depth inside an ignored member's value
  const Member* pending = nullptr; // the member whose value comes next
  bool in_string = false;          // a string arrived in parts so far
  bool capture = false;            // the string in parts is the model's
  std::string key;                 // pieces of a key cut by an escape
  std::string number;              // pieces of a number, as Parse keeps them

  void Reset(ChatCompletionCounts* counts) {
    out = counts;
    frames.clear();
    skip = 0;
    pending = nullptr;
    in_string = false;
    capture = false;
    key.clear();
    number.clear();
  }

  static bool Refuse(ec_t& ec) {
    ec = boost::json::error::syntax;
    return false;
  }

  bool ModelComes() const {
    return skip == 0 && !frames.empty() && !IsArray(frames.back().node) && pending != nullptr &&
           pending->slot == Slot::kModel;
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
      frames.push_back({Node::kRoot});
      return true;
    }
    Frame& top = frames.back();
    if (IsArray(top.node)) {
      ++top.count;
      if (kind == Kind::kNull) return top.node == Node::kChoices;
      if (kind != Kind::kObject) return false;
      frames.push_back({top.node == Node::kChoices ? Node::kChoice : Node::kToolCall});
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
      case Want::kString: return kind == Kind::kString;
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
  }

  bool Key(std::string_view k) {
    if (skip > 0) return true;
    Frame& top = frames.back();
    const std::span<const Member> members = MembersOf(top.node);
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
      capture = ModelComes();
      if (capture) out->model.clear();
    }
    if (capture) out->model.append(s.data(), s.size());
    return true;
  }
  bool on_string(sv s, std::size_t, ec_t& ec) {
    if (!in_string) {
      capture = ModelComes();
      if (capture) out->model.clear();
    }
    if (capture) out->model.append(s.data(), s.size());
    in_string = false;
    capture = false;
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
  bool on_bool(bool, ec_t& ec) { return Begin(Kind::kBool) || Refuse(ec); }
  bool on_null(ec_t& ec) { return Begin(Kind::kNull) || Refuse(ec); }
  bool on_comment_part(sv, ec_t&) { return true; }
  bool on_comment(sv, ec_t&) { return true; }
};

boost::json::parse_options Options() {
  boost::json::parse_options options;
  options.max_depth = kMaxDepth;
  return options;
}

}  // namespace

std::optional<ChatCompletionCounts> ScanChatCompletion(std::string_view body) {
  // One parser per thread: its stack keeps its capacity between calls.
  thread_local boost::json::basic_parser<Scanner> parser(Options());
  ChatCompletionCounts counts;
  parser.reset();
  parser.handler().Reset(&counts);
  boost::system::error_code ec;
  const size_t n = parser.write_some(false, body.data(), body.size(), ec);
  parser.handler().Reset(nullptr);
  if (ec || n < body.size()) return std::nullopt;
  return counts;
}

}  // namespace pontrel::platform::json
