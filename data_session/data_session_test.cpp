#include "data_session/data_session.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>
#include <unistd.h>

#include <boost/json/parse.hpp>

#include "data_session/routines.h"
#include "platform/json/writer.h"
#include "quillet/vectorstores/chroma/chroma.h"
#include "quillet/vectorstores/chroma/chroma_client.h"
#include "tests/fakes/datasources/fake_embedder.h"
#include "tests/fakes/datasources/fake_redis.h"
#include "tests/fakes/datasources/node_servers.h"
#include "tests/fakes/fake_server.h"
#include "tests/fakes/run_async.h"

namespace pontrel::data_session {
namespace {

namespace json = boost::json;
namespace vs = quillet::vectorstores;
using quillet::schema::Document;
using tests::fakes::FakeAnswer;
using tests::fakes::FakeEmbedder;
using tests::fakes::FakeRedis;
using tests::fakes::FakeRequest;
using tests::fakes::FakeServer;
using tests::fakes::NodeServer;
using tests::fakes::RunAsync;

std::shared_ptr<const models::Datasource> Source(uint64_t id, std::string type, std::string conn,
                                                 std::string name, std::string key = {}) {
  auto d = std::make_shared<models::Datasource>();
  d->id = id;
  d->db_source_type = std::move(type);
  d->db_conn_string = std::move(conn);
  d->db_name = std::move(name);
  d->db_conn_api_key = std::move(key);
  d->embed_vendor = "openai";
  d->embed_model = "m";
  return d;
}

// Embedders that map known texts to fixed vectors, as a vendor would.
SessionOptions FakeEmbedders(std::map<std::string, std::vector<float>> vectors = {}) {
  SessionOptions o;
  o.get_embedder = [vectors](const models::Datasource&)
      -> Result<std::unique_ptr<quillet::embeddings::Embedder>> {
    auto e = std::make_unique<FakeEmbedder>();
    e->vectors = vectors;
    return std::unique_ptr<quillet::embeddings::Embedder>(std::move(e));
  };
  return o;
}

DataSession SessionOf(std::shared_ptr<const models::Datasource> d, SessionOptions o = FakeEmbedders()) {
  return DataSession(Sources{{d->id, d}}, std::move(o));
}

// PGlite serves one connection at a time and turns a new one away for a
// moment after the last one closed (a real server never does): a call that
// met that is made again.
template <class Call>
auto Retried(Call call) {
  for (int attempt = 0;; ++attempt) {
    auto r = call();
    if (r || attempt == 20 ||
        r.error().message().find("closed the connection unexpectedly") == std::string::npos) {
      return r;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// The session's operations run to their end; only named values cross into
// the coroutines (g++ 12 miscompiles braced lists inside them).
Result<std::vector<Document>> ByVector(std::shared_ptr<const models::Datasource> d,
                                       std::vector<float> v, int n,
                                       SessionOptions o = FakeEmbedders(), uint64_t id = 0) {
  const uint64_t target = id != 0 ? id : d->id;
  return Retried([&] {
    return RunAsync([&]() -> boost::asio::awaitable<Result<std::vector<Document>>> {
      DataSession s = SessionOf(d, o);
      co_return co_await s.SearchByVector(target, v, n);
    });
  });
}
Result<std::vector<Document>> ByText(std::shared_ptr<const models::Datasource> d, std::string q,
                                     int n, SessionOptions o = FakeEmbedders()) {
  return RunAsync([&]() -> boost::asio::awaitable<Result<std::vector<Document>>> {
    DataSession s = SessionOf(d, o);
    co_return co_await s.Search(q, n);
  });
}
Result<MetadataPage> ByMetadata(std::shared_ptr<const models::Datasource> d, internal::Filter f,
                                std::string mode, int limit, int offset,
                                SessionOptions o = FakeEmbedders()) {
  return Retried([&] {
    return RunAsync([&]() -> boost::asio::awaitable<Result<MetadataPage>> {
      DataSession s = SessionOf(d, o);
      co_return co_await s.QueryByMetadataOnly(d->id, f, mode, limit, offset);
    });
  });
}
Status StatusOf(const auto& r) { return r ? Status() : Status(Fail(r.error())); }

std::string UniqueName(const char* base) {
  static int n = 0;
  return std::string(base) + "_" + std::to_string(::getpid()) + "_" + std::to_string(++n);
}

TEST(DataSessionChecks, TableNamesAndFilterKeys) {
  struct Case {
    std::string name;
    std::string want;  // empty: passes
  };
  const std::string ids = "identifiers must match ^[a-zA-Z_][a-zA-Z0-9_]{0,62}$";
  const Case tables[] = {
      {"docs", ""},
      {"public.docs", ""},
      {"_a" + std::string(61, 'b'), ""},
      {"", "table name cannot be empty"},
      {"a.b.c", "invalid table name \"a.b.c\": expected [schema.]table"},
      {"1docs", "invalid table name \"1docs\": " + ids},
      {"my-docs", "invalid table name \"my-docs\": " + ids},
      {"public.", "invalid table name \"public.\": " + ids},
      {"docs; DROP TABLE x", "invalid table name \"docs; DROP TABLE x\": " + ids},
      {"a" + std::string(63, 'b'), "invalid table name \"a" + std::string(63, 'b') + "\": " + ids},
  };
  for (const Case& c : tables) {
    SCOPED_TRACE(c.name);
    Status s = ValidatePGTableName(c.name);
    EXPECT_EQ(s ? "" : s.error().message(), c.want);
  }
  const std::string keys = ": keys must match ^[a-zA-Z0-9_.-]{1,128}$";
  const Case filter_keys[] = {
      {"file_path", ""},
      {"a.b-c_9", ""},
      {std::string(128, 'k'), ""},
      {"", "invalid metadata filter key \"\"" + keys},
      {"a b", "invalid metadata filter key \"a b\"" + keys},
      {"it's", "invalid metadata filter key \"it's\"" + keys},
      {std::string(129, 'k'), "invalid metadata filter key \"" + std::string(129, 'k') + "\"" + keys},
  };
  for (const Case& c : filter_keys) {
    SCOPED_TRACE(c.name);
    Status s = ValidateMetadataFilterKey(c.name);
    EXPECT_EQ(s ? "" : s.error().message(), c.want);
  }
}

TEST(DataSessionChecks, FilterBuilders) {
  const internal::Filter one{{"source", "a"}};
  const internal::Filter two{{"source", "a"}, {"topic", "b\"c"}};
  EXPECT_EQ(*internal::BuildChromaWhereFilter(one, "AND"), R"({"$and":[{"source":{"$eq":"a"}}]})");
  EXPECT_EQ(*internal::BuildChromaWhereFilter(two, "OR"),
            R"({"$or":[{"source":{"$eq":"a"}},{"topic":{"$eq":"b\"c"}}]})");
  EXPECT_EQ(*internal::BuildPineconeMetadataFilter(two, "AND"),
            R"({"source":{"$eq":"a"},"topic":{"$eq":"b\"c"}})");
  EXPECT_EQ(*internal::BuildPineconeMetadataFilter(two, "OR"),
            R"({"$or":[{"source":{"$eq":"a"}},{"topic":{"$eq":"b\"c"}}]})");

  auto pg = internal::BuildPGVectorWhereClause(two, "OR");
  ASSERT_TRUE(pg);
  EXPECT_EQ(pg->first, "metadata->>'source' = $1 OR metadata->>'topic' = $2");
  EXPECT_EQ(pg->second, (std::vector<std::string>{"a", "b\"c"}));
  auto bad = internal::BuildPGVectorWhereClause({{"x' OR '1'='1", "v"}}, "AND");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "invalid metadata filter key \"x' OR '1'='1\": keys must match ^[a-zA-Z0-9_.-]{1,128}$");

  auto w1 = internal::BuildWeaviateWhereFilter(one, "AND");
  ASSERT_TRUE(w1);
  EXPECT_EQ(w1->Operator, "Equal");
  EXPECT_EQ(w1->Path, std::vector<std::string>{"source"});
  auto w3 = internal::BuildWeaviateWhereFilter({{"a", "1"}, {"b", "2"}, {"c", "3"}}, "AND");
  ASSERT_TRUE(w3);
  EXPECT_EQ(w3->Operator, "And");
  EXPECT_EQ(w3->Operands.size(), 3u);
  EXPECT_EQ(internal::BuildWeaviateWhereFilter({{"a", "1"}, {"b", "2"}}, "OR")->Operator, "Or");
  for (const char* mode : {"AND", "OR"}) {
    EXPECT_EQ(internal::BuildChromaWhereFilter({}, mode).error().message(), "filter cannot be empty");
    EXPECT_EQ(internal::BuildWeaviateWhereFilter({}, mode).error().message(), "filter cannot be empty");
  }

  struct Count {
    const char* name;
    const char* answer;
    int64_t want;
  };
  const Count counts[] = {
      {"number", R"({"data":{"Aggregate":{"Doc":[{"meta":{"count":7}}]}}})", 7},
      {"fraction dropped", R"({"data":{"Aggregate":{"Doc":[{"meta":{"count":7.9}}]}}})", 7},
      {"text", R"({"data":{"Aggregate":{"Doc":[{"meta":{"count":"7"}}]}}})", 0},
      {"other class", R"({"data":{"Aggregate":{"Other":[{"meta":{"count":7}}]}}})", 0},
      {"empty list", R"({"data":{"Aggregate":{"Doc":[]}}})", 0},
      {"errors only", R"({"errors":[{"message":"no"}]})", 0},
  };
  for (const Count& c : counts) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(internal::ExtractWeaviateCount(json::parse(c.answer), "Doc"), c.want);
  }
}

