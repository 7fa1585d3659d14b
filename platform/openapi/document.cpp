/*
 * Turns the text of an OpenAPI document, JSON or YAML, into a read-only Document. Parse picks the
 * reader by the first non-blank character; YAML passes through YamlConverter, so both forms end up
 * as one kind of JSON tree, which ModelBuilder then walks, following "$ref" as it goes. Bad
 * syntax, a root that is not an object or a missing version fail Parse, while faults inside the
 * model are collected in model_errors_ and the rest is still built. The Document owns the schemas,
 * and the model's parts refer to them by plain pointers, so schemas may be shared and may form
 * cycles.
 */
#include "platform/openapi/document.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <charconv>
#include <unordered_map>
#include <unordered_set>

#include <boost/json.hpp>
#include <yaml-cpp/yaml.h>

#include "platform/json/writer.h"

namespace pontrel::platform::openapi {

namespace json = boost::json;

const MediaType* RequestBody::Find(std::string_view media_type) const {
  for (const MediaType& m : content) {
    if (m.name == media_type) return &m;
  }
  return nullptr;
}

const MediaType* Response::Find(std::string_view media_type) const {
  for (const MediaType& m : content) {
    if (m.name == media_type) return &m;
  }
  return nullptr;
}

// Codes are compared as text with no fallback: asking for "204" finds neither "2XX" nor "default",
// so a caller that wants those must ask again.
const Response* Operation::FindResponse(std::string_view code) const {
  for (const Response& r : responses) {
    if (r.code == code) return &r;
  }
  return nullptr;
}

Document::Document() = default;
Document::~Document() = default;

// The first match in document order wins when an id is repeated. An operation without an
// operationId holds an empty one, so an empty argument finds the first of those.
const Operation* Document::FindOperation(std::string_view operation_id) const {
  for (const Operation* op : operations_) {
    if (op->operation_id == operation_id) return op;
  }
  return nullptr;
}

namespace {

// Bounds on what one document may expand into: YAML aliases can make a small
// text into a huge (or, through an anchor inside itself, endless) tree. A
// document without aliases has fewer nodes than bytes.
constexpr int kMaxDepth = 256;
// A floor for small texts; Parse raises it to the text's size in bytes. A text of 2,000 bytes may
// thus expand to 100,000 nodes, one of 300,000 bytes to 300,000.
constexpr size_t kMinNodeBound = 100'000;

// ---- YAML to JSON ----

bool IsYamlNull(std::string_view s) {
  // An empty plain scalar, as in "key:" with nothing after it, is null too. Other spellings such
  // as "nULL" stay strings.
  return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL";
}

// Empty means "not a boolean". Words like "yes" and "on" are not accepted, so they remain strings.
std::optional<bool> YamlBool(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// Strips the sign, then the base prefix, and parses what is left as an unsigned magnitude: "0x1F"
// gives 31, "-0o17" gives -15. A leading zero alone does not mean octal, so "010" is 10. Empty
// means the text is not an integer that fits 64 bits.
std::optional<json::value> YamlInt(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int base = 10;
  if (digits.starts_with("0x")) {
    base = 16;
    digits.remove_prefix(2);
  } else if (digits.starts_with("0o")) {
    base = 8;
    digits.remove_prefix(2);
  }
  if (digits.empty()) return std::nullopt;
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  // All of the text must be used: "3.0" stops at the dot and is left to YamlFloat. So is a
  // magnitude of 2^64 or more, which then becomes a double.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (negative) {
    // The negative side reaches one further than the positive: a magnitude of 2^63 is still valid,
    // as INT64_MIN.
    if (magnitude > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
    // Negated while unsigned, where wrapping is defined: 5 becomes 2^64 - 5, which converts to -5.
    // Negating a signed value instead would overflow for INT64_MIN.
    return json::value(static_cast<int64_t>(0 - magnitude));
  }
  // The signed kind is preferred, so the unsigned one appears only for values from 2^63 up.
  if (magnitude <= static_cast<uint64_t>(INT64_MAX)) {
    return json::value(static_cast<int64_t>(magnitude));
  }
  return json::value(magnitude);
}

// Checks the shape by hand before converting, because std::from_chars alone would also take words
// such as "inf" and "nan", which are plain strings in YAML.
std::optional<json::value> YamlFloat(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") {
    return json::value(negative ? -HUGE_VAL : HUGE_VAL);
  }
  // Tests `s`, not `body`: a signed "-.nan" is not a number and ends up as a string.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return json::value(NAN);
  // [0-9]* ( . [0-9]* )? ( [eE] [-+]? [0-9]+ )?, with at least one digit
  // before the exponent.
  size_t i = 0;
  size_t mantissa_digits = 0;
  while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++mantissa_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++mantissa_digits;
  }
  // Turns away ".", "e5" and a lone sign, while "5." and ".5" pass.
  if (mantissa_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) ++i;
    size_t exp_digits = 0;
    while (i < body.size() && std::isdigit(static_cast<unsigned char>(body[i]))) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  // Parses the text without its sign, since std::from_chars takes no leading "+"; the sign is put
  // back at the end. A value beyond the range of a double, such as "1e400", is refused here and
  // stays a string.
  double d = 0;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), d);
  if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
  return json::value(negative ? -d : d);
}

