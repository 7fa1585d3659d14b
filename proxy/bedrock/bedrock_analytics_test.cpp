// The analytics records of the proxy's Bedrock paths, handed to a recording
// analytics handler.

#include "proxy/bedrock/bedrock_analytics.h"

#include <gtest/gtest.h>

#include "proxy/testing/bedrock_test_env.h"
#include "proxy/core/failover.h"

namespace pontrel::proxy::bedrock {
using namespace pontrel::proxy::openai;
using namespace pontrel::proxy::stages;
using namespace pontrel::proxy::testing;
using namespace pontrel::proxy::core;
namespace {

// Calls the record functions directly on the test's own thread, so the tests read the handler's
// records straight after each call without waiting.
class BedrockAnalyticsTest : public BedrockEnv {
 protected:
  // Copies the LLM and the app as they are at this moment: a test that changes either must do so
  // before it asks for the subject.
  BedrockRecordSubject Subject(std::string_view raw_body, const http::Request& r) {
    return NewBedrockRecordSubject(std::make_shared<models::LLM>(bedrock_llm()),
                                   std::make_shared<models::App>(service_->app), "model-x",
                                   raw_body, r, platform::time::FromUnixSeconds(1700000000));
  }
  http::Request request_ = http::NewRequest("POST", "/llm/stream/team-bedrock/model/m/x");
};

TEST_F(BedrockAnalyticsTest, ProxyLogsCutBodiesAndNameTheCall) {
  // Longer than the limit of 65535 bytes, so both the request body and the answer have to be cut.
  const std::string big(70000, 'q');
  RecordBedrockProxyLog(Subject(big, request_), big);
  // Affects only the second subject; the first was built from an earlier copy of the LLM.
  bedrock_llm().dont_log_bodies = true;
  RecordBedrockProxyLog(Subject(big, request_), "answer");

  std::vector<models::ProxyLog> logs = analytics_->proxy_logs();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].RequestBody, big.substr(0, 65535));
  EXPECT_EQ(logs[0].ResponseBody, big.substr(0, 65535));
  EXPECT_EQ(logs[0].ModelName, "model-x");
  EXPECT_EQ(logs[0].Vendor, "bedrock");
  EXPECT_EQ(logs[0].LLMID, 41u);
  EXPECT_EQ(logs[0].AppID, 7u);
  EXPECT_EQ(logs[0].UserID, 3u);
  EXPECT_EQ(logs[0].ResponseCode, 200);
  EXPECT_EQ(logs[0].TimeStamp, platform::time::FromUnixSeconds(1700000000));
  EXPECT_FALSE(logs[0].FailoverFromLLMID);
  EXPECT_EQ(logs[0].FailoverAttempt, 0);
  // Both bodies are gone although both were passed in: the request body is dropped when the
  // subject is built, the answer when the log is filled.
  EXPECT_TRUE(logs[1].RequestBody.empty());
  EXPECT_TRUE(logs[1].ResponseBody.empty());
}

