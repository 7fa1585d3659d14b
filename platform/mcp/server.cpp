/*
 * Turns one parsed JSON-RPC message into the text of its reply. A transport first learns a
 * message's shape from InspectMessage, then awaits Dispatch, which checks each member again,
 * answers protocol methods itself and passes tools/call to the handler registered under that name.
 * Replies are built by appending to strings, so pieces that are already JSON go in as they are and
 * plain text goes through AppendString. The tool table has no lock: AddTool must be finished
 * before the first Dispatch.
 */
#include "platform/mcp/server.h"

#include <array>
#include <exception>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "platform/json/writer.h"

namespace pontrel::platform::mcp {
namespace {

namespace bj = boost::json;

// The order matters: Dispatch falls back to the first entry when a client asks for a revision not
// listed here.
constexpr std::array<std::string_view, 4> kVersions = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                       "2024-11-05"};

// The id of a request as it came (a text or a number), in JSON text.
std::string IdJson(const bj::value* id) {
  // A missing id and a null id both come out as null.
  if (id == nullptr || id->is_null()) return "null";
  return json::Write(*id);
}

// Both arguments must already be JSON text, as neither is quoted here: "7" and "{}" give
// {"jsonrpc":"2.0","id":7,"result":{}}.
std::string Response(const std::string& id_json, std::string_view result_json) {
  std::string out = R"({"jsonrpc":"2.0","id":)";
  out += id_json;
  out += R"(,"result":)";
  out += result_json;
  out += '}';
  return out;
}

// The message may repeat client text, such as an unknown tool's name, so it goes through
// AppendString; id_json is inserted as it is.
std::string ErrorWithId(const std::string& id_json, int code, std::string_view message) {
  std::string out = R"({"jsonrpc":"2.0","id":)";
  out += id_json;
  out += R"(,"error":{"code":)";
  json::AppendInt(out, code);
  out += R"(,"message":)";
  json::AppendString(out, message);
  out += "}}";
  return out;
}

// isError is written only when set, so its absence means success.
std::string ToolResultJson(const ToolResult& result) {
  std::string out = R"({"content":[{"type":"text","text":)";
  json::AppendString(out, result.text);
  out += "}]";
  if (result.is_error) out += R"(,"isError":true)";
  out += '}';
  return out;
}

// Params of another type, an array for example, count as absent. The pointer leads into the
// message and is valid only as long as that is.
const bj::object* Params(const bj::object& message) {
  const bj::value* params = message.if_contains("params");
  return params != nullptr && params->is_object() ? &params->get_object() : nullptr;
}

// An id that is present but null still counts, so such a message reaches Dispatch, which answers
// it with Invalid Request.
bool IsRequest(const bj::object& o) {
  const bj::value* method = o.if_contains("method");
  return method != nullptr && method->is_string() && o.contains("id");
}

}  // namespace

std::span<const std::string_view> SupportedProtocolVersions() { return kVersions; }

bool IsSupportedProtocolVersion(std::string_view version) {
  for (std::string_view v : kVersions) {
    if (v == version) return true;
  }
  return false;
}

struct Server::Entry {
  Tool tool;
  ToolHandler handler;
};

Server::Server(ServerInfo info) : info_(std::move(info)) {}
// Defined here because destroying tools_ needs the complete Entry, which the header only declares.
Server::~Server() = default;

void Server::AddTool(Tool tool, ToolHandler handler) {
  for (Entry& e : tools_) {
    // Replacing in place keeps the tool's position in the list and keeps names unique, so a lookup
    // by name has at most one match.
    if (e.tool.name == tool.name) {
      e = Entry{std::move(tool), std::move(handler)};
      return;
    }
  }
  tools_.push_back(Entry{std::move(tool), std::move(handler)});
}

