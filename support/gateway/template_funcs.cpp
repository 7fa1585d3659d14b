/*
 * Turns JSON values into JSON or XML text and registers both conversions by name in a template's
 * function map. XmlMarshal chooses by the outermost type: an object goes to MapToXml, whose
 * AppendElement and AppendMembers call each other down the tree, while another value goes to
 * AppendPlain, which hands objects found in arrays back to MapToXml. The Status helpers append to
 * a string owned by the caller and may leave it half written on failure; MapToXml and XmlMarshal
 * then discard that text and return just the error.
 */
#include "support/gateway/template_funcs.h"

#include <boost/json/value.hpp>

#include <algorithm>
#include <string_view>
#include <vector>

#include "platform/json/writer.h"

namespace pontrel::support::gateway {
namespace {

namespace json = boost::json;

constexpr std::string_view kDefaultRoot = "doc";

// Bytes from 0x80 up pass, so UTF-8 letters are accepted without being decoded. The parameter is
// unsigned because a plain char may be negative and would then miss that range.
bool IsNameStart(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == ':' || c >= 0x80;
}
bool IsNameChar(unsigned char c) {
  return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-' || c == '.';
}
bool IsXmlName(std::string_view name) {
  if (name.empty() || !IsNameStart(static_cast<unsigned char>(name[0]))) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return IsNameChar(static_cast<unsigned char>(c)); });
}

// Tabs and line breaks pass through unchanged and quotes become named entities, unlike in
// AppendEscapedText, so the two are not interchangeable.
void AppendEntities(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
}

// Callers rule out the other kinds first: the last branch takes whatever remains as a double, and
// get_double requires one.
void AppendNumberText(std::string& out, const json::value& v) {
  if (v.is_int64()) {
    platform::json::AppendInt(out, v.get_int64());
  } else if (v.is_uint64()) {
    platform::json::AppendUint(out, v.get_uint64());
  } else {
    platform::json::AppendDouble(out, v.get_double());
  }
}

Status AppendElement(std::string& out, std::string_view key, const json::value& v);

Status AppendMembers(std::string& out, const json::object& o) {
  std::vector<const json::key_value_pair*> members;
  members.reserve(o.size());
  for (const json::key_value_pair& kv : o) members.push_back(&kv);
  // Boost objects iterate in insertion order, so sorting is what makes equal objects give equal
  // text. Pointers are sorted to avoid copying members; they hold only while the object stays
  // unchanged.
  std::sort(members.begin(), members.end(),
            [](const auto* a, const auto* b) { return a->key() < b->key(); });
  for (const json::key_value_pair* kv : members) {
    if (Status s = AppendElement(out, kv->key(), kv->value()); !s) return s;
  }
  return {};
}

Status AppendElement(std::string& out, std::string_view key, const json::value& v) {
  // The name is checked before the value, so a bad key fails even if its array is empty and would
  // write nothing.
  if (!IsXmlName(key)) {
    return Fail("xml: invalid element name: " + platform::json::Quote(key));
  }
  if (v.is_array()) {
    for (const json::value& item : v.get_array()) {
      // Recursing here would flatten the inner array into the same run of elements and lose the
      // grouping, so it is refused.
      if (item.is_array()) return Fail("xml: arrays inside arrays are not supported");
      if (Status s = AppendElement(out, key, item); !s) return s;
    }
    return {};
  }
  // An empty string is not included: it takes the path below and gives an opening and a closing
  // tag.
  if (v.is_null() || (v.is_object() && v.get_object().empty())) {
    out += '<';
    out += key;
    out += "/>";
    return {};
  }
  out += '<';
  out += key;
  out += '>';
  if (v.is_object()) {
    if (Status s = AppendMembers(out, v.get_object()); !s) return s;
  } else if (v.is_string()) {
    AppendEntities(out, v.get_string());
  } else if (v.is_bool()) {
    out += v.get_bool() ? "true" : "false";
  } else {
    AppendNumberText(out, v);
  }
  out += "</";
  out += key;
  out += '>';
  return {};
}

Result<std::string> MapToXml(const json::object& o) {
  std::string out;
  if (o.size() == 1) {
    const json::key_value_pair& only = *o.begin();
    if (Status s = AppendElement(out, only.key(), only.value()); !s) return std::unexpected(s.error());
    return out;
  }
  out += '<';
  out += kDefaultRoot;
  out += '>';
  if (Status s = AppendMembers(out, o); !s) return std::unexpected(s.error());
  out += "</";
  out += kDefaultRoot;
  out += '>';
  return out;
}

// Line breaks and tabs are written as character references because an XML reader normalises a raw
// carriage return to a line feed.
void AppendEscapedText(std::string& out, std::string_view text) {
  for (char c : text) {
    switch (c) {
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default: out += c;
    }
  }
}

// One value of the plain encoder; `first` tells whether a line break must
// separate it from what came before.
Status AppendPlain(std::string& out, const json::value& v, bool& first) {
  // Returning before `first` is touched means null leaves no blank line: ["a",null,"b"] gives two
  // lines.
  if (v.is_null()) return {};
  if (v.is_array()) {
    // The same `first` is passed down, so nested arrays flatten: [1,[2,3]] gives three lines.
    for (const json::value& item : v.get_array()) {
      if (Status s = AppendPlain(out, item, first); !s) return s;
    }
    return {};
  }
  // The item is built apart from `out`, so a separator is added only after its conversion has
  // succeeded.
  std::string piece;
  if (v.is_object()) {
    Result<std::string> xml = MapToXml(v.get_object());
    if (!xml) return std::unexpected(xml.error());
    piece = std::move(*xml);
  } else {
    std::string_view tag = v.is_string()  ? "string"
                           : v.is_bool()  ? "bool"
                           : v.is_int64() ? "int64"
                           : v.is_uint64() ? "uint64"
                                           : "float64";
    piece += '<';
    piece += tag;
    piece += '>';
    if (v.is_string()) {
      AppendEscapedText(piece, v.get_string());
    } else if (v.is_bool()) {
      piece += v.get_bool() ? "true" : "false";
    } else {
      AppendNumberText(piece, v);
    }
    piece += "</";
    piece += tag;
    piece += '>';
  }
  if (!first) out += '\n';
  first = false;
  out += piece;
  return {};
}

}  // namespace

Result<std::string> JsonMarshal(const boost::json::value& value) {
  // An error from the writer, such as the one for NaN, is returned unchanged.
  return platform::json::TryWrite(value);
}

Result<std::string> XmlMarshal(const boost::json::value& value) {
  if (value.is_object()) return MapToXml(value.get_object());
  std::string out;
  bool first = true;
  if (Status s = AppendPlain(out, value, first); !s) return std::unexpected(s.error());
  return out;
}

Template NewTemplate() {
  Template t;
  // Each call fills a fresh map, so changing one template's functions leaves other templates
  // alone.
  t.funcs.emplace("jsonMarshal", &JsonMarshal);
  t.funcs.emplace("xmlMarshal", &XmlMarshal);
  return t;
}

}  // namespace pontrel::support::gateway
