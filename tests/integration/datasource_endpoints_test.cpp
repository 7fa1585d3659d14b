// The datasource routes of the real pontrel binary, over loopback HTTP:
// datasources seeded in the gateway's database and loaded by a reload, one
// of each store type (real Chroma and pgvector on PGlite; fakes speaking
// the Pinecone and Weaviate wire forms), embeddings through the OpenAI
// vendor's embedder against a fake vendor, and every boundary and refusal
// the routes answer themselves.

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <boost/json.hpp>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "internal/database/database.h"
#include "internal/database/mapper.h"
#include "internal/database/rows.h"
#include "internal/services/crypto_service.h"
#include "platform/json/reader.h"
#include "quillet/vectorstores/chroma/chroma.h"
#include "quillet/vectorstores/pgvector/pgvector.h"
#include "tests/fakes/datasources/fake_embedder.h"
#include "tests/fakes/datasources/node_servers.h"
#include "tests/fakes/fake_server.h"
#include "tests/fakes/run_async.h"
#include "tests/integration/gateway_process.h"
#include "tests/integration/gateway_rows.h"

namespace pontrel::tests::integration {
namespace {

namespace json = boost::json;
namespace db = internal::database;
using fakes::FakeAnswer;
using fakes::FakeRequest;
using fakes::FakeServer;
using fakes::NodeServer;

// The key GatewayProcess gives the gateway.
constexpr char kEncryptionKey[] = "0123456789abcdef0123456789abcdef";

// The vectors the fake vendor and the seeding embedder give known texts.
const std::map<std::string, std::vector<float>>& KnownVectors() {
  // All three are unit vectors, and their cosine similarities to "north" are 1 for itself, 0 for
  // "east" and -1 for "south". The expected orders and thresholds in the tests rest on these
  // values.
  static const std::map<std::string, std::vector<float>> v{
      {"north", {0, 1, 0}}, {"east", {1, 0, 0}}, {"south", {0, -1, 0}}};
  return v;
}

// One HTTP answer with its body both raw and parsed. A status of 0 means that no answer arrived,
// and `json` is null when the body does not parse. The accessors give an empty result for a
// missing member or one of another type, so a test can compare without checking the shape first.
struct Reply {
  long status = 0;
  std::string body;
  json::value json;
  std::string Message() const {
    const json::value* m = json.is_object() ? json.get_object().if_contains("message") : nullptr;
    return m != nullptr && m->is_string() ? std::string(m->get_string()) : "";
  }
  std::string Error() const {
    const json::value* m = json.is_object() ? json.get_object().if_contains("error") : nullptr;
    return m != nullptr && m->is_string() ? std::string(m->get_string()) : "";
  }
  // The empty array is static because a reference is returned. In the other case the reference
  // points into this Reply, which must therefore outlive its use.
  const json::array& Documents() const {
    static const json::array none;
    const json::value* d = json.is_object() ? json.get_object().if_contains("documents") : nullptr;
    return d != nullptr && d->is_array() ? d->get_array() : none;
  }
};

// libcurl may deliver one body in several calls, so the data is appended. Returning a number other
// than size * n would make libcurl abort the transfer.
size_t CollectBody(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Sends one blocking JSON POST and parses what comes back. An empty token leaves the Authorization
// header out altogether, which is what the missing-header case needs.
Reply Post(int port, const std::string& path, const std::string& body, const std::string& token) {
  Reply r;
  CURL* curl = curl_easy_init();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // libcurl keeps this pointer and does not copy the data, so `body` must live until the transfer
  // is done. The explicit size on the next line makes an empty body a real post of 0 bytes.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_slist* list = nullptr;
  if (!token.empty()) list = curl_slist_append(list, ("Authorization: Bearer " + token).c_str());
  list = curl_slist_append(list, "Content-Type: application/json");
  // A header name with nothing after the colon removes the header. Otherwise libcurl may send
  // `Expect: 100-continue` with a large body and wait for an interim answer before sending the
  // rest.
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &CollectBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  // A failed transfer leaves the status at 0, so a comparison with a real HTTP status fails in the
  // test that made the call.
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
  // The header list is not copied by libcurl either, so it can be freed only after the transfer.
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  boost::system::error_code ec;
  r.json = json::parse(r.body, ec);
  if (ec) r.json = nullptr;
  return r;
}

// Encrypts with the key the gateway runs with, so that the gateway can decrypt the seeded columns.
// Empty text stays empty, so a datasource without an API key gets an empty column and not the
// ciphertext of nothing.
std::string Encrypted(const std::string& text) {
  if (text.empty()) return {};
  auto e = internal::services::NewCryptoService(kEncryptionKey)->Encrypt(text);
  EXPECT_TRUE(e);
  return e ? *e : std::string();
}

// Shares one gateway, its fakes and its stores among the tests, since they are set up once per
// suite. Setup starts the servers, opens the gateway's database, fills the stores, and then writes
// the rows and reloads the gateway. The fakes keep recording requests from one test to the next,
// so a test that looks at them must pick out its own.
class DatasourceEndpoints : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    gateway_ = new GatewayProcess();
    vendor_ = new FakeServer();
    pinecone_ = new FakeServer();
    weaviate_ = new FakeServer();
    std::string why;
    // release() hands the server over to the static pointer, and TearDownTestSuite deletes it. A
    // failed start leaves null here, with the cause in `why`.
    chroma_ = NodeServer::StartChroma(&why).release();
    if (chroma_ == nullptr) ADD_FAILURE() << "no Chroma server: " << why;
    pglite_ = NodeServer::StartPglite(&why).release();
    if (pglite_ == nullptr) ADD_FAILURE() << "no PGlite server: " << why;
    // Without a gateway or one of the stores, seeding would dereference null. Returning early
    // leaves `database_` null, and SetUp then fails each test before its body runs.
    if (!gateway_->error().empty() || chroma_ == nullptr || pglite_ == nullptr) return;
    auto database = OpenDatabaseOf(*gateway_);
    if (database == nullptr) return;
    database_ = new std::shared_ptr<platform::sql::Database>(std::move(database));
    // The order matters: SeedRows ends with the reload, so the routes and the stored documents are
    // in place before the gateway loads datasources that point at them.
    ServeFakes();
    SeedStores();
    SeedRows();
  }
  static void TearDownTestSuite() {
    // The database may never have been opened, so it is checked before the dereference. The
    // deletes below need no check, because deleting null does nothing. The test's own connection
    // is closed before the gateway goes.
    if (database_ != nullptr) {
      (void)db::Close(**database_);
      delete database_;
    }
    delete gateway_;
    delete vendor_;
    delete pinecone_;
    delete weaviate_;
    delete chroma_;
    delete pglite_;
  }
  // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use these
  // pointers without checking them.
  void SetUp() override {
    ASSERT_TRUE(gateway_->error().empty()) << gateway_->error();
    ASSERT_NE(chroma_, nullptr);
    ASSERT_NE(pglite_, nullptr);
    ASSERT_NE(database_, nullptr);
  }

