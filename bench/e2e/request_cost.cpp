// request_cost: a fixed number of proxied requests through the whole
// gateway (fake OpenAI vendor on loopback, the server on a SQLite file),
// for counting instructions under callgrind, which is steady where wall
// time on a shared machine is not:
//
//   valgrind --tool=callgrind --instr-atstart=no bench_request_cost [options]
//
// Only the measured requests are counted (the gateway's start, the warm-up
// and the shutdown are not); the count covers every thread of the process:
// the gateway, the fake vendor and this client, so compare figures of the
// same options only. Options:
//   --requests=N       measured requests (default 200)
//   --stream           the streamed route instead of the whole answer
//   --traceparent      the client sends a W3C traceparent and tracestate
//   --tracing=HOST:PORT   ENABLE_TRACING with that collector endpoint
// Prints the measured requests' count and their status check.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include "internal/config/config.h"
#include "internal/database/database.h"
#include "internal/server/server.h"
#include "internal/services/management_service.h"
#include "internal/services/service_container.h"
#include "internal/services/token_service.h"
#include "logger/logger.h"
#include "platform/time/time.h"
#include "tests/fakes/fake_server.h"

namespace pontrel {
namespace {

using tests::fakes::FakeAnswer;
using tests::fakes::FakeRequest;
using tests::fakes::FakeServer;

constexpr std::string_view kCompletion =
    R"({"id":"chatcmpl-1","object":"chat.completion","model":"gpt-4o","choices":[{"index":0,"message":{"role":"assistant","content":"hello"},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})";

// One keep-alive connection that sends a request and reads its answer
// whole (Content-Length or chunked).
class Connection {
 public:
  explicit Connection(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
    int one = 1;
    if (fd_ >= 0) ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Connection() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }

  // The answer's status, 0 on a broken connection.
  int RoundTrip(const std::string& request) {
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
      return 0;
    }
    std::string in = std::move(rest_);
    rest_.clear();
    size_t head_end;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill(in)) return 0;
    }
    const std::string head = in.substr(0, head_end);
    in.erase(0, head_end + 4);
    const int status = std::atoi(head.c_str() + 9);
    if (const size_t at = head.find("Content-Length: "); at != std::string::npos) {
      const size_t length = std::strtoul(head.c_str() + at + 16, nullptr, 10);
      while (in.size() < length) {
        if (!Fill(in)) return 0;
      }
      rest_ = in.substr(length);
      return status;
    }
    // Chunked: read up to the last chunk.
    size_t end;
    while ((end = in.find("\r\n0\r\n\r\n")) == std::string::npos && !in.starts_with("0\r\n\r\n")) {
      if (!Fill(in)) return 0;
    }
    rest_ = in.starts_with("0\r\n\r\n") ? in.substr(5) : in.substr(end + 7);
    return status;
  }

 private:
  bool Fill(std::string& in) {
    char buf[16384];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string rest_;
};

int Main(int argc, char** argv) {
  int requests = 200;
  bool stream = false;
  bool traceparent = false;
  std::string tracing;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.starts_with("--requests=")) requests = std::atoi(argv[i] + 11);
    if (arg == "--stream") stream = true;
    if (arg == "--traceparent") traceparent = true;
    if (arg.starts_with("--tracing=")) tracing = std::string(arg.substr(10));
  }
  logger::SetLevel(logger::Level::kError);
  platform::time::PinLocalZone();
  FakeServer vendor(1);
  vendor.SetRecording(false);
  const FakeAnswer whole = FakeAnswer::Fixed(200, std::string(kCompletion));
  std::vector<std::string> events;
  for (int i = 0; i < 20; ++i) {
    events.push_back(
        R"({"id":"c1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"token )" +
        std::to_string(i) + R"("}}]})");
  }
  events.push_back("[DONE]");
  const FakeAnswer sse = FakeAnswer::Sse(events);
  vendor.Route("POST", "/v1/chat/completions",
               [&](const FakeRequest&) { return stream ? sse : whole; });

  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("pontrel_cost_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  auto db = internal::database::Connect({.dsn = (dir / "gw.db").string()});
  if (!db || !internal::database::Migrate(**db)) return 1;
  internal::config::Config config;
  config.Security.EncryptionKey = "0123456789abcdef0123456789abcdef";
  config.OCIPlugins.CacheDir.clear();  // no OCI plugin cache under /var/lib
  config.Server.Host = "127.0.0.1";
  config.Server.Port = 0;
  config.Observability.EnableMetrics = true;
  // The analytics buffer is flushed by time, which under callgrind lands a
  // different number of flushes in the measured window from run to run;
  // held back, the count of every run covers the same work.
  config.Analytics.FlushInterval = std::chrono::hours(1);
  config.Analytics.BufferSize = 1000000;
  if (!tracing.empty()) {
    config.Observability.EnableTracing = true;
    config.Observability.TracingEndpoint = tracing;
  }
  auto services = internal::services::NewServiceContainer(*db, config);
  if (!services) return 1;
  auto llm = (*services)->Management->CreateLLM({.name = "Bench OpenAI",
                                                 .vendor = "openai",
                                                 .endpoint = vendor.url() + "/v1",
                                                 .api_key = "sk-bench",
                                                 .default_model = "gpt-4o"});
  if (!llm) return 1;
  auto app = (*services)->Management->CreateApp({.name = "bench",
                                                 .owner_email = "bench@example.com",
                                                 .monthly_budget = 1e9,
                                                 .llm_ids = {llm->id}});
  if (!app) return 1;
  auto token = (*services)->Token->GenerateToken({.app_id = app->id, .name = "bench"});
  if (!token) return 1;
  auto server = internal::server::Server::New(config, **services, {});
  if (!server || !(*server)->Listen()) return 1;
  std::thread serving([&] { (void)(*server)->Start(); });

  const std::string body =
      std::string(R"({"model":"gpt-4o","messages":[{"role":"user","content":"hello"}])") +
      (stream ? R"(,"stream":true})" : "}");
  std::string request = std::string("POST ") + (stream ? "/llm/stream" : "/llm/rest") +
                        "/bench-openai/v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                        "Content-Type: application/json\r\nAuthorization: Bearer " +
                        token->token + "\r\n";
  if (traceparent) {
    request +=
        "traceparent: 00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01\r\n"
        "tracestate: congo=t61rcWkgMzE\r\n";
  }
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;

  int failed = 0;
  {
    Connection conn((*server)->port());
    if (!conn.ok()) return 1;
    for (int i = 0; i < 50; ++i) failed += conn.RoundTrip(request) != 200;
    CALLGRIND_ZERO_STATS;
    CALLGRIND_START_INSTRUMENTATION;
    for (int i = 0; i < requests; ++i) failed += conn.RoundTrip(request) != 200;
    CALLGRIND_STOP_INSTRUMENTATION;
    CALLGRIND_DUMP_STATS_AT("measured requests");
  }
  std::printf("requests=%d failed=%d\n", requests, failed);
  (void)(*server)->Shutdown(std::chrono::seconds(5));
  serving.join();
  server->reset();
  services->reset();
  (void)(*db)->Close();
  std::filesystem::remove_all(dir);
  return failed == 0 ? 0 : 2;
}

}  // namespace
}  // namespace pontrel

int main(int argc, char** argv) { return pontrel::Main(argc, argv); }
