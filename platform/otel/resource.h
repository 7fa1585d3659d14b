#pragma once
// The process's resource: attributes from the standard environment
// variables (OTEL_RESOURCE_ATTRIBUTES, OTEL_SERVICE_NAME), and the merge
// of the gateway's own over them.

#include <string>
#include <string_view>

#include "platform/otel/span.h"

namespace pontrel::platform::otel {

// `attributes` is OTEL_RESOURCE_ATTRIBUTES ("k1=v1,k2=v2", values
// percent-decoded, blanks around keys and values trimmed), `service_name`
// OTEL_SERVICE_NAME, which wins over a "service.name" among the
// attributes. A member without "=" or with an empty key is skipped and
// named in `problem` (empty when all read).
Resource ResourceFromSettings(std::string_view attributes, std::string_view service_name,
                              std::string& problem);

// `base` with every attribute of `over` added, `over`'s value winning for
// a key in both. Order: base's keys first, in their order, then the new ones.
Resource MergeResources(const Resource& base, const Resource& over);

}  // namespace pontrel::platform::otel
