#include "platform/http/direct_exchange.h"

#include "platform/http/draining_read.h"

// GCC 12 takes asio's coroutine frame allocation for a mismatched
// new/delete pair in optimised builds (a known false positive).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include <algorithm>
#include <array>
#include <charconv>
#include <cctype>
#include <cstring>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <fmt/format.h>

namespace pontrel::platform::http {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr size_t kBufferBytes = 16 << 10;
// The largest header block accepted; the buffer grows to hold it.
constexpr size_t kMaxHeaderBytes = 256 << 10;
// Idle connections kept per client and host on one execution context, and
// how long one may wait for its next request.
constexpr size_t kIdlePerHost = 256;
constexpr auto kMaxIdle = std::chrono::seconds(55);
// How far ahead the clock of a server's I/O loop is armed at most.
constexpr auto kClockTick = std::chrono::seconds(1);
// How long a read that did not ask the socket first waits before the
// clock asks it (see ReadMore). No shorter than the tick, so that a read
// never moves the clock of a server's loop.
constexpr auto kLookAfter = kClockTick;

// Go names methods this way in its error texts: "Get", "Post".
std::string MethodWord(std::string_view method) {
  std::string out(method);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

// "connect: connection refused", as Go's dialer words it.
std::string Lowered(std::string text) {
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string AddressText(const tcp::endpoint& ep) {
  const std::string ip = ep.address().to_string();
  return ep.address().is_v6() ? fmt::format("[{}]:{}", ip, ep.port())
                              : fmt::format("{}:{}", ip, ep.port());
}

bool Framing(std::string_view name) {
  return HeaderNameEqual(name, "Content-Length") || HeaderNameEqual(name, "Transfer-Encoding") ||
         HeaderNameEqual(name, "Connection") || HeaderNameEqual(name, "Expect") ||
         HeaderNameEqual(name, "Host");
}

}  // namespace

// A connection with its read buffer and the limits of the exchange running
// on it. The limits are watched by the clock of the connection's context
// (DirectPool), whose handler may run on another thread of the context
// than the coroutine: the timing fields are touched under `mu`, and the
// clock only ever cancels the socket's operations, which the coroutine
// then sees.
struct DirectConnection {
  explicit DirectConnection(const asio::any_io_executor& ex) : socket(ex) {}

  tcp::socket socket;
  std::vector<char> buf = std::vector<char>(kBufferBytes);
  size_t begin = 0, end = 0;  // unparsed bytes
  Clock::time_point idle_since;

  enum class Expired { kNo, kDeadline, kIdle };
  std::mutex mu;
  Clock::time_point deadline = Clock::time_point::max();  // guarded by mu
  std::chrono::milliseconds idle{0};                      // guarded by mu
  bool reading = false;                                   // guarded by mu
  Clock::time_point activity;                             // guarded by mu
  Expired expired = Expired::kNo;                         // guarded by mu
  // A read waiting without having asked the socket first: when the clock
  // asks it, and what it found (an errno, or -1 for the end of stream).
  Clock::time_point look_at = Clock::time_point::max();  // guarded by mu
  int looked = 0;                                         // guarded by mu
  size_t watch_slot = SIZE_MAX;  // in the clock's list; guarded by the clock's lock
  // The clock bounds the exchange on this connection. Set and read by the
  // exchange's coroutine only.
  bool watched = false;

  // When the clock must look at this connection next; max for never.
  Clock::time_point NextCheckLocked() const {
    Clock::time_point next = deadline;
    if (reading && idle.count() > 0) next = std::min(next, activity + idle);
    if (reading) next = std::min(next, look_at);
    return next;
  }

  // The clock's look: cancels what waits once a limit has passed.
  Clock::time_point Check(Clock::time_point now) {
    std::lock_guard lock(mu);
    if (expired != Expired::kNo) return Clock::time_point::max();
    if (now >= deadline) {
      expired = Expired::kDeadline;
    } else if (reading && idle.count() > 0 && now - activity >= idle) {
      expired = Expired::kIdle;
    } else if (reading && now >= look_at && Look()) {
      return Clock::time_point::max();
    } else {
      return NextCheckLocked();
    }
    boost::system::error_code ignored;
    socket.cancel(ignored);
    return Clock::time_point::max();
  }

  // Asks the socket once what the reactor may never report: a reset that
  // came in with the last bytes read. True when it found an end and
  // cancelled the read. Called under mu while the read waits.
  bool Look() {
    look_at = Clock::time_point::max();
    char byte;
    const ssize_t n = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) {
      // Bytes are reported as they come; an empty socket holds no reset,
      // and one that comes later is reported too.
      return false;
    }
    // The socket's error is handed out once, to the first look that finds
    // it; a later one finds the end of stream.
    if (looked == 0) looked = n == 0 ? -1 : errno;
    boost::system::error_code ignored;
    socket.cancel(ignored);
    return true;
  }

  // What the clock's look found, once.
  boost::system::error_code TakeLooked() {
    std::lock_guard lock(mu);
    const int found = std::exchange(looked, 0);
    if (found == 0) return {};
    if (found < 0) return asio::error::eof;
    return {found, boost::system::system_category()};
  }

  Expired WhatExpired() {
    std::lock_guard lock(mu);
    return expired;
  }
};

// The idle connections of one execution context, and the clock that
// bounds the exchanges running on it. The clock is one timer, armed for
// the earliest limit it knows of and never moved for a later one: when it
// fires it looks at every exchange it watches and arms itself again for
// the earliest still to come. An exchange that ends leaves the list
// without touching the timer, so a request costs the clock no system call.
// On a context that may end once its work is done the timer is cancelled
// when the list empties. On a server's I/O loop, where exchanges follow
// one another without end, it is never cancelled and never armed further
// than a second ahead: it looks once a second while exchanges run, arms
// itself no more once it finds none, and so never keeps a loop whose work
// is done waiting for longer than that.
class DirectPool : public asio::execution_context::service {
 public:
  using key_type = DirectPool;
  static inline asio::execution_context::id id;

