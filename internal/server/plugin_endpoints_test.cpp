// Plugins' custom endpoints under /plugins/, through the whole server, with
// real processes of the test plugin (tests/fakes/plugin) each told by its
// configuration which endpoints it registers and how it answers.

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <fstream>
#include <thread>

#include "internal/server/plugin_endpoints.h"
#include "internal/server/server.h"
#include "internal/server/server_fixture_test.h"
#include "platform/http/request.h"
#include "plugins/custom_endpoints.h"
#include "plugins/plugin_manager.h"

namespace pontrel::internal::server {
namespace {

using namespace std::chrono_literals;

// These tests drive plugins' custom endpoints over real HTTP. A test describes its plugins in
// configuration objects, starts the server, waits until their routes can be found, then sends
// requests with libcurl and compares status, headers and body. Mostly the test plugin answers with
// a JSON echo of the request it received, so one reply shows both what the relay passed on and
// what it held back. Plugins have to be added before the server starts. Tear-down stops the
// server, and the last test needs no server as it calls the token extraction directly.
struct Reply {
  long status = 0;
  std::string body;
  std::string headers;
  CURLcode code = CURLE_OK;
};

// One request; `on_chunk` sees each piece of the body as it arrives.
Reply Send(uint16_t port, const std::string& method, const std::string& path,
           const std::string& body = {}, const std::vector<std::string>& headers = {},
           std::function<void(std::string_view)> on_chunk = {}) {
  struct Sink {
    std::string* body;
    std::function<void(std::string_view)>* on_chunk;
  };
  // `a` is filled through pointers held by curl (the body via the sink, the headers directly), so
  // it has to stay in place until the transfer ends.
  Reply a;
  CURL* curl = curl_easy_init();
  curl_slist* list = nullptr;
  for (const std::string& h : headers) list = curl_slist_append(list, h.c_str());
  if (list != nullptr) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  // Keeps curl from resolving dot segments itself. Without it "/plugins/ep/../x" would leave as
  // "/plugins/x" and the traversal refusal would never be exercised.
  curl_easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  // With an empty body no body option is set, so the method from CURLOPT_CUSTOMREQUEST goes out
  // alone.
  if (!body.empty()) {
    // curl keeps this pointer and does not copy the bytes, so `body` must outlive the perform
    // call. The explicit size below lets the body hold any bytes, including NUL.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  Sink sink{&a.body, &on_chunk};
  // The unary plus turns the captureless lambda into a plain function pointer, which a variadic
  // call like curl_easy_setopt needs. The sink therefore travels through the WRITEDATA pointer.
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION,
                   +[](char* data, size_t size, size_t n, void* out) -> size_t {
                     auto* s = static_cast<Sink*>(out);
                     s->body->append(data, size * n);
                     if (*s->on_chunk) (*s->on_chunk)(std::string_view(data, size * n));
                     // Returning anything other than the number of bytes handed in would make curl
                     // abort the transfer.
                     return size * n;
                   });
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Collect);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &a.headers);
  // Bounds the whole transfer to 30 seconds, so a stream that never ends becomes a curl error and
  // not a hanging test.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  // The curl code is kept beside the status because a stream cut halfway still has status 200;
  // only the code tells it from a complete answer.
  a.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &a.status);
  curl_easy_cleanup(curl);
  // The header list is still in use during the transfer, so it is freed only after the handle is
  // gone.
  curl_slist_free_all(list);
  return a;
}

// Gives the "error" member of a JSON reply. For a reply of another shape it returns a "<no error:
// ...>" text carrying the body, so a failed comparison prints what really came back.
std::string ErrorOf(const Reply& r) {
  boost::system::error_code ec;
  auto v = boost::json::parse(r.body, ec);
  if (ec || !v.is_object() || !v.as_object().contains("error")) return "<no error: " + r.body + ">";
  return std::string(v.as_object().at("error").as_string());
}

// Parses the JSON object in which the test plugin describes the request it received. A reply that
// is not an object records a failure and yields an empty object. Reading a missing member with []
// then inserts null, which Text turns into "null", so later checks fail without crashing.
boost::json::object Echo(const Reply& r) {
  boost::system::error_code ec;
  auto v = boost::json::parse(r.body, ec);
  if (ec || !v.is_object()) {
    ADD_FAILURE() << "not an echo: " << r.body;
    return {};
  }
  return v.as_object();
}

