/*
 * Checks the Bedrock adapter from its pure helpers up to signed calls against a fake server. The
 * helper tests walk tables of inputs, where a null field selects the success or the failure
 * branch. The client tests share a fixture that points a ClientCache at the fake, which checks
 * each signature against the same keys and region. The adapter tests go through New() and cover
 * signing, usage parsing and the fixed answers.
 */
#include "vendors/bedrock/bedrock.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/http/client.h"
#include "platform/json/reader.h"
#include "tests/fakes/aws/fake_bedrock.h"
#include "tests/fakes/run_async.h"

namespace pontrel::vendors::bedrock {
namespace {

namespace aws = platform::aws;
namespace fake = tests::fakes::aws;
namespace json = platform::json;
using tests::fakes::FakeAnswer;
using tests::fakes::FakeRequest;

// Shared by the LLMs built below and by the fake server, so a request signed with them verifies.
// The token is set so that it is exercised too.
const platform::sigv4::Credentials kKeys{"AKIDVEND", "vendor/secret+key", "tok"};

// Puts the keys into metadata, where the adapter looks for them. The default id matters in the
// cache tests: two LLMs built without an id compete for one cache entry.
models::LLM BedrockLLM(std::string endpoint, const platform::sigv4::Credentials& keys = kKeys,
                       uint64_t id = 7) {
  models::LLM llm;
  llm.id = id;
  llm.vendor = "bedrock";
  llm.api_endpoint = std::move(endpoint);
  boost::json::object meta;
  meta["aws_access_key_id"] = keys.access_key_id;
  meta["aws_secret_access_key"] = keys.secret_access_key;
  if (!keys.session_token.empty()) meta["aws_session_token"] = keys.session_token;
  llm.metadata = std::move(meta);
  return llm;
}

// A host without a scheme is refused although its labels would fit, and the upper-case host shows
// that the first label is matched by case. Port and path play no part: a host followed by ":443/x"
// still gives "eu-west-1".
TEST(ParseRegionFromEndpoint, Shapes) {
  struct Case {
    const char* endpoint;
    const char* region;  // null when it fails
    const char* error_prefix;
  };
  const Case cases[] = {
      {"us-east-1", "us-east-1", nullptr},
      {"https://bedrock-runtime.eu-west-1.amazonaws.com:443/x", "eu-west-1", nullptr},
      {"https://bedrock-mantle.ap-south-1.api.aws/v1", "ap-south-1", nullptr},
      {"", nullptr, "bedrock endpoint is empty"},
      {"bedrock-runtime.eu-west-1.amazonaws.com", nullptr,
       "invalid bedrock endpoint URL: bedrock-runtime.eu-west-1.amazonaws.com"},
      {"https://amazonaws.com", nullptr, "cannot extract region from endpoint: https://amazonaws.com ("},
      {"https://bedrock.us-east-1.amazonaws.com", nullptr, "cannot extract region from endpoint:"},
      {"https://BEDROCK-RUNTIME.us-east-1.amazonaws.com", nullptr,
       "cannot extract region from endpoint:"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = ParseRegionFromEndpoint(c.endpoint);
    if (c.region != nullptr) {
      ASSERT_TRUE(got.has_value()) << c.endpoint << ": " << got.error().message();
      EXPECT_EQ(*got, c.region);
    } else {
      ASSERT_FALSE(got.has_value()) << c.endpoint;
      // Only the start is compared, since a message may go on after the endpoint, as the open
      // bracket ending one expected prefix shows.
      EXPECT_TRUE(got.error().message().starts_with(c.error_prefix)) << got.error().message();
    }
  }
}

// A key id that is a number instead of a text is reported as required, while leaving out the
// session token is no error and gives an empty text.
TEST(ExtractAWSCredentials, MetadataTexts) {
  struct Case {
    const char* metadata;  // JSON, or null for none
    const char* error;     // null on success
  };
  const Case cases[] = {
      {nullptr, "bedrock: metadata is required with aws_access_key_id and aws_secret_access_key"},
      {R"({"aws_access_key_id":12,"aws_secret_access_key":"s"})",
       "bedrock: AWS Access Key ID is required (set metadata.aws_access_key_id)"},
      {R"({"aws_access_key_id":"AK"})",
       "bedrock: AWS Secret Access Key is required (set metadata.aws_secret_access_key)"},
      {R"({"aws_access_key_id":"AK","aws_secret_access_key":"s"})", nullptr},
  };
  for (const Case& c : cases) {
    models::LLM llm;
    if (c.metadata != nullptr) llm.metadata = json::Parse(c.metadata)->as_object();
    auto got = ExtractAWSCredentials(llm);
    if (c.error == nullptr) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->access_key_id, "AK");
      EXPECT_EQ(got->session_token, "");
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

// The name is the first 16 hex characters of the SHA-256 over key id, secret, token and region,
// joined by "|" in that order. Dropping the token or moving from us-east-1 to us-east-2 must
// change it, or the cache would keep a stale client.
TEST(CredentialFingerprint, CoversKeysTokenAndRegion) {
  std::string base = CredentialFingerprint(kKeys, "us-east-1");
  EXPECT_EQ(base.size(), 16u);
  EXPECT_EQ(base, Sha256Hex("AKIDVEND|vendor/secret+key|tok|us-east-1").substr(0, 16));
  EXPECT_EQ(base, CredentialFingerprint(kKeys, "us-east-1"));
  EXPECT_NE(base, CredentialFingerprint({"AKIDVEND", "vendor/secret+key", ""}, "us-east-1"));
  EXPECT_NE(base, CredentialFingerprint(kKeys, "us-east-2"));
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// The order of the two removals shows in the endpoint ending in "/v1/": it does not end in "/v1"
// when that is checked, so only the slash goes and "/v1" stays. "bedrock-runtime" counts anywhere
// in the text, even in the path of another host.
TEST(EndpointOverride, TrailingVersionAndRuntimeHosts) {
  struct Case {
    const char* endpoint;
    const char* want;
  };
  const Case cases[] = {
      {"https://bedrock-mantle.us-east-1.api.aws/v1", "https://bedrock-mantle.us-east-1.api.aws"},
      {"https://bedrock-mantle.us-east-1.api.aws/v1/", "https://bedrock-mantle.us-east-1.api.aws/v1"},
      {"https://bedrock-mantle.us-east-1.api.aws/", "https://bedrock-mantle.us-east-1.api.aws"},
      {"https://bedrock-runtime.us-east-1.amazonaws.com", ""},
      {"https://proxy.example/bedrock-runtime/v1", ""},
      {"us-east-1", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(EndpointOverride(c.endpoint), c.want) << c.endpoint;
}

using tests::fakes::RunAsync;

// Gives each test its own fake server and an empty cache whose clients connect to that server,
// whatever endpoint the LLM names. The fake expects us-west-2, so an LLM whose call should succeed
// must name that region.
class BedrockClientTest : public ::testing::Test {
 protected:
  BedrockClientTest() : fake_(kKeys, "us-west-2"), cache_({nullptr, fake_.url()}) {}

  // Sends a one-message request and waits for the answer. The coroutine holds the request and the
  // client by reference, which works because RunAsync returns the finished result while both are
  // still alive.
  aws::CallResult<aws::ConverseResponse> Converse(const std::shared_ptr<aws::BedrockRuntime>& c) {
    aws::ConverseRequest req;
    req.modelId = "anthropic.claude-v2";
    aws::Message m;
    m.role = "user";
    m.content.emplace_back().text = "hello";
    req.messages.push_back(std::move(m));
    return RunAsync([&]() -> boost::asio::awaitable<aws::CallResult<aws::ConverseResponse>> {
      co_return co_await c->Converse(req);
    });
  }

  // Must stay declared before cache_: members are initialised in declaration order, and cache_ is
  // built from fake_.url().
  fake::FakeBedrock fake_;
  ClientCache cache_;
};

TEST_F(BedrockClientTest, CachedClientCallsConverse) {
  models::LLM llm = BedrockLLM("https://bedrock-mantle.us-west-2.api.aws/v1");
  auto first = cache_.Get(llm);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  auto second = cache_.Get(llm);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ(cache_.size(), 1u);

  auto answer = Converse(*first);
  ASSERT_TRUE(answer.has_value()) << answer.error().error.message();
  ASSERT_TRUE(answer->output.message.has_value());
  EXPECT_EQ(fake_.signature_failures(), 0u);
}

// Changes one input at a time and expects a new client. The earlier clients stay held by local
// shared pointers, so their addresses cannot be reused and unequal pointers do prove a rebuild.
TEST_F(BedrockClientTest, RebuiltWhenWhatMakesTheClientChanges) {
  models::LLM llm = BedrockLLM("https://bedrock-runtime.us-west-2.amazonaws.com");
  auto original = cache_.Get(llm);
  ASSERT_TRUE(original.has_value()) << original.error().message();

  models::LLM other_secret = BedrockLLM(llm.api_endpoint, {"AKIDVEND", "other", "tok"});
  auto rebuilt = cache_.Get(other_secret);
  ASSERT_TRUE(rebuilt.has_value());
  EXPECT_NE(rebuilt->get(), original->get());
  // The new keys are wrong for the fake: the cached client is the new one.
  auto refused = Converse(*cache_.Get(other_secret));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().http_status, 403);

  // Same region and keys, another endpoint: a client for the new endpoint.
  models::LLM moved = BedrockLLM("https://bedrock-mantle.us-west-2.api.aws");
  auto before = cache_.Get(moved);
  // Keys and region give both LLMs the same fingerprint, so only the base endpoint, without and
  // with "/gw", can tell them apart.
  auto after = cache_.Get(BedrockLLM("https://bedrock-mantle.us-west-2.api.aws/gw"));
  ASSERT_TRUE(before.has_value() && after.has_value());
  EXPECT_NE(before->get(), after->get());
  // The LLMs here all have id 7, so each rebuild replaced the entry instead of adding one.
  EXPECT_EQ(cache_.size(), 1u);
}

// A failed lookup returns its error and stores nothing. The region error gains a prefix on its way
// through the cache, while the credentials error arrives word for word.
TEST_F(BedrockClientTest, FailuresLeaveTheCacheAlone) {
  models::LLM bad_region = BedrockLLM("https://example.com");
  auto got = cache_.Get(bad_region);
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().message().starts_with(
      "failed to parse region from endpoint: cannot extract region from endpoint: "))
      << got.error().message();

  models::LLM no_keys;
  no_keys.id = 3;
  no_keys.api_endpoint = "us-west-2";
  EXPECT_EQ(cache_.Get(no_keys).error().message(),
            "bedrock: metadata is required with aws_access_key_id and aws_secret_access_key");
  EXPECT_EQ(cache_.size(), 0u);
}

// Ids 1 and 2 go in and only 2 survives the first prune. The unknown id 99 is ignored, not added,
// and an empty list clears the cache.
TEST_F(BedrockClientTest, PruneDropsLLMsNoLongerLoaded) {
  ASSERT_TRUE(cache_.Get(BedrockLLM("us-west-2", kKeys, 1)).has_value());
  ASSERT_TRUE(cache_.Get(BedrockLLM("us-west-2", kKeys, 2)).has_value());
  auto kept = cache_.Get(BedrockLLM("us-west-2", kKeys, 2));
  cache_.Prune({2, 99});
  EXPECT_EQ(cache_.size(), 1u);
  EXPECT_EQ(cache_.Get(BedrockLLM("us-west-2", kKeys, 2))->get(), kept->get());
  cache_.Prune({});
  EXPECT_EQ(cache_.size(), 0u);
}

// Guards two rules of signing: the body is left as it is, since SigV4 covers its hash, and a
// client header that a later hop may alter stays out of the signed set.
TEST_F(BedrockClientTest, ProxySetAuthHeaderSignsWhatReachesTheWire) {
  std::string seen_body;
  fake_.OnConverse([&](const FakeRequest& req, const std::string&) {
    seen_body = req.body;
    return FakeAnswer::Fixed(200, fake::BedrockConverseAnswer("hi", 3, 1));
  });
  // The signing region comes from this endpoint, while the request itself goes to up.url. The fake
  // accepts it because us-west-2 is its region too.
  models::LLM llm = BedrockLLM("https://bedrock-runtime.us-west-2.amazonaws.com");
  platform::http::ClientRequest up;
  up.method = "POST";
  up.url = fake_.url() + "/model/anthropic.claude-v2/converse";
  up.headers.Set("Content-Type", "application/json");
  up.headers.Set("X-Client-Note", "changed by a later hop");
  up.body = R"({"messages":[{"role":"user","content":[{"text":"hello"}]}]})";
  const std::string body = up.body;

  auto adapter = New();
  ASSERT_TRUE(adapter->ProxySetAuthHeader(up, llm).has_value());
  EXPECT_EQ(up.body, body);
  EXPECT_TRUE(up.headers.Get("Authorization").starts_with("AWS4-HMAC-SHA256 Credential=AKIDVEND/"));
  EXPECT_EQ(up.headers.Get("X-Amz-Security-Token"), "tok");

  // Comes after signing on purpose: if this header were signed, its new value would break the
  // signature.
  up.headers.Set("X-Client-Note", "rewritten");
  auto client = platform::http::Client::New();
  auto resp = client->DoBlocking(up);
  ASSERT_TRUE(resp.has_value()) << resp.error().message();
  EXPECT_EQ(resp->status, 200) << resp->body;
  EXPECT_EQ(seen_body, body);
  EXPECT_EQ(fake_.signature_failures(), 0u);
  EXPECT_EQ(fake_.last_signed_headers().find("x-client-note"), std::string::npos)
      << fake_.last_signed_headers();
}

// Each LLM lacks one thing: the first has a region but no keys, the second has keys but no
// endpoint. Both calls use the same request, so the last check shows that neither left an
// Authorization header behind.
TEST(BedrockAdapter, ProxySetAuthHeaderFailures) {
  auto adapter = New();
  platform::http::ClientRequest up;
  up.url = "https://bedrock-runtime.us-east-1.amazonaws.com/x";
  models::LLM no_meta;
  no_meta.api_endpoint = "us-east-1";
  EXPECT_EQ(adapter->ProxySetAuthHeader(up, no_meta).error().message(),
            "bedrock: metadata is required with aws_access_key_id and aws_secret_access_key");
  models::LLM no_region = BedrockLLM("");
  EXPECT_EQ(adapter->ProxySetAuthHeader(up, no_region).error().message(),
            "failed to parse region: bedrock endpoint is empty");
  EXPECT_TRUE(up.headers.Get("Authorization").empty());
}

// A body that is not JSON is no error: the analysis still succeeds, with zero tokens and zero
// choices.
TEST(BedrockAdapter, AnalyzeResponse) {
  auto adapter = New();
  platform::http::Request r;
  auto usage = adapter->AnalyzeResponse({}, {}, 200, fake::BedrockConverseAnswer("x", 11, 4), r);
  ASSERT_TRUE(usage.has_value());
  EXPECT_EQ((*usage)->GetPromptTokens(), 11);
  EXPECT_EQ((*usage)->GetResponseTokens(), 4);
  EXPECT_EQ((*usage)->GetChoiceCount(), 1);
  EXPECT_EQ((*usage)->GetModel(), "");

  auto broken = adapter->AnalyzeResponse({}, {}, 502, "<html>bad gateway</html>", r);
  ASSERT_TRUE(broken.has_value());
  EXPECT_EQ((*broken)->GetPromptTokens(), 0);
  EXPECT_EQ((*broken)->GetChoiceCount(), 0);
}

// A later usable usage line replaces an earlier one: 5/2 followed by 9/3 gives 9/3, not the sum
// 14/5. The blank after "data:" is required, blanks around the line are not, and a usage whose
// total is 0 is passed over even when its parts are not zero.
TEST(BedrockAdapter, AnalyzeStreamingResponse) {
  struct Case {
    const char* name;
    const char* body;
    int64_t prompt;
    int64_t output;
  };
  const Case cases[] = {
      {"last usage line wins",
       "data: {\"usage\":{\"inputTokens\":5,\"outputTokens\":2,\"totalTokens\":7}}\n"
       "data: {\"contentBlockDelta\":{}}\n"
       "  data: {\"usage\":{\"inputTokens\":9,\"outputTokens\":3,\"totalTokens\":12}}  \n"
       "data: [DONE]\n",
       9, 3},
      {"no blank after data:", "data:{\"usage\":{\"inputTokens\":5,\"outputTokens\":2,\"totalTokens\":7}}\n", 0, 0},
      {"zero total ignored",
       "data: {\"usage\":{\"inputTokens\":5,\"outputTokens\":2,\"totalTokens\":0}}\n", 0, 0},
      {"broken lines skipped",
       "data: {\"usage\":{\"inputTokens\":1,\"outputTokens\":1,\"totalTokens\":2}}\ndata: {oops\n"
       "data: {\"usage\":\"x\"}",
       1, 1},
      {"no usage", "event: x\n\n", 0, 0},
  };
  auto adapter = New();
  platform::http::Request r;
  for (const Case& c : cases) {
    auto usage = adapter->AnalyzeStreamingResponse({}, {}, 200, c.body, r, {});
    ASSERT_TRUE(usage.has_value()) << c.name;
    EXPECT_EQ((*usage)->GetPromptTokens(), c.prompt) << c.name;
    EXPECT_EQ((*usage)->GetResponseTokens(), c.output) << c.name;
    // One choice is reported even when no usage was found, unlike for the unreadable full response
    // above.
    EXPECT_EQ((*usage)->GetChoiceCount(), 1) << c.name;
  }
}

// GetDriver has no chat model to offer, so it answers with an error that points to the Bedrock
// handlers. Screening accepts either value of its last argument.
TEST(BedrockAdapter, FixedAnswers) {
  auto adapter = New();
  EXPECT_FALSE(adapter->ProvidesEmbedder());
  EXPECT_EQ(adapter->GetDriver({}, nullptr, nullptr).error().message(),
            "bedrock uses direct AWS SDK calls via Converse API; use the Bedrock-specific proxy "
            "handlers instead");
  EXPECT_EQ(adapter->GetTokenCounts({}), TokenCounts{});
  platform::http::Request r;
  EXPECT_TRUE(adapter->ProxyScreenRequest({}, r, true).has_value());
  EXPECT_TRUE(adapter->ProxyScreenRequest({}, r, false).has_value());
}

}  // namespace
}  // namespace pontrel::vendors::bedrock
