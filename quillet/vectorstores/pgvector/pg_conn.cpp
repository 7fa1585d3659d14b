/*
 * Runs PostgreSQL statements over libpq's non-blocking calls, so that a deadline or stop can
 * interrupt them. Connect, Exec and Batch send their work and then wait on the socket through
 * Wait, the one place that polls and watches the context. Drain goes before each PQgetResult,
 * which would otherwise block out of the context's reach. Once Wait sees the context end, it marks
 * the connection broken, and Exec and Batch refuse it from then on.
 */
#include "quillet/vectorstores/pgvector/pg_conn.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>

namespace pontrel::quillet::vectorstores::pgvector {
namespace {

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

// libpq ends its messages with a newline, which is trimmed so that the text can be embedded in
// others.
Error ConnError(PGconn* c) {
  std::string m = PQerrorMessage(c);
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  return Error(m.empty() ? "postgres connection error" : m);
}

// Builds text such as "ERROR: division by zero (SQLSTATE 22012)"; fields the server left out get a
// substitute or are omitted.
Error ResultError(PGresult* r) {
  const char* primary = PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  const char* state = PQresultErrorField(r, PG_DIAG_SQLSTATE);
  const char* severity = PQresultErrorField(r, PG_DIAG_SEVERITY);
  std::string m = std::string(severity ? severity : "ERROR") + ": " + (primary ? primary : "unknown error");
  if (state) m += " (SQLSTATE " + std::string(state) + ")";
  return Error(m);
}

// A best-effort request: its outcome is ignored, as the caller reports the context's error either
// way.
void SendCancel(PGconn* c) {
  if (PGcancel* cancel = PQgetCancel(c)) {
    char buf[256];
    PQcancel(cancel, buf, sizeof buf);
    PQfreeCancel(cancel);
  }
}

}  // namespace

Result<std::unique_ptr<PgConn>> PgConn::Connect(const Context& ctx, const std::string& dsn) {
  if (Status s = ctx.Err(); !s) return Fail(s.error());
  PGconn* c = PQconnectStart(dsn.c_str());
  if (c == nullptr) return Fail("failed to allocate a PostgreSQL connection");
  // Ownership passes to `conn` at once, so every return below closes the connection.
  std::unique_ptr<PgConn> conn(new PgConn(c));
  if (PQstatus(c) == CONNECTION_BAD) return Fail(ConnError(c));
  // libpq expects the first wait to be for writing, before PQconnectPoll is called at all.
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) return Fail(ConnError(c));
    if (Status s = conn->Wait(ctx, st == PGRES_POLLING_WRITING); !s) return Fail(s.error());
    st = PQconnectPoll(c);
  }
  PQsetnonblocking(c, 1);
  return conn;
}

PgConn::~PgConn() { Close(); }

void PgConn::Close() {
  if (conn_) PQfinish(conn_);
  // Clearing the pointer lets the destructor run after an explicit Close, and makes broken() true.
  conn_ = nullptr;
}

bool PgConn::broken() const { return broken_ || conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK; }

