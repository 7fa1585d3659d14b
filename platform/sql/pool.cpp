/*
 * Runs statements on a bounded set of reusable connections. A statement on the database acquires a
 * lease on an idle or newly opened connection, runs there, is reported to the observer, and the
 * connection goes back when the lease is destroyed. A transaction keeps its lease for its whole
 * life, so its statements share one connection. One mutex guards the idle list and the open count,
 * but is not held while a connection is being opened. Leases and transactions point back into the
 * database, so they must be gone before it is.
 */
#include <atomic>
#include <optional>

#include "platform/sql/connection.h"

namespace pontrel::platform::sql::internal {
namespace {

using Clock = std::chrono::steady_clock;

class Pool;

// A connection taken from the pool; gives it back when destroyed.
class Lease {
 public:
  Lease(Pool* pool, std::unique_ptr<Connection> conn) : pool_(pool), conn_(std::move(conn)) {}
  // Moving empties conn_ in the source, so its destructor has nothing to release and the
  // connection goes back only once.
  Lease(Lease&&) = default;
  Lease& operator=(Lease&&) = delete;
  ~Lease();
  Connection* operator->() const { return conn_.get(); }
  Connection& operator*() const { return *conn_; }

 private:
  Pool* pool_;
  std::unique_ptr<Connection> conn_;
};

// open_count_ covers idle connections, leased ones and those still being opened, so a path that
// drops a connection from a live pool must lower it exactly once.
class Pool {
 public:
  Pool(Opener open, PoolOptions options, bool single)
      : open_(std::move(open)), options_(options), single_(single) {
    if (single_) options_.max_open_conns = 1;
  }

  ~Pool() {
    std::lock_guard lock(mu_);
    idle_.clear();
  }

  // Waits for a connection until `deadline` (none when nullopt).
  Result<Lease> Acquire(std::optional<Clock::time_point> deadline = std::nullopt) {
    std::vector<std::unique_ptr<Connection>> expired;  // closed after the lock is gone
    std::unique_lock lock(mu_);
    for (;;) {
      if (closed_) return Fail("sql: database is closed");
      while (!idle_.empty()) {
        std::unique_ptr<Connection> conn = std::move(idle_.back());
        idle_.pop_back();
        if (ExpiredLocked(*conn)) {
          --open_count_;
          expired.push_back(std::move(conn));
          continue;
        }
        lock.unlock();
        return Lease(this, std::move(conn));
      }
      if (options_.max_open_conns <= 0 || open_count_ < options_.max_open_conns) {
        // The place is reserved before the lock is dropped, so that two callers cannot both open
        // the last allowed connection. With a limit of 3 and 2 open, the first caller raises the
        // count to 3 and the second waits.
        ++open_count_;
        lock.unlock();
        expired.clear();
        auto conn = open_(deadline);
        if (!conn) {
          // A failed open gives its place back and wakes one waiter, which may now try to open a
          // connection itself.
          lock.lock();
          --open_count_;
          cv_.notify_one();
          return std::unexpected(conn.error());
        }
        return Lease(this, std::move(*conn));
      }
      if (deadline) {
        // A timeout counts only if there is still nothing to take; a connection or free place that
        // turned up at the last moment is used by going round the loop again.
        if (cv_.wait_until(lock, *deadline) == std::cv_status::timeout &&
            idle_.empty() && open_count_ >= options_.max_open_conns) {
          return Fail("sql: timed out waiting for a connection", ErrorKind::kDeadlineExceeded);
        }
      } else {
        cv_.wait(lock);
      }
    }
  }

  void Release(std::unique_ptr<Connection> conn) {
    std::unique_ptr<Connection> doomed;
    {
      std::lock_guard lock(mu_);
      // Decides between closing and keeping. The last test matters after the limit was lowered:
      // with 4 in use and a new limit of 2, the next two to come back are closed, and the third is
      // kept if the other tests allow it.
      if (closed_ || conn->broken() || ExpiredLocked(*conn) ||
          (!single_ && static_cast<int>(idle_.size()) >= std::max(options_.max_idle_conns, 0)) ||
          (options_.max_open_conns > 0 && open_count_ > options_.max_open_conns)) {
        --open_count_;
        doomed = std::move(conn);
      } else {
        idle_.push_back(std::move(conn));
      }
    }
    // Either outcome helps a waiter: there is an idle connection to take or a free place to open
    // one.
    cv_.notify_one();
  }