// A member as text: strings as they are, anything else as its JSON.
std::string Text(const boost::json::value& v) {
  // The string "GET" comes back without quotes, while false becomes "false" and a one-element
  // array becomes ["echo"], so each expectation can be written as text.
  return v.is_string() ? std::string(v.as_string()) : boost::json::serialize(v);
}

// The CRLF appended to `line` pins the end of the value: "Content-Length: 12" does not match a
// header reading "Content-Length: 123". The comparison is case-sensitive.
bool HasHeader(const Reply& r, std::string_view line) {
  return r.headers.find(std::string(line) + "\r\n") != std::string::npos;
}

class PluginEndpointTest : public ServerTest {
 protected:
  // The variable is set first so that it is already in place when the base fixture sets itself up;
  // it lets the plugin binary be run from outside the plugin directories.
  void SetUp() override {
    ::setenv("PONTREL_ALLOW_ALL_PLUGIN_PATHS", "1", 1);
    ServerTest::SetUp();
    // Only the path is formed here. `dir_` comes from the base fixture, so this has to follow its
    // SetUp.
    gate_ = (dir_ / "gate").string();
  }
  void TearDown() override {
    // Stops the server before the base fixture takes down what it set up. As TearDown also runs
    // after a fatal assertion, tests using this fixture need no Stop of their own.
    Stop();
    ServerTest::TearDown();
    ::unsetenv("PONTREL_ALLOW_ALL_PLUGIN_PATHS");
  }

  // A custom endpoint plugin with `config`; the server's start loads it.
  uint64_t AddPlugin(boost::json::object config) {
    // The counter keeps names unique within a test ("ep-1", "ep-2"); the slug in the URL comes
    // from `config`, not from this name. A failed creation is recorded and gives 0.
    auto p = services_->PluginService->CreatePlugin({.name = "ep-" + std::to_string(++plugins_),
                                                     .command = FAKE_PLUGIN_PATH,
                                                     .config = std::move(config),
                                                     .hook_type = "custom_endpoint",
                                                     .is_active = true});
    if (!p) {
      ADD_FAILURE() << p.error().message();
      return 0;
    }
    return p->id;
  }

  // The services hold the manager under another type, and the route lookup needs the concrete one.
  // The cast gives null if the object is of a different class.
  std::shared_ptr<plugins::PluginManager> Runtime() {
    return std::dynamic_pointer_cast<plugins::PluginManager>(services_->PluginManager);
  }

  // Starts the server and waits until the plugins' routes are in place.
  uint16_t Start(const std::vector<std::pair<std::string, std::string>>& routes) {
    auto server = Server::New(config_, *services_, {});
    if (!server) {
      ADD_FAILURE() << server.error().message();
      return 0;
    }
    server_ = std::move(*server);
    // Listening happens on the test's thread, before the serving thread exists, so the port is
    // known by the time it is returned.
    if (Status s = server_->Listen(); !s) ADD_FAILURE() << s.error().message();
    http_ = std::thread([this] { (void)server_->Start(); });
    // One deadline covers all the routes together, not 60 seconds for each.
    auto deadline = std::chrono::steady_clock::now() + 60s;
    for (const auto& [slug, path] : routes) {
      // A route counts as present once either GET or POST finds it, which is how the POST-only
      // "/private" is recognised. A route with only other methods would wait until the deadline.
      while (Runtime()->GetEndpointRoute("GET", slug, path) == nullptr &&
             Runtime()->GetEndpointRoute("POST", slug, path) == nullptr) {
        if (std::chrono::steady_clock::now() > deadline) {
          ADD_FAILURE() << "route " << slug << path << " never appeared";
          // The port is still returned, so the test carries on with the failure already recorded.
          return server_->port();
        }
        std::this_thread::sleep_for(20ms);
      }
    }
    return server_->port();
  }
  // Does nothing when no server was created, and may be called twice since it clears `server_`.
  // The order matters: Shutdown lets the serving thread's Start return, join waits for that, and
  // only then may the server be destroyed, because the thread still uses it.
  void Stop() {
    if (server_ == nullptr) return;
    EXPECT_TRUE(server_->Shutdown(std::chrono::seconds(20)));
    http_.join();
    server_.reset();
  }

