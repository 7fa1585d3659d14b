#include "platform/http/server.h"

#include <pthread.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <fmt/format.h>

#include "logger/logger.h"
#include "platform/http/client.h"

namespace pontrel::platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

class SessionBase {
 public:
  virtual ~SessionBase() = default;
  virtual void CloseIfIdle() = 0;
  virtual void ForceClose() = 0;
};

// Appends the status line and header block of an answer.
void AppendHead(std::string& out, int version, int status, const Headers& headers,
                std::string_view extra) {
  std::string_view reason = StatusText(status);
  fmt::format_to(std::back_inserter(out), "HTTP/{}.{} {} {}\r\n", version / 10, version % 10,
                 status, reason.empty() ? "status code" : reason);
  for (const HeaderField& f : headers) {
    // A handler cannot smuggle a line break into the header block.
    if (f.value.find_first_of("\r\n") != std::string::npos ||
        f.name.find_first_of("\r\n: ") != std::string::npos) {
      continue;
    }
    out += f.name;
    out += ": ";
    out += f.value;
    out += "\r\n";
  }
  out += extra;
  out += "\r\n";
}

bool BodyAllowed(int status) { return !(status < 200 || status == 204 || status == 304); }

// Parses a request straight into our Request. Beast's own message type
// stores field sizes in 16 bits and throws on a longer value; this one has
// no such limit beyond the parser's header cap.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  Request request;
  int version = 11;

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target,
                       int v, boost::system::error_code&) override {
    request.method.assign(method.data(), method.size());
    request.target.assign(target.data(), target.size());
    version = v;
    request.headers.reserve(16);
  }
  void on_response_impl(int, beast::string_view, int, boost::system::error_code&) override {}
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                     boost::system::error_code&) override {
    request.headers.Add(std::string_view(name.data(), name.size()),
                        std::string_view(value.data(), value.size()));
  }
  void on_header_impl(boost::system::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         boost::system::error_code&) override {
    if (length) request.body.reserve(static_cast<size_t>(std::min<uint64_t>(*length, 1 << 26)));
  }
  size_t on_body_impl(beast::string_view body, boost::system::error_code&) override {
    request.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, beast::string_view, boost::system::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                            boost::system::error_code&) override {
    request.body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(boost::system::error_code&) override {}
};

}  // namespace

struct Server::Impl {
  ServerOptions options;
  std::atomic<std::shared_ptr<const Handler>> handler;
  std::unique_ptr<asio::ssl::context> ssl_ctx;
  // One io_context per I/O thread. A connection lives on the context that
  // accepted it, so its coroutine, its timers and what others post to it
  // run on one thread without a lock shared between the threads; a single
  // context run by every thread makes them meet on its queue and wake each
  // other for nearly every completion.
  std::vector<std::unique_ptr<asio::io_context>> iocs;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  size_t next_ioc = 0;  // the accepting coroutine's only
  std::unique_ptr<tcp::acceptor> acceptor;
  std::vector<std::thread> threads;
  uint16_t bound_port = 0;
  std::atomic<bool> stopping{false};
  std::atomic<int> active{0};

  std::mutex mu;
  std::condition_variable cv;
  std::unordered_map<SessionBase*, std::weak_ptr<SessionBase>> sessions;  // guarded by mu
  bool started = false;                                                  // guarded by mu
  bool stopped = false;                                                  // guarded by mu

  void Register(const std::shared_ptr<SessionBase>& s) {
    std::lock_guard lock(mu);
    sessions.emplace(s.get(), s);
  }
  void Unregister(SessionBase* s) {
    std::lock_guard lock(mu);
    sessions.erase(s);
    cv.notify_all();
  }
  std::vector<std::shared_ptr<SessionBase>> Snapshot() {
    std::vector<std::shared_ptr<SessionBase>> out;
    std::lock_guard lock(mu);
    for (auto& [_, weak] : sessions) {
      if (auto s = weak.lock()) out.push_back(std::move(s));
    }
    return out;
  }

  asio::awaitable<void> Accept();
};

namespace {

template <class Stream>
tcp::socket& Socket(Stream& s) {
  return beast::get_lowest_layer(s).socket();
}

template <class Stream>
class Writer final : public ResponseWriter {
 public:
  Writer(Stream& stream, int version, bool head, bool keep_alive, Clock::time_point deadline)
      : stream_(stream), version_(version), head_(head), keep_alive_(keep_alive),
        deadline_(deadline) {}