// A plain YAML scalar as the YAML 1.2 core schema reads it.
json::value ResolvePlainScalar(const std::string& s) {
  // The first reading that fits wins. Integers go before floats because YamlFloat would accept
  // "10" as well and turn it into a double.
  if (IsYamlNull(s)) return nullptr;
  if (std::optional<bool> b = YamlBool(s)) return *b;
  if (std::optional<json::value> i = YamlInt(s)) return *i;
  if (std::optional<json::value> f = YamlFloat(s)) return *f;
  return json::string(s);
}

// Copies a YAML tree into a JSON tree. `nodes` runs on across the whole recursion, so a converter
// serves one document.
struct YamlConverter {
  size_t nodes = 0;
  size_t max_nodes = kMinNodeBound;

  Result<json::value> Convert(const YAML::Node& node, int depth) {
    // Also what ends an anchor that contains itself. The root has depth 0, so depth 256 is the
    // last one accepted.
    if (depth > kMaxDepth) return Fail("failed to parse document: nested too deeply");
    // Counts visits, not distinct nodes: a list of 200 nodes aliased 1,000 times costs 200,000.
    if (++nodes > max_nodes) return Fail("failed to parse document: too many nodes");
    switch (node.Type()) {
      case YAML::NodeType::Undefined:
      case YAML::NodeType::Null:
        return json::value(nullptr);
      case YAML::NodeType::Scalar: {
        // Quoted scalars carry the tag "!"; only plain ones ("?") resolve to
        // numbers, booleans and null.
        if (node.Tag() == "?") return ResolvePlainScalar(node.Scalar());
        // A plain scalar with an explicit tag such as !!int also lands here and keeps its text.
        return json::value(json::string(node.Scalar()));
      }
      case YAML::NodeType::Sequence: {
        json::array out;
        out.reserve(node.size());
        for (const YAML::Node& item : node) {
          Result<json::value> v = Convert(item, depth + 1);
          if (!v) return v;
          out.push_back(std::move(*v));
        }
        return json::value(std::move(out));
      }
      case YAML::NodeType::Map: {
        json::object out;
        for (const auto& kv : node) {
          // Keys keep their written text and are not resolved, so the response code 200 becomes
          // the member "200". A list or map used as a key turns into the empty key.
          std::string key = kv.first.IsScalar() ? kv.first.Scalar() : std::string();
          Result<json::value> v = Convert(kv.second, depth + 1);
          if (!v) return v;
          // A repeated key: the later one wins, as in most YAML readers.
          out[key] = std::move(*v);
        }
        return json::value(std::move(out));
      }
    }
    return json::value(nullptr);
  }
};

// The written text of a top-level scalar, for the version ("3.0" stays
// "3.0" though YAML reads it as a number).
std::string YamlScalarText(const YAML::Node& root, const char* key) {
  try {
    // On a const node the lookup adds nothing; a missing key gives an undefined node, which the
    // next line tests.
    YAML::Node n = root[key];
    if (n && n.IsScalar()) return n.Scalar();
  } catch (const YAML::Exception&) {
  }
  return {};
}