  explicit DirectPool(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  std::shared_ptr<DirectConnection> Take(uint64_t client, std::string_view host, uint16_t port) {
    std::lock_guard lock(mu_);
    Entry* e = Find(client, host, port);
    if (e == nullptr) return nullptr;
    const auto oldest = Clock::now() - kMaxIdle;
    while (!e->idle.empty()) {
      std::shared_ptr<DirectConnection> c = std::move(e->idle.back());
      e->idle.pop_back();
      if (c->idle_since >= oldest) return c;
    }
    return nullptr;
  }

  void Put(uint64_t client, std::string_view host, uint16_t port,
           std::shared_ptr<DirectConnection> c) {
    std::lock_guard lock(mu_);
    if (closed_) return;
    Entry* e = Find(client, host, port);
    if (e == nullptr) {
      entries_.push_back(Entry{client, std::string(host), port, {}});
      e = &entries_.back();
    }
    const auto now = Clock::now();
    // The oldest wait at the front; those past their time go first.
    size_t stale = 0;
    while (stale < e->idle.size() && e->idle[stale]->idle_since < now - kMaxIdle) ++stale;
    if (stale > 0) e->idle.erase(e->idle.begin(), e->idle.begin() + static_cast<ptrdiff_t>(stale));
    if (e->idle.size() >= kIdlePerHost) e->idle.erase(e->idle.begin());
    c->idle_since = now;
    e->idle.push_back(std::move(c));
  }

  // Starts bounding an exchange on `c` by `deadline` (max: none) and, while
  // it reads, by `idle` between bytes (0: none).
  void Begin(const std::shared_ptr<DirectConnection>& c, Clock::time_point deadline,
             std::chrono::milliseconds idle, bool long_lived) {
    Clock::time_point next;
    {
      std::lock_guard lock(c->mu);
      c->deadline = deadline;
      c->idle = idle;
      c->reading = false;
      c->expired = DirectConnection::Expired::kNo;
      next = c->NextCheckLocked();
    }
    if (deadline == Clock::time_point::max() && idle.count() == 0) return;
    std::lock_guard lock(mu_);
    if (closed_) return;
    long_lived_ = long_lived_ || long_lived;
    if (c->watch_slot == SIZE_MAX) {
      c->watch_slot = watched_.size();
      watched_.push_back(c);
    }
    c->watched = true;
    ArmLocked(next, c->socket.get_executor());
  }

  // A read begins or ends; the idle limit counts only while one waits. A
  // read that begins with `look` set did not ask the socket first: the
  // clock asks it once the read has waited for a while.
  void Reading(DirectConnection& c, bool on, bool look = false) {
    Clock::time_point next;
    {
      std::lock_guard lock(c.mu);
      c.reading = on;
      const bool idle = c.idle.count() > 0;
      if (!idle && !look) {
        c.look_at = Clock::time_point::max();
        return;
      }
      const Clock::time_point now = Clock::now();
      if (idle) c.activity = now;
      c.look_at = on && look ? now + kLookAfter : Clock::time_point::max();
      if (!on) return;
      next = c.NextCheckLocked();
    }
    std::lock_guard lock(mu_);
    if (!closed_) ArmLocked(next, c.socket.get_executor());
  }

  // Stops bounding the exchange on `c`.
  void End(DirectConnection& c) {
    c.watched = false;
    {
      std::lock_guard lock(c.mu);
      c.deadline = Clock::time_point::max();
      c.idle = std::chrono::milliseconds(0);
      c.reading = false;
      c.look_at = Clock::time_point::max();
      c.looked = 0;
    }
    std::lock_guard lock(mu_);
    // After shutdown (the context's end destroying what waits) the list
    // is gone.
    if (c.watch_slot == SIZE_MAX || closed_) {
      c.watch_slot = SIZE_MAX;
      return;
    }
    const size_t slot = c.watch_slot;
    c.watch_slot = SIZE_MAX;
    if (slot + 1 != watched_.size()) {
      watched_[slot] = std::move(watched_.back());
      if (auto moved = watched_[slot].lock()) moved->watch_slot = slot;
    }
    watched_.pop_back();
    if (watched_.empty() && !long_lived_ && timer_ && armed_at_ != Clock::time_point::max()) {
      timer_->cancel();
      armed_at_ = Clock::time_point::max();
    }
  }

 private:
  struct Entry {
    uint64_t client;
    std::string host;
    uint16_t port;
    std::vector<std::shared_ptr<DirectConnection>> idle;
  };

  Entry* Find(uint64_t client, std::string_view host, uint16_t port) {
    for (Entry& e : entries_) {
      if (e.client == client && e.port == port && e.host == host) return &e;
    }
    return nullptr;
  }

  void ArmLocked(Clock::time_point at, const asio::any_io_executor& executor) {
    if (at >= armed_at_) return;
    if (long_lived_) {
      at = std::min(at, Clock::now() + kClockTick);
      if (at >= armed_at_) return;
    }
    if (!timer_) timer_ = std::make_unique<asio::steady_timer>(executor);
    armed_at_ = at;
    timer_->expires_at(at);
    timer_->async_wait([this](boost::system::error_code ec) {
      if (!ec) Tick();
    });
  }

  void Tick() {
    std::lock_guard lock(mu_);
    armed_at_ = Clock::time_point::max();
    if (closed_) return;
    const auto now = Clock::now();
    Clock::time_point next = Clock::time_point::max();
    for (size_t i = 0; i < watched_.size();) {
      std::shared_ptr<DirectConnection> c = watched_[i].lock();
      if (!c) {
        // Gone without ending: forget it.
        watched_[i] = std::move(watched_.back());
        if (auto moved = watched_[i].lock()) moved->watch_slot = i;
        watched_.pop_back();
        continue;
      }
      next = std::min(next, c->Check(now));
      ++i;
    }
    if (next != Clock::time_point::max()) ArmLocked(next, timer_->get_executor());
  }

  void shutdown() override {
    std::vector<Entry> all;
    std::vector<std::weak_ptr<DirectConnection>> watched;
    std::unique_ptr<asio::steady_timer> timer;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      all.swap(entries_);
      watched.swap(watched_);
      timer = std::move(timer_);
    }
  }

