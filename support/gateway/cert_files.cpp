/*
 * Checks the path as text, then walks it from the configured directory one component at a time.
 * Each name is opened relative to a directory already held open, so swapping a parent directory
 * during the walk cannot redirect it.
 */
#include "support/gateway/cert_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace pontrel::support::gateway {
namespace {

// Owns one descriptor and closes it when destroyed; a negative value means there is none.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = other.fd_;
      // Without this the source's destructor would close the descriptor that was just taken over.
      other.fd_ = -1;
    }
    return *this;
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

Error OpenError(std::string_view path, int err) {
  return Error("open " + std::string(path) + ": " + std::strerror(err),
               err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kOther);
}

}  // namespace

Result<std::string> ReadFileBeneath(std::string_view dir, std::string_view path) {
  if (dir.empty()) return Fail("open " + std::string(path) + ": no certificate directory configured");
  if (path.empty()) return Fail(OpenError(path, ENOENT));
  if (path.front() == '/') {
    return Fail("open " + std::string(path) + ": path must be relative to the certificate directory",
                ErrorKind::kInvalidArgument);
  }
  std::vector<std::string_view> parts;
  // The bound is inclusive so that the part after a trailing slash is visited too; "a//b/" yields
  // a and b, as empty parts are dropped.
  for (size_t start = 0; start <= path.size();) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(start, slash - start);
    // O_NOFOLLOW does not stop "..", so it has to be refused here.
    if (part == "..") {
      return Fail("open " + std::string(path) + ": path leaves the certificate directory",
                  ErrorKind::kInvalidArgument);
    }
    if (!part.empty() && part != ".") parts.push_back(part);
    start = slash + 1;
  }
  // A path such as "." names the directory itself.
  if (parts.empty()) return Fail(OpenError(path, EISDIR));

  // The configured directory may itself be a symbolic link; only what lies below it may not.
  Fd current(::open(std::string(dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (current.get() < 0) return Fail(OpenError(dir, errno));
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    Fd next(::openat(current.get(), std::string(parts[i]).c_str(),
                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return Fail(OpenError(path, errno));
    current = std::move(next);
  }
  // O_NONBLOCK keeps the open from waiting on a FIFO that has no writer; the type check below then
  // refuses it.
  Fd file(::openat(current.get(), std::string(parts.back()).c_str(),
                   O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (file.get() < 0) return Fail(OpenError(path, errno));
  struct stat st {};
  // Asking the open descriptor, not the path, makes sure that the file checked is the file read.
  if (::fstat(file.get(), &st) != 0) return Fail(OpenError(path, errno));
  if (!S_ISREG(st.st_mode)) return Fail("read " + std::string(path) + ": not a regular file");

  std::string content;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("read " + std::string(path) + ": " + std::strerror(errno));
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  return content;
}

}  // namespace pontrel::support::gateway
