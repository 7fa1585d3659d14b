/*
 * Exercises makeHTTPRequest from inside real script runs against a local fake server. Each fixture
 * test adjusts settings_, calls Run with a script and a URL, and then compares the script's
 * payload or error with what the server recorded. The server, the program cache and the captured
 * log lines live for one test, so counts and lines add up over the runs within it. RedactedURL is
 * tested directly at the end.
 */
#include "scripting/http_caller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "logger/logger.h"
#include "pkg/netguard/netguard.h"
#include "platform/http/client.h"
#include "scripting/script_runner.h"
#include "tests/fakes/fake_server.h"

namespace pontrel::scripting {
namespace {

using tests::fakes::FakeAnswer;
using tests::fakes::FakeServer;
using namespace std::chrono_literals;

// Posts input.raw_input to input.context.url and gives back
// "<status> <body>" as the payload.
constexpr const char* kPostScript = R"(
norq := import("norq")
resp := norq.makeHTTPRequest("POST", input.context.url,
                             {"content-type": "application/json", "x-count": 3}, input.raw_input)
output := {payload: string(resp.status) + " " + resp.response}
)";

// A client behind a guard that reads `env` instead of the process
// environment.
std::shared_ptr<platform::http::Client> GuardedClient(std::map<std::string, std::string> env) {
  // The lambda owns a copy of the map, since the guard may look up its switches long after this
  // function has returned, when a connection is made.
  pkg::netguard::Guard guard([env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
  platform::http::ClientOptions options = guard.HTTPTransport();
  options.threads = 1;
  return platform::http::Client::New(std::move(options));
}

// Collects what the logger prints so that tests can search it. The mutex lets a line arrive from
// another thread while a test reads the text, and text() returns a copy so that nothing refers to
// the string once the lock is released.
class CaptureLines : public logger::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    text_ += line;
  }
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

class MakeHTTPRequestTest : public ::testing::Test {
 protected:
  MakeHTTPRequestTest() {
    settings_.http.client = GuardedClient({});
    logger::SetPrintLineSink(&lines_);
  }
  // The logger holds a bare pointer to lines_. The destructor body runs before the members are
  // destroyed, so the pointer is cleared while lines_ still exists.
  ~MakeHTTPRequestTest() override { logger::SetPrintLineSink(nullptr); }

  Result<ScriptOutput> Run(const std::string& script, std::string url, std::string raw = "",
                           std::stop_token stop = {}) {
    ScriptInput in;
    in.raw_input = std::move(raw);
    in.context = {{"url", std::move(url)}};
    // A new runner for each call picks up whatever the test last wrote into settings_; only the
    // program cache is shared between runs.
    ScriptRunner runner(script, settings_, &cache_);
    return runner.RunScript(in, nullptr, std::move(stop));
  }

  FakeServer server_;
  RunnerSettings settings_;
  ProgramCache cache_;
  CaptureLines lines_;
};

TEST_F(MakeHTTPRequestTest, SendsWhatTheScriptWroteAndReturnsStatusAndBody) {
  server_.Route("POST", "/check", FakeAnswer::Fixed(201, "made"));
  // Quotes and backslashes in the body would show up any quoting or unescaping on the way from
  // raw_input to the server, which has to receive the same bytes.
  const std::string body = R"({"text":"say \"hi\" \\ bye"})";

  auto out = Run(kPostScript, server_.url() + "/check", body);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->payload, "201 made");
  ASSERT_EQ(server_.request_count(), 1u);
  const tests::fakes::FakeRequest got = server_.requests()[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.body, body);
  EXPECT_EQ(got.headers.Get("Content-Type"), "application/json");
  // The script gave the number 3 as the header value; it is sent as its text.
  EXPECT_EQ(got.headers.Get("X-Count"), "3");

  auto as_bytes = Run(R"(
norq := import("norq")
resp := norq.makeHTTPRequest("PUT", input.context.url, {}, bytes(input.raw_input))
output := {payload: resp.response}
)",
                      server_.url() + "/check", "raw bytes");
  ASSERT_TRUE(as_bytes) << as_bytes.error().message();
  // No route exists for PUT, so the answer is left unchecked. What counts is the recorded request,
  // whose body came from a bytes value instead of a string.
  ASSERT_EQ(server_.request_count(), 2u);
  EXPECT_EQ(server_.requests()[1].method, "PUT");
  EXPECT_EQ(server_.requests()[1].body, "raw bytes");
}