TEST(DataSessionChecks, Base64Content) {
  struct Case {
    const char* name;
    const char* content;
    const char* metadata;
    const char* want;
  };
  const Case cases[] = {
      {"decoded", "aGVsbG8=", R"({"encoding":"base64"})", "hello"},
      {"not base64 stays", "not base64!", R"({"encoding":"base64"})", "not base64!"},
      {"other letter case", "aGVsbG8=", R"({"encoding":"BASE64"})", "aGVsbG8="},
      {"not a string", "aGVsbG8=", R"({"encoding":64})", "aGVsbG8="},
      {"no mark", "aGVsbG8=", R"({})", "aGVsbG8="},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Document d;
    d.PageContent = c.content;
    d.Metadata = json::parse(c.metadata).as_object();
    DecodeBase64Content(d);
    EXPECT_EQ(d.PageContent, c.want);
  }
}

TEST(DataSession, RefusesWhatItCannotServe) {
  auto qdrant = Source(1, "qdrant", "http://127.0.0.1:9", "coll");
  auto redis = Source(2, "redis", "", "idx");
  auto upper = Source(3, "Chroma", "http://127.0.0.1:9", "c");
  auto weaviate_bad = Source(4, "weaviate", "http://127.0.0.1:9", "NoColon");
  auto weaviate_two = Source(5, "weaviate", "http://127.0.0.1:9", "A:b:c");
  struct Case {
    const char* name;
    std::function<Status()> call;
    std::string want;
  };
  auto vector_search = [](std::shared_ptr<const models::Datasource> d, uint64_t id) {
    return [d, id] { return StatusOf(ByVector(d, {1, 0}, 3, FakeEmbedders(), id)); };
  };
  auto metadata = [](std::shared_ptr<const models::Datasource> d, internal::Filter f) {
    return [d, f] { return StatusOf(ByMetadata(d, f, "AND", 5, 0)); };
  };
  const Case cases[] = {
      {"unknown id, decimal", vector_search(qdrant, 42), "datasource with id 42 not found"},
      {"qdrant vector search", vector_search(qdrant, 1), "qdrant vector search requires SDK installation"},
      {"store type in other case", vector_search(upper, 3), "unsupported store type"},
      {"weaviate name without colon", vector_search(weaviate_bad, 4),
       "namespace must be in the form of indexName:namespace"},
      {"weaviate name with two colons", vector_search(weaviate_two, 5),
       "namespace must be in the form of indexName:namespace"},
      {"metadata on redis", metadata(redis, {{"a", "b"}}),
       "query by metadata not supported for redis vector store"},
      {"metadata on qdrant", metadata(qdrant, {{"a", "b"}}),
       "query by metadata not supported for qdrant vector store"},
      {"empty filter", metadata(qdrant, {}), "metadata filter cannot be empty"},
      {"weaviate metadata name format", metadata(weaviate_bad, {{"a", "b"}}),
       "invalid weaviate namespace format, expected ClassName:Namespace"},
      {"embedding on no datasources",
       [] {
         std::vector<std::string> texts{"a"};
         return StatusOf(RunAsync([&]() -> boost::asio::awaitable<Result<std::vector<std::vector<float>>>> {
           DataSession s(Sources(), FakeEmbedders());
           co_return co_await s.CreateEmbedding(1, texts);
         }));
       },
       "no datasources found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = c.call();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.want);
  }
  // An empty session searches nothing and fails nothing.
  auto none = RunAsync([]() -> boost::asio::awaitable<Result<std::vector<Document>>> {
    DataSession s(Sources(), FakeEmbedders());
    co_return co_await s.Search("q", 3);
  });
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(DataSession, RedisVectorSearchChecksTheIndexFirst) {
  FakeRedis redis;
  auto d = Source(7, "redis", redis.url(), "docs");
  auto search = [&] {
    return ByVector(d, {1, 0}, 3, FakeEmbedders(), 7);
  };
  auto missing = search();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "redis index name does not exist");
  redis.AddIndex("docs");
  auto fixed = search();
  ASSERT_FALSE(fixed);
  EXPECT_EQ(fixed.error().message(), "redis vector search requires RediSearch module configuration");
  EXPECT_TRUE(redis.WaitForNoConnections(std::chrono::seconds(5)));
}

TEST(DataSession, ErrorTextsHoldNoSecrets) {
  struct Case {
    const char* name;
    std::shared_ptr<const models::Datasource> d;
    std::vector<std::string> secrets;
  };
  const Case cases[] = {
      {"chroma URL with a password", Source(1, "chroma", "ftp://user:hunter2pw@127.0.0.1:1/x", "c"),
       {"hunter2pw", "ftp://user:hunter2pw@127.0.0.1:1/x"}},
      {"postgres key/value password", Source(2, "pgvector", "host=127.0.0.1 port=1 password=s3cretpw", "t"),
       {"s3cretpw", "host=127.0.0.1 port=1 password=s3cretpw"}},
      {"pinecone key", Source(3, "pinecone", "http://127.0.0.1:1", "ns", "pk-secret-key"),
       {"pk-secret-key", "127.0.0.1:1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int op = 0; op < 2; ++op) {
      Status s = op == 0 ? StatusOf(ByVector(c.d, {1, 0}, 2))
                         : StatusOf(ByMetadata(c.d, {{"k", "v"}}, "AND", 2, 0));
      ASSERT_FALSE(s) << "op " << op;
      for (const std::string& secret : c.secrets) {
        EXPECT_EQ(s.error().message().find(secret), std::string::npos)
            << "op " << op << ": " << s.error().message();
      }
    }
  }
}

// ---- Pinecone, against a fake index ----------------------------------------

class PineconeSession : public ::testing::Test {
 protected:
  FakeServer fake;
  std::shared_ptr<const models::Datasource> d =
      Source(11, "pinecone", "http://127.0.0.1:" + std::to_string(fake.port()), "team-a", "pk-1");
};

TEST_F(PineconeSession, VectorSearchStaysInTheNamespaceAndReadsContent) {
  fake.Route("POST", "/query", FakeAnswer::Fixed(200, R"({"matches":[
      {"id":"a","score":0.9,"metadata":{"content":"aGVsbG8=","encoding":"base64","n":3}},
      {"id":"b","score":0.5,"metadata":{"content":7,"tag":"x"}},
      {"id":"c","score":0.1}]})"));
  auto docs = ByVector(d, {0.5f, 0.25f}, 3, FakeEmbedders(), 11);
  ASSERT_TRUE(docs) << docs.error().message();
  ASSERT_EQ(docs->size(), 3u);
  EXPECT_EQ((*docs)[0].PageContent, "hello");
  EXPECT_FLOAT_EQ((*docs)[0].Score, 0.9f);
  EXPECT_EQ(platform::json::Write((*docs)[0].Metadata), R"({"encoding":"base64","n":3})");
  EXPECT_EQ((*docs)[1].PageContent, "");
  EXPECT_EQ(platform::json::Write((*docs)[1].Metadata), R"({"tag":"x"})");
  EXPECT_TRUE((*docs)[2].Metadata.empty());

  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].headers.Get("Api-Key"), "pk-1");
  json::value body = json::parse(requests[0].body);
  EXPECT_EQ(body.at("namespace"), "team-a");
  EXPECT_EQ(body.at("topK"), 3);
  EXPECT_EQ(body.at("includeMetadata"), true);
}