std::string Server::ToolListJson() const {
  std::string out = R"({"tools":[)";
  bool first = true;
  for (const Entry& e : tools_) {
    if (!first) out += ',';
    first = false;
    out += R"({"name":)";
    json::AppendString(out, e.tool.name);
    if (!e.tool.description.empty()) {
      out += R"(,"description":)";
      json::AppendString(out, e.tool.description);
    }
    out += R"(,"inputSchema":)";
    // Inserted unquoted and unchecked: a schema that is not valid JSON would break the whole list,
    // not just this tool.
    out += e.tool.input_schema;
    if (e.tool.annotations) {
      const ToolAnnotations& a = *e.tool.annotations;
      auto flag = [](bool b) { return b ? "true" : "false"; };
      out += R"(,"annotations":{"readOnlyHint":)";
      out += flag(a.readOnlyHint);
      out += R"(,"destructiveHint":)";
      out += flag(a.destructiveHint);
      out += R"(,"idempotentHint":)";
      out += flag(a.idempotentHint);
      out += R"(,"openWorldHint":)";
      out += flag(a.openWorldHint);
      out += '}';
    }
    out += '}';
  }
  out += "]}";
  return out;
}

MessageShape InspectMessage(const bj::value& message) {
  MessageShape shape;
  // Records what one member holds and returns whether it is an object; an object that is no
  // request is still valid.
  auto look = [&shape](const bj::value& v) {
    if (!v.is_object()) return false;
    const bj::object& o = v.get_object();
    if (IsRequest(o)) {
      shape.has_requests = true;
      // The at and get_string calls cannot fail here, since IsRequest has found a text method.
      if (o.at("method").get_string() == "initialize") shape.has_initialize = true;
    }
    return true;
  };
  if (message.is_array()) {
    const bj::array& batch = message.get_array();
    shape.batch = true;
    shape.valid = !batch.empty();
    // look stands left of && so that it runs for every member, even after an invalid one: [1, {an
    // initialize request}] is not valid but still sets has_initialize.
    for (const bj::value& v : batch) shape.valid = look(v) && shape.valid;
    return shape;
  }
  shape.valid = look(message);
  return shape;
}

std::string ErrorResponse(int code, std::string_view message) {
  return ErrorWithId("null", code, message);
}

namespace {

// One member of a message: its response text, or empty for a notification
// or a client's response.
struct One {
  std::string reply;
  bool initialize = false;
  std::string version;
};

}  // namespace