TEST_F(MakeHTTPRequestTest, ErrorStatusIsDataAndRedirectsAreFollowed) {
  server_.Route("GET", "/gone", FakeAnswer::Fixed(404, "nope"));
  server_.Route("GET", "/old", FakeAnswer::Redirect(302, "/new"));
  server_.Route("GET", "/new", FakeAnswer::Fixed(200, "moved here"));
  // One run makes both calls. The 404 must not end the script, or the second call would never
  // happen, and the 302 from /old has to be followed to /new before the status is read.
  const char* script = R"(
norq := import("norq")
a := norq.makeHTTPRequest("GET", input.context.url + "/gone", {}, "")
b := norq.makeHTTPRequest("GET", input.context.url + "/old", {}, "")
output := {payload: string(a.status) + " " + a.response + "|" + string(b.status) + " " + b.response}
)";
  auto out = Run(script, server_.url());
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->payload, "404 nope|200 moved here");
}

TEST_F(MakeHTTPRequestTest, BadCallsEndTheRunBeforeAnythingIsSent) {
  struct Case {
    const char* name;
    const char* call;
    std::string want;  // part of the error
  };
  // Each call breaks one rule of HttpCaller::Call. In the line-break case the raw C++ literal
  // keeps the backslashes, so it is the script's own string that turns \r\n into a real CR and LF.
  // The error names the header in canonical form, X-A for x-a.
  const Case cases[] = {
      {"three arguments", R"(norq.makeHTTPRequest("GET", u, {}))", "expected 4 arguments, got 3"},
      {"headers no map", R"(norq.makeHTTPRequest("GET", u, "x: y", ""))",
       "invalid type for argument 'third': expected map, found string"},
      {"headers immutable", R"(norq.makeHTTPRequest("GET", u, immutable({}), ""))",
       "expected map, found immutable-map"},
      {"header value that ends the line",
       R"(norq.makeHTTPRequest("GET", u, {"x-a": "1\r\nX-Injected: yes"}, ""))",
       "invalid header field value for \"X-A\""},
      {"header name with a space", R"(norq.makeHTTPRequest("GET", u, {"x a": "1"}, ""))",
       "invalid header field name"},
      {"method with a space", R"(norq.makeHTTPRequest("GE T", u, {}, ""))", "invalid method"},
      {"no URL", R"(norq.makeHTTPRequest("GET", "::nothing", {}, ""))", "parse URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string script = "norq := import(\"norq\")\nu := input.context.url\nr := " +
                         std::string(c.call) + "\noutput := {}";
    auto out = Run(script, server_.url() + "/x");
    ASSERT_FALSE(out);
    // rfind with position 0 can match only at the start, so this asks whether the message begins
    // with the prefix that marks a failure of the running script.
    EXPECT_EQ(out.error().message().rfind("runtime error: ", 0), 0u) << out.error().message();
    EXPECT_NE(out.error().message().find(c.want), std::string::npos) << out.error().message();
  }
  // Checked once after the loop: the server has seen no request from any of the cases.
  EXPECT_EQ(server_.request_count(), 0u);
}

TEST_F(MakeHTTPRequestTest, TheGuardRefusesInternalAddressesWhenBlockingIsOn) {
  server_.Route("POST", "/check", FakeAnswer::Fixed(200, "ok"));
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool refused;
  };
  // The cases show the precedence of the switches: blocking alone refuses, while the override or
  // an exemption for the host lets the same address through.
  const Case cases[] = {
      {"blocking on", {{"LLM_UPSTREAM_BLOCK_INTERNAL", "true"}}, true},
      {"blocking off", {}, false},
      {"blocking overridden",
       {{"LLM_UPSTREAM_BLOCK_INTERNAL", "true"}, {"ALLOW_INTERNAL_NETWORK_ACCESS", "true"}},
       false},
      {"host exempt",
       {{"LLM_UPSTREAM_BLOCK_INTERNAL", "true"}, {"LLM_UPSTREAM_ALLOWED_INTERNAL_HOSTS", "127.0.0.1"}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    settings_.http.client = GuardedClient(c.env);
    // The count grows from case to case, so a refusal is checked against the value just before the
    // run and not against zero.
    const size_t before = server_.request_count();
    // The key in the query must not reach the error or the log line.
    auto out = Run(kPostScript, server_.url() + "/check?api_key=SECRET-123", "{}");
    if (!c.refused) {
      ASSERT_TRUE(out) << out.error().message();
      EXPECT_EQ(out->payload, "200 ok");
      continue;
    }
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().message().find(
                  "connection to internal address 127.0.0.1 blocked by LLM_UPSTREAM_BLOCK_INTERNAL"),
              std::string::npos)
        << out.error().message();
    EXPECT_EQ(out.error().message().find("SECRET-123"), std::string::npos) << out.error().message();
    EXPECT_EQ(server_.request_count(), before);
    EXPECT_NE(lines_.text().find("client: could not send request: "), std::string::npos);
    // The log is checked separately from the error, as both are built from the transport's text
    // and either could carry the query.
    EXPECT_EQ(lines_.text().find("SECRET-123"), std::string::npos) << lines_.text();
  }
}

TEST_F(MakeHTTPRequestTest, AnswersPastTheBoundsFail) {
  server_.Route("GET", "/big", FakeAnswer::Fixed(200, std::string(4096, 'x')));
  FakeAnswer slow = FakeAnswer::Fixed(200, "late");
  slow.first_byte_delay = 5s;
  server_.Route("GET", "/slow", slow);
  const char* script = R"(
norq := import("norq")
r := norq.makeHTTPRequest("GET", input.context.url, {}, "")
output := {}
)";

  // The body of 4096 bytes is four times this bound, and the call fails instead of returning the
  // first 1024 bytes.
  settings_.http.max_response_bytes = 1024;
  auto big = Run(script, server_.url() + "/big");
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().message().find("response body exceeds 1024 bytes"), std::string::npos)
      << big.error().message();

  settings_.http.timeout = 200ms;
  auto start = std::chrono::steady_clock::now();
  auto timed_out = Run(script, server_.url() + "/slow");
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().message().rfind("runtime error: ", 0), 0u);
  // The answer would start after 5 s, so ending within 3 s shows that the time-out of 200 ms cut
  // the call off.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(MakeHTTPRequestTest, TheRunsDeadlineAndStopEndACallUnderWay) {
  FakeAnswer stall = FakeAnswer::Fixed(200, "never");
  stall.first_byte_delay = 30s;
  server_.Route("GET", "/stall", stall);
  const char* script = R"(