// ---- model ----

std::string ScalarText(const json::value& v) {
  // Numbers are written back from their value, not from the source: an unquoted 1.10 was read as
  // the double 1.1 and has lost its zero. Null, lists and objects give an empty text.
  switch (v.kind()) {
    case json::kind::string:
      return std::string(v.get_string());
    case json::kind::bool_:
      return v.get_bool() ? "true" : "false";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return platform::json::Write(v);
    default:
      return {};
  }
}

// An absent member, a null, a list and an object all come back as the same empty text, and none is
// recorded as an error.
std::string TextMember(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it == o.end() ? std::string() : ScalarText(it->value());
}

// Only a real boolean true counts; the string "true" reads as false.
bool BoolMember(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_bool() && it->value().get_bool();
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One segment of a JSON pointer inside a URI fragment: percent-decoded,
// then "~1" read as "/" and "~0" as "~".
std::string UnescapePointerSegment(std::string_view seg) {
  // Percent-decoding is a pass of its own and comes first, so an escaped tilde still takes part in
  // the second pass: "%7E1pets" becomes "~1pets", then "/pets".
  std::string decoded;
  decoded.reserve(seg.size());
  for (size_t i = 0; i < seg.size(); ++i) {
    // A "%" without two hex digits after it is kept as it stands.
    if (seg[i] == '%' && i + 2 < seg.size() &&
        HexDigit(seg[i + 1]) >= 0 && HexDigit(seg[i + 2]) >= 0) {
      decoded.push_back(static_cast<char>(HexDigit(seg[i + 1]) * 16 + HexDigit(seg[i + 2])));
      i += 2;
    } else {
      decoded.push_back(seg[i]);
    }
  }
  std::string out;
  out.reserve(decoded.size());
  for (size_t i = 0; i < decoded.size(); ++i) {
    // One pass from left to right that skips what it has consumed: "~01" gives "~1". Replacing
    // "~0" first and "~1" afterwards would wrongly make it "/".
    if (decoded[i] == '~' && i + 1 < decoded.size() && (decoded[i + 1] == '1' || decoded[i + 1] == '0')) {
      out.push_back(decoded[i + 1] == '1' ? '/' : '~');
      ++i;
    } else {
      out.push_back(decoded[i]);
    }
  }
  return out;
}

// Fixes the order of the operations within a path, whatever order the document has. The lookup is
// exact, so a member "GET" in capitals is not found.
constexpr std::array<std::pair<const char*, const char*>, 8> kMethods = {{
    {"get", "GET"},
    {"post", "POST"},
    {"put", "PUT"},
    {"delete", "DELETE"},
    {"options", "OPTIONS"},
    {"head", "HEAD"},
    {"patch", "PATCH"},
    {"trace", "TRACE"},
}};

}  // namespace

// Fills a Document from the parsed JSON tree. It keeps references to both, and memo_ is keyed by
// the addresses of tree nodes, so the tree must outlive the builder and stay unchanged while it
// runs. Faults go through Err, and building continues with the next part.
class ModelBuilder {
 public:
  // The root must already be known to be an object, which Parse checks first.
  ModelBuilder(const json::value& root, Document& doc)
      : root_value_(root), root_(root.get_object()), doc_(doc) {}

