// The generic-map conversions of the plugin manager adapter, and the adapter
// over a real plugin manager with real processes of the test plugin
// (tests/fakes/plugin).

#include "plugins/plugin_manager_adapter.h"

#include <gtest/gtest.h>
#include <grpcpp/client_context.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <boost/json.hpp>

#include "logger/captured_log.h"
#include "plugins/plugin_manager.h"
#include "plugins/pontrel_plugin_client.h"

namespace pontrel::plugins {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
namespace hooks = interfaces;
using namespace std::chrono_literals;

// Integers in JSON text come out as signed int64 when they fit, so tests that need an unsigned ID
// build it with uint64_t instead of calling this. Malformed text throws and fails the test.
json::value Parse(std::string_view text) { return json::parse(text); }

// Forces the debug lines on for one test and puts the level back after.
class DebugLog {
 public:
  // The old level is read before the body raises it. On the way out the destructor body puts the
  // level back first, and only then is the member log destroyed, so the capture covers the whole
  // time the debug level is on.
  DebugLog() : old_(logger::GetLevel()) { logger::SetLevel(logger::Level::kDebug); }
  ~DebugLog() { logger::SetLevel(old_); }
  logger::CapturedLog log;

 private:
  logger::Level old_;
};

// Holds every context key in the kind the converter accepts: the IDs are uint64_t on purpose,
// since a plain 7 would be stored as int64 and be ignored. The 2 under metadata is signed, which
// is fine because metadata values are kept as they are.
json::object FullContext() {
  return json::object{{"request_id", "req-1"},
                      {"llm_id", uint64_t{7}},
                      {"llm_slug", "gpt"},
                      {"vendor", "openai"},
                      {"app_id", uint64_t{3}},
                      {"user_id", uint64_t{9}},
                      {"metadata", json::object{{"k", "v"}, {"n", 2}}},
                      {"trace_context", json::object{{"traceparent", "00-ab"}}}};
}

// First converts a context with every key right, then replaces one key at a time, so a failure
// shows both which key was misread and whether a bad key disturbs its neighbours.
TEST(ConvertMapToPluginContext, TakesEachKeyOnlyWithItsExactKind) {
  hooks::PluginContext full = convertMapToPluginContext(FullContext());
  EXPECT_EQ(full.RequestID, "req-1");
  EXPECT_EQ(full.LLMID, 7u);
  EXPECT_EQ(full.LLMSlug, "gpt");
  EXPECT_EQ(full.Vendor, "openai");
  EXPECT_EQ(full.AppID, 3u);
  EXPECT_EQ(full.UserID, 9u);
  ASSERT_EQ(full.Metadata.size(), 2u);
  EXPECT_EQ(full.Metadata.at("k"), json::value("v"));
  EXPECT_EQ(full.Metadata.at("n"), json::value(2));
  EXPECT_EQ(full.TraceContext, (std::map<std::string, std::string>{{"traceparent", "00-ab"}}));

  // One key at a time given another kind: that field alone stays empty.
  struct Case {
    // The top-level key that is overwritten in a fresh copy of the full context.
    std::string_view key;
    json::value wrong;
  };
  // Each row is a near miss, not a random value. The number 7 for llm_id has the right value but
  // the signed kind, 3.0 for app_id is a double, and the trace_context object is refused as a
  // whole because one of its two values is a number.
  const Case cases[] = {
      {"request_id", json::value(5)},
      {"llm_id", json::value(7)},  // signed, as JSON text parses
      {"llm_id", json::value("7")},
      {"llm_slug", json::value(true)},
      {"vendor", json::value(nullptr)},
      {"app_id", json::value(3.0)},
      {"user_id", json::value(int64_t{9})},
      {"metadata", json::value(json::array{"k"})},
      {"trace_context", Parse(R"({"traceparent":"00-ab","n":1})")},  // not all text
      {"trace_context", json::value("00-ab")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " as " + json::serialize(c.wrong));
    json::object map = FullContext();
    // Overwrites the key in a map built anew for this row, so no earlier row's wrong value is left
    // behind.
    map[c.key] = c.wrong;
    hooks::PluginContext got = convertMapToPluginContext(map);
    // The expectation starts as the full result and loses just the field under test. For
    // {"vendor", null} that gives an empty Vendor while RequestID stays "req-1" and LLMID stays 7.
    hooks::PluginContext want = full;
    if (c.key == "request_id") want.RequestID.clear();
    if (c.key == "llm_id") want.LLMID = 0;
    if (c.key == "llm_slug") want.LLMSlug.clear();
    if (c.key == "vendor") want.Vendor.clear();
    if (c.key == "app_id") want.AppID = 0;
    if (c.key == "user_id") want.UserID = 0;
    if (c.key == "metadata") want.Metadata.clear();
    if (c.key == "trace_context") want.TraceContext.clear();
    // The fields are compared one by one so that a failure names the field, while the trace above
    // names the key and the value that was put in.
    EXPECT_EQ(got.RequestID, want.RequestID);
    EXPECT_EQ(got.LLMID, want.LLMID);
    EXPECT_EQ(got.LLMSlug, want.LLMSlug);
    EXPECT_EQ(got.Vendor, want.Vendor);
    EXPECT_EQ(got.AppID, want.AppID);
    EXPECT_EQ(got.UserID, want.UserID);
    EXPECT_EQ(got.Metadata, want.Metadata);
    EXPECT_EQ(got.TraceContext, want.TraceContext);
  }

  // The array holds a valid context as its element, which shows that the converter doesn't look
  // inside an array for a map. Each of these inputs gives a default context and no error.
  for (const json::value& not_map : {json::value(), json::value("x"), json::value(json::array{FullContext()})}) {
    hooks::PluginContext empty = convertMapToPluginContext(not_map);
    EXPECT_EQ(empty.RequestID, "");
    EXPECT_EQ(empty.LLMID, 0u);
    EXPECT_TRUE(empty.Metadata.empty());
  }
}

// The body and the Authorization header carry recognisable text, so the log tests can search for
// "secret-token" and the conversion tests can tell which body arrived. The nested context has only
// two keys, and its llm_id is unsigned so that it is accepted.
json::object RequestMap() {
  return json::object{{"method", "POST"},
                      {"path", "/llm/rest/gpt/v1/chat"},
                      {"headers", json::object{{"Authorization", "Bearer secret-token"}, {"X-A", "1"}}},
                      {"body", "request-body"},
                      {"remote_addr", "127.0.0.1"},
                      {"context", json::object{{"request_id", "req-2"}, {"llm_id", uint64_t{4}}}}};
}

// Unpacks a conversion result into the record type the test expects. When it can't, it adds a test
// failure and returns null, so callers check with ASSERT_NE before they dereference and stop there
// without losing the reason.
template <class T>
std::shared_ptr<T> As(const Result<HookData>& got) {
  if (!got) {
    ADD_FAILURE() << got.error().message();
    return nullptr;
  }
  // get_if gives null when the variant holds another alternative. The right alternative can still
  // hold a null pointer, so both levels are tested.
  auto* p = std::get_if<std::shared_ptr<T>>(&*got);
  // The index tells which alternative came back, which is the quickest way to see that, say, the
  // input map was handed through instead of being converted.
  if (p == nullptr || *p == nullptr) ADD_FAILURE() << "wrong record, variant index " << got->index();
  return p != nullptr ? *p : nullptr;
}

// For this hook the request fields sit directly in the input map, where auth and post_auth expect
// them under "request".
TEST(ConvertMapToPluginRequest, PreAuthReadsTheTopLevelMap) {
  auto r = As<hooks::PluginRequest>(convertMapToPluginRequest(RequestMap(), "pre_auth"));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Method, "POST");
  EXPECT_EQ(r->Path, "/llm/rest/gpt/v1/chat");
  EXPECT_EQ(r->Headers.size(), 2u);
  EXPECT_EQ(r->Body, "request-body");
  EXPECT_EQ(r->RemoteAddr, "127.0.0.1");
  ASSERT_NE(r->Context, nullptr);
  EXPECT_EQ(r->Context->RequestID, "req-2");
  EXPECT_EQ(r->Context->LLMID, 4u);

