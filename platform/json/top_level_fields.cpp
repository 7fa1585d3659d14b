#include "platform/json/top_level_fields.h"

#include <boost/json/basic_parser_impl.hpp>

#include <cmath>

#include "platform/json/detail/double_text.h"
#include "platform/json/reader.h"

namespace pontrel::platform::json {
namespace {

// Follows the parser's events, keeping only the kind of the outermost value
// and the two members of the outermost object. Anything the scan cannot
// settle alone (an error of any kind) is left to Parse, so the scan never
// has to reproduce Parse's mending or its error texts; it only has to accept
// no less and no more than Parse does for text Parse takes unmended.
struct Scanner {
  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();

  using ec_t = boost::system::error_code;
  using sv = boost::json::string_view;

  TopLevelFields* out = nullptr;
  size_t depth = 0;                  // 1 inside the outermost object or array
  TopLevelMember* target = nullptr;  // the member whose value comes next
  bool in_string = false;            // a string for `target` arrived in parts so far
  std::string key;                   // pieces of an outermost key cut by an escape
  std::string number;                // pieces of a number, as Parse keeps them

  void Reset(TopLevelFields* fields) {
    out = fields;
    depth = 0;
    target = nullptr;
    in_string = false;
    key.clear();
    number.clear();
  }

  // A value starts at the current depth.
  TopLevelMember* Value(JsonKind kind) {
    if (depth == 0) out->body = kind;
    if (depth != 1 || target == nullptr) return nullptr;
    TopLevelMember* m = std::exchange(target, nullptr);
    m->kind = kind;
    m->boolean = false;
    if (kind != JsonKind::kString) m->text.clear();
    return m;
  }

  void Key(std::string_view k) {
    if (k == "model") {
      target = &out->model;
    } else if (k == "stream") {
      target = &out->stream;
    } else {
      target = nullptr;
    }
  }

  bool on_document_begin(ec_t&) { return true; }
  bool on_document_end(ec_t&) { return true; }
  bool on_object_begin(ec_t&) {
    Value(JsonKind::kObject);
    ++depth;
    return true;
  }
  bool on_object_end(std::size_t, ec_t&) {
    --depth;
    return true;
  }
  bool on_array_begin(ec_t&) {
    Value(JsonKind::kArray);
    ++depth;
    return true;
  }
  bool on_array_end(std::size_t, ec_t&) {
    --depth;
    return true;
  }
  bool on_key_part(sv s, std::size_t, ec_t&) {
    if (depth == 1) key.append(s.data(), s.size());
    return true;
  }
  bool on_key(sv s, std::size_t, ec_t&) {
    if (depth != 1) return true;
    if (key.empty()) {
      Key(std::string_view(s.data(), s.size()));
    } else {
      key.append(s.data(), s.size());
      Key(key);
      key.clear();
    }
    return true;
  }
  bool on_string_part(sv s, std::size_t, ec_t&) {
    if (depth != 1 || target == nullptr) return true;
    if (!in_string) {
      target->text.clear();
      in_string = true;
    }
    target->text.append(s.data(), s.size());
    return true;
  }
  bool on_string(sv s, std::size_t, ec_t&) {
    TopLevelMember* m = (depth == 1 && target != nullptr) ? target : nullptr;
    if (m != nullptr && !in_string) m->text.clear();
    in_string = false;
    if (m != nullptr) m->text.append(s.data(), s.size());
    Value(JsonKind::kString);
    return true;
  }
  bool on_number_part(sv s, ec_t&) {
    number.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t, sv, ec_t&) {
    number.clear();
    Value(JsonKind::kNumber);
    return true;
  }
  bool on_uint64(std::uint64_t, sv, ec_t&) {
    number.clear();
    Value(JsonKind::kNumber);
    return true;
  }
  bool on_double(double d, sv s, ec_t& error) {
    // Parse re-reads doubles with from_chars and refuses one no double can
    // hold; the scan must refuse the same numbers.
    if (!std::isfinite(detail::ReadDoubleText(d, {s.data(), s.size()}, number).value)) {
      error = boost::json::error::exponent_overflow;
      return false;
    }
    number.clear();
    Value(JsonKind::kNumber);
    return true;
  }
  bool on_bool(bool b, ec_t&) {
    if (TopLevelMember* m = Value(JsonKind::kBool)) m->boolean = b;
    return true;
  }
  bool on_null(ec_t&) {
    Value(JsonKind::kNull);
    return true;
  }
  bool on_comment_part(sv, ec_t&) { return true; }
  bool on_comment(sv, ec_t&) { return true; }
};

boost::json::parse_options Options() {
  boost::json::parse_options options;
  options.max_depth = kMaxDepth;
  return options;
}

JsonKind KindOf(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: return JsonKind::kNull;
    case boost::json::kind::bool_: return JsonKind::kBool;
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_: return JsonKind::kNumber;
    case boost::json::kind::string: return JsonKind::kString;
    case boost::json::kind::array: return JsonKind::kArray;
    case boost::json::kind::object: return JsonKind::kObject;
  }
  return JsonKind::kNull;
}

TopLevelMember MemberOf(const boost::json::object& o, std::string_view key) {
  TopLevelMember m;
  const boost::json::value* v = o.if_contains(key);
  if (v == nullptr) return m;
  m.kind = KindOf(*v);
  if (const boost::json::string* s = v->if_string()) m.text.assign(s->data(), s->size());
  if (const bool* b = v->if_bool()) m.boolean = *b;
  return m;
}

// The slow road: the whole tree, for what the scan leaves to Parse.
Result<TopLevelFields> ReadThroughParse(std::string_view body) {
  Result<boost::json::value> v = Parse(body);
  if (!v) return Fail(v.error());
  TopLevelFields fields;
  fields.body = KindOf(*v);
  if (const boost::json::object* o = v->if_object()) {
    fields.model = MemberOf(*o, "model");
    fields.stream = MemberOf(*o, "stream");
  }
  return fields;
}

}  // namespace

std::string_view JsonKindName(JsonKind kind) {
  switch (kind) {
    case JsonKind::kAbsent: return "absent";
    case JsonKind::kNull: return "null";
    case JsonKind::kBool: return "bool";
    case JsonKind::kNumber: return "number";
    case JsonKind::kString: return "string";
    case JsonKind::kArray: return "array";
    case JsonKind::kObject: return "object";
  }
  return "null";
}

Result<TopLevelFields> ReadTopLevelFields(std::string_view body) {
  // One parser per thread: its stack keeps its capacity between calls.
  thread_local boost::json::basic_parser<Scanner> parser(Options());
  TopLevelFields fields;
  parser.reset();
  parser.handler().Reset(&fields);
  boost::system::error_code ec;
  const size_t n = parser.write_some(false, body.data(), body.size(), ec);
  parser.handler().Reset(nullptr);
  if (ec || n < body.size()) return ReadThroughParse(body);
  return fields;
}

}  // namespace pontrel::platform::json
