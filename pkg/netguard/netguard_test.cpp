/*
 * Tests the guard first through tables of direct calls and then inside a real client that talks to
 * a local fake server. The switches come from a map wrapped by EnvOf, so the guard's settings do
 * not depend on the machine running the tests. The tables for URLs and dialled addresses compare
 * the whole error text, an empty string meaning that the check passed, so a change of wording
 * fails them. The client tests also look at what reached the fake server, because a refusal must
 * come before the request is sent.
 */
#include "pkg/netguard/netguard.h"

#include <gtest/gtest.h>

#include <map>

#include "tests/fakes/fake_server.h"

namespace pontrel::pkg::netguard {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

// The closure owns the map, so the source outlives the argument it was made from. A missing name
// gives nullopt, like an unset variable, while a name mapped to "" gives an empty value.
platform::http::EnvSource EnvOf(Env env) {
  return [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

std::string ErrorText(const Status& s) { return s ? "" : s.error().message(); }

const Env kBlocking = {{"LLM_UPSTREAM_BLOCK_INTERNAL", "true"}};

TEST(ValidateUpstreamURL, ChecksInOrder) {
  // The mixed case, the blanks and the trailing comma are deliberate: entries must be folded and
  // trimmed, and the empty entry after the last comma must match nothing.
  const Env allow_list = {{"LLM_UPSTREAM_BLOCK_INTERNAL", "true"},
                          {"LLM_UPSTREAM_ALLOWED_HOSTS", " Api.Example.COM , .corp.test,"},
                          {"LLM_UPSTREAM_ALLOWED_INTERNAL_HOSTS", "vault.internal"}};
  struct Case {
    std::string_view name;
    Env env;
    std::string_view url;
    std::string_view want;  // empty: passes
  };
  const Case cases[] = {
      {"nothing set, internal literal", {}, "https://10.0.0.5/v1", ""},
      {"blocking, internal literal", kBlocking, "http://10.0.0.5/v1",
       "upstream host \"10.0.0.5\" is an internal address \u2014 blocked by LLM_UPSTREAM_BLOCK_INTERNAL"},
      {"blocking, name passes validation", kBlocking, "http://localhost:8080/", ""},
      {"blocking, bracketed loopback", kBlocking, "http://[::1]:80/",
       "upstream host \"::1\" is an internal address \u2014 blocked by LLM_UPSTREAM_BLOCK_INTERNAL"},
      {"blocking, unique local", kBlocking, "http://[fd00::5]/",
       "upstream host \"fd00::5\" is an internal address \u2014 blocked by LLM_UPSTREAM_BLOCK_INTERNAL"},
      {"blocking, mapped v4", kBlocking, "http://[::ffff:192.168.1.1]/",
       "upstream host \"::ffff:192.168.1.1\" is an internal address \u2014 blocked by "
       "LLM_UPSTREAM_BLOCK_INTERNAL"},
      {"blocking, shared address space is not listed", kBlocking, "http://100.64.0.1/", ""},
      {"blocking, 0.0.0.1 is not the unspecified address", kBlocking, "http://0.0.0.1/", ""},
      {"override turns blocking off",
       {{"LLM_UPSTREAM_BLOCK_INTERNAL", "true"}, {"ALLOW_INTERNAL_NETWORK_ACCESS", "true"}},
       "http://127.0.0.1/", ""},
      {"upper-case TRUE does not block", {{"LLM_UPSTREAM_BLOCK_INTERNAL", "TRUE"}},
       "http://127.0.0.1/", ""},
      {"scheme", {}, "ftp://example.com/", "upstream URL scheme \"ftp\" is not allowed (must be http or https)"},
      {"scheme as written", {}, "FILE:///etc/passwd",
       "upstream URL scheme \"FILE\" is not allowed (must be http or https)"},
      {"upper-case http passes", {}, "HTTPS://example.com/", ""},
      {"no host", {}, "http:///path", "upstream URL \"http:///path\" has no host"},
      {"allow list exact in any case", allow_list, "https://API.example.com/", ""},
      {"allow list dot entry", allow_list, "https://a.b.corp.test/", ""},
      {"allow list bare domain of dot entry", allow_list, "https://corp.test/", ""},
      {"allow list suffix without dot", allow_list, "https://xcorp.test/",
       "upstream host \"xcorp.test\" is not in LLM_UPSTREAM_ALLOWED_HOSTS"},
      {"allow list other", allow_list, "https://evil.com/",
       "upstream host \"evil.com\" is not in LLM_UPSTREAM_ALLOWED_HOSTS"},
      {"allow list skips the internal test",
       {{"LLM_UPSTREAM_BLOCK_INTERNAL", "true"}, {"LLM_UPSTREAM_ALLOWED_HOSTS", "10.1.1.1"}},
       "http://10.1.1.1/", ""},
      {"exempt host beats allow list", allow_list, "http://vault.internal:8200/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Guard guard(EnvOf(c.env));
    EXPECT_EQ(ErrorText(guard.ValidateUpstreamURL(c.url)), c.want);
  }
  // The cast selects the pointer overload, which has to answer null with an error instead of
  // reading through it.
  EXPECT_EQ(ErrorText(Guard(EnvOf({})).ValidateUpstreamURL(
                static_cast<const boost::urls::url_view*>(nullptr))),
            "upstream URL is nil");
}

TEST(HostMatchesAllowlist, FoldsCaseAndTrimsEntries) {
  struct Case {
    std::string_view name, host, list;
    bool want;
  };
  // The last three rows have a non-ASCII host or list and take the path with lower-cased copies;
  // the others are compared in place, and both paths must follow the same rules. "test" against
  // ".corp.test" is 4 bytes against 10, the case where a suffix taken without a length test would
  // start before the host.
  const Case cases[] = {
      {"exact in any case", "API.example.com", " Api.Example.COM , .corp.test,", true},
      {"dot entry, sub-domain", "a.B.corp.TEST", "x.test,.Corp.Test", true},
      {"dot entry, bare domain", "corp.test", ".corp.test", true},
      {"dot entry, no dot before it", "xcorp.test", ".corp.test", false},
      {"dot entry longer than the host", "test", ".corp.test", false},
      {"tabs and spaces around", "a.test", "\t a.test \t,b.test", true},
      {"last entry", "b.test", "a.test,b.test", true},
      {"prefix is not enough", "a.test.evil", "a.test", false},
      {"empty list", "a.test", "", false},
      {"only commas", "a.test", ",, ,", false},
      {"a lone dot matches nothing", "a.test", ".", false},
      {"non-ASCII host folds as Unicode", "\u00c4pi.test", "\u00e4PI.test", true},
      {"Kelvin sign in the list folds to k", "key.test", "\u212aey.test", true},
      {"non-ASCII, no match", "\u00c4pi.test", "api.test", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HostMatchesAllowlist(c.host, c.list), c.want);
  }
}

TEST(DialControl, RefusesInternalAndUnparseable) {
  struct Case {
    std::string_view name;
    Env env;
    std::string_view address, want;
  };
  // With blocking off the address is not even parsed, so "nonsense" passes. With it on, a zone
  // makes the text unreadable as an address, so the link-local row is refused as unparseable and
  // not as internal. The row without a port shows that a failed split does not let an address
  // through.
  const Case cases[] = {
      {"off allows anything", {}, "127.0.0.1:80", ""},
      {"off allows garbage", {}, "nonsense", ""},
      {"loopback", kBlocking, "127.0.0.1:80",
       "connection to internal address 127.0.0.1 blocked by LLM_UPSTREAM_BLOCK_INTERNAL"},
      {"v6 loopback", kBlocking, "[::1]:443",
       "connection to internal address ::1 blocked by LLM_UPSTREAM_BLOCK_INTERNAL"},
      {"mapped v4 in canonical form", kBlocking, "[::ffff:10.1.2.3]:443",
       "connection to internal address 10.1.2.3 blocked by LLM_UPSTREAM_BLOCK_INTERNAL"},
      {"link-local", kBlocking, "169.254.169.254:80",
       "connection to internal address 169.254.169.254 blocked by LLM_UPSTREAM_BLOCK_INTERNAL"},
      {"v6 unspecified", kBlocking, "[::]:80",
       "connection to internal address :: blocked by LLM_UPSTREAM_BLOCK_INTERNAL"},
      {"public", kBlocking, "93.184.216.34:443", ""},
      {"172.32 is outside 172.16/12", kBlocking, "172.32.0.1:80", ""},
      {"no port", kBlocking, "10.0.0.1",
       "connection to internal address 10.0.0.1 blocked by LLM_UPSTREAM_BLOCK_INTERNAL"},
      {"zone", kBlocking, "[fe80::1%eth0]:80", "refusing to dial unparseable address \"[fe80::1%eth0]:80\""},
      {"name", kBlocking, "example.com:80", "refusing to dial unparseable address \"example.com:80\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorText(Guard(EnvOf(c.env)).DialControl("tcp", c.address)), c.want);
  }
}

// GoogleTest builds a new fixture for each test, so the fake server's request count starts from
// zero every time.
class GuardedClientTest : public ::testing::Test {
 protected:
  GuardedClientTest() {
    fake_.Route("GET", "/ok", tests::fakes::FakeAnswer::Fixed(200, "fine", "text/plain"));
  }
  platform::http::ClientRequest Get(std::string url) {
    platform::http::ClientRequest r;
    r.url = std::move(url);
    // Bounds the wait, so a connection that hangs ends as a failed request instead of blocking the
    // test run.
    r.timeout = std::chrono::seconds(10);
    return r;
  }
  tests::fakes::FakeServer fake_;
};

TEST_F(GuardedClientTest, RefusesLocalhostAtDialTime) {
  Guard guard(EnvOf(kBlocking));
  auto client = platform::http::Client::New(guard.HTTPTransport());
  std::string url = "http://localhost:" + std::to_string(fake_.port()) + "/ok";
  // Passing here proves that the refusal below comes from the dial check and not from the URL.
  ASSERT_TRUE(guard.ValidateUpstreamURL(url));
  auto got = client->DoBlocking(Get(url));
  ASSERT_FALSE(got);
  const std::string& msg = got.error().message();
  // localhost may resolve to either loopback address depending on the machine, so both messages
  // are accepted.
  EXPECT_TRUE(msg.find("connection to internal address 127.0.0.1 blocked by "
                       "LLM_UPSTREAM_BLOCK_INTERNAL") != std::string::npos ||
              msg.find("connection to internal address ::1 blocked by "
                       "LLM_UPSTREAM_BLOCK_INTERNAL") != std::string::npos)
      << msg;
  EXPECT_EQ(fake_.request_count(), 0u);
}

TEST_F(GuardedClientTest, ExemptHostIsDialledAndSwitchesAreReadPerCheck) {
  Env env = kBlocking;
  // The exemption has to match in two places: ValidateUpstreamURL compares it with the URL's host
  // and the connect check with the host being dialled. The Guard below is a temporary, which works
  // because both checks keep their own copy of it.
  env["LLM_UPSTREAM_ALLOWED_INTERNAL_HOSTS"] = "127.0.0.1";
  auto client = platform::http::Client::New(Guard(EnvOf(env)).ValidatingTransport());
  auto got = client->DoBlocking(Get(fake_.url() + "/ok"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->body, "fine");
}

TEST_F(GuardedClientTest, RefusesRedirectToInternalAddress) {
  fake_.Route("GET", "/hop", [this](const tests::fakes::FakeRequest&) {
    return tests::fakes::FakeAnswer::Redirect(302, fake_.url() + "/ok");
  });
  Env env = kBlocking;
  env["LLM_UPSTREAM_ALLOWED_INTERNAL_HOSTS"] = "localhost";
  const std::string start = "http://localhost:" + std::to_string(fake_.port()) + "/hop";
  struct Case {
    std::string_view name;
    platform::http::ClientOptions options;
    std::string_view want;
  };
  // Both transports must stop the redirect, but at different points: the first refuses the new URL
  // by its text, the second lets the URL pass and refuses the connection. The expected messages
  // tell the two apart.
  const Case cases[] = {
      {"validating transport", Guard(EnvOf(env)).ValidatingTransport(),
       "upstream host \"127.0.0.1\" is an internal address"},
      {"dial check alone", Guard(EnvOf(env)).HTTPTransport(),
       "connection to internal address 127.0.0.1 blocked by LLM_UPSTREAM_BLOCK_INTERNAL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = platform::http::Client::New(c.options);
    auto req = Get(start);
    // Allows redirects, so the one hop is really attempted and the error comes from the guard and
    // not from a redirect limit.
    req.max_redirects = 10;
    auto got = client->DoBlocking(req);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message().find(c.want), std::string::npos) << got.error().message();
  }
  // Covers the requests of both rows: /hop may appear, the redirect's target must not.
  for (const auto& r : fake_.requests()) EXPECT_NE(r.path, "/ok");
}

TEST_F(GuardedClientTest, ChecksTheUpstreamBeforeHandingItToAProxy) {
  // The fake stands in for the proxy; its own address is exempted so the
  // test can reach it over loopback.
  fake_.Default([](const tests::fakes::FakeRequest& r) {
    // Echoing the target shows what the client asked of the proxy: a plain HTTP proxy request
    // carries the full URL and not just the path.
    return tests::fakes::FakeAnswer::Fixed(200, "proxied " + r.target, "text/plain");
  });
  Env env = kBlocking;
  env["LLM_UPSTREAM_ALLOWED_INTERNAL_HOSTS"] = "127.0.0.1";
  // The proxy is set through the guard's own source, which HTTPTransport hands on to the client.
  env["HTTP_PROXY"] = fake_.url();
  auto client = platform::http::Client::New(Guard(EnvOf(env)).HTTPTransport());

  auto refused = client->DoBlocking(Get("http://10.9.9.9/x"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("connection to internal address 10.9.9.9"),
            std::string::npos)
      << refused.error().message();
  // Zero requests means the proxy never learned of the refused URL.
  EXPECT_EQ(fake_.request_count(), 0u);

  // The external address passes the check made before the proxy is used, and the answer comes from
  // the fake, so the test does not need that host to be reachable.
  auto passed = client->DoBlocking(Get("http://93.184.216.34/x"));
  ASSERT_TRUE(passed) << passed.error().message();
  EXPECT_EQ(passed->body, "proxied http://93.184.216.34/x");
}

}  // namespace
}  // namespace pontrel::pkg::netguard