  // Appends to the document's lists, so it is to be run once per document.
  void Build() {
    if (auto it = root_.find("servers"); it != root_.end()) {
      if (const json::array* servers = it->value().if_array()) {
        for (const json::value& s : *servers) {
          const json::object* o = s.if_object();
          if (o == nullptr) {
            Err("servers: an entry is not an object");
            continue;
          }
          doc_.servers_.push_back({TextMember(*o, "url"), TextMember(*o, "description")});
        }
      } else if (!it->value().is_null()) {
        Err("servers: not a list");
      }
    }
    if (const json::object* components = ObjectMember(root_, "components", "components")) {
      if (const json::object* schemes =
              ObjectMember(*components, "securitySchemes", "components.securitySchemes")) {
        for (const auto& member : *schemes) {
          const json::object* o = Deref(member.value(), "security scheme " + std::string(member.key()));
          if (o == nullptr) continue;
          doc_.security_schemes_.push_back({std::string(member.key()), TextMember(*o, "type"),
                                            TextMember(*o, "scheme"), TextMember(*o, "name"),
                                            TextMember(*o, "in")});
        }
      }
    }
    if (const json::object* paths = ObjectMember(root_, "paths", "paths")) {
      for (const auto& member : *paths) {
        std::string path(member.key());
        if (path.starts_with("x-")) continue;  // an extension of the paths object
        const json::object* item = Deref(member.value(), "path " + path);
        if (item == nullptr) continue;
        PathItem pi;
        pi.path = path;
        // The parameters shared by the path stay on the path item; they are not merged into the
        // operations, which list only their own.
        pi.parameters = Parameters(*item, path);
        for (const auto& [key, method] : kMethods) {
          auto it = item->find(key);
          if (it == item->end()) continue;
          // Taken as written: unlike path items, parameters and responses, an operation is not
          // looked up through "$ref".
          const json::object* op = it->value().if_object();
          if (op == nullptr) {
            Err(std::string(method) + " " + path + ": operation is not an object");
            continue;
          }
          pi.operations.push_back(BuildOperation(*op, method, path));
        }
        doc_.paths_.push_back(std::move(pi));
      }
    }
    // A second pass, once the lists of operations are complete: adding to one later could move its
    // elements and leave these pointers dangling.
    for (const PathItem& pi : doc_.paths_) {
      for (const Operation& op : pi.operations) doc_.operations_.push_back(&op);
    }
  }

 private:
  void Err(std::string text) { doc_.model_errors_.push_back(std::move(text)); }

  // Returns null without an error for a member that is absent or null, and with one for any other
  // kind. It does not follow "$ref"; Deref does that.
  const json::object* ObjectMember(const json::object& o, std::string_view key,
                                   std::string_view where) {
    auto it = o.find(key);
    if (it == o.end() || it->value().is_null()) return nullptr;
    const json::object* out = it->value().if_object();
    if (out == nullptr) Err(std::string(where) + ": not an object");
    return out;
  }

  // The value a local reference names, or null (recorded as an error).
  const json::value* ResolvePointer(std::string_view ref, std::string_view where) {
    if (!ref.starts_with('#')) {
      Err(std::string(where) + ": cannot resolve reference " + std::string(ref) +
          ": only references inside the document are followed");
      return nullptr;
    }
    std::string_view pointer = ref.substr(1);
    // "#" alone has an empty pointer and names the whole document.
    const json::value* at = &root_value_;
    if (!pointer.empty() && pointer[0] != '/') {
      Err(std::string(where) + ": cannot resolve reference " + std::string(ref));
      return nullptr;
    }
    // At the top of each round the pointer starts with "/", which the first step drops.
    // "#/paths/~1pets/get" is walked as "paths", "/pets" and "get".
    while (!pointer.empty()) {
      pointer.remove_prefix(1);
      size_t slash = pointer.find('/');
      // Split before unescaping, so that an escaped slash inside a key does not cut the segment in
      // two.
      std::string seg = UnescapePointerSegment(pointer.substr(0, slash));
      pointer = slash == std::string_view::npos ? std::string_view() : pointer.substr(slash);
      // Only members present in the tree count: a "$ref" met halfway along the pointer is not
      // followed.
      if (const json::object* o = at->if_object()) {
        auto it = o->find(seg);
        if (it == o->end()) {
          at = nullptr;
        } else {
          at = &it->value();
        }
      } else if (const json::array* a = at->if_array()) {
        size_t index = 0;
        auto [end, ec] = std::from_chars(seg.data(), seg.data() + seg.size(), index);
        // The segment must be a whole number below the list's size; "x", "1x" and "-1" all fail to
        // resolve.
        at = (ec == std::errc() && end == seg.data() + seg.size() && index < a->size())
                 ? &(*a)[index]
                 : nullptr;
      } else {
        at = nullptr;
      }
      if (at == nullptr) {
        Err(std::string(where) + ": cannot resolve reference " + std::string(ref));
        return nullptr;
      }
    }
    return at;
  }