  Headers& header() override { return headers_; }
  void WriteHeader(int status) override {
    if (wrote_header_) return;
    wrote_header_ = true;
    status_ = status;
  }
  void Write(std::string_view data) override {
    if (!wrote_header_) WriteHeader(200);
    if (headers_sent_ && !body_allowed_) return;
    buf_.append(data);
    bytes_ += data.size();
  }
  int status() const override { return status_; }
  bool written() const override { return wrote_header_ || bytes_ > 0; }
  bool headers_sent() const override { return headers_sent_; }
  size_t bytes_written() const override { return bytes_; }
  void Abort() override {
    aborted_ = true;
    keep_alive_ = false;
  }
  bool aborted() const override { return aborted_; }

  asio::awaitable<Status> Flush() override {
    if (!failed_) co_return failed_;
    if (aborted_) co_return Fail("response aborted", ErrorKind::kCanceled);
    if (!wrote_header_) WriteHeader(200);
    std::string head;
    if (!headers_sent_) {
      body_allowed_ = BodyAllowed(status_) && !head_;
      std::string extra;
      if (headers_.Has("Content-Length") || !BodyAllowed(status_)) {
        chunked_ = false;
      } else if (version_ >= 11) {
        chunked_ = true;
        headers_.Del("Transfer-Encoding");
        extra = "Transfer-Encoding: chunked\r\n";
      } else {
        // An HTTP/1.0 client reads a stream until the connection closes.
        keep_alive_ = false;
      }
      AddConnectionHeader(extra);
      AppendHead(head, version_, status_, headers_, extra);
      headers_sent_ = true;
    }
    if (!body_allowed_) buf_.clear();
    co_await Send(head, buf_, false);
    buf_.clear();
    co_return failed_;
  }

  // Completes the answer after the handler returned.
  asio::awaitable<Status> Finish() {
    if (!failed_) co_return failed_;
    if (aborted_) {
      // Neither the rest of the answer nor the end of a chunked body: the
      // caller closes the connection, which the client sees as a cut.
      keep_alive_ = false;
      co_return Fail("response aborted", ErrorKind::kCanceled);
    }
    if (!headers_sent_) {
      if (!wrote_header_) WriteHeader(200);
      std::string extra;
      bool allowed = BodyAllowed(status_);
      if (allowed && !headers_.Has("Content-Length")) {
        extra = fmt::format("Content-Length: {}\r\n", buf_.size());
      }
      headers_.Del("Transfer-Encoding");
      AddConnectionHeader(extra);
      std::string head;
      AppendHead(head, version_, status_, headers_, extra);
      headers_sent_ = true;
      if (!allowed || head_) buf_.clear();
      co_await Send(head, buf_, false, /*raw=*/true);
      co_return failed_;
    }
    if (!body_allowed_) buf_.clear();
    co_await Send({}, buf_, chunked_);
    co_return failed_;
  }

  bool keep_alive() const { return keep_alive_ && failed_.has_value(); }
  void ForceClose() { keep_alive_ = false; }
  void ExtendDeadline(Clock::time_point d) { deadline_ = d; }

 private:
  void AddConnectionHeader(std::string& extra) {
    if (HeaderNameEqual(headers_.Get("Connection"), "close")) keep_alive_ = false;
    headers_.Del("Connection");
    if (!keep_alive_) {
      if (version_ >= 11) extra += "Connection: close\r\n";
    } else if (version_ < 11) {
      extra += "Connection: keep-alive\r\n";
    }
  }

  // Writes the head (if any) and `body`; chunk-framed when streaming, with
  // the last chunk when `last`.
  asio::awaitable<void> Send(std::string_view head, std::string_view body, bool last,
                             bool raw = false) {
    std::array<asio::const_buffer, 5> bufs;
    size_t n = 0;
    if (!head.empty()) bufs[n++] = asio::buffer(head);
    char size_line[24];
    bool framed = chunked_ && !raw;
    if (framed && !body.empty()) {
      auto end = fmt::format_to(size_line, "{:x}\r\n", body.size());
      bufs[n++] = asio::buffer(size_line, static_cast<size_t>(end - size_line));
      bufs[n++] = asio::buffer(body);
      bufs[n++] = asio::buffer("\r\n", 2);
    } else if (!body.empty()) {
      bufs[n++] = asio::buffer(body);
    }
    if (framed && last) bufs[n++] = asio::buffer("0\r\n\r\n", 5);
    if (n == 0) co_return;
    beast::get_lowest_layer(stream_).expires_at(deadline_);
    auto [ec, _] = co_await asio::async_write(stream_, std::span(bufs.data(), n), kTuple);
    if (ec) {
      keep_alive_ = false;
      failed_ = Fail(ec == beast::error::timeout ? std::string("write timeout")
                                                 : "failed to write response: " + ec.message(),
                     ec == beast::error::timeout ? ErrorKind::kDeadlineExceeded
                                                 : ErrorKind::kCanceled);
    }
  }

