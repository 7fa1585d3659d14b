/*
 * Runs the Weaviate store against an in-process fake HTTP server and a fake embedder, and pins
 * request texts, result fields and error messages down to the character. A typical test scripts an
 * answer with Route, builds a store through Make, runs the coroutine to its end with RunAsync and
 * then reads what the server recorded. Because whole request texts are compared, a change in
 * member order, spacing or number format in the store breaks these tests even where the meaning
 * stays the same.
 */
#include "quillet/vectorstores/weaviate/weaviate.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "tests/fakes/datasources/fake_embedder.h"
#include "tests/fakes/fake_server.h"
#include "tests/fakes/run_async.h"

namespace pontrel::quillet::vectorstores::weaviate {
namespace {

namespace json = boost::json;
using tests::fakes::FakeAnswer;
using tests::fakes::FakeEmbedder;
using tests::fakes::FakeServer;
using tests::fakes::RunAsync;

// The class key "Docs" has to equal the index name given in Make, since the store looks its hits
// up under that name. The null certainty of the second hit is there for the score of 0.
constexpr const char* kTwoHits = R"({"data":{"Get":{"Docs":[
    {"text":"first","nameSpace":"ns","_additional":{"certainty":0.9}},
    {"text":"second","nameSpace":"ns","_additional":{"certainty":null}}]}}})";

// gtest builds a new fixture for each test, so the request list and the embedder's call counters
// start from nothing every time.
class WeaviateStore : public ::testing::Test {
 protected:
  WeaviateStore() : embedder(std::make_shared<FakeEmbedder>()) {
    // Texts and the vectors they embed to: "q" serves the searches, "a" and "b" the added
    // documents. The numbers are exact in binary, so they print as 0.5, 1 and 0 in the expected
    // requests.
    embedder->vectors = {{"q", {0.5f, 1}}, {"a", {1, 0}}, {"b", {0, 1}}};
  }
  // The key is passed on even when it is empty, so the default exercises a key that is set but
  // empty, not one that was left out.
  std::unique_ptr<Store> Make(std::string key = "") {
    auto store = New({WithHost("127.0.0.1:" + std::to_string(fake.port())), WithScheme("http"),
                      WithIndexName("Docs"), WithNameSpace("ns"), WithAPIKey(key), WithEmbedder(embedder)});
    // An EXPECT, because gtest's ASSERT macros return without a value and so do not compile in a
    // function that returns one.
    EXPECT_TRUE(store) << store.error().message();
    return std::move(*store);
  }
  // The GraphQL text of the only request so far.
  std::string Query() {
    auto requests = fake.requests();
    EXPECT_EQ(requests.size(), 1u);
    // A failed EXPECT does not leave the function, so this check is what keeps requests[0] from
    // reading an empty list.
    if (requests.empty()) return {};
    // The copy into a string is needed: the parsed body is a temporary that dies at the end of
    // this statement.
    return std::string(json::parse(requests[0].body).at("query").as_string());
  }
  FakeServer fake;
  std::shared_ptr<FakeEmbedder> embedder;
};

// The first four cases each lack everything from the expected complaint onwards or more, which
// pins the order of the checks: "no scheme" also lacks a host and an embedder, yet the scheme is
// reported. The two name cases have complete settings, so nothing but the name can fail.
TEST(WeaviateNew, ChecksSettingsInOrderAndNames) {
  auto embedder = std::make_shared<FakeEmbedder>();
  struct Case {
    const char* name;
    std::vector<StoreOption> options;
    const char* want;
  } cases[] = {
      {"nothing", {WithHost("h")}, "invalid options: missing indexName"},
      {"no scheme", {WithIndexName("Docs")}, "invalid options: missing scheme"},
      {"no host", {WithIndexName("Docs"), WithScheme("http")}, "invalid options: missing host"},
      {"no embedder", {WithIndexName("Docs"), WithScheme("http"), WithHost("h")},
       "invalid options: missing embedder"},
      {"class that steers the query", {WithIndexName("Docs(limit:1){x}}"), WithScheme("http"), WithHost("h"), WithEmbedder(embedder)},
       R"(invalid options: invalid name "Docs(limit:1){x}}": names must match ^[_A-Za-z][_0-9A-Za-z]*$)"},
      {"leading digit", {WithIndexName("1Docs"), WithScheme("http"), WithHost("h"), WithEmbedder(embedder)},
       R"(invalid options: invalid name "1Docs": names must match ^[_A-Za-z][_0-9A-Za-z]*$)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = New(c.options);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().message(), c.want);
    // The detail stands in the outer message alone; the cause is the same bare text for all the
    // cases, so a caller can tell the kind of error without parsing.
    EXPECT_EQ(store.error().cause()->message(), "invalid options");
  }
}

