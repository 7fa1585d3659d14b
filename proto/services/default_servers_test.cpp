// The default servers over real gRPC on loopback: every RPC that an
// implementation does not override answers Unimplemented with its own text.

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>
#include <gtest/gtest.h>

#include "proto/services/config_sync_server.h"
#include "proto/services/plugin_event_server.h"
#include "proto/services/plugin_management_server.h"

namespace {

using namespace pontrel::proto::services;

// Added to the current time to form a call's absolute deadline, so a server that never answers
// makes a test fail instead of hang.
constexpr auto kCallTimeout = std::chrono::seconds(10);

// One implementation that serves a single RPC of its own, counting calls.
class ListLLMsOnly : public UnimplementedPontrelManagementServiceServer {
 public:
  // Echoes the request's limit as the total count. A limit of 3 that comes back as 3 shows both
  // that the request was decoded and that this override, not the default, produced the answer.
  grpc::Status ListLLMs(grpc::ServerContext*, const pontrel_management::ListLLMsRequest* request,
                        pontrel_management::ListLLMsResponse* response) override {
    calls.fetch_add(1);
    response->set_total_count(request->limit());
    return grpc::Status::OK;
  }
  // Atomic because gRPC runs handlers on its own threads while the test thread reads the count.
  std::atomic<int> calls{0};
};

// Gives each test a fresh server that hosts all three services on one port, and a channel to it.
// Two services are pure defaults and the management one overrides a single RPC, so both kinds of
// answer can be compared on the same connection.
class DefaultServersTest : public testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    int port = 0;
    // Port 0 lets the system pick a free port, so parallel runs do not collide. The chosen number
    // is written to `port` during BuildAndStart, which is why the channel is created only after
    // that call.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
    RegisterConfigurationSyncServiceServer(builder, config_sync_);
    RegisterPontrelManagementServiceServer(builder, management_);
    RegisterPluginEventServiceServer(builder, events_);
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    // A port still at 0 means the address was not bound, so there would be nothing for the channel
    // to reach.
    ASSERT_NE(port, 0);
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                   grpc::InsecureChannelCredentials());
  }

  void TearDown() override {
    // TearDown runs even when an assertion in SetUp fails, so the server may be null here. Calls
    // still running after five seconds are cancelled, which keeps a stuck handler from blocking
    // the shutdown indefinitely.
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  }

  // Calls a unary method by its path with `payload` as the encoded request.
  grpc::Status CallUnary(const std::string& path, const std::string& payload = "") {
    // The generic stub sends raw bytes to any path. That lets tests use malformed requests and
    // method names for which no generated stub function exists. The default empty payload decodes
    // as a message with no field set, so it fits each request type.
    grpc::GenericStub stub(channel_);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + kCallTimeout);
    grpc::Slice slice(payload);
    grpc::ByteBuffer request(&slice, 1);
    grpc::ByteBuffer response;
    std::promise<grpc::Status> done;
    stub.UnaryCall(&context, path, grpc::StubOptions(), &request, &response,
                   [&done](grpc::Status status) { done.set_value(std::move(status)); });
    // The pending call refers to the context, both buffers and the promise, all of them locals.
    // Blocking until the callback has delivered the status keeps them alive for as long as the
    // call uses them, and the deadline bounds the wait.
    return done.get_future().get();
  }

  // The three implementations are declared before `server_`. Members are destroyed in reverse
  // order, so the server, which holds pointers to them, goes first.
  UnimplementedConfigurationSyncServiceServer config_sync_;
  ListLLMsOnly management_;
  UnimplementedPluginEventServiceServer events_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(DefaultServersTest, UnaryRPCsAnswerUnimplementedWithTheirName) {
  // Holds the unary RPCs left at their default. ListLLMs is absent because the fixture overrides
  // it, and SubscribeToChanges and Subscribe because they stream and have tests of their own.
  const std::pair<const char*, const char*> cases[] = {
      {"pontrel.ConfigurationSyncService", "RegisterEdge"},
      {"pontrel.ConfigurationSyncService", "GetFullConfiguration"},
      {"pontrel.ConfigurationSyncService", "SendHeartbeat"},
      {"pontrel.ConfigurationSyncService", "UnregisterEdge"},
      {"pontrel.ConfigurationSyncService", "ValidateToken"},
      {"pontrel.ConfigurationSyncService", "SendAnalyticsPulse"},
      {"pontrel.ConfigurationSyncService", "SendPluginControlBatch"},
      {"pontrel_management.PontrelManagementService", "GetLLM"},
      {"pontrel_management.PontrelManagementService", "ListApps"},
      {"pontrel_management.PontrelManagementService", "GetApp"},
      {"pontrel_management.PontrelManagementService", "StoreApp"},
      {"pontrel_management.PontrelManagementService", "GetBudgetStatus"},
      {"pontrel_management.PontrelManagementService", "ListModelPrices"},
      {"pontrel_management.PontrelManagementService", "GetModelPrice"},
      {"pontrel_management.PontrelManagementService", "ValidateCredential"},
      {"pontrel_management.PontrelManagementService", "WritePluginKV"},
      {"pontrel_management.PontrelManagementService", "ReadPluginKV"},
      {"pontrel_management.PontrelManagementService", "DeletePluginKV"},
      {"pontrel_management.PontrelManagementService", "QueueControlPayload"},
      {"plugin_events.PluginEventService", "Publish"},
      {"plugin_events.PluginEventService", "Unsubscribe"},
  };
  for (const auto& [service, method] : cases) {
    // gRPC addresses a method as "/package.Service/Method", for example
    // "/plugin_events.PluginEventService/Publish".
    std::string path = std::string("/") + service + "/" + method;
    SCOPED_TRACE(path);
    grpc::Status status = CallUnary(path);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    // The text carries the bare method name without the service, so Publish gives "method Publish
    // not implemented".
    EXPECT_EQ(status.error_message(), std::string("method ") + method + " not implemented");
  }
}

