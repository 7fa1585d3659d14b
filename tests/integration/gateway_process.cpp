/*
 * Runs the gateway binary as a child process and talks to it over HTTP with libcurl. The
 * constructor prepares a directory and a port, has the binary create an admin token, and then lets
 * Serve fork the server and poll /health until it answers. Failures end up in error_ instead of
 * being thrown, so a test has to look at error() before its first request. Directory, port and
 * token outlive a Stop and Restart, which is why data, log and credentials carry over. pid_ is -1
 * whenever there is no child to signal or wait for.
 */
#include "tests/integration/gateway_process.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/json/parse.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

namespace pontrel::tests::integration {
namespace {

// Written as a whole environment entry because it is used in two places: the token command and the
// server's environment. Both must run with the same key. It stands unquoted in the shell command,
// so the value must not contain characters special to a shell.
constexpr char kKey[] = "ENCRYPTION_KEY=0123456789abcdef0123456789abcdef";

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0 from the zero initialisation, which makes the kernel choose a free one at
  // bind. getsockname then reads the choice back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// libcurl may deliver one body in several pieces, so each is appended. Returning anything but the
// full byte count would make libcurl abort the transfer.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Also covers answers that were not JSON, whose json is null and so not an object.
std::string Member(const boost::json::value& v, std::string_view key) {
  if (!v.is_object()) return {};
  const boost::json::value* m = v.get_object().if_contains(key);
  if (m == nullptr || !m->is_string()) return {};
  return std::string(m->get_string());
}

}  // namespace

std::string Answer::Error() const { return Member(json, "error"); }
std::string Answer::Message() const { return Member(json, "message"); }
const boost::json::value& Answer::Data() const {
  // Static, so that the returned reference stays valid when there is no data member. Otherwise the
  // reference points into this Answer and lives only as long as it does.
  static const boost::json::value kNull;
  if (!json.is_object()) return kNull;
  const boost::json::value* data = json.get_object().if_contains("data");
  return data == nullptr ? kNull : *data;
}

namespace {

// Each gateway of a test process gets a directory of its own: a suite's
// shared gateway runs in its directory while a test starts another, and a
// second gateway at the same path would remove the first one's working
// directory, files and all, from under it.
std::string GatewayDirName(const std::string& name) {
  // The pid separates test processes running side by side and the counter separates gateways
  // within one. In process 4242 the third gateway, named "edge", gets pontrel_it_4242_3_edge.
  static std::atomic<int> made{0};
  return "pontrel_it_" + std::to_string(::getpid()) + "_" + std::to_string(++made) +
         (name.empty() ? "" : "_" + name);
}

}  // namespace

GatewayProcess::GatewayProcess(std::vector<std::string> extra_env, std::string name)
    : dir_(std::filesystem::temp_directory_path() / GatewayDirName(name)),
      extra_env_(std::move(extra_env)) {
  // Pids are reused, so an earlier run may have left a directory of the same name behind.
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directories(dir_);
  port_ = FreePort();
  // The default cache directory lies outside the test's own.
  const std::string oci_var = "OCI_PLUGINS_CACHE_DIR=" + (dir_ / "oci-cache").string();

  // The admin token, made by the binary's own one-shot command.
  const std::string command = "cd '" + dir_.string() + "' && env -i " + kKey + " TZ=UTC '" + oci_var + "' '" +
                              PONTREL_BINARY + "' -create-admin-token -admin-name it 2>&1";
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 4096> buf;
    size_t n;
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) output.append(buf.data(), n);
    ::pclose(pipe);
  }
  const size_t at = output.find("Token: ");
  if (at == std::string::npos) {
    error_ = "no admin token: " + output;
    return;
  }
  // "Token: " is 7 characters long and the 64 after it are the token.
  admin_token_ = output.substr(at + 7, 64);

  Serve();
}

