/*
 * Runs the analytics pulse plugin against a real gRPC server on the loopback interface and checks
 * the messages that arrive there. The sending tests create a fake control side, build a plugin
 * that calls it, feed in records, then wait for a pulse or call Stop to flush, and read what the
 * fake recorded. The fake's handler and its wait helper both take the fake's mutex, so a test has
 * to release that mutex before it waits or stops the plugin. The last test covers configuration
 * parsing and needs no server.
 */
#include "internal/plugins/analytics_pulse_plugin.h"

#include <gtest/gtest.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include <condition_variable>
#include <mutex>

#include <boost/json/parse.hpp>

#include "proto/config_sync.grpc.pb.h"

namespace pontrel::internal::plugins {
namespace {

using namespace std::chrono_literals;
namespace ifc = ::pontrel::plugins::interfaces;

// The control side's pulse call on loopback: keeps every pulse, and fails
// the next `fail_next` calls.
class FakeControl final : public pontrel::ConfigurationSyncService::Service {
 public:
  // Port 0 lets the system pick a free port, which BuildAndStart writes into port_. The stub can
  // therefore be made only after the server has started.
  FakeControl() {
    grpc::ServerBuilder builder;
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(this);
    server_ = builder.BuildAndStart();
    stub_ = pontrel::ConfigurationSyncService::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials()));
  }
  // Calls still running get two seconds to finish before they are cancelled. Shutting down here,
  // ahead of member destruction, keeps a handler from touching the mutex or the vectors once they
  // are gone.
  ~FakeControl() override { server_->Shutdown(std::chrono::system_clock::now() + 2s); }

  // Every call lands in attempts, but a failed one returns before it reaches pulses or the notify.
  // With fail_next at 1, two calls leave two attempts and one pulse.
  grpc::Status SendAnalyticsPulse(grpc::ServerContext*, const pontrel::AnalyticsPulse* req,
                                  pontrel::AnalyticsPulseResponse* resp) override {
    std::lock_guard lock(mu);
    attempts.push_back(*req);
    if (fail_next > 0) {
      --fail_next;
      return grpc::Status(grpc::StatusCode::UNAVAILABLE, "control is away");
    }
    pulses.push_back(*req);
    resp->set_success(true);
    resp->set_processed_records(req->total_records());
    cv.notify_all();
    return grpc::Status::OK;
  }

  // The returned function shares ownership of the stub and makes a new ClientContext for each
  // call, since gRPC does not allow a context to be reused. The relative deadline becomes an
  // absolute time when the call starts, and a failed status is reduced to its message.
  PulseSender Sender() {
    return [stub = stub_](const pontrel::AnalyticsPulse& p,
                          std::chrono::milliseconds deadline) -> Result<pontrel::AnalyticsPulseResponse> {
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + deadline);
      pontrel::AnalyticsPulseResponse resp;
      grpc::Status s = stub->SendAnalyticsPulse(&ctx, p, &resp);
      if (!s.ok()) return Fail(s.error_message());
      return resp;
    };
  }
  // Counts answered pulses only, including those that arrived before the wait began. Gives up
  // after ten seconds and then returns false. The caller must not hold mu.
  bool WaitForPulses(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return pulses.size() >= n; });
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<pontrel::AnalyticsPulse> pulses;    // guarded by mu: answered
  std::vector<pontrel::AnalyticsPulse> attempts;  // guarded by mu: every call
  int fail_next = 0;                              // guarded by mu

 private:
  // Zero until the server has started.
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<pontrel::ConfigurationSyncService::Stub> stub_;
};

// The plugin keeps a reference to control through the lambda, so control has to outlive it; the
// tests declare control first for that reason. Fatal ASSERT macros work only in functions
// returning void, so a failure here is recorded with EXPECT and handed back as a null pointer for
// the caller to assert on.
std::shared_ptr<AnalyticsPulsePlugin> Make(FakeControl& control, const std::string& config) {
  auto plugin = NewAnalyticsPulsePlugin("edge-1", "ns-a", [&control] { return control.Sender(); },
                                        boost::json::parse(config).as_object());
  EXPECT_TRUE(plugin.has_value()) << plugin.error().message();
  if (!plugin) return nullptr;
  EXPECT_TRUE((*plugin)->Initialize({}).has_value());
  return *plugin;
}