// The handle closure lives in this coroutine's frame and is awaited only here, so its captured
// this and context reference stay usable across the awaits.
boost::asio::awaitable<DispatchResult> Server::Dispatch(const bj::value& message,
                                                        const http::ContextValues& context) const {
  // Handles one member; `message` outlives every await below.
  auto handle = [this, &context](const bj::value& v) -> boost::asio::awaitable<One> {
    One one;
    if (!v.is_object()) {
      one.reply = ErrorResponse(kInvalidRequest, "Invalid Request");
      co_return one;
    }
    const bj::object& o = v.get_object();
    const bj::value* method_v = o.if_contains("method");
    const bj::value* id = o.if_contains("id");
    const bj::value* version = o.if_contains("jsonrpc");
    if (method_v == nullptr) {
      // A client's response to a request of ours (we send none) or junk.
      if (id != nullptr && (o.contains("result") || o.contains("error"))) co_return one;
      one.reply = ErrorWithId(IdJson(id), kInvalidRequest, "Invalid Request");
      co_return one;
    }
    const std::string id_json = IdJson(id);
    // This check comes before the one for notifications, so a malformed message without an id is
    // answered too, with a null id. A fractional id such as 1.5 is refused but echoed, while an id
    // of true is refused with null.
    if (!method_v->is_string() || version == nullptr || !version->is_string() ||
        version->get_string() != "2.0" ||
        (id != nullptr && !id->is_string() && !id->is_int64() && !id->is_uint64())) {
      one.reply = ErrorWithId(id != nullptr && (id->is_string() || id->is_number()) ? id_json
                                                                                      : "null",
                              kInvalidRequest, "Invalid Request");
      co_return one;
    }
    const std::string_view method = method_v->get_string();
    // Notifications ("notifications/initialized", "notifications/cancelled",
    // any other) need nothing from a server that only offers tools.
    if (id == nullptr) co_return one;
    const bj::object* params = Params(o);

    if (method == "initialize") {
      // A request for 2025-03-26 gets that revision back; an unlisted, missing or non-text one
      // gets 2025-11-25.
      std::string chosen(kVersions.front());
      if (params != nullptr) {
        const bj::value* asked = params->if_contains("protocolVersion");
        if (asked != nullptr && asked->is_string() && IsSupportedProtocolVersion(asked->get_string())) {
          chosen = std::string(asked->get_string());
        }
      }
      std::string result = R"({"protocolVersion":)";
      json::AppendString(result, chosen);
      result += R"(,"capabilities":{"tools":{"listChanged":true}},"serverInfo":{"name":)";
      json::AppendString(result, info_.name);
      result += R"(,"version":)";
      json::AppendString(result, info_.version);
      result += "}}";
      one.reply = Response(id_json, result);
      one.initialize = true;
      // Moved only now, after the result text has taken its copy of chosen.
      one.version = std::move(chosen);
      co_return one;
    }
    if (method == "ping") {
      one.reply = Response(id_json, "{}");
      co_return one;
    }
    if (method == "tools/list") {
      one.reply = Response(id_json, ToolListJson());
      co_return one;
    }
    if (method == "tools/call") {
      const bj::value* name = params != nullptr ? params->if_contains("name") : nullptr;
      if (name == nullptr || !name->is_string()) {
        one.reply = ErrorWithId(id_json, kInvalidParams, "Invalid params: missing tool name");
        co_return one;
      }
      const Entry* entry = nullptr;
      for (const Entry& e : tools_) {
        if (e.tool.name == name->get_string()) entry = &e;
      }
      if (entry == nullptr) {
        one.reply = ErrorWithId(id_json, kInvalidParams,
                                "Unknown tool: " + std::string(name->get_string()));
        co_return one;
      }
      // Static, so that the reference given to the handler outlives its awaits; it stands in for
      // arguments that are missing or null.
      static const bj::object kNoArguments;
      const bj::object* arguments = &kNoArguments;
      // params is not null here, because the name was found in it.
      if (const bj::value* a = params->if_contains("arguments"); a != nullptr && !a->is_null()) {
        if (!a->is_object()) {
          one.reply = ErrorWithId(id_json, kInvalidParams,
                                  "Invalid params: arguments must be an object");
          co_return one;
        }
        arguments = &a->get_object();
      }
      ToolResult result;
      bool failed = false;
      try {
        result = co_await entry->handler(context, *arguments);
      } catch (const std::exception&) {
        // Handlers answer their failures as tool results; an escape is a
        // fault of the handler, answered without its details.
        failed = true;
      }
      // A failure the handler reports itself is still a JSON-RPC result, with isError set; only an
      // exception becomes a JSON-RPC error.
      one.reply = failed ? ErrorWithId(id_json, kInternalError, "Internal error")
                         : Response(id_json, ToolResultJson(result));
      co_return one;
    }
    one.reply = ErrorWithId(id_json, kMethodNotFound, "Method not found: " + std::string(method));
    co_return one;
  };

  DispatchResult out;
  if (!message.is_array()) {
    One one = co_await handle(message);
    out.reply = std::move(one.reply);
    out.initialize = one.initialize;
    out.protocol_version = std::move(one.version);
    co_return out;
  }
  const bj::array& batch = message.get_array();
  // An empty batch gets a single error object, not an array.
  if (batch.empty()) {
    out.reply = ErrorResponse(kInvalidRequest, "Invalid Request");
    co_return out;
  }
  std::string replies;
  // Members run one after another, so replies keep the order of their requests and a slow call
  // holds up those behind it.
  for (const bj::value& v : batch) {
    One one = co_await handle(v);
    if (one.reply.empty()) continue;
    // The first reply opens the array and later ones add a comma: replies A, none and B give
    // [A,B]. With no reply at all the text stays empty, not [].
    replies += replies.empty() ? '[' : ',';
    replies += one.reply;
  }
  if (!replies.empty()) out.reply = replies + ']';
  co_return out;
}

}  // namespace pontrel::platform::mcp
