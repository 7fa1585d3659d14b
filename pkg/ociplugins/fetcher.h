#pragma once
// ORASFetcher: pulls a plugin image from an OCI registry. It picks plain
// HTTP or HTTPS, sets up the registry credentials of the reference, resolves
// the tag or digest, chooses the manifest for the requested platform out of
// a multi-platform index, reads the image's plugin configuration and
// downloads the executable (the manifest's first layer, byte for byte)
// within the size limit and with its digest verified.
//
// All traffic goes through one HTTP client shared by every pull (the
// upstream address guard's validating client in production), so a host
// allow-list must name the registry, its token service and its blob
// storage. Keeps no state between pulls; any number may run at once.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe/class.hpp>

#include "pkg/ociplugins/oci_config.h"
#include "pkg/ociplugins/oci_reference.h"
#include "platform/base/error.h"
#include "platform/json/fields.h"
#include "platform/oci/image.h"

namespace pontrel::platform::http {
class Client;
}

namespace pontrel::pkg::ociplugins {

// The image's plugin configuration (its manifest's config blob).
struct PluginConfig {
  std::string name;
  std::string version;
  std::string plugin_api;
  std::string os;
  std::string arch;
  std::string libc;
  std::string host_min_version;
  std::vector<std::string> capabilities;
  std::string notes;
};
BOOST_DESCRIBE_STRUCT(PluginConfig, (),
                      (name, version, plugin_api, os, arch, libc, host_min_version, capabilities, notes))
PONTREL_JSON_FIELDS(PluginConfig, {"libc", platform::json::kOmitEmpty},
                    {"host_min_version", platform::json::kOmitEmpty},
                    {"capabilities", platform::json::kOmitEmpty}, {"notes", platform::json::kOmitEmpty})

struct PullResult {
  platform::oci::Descriptor manifest;  // the manifest used (a platform's, for an index)
  std::optional<PluginConfig> config;
  std::string executable;
  std::string resolved_digest;  // what the reference resolved to (the index's, for an index)
  std::string executable_digest;  // the first layer's digest
};

struct FetcherOptions {
  // The client of all registry traffic; required.
  std::shared_ptr<platform::http::Client> client;
  // Test only: lets credentials travel over plain HTTP to a fake registry.
  bool credentials_over_plain_http_for_test = false;
};

class ORASFetcher {
 public:
  ORASFetcher(const OCIConfig& config, FetcherOptions options);

  Result<PullResult> Pull(const OCIReference& ref, const OCIPluginParams& params) const;

 private:
  const OCIConfig& config_;
  const FetcherOptions options_;
};

// The entry of `index` for `architecture`: an exact platform match first,
// else the first compatible one; IncompatibleArchitecture listing the
// offered platforms otherwise.
Result<platform::oci::Descriptor> SelectPlatformManifest(const platform::oci::Index& index,
                                                         std::string_view architecture);

}  // namespace pontrel::pkg::ociplugins