  // Wrong kinds leave the fields empty; no "context" leaves no context.
  json::value wrong = Parse(
      R"({"method":1,"path":["/x"],"headers":{"A":"1","B":2},"body":{"b":1},"remote_addr":null,"context":"c"})");
  auto empty = As<hooks::PluginRequest>(convertMapToPluginRequest(wrong, "pre_auth"));
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->Method, "");
  EXPECT_EQ(empty->Path, "");
  // One number among the values, B, empties the whole header map; the text value of A isn't kept
  // either.
  EXPECT_TRUE(empty->Headers.empty());
  EXPECT_EQ(empty->Body, "");
  EXPECT_EQ(empty->RemoteAddr, "");
  // The text "c" is no map, so the pointer stays null instead of pointing to an empty context.
  // Code that reads Context has to allow for that.
  EXPECT_EQ(empty->Context, nullptr);
}

// Covers the credential wrapped around a request, what the debug lines say about it, and what they
// must leave out.
TEST(ConvertMapToPluginRequest, AuthTakesCredentialAndNestedRequest) {
  // Must exist before the conversion, because the lines looked for below are written at debug
  // level while it runs.
  DebugLog debug;
  json::object map{{"credential", "secret-token"}, {"auth_type", "bearer"}, {"request", RequestMap()}};
  auto auth = As<hooks::AuthRequest>(convertMapToPluginRequest(map, "auth"));
  ASSERT_NE(auth, nullptr);
  EXPECT_EQ(auth->Credential, "secret-token");
  EXPECT_EQ(auth->AuthType, "bearer");
  ASSERT_NE(auth->Request, nullptr);
  EXPECT_EQ(auth->Request->Body, "request-body");
  EXPECT_EQ(auth->Request->Headers.at("X-A"), "1");
  EXPECT_TRUE(debug.log.Has("Auth: Successfully extracted body from nested request"));
  EXPECT_TRUE(debug.log.Has("Auth: AuthRequest created with credential"));
  EXPECT_TRUE(debug.log.Has("Input is a map, proceeding with conversion"));
  // The same text is both the credential and part of the Authorization header, so this one check
  // covers a leak from either place. The captured log is printed if it fails.
  EXPECT_FALSE(debug.log.Has("secret-token")) << debug.log.Text();

  // A request of the wrong kind isn't an error for this hook: the record is still built, with a
  // null Request. The post_auth hook treats the same input as a failure.
  map["request"] = "not a map";
  map["credential"] = 42;
  auto bare = As<hooks::AuthRequest>(convertMapToPluginRequest(map, "auth"));
  ASSERT_NE(bare, nullptr);
  EXPECT_EQ(bare->Credential, "");
  EXPECT_EQ(bare->Request, nullptr);
}

