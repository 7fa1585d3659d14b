#pragma once
// The real vector-store servers that run here from npm packages (pinned in
// node/package-lock.json, installed at first use into the build tree with
// `npm ci --ignore-scripts`): Chroma, and PGlite, a PostgreSQL with the
// pgvector extension on the wire protocol that takes one connection at a
// time.
//
// Each server is a child process on a free loopback port with its data in
// a temporary directory; destroying the handle stops it and removes the
// directory. Start returns null with the reason when node or npm is missing
// or the server does not come up, for the test to skip or fail with it.

#include <memory>
#include <string>
#include <sys/types.h>

namespace pontrel::tests::fakes {

class NodeServer {
 public:
  ~NodeServer();
  NodeServer(const NodeServer&) = delete;
  NodeServer& operator=(const NodeServer&) = delete;

  // `chroma run` on its own port; url() is "http://127.0.0.1:<port>".
  static std::unique_ptr<NodeServer> StartChroma(std::string* why);
  // `pglite-server` with the vector extension; dsn() is a libpq connection
  // string for it.
  static std::unique_ptr<NodeServer> StartPglite(std::string* why);

  int port() const { return port_; }
  std::string url() const;
  std::string dsn() const;

 private:
  NodeServer() = default;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string dir_;
};

}  // namespace pontrel::tests::fakes
