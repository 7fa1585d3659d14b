// PostgreSQL driver over libpq. Parameters go as text (bytea as binary) and
// the server infers their types from the statement; results come as text.
#include <libpq-fe.h>
#include <poll.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include "platform/sql/connection.h"
#include "platform/sql/drivers.h"
#include "platform/sql/time_text.h"

namespace pontrel::platform::sql::internal {
namespace {

using Clock = std::chrono::steady_clock;

// Together with std::equal_to<> this lets names_ be searched with a string_view, so a cache hit
// builds no std::string.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

Error ConnError(PGconn* conn) { return Error(Trim(PQerrorMessage(conn))); }

// Builds the error from the fields of the result: severity "ERROR", message "duplicate key" and
// state 23505 give "ERROR: duplicate key (SQLSTATE 23505)". That state, a unique violation, is the
// one marked kAlreadyExists. A result without a primary message falls back to the connection's
// last error.
Error ResultError(PGconn* conn, const PGresult* res) {
  const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY_NONLOCALIZED);
  const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  if (!primary) return ConnError(conn);
  std::string msg = std::string(severity ? severity : "ERROR") + ": " + primary;
  if (state) msg += std::string(" (SQLSTATE ") + state + ")";
  ErrorKind kind = ErrorKind::kOther;
  if (state && std::string_view(state) == "23505") kind = ErrorKind::kAlreadyExists;
  return Error(std::move(msg), kind);
}

struct ResultDeleter {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}

// Reads one row of a result held in memory; Select moves `row` on and reuses the object. Views
// returned by Text point into the result, so they die with it.
class PgRow : public Row {
 public:
  PgRow(const PGresult* res) : res_(res) {}
  int row = 0;
  int ColumnCount() const override { return PQnfields(res_); }
  bool IsNull(int c) const override { return PQgetisnull(res_, row, c) != 0; }
  int64_t Int64(int c) const override {
    std::string_view t = Text(c);
    if (t == "t") return 1;
    int64_t v = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
    // Text that is not wholly an integer is read as a floating-point number and cut toward zero:
    // "1e3" gives 1000 and "3.7" gives 3. "f" and the empty text of a NULL match neither form and
    // give 0.
    if (ec != std::errc() || p != t.data() + t.size()) {
      double d = 0;
      std::from_chars(t.data(), t.data() + t.size(), d);
      return static_cast<int64_t>(d);
    }
    return v;
  }
  double Double(int c) const override {
    std::string s(Text(c));
    return s.empty() ? 0 : std::strtod(s.c_str(), nullptr);
  }
  bool Bool(int c) const override {
    std::string_view t = Text(c);
    return t == "t" || t == "true" || t == "1";
  }
  std::string_view Text(int c) const override {
    return {PQgetvalue(res_, row, c), static_cast<size_t>(PQgetlength(res_, row, c))};
  }
  std::string Bytes(int c) const override {
    std::string_view t = Text(c);
    // "\x4869" holds two bytes: 4 and 8 make 0x48, 6 and 9 make 0x69, giving "Hi". Text without
    // the "\x" prefix is returned as it is.
    if (!t.starts_with("\\x")) return std::string(t);
    std::string out;
    out.reserve((t.size() - 2) / 2);
    for (size_t i = 2; i + 1 < t.size(); i += 2) {
      out.push_back(static_cast<char>(HexVal(t[i]) << 4 | HexVal(t[i + 1])));
    }
    return out;
  }
  Result<Time> TimeAt(int c) const override {
    if (IsNull(c)) return Time{};
    return ParseTime(Text(c));
  }

