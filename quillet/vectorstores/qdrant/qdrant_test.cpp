/*
 * Checks the Qdrant store from the outside: a fake HTTP server gives canned answers and records
 * requests, while a fake embedder hands out fixed vectors, so request bodies can be compared as
 * exact strings. Searches and upserts go through RunAsync, which hands their result back to the
 * test body. The failure tests also count server and embedder calls, which shows which checks come
 * before any work is done. A route has to be registered before the call that is meant to hit it.
 */
#include "quillet/vectorstores/qdrant/qdrant.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <regex>

#include "tests/fakes/datasources/fake_embedder.h"
#include "tests/fakes/fake_server.h"
#include "tests/fakes/run_async.h"

namespace pontrel::quillet::vectorstores::qdrant {
namespace {

using tests::fakes::FakeAnswer;
using tests::fakes::FakeEmbedder;
using tests::fakes::FakeServer;
using tests::fakes::RunAsync;

// GoogleTest builds a new fixture object for each test, so the server's request list and the
// embedder's call counts start empty every time.
class QdrantStore : public ::testing::Test {
 protected:
  QdrantStore() : embedder(std::make_shared<FakeEmbedder>()) {
    // The last component tests number formatting: the body must carry 1e-7, the shortest text of
    // the float, not the longer digits (about 1.00000001e-7) that show up once it is widened to
    // double.
    embedder->vectors["q"] = {0.5f, 0.25f, 1e-7f};
    embedder->vectors["doc one"] = {1, 0, 0};
    embedder->vectors["doc two"] = {0, 1.5f, 0};
  }

  // The base path is appended to the server URL as it stands, so a test decides whether it ends in
  // a slash. An empty key is still passed through WithAPIKey.
  std::unique_ptr<VectorStore> Make(std::string base_path = "", std::string key = "") {
    auto store = New({WithURL(server.url() + base_path), WithCollectionName("docs"),
                      WithEmbedder(embedder), WithAPIKey(key)});
    EXPECT_TRUE(store) << store.error().message();
    return std::move(*store);
  }

