#pragma once
// Internal to platform/sql: one driver connection and the pool over them.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/sql/database.h"

namespace pontrel::platform::sql::internal {

// One open connection of a driver, used by one thread at a time.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual Result<int64_t> Execute(const Sql& sql, std::span<const Value> args) = 0;
  // `rows` counts the rows handed to `fn`.
  virtual Status Select(const Sql& sql, std::span<const Value> args, RowFn fn,
                        int64_t& rows) = 0;
  virtual Status Ping(std::chrono::milliseconds timeout) = 0;
  virtual Status Begin() = 0;
  // True once the connection can no longer be trusted (lost, cancelled).
  virtual bool broken() const = 0;

  std::chrono::steady_clock::time_point opened_at = std::chrono::steady_clock::now();
};

// Opens a connection, giving up at the deadline when one is given.
using Opener = std::function<Result<std::unique_ptr<Connection>>(
    std::optional<std::chrono::steady_clock::time_point> deadline)>;

// A Database over a bounded pool of connections made by `open`.
// `single` pins the pool to one connection that is never retired (an
// in-memory SQLite database lives only as long as its connection).
std::unique_ptr<Database> NewPooledDatabase(Dialect dialect, Opener open, PoolOptions options,
                                            bool single);

}  // namespace pontrel::platform::sql::internal