// Waits until the socket is ready, in short slices so that a stop request
// is seen; at the deadline or stop the running statement is cancelled on
// the server and the connection is not used again.
Status PgConn::Wait(const Context& ctx, bool for_write) {
  for (;;) {
    if (Status s = ctx.Err(); !s) {
      // Results of the interrupted statement may still be unread, so a later statement could
      // mistake them for its own.
      broken_ = true;
      SendCancel(conn_);
      return s;
    }
    int slice = 50;
    if (ctx.deadline) {
      // Rounded up, so that 0.3 ms left sleeps for 1 ms instead of spinning with a zero wait.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*ctx.deadline - Context::Clock::now()).count();
      slice = static_cast<int>(std::clamp<long long>(left, 0, 50));
    }
    pollfd p{PQsocket(conn_), static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
    int n = ::poll(&p, 1, slice);
    // Error events count as ready too; the libpq call that follows reports them.
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return Fail("poll: " + std::string(std::strerror(errno)));
  }
}

// First pushes out all buffered output, then reads until a result is complete. PQflush returns 1
// while data remains, 0 when done.
Status PgConn::Drain(const Context& ctx) {
  for (;;) {
    int f = PQflush(conn_);
    if (f == 0) break;
    if (f < 0) return Fail(ConnError(conn_));
    if (Status s = Wait(ctx, true); !s) return s;
  }
  for (;;) {
    if (!PQconsumeInput(conn_)) return Fail(ConnError(conn_));
    if (!PQisBusy(conn_)) return {};
    if (Status s = Wait(ctx, false); !s) return s;
  }
}

namespace {

struct Bound {
  std::vector<const char*> values;
};

// The pointers borrow from `params`, which must outlive the send. A null pointer means SQL NULL,
// whereas an empty string stays an empty text.
Bound Bind(const std::vector<Param>& params) {
  Bound b;
  for (const auto& p : params) b.values.push_back(p ? p->c_str() : nullptr);
  return b;
}

}  // namespace

Result<Rows> PgConn::Exec(const Context& ctx, const std::string& sql, const std::vector<Param>& params) {
  if (broken()) return Fail("postgres connection is not usable");
  Bound b = Bind(params);
  if (!PQsendQueryParams(conn_, sql.c_str(), static_cast<int>(params.size()), nullptr, b.values.data(),
                         nullptr, nullptr, 0)) {
    return Fail(ConnError(conn_));
  }
  Rows rows;
  std::optional<Error> error;
  // Reads on until PQgetResult gives null, even after an error, because libpq accepts no new
  // statement before that.
  for (;;) {
    if (Status s = Drain(ctx); !s) return Fail(s.error());
    ResultPtr r(PQgetResult(conn_));
    if (!r) break;
    auto st = PQresultStatus(r.get());
    if (st == PGRES_TUPLES_OK) {
      for (int i = 0; i < PQntuples(r.get()); ++i) {
        std::vector<std::optional<std::string>> row;
        for (int j = 0; j < PQnfields(r.get()); ++j) {
          if (PQgetisnull(r.get(), i, j)) {
            row.emplace_back(std::nullopt);
          } else {
            row.emplace_back(std::string(PQgetvalue(r.get(), i, j), PQgetlength(r.get(), i, j)));
          }
        }
        rows.push_back(std::move(row));
      }
    } else if (st != PGRES_COMMAND_OK && st != PGRES_EMPTY_QUERY && !error) {
      error = ResultError(r.get());
    }
  }
  if (error) {
    // A context that has ended takes precedence over the server's message.
    if (Status s = ctx.Err(); !s) return Fail(s.error());
    return Fail(*error);
  }
  return rows;
}

Status PgConn::Batch(const Context& ctx, const std::vector<Statement>& statements) {
  if (broken()) return Fail("postgres connection is not usable");
  if (statements.empty()) return {};
  if (!PQenterPipelineMode(conn_)) return Fail(ConnError(conn_));
  for (const auto& st : statements) {
    Bound b = Bind(st.params);
    if (!PQsendQueryParams(conn_, st.sql.c_str(), static_cast<int>(st.params.size()), nullptr,
                           b.values.data(), nullptr, nullptr, 0)) {
      return Fail(ConnError(conn_));
    }
  }
  // The sync point closes the implicit transaction and produces the marker that ends the loop
  // below.
  if (!PQpipelineSync(conn_)) return Fail(ConnError(conn_));
  std::optional<Error> error;
  for (bool synced = false; !synced;) {
    if (Status s = Drain(ctx); !s) return Fail(s.error());
    ResultPtr r(PQgetResult(conn_));
    if (!r) continue;  // the end of one statement's results
    // After a failure the server skips the remaining statements and reports them as aborted; these
    // are passed over, so the error kept is the one that caused it.
    switch (PQresultStatus(r.get())) {
      case PGRES_PIPELINE_SYNC:
        synced = true;
        break;
      case PGRES_COMMAND_OK:
      case PGRES_TUPLES_OK:
      case PGRES_PIPELINE_ABORTED:
        break;
      default:
        if (!error) error = ResultError(r.get());
    }
  }
  // Possible only now that the results have been read up to the sync marker; Exec needs the normal
  // mode back.
  PQexitPipelineMode(conn_);
  if (error) return Fail(*error);
  return {};
}

}  // namespace pontrel::quillet::vectorstores::pgvector