  std::mutex mu_;
  bool closed_ = false;                                    // guarded by mu_
  std::vector<Entry> entries_;                             // guarded by mu_
  std::vector<std::weak_ptr<DirectConnection>> watched_;   // guarded by mu_
  std::unique_ptr<asio::steady_timer> timer_;              // guarded by mu_
  Clock::time_point armed_at_ = Clock::time_point::max();  // guarded by mu_
  bool long_lived_ = false;                                // guarded by mu_
};

// Feeds the status, header fields and body pieces of one answer straight
// into the exchange: no field container of the parser's own.
class DirectParser final : public bhttp::basic_parser<false> {
 public:
  DirectParser(int* status, Headers* headers, std::string* piece, bool* chunk_ended)
      : status_(status), headers_(headers), piece_(piece), chunk_ended_(chunk_ended) {
    header_limit(kMaxHeaderBytes);
    body_limit(boost::none);
  }

 private:
  void on_request_impl(bhttp::verb, boost::beast::string_view, boost::beast::string_view, int,
                       boost::system::error_code&) override {}
  void on_response_impl(int code, boost::beast::string_view, int,
                        boost::system::error_code&) override {
    *status_ = code;
  }
  void on_field_impl(bhttp::field, boost::beast::string_view name, boost::beast::string_view value,
                     boost::system::error_code&) override {
    headers_->Add(std::string_view(name.data(), name.size()),
                  std::string_view(value.data(), value.size()));
  }
  void on_header_impl(boost::system::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&,
                         boost::system::error_code&) override {}
  size_t on_body_impl(boost::beast::string_view body, boost::system::error_code&) override {
    piece_->append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                            boost::system::error_code&) override {}
  // A piece never holds more than one chunk, however many came in one
  // read: the vendor's chunks are the pieces filters count.
  size_t on_chunk_body_impl(std::uint64_t remain, boost::beast::string_view body,
                            boost::system::error_code&) override {
    if (*chunk_ended_) return 0;
    piece_->append(body.data(), body.size());
    if (body.size() == remain) *chunk_ended_ = true;
    return body.size();
  }
  void on_finish_impl(boost::system::error_code&) override {}

