/*
 * Exercises the Chroma store in two ways: against a real server started once per process, and
 * against a fake HTTP server that returns hand-written answers. Coroutines are driven to
 * completion through RunAsync, and a fake embedder with fixed short vectors makes distances, and
 * so scores, computable by hand. Because the real server and its collections are shared between
 * tests, those that create a collection there take a fresh name from UniqueName. The settings
 * checks and the filter translation need no server at all.
 */
#include "quillet/vectorstores/chroma/chroma.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include <boost/json/parse.hpp>

#include "platform/json/writer.h"
#include "tests/fakes/datasources/fake_embedder.h"
#include "tests/fakes/datasources/node_servers.h"
#include "tests/fakes/fake_server.h"
#include "tests/fakes/run_async.h"

namespace pontrel::quillet::vectorstores::chroma {
namespace {

namespace json = boost::json;
using tests::fakes::FakeAnswer;
using tests::fakes::FakeEmbedder;
using tests::fakes::FakeServer;
using tests::fakes::NodeServer;
using tests::fakes::RunAsync;

// One real Chroma server for the whole test process.
NodeServer* Chroma() {
  // Both variables are static, so the server is started on the first call only, and a failed start
  // is not retried: each later call reports the same reason again. `why` comes first because the
  // start writes into it.
  static std::string why;
  static std::unique_ptr<NodeServer> server = NodeServer::StartChroma(&why);
  if (!server) ADD_FAILURE() << "no Chroma server: " << why;
  return server.get();
}

// The process id keeps separate runs apart and the counter keeps names within one run apart: in
// process 812 the first two calls with "ns" give "ns-812-1" and "ns-812-2".
std::string UniqueName(const char* base) {
  static int n = 0;
  return std::string(base) + "-" + std::to_string(::getpid()) + "-" + std::to_string(++n);
}

// `meta` must be the JSON text of an object, because the parsed value is taken as one without a
// check here.
schema::Document Doc(std::string text, std::string_view meta = "{}") {
  schema::Document d;
  d.PageContent = std::move(text);
  d.Metadata = json::parse(meta).as_object();
  return d;
}

// Each test has its own embedder, so call counts start afresh, while the server behind it is the
// shared one.
class ChromaStore : public ::testing::Test {
 protected:
  ChromaStore() : embedder(std::make_shared<FakeEmbedder>()) {
    // The squared distances follow from the components: north to east is 1 + 1 = 2, and north to
    // north-east is 0.7² + 0.3² = 0.58.
    embedder->vectors = {{"north", {0, 1, 0}}, {"east", {1, 0, 0}}, {"north-east", {0.7f, 0.7f, 0}},
                         {"south", {0, -1, 0}}, {"far", {0, 3, 0}}};
  }
  void SetUp() override {
    server = Chroma();
    // Chroma() has already recorded the failure; skipping keeps the test body from using a null
    // server.
    if (server == nullptr) GTEST_SKIP();
  }
  std::unique_ptr<Store> Make(std::string ns) {
    // The namespace also serves as the collection name, so a new `ns` means a new, empty
    // collection.
    auto store = RunAsync([&] {
      return New({WithChromaURL(server->url()), WithEmbedder(embedder), WithNameSpace(ns)});
    });
    EXPECT_TRUE(store) << store.error().message();
    // A failed creation yields null after the recorded failure, so tests assert on the pointer
    // before they use it.
    return store ? std::move(*store) : nullptr;
  }