 private:
  const PGresult* res_;
};

// Waits until the socket is ready; false at the deadline.
bool WaitSocket(PGconn* conn, bool for_write, std::optional<Clock::time_point> deadline) {
  pollfd pfd{PQsocket(conn), static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
  for (;;) {
    int timeout_ms = -1;
    if (deadline) {
      // Recomputed on each pass, so a poll interrupted by a signal does not start the wait over.
      // The value is cut to whole milliseconds, so less than 1 ms left already counts as the
      // deadline.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) return false;
      timeout_ms = static_cast<int>(left.count());
    }
    int rc = poll(&pfd, 1, timeout_ms);
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return true;  // let libpq report the failure
  }
}

// Owns the PGconn and closes it when destroyed. The statement names and binding buffers belong to
// this connection alone and have no lock, which relies on one thread using it at a time.
class PgConnection : public Connection {
 public:
  explicit PgConnection(PGconn* conn) : conn_(conn) {}
  ~PgConnection() override { PQfinish(conn_); }

  Result<int64_t> Execute(const Sql& sql, std::span<const Value> args) override {
    auto res = Run(sql, args);
    if (!res) return std::unexpected(res.error());
    const char* n = PQcmdTuples(res->get());
    int64_t rows = 0;
    if (n && *n) std::from_chars(n, n + std::strlen(n), rows);
    return rows;
  }

  Status Select(const Sql& sql, std::span<const Value> args, RowFn fn, int64_t& rows) override {
    auto res = Run(sql, args);
    if (!res) return std::unexpected(res.error());
    PgRow row(res->get());
    int n = PQntuples(res->get());
    for (int i = 0; i < n; ++i) {
      row.row = i;
      ++rows;
      // The whole result is already in memory, so stopping early leaves nothing unread on the
      // connection. The row that failed is included in rows.
      Status s = fn(row);
      if (!s) return s;
    }
    return {};
  }

  Status Ping(std::chrono::milliseconds timeout) override {
    if (timeout.count() <= 0) {
      auto r = Execute(Sql("SELECT 1"), {});
      if (!r) return std::unexpected(r.error());
      return {};
    }
    auto deadline = Clock::now() + timeout;
    if (!PQsendQuery(conn_, ";")) return std::unexpected(ConnError(conn_));
    while (PQflush(conn_) == 1) {
      if (!WaitSocket(conn_, true, deadline)) return Cancel();
    }
    for (;;) {
      if (!PQconsumeInput(conn_)) return std::unexpected(ConnError(conn_));
      if (!PQisBusy(conn_)) break;
      if (!WaitSocket(conn_, false, deadline)) return Cancel();
    }
    Status status;
    // Results must be read until PQgetResult returns null, or the connection would refuse the next
    // command; the first error is kept. The empty statement sent above is answered with
    // PGRES_EMPTY_QUERY, which counts as success.
    while (PGresult* r = PQgetResult(conn_)) {
      ResultPtr res(r);
      auto st = PQresultStatus(r);
      if (status && st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK && st != PGRES_EMPTY_QUERY) {
        status = std::unexpected(ResultError(conn_, r));
      }
    }
    return status;
  }

  Status Begin() override {
    auto r = Execute(Sql("BEGIN"), {});
    if (!r) return std::unexpected(r.error());
    return {};
  }

  bool broken() const override {
    // A connection left inside a transaction, or with a command still running, is not idle; the
    // pool closes it instead of handing it to another caller.
    return broken_ || PQstatus(conn_) != CONNECTION_OK ||
           PQtransactionStatus(conn_) != PQTRANS_IDLE;
  }

 private:
  Status Cancel() {
    // The late answer may still be on its way, so the connection is marked for closing; the cancel
    // request is best effort and its outcome is ignored.
    broken_ = true;
    if (PGcancel* c = PQgetCancel(conn_)) {
      char buf[256];
      PQcancel(c, buf, sizeof buf);
      PQfreeCancel(c);
    }
    return Fail("context deadline exceeded", ErrorKind::kDeadlineExceeded);
  }

  Result<ResultPtr> Run(const Sql& sql, std::span<const Value> args) {
    BindArgs(args);
    ResultPtr res;
    if (sql.cache) {
      // The first use of a text prepares it and later uses run it by name. The cache keeps its own
      // copy of the text, as sql.text is only a view. A failed prepare adds no entry, so the next
      // attempt can take the same name.
      auto it = names_.find(sql.text);
      if (it == names_.end()) {
        std::string name = "pontrel_" + std::to_string(names_.size() + 1);
        std::string text = RewritePlaceholders(sql.text);
        ResultPtr prep(PQprepare(conn_, name.c_str(), text.c_str(), 0, nullptr));
        if (!prep || PQresultStatus(prep.get()) != PGRES_COMMAND_OK) {
          return std::unexpected(prep ? ResultError(conn_, prep.get()) : ConnError(conn_));
        }
        it = names_.emplace(std::string(sql.text), std::move(name)).first;
      }
      res.reset(PQexecPrepared(conn_, it->second.c_str(), static_cast<int>(args.size()),
                               values_.data(), lengths_.data(), formats_.data(), 0));
    } else {
      std::string text = RewritePlaceholders(sql.text);
      res.reset(PQexecParams(conn_, text.c_str(), static_cast<int>(args.size()), nullptr,
                             values_.data(), lengths_.data(), formats_.data(), 0));
    }
    if (!res) return std::unexpected(ConnError(conn_));
    auto st = PQresultStatus(res.get());
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
      return std::unexpected(ResultError(conn_, res.get()));
    }
    return res;
  }

  // Fills values_/lengths_/formats_; the texts live in scratch_, reused
  // between calls so that binding does not allocate once warmed up.
  void BindArgs(std::span<const Value> args) {
    size_t n = args.size();
    // Grown before any pointer is taken: values_ points into these strings, and a resize in the
    // middle of the loop could move them. It never shrinks, which keeps their capacity for later
    // calls.
    if (scratch_.size() < n) scratch_.resize(n);
    values_.assign(n, nullptr);
    lengths_.assign(n, 0);
    formats_.assign(n, 0);
    for (size_t i = 0; i < n; ++i) {
      std::string& s = scratch_[i];
      s.clear();
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Null>) {
              // Leaves values_[i] as nullptr, which libpq sends as NULL; an empty string has a
              // non-null pointer and stays distinct from it.
              return;
            } else if constexpr (std::is_same_v<T, int64_t>) {
              char buf[24];
              auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
              s.assign(buf, p);
            } else if constexpr (std::is_same_v<T, double>) {
              char buf[32];
              auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
              s.assign(buf, p);
            } else if constexpr (std::is_same_v<T, bool>) {
              s = v ? "true" : "false";
            } else if constexpr (std::is_same_v<T, std::string_view>) {
              s.assign(v);
            } else if constexpr (std::is_same_v<T, Blob>) {
              s.assign(v.bytes);
              formats_[i] = 1;
            } else {
              s.resize(kTimeTextSize);
              // Floor goes toward the past on both sides of the epoch: 1999 ns becomes 1 us and -1
              // ns becomes -1 us.
              FormatTimeTo(std::chrono::floor<std::chrono::microseconds>(v), s.data());
            }
            values_[i] = s.c_str();
            lengths_[i] = static_cast<int>(s.size());
          },
          args[i]);
    }
  }

  PGconn* conn_;
  bool broken_ = false;
  std::unordered_map<std::string, std::string, StringHash, std::equal_to<>> names_;
  std::vector<std::string> scratch_;
  std::vector<const char*> values_;
  std::vector<int> lengths_;
  std::vector<int> formats_;
};