// Trace of the query: "q" embeds to {0.5, 1}, no threshold gives certainty 0, the fixture's
// namespace becomes the where condition and the 3 asked for becomes the limit.
TEST_F(WeaviateStore, SearchSendsTheNamespaceConditionAndReadsCertainty) {
  fake.Route("POST", "/v1/graphql", FakeAnswer::Fixed(200, kTwoHits));
  auto store = Make();
  auto docs = RunAsync([&] { return store->SimilaritySearch({}, "q", 3); });
  ASSERT_TRUE(docs) << docs.error().message();
  EXPECT_EQ(Query(),
            R"({Get{Docs(nearVector:{vector:[0.5,1],certainty:0},)"
            R"(where:{operator:Equal,path:["nameSpace"],valueString:"ns"},limit:3))"
            R"({text nameSpace _additional{certainty}}}})");
  // No key, no Authorization header (not "Bearer " and nothing).
  EXPECT_FALSE(fake.requests()[0].headers.Has("Authorization"));
  ASSERT_EQ(docs->size(), 2u);
  EXPECT_EQ((*docs)[0].PageContent, "first");
  // Compared with a tolerance of a few units in the last place, since 0.9 has no exact binary
  // form.
  EXPECT_FLOAT_EQ((*docs)[0].Score, 0.9f);
  // The text moves to PageContent and leaves the metadata; the other requested members stay in it.
  EXPECT_EQ(json::value((*docs)[0].Metadata),
            json::parse(R"({"nameSpace":"ns","_additional":{"certainty":0.9}})"));
  EXPECT_EQ((*docs)[1].Score, 0.0f) << "a certainty that is no number scores 0";
}

// The namespace option of the call replaces the "ns" of the store, and the filter is joined to it
// under And, namespace first, so a filter narrows the namespace condition and does not replace it.
TEST_F(WeaviateStore, FiltersJoinTheNamespaceAndValuesAreEscaped) {
  fake.Route("POST", "/v1/graphql", FakeAnswer::Fixed(200, R"({"data":{"Get":{"Docs":[]}}})"));
  auto store = Make("wk-1");
  // The value holds a quote, a line break and a brace. Query() has already undone the JSON
  // escaping of the body, so the backslashes in the expected text are those of the GraphQL string.
  Where lang{.Operator = "Equal", .Path = {"lang"}, .ValueString = "e\"n\n}"};
  auto docs = RunAsync([&] {
    return store->SimilaritySearch({}, "q", 2, {WithScoreThreshold(0.5f), WithFilters(lang),
                                                vectorstores::WithNameSpace("other")});
  });
  ASSERT_TRUE(docs) << docs.error().message();
  EXPECT_TRUE(docs->empty());
  EXPECT_EQ(Query(),
            R"({Get{Docs(nearVector:{vector:[0.5,1],certainty:0.5},where:{operator:And,operands:[)"
            R"({operator:Equal,path:["nameSpace"],valueString:"other"},)"
            R"({operator:Equal,path:["lang"],valueString:"e\"n\n}"}]},limit:2))"
            R"({text nameSpace _additional{certainty}}}})");
  EXPECT_EQ(fake.requests()[0].headers.Get("Authorization"), "Bearer wk-1");
}

// No route is scripted, as a refusal has to come before any request.
TEST_F(WeaviateStore, RefusedFiltersSendNothing) {
  auto store = Make();
  struct Case {
    const char* name;
    // Held as std::any so that one table can carry both a Where and a value of another type; the
    // JSON object gives the bare "invalid filter", with no name to report.
    std::any filters;
    const char* want;
  } cases[] = {
      {"a map", json::parse(R"({"lang":"en"})").as_object(), "invalid filter"},
      {"a path that steers the query", Where{.Operator = "Equal", .Path = {"x\"]}){y"}, .ValueInt = 1},
       R"(invalid filter: invalid name "x\"]}){y": names must match ^[_A-Za-z][_0-9A-Za-z]*$)"},
      {"an operator that steers the query", Where{.Operator = "Equal}", .Path = {"x"}, .ValueInt = 1},
       R"(invalid filter: invalid name "Equal}": names must match ^[_A-Za-z][_0-9A-Za-z]*$)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto docs = RunAsync([&] { return store->SimilaritySearch({}, "q", 1, {WithFilters(c.filters)}); });
    ASSERT_FALSE(docs);
    EXPECT_EQ(docs.error().message(), c.want);
  }
  auto threshold = RunAsync([&] { return store->SimilaritySearch({}, "q", 1, {WithScoreThreshold(-0.1f)}); });
  ASSERT_FALSE(threshold);
  EXPECT_EQ(threshold.error().message(), "score threshold must be between 0 and 1");
  // Counts over the three filter cases and the threshold call together.
  EXPECT_EQ(fake.request_count(), 0u);
}

