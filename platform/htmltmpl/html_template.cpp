/*
 * Parses a small template language into a flat list of nodes, then renders that list against a
 * JSON value. Parse settles syntax, function names and member paths up front and reports errors
 * with the template name and line. Execute walks the nodes in order, follows each path into the
 * data, passes the value through at most one function and HTML-escapes the result before inserting
 * it. Nodes and functions are held through shared pointers to const, so copies of a template share
 * them and Execute only reads them.
 */
#include "platform/htmltmpl/html_template.h"

#include <vector>

#include "platform/json/writer.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"

namespace pontrel::platform::htmltmpl {

// Either literal text or one action; path and function have meaning only when is_text is false.
// line is kept so that Execute can name the place of a failure.
struct HtmlTemplate::Node {
  bool is_text = true;
  std::string text;               // the text, for a text node
  std::vector<std::string> path;  // the member path; empty for "."
  std::string function;           // empty for a plain value
  int line = 1;
};

namespace {

using text::Sprintf;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

Error At(const std::string& name, int line, std::string_view problem) {
  return Error(Sprintf("template: %s:%d: %s", name, line, problem));
}

// ".", ".A" or ".A.B" into its member names.
Result<std::vector<std::string>> ParsePath(std::string_view word) {
  // An empty path stands for the data itself, so the lookup loop in Execute does not run.
  if (word == ".") return std::vector<std::string>{};
  if (word.size() < 2 || word[0] != '.') return Fail("bad value " + std::string(word));
  std::vector<std::string> path;
  for (std::string_view part : text::Split(word.substr(1), ".")) {
    // Catches doubled dots, as in .A..B.
    if (part.empty()) return Fail("bad value " + std::string(word));
    for (char c : part) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) {
        return Fail("bad value " + std::string(word));
      }
    }
    path.emplace_back(part);
  }
  return path;
}

// Null inserts nothing, a string goes in without JSON quotes, and other kinds go in as JSON text,
// so an array of 1 and 2 reads [1,2]. Escaping is left to the caller.
void AppendValue(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return;
    case boost::json::kind::string:
      out += std::string_view(v.as_string());
      return;
    default:
      out += json::Write(v);
  }
}

}  // namespace