  NodeServer* server = nullptr;
  std::shared_ptr<FakeEmbedder> embedder;
};

// Both variables are cleared first, since a value from the surrounding shell could fill in the
// very setting that a case leaves out.
TEST(ChromaNew, RefusesMissingSettingsBeforeContactingAServer) {
  ::unsetenv("CHROMA_URL");
  ::unsetenv("OPENAI_API_KEY");
  auto embedder = std::make_shared<FakeEmbedder>();
  struct Case {
    const char* name;
    std::vector<StoreOption> options;
    const char* want;
  } cases[] = {
      {"no url", {WithEmbedder(embedder)},
       "invalid options: missing chroma URL. Pass it as an option or set the CHROMA_URL environment "
       "variable"},
      {"no embedder", {WithChromaURL("http://127.0.0.1:1")},
       "invalid options: missing embedder or openai api key"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = RunAsync([&] { return New(c.options); });
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().message(), c.want);
    // The message carries the detail, while the cause is the plain "invalid options" error, the
    // same one whichever setting is missing.
    ASSERT_NE(store.error().cause(), nullptr);
    EXPECT_EQ(store.error().cause()->message(), "invalid options");
  }
}

TEST_F(ChromaStore, SearchIsConfinedToTheNamespaceAndScoresOneMinusDistance) {
  const std::string ns = UniqueName("ns");
  auto store = Make(ns);
  ASSERT_TRUE(store);
  auto ids = RunAsync([&] {
    // The first document has a string, an integer, a fraction and a boolean, to show that each
    // kind survives the round trip. The third brings its own "nameSpace" entry, which must not let
    // it slip into another namespace.
    return store->AddDocuments({}, {Doc("north", R"({"kind":"point","n":3,"w":2.5,"ok":true})"),
                                    Doc("east"), Doc("north-east", R"({"nameSpace":"other"})")});
  });
  ASSERT_TRUE(ids) << ids.error().message();
  ASSERT_EQ(ids->size(), 3u);
  EXPECT_NE((*ids)[0], (*ids)[1]);
  // Stored straight into the collection without the namespace key: never
  // found by the store.
  auto direct = RunAsync([&] {
    // The text equals that of a stored document, so this entry would be a perfect match for the
    // query "north" if the namespace filter did not hold it back.
    return store->collection().Add({}, {"direct"}, {"north"}, {json::parse(R"({"kind":"raw"})").as_object()});
  });
  ASSERT_TRUE(direct) << direct.error().message();

  // The limit of 10 is above the number of entries in the collection, so whatever is absent was
  // removed by the filter or the threshold and not by the limit.
  auto docs = RunAsync([&] { return store->SimilaritySearch({}, "north", 10); });
  ASSERT_TRUE(docs) << docs.error().message();
  // Squared L2 distances: north 0, north-east 0.58, east 2. With the
  // threshold 0 a distance above 1 (a negative score) is left out.
  ASSERT_EQ(docs->size(), 2u);
  // Results come closest first, so the positions can be checked directly.
  EXPECT_EQ((*docs)[0].PageContent, "north");
  EXPECT_FLOAT_EQ((*docs)[0].Score, 1.0f);
  // Wrapping the metadata in json::value allows a comparison with parsed text, in which the order
  // of keys does not matter.
  EXPECT_EQ(json::value((*docs)[0].Metadata),
            json::parse(R"({"kind":"point","n":3,"w":2.5,"ok":true,"nameSpace":")" + ns + R"("})"));
  // The store's namespace replaced the document's own entry.
  EXPECT_EQ((*docs)[1].PageContent, "north-east");
  // The score is 1 - 0.58 = 0.42; a tolerance is needed because 0.7 has no exact float form.
  EXPECT_NEAR((*docs)[1].Score, 0.42f, 1e-5);
  EXPECT_EQ(json::value((*docs)[1].Metadata), json::parse(R"({"nameSpace":")" + ns + R"("})"));
  // The search embeds its query through the document operation.
  EXPECT_EQ(embedder->query_calls.load(), 0);

  // North-east scores 0.42 and falls below 0.5, which leaves only north with its score of 1.
  auto above_half = RunAsync([&] { return store->SimilaritySearch({}, "north", 10, {WithScoreThreshold(0.5f)}); });
  ASSERT_TRUE(above_half);
  ASSERT_EQ(above_half->size(), 1u);
  EXPECT_EQ((*above_half)[0].PageContent, "north");
  // The threshold is inclusive: a distance of 0 scores exactly 1 and still passes a threshold of
  // 1.
  auto exact = RunAsync([&] { return store->SimilaritySearch({}, "east", 10, {WithScoreThreshold(1.0f)}); });
  ASSERT_TRUE(exact);
  ASSERT_EQ(exact->size(), 1u);
  EXPECT_EQ((*exact)[0].PageContent, "east");
}

// Covers the translation on its own, without a store. Several keys are joined under "$and", a bare
// value becomes "$eq", and what cannot be translated is dropped.
TEST(ChromaFilters, TranslateToWhereClauses) {
  struct Case {
    const char* name;
    const char* filter;
    // nullopt means that no clause results, which is different from an error: the filter then does
    // not narrow anything.
    std::optional<std::string> want;
  } cases[] = {
      {"equality", R"({"a":"x"})", R"({"a":{"$eq":"x"}})"},
      {"two equalities", R"({"a":"x","b":2})", R"({"$and":[{"a":{"$eq":"x"}},{"b":{"$eq":2}}]})"},
      {"membership", R"({"a":{"$in":["x","y"]}})", R"({"a":{"$in":["x","y"]}})"},
      {"float bound", R"({"a":{"$gte":2.5}})", R"({"a":{"$gte":2.5}})"},
      {"narrowed float", R"({"a":{"$gte":0.1},"b":0.1})",
       R"({"$and":[{"a":{"$gte":0.1}},{"b":{"$eq":0.1}}]})"},
      {"integer bound", R"({"a":{"$gte":2}})", R"({"a":{"$gte":2}})"},
      {"boolean", R"({"a":{"$eq":true}})", R"({"a":{"$eq":true}})"},
      {"unknown operator", R"({"a":{"$lt":3}})", std::nullopt},
      {"list value", R"({"a":[1,2]})", std::nullopt},
      {"membership of numbers", R"({"a":{"$in":[1,2]}})", std::nullopt},
      {"and ignores other keys", R"({"$and":[{"a":1}],"b":2})", R"({"$and":[{"a":{"$eq":1}}]})"},
      {"and of nothing", R"({"$and":[{"a":null}]})", std::nullopt},
      {"null value", R"({"a":null})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The clauses are compared as text, so key order and number format count. For instance 0.1
    // must come out as 0.1 and not as the longer digits of a float widened to double.
    EXPECT_EQ(TranslateFilter(json::parse(c.filter).as_object()), c.want);
  }
}

TEST_F(ChromaStore, FiltersNarrowTheSearchOnTheServer) {
  const std::string ns = UniqueName("filters");
  auto store = Make(ns);
  ASSERT_TRUE(store);
  auto ids = RunAsync([&] {
    // Only the first two documents have "w", and the values of "n" are 1, 5 and 9, so a bound of 5
    // keeps the last two.
    return store->AddDocuments({}, {Doc("north", R"({"c":"red","n":1,"w":0.1})"),
                                    Doc("north-east", R"({"c":"blue","n":5,"w":2.5})"),
                                    Doc("east", R"({"c":"green","n":9})")});
  });
  ASSERT_TRUE(ids) << ids.error().message();
  struct Case {
    const char* name;
    const char* filter;
    std::vector<std::string> want;
  } cases[] = {
      {"equality", R"({"c":"blue"})", {"north-east"}},
      {"membership", R"({"c":{"$in":["red","green"]}})", {"north", "east"}},
      {"integer bound", R"({"n":{"$gte":5}})", {"north-east", "east"}},
      {"float equality narrowed", R"({"w":0.1})", {"north"}},
      {"ignored operator", R"({"n":{"$lt":3}})", {"north", "north-east", "east"}},
  };
  // The cases are not const because the loop sorts `want` in place. The "$lt" case expects all
  // three documents: that operator yields no clause, so the search runs as if unfiltered.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto docs = RunAsync([&] {
      // From "north-east" every document lies within distance 1.
      return store->SimilaritySearch({}, "north-east", 10, {WithFilters(json::parse(c.filter).as_object())});
    });
    ASSERT_TRUE(docs) << docs.error().message();
    std::vector<std::string> got;
    for (const auto& d : *docs) got.push_back(d.PageContent);
    std::sort(got.begin(), got.end());  // equal distances come in no fixed order
    std::sort(c.want.begin(), c.want.end());
    EXPECT_EQ(got, c.want);
  }
}