void IgnoreNotice(void*, const char*) {}

Result<std::unique_ptr<Connection>> Connect(const std::string& dsn,
                                            std::optional<Clock::time_point> deadline) {
  PGconn* conn = PQconnectStart(dsn.c_str());
  if (!conn) return Fail("failed to allocate a PostgreSQL connection");
  // Closes conn on a failure. The message must already be copied into e, because libpq keeps its
  // text inside the connection.
  auto fail = [&](Error e) -> Result<std::unique_ptr<Connection>> {
    PQfinish(conn);
    return std::unexpected(std::move(e));
  };
  if (PQstatus(conn) == CONNECTION_BAD) return fail(ConnError(conn));
  // The handshake begins by waiting to write; after that PQconnectPoll says which way to wait.
  // WaitSocket asks for the socket anew each time, because it may change between steps.
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  while (st != PGRES_POLLING_OK) {
    if (st == PGRES_POLLING_FAILED) return fail(ConnError(conn));
    if (!WaitSocket(conn, st == PGRES_POLLING_WRITING, deadline)) {
      return fail(Error("context deadline exceeded", ErrorKind::kDeadlineExceeded));
    }
    st = PQconnectPoll(conn);
  }
  PQsetNoticeProcessor(conn, IgnoreNotice, nullptr);
  // Timestamps with a zone come back as text in the session's zone, so it is fixed before the
  // connection is handed out.
  ResultPtr res(PQexec(conn, "SET TIME ZONE 'UTC'"));
  if (!res || PQresultStatus(res.get()) != PGRES_COMMAND_OK) {
    return fail(res ? ResultError(conn, res.get()) : ConnError(conn));
  }
  return std::unique_ptr<Connection>(std::make_unique<PgConnection>(conn));
}

}  // namespace

// Copies the text and numbers each "?" found outside quotes and "--" comments, counting from 1: "a
// = ? AND b = '?'" becomes "a = $1 AND b = '?'".
std::string RewritePlaceholders(std::string_view sql) {
  std::string out;
  out.reserve(sql.size() + 16);
  int n = 0;
  char quote = 0;
  for (size_t i = 0; i < sql.size(); ++i) {
    char c = sql[i];
    if (quote) {
      out += c;
      // A doubled quote closes and at once reopens the quoted part, so 'it''s ?' is left alone
      // throughout.
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      out += c;
    } else if (c == '-' && i + 1 < sql.size() && sql[i + 1] == '-') {
      size_t end = sql.find('\n', i);
      if (end == std::string_view::npos) end = sql.size();
      out.append(sql.substr(i, end - i));
      // The loop's ++i then lands on the newline, or on the end of the text if there is none.
      i = end - 1;
    } else if (c == '?') {
      out += '$';
      out += std::to_string(++n);
    } else {
      out += c;
    }
  }
  return out;
}

Result<std::unique_ptr<Database>> OpenPostgres(std::string_view dsn, const PoolOptions& options) {
  // Parsed only to reject a malformed string early; nothing connects here. The opener holds its
  // own copy because dsn may be gone when a connection is first needed.
  std::string conninfo(dsn);
  char* err = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(conninfo.c_str(), &err);
  if (!parsed) {
    std::string msg = err ? Trim(err) : "invalid connection string";
    PQfreemem(err);
    return Fail(msg);
  }
  PQconninfoFree(parsed);
  Opener open = [conninfo](std::optional<Clock::time_point> deadline) {
    return Connect(conninfo, deadline);
  };
  return NewPooledDatabase(Dialect::kPostgres, std::move(open), options, false);
}

}  // namespace pontrel::platform::sql::internal