  // Follows "$ref" members until a value without one; null (recorded) on a
  // broken or circular chain. `ref_out` gets the first reference followed.
  const json::value* Follow(const json::value& v, std::string_view where,
                            std::string* ref_out = nullptr) {
    const json::value* at = &v;
    // Nodes already passed. With A referring to B and B back to A, the second arrival at A ends
    // the loop.
    std::unordered_set<const json::value*> seen;
    for (;;) {
      const json::object* o = at->if_object();
      if (o == nullptr) return at;
      auto it = o->find("$ref");
      // A "$ref" that is not a string is taken for an ordinary member, for instance a property of
      // that name.
      if (it == o->end() || !it->value().is_string()) return at;
      if (!seen.insert(at).second) {
        Err(std::string(where) + ": circular reference " + std::string(it->value().get_string()));
        return nullptr;
      }
      // Whatever stands beside "$ref" in the same object is ignored from here on.
      std::string_view ref = it->value().get_string();
      // In a chain the first reference is kept, since it is the name written at the place of use.
      if (ref_out != nullptr && ref_out->empty()) *ref_out = std::string(ref);
      at = ResolvePointer(ref, where);
      if (at == nullptr) return nullptr;
    }
  }

  // A null result has always been recorded, either by Follow or here, so callers can skip the part
  // without reporting it again.
  const json::object* Deref(const json::value& v, const std::string& where) {
    const json::value* at = Follow(v, where);
    if (at == nullptr) return nullptr;
    const json::object* o = at->if_object();
    if (o == nullptr) Err(where + ": not an object");
    return o;
  }

  // Builds a schema and, recursively, those it contains, or returns the one already built for the
  // same node. Null means the fault has been recorded. `where` grows with each level, as in "GET
  // /pets.responses.200.content.application/json.schema.items", and serves only for error texts.
  const Schema* BuildSchema(const json::value& v, const std::string& where) {
    std::string ref;
    const json::value* at = Follow(v, where, &ref);
    if (at == nullptr) return nullptr;
    // Looked up after the references are followed, so every use of one named schema shares a
    // single object.
    if (auto it = memo_.find(at); it != memo_.end()) return it->second;
    if (!at->is_object() && !at->is_bool()) {
      Err(where + ": schema is not an object");
      return nullptr;
    }
    auto owned = std::make_unique<Schema>();
    Schema* s = owned.get();
    // The document takes ownership, while `s` stays valid however much the list grows, because the
    // schema itself lives on the heap.
    doc_.schemas_.push_back(std::move(owned));
    // Set once, from the use that first reaches this node; later uses return from the memo above
    // and leave it alone.
    s->ref = std::move(ref);
    // Entered before its members are built, so that a schema reaching
    // itself again gets this same object instead of recursing forever.
    memo_.emplace(at, s);
    const json::object* o = at->if_object();
    if (o == nullptr) return s;  // a boolean schema (3.1) has no keywords

    // A single name and a list of names both end up as a list: "string" becomes one entry,
    // ["string", "null"] two.
    if (auto it = o->find("type"); it != o->end()) {
      if (it->value().is_string()) {
        s->types.emplace_back(it->value().get_string());
      } else if (const json::array* list = it->value().if_array()) {
        for (const json::value& t : *list) {
          if (t.is_string()) s->types.emplace_back(t.get_string());
        }
      }
    }
    s->title = TextMember(*o, "title");
    s->description = TextMember(*o, "description");
    s->format = TextMember(*o, "format");
    if (auto it = o->find("enum"); it != o->end()) {
      if (const json::array* values = it->value().if_array()) {
        // Set even for an empty list, which keeps "enum: []" apart from no enum at all.
        s->enum_values.emplace(values->begin(), values->end());
      }
    }
    if (auto it = o->find("items"); it != o->end()) {
      if (it->value().is_bool()) {
        s->items_is_boolean = true;
      } else {
        s->items = BuildSchema(it->value(), where + ".items");
      }
    }
    if (auto it = o->find("properties"); it != o->end()) {
      if (const json::object* props = it->value().if_object()) {
        for (const auto& p : *props) {
          const Schema* ps = BuildSchema(p.value(), where + ".properties." + std::string(p.key()));
          // A property whose schema failed is left out, though its name may still appear in
          // `required`, which is copied without comparing the two.
          if (ps != nullptr) s->properties.emplace_back(std::string(p.key()), ps);
        }
      }
    }
    if (auto it = o->find("required"); it != o->end()) {
      if (const json::array* names = it->value().if_array()) {
        for (const json::value& n : *names) {
          if (n.is_string()) s->required.emplace_back(n.get_string());
        }
      }
    }
    if (auto it = o->find("additionalProperties"); it != o->end()) {
      if (it->value().is_bool()) {
        s->additional_properties =
            it->value().get_bool() ? Schema::Additional::kTrue : Schema::Additional::kFalse;
      } else if ((s->additional_schema =
                      BuildSchema(it->value(), where + ".additionalProperties")) != nullptr) {
        s->additional_properties = Schema::Additional::kSchema;
      }
    }
    for (auto [key, list] : {std::pair{"allOf", &s->all_of}, std::pair{"oneOf", &s->one_of},
                             std::pair{"anyOf", &s->any_of}}) {
      auto it = o->find(key);
      if (it == o->end()) continue;
      if (const json::array* members = it->value().if_array()) {
        for (size_t i = 0; i < members->size(); ++i) {
          // The error text carries the position in the document. Members that fail are dropped, so
          // positions in the built list may be lower.
          const Schema* m = BuildSchema((*members)[i], where + "." + key + "[" + std::to_string(i) + "]");
          if (m != nullptr) list->push_back(m);
        }
      }
    }
    return s;
  }

