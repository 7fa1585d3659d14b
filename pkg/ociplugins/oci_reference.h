#pragma once
// The text form of an "oci://" plugin command and the records it parses
// into, the platform compatibility rule, and the error kinds of the OCI
// plugin component.
//
// Command: oci://registry[:port]/repository[@digest|:tag][?params], the
// query giving arch (os/processor, default the gateway's own platform),
// pubkey (a key reference) and auth (a credential entry name).
//
// Error kinds travel as base error kinds so that callers can test them
// through any number of wraps: an invalid reference is kInvalidArgument, a
// registry outside the allowed list kPermissionDenied, a failed signature
// check kUnauthenticated, a plugin missing from the cache kNotFound and an
// incompatible platform kNotImplemented. Stateless; safe from any thread.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "platform/base/error.h"

namespace pontrel::pkg::ociplugins {

struct OCIReference {
  std::string registry;
  std::string repository;
  std::string digest;  // as written after "@"; empty when none
  std::string tag;     // "latest" when neither is given; empty with a digest
  std::map<std::string, std::string> params;  // each query key's first value

  // registry/repository@digest, or :tag, or :latest.
  std::string FullReference() const;
  // registry/repository.
  std::string FullRepo() const;
};
BOOST_DESCRIBE_STRUCT(OCIReference, (), (registry, repository, digest, tag, params))

struct OCIPluginParams {
  std::string architecture;  // "linux/amd64"
  std::string public_key;    // the pubkey parameter; may be empty
  std::string auth_config;   // the auth parameter; may be empty
};
BOOST_DESCRIBE_STRUCT(OCIPluginParams, (), (architecture, public_key, auth_config))

// Fails only with InvalidOCIReference(command, reason).
Result<std::pair<OCIReference, OCIPluginParams>> ParseOCICommand(std::string_view command);

// The running gateway's platform, "linux/amd64" on Linux x86-64.
std::string RuntimePlatform();

// Whether a plugin built for `plugin` runs on `runtime` (equal, or the same
// os with an accepted processor: arm64 runs amd64 too).
bool IsCompatibleArchitecture(std::string_view plugin, std::string_view runtime);

// "invalid OCI reference %q: %s"
Error InvalidOCIReference(std::string_view reference, std::string_view reason);
// "registry %q is not allowed (allowed: %v)"
Error RegistryNotAllowed(std::string_view registry, const std::vector<std::string>& allowed);
// "signature verification failed for %q: %s"
Error SignatureVerificationFailed(std::string_view reference, std::string_view reason);
// "plugin not found: %q"
Error PluginNotFound(std::string_view reference);
// "plugin architecture %q is incompatible with runtime architecture %q"
Error IncompatibleArchitecture(std::string_view plugin_arch, std::string_view runtime_arch);

bool IsInvalidOCIReference(const Error& e);
bool IsRegistryNotAllowed(const Error& e);
bool IsSignatureVerificationFailed(const Error& e);
bool IsPluginNotFound(const Error& e);
bool IsIncompatibleArchitecture(const Error& e);

}  // namespace pontrel::pkg::ociplugins
