/*
 * Tests the plugin event service at two levels. The fixture serves the instance bound to plugin 12
 * over loopback gRPC and calls it through a generated stub, while the tests watch or feed the bus
 * directly behind it. CountingBus shows whether bus subscriptions are released along with the
 * service's own records. The last test goes through the plugin manager and a real plugin process
 * instead. Streams start and end on server threads, so the tests poll with a deadline before
 * checking counts.
 */
#include "plugins/plugin_event_service.h"

#include <gtest/gtest.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <boost/json.hpp>

#include "plugins/plugin_manager.h"
#include "plugins/pontrel_plugin_client.h"
#include "proto/services/plugin_management_server.h"

namespace pontrel::plugins {
namespace {

namespace fs = std::filesystem;
namespace pe = ::plugin_events;
namespace eb = pkg::eventbridge;
using namespace std::chrono_literals;

// A bus that counts its live subscriptions, in front of the real one.
class CountingBus final : public eb::Bus {
 public:
  void Publish(const eb::Event& e) override { bus_.Publish(e); }
  uint64_t Subscribe(const std::string& topic, eb::Handler h) override {
    // Counted apart from the service's own table, so a record erased without releasing its bus
    // handle would show up as a difference.
    ++live;
    return bus_.Subscribe(topic, std::move(h));
  }
  uint64_t SubscribeAll(eb::Handler h) override {
    ++live;
    return bus_.SubscribeAll(std::move(h));
  }
  void Unsubscribe(uint64_t id) override {
    --live;
    bus_.Unsubscribe(id);
  }
  // Atomic because gRPC threads change it while the test thread reads it.
  std::atomic<int> live{0};

 private:
  eb::PubSubBus bus_;
};

// What a bus subscriber of the test saw.
struct Seen {
  // Guards events, which the handler may append to on another thread.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<eb::Event> events;
  eb::Handler Handler() {
    // Captures this, so the Seen object has to outlive any publishing on the bus it is subscribed
    // to.
    return [this](const eb::Event& e) {
      std::lock_guard lock(mu);
      events.push_back(e);
      cv.notify_all();
    };
  }
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu);
    // Gives up after 10 seconds and returns false, so a lost event fails the test rather than
    // hanging it.
    return cv.wait_for(lock, 10s, [&] { return events.size() >= n; });
  }
};

// The service bound to plugin 12 of edge "e1", served over loopback gRPC.
class EventServiceTest : public ::testing::Test {
 protected:
  EventServiceTest() : bus_(std::make_shared<CountingBus>()), server_(NewPluginEventServer(bus_, "e1")) {
    grpc::ServerBuilder builder;
    int port = 0;
    // Port 0 lets the system pick a free port. The chosen number is written to port when the
    // server starts, so the channel can be created only after BuildAndStart.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    // Binding to 12 is what makes "12" an accepted plugin_id in these tests and "7" or "13" a
    // refused one.
    builder.RegisterService(server_->BindToPlugin(12));
    grpc_ = builder.BuildAndStart();
    stub_ = pe::PluginEventService::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  }
  // The deadline lets open calls finish for up to 2 seconds and then cancels them, so a stream
  // left open cannot block the teardown.
  ~EventServiceTest() override { grpc_->Shutdown(std::chrono::system_clock::now() + 2s); }

  grpc::Status Publish(const std::string& topic, int dir, const std::string& plugin_id,
                       pe::PublishResponse* out, const std::string& payload = R"({"n":1})") {
    pe::PublishRequest req;
    req.set_topic(topic);
    req.set_direction(dir);
    req.set_plugin_id(plugin_id);
    req.set_payload(payload);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    return stub_->Publish(&ctx, req, out);
  }

  // Members are destroyed in reverse order, so the gRPC server goes before the service it calls
  // and the service before this handle on the bus.
  std::shared_ptr<CountingBus> bus_;
  std::shared_ptr<PluginEventServer> server_;
  std::unique_ptr<grpc::Server> grpc_;
  std::unique_ptr<pe::PluginEventService::Stub> stub_;
};