TEST_F(DefaultServersTest, OverriddenRPCIsServedAndTheRestStayUnimplemented) {
  auto stub = pontrel_management::PontrelManagementService::NewStub(channel_);
  pontrel_management::ListLLMsRequest request;
  request.set_limit(3);
  pontrel_management::ListLLMsResponse response;
  grpc::ClientContext list_context;
  grpc::Status listed = stub->ListLLMs(&list_context, request, &response);
  ASSERT_TRUE(listed.ok()) << listed.error_message();
  EXPECT_EQ(response.total_count(), 3);

  // A ClientContext serves one call only, so the second RPC needs its own.
  grpc::ClientContext get_context;
  pontrel_management::GetLLMResponse llm;
  grpc::Status got = stub->GetLLM(&get_context, pontrel_management::GetLLMRequest(), &llm);
  EXPECT_EQ(got.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(got.error_message(), "method GetLLM not implemented");
}

// In the payload, 0x0a is the tag of field 1 with wire type 2 (1 * 8 + 2 = 10), and 0x7f announces
// 127 bytes of which none follow, so parsing has to fail.
TEST_F(DefaultServersTest, UndecodableRequestNeverReachesTheImplementation) {
  // A length-delimited field whose length runs past the end of the message.
  grpc::Status status =
      CallUnary("/pontrel_management.PontrelManagementService/ListLLMs",
                std::string("\x0a\x7f", 2));
  EXPECT_FALSE(status.ok());
  // UNIMPLEMENTED would mean the path missed the override. Another error code, together with a
  // call count of 0, shows that the method was found but the request was rejected before the
  // handler ran.
  EXPECT_NE(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(management_.calls.load(), 0);
}

TEST_F(DefaultServersTest, MethodPathsAreMatchedExactly) {
  // Wrong case and an unknown RPC get the framework's own answer, not ours.
  for (const char* path : {"/pontrel.ConfigurationSyncService/registerEdge",
                           "/pontrel.configurationsyncservice/RegisterEdge",
                           "/pontrel_management.PontrelManagementService/ListPlugins"}) {
    SCOPED_TRACE(path);
    grpc::Status status = CallUnary(path);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    // An unknown path also yields UNIMPLEMENTED, so the code alone cannot tell the two answers
    // apart. Only the default servers' text contains "method ".
    EXPECT_EQ(status.error_message().find("method "), std::string::npos);
  }
}

TEST_F(DefaultServersTest, SubscribeToChangesEndsAtOnce) {
  std::unique_ptr<ConfigurationSyncServiceClient> client =
      NewConfigurationSyncServiceClient(channel_);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + kCallTimeout);
  auto stream = client->SubscribeToChanges(&context);
  pontrel::ControlMessage frame;
  // Read blocks until a frame arrives or the stream ends. False means it ended without a frame,
  // and Finish then returns the status the server closed it with.
  EXPECT_FALSE(stream->Read(&frame));
  grpc::Status status = stream->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(status.error_message(), "method SubscribeToChanges not implemented");
}

TEST_F(DefaultServersTest, SubscribeSendsNoEventAndEnds) {
  auto stub = plugin_events::PluginEventService::NewStub(channel_);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + kCallTimeout);
  plugin_events::SubscribeRequest request;
  request.set_subscribe_all(true);
  auto reader = stub->Subscribe(&context, request);
  plugin_events::EventMessage event;
  // The request goes out when the call is opened, so the client has nothing further to write. A
  // false first Read shows that no event was sent even though the request asked for all of them.
  EXPECT_FALSE(reader->Read(&event));
  grpc::Status status = reader->Finish();
  EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(status.error_message(), "method Subscribe not implemented");
}

}  // namespace