  std::vector<MediaType> Content(const json::object& o, const std::string& where) {
    std::vector<MediaType> out;
    const json::object* content = ObjectMember(o, "content", where + ".content");
    if (content == nullptr) return out;
    for (const auto& m : *content) {
      MediaType mt;
      mt.name = std::string(m.key());
      const std::string at = where + ".content." + mt.name;
      if (const json::object* media = Deref(m.value(), at)) {
        if (auto it = media->find("schema"); it != media->end()) {
          mt.schema = BuildSchema(it->value(), at + ".schema");
        }
      }
      // The media type is kept even when its value or schema is broken; only the schema is missing
      // then.
      out.push_back(std::move(mt));
    }
    return out;
  }

  std::vector<Parameter> Parameters(const json::object& o, const std::string& where) {
    std::vector<Parameter> out;
    auto it = o.find("parameters");
    if (it == o.end() || it->value().is_null()) return out;
    const json::array* list = it->value().if_array();
    if (list == nullptr) {
      Err(where + ": parameters: not a list");
      return out;
    }
    for (size_t i = 0; i < list->size(); ++i) {
      const std::string at = where + ".parameters[" + std::to_string(i) + "]";
      const json::object* p = Deref((*list)[i], at);
      // A broken parameter is dropped, and the others keep their document positions in error
      // texts.
      if (p == nullptr) continue;
      Parameter param;
      param.name = TextMember(*p, "name");
      param.in = TextMember(*p, "in");
      param.description = TextMember(*p, "description");
      param.required = BoolMember(*p, "required");
      if (auto s = p->find("schema"); s != p->end()) {
        param.schema = BuildSchema(s->value(), at + ".schema");
      }
      out.push_back(std::move(param));
    }
    return out;
  }

