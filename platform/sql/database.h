#pragma once
// Database: one interface over SQLite and PostgreSQL.
//
// Statements are written once with "?" placeholders; the PostgreSQL driver
// rewrites them to $1.. when it first prepares them. Every value is bound, so
// no SQL is ever assembled from input. Each connection keeps its prepared
// statements keyed by the SQL text, so a statement is parsed once per
// connection and later calls only bind and step.
//
// All calls block the calling thread (they wait for a pooled connection and
// for the server); run them on the blocking pool, never on an I/O thread.
// A Database is safe for concurrent use; a Transaction belongs to one thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/base/error.h"

namespace pontrel::platform::sql {

// Time stamps, nanoseconds since the Unix epoch in UTC. Both drivers store
// them to the microsecond (PostgreSQL keeps no more), truncating, so a value
// reads back the same on either backend.
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

enum class Dialect { kSqlite, kPostgres };

// Raw bytes to bind (a blob / bytea); the caller keeps the bytes alive for
// the call.
struct Blob {
  std::string_view bytes;
};

// NULL to bind.
struct Null {};

// One bound value. Text and blobs are views: the caller's data must outlive
// the call, which it does for any argument of a single Exec or Query.
using Value = std::variant<Null, int64_t, double, std::string_view, Blob, bool, Time>;

// Turns the usual C++ types into a Value.
inline Value ToValue(Null) { return Null{}; }
inline Value ToValue(bool v) { return v; }
inline Value ToValue(double v) { return v; }
inline Value ToValue(std::string_view v) { return v; }
inline Value ToValue(const std::string& v) { return std::string_view(v); }
inline Value ToValue(const char* v) { return std::string_view(v); }
inline Value ToValue(Blob v) { return v; }
inline Value ToValue(Time v) { return v; }
inline Value ToValue(const Value& v) { return v; }
template <typename T>
  requires std::is_integral_v<T> && (!std::is_same_v<T, bool>)
inline Value ToValue(T v) {
  return static_cast<int64_t>(v);
}

// SQL text plus where it was issued (for the statement log). Converts
// implicitly from a literal or string, capturing the caller's location.
struct Sql {
  Sql(const char* text, std::source_location where = std::source_location::current())
      : text(text), where(where) {}
  Sql(std::string_view text, std::source_location where = std::source_location::current())
      : text(text), where(where) {}
  Sql(const std::string& text, std::source_location where = std::source_location::current())
      : text(text), where(where) {}

  std::string_view text;
  std::source_location where;
  // False for statements run once (schema changes): they are not kept in the
  // per-connection cache.
  bool cache = true;
};

// A statement run once and not cached (DDL).
inline Sql Once(std::string_view text,
                std::source_location where = std::source_location::current()) {
  Sql sql(text, where);
  sql.cache = false;
  return sql;
}

// One result row, valid only inside the row callback. Column numbers count
// from 0 in the order of the SELECT list. Readers convert what the driver
// holds: a NULL reads as 0, false, "" or the zero time.
class Row {
 public:
  virtual ~Row() = default;
  virtual int ColumnCount() const = 0;
  virtual bool IsNull(int column) const = 0;
  virtual int64_t Int64(int column) const = 0;
  virtual double Double(int column) const = 0;
  virtual bool Bool(int column) const = 0;
  // Valid until the callback returns.
  virtual std::string_view Text(int column) const = 0;
  virtual std::string Bytes(int column) const = 0;
  // The zero Time for NULL; an error for text that is no time stamp.
  virtual Result<Time> TimeAt(int column) const = 0;
};

// A callback over rows that does not own its target (like absl::FunctionRef).
class RowFn {
 public:
  template <typename F>
    requires std::is_invocable_r_v<Status, F&, const Row&>
  RowFn(F&& f)  // NOLINT: implicit on purpose
      : object_(const_cast<void*>(static_cast<const void*>(&f))),
        call_([](void* o, const Row& r) -> Status {
          return (*static_cast<std::remove_reference_t<F>*>(o))(r);
        }) {}
  Status operator()(const Row& row) const { return call_(object_, row); }

