#include "quillet/vectorstores/redisvector/redisvector.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "quillet/vectorstores/store_util.h"
#include "tests/fakes/datasources/fake_embedder.h"
#include "tests/fakes/datasources/fake_redis.h"
#include "tests/fakes/run_async.h"

namespace pontrel::quillet::vectorstores::redisvector {
namespace {

namespace json = boost::json;
using tests::fakes::FakeEmbedder;
using tests::fakes::FakeRedis;
using tests::fakes::RunAsync;
using tests::fakes::SearchReply;

TEST(RedisSchema, FieldArguments) {
  struct Case {
    const char* name;
    Args got;
    Args want;
  } cases[] = {
      {"tag without separator", TagField{.Name = "t"}.AsCommand(), {"t", "TAG", "SEPARATOR", ","}},
      {"tag with everything", TagField{.Name = "t", .As = "a", .Separator = ";", .NoIndex = true, .Sortable = true, .CaseSensitive = true}.AsCommand(),
       {"t", "AS", "a", "TAG", "SEPARATOR", ";", "CASESENSITIVE", "NOINDEX", "SORTABLE"}},
      {"text weight 1", TextField{.Name = "x", .Weight = 1}.AsCommand(), {"x", "TEXT"}},
      {"text weight 0", TextField{.Name = "x"}.AsCommand(), {"x", "TEXT"}},
      {"text weight and known matcher", TextField{.Name = "x", .Weight = 0.5f, .NoStem = true, .WithSuffixtrie = true, .PhoneticMatcher = "dm:fr"}.AsCommand(),
       {"x", "TEXT", "WEIGHT", "0.5", "PHONETIC", "dm:fr", "WITHSUFFIXTRIE", "NOSTEM"}},
      {"unknown matcher", TextField{.Name = "x", .PhoneticMatcher = "dm:de"}.AsCommand(), {"x", "TEXT"}},
      {"numeric", NumericField{.Name = "n", .Sortable = true}.AsCommand(), {"n", "NUMERIC", "SORTABLE"}},
      {"vector defaults", VectorField{.Name = "v"}.AsCommand(),
       {"v", "VECTOR", "FLAT", "6", "TYPE", "FLOAT32", "DIM", "128", "DISTANCE_METRIC", "COSINE"}},
      {"lower-case values", VectorField{.Name = "v", .Algorithm = "hnsw", .Dims = 4, .Datatype = "float64", .DistanceMetric = "l2", .M = 16}.AsCommand(),
       {"v", "VECTOR", "FLAT", "6", "TYPE", "FLOAT32", "DIM", "4", "DISTANCE_METRIC", "COSINE"}},
      {"hnsw with only M", VectorField{.Name = "v", .Algorithm = "HNSW", .Dims = 4, .Datatype = "FLOAT64", .DistanceMetric = "IP", .M = 16}.AsCommand(),
       {"v", "VECTOR", "HNSW", "8", "TYPE", "FLOAT64", "DIM", "4", "DISTANCE_METRIC", "IP", "M", "16"}},
      {"hnsw with all", VectorField{.Name = "v", .Algorithm = "HNSW", .Dims = 2, .DistanceMetric = "L2", .BlockSize = 9, .M = 4, .EfConstruction = 200, .EfRuntime = 10, .Epsilon = 0.01f}.AsCommand(),
       {"v", "VECTOR", "HNSW", "14", "TYPE", "FLOAT32", "DIM", "2", "DISTANCE_METRIC", "L2", "M", "4",
        "EF_CONSTRUCTION", "200", "EF_RUNTIME", "10", "EPSILON", "0.01"}},
      {"flat with block size", VectorField{.Name = "v", .Algorithm = "FLAT", .Dims = 2, .InitialCap = 5, .BlockSize = 9}.AsCommand(),
       {"v", "VECTOR", "FLAT", "8", "TYPE", "FLOAT32", "DIM", "2", "DISTANCE_METRIC", "COSINE", "BLOCK_SIZE", "9"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
  RedisIndex bad{.name = "i", .indexType = "hash"};
  auto refused = bad.AsCommand();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid index type");
}

TEST(RedisSchema, DerivedFromMetadata) {
  json::object meta;
  meta["content"] = "text";
  json::array vec;
  for (int i = 0; i < 1536; ++i) vec.push_back(0.5);
  meta["content_vector"] = vec;
  meta["year"] = 2024;
  meta["tags"] = json::array{"a", "b"};
  meta["flag"] = true;
  meta["gone"] = nullptr;
  auto schema = GenerateSchemaWithMetadata(meta);
  ASSERT_TRUE(schema) << schema.error().message();
  ASSERT_EQ(schema->Text.size(), 1u);
  EXPECT_EQ(schema->Text[0].Name, "content");
  ASSERT_EQ(schema->Numeric.size(), 1u);
  EXPECT_EQ(schema->Numeric[0].Name, "year");
  ASSERT_EQ(schema->Tag.size(), 1u);
  EXPECT_EQ(schema->Tag[0].Name, "tags");
  ASSERT_EQ(schema->Vector.size(), 1u);
  EXPECT_EQ(schema->Vector[0].Dims, 1536);
  EXPECT_EQ(schema->MetadataKeys(), (std::set<std::string>{"content", "tags", "year"}));

  json::object bad;
  bad["content_vector"] = "not a vector";
  auto refused = GenerateSchemaWithMetadata(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the vector type is not []float32 or []float64");
}

TEST(RedisSchema, ReadFromJSONOrYAML) {
  SchemaGenerator json_gen{.format = "JSON", .buf = R"({"TEXT":[{"Name":"title","weight":2}],
      "vector":[{"name":"content_vector","algorithm":"HNSW","dims":3,"M":8}]})"};
  auto from_json = json_gen.Generate();
  ASSERT_TRUE(from_json) << from_json.error().message();
  EXPECT_EQ(from_json->AsCommand(),
            (Args{"title", "TEXT", "WEIGHT", "2", "content_vector", "VECTOR", "HNSW", "8", "TYPE", "FLOAT32",
                  "DIM", "3", "DISTANCE_METRIC", "COSINE", "M", "8"}));
  SchemaGenerator yaml_gen{.format = "YAML", .buf = "tag:\n  - name: kind\n    separator: \"|\"\nnumeric:\n  - name: n\n    sortable: true\n"};
  auto from_yaml = yaml_gen.Generate();
  ASSERT_TRUE(from_yaml) << from_yaml.error().message();
  EXPECT_EQ(from_yaml->AsCommand(), (Args{"kind", "TAG", "SEPARATOR", "|", "n", "NUMERIC", "SORTABLE"}));
  EXPECT_EQ(SchemaGenerator{.format = "JSON"}.Generate().error().message(), "empty schema content");
  SchemaGenerator toml{.format = "TOML", .buf = "x"};
  EXPECT_EQ(toml.Generate().error().message(), "invalid schema format");
}

TEST(RedisSearchCommand, QueryForms) {
  const std::vector<float> v{1.0f, -2.0f};
  const std::string bytes = PackFloat32(v);
  struct Case {
    const char* name;
    SearchOptions options;
    Args want;
  } cases[] = {
      {"as the data sessions search", {.limit = 4},
       {"FT.SEARCH", "idx", "(*)=>[KNN 4 @content_vector $vector AS distance]", "SORTBY", "distance", "ASC",
        "DIALECT", "2", "LIMIT", "0", "4", "PARAMS", "2", "vector", bytes}},
      {"limit 0 asks for one", {.limit = 0},
       {"FT.SEARCH", "idx", "(*)=>[KNN 1 @content_vector $vector AS distance]", "SORTBY", "distance", "ASC",
        "DIALECT", "2", "LIMIT", "0", "1", "PARAMS", "2", "vector", bytes}},
      {"threshold 1 is a KNN query", {.scoreThreshold = 1.0f, .limit = 2, .preFilters = "@kind:{a}"},
       {"FT.SEARCH", "idx", "(@kind:{a})=>[KNN 2 @content_vector $vector AS distance]", "SORTBY", "distance",
        "ASC", "DIALECT", "2", "LIMIT", "0", "2", "PARAMS", "2", "vector", bytes}},
      {"threshold 0.5 is a range query", {.scoreThreshold = 0.5f, .limit = 2, .preFilters = "@kind:{a}", .returns = {"kind"}},
       {"FT.SEARCH", "idx",
        "(@kind:{a}) @content_vector:[VECTOR_RANGE $distance_threshold $vector]=>{$yield_distance_as: distance}",
        "RETURN", "2", "kind", "distance", "SORTBY", "distance", "ASC", "DIALECT", "2", "LIMIT", "0", "2",
        "PARAMS", "4", "vector", bytes, "distance_threshold", "0.5"}},
      {"threshold 0.7", {.scoreThreshold = 0.7f, .limit = 1},
       {"FT.SEARCH", "idx", "@content_vector:[VECTOR_RANGE $distance_threshold $vector]=>{$yield_distance_as: distance}",
        "SORTBY", "distance", "ASC", "DIALECT", "2", "LIMIT", "0", "1", "PARAMS", "4", "vector", bytes,
        "distance_threshold", "0.3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto search = NewIndexVectorSearch("idx", v, c.options);
    ASSERT_TRUE(search);
    EXPECT_EQ(search->AsCommand(), c.want);
  }
  EXPECT_EQ(NewIndexVectorSearch("", v, {}).error().message(), "invalid index");
  EXPECT_EQ(NewIndexVectorSearch("idx", {}, {}).error().message(), "invalid vector");
}

class RedisStore : public ::testing::Test {
 protected:
  RedisStore() : embedder(std::make_shared<FakeEmbedder>()) {
    embedder->vectors = {{"q", {1, 0}}, {"one", {0.5f, 0.5f}}, {"two", {0, 1}}};
  }
  std::unique_ptr<Store> Make(bool create, std::string url = "") {
    auto store = RunAsync([&] {
      return New({}, {WithEmbedder(embedder), WithConnectionURL(url.empty() ? redis.url() : url),
                      WithIndexName("idx", create)});
    });
    EXPECT_TRUE(store) << store.error().message();
    return store ? std::move(*store) : nullptr;
  }
  FakeRedis redis;
  std::shared_ptr<FakeEmbedder> embedder;
};

TEST_F(RedisStore, NewRefusesBadSettingsAndAMissingIndex) {
  struct Case {
    const char* name;
    std::vector<StoreOption> options;
    const char* want;
  } cases[] = {
      {"no embedder", {WithIndexName("", false)}, "invalid options: missing embedder"},
      {"no index name", {WithEmbedder(embedder)}, "invalid options: missing index name"},
      {"tls", {WithEmbedder(embedder), WithIndexName("idx", false), WithConnectionURL("rediss://127.0.0.1:1")},
       "rediss URLs are not supported: this Redis client library has no TLS"},
      {"missing index", {WithEmbedder(embedder), WithIndexName("idx", false), WithConnectionURL(redis.url())},
       "redis index name does not exist"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = RunAsync([&] { return New({}, c.options); });
    ASSERT_FALSE(store);
    EXPECT_EQ(store.error().message(), c.want);
  }
  EXPECT_TRUE(redis.WaitForNoConnections(std::chrono::seconds(5))) << "a failed New closes its connection";
}

TEST_F(RedisStore, UrlCredentialsAndDatabase) {
  FakeRedis locked("s3cret");
  locked.AddIndex("idx");
  auto store = Make(false, "redis://user:s3cret@127.0.0.1:" + std::to_string(locked.port()) + "/2");
  ASSERT_TRUE(store);
  auto cmds = locked.commands();
  ASSERT_GE(cmds.size(), 4u);
  EXPECT_EQ(cmds[0], (std::vector<std::string>{"AUTH", "user", "s3cret"}));
  EXPECT_EQ(cmds[1], (std::vector<std::string>{"SELECT", "2"}));
  EXPECT_EQ(cmds[2], (std::vector<std::string>{"PING"}));
  EXPECT_EQ(cmds[3], (std::vector<std::string>{"FT.INFO", "idx"}));
}

TEST_F(RedisStore, AddCreatesTheIndexAndWritesHashesInOneBatch) {
  auto store = Make(true);
  ASSERT_TRUE(store);
  std::vector<schema::Document> docs(2);
  docs[0].PageContent = "one";
  docs[1].PageContent = "two";
  docs[1].Metadata = json::parse(R"({"ids":"doc-2","keys":"ignored"})").as_object();
  auto keys = RunAsync([&] { return store->AddDocuments({}, docs); });
  ASSERT_TRUE(keys) << keys.error().message();
  ASSERT_EQ(keys->size(), 2u);
  EXPECT_EQ((*keys)[0].rfind("doc:idx:", 0), 0u);
  EXPECT_EQ((*keys)[0].size(), std::string("doc:idx:").size() + 36);
  EXPECT_EQ((*keys)[1], "doc:idx:doc-2");
  auto creates = redis.commands("FT.CREATE");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0], (std::vector<std::string>{"FT.CREATE", "idx", "ON", "HASH", "PREFIX", "1", "doc:idx",
                                                  "SCORE", "1.0", "SCHEMA", "content", "TEXT", "content_vector",
                                                  "VECTOR", "FLAT", "6", "TYPE", "FLOAT32", "DIM", "2",
                                                  "DISTANCE_METRIC", "COSINE"}));
  auto hashes = redis.hashes();
  ASSERT_EQ(hashes.size(), 2u);
  const auto& first = hashes.at((*keys)[0]);
  EXPECT_EQ(first.at("content"), "one");
  EXPECT_EQ(first.at("content_vector"), PackFloat32({0.5f, 0.5f}));
  EXPECT_EQ(hashes.at("doc:idx:doc-2").at("keys"), "ignored");

  // Without "ids" or "keys" each write makes a fresh key.
  auto again = RunAsync([&] { return store->AddDocuments({}, {docs[0]}); });
  ASSERT_TRUE(again);
  EXPECT_NE((*again)[0], (*keys)[0]);
  EXPECT_EQ(redis.commands("FT.CREATE").size(), 1u) << "an existing index is left as it is";

  auto none = RunAsync([&] { return store->AddDocuments({}, {}); });
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(embedder->document_calls.load(), 2);
}

TEST_F(RedisStore, FailedWritesAreJoined) {
  redis.AddIndex("idx");
  auto store = Make(false);
  ASSERT_TRUE(store);
  redis.FailCommand("HMSET", "OOM command not allowed");
  std::vector<schema::Document> docs(2);
  docs[0].PageContent = "one";
  docs[1].PageContent = "two";
  auto keys = RunAsync([&] { return store->AddDocuments({}, docs); });
  ASSERT_FALSE(keys);
  EXPECT_EQ(keys.error().message(), "OOM command not allowed\nOOM command not allowed");
  embedder->drop_one = true;
  auto mismatch = RunAsync([&] { return store->AddDocuments({}, docs); });
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "embedding vector error");
}

TEST_F(RedisStore, SearchAsTheDataSessionsMakeItAndItsReply) {
  redis.AddIndex("idx");
  redis.SetSearchReply(SearchReply(2, {{"doc:idx:a", {{"content", "one"}, {"distance", "0.25"},
                                                      {"content_vector", "xxxxxxxx"}, {"lang", "en"}}},
                                       {"doc:idx:b", {{"content", "two"}, {"distance", "far"}, {"id", "own"}}}}));
  {
    auto store = Make(false);
    ASSERT_TRUE(store);
    auto docs = RunAsync([&] { return store->SimilaritySearch({}, "q", 3); });
    ASSERT_TRUE(docs) << docs.error().message();
    ASSERT_EQ(docs->size(), 2u);
    EXPECT_EQ((*docs)[0].PageContent, "one");
    EXPECT_FLOAT_EQ((*docs)[0].Score, 0.25f);
    EXPECT_EQ(json::value((*docs)[0].Metadata), json::parse(R"({"lang":"en","id":"doc:idx:a"})"));
    EXPECT_EQ((*docs)[1].Score, 0.0f) << "a distance that is no number scores 0";
    EXPECT_EQ(json::value((*docs)[1].Metadata), json::parse(R"({"id":"own"})"));
    auto searches = redis.commands("FT.SEARCH");
    ASSERT_EQ(searches.size(), 1u);
    EXPECT_EQ(searches[0], (std::vector<std::string>{"FT.SEARCH", "idx",
                                                     "(*)=>[KNN 3 @content_vector $vector AS distance]",
                                                     "SORTBY", "distance", "ASC", "DIALECT", "2", "LIMIT", "0",
                                                     "3", "PARAMS", "2", "vector", PackFloat32({1, 0})}));
  }
  EXPECT_TRUE(redis.WaitForNoConnections(std::chrono::seconds(5))) << "the store closed its connection";
}

TEST_F(RedisStore, SearchOptions) {
  redis.AddIndex("idx");
  auto store = Make(false);
  ASSERT_TRUE(store);
  struct Case {
    const char* name;
    std::vector<Option> options;
    const char* want;
  } cases[] = {
      {"map filter", {WithFilters(json::parse(R"({"lang":"en"})").as_object())}, "invalid filters"},
      {"threshold above 1", {WithScoreThreshold(1.5f)}, "score threshold must be between 0 and 1"},
      {"threshold below 0", {WithScoreThreshold(-0.5f)}, "score threshold must be between 0 and 1"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto docs = RunAsync([&] { return store->SimilaritySearch({}, "q", 1, c.options); });
    ASSERT_FALSE(docs);
    EXPECT_EQ(docs.error().message(), c.want);
  }
  EXPECT_TRUE(redis.commands("FT.SEARCH").empty());
  auto ranged = RunAsync([&] {
    return store->SimilaritySearch({}, "q", 0, {WithScoreThreshold(0.5f), WithFilters(std::string("@lang:{en}"))});
  });
  ASSERT_TRUE(ranged) << ranged.error().message();
  auto sent = redis.commands("FT.SEARCH").at(0);
  EXPECT_EQ(sent[2], "(@lang:{en}) @content_vector:[VECTOR_RANGE $distance_threshold $vector]=>{$yield_distance_as: distance}");
  EXPECT_EQ(sent[sent.size() - 1], "0.5");
  EXPECT_EQ(sent[10], "1") << "a limit of 0 asks for one document";
}

TEST_F(RedisStore, DropIndexAndDeadlines) {
  redis.AddIndex("idx");
  auto store = Make(false);
  ASSERT_TRUE(store);
  ASSERT_TRUE(RunAsync([&] { return store->DropIndex({}, "idx", true); }));
  EXPECT_EQ(redis.commands("FT.DROPINDEX").at(0), (std::vector<std::string>{"FT.DROPINDEX", "idx", "DD"}));
  auto missing = RunAsync([&] { return store->DropIndex({}, "idx", false); });
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "redis index name does not exist");

  redis.AddIndex("idx");
  redis.DelayCommand("FT.SEARCH", std::chrono::milliseconds(3000));
  auto started = std::chrono::steady_clock::now();
  auto late = RunAsync([&] {
    return store->SimilaritySearch(Context::WithTimeout(std::chrono::milliseconds(300)), "q", 1);
  });
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(ErrorKind::kDeadlineExceeded)) << late.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
}

}  // namespace
}  // namespace pontrel::quillet::vectorstores::redisvector
