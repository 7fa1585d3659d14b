// node_sdk_runner: runs one Node.js script of tests/integration/node against
// a real gateway, for a ctest entry per script.
//
//   node_sdk_runner <node source dir> <node work dir> <script.mjs>
//
// It installs the scripts' npm dependencies into the work dir from the
// committed lock file (once per lock file content; concurrent runners wait
// for each other), starts the fake OpenAI-compatible vendor, a fake Bedrock
// Runtime and the pontrel binary on a temp SQLite file, creates an LLM on
// each fake, an app linked to both and an API token of the app through the
// management API, and a tool on a fake OpenAPI tool server (run in this
// process) linked to the app, whose rows it writes into the gateway's
// SQLite file (tools reach a gateway only in snapshots otherwise), and
// runs the script with what it created (see node/harness.mjs). The exit status is the script's; 77 (skipped) when
// node or npm is not installed.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "internal/database/database.h"
#include "internal/database/mapper.h"
#include "internal/database/rows.h"
#include "platform/encoding/base64.h"
#include "tests/fakes/tools/fake_tool_server.h"
#include "tests/integration/gateway_process.h"

namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using pontrel::tests::integration::Answer;
using pontrel::tests::integration::GatewayProcess;

constexpr int kSkipped = 77;
constexpr char kModel[] = "gpt-4o";
constexpr char kBedrockModel[] = "anthropic.claude-3-haiku-20240307-v1:0";
constexpr char kBedrockKeyID[] = "AKIDNODESDKTEST";
constexpr char kBedrockSecret[] = "node-sdk-test-secret";
// The tool: its stored slug is not the slug of its name, and its list of
// operations is in another order than the document's, with one the
// document lacks.
constexpr char kToolName[] = "Fake Tools";
constexpr char kToolSlug[] = "node-sdk-tools";
constexpr char kToolOperations[] = "plainText,echoDelete,echoPost,echoGet,notInTheDocument";

std::optional<fs::path> FindInPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    fs::path candidate = fs::path(dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes through a temp file and a rename, so a reader never sees half.
bool WriteFileAtomically(const fs::path& path, const std::string& content) {
  const fs::path tmp = path.string() + ".tmp." + std::to_string(::getpid());
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) return false;
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  return !ec;
}

// Runs `argv` in `dir` with the current environment; its output goes to
// `log`. Returns the exit status (-1 when it could not run).
int Run(const std::vector<std::string>& argv, const fs::path& dir,
        const std::optional<fs::path>& log) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    if (log) {
      const int fd = ::open(log->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd < 0) ::_exit(127);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  int raw = 0;
  if (::waitpid(pid, &raw, 0) < 0) return -1;
  return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
}

// Makes `work` hold the source dir's package files, its node_modules as the
// lock file pins them, and fresh copies of the scripts. The npm cache lives
// in the work dir too, so a later install of the same lock file goes fast.
bool PrepareWorkDir(const fs::path& source, const fs::path& work, const fs::path& npm) {
  std::error_code ec;
  fs::create_directories(work, ec);
  const fs::path lock_path = work / ".install.lock";
  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT, 0644);
  if (lock_fd < 0 || ::flock(lock_fd, LOCK_EX) != 0) {
    std::cerr << "cannot lock " << lock_path << "\n";
    return false;
  }
  bool ok = true;
  const std::string lock_file = ReadFile(source / "package-lock.json");
  const fs::path stamp = work / ".installed-lock";
  if (!fs::exists(work / "node_modules") || ReadFile(stamp) != lock_file) {
    ok = WriteFileAtomically(work / "package.json", ReadFile(source / "package.json")) &&
         WriteFileAtomically(work / "package-lock.json", lock_file);
    const fs::path log = work / "npm-install.log";
    const auto started = std::chrono::steady_clock::now();
    if (ok) {
      ok = Run({npm.string(), "ci", "--no-audit", "--no-fund", "--prefer-offline", "--cache",
                (work / ".npm-cache").string()},
               work, log) == 0;
    }
    if (!ok) {
      std::cerr << "npm ci failed:\n" << ReadFile(log) << "\n";
    } else {
      ok = WriteFileAtomically(stamp, lock_file);
      std::cout << "npm dependencies installed in "
                << std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::steady_clock::now() - started)
                       .count()
                << " s\n";
    }
  }
  for (const fs::directory_entry& entry : fs::directory_iterator(source, ec)) {
    if (ok && entry.path().extension() == ".mjs") {
      ok = WriteFileAtomically(work / entry.path().filename(), ReadFile(entry.path()));
    }
  }
  ::flock(lock_fd, LOCK_UN);
  ::close(lock_fd);
  return ok;
}