  // File whose appearance lets the streaming plugin go on after its first chunk.
  std::string gate_;
  int plugins_ = 0;
  std::unique_ptr<Server> server_;
  std::thread http_;
};

TEST_F(PluginEndpointTest, RoutesReachTheirPluginWithTheRequestAsSent) {
  // Semicolons separate the routes and commas the methods, whose letter case does not matter. The
  // second route catches every other path under the slug. The last three headers are deliberately
  // wrong framing, to show that the relay drops them.
  AddPlugin({{"slug", "ep"},
             {"endpoints", "GET /echo;get,Post /*"},
             {"endpoint_status", "201"},
             {"endpoint_headers",
              "X-Plugin: yes|Content-Type: application/json|Content-Length: 999|Connection: close|"
              "Transfer-Encoding: gzip"}});
  uint16_t port = Start({{"ep", "/echo"}});

  // X-One is sent twice; the plugin is expected to see the first value.
  Reply exact = Send(port, "GET", "/plugins/ep/echo?x=1&y=2", "", {"X-One: first", "X-One: second"});
  ASSERT_EQ(exact.code, CURLE_OK) << curl_easy_strerror(exact.code);
  EXPECT_EQ(exact.status, 201);
  EXPECT_TRUE(HasHeader(exact, "X-Plugin: yes")) << exact.headers;
  // The length is that of the body actually sent, not the 999 the plugin claimed.
  EXPECT_TRUE(HasHeader(exact, "Content-Length: " + std::to_string(exact.body.size()))) << exact.headers;
  EXPECT_EQ(exact.headers.find("Connection: close"), std::string::npos) << exact.headers;
  EXPECT_EQ(exact.headers.find("gzip"), std::string::npos) << exact.headers;
  boost::json::object e = Echo(exact);
  EXPECT_EQ(Text(e["method"]), "GET");
  EXPECT_EQ(Text(e["path"]), "/plugins/ep/echo");
  EXPECT_EQ(Text(e["relative_path"]), "/echo");
  EXPECT_EQ(Text(e["segments"]), R"(["echo"])");
  EXPECT_EQ(Text(e["query"]), "x=1&y=2");
  EXPECT_EQ(Text(e["protocol"]), "http");
  EXPECT_EQ(Text(e["remote_addr"]), "127.0.0.1");
  EXPECT_EQ(Text(e["authenticated"]), "false");
  EXPECT_EQ(Text(e["headers_x_one"]), "first");
  EXPECT_TRUE(Text(e["request_id"]).starts_with("req_")) << Text(e["request_id"]);

  struct Case {
    std::string method, path, relative;
    std::string body;
  };
  const Case caught[] = {{"POST", "/plugins/ep/echo", "/echo", "data"},  // GET only at /echo
                         {"GET", "/plugins/ep/echo/", "/echo/", ""},
                         {"GET", "/plugins/ep/a/b", "/a/b", ""},
                         {"GET", "/plugins/ep", "/", ""}};
  for (const Case& c : caught) {
    SCOPED_TRACE(c.method + " " + c.path);
    Reply r = Send(port, c.method, c.path, c.body);
    EXPECT_EQ(r.status, 201);
    boost::json::object o = Echo(r);
    EXPECT_EQ(Text(o["relative_path"]), c.relative);
    EXPECT_EQ(Text(o["body"]), c.body);
  }
  EXPECT_EQ(Text(Echo(Send(port, "GET", "/plugins/ep"))["segments"]), "[]");

  struct Refusal {
    std::string method, path;
    long status;
    std::string error;
  };
  // Two dots are refused anywhere in the path, even inside a name such as "a..b". PUT on an
  // existing path gets the same 404 as an unknown slug, and an empty slug is an invalid path.
  const Refusal refusals[] = {
      {"PUT", "/plugins/ep/echo", 404, "no endpoint registered for PUT /plugins/ep/echo"},
      {"GET", "/plugins/other/x", 404, "no endpoint registered for GET /plugins/other/x"},
      {"GET", "/plugins/", 404, "invalid plugin endpoint path"},
      {"GET", "/plugins//x", 404, "invalid plugin endpoint path"},
      {"GET", "/plugins/ep/a..b", 400, "path traversal not allowed"},
      {"GET", "/plugins/ep/../x", 400, "path traversal not allowed"},
  };
  for (const Refusal& c : refusals) {
    SCOPED_TRACE(c.method + " " + c.path);
    Reply r = Send(port, c.method, c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(ErrorOf(r), c.error);
  }
}

TEST_F(PluginEndpointTest, ProtectedRoutesTakeAnAppTokenAndKeepItFromThePlugin) {
  // The word "auth" after the path makes that route ask for a token; "/open" takes none.
  AddPlugin({{"slug", "sec"}, {"endpoints", "POST /private auth;POST /open"}});
  auto llm = services_->Management->CreateLLM(
      {.name = "L", .vendor = "openai", .endpoint = "http://127.0.0.1:1/v1", .api_key = "k",
       .default_model = "gpt-4o"});
  ASSERT_TRUE(llm) << llm.error().message();
  const std::string token = AppTokenFor(llm->id);
  // Written straight to the table so that the metadata holds each JSON kind: whole and fractional
  // numbers, very small and large ones, true, null, an array, an object and a string.
  ASSERT_TRUE(db_->Exec("UPDATE apps SET metadata = ? WHERE name = ?",
                        std::string(R"({"n":2.0,"h":0.5,"s":0.00001,"t":true,"z":null,"a":["x"],)"
                                    R"("o":{"b":1,"a":"<&>"},"big":1234567.5,"txt":"v"})"),
                        std::string("app")));
  uint16_t port = Start({{"sec", "/private"}});

  // 1048576 bytes is exactly the 1 MiB limit and passes; one byte more gives 413.
  const std::string limit_body(1048576, 'x');
  const std::string over_body(1048577, 'x');
  struct Case {
    std::string name, path, body;
    std::vector<std::string> headers;
    long status;
    std::string error;  // empty: served
  };
  // The second case sends neither a valid size nor a token and expects 413, not 401, which fixes
  // that the size is judged first.
  const Case cases[] = {
      {"no token", "/plugins/sec/private", "{}", {}, 401, "authentication required"},
      {"too large before the token", "/plugins/sec/private", over_body, {}, 413,
       "request body too large (max 1MB)"},
      {"too large on an open route", "/plugins/sec/open", over_body, {}, 413,
       "request body too large (max 1MB)"},
      {"limit passes", "/plugins/sec/private", limit_body, {"Authorization: Bearer " + token}, 200, ""},
      {"bearer", "/plugins/sec/private", "{}", {"Authorization: Bearer " + token}, 200, ""},
      {"query token", "/plugins/sec/private?a=1&token=" + token + "&b=2", "{}", {}, 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Send(port, "POST", c.path, c.body, c.headers);
    EXPECT_EQ(r.status, c.status);
    if (!c.error.empty()) {
      EXPECT_EQ(ErrorOf(r), c.error);
      continue;
    }
    boost::json::object o = Echo(r);
    EXPECT_EQ(Text(o["authenticated"]), "true");
    EXPECT_EQ(Text(o["app_name"]), "app");
    EXPECT_NE(Text(o["app_id"]), "0");
    EXPECT_EQ(Text(o["authorization"]), "<none>");
    EXPECT_EQ(Text(o["query"]).find("token"), std::string::npos) << Text(o["query"]);
    // Comparing the sizes shows that the full mebibyte reached the plugin in the limit case.
    EXPECT_EQ(Text(o["body"]).size(), c.body.size());
  }
  // The token parameter goes together with its separator, and the remaining parameters keep their
  // order.
  EXPECT_EQ(Text(Echo(Send(port, "POST", "/plugins/sec/private?a=1&token=" + token + "&b=2", "{}"))["query"]),
            "a=1&b=2");

  // The app's metadata reaches the plugin as texts; the app is read once
  // and kept, so a change made meanwhile is not seen yet.
  const std::string kWant =
      R"({"a":"[\"x\"]","big":"1.2345675e+06","h":"0.5","n":"2",)"
      R"("o":"{\"a\":\"\\u003c\\u0026\\u003e\",\"b\":1}","s":"1e-05","t":"true","txt":"v","z":""})";
  // Values become texts: 2.0 is "2", 0.00001 is "1e-05", 1234567.5 is "1.2345675e+06" and null is
  // empty. Arrays and objects become JSON with sorted keys, and "<", ">" and "&" are escaped.
  EXPECT_EQ(Text(Echo(Send(port, "POST", "/plugins/sec/private", "{}", {"Authorization: Bearer " + token}))["app_metadata"]),
            kWant);
  // The app was already read for the served cases above, so this change stays unseen while that
  // entry lives, 30 seconds by default.
  ASSERT_TRUE(db_->Exec("UPDATE apps SET metadata = ? WHERE name = ?", std::string(R"({"n":3})"),
                        std::string("app")));
  EXPECT_EQ(Text(Echo(Send(port, "POST", "/plugins/sec/private", "{}", {"Authorization: Bearer " + token}))["app_metadata"]),
            kWant);

  // A wrong token is refused with the check's own words; a token whose
  // scheme is not Bearer is checked whole.
  for (const std::string& header : std::vector<std::string>{"Authorization: Bearer nope", "Authorization: Basic " + token}) {
    SCOPED_TRACE(header);
    Reply r = Send(port, "POST", "/plugins/sec/private", "{}", {header});
    EXPECT_EQ(r.status, 401);
    EXPECT_NE(ErrorOf(r), "authentication required");
    // Without this check a reply with no error member would pass the line above, since ErrorOf's
    // placeholder also differs from "authentication required".
    EXPECT_EQ(ErrorOf(r).find("<no error"), std::string::npos);
  }
  // An open route is served without a look at the token, which then goes
  // to the plugin as sent.
  boost::json::object open = Echo(Send(port, "POST", "/plugins/sec/open", "{}", {"Authorization: Bearer " + token}));
  EXPECT_EQ(Text(open["authenticated"]), "false");
  EXPECT_EQ(Text(open["app_id"]), "0");
}

TEST_F(PluginEndpointTest, PluginFailuresAndReportedErrorsAnswerAsTheirKind) {
  // Three kinds of failure: "fail" breaks the call itself and gives 502 with the RPC error's text;
  // "busy" reports an error with its own status, which is kept; "oops" reports one without a
  // status, which becomes 500. "plain" shows that a success without a status is 200.
  AddPlugin({{"slug", "fail"}, {"endpoints", "GET /x"}, {"endpoint_fail", "1"}});
  AddPlugin({{"slug", "busy"}, {"endpoints", "GET /x"}, {"endpoint_error", "slow down"},
             {"endpoint_status", "429"}});
  AddPlugin({{"slug", "oops"}, {"endpoints", "GET /x"}, {"endpoint_error", "broken"}});
  AddPlugin({{"slug", "plain"}, {"endpoints", "GET /x"}});
  uint16_t port = Start({{"fail", "/x"}, {"busy", "/x"}, {"oops", "/x"}, {"plain", "/x"}});

  Reply failed = Send(port, "GET", "/plugins/fail/x");
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(ErrorOf(failed),
            "plugin endpoint error: rpc error: code = Internal desc = endpoint told to fail");
  Reply busy = Send(port, "GET", "/plugins/busy/x");
  EXPECT_EQ(busy.status, 429);
  EXPECT_EQ(ErrorOf(busy), "slow down");
  Reply oops = Send(port, "GET", "/plugins/oops/x");
  EXPECT_EQ(oops.status, 500);
  EXPECT_EQ(ErrorOf(oops), "broken");
  Reply plain = Send(port, "GET", "/plugins/plain/x");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(Text(Echo(plain)["relative_path"]), "/x");
}

TEST_F(PluginEndpointTest, StreamsAreRelayedChunkByChunk) {
  // The plugin's Content-Length of 5 is exactly the length of "first". If it were passed on, the
  // client would take the answer as finished after the first chunk.
  AddPlugin({{"slug", "st"},
             {"endpoints", "GET /s stream"},
             {"endpoint_status", "202"},
             {"endpoint_headers", "X-Stream: 1|Content-Type: text/plain|Content-Length: 5"},
             {"stream_chunks", "first|second|third"},
             {"stream_gate", gate_}});
  uint16_t port = Start({{"st", "/s"}});

  // The plugin holds back everything after its first chunk until the gate
  // file exists, and the test opens the gate only once that chunk arrived:
  // a relay that buffered would stall here until the plugin gave up.
  const auto start = std::chrono::steady_clock::now();
  std::string body_at_gate;
  std::string so_far;
  Reply gated = Send(port, "GET", "/plugins/st/s", "", {}, [&](std::string_view chunk) {
    so_far.append(chunk);
    // `body_at_gate` is empty only on the first call, so it records what had arrived before the
    // gate opened. The temporary file stream closes at the end of its statement, which leaves the
    // gate file in place.
    if (body_at_gate.empty()) {
      body_at_gate = so_far;
      std::ofstream(gate_) << "open";
    }
  });
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(gated.code, CURLE_OK) << curl_easy_strerror(gated.code);
  EXPECT_EQ(gated.status, 202);
  EXPECT_EQ(body_at_gate, "first");
  EXPECT_EQ(gated.body, "firstsecondthird");
  EXPECT_TRUE(HasHeader(gated, "X-Stream: 1")) << gated.headers;
  EXPECT_TRUE(HasHeader(gated, "Transfer-Encoding: chunked")) << gated.headers;
  EXPECT_EQ(gated.headers.find("Content-Length"), std::string::npos) << gated.headers;
  EXPECT_LT(took, 15s);
}

TEST_F(PluginEndpointTest, StreamEndingsAndErrorsAnswerByWhetherOutputBegan) {
  // Each plugin ends its stream differently: an error before output, no output at all, body with
  // no head before it, a failed call after output, and a reported error after output.
  AddPlugin({{"slug", "errfirst"}, {"endpoints", "GET /s stream"}, {"stream_mode", "error_first"},
             {"endpoint_error", "no data today"}});
  AddPlugin({{"slug", "empty"}, {"endpoints", "GET /s stream"}, {"stream_mode", "empty"}});
  AddPlugin({{"slug", "bodyfirst"}, {"endpoints", "GET /s stream"}, {"stream_mode", "body_first"},
             {"stream_chunks", "a|b"}});
  AddPlugin({{"slug", "cut"}, {"endpoints", "GET /s stream"}, {"stream_mode", "fail_after"},
             {"stream_chunks", "a|b"}});
  AddPlugin({{"slug", "errafter"}, {"endpoints", "GET /s stream"}, {"stream_mode", "error_after"},
             {"stream_chunks", "a"}, {"endpoint_error", "late"}});
  uint16_t port = Start({{"errfirst", "/s"}, {"empty", "/s"}, {"bodyfirst", "/s"}, {"cut", "/s"},
                         {"errafter", "/s"}});

  // Nothing has been sent yet, so the error can still be an ordinary 500 with a JSON body.
  Reply errfirst = Send(port, "GET", "/plugins/errfirst/s");
  EXPECT_EQ(errfirst.status, 500);
  EXPECT_EQ(ErrorOf(errfirst), "no data today");
  Reply empty = Send(port, "GET", "/plugins/empty/s");
  EXPECT_EQ(empty.code, CURLE_OK);
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "");
  Reply bodyfirst = Send(port, "GET", "/plugins/bodyfirst/s");
  EXPECT_EQ(bodyfirst.status, 200);
  EXPECT_EQ(bodyfirst.body, "ab");
  // After output began, a failure cuts the stream: the client sees a
  // transfer without its end, not a finished answer.
  for (std::string slug : {"cut", "errafter"}) {
    SCOPED_TRACE(slug);
    Reply r = Send(port, "GET", "/plugins/" + slug + "/s");
    // The status line left with the first output and can no longer change. The missing final chunk
    // of the chunked encoding is what makes curl report an error.
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.code, CURLE_OK);
    EXPECT_TRUE(r.body.starts_with("a")) << r.body;
  }
}

TEST(ExtractBearerToken, TakesTheHeaderWholeOrWithoutBearerElseTheQuery) {
  struct Case {
    std::string authorization, query, want;
  };
  // The prefix must be exactly "Bearer " with its space and capital: "Bearer" alone and "bearer
  // abc" come back whole. Any header wins over the query, as the "Basic" case shows by ignoring
  // token=q.
  const Case cases[] = {{"Bearer abc", "", "abc"},
                        {"Basic dXNlcg==", "token=q", "Basic dXNlcg=="},
                        {"", "token=q&x=1", "q"},
                        {"", "x=1", ""},
                        {"Bearer", "", "Bearer"},
                        {"bearer abc", "", "bearer abc"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.authorization + "|" + c.query);
    platform::http::Request r;
    // An empty value leaves the header unset, so those cases fall through to the query.
    if (!c.authorization.empty()) r.headers.Set("Authorization", c.authorization);
    r.raw_query = c.query;
    EXPECT_EQ(ExtractBearerToken(r), c.want);
  }
}

}  // namespace
}  // namespace pontrel::internal::server
