#pragma once
// RequestMetrics: the request-count and duration metrics of one proxied
// request. Construction counts the request in flight for its vendor;
// destruction takes it out again and observes the duration since
// construction with `status` as it is then. The owner sets `status` as the
// answer becomes known, so whatever ends the request records it once.

#include <chrono>
#include <string>

namespace pontrel::platform::prometheus {
class Series;
}  // namespace pontrel::platform::prometheus

namespace pontrel::proxy::core {

class RequestMetrics {
 public:
  RequestMetrics(std::string vendor, std::string model, bool streaming);
  ~RequestMetrics();
  RequestMetrics(const RequestMetrics&) = delete;
  RequestMetrics& operator=(const RequestMetrics&) = delete;

  // The status the duration is observed with.
  int status = 200;

 private:
  std::string vendor_;
  std::string model_;
  bool streaming_;
  std::chrono::steady_clock::time_point start_;
  // Looked up once: the request leaves the gauge it entered.
  platform::prometheus::Series* inflight_;
};

}  // namespace pontrel::proxy::core
