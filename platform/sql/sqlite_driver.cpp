// SQLite driver over the sqlite3 C API.
#include <sqlite3.h>

#include <charconv>
#include <filesystem>
#include <unordered_map>

#include "platform/sql/connection.h"
#include "platform/sql/drivers.h"
#include "platform/sql/time_text.h"

namespace pontrel::platform::sql::internal {
namespace {

constexpr int kBusyTimeoutMs = 5000;

// A statement inside a transaction that may fail half way (any insert into a
// table with a unique index) keeps the pages it changes in a statement
// journal. SQLite moves that journal to a temporary file once it passes
// 64 KiB, which a multi-row insert of a few dozen rows does: every such
// statement then creates, writes and deletes a file. SQLite also takes this
// limit as the size of the one block it allocates for the journal in memory,
// at each statement, so it is kept to what the largest insert (64 analytics
// rows, about 40 pages) needs with room to spare, not more.
constexpr int kStatementJournalInMemory = 512 << 10;

struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

Error SqliteError(sqlite3* db, int rc) {
  std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  int ext = db ? sqlite3_extended_errcode(db) : rc;
  ErrorKind kind = ErrorKind::kOther;
  if (ext == SQLITE_CONSTRAINT_UNIQUE || ext == SQLITE_CONSTRAINT_PRIMARYKEY) {
    kind = ErrorKind::kAlreadyExists;
  }
  return Error(std::move(message), kind);
}

class SqliteRow : public Row {
 public:
  explicit SqliteRow(sqlite3_stmt* stmt) : stmt_(stmt) {}
  int ColumnCount() const override { return sqlite3_column_count(stmt_); }
  bool IsNull(int c) const override { return sqlite3_column_type(stmt_, c) == SQLITE_NULL; }
  int64_t Int64(int c) const override { return sqlite3_column_int64(stmt_, c); }
  double Double(int c) const override { return sqlite3_column_double(stmt_, c); }
  bool Bool(int c) const override {
    if (sqlite3_column_type(stmt_, c) == SQLITE_TEXT) {
      std::string_view t = Text(c);
      return t == "1" || t == "true" || t == "TRUE" || t == "t";
    }
    return sqlite3_column_int64(stmt_, c) != 0;
  }
  std::string_view Text(int c) const override {
    const unsigned char* p = sqlite3_column_text(stmt_, c);
    if (!p) return {};
    return {reinterpret_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, c))};
  }
  std::string Bytes(int c) const override {
    const void* p = sqlite3_column_blob(stmt_, c);
    if (!p) return {};
    return {static_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(stmt_, c))};
  }
  Result<Time> TimeAt(int c) const override {
    if (IsNull(c)) return Time{};
    return ParseTime(Text(c));
  }

 private:
  sqlite3_stmt* stmt_;
};

class SqliteConnection : public Connection {
 public:
  explicit SqliteConnection(sqlite3* db) : db_(db) {}
  ~SqliteConnection() override {
    for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
    sqlite3_close_v2(db_);
  }

  Result<int64_t> Execute(const Sql& sql, std::span<const Value> args) override {
    auto stmt = Prepare(sql, args);
    if (!stmt) return std::unexpected(stmt.error());
    int rc;
    while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return std::unexpected(SqliteError(db_, rc));
    return static_cast<int64_t>(sqlite3_changes64(db_));
  }

  Status Select(const Sql& sql, std::span<const Value> args, RowFn fn, int64_t& rows) override {
    auto stmt = Prepare(sql, args);
    if (!stmt) return std::unexpected(stmt.error());
    SqliteRow row(stmt->get());
    for (;;) {
      int rc = sqlite3_step(stmt->get());
      if (rc == SQLITE_DONE) return {};
      if (rc != SQLITE_ROW) return std::unexpected(SqliteError(db_, rc));
      ++rows;
      Status s = fn(row);
      if (!s) return s;
    }
  }

  Status Ping(std::chrono::milliseconds) override {
    int64_t rows = 0;
    return Select(Sql("SELECT 1"), {}, [](const Row&) -> Status { return {}; }, rows);
  }

