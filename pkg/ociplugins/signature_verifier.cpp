/*
 * Checks plugin signatures by running cosign as a child process. Verify first turns a key
 * reference into a file path, writing key text to a temporary file when it comes from the
 * environment or the built-in key, while VerifyBundle and VerifyWithPolicy need no key. All three
 * check the arguments that could be mistaken for flags, then go through Run, which strips registry
 * credentials from the child's environment and calls RunProgram with the configured timeout. Only
 * a started program that exits with 0 in time counts as success; any other outcome becomes
 * SignatureVerificationFailed with the captured output. Two further helpers list key files and
 * check that one can be opened.
 */
#include "pkg/ociplugins/signature_verifier.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "platform/text/format.h"

extern char** environ;

namespace pontrel::pkg::ociplugins {

extern const char kEmbeddedDefaultPublicKeyPEM[];

namespace {

namespace fs = std::filesystem;
using platform::text::Errorf;

// 65536 bytes. RunProgram keeps reading past this limit but drops the surplus.
constexpr size_t kMaxOutput = 64 << 10;

// An unset variable and an empty one both give an empty string, so callers treat them alike.
std::string Getenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v == nullptr ? std::string() : std::string(v);
}

std::string Upper(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters: toupper is undefined for negative values, which a plain
  // char can hold.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// One leading sign is allowed, so "-3" counts as a number, but a sign alone does not.
bool IsDecimalInteger(std::string_view s) {
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// One-character names and names with a dash or dot fail this test, so they skip the variable
// lookup in ResolveKeyReference.
bool IsSimpleName(std::string_view s) {
  return s.size() >= 2 && std::all_of(s.begin(), s.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
         });
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The text must look like PEM; cosign judges the key itself.
Result<std::string> WriteKeyToTempFile(std::string_view pem, std::string_view key_name) {
  if (pem.find("-----BEGIN") == std::string_view::npos || pem.find("-----END") == std::string_view::npos) {
    return Fail(Errorf("invalid PEM content for key %s", key_name));
  }
  std::string dir = fs::temp_directory_path().string();
  std::string tmpl = dir + "/oci-pubkey-" + std::string(key_name) + "-XXXXXX.pub";
  // The 4 is the length of ".pub", which tells mkstemps where the X characters end. It replaces
  // them inside tmpl, so tmpl afterwards holds the real path.
  int fd = ::mkstemps(tmpl.data(), 4);  // mode 0600
  if (fd < 0) {
    return Fail(Errorf("failed to create temp file for key %s: %s", key_name, std::strerror(errno)));
  }
  size_t off = 0;
  // write may take only part of the data, so off advances by what was accepted until the whole key
  // is on disk.
  while (off < pem.size()) {
    ssize_t n = ::write(fd, pem.data() + off, pem.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error is built before the cleanup calls, since close and unlink may overwrite errno.
      Error e(Errorf("failed to write key content: %s", std::strerror(errno)));
      ::close(fd);
      ::unlink(tmpl.c_str());
      return Fail(e);
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    ::unlink(tmpl.c_str());
    return Fail(Errorf("failed to close temp file: %s", std::strerror(errno)));
  }
  // From here the caller owns the file and has to remove it.
  return tmpl;
}

// A value starting with "-" would be read by cosign as an option instead of as a path or
// reference.
Status ValidateCosignArg(std::string_view name, std::string_view value) {
  if (value.empty()) return Fail(Errorf("cosign argument %s is empty", name));
  if (value.starts_with("-")) {
    return Fail(Errorf("invalid cosign argument %s: %q must not start with '-'", name, value));
  }
  return {};
}

}  // namespace

std::string_view EmbeddedDefaultPublicKey() { return kEmbeddedDefaultPublicKeyPEM; }

// Runs the program with exactly the given environment and collects stdout and stderr together. If
// the pipe or the spawn fails, started stays unset. On timeout the whole process group is killed.
// The call blocks until the child has been reaped.
ProgramRun RunProgram(const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& env, std::chrono::milliseconds timeout) {
  ProgramRun run;
  int pipefd[2];
  // Close-on-exec keeps both ends out of programs started by other threads. The dup2 actions below
  // give the child its own copies without that flag.
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return run;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 2);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // The child would otherwise inherit the signals blocked in the calling thread.
  posix_spawnattr_setsigmask(&attr, &none);
  // Group 0 makes the child leader of a new group whose id is its own pid, which lets the timeout
  // path reach its descendants too. The attributes take effect only through the flags set next.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
  // These arrays only borrow pointers from program, args and env, which must stay unchanged until
  // the spawn returns. Both need a closing null pointer.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp looks the program up on the PATH of this process.
  int rc = program.find('/') == std::string::npos
               ? ::posix_spawnp(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data())
               : ::posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(), envp.data());
  // The parent's copy of the write end is closed here as well. While it stayed open, read would
  // never report end of file and each run would last until its deadline.
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(pipefd[1]);
  if (rc != 0) {
    ::close(pipefd[0]);
    return run;
  }
  run.started = true;
  // The steady clock is not affected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The cast drops fractions, so less than one millisecond left already counts as expired, and a
    // zero timeout ends the run at once.
    if (left.count() <= 0) {
      run.timed_out = true;
      break;
    }
    pollfd p{pipefd[0], POLLIN, 0};
    // Waits at most one second per round, which also keeps the value within int. With 2500 ms
    // left, an idle child is polled for about 1000, 1000 and 500 ms.
    int n = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    ssize_t got = ::read(pipefd[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // every writer closed: the program (and its children) are done
    // Reading goes on after the limit so that a talkative child does not block on a full pipe.
    // With 65000 bytes held and 4096 read, 536 are kept.
    if (run.output.size() < kMaxOutput) {
      run.output.append(buf, std::min(static_cast<size_t>(got), kMaxOutput - run.output.size()));
    }
  }
  ::close(pipefd[0]);
  // A negative pid addresses the whole process group, so helpers the program started are killed
  // with it.
  if (run.timed_out) {
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
  // Reaping the child keeps it from staying behind as a zombie; an interrupted wait is repeated.
  int status = 0;
  for (;;) {
    pid_t w = ::waitpid(pid, &status, run.timed_out ? 0 : 0);
    if (w < 0 && errno == EINTR) continue;
    break;
  }
  // A child ended by a signal has no exit code, so exit_status keeps its initial value.
  if (!run.timed_out && WIFEXITED(status)) run.exit_status = WEXITSTATUS(status);
  return run;
}

SignatureVerifier::SignatureVerifier(const OCIConfig& config, std::string cosign_program)
    : config_(config), cosign_(std::move(cosign_program)) {}

// Tries the forms in a fixed order: embedded, number, simple name, env:, file:, path, and last a
// search of the configured default keys. Most forms settle the matter once recognised, but a
// simple name without a usable variable falls through. The KeyFile flag tells the caller whether
// the path is a temporary file to delete.
Result<SignatureVerifier::KeyFile> SignatureVerifier::ResolveKeyReference(std::string_view ref,
                                                                          int depth) const {
  auto temp = [](Result<std::string> path) -> Result<KeyFile> {
    if (!path) return Fail(path.error());
    return KeyFile{*path, true};
  };
  if (ref.starts_with("embedded:")) {
    if (EmbeddedDefaultPublicKey().empty()) {
      return Fail("no embedded default public key was built into this gateway");
    }
    return temp(WriteKeyToTempFile(EmbeddedDefaultPublicKey(), "norq-default"));
  }
  if (IsDecimalInteger(ref)) {
    std::string var = "OCI_PLUGINS_PUBKEY_" + std::string(ref);
    std::string pem = Getenv(var);
    if (pem.empty()) return Fail(Errorf("public key %s not found in environment variable %s", ref, var));
    return temp(WriteKeyToTempFile(pem, "pubkey-" + std::string(ref)));
  }
  if (IsSimpleName(ref)) {
    // For "prod" this reads OCI_PLUGINS_PUBKEY_PROD as key text first, then
    // OCI_PLUGINS_PUBKEY_FILE_PROD as a path. A path that does not exist is passed over without an
    // error.
    if (std::string pem = Getenv("OCI_PLUGINS_PUBKEY_" + Upper(ref)); !pem.empty()) {
      return temp(WriteKeyToTempFile(pem, "pubkey-" + Lower(ref)));
    }
    if (std::string path = Getenv("OCI_PLUGINS_PUBKEY_FILE_" + Upper(ref)); !path.empty() && Exists(path)) {
      return KeyFile{path, false};
    }
  }
  if (ref.starts_with("env:")) {
    std::string var(ref.substr(4));
    std::string pem = Getenv(var);
    if (pem.empty()) return Fail(Errorf("environment variable %s not found or empty", var));
    std::string name = var;
    // 19 is the length of the prefix, so OCI_PLUGINS_PUBKEY_PROD becomes "prod" in the temporary
    // file name.
    if (name.starts_with("OCI_PLUGINS_PUBKEY_")) name = name.substr(19);
    return temp(WriteKeyToTempFile(pem, "pubkey-" + Lower(name)));
  }
  if (ref.starts_with("file:")) {
    std::string path(ref.substr(5));
    if (!Exists(path)) return Fail(Errorf("public key file not found: %s", path));
    return KeyFile{path, false};
  }
  if (ref.find('/') != std::string_view::npos || ref.ends_with(".pub") || ref.ends_with(".pem")) {
    std::string path(ref);
    if (!Exists(path)) return Fail(Errorf("public key file not found: %s", ref));
    return KeyFile{path, false};
  }
  // Matches the name as a substring of the default entries, as given or in upper case: "ops" finds
  // "file:/keys/ops.pub". An entry that fails to resolve is skipped for the next one. Entries can
  // lead back here, so the depth limit ends cycles between them.
  if (!ref.empty() && ref.find('.') == std::string_view::npos && depth < 8) {
    const std::string upper = Upper(ref);
    for (const std::string& entry : config_.default_public_keys) {
      if (entry == ref) continue;
      if (entry.find(ref) == std::string::npos && entry.find(upper) == std::string::npos) continue;
      if (Result<KeyFile> k = ResolveKeyReference(entry, depth + 1)) return k;
    }
  }
  return Fail(Errorf("public key %s not found", ref));
}

// Without a reference only the first default key is used; later ones are not tried if it fails.
Result<SignatureVerifier::KeyFile> SignatureVerifier::PublicKeyPath(std::string_view key_ref) const {
  if (!key_ref.empty()) return ResolveKeyReference(key_ref, 0);
  if (config_.default_public_keys.empty()) {
    return Fail("no public key specified and no default keys configured");
  }
  return ResolveKeyReference(config_.default_public_keys.front(), 0);
}

// The reason_format needs one %s, which receives the program's output.
Status SignatureVerifier::Run(std::string_view reason_format, std::string_view reference,
                              const std::vector<std::string>& args) const {
  std::set<std::string> secret_names;
  for (const auto& [name, auth] : config_.registry_auth) {
    // These fields hold names of variables, not secrets. The variables they name are withheld from
    // the child, along with everything under the registry prefix.
    for (const std::string* var : {&auth.password_env, &auth.token_env, &auth.entitlement_env}) {
      if (!var->empty()) secret_names.insert(*var);
    }
  }
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string name(entry.substr(0, entry.find('=')));
    if (name.starts_with("OCI_PLUGINS_REGISTRY_") || secret_names.contains(name)) continue;
    env.emplace_back(entry);
  }
  ProgramRun run = RunProgram(cosign_, args, env, config_.timeout);
  if (run.started && !run.timed_out && run.exit_status == 0) return {};
  std::string output = run.output;
  if (run.timed_out) {
    output += Errorf("(cosign killed after %v)", std::chrono::duration_cast<std::chrono::nanoseconds>(config_.timeout)).message();
  }
  return Fail(SignatureVerificationFailed(reference, Errorf(reason_format, output).message()));
}

Status SignatureVerifier::Verify(std::string_view reference, std::string_view key_ref) const {
  Result<KeyFile> key = PublicKeyPath(key_ref);
  if (!key) return Fail(Wrap("failed to get public key path", key.error()));
  // Declared before the argument checks so that early returns also delete a temporary key. The
  // return value is computed before the destructor runs, so the file exists for as long as cosign
  // needs it.
  struct Remove {
    const KeyFile& k;
    ~Remove() {
      if (k.temporary) ::unlink(k.path.c_str());
    }
  } remove{*key};
  if (Status s = ValidateCosignArg("public key path", key->path); !s) return s;
  if (Status s = ValidateCosignArg("reference", reference); !s) return s;
  return Run("cosign verify failed: %s", reference, {"verify", "--key", key->path, std::string(reference)});
}

// Issuer and identity are joined to their flags with "=", so a leading "-" in them cannot turn
// into a separate option. The reference stands alone and therefore needs the check.
Status SignatureVerifier::VerifyBundle(std::string_view reference, std::string_view oidc_issuer,
                                       std::string_view identity) const {
  if (Status s = ValidateCosignArg("reference", reference); !s) return s;
  return Run("cosign bundle verify failed: %s", reference,
             {"verify", "--certificate-identity=" + std::string(identity),
              "--certificate-oidc-issuer=" + std::string(oidc_issuer), std::string(reference)});
}

// The policy path is an argument of its own after "--policy", so it gets the same check as the
// reference.
Status SignatureVerifier::VerifyWithPolicy(std::string_view reference, std::string_view policy_path) const {
  if (Status s = ValidateCosignArg("policy path", policy_path); !s) return s;
  if (Status s = ValidateCosignArg("reference", reference); !s) return s;
  return Run("cosign policy verify failed: %s", reference,
             {"verify", "--policy", std::string(policy_path), std::string(reference)});
}

// Looks at one level only and selects by file name, without opening anything. A directory with no
// matching file gives an empty list, not an error.
Result<std::vector<std::string>> SignatureVerifier::LoadPublicKeysFromDirectory(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Fail(Errorf("failed to read directory %s: %s", dir, ec.message()));
  std::vector<std::string> names;
  for (const fs::directory_entry& e : it) {
    std::error_code dec;
    if (e.is_directory(dec)) continue;
    std::string name = e.path().filename().string();
    if (name == "cosign.pub" || name == "key.pub" || name.ends_with(".pub") || name.ends_with(".pem") ||
        name.ends_with(".key")) {
      names.push_back(name);
    }
  }
  // Directory iteration has no defined order, so sorting makes the result repeatable.
  std::sort(names.begin(), names.end());
  for (std::string& n : names) n = dir + "/" + n;
  return names;
}

// Passes when the path can be examined and opened for reading; the content is not parsed.
Status SignatureVerifier::ValidatePublicKey(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return Fail(Errorf("public key file not accessible: %s", std::strerror(errno)));
  }
  std::ifstream in(path);
  if (!in) return Fail(Errorf("failed to read public key file: %s", std::strerror(errno)));
  return {};
}

}  // namespace pontrel::pkg::ociplugins
