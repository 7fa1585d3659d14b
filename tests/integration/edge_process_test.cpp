// An edge pontrel process against a scripted control side in this process:
// it registers, serves the snapshot's LLMs from its own database, validates
// tokens it does not know at the control side and keeps them, keeps
// serving while the control side is gone, registers again when it is back,
// and stops only its edge client at a fatal error frame.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/services/crypto_service.h"
#include "proto/config_sync.pb.h"
#include "tests/fakes/control/fake_control.h"
#include "tests/fakes/fake_server.h"
#include "tests/integration/gateway_process.h"

namespace pontrel::tests::integration {
namespace {

using namespace std::chrono_literals;

// Has to equal the ENCRYPTION_KEY value that gateway_process.cpp gives every gateway. The test
// encrypts the vendor key with it and the edge decrypts with its own copy, so changing one alone
// breaks the Authorization check below.
constexpr char kEncryptionKey[] = "0123456789abcdef0123456789abcdef";
constexpr char kChat[] = R"({"model":"gpt-4o","messages":[{"role":"user","content":"hi"}]})";

// Calls the predicate every 50 ms, so it has to be cheap and harmless to repeat.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 20s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One last look after the deadline, so a condition that became true during the final sleep still
  // counts.
  return done();
}

// The checksum is derived from the version, "v1" giving "sum-v1", and is what HeartbeatsWith looks
// for. App 10 is linked to LLM 1 here and Valid() answers with the same app, which ties an
// accepted token to this LLM. The slug is the one in the request path of the test.
ConfigurationSnapshot Snapshot(const std::string& version, const std::string& vendor_url) {
  ConfigurationSnapshot s;
  s.set_version(version);
  s.set_checksum("sum-" + version);
  auto* llm = s.add_llms();
  llm->set_id(1);
  llm->set_name("Edge LLM");
  llm->set_slug("edge-llm");
  llm->set_vendor("openai");
  llm->set_endpoint(vendor_url + "/v1");
  llm->set_default_model("gpt-4o");
  llm->set_is_active(true);
  // The vendor key travels encrypted with the key both sides share.
  auto key = internal::services::NewCryptoService(kEncryptionKey)->Encrypt("sk-edge");
  EXPECT_TRUE(key);
  llm->set_api_key_encrypted(*key);
  auto* app = s.add_apps();
  app->set_id(10);
  app->set_name("edge app");
  app->set_is_active(true);
  app->add_llm_ids(1);
  return s;
}

// The app id has to be that of the app in Snapshot(), otherwise the token would name an app the
// edge has no copy of.
TokenValidationResponse Valid() {
  TokenValidationResponse r;
  r.set_valid(true);
  r.set_app_id(10);
  r.set_app_name("edge app");
  return r;
}

// Goes through all recorded frames, so a result above zero says that at least one heartbeat has
// carried this checksum. Since v1 and v2 differ in checksum, heartbeats from before the outage
// cannot satisfy the wait for v2.
int HeartbeatsWith(const fakes::FakeControl& control, const std::string& checksum) {
  int n = 0;
  for (const auto& f : control.frames()) {
    n += f.has_heartbeat() && f.heartbeat().loaded_config_checksum() == checksum ? 1 : 0;
  }
  return n;
}

TEST(EdgeProcessTest, ServesFromItsOwnCopyAndOutlivesItsControlSide) {
  fakes::FakeServer vendor(2);
  vendor.Route("POST", "/v1/chat/completions", [](const fakes::FakeRequest&) {
    return fakes::FakeAnswer::Fixed(
        200, R"({"id":"c","model":"gpt-4o","choices":[],"usage":{"prompt_tokens":1,)"
             R"("completion_tokens":1,"total_tokens":2}})");
  });
  fakes::FakeControl control;
  // The snapshot and token answers are in place before the edge starts, because it registers while
  // it is starting up.
  control.SetSnapshot(Snapshot("v1", vendor.url()));
  control.SetTokenAnswer("tok-a", Valid());
  control.SetTokenAnswer("tok-b", Valid());

  GatewayProcess edge({"GATEWAY_MODE=edge", "CONTROL_ENDPOINT=" + control.address(),
                       "EDGE_ID=edge-1", "EDGE_AUTH_TOKEN=edge-secret", "EDGE_TLS_ENABLED=false",
                       "EDGE_ALLOW_INSECURE=true", "EDGE_HEARTBEAT_INTERVAL=200ms",
                       "EDGE_SYNC_TIMEOUT=2s"},
                      "edge");
  ASSERT_TRUE(edge.error().empty()) << edge.error();
  // Checked without waiting: the constructor returns only after /health has answered 200, and the
  // edge is expected to have registered by then.
  EXPECT_EQ(control.registrations(), 1);
  ASSERT_TRUE(Eventually([&] { return HeartbeatsWith(control, "sum-v1") > 0; }))
      << "heartbeats report the applied snapshot\n"
      << edge.log();

  const std::string path = "/llm/rest/edge-llm/v1/chat/completions";
  Answer served = edge.Call("POST", path, kChat, "tok-a");
  ASSERT_EQ(served.status, 200) << served.body << "\n" << edge.log();
  ASSERT_FALSE(vendor.requests().empty());
  EXPECT_EQ(vendor.requests().back().headers.Get("Authorization"), "Bearer sk-edge")
      << "the encrypted key of the snapshot was decrypted with the shared key";
  // One validation for the first use of tok-a. The count staying at 1 after the second call is
  // what shows that the answer was kept.
  EXPECT_EQ(control.token_validations(), 1);
  EXPECT_EQ(edge.Call("POST", path, kChat, "tok-a").status, 200);
  EXPECT_EQ(control.token_validations(), 1) << "the second request used the cache";

  control.Shutdown();
  EXPECT_EQ(edge.Call("POST", path, kChat, "tok-a").status, 200) << "a cached token still works";
  const auto started = std::chrono::steady_clock::now();
  // tok-b has a valid answer scripted at the control side and has not been used before. The 401
  // therefore comes from the control side being out of reach, not from a bad token.
  EXPECT_EQ(edge.Call("POST", path, kChat, "tok-b").status, 401) << "a new one is refused";
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "and refused quickly";
  EXPECT_EQ(edge.Call("GET", "/health", {}, {}).status, 200);

  // Back with a new snapshot: the edge registers again within the first
  // backoff step (5 to 5.5 s) and applies it.
  control.SetSnapshot(Snapshot("v2", vendor.url()));
  // The edge got the control address once, in its environment, so the control side has to come
  // back at that same address. The new snapshot is set first, so that the registration that
  // follows already finds v2.
  ASSERT_TRUE(control.Restart());
  // 15 s leaves ample room over the 5.5 s upper end of the backoff step.
  ASSERT_TRUE(Eventually([&] { return control.registrations() >= 2; }, 15s)) << edge.log();
  ASSERT_TRUE(Eventually([&] { return HeartbeatsWith(control, "sum-v2") > 0; })) << edge.log();

  ControlMessage fatal;
  fatal.mutable_error()->set_code("REVOKED");
  fatal.mutable_error()->set_message("edge revoked");
  fatal.mutable_error()->set_fatal(true);
  control.Push(fatal);
  // The log line marks the moment the edge has handled the frame. Counting frames before it could
  // include heartbeats still being sent.
  ASSERT_TRUE(Eventually([&] { return edge.log().find("Fatal error from control server") !=
                                      std::string::npos; }));
  const size_t frames = control.frames().size();
  // At one heartbeat per 200 ms, a client still running would add about five frames in this
  // second.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(control.frames().size(), frames) << "no heartbeats after a fatal error";
  EXPECT_EQ(control.registrations(), 2) << "and no new registration";
  EXPECT_EQ(edge.Call("POST", path, kChat, "tok-a").status, 200) << "HTTP keeps serving";
}

}  // namespace
}  // namespace pontrel::tests::integration