TEST_F(EventServiceTest, PublishStampsOriginIdAndDirection) {
  Seen seen;
  // Subscribed on the bus itself, not through the service, so it sees what was really published,
  // whatever the response says.
  bus_->SubscribeAll(seen.Handler());
  struct Case {
    std::string name, topic;
    int dir;
    std::string plugin_id;
    int want_dir;
    std::string want_origin;
  };
  // Directions 0, 1 and 2 map to local, up and down; 7 and -1 cover the fallback to local on both
  // sides of that range.
  const Case cases[] = {
      {"named plugin, local", "t", 0, "12", eb::kLocal, "plugin:12@e1"},
      {"up", "t", 1, "12", eb::kUp, "plugin:12@e1"},
      {"down", "t", 2, "", eb::kDown, "e1"},
      {"unknown direction is local", "t", 7, "", eb::kLocal, "e1"},
      {"negative direction is local", "t", -1, "12", eb::kLocal, "plugin:12@e1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t before = seen.events.size();
    pe::PublishResponse out;
    grpc::Status s = Publish(c.topic, c.dir, c.plugin_id, &out);
    ASSERT_TRUE(s.ok()) << s.error_message();
    EXPECT_TRUE(out.success());
    // Delivery ran inside the call.
    std::lock_guard lock(seen.mu);
    ASSERT_EQ(seen.events.size(), before + 1);
    const eb::Event& e = seen.events.back();
    // The ID returned to the publisher must be the one subscribers see, and 36 is the length of a
    // hyphenated UUID.
    EXPECT_EQ(e.id, out.event_id());
    EXPECT_EQ(e.id.size(), 36u);
    EXPECT_EQ(e.dir, c.want_dir);
    EXPECT_EQ(e.origin, c.want_origin);
    EXPECT_EQ(e.payload, R"({"n":1})");
  }
  // Event IDs differ.
  EXPECT_NE(seen.events[0].id, seen.events[1].id);

  // Refusals publish nothing: no topic, and a plugin speaking for another.
  pe::PublishResponse empty;
  // The call itself succeeds and the refusal is in the response, unlike the foreign plugin ID
  // below, which fails as a gRPC status.
  ASSERT_TRUE(Publish("", 0, "12", &empty).ok());
  EXPECT_FALSE(empty.success());
  EXPECT_EQ(empty.error_message(), "topic is required");
  pe::PublishResponse foreign;
  grpc::Status denied = Publish("t", 1, "13", &foreign);
  EXPECT_EQ(denied.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  std::lock_guard lock(seen.mu);
  // Still one event per table row, so neither refused call reached the bus.
  EXPECT_EQ(seen.events.size(), std::size(cases));
}

TEST_F(EventServiceTest, SubscriptionsStreamTheirTopicAndLeaveNothingBehind) {
  // A topic subscription and one for everything (its topic ignored).
  struct Stream {
    // Declared before the reader so that it is destroyed after it; the context must outlive the
    // call that uses it.
    grpc::ClientContext ctx;
    std::unique_ptr<grpc::ClientReader<pe::EventMessage>> reader;
  };
  auto open = [&](const std::string& topic, bool all) {
    auto s = std::make_unique<Stream>();
    pe::SubscribeRequest req;
    req.set_topic(topic);
    req.set_subscribe_all(all);
    req.set_plugin_id("12");
    // Returns without waiting for the server to record the subscription, which is why the test
    // polls the count next.
    s->reader = stub_->Subscribe(&s->ctx, req);
    return s;
  };
  auto one = open("orders", false);
  auto all = open("ignored", true);
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // An event published before the subscription is on the bus would not reach the stream, and the
  // reads below would then block.
  while (server_->GetActiveSubscriptionCount() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(server_->GetActiveSubscriptionCount(), 2u);
  EXPECT_EQ(bus_->live.load(), 2);

  // Event "a" matches both streams, while "b" has another topic and should reach only the
  // all-topics one.
  bus_->Publish(eb::Event{.id = "a", .topic = "orders", .origin = "ctl", .dir = eb::kLocal, .payload = "p1"});
  bus_->Publish(eb::Event{.id = "b", .topic = "other", .origin = "ctl", .dir = eb::kDown, .payload = "p2"});
  pe::EventMessage msg;
  ASSERT_TRUE(one->reader->Read(&msg));
  EXPECT_EQ(msg.id(), "a");
  EXPECT_EQ(msg.topic(), "orders");
  EXPECT_EQ(msg.origin(), "ctl");
  EXPECT_EQ(msg.payload(), "p1");
  // Reading "a" and then "b" also checks that the queue keeps the order of publishing.
  ASSERT_TRUE(all->reader->Read(&msg));
  EXPECT_EQ(msg.id(), "a");
  ASSERT_TRUE(all->reader->Read(&msg));
  EXPECT_EQ(msg.id(), "b");
  EXPECT_EQ(msg.direction(), eb::kDown);

  // A plugin that cancels its stream leaves no subscription, on the server
  // or on the bus.
  one->ctx.TryCancel();
  all->ctx.TryCancel();
  EXPECT_EQ(one->reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
  (void)all->reader->Finish();
  deadline = std::chrono::steady_clock::now() + 10s;
  while ((server_->GetActiveSubscriptionCount() > 0 || bus_->live.load() > 0) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(server_->GetActiveSubscriptionCount(), 0u);
  EXPECT_EQ(bus_->live.load(), 0);
}

TEST_F(EventServiceTest, RefusedSubscriptionsAndUnknownIdsRecordNothing) {
  struct Case {
    std::string name, topic, plugin_id;
    bool all;
    grpc::StatusCode code;
    std::string message;
  };
  const Case cases[] = {
      {"neither topic nor all", "", "12", false, grpc::StatusCode::UNKNOWN,
       "either topic or subscribe_all must be specified"},
      {"another plugin's id", "t", "7", false, grpc::StatusCode::PERMISSION_DENIED,
       "plugin_id does not match the calling plugin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    pe::SubscribeRequest req;
    req.set_topic(c.topic);
    req.set_plugin_id(c.plugin_id);
    req.set_subscribe_all(c.all);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    auto reader = stub_->Subscribe(&ctx, req);
    pe::EventMessage msg;
    // A refused stream ends without a message, so the first read fails and Finish carries the
    // reason.
    EXPECT_FALSE(reader->Read(&msg));
    grpc::Status s = reader->Finish();
    EXPECT_EQ(s.error_code(), c.code);
    EXPECT_EQ(s.error_message(), c.message);
    EXPECT_EQ(server_->GetActiveSubscriptionCount(), 0u);
    EXPECT_EQ(bus_->live.load(), 0);
  }
  pe::UnsubscribeRequest req;
  req.set_subscription_id("no-such-id");
  pe::UnsubscribeResponse out;
  grpc::ClientContext ctx;
  // An unknown ID is an ordinary answer with success false, not a gRPC error.
  ASSERT_TRUE(stub_->Unsubscribe(&ctx, req, &out).ok());
  EXPECT_FALSE(out.success());
  EXPECT_EQ(out.error_message(), "subscription no-such-id not found");
}

// Through the plugin manager: a real plugin process publishes through its
// broker on the edge's bus, as itself only.
TEST(EventServiceThroughBrokerTest, APluginPublishesAsItselfOnTheNodesBus) {
  char tmpl[] = "/tmp/plugin-events-XXXXXX";
  fs::path root = ::mkdtemp(tmpl);
  fs::path old_cwd = fs::current_path();
  // The plugin's command is the relative path plugins/fake, so the working directory moves to the
  // temporary root that holds the copy.
  fs::current_path(root);
  fs::create_directory("plugins");
  fs::copy_file(FAKE_PLUGIN_PATH, "plugins/fake");
  fs::permissions("plugins/fake", fs::perms(0755));
  ::unsetenv("FAKE_PLUGIN_MODE");
  ::unsetenv("FAKE_PLUGIN_START_LOG");

  class OneRow final : public PluginSource {
   public:
    Result<PluginData> GetPlugin(uint64_t id) override {
      // Answers any ID with the same active plugin, so the number given to LoadPlugin becomes the
      // plugin's identity.
      return PluginData{.id = id, .name = "pub", .hook_type = "pre_auth", .command = "plugins/fake",
                        .config = "{}", .checksum = "", .is_active = true};
    }
    Result<std::vector<PluginData>> GetPluginsForLLM(uint64_t) override { return {}; }
    Result<std::vector<PluginData>> GetPluginsByLLMID(uint64_t) override { return {}; }
    Result<std::vector<PluginData>> GetAllPlugins() override { return {}; }
    Result<std::vector<PluginData>> GetAllActiveGatewayPlugins() override { return {}; }
    Result<std::vector<uint64_t>> GetAllLLMIDs() override { return {}; }
  };
  {
    // Declared before the manager and the bus so that it is destroyed after them, as its handler
    // points back to it. The enclosing block also ends the manager before the directory is
    // removed.
    Seen seen;
    auto manager = NewPluginManager(std::make_shared<OneRow>());
    manager->SetManagementServer(
        std::make_shared<proto::services::UnimplementedPontrelManagementServiceServer>());
    auto bus = std::make_shared<eb::PubSubBus>();
    // Set before LoadPlugin so that the event server is in place when the plugin is loaded.
    manager->SetEventBus(bus, "edge-1");
    bus->Subscribe("plugin.news", seen.Handler());
    auto loaded = manager->LoadPlugin(31);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();

    auto publish = [&](const std::string& plugin_id) {
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + 20s);
      plugin::CallRequest req;
      req.set_method("publish");
      // The payload's lines are topic, direction, claimed plugin ID and event body; direction 1 is
      // checked as kUp below.
      req.set_payload("plugin.news\n1\n" + plugin_id + "\n{\"hello\":true}");
      plugin::CallResponse resp;
      // This status covers only the call to the plugin. How the plugin's own publish went is in
      // the JSON it returns, under code and success.
      grpc::Status s = (*loaded)->GRPCClient->Stub().Call(&ctx, req, &resp);
      EXPECT_TRUE(s.ok()) << s.error_message();
      return boost::json::parse(resp.data()).as_object();
    };
    auto ok = publish("31");
    EXPECT_EQ(ok["code"].as_int64(), 0) << ok["message"].as_string();
    EXPECT_TRUE(ok["success"].as_bool());
    ASSERT_TRUE(seen.WaitFor(1));
    {
      std::lock_guard lock(seen.mu);
      EXPECT_EQ(seen.events[0].origin, "plugin:31@edge-1");
      EXPECT_EQ(seen.events[0].dir, eb::kUp);
      EXPECT_EQ(seen.events[0].payload, "{\"hello\":true}");
      EXPECT_EQ(seen.events[0].id, ok["event_id"].as_string());
    }
    // The plugin was loaded as 31, so claiming 32 must be refused; the refusal comes back as a
    // code inside the JSON.
    auto foreign = publish("32");
    EXPECT_EQ(foreign["code"].as_int64(), static_cast<int>(grpc::StatusCode::PERMISSION_DENIED));
    std::lock_guard lock(seen.mu);
    // The count stays at the one event from the accepted publish.
    EXPECT_EQ(seen.events.size(), 1u);
  }
  // Leaves the temporary directory before deleting it, so later tests do not run in a directory
  // that is gone.
  fs::current_path(old_cwd);
  fs::remove_all(root);
}

}  // namespace
}  // namespace pontrel::plugins
