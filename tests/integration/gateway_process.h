#pragma once
// GatewayProcess: the built pontrel binary serving on loopback over a SQLite
// file in a temp dir, with an admin token made by its own
// -create-admin-token command. Meant to be started once per test suite.
//
// Call gives the HTTP answer of one request (status 0 when the request
// could not be made); `json` is the body parsed, or null when it is not
// JSON.

#include <sys/types.h>

#include <boost/json/value.hpp>
#include <filesystem>
#include <string>
#include <vector>

namespace pontrel::tests::integration {

struct Answer {
  long status = 0;
  std::string body;
  boost::json::value json;

  // Members of the envelope, as text (empty when absent or not a string).
  std::string Error() const;
  std::string Message() const;
  const boost::json::value& Data() const;
};

class GatewayProcess {
 public:
  // Starts the gateway, with the "NAME=value" settings of `extra_env` added
  // to its environment; on failure `error()` says why and nothing runs.
  // Every gateway runs in a new directory of its own; `name` is added to
  // its name, so that a kept directory says whose it was.
  explicit GatewayProcess(std::vector<std::string> extra_env = {}, std::string name = {});
  // SIGTERM, then waits for the process.
  ~GatewayProcess();
  GatewayProcess(const GatewayProcess&) = delete;
  GatewayProcess& operator=(const GatewayProcess&) = delete;

  const std::string& error() const { return error_; }
  const std::string& admin_token() const { return admin_token_; }
  int port() const { return port_; }
  // The serving process, for a look at its /proc entries.
  pid_t pid() const { return pid_; }
  // The DSN of the gateway's database, for a test's own connection.
  std::string dsn() const;
  // The output of the serving process so far.
  std::string log() const;
  // Sends `signal` to the serving process and waits for it to end.
  void Stop(int signal);
  // Starts the serving process again, with the same settings, port and
  // database; false when it does not become healthy.
  bool Restart();

  // `token` empty sends no Authorization header.
  Answer Call(const std::string& method, const std::string& path, const std::string& body,
              const std::string& token) const;
  // With the admin token.
  Answer Call(const std::string& method, const std::string& path,
              const std::string& body = {}) const {
    return Call(method, path, body, admin_token_);
  }

 private:
  bool Serve();

  std::filesystem::path dir_;
  std::vector<std::string> extra_env_;
  std::string error_;
  std::string admin_token_;
  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace pontrel::tests::integration