// Checks the record made from the user fields and the nested request. The odd copy further down
// then shows that wrong kinds empty single fields without failing the conversion.
TEST(ConvertMapToPluginRequest, PostAuthBuildsTheEnrichedRequest) {
  DebugLog debug;
  json::object map{{"user_id", "u-1"},
                   {"app_id", "3"},
                   {"authenticated", true},
                   {"auth_claims", json::object{{"role", "admin-claim"}}},
                   {"request", RequestMap()}};
  auto e = As<hooks::EnrichedRequest>(convertMapToPluginRequest(map, "post_auth"));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->UserID, "u-1");
  EXPECT_EQ(e->AppID, "3");
  EXPECT_TRUE(e->Authenticated);
  EXPECT_EQ(e->AuthClaims, (std::map<std::string, std::string>{{"role", "admin-claim"}}));
  ASSERT_NE(e->Request, nullptr);
  EXPECT_EQ(e->Request->Method, "POST");
  EXPECT_EQ(e->Request->Body, "request-body");
  EXPECT_TRUE(debug.log.Has("Post-auth: Extracting nested request data"));
  EXPECT_TRUE(debug.log.Has("Post-auth: Successfully extracted body from nested request"));
  EXPECT_TRUE(debug.log.Has("Post-auth: EnrichedRequest created with full context"));
  // Claim values are kept out of the log even at debug level, like the credential in the nested
  // headers.
  EXPECT_FALSE(debug.log.Has("admin-claim"));
  EXPECT_FALSE(debug.log.Has("secret-token"));

  // A numeric app ID, a text "true" and a nested body of another kind.
  json::object odd = map;
  odd["app_id"] = 3;
  odd["authenticated"] = "true";
  // Changes the body inside the copy only. The array is the wrong kind for a body, and its text
  // makes it possible to see whether the value reaches the log.
  odd["request"].as_object()["body"] = json::array{"secret-body"};
  auto o = As<hooks::EnrichedRequest>(convertMapToPluginRequest(odd, "post_auth"));
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->AppID, "");
  EXPECT_FALSE(o->Authenticated);
  EXPECT_EQ(o->Request->Body, "");
  // The capture spans both conversions, so exactly one line also proves that the first conversion,
  // with a good body, didn't log this failure.
  auto failed = debug.log.Lines("Post-auth: Failed to extract body from nested request");
  ASSERT_EQ(failed.size(), 1u);
  // The line names the kind it found, "array", which is enough to trace the bad input without
  // printing its content.
  EXPECT_NE(failed[0].find("array"), std::string::npos) << failed[0];
  EXPECT_EQ(failed[0].find("secret-body"), std::string::npos) << failed[0];
}