// Each case fills in exactly one of `add` and `search`, and the loop runs the one that is set. The
// embedder's call count stands as evidence that a refusal came before any work was done.
TEST_F(ChromaStore, RefusalsSendNothing) {
  auto store = Make(UniqueName("refusals"));
  ASSERT_TRUE(store);
  // A second embedder, given for a single search, must be refused: the collection's vectors came
  // from the store's own.
  auto other = std::make_shared<FakeEmbedder>();
  struct Case {
    const char* name;
    std::function<boost::asio::awaitable<Result<std::vector<std::string>>>()> add;
    std::function<boost::asio::awaitable<Result<std::vector<schema::Document>>>()> search;
    const char* want;
  } cases[] = {
      {"no results", nullptr, [&] { return store->SimilaritySearch({}, "north", 0); },
       "nResults must be greater than 0"},
      {"search embedder", nullptr,
       [&] { return store->SimilaritySearch({}, "north", 1, {vectorstores::WithEmbedder(other)}); },
       "unsupported options: Embedder"},
      {"search threshold", nullptr,
       [&] { return store->SimilaritySearch({}, "north", 1, {WithScoreThreshold(1.5f)}); },
       "score threshold must be between 0 and 1"},
      {"empty add", [&] { return store->AddDocuments({}, {}); }, nullptr,
       "error adding document: at least one document is required to add"},
      {"add threshold", [&] { return store->AddDocuments({}, {Doc("north")}, {WithScoreThreshold(0.5f)}); },
       nullptr, "unsupported options"},
      {"nested metadata", [&] { return store->AddDocuments({}, {Doc("north", R"({"m":{"x":1}})")}); },
       nullptr,
       "error adding document: failed to create metadata: unsupported metadata value of type object "
       "for key m"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The count is taken anew for each case, so the check depends on the difference and not on
    // what earlier cases did.
    const int before = embedder->document_calls.load();
    std::string got;
    // An unset std::function converts to false, which selects the search branch.
    if (c.add) {
      auto r = RunAsync(c.add);
      ASSERT_FALSE(r);
      got = r.error().message();
    } else {
      auto r = RunAsync(c.search);
      ASSERT_FALSE(r);
      got = r.error().message();
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(embedder->document_calls.load(), before) << "nothing is embedded";
  }

  // Creating such a store succeeds; the conflict between the two settings is reported only when
  // documents are added.
  auto no_key = RunAsync([&] {
    return New({WithChromaURL(server->url()), WithEmbedder(embedder), WithNameSpaceKey(""),
                WithNameSpace(UniqueName("nokey"))});
  });
  ASSERT_TRUE(no_key) << no_key.error().message();
  auto refused = RunAsync([&] { return (*no_key)->AddDocuments({}, {Doc("north")}); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "unsupported options: nameSpace without nameSpaceKey");
}

// Follows one collection through its life: absent, created by a store, found by a separate client,
// removed, and then absent again.
TEST_F(ChromaStore, CollectionsCanBeReadWithoutCreatingThemAndRemoved) {
  const std::string name = UniqueName("lookup");
  auto client = Client::New(server->url());
  ASSERT_TRUE(client);
  auto ef = NewEmbedderFunction(embedder);
  auto missing = RunAsync([&] { return client->GetCollection({}, name, ef); });
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error())) << missing.error().message();
  // The second lookup is the real check: had the first one created the collection as a side
  // effect, this one would find it.
  auto still_missing = RunAsync([&] { return client->GetCollection({}, name, ef); });
  EXPECT_FALSE(still_missing) << "looking a collection up must not create it";

  auto store = Make(name);
  ASSERT_TRUE(store);
  auto found = RunAsync([&] { return client->GetCollection({}, name, ef); });
  ASSERT_TRUE(found) << found.error().message();
  // Equal ids show that the client reached the same collection, not merely one with the same name.
  EXPECT_EQ(found->id(), store->collection().id());
  ASSERT_TRUE(RunAsync([&] { return store->AddDocuments({}, {Doc("east", R"({"k":"v"})")}); }));
  // Here the filter is passed as a finished where clause, without going through TranslateFilter.
  auto got = RunAsync([&] { return found->Get({}, R"({"k":{"$eq":"v"}})", 10, 0); });
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->documents, std::vector<std::string>{"east"});

  ASSERT_TRUE(RunAsync([&] { return store->RemoveCollection(); }));
  EXPECT_FALSE(RunAsync([&] { return client->GetCollection({}, name, ef); }));
  // Removing twice is an error and not a silent success.
  auto again = RunAsync([&] { return store->RemoveCollection(); });
  ASSERT_FALSE(again);
  // rfind with position 0 tests for a prefix, so the rest of the message, which depends on the
  // underlying error, stays open.
  EXPECT_EQ(again.error().message().rfind("error resetting collection(" + name + "): ", 0), 0u)
      << again.error().message();

  // An empty namespace names no collection.
  auto empty = RunAsync([&] {
    return New({WithChromaURL(server->url()), WithEmbedder(embedder), WithNameSpace("")});
  });
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "error creating collection: collection name cannot be empty");
}