  Operation BuildOperation(const json::object& o, const char* method, const std::string& path) {
    Operation op;
    op.method = method;
    op.path = path;
    const std::string where = std::string(method) + " " + path;
    op.operation_id = TextMember(o, "operationId");
    op.summary = TextMember(o, "summary");
    op.description = TextMember(o, "description");
    op.parameters = Parameters(o, where);
    // A body that is null counts as absent. One that cannot be resolved leaves request_body unset
    // too, but with an error recorded.
    if (auto it = o.find("requestBody"); it != o.end() && !it->value().is_null()) {
      if (const json::object* body = Deref(it->value(), where + ".requestBody")) {
        RequestBody rb;
        rb.description = TextMember(*body, "description");
        rb.required = BoolMember(*body, "required");
        rb.content = Content(*body, where + ".requestBody");
        op.request_body = std::move(rb);
      }
    }
    if (const json::object* responses = ObjectMember(o, "responses", where + ".responses")) {
      for (const auto& r : *responses) {
        std::string code(r.key());
        // Extensions of the responses object are not status codes.
        if (code.starts_with("x-")) continue;
        const std::string at = where + ".responses." + code;
        const json::object* resp = Deref(r.value(), at);
        if (resp == nullptr) continue;
        Response out;
        out.code = code;
        out.description = TextMember(*resp, "description");
        out.content = Content(*resp, at);
        op.responses.push_back(std::move(out));
      }
    }
    for (const auto& m : o) {
      std::string_view key = m.key();
      // Accepts "x-" and "X-" alike, while the filters for paths and responses know only the
      // lower-case form.
      if (key.size() < 2 || (key[0] != 'x' && key[0] != 'X') || key[1] != '-') continue;
      Extension ext;
      ext.key = std::string(key);
      ext.value = m.value();
      ext.is_scalar = !m.value().is_object() && !m.value().is_array();
      // ScalarText gives an empty text for null, so null is spelled out to stay distinct from an
      // empty string.
      if (ext.is_scalar) ext.text = m.value().is_null() ? "null" : ScalarText(m.value());
      op.extensions.push_back(std::move(ext));
    }
    return op;
  }

  const json::value& root_value_;  // what "#/..." references point into
  const json::object& root_;
  Document& doc_;
  // From a node, after its references are followed, to its schema. The pointers do not own; the
  // document does.
  std::unordered_map<const json::value*, const Schema*> memo_;
};

// The only way from text to Document here. Success does not mean the model is free of faults:
// those are left in the document's model errors.
Result<std::shared_ptr<const Document>> Parse(std::string_view text) {
  size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return Fail("document is empty");

  json::value root;
  std::string version_text;
  // A text that starts with "{" goes to the JSON parser alone, with no second try as YAML, so a
  // YAML flow mapping with unquoted keys is an error.
  if (text[first] == '{') {
    json::parse_options options;
    // The same depth limit as for YAML, which also bounds the recursion when schemas are built.
    options.max_depth = kMaxDepth;
    std::error_code ec;
    root = json::parse(text, ec, {}, options);
    if (ec) return Fail("failed to parse document: " + ec.message());
  } else {
    // yaml-cpp reports faults by throwing, possibly while the nodes are read and not just on
    // loading, so the conversion is inside the block too.
    try {
      YAML::Node node = YAML::Load(std::string(text));
      YamlConverter converter;
      converter.max_nodes = std::max(kMinNodeBound, text.size());
      Result<json::value> converted = converter.Convert(node, 0);
      if (!converted) return std::unexpected(converted.error());
      root = std::move(*converted);
      if (node.IsMap()) {
        // Read from the YAML node, because the converted tree holds an unquoted 3.0 as a number.
        version_text = YamlScalarText(node, "openapi");
        if (version_text.empty()) version_text = YamlScalarText(node, "swagger");
      }
    } catch (const YAML::Exception& e) {
      return Fail(std::string("failed to parse document: ") + e.what());
    }
  }
  const json::object* object = root.if_object();
  if (object == nullptr) return Fail("document is not an object");
  // Reached by JSON documents, and by YAML ones where neither key gave any text.
  if (version_text.empty()) {
    for (const char* key : {"openapi", "swagger"}) {
      auto it = object->find(key);
      if (it != object->end()) {
        version_text = ScalarText(it->value());
        // The first key present decides, even if its value gives no text; "swagger" is tried only
        // when "openapi" is absent.
        break;
      }
    }
  }
  if (version_text.empty()) return Fail("document has no openapi version");

  std::shared_ptr<Document> doc(new Document());
  doc->version_ = std::move(version_text);
  // `root` ends with this function, so the model must hold copies and no pointers into the tree.
  ModelBuilder(root, *doc).Build();
  return std::shared_ptr<const Document>(std::move(doc));
}

}  // namespace pontrel::platform::openapi
