/*
 * Sends finished JSON text with its status and content type; WriteError builds its object by hand,
 * leaves the quoting of both strings to AppendString, and answers through WriteJSON.
 */
#include "internal/api/envelope.h"

#include <string>

#include "platform/json/writer.h"

namespace pontrel::internal::api {

void WriteJSON(platform::http::ResponseWriter& w, int status, std::string_view json) {
  // Set before WriteHeader so that it goes out with the status.
  w.header().Set("Content-Type", "application/json; charset=utf-8");
  w.WriteHeader(status);
  w.Write(json);
}

void WriteError(platform::http::ResponseWriter& w, int status, std::string_view title,
                std::string_view message) {
  std::string body = "{\"error\":";
  platform::json::AppendString(body, title);
  body += ",\"message\":";
  platform::json::AppendString(body, message);
  body += '}';
  WriteJSON(w, status, body);
}

}  // namespace pontrel::internal::api
