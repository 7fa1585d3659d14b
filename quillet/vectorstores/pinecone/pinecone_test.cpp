/*
 * Drives the store against a local fake HTTP server and a fake embedder with fixed vectors. One
 * test checks the order in which New validates its options; the two fixture tests run upserts and
 * searches, then compare the exact requests the server recorded with what the store returned. They
 * also read the open connection count after successful and failed calls, which must be back at
 * zero.
 */
#include "quillet/vectorstores/pinecone/pinecone.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <boost/json/parse.hpp>

#include "tests/fakes/datasources/fake_embedder.h"
#include "tests/fakes/fake_server.h"
#include "tests/fakes/run_async.h"

namespace pontrel::quillet::vectorstores::pinecone {
namespace {

namespace json = boost::json;
using tests::fakes::FakeAnswer;
using tests::fakes::FakeEmbedder;
using tests::fakes::FakeServer;
using tests::fakes::RunAsync;

// GoogleTest builds a fresh fixture for each test, so recorded requests and changes to the
// embedder do not carry over between tests.
class PineconeStore : public ::testing::Test {
 protected:
  PineconeStore() : embedder(std::make_shared<FakeEmbedder>()) {
    // The components are exactly representable as floats, so they print without rounding and
    // request bodies can be compared as strings.
    embedder->vectors = {{"q", {0.5f, 0.25f}}, {"one", {1, 0}}, {"two", {0, 1}}};
  }
  std::unique_ptr<VectorStore> Make(std::string ns = "ns1") {
    // The host is given as the data session gives it, with "https://".
    auto store = New({WithHost("https://127.0.0.1:" + std::to_string(fake.port())),
                      WithEmbedder(embedder), WithAPIKey("pk-1"), WithNameSpace(ns),
                      WithSchemeForTest("http")});
    EXPECT_TRUE(store) << store.error().message();
    return std::move(*store);
  }
  FakeServer fake;
  std::shared_ptr<FakeEmbedder> embedder;
};

// The variable is cleared first, since a key in the developer's environment would make the "no
// key" case succeed.
TEST(PineconeNew, ChecksHostEmbedderAndKeyInThatOrder) {
  ::unsetenv("PINECONE_API_KEY");
  auto embedder = std::make_shared<FakeEmbedder>();
  // Each row supplies one more required option than the last, so the error moves on to the next
  // check in New.
  struct Case {
    const char* name;
    std::vector<StoreOption> options;
    const char* want;
  } cases[] = {
      {"nothing", {}, "invalid options: missing host"},
      {"no embedder", {WithHost("h")}, "invalid options: missing embedder"},
      {"no key", {WithHost("h"), WithEmbedder(embedder)},
       "invalid options: missing api key. Pass it as an option or set the PINECONE_API_KEY "
       "environment variable"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = New(c.options);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().message(), c.want);
    // The detail sits only in the outer message; the cause keeps the bare text that callers can
    // compare.
    EXPECT_EQ(store.error().cause()->message(), "invalid options");
  }
  ::setenv("PINECONE_API_KEY", "from-env", 1);
  // The same options that failed in the last row now pass, because the key comes from the
  // environment. It is unset again afterwards so later tests do not see it.
  EXPECT_TRUE(New({WithHost("h"), WithEmbedder(embedder)}));
  ::unsetenv("PINECONE_API_KEY");
}

// A round trip: the text goes out inside the metadata, and canned matches bring it back as page
// content.
TEST_F(PineconeStore, UpsertCarriesTheTextInMetadataAndSearchReadsItBack) {
  fake.Route("POST", "/vectors/upsert", FakeAnswer::Fixed(200, R"({"upsertedCount":2})"));
  fake.Route("POST", "/query", FakeAnswer::Fixed(200, R"({"matches":[
      {"id":"a","score":0.9,"values":[1,0],"metadata":{"text":"one","n":3,"tags":["x"]}},
      {"id":"b","score":-0.2,"values":[0,1],"metadata":{"text":"two"}}],"namespace":"ns1"})"));
  auto store = Make();
  std::vector<schema::Document> docs(2);
  docs[0].PageContent = "one";
  // The metadata already has a "text" entry, to show that the page content "one" replaces "stale"
  // in the request.
  docs[0].Metadata = json::parse(R"({"text":"stale","n":3})").as_object();
  docs[1].PageContent = "two";
  auto ids = RunAsync([&] { return store->AddDocuments({}, docs); });
  ASSERT_TRUE(ids) << ids.error().message();
  ASSERT_EQ(ids->size(), 2u);

