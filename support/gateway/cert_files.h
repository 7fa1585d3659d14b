#pragma once
// Reading certificate files for the certificate manager and the file
// loader, confined to one configured directory: the path must be
// relative, may not hold a ".." component, and no component may be a
// symbolic link (each is opened with O_NOFOLLOW below the directory). With
// no directory configured nothing is read. Certificate IDs are often taken
// as file paths by the callers, so an ID from outside must not reach any
// file of the host beyond that directory.

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace pontrel::support::gateway {

// The whole content of the regular file `path` below `dir`.
Result<std::string> ReadFileBeneath(std::string_view dir, std::string_view path);

}  // namespace pontrel::support::gateway