// Without a nested request there is nothing to enrich, so the conversion returns an error and
// writes one log line with the kind of the value. A request that isn't there and one that is null
// are told apart as "missing" and "null".
TEST(ConvertMapToPluginRequest, PostAuthWithoutNestedRequestFailsAndLogsTheKind) {
  const std::pair<std::string_view, json::value> cases[] = {
      {"missing", json::value()},  // placeholder, key left out below
      {"string", json::value("POST /x secret-body")},
      {"array", json::value(json::array{1})},
      {"null", json::value(nullptr)},
  };
  for (const auto& [kind, value] : cases) {
    SCOPED_TRACE(std::string(kind));
    // Made anew for each case, so the count of one below belongs to this case alone.
    logger::CapturedLog log;
    json::object map{{"user_id", "u-1"}, {"authenticated", true}};
    // Leaving the key out is the only way to reach the "missing" case, since storing the
    // placeholder would give a null value and the kind "null".
    if (kind != "missing") map["request"] = value;
    auto got = convertMapToPluginRequest(map, "post_auth");
    ASSERT_FALSE(got);
    // The returned error starts in lower case and the log line with a capital. Both texts are
    // checked, so they have to be changed together with this test.
    EXPECT_EQ(got.error().message(), "post-auth plugin missing nested request data");
    auto lines = log.Lines("Post-auth plugin missing nested request data");
    ASSERT_EQ(lines.size(), 1u) << log.Text();
    EXPECT_NE(lines[0].find("request_kind"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(std::string(kind)), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("secret-body"), std::string::npos) << lines[0];
  }
}

// The status and latency are built from signed integers here, the kind the converter takes for
// them, in contrast to the unsigned IDs of a context.
TEST(ConvertMapToPluginRequest, OnResponseReadsTheResponseData) {
  json::object map{{"request_id", "req-3"},
                   {"status_code", 201},
                   {"headers", json::object{{"Content-Type", "application/json"}}},
                   {"body", "{}"},
                   {"latency_ms", int64_t{12}},
                   {"context", json::object{{"vendor", "anthropic"}}}};
  auto r = As<hooks::ResponseData>(convertMapToPluginRequest(map, "on_response"));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->RequestID, "req-3");
  EXPECT_EQ(r->StatusCode, 201);
  EXPECT_EQ(r->Headers.at("Content-Type"), "application/json");
  EXPECT_EQ(r->Body, "{}");
  EXPECT_EQ(r->LatencyMs, 12);
  ASSERT_NE(r->Context, nullptr);
  EXPECT_EQ(r->Context->Vendor, "anthropic");

  // Unsigned and fractional numbers are not signed integers.
  map["status_code"] = uint64_t{201};
  map["latency_ms"] = 12.0;
  auto odd = As<hooks::ResponseData>(convertMapToPluginRequest(map, "on_response"));
  ASSERT_NE(odd, nullptr);
  EXPECT_EQ(odd->StatusCode, 0);
  EXPECT_EQ(odd->LatencyMs, 0);
}

// An input that can't be converted is a success that carries the same JSON value, so callers must
// look at the variant and not only at the error. Hook names match exactly: "PRE_AUTH" counts as
// another hook.
TEST(ConvertMapToPluginRequest, NonMapsAndOtherHooksComeBackUnchanged) {
  // The null with "post_auth" passes through because it is no map at all. A map that merely lacks
  // its request is the case that fails.
  const std::pair<json::value, std::string_view> cases[] = {
      {json::value("text"), "pre_auth"},         {json::value(json::array{1, 2}), "auth"},
      {json::value(nullptr), "post_auth"},       {json::value(5), "on_response"},
      {json::value(RequestMap()), "custom_endpoint"}, {json::value(RequestMap()), "PRE_AUTH"},
      {json::value(RequestMap()), ""},
  };
  for (const auto& [input, hook] : cases) {
    SCOPED_TRACE(std::string(hook) + " " + json::serialize(input));
    auto got = convertMapToPluginRequest(input, hook);
    ASSERT_TRUE(got) << got.error().message();
    auto* same = std::get_if<json::value>(&*got);
    ASSERT_NE(same, nullptr);
    EXPECT_EQ(*same, input);
  }
}