// A fake (the OpenAI-compatible vendor or the Bedrock Runtime) on a free
// loopback port; stopped with the object. Its first line of output names
// the address: "<banner> <url>".
class FakeProcess {
 public:
  FakeProcess(const std::vector<std::string>& argv, std::string_view banner) {
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    const std::string prefix = std::string(banner) + " ";
    if (line.starts_with(prefix)) url_ = line.substr(prefix.size());
  }
  ~FakeProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int raw = 0;
      ::waitpid(pid_, &raw, 0);
    }
  }
  FakeProcess(const FakeProcess&) = delete;
  FakeProcess& operator=(const FakeProcess&) = delete;

  // Empty when it did not start.
  const std::string& url() const { return url_; }

 private:
  pid_t pid_ = -1;
  std::string url_;
};

const json::value& Data(const Answer& a, std::string_view key) {
  static const json::value kNull;
  const json::value& data = a.Data();
  if (!data.is_object()) return kNull;
  const json::value* v = data.get_object().if_contains(key);
  return v == nullptr ? kNull : *v;
}

int64_t Int(const json::value& v) {
  if (v.is_int64()) return v.get_int64();
  if (v.is_uint64()) return static_cast<int64_t>(v.get_uint64());
  return 0;
}

// Fails the run with the answer when it is not `status`.
bool Expect(const Answer& a, long status, std::string_view what) {
  if (a.status == status) return true;
  std::cerr << what << ": status " << a.status << ": " << a.body << "\n";
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: " << argv[0] << " <node source dir> <node work dir> <script.mjs>\n";
    return 2;
  }
  const fs::path source = argv[1];
  const fs::path work = argv[2];
  const std::string script = argv[3];
  const std::optional<fs::path> node = FindInPath("node");
  const std::optional<fs::path> npm = FindInPath("npm");
  if (!node || !npm) {
    std::cout << "skipped: " << (node ? "npm" : "node")
              << " is not installed (scripts/install-deps.sh installs it)\n";
    return kSkipped;
  }
  if (!PrepareWorkDir(source, work, *npm)) return 1;

  FakeProcess vendor({FAKE_VENDOR_BINARY, "-port", "0"}, "fake vendor listening on");
  if (vendor.url().empty()) {
    std::cerr << "the fake vendor did not start\n";
    return 1;
  }
  FakeProcess bedrock({FAKE_BEDROCK_BINARY, "-access-key", kBedrockKeyID, "-secret-key",
                       kBedrockSecret, "-region", "us-east-1"},
                      "fake bedrock listening on");
  if (bedrock.url().empty()) {
    std::cerr << "the fake Bedrock Runtime did not start\n";
    return 1;
  }
  GatewayProcess gateway;
  if (!gateway.error().empty()) {
    std::cerr << gateway.error() << "\n";
    return 1;
  }

  // An LLM on the fake vendor, an app that may use it, a token of the app.
  const Answer llm =
      gateway.Call("POST", "/api/v1/llms",
                   json::serialize(json::object{{"name", "Fake OpenAI"},
                                                {"vendor", "openai"},
                                                {"api_key", "sk-fake-vendor"},
                                                {"endpoint", vendor.url() + "/v1"},
                                                {"default_model", kModel},
                                                {"allowed_models", json::array{kModel}}}));
  if (!Expect(llm, 201, "create LLM")) return 1;
  const int64_t llm_id = Int(Data(llm, "ID"));
  std::string slug = Data(llm, "slug").is_string() ? std::string(Data(llm, "slug").get_string())
                                                   : std::string("fake-openai");
  // A Bedrock LLM on the fake runtime: names under .localhost reach
  // loopback, and the region comes from the name.
  const std::string bedrock_port = bedrock.url().substr(bedrock.url().rfind(':') + 1);
  const Answer bedrock_llm = gateway.Call(
      "POST", "/api/v1/llms",
      json::serialize(json::object{
          {"name", "Fake Bedrock"},
          {"vendor", "bedrock"},
          {"endpoint", "http://bedrock-mantle.us-east-1.localhost:" + bedrock_port},
          {"default_model", kBedrockModel},
          {"allowed_models", json::array{kBedrockModel}},
          {"metadata", json::object{{"aws_access_key_id", kBedrockKeyID},
                                    {"aws_secret_access_key", kBedrockSecret}}}}));
  if (!Expect(bedrock_llm, 201, "create Bedrock LLM")) return 1;
  const int64_t bedrock_llm_id = Int(Data(bedrock_llm, "ID"));
  const std::string bedrock_slug = Data(bedrock_llm, "slug").is_string()
                                       ? std::string(Data(bedrock_llm, "slug").get_string())
                                       : std::string("fake-bedrock");
  const Answer app = gateway.Call("POST", "/api/v1/apps",
                                  json::serialize(json::object{{"name", "sdk app"},
                                                               {"owner_email", "sdk@example.com"},
                                                               {"llm_ids", json::array{llm_id, bedrock_llm_id}}}));
  if (!Expect(app, 201, "create app")) return 1;
  const int64_t app_id = Int(Data(app, "ID"));
  const Answer token = gateway.Call(
      "POST", "/api/v1/tokens",
      json::serialize(json::object{{"app_id", app_id}, {"name", "sdk"}, {"scopes", nullptr}}));
  if (!Expect(token, 201, "create token")) return 1;

  pontrel::tests::fakes::FakeToolServer tools;
  {
    namespace db = pontrel::internal::database;
    db::ConnectOptions options;
    options.dsn = gateway.dsn();
    options.log_level = "silent";
    auto database = db::Connect(options);
    if (!database) {
      std::cerr << "cannot open the gateway's database: " << database.error().message() << "\n";
      return 1;
    }
    db::Tool tool;
    tool.name = kToolName;
    tool.slug = kToolSlug;
    tool.oas_spec = pontrel::platform::encoding::Base64Encode(
        tools.Document("    key: {type: apiKey, name: x-key, in: header}\n"));
    tool.available_operations = kToolOperations;
    tool.active = true;
    bool ok = static_cast<bool>(db::Insert(**database, tool));
    db::AppTool link{.app_id = static_cast<uint64_t>(app_id), .tool_id = tool.id,
                     .created_at = db::StampNow()};
    ok = ok && static_cast<bool>(db::Insert(**database, link));
    (void)db::Close(**database);
    if (!ok) {
      std::cerr << "cannot write the tool rows\n";
      return 1;
    }
  }
  if (!Expect(gateway.Call("POST", "/api/v1/system/reload"), 200, "reload")) return 1;

  const std::string gateway_url = "http://127.0.0.1:" + std::to_string(gateway.port());
  const std::string app_token =
      Data(token, "token").is_string() ? std::string(Data(token, "token").get_string()) : "";
  const json::object setup{{"gateway_url", gateway_url}, {"app_token", app_token},
                           {"llm_slug", slug},           {"model", kModel},
                           {"llm_id", llm_id},           {"app_id", app_id},
                           {"vendor_url", vendor.url()}, {"admin_token", gateway.admin_token()},
                           {"bedrock_slug", bedrock_slug}, {"bedrock_model", kBedrockModel},
                           {"bedrock_llm_id", bedrock_llm_id}, {"tool_slug", kToolSlug},
                           {"tool_name", kToolName},     {"tool_server_url", tools.url()}};
  char tmpl[] = "/tmp/pontrel_node_XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const fs::path setup_dir = tmpl;
  const fs::path setup_path = setup_dir / "setup.json";
  std::ofstream(setup_path) << json::serialize(setup);
  ::setenv("PONTREL_SETUP", setup_path.c_str(), 1);
  ::setenv("PONTREL_GATEWAY_URL", gateway_url.c_str(), 1);
  ::setenv("PONTREL_APP_TOKEN", app_token.c_str(), 1);
  ::setenv("PONTREL_LLM_SLUG", slug.c_str(), 1);
  ::setenv("PONTREL_MODEL", kModel, 1);

  std::cout << "running " << script << " against " << gateway_url << "\n" << std::flush;
  const int status = Run({node->string(), (work / script).string()}, work, std::nullopt);
  if (status != 0) {
    std::cerr << "script exited with " << status << "; gateway log:\n" << gateway.log() << "\n";
  }
  std::error_code ignored;
  fs::remove_all(setup_dir, ignored);
  return status == 0 ? 0 : 1;
}
