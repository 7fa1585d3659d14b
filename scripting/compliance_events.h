#pragma once
// Turning the compliance events a filter script reported into analytics
// records. The caller hands the records to the analytics facade
// (analytics::RecordComplianceEvents) in one call.

#include <cstdint>
#include <string>
#include <vector>

#include "models/records.h"
#include "platform/time/time.h"
#include "scripting/script_runner.h"

namespace pontrel::scripting {

// Who ran the filter and where. LLM filters give the LLM's ID, vendor and
// model and a user ID of 0; tool filters give an LLM ID of 0, no vendor or
// model, and the tool call's app and user IDs.
struct ComplianceScope {
  std::string filter_name;
  // "proxy_request", "proxy_response", "tool_input" or "tool_output".
  std::string filter_scope;
  uint64_t app_id = 0;
  uint64_t user_id = 0;
  uint64_t llm_id = 0;
  std::string vendor;
  std::string model_name;
};

// One record per reported event, in order, all stamped with `now`. The
// metadata is written as JSON text (keys sorted), or left empty when the
// event has none or it cannot be written. Nothing for a null output.
std::vector<models::ComplianceEvent> ComplianceEventRecords(const ScriptOutput* output,
                                                            const ComplianceScope& scope,
                                                            platform::time::Time now);

}  // namespace pontrel::scripting