// Runs each kind of record against each hook name and compares the whole map, so an added or lost
// key shows up as well as a wrong value.
TEST(ConvertPluginResultToMap, MapsEachHooksResult) {
  auto request = std::make_shared<hooks::PluginRequest>(hooks::PluginRequest{
      .Method = "GET", .Path = "/p", .Headers = {{"A", "1"}}, .Body = "b", .RemoteAddr = "::1"});
  // Has ContextUpdates set so that the expected maps below, which don't mention them, prove they
  // are dropped.
  auto response = std::make_shared<hooks::PluginResponse>(hooks::PluginResponse{
      .Modified = true, .StatusCode = 418, .Headers = {{"X", "y"}}, .Body = "no", .Block = true,
      .ErrorMessage = "blocked", .ContextUpdates = {{"k", "v"}}});
  auto auth = std::make_shared<hooks::AuthResponse>(hooks::AuthResponse{
      .Authenticated = true, .UserID = "u", .AppID = "3", .Claims = {{"c", "d"}}, .ErrorMessage = ""});
  auto enriched = std::make_shared<hooks::EnrichedRequest>(hooks::EnrichedRequest{.Request = request});
  // An enriched request whose Request pointer is null, which has to give the unmodified map and
  // not a crash.
  auto enriched_bare = std::make_shared<hooks::EnrichedRequest>();
  auto data = std::make_shared<hooks::ResponseData>(hooks::ResponseData{
      .RequestID = "r", .StatusCode = 200, .Headers = {{"H", "v"}}, .Body = "ok", .LatencyMs = 5});
  // Both pre_auth with a plain request and post_auth with an enriched one must give this same map.
  // A request handed back counts as modified, whether or not a field changed.
  const std::string request_map =
      R"({"modified":true,"method":"GET","path":"/p","headers":{"A":"1"},"body":"b","remote_addr":"::1","block":false})";
  // The answer for every pairing of record and hook that has no mapping of its own: nothing
  // changed and nothing blocked.
  const std::string unmodified = R"({"modified":false,"block":false})";

  struct Case {
    std::string_view name;
    HookData result;
    std::string_view hook;
    std::string want;
  };
  // The same record can give different maps by hook. The plain request gives the full map for
  // pre_auth but the unmodified one for auth, post_auth and on_response, because those hooks look
  // for another record type.
  const Case cases[] = {
      {"auth response", auth, "auth",
       R"({"authenticated":true,"user_id":"u","app_id":"3","claims":{"c":"d"},"error":""})"},
      {"auth without a response", request, "auth", unmodified},
      {"pre_auth verdict, no context updates", response, "pre_auth",
       R"({"modified":true,"block":true,"status_code":418,"headers":{"X":"y"},"body":"no","error":"blocked"})"},
      {"post_auth verdict", response, "post_auth",
       R"({"modified":true,"block":true,"status_code":418,"headers":{"X":"y"},"body":"no","error":"blocked"})"},
      {"pre_auth request given back", request, "pre_auth", request_map},
      {"post_auth enriched request", enriched, "post_auth", request_map},
      {"post_auth enriched without request", enriched_bare, "post_auth", unmodified},
      {"post_auth plain request", request, "post_auth", unmodified},
      {"pre_auth null verdict", std::shared_ptr<hooks::PluginResponse>(), "pre_auth", unmodified},
      {"pre_auth map", json::value(RequestMap()), "pre_auth", unmodified},
      {"on_response data", data, "on_response",
       R"({"modified":true,"request_id":"r","status_code":200,"headers":{"H":"v"},"body":"ok","latency_ms":5})"},
      {"on_response other", request, "on_response", unmodified},
      {"other hook", response, "custom_endpoint", unmodified},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    json::object got = convertPluginResultToMap(c.result, c.hook);
    // Comparing parsed values ignores the order of the keys, so the expected texts needn't follow
    // the order in which the converter adds them.
    EXPECT_EQ(json::value(got), Parse(c.want)) << json::serialize(got);
  }
  // The kinds the map promises: signed status and latency.
  json::object on_response = convertPluginResultToMap(data, "on_response");
  // The comparison above can't see this, because Boost.JSON treats a signed and an unsigned
  // integer of equal value as equal.
  EXPECT_TRUE(on_response["status_code"].is_int64());
  EXPECT_TRUE(on_response["latency_ms"].is_int64());
  EXPECT_FALSE(on_response.contains("block"));
}

// Plugin rows linked to LLMs, kept in memory.
class MemorySource final : public PluginSource {
 public:
  void Put(PluginData p) {
    std::lock_guard lock(mu_);
    rows_[p.id] = std::move(p);
  }
  void Link(uint64_t llm, std::vector<uint64_t> ids) {
    std::lock_guard lock(mu_);
    links_[llm] = std::move(ids);
  }
  Result<PluginData> GetPlugin(uint64_t id) override {
    std::lock_guard lock(mu_);
    auto it = rows_.find(id);
    if (it == rows_.end()) return Fail(platform::base::NotFoundError("record not found"));
    return it->second;
  }
  Result<std::vector<PluginData>> GetPluginsForLLM(uint64_t llm) override {
    std::lock_guard lock(mu_);
    std::vector<PluginData> out;
    // Follows the order of the linked IDs and skips those without a row. An LLM that was never
    // linked gets an empty list, because the index operator creates an empty entry. Neither hook
    // type nor active flag is looked at.
    for (uint64_t id : links_[llm]) {
      if (auto it = rows_.find(id); it != rows_.end()) out.push_back(it->second);
    }
    return out;
  }
  // Takes no lock of its own: the call it forwards to locks the mutex, and locking a std::mutex
  // twice on one thread would hang.
  Result<std::vector<PluginData>> GetPluginsByLLMID(uint64_t llm) override { return GetPluginsForLLM(llm); }
  Result<std::vector<PluginData>> GetAllPlugins() override { return {}; }
  Result<std::vector<PluginData>> GetAllActiveGatewayPlugins() override {
    std::lock_guard lock(mu_);
    std::vector<PluginData> out;
    for (const auto& [id, row] : rows_) out.push_back(row);
    return out;
  }
  Result<std::vector<uint64_t>> GetAllLLMIDs() override { return {}; }

