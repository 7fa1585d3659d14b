#pragma once
// PgConn: one libpq connection for the pgvector store, with the call's
// Context carried into every statement: the socket wait ends at the
// deadline, and then (or on a stop request) the statement is cancelled on
// the server, so its locks and work end with it. Blocking: run it on the
// blocking pool. One thread at a time.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "quillet/vectorstores/context.h"

struct pg_conn;

namespace pontrel::quillet::vectorstores::pgvector {

// A statement parameter: text, or NULL.
using Param = std::optional<std::string>;
// Rows of text columns; a NULL column is nullopt.
using Rows = std::vector<std::vector<std::optional<std::string>>>;

struct Statement {
  std::string sql;
  std::vector<Param> params;
};

class PgConn {
 public:
  // Connects with the libpq connection string or URI `dsn`.
  static Result<std::unique_ptr<PgConn>> Connect(const Context& ctx, const std::string& dsn);
  ~PgConn();  // closes the connection
  PgConn(const PgConn&) = delete;
  PgConn& operator=(const PgConn&) = delete;

  // Runs one statement with its parameters and returns its rows. Server
  // errors come back with the server's message.
  Result<Rows> Exec(const Context& ctx, const std::string& sql, const std::vector<Param>& params = {});
  // Sends all statements in one round trip, ending with a single
  // synchronisation point (the server runs them as one implicit
  // transaction: all or none).
  Status Batch(const Context& ctx, const std::vector<Statement>& statements);
  // True once the connection can no longer be trusted (lost, cancelled).
  bool broken() const;
  void Close();

 private:
  explicit PgConn(pg_conn* conn) : conn_(conn) {}
  Status Wait(const Context& ctx, bool for_write);
  Status Drain(const Context& ctx);
  pg_conn* conn_;
  bool broken_ = false;
};

}  // namespace pontrel::quillet::vectorstores::pgvector
