#pragma once
// RawSseClient: for tests, a client of one server-sent event stream over a
// plain blocking socket, so a test reads the stream event by event while
// the stream stays open (and can drop it to show a client that left).
// Chunk-size lines of a chunked body are skipped as lines without a field.
// Not thread-safe; one stream per client.

#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>

namespace pontrel::tests::fakes {

struct RawSseEvent {
  std::string event;
  std::string data;
};

class RawSseClient {
 public:
  // Sends "GET <target>" to 127.0.0.1:<port> with the Host header and the
  // extra header lines given ("Name: value"), and reads the answer's head.
  RawSseClient(uint16_t port, std::string_view target, std::string_view host,
               const std::vector<std::string>& headers = {})
      : socket_(io_) {
    socket_.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    std::string req = "GET " + std::string(target) + " HTTP/1.1\r\nHost: " + std::string(host) +
                      "\r\nAccept: text/event-stream\r\n";
    for (const std::string& h : headers) req += h + "\r\n";
    req += "\r\n";
    boost::asio::write(socket_, boost::asio::buffer(req));
    boost::asio::read_until(socket_, buf_, "\r\n\r\n");
    std::istream in(&buf_);
    std::getline(in, status_line_);
    std::string line;
    while (std::getline(in, line) && line != "\r") head_ += line + "\n";
  }

  // The next named event; throws boost::system::system_error when the
  // stream ends first.
  RawSseEvent Next() {
    RawSseEvent e;
    for (;;) {
      boost::asio::read_until(socket_, buf_, "\n");
      std::istream in(&buf_);
      std::string line;
      std::getline(in, line);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.starts_with("event: ")) {
        e.event = line.substr(7);
      } else if (line.starts_with("data: ")) {
        e.data += line.substr(6);
      } else if (line.empty() && (!e.event.empty() || !e.data.empty())) {
        return e;
      }
    }
  }
  void Close() { socket_.close(); }

  const std::string& status_line() const { return status_line_; }
  // The header lines of the answer, each ending in "\r\n".
  const std::string& head() const { return head_; }

 private:
  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::asio::streambuf buf_;
  std::string status_line_;
  std::string head_;
};

}  // namespace pontrel::tests::fakes