 private:
  std::mutex mu_;
  std::map<uint64_t, PluginData> rows_;
  std::map<uint64_t, std::vector<uint64_t>> links_;
};

// Runs the adapter over a real manager in a temporary working directory with a copy of the test
// plugin. The working directory belongs to the whole process, so these tests can't share a process
// with others running at the same time.
class AdapterTest : public ::testing::Test {
 protected:
  AdapterTest() {
    // mkdtemp writes the generated name over the X characters, so this has to be a writable array
    // and not a pointer to a literal.
    char tmpl[] = "/tmp/plugin-adapter-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    old_cwd_ = fs::current_path();
    // The rows use the relative command "plugins/fake", which resolves only once this is the
    // working directory.
    fs::current_path(root_);
    fs::create_directory("plugins");
    fs::copy_file(FAKE_PLUGIN_PATH, "plugins/fake");
    fs::permissions("plugins/fake", fs::perms(0755));
    ::unsetenv("FAKE_PLUGIN_MODE");
    source_ = std::make_shared<MemorySource>();
    manager_ = NewPluginManager(source_);
    // Built over the same manager the fixture keeps, so tests can act through the adapter and then
    // check the result on the manager.
    adapter_ = NewPluginManagerAdapter(manager_);
  }
  // The order matters: the manager stops its plugin processes while their directory still exists,
  // and the old working directory is back before the temporary one is deleted.
  ~AdapterTest() override {
    adapter_.reset();
    if (manager_) (void)manager_->Shutdown(10s);
    manager_.reset();
    fs::current_path(old_cwd_);
    fs::remove_all(root_);
  }

  // Stores an active row but loads nothing. The kind decides which hook the plugin serves, and the
  // config is read by the test plugin, which acts as it is told there.
  void Put(uint64_t id, std::string kind, std::string config) {
    source_->Put(PluginData{.id = id,
                            .name = "fake-" + std::to_string(id),
                            .hook_type = std::move(kind),
                            .command = "plugins/fake",
                            .config = std::move(config),
                            .checksum = "sum",
                            .is_active = true});
  }

  // The test plugin's record of what it was called with.
  json::object Report(uint64_t id) {
    // Works only once the manager has loaded the plugin, so a test calls it after a chain has run.
    std::shared_ptr<LoadedPlugin> p = manager_->GetPlugin(id);
    if (p == nullptr) {
      ADD_FAILURE() << "plugin " << id << " is not loaded";
      return {};
    }
    grpc::ClientContext ctx;
    // Bounds the call, so a plugin that hangs fails the test after ten seconds instead of blocking
    // the run.
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    plugin::CallRequest req;
    req.set_method("report");
    plugin::CallResponse resp;
    grpc::Status s = p->GRPCClient->Stub().Call(&ctx, req, &resp);
    EXPECT_TRUE(s.ok()) << s.error_message();
    return json::parse(resp.data()).as_object();
  }
  int64_t Calls(uint64_t id, std::string_view rpc) {
    json::object calls = Report(id)["calls"].as_object();
    auto it = calls.find(rpc);
    // The report has no entry for an RPC that was never called, and that reads as zero.
    return it == calls.end() ? 0 : it->value().as_int64();
  }

  fs::path root_, old_cwd_;
  std::shared_ptr<MemorySource> source_;
  std::shared_ptr<PluginManager> manager_;
  std::shared_ptr<PluginManagerInterface> adapter_;
};

