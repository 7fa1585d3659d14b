#pragma once
// The management API's screen of a plugin command, applied before a command
// is stored (create, update) or pre-warmed. First failure wins; every text
// begins with "🔒 SECURITY: ". Refused: an empty command, one over 1024
// bytes, "../" or "..\", the sequences ; | & && || ` $( and line feed,
// carriage return and NUL; a "file://" command with ".." or outside
// /usr/bin/, /bin/, /usr/local/bin/, ./plugins/, plugins/, /opt/plugins/;
// a URL field that does not parse, whose host resolves to an internal
// address while PLUGIN_BLOCK_INTERNAL_URLS is "true", or whose scheme is
// not grpc, oci, http or https. Plain paths and names pass.
//
// Resolving a host blocks; call it off the I/O threads.

#include <string_view>

#include "platform/base/error.h"

namespace pontrel::internal::api::handlers {

Status ValidatePluginCommandForAPI(std::string_view command);

}  // namespace pontrel::internal::api::handlers