  void SetMaxOpen(int n) {
    std::lock_guard lock(mu_);
    if (single_) return;
    options_.max_open_conns = n;
    // An idle limit above the open limit could never be reached, so it is lowered too; raising the
    // open limit later does not restore it.
    if (n > 0 && options_.max_idle_conns > n) options_.max_idle_conns = n;
    TrimLocked();
  }
  void SetMaxIdle(int n) {
    std::lock_guard lock(mu_);
    if (single_) return;
    options_.max_idle_conns = n;
    if (options_.max_open_conns > 0 && n > options_.max_open_conns) {
      options_.max_idle_conns = options_.max_open_conns;
    }
    TrimLocked();
  }
  void SetLifetime(std::chrono::nanoseconds d) {
    std::lock_guard lock(mu_);
    options_.conn_max_lifetime = d;
  }

  void Close() {
    std::deque<std::unique_ptr<Connection>> doomed;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      open_count_ -= static_cast<int>(idle_.size());
      doomed.swap(idle_);
    }
    // Wakes every waiter, since each must see closed_ and fail; the idle connections in doomed are
    // closed after this, without the lock.
    cv_.notify_all();
  }

 private:
  bool ExpiredLocked(const Connection& conn) const {
    return !single_ && options_.conn_max_lifetime.count() > 0 &&
           Clock::now() - conn.opened_at >= options_.conn_max_lifetime;
  }
  void TrimLocked() {
    while (static_cast<int>(idle_.size()) > std::max(options_.max_idle_conns, 0)) {
      idle_.pop_front();
      --open_count_;
    }
  }

  Opener open_;
  std::mutex mu_;
  std::condition_variable cv_;
  PoolOptions options_;                          // guarded by mu_
  std::deque<std::unique_ptr<Connection>> idle_;  // guarded by mu_
  int open_count_ = 0;                            // guarded by mu_; idle and leased
  bool closed_ = false;                           // guarded by mu_
  const bool single_;
};

Lease::~Lease() {
  if (conn_) pool_->Release(std::move(conn_));
}

// Lets the observer be replaced while statements run. Each statement takes its own shared
// reference, so a replaced observer stays alive until the statements that hold it finish.
struct ObserverSlot {
  std::shared_ptr<StatementObserver> get() const { return std::atomic_load(&ptr); }
  void set(std::shared_ptr<StatementObserver> p) { std::atomic_store(&ptr, std::move(p)); }
  std::shared_ptr<StatementObserver> ptr;
};

Result<int64_t> RunExecute(Connection& conn, const ObserverSlot& slot, const Sql& sql,
                           std::span<const Value> args) {
  auto observer = slot.get();
  // The clock starts with the connection already leased, so waiting for the pool is not in the
  // elapsed time.
  auto start = Clock::now();
  Result<int64_t> r = conn.Execute(sql, args);
  if (observer) {
    StatementInfo info{sql.text, sql.where, Clock::now() - start, r ? *r : 0,
                       r ? nullptr : &r.error()};
    observer->Observe(info);
  }
  return r;
}

Status RunSelect(Connection& conn, const ObserverSlot& slot, const Sql& sql,
                 std::span<const Value> args, RowFn fn) {
  auto observer = slot.get();
  auto start = Clock::now();
  int64_t rows = 0;
  Status r = conn.Select(sql, args, fn, rows);
  if (observer) {
    StatementInfo info{sql.text, sql.where, Clock::now() - start, rows,
                       r ? nullptr : &r.error()};
    observer->Observe(info);
  }
  return r;
}

class PooledTransaction : public Transaction {
 public:
  PooledTransaction(Dialect dialect, Lease lease, const ObserverSlot& slot)
      : dialect_(dialect), lease_(std::move(lease)), slot_(slot) {}
  ~PooledTransaction() override {
    // Runs before lease_ is destroyed, so the ROLLBACK is sent before the connection returns to
    // the pool.
    if (!done_) (void)Rollback();
  }
  Dialect dialect() const override { return dialect_; }
  Result<int64_t> Execute(const Sql& sql, std::span<const Value> args) override {
    if (done_) return Fail("sql: transaction has already been committed or rolled back");
    return RunExecute(*lease_, slot_, sql, args);
  }
  Status Select(const Sql& sql, std::span<const Value> args, RowFn fn) override {
    if (done_) return Fail("sql: transaction has already been committed or rolled back");
    return RunSelect(*lease_, slot_, sql, args, fn);
  }
  Status Commit() override { return Finish("COMMIT"); }
  Status Rollback() override { return Finish("ROLLBACK"); }

