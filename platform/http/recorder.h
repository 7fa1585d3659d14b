#pragma once
// ResponseRecorder: a ResponseWriter that keeps the answer in memory, for
// testing handlers, middleware and routers without a socket.

#include <string>
#include <string_view>

#include "platform/http/handler.h"

namespace pontrel::platform::http {

class ResponseRecorder final : public ResponseWriter {
 public:
  Headers& header() override { return headers_; }
  void WriteHeader(int status) override {
    if (!wrote_header_) {
      wrote_header_ = true;
      code = status;
    }
  }
  void Write(std::string_view data) override {
    WriteHeader(200);
    body.append(data);
  }
  boost::asio::awaitable<Status> Flush() override;
  int status() const override { return code; }
  bool written() const override { return wrote_header_; }
  bool headers_sent() const override { return flushes > 0; }
  size_t bytes_written() const override { return body.size(); }
  void Abort() override { aborted_ = true; }
  bool aborted() const override { return aborted_; }

  // The headers as the handler left them.
  const Headers& headers() const { return headers_; }

  int code = 200;
  std::string body;
  int flushes = 0;

 private:
  Headers headers_;
  bool wrote_header_ = false;
  bool aborted_ = false;
};

// A request as the server would build it from `method` and `target`.
Request NewRequest(std::string_view method, std::string_view target, std::string body = {});

// Runs the handler to its end on a private event loop; rethrows what it threw.
ResponseRecorder ServeRecorded(const Handler& handler, Request& request);

}  // namespace pontrel::platform::http
