#include "internal/api/handlers/time_window.h"

#include <string>

#include "internal/api/handlers/common.h"

namespace pontrel::internal::api::handlers {
namespace {

namespace ptime = platform::time;

// A default is written as text and read back like a given value, so a
// default window has whole seconds at both ends.
std::string DefaultStartText(DefaultStart kind, ptime::Time now) {
  const ptime::CivilTime c = ptime::ToLocal(now);
  const ptime::Time start =
      kind == DefaultStart::kSevenDays
          ? ptime::FromLocal(c.year, c.month, c.day - 7, c.hour, c.minute, c.second)
          : ptime::FromLocal(c.year, c.month - 1, c.day, c.hour, c.minute, c.second);
  return ptime::FormatRFC3339(start, false);
}

}  // namespace

std::optional<TimeWindow> ReadTimeWindow(const platform::http::Request& request,
                                         platform::http::ResponseWriter& w, DefaultStart start) {
  // One reading of the clock for both defaults, so that they lie exactly
  // the window's length apart.
  const ptime::Time now = ptime::Now();
  std::optional<std::string> start_text = QueryParam(request, "start_time");
  if (!start_text) start_text = DefaultStartText(start, now);
  std::optional<std::string> end_text = QueryParam(request, "end_time");
  if (!end_text) end_text = ptime::FormatRFC3339(now, false);
  Result<ptime::Time> from = ptime::ParseRFC3339(*start_text);
  if (!from) {
    Fail(w, 400, "Invalid start_time", "start_time must be in RFC3339 format");
    return std::nullopt;
  }
  Result<ptime::Time> to = ptime::ParseRFC3339(*end_text);
  if (!to) {
    Fail(w, 400, "Invalid end_time", "end_time must be in RFC3339 format");
    return std::nullopt;
  }
  return TimeWindow{*from, *to};
}

}  // namespace pontrel::internal::api::handlers