  Stream& stream_;
  int version_;
  bool head_;
  bool keep_alive_;
  Clock::time_point deadline_;
  Headers headers_;
  int status_ = 200;
  bool wrote_header_ = false;
  bool headers_sent_ = false;
  bool chunked_ = false;
  bool body_allowed_ = true;
  bool aborted_ = false;
  size_t bytes_ = 0;
  std::string buf_;
  Status failed_;
};

template <class Stream>
class Session final : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
 public:
  Session(Server::Impl& server, Stream stream, bool tls)
      : server_(server), stream_(std::move(stream)), tls_(tls) {}
  ~Session() override { server_.Unregister(this); }

  void CloseIfIdle() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
      if (self->idle_) {
        boost::system::error_code ec;
        Socket(self->stream_).cancel(ec);
      }
    });
  }
  void ForceClose() override {
    asio::post(stream_.get_executor(), [self = this->shared_from_this()] {
      boost::system::error_code ec;
      Socket(self->stream_).cancel(ec);
      if (self->deadline_timer_ != nullptr) self->deadline_timer_->cancel();
    });
  }

  asio::awaitable<void> Run() {
    const ServerOptions& opt = server_.options;
    auto& lowest = beast::get_lowest_layer(stream_);
    boost::system::error_code ec;
    {
      auto ep = Socket(stream_).remote_endpoint(ec);
      if (!ec) remote_ = ep.address().to_string() + ":" + std::to_string(ep.port());
      if (!ec && ep.address().is_v6()) {
        remote_ = "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
      }
    }
    Clock::time_point read_deadline = Clock::now() + opt.read_timeout;
    if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
      lowest.expires_at(read_deadline);
      auto [hec] = co_await stream_.async_handshake(asio::ssl::stream_base::server, kTuple);
      if (hec) co_return;
    }
    bool first = true;
    for (;;) {
      if (!first && buffer_.size() == 0) {
        idle_ = true;
        if (server_.stopping.load()) break;
        lowest.expires_after(opt.idle_timeout);
        auto [rec, n] = co_await stream_.async_read_some(buffer_.prepare(4096), kTuple);
        idle_ = false;
        if (rec) break;
        buffer_.commit(n);
        read_deadline = Clock::now() + opt.read_timeout;
      }
      idle_ = false;
      first = false;
      if (!co_await ServeOne(read_deadline)) break;
      read_deadline = Clock::now() + opt.read_timeout;
      if (server_.stopping.load()) break;
    }
    boost::system::error_code sec;
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      Socket(stream_).shutdown(tcp::socket::shutdown_send, sec);
    } else {
      lowest.expires_after(std::chrono::seconds(2));
      co_await stream_.async_shutdown(kTuple);
    }
  }

 private:
  asio::awaitable<void> WriteRaw(std::string_view text) {
    beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(5));
    co_await asio::async_write(stream_, asio::buffer(text), kTuple);
  }

  asio::awaitable<void> RejectRequest(int status, std::string_view text) {
    std::string out = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n{}",
        status, StatusText(status), text);
    co_await WriteRaw(out);
  }

  // Reads and answers one request; false when the connection must close.
  asio::awaitable<bool> ServeOne(Clock::time_point read_deadline) {
    const ServerOptions& opt = server_.options;
    auto& lowest = beast::get_lowest_layer(stream_);
    RequestParser parser;
    parser.header_limit(opt.max_header_bytes);
    parser.body_limit(opt.max_body_bytes);
    lowest.expires_at(read_deadline);
    auto [hec, hn] = co_await bhttp::async_read_header(stream_, buffer_, parser, kTuple);
    if (hec) {
      if (hec == bhttp::error::header_limit) {
        co_await RejectRequest(431, "431 Request Header Fields Too Large");
      } else if (hec == bhttp::error::body_limit) {
        co_await RejectRequest(413, "413 Request Entity Too Large");
      } else if (hec != bhttp::error::end_of_stream && hec != asio::error::eof &&
                 hec != beast::error::timeout && hec != asio::error::operation_aborted &&
                 hec != asio::error::connection_reset) {
        co_await RejectRequest(400, "400 Bad Request");
      }
      co_return false;
    }
    const Clock::time_point write_deadline = Clock::now() + opt.write_timeout;
    active_ = true;
    server_.active.fetch_add(1);
    struct ActiveGuard {
      Server::Impl& s;
      ~ActiveGuard() { s.active.fetch_sub(1); }
    } guard{server_};

    if (HeaderNameEqual(parser.request.headers.Get("Expect"), "100-continue") &&
        parser.version >= 11 && !parser.is_done()) {
      co_await WriteRaw("HTTP/1.1 100 Continue\r\n\r\n");
    }
    if (!parser.is_done()) {
      auto [bec, bn] = co_await bhttp::async_read(stream_, buffer_, parser, kTuple);
      if (bec) {
        if (bec == bhttp::error::body_limit) {
          co_await RejectRequest(413, "413 Request Entity Too Large");
        }
        co_return false;
      }
    }

    Request req = std::move(parser.request);
    const int version = parser.version;
    const bool keep_alive = parser.keep_alive();
    req.proto_major = version / 10;
    req.proto_minor = version % 10;
    req.tls = tls_;
    req.remote_addr = remote_;
    std::string_view target = req.target;
    if (target.starts_with("http://") || target.starts_with("https://")) {
      size_t authority = target.find("//") + 2;
      size_t slash = target.find('/', authority);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    size_t q = target.find('?');
    auto path = UnescapePath(target.substr(0, q));
    if (!path || path->empty() || (*path)[0] != '/') {
      if (target != "*") {
        co_await RejectRequest(400, "400 Bad Request");
        co_return false;
      }
      path = std::string("*");
    }
    req.path = std::move(*path);
    if (q != std::string_view::npos) req.raw_query = std::string(target.substr(q + 1));
    req.host = std::string(req.headers.Get("Host"));

    Writer<Stream> w(stream_, version, req.method == "HEAD",
                     keep_alive && !server_.stopping.load(), write_deadline);
    std::shared_ptr<const Handler> handler = server_.handler.load();
    bool handler_failed = false;
    {
      // The write deadline, a forced close and the client's leaving each
      // cut the handler where it waits. They are plain waits on the
      // connection's thread beside the handler rather than branches of a
      // race, which would cost coroutines of their own on every request.
      const uint64_t seq = ++request_seq_;
      asio::steady_timer timer(co_await asio::this_coro::executor, write_deadline);
      deadline_timer_ = &timer;
      handler_running_ = true;
      cut_ = false;
      timer.async_wait(
          [this, self = this->shared_from_this(), seq](boost::system::error_code) { Cut(seq); });
      WatchPeerClose(seq);
      try {
        co_await (*handler)(req, w);
      } catch (const std::exception&) {
        handler_failed = true;
      }
      handler_running_ = false;
      timer.cancel();
      watch_signal_.emit(asio::cancellation_type::all);
      deadline_timer_ = nullptr;
      if (cut_) {
        handler_failed = true;
        // What follows (the error answer) must not see the cut.
        co_await asio::this_coro::reset_cancellation_state();
      }
    }
    if (handler_failed) {
      if (!w.headers_sent()) {
        Writer<Stream> fresh(stream_, version, false, false,
                             Clock::now() + std::chrono::seconds(5));
        fresh.WriteHeader(server_.stopping.load() ? 503 : 500);
        co_await fresh.Finish();
      }
      co_return false;
    }
    Status done = co_await w.Finish();
    active_ = false;
    co_return done.has_value() && w.keep_alive();
  }

  // Cancels the running handler of request `seq` where it waits.
  void Cut(uint64_t seq) {
    if (seq != request_seq_ || !handler_running_ || cut_) return;
    cut_ = true;
    cut_signal_.emit(asio::cancellation_type::terminal);
  }

  // Cuts the handler when the client closes its side while it runs, so
  // that a handler waiting on an upstream is cancelled with it. Bytes that
  // arrive instead (a pipelined request, TLS records) end the watch
  // without a cut: they are the next request's to read.
  void WatchPeerClose(uint64_t seq) {
    // A peeking receive rather than a readiness wait: it is tried at once
    // and then waits in the reactor as it is, where a wait would have the
    // descriptor re-armed (one more system call on every request).
    Socket(stream_).async_receive(
        asio::buffer(&peeked_, 1), tcp::socket::message_peek,
        asio::bind_cancellation_slot(
            watch_signal_.slot(),
            [this, self = this->shared_from_this(), seq](boost::system::error_code ec, size_t n) {
              if (seq != request_seq_ || !handler_running_) return;
              if (!ec && n > 0) return;
              Cut(seq);
            }));
  }

  Server::Impl& server_;
  Stream stream_;
  bool tls_;
  beast::flat_buffer buffer_;
  std::string remote_;
  bool idle_ = false;    // on the connection's thread only
  bool active_ = false;  // on the connection's thread only
  asio::steady_timer* deadline_timer_ = nullptr;
  // On the connection's thread only: the request whose handler runs, and how it is cut.
  uint64_t request_seq_ = 0;
  bool handler_running_ = false;
  bool cut_ = false;
  asio::cancellation_signal cut_signal_;    // bound to the session's coroutine
  asio::cancellation_signal watch_signal_;  // ends the peer-close watch
  char peeked_ = 0;                         // the peer-close watch's buffer

 public:
  asio::cancellation_slot CutSlot() { return cut_signal_.slot(); }
};

}  // namespace

