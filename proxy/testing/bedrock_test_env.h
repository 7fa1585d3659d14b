#pragma once
// What the tests of the proxy's Bedrock paths share: the gateway's stored
// configuration as an in-memory service, a budget service that can refuse
// and counts its re-reads, an analytics handler that keeps what it is
// given, and a fixture with a fake Bedrock Runtime on loopback behind a
// real gateway server.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include "analytics/analytics.h"
#include "platform/http/client.h"
#include "platform/http/recorder.h"
#include "platform/http/server.h"
#include "platform/json/writer.h"
#include "proxy/proxy.h"
#include "proxy/testing/test_support.h"
#include "services/budget_service_interface.h"
#include "services/service_interface.h"
#include "tests/fakes/aws/fake_bedrock.h"

namespace pontrel::proxy::testing {

namespace asio = boost::asio;
namespace http = platform::http;
using std::chrono::milliseconds;

inline constexpr std::string_view kAppSecret = "app-secret-0123456789";
inline constexpr std::string_view kDefaultModel = "anthropic.claude-3-haiku-20240307-v1:0";




inline models::Filter ResponseFilter(std::string name, std::string_view source) {
  models::Filter f;
  f.id = 20;
  f.name = std::move(name);
  f.script.assign(source.begin(), source.end());
  f.response_filter = true;
  return f;
}

// A script that blocks an answer, or a piece of a stream, whose own text
// holds `word`, with the message "saw <word>".
inline std::string BlockOnWord(std::string_view word) {
  return "text := import(\"text\")\n"
         "output := {block: text.contains(input.raw_input, \"" + std::string(word) +
         "\"), message: \"saw " + std::string(word) + "\"}\n";
}


class BedrockEnv : public ::testing::Test {
 protected:
  BedrockEnv() : bedrock_(kKeys, "us-east-1") {}

  void SetUp() override {
    analytics_ = std::make_shared<RecordingAnalytics>();
    analytics::SetHandler(analytics_);
    service_ = std::make_shared<MemoryService>();
    budgets_ = std::make_shared<CountingBudgets>();
    models::LLM llm;
    llm.id = 41;
    llm.name = "Team Bedrock";
    llm.vendor = "bedrock";
    llm.active = true;
    llm.default_model = std::string(kDefaultModel);
    // Names under .localhost reach loopback; the region comes from the name.
    llm.api_endpoint =
        "http://bedrock-mantle.us-east-1.localhost:" + std::to_string(bedrock_.server().port());
    llm.metadata = boost::json::object{{"aws_access_key_id", kKeys.access_key_id},
                                       {"aws_secret_access_key", kKeys.secret_access_key}};
    service_->llms.push_back(llm);
    models::LLM openai;
    openai.id = 42;
    openai.name = "Plain OpenAI";
    openai.vendor = "openai";
    openai.active = true;
    openai.api_endpoint = "http://127.0.0.1:9/v1";
    service_->llms.push_back(openai);

    service_->app = testing::ActiveApp(kAppSecret);
    service_->app.user_id = 3;
  }

  void TearDown() override {
    if (server_) (void)server_->Shutdown(milliseconds(2000));
    if (proxy_) proxy_->WaitForAnalyzers(milliseconds(5000));
    analytics::SetHandler(nullptr);
  }

  models::LLM& bedrock_llm() { return service_->llms[0]; }

  // Builds the proxy (and, with `serve`, the gateway server) once the LLMs
  // are set.
  void Start(bool serve = true) {
    service_->app.llms = service_->llms;
    proxy_ = Proxy::New(service_, budgets_, core::Config{});
    ASSERT_TRUE(proxy_->Reload());
    if (!serve) return;
    http::ServerOptions options;
    options.host = "127.0.0.1";
    options.port = 0;
    options.io_threads = 2;
    auto server = http::Server::New(options, proxy_->Handler());
    ASSERT_TRUE(server) << server.error().message();
    server_ = std::move(*server);
    ASSERT_TRUE(server_->Start());
  }

  Answer Post(std::string_view path, std::string body,
              std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::ClientRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(server_->port()) + std::string(path);
    req.body = std::move(body);
    req.headers.Set("Content-Type", "application/json");
    req.headers.Set("x-api-key", std::string(kAppSecret));
    for (auto& [k, v] : headers) req.headers.Set(k, v);
    req.timeout = milliseconds(20'000);
    return Exchange(*client_, std::move(req));
  }

  // The body of the last request the fake Bedrock accepted.
  boost::json::value LastBedrockBody() {
    auto requests = bedrock_.server().requests();
    if (requests.empty()) return nullptr;
    return boost::json::parse(requests.back().body);
  }

  static inline const platform::sigv4::Credentials kKeys{
      .access_key_id = "AKIDEXAMPLE",
      .secret_access_key = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"};

  tests::fakes::aws::FakeBedrock bedrock_;
  std::shared_ptr<RecordingAnalytics> analytics_;
  std::shared_ptr<MemoryService> service_;
  std::shared_ptr<CountingBudgets> budgets_;
  std::shared_ptr<Proxy> proxy_;
  std::unique_ptr<http::Server> server_;
  std::shared_ptr<http::Client> client_ = http::Client::New();
};

}  // namespace pontrel::proxy::testing