Result<HtmlTemplate> HtmlTemplate::Parse(std::string name, std::string_view src, FuncMap funcs) {
  std::vector<Node> nodes;
  int line = 1;
  size_t pos = 0;
  auto count_lines = [&](std::string_view s) {
    for (char c : s) line += c == '\n';
  };
  while (pos < src.size()) {
    size_t open = src.find("{{", pos);
    // With no further action, open is npos, and substr takes that count as the whole rest of the
    // source.
    std::string_view text = src.substr(pos, open == std::string_view::npos ? open : open - pos);
    bool trim_before = open != std::string_view::npos && src.substr(open).starts_with("{{- ");
    if (trim_before) {
      while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
    }
    if (!text.empty()) nodes.push_back(Node{.is_text = true, .text = std::string(text), .line = line});
    if (open == std::string_view::npos) break;
    // Counts over the source and not over the trimmed text, so newlines removed by a trim marker
    // still advance the line number.
    count_lines(src.substr(pos, open - pos));
    size_t close = src.find("}}", open + 2);
    if (close == std::string_view::npos) return Fail(At(name, line, "unclosed action"));
    std::string_view inner = src.substr(open + 2, close - open - 2);
    // Taken before the lines inside the action are counted, so an error in an action that spans
    // lines names the line where it opens.
    const int action_line = line;
    count_lines(inner);
    bool trim_after = inner.ends_with(" -");
    if (trim_before) inner.remove_prefix(1);
    if (trim_after) inner.remove_suffix(1);
    pos = close + 2;
    if (trim_after) {
      // These bytes are skipped and never reach count_lines, so their newlines are counted here.
      while (pos < src.size() && IsSpace(src[pos])) {
        line += src[pos] == '\n';
        ++pos;
      }
    }
    std::string_view action = text::TrimSpace(inner);
    // A comment adds no node, but its trim markers have already taken effect by now.
    if (action.starts_with("/*")) {
      if (!action.ends_with("*/")) return Fail(At(name, action_line, "unclosed comment"));
      continue;
    }
    // Control actions are beyond this language; say so rather than calling
    // them unknown functions.
    if (std::vector<std::string_view> words = text::Fields(action); !words.empty()) {
      for (std::string_view keyword :
           {"if", "else", "end", "range", "with", "define", "template", "block"}) {
        if (words[0] == keyword) {
          return Fail(At(name, action_line, "unsupported action " + std::string(action)));
        }
      }
    }
    Node node{.is_text = false, .line = action_line};
    std::string_view value_word;
    // A function can be applied in two ways, .A | f and f .A, and both give the same node. Only
    // one stage is allowed, so .A | f | g is refused.
    if (auto [left, right, found] = text::Cut(action, "|"); found) {
      value_word = text::TrimSpace(left);
      node.function = std::string(text::TrimSpace(right));
      if (node.function.empty() || text::Fields(node.function).size() != 1) {
        return Fail(At(name, action_line, "bad pipeline " + std::string(action)));
      }
    } else {
      std::vector<std::string_view> words = text::Fields(action);
      if (words.empty()) return Fail(At(name, action_line, "missing value for command"));
      if (words.size() == 1) {
        value_word = words[0];
      } else if (words.size() == 2) {
        node.function = std::string(words[0]);
        value_word = words[1];
      } else {
        return Fail(At(name, action_line, "unsupported action " + std::string(action)));
      }
    }
    if (!node.function.empty() && !funcs.contains(node.function)) {
      return Fail(At(name, action_line, Sprintf("function %q not defined", node.function)));
    }
    auto path = ParsePath(value_word);
    if (!path) {
      // A word without a leading dot reads as a function name, so the error speaks of a function
      // and not of a bad path.
      if (value_word.empty() || value_word[0] != '.') {
        return Fail(At(name, action_line,
                       Sprintf("function %q not defined", std::string(value_word))));
      }
      return Fail(At(name, action_line, path.error().message()));
    }
    node.path = std::move(*path);
    nodes.push_back(std::move(node));
  }
  HtmlTemplate t;
  t.name_ = std::move(name);
  t.nodes_ = std::make_shared<const std::vector<Node>>(std::move(nodes));
  t.funcs_ = std::make_shared<const FuncMap>(std::move(funcs));
  return t;
}

Result<std::string> HtmlTemplate::Execute(const boost::json::value& data) const {
  std::string out;
  for (const Node& node : *nodes_) {
    if (node.is_text) {
      out += node.text;
      continue;
    }
    static const boost::json::value kNull;
    // Walks down by pointer without copying values. For the path .A.B, data without A inserts
    // nothing, while an A that holds the number 5 fails on field B.
    const boost::json::value* v = &data;
    for (const std::string& member : node.path) {
      if (v->is_null()) break;  // a missing member inserts nothing
      if (!v->is_object()) {
        return Fail(At(name_, node.line, Sprintf("can't evaluate field %s", member)));
      }
      const boost::json::object& o = v->as_object();
      auto it = o.find(member);
      v = it == o.end() ? &kNull : &it->value();
    }
    std::string inserted;
    if (node.function.empty()) {
      AppendValue(inserted, *v);
    } else {
      // Parse refused unknown names and the map is const, so this lookup finds its entry.
      auto fn = funcs_->find(node.function);
      Result<std::string> r = fn->second(*v);
      if (!r) {
        return Fail(At(name_, node.line,
                       Sprintf("error calling %s: %s", node.function, r.error().message())));
      }
      inserted = std::move(*r);
    }
    // Escaping comes after the function call, so markup returned by a function is escaped as well.
    out += EscapeHTML(inserted);
  }
  return out;
}

// Makes a single pass over the input, so the ampersands it writes are not escaped again. Both
// kinds of quotes are replaced, which lets the result stand inside a quoted attribute too.
std::string EscapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace pontrel::platform::htmltmpl
