/*
 * Answers one HTTP POST that carries JSON-RPC for an MCP server. Serve runs a chain of checks
 * (method, Accept, Content-Type, JSON, message shape, protocol version, session), and the first
 * that fails writes its refusal and ends the request, so Dispatch sees only messages that passed
 * them all. Sessions sit in one store shared by all requests: an initialize adds an entry after
 * its dispatch, and any other message must name an entry that Touch accepts for the same owner.
 * The reply leaves as a JSON body or as a single server-sent event.
 */
#include "platform/mcp/streamable_http.h"

#include <cctype>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/value.hpp>

#include "platform/http/sse.h"
#include "platform/json/reader.h"

namespace pontrel::platform::mcp {
namespace {

constexpr std::string_view kSessionHeader = "Mcp-Session-Id";
constexpr std::string_view kVersionHeader = "MCP-Protocol-Version";

// Headers have to be set before WriteHeader, and the body comes after it. The caller must still
// co_return, as nothing here ends the request.
void Refuse(http::ResponseWriter& w, int status, int code, std::string_view message) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(ErrorResponse(code, message));
}

// Whether a header value (a comma-separated list of media ranges) names
// `type`, or a wildcard covering it.
bool Accepts(std::string_view accept, std::string_view type) {
  // Each pass cuts one range off the front of the list. An empty list accepts nothing, so Serve
  // answers it with 406.
  while (!accept.empty()) {
    const size_t comma = accept.find(',');
    std::string_view range = accept.substr(0, comma);
    // The last range has no comma after it. npos + 1 would wrap to 0 and hand back the same text
    // for ever, hence the explicit empty view.
    accept = comma == std::string_view::npos ? std::string_view() : accept.substr(comma + 1);
    if (const size_t semi = range.find(';'); semi != std::string_view::npos) {
      range = range.substr(0, semi);
    }
    while (!range.empty() && (range.front() == ' ' || range.front() == '\t')) range.remove_prefix(1);
    while (!range.empty() && (range.back() == ' ' || range.back() == '\t')) range.remove_suffix(1);
    if (range == type || range == "*/*") return true;
    const size_t slash = type.find('/');
    if (range.size() == slash + 2 && range.ends_with("/*") &&
        range.substr(0, slash) == type.substr(0, slash)) {
      return true;
    }
  }
  return false;
}

bool IsJsonContentType(std::string_view content_type) {
  const size_t semi = content_type.find(';');
  std::string_view media = content_type.substr(0, semi);
  while (!media.empty() && media.back() == ' ') media.remove_suffix(1);
  // 16 is the length of "application/json"; testing it first keeps the index below within both
  // texts.
  if (media.size() != 16) return false;
  for (size_t i = 0; i < media.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(media[i])) != "application/json"[i]) return false;
  }
  return true;
}

}  // namespace

StreamableHttpTransport::StreamableHttpTransport(std::shared_ptr<const Server> server,
                                                 StreamableHttpOptions options)
    : server_(std::move(server)), options_(options), sessions_(options.sessions) {}

boost::asio::awaitable<void> StreamableHttpTransport::Serve(http::Request& r,
                                                            http::ResponseWriter& w) const {
  if (r.method != "POST") {
    w.header().Set("Allow", "POST");
    Refuse(w, 405, kInvalidRequest, "Method not allowed.");
    co_return;
  }
  const std::string_view accept = r.headers.Get("Accept");
  const bool takes_json = Accepts(accept, "application/json");
  const bool takes_stream = Accepts(accept, "text/event-stream");
  if (!takes_json || !takes_stream) {
    Refuse(w, 406, kInvalidRequest,
           "Not Acceptable: Client must accept both application/json and text/event-stream");
    co_return;
  }
  if (!IsJsonContentType(r.headers.Get("Content-Type"))) {
    Refuse(w, 415, kInvalidRequest, "Unsupported Media Type: Content-Type must be application/json");
    co_return;
  }
  Result<boost::json::value> message = json::Parse(r.body);
  if (!message) {
    Refuse(w, 400, kParseError, "Parse error");
    co_return;
  }
  const MessageShape shape = InspectMessage(*message);
  if (!shape.valid) {
    Refuse(w, 400, kInvalidRequest, "Invalid Request");
    co_return;
  }
  // The session check below is skipped for any message with an initialize, so a batch could
  // otherwise carry other calls past it.
  if (shape.has_initialize && shape.batch) {
    Refuse(w, 400, kInvalidRequest, "Invalid Request: initialize must not be part of a batch");
    co_return;
  }
  if (const std::string_view version = r.headers.Get(kVersionHeader);
      !version.empty() && !IsSupportedProtocolVersion(version)) {
    Refuse(w, 400, kInvalidRequest,
           "Bad Request: Unsupported protocol version: " + std::string(version));
    co_return;
  }
  const std::string owner = options_.session_owner ? options_.session_owner(r) : std::string();
  std::string session_id;
  if (!shape.has_initialize) {
    session_id = std::string(r.headers.Get(kSessionHeader));
    if (session_id.empty()) {
      Refuse(w, 400, kInvalidRequest, "Bad Request: Mcp-Session-Id header is required");
      co_return;
    }
    if (!sessions_.Touch(session_id, owner)) {
      Refuse(w, 404, kInvalidRequest, "Session not found");
      co_return;
    }
  }
  // The session was checked first, so a message without requests still gets 404 when its session
  // is unknown.
  if (!shape.has_requests) {
    w.WriteHeader(202);
    co_return;
  }

  DispatchResult result = co_await server_->Dispatch(*message, r.context);
  // The dispatch result decides, not the message shape, so an initialize that does not set this
  // flag opens no session.
  if (result.initialize) {
    session_id = sessions_.Create(result.protocol_version, owner);
    w.header().Set(kSessionHeader, session_id);
  }
  if (options_.stream_responses) {
    http::StartSse(w);
    w.WriteHeader(200);
    w.Write(http::FormatSseEvent(result.reply, "message"));
    co_return;
  }
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Write(result.reply);
}

}  // namespace pontrel::platform::mcp