asio::awaitable<void> Server::Impl::Accept() {
  for (;;) {
    asio::io_context& target = *iocs[next_ioc++ % iocs.size()];
    auto [ec, socket] = co_await acceptor->async_accept(target.get_executor(), kTuple);
    if (ec) {
      if (stopping.load() || ec == asio::error::operation_aborted) co_return;
      // Out of descriptors or a similar passing trouble: breathe and go on.
      asio::steady_timer t(co_await asio::this_coro::executor, std::chrono::milliseconds(50));
      co_await t.async_wait(kTuple);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    beast::tcp_stream stream(std::move(socket));
    auto executor = stream.get_executor();
    if (ssl_ctx) {
      using TlsStream = asio::ssl::stream<beast::tcp_stream>;
      auto s = std::make_shared<Session<TlsStream>>(*this, TlsStream(std::move(stream), *ssl_ctx),
                                                    true);
      Register(s);
      asio::co_spawn(executor, [s]() { return s->Run(); },
                     asio::bind_cancellation_slot(s->CutSlot(), asio::detached));
    } else {
      auto s = std::make_shared<Session<beast::tcp_stream>>(*this, std::move(stream), false);
      Register(s);
      asio::co_spawn(executor, [s]() { return s->Run(); },
                     asio::bind_cancellation_slot(s->CutSlot(), asio::detached));
    }
  }
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  bool running;
  {
    std::lock_guard lock(impl_->mu);
    running = impl_->started && !impl_->stopped;
  }
  if (running) (void)Shutdown(std::chrono::milliseconds(0));
  // Coroutine frames still held by the io_context go before the rest of
  // the state they point into.
  impl_->acceptor.reset();
  impl_->work.clear();
  // The accepting context goes first: an accept still queued there holds
  // a socket of the context it was meant for.
  if (!impl_->iocs.empty()) impl_->iocs.front().reset();
  impl_->iocs.clear();
}

Result<std::unique_ptr<Server>> Server::New(ServerOptions options, Handler handler) {
  auto impl = std::make_unique<Impl>();
  if (options.io_threads <= 0) {
    options.io_threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  }
  if (options.tls_enabled) {
    if (options.tls_cert_path.empty() || options.tls_key_path.empty()) {
      return Fail("TLS needs a certificate and a key file", ErrorKind::kInvalidArgument);
    }
    auto ctx = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_server);
    boost::system::error_code ec;
    ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                         asio::ssl::context::no_tlsv1_1,
                     ec);
    ctx->use_certificate_chain_file(options.tls_cert_path, ec);
    if (ec) return Fail("failed to load TLS certificate: " + ec.message());
    ctx->use_private_key_file(options.tls_key_path, asio::ssl::context::pem, ec);
    if (ec) return Fail("failed to load TLS key: " + ec.message());
    impl->ssl_ctx = std::move(ctx);
  }
  impl->options = std::move(options);
  impl->handler.store(std::make_shared<const Handler>(std::move(handler)));
  for (int i = 0; i < impl->options.io_threads; ++i) {
    impl->iocs.push_back(std::make_unique<asio::io_context>(1));
    // Requests a handler sends upstream are driven on its own thread.
    HostClientLoops(*impl->iocs.back());
  }
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

