/*
 * Answers HTTP requests on loopback from a table of handlers and logs what came in. Accept()
 * starts one Serve() coroutine per connection; Serve() parses a request, gets a FakeAnswer from
 * Answer(), logs the request with Record(), then writes the answer piece by piece or breaks it off
 * as told. Two locks split the shared state: routes_mu guards the handlers, mu guards the log and
 * its counters, and cv wakes the Wait methods when those change.
 */
#include "tests/fakes/fake_server.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <fmt/format.h>

namespace pontrel::tests::fakes {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
// Hands errors back as the first tuple element instead of throwing, so a client that hangs up is
// an ordinary branch in the coroutines below.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

FakeAnswer FakeAnswer::Fixed(int status, std::string body, std::string content_type) {
  FakeAnswer a;
  a.status = status;
  a.headers.emplace_back("Content-Type", std::move(content_type));
  a.pieces.push_back(std::move(body));
  return a;
}

FakeAnswer FakeAnswer::Sse(const std::vector<std::string>& data_events,
                           std::chrono::milliseconds interval) {
  FakeAnswer a;
  a.headers.emplace_back("Content-Type", "text/event-stream");
  a.headers.emplace_back("Cache-Control", "no-cache");
  a.chunked = true;
  a.piece_interval = interval;
  // One event is one piece and so one HTTP chunk. An event must hold no line break, since just its
  // first line gets the prefix.
  for (const std::string& e : data_events) a.pieces.push_back("data: " + e + "\n\n");
  return a;
}

FakeAnswer FakeAnswer::Redirect(int status, std::string location) {
  FakeAnswer a;
  a.status = status;
  a.headers.emplace_back("Location", std::move(location));
  return a;
}

struct FakeServer::Impl {
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::vector<std::thread> threads;
  uint16_t port = 0;

  mutable std::shared_mutex routes_mu;
  std::map<std::pair<std::string, std::string>, FakeHandler> routes;  // guarded by routes_mu
  FakeHandler fallback;                                               // guarded by routes_mu

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<FakeRequest> recorded;  // guarded by mu
  size_t count = 0;                   // guarded by mu
  size_t aborted = 0;                 // guarded by mu
  std::atomic<size_t> accepted{0};
  std::atomic<size_t> sent{0};
  std::atomic<bool> recording{true};
  bool stopped = false;

  // Tries the exact method, then the any-method entry, then the fallback. The handler runs under
  // the shared lock, so handlers can run in parallel, but one that called Route() or Default() on
  // its own server would wait for itself.
  FakeAnswer Answer(const FakeRequest& r) {
    std::shared_lock lock(routes_mu);
    auto it = routes.find({r.method, r.path});
    if (it == routes.end()) it = routes.find({"", r.path});
    if (it != routes.end()) return it->second(r);
    if (fallback) return fallback(r);
    return FakeAnswer::Fixed(404, "not found", "text/plain");
  }

  void Record(FakeRequest r) {
    std::lock_guard lock(mu);
    // Counts even with recording off, so WaitForRequests() works in benchmarks too.
    ++count;
    if (recording.load(std::memory_order_relaxed)) recorded.push_back(std::move(r));
    cv.notify_all();
  }
  void Aborted() {
    std::lock_guard lock(mu);
    ++aborted;
    cv.notify_all();
  }

  asio::awaitable<void> Accept() {
    for (;;) {
      // A strand per connection keeps that connection's coroutine on one thread at a time while
      // others run in parallel.
      auto [ec, sock] = co_await acceptor.async_accept(asio::make_strand(ioc), kTuple);
      if (ec) co_return;
      accepted.fetch_add(1);
      sock.set_option(tcp::no_delay(true), ec);
      auto ex = sock.get_executor();
      asio::co_spawn(ex, Serve(this, std::move(sock)), asio::detached);
    }
  }