// Answers the server never gives, from a fake that speaks its API.
class ChromaAnswers : public ::testing::Test {
 protected:
  ChromaAnswers() : embedder(std::make_shared<FakeEmbedder>()) {
    fake.Route("GET", "/api/v2/heartbeat", FakeAnswer::Fixed(200, R"({"nanosecond heartbeat":1})"));
    // The id "c-1" given out here must match the one in the query path that SearchWith routes.
    fake.Route("POST", "/api/v2/tenants/default_tenant/databases/default_database/collections",
               FakeAnswer::Fixed(200, R"({"id":"c-1","name":"vozizuzev"})"));
  }
  // Routes the query answer before the store is built and searched. `ctx` applies to the search
  // alone; creating the store runs without it.
  Result<std::vector<schema::Document>> SearchWith(FakeAnswer answer, Context ctx = {}) {
    fake.Route("POST", "/api/v2/tenants/default_tenant/databases/default_database/collections/c-1/query",
               std::move(answer));
    auto store = RunAsync([&] { return New({WithChromaURL(fake.url() + "/api/v2"), WithEmbedder(embedder)}); });
    // EXPECT is used because ASSERT needs a function returning void; the check below it then turns
    // the failure into an error for the caller.
    EXPECT_TRUE(store) << store.error().message();
    if (!store) return Fail("no store");
    return RunAsync([&] { return (*store)->SimilaritySearch(ctx, "q", 3); });
  }
  FakeServer fake;
  std::shared_ptr<FakeEmbedder> embedder;
};

