#pragma once
// The time window of the analytics and budget history reads: "start_time"
// and "end_time" in RFC 3339 (a fraction of a second is fine, the zone is
// required), with defaults taken from the current time at whole seconds in
// the server's local zone.

#include <optional>

#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/time/time.h"

namespace pontrel::internal::api::handlers {

enum class DefaultStart {
  kSevenDays,  // seven calendar days before now
  kOneMonth,   // one calendar month before now
};

struct TimeWindow {
  platform::time::Time start{};
  platform::time::Time end{};
};

// The window of the request, or nullopt after answering 400 "Invalid
// start_time" / "Invalid end_time" (the start is checked first).
std::optional<TimeWindow> ReadTimeWindow(const platform::http::Request& request,
                                         platform::http::ResponseWriter& w, DefaultStart start);

}  // namespace pontrel::internal::api::handlers
