/*
 * Assembles the JSON error text directly and sends it in a fixed order: log record, headers,
 * status, body. The text builder stands apart so that the same body can be had without a response
 * to write to.
 */
#include "proxy/core/error_reply.h"

#include "config/app_conf.h"
#include "logger/logger.h"
#include "platform/json/writer.h"

namespace pontrel::proxy::core {

std::string ErrorReplyBody(int status, std::string_view message, std::string_view cause) {
  std::string body = "{\"status\":";
  // Status 404 with message "gone" and no cause gives {"status":404,"message":"gone"}. The texts'
  // quotes come from AppendString, as none are added here.
  platform::json::AppendInt(body, status);
  body += ",\"message\":";
  platform::json::AppendString(body, message);
  if (!cause.empty()) {
    body += ",\"error\":";
    platform::json::AppendString(body, cause);
  }
  body += "}\n";
  return body;
}

void RespondWithError(platform::http::ResponseWriter& w, int status, std::string_view message,
                      std::string_view cause, bool challenge) {
  logger::Stderr()
      .Error()
      .Str("message", message)
      .Int("status", status)
      .Str("error", cause)
      .Msg("api client error");
  w.header().Set("Content-Type", "application/json");
  if (status == 401 && challenge) {
    std::string value = "Bearer realm=\"MCPResources\"";
    const std::string& metadata = config::GlobalConfig().ProxyOAuthMetadataURL;
    // Without a configured URL the challenge carries the realm alone.
    if (!metadata.empty()) {
      value += ", resource_metadata_uri=\"";
      value += metadata;
      value += '"';
    }
    w.header().Set("WWW-Authenticate", value);
  }
  w.WriteHeader(status);
  w.Write(ErrorReplyBody(status, message, cause));
}

}  // namespace pontrel::proxy::core