TEST_F(PineconeSession, MetadataQueryFiltersWhatItListsAndCountsTheNamespace) {
  fake.Route("POST", "/describe_index_stats", FakeAnswer::Fixed(200, R"({"namespaces":{
      "team-a":{"vectorCount":3},"team-b":{"vectorCount":40}},"totalVectorCount":43})"));
  // Two pages of IDs; the matches are spread over both.
  fake.Route("GET", "/vectors/list", [](const FakeRequest& r) {
    if (r.query.find("paginationToken=p2") != std::string::npos) {
      return FakeAnswer::Fixed(200, R"({"vectors":[{"id":"v3"},{"id":"v4"}]})");
    }
    return FakeAnswer::Fixed(200, R"({"vectors":[{"id":"v1"},{"id":"v2"}],"pagination":{"next":"p2"}})");
  });
  fake.Route("GET", "/vectors/fetch", [](const FakeRequest&) {
    return FakeAnswer::Fixed(200, R"({"vectors":{
        "v1":{"id":"v1","metadata":{"content":"one","topic":"cats"}},
        "v2":{"id":"v2","metadata":{"content":"two","topic":"dogs"}},
        "v3":{"id":"v3","metadata":{"content":"three","topic":"cats"}},
        "v4":{"id":"v4","metadata":{"content":"four","topic":"cats"}}}})");
  });
  auto page = ByMetadata(d, {{"topic", "cats"}}, "AND", 2, 5);
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->total_count, 3);
  ASSERT_EQ(page->documents.size(), 2u);
  EXPECT_EQ(page->documents[0].PageContent, "one");
  EXPECT_EQ(page->documents[1].PageContent, "three");
  EXPECT_EQ(platform::json::Write(page->documents[1].Metadata), R"({"topic":"cats"})");

  bool saw_stats = false;
  for (const FakeRequest& r : fake.requests()) {
    if (r.path == "/describe_index_stats") {
      saw_stats = true;
      EXPECT_EQ(r.body, R"({"filter":{"topic":{"$eq":"cats"}}})");
    }
    if (r.path == "/vectors/list") {
      EXPECT_NE(r.query.find("namespace=team-a"), std::string::npos);
    }
  }
  EXPECT_TRUE(saw_stats);
}