  FakeServer server;
  std::shared_ptr<FakeEmbedder> embedder;
};

// The first case lacks all three required settings and the second lacks two, so the message
// received proves which check runs first.
TEST(QdrantNew, ChecksSettingsInOrderAndSendsNothing) {
  auto embedder = std::make_shared<FakeEmbedder>();
  struct Case {
    const char* name;
    std::vector<StoreOption> options;
    const char* want;
  } cases[] = {
      {"nothing", {}, "invalid options: missing collection name"},
      {"no url", {WithCollectionName("c")}, "invalid options: missing Qdrant URL"},
      {"no embedder", {WithCollectionName("c"), WithURL("http://127.0.0.1:1")},
       "invalid options: missing embedder"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = New(c.options);
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().message(), c.want);
    // The detailed message wraps a plain "invalid options" cause, so a caller can recognise the
    // kind of error without comparing the detail.
    ASSERT_NE(store.error().cause(), nullptr);
    EXPECT_EQ(store.error().cause()->message(), "invalid options");
  }
  // Building never talks to the server: a port nobody listens on is fine.
  EXPECT_TRUE(New({WithCollectionName("c"), WithURL("http://127.0.0.1:1"), WithEmbedder(embedder)}));
}

TEST_F(QdrantStore, SearchSendsTheFixedBodyUnderTheBasePathAndReadsPoints) {
  // The route is given without a query string although the request target ends in "?wait=true":
  // the fake matches on the path alone.
  server.Route("POST", "/base/collections/docs/points/search",
               FakeAnswer::Fixed(200, R"({"result":[
                 {"id":"1","score":0.75,"payload":{"content":"first","lang":"en","n":2}},
                 {"id":"2","score":-0.5,"payload":{"content":"second"}}],"status":"ok"})"));
  // The closing slash is deliberate: "/base/" must join to "/base/collections", not
  // "/base//collections".
  auto store = Make("/base/");
  auto docs = RunAsync([&] { return store->SimilaritySearch({}, "q", 4); });
  ASSERT_TRUE(docs) << docs.error().message();
  ASSERT_EQ(docs->size(), 2u);
  EXPECT_EQ((*docs)[0].PageContent, "first");
  // The content key is taken out of the payload when it becomes the page text, so only "lang" and
  // "n" remain as metadata.
  EXPECT_EQ(boost::json::value((*docs)[0].Metadata), boost::json::parse(R"({"lang":"en","n":2})"));
  EXPECT_FLOAT_EQ((*docs)[0].Score, 0.75f);
  EXPECT_EQ((*docs)[1].PageContent, "second");
  EXPECT_TRUE((*docs)[1].Metadata.empty());
  // A score of -0.5 is below the threshold of 0 that was sent, yet the point is returned: the
  // store leaves score filtering to the server.
  EXPECT_FLOAT_EQ((*docs)[1].Score, -0.5f);

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/base/collections/docs/points/search?wait=true");
  // Comparing text rather than parsed JSON also pins the key order, the null filter and the zero
  // threshold that are sent when no option is given.
  EXPECT_EQ(requests[0].body,
            R"({"vector":[0.5,0.25,1e-7],"filter":null,"limit":4,"score_threshold":0,)"
            R"("with_vector":false,"with_payload":true})");
  EXPECT_EQ(requests[0].headers.Get("Content-Type"), "application/json");
  // The key header goes out even when the key is empty.
  EXPECT_TRUE(requests[0].headers.Has("api-Key"));
  EXPECT_EQ(requests[0].headers.Get("api-Key"), "");
}

TEST_F(QdrantStore, SearchSendsThresholdFilterAndKey) {
  server.Route("POST", "/collections/docs/points/search", FakeAnswer::Fixed(200, R"({"result":[]})"));
  auto store = Make("", "secret");
  boost::json::value filter = boost::json::parse(R"({"must":[{"key":"lang","match":{"value":"en"}}]})");
  auto docs = RunAsync([&] {
    return store->SimilaritySearch({}, "q", 2, {WithScoreThreshold(0.5f), WithFilters(filter)});
  });
  ASSERT_TRUE(docs) << docs.error().message();
  // An empty result list is a success with no documents, not an error.
  EXPECT_TRUE(docs->empty());
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body,
            R"({"vector":[0.5,0.25,1e-7],"filter":{"must":[{"key":"lang","match":{"value":"en"}}]},)"
            R"("limit":2,"score_threshold":0.5,"with_vector":false,"with_payload":true})");
  EXPECT_EQ(requests[0].headers.Get("api-Key"), "secret");
}

// The 404 case expects the server's body word for word in the message. A content value that is
// present but not a string, here 7, gives the same error as a missing one.
TEST_F(QdrantStore, SearchFailures) {
  struct Case {
    const char* name;
    int status;
    const char* answer;
    float threshold;
    const char* want;
    bool sends;
  } cases[] = {
      {"threshold below 0", 200, "{}", -0.1f, "score threshold must be between 0 and 1", false},
      {"threshold above 1", 200, "{}", 1.5f, "score threshold must be between 0 and 1", false},
      {"server error", 404, R"({"status":{"error":"Not found: Collection `docs` doesn't exist!"}})", 0,
       R"(querying collection: {"status":{"error":"Not found: Collection `docs` doesn't exist!"}})", true},
      {"no content", 200, R"({"result":[{"score":1,"payload":{"text":"x"}}]})", 0,
       "payload does not contain content key 'content'", true},
      {"content not text", 200, R"({"result":[{"score":1,"payload":{"content":7}}]})", 0,
       "payload does not contain content key 'content'", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A server and embedder per case keep the counts below from adding up across cases.
    FakeServer fake;
    fake.Route("POST", "/collections/docs/points/search", FakeAnswer::Fixed(c.status, c.answer));
    auto local = std::make_shared<FakeEmbedder>();
    auto store = New({WithURL(fake.url()), WithCollectionName("docs"), WithEmbedder(local)});
    ASSERT_TRUE(store);
    auto docs = RunAsync([&] {
      return (*store)->SimilaritySearch({}, "q", 3, {WithScoreThreshold(c.threshold)});
    });
    ASSERT_FALSE(docs);
    EXPECT_EQ(docs.error().message(), c.want);
    EXPECT_EQ(fake.request_count(), c.sends ? 1u : 0u);
    // The embedder is held to the same flag as the server, so a bad threshold must be refused
    // before the query is embedded, not just before it is sent.
    EXPECT_EQ(local->query_calls.load(), c.sends ? 1 : 0);
  }
}

TEST_F(QdrantStore, AddUpsertsParallelArraysWithTheTextUnderContent) {
  server.Route("PUT", "/collections/docs/points", FakeAnswer::Fixed(200, R"({"result":{},"status":"ok"})"));
  auto store = Make();
  std::vector<schema::Document> docs(2);
  docs[0].PageContent = "doc one";
  // The metadata has a "content" key of its own; the expected payload below shows that the page
  // text replaces "stale" while "tag" is kept.
  docs[0].Metadata = boost::json::parse(R"({"content":"stale","tag":"a"})").as_object();
  docs[1].PageContent = "doc two";
  auto ids = RunAsync([&] { return store->AddDocuments({}, docs); });
  ASSERT_TRUE(ids) << ids.error().message();
  ASSERT_EQ(ids->size(), 2u);
  // Matches a lowercase random UUID: the third group starts with the version digit 4, the fourth
  // with a variant digit of 8, 9, a or b.
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match((*ids)[0], uuid)) << (*ids)[0];
  EXPECT_NE((*ids)[0], (*ids)[1]);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/collections/docs/points?wait=true");
  // The ids are random, so the returned ones are spliced into the expected body. This proves that
  // the caller gets the ids that were sent, in document order, and that ids, payloads and vectors
  // line up by index.
  EXPECT_EQ(requests[0].body, R"({"batch":{"ids":[")" + (*ids)[0] + R"(",")" + (*ids)[1] +
                                  R"("],"payloads":[{"content":"doc one","tag":"a"},)"
                                  R"({"content":"doc two"}],"vectors":[[1,0,0],[0,1.5,0]]}})");
}