  Status Begin() override {
    auto r = Execute(Sql("BEGIN IMMEDIATE"), {});
    if (!r) return std::unexpected(r.error());
    return {};
  }

  bool broken() const override { return false; }

  Status Pragmas(bool wal) {
    if (wal) {
      int64_t rows = 0;
      Status s = Select(Once("PRAGMA journal_mode=WAL"), {},
                        [](const Row&) -> Status { return {}; }, rows);
      if (!s) return s;
    }
    for (const char* pragma : {"PRAGMA foreign_keys=ON", "PRAGMA synchronous=NORMAL"}) {
      auto r = Execute(Once(pragma), {});
      if (!r) return std::unexpected(r.error());
    }
    return {};
  }

 private:
  // Resets the statement when the caller is done with it; an uncached one is
  // finalized instead.
  struct StmtRef {
    sqlite3_stmt* stmt;
    bool owned;
    StmtRef(sqlite3_stmt* s, bool o) : stmt(s), owned(o) {}
    StmtRef(StmtRef&& o) noexcept : stmt(std::exchange(o.stmt, nullptr)), owned(o.owned) {}
    ~StmtRef() {
      if (!stmt) return;
      if (owned) {
        sqlite3_finalize(stmt);
      } else {
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
      }
    }
    sqlite3_stmt* get() const { return stmt; }
  };

  Result<StmtRef> Prepare(const Sql& sql, std::span<const Value> args) {
    sqlite3_stmt* stmt = nullptr;
    bool owned = !sql.cache;
    if (sql.cache) {
      auto it = cache_.find(sql.text);
      if (it != cache_.end()) stmt = it->second;
    }
    if (!stmt) {
      int rc = sqlite3_prepare_v3(db_, sql.text.data(), static_cast<int>(sql.text.size()),
                                  sql.cache ? SQLITE_PREPARE_PERSISTENT : 0, &stmt, nullptr);
      if (rc != SQLITE_OK) return std::unexpected(SqliteError(db_, rc));
      if (!stmt) return Fail("sql: empty statement");
      if (sql.cache) cache_.emplace(std::string(sql.text), stmt);
    }
    StmtRef ref(stmt, owned);
    int want = sqlite3_bind_parameter_count(stmt);
    if (want != static_cast<int>(args.size())) {
      return Fail("sql: statement expects " + std::to_string(want) + " arguments, got " +
                  std::to_string(args.size()));
    }
    char time_buf[kTimeTextSize];
    for (size_t i = 0; i < args.size(); ++i) {
      int idx = static_cast<int>(i) + 1;
      int rc = std::visit(
          [&](const auto& v) -> int {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Null>) {
              return sqlite3_bind_null(stmt, idx);
            } else if constexpr (std::is_same_v<T, int64_t>) {
              return sqlite3_bind_int64(stmt, idx, v);
            } else if constexpr (std::is_same_v<T, double>) {
              return sqlite3_bind_double(stmt, idx, v);
            } else if constexpr (std::is_same_v<T, bool>) {
              return sqlite3_bind_int(stmt, idx, v ? 1 : 0);
            } else if constexpr (std::is_same_v<T, std::string_view>) {
              return sqlite3_bind_text64(stmt, idx, v.data(), v.size(), SQLITE_STATIC,
                                         SQLITE_UTF8);
            } else if constexpr (std::is_same_v<T, Blob>) {
              return sqlite3_bind_blob64(stmt, idx, v.bytes.data(), v.bytes.size(),
                                         SQLITE_STATIC);
            } else {
              FormatTimeTo(std::chrono::floor<std::chrono::microseconds>(v), time_buf);
              return sqlite3_bind_text64(stmt, idx, time_buf, kTimeTextSize, SQLITE_TRANSIENT,
                                         SQLITE_UTF8);
            }
          },
          args[i]);
      if (rc != SQLITE_OK) return std::unexpected(SqliteError(db_, rc));
    }
    return ref;
  }

  sqlite3* db_;
  std::unordered_map<std::string, sqlite3_stmt*, StringHash, std::equal_to<>> cache_;
};