TEST_F(PineconeSession, MetadataQueryStopsAtItsPageBound) {
  fake.Route("POST", "/describe_index_stats", FakeAnswer::Fixed(200, R"({"namespaces":{}})"));
  fake.Route("GET", "/vectors/list", FakeAnswer::Fixed(200, R"({"vectors":[{"id":"v1"}],"pagination":{"next":"again"}})"));
  fake.Route("GET", "/vectors/fetch",
             FakeAnswer::Fixed(200, R"({"vectors":{"v1":{"id":"v1","metadata":{"topic":"dogs"}}}})"));
  SessionOptions o = FakeEmbedders();
  o.pinecone_max_list_pages = 3;
  auto page = ByMetadata(d, {{"topic", "cats"}}, "OR", 5, 0, o);
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_TRUE(page->documents.empty());
  EXPECT_EQ(page->total_count, 0);
  size_t lists = 0;
  for (const FakeRequest& r : fake.requests()) lists += r.path == "/vectors/list";
  EXPECT_EQ(lists, 3u);
}

TEST_F(PineconeSession, ServerErrorsReachTheCaller) {
  fake.Route("POST", "/query", FakeAnswer::Fixed(500, R"({"message":"down"})"));
  auto docs = ByVector(d, {1}, 1, FakeEmbedders(), 11);
  ASSERT_FALSE(docs);
  EXPECT_EQ(docs.error().message(), R"(failed to query pinecone: pinecone: status 500: {"message":"down"})");
}

