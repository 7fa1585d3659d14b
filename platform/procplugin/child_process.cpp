/*
 * Starts a program from an open descriptor through fork and fexecve, hands its output and error
 * pipes to the parent, and makes sure the process is reaped. Start() prepares the child's data
 * before fork and learns through a close-on-exec pipe whether the exec worked. The resulting
 * object owns the pid and both read ends. Exited(), WaitOrKill() and the destructor all rely on
 * the stored wait status, which is set once the child is reaped and stops further waits on that
 * pid.
 */
#include "platform/procplugin/child_process.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/text/format.h"

extern char** environ;

namespace pontrel::platform::procplugin {
namespace {

using text::Errorf;

// Resetting to -1 makes a second call harmless, so a descriptor number that the kernel has since
// reused is not closed by mistake.
void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

Result<ChildProcess> ChildProcess::Start(int executable_fd, const std::string& name,
                                         const std::vector<std::string>& extra_env) {
  // Everything the child needs is built before fork: between fork and exec
  // only async-signal-safe calls are allowed in a threaded process.
  std::vector<std::string> env_storage;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    for (const std::string& extra : extra_env) {
      // The '=' is part of the comparison: for the extra entry "PORT=1", eq is 4 and five
      // characters are compared, so an inherited "PORT=9" is dropped while "PORTS=9" stays.
      size_t eq = extra.find('=');
      if (entry.substr(0, eq + 1) == std::string_view(extra).substr(0, eq + 1)) replaced = true;
    }
    if (!replaced) env_storage.emplace_back(entry);
  }
  for (const std::string& extra : extra_env) env_storage.push_back(extra);
  std::vector<char*> envp;
  // Pointers are taken only once env_storage is complete, because a later push_back could move the
  // strings and leave envp dangling.
  for (std::string& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string argv0 = name;
  char* argv[] = {argv0.data(), nullptr};

  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(executable_fd);
    return Fail(Errorf("failed to start plugin process: %s", std::strerror(e)));
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    ::close(executable_fd);
    return Fail(Errorf("failed to start plugin process: %s", std::strerror(e)));
  }
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // The child reports a failed exec through this pipe; a successful exec
  // closes it (close-on-exec) and the parent reads end of file.
  int report[2];
  // Without this pipe the start still goes ahead; a failed exec then shows only as exit status
  // 127.
  if (::pipe2(report, O_CLOEXEC) != 0) report[0] = report[1] = -1;

  pid_t pid = ::fork();
  if (pid == 0) {
    // A descriptor made by dup2 does not inherit close-on-exec, so the three standard streams
    // survive the exec while the originals close.
    if (devnull >= 0) ::dup2(devnull, 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // Descriptors the gateway opened without close-on-exec (sockets of
    // other connections, files) must not leak into the plugin. The
    // executable and the report pipe are close-on-exec already.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      // Used when close_range fails. Descriptors are marked rather than closed, since
      // executable_fd and report[1] are needed until the exec.
      for (int fd = 3; fd < 65536; ++fd) {
        int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
      }
    }
    ::fexecve(executable_fd, argv, envp.data());
    // A script's interpreter opens the script as /dev/fd/N, which a
    // close-on-exec descriptor no longer is: the kernel answers ENOENT.
    // Only then does the plugin keep the descriptor of its own file.
    if (errno == ENOENT && ::fcntl(executable_fd, F_SETFD, 0) == 0) {
      ::fexecve(executable_fd, argv, envp.data());
    }
    // Saved first, because write() may change errno.
    int e = errno;
    if (report[1] >= 0) {
      ssize_t ignored = ::write(report[1], &e, sizeof e);
      (void)ignored;
    }
    ::_exit(127);
  }
  // Saved before the closes below can overwrite it. The parent must drop its write ends, or its
  // reads would never reach end of file.
  int fork_errno = errno;
  ::close(out[1]);
  ::close(err[1]);
  if (devnull >= 0) ::close(devnull);
  ::close(executable_fd);
  if (report[1] >= 0) ::close(report[1]);
  if (pid < 0) {
    ::close(out[0]);
    ::close(err[0]);
    if (report[0] >= 0) ::close(report[0]);
    return Fail(Errorf("failed to start plugin process: %s", std::strerror(fork_errno)));
  }
  ChildProcess child;
  child.pid_ = pid;
  child.stdout_fd_ = out[0];
  child.stderr_fd_ = err[0];
  if (report[0] >= 0) {
    int exec_errno = 0;
    ssize_t n;
    do {
      n = ::read(report[0], &exec_errno, sizeof exec_errno);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);
    // A whole int means exec failed, and the zero bound reaps the child at once. End of file gives
    // n == 0 and means the exec succeeded.
    if (n == static_cast<ssize_t>(sizeof exec_errno)) {
      child.WaitOrKill(std::chrono::milliseconds(0));
      return Fail(Errorf("failed to start plugin process: %s", std::strerror(exec_errno)));
    }
  }
  return child;
}

// The source is left with pid -1, so its destructor neither kills the child nor closes the pipes.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)),
      stderr_fd_(std::exchange(other.stderr_fd_, -1)),
      status_(other.status_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // The child held so far is killed and reaped before its pid is overwritten, since nothing else
    // could reap it afterwards.
    if (pid_ > 0 && !status_) WaitOrKill(std::chrono::milliseconds(0));
    CloseFds();
    pid_ = std::exchange(other.pid_, -1);
    stdout_fd_ = std::exchange(other.stdout_fd_, -1);
    stderr_fd_ = std::exchange(other.stderr_fd_, -1);
    status_ = other.status_;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0 && !status_) WaitOrKill(std::chrono::milliseconds(0));
  CloseFds();
}

void ChildProcess::CloseFds() {
  CloseFd(stdout_fd_);
  CloseFd(stderr_fd_);
}

bool ChildProcess::Exited() {
  if (status_) return true;
  if (pid_ <= 0) return true;
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child runs.
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    status_ = status;
    return true;
  }
  return false;
}

int ChildProcess::WaitOrKill(std::chrono::milliseconds bound) {
  if (status_ || pid_ <= 0) return status_.value_or(0);
  auto deadline = std::chrono::steady_clock::now() + bound;
  // Exited() is tested before the clock, so a child that has already finished keeps its real
  // status even with a bound of 0.
  while (!Exited() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, 0);
    } while (r < 0 && errno == EINTR);
    status_ = status;
  }
  return *status_;
}

std::string DescribeWaitStatus(int status) {
  // On Linux a raw status of 256 yields "exit status 1", and a raw 9 yields "killed by signal 9".
  if (WIFEXITED(status)) return text::Sprintf("exit status %d", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return text::Sprintf("killed by signal %d", WTERMSIG(status));
  return text::Sprintf("wait status %d", status);
}

}  // namespace pontrel::platform::procplugin