bool GatewayProcess::Serve() {
  const std::string port_var = "PORT=" + std::to_string(port_);
  const std::string oci_var = "OCI_PLUGINS_CACHE_DIR=" + (dir_ / "oci-cache").string();
  pid_ = ::fork();
  if (pid_ < 0) {
    error_ = "fork failed";
    return false;
  }
  // The child leaves through _exit, so the exit handlers and unflushed buffers copied from the
  // test process are not run a second time.
  if (pid_ == 0) {
    const std::string log = (dir_ / "serve.log").string();
    if (::chdir(dir_.c_str()) != 0) ::_exit(127);
    // Opened for appending, so after a Restart the log still holds the output of the earlier run.
    std::FILE* out = std::fopen(log.c_str(), "a");
    ::dup2(::fileno(out), 1);
    ::dup2(::fileno(out), 2);
    std::vector<const char*> env = {kKey, "HOST=127.0.0.1", port_var.c_str(), "TZ=UTC",
                                    oci_var.c_str()};
    for (const std::string& setting : extra_env_) env.push_back(setting.c_str());
    // execle reads the environment up to a null pointer. The strings it points to are locals and
    // members that stay alive until the exec.
    env.push_back(nullptr);
    ::execle(PONTREL_BINARY, PONTREL_BINARY, static_cast<char*>(nullptr), env.data());
    ::_exit(127);
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Until the server listens, Call reports status 0, which counts as not yet healthy.
  while (Call("GET", "/health", {}, {}).status != 200) {
    int raw = 0;
    // With WNOHANG this gives 0 while the child runs and its pid once it has ended. That call also
    // reaps it, so pid_ must be reset or a later Stop would signal a pid that is no longer ours.
    if (::waitpid(pid_, &raw, WNOHANG) == pid_) {
      pid_ = -1;
      error_ = "gateway exited: " + log();
      return false;
    }
    if (std::chrono::steady_clock::now() > until) {
      // The child is still running here and pid_ stays set, so that Stop or the destructor can end
      // it.
      error_ = "gateway did not become healthy: " + log();
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void GatewayProcess::Stop(int signal) {
  // kill treats 0 and -1 as whole groups of processes, so they must never reach it.
  if (pid_ <= 0) return;
  ::kill(pid_, signal);
  // Waits without a limit, so the signal has to be one that ends the process.
  int raw = 0;
  ::waitpid(pid_, &raw, 0);
  pid_ = -1;
}

bool GatewayProcess::Restart() {
  Stop(SIGTERM);
  // Clears the reason of an earlier failure, so that error() speaks of this start only.
  error_.clear();
  return Serve();
}

GatewayProcess::~GatewayProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int raw = 0;
    ::waitpid(pid_, &raw, 0);
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

std::string GatewayProcess::dsn() const {
  return "file:" + (dir_ / "data" / "pontrel.db").string() + "?mode=rwc";
}

// Reads the file afresh on each call, and gives an empty string when it does not exist.
std::string GatewayProcess::log() const {
  std::ifstream in(dir_ / "serve.log");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Answer GatewayProcess::Call(const std::string& method, const std::string& path,
                            const std::string& body, const std::string& token) const {
  Answer a;
  CURL* curl = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(port_) + path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  // POST and PUT send a body even when it is empty. Other methods do so only when given one.
  if (!body.empty() || method == "POST" || method == "PUT") {
    // libcurl keeps the pointer and does not copy the body, which therefore has to live until the
    // transfer is done. The explicit size lets it contain zero bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  const std::string auth = "Authorization: Bearer " + token;
  if (!token.empty()) headers = curl_slist_append(headers, auth.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &a.body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  // On a failed transfer status keeps its initial 0.
  if (curl_easy_perform(curl) == CURLE_OK)
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &a.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  boost::system::error_code ec;
  // The error_code form does not throw, so an empty or non-JSON body ends as a null json.
  a.json = boost::json::parse(a.body, ec);
  if (ec) a.json = nullptr;
  return a;
}

}  // namespace pontrel::tests::integration