  int* status_;
  Headers* headers_;
  std::string* piece_;
  bool* chunk_ended_;
};

DirectExchange::DirectExchange(DirectRequest request) : request_(std::move(request)) {}

DirectExchange::~DirectExchange() { Drop(); }

Error DirectExchange::Failure(std::string_view detail, ErrorKind kind) const {
  return Error(fmt::format("{} \"{}\": {}", MethodWord(request_.method), request_.url, detail), kind);
}

Error DirectExchange::ReadFailure(boost::system::error_code ec, bool in_body) const {
  using Expired = DirectConnection::Expired;
  const Expired expired = conn_ ? conn_->WhatExpired() : Expired::kNo;
  if (expired == Expired::kIdle) {
    return Failure(fmt::format("no data received for {}ms", request_.idle_timeout.count()),
                   ErrorKind::kDeadlineExceeded);
  }
  if (expired == Expired::kDeadline) {
    return Failure(fmt::format("timed out after {}ms {}", request_.timeout.count(),
                               in_body ? "reading the body" : "awaiting the headers"),
                   ErrorKind::kDeadlineExceeded);
  }
  if (ec == asio::error::operation_aborted) return Failure("context canceled", ErrorKind::kCanceled);
  if (ec == asio::error::eof) {
    return Failure(got_bytes_ ? "unexpected EOF" : "EOF", ErrorKind::kUnavailable);
  }
  return Failure("read: " + Lowered(ec.message()), ErrorKind::kUnavailable);
}

void DirectExchange::Drop() {
  if (!conn_) return;
  pool_->End(*conn_);
  boost::system::error_code ignored;
  conn_->socket.close(ignored);
  conn_.reset();
}

void DirectExchange::Finish() {
  finished_ = true;
  if (!conn_) return;
  const bool reusable = parser_->keep_alive() && conn_->begin == conn_->end &&
                        conn_->WhatExpired() == DirectConnection::Expired::kNo;
  if (!reusable) {
    Drop();
    return;
  }
  pool_->End(*conn_);
  conn_->begin = conn_->end = 0;
  pool_->Put(request_.client_id, request_.host, request_.port, std::move(conn_));
}

asio::awaitable<Status> DirectExchange::Connect() {
  auto executor = co_await asio::this_coro::executor;
  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code ec;
  const asio::ip::address literal = asio::ip::make_address(request_.host, ec);
  const std::string_view host = request_.host;
  if (!ec) {
    endpoints.emplace_back(literal, request_.port);
  } else if (host == "localhost" || host.ends_with(".localhost")) {
    // Loopback by name, never asked of a resolver.
    endpoints.emplace_back(asio::ip::address_v4::loopback(), request_.port);
    endpoints.emplace_back(asio::ip::address_v6::loopback(), request_.port);
  } else {
    tcp::resolver resolver(executor);
    auto [rec, results] =
        co_await resolver.async_resolve(request_.host, std::to_string(request_.port), kTuple);
    if (rec) {
      co_return std::unexpected(Failure(
          fmt::format("dial tcp: lookup {}: {}", request_.host, Lowered(rec.message())),
          ErrorKind::kUnavailable));
    }
    for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  }

  std::optional<Error> last;
  const auto attempt_limit = Clock::now() + request_.connect_timeout;
  for (const tcp::endpoint& ep : endpoints) {
    const std::string address = AddressText(ep);
    if (request_.connect_check != nullptr && *request_.connect_check) {
      const std::string ip = ep.address().to_string();
      Status ok = (*request_.connect_check)(
          ConnectTarget{request_.host, request_.host, ip, ep.port(), false});
      if (!ok) {
        last = Failure(fmt::format("dial tcp {}: {}", address, ok.error().message()),
                       ErrorKind::kPermissionDenied);
        continue;
      }
    }
    auto conn = std::make_shared<DirectConnection>(executor);
    conn->socket.open(ep.protocol(), ec);
    if (ec) {
      last = Failure(fmt::format("dial tcp {}: socket: {}", address, Lowered(ec.message())),
                     ErrorKind::kUnavailable);
      continue;
    }
    conn->socket.set_option(tcp::no_delay(true), ec);
    conn->socket.set_option(asio::socket_base::keep_alive(true), ec);
    const int fd = conn->socket.native_handle();
    const int keep_secs = 30;
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &keep_secs, sizeof(keep_secs));
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &keep_secs, sizeof(keep_secs));
    conn->socket.non_blocking(true, ec);
    EnableReadHints(fd);
    // The connect waits no longer than its own limit and the exchange's.
    Clock::time_point limit = attempt_limit;
    if (request_.timeout.count() > 0) {
      limit = std::min(limit, started_ + request_.timeout);
    }
    pool_->Begin(conn, limit, std::chrono::milliseconds(0), request_.long_lived_loop);
    auto [cec] = co_await conn->socket.async_connect(ep, kTuple);
    const bool timed_out = conn->WhatExpired() != DirectConnection::Expired::kNo;
    pool_->End(*conn);
    if (!cec && !timed_out) {
      conn_ = std::move(conn);
      co_return Status{};
    }
    if (timed_out) {
      co_return std::unexpected(
          Failure(fmt::format("dial tcp {}: i/o timeout", address), ErrorKind::kDeadlineExceeded));
    }
    if (cec == asio::error::operation_aborted) {
      co_return std::unexpected(Failure("context canceled", ErrorKind::kCanceled));
    }
    last = Failure(fmt::format("dial tcp {}: connect: {}", address, Lowered(cec.message())),
                   ErrorKind::kUnavailable);
  }
  if (!last) last = Failure(fmt::format("dial tcp: lookup {}: no such host", request_.host),
                            ErrorKind::kUnavailable);
  co_return std::unexpected(std::move(*last));
}