// ---- Weaviate, against a fake server ----------------------------------------

class WeaviateSession : public ::testing::Test {
 protected:
  FakeServer fake;
  std::shared_ptr<const models::Datasource> d =
      Source(21, "weaviate", "http://127.0.0.1:" + std::to_string(fake.port()), "Doc:team-a", "wk");
  std::string Query(size_t i) const {
    return std::string(json::parse(fake.requests().at(i).body).at("query").as_string());
  }
};

TEST_F(WeaviateSession, VectorSearchScoresBySimilarityInsideTheNamespace) {
  fake.Route("POST", "/v1/graphql", FakeAnswer::Fixed(200, R"({"data":{"Get":{"Doc":[
      {"content":"near","_additional":{"certainty":0.93,"distance":0.14}},
      {"content":"far","_additional":{"distance":0.6}},
      "not an object",
      {"_additional":{}}]}}})"));
  auto docs = ByVector(d, {1, 0}, 4, FakeEmbedders(), 21);
  ASSERT_TRUE(docs) << docs.error().message();
  ASSERT_EQ(docs->size(), 3u);
  EXPECT_EQ((*docs)[0].PageContent, "near");
  EXPECT_FLOAT_EQ((*docs)[0].Score, 0.93f);
  EXPECT_FLOAT_EQ((*docs)[1].Score, 0.4f);
  EXPECT_EQ(platform::json::Write((*docs)[0].Metadata), R"({"content":"near"})");
  EXPECT_EQ((*docs)[2].PageContent, "");
  const std::string q = Query(0);
  EXPECT_NE(q.find(R"(where:{operator:Equal,path:["nameSpace"],valueString:"team-a"})"), std::string::npos) << q;
  EXPECT_NE(q.find("limit:4"), std::string::npos) << q;
  EXPECT_EQ(fake.requests()[0].headers.Get("Authorization"), "Bearer wk");
}

TEST_F(WeaviateSession, AnswerWithoutTheClassIsEmpty) {
  fake.Route("POST", "/v1/graphql", FakeAnswer::Fixed(200, R"({"data":{"Get":{}},"errors":[{"message":"x"}]})"));
  auto docs = ByVector(d, {1, 0}, 4, FakeEmbedders(), 21);
  ASSERT_TRUE(docs) << docs.error().message();
  EXPECT_TRUE(docs->empty());
}