TEST_F(ChromaAnswers, GroupCountsMustAgree) {
  // One group of documents and one of metadata face zero groups of distances, and the message must
  // list all three counts.
  auto docs = SearchWith(FakeAnswer::Fixed(200, R"({"documents":[["a"]],"metadatas":[[{}]],"distances":[]})"));
  ASSERT_FALSE(docs);
  EXPECT_EQ(docs.error().message(),
            "unexpected length of response: docGroups[1], metadataGroups[1], distanceGroups[0]");
  ASSERT_NE(docs.error().cause(), nullptr);
  EXPECT_EQ(docs.error().cause()->message(), "unexpected length of response");
}

TEST_F(ChromaAnswers, MissingEntriesAndTheWireForm) {
  // The three lists have different lengths on purpose: "a" has everything, "b" lacks metadata and
  // "c" lacks a distance as well. Nested values inside the metadata are dropped.
  auto docs = SearchWith(FakeAnswer::Fixed(200, R"({"documents":[["a","b","c"]],
      "metadatas":[[{"x":1,"m":{"deep":1},"l":[1]}]],"distances":[[0.25,0.5]]})"));
  ASSERT_TRUE(docs) << docs.error().message();
  ASSERT_EQ(docs->size(), 2u) << "c has no distance and is left out";
  EXPECT_EQ(json::value((*docs)[0].Metadata), json::parse(R"({"x":1})"));
  // The distance 0.25 gives 1 - 0.25 = 0.75.
  EXPECT_FLOAT_EQ((*docs)[0].Score, 0.75f);
  // A missing metadata entry gives an empty object and does not cost the document its place.
  EXPECT_TRUE((*docs)[1].Metadata.empty());
  auto requests = fake.requests();
  // The three requests are the heartbeat, the creation of the collection and the query, in that
  // order; the indexes below rely on it.
  ASSERT_EQ(requests.size(), 3u);
  // This body is compared as text, so key order matters. The name is the default, as no namespace
  // was given.
  EXPECT_EQ(requests[1].body, R"({"name":"vozizuzev","metadata":{"hnsw:space":"l2"},"get_or_create":true})");
  // The expected vector is built with the float writer and then parsed, so the comparison below is
  // about values and not about spacing or key order.
  auto q = embedder->VectorFor("q");
  std::string vec;
  for (float f : q) {
    if (!vec.empty()) vec += ",";
    platform::json::AppendFloat(vec, f);
  }
  EXPECT_EQ(json::parse(requests[2].body),
            json::parse(R"({"query_embeddings":[[)" + vec + R"(]],"n_results":3,)"
                        R"("where":{"nameSpace":{"$eq":"vozizuzev"}},)"
                        R"("include":["documents","metadatas","distances"]})"));
}

TEST_F(ChromaAnswers, DeadlineEndsASlowQuery) {
  FakeAnswer slow = FakeAnswer::Fixed(200, R"({"documents":[],"metadatas":[],"distances":[]})");
  slow.first_byte_delay = std::chrono::milliseconds(3000);
  // The 200 ms start when the argument is evaluated, before SearchWith creates its store, so that
  // work uses up part of the limit. The delay of 3000 ms leaves ample room between the two
  // outcomes.
  auto docs = SearchWith(slow, Context::WithTimeout(std::chrono::milliseconds(200)));
  ASSERT_FALSE(docs);
  EXPECT_TRUE(docs.error().Is(ErrorKind::kDeadlineExceeded)) << docs.error().message();
}

}  // namespace
}  // namespace pontrel::quillet::vectorstores::chroma