asio::awaitable<boost::system::error_code> DirectExchange::Write() {
  // The head is built once; a retry sends it again.
  if (head_.empty()) {
    const Headers& h = request_.headers;
    size_t bytes = request_.method.size() + request_.target.size() + request_.host_header.size() + 64;
    for (const HeaderField& f : h) bytes += f.name.size() + f.value.size() + 4;
    head_.reserve(bytes);
    head_.append(request_.method).append(" ").append(request_.target).append(" HTTP/1.1\r\nHost: ");
    std::string_view host_field = h.Get("Host");
    if (host_field.empty() || host_field.find_first_of("\r\n") != std::string_view::npos) {
      host_field = request_.host_header;
    }
    head_.append(host_field).append("\r\n");
    for (const HeaderField& f : h) {
      // Nothing a field carries may start a line of its own.
      if (Framing(f.name) || !IsHttpToken(f.name) ||
          f.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
        continue;
      }
      head_.append(f.name).append(": ").append(f.value).append("\r\n");
    }
    const bool bodiless =
        request_.method == "HEAD" || (request_.method == "GET" && request_.body.empty());
    if (!bodiless) {
      char digits[24];
      const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, request_.body.size());
      (void)ec;  // 24 places hold any size
      head_.append("Content-Length: ").append(digits, end).append("\r\n");
    }
    head_.append("\r\n");
  }
  const bool send_body = request_.method != "HEAD" && !request_.body.empty();
  std::array<asio::const_buffer, 2> buffers{asio::buffer(head_),
                                            send_body ? asio::buffer(request_.body)
                                                      : asio::const_buffer()};
  // A request nearly always fits the socket's buffer: written at once, it
  // needs no composed operation and no trip through the loop's queue (an
  // operation that completes at once still has its completion queued).
  // What does not fit is written below, under the exchange's limits.
  boost::system::error_code ec;
  size_t sent = conn_->socket.write_some(buffers, ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    ec.clear();
    sent = 0;
  }
  if (ec) co_return ec;
  for (asio::const_buffer& b : buffers) {
    const size_t taken = std::min(sent, b.size());
    b += taken;
    sent -= taken;
  }
  if (buffers[0].size() + buffers[1].size() == 0) co_return ec;
  auto [wec, n] = co_await asio::async_write(conn_->socket, buffers, kTuple);
  co_return wec;
}