struct SqliteTarget {
  std::string uri;
  bool memory = false;
  std::string file;  // the file name of a file database, for its directory
};

// Reads the DSN and applies the cache rewrite: a file database never runs on
// the shared cache.
SqliteTarget ParseSqliteDsn(std::string_view dsn) {
  SqliteTarget t;
  std::string_view path = dsn;
  std::string_view query;
  // A plain file name with options ("x.db?cache=shared") means the same as
  // its URI form; opened as a plain name, the options would become part of
  // the file's name.
  bool is_uri = dsn.starts_with("file:") || dsn.find('?') != std::string_view::npos;
  if (is_uri) {
    if (dsn.starts_with("file:")) dsn.remove_prefix(5);
    path = dsn;
    if (auto q = path.find('?'); q != std::string_view::npos) {
      query = path.substr(q + 1);
      path = path.substr(0, q);
    }
  }
  t.memory = path == ":memory:" || path.empty();
  std::string rebuilt;
  bool memory_mode = false;
  for (size_t pos = 0; pos <= query.size() && !query.empty();) {
    size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view param = query.substr(pos, amp - pos);
    if (param == "mode=memory") memory_mode = true;
    pos = amp + 1;
  }
  if (memory_mode) t.memory = true;
  for (size_t pos = 0; pos <= query.size() && !query.empty();) {
    size_t amp = query.find('&', pos);
    if (amp == std::string_view::npos) amp = query.size();
    std::string_view param = query.substr(pos, amp - pos);
    if (!t.memory && param == "cache=shared") param = "cache=private";
    if (!param.empty()) {
      if (!rebuilt.empty()) rebuilt += '&';
      rebuilt += param;
    }
    pos = amp + 1;
  }
  if (is_uri) {
    t.uri = "file:" + std::string(path);
    if (!rebuilt.empty()) t.uri += "?" + rebuilt;
  } else {
    t.uri = std::string(dsn);
  }
  if (!t.memory) t.file = std::string(path);
  return t;
}

}  // namespace

std::string SqliteUriForTest(std::string_view dsn) { return ParseSqliteDsn(dsn).uri; }

Result<std::unique_ptr<Database>> OpenSqlite(std::string_view dsn, const PoolOptions& options) {
  // Process-wide settings go in before the library's first use; later calls
  // would be refused, so this runs once. Nothing here reads SQLite's memory
  // statistics or sets a heap limit, and keeping them costs a global mutex
  // and its bookkeeping on every allocation the library makes, on every
  // connection alike: the analytics writer's inserts make dozens per row.
  static const bool configured [[maybe_unused]] = [] {
    return sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, kStatementJournalInMemory) == SQLITE_OK &&
           sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
  }();
  SqliteTarget target = ParseSqliteDsn(dsn);
  if (!target.file.empty()) {
    // The default file lives in ./data; create the directory so a first
    // start needs no preparation.
    std::filesystem::path dir = std::filesystem::path(target.file).parent_path();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::create_directories(dir, ec);
  }
  Opener open = [target](std::optional<std::chrono::steady_clock::time_point>) -> Result<std::unique_ptr<Connection>> {
    sqlite3* db = nullptr;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
                SQLITE_OPEN_NOMUTEX;
    flags |= target.memory ? SQLITE_OPEN_SHAREDCACHE : SQLITE_OPEN_PRIVATECACHE;
    int rc = sqlite3_open_v2(target.uri.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
      Error err = SqliteError(db, rc);
      sqlite3_close_v2(db);
      return std::unexpected(err);
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    auto conn = std::make_unique<SqliteConnection>(db);
    Status s = conn->Pragmas(!target.memory);
    if (!s) return std::unexpected(s.error());
    return std::unique_ptr<Connection>(std::move(conn));
  };
  return NewPooledDatabase(Dialect::kSqlite, std::move(open), options, target.memory);
}

}  // namespace pontrel::platform::sql::internal
