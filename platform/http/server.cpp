#include "platform/http/server.h"

#include <pthread.h>

#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <mutex>
#include <span>
#include <thread>
#include <tuple>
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
#include "platform/base/cpus.h"
#include "platform/http/client.h"
#include "platform/http/draining_read.h"
#include "platform/http/headers.h"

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

// A header field the answer may carry: a token for a name, and a value
// without control bytes (tabs aside). CR and LF would end the header block
// early; NUL and the other controls break clients that read the field.
bool IsSendableField(std::string_view name, std::string_view value) {
  if (!IsHttpToken(name)) return false;
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// Appends `n` in decimal: the status line and Content-Length need no
// format string.
template <class Int>
void AppendNumber(std::string& out, Int n) {
  char digits[24];
  const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
  out.append(digits, end);
}

// Appends the status line and header block of an answer. A field that
// cannot be sent as it is (IsSendableField) is left out.
void AppendHead(std::string& out, int version, int status, const Headers& headers,
                std::string_view extra) {
  std::string_view reason = StatusText(status);
  // One allocation for the whole head rather than a regrowth every few fields.
  size_t size = out.size() + 64 + extra.size();
  for (const HeaderField& f : headers) size += f.name.size() + f.value.size() + 4;
  out.reserve(size);
  out += "HTTP/";
  AppendNumber(out, version / 10);
  out += '.';
  AppendNumber(out, version % 10);
  out += ' ';
  AppendNumber(out, status);
  out += ' ';
  out += reason.empty() ? std::string_view("status code") : reason;
  out += "\r\n";
  for (const HeaderField& f : headers) {
    if (!IsSendableField(f.name, f.value)) continue;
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
// no such limit beyond the parser's header cap. The body grows as its
// bytes arrive: an announced length is only a hint, taken up to a small
// bound once the body policy has accepted it.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  Request request;
  int version = 11;
  int host_fields = 0;
  // Set once the head is parsed: fields after it are a chunked body's
  // trailer, which is not taken into the request's headers.
  bool head_done = false;
  // True while the next input starts at a chunk's size line (or at the CRLF
  // ending the previous chunk's data), so a last-chunk line there means the
  // trailer follows.
  bool at_chunk_boundary = true;

 private:
  void on_request_impl(bhttp::verb, beast::string_view method, beast::string_view target,
                       int v, boost::system::error_code&) override {
    request.method.assign(method.data(), method.size());
    request.target.assign(target.data(), target.size());
    version = v;
    request.headers.reserve(16);
  }
  void on_response_impl(int, beast::string_view, int, boost::system::error_code&) override {}
  void on_field_impl(bhttp::field f, beast::string_view name, beast::string_view value,
                     boost::system::error_code&) override {
    if (head_done) return;
    if (f == bhttp::field::host) ++host_fields;
    request.headers.Add(std::string_view(name.data(), name.size()),
                        std::string_view(value.data(), value.size()));
  }
  void on_header_impl(boost::system::error_code&) override { head_done = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length,
                         boost::system::error_code&) override {
    if (length) request.body.reserve(static_cast<size_t>(std::min<uint64_t>(*length, 1 << 20)));
  }
  size_t on_body_impl(beast::string_view body, boost::system::error_code&) override {
    request.body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t size, beast::string_view,
                            boost::system::error_code&) override {
    at_chunk_boundary = size == 0;
  }
  size_t on_chunk_body_impl(std::uint64_t remain, beast::string_view body,
                            boost::system::error_code&) override {
    request.body.append(body.data(), body.size());
    at_chunk_boundary = remain == body.size();
    return body.size();
  }
  void on_finish_impl(boost::system::error_code&) override {}
};

// How the request's Transfer-Encoding frames its body.
enum class Framing { kPlain, kChunked, kFaulty, kUnsupported };

// RFC 9112: chunked must be the final coding, and a request with any other
// coding but no chunked has no length a proxy in front would agree on.
// Codings before a final chunked are well framed but not decoded here.
Framing FramingOf(const Headers& headers, int version) {
  std::vector<std::string_view> codings;
  for (const HeaderField& f : headers) {
    if (!HeaderNameEqual(f.name, "Transfer-Encoding")) continue;
    std::string_view list = f.value;
    while (!list.empty()) {
      size_t comma = list.find(',');
      std::string_view item = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      if (!item.empty()) codings.push_back(item);
    }
  }
  if (codings.empty()) return Framing::kPlain;
  // An HTTP/1.0 peer cannot have sent a transfer coding that means anything.
  if (version < 11) return Framing::kFaulty;
  for (size_t i = 0; i + 1 < codings.size(); ++i) {
    if (HeaderNameEqual(codings[i], "chunked")) return Framing::kFaulty;
  }
  if (!HeaderNameEqual(codings.back(), "chunked")) return Framing::kFaulty;
  return codings.size() == 1 ? Framing::kChunked : Framing::kUnsupported;
}

// True when `buffered` starts with a complete last-chunk line whose trailer
// has not ended yet. Beast's parser, in a checked build, asserts that it
// is given at least five bytes when it comes back to such a line; the
// trailer is therefore handed to it whole.
bool AwaitsTrailerEnd(std::string_view buffered) {
  size_t i = buffered.starts_with("\r\n") ? 2 : 0;
  size_t j = i;
  while (j < buffered.size() && buffered[j] == '0') ++j;
  if (j == i || j == buffered.size()) return false;
  if (std::isxdigit(static_cast<unsigned char>(buffered[j]))) return false;
  size_t eol = buffered.find("\r\n", j);
  if (eol == std::string_view::npos) return false;
  return buffered.find("\r\n\r\n", eol) == std::string_view::npos;
}

}  // namespace

struct Server::Impl {
  ServerOptions options;
  // The handler and its body policy, swapped together.
  struct Service {
    Handler handler;
    BodyPolicyFn body_policy;
  };
  std::atomic<std::shared_ptr<const Service>> service;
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
        extra = "Content-Length: ";
        AppendNumber(extra, buf_.size());
        extra += "\r\n";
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
      char* end = std::to_chars(size_line, size_line + sizeof size_line - 2, body.size(), 16).ptr;
      *end++ = '\r';
      *end++ = '\n';
      bufs[n++] = asio::buffer(size_line, static_cast<size_t>(end - size_line));
      bufs[n++] = asio::buffer(body);
      bufs[n++] = asio::buffer("\r\n", 2);
    } else if (!body.empty()) {
      bufs[n++] = asio::buffer(body);
    }
    if (framed && last) bufs[n++] = asio::buffer("0\r\n\r\n", 5);
    if (n == 0) co_return;
    size_t first = 0;
    // Most writes fit the socket's buffer at once: tried straight away,
    // they need no deadline timer, no composed operation and no trip
    // through the queue. What does not fit waits below, under the deadline,
    // as a slow client's answer always did; past the deadline every write
    // goes there, to end as it always did.
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      if (Clock::now() < deadline_) {
        boost::system::error_code ec;
        const size_t sent = TryWrite(std::span(bufs.data(), n), ec);
        if (ec) {
          WriteFailed(ec);
          co_return;
        }
        first = Consume(std::span(bufs.data(), n), sent);
        if (first == n) co_return;
      }
    }
    beast::get_lowest_layer(stream_).expires_at(deadline_);
    auto [ec, _] =
        co_await asio::async_write(stream_, std::span(bufs.data() + first, n - first), kTuple);
    if (ec) WriteFailed(ec);
  }

  // Writes what the socket takes now, without waiting; a full socket buffer
  // is no error.
  size_t TryWrite(std::span<const asio::const_buffer> bufs, boost::system::error_code& ec) {
    tcp::socket& socket = Socket(stream_);
    // Without it a write that does not fit would wait inside the call.
    if (!socket.non_blocking()) {
      socket.non_blocking(true, ec);
      if (ec) return 0;
    }
    const size_t sent = socket.write_some(bufs, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ec.clear();
      return 0;
    }
    return ec ? 0 : sent;
  }

  // Drops the first `sent` bytes from `bufs`; the index of the first buffer
  // with bytes left (bufs.size() when none are).
  static size_t Consume(std::span<asio::const_buffer> bufs, size_t sent) {
    size_t first = 0;
    while (first < bufs.size() && sent >= bufs[first].size()) {
      sent -= bufs[first].size();
      ++first;
    }
    if (first < bufs.size()) bufs[first] += sent;
    return first;
  }

  void WriteFailed(const boost::system::error_code& ec) {
    keep_alive_ = false;
    failed_ = Fail(ec == beast::error::timeout ? std::string("write timeout")
                                               : "failed to write response: " + ec.message(),
                   ec == beast::error::timeout ? ErrorKind::kDeadlineExceeded
                                               : ErrorKind::kCanceled);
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
      : server_(server), stream_(std::move(stream)), tls_(tls), write_timer_(stream_.get_executor()) {}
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
        // A wait that empties the socket spares the next read on it its
        // first try: the peer-close watch while the request is served.
        auto [rec, n] =
            co_await stream_.async_read_some(DrainingBuffer(buffer_.prepare(4096)), kTuple);
        idle_ = false;
        if (rec) break;
        buffer_.commit(n);
        after_idle_read_ = true;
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
    // The body's limit is the route's, known only once the head is parsed.
    parser.body_limit(boost::none);
    lowest.expires_at(read_deadline);
    boost::system::error_code hec;
    if (!HeadIsBuffered()) {
      size_t got = 0;
      hec = TryReadAfterIdle(got);
      // Bytes of a head, then the end: as the head's read would report it.
      if (hec == asio::error::eof) hec = bhttp::error::partial_message;
    }
    if (!hec) {
      std::tie(hec, std::ignore) =
          co_await bhttp::async_read_header(stream_, buffer_, parser, kTuple);
    }
    if (hec) {
      if (hec == bhttp::error::header_limit) {
        co_await RejectRequest(431, "431 Request Header Fields Too Large");
      } else if (hec != bhttp::error::end_of_stream && hec != asio::error::eof &&
                 hec != beast::error::timeout && hec != asio::error::operation_aborted &&
                 hec != asio::error::connection_reset) {
        co_await RejectRequest(400, "400 Bad Request");
      }
      co_return false;
    }
    // A request framed in a way a proxy in front may read otherwise is
    // answered before any of its body is taken for the next request.
    switch (FramingOf(parser.request.headers, parser.version)) {
      case Framing::kPlain:
      case Framing::kChunked:
        break;
      case Framing::kFaulty:
        co_await RejectRequest(400, "400 Bad Request: invalid Transfer-Encoding");
        co_return false;
      case Framing::kUnsupported:
        co_await RejectRequest(501, "501 Not Implemented: unsupported transfer coding");
        co_return false;
    }
    if (parser.version >= 11 && parser.host_fields != 1) {
      co_await RejectRequest(400, parser.host_fields == 0
                                      ? "400 Bad Request: missing required Host header"
                                      : "400 Bad Request: too many Host headers");
      co_return false;
    }
    const Clock::time_point write_deadline = Clock::now() + opt.write_timeout;
    active_ = true;
    server_.active.fetch_add(1);
    struct ActiveGuard {
      Server::Impl& s;
      ~ActiveGuard() { s.active.fetch_sub(1); }
    } guard{server_};

    // The request is served where the parser built it; the body is read
    // into it below.
    Request& req = parser.request;
    const int version = parser.version;
    bool keep_alive = parser.keep_alive();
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

    // The route decides on the body before any of it is read.
    std::shared_ptr<const Server::Impl::Service> service = server_.service.load();
    BodyPolicy policy = service->body_policy ? service->body_policy(req) : BodyPolicy{};
    const uint64_t limit = std::min(policy.max_bytes, opt.max_body_bytes);
    const Handler* serve = &service->handler;
    Handler refuse;
    // True while body bytes of this request may still be on their way.
    bool body_unread = false;
    if (!parser.is_done()) {
      boost::optional<uint64_t> length = parser.content_length();
      bool too_large = false;
      if (!policy.read) {
        body_unread = true;
      } else if (length && *length > limit) {
        body_unread = too_large = true;
      } else {
        parser.body_limit(limit);
        if (HeaderNameEqual(req.headers.Get("Expect"), "100-continue") && version >= 11) {
          co_await WriteRaw("HTTP/1.1 100 Continue\r\n\r\n");
        }
        lowest.expires_at(read_deadline);
        boost::system::error_code bec = co_await ReadBody(parser);
        if (bec == bhttp::error::body_limit) {
          // The refusal sees an empty body, not the part read before the
          // limit.
          std::string().swap(req.body);
          body_unread = too_large = true;
        } else if (bec) {
          // A body that breaks HTTP's framing is answered; a connection
          // that broke or timed out is not.
          if (bec.category() == bhttp::make_error_code(bhttp::error::bad_chunk).category() &&
              bec != bhttp::error::partial_message) {
            co_await RejectRequest(400, "400 Bad Request: malformed body");
          }
          co_return false;
        }
      }
      if (body_unread) keep_alive = false;
      if (too_large) {
        if (!policy.too_large) {
          refuse = PlainTooLarge;
        } else if (policy.too_large_middleware != nullptr) {
          refuse = Chain(std::move(policy.too_large), *policy.too_large_middleware);
        } else {
          refuse = std::move(policy.too_large);
        }
        serve = &refuse;
      }
    }

    Writer<Stream> w(stream_, version, req.method == "HEAD",
                     keep_alive && !server_.stopping.load(), write_deadline);
    bool handler_failed = false;
    bool deadline_cut = false;
    {
      // The write deadline, a forced close and the client's leaving each
      // cut the handler where it waits. They are plain waits on the
      // connection's thread beside the handler rather than branches of a
      // race, which would cost coroutines of their own on every request.
      const uint64_t seq = ++request_seq_;
      asio::steady_timer& timer = write_timer_;
      timer.expires_at(write_deadline);
      deadline_timer_ = &timer;
      handler_running_ = true;
      cut_ = false;
      cut_by_deadline_ = false;
      timer.async_wait([this, self = this->shared_from_this(), seq](boost::system::error_code ec) {
        // Cancelled by ForceClose while the handler runs: a cut, not the deadline.
        if (!ec && seq == request_seq_ && handler_running_ && !cut_) cut_by_deadline_ = true;
        Cut(seq);
      });
      WatchPeerClose(seq);
      try {
        co_await (*serve)(req, w);
      } catch (const std::exception& e) {
        handler_failed = true;
        if (!cut_) {
          logger::Error().Str("error", e.what()).Str("path", req.path).Msg("http server: handler threw");
        }
      }
      handler_running_ = false;
      timer.cancel();
      watch_signal_.emit(asio::cancellation_type::all);
      deadline_timer_ = nullptr;
      if (cut_) {
        handler_failed = true;
        deadline_cut = cut_by_deadline_;
        logger::Debug()
            .Str("path", req.path)
            .Str("cause", deadline_cut ? "write deadline" : "client gone or server closing")
            .Msg("http server: request canceled");
        // What follows (the error answer) must not see the cut.
        co_await asio::this_coro::reset_cancellation_state();
      }
    }
    if (handler_failed) {
      // Past the write deadline the client gets no answer at all, as when
      // the deadline passes while the answer is being written.
      if (!w.headers_sent() && !deadline_cut) {
        Writer<Stream> fresh(stream_, version, false, false,
                             Clock::now() + std::chrono::seconds(5));
        fresh.WriteHeader(server_.stopping.load() ? 503 : 500);
        co_await fresh.Finish();
      }
      co_return false;
    }
    Status done = co_await w.Finish();
    active_ = false;
    if (body_unread && done) co_await DiscardUnreadBody();
    co_return done.has_value() && w.keep_alive();
  }

  // The server's own answer to a body over the limit.
  static asio::awaitable<void> PlainTooLarge(Request&, ResponseWriter& w) {
    WriteError(w, "413 Request Entity Too Large", 413);
    co_return;
  }

  // Feeds the body into `parser` until it is done. The parser is handed
  // everything buffered at once, and a trailer only once it is whole (see
  // AwaitsTrailerEnd). Memory stays at one read's worth beyond the body.
  asio::awaitable<boost::system::error_code> ReadBody(RequestParser& parser) {
    constexpr size_t kReadSize = 64 << 10;
    for (;;) {
      while (buffer_.size() > 0 && !parser.is_done()) {
        auto data = buffer_.data();
        if (parser.chunked() && parser.at_chunk_boundary &&
            AwaitsTrailerEnd(std::string_view(static_cast<const char*>(data.data()), data.size()))) {
          break;
        }
        boost::system::error_code ec;
        size_t used = parser.put(data, ec);
        buffer_.consume(used);
        if (ec == bhttp::error::need_more) break;
        if (ec) co_return ec;
        if (used == 0) break;
      }
      if (parser.is_done()) co_return boost::system::error_code();
      // A trailer is held in the buffer while it arrives; it counts as headers.
      if (buffer_.size() > server_.options.max_header_bytes) co_return bhttp::error::header_limit;
      size_t got = 0;
      if (boost::system::error_code tec = TryReadAfterIdle(got)) {
        co_return tec == asio::error::eof ? bhttp::error::partial_message : tec;
      }
      if (got > 0) continue;  // parsed before anything is awaited
      auto [ec, n] = co_await stream_.async_read_some(buffer_.prepare(kReadSize), kTuple);
      if (ec == asio::error::eof) co_return bhttp::error::partial_message;
      if (ec) co_return ec;
      buffer_.commit(n);
    }
  }

  // After an answer that left the body unread: lets the client see the
  // answer before the connection closes. Closing with its bytes unread
  // would reset the connection, and a reset can destroy the answer still
  // unread on the client's side. Bounded in time and bytes; one small
  // buffer, whatever the client sends.
  asio::awaitable<void> DiscardUnreadBody() {
    constexpr size_t kMaxDiscard = 256 << 10;
    boost::system::error_code ec;
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      Socket(stream_).shutdown(tcp::socket::shutdown_send, ec);
    }
    beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(1));
    char sink[16 << 10];
    size_t discarded = buffer_.size();
    buffer_.clear();
    while (discarded < kMaxDiscard) {
      auto [rec, n] = co_await stream_.async_read_some(asio::buffer(sink), kTuple);
      if (rec) break;
      discarded += n;
    }
  }

  // Cancels the running handler of request `seq` where it waits.
  void Cut(uint64_t seq) {
    if (seq != request_seq_ || !handler_running_ || cut_) return;
    cut_ = true;
    cut_signal_.emit(asio::cancellation_type::terminal);
  }

  // Whether the buffer holds a whole request head.
  bool HeadIsBuffered() const {
    const auto data = buffer_.data();
    const std::string_view held(static_cast<const char*>(data.data()), data.size());
    return held.find("\r\n\r\n") != std::string_view::npos;
  }

  // The wait for the next request may have left the socket marked empty
  // (see DrainingBuffer): a read that continues the request then asks the
  // socket first, since a reset that came in with the request's first bytes
  // is in it and epoll has reported it already. Brings what the socket
  // holds into the buffer (`got`: how much); an error, the end of the
  // stream included, is returned for the caller to end the request with.
  boost::system::error_code TryReadAfterIdle(size_t& got) {
    got = 0;
    if (!std::exchange(after_idle_read_, false)) return {};
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      tcp::socket& socket = Socket(stream_);
      boost::system::error_code ec;
      if (!socket.non_blocking()) socket.non_blocking(true, ec);
      if (ec) return ec;
      const size_t n = socket.read_some(buffer_.prepare(4096), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) return {};
      if (ec) return ec;
      buffer_.commit(n);
      got = n;
    }
    return {};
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
  bool after_idle_read_ = false;  // nothing read since the wait for this request
  bool active_ = false;  // on the connection's thread only
  // The write deadline's timer, one for the connection's requests. A wait
  // cancelled at one request's end may complete during the next: its
  // sequence number no longer matches, and Cut ignores it.
  asio::steady_timer write_timer_;
  asio::steady_timer* deadline_timer_ = nullptr;  // write_timer_ while a handler runs
  // On the connection's thread only: the request whose handler runs, and how it is cut.
  uint64_t request_seq_ = 0;
  bool handler_running_ = false;
  bool cut_ = false;
  bool cut_by_deadline_ = false;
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
      // The session's reads learn when the socket has nothing left.
      EnableReadHints(beast::get_lowest_layer(stream).socket().native_handle());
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

Result<std::unique_ptr<Server>> Server::New(ServerOptions options, Handler handler,
                                            BodyPolicyFn body_policy) {
  auto impl = std::make_unique<Impl>();
  if (options.io_threads <= 0) {
    options.io_threads = static_cast<int>(platform::base::UsableCpus());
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
  impl->service.store(
      std::make_shared<const Impl::Service>(Impl::Service{std::move(handler), std::move(body_policy)}));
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

void Server::SetHandler(Handler handler, BodyPolicyFn body_policy) {
  impl_->service.store(
      std::make_shared<const Impl::Service>(Impl::Service{std::move(handler), std::move(body_policy)}));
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
