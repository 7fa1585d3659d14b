// Runs the built pontrel binary with a clean environment and checks what an
// operator sees: the output and the exit status.

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <array>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

// status keeps -1 when no normal exit was seen, a value outside the 0 to 255 that a process can
// return, so it can't pass for a wanted status. output holds stdout and stderr merged.
struct RunResult {
  int status;
  std::string output;
};

// `vars` are shell assignments placed after `env -i`; the command runs in
// `dir`, where no stray .env lies.
RunResult RunPontrel(const std::filesystem::path& dir, const std::string& vars, const std::string& args) {
  // The default OCI plugin cache lies outside the test's directory.
  const std::string command = "cd '" + dir.string() + "' && env -i OCI_PLUGINS_CACHE_DIR='" +
                              (dir / "oci-cache").string() + "' " + vars + " '" PONTREL_BINARY
                              "' " + args + " 2>&1";
  RunResult run{-1, {}};
  // popen hands the line to the shell, which splits vars and args into words; a value with spaces
  // would need its own quotes. If the cd fails, && keeps the binary from starting and the shell's
  // status comes back.
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  // The pipe is read to its end before pclose waits. Waiting first could block for ever once the
  // child had filled the pipe.
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) run.output.append(buf.data(), n);
  const int raw = ::pclose(pipe);
  // pclose returns a wait status, not an exit code; WEXITSTATUS has meaning only after WIFEXITED.
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return run;
}