// Follows one request the whole way: map to record, through the plugin process, and back to a map.
// Nothing loads the plugin beforehand, so the chain call has to do it.
TEST_F(AdapterTest, PreAuthChainRunsThroughTheRealPlugin) {
  Put(1, "pre_auth", R"({"pre_auth":"modify","set_header":"X-Added: yes","body":"rewritten"})");
  source_->Link(7, {1});
  json::object input = RequestMap();
  // A header that only this test sends; finding its value in the plugin's report shows that the
  // headers crossed the process boundary.
  input["headers"].as_object()["X-Seen"] = "client";

  auto out = adapter_->ExecutePluginChain(7, "pre_auth", input, FullContext());
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_TRUE(out->is_object()) << json::serialize(*out);
  const json::object& map = out->get_object();
  EXPECT_EQ(map.at("modified"), json::value(true));
  EXPECT_EQ(map.at("block"), json::value(false));
  EXPECT_EQ(map.at("body"), json::value("rewritten"));
  // The result holds the header the plugin set and none of the request's own, so a caller has to
  // merge it into the request and not replace all headers with it.
  EXPECT_EQ(map.at("headers"), Parse(R"({"X-Added":"yes"})"));
  // The plugin saw the converted request.
  json::object seen = Report(1)["seen"].as_object();
  EXPECT_EQ(seen["pre_auth_body"], json::value("request-body"));
  EXPECT_EQ(seen["pre_auth_header"], json::value("client"));

  // The plugin list, without configuration.
  auto list = adapter_->GetPluginsForLLM(7, "pre_auth");
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_TRUE(list->is_array());
  ASSERT_EQ(list->get_array().size(), 1u);
  EXPECT_EQ(list->get_array()[0].at("ID"), json::value(uint64_t{1}));
  // Configuration can hold credentials, so the list must not carry the key at all, not even with
  // an empty value.
  EXPECT_FALSE(list->get_array()[0].as_object().contains("Config"));
  EXPECT_TRUE(adapter_->IsPluginLoaded(1));
  EXPECT_FALSE(adapter_->IsPluginLoaded(2));
}

// Separates three outcomes that are easy to mix up: null for an unknown hook, an error for input
// of the wrong kind, and an unmodified map when no plugin applies.
TEST_F(AdapterTest, OtherHookTextsCallNothingAndOnResponseGivesItsInputBack) {
  Put(1, "pre_auth", R"({"pre_auth":"block"})");
  source_->Link(7, {1});
  for (std::string_view hook : {"PRE_AUTH", "custom_endpoint", "data_collection", ""}) {
    SCOPED_TRACE(std::string(hook));
    auto out = adapter_->ExecutePluginChain(7, hook, RequestMap(), FullContext());
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_TRUE(out->is_null());
    auto list = adapter_->GetPluginsForLLM(7, hook);
    ASSERT_TRUE(list);
    EXPECT_TRUE(list->is_null());
  }
  EXPECT_FALSE(manager_->IsPluginLoaded(1)) << "an unknown hook text must not load or call plugins";

  // LLM 7 has only a pre_auth plugin, so no plugin handles this response. It still comes back with
  // "modified" true, because response data is always mapped that way.
  auto response = adapter_->ExecutePluginChain(
      7, "on_response", Parse(R"({"request_id":"r","status_code":200,"body":"ok"})"), json::value());
  ASSERT_TRUE(response) << response.error().message();
  const json::object& map = response->as_object();
  EXPECT_EQ(map.at("modified"), json::value(true));
  EXPECT_EQ(map.at("body"), json::value("ok"));
  EXPECT_EQ(map.at("status_code"), json::value(200));
  EXPECT_FALSE(map.contains("block"));

  // A pre_auth input that is no map is refused by the manager's chain.
  auto refused = adapter_->ExecutePluginChain(7, "pre_auth", json::value("text"), json::value());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid input type for pre-auth hook");
  // With no plugins of the kind it comes back unmodified.
  auto none = adapter_->ExecutePluginChain(8, "pre_auth", json::value("text"), json::value());
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(*none, Parse(R"({"modified":false,"block":false})"));
}

// Sends a bad input and then a good one through the same chain, to show that the failure reaches
// the caller as an error and leaves the adapter usable.
TEST_F(AdapterTest, PostAuthWithoutNestedRequestIsAnErrorNotAnExit) {
  Put(1, "post_auth", R"({"post_auth":"modify","body":"changed"})");
  source_->Link(7, {1});
  logger::CapturedLog log;
  auto out = adapter_->ExecutePluginChain(7, "post_auth", Parse(R"({"user_id":"u","request":"GET /x"})"),
                                          FullContext());
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "post-auth plugin missing nested request data");
  auto lines = log.Lines("Post-auth plugin missing nested request data");
  ASSERT_EQ(lines.size(), 1u) << log.Text();
  EXPECT_NE(lines[0].find(" ERR "), std::string::npos) << lines[0];  // its level
  EXPECT_EQ(lines[0].find("GET /x"), std::string::npos) << lines[0];

  // The same chain with a nested request reaches the plugin.
  json::object good{{"user_id", "u"}, {"authenticated", true}, {"request", RequestMap()}};
  auto ok = adapter_->ExecutePluginChain(7, "post_auth", good, FullContext());
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->at("modified"), json::value(true));
  EXPECT_EQ(ok->at("body"), json::value("changed"));
  // Two chains ran but the plugin counts one call, so the refused input never reached it.
  EXPECT_EQ(Calls(1, "ProcessPostAuth"), 1);
}

