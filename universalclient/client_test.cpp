/*
 * Checks the OpenAPI client from outside, through its public calls and over real HTTP exchanges. A
 * test starts a local tool server, takes an OpenAPI text that points at it, builds a client from
 * that text and calls operations by ID. The echo operations answer with the path, query, headers
 * and body the server received, so the assertions look at what went over the wire and not at the
 * client's own state. Failures are compared by their texts, which are part of the contract. The
 * last tests need no exchange: they check the tool descriptions and count the parses of the
 * document cache.
 */
#include "universalclient/client.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "pkg/netguard/netguard.h"
#include "platform/http/client.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "tests/fakes/tools/fake_tool_server.h"
#include "universalclient/document_cache.h"

namespace pontrel::universalclient {
namespace {

namespace json = boost::json;
using tests::fakes::FakeToolServer;

// YAML fragments pasted under components.securitySchemes, which is why each carries four blanks of
// indent and its own line end. The keys key, token and login are the scheme names that WithAuth
// looks up, and the order in which fragments are joined is the order of AuthConfig::Schemes.
constexpr char kApiKeyHeader[] = "    key: {type: apiKey, name: x-key, in: header}\n";
constexpr char kApiKeyQuery[] = "    key: {type: apiKey, name: api_key, in: query}\n";
constexpr char kBearer[] = "    token: {type: http, scheme: bearer}\n";
constexpr char kBasic[] = "    login: {type: http, scheme: basic}\n";

// The transport is one of the test's own because a null one would mean the process-wide client
// behind the upstream address guard, and these servers live on loopback. The limits not set here
// keep their defaults, among them the 10 redirects that the redirect loop case counts on.
ClientSettings TestSettings() {
  ClientSettings s;
  s.http = platform::http::Client::New();
  s.timeout = std::chrono::milliseconds(5000);
  return s;
}

// Builds a client or records a failure. It returns a value, so it can't use ASSERT; a failed build
// comes back as null and callers check the pointer before using it.
std::shared_ptr<Client> MustClient(std::string_view document,
                                   std::vector<ClientOption> options = {},
                                   std::string_view base_url = "") {
  // Put first because options are applied in order: a WithSettings passed by a test then replaces
  // these settings instead of being overwritten by them.
  options.insert(options.begin(), WithSettings(TestSettings()));
  auto client = NewClient(document, base_url, std::move(options));
  EXPECT_TRUE(client) << client.error().message();
  return client ? *client : nullptr;
}

// The echo the fake sent back.
json::object EchoOf(const Result<Answer>& answer) {
  // Non-fatal, since ASSERT needs a function returning void. After a failed call the empty object
  // below lets the caller go on, and its own comparisons then fail too.
  EXPECT_TRUE(answer) << answer.error().message();
  if (!answer) return {};
  EXPECT_EQ(answer->kind, Answer::Kind::kValue);
  return answer->value.is_object() ? answer->value.get_object() : json::object();
}

// Reads one header from the echo, with a marker for a missing one, so that absent and empty stay
// apart. The lookup is exact in case, so tests ask for the spelling the echo uses: X-Key, although
// the scheme declares x-key.
std::string Header(const json::object& echo, std::string_view name) {
  const json::value* v = echo.at("headers").get_object().if_contains(name);
  return v == nullptr ? "<absent>" : std::string(v->get_string());
}

TEST(UniversalClientNew, ValidatesTheDocument) {
  FakeToolServer fake;
  const std::string ok = fake.Document();
  // Changes the first occurrence of a text in a copy of the accepted document, so each case
  // differs from it in one place. The text must occur: find would otherwise give npos, and
  // std::string::replace throws on that position.
  auto replace = [&ok](std::string_view from, std::string_view to) {
    std::string out = ok;
    out.replace(out.find(from), from.size(), to);
    return out;
  };
  struct Case {
    const char* name;
    std::string document;
    // A rejected case gives only the start of the message. The broken reference case needs this,
    // as its text stops at the "[" that opens the list of build errors.
    const char* want;  // empty: accepted
  };
  const Case cases[] = {
      {"3.0.3", ok, ""},
      {"3.1.0", replace("openapi: 3.0.3", "openapi: 3.1.0"), ""},
      {"2.0", replace("openapi: 3.0.3", "openapi: '2.0'"),
       "invalid OpenAPI specification: unsupported OpenAPI version: 2.0. Only version 3.x is "
       "supported"},
      {"3", replace("openapi: 3.0.3", "openapi: 3"),
       "invalid OpenAPI specification: unsupported OpenAPI version: 3. Only version 3.x is "
       "supported"},
      {"no servers", replace("servers:\n  - url: " + fake.url(), "servers: []"),
       "invalid OpenAPI specification: specification must have at least one valid servers entry"},
      {"only oauth2", fake.Document("    o: {type: oauth2, flows: {}}\n"),
       "invalid OpenAPI specification: specification must have at least one supported "
       "authentication type (apiKey, bearer, or basic)"},
      {"only digest", fake.Document("    d: {type: http, scheme: digest}\n"),
       "invalid OpenAPI specification: specification must have at least one supported "
       "authentication type (apiKey, bearer, or basic)"},
      {"scheme names are exact", fake.Document("    d: {type: http, scheme: Bearer}\n"),
       "invalid OpenAPI specification: specification must have at least one supported "
       "authentication type (apiKey, bearer, or basic)"},
      {"oauth2 beside a key", fake.Document(std::string("    o: {type: oauth2}\n") + kApiKeyHeader), ""},
      {"operation without ID", replace("      operationId: loop\n", ""),
       "invalid OpenAPI specification: all operations must have an operationID"},
      {"broken reference", replace("$ref: '#/components/schemas/Echo'", "$ref: '#/nowhere'"),
       "invalid OpenAPI specification: failed to build V3 model: ["},
      {"not a document", "[1, 2]", "document is not an object"},
      {"empty server URL", replace("  - url: " + fake.url(), "  - url: ''"),
       "no server URL found in the OpenAPI specification"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Called directly and not through MustClient, because most cases expect an error. The empty
    // base URL makes the client take the first server's URL, which the accepted cases compare with
    // the fake's.
    auto client = NewClient(c.document, "");
    if (std::string_view(c.want).empty()) {
      EXPECT_TRUE(client) << client.error().message();
      if (client) {
        EXPECT_EQ((*client)->base_url(), fake.url());
      }
    } else {
      // Fatal, as error() on the next line has a meaning only when the result holds no client.
      ASSERT_FALSE(client);
      EXPECT_TRUE(client.error().message().starts_with(c.want)) << client.error().message();
    }
  }
}

TEST(UniversalClientNew, WithAuthFillsOneScheme) {
  FakeToolServer fake;
  struct Case {
    const char* name;
    std::string schemes;
    std::string scheme_name, credentials;
    // Per scheme, in document order: token, user, password.
    std::vector<std::vector<std::string>> want;
  };
  // In the second case the schemes are login, token and key. "apiKey" is a scheme type and not one
  // of these names, so the search falls back to the first bearer or API key scheme; that skips the
  // basic one at index 0 and fills index 1. A scheme found by name ends the search even if it
  // takes nothing: "login" with "x" has no colon, and the bearer beside it stays empty.
  const Case cases[] = {
      {"named bearer", std::string(kApiKeyHeader) + kBearer, "token", "t1",
       {{"", "", ""}, {"t1", "", ""}}},
      {"unknown name: first bearer or key", std::string(kBasic) + kBearer + kApiKeyHeader,
       "apiKey", "t2", {{"", "", ""}, {"t2", "", ""}, {"", "", ""}}},
      {"basic splits at the first colon", kBasic, "login", "u:p:q", {{"", "u", "p:q"}}},
      {"basic without a colon sets nothing", kBasic, "login", "nocolon", {{"", "", ""}}},
      {"named basic is not given to a bearer", std::string(kBasic) + kBearer, "login", "x",
       {{"", "", ""}, {"", "", ""}}},
      {"no bearer or key to fall back on", kBasic, "other", "x", {{"", "", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = MustClient(fake.Document(c.schemes), {WithAuth(c.scheme_name, c.credentials)});
    ASSERT_TRUE(client);
    const auto& schemes = client->auth_config().Schemes;
    // Fatal, because the loop uses the index of one list to read the other.
    ASSERT_EQ(schemes.size(), c.want.size());
    for (size_t i = 0; i < schemes.size(); ++i) {
      EXPECT_EQ(schemes[i].Token, c.want[i][0]) << i;
      EXPECT_EQ(schemes[i].Username, c.want[i][1]) << i;
      EXPECT_EQ(schemes[i].Password, c.want[i][2]) << i;
    }
  }
}

TEST(UniversalClientCall, BuildsPathQueryAndBody) {
  FakeToolServer fake;
  // The credential holds an "&" to show that a key placed in the query is escaped like any
  // parameter: k&1 arrives as k%261 and does not start a new parameter.
  auto client = MustClient(fake.Document(kApiKeyQuery), {WithAuth("key", "k&1")});
  ASSERT_TRUE(client);

  // Each value tests one rule. The slash in a/b must become %2F so that it stays one path segment;
  // a placeholder takes the first value only, so "ignored" shows up nowhere; "1 +" becomes 1+%2B,
  // the blank as a plus and the plus escaped.
  Values params{{"id", {"a/b", "ignored"}}, {"q", {"x", "y"}}, {"b", {"2"}}, {"a", {"1 +"}}};
  Payload payload{{"name", "Rex"}};
  json::object echo = EchoOf(client->CallOperation("echoGet", params, &payload, {}));
  EXPECT_EQ(echo["path"], "/echo/a%2Fb");
  // Sorted by name, values in their order, the key added by its scheme.
  EXPECT_EQ(echo["query"], "a=1+%2B&api_key=k%261&b=2&q=x&q=y");
  // A GET sends no body, but a payload still sets the content type.
  EXPECT_EQ(echo["body"], "");
  EXPECT_EQ(Header(echo, "Content-Type"), "application/json");
  // The path parameter left the caller's map; the rest stayed.
  EXPECT_EQ(params.count("id"), 0u);
  // Four names went in and id was used up, leaving q, b and a. The count also shows that api_key
  // was added to the request without being written into the caller's map.
  EXPECT_EQ(params.size(), 3u);

  struct Case {
    const char* name;
    const char* operation;
    std::optional<Payload> payload;
    const char* want_body;
    const char* want_type;
  };
  const Case cases[] = {
      {"POST with a payload", "echoPost", Payload{{"name", "Rex <&>"}, {"id", 7}},
       R"({"id":7,"name":"Rex \u003c\u0026\u003e"})", "application/json"},
      {"POST with an empty payload", "echoPost", Payload{}, "", "application/json"},
      {"POST without a payload", "echoPost", std::nullopt, "", "<absent>"},
      {"DELETE with a payload", "echoDelete", Payload{{"a", true}}, R"({"a":true})",
       "application/json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew in each round, since the call removes id from the map it is given.
    Values p{{"id", {"1"}}};
    // An absent payload becomes a null pointer while an empty one stays a valid pointer. The two
    // send the same empty body and differ only in the content type.
    json::object e = EchoOf(client->CallOperation(c.operation, p, c.payload ? &*c.payload : nullptr, {}));
    EXPECT_EQ(e["body"], c.want_body);
    EXPECT_EQ(Header(e, "Content-Type"), c.want_type);
  }

  // A base URL ending in "/" and a path beginning with one are joined as
  // they are.
  auto slashed = MustClient(fake.Document(), {}, fake.url() + "/");
  Values p{{"id", {"1"}}};
  EXPECT_EQ(EchoOf(slashed->CallOperation("echoGet", p, nullptr, {}))["path"], "//echo/1");
}

TEST(UniversalClientCall, CallerHeadersNeverSetWhatTheGatewayOwns) {
  FakeToolServer fake;
  struct Case {
    const char* name;
    std::string schemes;
    Values headers;
    std::vector<std::pair<const char*, const char*>> want;  // header, value or "<absent>"
  };
  // The caller's X-KEY loses against the scheme's x-key, which proves the comparison ignores case.
  // In that same case the caller's Authorization passes, because an API key scheme doesn't own
  // that header; under bearer and basic the tool's own credential replaces it.
  const Case cases[] = {
      {"transport headers",
       "",
       {{"Host", {"evil.example"}},
        {"content-length", {"999"}},
        {"Connection", {"close"}},
        {"Transfer-Encoding", {"chunked"}},
        {"Upgrade", {"h2c"}},
        {"X-Trace", {"t1"}}},
       {{"Host", "<host>"}, {"Connection", "<absent>"}, {"Upgrade", "<absent>"},
        {"Transfer-Encoding", "<absent>"}, {"X-Trace", "t1"}}},
      {"a key header, in any case", kApiKeyHeader,
       {{"X-KEY", {"caller's"}}, {"Authorization", {"Bearer caller"}}},
       {{"X-Key", "tool-key"}, {"Authorization", "Bearer caller"}}},
      {"Authorization under a bearer scheme", kBearer,
       {{"authorization", {"Bearer caller"}}},
       {{"Authorization", "Bearer tool-key"}}},
      {"Authorization under a basic scheme", kBasic,
       {{"Authorization", {"Bearer caller"}}},
       {{"Authorization", "Basic dTpw"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool basic = c.schemes == kBasic;
    // The name "any" matches no scheme, so the credential goes to the first bearer or API key
    // scheme. That fallback skips basic schemes, so the basic case names login and gives user and
    // password; u:p in Base64 is the dTpw expected above.
    auto client = MustClient(fake.Document(c.schemes),
                             {WithAuth(basic ? "login" : "any", basic ? "u:p" : "tool-key")});
    Values p{{"id", {"1"}}};
    json::object echo = EchoOf(client->CallOperation("echoGet", p, nullptr, c.headers));
    for (const auto& [name, value] : c.want) {
      std::string want = value;
      // The port is known only once the fake runs, so the table holds a marker that is replaced
      // here. The result must be the tool's address and not the Host the caller asked for.
      if (want == "<host>") want = "127.0.0.1:" + std::to_string(fake.server().port());
      EXPECT_EQ(Header(echo, name), want) << name;
    }
  }

  // A bearer scheme without a token still sends the header ("Bearer ",
  // whose trailing blank the server's reader drops).
  auto bare = MustClient(fake.Document(kBearer));
  Values p{{"id", {"1"}}};
  EXPECT_EQ(Header(EchoOf(bare->CallOperation("echoGet", p, nullptr, {})), "Authorization"),
            "Bearer");
}

TEST(UniversalClientCall, ReadsTheAnswerByItsSchemaAndType) {
  FakeToolServer fake;
  auto client = MustClient(fake.Document());
  struct Case {
    const char* operation;
    Answer::Kind kind;
    const char* want;  // the value's JSON, or the text
  };
  // In the XML cases an attribute becomes a member with "@" before its name, and a repeated
  // element becomes a list: two tag elements give ["a","b"]. The jsonText and undeclared cases
  // show JSON text handed over unparsed, as a string.
  const Case cases[] = {
      {"plainText", Answer::Kind::kText, "hello <b>world</b>"},
      {"jsonText", Answer::Kind::kText, "[1,2]"},
      // No schema declared: a string, though the answer is JSON.
      {"undeclared", Answer::Kind::kText, R"({"a":1})"},
      {"xmlPet", Answer::Kind::kValue,
       R"({"@id":"7","name":"Rex \u0026 co","tag":["a","b"]})"},
      {"xmlPets", Answer::Kind::kValue, R"([{"name":"Rex"},{"name":"Tom"}])"},
      {"rawBytes", Answer::Kind::kBytes, ""},
      {"problem", Answer::Kind::kBytes, R"({"title":"odd"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    Values p;
    auto answer = client->CallOperation(c.operation, p, nullptr, {});
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->kind, c.kind);
    if (c.kind == Answer::Kind::kValue) {
      // These bytes start with a zero, which would end a const char* at once, so the table can't
      // hold them. They are compared here with an explicit length of 4.
      EXPECT_EQ(platform::json::Write(answer->value), c.want);
    } else if (std::string_view(c.operation) == "rawBytes") {
      EXPECT_EQ(answer->data, std::string("\x00\x01\x02\xff", 4));
    } else {
      EXPECT_EQ(answer->data, c.want);
    }
  }
}

TEST(UniversalClientCall, FailuresCarryTheirTexts) {
  FakeToolServer fake;
  // Twice the 1000 bytes allowed below, so the "big" answer passes the limit while the short ones
  // of the other cases fit.
  fake.big_bytes = 2000;
  ClientSettings small = TestSettings();
  small.max_response_bytes = 1000;
  // Short, so that the stalled answer ends the test quickly; the other calls through this client
  // have to finish within it as well.
  small.timeout = std::chrono::milliseconds(300);
  auto client = MustClient(fake.Document(), {WithSettings(small)});
  auto nowhere = MustClient(FakeToolServer::DocumentFor("http://127.0.0.1:1"));
  struct Case {
    const char* name;
    const Client* client;
    const char* operation;
    Values params;
    // The stalled case gives only "failed to", which fits both a failed send and a failed read of
    // the body.
    const char* want;  // start of the error
  };
  const Case cases[] = {
      {"unknown operation", client.get(), "nope", {}, "operation not found: nope"},
      {"status 400", client.get(), "failWith", {{"code", {"400"}}},
       "request failed with status code: 400 error: upstream says no"},
      {"status 500", client.get(), "failWith", {{"code", {"500"}}},
       "request failed with status code: 500 error: upstream says no"},
      {"bad JSON", client.get(), "badJson", {}, "failed to parse JSON response: "},
      {"bad XML", client.get(), "badXml", {}, "failed to parse XML response: "},
      {"answer too large", client.get(), "big", {}, "failed to read response body: "},
      {"redirect loop", client.get(), "loop", {}, "failed to send request: stopped after 10 redirects"},
      {"stalled answer", client.get(), "stall", {}, "failed to"},
      {"connection refused", nowhere.get(), "plainText", {}, "failed to send request: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A copy, because the table is const and the call takes used path parameters out of the map.
    Values p = c.params;
    auto answer = c.client->CallOperation(c.operation, p, nullptr, {});
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().message().starts_with(c.want)) << answer.error().message();
  }
  // Caller headers that would split the request, and a payload over the
  // bound, never leave the gateway.
  const size_t before = fake.requests().size();
  Values id{{"id", {"1"}}};
  auto split = client->CallOperation("echoGet", id, nullptr,
                                     {{"X-Trace", {"a\r\nX-Injected: 1"}}});
  ASSERT_FALSE(split);
  EXPECT_TRUE(split.error().message().starts_with("failed to create request: "))
      << split.error().message();
  ClientSettings tight = TestSettings();
  tight.max_request_bytes = 64;
  auto bounded = MustClient(fake.Document(), {WithSettings(tight)});
  Payload large;
  // With its name and quotes this makes a body of 111 bytes, over the bound of 64 set above.
  large["name"] = std::string(100, 'x');
  Values id2{{"id", {"1"}}};
  auto too_large = bounded->CallOperation("echoPost", id2, &large, {});
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().message(), "failed to marshal payload: payload exceeds 64 bytes");
  // Both calls must fail before anything is sent, so the fake has seen no further request.
  EXPECT_EQ(fake.requests().size(), before);

  // A 3xx that is not a redirect with a target is an answer, not a failure.
  Values p{{"code", {"304"}}};
  // 304 lies in the range 200 to 399 that counts as success.
  EXPECT_TRUE(client->CallOperation("failWith", p, nullptr, {}));
}

TEST(UniversalClientCall, RedirectsKeepCredentialsOnTheirHost) {
  FakeToolServer fake;
  const std::string schemes = std::string(kApiKeyHeader) + kBearer;
  // Both schemes are filled by name. A single WithAuth fills one scheme, so two are needed for the
  // redirects to carry two different secrets.
  auto client = MustClient(fake.Document(schemes), {WithAuth("token", "bearer-secret"),
                                                    WithAuth("key", "key-secret")});
  Values p;
  // The redirect stays on the same origin, so the scheme headers must still be there after the
  // hop.
  json::object same = EchoOf(client->CallOperation("hop", p, nullptr, {{"Cookie", {"c=1"}}}));
  EXPECT_EQ(same["path"], "/echo/hopped");
  EXPECT_EQ(Header(same, "Authorization"), "Bearer bearer-secret");
  EXPECT_EQ(Header(same, "X-Key"), "key-secret");

  // The same server reached under another host URL. That is a change of origin, yet the echo can
  // still report which headers arrived.
  Values away{{"to", {fake.other_host_url() + "/echo/away"}}};
  json::object other =
      EchoOf(client->CallOperation("hopTo", away, nullptr, {{"Cookie", {"c=1"}}, {"X-Trace", {"t"}}}));
  EXPECT_EQ(other["path"], "/echo/away");
  EXPECT_EQ(Header(other, "Authorization"), "<absent>");
  EXPECT_EQ(Header(other, "X-Key"), "<absent>");
  EXPECT_EQ(Header(other, "Cookie"), "<absent>");
  // Only credentials are dropped when the origin changes; an ordinary caller header goes along to
  // the new host.
  EXPECT_EQ(Header(other, "X-Trace"), "t");

  // A caller's own Authorization (the tool has no bearer or basic scheme)
  // stays on the tool's host too.
  auto keyed = MustClient(fake.Document(kApiKeyHeader), {WithAuth("key", "key-secret")});
  Values here{{"to", {fake.url() + "/echo/here"}}};
  EXPECT_EQ(Header(EchoOf(keyed->CallOperation("hopTo", here, nullptr,
                                               {{"Authorization", {"Bearer mine"}}})),
                   "Authorization"),
            "Bearer mine");
  Values there{{"to", {fake.other_host_url() + "/echo/there"}}};
  EXPECT_EQ(Header(EchoOf(keyed->CallOperation("hopTo", there, nullptr,
                                               {{"Authorization", {"Bearer mine"}}})),
                   "Authorization"),
            "<absent>");
}

TEST(UniversalClientCall, EveryHopPassesTheAddressGuard) {
  FakeToolServer fake;
  auto guarded = [](std::string allowed_hosts) {
    // The guard reads its settings through this function, so the test supplies the allowed hosts
    // without touching the process environment. Other names count as unset.
    pkg::netguard::Guard guard([allowed_hosts](std::string_view name) -> std::optional<std::string> {
      if (name == "LLM_UPSTREAM_ALLOWED_HOSTS") return allowed_hosts;
      return std::nullopt;
    });
    ClientSettings s = TestSettings();
    s.http = platform::http::Client::New(guard.ValidatingTransport());
    return WithSettings(s);
  };
  auto client = MustClient(fake.Document(), {guarded("127.0.0.1")});
  Values p;
  // Shows that the guard lets the tool's own host through, so the refusal below is due to the
  // redirect target and not to a guard that blocks everything.
  EXPECT_TRUE(client->CallOperation("plainText", p, nullptr, {}));
  Values away{{"to", {fake.other_host_url() + "/echo/away"}}};
  auto refused = client->CallOperation("hopTo", away, nullptr, {});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("failed to send request: "))
      << refused.error().message();
  // The refused hop never reached the server.
  for (const auto& r : fake.requests()) EXPECT_NE(r.path, "/echo/away");
}

TEST(UniversalClientDescribe, ToolsBindingsAndOperations) {
  FakeToolServer fake;
  auto client = MustClient(fake.Document());
  auto ids = client->ListOperations();
  ASSERT_TRUE(ids);
  // Fatal, because the next statement takes four elements from the start of the list.
  ASSERT_GE(ids->size(), 4u);
  EXPECT_EQ((std::vector<std::string>(ids->begin(), ids->begin() + 4)),
            (std::vector<std::string>{"echoGet", "echoPost", "echoPut", "echoDelete"}));
  EXPECT_EQ(ids->back(), "createPet");

  auto tools = client->AsTool({"createPet", "echoGet", "echoPost"});
  ASSERT_TRUE(tools) << tools.error().message();
  ASSERT_EQ(tools->size(), 3u);
  const quillet::llms::Tool& create = (*tools)[0];
  EXPECT_EQ(create.type, "function");
  EXPECT_EQ(create.function.name, "createPet");
  // This operation has neither description nor summary, so the text falls back to method and path.
  EXPECT_EQ(create.function.description, "POST /pets");
  // The inner "required" belongs to the body's schema. The outer one lists parameters of the
  // operation and is written even when empty. The expected text has its keys in alphabetical order
  // at each level.
  EXPECT_EQ(platform::json::Write(create.function.parameters),
            R"({"properties":{"body":{"properties":{"id":{"format":"int64","type":"integer"},)"
            R"("name":{"description":"the pet's name","type":"string"},)"
            R"("tag":{"enum":["a","b"],"type":"string"}},"required":["name"],"type":"object"}},)"
            R"("required":[],"type":"object"})");
  EXPECT_EQ((*tools)[1].function.description, "echo a GET");
  EXPECT_EQ(platform::json::Write((*tools)[1].function.parameters),
            R"({"properties":{"id":{"description":"which item","type":"string"},)"
            R"("q":{"items":{"type":"string"},"type":"array"}},"required":["id"],"type":"object"})");
  EXPECT_EQ((*tools)[2].function.description, "echo a POST");
  // A required body is listed under the name "body", after the path parameter.
  EXPECT_EQ(platform::json::Write((*tools)[2].function.parameters.at("required")), R"(["id","body"])");

  auto none = client->AsTool({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "at least one operation must be specified");
  // The first ID is known, yet one unknown ID fails the whole call and no partial list comes back.
  // The message wraps the one from the lookup, so the ID appears twice.
  auto unknown = client->AsTool({"echoGet", "nope"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "error finding operation nope: operation not found: nope");

  auto binding = client->GetOperationBinding("echoGet");
  ASSERT_TRUE(binding);
  EXPECT_EQ(binding->Method, "GET");
  EXPECT_EQ(binding->Path, "/echo/{id}");
  EXPECT_EQ(binding->Extensions, (std::map<std::string, std::string>{
                                     {"x-mcp-open-world", "false"}, {"x-mcp-read-only", "true"}}));
  EXPECT_FALSE(client->GetOperationBinding("nope"));
}

TEST(UniversalClientDescribe, SelfReferringSchemasEnd) {
  // The document declares no security scheme and is still expected to build: the authentication
  // check rejects documents whose schemes are all of unsupported kinds. Its server is never
  // called.
  auto client = MustClient(R"(
openapi: 3.1.0
servers: [{url: 'http://127.0.0.1:1'}]
components:
  schemas:
    Node:
      type: object
      description: a node
      properties:
        children: {type: array, items: {$ref: '#/components/schemas/Node'}}
      additionalProperties: false
      oneOf: [{$ref: '#/components/schemas/Node'}, {type: string, minLength: 3}]
paths:
  /n:
    post:
      operationId: plant
      requestBody: {content: {application/json: {schema: {$ref: '#/components/schemas/Node'}}}}
)");
  ASSERT_TRUE(client);
  auto tools = client->AsTool({"plant"});
  ASSERT_TRUE(tools) << tools.error().message();
  // Node is written out once, under "body". Inside it, both the items of children and the first
  // oneOf branch refer to Node again and become {}, which ends the recursion. The keyword
  // minLength is not among those written, so the string branch keeps its type alone;
  // additionalProperties with the value false leaves no member either.
  EXPECT_EQ(platform::json::Write(tools->at(0).function.parameters.at("properties")),
            R"({"body":{"description":"a node","oneOf":[{},{"type":"string"}],)"
            R"("properties":{"children":{"items":{},"type":"array"}},"type":"object"}})");
}

// An entry is reused only if tool, update time and document bytes all agree. The steps run against
// one cache and build on each other, so their order matters.
TEST(DocumentCache, ParsesOncePerToolChange) {
  FakeToolServer fake;
  const std::string a = fake.Document();
  const std::string b = fake.Document(kBearer);
  DocumentCache cache;
  struct Step {
    uint64_t tool;
    int64_t updated;
    const std::string* document;
    // A running total since the cache was made, not the parses of this step: an unchanged number
    // means the kept document was used.
    uint64_t want_parses;
  };
  const Step steps[] = {
      {1, 100, &a, 1}, {1, 100, &a, 1},  // the same tool and change: kept
      {2, 100, &a, 2},                   // another tool
      {1, 200, &a, 3},                   // a change of the tool
      {1, 200, &b, 4},                   // other bytes under the same time
      {1, 200, &b, 4},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    auto doc = cache.Get(steps[i].tool, steps[i].updated, *steps[i].document);
    ASSERT_TRUE(doc);
    EXPECT_EQ(cache.parses(), steps[i].want_parses);
  }
  auto broken = cache.Get(3, 1, "[");
  // The same input again. The total goes from 4 to 5 over both calls, so a failed parse is kept as
  // well and its error is given back without parsing anew.
  auto again = cache.Get(3, 1, "[");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), broken.error().message());
  EXPECT_EQ(cache.parses(), 5u);
}

}  // namespace
}  // namespace pontrel::universalclient
