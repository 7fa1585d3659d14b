/*
 * Exercises the SQL layer from its text helpers up to live databases. Plain tests check
 * placeholder rewriting, SQLite DSN handling, time text and connection strings without needing a
 * PostgreSQL server. The BothBackends fixture gives each parameterized test a database of its own
 * and runs the same body on SQLite and PostgreSQL, so a difference between the drivers shows up as
 * a failure of one variant. The Parent and Child specs feed the migration test, which runs
 * EnsureTables over an older and then a newer shape of the same tables.
 */
#include <gtest/gtest.h>

// Specs below name only the fields that matter to each case.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/sql/database.h"
#include "platform/sql/drivers.h"
#include "platform/sql/schema.h"
#include "platform/sql/time_text.h"

namespace pontrel::platform::sql {
namespace {

using namespace std::chrono_literals;

TEST(RewritePlaceholders, NumbersOnlyRealPlaceholders) {
  struct Case {
    std::string_view in, want;
  };
  // Question marks inside string literals, quoted identifiers and line comments must survive, and
  // they must not use up a number: after '?' in a literal, the next real placeholder is still $1.
  // The doubled quote in 'it''s ?' must not end the literal early.
  const Case cases[] = {
      {"SELECT 1", "SELECT 1"},
      {"a = ? AND b = ?", "a = $1 AND b = $2"},
      {"a = '?' AND b = ?", "a = '?' AND b = $1"},
      {"\"we?ird\" = ?", "\"we?ird\" = $1"},
      {"a = 'it''s ?' OR b = ?", "a = 'it''s ?' OR b = $1"},
      {"-- what?\nx = ?", "-- what?\nx = $1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(internal::RewritePlaceholders(c.in), c.want);
  }
}

TEST(SqliteDsn, FileDatabasesNeverUseTheSharedCache) {
  struct Case {
    std::string_view dsn, want;
  };
  // Only file databases lose the shared cache; both spellings of an in-memory database keep it. A
  // plain name with options gains the "file:" prefix, since SQLite would otherwise take the
  // options as part of the file name, while a plain name without options passes through unchanged.
  const Case cases[] = {
      {"file:./data/pontrel.db?cache=shared&mode=rwc", "file:./data/pontrel.db?cache=private&mode=rwc"},
      {"file:x.db?mode=rwc&cache=shared", "file:x.db?mode=rwc&cache=private"},
      {"file::memory:?cache=shared", "file::memory:?cache=shared"},
      {"file:mem1?mode=memory&cache=shared", "file:mem1?mode=memory&cache=shared"},
      {"plain.db", "plain.db"},
      {"data/plain.db?cache=shared&mode=rwc", "file:data/plain.db?cache=private&mode=rwc"},
      {":memory:", ":memory:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dsn);
    EXPECT_EQ(internal::SqliteUriForTest(c.dsn), c.want);
  }
}

TEST(TimeText, FixedWidthOrdersLikeTheInstants) {
  using std::chrono::sys_days;
  Time a = sys_days{std::chrono::year{2026} / 1 / 2} + 3h + 4min + 5s + 6ns;
  // 6 ns plus 994 ns is 1000 ns, so the fraction goes from .000000006 to .000001000. Text
  // comparison gets this right only because all nine digits are written.
  Time b = a + 994ns;
  // October against January checks that the month is padded: "01" must sort before "10".
  Time c = sys_days{std::chrono::year{2026} / 10 / 1};
  EXPECT_EQ(FormatTime(a), "2026-01-02 03:04:05.000000006+00:00");
  EXPECT_LT(FormatTime(a), FormatTime(b));
  EXPECT_LT(FormatTime(b), FormatTime(c));
  for (Time t : {a, b, c}) EXPECT_EQ(ParseTime(FormatTime(t)).value(), t);
}

TEST(TimeText, ReadsTheFormsDriversReturn) {
  using std::chrono::sys_days;
  Time base = sys_days{std::chrono::year{2026} / 12 / 16} + 18h + 46min + 7s;
  struct Case {
    std::string_view text;
    Time want;
  };
  // The accepted forms vary in separator, fraction length and offset. 20:46:07.5+02:00 is
  // 18:46:07.5 in UTC, hence base + 500ms, and text without an offset is read as UTC.
  const Case cases[] = {
      {"2026-12-16 18:46:07.123456+00", base + 123456us},
      {"2026-12-16 18:46:07+00", base},
      {"2026-12-16T18:46:07Z", base},
      {"2026-12-16T20:46:07.5+02:00", base + 500ms},
      {"2026-12-16 18:46:07", base},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = ParseTime(c.text);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(*t, c.want);
  }
  // Empty text, a month out of range and a trailing zone name must give an error rather than some
  // default time.
  for (std::string_view bad : {"", "yesterday", "2026-13-01 00:00:00", "2026-12-16 18:46:07 UTC"}) {
    EXPECT_FALSE(ParseTime(bad)) << bad;
  }
}

// Runs each test on a SQLite file in a temp dir and on the PostgreSQL server
// named by PONTREL_TEST_PG_DSN (skipped when it is unset).
class BothBackends : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "postgres") {
      const char* dsn = std::getenv("PONTREL_TEST_PG_DSN");
      if (!dsn || !*dsn) GTEST_SKIP() << "PONTREL_TEST_PG_DSN is not set";
      // Tests share one server: each works in a schema of its own.
      std::string schema = "t_" + std::to_string(::getpid()) + "_" +
                           ::testing::UnitTest::GetInstance()->current_test_info()->name();
      // The schema name is used unquoted below, so it is reduced to lower-case letters, digits and
      // underscores. The slash that a parameterized test has in its name becomes an underscore
      // here.
      for (char& ch : schema) {
        ch = std::isalnum(static_cast<unsigned char>(ch))
                 ? static_cast<char>(std::tolower(static_cast<unsigned char>(ch)))
                 : '_';
      }
      // PostgreSQL cuts identifiers at 63 bytes; staying below that keeps the full name in force
      // everywhere it is used.
      if (schema.size() > 60) schema.resize(60);
      {
        // The schema has to exist before the test's own pool works in it, so a short-lived
        // database handle creates it. Dropping first clears leftovers of an earlier run that had
        // the same process id.
        auto boot = Open("postgres", dsn);
        ASSERT_TRUE(boot) << boot.error().message();
        ASSERT_TRUE((*boot)->Exec(Once("DROP SCHEMA IF EXISTS " + schema + " CASCADE")));
        ASSERT_TRUE((*boot)->Exec(Once("CREATE SCHEMA " + schema)));
      }
      // Putting search_path in the connection string applies it to every connection the pool
      // opens, not just the first. It also makes current_schema() in the catalog lookups of
      // EnsureTables name this schema.
      auto db = Open("postgres", std::string(dsn) + " options='-csearch_path=" + schema + "'",
                     options_);
      ASSERT_TRUE(db) << db.error().message();
      db_ = std::move(*db);
    } else {
      dir_ = std::filesystem::temp_directory_path() /
             ("sql_test_" + std::to_string(::getpid()) + "_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
      std::filesystem::remove_all(dir_);
      // The directory was just removed, so opening must create it again. The DSN asks for the
      // shared cache on purpose: the driver turns that into a private one for files.
      auto db = Open("sqlite", "file:" + (dir_ / "t.db").string() + "?cache=shared&mode=rwc",
                     options_);
      ASSERT_TRUE(db) << db.error().message();
      db_ = std::move(*db);
    }
  }
  // GoogleTest calls this even when SetUp skipped or failed, so db_ may be null and dir_ empty.
  // The database is closed before its directory is deleted.
  void TearDown() override {
    if (db_) (void)db_->Close();
    db_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  bool pg() const { return GetParam() == "postgres"; }

  PoolOptions options_{.max_open_conns = 4, .max_idle_conns = 4};
  std::unique_ptr<Database> db_;
  std::filesystem::path dir_;
};

TEST_P(BothBackends, BindsAndReadsEveryType) {
  ASSERT_TRUE(db_->Exec(Once(pg() ? "CREATE TABLE v (i bigint, d double precision, t text, "
                                    "b bytea, n bigint, f boolean, ts timestamptz)"
                                  : "CREATE TABLE v (i integer, d real, t text, b blob, "
                                    "n integer, f numeric, ts datetime)")));
  Time when = std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + 5h + 123456us;
  // Adding 999 ns tells truncation from rounding: rounding would store 123457 microseconds, while
  // the test expects 123456 back.
  Time sub_micro = when + 999ns;  // kept to the microsecond, truncated
  // The explicit length of 5 is needed because the first byte is NUL, which would otherwise end
  // the string at once. The 0xff byte is not valid UTF-8, so the value survives only if it is
  // handled as binary.
  const std::string blob("\0\x01\xff?'", 5);
  // The integer is -(2^53 + 1), which a double cannot represent, so a detour through floating
  // point would change it.
  auto ins = db_->Exec("INSERT INTO v VALUES (?, ?, ?, ?, ?, ?, ?)", int64_t{-9007199254740993},
                       2.5, "it's ? \"quoted\"", Blob{blob}, Null{}, true, sub_micro);
  ASSERT_TRUE(ins) << ins.error().message();
  EXPECT_EQ(*ins, 1);
  int rows = 0;
  // The filter binds a bool as well, so the stored flag must also compare equal to a bound true.
  Status s = db_->Query("SELECT i, d, t, b, n, f, ts FROM v WHERE f = ?", [&](const Row& r) -> Status {
    ++rows;
    EXPECT_EQ(r.Int64(0), -9007199254740993);
    EXPECT_EQ(r.Double(1), 2.5);
    EXPECT_EQ(r.Text(2), "it's ? \"quoted\"");
    EXPECT_EQ(r.Bytes(3), blob);
    EXPECT_TRUE(r.IsNull(4));
    EXPECT_FALSE(r.IsNull(0));
    EXPECT_TRUE(r.Bool(5));
    EXPECT_EQ(r.TimeAt(6).value(), when);
    return {};
  }, true);
  ASSERT_TRUE(s) << s.error().message();
  // Without this count, a query that returned no row would skip the checks in the callback and
  // still pass.
  EXPECT_EQ(rows, 1);
}

TEST_P(BothBackends, ErrorsCarryTheDriverTextAndKind) {
  ASSERT_TRUE(db_->Exec(Once("CREATE TABLE u (k text NOT NULL)")));
  ASSERT_TRUE(db_->Exec(Once("CREATE UNIQUE INDEX idx_u_k ON u (k)")));
  ASSERT_TRUE(db_->Exec("INSERT INTO u (k) VALUES (?)", "a"));
  auto dup = db_->Exec("INSERT INTO u (k) VALUES (?)", "a");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind(), ErrorKind::kAlreadyExists);
  // The message is the engine's own wording, so it differs by backend, while the kind above is the
  // same for both.
  EXPECT_NE(dup.error().message().find(pg() ? "duplicate key" : "UNIQUE constraint failed"),
            std::string::npos)
      << dup.error().message();
  // A missing table is an error of another sort and must not be reported as a duplicate.
  auto bad = db_->Exec("INSERT INTO nowhere (k) VALUES (?)", "a");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::kOther);
  // An error leaves the connection usable.
  EXPECT_TRUE(db_->Exec("INSERT INTO u (k) VALUES (?)", "b"));
}

TEST_P(BothBackends, TransactionsCommitRollBackAndRollBackWhenDropped) {
  ASSERT_TRUE(db_->Exec(Once("CREATE TABLE t (k text)")));
  auto count = [&] {
    // Starting at -1 keeps a callback that never ran from looking like an empty table.
    int64_t n = -1;
    EXPECT_TRUE(db_->Query("SELECT count(*) FROM t", [&](const Row& r) -> Status {
      n = r.Int64(0);
      return {};
    }));
    return n;
  };
  {
    auto tx = db_->Begin();
    ASSERT_TRUE(tx) << tx.error().message();
    ASSERT_TRUE((*tx)->Exec("INSERT INTO t VALUES (?)", "kept"));
    ASSERT_TRUE((*tx)->Commit());
    // A committed transaction must refuse further statements; if "late" got through, the final
    // count would be 2.
    EXPECT_FALSE((*tx)->Exec("INSERT INTO t VALUES (?)", "late"));
  }
  {
    auto tx = db_->Begin();
    ASSERT_TRUE((*tx)->Exec("INSERT INTO t VALUES (?)", "undone"));
    ASSERT_TRUE((*tx)->Rollback());
  }
  {
    // Neither Commit nor Rollback is called here: leaving the scope destroys the transaction, and
    // that alone must undo the insert.
    auto tx = db_->Begin();
    ASSERT_TRUE((*tx)->Exec("INSERT INTO t VALUES (?)", "dropped"));
  }
  EXPECT_EQ(count(), 1);
}

TEST_P(BothBackends, PingGivesUpWhenEveryConnectionIsTaken) {
  db_->SetMaxOpenConns(1);
  // With the limit at one, this open transaction holds the only connection, so the ping below can
  // do nothing but wait until its 50 ms run out.
  auto tx = db_->Begin();
  ASSERT_TRUE(tx);
  Status ping = db_->Ping(50ms);
  ASSERT_FALSE(ping);
  EXPECT_EQ(ping.error().kind(), ErrorKind::kDeadlineExceeded);
  ASSERT_TRUE((*tx)->Rollback());
  // Destroys the transaction object so that it cannot keep the connection from the second ping.
  tx->reset();
  EXPECT_TRUE(db_->Ping(5s));
}

TEST_P(BothBackends, PoolNeverOpensMoreThanTheLimit) {
  db_->SetMaxOpenConns(2);
  ASSERT_TRUE(db_->Exec(Once("CREATE TABLE c (n integer)")));
  std::atomic<int> in_flight{0}, peak{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 20; ++j) {
        auto tx = db_->Begin();
        ASSERT_TRUE(tx) << tx.error().message();
        int now = ++in_flight;
        int old = peak.load();
        // Raises peak to now if it is larger. A failed exchange reloads old with the current peak,
        // so the loop ends once another thread has recorded a value at least as high.
        while (now > old && !peak.compare_exchange_weak(old, now)) {
        }
        ASSERT_TRUE((*tx)->Exec("INSERT INTO c VALUES (?)", j));
        // Counted down before Commit, while the connection is still held. After Commit, another
        // thread could already have begun on the freed connection, and three would be counted with
        // only two open.
        --in_flight;
        ASSERT_TRUE((*tx)->Commit());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(peak.load(), 2);
  int64_t n = 0;
  ASSERT_TRUE(db_->Query("SELECT count(*) FROM c", [&](const Row& r) -> Status {
    n = r.Int64(0);
    return {};
  }));
  // 6 threads times 20 inserts; a smaller number would mean that a committed row was lost.
  EXPECT_EQ(n, 120);
}

TEST_P(BothBackends, ALostConnectionIsReplaced) {
  if (!pg()) GTEST_SKIP() << "only a server can drop a connection";
  // One connection at most, so both process id queries would reach the same server process unless
  // the pool replaced it.
  db_->SetMaxOpenConns(1);
  int64_t pid = 0;
  ASSERT_TRUE(db_->Query("SELECT pg_backend_pid()", [&](const Row& r) -> Status {
    pid = r.Int64(0);
    return {};
  }));
  // The kill comes from a separate database handle, because the pool under test has only the
  // connection that is to be ended.
  auto killer = Open("postgres", std::getenv("PONTREL_TEST_PG_DSN"));
  ASSERT_TRUE(killer);
  ASSERT_TRUE((*killer)->Query("SELECT pg_terminate_backend(?)", [](const Row&) -> Status {
    return {};
  }, pid));
  // The statement on the dead connection fails; the pool then drops it and
  // the next statement runs on a new one.
  (void)db_->Exec("SELECT 1");
  int64_t again = 0;
  Status s = db_->Query("SELECT pg_backend_pid()", [&](const Row& r) -> Status {
    again = r.Int64(0);
    return {};
  });
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_NE(again, pid);
}

TableSpec Parent() {
  return {.name = "parents",
          .columns = {{.name = "id", .type = ColumnType::kId, .primary_key = true},
                      {.name = "name", .type = ColumnType::kVarchar, .length = 20, .not_null = true}},
          .indexes = {{.name = "idx_parents_name", .columns = {"name"}, .unique = true}}};
}

// Child(false) is the older shape of the table and Child(true) the newer one. The extra index
// covers the new column note together with the existing weight, so it can only be built once note
// has been added.
TableSpec Child(bool with_extra) {
  TableSpec t{.name = "children",
              .columns = {{.name = "id", .type = ColumnType::kId, .primary_key = true},
                          {.name = "parent_id", .type = ColumnType::kUnsigned, .not_null = true},
                          {.name = "weight", .type = ColumnType::kInteger, .default_sql = "1"}},
              .foreign_keys = {{.name = "fk_children_parent", .column = "parent_id",
                                .ref_table = "parents", .cascade = true}}};
  if (with_extra) {
    t.columns.push_back({.name = "note", .type = ColumnType::kText, .default_sql = "''"});
    t.indexes.push_back({.name = "idx_children_note", .columns = {"note", "weight"}});
  }
  return t;
}

TEST_P(BothBackends, EnsureTablesIsAdditiveAndOrdersByReferences) {
  TableSpec parent = Parent(), child = Child(false);
  const TableSpec* listed[] = {&child, &parent};  // child first on purpose
  ASSERT_TRUE(EnsureTables(*db_, listed));
  ASSERT_TRUE(db_->Exec("INSERT INTO parents (name) VALUES (?)", "p"));
  // Relies on the first parent getting id 1 in a fresh table. weight is left out so that its
  // default of 1 is filled in.
  ASSERT_TRUE(db_->Exec("INSERT INTO children (parent_id) VALUES (?)", 1));

  TableSpec child2 = Child(true);
  const TableSpec* again[] = {&child2, &parent};
  // The table now holds a row, so this run takes the ALTER TABLE path, and the existing row must
  // come through with the new column's default.
  Status s = EnsureTables(*db_, again);
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE(EnsureTables(*db_, again));  // a second run changes nothing

  int rows = 0;
  ASSERT_TRUE(db_->Query("SELECT weight, note FROM children", [&](const Row& r) -> Status {
    ++rows;
    EXPECT_EQ(r.Int64(0), 1);
    EXPECT_EQ(r.Text(1), "");
    return {};
  }));
  EXPECT_EQ(rows, 1);

  // Foreign keys hold on both backends, and cascade with a hard delete.
  EXPECT_FALSE(db_->Exec("INSERT INTO children (parent_id) VALUES (?)", 99));
  ASSERT_TRUE(db_->Exec("DELETE FROM parents WHERE id = ?", 1));
  ASSERT_TRUE(db_->Query("SELECT count(*) FROM children", [&](const Row& r) -> Status {
    EXPECT_EQ(r.Int64(0), 0);
    return {};
  }));
  // The unique index was made.
  ASSERT_TRUE(db_->Exec("INSERT INTO parents (name) VALUES (?)", "q"));
  auto dup = db_->Exec("INSERT INTO parents (name) VALUES (?)", "q");
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind(), ErrorKind::kAlreadyExists);
}

// The parameter doubles as the test name suffix, so variants read .../sqlite and .../postgres;
// GoogleTest allows only letters, digits and underscores there.
INSTANTIATE_TEST_SUITE_P(Sql, BothBackends, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

TEST(SqliteFile, RunsInWalMode) {
  auto dir = std::filesystem::temp_directory_path() / ("sql_wal_" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  auto db = Open("sqlite", (dir / "w.db").string());
  ASSERT_TRUE(db) << db.error().message();
  std::string mode;
  ASSERT_TRUE((*db)->Query("PRAGMA journal_mode", [&](const Row& r) -> Status {
    mode = r.Text(0);
    return {};
  }));
  EXPECT_EQ(mode, "wal");
  (void)(*db)->Close();
  // WAL mode can keep extra files beside the database, so the whole directory is removed.
  std::filesystem::remove_all(dir);
}

TEST(SqliteMemory, OneConnectionKeepsTheData) {
  // An in-memory database vanishes with its last connection. Ten connections are allowed here, yet
  // the three statements below must still see the same table and row.
  auto db = Open("sqlite", "file::memory:?cache=shared", {.max_open_conns = 10});
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->Exec(Once("CREATE TABLE m (k text)")));
  ASSERT_TRUE((*db)->Exec("INSERT INTO m VALUES (?)", "x"));
  int n = 0;
  ASSERT_TRUE((*db)->Query("SELECT k FROM m", [&](const Row&) -> Status {
    ++n;
    return {};
  }));
  EXPECT_EQ(n, 1);
}

TEST(PostgresPing, GivesUpOnAServerThatNeverAnswers) {
  // A socket that listens but never accepts: the kernel completes the TCP
  // handshake and then nothing ever answers the start-up message.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  // The zeroed address leaves the port at 0, so the kernel picks a free one at bind, and
  // getsockname reads it back for the connection string.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  auto db = Open("postgres", "host=127.0.0.1 port=" + std::to_string(ntohs(addr.sin_port)) +
                                 " user=x dbname=x sslmode=disable");
  // Open must succeed although the server is silent, so the wait falls to Ping and its 200 ms
  // limit.
  ASSERT_TRUE(db);
  Status ping = (*db)->Ping(200ms);
  ASSERT_FALSE(ping);
  EXPECT_EQ(ping.error().kind(), ErrorKind::kDeadlineExceeded);
  EXPECT_EQ(ping.error().message(), "context deadline exceeded");
  ::close(fd);
}

TEST(Open, RefusesUnknownDriversAndBadConnectionStrings) {
  EXPECT_FALSE(Open("mysql", "x"));
  // Both PostgreSQL strings are malformed, one with an open quote and one without any key=value
  // pair, so Open must reject them from the text alone, before a server matters.
  EXPECT_FALSE(Open("postgres", "host='unterminated"));
  EXPECT_FALSE(Open("postgres", "nonsense without equals"));
}

}  // namespace
}  // namespace pontrel::platform::sql