TEST_F(AdapterTest, EndpointRouteIsCopiedWithoutItsSlug) {
  // Two routes separated by a semicolon: "get,Post /ok" has two methods and no flags, and "GET /s
  // stream,auth" has one method and both flags.
  Put(2, "custom_endpoint", R"({"slug":"two","endpoints":"get,Post /ok;GET /s stream,auth"})");
  // No chain runs in this test, so the plugin is loaded by hand before its routes are looked up.
  ASSERT_TRUE(manager_->LoadPlugin(2)) << "load";

  std::optional<EndpointRouteInfo> ok = adapter_->GetEndpointRoute("post", "two", "/ok");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->PluginID, 2u);
  EXPECT_EQ(ok->PluginName, "fake-2");
  EXPECT_EQ(ok->Path, "/ok");
  // The methods come back in upper case in the order configured, and the lookup with "post" above
  // matched although the case differs.
  EXPECT_EQ(ok->Methods, (std::vector<std::string>{"GET", "POST"}));
  EXPECT_FALSE(ok->RequireAuth);
  EXPECT_FALSE(ok->StreamResponse);

  std::optional<EndpointRouteInfo> s = adapter_->GetEndpointRoute("GET", "two", "/s");
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->RequireAuth);
  EXPECT_TRUE(s->StreamResponse);
  EXPECT_FALSE(adapter_->GetEndpointRoute("GET", "two", "/missing").has_value());
  EXPECT_FALSE(adapter_->GetEndpointRoute("GET", "fake-2", "/ok").has_value()) << "routes are keyed by slug";

  // Plugin 9 has no row and was never loaded, so the call ends with an error value.
  auto gone = adapter_->HandleEndpointRequest(9, plugin::EndpointRequest(), 1s);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "plugin 9 is not loaded");
}

// Writes the process log to standard error, where a death test reads it.
class StderrSink final : public logger::Sink {
 public:
  // The line is a string_view and need not end in a zero byte, so it is written by length.
  void Write(std::string_view line) override { std::fwrite(line.data(), 1, line.size(), stderr); }
};

// A service container's manager that is not the plugin runtime.
class OtherManager final : public internal::services::PluginManagerInterface {
 public:
  Status ExecuteDataCollection(const internal::services::ProxyLogData&) override { return {}; }
  Status ExecuteDataCollection(const internal::services::AnalyticsData&) override { return {}; }
  Status ExecuteDataCollection(const internal::services::BudgetUsageData&) override { return {}; }
  bool CollectsData() override { return false; }
  bool ShouldReplaceDatabaseStorage(std::string_view) override { return false; }
  void BufferToolCalls(std::vector<internal::services::ToolCallBuffer>) override {}
  void BufferComplianceEvents(std::vector<internal::services::ComplianceEventBuffer>) override {}
  bool IsAllPluginsReady() override { return true; }
  std::map<std::string, int64_t> GetPluginHealthSummary() override { return {}; }
  bool HasOCIClient() override { return false; }
  Status Shutdown(std::chrono::milliseconds) override { return {}; }
};

TEST(NewPluginManagerAdapter, AnythingButThePluginManagerEndsTheProcess) {
  // This style starts the test binary afresh for each death test instead of only forking, which
  // matters because threads left by gRPC don't survive a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Runs in the child process only, so the parent's log sink stays as it was. The sink is a local
  // variable, which is enough because the process is expected to end inside the adapter call.
  auto build = [](std::shared_ptr<internal::services::PluginManagerInterface> manager) {
    StderrSink sink;
    logger::SetSink(&sink);
    (void)NewPluginManagerAdapter(std::move(manager));
  };
  EXPECT_EXIT(build(nullptr), ::testing::ExitedWithCode(1),
              "FATAL: Plugin manager type assertion failed - interface mismatch manager_type=nil");
  // The type name is matched loosely because its spelling, with namespaces or mangling, depends on
  // how the compiler names types.
  EXPECT_EXIT(build(std::make_shared<OtherManager>()), ::testing::ExitedWithCode(1),
              "interface mismatch manager_type=.*OtherManager");
}

}  // namespace
}  // namespace pontrel::plugins
