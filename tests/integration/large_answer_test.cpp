// Answers many times the relay's capture cap through the real pontrel
// binary and a fake vendor on loopback: the client gets every byte, the
// analytics row carries the vendor's own usage and the stored body its
// first bytes, and the gateway's peak memory stays far below the answers'
// size (a relay that kept or parsed the whole answer would add several
// times that size).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "internal/database/database.h"
#include "tests/fakes/fake_server.h"
#include "tests/fakes/peak_rss.h"
#include "tests/integration/gateway_process.h"

namespace pontrel::tests::integration {
namespace {

namespace json = boost::json;
namespace db = internal::database;
using fakes::FakeAnswer;
using fakes::FakeRequest;
using fakes::PeakRssKiB;

// What a proxy log stores of a body.
constexpr size_t kStoredBodyBytes = 65535;
constexpr size_t kAnswerBytes = 32u << 20;


// Text of about `bytes` bytes with escapes and multi-byte characters
// spread through it, so that cuts fall on every kind of character.
std::string Text(size_t bytes) {
  static const std::string kUnit =
      "lorem ipsum \\\"quoted\\\" caf\xc3\xa9 \\u00e9 \\ud83d\\ude00 \xe2\x82\xac tab\\t ";
  std::string out;
  out.reserve(bytes + kUnit.size());
  while (out.size() < bytes) out += kUnit;
  return out;
}

const json::value& At(const json::value& v, std::string_view key) {
  static const json::value kNull;
  if (!v.is_object()) return kNull;
  const json::value* m = v.get_object().if_contains(key);
  return m == nullptr ? kNull : *m;
}

struct Row {
  int64_t prompt_tokens = 0;
  int64_t response_tokens = 0;
  int64_t total_tokens = 0;
  int64_t choices = 0;
  int64_t status_code = 0;
  std::string response_body;
};

TEST(LargeAnswers, AreRelayedWholeAndRecordedWithTheVendorsUsageInBoundedMemory) {
  // The whole answer: one choice whose content is most of its bytes.
  const std::string whole = R"({"id":"big","object":"chat.completion","model":"gpt-4o-big",)"
                            R"("choices":[{"index":0,"message":{"role":"assistant","content":")" +
                            Text(kAnswerBytes) +
                            R"("},"finish_reason":"stop"}],)"
                            R"("usage":{"prompt_tokens":11,"completion_tokens":7777,)"
                            R"("total_tokens":7788}})";
  FakeAnswer whole_answer;
  whole_answer.headers = {{"Content-Type", "application/json"}};
  for (size_t at = 0; at < whole.size(); at += 64u << 10) {
    whole_answer.pieces.push_back(whole.substr(at, 64u << 10));
  }
  // The stream: events of about 1 KiB, the usage in the last one.
  const std::string piece_text = Text(900);
  std::vector<std::string> events;
  while (events.size() * 1024 < kAnswerBytes) {
    events.push_back(R"({"id":"s","object":"chat.completion.chunk","model":"gpt-4o-big",)"
                     R"("choices":[{"index":0,"delta":{"content":")" +
                     piece_text + R"("},"finish_reason":null}]})");
  }
  const int64_t choice_events = static_cast<int64_t>(events.size());
  events.push_back(R"({"id":"s","object":"chat.completion.chunk","model":"gpt-4o-big","choices":[],)"
                   R"("usage":{"prompt_tokens":13,"completion_tokens":32000,"total_tokens":32013}})");
  events.push_back("[DONE]");
  const FakeAnswer stream_answer = FakeAnswer::Sse(events);
  std::string streamed;
  for (const std::string& p : stream_answer.pieces) streamed += p;

  fakes::FakeServer vendor(2);
  vendor.Route("POST", "/v1/chat/completions", [&](const FakeRequest& r) {
    if (r.body.find("\"stream\":true") != std::string::npos) return stream_answer;
    if (r.body.find("\"big\"") != std::string::npos) return whole_answer;
    return FakeAnswer::Fixed(200, R"({"id":"w","model":"gpt-4o","choices":[],)"
                                  R"("usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})");
  });

  ::setenv("TZ", "UTC", 1);
  // Bodies stored, and stored as the proxy log has them (not cut again).
  // A sanitizer build holds freed memory in quarantine, which the
  // high-water mark would count as if it were live: none is held here.
  GatewayProcess gw({"ANALYTICS_STORE_REQUESTS=true", "ANALYTICS_STORE_RESPONSES=true",
                     "ANALYTICS_MAX_BODY_SIZE=1048576",
                     "ASAN_OPTIONS=quarantine_size_mb=0:thread_local_quarantine_size_kb=0"});
  ASSERT_TRUE(gw.error().empty()) << gw.error();
  const Answer llm = gw.Call(
      "POST", "/api/v1/llms",
      json::serialize(json::object{{"name", "Big Vendor"},
                                   {"vendor", "openai"},
                                   {"api_key", "sk-big"},
                                   {"endpoint", vendor.url() + "/v1"},
                                   {"default_model", "gpt-4o"}}));
  ASSERT_EQ(llm.status, 201) << llm.body;
  const int64_t llm_id = At(llm.Data(), "ID").to_number<int64_t>();
  const Answer app = gw.Call("POST", "/api/v1/apps",
                             json::serialize(json::object{{"name", "big app"},
                                                          {"owner_email", "big@example.com"},
                                                          {"llm_ids", json::array{llm_id}}}));
  ASSERT_EQ(app.status, 201) << app.body;
  const Answer token = gw.Call(
      "POST", "/api/v1/tokens",
      json::serialize(json::object{{"app_id", At(app.Data(), "ID")}, {"name", "big"},
                                   {"scopes", nullptr}}));
  ASSERT_EQ(token.status, 201) << token.body;
  const std::string secret(At(token.Data(), "token").as_string());
  ASSERT_EQ(gw.Call("POST", "/api/v1/system/reload").status, 200);
  const std::string slug = At(llm.Data(), "slug").is_string()
                               ? std::string(At(llm.Data(), "slug").as_string())
                               : std::string("big-vendor");
  const std::string path = "/llm/rest/" + slug + "/v1/chat/completions";
  const std::string stream_path = "/llm/stream/" + slug + "/v1/chat/completions";

  // A small exchange first, so that the peak below is what the large
  // answers add to a gateway that has served.
  const std::string chat = R"({"model":"gpt-4o","messages":[{"role":"user","content":"hi"}])";
  ASSERT_EQ(gw.Call("POST", path, chat + "}", secret).status, 200);
  auto rows = [&gw] {
    std::vector<Row> out;
    db::ConnectOptions options;
    options.dsn = gw.dsn();
    options.log_level = "silent";
    auto database = db::Connect(options);
    if (!database) return out;
    (void)(*database)->Select(
        "SELECT prompt_tokens, response_tokens, total_tokens, choices, status_code, response_body "
        "FROM analytics_events ORDER BY id",
        {}, [&out](const platform::sql::Row& r) -> Status {
          out.push_back({r.Int64(0), r.Int64(1), r.Int64(2), r.Int64(3), r.Int64(4),
                         std::string(r.Text(5))});
          return {};
        });
    (void)db::Close(**database);
    return out;
  };
  auto wait_for_rows = [&rows](size_t n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::vector<Row> got = rows();
    while (got.size() < n && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      got = rows();
    }
    return got;
  };
  ASSERT_EQ(wait_for_rows(1).size(), 1u);

  const long before = PeakRssKiB(/*reset=*/true, gw.pid());
  if (before < 0) GTEST_SKIP() << "cannot read or reset the gateway's peak memory here";
  const Answer got_whole = gw.Call("POST", path, chat + R"(,"user":"big"})", secret);
  const Answer got_stream = gw.Call("POST", stream_path, chat + R"(,"stream":true})", secret);
  const std::vector<Row> recorded = wait_for_rows(3);
  const long added_kib = PeakRssKiB(/*reset=*/false, gw.pid()) - before;

  EXPECT_EQ(got_whole.status, 200);
  EXPECT_TRUE(got_whole.body == whole) << "whole answer of " << got_whole.body.size()
                                       << " bytes, sent " << whole.size();
  EXPECT_EQ(got_stream.status, 200);
  EXPECT_TRUE(got_stream.body == streamed) << "stream of " << got_stream.body.size()
                                           << " bytes, sent " << streamed.size();

  ASSERT_EQ(recorded.size(), 3u) << gw.log();
  std::map<int64_t, Row> by_prompt;
  for (const Row& row : recorded) by_prompt[row.prompt_tokens] = row;
  ASSERT_TRUE(by_prompt.contains(11) && by_prompt.contains(13)) << gw.log();
  const Row& w = by_prompt[11];
  EXPECT_EQ(w.response_tokens, 7777);
  EXPECT_EQ(w.total_tokens, 7788);
  EXPECT_EQ(w.choices, 1);
  EXPECT_EQ(w.status_code, 200);
  EXPECT_TRUE(w.response_body == whole.substr(0, kStoredBodyBytes))
      << "stored " << w.response_body.size() << " bytes";
  const Row& s = by_prompt[13];
  EXPECT_EQ(s.response_tokens, 32000);
  EXPECT_EQ(s.total_tokens, 32013);
  EXPECT_EQ(s.choices, choice_events);  // the stream analysis counts each event's choices
  EXPECT_TRUE(s.response_body == streamed.substr(0, kStoredBodyBytes))
      << "stored " << s.response_body.size() << " bytes";

  // Two answers of 32 MiB each: keeping either whole (let alone decoding
  // and parsing it) would add more than half of one.
  RecordProperty("peak_rss_added_kib", static_cast<int>(added_kib));
  std::printf("gateway peak RSS grew by %ld KiB over two answers of %zu MiB\n", added_kib,
              kAnswerBytes >> 20);
  EXPECT_LT(added_kib, static_cast<long>(kAnswerBytes >> 11))
      << "peak RSS grew by " << added_kib / 1024 << " MiB";
}

}  // namespace
}  // namespace pontrel::tests::integration
