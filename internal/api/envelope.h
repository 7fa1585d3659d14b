#pragma once
// How the management API answers: JSON objects with the content type
// "application/json; charset=utf-8", written by the one JSON writer (so
// "<", ">" and "&" come out escaped).

#include <string_view>

#include "platform/http/response_writer.h"

namespace pontrel::internal::api {

// Answers `status` with `json`, a complete JSON text.
void WriteJSON(platform::http::ResponseWriter& w, int status, std::string_view json);
// Answers {"error": title, "message": message}.
void WriteError(platform::http::ResponseWriter& w, int status, std::string_view title,
                std::string_view message);

}  // namespace pontrel::internal::api