asio::awaitable<boost::system::error_code> DirectExchange::ReadMore() {
  DirectConnection& c = *conn_;
  if (c.begin > 0) {
    std::memmove(c.buf.data(), c.buf.data() + c.begin, c.end - c.begin);
    c.end -= c.begin;
    c.begin = 0;
  }
  if (c.end == c.buf.size()) {
    if (c.buf.size() >= kMaxHeaderBytes) co_return bhttp::error::header_limit;
    c.buf.resize(c.buf.size() * 2);
  }
  // A limit that passed while nobody read has cancelled nothing yet.
  if (c.WhatExpired() != DirectConnection::Expired::kNo) co_return asio::error::operation_aborted;
  const size_t room = c.buf.size() - c.end;
  boost::system::error_code ec;
  size_t n = 0;
  bool read = false;
  // A read that leaves the socket empty lets the next one wait without
  // asking it first. What the kernel's hint cannot tell is a reset that
  // came in with the last bytes read: the reactor reported it then, and
  // reports it no more. The first read after the request needs no look
  // for it, since a reset socket fails the request's write. Later reads
  // of an exchange the clock watches leave the look to the clock, once
  // the read has waited for a while (a piece of a stream mostly comes
  // before that); on any other the socket is asked first.
  const bool first = std::exchange(awaits_answer_, false);
  const bool look_later = !first && c.watched;
  if (!first && !look_later) {
    n = c.socket.read_some(asio::buffer(c.buf.data() + c.end, room), ec);
    read = ec != asio::error::would_block && ec != asio::error::try_again;
    if (!read) ec.clear();
  }
  if (!read) {
    pool_->Reading(c, true, look_later);
    std::tie(ec, n) =
        co_await c.socket.async_read_some(DrainingBuffer(c.buf.data() + c.end, room), kTuple);
    pool_->Reading(c, false);
    if (look_later && n == 0) {
      if (boost::system::error_code found = c.TakeLooked()) ec = found;
    }
  }
  drained_ = !ec && n < room;
  c.end += n;
  if (n > 0) got_bytes_ = true;
  if (!ec && c.WhatExpired() != DirectConnection::Expired::kNo) ec = asio::error::operation_aborted;
  co_return ec;
}