// googletest builds a new fixture for each test, so a test starts in an empty directory and can
// rely on relative paths such as data/pontrel.db being its own. The process id in the name keeps
// test programs that run at the same time apart.
class PontrelMain : public ::testing::Test {
 protected:
  PontrelMain()
      : dir_(std::filesystem::temp_directory_path() / ("pontrel_main_" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(dir_);
  }
  // The forked children below leave through execle or _exit, so they never run this and cannot
  // delete the directory under the parent.
  ~PontrelMain() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

// Written as NAME=value so that the same text serves as a shell assignment, a line of an env file
// and an entry for execle. The value is 16 characters twice, 32 in all, the length that the first
// case below sees demanded.
constexpr char kKey[] = "ENCRYPTION_KEY=0123456789abcdef0123456789abcdef";

// Runs a table of command lines that end by themselves. The cases share dir_, so files left by one
// run are there for the next.
TEST_F(PontrelMain, StartUpOutcomes) {
  struct Case {
    std::string name, vars, args;
    int want_status;
    std::vector<std::string> want;  // pieces of the output, in order
  };
  const std::string sign = "\u26A0\uFE0F  ";
  // The wanted pieces stop where text from the system or a parser begins, so its wording is not
  // pinned. PORT=3000000000 is above 2147483647, the largest signed 32-bit number, though it would
  // fit an unsigned one.
  const Case cases[] = {
      {"nothing configured", "", "-env /nonexistent", 1,
       {"Starting Norq AI Pontrel\n", "\n\n",
        "Warning: Could not load /nonexistent: open /nonexistent: ",
        "Warning: Using default JWT secret. Change this in production!\n",
        "Warning: Using default encryption key. Change this in production!\n",
        "FTL Failed to load configuration error=\"invalid configuration: encryption key must be "
        "exactly 32 characters\""}},
      {"edge without control endpoint", std::string(kKey) + " GATEWAY_MODE=edge", "", 1,
       {"error=\"invalid configuration: hub-spoke configuration error: control endpoint is "
        "required for edge mode\""}},
      {"port outside 32 bits", std::string(kKey) + " PORT=3000000000", "", 1,
       {"Failed to load configuration error=\"failed to parse environment variables: "}},
      {"control warns about plain gRPC", std::string(kKey) + " GATEWAY_MODE=control", "-create-admin-token", 0,
       {sign + "SECURITY WARNING: gRPC TLS is DISABLED on control instance!\n",
        "INF Starting Pontrel", "gateway_mode=control", "\u2705 Admin token created successfully!"}},
      {"admin token", kKey, "-create-admin-token -admin-name ops -admin-expires 0", 0,
       {"INF Starting Pontrel", "\u2705 Admin token created successfully!\nToken: ",
        "\nName: ops\nExpires: 0\n\nSave this token - it won't be shown again!\n"
        "Use it with the CLI: export PTL_TOKEN=\""}},
      {"admin token with a bad lifetime", kKey, "-create-admin-token -admin-expires abc", 1,
       {"FTL Failed to create admin token error=\"invalid expiration format 'abc' (use format like "
        "'24h', '720h'): "}},
      {"version needs no configuration", "", "-version", 0,
       {"Starting Norq AI Pontrel\n", "Pontrel v", "\nBuild Hash: ", "\nBuild Time: "}},
      {"database cannot be opened", std::string(kKey) + " DATABASE_DSN=/proc/nonexistent/x.db", "", 1,
       {"FTL Failed to connect to database error=\"failed to ping database: "}},
      {"unknown flag", "", "-bogus", 2, {"flag provided but not defined: -bogus", "Usage of pontrel:"}},
      {"help", "", "-help", 0, {"Usage of pontrel:", "-env string"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult run = RunPontrel(dir_, c.vars, c.args);
    // EXPECT lets the output check below run even after a wrong status, so one failure shows both.
    EXPECT_EQ(run.status, c.want_status) << run.output;
    // Each search starts behind the previous hit, which enforces order without overlap. In the
    // first case the banner piece uses up its own newline, so the "\n\n" piece must find two more
    // after it.
    size_t at = 0;
    for (const std::string& piece : c.want) {
      const size_t found = run.output.find(piece, at);
      // Stops the test here, because npos plus a length would wrap around to a small position and
      // make the next search meaningless.
      ASSERT_NE(found, std::string::npos) << "missing in order: " << piece << "\n" << run.output;
      at = found + piece.size();
    }
  }
}

TEST_F(PontrelMain, EnvFileIsReadButTheEnvironmentWins) {
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the binary reads it.
  std::ofstream(dir_ / "custom.env") << kKey << "\nLOG_LEVEL=debug\nGATEWAY_MODE=edge\n";
  // The file supplies the key and the level; GATEWAY_MODE from the
  // environment (even empty) beats the file's edge mode.
  const RunResult run = RunPontrel(dir_, "GATEWAY_MODE=", "-env custom.env -create-admin-token");
  // Edge mode without a control endpoint exits with 1, as the table above shows, so status 0
  // already tells that the file's GATEWAY_MODE lost.
  EXPECT_EQ(run.status, 0) << run.output;
  // A debug line can appear here because the file sets LOG_LEVEL=debug; nothing in the environment
  // does.
  EXPECT_NE(run.output.find("DBG OCI plugin configuration loaded"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("gateway_mode=standalone"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("Warning: Could not load"), std::string::npos) << run.output;
}

TEST_F(PontrelMain, MigrateCreatesTheSchemaAndKeepsRowsOnASecondRun) {
  // Both passes use the same dir_, so the second one meets the database that the first one made.
  for (int run_number = 1; run_number <= 2; ++run_number) {
    SCOPED_TRACE(run_number);
    // RunPontrel returns when the process has ended, so -migrate has to exit by itself; a run that
    // went on to serve would hang here.
    const RunResult run = RunPontrel(dir_, kKey, "-migrate");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("INF Running database migrations..."), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("INF Migrations completed successfully"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("server not implemented"), std::string::npos) << run.output;
    // The row goes in between the two runs: the table must exist first, and the second migration
    // must then leave the row alone. The sqlite3 command-line tool has to be installed.
    if (run_number == 1) {
      const std::string insert = "cd '" + dir_.string() +
                                 "' && sqlite3 data/pontrel.db \"INSERT INTO model_prices(vendor, "
                                 "model_name, cpt, cpit) VALUES ('openai', 'kept-row', 1, 1)\"";
      ASSERT_EQ(std::system(insert.c_str()), 0);
    }
  }
  // One call prints the indexes of llms and the rows of model_prices, so a single text answers
  // both checks below.
  const std::string query = "cd '" + dir_.string() +
                            "' && sqlite3 data/pontrel.db '.indexes llms' "
                            "\"SELECT model_name FROM model_prices\"";
  FILE* pipe = ::popen(query.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
  ::pclose(pipe);
  EXPECT_NE(out.find("idx_llms_slug"), std::string::npos) << out;
  EXPECT_NE(out.find("kept-row"), std::string::npos) << out;
}

// status stays 0 when the transfer fails, for example while nobody listens yet. No HTTP answer has
// that code, so the polling loops can simply compare with 200.
struct Answer {
  long status = 0;
  std::string body;
};

// libcurl may deliver a body in several pieces, hence the append. Returning anything but the
// number of bytes received would make it abort the transfer.
size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Sends one request to the loopback address over a handle of its own, so calls share no connection
// or headers. An empty token sends no Authorization header and an empty body sends none.
Answer Call(int port, const std::string& method, const std::string& path, const std::string& token = {},
            const std::string& body = {}) {
  Answer a;
  CURL* curl = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  // libcurl keeps this pointer instead of copying the text, so body has to outlive the transfer.
  // Its length is taken up to the first NUL. The option alone would imply POST, but the method set
  // above decides what is sent.
  if (!body.empty()) curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_slist* headers = nullptr;
  const std::string auth = "Authorization: Bearer " + token;
  if (!token.empty()) headers = curl_slist_append(headers, auth.c_str());
  // The list is used during the transfer and stays ours, so it is freed after curl_easy_perform. A
  // null list adds no headers.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &a.body);
  // The polling loops look at their deadline between calls, so this limit also bounds how far a
  // silent server can make them overrun it. The option takes a long, hence 10L.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &a.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return a;
}

// Lets the kernel choose a port by binding port 0, reads the choice back and closes the socket so
// that the binary can bind the port itself.
int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero initialisation leaves sin_port at 0, which asks the kernel for an unused port.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A file that cannot be opened gives an empty string. Reading to the end rather than asking for
// the size also suits the /proc files, which report size 0.
std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The real binary, serving: an admin token made by the command opens the
// management API, and SIGTERM ends the process cleanly.
TEST_F(PontrelMain, ServesAndStopsOnSigterm) {
  const int port = FreePort();
  const std::string vars = std::string(kKey) + " HOST=127.0.0.1 PORT=" + std::to_string(port);
  // The token is made by a process that has ended before the server starts. Both run in dir_ with
  // the same key, so the server finds the token there.
  const RunResult made = RunPontrel(dir_, vars, "-create-admin-token");
  ASSERT_EQ(made.status, 0) << made.output;
  const size_t at = made.output.find("Token: ");
  ASSERT_NE(at, std::string::npos);
  // "Token: " is 7 characters long, so the token starts at at + 7; 64 characters are taken, which
  // leaves out the newline and the text after it.
  const std::string token = made.output.substr(at + 7, 64);

  // fork and exec give the test the server's own process id for kill and waitpid; RunPontrel would
  // wait for an exit that comes only after the signal.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child must not return into googletest, so its paths end in execle or in _exit(127), which
  // the parent would see in the wait status.
  if (pid == 0) {
    const std::string log = (dir_ / "serve.log").string();
    if (::chdir(dir_.c_str()) != 0) ::_exit(127);
    // Descriptors 1 and 2 share one open file and thus one write position, so the two streams do
    // not overwrite each other. They stay open across the exec.
    std::FILE* out = std::fopen(log.c_str(), "w");
    ::dup2(::fileno(out), 1);
    ::dup2(::fileno(out), 2);
    const std::string port_var = "PORT=" + std::to_string(port);
    const std::string oci_var = "OCI_PLUGINS_CACHE_DIR=" + (dir_ / "oci-cache").string();
    // This array replaces the whole environment, so nothing from the tester's shell gets in. It
    // must end with nullptr, and the strings behind the pointers must live until execle.
    const char* env[] = {kKey, "HOST=127.0.0.1", port_var.c_str(), oci_var.c_str(), nullptr};
    ::execle(PONTREL_BINARY, PONTREL_BINARY, static_cast<char*>(nullptr), env);
    ::_exit(127);
  }
  // If the server never answers, the loop just ends at the deadline and the health case below
  // reports the failure.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (Call(port, "GET", "/health").status != 200 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  struct Case {
    std::string name, method, path, token, body;
    long want_status;
    std::string want_piece;
  };
  // TotalTokens is 1 because the run above made a single token. The edge request carries that
  // token so that a missing route shows as 404 rather than as a 401.
  const Case cases[] = {
      {"health", "GET", "/health", "", "", 200, R"("status":"ok")"},
      {"ready", "GET", "/ready", "", "", 200, R"("status":"ready")"},
      {"root", "GET", "/", "", "", 200, R"("service":"pontrel")"},
      {"info without token", "GET", "/api/v1/system/info", "", "", 401, "Missing or invalid authorization token"},
      {"info with the admin token", "GET", "/api/v1/system/info", token, "", 200, R"("TotalTokens":1)"},
      {"validate", "POST", "/api/v1/auth/validate", "", R"({"token":")" + token + R"("})", 200,
       R"("valid":true)"},
      {"no edge routes outside control mode", "GET", "/api/v1/edge/status", token, "", 404, "404 page not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = Call(port, c.method, c.path, c.token, c.body);
    EXPECT_EQ(a.status, c.want_status) << a.body;
    EXPECT_NE(a.body.find(c.want_piece), std::string::npos) << a.body;
  }

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int raw = 0;
  // Waits for the end of the process, so the log read afterwards is complete.
  ASSERT_EQ(::waitpid(pid, &raw, 0), pid);
  EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << raw;
  const std::string log = ReadFile(dir_ / "serve.log");
  // Searching on from the last hit demands that the shutdown lines appear in this order.
  size_t pos = 0;
  for (const char* piece : {"INF Shutdown signal received", "INF Starting graceful shutdown...",
                            "INF Pontrel stopped gracefully"}) {
    const size_t found = log.find(piece, pos);
    ASSERT_NE(found, std::string::npos) << "missing in order: " << piece << "\n" << log;
    pos = found;
  }
}

// Control mode: the gRPC control server listens beside the HTTP listener,
// the edge routes exist, and SIGTERM stops both.
TEST_F(PontrelMain, ControlModeRunsTheControlServer) {
  const int port = FreePort();
  const int grpc_port = FreePort();
  const std::string vars = std::string(kKey) + " HOST=127.0.0.1 PORT=" + std::to_string(port);
  // Made without GATEWAY_MODE=control; the token is still good for the control server started
  // below, which runs in the same directory.
  const RunResult made = RunPontrel(dir_, vars, "-create-admin-token");
  ASSERT_EQ(made.status, 0) << made.output;
  const size_t at = made.output.find("Token: ");
  ASSERT_NE(at, std::string::npos);
  const std::string token = made.output.substr(at + 7, 64);

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::string log = (dir_ / "control.log").string();
    if (::chdir(dir_.c_str()) != 0) ::_exit(127);
    std::FILE* out = std::fopen(log.c_str(), "w");
    ::dup2(::fileno(out), 1);
    ::dup2(::fileno(out), 2);
    const std::string port_var = "PORT=" + std::to_string(port);
    const std::string grpc_var = "GRPC_PORT=" + std::to_string(grpc_port);
    const std::string oci_var = "OCI_PLUGINS_CACHE_DIR=" + (dir_ / "oci-cache").string();
    const char* env[] = {kKey, "HOST=127.0.0.1", port_var.c_str(), "GATEWAY_MODE=control",
                         "GRPC_HOST=127.0.0.1", grpc_var.c_str(), "GRPC_AUTH_TOKEN=edge-secret", oci_var.c_str(),
                         nullptr};
    ::execle(PONTREL_BINARY, PONTREL_BINARY, static_cast<char*>(nullptr), env);
    ::_exit(127);
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (Call(port, "GET", "/health").status != 200 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // No edge has connected, and the comparison takes the whole body: the empty list must be written
  // as [] and not as null.
  const Answer edges = Call(port, "GET", "/api/v1/edge/status", token);
  EXPECT_EQ(edges.status, 200) << edges.body;
  EXPECT_EQ(edges.body, R"({"data":[],"total":0})");
  // With no edge in the namespace a reload has nobody to reach, which the API reports as a 500
  // that names the namespace.
  const Answer reload = Call(port, "POST", "/api/v1/namespace/reload", token, R"({"target_namespace":"eu"})");
  EXPECT_EQ(reload.status, 500) << reload.body;
  EXPECT_NE(reload.body.find("no connected edges found in namespace 'eu'"), std::string::npos) << reload.body;
  // The gRPC port answers (the control server starts in a task of its
  // own, so it may come up after the HTTP listener).
  const auto listening = [grpc_port] {
    // Each attempt gets a new socket, because the state of a socket after a failed connect is
    // unspecified.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(grpc_port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  };
  // One attempt comes before the loop, so the port is probed even when the wait for /health used
  // up the shared deadline.
  bool up = listening();
  while (!up && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    up = listening();
  }
  EXPECT_TRUE(up);

  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  int raw = 0;
  ASSERT_EQ(::waitpid(pid, &raw, 0), pid);
  EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << raw;
  const std::string log = ReadFile(dir_ / "control.log");
  size_t pos = 0;
  // The first two pieces fix the start order, the coordinator before the gRPC server; the others
  // fix that the gRPC server is stopped before the final line.
  for (const char* piece : {"INF Reload coordinator set for control server", "INF Starting gRPC control server",
                            "INF Shutdown signal received", "INF Stopping gRPC control server",
                            "INF Pontrel stopped gracefully"}) {
    const size_t found = log.find(piece, pos);
    ASSERT_NE(found, std::string::npos) << "missing in order: " << piece << "\n" << log;
    pos = found;
  }
}

// The support libraries start before the gateway: while it serves, their
// sweeps run on exactly one thread of their own, and SIGINT still reaches
// the main task (that thread blocks it) for a graceful stop.
TEST_F(PontrelMain, SupportSweepThreadRunsBesideTheServer) {
  const int port = FreePort();
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const std::string log = (dir_ / "serve.log").string();
    if (::chdir(dir_.c_str()) != 0) ::_exit(127);
    std::FILE* out = std::fopen(log.c_str(), "w");
    ::dup2(::fileno(out), 1);
    ::dup2(::fileno(out), 2);
    const std::string port_var = "PORT=" + std::to_string(port);
    const std::string oci_var = "OCI_PLUGINS_CACHE_DIR=" + (dir_ / "oci-cache").string();
    const char* env[] = {kKey, "HOST=127.0.0.1", port_var.c_str(), "NORQ_LOGLEVEL=debug", oci_var.c_str(),
                         nullptr};
    ::execle(PONTREL_BINARY, PONTREL_BINARY, static_cast<char*>(nullptr), env);
    ::_exit(127);
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (Call(port, "GET", "/health").status != 200 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  int sweepers = 0;
  // Linux lists each thread of a process as a directory here, and exec keeps the process id, so
  // pid is the server itself. comm holds the thread's name and a newline; the kernel keeps 15
  // characters, and this name has 13.
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    if (ReadFile(task.path() / "comm") == "support-sweep\n") ++sweepers;
  }
  EXPECT_EQ(sweepers, 1);

  ASSERT_EQ(::kill(pid, SIGINT), 0);
  int raw = 0;
  ASSERT_EQ(::waitpid(pid, &raw, 0), pid);
  EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << raw;
  const std::string log = ReadFile(dir_ / "serve.log");
  // Even at debug level nothing may be printed before the banner.
  EXPECT_TRUE(log.starts_with("Starting Norq AI Pontrel\n")) << log;
  EXPECT_NE(log.find("INF Pontrel stopped gracefully"), std::string::npos) << log;
}

// A port that is taken ends in the full shutdown, and the exit status is 0.
TEST_F(PontrelMain, TakenPortShutsDownCleanly) {
  // This socket holds the port for the whole run and is closed only after RunPontrel returns;
  // closing it earlier would let the server bind and never exit.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string vars =
      std::string(kKey) + " HOST=127.0.0.1 PORT=" + std::to_string(ntohs(addr.sin_port));
  const RunResult run = RunPontrel(dir_, vars, "");
  ::close(fd);
  EXPECT_EQ(run.status, 0) << run.output;
  const size_t error = run.output.find("ERR Server error occurred error=\"server error: ");
  EXPECT_NE(error, std::string::npos) << run.output;
  // If the error line is missing, error is npos and this search fails too, so the order check
  // can't pass by accident.
  EXPECT_NE(run.output.find("INF Pontrel stopped gracefully", error), std::string::npos) << run.output;
}

}  // namespace
