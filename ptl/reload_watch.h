#pragma once
// Following one reload operation of a control instance until it ends:
// its status is polled once per tick, printed when it changed, and the
// watch ends when the operation is complete or the deadline passes (both
// without error). A failed status request is reported and the watch goes
// on. One request at a time; a request under way is not cut short by the
// deadline.

#include <boost/json/fwd.hpp>
#include <chrono>
#include <cstdint>
#include <string>

#include "ptl/command.h"

namespace pontrel::ptl {

// `tick` is two seconds for the commands; tests pass a shorter one.
Result<void> WatchReloadOperation(Session& session, const std::string& operation_id,
                                  int64_t timeout_seconds, std::chrono::milliseconds tick);

// The status block of one operation: the summary lines and, when the data
// carries per-edge states ("edges", or the server's "edge_status"), the
// per-edge table.
std::string ReloadStatusText(const boost::json::value& data);

}  // namespace pontrel::ptl