asio::awaitable<Status> DirectExchange::ReadHeaders() {
  for (;;) {
    DirectConnection& c = *conn_;
    if (c.end > c.begin) {
      boost::system::error_code ec;
      const size_t used =
          parser_->put(asio::buffer(c.buf.data() + c.begin, c.end - c.begin), ec);
      c.begin += used;
      if (ec && ec != bhttp::error::need_more) {
        co_return std::unexpected(
            Failure("malformed HTTP response: " + ec.message(), ErrorKind::kUnavailable));
      }
      if (parser_->is_header_done()) {
        if (status_ >= 100 && status_ < 200 && status_ != 101) {
          // An interim answer (100 Continue, 103 Early Hints): the real one follows.
          headers_.clear();
          parser_ = std::make_unique<DirectParser>(&status_, &headers_, &piece_, &chunk_ended_);
          if (request_.method == "HEAD") parser_->skip(true);
          continue;
        }
        co_return Status{};
      }
      if (used > 0 && c.end > c.begin) continue;
    }
    boost::system::error_code ec = co_await ReadMore();
    if (ec == bhttp::error::header_limit) {
      co_return std::unexpected(
          Failure("malformed HTTP response: header too large", ErrorKind::kUnavailable));
    }
    if (ec) co_return std::unexpected(ReadFailure(ec, false));
  }
}

asio::awaitable<Result<std::unique_ptr<DirectExchange>>> DirectExchange::Open(DirectRequest request) {
  std::unique_ptr<DirectExchange> ex(new DirectExchange(std::move(request)));
  DirectExchange& x = *ex;
  x.started_ = Clock::now();
  const Clock::time_point deadline = x.request_.timeout.count() > 0
                                         ? x.started_ + x.request_.timeout
                                         : Clock::time_point::max();
  auto executor = co_await asio::this_coro::executor;
  x.pool_ = &asio::use_service<DirectPool>(asio::query(executor, asio::execution::context));
  for (int attempt = 0;; ++attempt) {
    x.conn_ = attempt == 0 ? x.pool_->Take(x.request_.client_id, x.request_.host, x.request_.port)
                           : nullptr;
    x.reused_ = x.conn_ != nullptr;
    if (!x.conn_) {
      if (Status connected = co_await x.Connect(); !connected) {
        co_return std::unexpected(connected.error());
      }
    }
    x.pool_->Begin(x.conn_, deadline, x.request_.idle_timeout, x.request_.long_lived_loop);
    x.got_bytes_ = false;
    x.status_ = 0;
    x.headers_.clear();
    x.parser_ = std::make_unique<DirectParser>(&x.status_, &x.headers_, &x.piece_, &x.chunk_ended_);
    if (x.request_.method == "HEAD") x.parser_->skip(true);

    boost::system::error_code wec = co_await x.Write();
    x.awaits_answer_ = !wec;
    if (wec) {
      const bool expired = x.conn_->WhatExpired() != DirectConnection::Expired::kNo;
      if (x.reused_ && !expired && wec != asio::error::operation_aborted) {
        x.Drop();
        continue;  // the server closed the idle connection: a new one
      }
      Error e = expired || wec == asio::error::operation_aborted
                    ? x.ReadFailure(wec, false)
                    : x.Failure("write: " + Lowered(wec.message()), ErrorKind::kUnavailable);
      x.Drop();
      co_return std::unexpected(std::move(e));
    }
    Status headers = co_await x.ReadHeaders();
    if (!headers) {
      const bool expired = x.conn_ && x.conn_->WhatExpired() != DirectConnection::Expired::kNo;
      const bool canceled = headers.error().kind() == ErrorKind::kCanceled;
      if (x.reused_ && !x.got_bytes_ && !expired && !canceled && attempt == 0) {
        x.Drop();
        continue;
      }
      x.Drop();
      co_return std::unexpected(headers.error());
    }
    break;
  }
  // An answer without a body (HEAD, 204, 304, an empty length) is over:
  // its connection goes back at once.
  if (x.parser_->is_done()) x.Finish();
  co_return ex;
}

