#pragma once
// FakeServer: a small HTTP/1.1 server on a loopback port for ptl's tests,
// for the answers a real gateway cannot be made to give (odd payloads,
// failures, slow or oversized bodies). One request per connection; every
// request is recorded. The handler runs on the server's thread.

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pontrel::ptl::testing {

struct SeenRequest {
  std::string method;
  std::string target;  // path and query, as sent
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct FakeReply {
  int status = 200;
  std::string body;
  std::vector<std::string> headers;  // "Name: value"
};

class FakeServer {
 public:
  using Handler = std::function<FakeReply(const SeenRequest&)>;
  explicit FakeServer(Handler handler);
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // "http://127.0.0.1:<port>"
  std::string url() const;
  std::vector<SeenRequest> requests() const;

 private:
  void Serve();
  void Handle(int fd);

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::vector<SeenRequest> requests_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace pontrel::ptl::testing
