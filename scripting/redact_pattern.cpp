#include "scripting/redact_pattern.h"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/json/writer.h"
#include "platform/regex/regex.h"

namespace pontrel::scripting {

namespace tengo = platform::tengo;

namespace {

struct Turn {
  std::string role;
  std::string content;
};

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

}  // namespace

Result<tengo::Value> RedactPattern(std::span<const tengo::Value> args) {
  if (args.size() != 3) return std::unexpected(tengo::WrongNumArgumentsError());
  if (!args[0].IsMap()) {
    return std::unexpected(tengo::InvalidArgumentTypeError("first", "map", args[0]));
  }
  if (args[1].IsUndefined()) {
    return std::unexpected(tengo::InvalidArgumentTypeError("second", "string", args[1]));
  }
  if (args[2].IsUndefined()) {
    return std::unexpected(tengo::InvalidArgumentTypeError("third", "string", args[2]));
  }
  auto re = platform::regex::Regex::Compile(args[1].Text());
  if (!re) return std::unexpected(std::move(re).error());
  const std::string replacement = args[2].Text();

  const tengo::ValueMap& input = args[0].Members();
  const std::string raw = StringMember(input, "raw_input");

  boost::system::error_code ec;
  boost::json::value decoded = boost::json::parse(raw, ec);
  if (ec || !decoded.is_object()) {
    return tengo::Value::String(re->ReplaceAllString(raw, replacement));
  }
  NumbersToDoubles(decoded);
  boost::json::object& body = decoded.get_object();

  std::string system;
  std::vector<Turn> turns;
  if (auto it = input.find("messages"); it != input.end() && it->second.IsArray()) {
    for (const tengo::Value& m : it->second.Items()) {
      if (!m.IsMap()) continue;
      Turn t{StringMember(m.Members(), "role"),
             re->ReplaceAllString(StringMember(m.Members(), "content"), replacement)};
      if (t.role == "system") {
        if (!system.empty()) system += '\n';
        system += t.content;
      } else {
        turns.push_back(std::move(t));
      }
    }
  }

  if (body.contains("system")) {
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
      contents.push_back(boost::json::object{
          {"role", t.role == "assistant" ? "model" : t.role},
          {"parts", boost::json::array{boost::json::object{{"text", t.content}}}}});
    }
    body["contents"] = std::move(contents);
  } else {
    boost::json::array messages;
    if (!system.empty()) messages.push_back(RoleContent({"system", system}));
    for (const Turn& t : turns) messages.push_back(RoleContent(t));
    body["messages"] = std::move(messages);
  }

  auto text = platform::json::TryWrite(decoded);
  if (!text) return std::unexpected(std::move(text).error());
  return tengo::Value::String(std::move(*text));
}

}  // namespace pontrel::scripting