Status Server::Start() {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.started) return Fail("server already started");
    s.started = true;
  }
  // A listener that could not be set up leaves the server as it was:
  // Shutdown and the destructor then have nothing to stop.
  auto fail = [&s](std::string message) {
    std::lock_guard lock(s.mu);
    s.started = false;
    return Fail(std::move(message));
  };
  boost::system::error_code ec;
  auto address = asio::ip::make_address(s.options.host.empty() ? "0.0.0.0" : s.options.host, ec);
  if (ec) {
    // A host name: resolve it once, synchronously, at start-up.
    tcp::resolver resolver(*s.iocs[0]);
    auto results = resolver.resolve(s.options.host, "", ec);
    if (ec || results.empty()) return fail("listen tcp " + s.options.host + ": " + ec.message());
    address = results.begin()->endpoint().address();
  }
  tcp::endpoint endpoint(address, s.options.port);
  auto acceptor = std::make_unique<tcp::acceptor>(*s.iocs[0]);
  std::string where = fmt::format("{}:{}", s.options.host, s.options.port);
  acceptor->open(endpoint.protocol(), ec);
  if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor->bind(endpoint, ec);
  if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen tcp " + where + ": " + ec.message());
  s.bound_port = acceptor->local_endpoint().port();
  s.acceptor = std::move(acceptor);
  asio::co_spawn(s.acceptor->get_executor(), [&s]() { return s.Accept(); }, asio::detached);
  // Contexts without a connection yet must not run out of work.
  for (auto& ioc : s.iocs) s.work.push_back(asio::make_work_guard(*ioc));
  for (auto& ioc_ptr : s.iocs) {
    asio::io_context& ioc = *ioc_ptr;
    s.threads.emplace_back([&ioc] {
      pthread_setname_np(pthread_self(), "pontrel-http");
      // A throwing completion handler must not take the listener down.
      for (;;) {
        try {
          ioc.run();
          return;
        } catch (const std::exception& e) {
          logger::Error().Str("error", e.what()).Msg("http server: handler threw");
        }
      }
    });
  }
  return {};
}