Status DirectExchange::ParseBody() {
  DirectConnection& c = *conn_;
  while (c.end > c.begin) {
    boost::system::error_code ec;
    const size_t used = parser_->put(asio::buffer(c.buf.data() + c.begin, c.end - c.begin), ec);
    c.begin += used;
    if (parser_->is_done()) {
      Finish();
      return {};
    }
    if (ec == bhttp::error::need_more) break;
    if (ec) return std::unexpected(Failure("malformed HTTP response body: " + ec.message(),
                                           ErrorKind::kUnavailable));
    if (used == 0) break;
  }
  return {};
}

asio::awaitable<Result<std::string_view>> DirectExchange::Next() {
  if (done_) co_return std::string_view();
  if (pending_error_) {
    done_ = true;
    Drop();
    co_return std::unexpected(std::move(*pending_error_));
  }
  // What WhatIsReady() parsed is handed out first.
  if (!piece_.empty()) {
    last_.swap(piece_);
    piece_.clear();
    chunk_ended_ = false;
    co_return std::string_view(last_);
  }
  for (;;) {
    if (finished_) {
      done_ = true;
      co_return std::string_view();
    }
    if (Status parsed = ParseBody(); !parsed) {
      done_ = true;
      Drop();
      co_return std::unexpected(parsed.error());
    }
    if (!piece_.empty()) {
      last_.swap(piece_);
      piece_.clear();
      chunk_ended_ = false;
      co_return std::string_view(last_);
    }
    if (finished_) continue;
    boost::system::error_code ec = co_await ReadMore();
    if (ec == asio::error::eof && parser_->need_eof()) {
      // A body that ends with the connection.
      boost::system::error_code eec;
      parser_->put_eof(eec);
      finished_ = true;
      Drop();
      continue;
    }
    if (ec) {
      done_ = true;
      Error e = ec == asio::error::eof ? Failure("unexpected EOF", ErrorKind::kUnavailable)
                                       : ReadFailure(ec, true);
      Drop();
      co_return std::unexpected(std::move(e));
    }
  }
}

DirectExchange::Ready DirectExchange::WhatIsReady() {
  if (done_ || (finished_ && piece_.empty())) return Ready::kEnd;
  if (pending_error_) return Ready::kNothing;
  if (!piece_.empty()) return Ready::kPiece;
  if (!conn_) return Ready::kNothing;
  if (Status parsed = ParseBody(); !parsed) {
    pending_error_ = parsed.error();
    return Ready::kNothing;
  }
  if (!piece_.empty()) return Ready::kPiece;
  if (finished_) return Ready::kEnd;
  // A read that just took less than it had room for emptied the socket:
  // the first look after it says "nothing yet" without asking the socket
  // again (a relay looks once per piece); a caller that keeps looking
  // gets the socket's answer.
  if (std::exchange(drained_, false)) return Ready::kNothing;
  // Whatever the socket holds already, without waiting for more.
  DirectConnection& c = *conn_;
  if (c.begin > 0) {
    std::memmove(c.buf.data(), c.buf.data() + c.begin, c.end - c.begin);
    c.end -= c.begin;
    c.begin = 0;
  }
  if (c.end == c.buf.size()) return Ready::kNothing;
  boost::system::error_code ec;
  const size_t n = c.socket.read_some(asio::buffer(c.buf.data() + c.end, c.buf.size() - c.end), ec);
  c.end += n;
  if (ec == asio::error::would_block || ec == asio::error::try_again) return Ready::kNothing;
  if (ec == asio::error::eof && parser_->need_eof()) {
    boost::system::error_code eec;
    parser_->put_eof(eec);
    finished_ = true;
    Drop();
    return piece_.empty() ? Ready::kEnd : Ready::kPiece;
  }
  if (ec) {
    pending_error_ = ec == asio::error::eof ? Failure("unexpected EOF", ErrorKind::kUnavailable)
                                            : ReadFailure(ec, true);
    return Ready::kNothing;
  }
  if (n > 0) got_bytes_ = true;
  if (Status parsed = ParseBody(); !parsed) {
    pending_error_ = parsed.error();
    return Ready::kNothing;
  }
  if (!piece_.empty()) return Ready::kPiece;
  return finished_ ? Ready::kEnd : Ready::kNothing;
}

}  // namespace pontrel::platform::http
