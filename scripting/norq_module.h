#pragma once
// The gateway's own script module "norq": makeHTTPRequest, llm and
// redact_pattern. Built for each run, so that `llm` is bound to that run's
// service interface.
//
// makeHTTPRequest and llm are not implemented yet: each ends the run with
// "norq.<name> is not implemented".

#include "platform/tengo/value.h"

namespace pontrel::services {
class ServiceInterface;
}

namespace pontrel::scripting {

inline constexpr const char* kNorqModule = "norq";

// The members of "norq" for one run; `service` may be null.
platform::tengo::ValueMap NorqModule(services::ServiceInterface* service);

}  // namespace pontrel::scripting
