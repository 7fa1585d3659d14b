/*
 * Tests the store at three levels: option checks and SQL text without a database, behaviour
 * against a PGlite server, and timing and locking against a real PostgreSQL server. The PGlite
 * fixture gives each test its own table names and builds stores through Make, which retries while
 * the server is still releasing its last connection. The PostgreSQL fixture holds the first schema
 * lock on one connection and watches the server's activity view on another, so a test can catch a
 * construction while it waits. Those tests are skipped when no server is configured.
 */
#include "quillet/vectorstores/pgvector/pgvector.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <thread>

#include <boost/json/parse.hpp>

#include "quillet/vectorstores/pgvector/pg_conn.h"
#include "tests/fakes/datasources/fake_embedder.h"
#include "tests/fakes/datasources/node_servers.h"
#include "tests/fakes/run_async.h"

namespace pontrel::quillet::vectorstores::pgvector {
namespace {

namespace json = boost::json;
using tests::fakes::FakeEmbedder;
using tests::fakes::NodeServer;
using tests::fakes::RunAsync;

// The process id separates runs that share a server, and the counter separates names within a run:
// process 4242 gets "emb_4242_1", then "emb_4242_2" or "coll_4242_2". The counter is a plain int,
// so calls must not overlap. A base has to keep the result a valid table name.
std::string Unique(const char* base) {
  static int n = 0;
  return std::string(base) + "_" + std::to_string(::getpid()) + "_" + std::to_string(++n);
}

// The cases supply connection settings that are never used: each expected message comes from a
// check New makes before it connects. A check moved behind the connection would show up as a
// different error.
TEST(PgvectorNew, RefusesMissingAndUnsafeSettingsBeforeConnecting) {
  auto embedder = std::make_shared<FakeEmbedder>();
  struct Case {
    const char* name;
    std::vector<StoreOption> options;
    const char* want;
  } cases[] = {
      {"nothing", {}, "invalid options: missing postgres connection"},
      {"no embedder", {WithConnectionURL("host=127.0.0.1 port=1")}, "invalid options: missing embedder"},
      {"table that steers the SQL",
       {WithConnectionURL("host=127.0.0.1 port=1"), WithEmbedder(embedder),
        WithEmbeddingTableName("t; DROP TABLE users")},
       R"(invalid options: invalid table name "t; DROP TABLE users": identifiers must match ^[A-Za-z_][A-Za-z0-9_]{0,62}$)"},
      {"three parts",
       {WithConnectionURL("host=127.0.0.1 port=1"), WithEmbedder(embedder), WithCollectionTableName("a.b.c")},
       R"(invalid options: invalid table name "a.b.c": expected [schema.]table)"},
      {"empty table", {WithConnectionURL("host=127.0.0.1 port=1"), WithEmbedder(embedder), WithCollectionTableName("")},
       "invalid options: table name cannot be empty"},
      {"operator class",
       {WithConnectionURL("host=127.0.0.1 port=1"), WithEmbedder(embedder),
        WithHNSWIndex({.m = 1, .efConstruction = 1, .distanceFunction = "x) WITH (y"})},
       R"(invalid options: invalid operator class "x) WITH (y")"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = RunAsync([&] { return New({}, c.options); });
    ASSERT_FALSE(store);
    // Compares the whole message, so both the "invalid options" prefix and the quoting of the bad
    // value are part of what is pinned.
    EXPECT_EQ(store.error().message(), c.want);
  }
  EXPECT_TRUE(ValidateTableName("public.docs_1"));
  // The part after the dot is empty, which is no identifier.
  EXPECT_FALSE(ValidateTableName("public."));
  // One character over the limit of 63.
  EXPECT_FALSE(ValidateTableName(std::string(64, 'a')));
}

// Compares whole statements, tabs and line breaks included, so any change to the builders' layout
// needs a matching change here.
TEST(PgvectorSQL, SchemaStatementsAndTheSimilarityQuery) {
  EXPECT_EQ(CollectionTableSQL("c"),
            "CREATE TABLE IF NOT EXISTS c (\n\tname varchar,\n\tcmetadata json,\n\t\"uuid\" uuid NOT NULL,\n"
            "\tUNIQUE (name),\n\tPRIMARY KEY (uuid))");
  EXPECT_EQ(EmbeddingTableSQL("e", 0, "c"),
            "CREATE TABLE IF NOT EXISTS e (\n\tcollection_id uuid,\n\tembedding vector,\n\tdocument varchar,\n"
            "\tcmetadata json,\n\t\"uuid\" uuid NOT NULL,\n\tCONSTRAINT vozizuzev_pg_embedding_collection_id_fkey\n"
            "\tFOREIGN KEY (collection_id) REFERENCES c (uuid) ON DELETE CASCADE,\n\tPRIMARY KEY (uuid))");
  // A positive dimension is written into the column type; the case above with 0 leaves it out.
  EXPECT_NE(EmbeddingTableSQL("e", 3, "c").find("\tembedding vector(3),\n"), std::string::npos);
  EXPECT_EQ(HNSWIndexSQL("e", {.m = 16, .efConstruction = 64, .distanceFunction = "vector_cosine_ops"}),
            "CREATE INDEX IF NOT EXISTS e_embedding_hnsw ON e USING hnsw (embedding vector_cosine_ops) "
            "WITH (m=16, ef_construction = 64)");
  // With one of the two build settings at zero, the whole WITH clause disappears, m included.
  EXPECT_EQ(HNSWIndexSQL("e", {.m = 16, .efConstruction = 0, .distanceFunction = "vector_l2_ops"}),
            "CREATE INDEX IF NOT EXISTS e_embedding_hnsw ON e USING hnsw (embedding vector_l2_ops)");
  Settings s;
  s.embeddingTableName = "e";
  s.collectionTableName = "c";
  // A threshold of 0.5 becomes a distance below 1 - 0.5, printed as 0.500000. The single filter
  // takes $5 and $6, the first numbers after the four fixed parameters.
  EXPECT_EQ(SimilaritySQL(s, 0.5f, 1),
            "WITH filtered_embedding_dims AS MATERIALIZED (\n\tSELECT * FROM e WHERE vector_dims(embedding) = $1\n)\n"
            "SELECT data.document, data.cmetadata, (1 - data.distance) AS score\nFROM (\n"
            "\tSELECT filtered_embedding_dims.*, embedding <=> $2 AS distance\n\tFROM filtered_embedding_dims\n"
            "\tJOIN c ON filtered_embedding_dims.collection_id = c.uuid\n\tWHERE c.name = $4) AS data\n"
            "WHERE data.distance < 0.500000 AND (data.cmetadata ->> $5) = $6\nORDER BY data.distance\nLIMIT $3");
  EXPECT_NE(SimilaritySQL(s, 0, 0).find("WHERE TRUE\n"), std::string::npos) << "no threshold, no condition";
}

// One PGlite server per test process; it takes one connection at a time,
// so each test holds at most one store open.
NodeServer* Pglite() {
  // The server is started once, on the first call, and a failed start is not tried again: later
  // calls report the same reason. why is declared first because the start writes into it.
  static std::string why;
  static std::unique_ptr<NodeServer> server = NodeServer::StartPglite(&why);
  if (!server) ADD_FAILURE() << "no PGlite server: " << why;
  return server.get();
}

// Runs each test on the shared PGlite server with a fake embedder that maps known texts to fixed
// vectors. GoogleTest builds a new fixture for each test, so tables and embedder counts start
// afresh, while several stores made within one test share the same tables.
class PgvectorStore : public ::testing::Test {
 protected:
  PgvectorStore() : embedder(std::make_shared<FakeEmbedder>()) {
    // The query "q" points the same way as "north" but is twice as long, so the expected scores
    // hold only if length is ignored. "flat" has two elements where the others have three.
    embedder->vectors = {{"north", {0, 1, 0}}, {"east", {1, 0, 0}}, {"north-east", {1, 1, 0}},
                         {"flat", {0, 1}}, {"q", {0, 2, 0}}};
  }
  void SetUp() override {
    server = Pglite();
    // Stops the test body from using a null server. Pglite has already recorded a failure, so the
    // test still counts as failed.
    if (server == nullptr) GTEST_SKIP();
  }
  // The extra options come after the defaults and can therefore override them.
  Result<std::unique_ptr<Store>> Make(std::vector<StoreOption> extra = {}) {
    std::vector<StoreOption> options{WithConnectionURL(server->dsn()), WithEmbedder(embedder),
                                     WithEmbeddingTableName(embedding_table), WithCollectionTableName(collection_table),
                                     WithCollectionName("docs")};
    options.insert(options.end(), extra.begin(), extra.end());
    // PGlite serves one connection at a time and turns a new one away for
    // a moment after the last one closed; a real server never does.
    for (int attempt = 0;; ++attempt) {
      // Up to 21 attempts with 100 ms between them, about two seconds of waiting. Only the
      // closed-connection message is retried; success and other errors return at once, so real
      // failures are not hidden.
      auto store = RunAsync([&] { return New({}, options); });
      if (store || attempt == 20 ||
          store.error().message().find("closed the connection unexpectedly") == std::string::npos) {
        return store;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  static std::vector<std::string> Texts(const std::vector<schema::Document>& docs) {
    std::vector<std::string> out;
    for (const auto& d : docs) out.push_back(d.PageContent);
    return out;
  }
  // meta must be the text of a JSON object; anything else throws from parse or as_object.
  schema::Document Doc(std::string text, std::string_view meta = "{}") {
    schema::Document d;
    d.PageContent = std::move(text);
    d.Metadata = json::parse(meta).as_object();
    return d;
  }

  // Not owned: the static in Pglite keeps the server alive across tests.
  NodeServer* server = nullptr;
  std::shared_ptr<FakeEmbedder> embedder;
  std::string embedding_table = Unique("emb");
  std::string collection_table = Unique("coll");
};

TEST_F(PgvectorStore, AddAndSearchByCosineDistance) {
  // No vector dimension is set, so the embedding column accepts the three-element vectors as well
  // as the two-element one added later.
  auto store = Make();
  ASSERT_TRUE(store) << store.error().message();
  auto ids = RunAsync([&] {
    return (*store)->AddDocuments({}, {Doc("north", R"({"lang":"en","n":1})"), Doc("east", R"({"lang":"fr"})"),
                                       Doc("north-east", R"({"lang":"en","n":2})")});
  });
  ASSERT_TRUE(ids) << ids.error().message();
  ASSERT_EQ(ids->size(), 3u);
  // A vector of another dimension in the same collection is never found.
  auto flat = RunAsync([&] { return (*store)->AddDocuments({}, {Doc("flat")}); });
  ASSERT_TRUE(flat) << flat.error().message();

  auto all = RunAsync([&] { return (*store)->SimilaritySearch({}, "q", 10); });
  ASSERT_TRUE(all) << all.error().message();
  // Best match first. The limit of 10 leaves room for all four stored documents, so "flat" is
  // missing because of its dimension and not because of the limit.
  EXPECT_EQ(Texts(*all), (std::vector<std::string>{"north", "north-east", "east"}));
  // Cosine of "q" (0,2,0) with each vector: north 2/(2*1) = 1, north-east 2/(2*1.41421) = 0.70711,
  // east 0.
  EXPECT_NEAR((*all)[0].Score, 1.0f, 1e-6);
  EXPECT_NEAR((*all)[1].Score, 0.70710677f, 1e-6);
  EXPECT_NEAR((*all)[2].Score, 0.0f, 1e-6);
  // Metadata comes back with its types intact: n is still a number, although filters compare it as
  // text.
  EXPECT_EQ(json::value((*all)[0].Metadata), json::parse(R"({"lang":"en","n":1})"));

  // With the threshold at 0.5 the distance must be below 0.5: north has 0 and north-east about
  // 0.293, while east has 1 and drops out. The filter value that resembles SQL is bound as a
  // parameter, so it is only compared as text and matches nothing. The unknown namespace gives an
  // empty result, not an error.
  struct Case {
    const char* name;
    std::vector<Option> options;
    int n;
    std::vector<std::string> want;
  } cases[] = {
      {"limit", {}, 1, {"north"}},
      {"no documents", {}, 0, {}},
      {"threshold keeps scores above it", {WithScoreThreshold(0.5f)}, 10, {"north", "north-east"}},
      {"string filter", {WithFilters(json::parse(R"({"lang":"en"})").as_object())}, 10, {"north", "north-east"}},
      {"number filter", {WithFilters(json::parse(R"({"n":2})").as_object())}, 10, {"north-east"}},
      {"two filters", {WithFilters(json::parse(R"({"lang":"en","n":1})").as_object())}, 10, {"north"}},
      {"a value that looks like SQL", {WithFilters(json::parse(R"({"lang":"en' OR '1'='1"})").as_object())}, 10, {}},
      {"collection without a row", {vectorstores::WithNameSpace("nothing-here")}, 10, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto docs = RunAsync([&] { return (*store)->SimilaritySearch({}, "q", c.n, c.options); });
    ASSERT_TRUE(docs) << docs.error().message();
    EXPECT_EQ(Texts(*docs), c.want);
  }

  auto by_filter = RunAsync([&] {
    return (*store)->Search({}, 10, {WithFilters(json::parse(R"({"lang":"fr"})").as_object())});
  });
  ASSERT_TRUE(by_filter) << by_filter.error().message();
  EXPECT_EQ(Texts(*by_filter), std::vector<std::string>{"east"});
  // Search selects no score column, so the field keeps its default.
  EXPECT_EQ((*by_filter)[0].Score, 0.0f);
}

// Walks through the ways an add or a search is turned down, then checks through the embedder's
// call counts and a final Search that nothing was embedded too early or stored.
TEST_F(PgvectorStore, RefusalsStoreNothing) {
  auto store = Make();
  ASSERT_TRUE(store) << store.error().message();
  struct Case {
    const char* name;
    std::vector<Option> options;
    // The filters case passes an empty object on purpose: having a value at all is enough to be
    // refused.
    const char* want;
  } add_cases[] = {
      {"namespace", {vectorstores::WithNameSpace("x")}, "unsupported options"},
      {"threshold", {WithScoreThreshold(0.5f)}, "unsupported options"},
      {"filters", {WithFilters(json::object())}, "unsupported options"},
  };
  for (auto& c : add_cases) {
    SCOPED_TRACE(c.name);
    auto r = RunAsync([&] { return (*store)->AddDocuments({}, {Doc("north")}, c.options); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
  // A deduplicater that answers true for everything leaves no documents. That is a success with an
  // empty id list, and the embedder is not called.
  auto dropped = RunAsync([&] {
    return (*store)->AddDocuments({}, {Doc("north")}, {WithDeduplicater([](const Context&, const schema::Document&) { return true; })});
  });
  ASSERT_TRUE(dropped);
  EXPECT_TRUE(dropped->empty());
  // Makes the number of vectors differ from the number of documents, which has to be caught before
  // any insert is sent.
  embedder->drop_one = true;
  auto mismatch = RunAsync([&] { return (*store)->AddDocuments({}, {Doc("north"), Doc("east")}); });
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().message(), "number of vectors from embedder does not match number of documents");
  embedder->drop_one = false;
  // The one call is the mismatch case. The three refused adds and the fully deduplicated one
  // returned before reaching the embedder.
  EXPECT_EQ(embedder->document_calls.load(), 1) << "refused adds embed nothing";

  struct SearchCase {
    const char* name;
    std::vector<Option> options;
    const char* want;
  } search_cases[] = {
      {"threshold above 1", {WithScoreThreshold(1.5f)}, "score threshold must be between 0 and 1"},
      {"threshold below 0", {WithScoreThreshold(-0.1f)}, "score threshold must be between 0 and 1"},
      {"filters not a map", {WithFilters(std::string("lang = 'en'"))}, "invalid filters"},
  };
  // These checks come ahead of the embedding in SimilaritySearch, which the zero query count below
  // confirms.
  for (auto& c : search_cases) {
    SCOPED_TRACE(c.name);
    auto r = RunAsync([&] { return (*store)->SimilaritySearch({}, "q", 3, c.options); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
  EXPECT_EQ(embedder->query_calls.load(), 0);
  // Search needs no query vector, so it can look at the table without disturbing the counts.
  auto none = RunAsync([&] { return (*store)->Search({}, 10); });
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty()) << "nothing was stored";
}

// Builds three stores over the same tables, each in its own block so that its connection is closed
// before the next one opens; the server takes only one at a time.
TEST_F(PgvectorStore, ConstructionKeepsTheCollectionOrDeletesItFirst) {
  std::string first_uuid;
  {
    auto store = Make({WithCollectionMetadata(json::parse(R"({"v":1})").as_object())});
    ASSERT_TRUE(store) << store.error().message();
    first_uuid = (*store)->collectionUUID();
    // The usual text form of a uuid: 32 hex digits and 4 hyphens.
    EXPECT_EQ(first_uuid.size(), 36u);
    ASSERT_TRUE(RunAsync([&] { return (*store)->AddDocuments({}, {Doc("north")}); }));
  }
  {
    auto again = Make({WithCollectionMetadata(json::parse(R"({"v":2})").as_object())});
    ASSERT_TRUE(again) << again.error().message();
    // The second construction hits the name conflict, which updates the metadata but keeps the row
    // and its uuid. That is why the document added earlier is still found.
    EXPECT_EQ((*again)->collectionUUID(), first_uuid);
    auto docs = RunAsync([&] { return (*again)->Search({}, 10); });
    ASSERT_TRUE(docs);
    EXPECT_EQ(docs->size(), 1u);
  }
  {
    auto fresh = Make({WithPreDeleteCollection(true)});
    ASSERT_TRUE(fresh) << fresh.error().message();
    // Deleting the old row first lets the insert store a new uuid; without the delete the old one
    // would have survived.
    EXPECT_NE((*fresh)->collectionUUID(), first_uuid);
    auto docs = RunAsync([&] { return (*fresh)->Search({}, 10); });
    ASSERT_TRUE(docs);
    EXPECT_TRUE(docs->empty()) << "the old collection's documents went with it";
    ASSERT_TRUE(RunAsync([&] { return (*fresh)->DropTables({}); }));
  }
  auto conn = PgConn::Connect({}, server->dsn());
  // A direct connection does not pass through Make, so it needs its own retry. SELECT 1 is part of
  // the condition because a connection that opened may still be turned away on first use.
  for (int attempt = 0; attempt < 20 && (!conn || !(*conn)->Exec({}, "SELECT 1")); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    conn = PgConn::Connect({}, server->dsn());
  }
  ASSERT_TRUE(conn) << conn.error().message();
  // PostgreSQL folds unquoted names to lower case, and this compares against the folded name. It
  // matches because Unique is given lower-case bases.
  auto rows = (*conn)->Exec({}, "SELECT count(*) FROM pg_tables WHERE tablename = $1", {embedding_table});
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ((*rows)[0][0], "0");
}

// Deadlines, cancellation and concurrent construction on the real
// PostgreSQL server of the test run (PGlite ignores cancel requests).
class PgvectorOnPostgres : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* dsn = std::getenv("PONTREL_TEST_PG_DSN");
    if (dsn == nullptr || *dsn == '\0') GTEST_SKIP() << "PONTREL_TEST_PG_DSN is not set";
    dsn_ = dsn;
    // Two connections are needed: holder_ sits inside an open transaction to keep the lock, while
    // monitor_ reads the activity view.
    auto holder = PgConn::Connect({}, dsn_);
    ASSERT_TRUE(holder) << holder.error().message();
    holder_ = std::move(*holder);
    // The activity view is read outside any transaction: inside one it is
    // a snapshot taken once.
    auto monitor = PgConn::Connect({}, dsn_);
    ASSERT_TRUE(monitor) << monitor.error().message();
    monitor_ = std::move(*monitor);
  }
  // Holds the first schema lock, as a construction in another process would.
  void HoldSchemaLock() {
    ASSERT_TRUE(holder_->Exec({}, "BEGIN"));
    // The same number as kLockExtension in pgvector.cpp, which is not visible from here. If that
    // key changes and this one does not, constructions no longer wait and the tests below lose
    // their starting point.
    ASSERT_TRUE(holder_->Exec({}, "SELECT pg_advisory_xact_lock(1573678846307946496)"));
  }
  // Counts this process's stores that are blocked on an advisory lock. The application name given
  // in Options tells them from other sessions. A failed query returns -1, which equals none of the
  // counts the tests wait for.
  int Waiting() {
    auto rows = monitor_->Exec({},
                              "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
                              "AND query LIKE '%pg_advisory_xact_lock%' AND application_name = $1", {app_});
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? std::stoi(*(*rows)[0][0]) : -1;
  }
  // Counts client sessions only, so server background processes do not disturb the number.
  int Connections() {
    auto rows = monitor_->Exec({},
                              "SELECT count(*) FROM pg_stat_activity WHERE backend_type = 'client backend' "
                              "AND application_name = $1", {app_});
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? std::stoi(*(*rows)[0][0]) : -1;
  }
  // Each call makes new table names, so constructions meant to meet on the same tables must share
  // one result. The application name is appended as a keyword, so the connection string has to be
  // in key=value form, not a URI.
  std::vector<StoreOption> Options() {
    return {WithConnectionURL(dsn_ + " application_name=" + app_), WithEmbedder(std::make_shared<FakeEmbedder>()),
            WithEmbeddingTableName(Unique("emb")), WithCollectionTableName(Unique("coll"))};
  }
  // Polls up to 100 times, 50 ms apart, so about five seconds at most. The server can list a
  // session for a moment after the client has closed it, so a single look would be unreliable.
  bool WaitUntil(std::function<bool()> cond) {
    for (int i = 0; i < 100; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  std::string dsn_;
  // Marks this process's stores, apart from tests running beside it.
  std::string app_ = "pgvector_test_" + std::to_string(::getpid());
  std::unique_ptr<PgConn> holder_;
  std::unique_ptr<PgConn> monitor_;
};

TEST_F(PgvectorOnPostgres, DeadlineCancelsTheWaitingStatementAndClosesTheConnection) {
  HoldSchemaLock();
  // Nothing of ours may be waiting beforehand, or the final count would prove nothing.
  ASSERT_EQ(Waiting(), 0);
  auto started = std::chrono::steady_clock::now();
  // New gets as far as the first advisory lock, which holder_ never releases in this test, so only
  // the deadline can end the wait.
  auto store = RunAsync([&] { return New(Context::WithTimeout(std::chrono::milliseconds(300)), Options()); });
  ASSERT_FALSE(store);
  EXPECT_TRUE(store.error().Is(ErrorKind::kDeadlineExceeded)) << store.error().message();
  // Ten times the 300 ms deadline: loose enough for a slow machine, yet it shows that the call did
  // not stay stuck on the lock.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(3000));
  EXPECT_TRUE(WaitUntil([&] { return Waiting() == 0 && Connections() == 0; }))
      << "the statement was cancelled on the server and the connection closed";
}

TEST_F(PgvectorOnPostgres, StopCancelsTheWaitingStatement) {
  HoldSchemaLock();
  std::stop_source stop;
  Context ctx;
  ctx.stop = stop.get_token();
  // New does not return while the lock is held, so it runs on its own thread and leaves this one
  // free to request the stop.
  auto pending = std::async(std::launch::async, [&] { return RunAsync([&] { return New(ctx, Options()); }); });
  // Without this wait the stop could arrive before the statement is running, and cancelling a
  // waiting statement would go untested.
  ASSERT_TRUE(WaitUntil([&] { return Waiting() == 1; })) << "the construction waits at the first lock";
  stop.request_stop();
  auto store = pending.get();
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message(), "context canceled");
  EXPECT_TRUE(WaitUntil([&] { return Waiting() == 0 && Connections() == 0; }));
}

TEST_F(PgvectorOnPostgres, ConcurrentConstructionsTakeTheLocksOneAfterTheOther) {
  HoldSchemaLock();
  auto options = Options();  // both against the same (missing) tables
  auto first = std::async(std::launch::async, [&] { return RunAsync([&] { return New({}, options); }); });
  auto second = std::async(std::launch::async, [&] { return RunAsync([&] { return New({}, options); }); });
  // Both must be queued before the lock is released; otherwise one could finish before the other
  // starts and nothing would be contended.
  ASSERT_TRUE(WaitUntil([&] { return Waiting() == 2; })) << "both wait behind the holder";
  // Ending the transaction releases its advisory lock, which lets one construction through while
  // the other waits for that one's transaction to end.
  ASSERT_TRUE(holder_->Exec({}, "ROLLBACK"));
  auto a = first.get();
  auto b = second.get();
  // Where the server has pgvector both succeed on one collection row; where
  // it has none both fail at the extension, one after the other, and
  // neither is left waiting or deadlocked.
  ASSERT_EQ(a.has_value(), b.has_value()) << (a ? "" : a.error().message()) << " / " << (b ? "" : b.error().message());
  if (a) {
    // The later construction finds the row already there, keeps it on conflict and reads back the
    // uuid the earlier one stored.
    EXPECT_EQ((*a)->collectionUUID(), (*b)->collectionUUID());
  } else {
    EXPECT_EQ(a.error().message(), b.error().message());
    EXPECT_NE(a.error().message().find("vector"), std::string::npos) << a.error().message();
  }
  // Overwriting the results destroys any stores they hold, which closes their connections.
  // Otherwise the check below would wait for sessions that are still open.
  a = Fail("done");
  b = Fail("done");
  EXPECT_TRUE(WaitUntil([&] { return Waiting() == 0 && Connections() == 0; }));
}

}  // namespace
}  // namespace pontrel::quillet::vectorstores::pgvector