TEST_F(WeaviateSession, MetadataQueryCountsAndPagesInsideTheNamespace) {
  fake.Route("POST", "/v1/graphql", [](const FakeRequest& r) {
    if (r.body.find("Aggregate") != std::string::npos) {
      return FakeAnswer::Fixed(200, R"({"data":{"Aggregate":{"Doc":[{"meta":{"count":12}}]}}})");
    }
    return FakeAnswer::Fixed(200, R"({"data":{"Get":{"Doc":[
        {"content":"a","topic":"cats","_additional":{"id":"u1"}}]}}})");
  });
  auto page = ByMetadata(d, {{"topic", "cats"}, {"lang", "en"}}, "OR", 5, 10);
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->total_count, 12);
  ASSERT_EQ(page->documents.size(), 1u);
  EXPECT_EQ(page->documents[0].PageContent, "a");
  EXPECT_EQ(platform::json::Write(page->documents[0].Metadata), R"({"topic":"cats"})");
  ASSERT_EQ(fake.requests().size(), 2u);
  const std::string ns = R"({operator:Equal,path:["nameSpace"],valueString:"team-a"})";
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_NE(Query(i).find("where:{operator:And,operands:[" + ns + ",{operator:Or,operands:["),
              std::string::npos)
        << Query(i);
  }
  EXPECT_NE(Query(1).find("limit:5,offset:10){content _additional{id} lang topic}"), std::string::npos)
      << Query(1);
}

TEST_F(WeaviateSession, KeysThatAreNoNamesSendNothing) {
  auto page = ByMetadata(d, {{"x}){__schema", "v"}}, "AND", 5, 0);
  ASSERT_FALSE(page);
  EXPECT_TRUE(page.error().message().starts_with("failed to build where filter: invalid filter: invalid name"))
      << page.error().message();
  EXPECT_EQ(fake.request_count(), 0u);
}

// ---- Chroma, the real server -------------------------------------------------

NodeServer* Chroma() {
  static std::string why;
  static std::unique_ptr<NodeServer> server = NodeServer::StartChroma(&why);
  if (!server) ADD_FAILURE() << "no Chroma server: " << why;
  return server.get();
}

class ChromaSession : public ::testing::Test {
 protected:
  void SetUp() override {
    server = Chroma();
    if (server == nullptr) GTEST_SKIP();
  }
  // Documents stored as the gateway's ingestion stores them: through the
  // store, in the collection named after the datasource.
  void Seed(const std::string& name) {
    auto embedder = std::make_shared<FakeEmbedder>();
    embedder->vectors = vectors;
    std::vector<vs::chroma::StoreOption> options{vs::chroma::WithChromaURL(server->url()),
                                                 vs::chroma::WithEmbedder(embedder),
                                                 vs::chroma::WithNameSpace(name)};
    auto stored = RunAsync([&]() -> boost::asio::awaitable<Status> {
      auto store = co_await vs::chroma::New(options);
      if (!store) co_return Fail(store.error());
      std::vector<Document> docs(3);
      docs[0].PageContent = "north";
      docs[0].Metadata = json::parse(R"({"source":"a.md","chunk_index":3,"topic":"dir"})").as_object();
      docs[1].PageContent = "east";
      docs[1].Metadata = json::parse(R"({"source":"b.md","chunk_index":"4","topic":"dir"})").as_object();
      docs[2].PageContent = "c291dGg=";
      docs[2].Metadata = json::parse(R"({"source":"c.md","encoding":"base64","topic":"other"})").as_object();
      const vs::Context background;
      auto ids = co_await (*store)->AddDocuments(background, docs);
      if (!ids) co_return Fail(ids.error());
      co_return Status();
    });
    ASSERT_TRUE(stored) << stored.error().message();
  }
  std::map<std::string, std::vector<float>> vectors{
      {"north", {0, 1, 0}}, {"east", {1, 0, 0}}, {"c291dGg=", {0, -1, 0}}};
  NodeServer* server = nullptr;
};

TEST_F(ChromaSession, SearchesFindNothingInAMissingCollectionAndCreateNone) {
  const std::string name = UniqueName("missing");
  auto d = Source(31, "chroma", server->url(), name);
  auto by_vector = ByVector(d, {0, 1, 0}, 3, FakeEmbedders(), 31);
  ASSERT_TRUE(by_vector) << by_vector.error().message();
  EXPECT_TRUE(by_vector->empty());
  auto by_text = ByText(d, "north", 3, FakeEmbedders(vectors));
  ASSERT_TRUE(by_text) << by_text.error().message();
  EXPECT_TRUE(by_text->empty());
  auto client = vs::chroma::Client::New(server->url());
  ASSERT_TRUE(client);
  auto got = RunAsync([&] { return client->GetCollection({}, name, nullptr); });
  ASSERT_FALSE(got);
  EXPECT_TRUE(IsNotFound(got.error())) << got.error().message();
}