uint16_t Server::port() const { return impl_->bound_port; }

void Server::SetHandler(Handler handler) {
  impl_->handler.store(std::make_shared<const Handler>(std::move(handler)));
}

int Server::active_requests() const { return impl_->active.load(); }

Status Server::Shutdown(std::chrono::milliseconds grace) {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (!s.started || s.stopped) return {};
  }
  s.stopping.store(true);
  asio::post(s.acceptor->get_executor(), [&s] {
    boost::system::error_code ec;
    s.acceptor->close(ec);
  });
  for (auto& session : s.Snapshot()) session->CloseIfIdle();

  Status result;
  {
    std::unique_lock lock(s.mu);
    auto until = Clock::now() + grace;
    // Idle sessions that started reading just before `stopping` was set
    // are asked again while waiting.
    while (!s.sessions.empty()) {
      if (s.cv.wait_until(lock, std::min(until, Clock::now() + std::chrono::milliseconds(50))) ==
              std::cv_status::timeout &&
          Clock::now() >= until) {
        break;
      }
      lock.unlock();
      for (auto& session : s.Snapshot()) session->CloseIfIdle();
      lock.lock();
    }
    if (!s.sessions.empty()) {
      result = Fail("context deadline exceeded", ErrorKind::kDeadlineExceeded);
    }
  }
  if (!result) {
    for (auto& session : s.Snapshot()) session->ForceClose();
    std::unique_lock lock(s.mu);
    s.cv.wait_for(lock, std::chrono::seconds(2), [&] { return s.sessions.empty(); });
  }
  s.work.clear();
  for (auto& ioc : s.iocs) ioc->stop();
  for (std::thread& t : s.threads) t.join();
  s.threads.clear();
  {
    std::lock_guard lock(s.mu);
    s.stopped = true;
  }
  s.cv.notify_all();
  return result;
}

Status Server::Wait() {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->stopped; });
  return Fail("http: Server closed");
}

}  // namespace pontrel::platform::http