// Fixed values that the assertions compare against, with 10 prompt and 5 response tokens making
// the total of 15. Status code, method, interaction type and endpoint are left unset, so whatever
// a pulse shows for those comes from the plugin.
ifc::AnalyticsData Analytics(std::string vendor, std::string request_id) {
  ifc::AnalyticsData a;
  a.RequestID = std::move(request_id);
  a.Vendor = std::move(vendor);
  a.ModelName = "gpt-4o";
  a.AppID = 3;
  a.LLMID = 4;
  a.PromptTokens = 10;
  a.ResponseTokens = 5;
  a.TotalTokens = 15;
  a.Cost = 120;
  a.RequestBody = "{\"q\":1}";
  a.ResponseBody = "{\"a\":2}";
  a.Timestamp = platform::time::Time(std::chrono::seconds(1'700'000'000));
  return a;
}

TEST(AnalyticsPulsePluginTest, AFinalPulseCarriesEveryKindOfRecordOnStop) {
  FakeControl control;
  // The entry "OPEN" has to exclude the vendor "openai", so matching ignores case and accepts part
  // of a name. The empty entry must match nothing, or the "anthropic" record would be dropped too.
  auto plugin = Make(control, R"({"include_proxy_summaries":true,"excluded_vendors":["OPEN",""]})");
  ASSERT_TRUE(plugin);
  ifc::PluginContext ctx;
  auto excluded = plugin->HandleAnalytics(Analytics("openai", "r0"), ctx);
  ASSERT_TRUE(excluded.has_value());
  // An excluded record is not an error: the call succeeds but reports that it did not take the
  // record.
  EXPECT_TRUE(excluded->Success);
  EXPECT_FALSE(excluded->Handled);
  auto kept = plugin->HandleAnalytics(Analytics("anthropic", "r1"), ctx);
  EXPECT_TRUE(kept->Handled);
  ifc::BudgetUsageData b;
  b.AppID = 3;
  b.TokensUsed = 15;
  b.RequestsCount = 1;
  ASSERT_TRUE(plugin->HandleBudgetUsage(b, ctx).has_value());
  ifc::ProxyLogData p;
  p.AppID = 3;
  p.Vendor = "anthropic";
  p.RequestBody = "12345";
  p.ResponseBody = "123";
  p.ResponseCode = 200;
  ASSERT_TRUE(plugin->HandleProxyLog(p, ctx).has_value());
  plugin->BufferComplianceEvents({{.AppID = 3, .FilterName = "pii"}, {.AppID = 3, .FilterName = "pii2"}});
  plugin->BufferToolCalls({{.ToolID = 9, .OperationID = "search", .ExecTimeMs = 12}});
  // An empty batch must add nothing to the record count.
  plugin->BufferToolCalls({});
  {
    // The lock lives in its own block because Stop sends the final pulse, and the fake's handler
    // could not answer while the test held this mutex.
    std::lock_guard lock(control.mu);
    EXPECT_TRUE(control.pulses.empty()) << "nothing before the interval or the stop";
  }
  ASSERT_TRUE(plugin->Stop().has_value());
  ASSERT_TRUE(plugin->Stop().has_value());  // once
  std::lock_guard lock(control.mu);
  ASSERT_EQ(control.pulses.size(), 1u);
  const pontrel::AnalyticsPulse& m = control.pulses[0];
  EXPECT_EQ(m.edge_id(), "edge-1");
  EXPECT_EQ(m.edge_namespace(), "ns-a");
  EXPECT_EQ(m.sequence_number(), 1u);
  // One analytics, one budget and one proxy record, two compliance events and one tool call make
  // 6; the excluded record is not counted.
  EXPECT_EQ(m.total_records(), 6u);
  ASSERT_EQ(m.analytics_events_size(), 1);
  const auto& e = m.analytics_events(0);
  EXPECT_EQ(e.request_id(), "r1");
  EXPECT_EQ(e.status_code(), 200);
  EXPECT_EQ(e.method(), "POST");
  EXPECT_EQ(e.interaction_type(), "proxy");
  EXPECT_EQ(e.endpoint(), "/anthropic");
  EXPECT_EQ(e.request_tokens(), 10u);
  EXPECT_EQ(e.total_tokens(), 15u);
  EXPECT_EQ(e.cost(), 120);
  EXPECT_EQ(e.timestamp().seconds(), 1'700'000'000);
  EXPECT_EQ(e.request_body(), "") << "bodies only when asked for";
  ASSERT_EQ(m.budget_events_size(), 1);
  EXPECT_EQ(m.budget_events(0).tokens_used(), 15);
  ASSERT_EQ(m.proxy_summaries_size(), 1);
  // The length of the request body "12345".
  EXPECT_EQ(m.proxy_summaries(0).total_request_bytes(), 5u);
  EXPECT_EQ(m.proxy_summaries(0).request_count(), 1u);
  EXPECT_EQ(m.compliance_events_size(), 2);
  ASSERT_EQ(m.tool_calls_size(), 1);
  EXPECT_EQ(m.tool_calls(0).operation_id(), "search");
  EXPECT_LE(m.data_from().seconds(), m.data_to().seconds());
}

// With a limit of 3, any three buffered records send a pulse at once,
// compliance events and tool calls included; sequence numbers follow the
// pulses actually made.
TEST(AnalyticsPulsePluginTest, AFullBufferPulsesAtOnceAndNumbersFollowThePulses) {
  FakeControl control;
  auto plugin = Make(control, R"({"max_buffer_size":3,"include_request_response_data":true})");
  ASSERT_TRUE(plugin);
  ifc::PluginContext ctx;
  ifc::BudgetUsageData b;
  ASSERT_TRUE(plugin->HandleBudgetUsage(b, ctx).has_value());
  ASSERT_TRUE(plugin->HandleBudgetUsage(b, ctx).has_value());
  // Two budget records and this tool call reach the limit of 3.
  plugin->BufferToolCalls({{.ToolID = 1}});
  // The first pulse must be answered before r2 is buffered, so that r2 can only travel in the
  // second one. That pulse holds a single record, below the limit, and is sent by Stop.
  ASSERT_TRUE(control.WaitForPulses(1));
  ASSERT_TRUE(plugin->HandleAnalytics(Analytics("openai", "r2"), ctx).has_value());
  ASSERT_TRUE(plugin->Stop().has_value());
  std::lock_guard lock(control.mu);
  ASSERT_EQ(control.pulses.size(), 2u);
  EXPECT_EQ(control.pulses[0].sequence_number(), 1u);
  EXPECT_EQ(control.pulses[0].total_records(), 3u);
  EXPECT_EQ(control.pulses[1].sequence_number(), 2u);
  EXPECT_EQ(control.pulses[1].analytics_events(0).request_body(), "{\"q\":1}");
  // The second pulse's data starts where the first answered one ended.
  EXPECT_GE(control.pulses[1].data_from().seconds(), control.pulses[0].data_to().seconds());
}

// A pulse whose call fails is sent again with its own sequence number and
// data_from; a pulse that does not fit the control side's limit is split.
TEST(AnalyticsPulsePluginTest, FailedPulsesAreSentAgainAndLargeOnesSplit) {
  FakeControl control;
  auto plugin = Make(control, R"({"max_buffer_size":100000})");
  ASSERT_TRUE(plugin);
  ifc::PluginContext ctx;
  // With a limit of 100000 the buffer does not fill, so nothing is sent until Stop and the failure
  // can be armed after buffering.
  for (size_t i = 0; i < kMaxPulseRecords + 5; ++i) {
    ifc::BudgetUsageData b;
    b.TokensUsed = static_cast<int64_t>(i);
    ASSERT_TRUE(plugin->HandleBudgetUsage(b, ctx).has_value());
  }
  plugin->BufferComplianceEvents({{.FilterName = "f"}});
  {
    std::lock_guard lock(control.mu);
    control.fail_next = 1;
  }
  // Stop sends the failed pulse again at once, then the rest.
  ASSERT_TRUE(plugin->Stop().has_value());
  std::lock_guard lock(control.mu);
  // The failed call, its repeat, and the remainder make three attempts, of which two were
  // answered.
  ASSERT_EQ(control.attempts.size(), 3u);
  ASSERT_EQ(control.pulses.size(), 2u);
  EXPECT_EQ(control.pulses[0].sequence_number(), control.attempts[0].sequence_number());
  EXPECT_EQ(control.pulses[0].budget_events_size(), static_cast<int>(kMaxPulseRecords));
  // The compliance event travels in the first pulse on top of kMaxPulseRecords budget records, so
  // it does not use up a place under that limit.
  EXPECT_EQ(control.pulses[0].compliance_events_size(), 1);
  EXPECT_EQ(control.pulses[1].sequence_number(), control.pulses[0].sequence_number() + 1);
  EXPECT_EQ(control.pulses[1].budget_events_size(), 5);
}

TEST(AnalyticsPulsePluginTest, RetriedPulseKeepsItsNumberAndTheRestFollows) {
  FakeControl control;
  // The buffer limit equals the number of records made below when kMaxPulseRecords is 10000: 1
  // compliance event + 10000 + 5 budget records = 10006. The last record then triggers the pulse,
  // so this number has to follow any change to the constant.
  auto plugin = Make(control, R"({"max_buffer_size":10006,"retry_interval_secs":1})");
  ASSERT_TRUE(plugin);
  ifc::PluginContext ctx;
  {
    // Armed before any record is buffered, because the pulse may go out as soon as the last one is
    // added.
    std::lock_guard lock(control.mu);
    control.fail_next = 1;
  }
  plugin->BufferComplianceEvents({{.FilterName = "f"}});
  for (size_t i = 0; i < kMaxPulseRecords + 5; ++i) {
    ifc::BudgetUsageData b;
    b.TokensUsed = static_cast<int64_t>(i);
    ASSERT_TRUE(plugin->HandleBudgetUsage(b, ctx).has_value());
  }
  // The full buffer pulses at once; that call fails; a second later the
  // same pulse goes again, then the records that did not fit.
  ASSERT_TRUE(control.WaitForPulses(2));
  ASSERT_TRUE(plugin->Stop().has_value());
  std::lock_guard lock(control.mu);
  ASSERT_GE(control.attempts.size(), 3u);
  const auto& failed = control.attempts[0];
  const auto& retried = control.pulses[0];
  EXPECT_EQ(retried.sequence_number(), failed.sequence_number());
  EXPECT_EQ(retried.data_from().seconds(), failed.data_from().seconds());
  EXPECT_EQ(retried.data_from().nanos(), failed.data_from().nanos());
  EXPECT_EQ(retried.budget_events_size() + retried.analytics_events_size() + retried.proxy_summaries_size(),
            static_cast<int>(kMaxPulseRecords));
  EXPECT_EQ(retried.compliance_events_size(), 1);
  // The total does include the compliance event, unlike the sum checked above.
  EXPECT_EQ(retried.total_records(), kMaxPulseRecords + 1);
  const auto& rest = control.pulses[1];
  EXPECT_EQ(rest.sequence_number(), retried.sequence_number() + 1);
  EXPECT_EQ(rest.budget_events_size(), 5);
  // Token counts equal the loop index, so the five leftover records run from kMaxPulseRecords to
  // kMaxPulseRecords + 4. Finding the highest one last shows that order survives the split.
  EXPECT_EQ(rest.budget_events(4).tokens_used(), static_cast<int64_t>(kMaxPulseRecords + 4));
}

// Each pulse asks for the current connection: after a reconnect the new
// one carries it.
TEST(AnalyticsPulsePluginTest, PulsesGoThroughTheCurrentConnection) {
  FakeControl old_control, new_control;
  // Guards current, which the plugin may read from another thread while the test switches it.
  std::mutex mu;
  FakeControl* current = &old_control;
  auto plugin = NewAnalyticsPulsePlugin(
      "edge-1", "", [&] {
        std::lock_guard lock(mu);
        return current->Sender();
      },
      boost::json::parse(R"({"max_buffer_size":1})").as_object());
  ASSERT_TRUE(plugin.has_value());
  ASSERT_TRUE((*plugin)->Initialize({}).has_value());
  ifc::PluginContext ctx;
  ASSERT_TRUE((*plugin)->HandleBudgetUsage({}, ctx).has_value());
  // Switching before this pulse is answered could send it to the new connection instead.
  ASSERT_TRUE(old_control.WaitForPulses(1));
  {
    std::lock_guard lock(mu);
    current = &new_control;
  }
  ASSERT_TRUE((*plugin)->HandleBudgetUsage({}, ctx).has_value());
  ASSERT_TRUE(new_control.WaitForPulses(1));
  ASSERT_TRUE((*plugin)->Stop().has_value());
  std::lock_guard lock(new_control.mu);
  // Numbering belongs to the plugin and not to the connection, so the new side's first pulse is
  // number 2.
  EXPECT_EQ(new_control.pulses[0].sequence_number(), 2u);
}

TEST(AnalyticsPulsePluginTest, ConfigurationDefaultsAndRefusals) {
  auto empty = ParsePulsePluginConfig({});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->interval_seconds, 300);
  EXPECT_EQ(empty->max_buffer_size, 10000);
  EXPECT_EQ(empty->timeout_seconds, 30);
  EXPECT_FALSE(empty->include_proxy_summaries);
  EXPECT_FALSE(empty->include_request_response_data);
  // A zero interval falls back to the default of 300, while a positive buffer size is kept as
  // given.
  auto zero = ParsePulsePluginConfig(boost::json::parse(R"({"interval_seconds":0,"max_buffer_size":5})").as_object());
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->interval_seconds, 300);
  EXPECT_EQ(zero->max_buffer_size, 5);
  // A number written as a string is refused, not converted. The empty connection function does not
  // matter, since creation already fails on the configuration.
  auto text = NewAnalyticsPulsePlugin("e", "", {}, boost::json::parse(R"({"interval_seconds":"60"})").as_object());
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().message(),
            "invalid plugin configuration: failed to unmarshal config: interval_seconds: expected an integer");
}

}  // namespace
}  // namespace pontrel::internal::plugins