 private:
  Status Finish(const char* what) {
    if (done_) return Fail("sql: transaction has already been committed or rolled back");
    // Set before the statement runs: a failed COMMIT also ends the transaction for its user, and
    // the destructor then sends no further ROLLBACK.
    done_ = true;
    auto r = RunExecute(*lease_, slot_, Sql(what), {});
    if (!r) {
      // A COMMIT that fails (SQLITE_BUSY) can leave the transaction open;
      // the connection must not go back to the pool inside it.
      (void)RunExecute(*lease_, slot_, Sql("ROLLBACK"), {});
      return std::unexpected(r.error());
    }
    return {};
  }

  Dialect dialect_;
  Lease lease_;
  const ObserverSlot& slot_;
  bool done_ = false;
};

class PooledDatabase : public Database {
 public:
  PooledDatabase(Dialect dialect, Opener open, PoolOptions options, bool single)
      : dialect_(dialect), pool_(std::move(open), options, single) {}

  Dialect dialect() const override { return dialect_; }

  Result<int64_t> Execute(const Sql& sql, std::span<const Value> args) override {
    auto lease = pool_.Acquire();
    if (!lease) return std::unexpected(lease.error());
    return RunExecute(**lease, slot_, sql, args);
  }

  Status Select(const Sql& sql, std::span<const Value> args, RowFn fn) override {
    auto lease = pool_.Acquire();
    if (!lease) return std::unexpected(lease.error());
    // fn runs while the lease is held, so a statement it issues on this database needs a second
    // connection; with a limit of one it would wait forever.
    return RunSelect(**lease, slot_, sql, args, fn);
  }

  Result<std::unique_ptr<Transaction>> Begin() override {
    auto lease = pool_.Acquire();
    if (!lease) return std::unexpected(lease.error());
    auto observer = slot_.get();
    auto start = Clock::now();
    Status begun = (*lease)->Begin();
    if (observer) {
      StatementInfo info{"BEGIN", std::source_location::current(), Clock::now() - start, 0,
                         begun ? nullptr : &begun.error()};
      observer->Observe(info);
    }
    if (!begun) return std::unexpected(begun.error());
    return std::make_unique<PooledTransaction>(dialect_, std::move(*lease), slot_);
  }

  Status Ping(std::chrono::milliseconds timeout) override {
    std::optional<Clock::time_point> deadline;
    if (timeout.count() > 0) deadline = Clock::now() + timeout;
    auto lease = pool_.Acquire(deadline);
    if (!lease) return std::unexpected(lease.error());
    if (deadline) {
      // The one timeout covers both steps: 500 ms with 200 ms spent acquiring leaves at most 300
      // ms for the ping. Having nothing left must fail here, because zero passed on would mean no
      // limit.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) {
        return Fail("context deadline exceeded", ErrorKind::kDeadlineExceeded);
      }
      return (*lease)->Ping(left);
    }
    return (*lease)->Ping(std::chrono::milliseconds(0));
  }

  void SetMaxOpenConns(int n) override { pool_.SetMaxOpen(n); }
  void SetMaxIdleConns(int n) override { pool_.SetMaxIdle(n); }
  void SetConnMaxLifetime(std::chrono::nanoseconds d) override { pool_.SetLifetime(d); }
  void SetObserver(std::shared_ptr<StatementObserver> observer) override {
    slot_.set(std::move(observer));
  }
  Status Close() override {
    pool_.Close();
    return {};
  }

 private:
  Dialect dialect_;
  Pool pool_;
  ObserverSlot slot_;
};

}  // namespace

std::unique_ptr<Database> NewPooledDatabase(Dialect dialect, Opener open, PoolOptions options,
                                            bool single) {
  return std::make_unique<PooledDatabase>(dialect, std::move(open), options, single);
}

}  // namespace pontrel::platform::sql::internal