norq := import("norq")
r := norq.makeHTTPRequest("GET", input.context.url, {}, "")
output := {}
)";

  settings_.limits.timeout = 300ms;
  auto start = std::chrono::steady_clock::now();
  auto deadline = Run(script, server_.url() + "/stall");
  ASSERT_FALSE(deadline);
  // Only the prefix is checked. Call also shortens the request's own time-out to what is left of
  // the run, so the transport and RunToEnd reach their limits at nearly the same moment, and the
  // wording depends on which comes first.
  EXPECT_EQ(deadline.error().message().rfind("runtime error: ", 0), 0u)
      << deadline.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  // The run's limit is raised far above the 3 s checked below, so that the stop request is what
  // ends this call.
  settings_.limits.timeout = 30s;
  std::stop_source client_gone;
  const size_t before = server_.request_count();
  // Waiting until the server has the request makes sure the stop hits a call under way and not one
  // yet to begin. The thread is declared after the objects it refers to and joins when destroyed,
  // so it ends before they do.
  std::jthread leave([&] {
    // The client goes away while the call is waiting for its answer.
    server_.WaitForRequests(before + 1, 5s);
    client_gone.request_stop();
  });
  start = std::chrono::steady_clock::now();
  auto stopped = Run(script, server_.url() + "/stall", "", client_gone.get_token());
  ASSERT_FALSE(stopped);
  EXPECT_NE(stopped.error().message().find("context canceled"), std::string::npos)
      << stopped.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(RedactedURL, KeepsSchemeHostAndPathOnly) {
  // The port belongs to the host part and stays; the user name, password, query and fragment go.
  EXPECT_EQ(RedactedURL("https://user:pw@api.example.com:8443/v1/check?key=s#frag"),
            "https://api.example.com:8443/v1/check");
  EXPECT_EQ(RedactedURL("http://h/p"), "http://h/p");
}

}  // namespace
}  // namespace pontrel::scripting
