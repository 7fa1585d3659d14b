// fake_vendor: an OpenAI-compatible chat endpoint on loopback, for trying
// the gateway by hand and for the README's walk-through.
//
//   fake_vendor [-port N]        (default 9000)
//
// POST /v1/chat/completions answers one assistant message whole, or, when
// the body asks for "stream": true, as server-sent chunks ending in
// "data: [DONE]" (with a usage chunk when "stream_options" asks for it).
// The answer's model is the request's. Stops on SIGINT or SIGTERM.

#include <fmt/format.h>
#include <signal.h>

#include <boost/json/value.hpp>
#include <boost/system/system_error.hpp>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "tests/fakes/fake_server.h"
#include "tests/fakes/vendors/fake_vendors.h"

namespace {

namespace fakes = pontrel::tests::fakes;
namespace json = pontrel::platform::json;

constexpr std::string_view kReply = "Hello from the fake vendor.";

struct ChatRequest {
  std::string model = "gpt-4o";
  bool stream = false;
  bool include_usage = false;
};

ChatRequest ReadRequest(std::string_view body) {
  ChatRequest out;
  auto parsed = json::Parse(body);
  if (!parsed || !parsed->is_object()) return out;
  const boost::json::object& o = parsed->get_object();
  if (auto model = json::GetString(o, "model"); model && !model->empty()) out.model = *model;
  if (auto stream = json::GetBool(o, "stream"); stream) out.stream = *stream;
  if (auto options = json::GetObject(o, "stream_options"); options && *options != nullptr) {
    if (auto usage = json::GetBool(**options, "include_usage"); usage) out.include_usage = *usage;
  }
  return out;
}

std::string Chunk(const ChatRequest& r, std::string_view delta, std::string_view finish) {
  return fmt::format(
      R"({{"id":"chatcmpl-fake","object":"chat.completion.chunk","created":1700000000,"model":{},)"
      R"("choices":[{{"index":0,"delta":{},"finish_reason":{}}}]}})",
      json::Quote(r.model), delta, finish.empty() ? "null" : json::Quote(finish));
}

fakes::FakeAnswer Answer(const fakes::FakeRequest& request) {
  const ChatRequest r = ReadRequest(request.body);
  if (!r.stream) {
    std::string body = fakes::vendors::OpenAIChatAnswer(kReply, 12, 7);
    // The canned answer names gpt-4o; answer with the model asked for.
    const std::string canned = "\"model\":\"gpt-4o\"";
    if (size_t at = body.find(canned); at != std::string::npos) {
      body.replace(at, canned.size(), "\"model\":" + json::Quote(r.model));
    }
    return fakes::FakeAnswer::Fixed(200, std::move(body));
  }
  std::vector<std::string> events;
  events.push_back(Chunk(r, R"({"role":"assistant","content":""})", ""));
  for (std::string_view piece : {"Hello ", "from the ", "fake vendor."}) {
    events.push_back(Chunk(r, "{\"content\":" + json::Quote(piece) + "}", ""));
  }
  events.push_back(Chunk(r, "{}", "stop"));
  if (r.include_usage) {
    events.push_back(fmt::format(
        R"({{"id":"chatcmpl-fake","object":"chat.completion.chunk","created":1700000000,"model":{},)"
        R"("choices":[],"usage":{{"prompt_tokens":12,"completion_tokens":7,"total_tokens":19}}}})",
        json::Quote(r.model)));
  }
  return fakes::vendors::OpenAIStream(events);
}

}  // namespace

int main(int argc, char** argv) {
  uint16_t port = 9000;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if ((arg == "-port" || arg == "--port") && i + 1 < argc) {
      port = static_cast<uint16_t>(std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [-port N]\n", argv[0]);
      return 2;
    }
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocked before the server's threads start, so only sigwait sees them.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  try {
    fakes::FakeServer server(2, port);
    server.Route("POST", "/v1/chat/completions", &Answer);
    std::printf("fake vendor listening on %s\n", server.url().c_str());
    std::fflush(stdout);
    int received = 0;
    sigwait(&signals, &received);
  } catch (const boost::system::system_error& e) {
    std::fprintf(stderr, "fake_vendor: cannot listen on port %u: %s\n", port, e.what());
    return 1;
  }
  return 0;
}
