/*
 * Applies a pattern replacement to the messages of a request and returns the rebuilt body as JSON
 * text. RedactPattern parses raw_input, runs the replacement over the contents in the input's
 * messages, and writes them back in the layout that the body's own keys call for. If raw_input is
 * not a JSON object, the replacement runs over the raw text instead. One BoundedReplacer serves
 * the whole call, so what one message uses up is no longer there for the next.
 */
#include "scripting/redact_pattern.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <algorithm>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/json/writer.h"
#include "platform/regex/regex.h"
#include "platform/tengo/script.h"

namespace pontrel::scripting {

namespace tengo = platform::tengo;

namespace {

struct Turn {
  std::string role;
  std::string content;
};

// A missing key and a value that is no string both read as an empty string, so callers cannot tell
// them apart.
std::string StringMember(const tengo::ValueMap& m, std::string_view key) {
  auto it = m.find(key);
  if (it == m.end() || it->second.kind() != tengo::Kind::kString) return {};
  return it->second.Str();
}

// Request bodies are read as generic JSON, where every number is a double.
void NumbersToDoubles(boost::json::value& v) {
  if (v.is_int64()) {
    v = static_cast<double>(v.get_int64());
  } else if (v.is_uint64()) {
    v = static_cast<double>(v.get_uint64());
  } else if (v.is_array()) {
    for (boost::json::value& item : v.get_array()) NumbersToDoubles(item);
  } else if (v.is_object()) {
    for (auto& member : v.get_object()) NumbersToDoubles(member.value());
  }
}

boost::json::object RoleContent(const Turn& t) {
  return {{"role", t.role}, {"content", t.content}};
}

// ReplaceAllString, refused before it is made when its result could pass
// what the run's allocation budget has left: a short pattern and a longer
// replacement multiply a body the client chose. The bound counts, per
// match, the replacement and for each "$" reference the whole match (a
// group lies within it).
class BoundedReplacer {
 public:
  // Members are initialised in declaration order, so the "$" count reads replacement_ after the
  // move has filled it. Declaring refs_ ahead of replacement_ would break this. The regex is held
  // by reference and must outlive the replacer.
  BoundedReplacer(const platform::regex::Regex& re, std::string replacement)
      : re_(re),
        replacement_(std::move(replacement)),
        refs_(static_cast<int64_t>(std::count(replacement_.begin(), replacement_.end(), '$'))),
        left_(tengo::AllocationBudgetLeft()) {}

  Result<std::string> Replace(std::string_view src) {
    auto bound = static_cast<int64_t>(src.size());
    bool over = bound > left_;
    if (!over) {
      re_.VisitAllStringSubmatchIndex(src, -1, [&](const std::vector<std::ptrdiff_t>& m) {
        // For a source of 10 bytes with one match of 3 bytes and the replacement "[$1]", the bound
        // is 10 + 4 + 1 * 3 - 3 = 14.
        bound += static_cast<int64_t>(replacement_.size()) + refs_ * (m[1] - m[0]) - (m[1] - m[0]);
        over = bound > left_;
        return !over;
      });
    }
    if (over) return Fail("object allocation limit exceeded", ErrorKind::kResourceExhausted);
    std::string out = re_.ReplaceAllString(src, replacement_);
    // Charges the real size of the result, not the higher bound, against what later calls may use.
    left_ -= static_cast<int64_t>(out.size());
    return out;
  }

 private:
  const platform::regex::Regex& re_;
  const std::string replacement_;
  const int64_t refs_;
  int64_t left_;
};

}  // namespace

Result<tengo::Value> RedactPattern(std::span<const tengo::Value> args) {
  if (args.size() != 3) return std::unexpected(tengo::WrongNumArgumentsError());
  if (!args[0].IsMap()) {
    return std::unexpected(tengo::InvalidArgumentTypeError("first", "map", args[0]));
  }
  // Only undefined is refused for the pattern and the replacement; other kinds are used through
  // their Text().
  if (args[1].IsUndefined()) {
    return std::unexpected(tengo::InvalidArgumentTypeError("second", "string", args[1]));
  }
  if (args[2].IsUndefined()) {
    return std::unexpected(tengo::InvalidArgumentTypeError("third", "string", args[2]));
  }
  auto re = platform::regex::Regex::Compile(args[1].Text());
  if (!re) return std::unexpected(std::move(re).error());
  BoundedReplacer replacer(*re, args[2].Text());

  const tengo::ValueMap& input = args[0].Members();
  const std::string raw = StringMember(input, "raw_input");

  boost::system::error_code ec;
  // With an error code passed in, malformed text is reported through ec and not as an exception.
  // An absent raw_input reads as empty, which is no valid JSON either, and takes the raw text
  // path.
  boost::json::value decoded = boost::json::parse(raw, ec);
  if (ec || !decoded.is_object()) {
    Result<std::string> replaced = replacer.Replace(raw);
    if (!replaced) return std::unexpected(std::move(replaced).error());
    return tengo::Value::String(std::move(*replaced));
  }
  NumbersToDoubles(decoded);
  // A reference into decoded, so the edits below are what gets written at the end.
  boost::json::object& body = decoded.get_object();

  std::string system;
  std::vector<Turn> turns;
  // The messages come from the input map, not from the parsed body, whose own list is overwritten
  // below. Without an array here the body gets an empty list.
  if (auto it = input.find("messages"); it != input.end() && it->second.IsArray()) {
    for (const tengo::Value& m : it->second.Items()) {
      if (!m.IsMap()) continue;
      Result<std::string> content = replacer.Replace(StringMember(m.Members(), "content"));
      if (!content) return std::unexpected(std::move(content).error());
      Turn t{StringMember(m.Members(), "role"), std::move(*content)};
      if (t.role == "system") {
        // Several system messages merge into one text: "a" and "b" become "a\nb".
        if (!system.empty()) system += '\n';
        system += t.content;
      } else {
        turns.push_back(std::move(t));
      }
    }
  }

  // The keys present in the body choose the layout, with "system" tested first. Other members,
  // such as a model name, are kept, though their numbers are now doubles.
  if (body.contains("system")) {
    // With no system text left the member is removed, not written as an empty string.
    if (system.empty()) {
      body.erase("system");
    } else {
      body["system"] = system;
    }
    boost::json::array messages;
    for (const Turn& t : turns) messages.push_back(RoleContent(t));
    body["messages"] = std::move(messages);
  } else if (body.contains("systemInstruction")) {
    if (system.empty()) {
      body.erase("systemInstruction");
    } else {
      body["systemInstruction"] = {{"parts", boost::json::array{{{"text", system}}}}};
    }
    boost::json::array contents;
    for (const Turn& t : turns) {
      // This layout names the assistant's role "model"; other roles pass unchanged, and each
      // content becomes a single text part.
      contents.push_back(boost::json::object{
          {"role", t.role == "assistant" ? "model" : t.role},
          {"parts", boost::json::array{boost::json::object{{"text", t.content}}}}});
    }
    body["contents"] = std::move(contents);
  } else {
    boost::json::array messages;
    // The merged system text goes in front, wherever its messages stood in the input.
    if (!system.empty()) messages.push_back(RoleContent({"system", system}));
    for (const Turn& t : turns) messages.push_back(RoleContent(t));
    body["messages"] = std::move(messages);
  }

  auto text = platform::json::TryWrite(decoded);
  if (!text) return std::unexpected(std::move(text).error());
  return tengo::Value::String(std::move(*text));
}

}  // namespace pontrel::scripting