TEST_F(ChromaSession, VectorAndTextSearchScoreBySimilarity) {
  const std::string name = UniqueName("docs");
  Seed(name);
  auto d = Source(32, "chroma", server->url(), name);
  auto docs = ByVector(d, {0, 1, 0}, 3, FakeEmbedders(), 32);
  ASSERT_TRUE(docs) << docs.error().message();
  ASSERT_EQ(docs->size(), 3u);
  EXPECT_EQ((*docs)[0].PageContent, "north");
  EXPECT_FLOAT_EQ((*docs)[0].Score, 1.0f);  // distance 0
  EXPECT_FLOAT_EQ((*docs)[1].Score, -1.0f);  // squared l2 distance 2
  // Only the fixed keys that are strings: chunk_index 3 (a number) and
  // topic stay behind.
  EXPECT_EQ(platform::json::Write((*docs)[0].Metadata), R"({"source":"a.md"})");
  EXPECT_EQ(platform::json::Write((*docs)[1].Metadata), R"({"chunk_index":"4","source":"b.md"})");
  EXPECT_EQ((*docs)[2].PageContent, "south");

  auto text = ByText(d, "east", 1, FakeEmbedders(vectors));
  ASSERT_TRUE(text) << text.error().message();
  ASSERT_EQ(text->size(), 1u);
  EXPECT_EQ((*text)[0].PageContent, "east");
  EXPECT_FLOAT_EQ((*text)[0].Score, 1.0f);
}

TEST_F(ChromaSession, MetadataQueryPagesAndCounts) {
  const std::string name = UniqueName("meta");
  Seed(name);
  auto d = Source(33, "chroma", server->url(), name);
  auto page = ByMetadata(d, {{"topic", "dir"}}, "AND", 1, 1);
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->total_count, 2);
  ASSERT_EQ(page->documents.size(), 1u);
  const json::object& m = page->documents[0].Metadata;
  ASSERT_TRUE(m.contains("_chroma_metadata"));
  EXPECT_EQ(m.at("_chroma_metadata").at("topic"), "dir");

  auto both = ByMetadata(d, {{"topic", "other"}, {"source", "a.md"}}, "OR", 0, -5);
  ASSERT_TRUE(both) << both.error().message();
  EXPECT_EQ(both->total_count, 2);
  std::set<std::string> texts;
  for (const auto& doc : both->documents) texts.insert(doc.PageContent);
  EXPECT_EQ(texts, (std::set<std::string>{"north", "south"}));
}

// ---- pgvector: PGlite for the SQL, PostgreSQL 15 for the deadline -----------

NodeServer* Pglite() {
  static std::string why;
  static std::unique_ptr<NodeServer> server = NodeServer::StartPglite(&why);
  if (!server) ADD_FAILURE() << "no PGlite server: " << why;
  return server.get();
}

