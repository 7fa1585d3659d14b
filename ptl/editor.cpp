/*
 * Lets the user edit a filter script in an external editor and returns the result. EditText writes
 * the initial text to a new temporary file, runs the editor, waits for it, reads the file back and
 * strips the outer white space. KeepText instead writes text to a file that stays and returns its
 * path. System call failures become Error values through Errno, and EditText adds which step
 * failed.
 */
#include "ptl/editor.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

namespace pontrel::ptl {
namespace {

// The error number is a parameter because a later call such as close may change errno, and because
// posix_spawnp returns its error instead of setting errno.
Error Errno(std::string_view what, int err) {
  return Error{std::string(what) + ": " + std::strerror(err)};
}

// Writes all of `text` to `fd`.
Result<void> WriteAll(int fd, std::string_view text) {
  // write may take only part of the text, so the rest is tried again until none is left; an
  // interrupted call is repeated.
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Errno("write", errno));
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// A new file from the pattern "<dir>/<prefix>XXXXXX.tengo", mode 0600.
Result<std::pair<int, std::string>> NewFile(const std::string& dir, const std::string& prefix) {
  std::string path = (dir.empty() ? std::string("/tmp") : dir) + "/" + prefix + "XXXXXX.tengo";
  // mkstemps replaces the six X's in place, so it needs a writable, null-terminated copy. Its
  // second argument is the length of ".tengo" and must change with that suffix.
  std::vector<char> buffer(path.begin(), path.end());
  buffer.push_back('\0');
  const int fd = ::mkstemps(buffer.data(), 6);
  if (fd < 0) return std::unexpected(Errno("open " + path, errno));
  return std::pair{fd, std::string(buffer.data())};
}

// Removes the file when it goes out of scope.
struct RemoveOnExit {
  std::string path;
  ~RemoveOnExit() { ::unlink(path.c_str()); }
};

// Succeeds only when the editor exits with status 0. The whole editor string is the program name,
// looked up in PATH; it is not split into arguments.
Result<void> RunEditor(const std::string& editor, const std::string& path) {
  std::vector<char*> argv = {const_cast<char*>(editor.c_str()), const_cast<char*>(path.c_str()),
                             nullptr};
  pid_t pid = -1;
  // posix_spawnp reports a program that cannot be started as its result.
  const int spawned = ::posix_spawnp(&pid, editor.c_str(), nullptr, nullptr, argv.data(), environ);
  if (spawned != 0) return std::unexpected(Errno("exec: \"" + editor + "\"", spawned));
  int status = 0;
  // A signal can interrupt the wait while the editor is still running, so the wait is repeated.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(Errno("wait", errno));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) return Fail("exit status " + std::to_string(WEXITSTATUS(status)));
  if (WIFSIGNALED(status)) return Fail(std::string("signal: ") + ::strsignal(WTERMSIG(status)));
  return Fail("editor ended abnormally");
}

// Opens the file by path instead of reusing the descriptor from NewFile, since many editors save
// by replacing the file, and an old descriptor would still show the old text.
Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(Errno("open " + path, errno));
  std::string text;
  char buffer[8192];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(Errno("read " + path, err));
    }
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// Text made only of white space becomes an empty string.
std::string Strip(std::string_view s) {
  const char* kBlank = " \t\n\r\v\f";
  const size_t first = s.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  const size_t last = s.find_last_not_of(kBlank);
  return std::string(s.substr(first, last - first + 1));
}

}  // namespace

const char kFilterTemplate[] =
    "// Pontrel filter script\n"
    "// The gateway sets 'input', a map: raw_input (the request body as a string),\n"
    "// messages (a list of maps with role and content), vendor_name, model_name, is_chat.\n"
    "// Set 'output' to a map: block (true refuses the request), message (why it was\n"
    "// refused) and payload (a new request body, or \"\" to keep the request as it is).\n"
    "text := import(\"text\")\n"
    "\n"
    "output := {block: false, payload: \"\", message: \"\"}\n"
    "if text.re_match(`[a-zA-Z0-9._%+-]+@[a-zA-Z0-9.-]+\\.[a-zA-Z]{2,}`, input.raw_input) {\n"
    "    output = {block: true, payload: \"\", message: \"Filter: Email detected, blocking "
    "request\"}\n"
    "}\n";

Result<std::string> EditText(const EditRequest& request) {
  auto file = NewFile(request.temp_dir, "filter-");
  if (!file) return std::unexpected(Wrap("failed to create temp file", file.error()));
  // Declared right after the file is created, so every return below removes it, whether the edit
  // worked or not.
  const RemoveOnExit remove{file->second};
  // The result is checked only after the close, so the descriptor is released on failure too, and
  // the editor starts with the text already written.
  auto written = WriteAll(file->first, request.initial);
  ::close(file->first);
  if (!written)
    return std::unexpected(Wrap(
        request.initial_is_template ? "failed to write template" : "failed to write initial content",
        written.error()));
  if (auto ran = RunEditor(request.editor, file->second); !ran)
    return std::unexpected(Wrap("editor failed", ran.error()));
  auto text = ReadFile(file->second);
  if (!text) return std::unexpected(Wrap("failed to read edited content", text.error()));
  return Strip(*text);
}

// On success the file belongs to the caller, and nothing here removes it. The text is kept as
// given, without stripping.
Result<std::string> KeepText(const std::string& dir, std::string_view text) {
  auto file = NewFile(dir, "filter-kept-");
  if (!file) return std::unexpected(file.error());
  auto written = WriteAll(file->first, text);
  ::close(file->first);
  // A partly written file is removed, so a returned path means that all the text was written.
  if (!written) {
    ::unlink(file->second.c_str());
    return std::unexpected(written.error());
  }
  return file->second;
}

}  // namespace pontrel::ptl