  // Frames left when the loop stops are destroyed with the io_context,
  // before the rest of Impl goes; they touch nothing else then.
  static asio::awaitable<void> Serve(Impl* self, tcp::socket sock) {
    // Outlives the loop because a read may take in bytes of the next pipelined request, which the
    // next round must find here.
    boost::beast::flat_buffer buf;
    asio::steady_timer timer(sock.get_executor());
    for (;;) {
      // A parser handles one message, so each round makes its own, with limits far above Beast's
      // defaults.
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(1 << 20);
      parser.body_limit(1ull << 31);
      auto [ec, n] = co_await bhttp::async_read(sock, buf, parser, kTuple);
      if (ec) co_return;
      auto& msg = parser.get();
      FakeRequest r;
      r.method = std::string(msg.method_string());
      r.target = std::string(msg.target());
      size_t q = r.target.find('?');
      // /a?b=1 gives q = 2, path /a and query b=1. Without a '?', q is npos and substr keeps the
      // whole target.
      r.path = r.target.substr(0, q);
      if (q != std::string::npos) r.query = r.target.substr(q + 1);
      bool keep_alive = msg.keep_alive();
      for (const auto& f : msg) r.headers.Add(f.name_string(), f.value());
      r.body = std::move(msg.body());
      FakeAnswer a = self->Answer(r);
      const bool head_only = r.method == "HEAD";  // the length is told, no body sent
      // Runs before the first byte goes out, so a client that has its answer finds its request in
      // requests(). r is moved from here.
      self->Record(std::move(r));

      if (a.first_byte_delay.count() > 0) {
        timer.expires_after(a.first_byte_delay);
        co_await timer.async_wait(kTuple);
      }
      std::string head = fmt::format("HTTP/1.1 {} Fake\r\n", a.status);
      bool has_length = false;
      for (const auto& [k, v] : a.headers) {
        head += k + ": " + v + "\r\n";
        // A length set by the handler wins, which lets a test announce one that does not match the
        // body.
        if (platform::http::HeaderNameEqual(k, "Content-Length")) has_length = true;
      }
      if (a.chunked) {
        head += "Transfer-Encoding: chunked\r\n";
      } else if (!has_length) {
        // Counts pieces past end_after too, so a stalled or reset answer can promise more bytes
        // than it sends.
        size_t total = 0;
        for (const auto& p : a.pieces) total += p.size();
        head += fmt::format("Content-Length: {}\r\n", total);
      }
      if (a.close || !keep_alive) head += "Connection: close\r\n";
      head += "\r\n";
      if (head_only) a.pieces.clear();
      auto [wec, wn] = co_await asio::async_write(sock, asio::buffer(head), kTuple);
      if (wec) {
        self->Aborted();
        co_return;
      }
      const bool cut = a.end != FakeAnswer::End::kComplete;
      for (size_t i = 0; i < a.pieces.size(); ++i) {
        // With end_after 0 the head goes out and no body follows.
        if (cut && i == a.end_after) break;
        if (i > 0 && a.piece_interval.count() > 0) {
          timer.expires_after(a.piece_interval);
          co_await timer.async_wait(kTuple);
        }
        const std::string& p = a.pieces[i];
        // A chunk of size zero would end the chunked body early.
        if (p.empty()) continue;
        // Chunk sizes are hexadecimal: 26 bytes give 1a. The buffers below just point at this
        // string, so it must live until the write is done.
        std::string size_line = fmt::format("{:x}\r\n", p.size());
        std::vector<asio::const_buffer> bufs;
        if (a.chunked) bufs.push_back(asio::buffer(size_line));
        bufs.push_back(asio::buffer(p));
        if (a.chunked) bufs.push_back(asio::buffer("\r\n", 2));
        auto [pec, pn] = co_await asio::async_write(sock, bufs, kTuple);
        if (pec) {
          self->Aborted();
          co_return;
        }
        // Grows after a whole piece is written, so it stands still while a client that does not
        // read blocks the write.
        self->sent.fetch_add(p.size());
      }
      if (a.end == FakeAnswer::End::kStall) {
        // Hold the connection until the client gives up or the server stops.
        char byte;
        // Bytes the client sends meanwhile are read and dropped; a read error means it has gone.
        for (;;) {
          auto [rec, rn] = co_await sock.async_read_some(asio::buffer(&byte, 1), kTuple);
          if (rec) break;
        }
        self->Aborted();
        co_return;
      }
      if (a.end == FakeAnswer::End::kReset) {
        boost::system::error_code lec;
        // A linger time of zero makes close() send RST instead of the normal FIN.
        sock.set_option(asio::socket_base::linger(true, 0), lec);
        sock.close(lec);
        co_return;
      }
      if (a.chunked) {
        auto [cec, cn] = co_await asio::async_write(sock, asio::buffer("0\r\n\r\n", 5), kTuple);
        if (cec) {
          self->Aborted();
          co_return;
        }
      }
      // Otherwise the loop reads the next request from the same connection. Returning destroys the
      // frame and the socket in it.
      if (a.close || !keep_alive) {
        boost::system::error_code sec;
        sock.shutdown(tcp::socket::shutdown_send, sec);
        co_return;
      }
    }
  }
};

FakeServer::FakeServer(int threads, uint16_t port) : impl_(std::make_shared<Impl>()) {
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen(asio::socket_base::max_listen_connections);
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Queued before the threads start, because run() returns at once when the loop has no work.
  asio::co_spawn(impl_->ioc, impl_->Accept(), asio::detached);
  for (int i = 0; i < std::max(1, threads); ++i) {
    impl_->threads.emplace_back([impl = impl_.get()] { impl->ioc.run(); });
  }
}

FakeServer::~FakeServer() { Stop(); }

// A second call, such as the destructor's after an explicit Stop(), does nothing. It must not run
// inside a handler, as a server thread cannot join itself.
void FakeServer::Stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  asio::post(impl_->ioc, [impl = impl_.get()] {
    boost::system::error_code ec;
    impl->acceptor.close(ec);
  });
  // Makes run() return without waiting for outstanding reads or timers, so a stalled connection
  // does not hold up the joins.
  impl_->ioc.stop();
  for (auto& t : impl_->threads) t.join();
  impl_->threads.clear();
}

void FakeServer::Route(std::string method, std::string path, FakeHandler handler) {
  std::unique_lock lock(impl_->routes_mu);
  impl_->routes[{std::move(method), std::move(path)}] = std::move(handler);
}

void FakeServer::Route(std::string method, std::string path, FakeAnswer answer) {
  Route(std::move(method), std::move(path), [answer](const FakeRequest&) { return answer; });
}

void FakeServer::Default(FakeHandler handler) {
  std::unique_lock lock(impl_->routes_mu);
  impl_->fallback = std::move(handler);
}

uint16_t FakeServer::port() const { return impl_->port; }
std::string FakeServer::url() const { return fmt::format("http://127.0.0.1:{}", impl_->port); }

std::vector<FakeRequest> FakeServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->recorded;
}

size_t FakeServer::request_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->count;
}

// n counts from the server's start, not from this call, so a total already reached returns true at
// once.
bool FakeServer::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->count >= n; });
}

size_t FakeServer::aborted_answers() const {
  std::lock_guard lock(impl_->mu);
  return impl_->aborted;
}

bool FakeServer::WaitForAbortedAnswers(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->aborted >= n; });
}

size_t FakeServer::bytes_sent() const { return impl_->sent.load(); }

size_t FakeServer::connections_accepted() const { return impl_->accepted.load(); }

void FakeServer::SetRecording(bool on) { impl_->recording.store(on); }

}  // namespace pontrel::tests::fakes