TEST_F(BedrockAnalyticsTest, ChatRecordsArePricedInTheFixedOrder) {
  // Rates where the order of the sum shows: 1e16 + 1 + 1 in this order is
  // 1e16 in doubles, while 1 + 1 first would give 1e16 + 2.
  models::ModelPrice price;
  price.model_name = "model-x";
  price.vendor = "bedrock";
  price.cpit = 1;
  price.cpt = 1e16;
  price.cache_write_pt = 1;
  price.cache_read_pt = 1;
  price.currency = "EUR";
  service_->prices["model-x"] = price;

  const BedrockRecordSubject subject = Subject("{}", request_);
  RecordBedrockChatRecord(*service_, *budgets_, subject,
                          {.input = 1, .output = 1, .cache_write = 1, .cache_read = 1});
  std::vector<models::LLMChatRecord> records = analytics_->chat_records();
  ASSERT_EQ(records.size(), 1u);
  const models::LLMChatRecord& r = records[0];
  // Exact equality is meant here. Doubles near 1e16 lie 2 apart, so each added 1 is a tie that
  // rounds back to 1e16, and 10000 x 1e16 is 1e20. Another order of adding could change the last
  // bits and fail this.
  EXPECT_EQ(r.Cost, 1e20);
  EXPECT_EQ(r.Currency, "EUR");
  EXPECT_EQ(r.Name, "model-x");
  EXPECT_EQ(r.PromptTokens, 1);
  EXPECT_EQ(r.ResponseTokens, 1);
  EXPECT_EQ(r.TotalTokens, 2);  // cache tokens are not in the total
  EXPECT_EQ(r.CacheWritePromptTokens, 1);
  EXPECT_EQ(r.CacheReadPromptTokens, 1);
  EXPECT_EQ(r.Choices, 1);
  // The record function does not set this field, so it keeps its default.
  EXPECT_EQ(r.ToolCalls, 0);
  EXPECT_EQ(r.InteractionType, "proxy");
  EXPECT_EQ(r.TimeStamp, platform::time::FromUnixSeconds(1700000000));
  EXPECT_EQ(budgets_->analyzed.load(), 1);

  // Everyday rates: 10000 x (prompt x input rate + response x output rate).
  price.cpit = 0.000003;
  price.cpt = 0.000015;
  price.cache_write_pt = 0;
  price.cache_read_pt = 0;
  service_->prices["model-x"] = price;
  // The cache counts left out of the initializer are 0.
  RecordBedrockChatRecord(*service_, *budgets_, subject, {.input = 1000, .output = 200});
  ASSERT_EQ(analytics_->chat_records().size(), 2u);
  // Compared with a tolerance because rates such as 0.000003 have no exact double: 0.003 + 0.003 =
  // 0.006, times 10000 is 60.
  EXPECT_DOUBLE_EQ(analytics_->chat_records()[1].Cost, 60.0);

  // A model without a price costs nothing; all-zero counts record nothing.
  service_->prices.clear();
  RecordBedrockChatRecord(*service_, *budgets_, subject, {.input = 5});
  RecordBedrockChatRecord(*service_, *budgets_, subject, {});
  // The call with 5 input tokens added the third record, at cost 0; the empty counts added none.
  ASSERT_EQ(analytics_->chat_records().size(), 3u);
  EXPECT_EQ(analytics_->chat_records()[2].Cost, 0);
  // One analysis for each chat record written, including the one that cost nothing.
  EXPECT_EQ(budgets_->analyzed.load(), 3);
}

TEST_F(BedrockAnalyticsTest, WholeAnswersRecordAChatRecordOnlyWithAUsage) {
  // Output and cache write counts stay unset, to show that they are read as 0 and do not stop the
  // record.
  platform::aws::TokenUsage usage;
  usage.inputTokens = 4;
  usage.cacheReadInputTokens = 2;
  RecordBedrockAnalytics(*service_, *budgets_, Subject("{}", request_), &usage, "body");
  RecordBedrockAnalytics(*service_, *budgets_, Subject("{}", request_), nullptr, "body");
  // Both calls write a proxy log; only the one with a usage goes on to a chat record.
  EXPECT_EQ(analytics_->proxy_logs().size(), 2u);
  ASSERT_EQ(analytics_->chat_records().size(), 1u);
  EXPECT_EQ(analytics_->chat_records()[0].PromptTokens, 4);
  EXPECT_EQ(analytics_->chat_records()[0].ResponseTokens, 0);
  EXPECT_EQ(analytics_->chat_records()[0].CacheReadPromptTokens, 2);
}

TEST_F(BedrockAnalyticsTest, FailedAttemptsLogTheirStatusAndErrorAndTheFailoverOrigin) {
  // Has to be set before Subject is called, because the subject takes its snapshot of the context
  // then.
  request_.context.Set(kFailoverMarkerKey, FailoverMarker{.from_llm_id = 9, .attempt = 2});
  AttemptFailure failure;
  failure.err = Error("Bedrock Converse failed: Converse: 429 \"quota\" <x>");
  failure.status = 429;
  failure.has_status = true;
  RecordBedrockFailedAttempt(Subject("{}", request_), failure);
  // No error object here, only a status: the log must still carry a well-formed body with an empty
  // message.
  RecordBedrockFailedAttempt(Subject("{}", request_), AttemptFailure{.status = 502});

  std::vector<models::ProxyLog> logs = analytics_->proxy_logs();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].ResponseCode, 429);
  EXPECT_EQ(logs[0].ResponseBody,
            R"({"error":{"message":"Bedrock Converse failed: Converse: 429 \"quota\" \u003cx\u003e"}})");
  EXPECT_EQ(logs[0].FailoverFromLLMID, std::optional<uint64_t>(9));
  EXPECT_EQ(logs[0].FailoverAttempt, 2);
  EXPECT_EQ(logs[1].ResponseBody, R"({"error":{"message":""}})");
  EXPECT_TRUE(analytics_->chat_records().empty());
  // A failed attempt has no token counts, so the budget is not analyzed again.
  EXPECT_EQ(budgets_->analyzed.load(), 0);
}

}  // namespace
}  // namespace pontrel::proxy::bedrock
