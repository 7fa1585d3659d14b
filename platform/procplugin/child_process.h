#pragma once
// ChildProcess: one started plugin executable, with pipes on its standard
// output and error, that is always reaped.
//
// The executable is given as an open file descriptor and started with
// fexecve, so what runs is the file that was opened (and checked), never a
// file that replaced it at the same path later. The child gets no
// arguments besides its name, the parent's environment plus `extra_env`,
// /dev/null as standard input and no other inherited descriptor.
//
// Not thread-safe except where noted; the owner serialises calls.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.h"

namespace pontrel::platform::procplugin {

class ChildProcess {
 public:
  // Takes ownership of `executable_fd` (closed in every case).
  // "failed to start plugin process: <errno text>" when fork or exec fails.
  static Result<ChildProcess> Start(int executable_fd, const std::string& name,
                                    const std::vector<std::string>& extra_env);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Kills and reaps a child that is still running.
  ~ChildProcess();

  int pid() const { return pid_; }
  // Read ends of the child's standard output and error; owned by this
  // object, closed with it.
  int stdout_fd() const { return stdout_fd_; }
  int stderr_fd() const { return stderr_fd_; }

  // Reaps the child if it has exited; true when it has (thread-safe
  // against nothing else; call from the owner).
  bool Exited();
  // Waits up to `bound` for the child to exit by itself, then sends SIGKILL
  // and reaps it. Returns the wait status.
  int WaitOrKill(std::chrono::milliseconds bound);
  // The wait status of a reaped child.
  std::optional<int> wait_status() const { return status_; }

 private:
  ChildProcess() = default;
  void CloseFds();

  int pid_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::optional<int> status_;
};

// "exit status 3", "killed by signal 9".
std::string DescribeWaitStatus(int status);

}  // namespace pontrel::platform::procplugin
