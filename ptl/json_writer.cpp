/*
 * Turns a JSON value into indented text by walking it recursively and appending to one string that
 * is passed down by reference. WriteJson starts the walk at depth 0, and string values and object
 * keys both go through AppendJsonString. Object members are written from a sorted list, so two
 * objects with the same members give the same text whatever order they were inserted in.
 */
#include "ptl/json_writer.h"

#include <algorithm>
#include <boost/json/value.hpp>
#include <vector>

#include "ptl/text.h"

namespace pontrel::ptl {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Breaks the line first, then indents: depth 2 gives a line break and four spaces. Callers append
// the comma before calling it.
void AppendIndent(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

void Append(std::string& out, const boost::json::value& v, int depth) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "null";
      return;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      return;
    case boost::json::kind::int64:
      out += JsonNumber(static_cast<double>(v.get_int64()));
      return;
    case boost::json::kind::uint64:
      out += JsonNumber(static_cast<double>(v.get_uint64()));
      return;
    case boost::json::kind::double_:
      out += JsonNumber(v.get_double());
      return;
    case boost::json::kind::string:
      AppendJsonString(out, v.get_string());
      return;
    case boost::json::kind::array: {
      const auto& array = v.get_array();
      if (array.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      for (size_t i = 0; i < array.size(); ++i) {
        if (i > 0) out += ',';
        AppendIndent(out, depth + 1);
        Append(out, array[i], depth + 1);
      }
      AppendIndent(out, depth);
      out += ']';
      return;
    }
    case boost::json::kind::object: {
      const auto& object = v.get_object();
      if (object.empty()) {
        out += "{}";
        return;
      }
      // Sorting pointers leaves the const object untouched and copies no member.
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(object.size());
      for (const auto& member : object) members.push_back(&member);
      std::sort(members.begin(), members.end(),
                [](const auto* a, const auto* b) { return a->key() < b->key(); });
      out += '{';
      for (size_t i = 0; i < members.size(); ++i) {
        if (i > 0) out += ',';
        AppendIndent(out, depth + 1);
        AppendJsonString(out, members[i]->key());
        out += ": ";
        Append(out, members[i]->value(), depth + 1);
      }
      AppendIndent(out, depth);
      out += '}';
      return;
    }
  }
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t at = 0, width = 0; at < s.size(); at += width) {
    // The loop header adds width even after a continue, so DecodeUtf8 has to set it to at least 1,
    // invalid bytes included, or the loop would not end.
    const char32_t cp = DecodeUtf8(s, at, width);
    if (cp == kInvalidCodePoint) {
      out += "\\ufffd";
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      default: break;
    }
    if (cp < 0x20 || cp == '<' || cp == '>' || cp == '&' || cp == 0x2028 || cp == 0x2029) {
      out += "\\u";
      out += kHex[(cp >> 12) & 0xF];
      out += kHex[(cp >> 8) & 0xF];
      out += kHex[(cp >> 4) & 0xF];
      out += kHex[cp & 0xF];
      continue;
    }
    out.append(s.substr(at, width));
  }
  out += '"';
}

std::string WriteJson(const boost::json::value& v) {
  std::string out;
  Append(out, v, 0);
  out += '\n';
  return out;
}

}  // namespace pontrel::ptl