// Pins where the line runs: a class that is missing or null is an error, while an empty list, or a
// value that is no list, is a success without documents. In "no text" the first hit is good, yet
// the second one fails the whole search.
TEST_F(WeaviateStore, AnswersThatAreNotResults) {
  struct Case {
    const char* name;
    const char* answer;
    const char* want;  // null: an empty result
  } cases[] = {
      {"two errors", R"({"errors":[{"message":"no class Docs"},{"message":"bad where"}]})",
       "invalid response: no class Docs, bad where"},
      {"class missing", R"({"data":{"Get":{}}})", "empty response"},
      {"class null", R"({"data":{"Get":{"Docs":null}}})", "empty response"},
      {"empty list", R"({"data":{"Get":{"Docs":[]}}})", nullptr},
      {"not a list", R"({"data":{"Get":{"Docs":{}}}})", nullptr},
      {"no text", R"({"data":{"Get":{"Docs":[{"text":"a"},{"nameSpace":"ns"}]}}})",
       "missing text key in vector metadata"},
      {"element not an object", R"({"data":{"Get":{"Docs":[1]}}})", "invalid response"},
      {"no Get", R"({"data":{}})", "invalid response"},
      {"Get not an object", R"({"data":{"Get":[]}})", "invalid response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A server for each case, so that each scripted answer stands alone and the fixture's server
    // stays unused.
    FakeServer server;
    server.Route("POST", "/v1/graphql", FakeAnswer::Fixed(200, c.answer));
    auto store = New({WithHost("127.0.0.1:" + std::to_string(server.port())), WithScheme("http"),
                      WithIndexName("Docs"), WithEmbedder(embedder)});
    ASSERT_TRUE(store);
    auto docs = RunAsync([&] { return (*store)->SimilaritySearch({}, "q", 1); });
    if (c.want == nullptr) {
      ASSERT_TRUE(docs) << docs.error().message();
      EXPECT_TRUE(docs->empty());
    } else {
      ASSERT_FALSE(docs);
      EXPECT_EQ(docs.error().message(), c.want);
    }
  }
}

// The same hits as in the vector search, but the query has no nearVector argument and the embedder
// must not be asked for one.
TEST_F(WeaviateStore, MetadataSearchHasNoVector) {
  fake.Route("POST", "/v1/graphql", FakeAnswer::Fixed(200, kTwoHits));
  auto store = Make();
  auto docs = RunAsync([&] { return store->MetadataSearch({}, 7); });
  ASSERT_TRUE(docs) << docs.error().message();
  EXPECT_EQ(docs->size(), 2u);
  EXPECT_EQ(Query(), R"({Get{Docs(where:{operator:Equal,path:["nameSpace"],valueString:"ns"},limit:7))"
                     R"({text nameSpace _additional{certainty}}}})");
  EXPECT_EQ(embedder->query_calls.load(), 0);
}

TEST_F(WeaviateStore, AddSendsOneBatchInTheNamespace) {
  fake.Route("POST", "/v1/batch/objects", FakeAnswer::Fixed(200, "[]"));
  auto store = Make();
  std::vector<schema::Document> docs(3);
  docs[0].PageContent = "a";
  // The metadata already has a "text" member; the expected body shows that the page content wins
  // over it while "k" is kept.
  docs[0].Metadata = json::parse(R"({"text":"stale","k":1})").as_object();
  docs[1].PageContent = "skip me";
  docs[2].PageContent = "b";
  // Returning true drops the document. This happens before embedding, so the embedder sees "a" and
  // "b" and the vectors line up with the documents that are left.
  auto dedup = WithDeduplicater([](const Context&, const schema::Document& d) { return d.PageContent == "skip me"; });
  auto ids = RunAsync([&] { return store->AddDocuments({}, docs, {dedup}); });
  ASSERT_TRUE(ids) << ids.error().message();
  ASSERT_EQ(ids->size(), 2u);
  EXPECT_EQ(embedder->last_texts, (std::vector<std::string>{"a", "b"}));
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The ids are not known beforehand, so the expected body is built from the returned ones. That
  // also proves that they are the ids sent, in the same order.
  EXPECT_EQ(requests[0].body,
            R"({"objects":[{"class":"Docs","id":")" + (*ids)[0] +
                R"(","vector":[1,0],"properties":{"k":1,"nameSpace":"ns","text":"a"}},)"
                R"({"class":"Docs","id":")" + (*ids)[1] +
                R"(","vector":[0,1],"properties":{"nameSpace":"ns","text":"b"}}]})");

  auto all_dropped = RunAsync([&] {
    return store->AddDocuments({}, {docs[1]}, {dedup});
  });
  ASSERT_TRUE(all_dropped);
  EXPECT_TRUE(all_dropped->empty());
  EXPECT_EQ(embedder->document_calls.load(), 1) << "nothing left, nothing embedded";

  // From here on the embedder's answer no longer has one vector for each of the two documents.
  embedder->drop_one = true;
  auto mismatch = RunAsync([&] { return store->AddDocuments({}, {docs[0], docs[2]}); });
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "number of vectors from embedder does not match number of documents");
  // Still the one request of the first batch: neither the fully dropped call nor the mismatch
  // reached the server.
  EXPECT_EQ(fake.request_count(), 1u);
}

}  // namespace
}  // namespace pontrel::quillet::vectorstores::weaviate
