#pragma once
// The handler of every path under /plugins/: the custom endpoints that
// plugins register. This build has no plugin runtime, so no plugin has an
// endpoint; the path checks still answer as they will with plugins.

#include "platform/http/handler.h"

namespace pontrel::internal::server {

platform::http::Handler PluginEndpointHandler();

}  // namespace pontrel::internal::server