 private:
  void* object_;
  Status (*call_)(void*, const Row&);
};

// What the statement log sees of each statement.
struct StatementInfo {
  std::string_view sql;
  std::source_location where;
  std::chrono::nanoseconds elapsed{};
  // Rows affected by Exec, rows handed to the callback by Query.
  int64_t rows = 0;
  const Error* error = nullptr;  // null on success
};

class StatementObserver {
 public:
  virtual ~StatementObserver() = default;
  // Called on the thread that ran the statement, after it finished.
  virtual void Observe(const StatementInfo& info) = 0;
};

// Something statements run on: the pooled database or one transaction.
class Executor {
 public:
  virtual ~Executor() = default;
  virtual Dialect dialect() const = 0;

  // Runs a statement that returns no rows; the result is the number of rows
  // it changed.
  virtual Result<int64_t> Execute(const Sql& sql, std::span<const Value> args) = 0;
  // Runs a query, calling `fn` once per row; an error from `fn` stops the
  // query and is returned.
  virtual Status Select(const Sql& sql, std::span<const Value> args, RowFn fn) = 0;

  template <typename... A>
  Result<int64_t> Exec(const Sql& sql, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
      return Execute(sql, {});
    } else {
      const Value values[] = {ToValue(args)...};
      return Execute(sql, values);
    }
  }
  template <typename... A>
  Status Query(const Sql& sql, RowFn fn, const A&... args) {
    if constexpr (sizeof...(A) == 0) {
      return Select(sql, {}, fn);
    } else {
      const Value values[] = {ToValue(args)...};
      return Select(sql, values, fn);
    }
  }
};

// A transaction holds one connection until it commits or rolls back; a
// transaction destroyed without either rolls back. It must not outlive the
// Database it came from.
class Transaction : public Executor {
 public:
  virtual Status Commit() = 0;
  virtual Status Rollback() = 0;
};

struct PoolOptions {
  // Most connections open at once, in use or idle; 0 means no limit. A
  // caller beyond the limit waits for a connection to come back.
  int max_open_conns = 0;
  // Most idle connections kept for reuse.
  int max_idle_conns = 2;
  // A connection older than this is closed instead of reused; 0 keeps them.
  std::chrono::nanoseconds conn_max_lifetime{0};
};

class Database : public Executor {
 public:
  // Takes a connection and begins a transaction on it (SQLite begins
  // IMMEDIATE so that a writer waits for the lock at the start instead of
  // failing halfway).
  virtual Result<std::unique_ptr<Transaction>> Begin() = 0;
  // Checks that the server answers, opening a connection if none is idle.
  // A timeout of zero waits as long as it takes.
  virtual Status Ping(std::chrono::milliseconds timeout) = 0;

  virtual void SetMaxOpenConns(int n) = 0;
  virtual void SetMaxIdleConns(int n) = 0;
  virtual void SetConnMaxLifetime(std::chrono::nanoseconds d) = 0;
  // Sees every statement run through this database and its transactions.
  virtual void SetObserver(std::shared_ptr<StatementObserver> observer) = 0;

  // Closes idle connections and refuses new work; connections in use close
  // when they come back.
  virtual Status Close() = 0;
};

// Opens a database. `driver` is "sqlite" or "postgres".
//
// SQLite: `dsn` is a file name or a "file:" URI. File databases run in WAL
// mode with a busy timeout and a private cache on every connection (a
// shared cache turns concurrent writes into SQLITE_LOCKED, which no busy
// timeout retries), so "cache=shared" in a file URI is opened as
// "cache=private". In-memory databases keep the shared cache and use a
// single connection. Foreign keys are enforced.
//
// PostgreSQL: `dsn` is a libpq connection string or URI. Sessions run in
// UTC. No connection is made until the first statement or Ping.
Result<std::unique_ptr<Database>> Open(std::string_view driver, std::string_view dsn,
                                       const PoolOptions& options = {});

}  // namespace pontrel::platform::sql
