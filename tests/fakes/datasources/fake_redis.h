#pragma once
// FakeRedis: a RESP server on loopback standing in for Redis with its
// search module, for the Redis store's tests. It records the argument list
// of every command and answers the commands the store sends: AUTH (against
// `password`), SELECT, PING, FT.INFO (an error unless the index exists),
// FT.CREATE (adds the index), HMSET (stores the hash), FT.SEARCH (the reply
// the test set) and FT.DROPINDEX. A command can be told to fail or to wait
// before it answers. Thread-safe.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace pontrel::tests::fakes {

class FakeRedis {
 public:
  explicit FakeRedis(std::string password = "");
  ~FakeRedis();
  FakeRedis(const FakeRedis&) = delete;
  FakeRedis& operator=(const FakeRedis&) = delete;

  uint16_t port() const;
  std::string url() const;  // "redis://127.0.0.1:<port>"

  // Every command received, in order of arrival.
  std::vector<std::vector<std::string>> commands() const;
  // Those whose name matches (ignoring case).
  std::vector<std::vector<std::string>> commands(const std::string& name) const;

  void AddIndex(const std::string& name);
  bool HasIndex(const std::string& name) const;
  // The raw RESP text answered to FT.SEARCH; "*1\r\n:0\r\n" until set.
  void SetSearchReply(std::string resp);
  // Answers the command (by name, ignoring case) with "-<error>".
  void FailCommand(const std::string& name, std::string error);
  // Waits this long before answering the command.
  void DelayCommand(const std::string& name, std::chrono::milliseconds delay);
  // The hashes written by HMSET, by key.
  std::map<std::string, std::map<std::string, std::string>> hashes() const;
  // Connections open right now, and accepted so far.
  int open_connections() const;
  int connections_accepted() const;
  // Waits until no connection is open; false on time-out.
  bool WaitForNoConnections(std::chrono::milliseconds timeout) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The RESP text of an FT.SEARCH reply: the total, then each key with its
// field/value pairs.
std::string SearchReply(int64_t total,
                        const std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>& docs);

}  // namespace pontrel::tests::fakes
