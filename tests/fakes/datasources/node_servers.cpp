/*
 * Runs real Node-based servers as child processes for the datasource tests. Each factory passes a
 * new object, with pointers to its process id, port and directory, to a shared start routine,
 * which installs the packages if needed, picks a port, spawns the server and polls until it
 * accepts a connection. Because these values go straight into the object, a start that fails
 * halfway drops the object and its destructor cleans up what exists by then. The caller then gets
 * a null pointer and the reason in `why`.
 */
#include "tests/fakes/datasources/node_servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace pontrel::tests::fakes {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, which is how a missing stamp shows up in
// InstallPackages.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string FindInPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return {};
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    const fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

// The parent gets the child's pid, or -1 if fork fails; the child never returns from here. execv
// does no PATH search, so argv[0] must be a path. Status 127 follows the shell's convention for a
// command that could not be run.
pid_t Spawn(const std::vector<std::string>& argv, const fs::path& dir, const fs::path& log) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (::chdir(dir.c_str()) != 0) ::_exit(127);
  const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) ::_exit(127);
  ::dup2(fd, 1);
  ::dup2(fd, 2);
  // Its own process group, so that stopping it reaches what it starts.
  ::setpgid(0, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  ::execv(args[0], args.data());
  ::_exit(127);
}

int Run(const std::vector<std::string>& argv, const fs::path& dir, const fs::path& log) {
  const pid_t pid = Spawn(argv, dir, log);
  if (pid < 0) return -1;
  int raw = 0;
  if (::waitpid(pid, &raw, 0) < 0) return -1;
  // Death by a signal is reported the way shells do: SIGKILL, number 9, gives 137.
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

// The packages, installed once per lock file into the build tree; several
// test processes may ask at once, so the install holds a file lock.
std::string InstallPackages(std::string* why) {
  const fs::path source = DATASOURCES_NODE_DIR;
  const fs::path work = DATASOURCES_WORK_DIR;
  const std::string npm = FindInPath("npm");
  if (npm.empty() || FindInPath("node").empty()) {
    *why = "node or npm is not installed";
    return {};
  }
  std::error_code ec;
  fs::create_directories(work, ec);
  const fs::path lock_path = work / ".install.lock";
  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT, 0644);
  if (lock_fd < 0 || ::flock(lock_fd, LOCK_EX) != 0) {
    *why = "cannot lock " + lock_path.string();
    if (lock_fd >= 0) ::close(lock_fd);
    return {};
  }
  const std::string lock_file = ReadFile(source / "package-lock.json");
  const fs::path stamp = work / ".installed-lock";
  bool ok = true;
  // The stamp holds the whole lock file of the last successful install. A process that waited for
  // the lock finds it equal and skips the install.
  if (ReadFile(stamp) != lock_file) {
    fs::copy_file(source / "package.json", work / "package.json",
                  fs::copy_options::overwrite_existing, ec);
    fs::copy_file(source / "package-lock.json", work / "package-lock.json",
                  fs::copy_options::overwrite_existing, ec);
    // No install scripts: the packages ship their servers and native
    // bindings as files.
    ok = !ec && Run({npm, "ci", "--no-audit", "--no-fund", "--ignore-scripts", "--prefer-offline",
                     "--cache", (work / ".npm-cache").string()},
                    work, work / "npm-install.log") == 0;
    if (ok) {
      // Written only after success, so a failed install is tried again by the next caller.
      std::ofstream(stamp, std::ios::binary | std::ios::trunc) << lock_file;
    } else {
      *why = "npm ci failed: " + ReadFile(work / "npm-install.log");
    }
  }
  ::flock(lock_fd, LOCK_UN);
  ::close(lock_fd);
  return ok ? work.string() : std::string();
}

// Binds to port 0 so the kernel picks one, reads the number back and closes the socket so that the
// server can bind it; returns 0 if that failed.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

bool Accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

NodeServer::~NodeServer() {
  if (pid_ > 0) {
    ::kill(-pid_, SIGTERM);
    // Up to 50 waits of 100 ms, about 5 seconds, before SIGKILL. Both signals go to -pid_, the
    // process group made in Spawn.
    for (int i = 0; i < 50; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (pid_ > 0) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  if (!dir_.empty()) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
}

std::string NodeServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }
std::string NodeServer::dsn() const {
  return "host=127.0.0.1 port=" + std::to_string(port_) +
         " user=postgres dbname=postgres sslmode=disable";
}

namespace {

std::unique_ptr<NodeServer> Start(std::unique_ptr<NodeServer> server, const std::string& name,
                                  std::vector<std::string> args, std::string* why, pid_t* pid,
                                  int* port, std::string* dir) {
  const std::string work = InstallPackages(why);
  if (work.empty()) return nullptr;
  char tmpl[] = "/tmp/pontrel-vs-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) {
    *why = "cannot make a temporary directory";
    return nullptr;
  }
  *dir = tmpl;
  *port = FreePort();
  std::vector<std::string> argv{FindInPath("node"), (fs::path(work) / "node_modules/.bin" / name).string()};
  // Placeholders are replaced only when they are the whole argument: with port 40123, {port}
  // becomes 40123, and {dir} becomes a data directory beside server.log.
  for (std::string& a : args) {
    if (a == "{dir}") a = *dir + "/data";
    if (a == "{port}") a = std::to_string(*port);
    argv.push_back(std::move(a));
  }
  const fs::path log = fs::path(*dir) / "server.log";
  *pid = Spawn(argv, work, log);
  if (*pid < 0) {
    *why = "cannot start " + name;
    return nullptr;
  }
  // 600 tries 100 ms apart give the server about a minute.
  for (int i = 0; i < 600; ++i) {
    if (Accepts(*port)) return server;
    // Notices an early exit without waiting out the full time. waitpid has reaped the child, so
    // the pid is reset to keep the destructor from signalling a number that may be in use again.
    if (::waitpid(*pid, nullptr, WNOHANG) == *pid) {
      *pid = -1;
      *why = name + " ended: " + ReadFile(log);
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  *why = name + " did not come up: " + ReadFile(log);
  // The child is still running here; destroying `server` stops it and removes the directory, whose
  // log has already been copied to `why`.
  return nullptr;
}

}  // namespace

std::unique_ptr<NodeServer> NodeServer::StartChroma(std::string* why) {
  std::unique_ptr<NodeServer> s(new NodeServer());
  // Taken before the move, since argument evaluation order is unspecified and s might already be
  // empty. The object itself does not move, so the field pointers stay valid.
  NodeServer* raw = s.get();
  return Start(std::move(s), "chroma",
               {"run", "--path", "{dir}", "--host", "127.0.0.1", "--port", "{port}"}, why,
               &raw->pid_, &raw->port_, &raw->dir_);
}

std::unique_ptr<NodeServer> NodeServer::StartPglite(std::string* why) {
  std::unique_ptr<NodeServer> s(new NodeServer());
  NodeServer* raw = s.get();
  return Start(std::move(s), "pglite-server",
               {"-e", "@electric-sql/pglite-pgvector:vector", "-h", "127.0.0.1", "-p", "{port}"},
               why, &raw->pid_, &raw->port_, &raw->dir_);
}

}  // namespace pontrel::tests::fakes
