/*
 * Turns XML text into a JSON value through Expat callbacks. OnStart pushes an Open onto a stack,
 * OnText appends to the top one, and OnEnd pops it, converts it with Finish and hands the value to
 * its parent. The closed root is kept unconverted, because XmlToValue decides only after the parse
 * whether to return its children as a list or its content as an object.
 */
#include "universalclient/xml_answer.h"

#include <expat.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/json.hpp>

namespace pontrel::universalclient {
namespace {

namespace json = boost::json;

constexpr size_t kMaxDepth = 256;

std::string_view Trim(std::string_view s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string_view::npos) return {};
  size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

// One open element while reading.
struct Open {
  std::string name;
  json::object attributes;
  // Children by name, in the order each name first appeared.
  std::vector<std::pair<std::string, std::vector<json::value>>> children;
  std::string text;

  // Moves the attributes and child values out, so it can be called only once per element. The "@"
  // and "#" prefixes cannot begin an XML name, so an attribute "id", a child "id" and the text
  // stay three separate members.
  json::value Finish() {
    if (attributes.empty() && children.empty()) return json::string(text);
    json::object out = std::move(attributes);
    for (auto& [child, values] : children) {
      if (values.size() == 1) {
        out[child] = std::move(values.front());
      } else {
        out[child] = json::array(std::make_move_iterator(values.begin()),
                                 std::make_move_iterator(values.end()));
      }
    }
    // Text from around the children was joined before this trim: <p>a<b/>c</p> gives "#text" as
    // "ac".
    if (std::string_view t = Trim(text); !t.empty()) out["#text"] = t;
    return out;
  }

  void AddChild(std::string child, json::value v) {
    for (auto& [n, values] : children) {
      if (n == child) {
        values.push_back(std::move(v));
        return;
      }
    }
    children.emplace_back(std::move(child), std::vector<json::value>{});
    children.back().second.push_back(std::move(v));
  }
};

struct Reader {
  XML_Parser parser = nullptr;
  std::vector<Open> stack;
  std::optional<Open> root;  // the root once it closed
  std::vector<json::value> root_children;  // for as_list, in document order
  std::string error;

  static void OnStart(void* data, const XML_Char* name, const XML_Char** attrs) {
    auto* r = static_cast<Reader*>(data);
    // Checked before the push, so the 256th open element is accepted and the 257th stops the
    // parse.
    if (r->stack.size() >= kMaxDepth) {
      r->error = "elements nested too deeply";
      XML_StopParser(r->parser, XML_FALSE);
      return;
    }
    Open open;
    open.name = name;
    // Expat passes names and values alternately in one array that ends with a null name.
    for (size_t i = 0; attrs[i] != nullptr; i += 2) {
      open.attributes[std::string("@") + attrs[i]] = attrs[i + 1];
    }
    r->stack.push_back(std::move(open));
  }

  static void OnEnd(void* data, const XML_Char*) {
    auto* r = static_cast<Reader*>(data);
    Open done = std::move(r->stack.back());
    r->stack.pop_back();
    if (r->stack.empty()) {
      r->root = std::move(done);
      return;
    }
    std::string name = done.name;
    json::value v = done.Finish();
    // One element left on the stack means the closed one is a direct child of the root. The value
    // is copied here because AddChild takes it over on the next line.
    if (r->stack.size() == 1) r->root_children.push_back(v);
    r->stack.back().AddChild(std::move(name), std::move(v));
  }

  static void OnText(void* data, const XML_Char* s, int len) {
    auto* r = static_cast<Reader*>(data);
    // Expat may deliver one run of text in several calls, so each piece is appended.
    if (!r->stack.empty()) r->stack.back().text.append(s, static_cast<size_t>(len));
  }
};

}  // namespace

Result<json::value> XmlToValue(std::string_view body, bool as_list) {
  std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(XML_ParserCreate(nullptr),
                                                                       &XML_ParserFree);
  if (!parser) return Fail("cannot create an XML reader");
  Reader reader;
  reader.parser = parser.get();
  XML_SetUserData(parser.get(), &reader);
  XML_SetElementHandler(parser.get(), &Reader::OnStart, &Reader::OnEnd);
  XML_SetCharacterDataHandler(parser.get(), &Reader::OnText);
  // External entities and parameter entities are never read.
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);
  // The whole body goes in as the final piece, so an element still open at its end is an error.
  if (XML_Parse(parser.get(), body.data(), static_cast<int>(body.size()), XML_TRUE) !=
      XML_STATUS_OK) {
    // A stop from OnStart also ends up here, and its own message says more than Expat's "parsing
    // aborted".
    if (!reader.error.empty()) return Fail(reader.error);
    return Fail(std::string(XML_ErrorString(XML_GetErrorCode(parser.get()))) + " at line " +
                std::to_string(XML_GetCurrentLineNumber(parser.get())));
  }
  if (!reader.root) return Fail("no root element");
  if (as_list) {
    // A root without child elements gives an empty list, and its text is not returned.
    return json::value(json::array(std::make_move_iterator(reader.root_children.begin()),
                                   std::make_move_iterator(reader.root_children.end())));
  }
  json::value v = reader.root->Finish();
  // Finish returns a bare string for a leaf root; wrapping it makes the result an object whenever
  // as_list is false, even for <a/>, which gives {"#text":""}.
  if (v.is_string()) {
    json::object o;
    o["#text"] = std::move(v);
    return json::value(std::move(o));
  }
  return v;
}

}  // namespace pontrel::universalclient