  auto found = RunAsync([&] { return store->SimilaritySearch({}, "q", 5); });
  ASSERT_TRUE(found) << found.error().message();
  // The -0.2 match survives because a threshold of 0 turns the score filter off.
  ASSERT_EQ(found->size(), 2u) << "with threshold 0 negative scores come back too";
  EXPECT_EQ((*found)[0].PageContent, "one");
  EXPECT_FLOAT_EQ((*found)[0].Score, 0.9f);
  // Integers come back as floats; the text key is not part of the metadata.
  ASSERT_TRUE((*found)[0].Metadata.at("n").is_double());
  EXPECT_EQ((*found)[0].Metadata.at("n").get_double(), 3.0);
  // The text was moved out into PageContent, so it must not appear twice.
  EXPECT_FALSE((*found)[0].Metadata.contains("text"));

  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].headers.Get("Api-Key"), "pk-1");
  // The ids are random, so the returned ones are spliced into the expected body, which also proves
  // they are the ids sent, in document order. "n" comes before "text" although the input had them
  // the other way round, so this comparison also depends on the writer's key order.
  EXPECT_EQ(requests[0].body, R"({"vectors":[{"id":")" + (*ids)[0] +
                                  R"(","values":[1,0],"metadata":{"n":3,"text":"one"}},{"id":")" +
                                  (*ids)[1] + R"(","values":[0,1],"metadata":{"text":"two"}}],)"
                                  R"("namespace":"ns1"})");
  EXPECT_EQ(requests[1].body,
            R"({"namespace":"ns1","topK":5,"vector":[0.5,0.25],"includeValues":true,"includeMetadata":true})");
  EXPECT_EQ(OpenIndexConnections(), 0);
}

TEST_F(PineconeStore, ThresholdsAndFailures) {
  // The two scores straddle the threshold of 0.5, which is itself included: 0.5 stays and 0.49 is
  // dropped.
  fake.Route("POST", "/query", FakeAnswer::Fixed(200, R"({"matches":[
      {"id":"a","score":0.5,"metadata":{"text":"half"}},
      {"id":"b","score":0.49,"metadata":{"text":"less"}}]})"));
  auto store = Make();
  auto half = RunAsync([&] { return store->SimilaritySearch({}, "q", 2, {WithScoreThreshold(0.5f)}); });
  ASSERT_TRUE(half);
  ASSERT_EQ(half->size(), 1u);
  EXPECT_EQ((*half)[0].PageContent, "half");

  // A per-call namespace replaces the store's.
  auto other = RunAsync([&] { return store->SimilaritySearch({}, "q", 2, {vectorstores::WithNameSpace("ns2")}); });
  ASSERT_TRUE(other);
  EXPECT_EQ(json::parse(fake.requests().back().body).at("namespace"), "ns2");

  // Taken before the rejected search, so the equal count afterwards proves that no request went
  // out.
  const size_t sent = fake.request_count();
  auto bad = RunAsync([&] { return store->SimilaritySearch({}, "q", 2, {WithScoreThreshold(1.5f)}); });
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "score threshold must be between 0 and 1");
  EXPECT_EQ(fake.request_count(), sent);
  EXPECT_EQ(OpenIndexConnections(), 0) << "the connection opened for the call is closed";

  // A second server is used because the first already answers /query with matches that all have a
  // text. Here the first match is fine and the second lacks its text, yet the search must fail as
  // a whole.
  FakeServer untexted;
  untexted.Route("POST", "/query", FakeAnswer::Fixed(200, R"({"matches":[
      {"id":"a","score":0.9,"metadata":{"text":"fine"}},{"id":"b","score":0.8,"metadata":{"k":1}}]})"));
  // The host is given without a scheme this time, which WithHost leaves unchanged.
  auto store2 = New({WithHost("127.0.0.1:" + std::to_string(untexted.port())), WithEmbedder(embedder),
                     WithAPIKey("k"), WithSchemeForTest("http")});
  ASSERT_TRUE(store2);
  auto missing = RunAsync([&] { return (*store2)->SimilaritySearch({}, "q", 2); });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "missing text key in vector metadata");

  // Set last, because both stores share this embedder. With two documents and one vector fewer,
  // the upsert must stop at the count check.
  embedder->drop_one = true;
  std::vector<schema::Document> docs(2);
  auto short_vectors = RunAsync([&] { return store->AddDocuments({}, docs); });
  ASSERT_FALSE(short_vectors);
  EXPECT_EQ(short_vectors.error().message(),
            "number of vectors from embedder does not match number of documents");
  EXPECT_EQ(OpenIndexConnections(), 0);
}

}  // namespace
}  // namespace pontrel::quillet::vectorstores::pinecone
