#pragma once
// SessionStore: the sessions a transport has handed out, by identifier.
//
// An identifier is 32 random hexadecimal digits from the system's
// cryptographic generator, so one client cannot guess another's, and a
// session is bound to the owner that opened it (who the transport's caller
// is, as the transport's user says): another owner presenting its
// identifier finds no session. The store
// is bounded: past `max_sessions` the least recently used session goes,
// and a session unused for `idle_timeout` is forgotten when next looked up
// or when room is needed. Thread-safe.

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace pontrel::platform::mcp {

struct SessionLimits {
  // Sessions kept at once; the least recently used one goes past this.
  size_t max_sessions = 10000;
  // A session unused for this long is gone.
  std::chrono::seconds idle_timeout{3600};
};

class SessionStore {
 public:
  explicit SessionStore(SessionLimits limits = {});

  // A new session of `owner` speaking `protocol_version`; its identifier.
  std::string Create(std::string protocol_version, std::string owner = {});
  // The protocol revision of a live session of `owner` (touching it), or
  // nullopt when the identifier is unknown, expired or another owner's.
  std::optional<std::string> Touch(std::string_view id, std::string_view owner = {});
  size_t size() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Session {
    std::string protocol_version;
    std::string owner;
    Clock::time_point last_used;
  };
  void MakeRoomLocked(Clock::time_point now);

  const SessionLimits limits_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, Session> sessions_;  // guarded by mu_
};

// 32 random hexadecimal digits.
std::string NewSessionID();

}  // namespace pontrel::platform::mcp
