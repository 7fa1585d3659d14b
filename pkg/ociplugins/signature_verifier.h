#pragma once
// SignatureVerifier: checks plugin image signatures by running the outside
// program `cosign` (looked up on the executable search path unless told
// otherwise) as an argument vector, never through a shell:
//   cosign verify --key <key file> <reference>
// Exit status 0 is a valid signature; anything else (including a program
// that cannot start, or one still running at the deadline, which is then
// killed with its process group) fails with SignatureVerificationFailed and
// the program's combined output.
//
// Key references, the first form that applies deciding:
//   embedded:...   the key built into this gateway (a build setting)
//   <integer>      the PEM text in OCI_PLUGINS_PUBKEY_<integer>
//   <NAME>         OCI_PLUGINS_PUBKEY_<NAME>, else the file named by
//                  OCI_PLUGINS_PUBKEY_FILE_<NAME>, else the forms below
//   env:<VAR>      the PEM text in VAR
//   file:<path>    that file
//   a path         (contains "/" or ends in .pub or .pem) that file
//   other          the first default key that contains it
// PEM text is written to a temporary file readable by the owner only,
// removed once the run is over. `cosign` gets the gateway's environment
// without the registry credentials (OCI_PLUGINS_REGISTRY_* and the
// variables their *ENV entries name). Stateless; verifications may run at
// once.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/ociplugins/oci_config.h"
#include "pkg/ociplugins/oci_reference.h"
#include "platform/base/error.h"

namespace pontrel::pkg::ociplugins {

// The public key built in (empty when the build supplied none).
std::string_view EmbeddedDefaultPublicKey();

class SignatureVerifier {
 public:
  // `cosign_program`: a name looked up on PATH, or a path.
  SignatureVerifier(const OCIConfig& config, std::string cosign_program = "cosign");

  // `reference` in its full form; `key_ref` may be empty (the first default
  // key then). The run is killed when `timeout` passes.
  Status Verify(std::string_view reference, std::string_view key_ref) const;
  Status VerifyBundle(std::string_view reference, std::string_view oidc_issuer,
                      std::string_view identity) const;
  Status VerifyWithPolicy(std::string_view reference, std::string_view policy_path) const;

  // Key files (cosign.pub, key.pub, *.pub, *.pem, *.key) in a directory.
  static Result<std::vector<std::string>> LoadPublicKeysFromDirectory(const std::string& dir);
  static Status ValidatePublicKey(const std::string& path);

 private:
  struct KeyFile {
    std::string path;
    bool temporary = false;
  };
  Result<KeyFile> ResolveKeyReference(std::string_view ref, int depth) const;
  Result<KeyFile> PublicKeyPath(std::string_view key_ref) const;
  Status Run(std::string_view reason_format, std::string_view reference,
             const std::vector<std::string>& args) const;

  const OCIConfig& config_;
  const std::string cosign_;
};

// What running a program gave.
struct ProgramRun {
  bool started = false;
  bool timed_out = false;
  int exit_status = -1;  // when it exited by itself
  std::string output;    // standard output and error together (first 64 KiB)
};
// Starts `program` (PATH lookup when it holds no "/") with `args` and the
// environment `env` ("NAME=value" entries), standard input from /dev/null,
// in a process group of its own, and waits at most `timeout`; then kills
// the group.
ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& env, std::chrono::milliseconds timeout);

}  // namespace pontrel::pkg::ociplugins
