#pragma once
// What the server's tests share: a gateway database in a temp dir with its
// service container, an LLM on a fake vendor, an app token, and plain curl
// requests against the listener. For test files only.

#include <gtest/gtest.h>

#include <curl/curl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "internal/database/database.h"
#include "internal/services/management_service.h"
#include "internal/services/service_container.h"
#include "internal/services/token_service.h"
#include "tests/fakes/fake_server.h"

namespace pontrel::internal::server {
namespace {

struct Answer {
  long status = 0;
  std::string body;
  std::string headers;
};

size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

Answer Get(uint16_t port, const std::string& path, const std::string& header = {}) {
  Answer a;
  CURL* curl = curl_easy_init();
  curl_slist* headers = header.empty() ? nullptr : curl_slist_append(nullptr, header.c_str());
  if (headers != nullptr) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &a.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Collect);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &a.headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &a.status);
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
  return a;
}

Answer Post(uint16_t port, const std::string& path, const std::string& body,
            const std::string& authorization) {
  Answer a;
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, authorization.c_str());
  headers = curl_slist_append(headers, "Content-Type: application/json");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &a.body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &a.status);
  curl_easy_cleanup(curl);
  curl_slist_free_all(headers);
  return a;
}

// A vendor's whole chat answer: "hi", 3 prompt and 2 completion tokens.
constexpr std::string_view kChatAnswer =
    R"({"id":"c1","object":"chat.completion","model":"gpt-4o","choices":[{"index":0,)"
    R"("message":{"role":"assistant","content":"hi"},"finish_reason":"stop"}],)"
    R"("usage":{"prompt_tokens":3,"completion_tokens":2,"total_tokens":5}})";

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("server_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto db = database::Connect({.dsn = (dir_ / "gw.db").string()});
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE(database::Migrate(**db));
    db_ = *db;
    config_.Security.EncryptionKey = "0123456789abcdef0123456789abcdef";
    config_.OCIPlugins.CacheDir.clear();  // no OCI plugin cache under /var/lib
    config_.Server.Host = "127.0.0.1";
    config_.Server.Port = 0;
    auto container = services::NewServiceContainer(db_, config_);
    ASSERT_TRUE(container) << container.error().message();
    services_ = std::move(*container);
  }
  void TearDown() override {
    services_.reset();
    if (db_) (void)db_->Close();
    std::filesystem::remove_all(dir_);
  }

  // An OpenAI LLM on `vendor` with the key "sk-vendor" and model gpt-4o.
  auto CreateFakeOpenAI(const tests::fakes::FakeServer& vendor) {
    return services_->Management->CreateLLM({.name = "Fake OpenAI",
                                             .vendor = "openai",
                                             .endpoint = vendor.url() + "/v1",
                                             .api_key = "sk-vendor",
                                             .default_model = "gpt-4o"});
  }

  // Fixes the port the server will listen on before it starts: the
  // OpenAI-compatible route calls the gateway on it.
  void PickAFreePort() {
    boost::asio::io_context ctx;
    boost::asio::ip::tcp::acceptor probe(ctx, {boost::asio::ip::make_address("127.0.0.1"), 0});
    config_.Server.Port = probe.local_endpoint().port();
  }

  // The text of a token of a new app that may use `llm_id`; empty (and the
  // test failed) when either cannot be made.
  std::string AppTokenFor(uint64_t llm_id) {
    auto app = services_->Management->CreateApp({.name = "app",
                                                 .owner_email = "dev@example.com",
                                                 .monthly_budget = 100,
                                                 .llm_ids = {llm_id}});
    if (!app) {
      ADD_FAILURE() << app.error().message();
      return "";
    }
    auto token = services_->Token->GenerateToken({.app_id = app->id, .name = "key"});
    if (!token) {
      ADD_FAILURE() << token.error().message();
      return "";
    }
    return token->token;
  }

  std::filesystem::path dir_;
  config::Config config_;
  std::shared_ptr<platform::sql::Database> db_;
  std::unique_ptr<services::ServiceContainer> services_;
};

}  // namespace
}  // namespace pontrel::internal::server
