#pragma once
// The gateway's own script module "norq": makeHTTPRequest (http_caller.h),
// llm (llm_caller.h) and redact_pattern (redact_pattern.h). Built for each
// run, so that `llm` is bound to that run's service interface.

#include "platform/tengo/value.h"
#include "scripting/http_caller.h"

namespace pontrel::services {
class ServiceInterface;
}

namespace pontrel::scripting {

inline constexpr const char* kNorqModule = "norq";

// The members of "norq" for one run; `service` may be null (llm then
// fails every call).
platform::tengo::ValueMap NorqModule(services::ServiceInterface* service,
                                     const HttpCallerOptions& http = {});

}  // namespace pontrel::scripting