TEST_F(QdrantStore, AddFailures) {
  auto store = Make();
  // Nothing to add: neither the embedder nor the server is asked.
  auto none = RunAsync([&] { return store->AddDocuments({}, {}); });
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(embedder->document_calls.load(), 0);

  std::vector<schema::Document> docs(2);
  docs[0].PageContent = "doc one";
  docs[1].PageContent = "doc two";
  // Makes the embedder return fewer vectors than the two documents need. The mismatch must be
  // found before the upsert, because the arrays are paired by position.
  embedder->drop_one = true;
  auto short_vectors = RunAsync([&] { return store->AddDocuments({}, docs); });
  ASSERT_FALSE(short_vectors);
  EXPECT_EQ(short_vectors.error().message(),
            "number of vectors from embedder does not match number of documents");
  EXPECT_EQ(server.request_count(), 0u);

  embedder->drop_one = false;
  // Even 201 counts as a failure, since only 200 is accepted, and a body that is not JSON still
  // goes into the message unchanged.
  server.Route("PUT", "/collections/docs/points", FakeAnswer::Fixed(201, "created?"));
  auto created = RunAsync([&] { return store->AddDocuments({}, docs); });
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message(), "upserting vectors: created?");
}

TEST_F(QdrantStore, DeadlineEndsASlowSearch) {
  FakeAnswer slow = FakeAnswer::Fixed(200, R"({"result":[]})");
  // The answer takes 3000 ms and the context allows 200 ms, so a result within the 2500 ms bound
  // below can only come from the deadline, with room for a slow machine.
  slow.first_byte_delay = std::chrono::milliseconds(3000);
  server.Route("POST", "/collections/docs/points/search", slow);
  auto store = Make();
  auto started = std::chrono::steady_clock::now();
  auto docs = RunAsync([&] {
    return store->SimilaritySearch(Context::WithTimeout(std::chrono::milliseconds(200)), "q", 1);
  });
  ASSERT_FALSE(docs);
  EXPECT_TRUE(docs.error().Is(ErrorKind::kDeadlineExceeded)) << docs.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));

  // A context that ended already sends nothing.
  const size_t sent = server.request_count();
  std::stop_source stop;
  stop.request_stop();
  Context stopped;
  stopped.stop = stop.get_token();
  auto canceled = RunAsync([&] { return store->SimilaritySearch(stopped, "q", 1); });
  ASSERT_FALSE(canceled);
  EXPECT_EQ(canceled.error().message(), "context canceled");
  // Compared with the count taken after the slow search, not with zero, because that search may
  // already have reached the server.
  EXPECT_EQ(server.request_count(), sent);
}

}  // namespace
}  // namespace pontrel::quillet::vectorstores::qdrant
