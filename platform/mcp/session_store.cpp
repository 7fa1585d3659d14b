/*
 * Keeps sessions in a map under one mutex and ages them by a steady clock. Create stores a session
 * under a fresh random identifier, making room first when the map is full; Touch looks one up and
 * renews its time. Expired sessions are dropped only during those two calls, so size may still
 * count some.
 */
#include "platform/mcp/session_store.h"

#include <openssl/rand.h>

#include <cstdint>
#include <cstdlib>

#include "platform/encoding/hex.h"

namespace pontrel::platform::mcp {

std::string NewSessionID() {
  uint8_t bytes[16];
  // A session identifier that could be guessed would let one client act in
  // another's session; without random bytes there is no safe one to give.
  if (RAND_bytes(bytes, sizeof bytes) != 1) std::abort();
  return encoding::HexEncode(std::span<const uint8_t>(bytes, sizeof bytes));
}

SessionStore::SessionStore(SessionLimits limits) : limits_(limits) {}

void SessionStore::MakeRoomLocked(Clock::time_point now) {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    // The comparison is strict: with a timeout of 3600 s, a session idle for exactly 3600 s stays.
    it = now - it->second.last_used > limits_.idle_timeout ? sessions_.erase(it) : std::next(it);
  }
  // With 10000 of 10000 sessions left after the sweep, one scan drops the oldest and leaves 9999.
  while (!sessions_.empty() && sessions_.size() >= limits_.max_sessions) {
    auto oldest = sessions_.begin();
    for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
      if (it->second.last_used < oldest->second.last_used) oldest = it;
    }
    sessions_.erase(oldest);
  }
}

std::string SessionStore::Create(std::string protocol_version, std::string owner) {
  std::string id = NewSessionID();
  const Clock::time_point now = Clock::now();
  std::lock_guard lock(mu_);
  if (sessions_.size() >= limits_.max_sessions) MakeRoomLocked(now);
  sessions_[id] = Session{std::move(protocol_version), std::move(owner), now};
  return id;
}

std::optional<std::string> SessionStore::Touch(std::string_view id, std::string_view owner) {
  const Clock::time_point now = Clock::now();
  std::lock_guard lock(mu_);
  auto it = sessions_.find(std::string(id));
  // An attempt by another owner neither renews nor erases the session.
  if (it == sessions_.end() || it->second.owner != owner) return std::nullopt;
  if (now - it->second.last_used > limits_.idle_timeout) {
    sessions_.erase(it);
    return std::nullopt;
  }
  it->second.last_used = now;
  return it->second.protocol_version;
}

size_t SessionStore::size() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

}  // namespace pontrel::platform::mcp