  static void ServeFakes() {
    // Answers one embedding per input text, in the order of the input, as the embeddings call is
    // expected to return them.
    vendor_->Route("POST", "/v1/embeddings", [](const FakeRequest& r) {
      auto body = platform::json::Parse(r.body);
      std::string data;
      for (const auto& text : body->as_object().at("input").as_array()) {
        auto it = KnownVectors().find(std::string(text.as_string()));
        // A text without a known vector, such as the "t" of the item-limit check, gets a fixed
        // fallback, so that it still has three dimensions like the stored vectors.
        std::vector<float> v = it != KnownVectors().end() ? it->second : std::vector<float>{0.5f, 0.5f, 0};
        if (!data.empty()) data += ',';
        data += R"({"object":"embedding","embedding":[)" + std::to_string(v[0]) + "," +
                std::to_string(v[1]) + "," + std::to_string(v[2]) + "]}";
      }
      return FakeAnswer::Fixed(200, R"({"object":"list","data":[)" + data + "]}");
    });
    // The store's text search reads "text", the vector routine "content".
    pinecone_->Route("POST", "/query", FakeAnswer::Fixed(200, R"({"matches":[
        {"id":"p1","score":0.95,"metadata":{"text":"pine one","content":"pine one","topic":"trees"}},
        {"id":"p2","score":0.5,"metadata":{"text":"pine two","content":"pine two"}}]})"));
    // Counts and rows arrive on the same GraphQL path, so the word "Aggregate" in the query
    // decides the answer. The count of 4 differs from the single row on purpose of the metadata
    // test, which can then tell `total_count` from the number of documents.
    weaviate_->Route("POST", "/v1/graphql", [](const FakeRequest& r) {
      if (r.body.find("Aggregate") != std::string::npos) {
        return FakeAnswer::Fixed(200, R"({"data":{"Aggregate":{"Doc":[{"meta":{"count":4}}]}}})");
      }
      return FakeAnswer::Fixed(200, R"({"data":{"Get":{"Doc":[
          {"text":"weave","content":"weave","nameSpace":"team","topic":"cloth",
           "_additional":{"certainty":0.8,"id":"w1"}}]}}})");
    });
  }

  static void SeedStores() {
    // Chroma: the collection as the gateway's ingestion fills it.
    auto embedder = std::make_shared<fakes::FakeEmbedder>();
    // The seeding embedder uses the vendor's table of vectors, so a query for "north" embedded by
    // the gateway meets exactly the vector stored for that text.
    embedder->vectors = KnownVectors();
    namespace chroma = quillet::vectorstores::chroma;
    namespace pgvector = quillet::vectorstores::pgvector;
    const quillet::vectorstores::Context background;
    std::vector<quillet::schema::Document> docs(3);
    const char* texts[] = {"north", "east", "south"};
    for (int i = 0; i < 3; ++i) {
      docs[i].PageContent = texts[i];
      // The pieces join to {"source":"s1.md","topic":"dir"} for i = 1. All three documents share
      // the topic, which is why a filter on it finds 3 in Chroma.
      docs[i].Metadata =
          json::parse(R"({"source":"s)" + std::to_string(i) + R"(.md","topic":"dir"})").as_object();
    }
    std::vector<chroma::StoreOption> chroma_options{chroma::WithChromaURL(chroma_->url()),
                                                    chroma::WithEmbedder(embedder),
                                                    chroma::WithNameSpace("kbase")};
    // The lambda captures by reference, which works because RunAsync drives the coroutine to its
    // end before the captured locals go out of scope.
    auto stored = fakes::RunAsync([&]() -> boost::asio::awaitable<Status> {
      auto store = co_await chroma::New(chroma_options);
      if (!store) co_return Fail(store.error());
      auto ids = co_await (*store)->AddDocuments(background, docs);
      if (!ids) co_return Fail(ids.error());
      co_return Status();
    });
    ASSERT_TRUE(stored) << stored.error().message();
    // pgvector: a table of documents (PGlite takes one connection at a time).
    PGconn* conn = PQconnectdb(pglite_->dsn().c_str());
    ASSERT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
    // The extension comes first because the table's vector(3) type needs it. Two rows have the
    // topic "dir" and one has "other"; the totals of 2 and 1 in the metadata test come from these
    // rows, not from the documents above.
    for (const char* sql :
         {"CREATE EXTENSION IF NOT EXISTS vector",
          "CREATE TABLE kb_docs (id serial, content text, metadata jsonb, embedding vector(3))",
          "INSERT INTO kb_docs (content, metadata, embedding) VALUES "
          "('north', '{\"topic\":\"dir\"}', '[0,1,0]'), ('east', '{\"topic\":\"dir\"}', '[1,0,0]'), "
          "('south', '{\"topic\":\"other\"}', '[0,-1,0]')"}) {
      PGresult* res = PQexec(conn, sql);
      // None of these statements returns rows, so success is PGRES_COMMAND_OK and not
      // PGRES_TUPLES_OK.
      EXPECT_TRUE(PQresultStatus(res) == PGRES_COMMAND_OK) << sql << ": " << PQerrorMessage(conn);
      PQclear(res);
    }
    // This connection has to be closed before the store below opens its own, since PGlite takes
    // one at a time.
    PQfinish(conn);
    // The same texts through the pgvector store, whose tables text search reads.
    std::vector<pgvector::StoreOption> pg_options{pgvector::WithConnectionURL(pglite_->dsn()),
                                                  pgvector::WithEmbedder(embedder),
                                                  pgvector::WithCollectionName("kb_docs")};
    Status in_pg;
    // Allows up to 20 attempts with 100 ms after each refused one, about 2 seconds in all. Any
    // other error ends the loop at once and is reported by the assertion after it.
    for (int attempt = 0; attempt < 20; ++attempt) {
      in_pg = fakes::RunAsync([&]() -> boost::asio::awaitable<Status> {
        auto store = co_await pgvector::New(background, pg_options);
        if (!store) co_return Fail(store.error());
        auto ids = co_await (*store)->AddDocuments(background, docs);
        if (!ids) co_return Fail(ids.error());
        co_return Status();
      });
      // PGlite turns a connection away for a moment after the last one closed.
      if (in_pg || in_pg.error().message().find("closed the connection unexpectedly") == std::string::npos) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(in_pg) << in_pg.error().message();
  }

  // Inserts one datasource row and returns the id that the insert puts into `d`. The connection
  // string and the keys are stored encrypted. With `embedder` false the embedding fields stay
  // unset, which gives the datasource that refuses embedding requests.
  static uint64_t NewDatasource(const std::string& name, const std::string& type,
                                const std::string& conn, const std::string& db_name,
                                const std::string& key = {}, bool embedder = true,
                                bool active = true) {
    db::Datasource d;
    d.name = name;
    d.db_source_type = type;
    d.db_conn_string_encrypted = Encrypted(conn);
    d.db_conn_api_key_encrypted = Encrypted(key);
    d.db_name = db_name;
    if (embedder) {
      d.embed_vendor = "openai";
      d.embed_model = "text-embedding-3-small";
      d.embed_url = vendor_->url() + "/v1";
      d.embed_api_key_encrypted = Encrypted("sk-vendor");
    }
    d.active = true;
    EXPECT_TRUE(db::Insert(DB(), d));
    // The insert leaves a false flag to the column's default.
    if (!active) {
      EXPECT_TRUE(DB().Exec("UPDATE datasources SET active = ? WHERE id = ?", false, d.id));
    }
    return d.id;
  }

  static void SeedRows() {
    // The tests reach these by slug, "Chroma KB" as chroma-kb for example, so a changed name needs
    // changed paths. The database names must match what SeedStores filled: the namespace "kbase"
    // and the table and collection "kb_docs".
    std::vector<uint64_t> ids{
        NewDatasource("Chroma KB", "chroma", chroma_->url(), "kbase"),
        NewDatasource("PG KB", "pgvector", pglite_->dsn(), "kb_docs"),
        NewDatasource("Pine KB", "pinecone", pinecone_->url(), "team", "pc-key"),
        NewDatasource("Weave KB", "weaviate", weaviate_->url(), "Doc:team", "wv-key"),
        NewDatasource("Plain KB", "chroma", chroma_->url(), "kbase", "", false),
        NewDatasource("Redis KB", "redis", "redis://127.0.0.1:1", "idx"),
    };
    // These two are kept out of `ids`, so the app is not linked to them; the first is also
    // inactive and must be answered as not found.
    NewDatasource("Off KB", "chroma", chroma_->url(), "kbase", "", true, false);
    NewDatasource("Other KB", "chroma", chroma_->url(), "kbase");
    auto [app_id, token] = NewAppWithTools(*gateway_, DB(), "ds-app", {});
    for (uint64_t id : ids) {
      db::AppDatasource link{.app_id = app_id, .datasource_id = id, .created_at = db::StampNow()};
      EXPECT_TRUE(db::Insert(DB(), link));
    }
    token_ = new std::string(token);
    auto [other_id, other_token] = NewAppWithTools(*gateway_, DB(), "no-ds-app", {});
    other_token_ = new std::string(other_token);
    // The rows were written straight to the database, behind the running gateway's back. The
    // reload must come after the last insert, or the later rows and links would not be served.
    const Answer reload = gateway_->Call("POST", "/api/v1/system/reload");
    EXPECT_EQ(reload.status, 200) << reload.body;
  }

  static platform::sql::Database& DB() { return **database_; }
  // PGlite serves one connection at a time and turns a new one away for a
  // moment after the last one closed (a real server never does): a request
  // that met that is sent again.
  static Reply Call(const std::string& path, const std::string& body) {
    // At most 21 requests are sent. On attempt 20 the reply is returned whatever it says, so a
    // lasting failure shows up in the test. Other 500 answers are returned at once, because some
    // tests expect them.
    for (int attempt = 0;; ++attempt) {
      Reply r = Post(gateway_->port(), path, body, *token_);
      if (r.status != 500 || attempt == 20 ||
          r.body.find("closed the connection unexpectedly") == std::string::npos) {
        return r;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  static GatewayProcess* gateway_;
  static FakeServer* vendor_;
  static FakeServer* pinecone_;
  static FakeServer* weaviate_;
  static NodeServer* chroma_;
  static NodeServer* pglite_;
  static std::shared_ptr<platform::sql::Database>* database_;
  static std::string* token_;
  static std::string* other_token_;
};

// Null means "not started" to SetUp and TearDownTestSuite, so the pointers must begin that way.
GatewayProcess* DatasourceEndpoints::gateway_ = nullptr;
FakeServer* DatasourceEndpoints::vendor_ = nullptr;
FakeServer* DatasourceEndpoints::pinecone_ = nullptr;
FakeServer* DatasourceEndpoints::weaviate_ = nullptr;
NodeServer* DatasourceEndpoints::chroma_ = nullptr;
NodeServer* DatasourceEndpoints::pglite_ = nullptr;
std::shared_ptr<platform::sql::Database>* DatasourceEndpoints::database_ = nullptr;
std::string* DatasourceEndpoints::token_ = nullptr;
std::string* DatasourceEndpoints::other_token_ = nullptr;

// Picks out the text of each document in answer order, so comparing the result checks the ranking
// too. A document without a "PageContent" string makes the lookup throw, which fails the test.
std::vector<std::string> Contents(const Reply& r) {
  std::vector<std::string> out;
  for (const json::value& d : r.Documents()) out.emplace_back(d.at("PageContent").as_string());
  return out;
}

TEST_F(DatasourceEndpoints, TextSearchAnswersFromEveryStore) {
  struct Case {
    const char* name;
    std::string slug;
    std::vector<std::string> want;
  };
  // Chroma and pgvector really search here, while the Pinecone and Weaviate fakes return fixed
  // documents whatever the query is.
  const Case cases[] = {
      // The Chroma store keeps only similarities of 0 and more.
      {"chroma", "chroma-kb", {"north"}},
      {"pgvector", "pg-kb", {"north", "east"}},
      {"pinecone", "pine-kb", {"pine one", "pine two"}},
      {"weaviate", "weave-kb", {"weave"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = Call("/datasource/" + c.slug, R"({"query":"north","n":2})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Contents(r), c.want);
    EXPECT_TRUE(r.json.at("documents").is_array());
    // The body must end with the JSON itself, without the line feed that some encoders append.
    EXPECT_FALSE(r.body.ends_with("\n"));
  }
  const Reply chroma = Call("/datasource/chroma-kb", R"({"query":"north","n":1})");
  ASSERT_EQ(chroma.Documents().size(), 1u);
  // The query's vector is identical to the stored one, so the best score must be 1. It is compared
  // as a float because the number may have lost precision on the way.
  EXPECT_FLOAT_EQ(static_cast<float>(chroma.Documents()[0].at("Score").to_number<double>()), 1.0f);
  // A failing store: the session's error, without the connection string.
  const Reply redis = Call("/datasource/redis-kb", R"({"query":"north"})");
  EXPECT_EQ(redis.status, 500);
  EXPECT_EQ(redis.Message(), "failed to search");
  EXPECT_EQ(redis.body.find("redis://127.0.0.1:1"), std::string::npos) << redis.body;
}

TEST_F(DatasourceEndpoints, VectorSearchAnswersFromEveryStore) {
  struct Case {
    const char* name;
    std::string slug;
    std::string body;
    std::vector<std::string> want;
  };
  // With the threshold 0.5, pgvector keeps "north" at similarity 1 and drops "east" at 0 and
  // "south" at -1. The Pinecone fake scores its matches 0.95 and 0.5, so 0.5 keeps both and 0.75
  // keeps only the first. Asking Chroma for 10 gives all three documents, as no more are stored.
  const Case cases[] = {
      {"chroma", "chroma-kb", R"({"embedding":[0,1,0],"n":2})", {"north", "east"}},
      {"pgvector", "pg-kb", R"({"embedding":[0,1,0],"n":2})", {"north", "east"}},
      {"pgvector, threshold drops the far", "pg-kb",
       R"({"embedding":[0,1,0],"n":3,"similarity_threshold":0.5})", {"north"}},
      {"chroma, n 0 means 10", "chroma-kb", R"({"embedding":[0,1,0],"n":0})", {"north", "east", "south"}},
      {"pinecone", "pine-kb", R"({"embedding":[0,1,0]})", {"pine one", "pine two"}},
      {"pinecone, a score equal to the threshold stays", "pine-kb",
       R"({"embedding":[0,1,0],"similarity_threshold":0.5})", {"pine one", "pine two"}},
      {"pinecone, threshold", "pine-kb", R"({"embedding":[0,1,0],"similarity_threshold":0.75})",
       {"pine one"}},
      {"weaviate", "weave-kb", R"({"embedding":[0,1,0]})", {"weave"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = Call("/datasource/" + c.slug + "/vector", c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Contents(r), c.want);
  }
  // The query the Pinecone fake saw stayed in the datasource's namespace
  // and asked for the clamped number of results.
  bool saw = false;
  for (const FakeRequest& r : pinecone_->requests()) {
    // The fake also records the text searches of another test, which ask for 2 results and would
    // fail the topK check below. The marker in the body selects the queries to examine.
    if (r.path != "/query" || r.body.find("\"includeValues\":false") == std::string::npos) continue;
    saw = true;
    json::value body = json::parse(r.body);
    EXPECT_EQ(body.at("namespace"), "team");
    // None of the Pinecone cases above gives an `n`, so this is the default number of results.
    EXPECT_EQ(body.at("topK"), 10);
    EXPECT_EQ(r.headers.Get("Api-Key"), "pc-key");
  }
  // Without this check the loop would pass even if no request had matched.
  EXPECT_TRUE(saw);
  // This call has to follow the loop, because its topK of 100 would break the expectation of 10
  // there. The request it causes is then the last one recorded.
  const Reply big = Call("/datasource/pine-kb/vector", R"({"embedding":[1],"n":500})");
  ASSERT_EQ(big.status, 200) << big.body;
  EXPECT_NE(pinecone_->requests().back().body.find("\"topK\":100"), std::string::npos);
}

TEST_F(DatasourceEndpoints, MetadataQueryAnswersWithTotalCount) {
  struct Case {
    const char* name;
    std::string slug;
    std::string body;
    size_t want_docs;
    int64_t want_total;
  };
  // `want_total` counts the matches before paging: in Chroma all 3 documents match, and skipping 1
  // with a limit of 2 leaves 2 of them. A limit of 0 still returns the one match, so it does not
  // mean "no documents".
  const Case cases[] = {
      {"chroma", "chroma-kb", R"({"filter":{"topic":"dir"},"limit":2,"offset":1})", 2, 3},
      {"pgvector", "pg-kb", R"({"filter":{"topic":"dir"},"filter_mode":"OR"})", 2, 2},
      {"pgvector, limit 0 passes", "pg-kb", R"({"filter":{"topic":"other"},"limit":0})", 1, 1},
      {"weaviate", "weave-kb", R"({"filter":{"topic":"cloth"}})", 1, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Reply r = Call("/datasource/" + c.slug + "/metadata", c.body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Documents().size(), c.want_docs);
    EXPECT_EQ(r.json.at("total_count").to_number<int64_t>(), c.want_total);
  }
}

TEST_F(DatasourceEndpoints, EmbeddingsThroughTheVendorsEmbedder) {
  const Reply r = Call("/datasource/chroma-kb/embeddings", R"({"texts":["north","east"]})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The whole body is compared, so this also fixes the order of the vectors and the number format:
  // the fake vendor sends 1.000000 and the gateway must answer 1.
  EXPECT_EQ(r.body, R"({"vectors":[[0,1,0],[1,0,0]]})");
  const FakeRequest sent = vendor_->requests().back();
  // The key was seeded encrypted, so seeing it in plain form here shows that the gateway decrypted
  // it before calling the vendor.
  EXPECT_EQ(sent.headers.Get("Authorization"), "Bearer sk-vendor");
  EXPECT_NE(sent.body.find("text-embedding-3-small"), std::string::npos);
}

TEST_F(DatasourceEndpoints, RefusalsAndBounds) {
  std::string at_limit = R"({"texts":["north"]})";
  // The JSON takes 19 bytes, and spaces fill it up to 1,048,576. Trailing spaces are valid JSON,
  // so one more of them makes a body that differs only in being over the limit.
  at_limit += std::string((1 << 20) - at_limit.size(), ' ');
  struct Case {
    const char* name;
    std::string path;
    std::string body;
    std::string token;  // "other": the app without datasources; "": none
    long want_status;
    std::string want_message;
  };
  const std::string mine = *token_;
  // Several cases also fix the order of the checks. An empty body sent to plain-kb is refused for
  // the missing embedder and not for its JSON, and the unknown slug gives 404 although "{}" has no
  // vector either.
  const Case cases[] = {
      {"no token", "/datasource/chroma-kb", "{}", "", 401, "Missing Authorization header for datasource"},
      {"app without the datasource", "/datasource/chroma-kb", "{}", *other_token_, 403,
       "app does not have access to this datasource"},
      {"unknown slug", "/datasource/nothing-here/vector", "{}", mine, 404,
       "datasource not found: nothing-here"},
      {"inactive datasource is not loaded", "/datasource/off-kb", "{}", mine, 404,
       "datasource not found: off-kb"},
      {"body one byte over 1 MiB", "/datasource/chroma-kb/embeddings", at_limit + " ", mine, 400,
       "request body too large"},
      {"not JSON", "/datasource/chroma-kb", "nope", mine, 400, "failed to unmarshal request body"},
      {"empty body", "/datasource/chroma-kb", "", mine, 400, "failed to unmarshal request body"},
      {"wrong type", "/datasource/chroma-kb", R"({"query":5})", mine, 400, "failed to unmarshal request body"},
      {"fractional n", "/datasource/chroma-kb/vector", R"({"embedding":[1],"n":1.5})", mine, 400,
       "failed to unmarshal request body"},
      {"no vector", "/datasource/chroma-kb/vector", R"({"n":3})", mine, 400, "embedding vector is required"},
      {"empty vector", "/datasource/chroma-kb/vector", R"({"embedding":[]})", mine, 400,
       "embedding vector is required"},
      {"no filter", "/datasource/chroma-kb/metadata", R"({"limit":1})", mine, 400, "filter is required"},
      {"lower-case mode", "/datasource/chroma-kb/metadata", R"({"filter":{"a":"b"},"filter_mode":"and"})",
       mine, 400, "filter_mode must be 'AND' or 'OR'"},
      {"limit 101", "/datasource/chroma-kb/metadata", R"({"filter":{"a":"b"},"limit":101})", mine, 400,
       "limit must not exceed 100"},
      {"key of 257 bytes", "/datasource/chroma-kb/metadata",
       R"({"filter":{")" + std::string(257, 'k') + R"(":"v"}})", mine, 400,
       "filter keys must not exceed 256 characters and values must not exceed 1024 characters"},
      {"value of 1025 bytes", "/datasource/chroma-kb/metadata",
       R"({"filter":{"k":")" + std::string(1025, 'v') + R"("}})", mine, 400,
       "filter keys must not exceed 256 characters and values must not exceed 1024 characters"},
      {"no embedder, even with an empty body", "/datasource/plain-kb/embeddings", "", mine, 400,
       "datasource does not have an embedder configured"},
      {"no texts", "/datasource/chroma-kb/embeddings", R"({"texts":[]})", mine, 400,
       "texts array is required and must not be empty"},
      {"redis vector search", "/datasource/redis-kb/vector", R"({"embedding":[1]})", mine, 500,
       "failed to search by vector"},
      {"metadata on redis", "/datasource/redis-kb/metadata", R"({"filter":{"a":"b"}})", mine, 500,
       "failed to query by metadata"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Post is used directly because the token changes from case to case, whereas Call sends the
    // linked app's token each time.
    const Reply r = Post(gateway_->port(), c.path, c.body, c.token);
    EXPECT_EQ(r.status, c.want_status) << r.body;
    EXPECT_EQ(r.Message(), c.want_message) << r.body;
  }
  std::string many = R"({"texts":[)";
  // Makes 101 items, one over the limit, with a comma before each but the first.
  for (int i = 0; i < 101; ++i) many += std::string(i ? "," : "") + "\"t\"";
  many += "]}";
  const Reply too_many = Call("/datasource/chroma-kb/embeddings", many);
  EXPECT_EQ(too_many.status, 400);
  EXPECT_EQ(too_many.Message(), "texts array must not exceed 100 items");
  // A key of 256 bytes passes the endpoint's check (the store answers).
  const Reply key256 = Call("/datasource/weave-kb/metadata",
                            R"({"filter":{")" + std::string(256, 'k') + R"(":"v"}})");
  // The Weaviate fake does not look at the filter, so the status depends on the endpoint's own
  // length check and not on whether such a key exists.
  EXPECT_EQ(key256.status, 200) << key256.body;
  // A body of exactly 1 MiB is read.
  const Reply exact_body = Call("/datasource/chroma-kb/embeddings", at_limit);
  // Together with the case one byte longer above, this pins the limit as inclusive.
  EXPECT_EQ(exact_body.status, 200) << exact_body.body;
}

}  // namespace
}  // namespace pontrel::tests::integration