// A connection of the test's own, made again while PGlite turns it away.
PGconn* Connect(const std::string& dsn) {
  for (int attempt = 0;; ++attempt) {
    PGconn* conn = PQconnectdb(dsn.c_str());
    if (PQstatus(conn) == CONNECTION_OK || attempt == 20) return conn;
    PQfinish(conn);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// Runs statements on a connection of its own; false with the error noted.
bool Exec(PGconn* conn, const std::string& sql) {
  PGresult* res = PQexec(conn, sql.c_str());
  const ExecStatusType st = PQresultStatus(res);
  const bool ok = st == PGRES_COMMAND_OK || st == PGRES_TUPLES_OK;
  if (!ok) ADD_FAILURE() << sql << ": " << PQerrorMessage(conn);
  PQclear(res);
  return ok;
}

TEST(PGVectorSession, VectorAndMetadataQueriesOnTheRealExtension) {
  NodeServer* server = Pglite();
  if (server == nullptr) GTEST_SKIP();
  const std::string table = UniqueName("docs");
  {
    PGconn* conn = Connect(server->dsn());
    ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
    Exec(conn, "CREATE EXTENSION IF NOT EXISTS vector");
    Exec(conn, "CREATE TABLE " + table + " (id serial, content text, metadata jsonb, embedding vector(3))");
    Exec(conn, "INSERT INTO " + table + " (content, metadata, embedding) VALUES "
               "('north', '{\"topic\":\"dir\",\"n\":1}', '[0,1,0]'), "
               "('east', '{\"topic\":\"dir\"}', '[1,0,0]'), "
               "('aGk=', '{\"topic\":\"b64\",\"encoding\":\"base64\"}', '[0,-1,0]'), "
               "('bare', NULL, '[0.7,0.7,0]')");
    PQfinish(conn);
  }
  auto d = Source(41, "pgvector", server->dsn(), table);
  auto docs = ByVector(d, {0, 1, 0}, 3, FakeEmbedders(), 41);
  ASSERT_TRUE(docs) << docs.error().message();
  ASSERT_EQ(docs->size(), 3u);
  EXPECT_EQ((*docs)[0].PageContent, "north");
  EXPECT_FLOAT_EQ((*docs)[0].Score, 1.0f);
  EXPECT_EQ(platform::json::Write((*docs)[0].Metadata), R"({"n":1,"topic":"dir"})");
  EXPECT_EQ((*docs)[1].PageContent, "bare");
  EXPECT_TRUE((*docs)[1].Metadata.empty());
  EXPECT_NEAR((*docs)[1].Score, 0.7071, 1e-3);
  EXPECT_EQ((*docs)[2].PageContent, "east");

  auto page = ByMetadata(d, {{"topic", "dir"}, {"encoding", "base64"}}, "OR", 2, 1);
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_EQ(page->total_count, 3);
  EXPECT_EQ(page->documents.size(), 2u);
  auto all = ByMetadata(d, {{"topic", "b64"}}, "AND", 5, 0);
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->documents.size(), 1u);
  EXPECT_EQ(all->documents[0].PageContent, "hi");
  EXPECT_EQ(all->total_count, 1);

  auto bad = Source(42, "pgvector", server->dsn(), "docs;drop");
  auto refused = ByMetadata(bad, {{"topic", "dir"}}, "AND", 5, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "invalid table name \"docs;drop\": identifiers must match ^[a-zA-Z_][a-zA-Z0-9_]{0,62}$");
}

TEST(PGVectorSession, SchemaTransactionRunsOncePerLoadedRecord) {
  NodeServer* server = Pglite();
  if (server == nullptr) GTEST_SKIP();
  const std::string table = UniqueName("once");
  auto admin = [&](const std::string& sql) {
    PGconn* conn = Connect(server->dsn());
    ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
    Exec(conn, sql);
    PQfinish(conn);
  };
  admin("CREATE EXTENSION IF NOT EXISTS vector");
  admin("CREATE TABLE " + table + " (id serial, content text, metadata jsonb, embedding vector(2))");
  auto search = [&](std::shared_ptr<const models::Datasource> d) {
    return ByVector(d, {1, 0}, 1);
  };
  auto exists = [&] {
    PGconn* conn = Connect(server->dsn());
    PGresult* res = PQexec(conn, "SELECT to_regclass('vozizuzev_pg_embedding') IS NOT NULL");
    const bool yes = PQntuples(res) == 1 && std::string(PQgetvalue(res, 0, 0)) == "t";
    PQclear(res);
    PQfinish(conn);
    return yes;
  };
  auto first = Source(43, "pgvector", server->dsn(), table);
  ASSERT_TRUE(search(first));
  ASSERT_TRUE(exists());
  // The schema is not made again for the same record...
  admin("DROP TABLE vozizuzev_pg_embedding");
  ASSERT_TRUE(search(first));
  EXPECT_FALSE(exists());
  // ...but for a record of a later load it is.
  auto reloaded = Source(43, "pgvector", server->dsn(), table);
  ASSERT_TRUE(search(reloaded));
  EXPECT_TRUE(exists());
}

TEST(PGVectorSession, StatementsEndAtTheDeadlineOnTheServer) {
  const char* dsn = std::getenv("PONTREL_TEST_PG_DSN");
  if (dsn == nullptr || *dsn == '\0') GTEST_SKIP() << "PONTREL_TEST_PG_DSN is not set";
  const std::string table = UniqueName("locked");
  PGconn* holder = PQconnectdb(dsn);
  ASSERT_EQ(PQstatus(holder), CONNECTION_OK) << PQerrorMessage(holder);
  Exec(holder, "CREATE TABLE " + table + " (id serial, content text, metadata jsonb)");
  Exec(holder, "BEGIN");
  Exec(holder, "LOCK TABLE " + table + " IN ACCESS EXCLUSIVE MODE");

  auto d = Source(51, "pgvector", dsn, table);
  SessionOptions o = FakeEmbedders();
  o.timeout = std::chrono::milliseconds(400);
  const auto start = std::chrono::steady_clock::now();
  auto page = ByMetadata(d, {{"topic", "x"}}, "AND", 5, 0, o);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(page);
  EXPECT_TRUE(page.error().message().starts_with("failed to count documents: ")) << page.error().message();
  EXPECT_LT(took, std::chrono::seconds(5));
  // Nothing of ours is left waiting on the lock.
  PGconn* watcher = PQconnectdb(dsn);
  int waiting = -1;
  for (int i = 0; i < 50 && waiting != 0; ++i) {
    PGresult* res = PQexec(watcher, ("SELECT count(*) FROM pg_stat_activity WHERE state = 'active' "
                                     "AND pid <> pg_backend_pid() AND query LIKE '%FROM " + table + " WHERE%'").c_str());
    waiting = std::atoi(PQgetvalue(res, 0, 0));
    PQclear(res);
    if (waiting != 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(waiting, 0);
  PQfinish(watcher);
  Exec(holder, "ROLLBACK");
  Exec(holder, "DROP TABLE " + table);
  PQfinish(holder);
}

}  // namespace
}  // namespace pontrel::data_session
