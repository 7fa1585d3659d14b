// The client's own plain-HTTP connections: what goes on the wire, how
// answers framed every way are read, and how connections fail and are
// replaced. The engine cases both engines share are in client_test.cpp.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/http/client.h"
#include "tests/fakes/fake_server.h"

namespace pontrel::platform::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using std::chrono::milliseconds;
using tests::fakes::FakeAnswer;
using tests::fakes::FakeRequest;
using tests::fakes::FakeServer;

// A loopback server that hands each accepted connection to `serve`, one at
// a time, on a thread of its own: for answers no well-behaved server gives.
class RawServer {
 public:
  explicit RawServer(std::function<void(tcp::socket&)> serve)
      : acceptor_(ioc_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)),
        serve_(std::move(serve)) {
    thread_ = std::thread([this] {
      for (;;) {
        boost::system::error_code ec;
        tcp::socket s = acceptor_.accept(ec);
        if (ec || stopping_) return;
        ++accepted_;
        serve_(s);
      }
    });
  }
  ~RawServer() {
    stopping_ = true;
    // Wakes the accept.
    boost::system::error_code ec;
    tcp::socket poke(ioc_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  int accepted() const { return accepted_; }

 private:
  asio::io_context ioc_;
  tcp::acceptor acceptor_;
  std::function<void(tcp::socket&)> serve_;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

// Reads one request head (these tests send no bodies); false at its end.
bool ReadHead(tcp::socket& s, asio::streambuf& in) {
  boost::system::error_code ec;
  const size_t n = asio::read_until(s, in, "\r\n\r\n", ec);
  if (ec) return false;
  in.consume(n);
  return true;
}

// Writes `bytes` a few at a time, so the client parses them cut anywhere;
// a long answer goes at once.
void Trickle(tcp::socket& s, std::string_view bytes) {
  s.set_option(tcp::no_delay(true));
  if (bytes.size() > 4096) {
    boost::system::error_code ec;
    asio::write(s, asio::buffer(bytes), ec);
    return;
  }
  for (size_t at = 0; at < bytes.size(); at += 7) {
    boost::system::error_code ec;
    asio::write(s, asio::buffer(bytes.substr(at, 7)), ec);
    if (ec) return;
    std::this_thread::sleep_for(std::chrono::microseconds(300));
  }
}

ClientRequest Req(std::string method, std::string url, std::string body = "") {
  ClientRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = std::move(body);
  r.timeout = milliseconds(10'000);
  return r;
}

// The request the upstream receives is the one libcurl sent: request line,
// Host, the caller's fields less the framing ones and unsafe values, and a
// length wherever curl gives one.
TEST(DirectClient, SendsWhatCurlSends) {
  FakeServer upstream;
  upstream.Default([](const FakeRequest&) { return FakeAnswer::Fixed(200, "ok"); });
  auto direct = Client::New(ClientOptions{.direct_http = true});
  auto curl = Client::New(ClientOptions{.direct_http = false});
  struct Case {
    std::string_view name, method, path, body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  const Case cases[] = {
      {"plain GET", "GET", "/a?x=1&y=%20z", "", {{"Accept", "application/json"}}},
      {"GET with a body", "GET", "/b", "payload", {}},
      {"POST with a body", "POST", "/v1/chat", R"({"model":"m"})",
       {{"Content-Type", "application/json"}, {"Authorization", "Bearer k"}}},
      {"POST without one", "POST", "/empty", "", {}},
      {"PUT without one", "PUT", "/put", "", {}},
      {"DELETE", "DELETE", "/thing/1", "", {}},
      {"PATCH", "PATCH", "/thing/1", "{}", {}},
      {"framing fields of the caller's are not sent", "POST", "/framing", "abc",
       {{"Content-Length", "999"}, {"Transfer-Encoding", "chunked"}, {"Connection", "close"},
        {"Expect", "100-continue"}, {"X-Kept", "1"}}},
      {"values with line breaks are left out", "GET", "/crlf", "",
       {{"X-Split", "a\r\nX-Injected: 1"}, {"X-Fine", "b"}}},
      {"an empty value is sent empty", "GET", "/empty-value", "", {{"X-Empty", ""}}},
      {"repeated fields keep their order", "GET", "/repeat", "",
       {{"X-Multi", "1"}, {"X-Other", "o"}, {"X-Multi", "2"}}},
      {"no path at all", "GET", "", "", {}},
      {"only a query", "GET", "?q=1", "", {}},
      {"a fragment stays home", "GET", "/frag?q=1#part", "", {}},
      {"escapes go as written", "GET", "/%7Euser/a%2Fb?x=%5B1%5D", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<FakeRequest> got;
    for (Client* client : {direct.get(), curl.get()}) {
      ClientRequest req = Req(std::string(c.method), upstream.url() + std::string(c.path),
                              std::string(c.body));
      for (const auto& [name, value] : c.headers) req.headers.Add(name, value);
      auto answer = client->DoBlocking(std::move(req));
      ASSERT_TRUE(answer) << answer.error().message();
      EXPECT_EQ(answer->body, "ok");
      got.push_back(upstream.requests().back());
    }
    const FakeRequest& mine = got[0];
    const FakeRequest& theirs = got[1];
    EXPECT_EQ(mine.method, theirs.method);
    EXPECT_EQ(mine.target, theirs.target);
    EXPECT_EQ(mine.body, theirs.body);
    std::vector<std::pair<std::string, std::string>> a, b;
    for (const HeaderField& f : mine.headers) a.emplace_back(f.name, f.value);
    for (const HeaderField& f : theirs.headers) b.emplace_back(f.name, f.value);
    EXPECT_EQ(a, b);
  }
  // A field name or a method that is not a token, or a value holding a NUL,
  // never reaches the wire (curl would send the first two as they are and
  // cut the value at its NUL).
  {
    ClientRequest req = Req("GET", upstream.url() + "/names");
    req.headers.AddCanonical("X-Bad\r\nX-Injected", "1");
    req.headers.AddCanonical("X-Also Bad", "1");
    req.headers.Add("X-Nul", std::string("a\0b", 3));
    req.headers.Add("X-Good", "1");
    auto answer = direct->DoBlocking(std::move(req));
    ASSERT_TRUE(answer) << answer.error().message();
    const FakeRequest got = upstream.requests().back();
    EXPECT_EQ(got.headers.Get("X-Good"), "1");
    EXPECT_FALSE(got.headers.Has("X-Injected"));
    EXPECT_FALSE(got.headers.Has("X-Also Bad"));
    EXPECT_FALSE(got.headers.Has("X-Nul"));
    const size_t before = upstream.requests().size();
    for (Client* client : {direct.get(), curl.get()}) {
      auto bad = client->DoBlocking(Req("GET /other HTTP/1.1\r\nX:", upstream.url() + "/m"));
      ASSERT_FALSE(bad);
      EXPECT_TRUE(bad.error().Is(ErrorKind::kInvalidArgument)) << bad.error().message();
    }
    EXPECT_EQ(upstream.requests().size(), before);
  }
  // User info in the URL becomes Basic credentials either way.
  {
    std::string url = upstream.url();
    url.insert(url.find("//") + 2, "user:pa%20ss@");
    std::vector<std::string> auth;
    for (Client* client : {direct.get(), curl.get()}) {
      auto answer = client->DoBlocking(Req("GET", url + "/ui"));
      ASSERT_TRUE(answer) << answer.error().message();
      auth.emplace_back(upstream.requests().back().headers.Get("Authorization"));
    }
    EXPECT_EQ(auth[0], "Basic dXNlcjpwYSBzcw==");
    EXPECT_EQ(auth[0], auth[1]);
  }
  // HEAD: no body is sent and none is read, and the connection is reused.
  const size_t before = upstream.connections_accepted();
  for (int i = 0; i < 2; ++i) {
    auto head = direct->DoBlocking(Req("HEAD", upstream.url() + "/h"));
    ASSERT_TRUE(head) << head.error().message();
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(head->body, "");
    EXPECT_EQ(head->headers.Get("Content-Length"), "2");
  }
  auto after = direct->DoBlocking(Req("GET", upstream.url() + "/after"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->body, "ok");
  EXPECT_EQ(upstream.connections_accepted(), before);
}

// Answers framed by length, by chunks or by the connection's end, interim
// answers before the real one, and broken answers, each written a few
// bytes at a time.
TEST(DirectClient, ReadsAnswersFramedEveryWayWhereverTheyAreCut) {
  // What the server writes next; set before each request. The server
  // writes its own copy: a client that gives up early (a header too large)
  // moves on to the next case while the server still writes.
  std::mutex answer_mu;
  std::string answer;
  RawServer server([&answer, &answer_mu](tcp::socket& s) {
    asio::streambuf in;
    if (!ReadHead(s, in)) return;
    std::string bytes;
    {
      std::lock_guard lock(answer_mu);
      bytes = answer;
    }
    Trickle(s, bytes);
    boost::system::error_code ec;
    s.shutdown(tcp::socket::shutdown_send, ec);
    s.close(ec);
  });
  const std::string big_header = "X-Big: " + std::string(300 << 10, 'a') + "\r\n";
  struct Case {
    std::string name, raw;
    int want_status;  // 0: the request fails
    std::string want_body_or_error;
  };
  const Case cases[] = {
      {"by length", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nX-A:  spaced  \r\n\r\nhello world",
       200, "hello world"},
      {"by chunks with extensions and a trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n6\r\n world\r\n"
       "0\r\nX-Trailer: t\r\n\r\n",
       200, "hello world"},
      {"by the connection's end", "HTTP/1.0 200 OK\r\n\r\nuntil the end", 200, "until the end"},
      {"an interim answer first",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok", 201,
       "ok"},
      {"no content", "HTTP/1.1 204 No Content\r\n\r\n", 204, ""},
      {"a length the body never reaches", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\nshort", 0,
       "unexpected EOF"},
      {"a chunk cut off", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc", 0,
       "unexpected EOF"},
      {"nothing at all", "", 0, ": EOF"},
      {"not HTTP", "SSH-2.0-OpenSSH_9.2\r\n\r\n", 0, "malformed HTTP response"},
      {"a header too large", "HTTP/1.1 200 OK\r\n" + big_header + "\r\n", 0,
       "malformed HTTP response"},
  };
  auto client = Client::New();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(answer_mu);
      answer = c.raw;
    }
    auto got = client->DoBlocking(Req("GET", server.url() + "/x"));
    if (c.want_status == 0) {
      ASSERT_FALSE(got) << got->body;
      EXPECT_NE(got.error().message().find(c.want_body_or_error), std::string::npos)
          << got.error().message();
      EXPECT_NE(got.error().message().find("Get \"" + server.url() + "/x\""), std::string::npos)
          << got.error().message();
      EXPECT_TRUE(got.error().Is(ErrorKind::kUnavailable)) << got.error().message();
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->status, c.want_status);
    EXPECT_EQ(got->body, c.want_body_or_error);
    if (c.name == "by length") {
      EXPECT_EQ(got->headers.Get("X-A"), "spaced");
    }
  }
}

// Chunks that arrive in one read still come out one piece each, as
// libcurl hands them over: filters count the vendor's chunks.
TEST(DirectClient, EachChunkIsAPieceOfItsOwn) {
  RawServer server([](tcp::socket& s) {
    asio::streambuf in;
    if (!ReadHead(s, in)) return;
    boost::system::error_code ec;
    asio::write(s,
                asio::buffer(std::string_view(
                    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\none\r\n3\r\ntwo\r\n"
                    "5\r\nthree\r\n0\r\n\r\n")),
                ec);
    std::this_thread::sleep_for(milliseconds(100));
  });
  for (const bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "own connections" : "curl");
    auto client = Client::New(ClientOptions{.direct_http = direct});
    std::vector<std::string> pieces;
    asio::io_context ctx;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          auto opened = co_await client->Open(Req("GET", server.url() + "/x"));
          EXPECT_TRUE(opened) << opened.error().message();
          if (!opened) co_return;
          // Let every chunk arrive before the first is asked for.
          asio::steady_timer wait(co_await asio::this_coro::executor, milliseconds(50));
          co_await wait.async_wait(asio::use_awaitable);
          for (;;) {
            auto piece = co_await (*opened)->Next();
            EXPECT_TRUE(piece) << piece.error().message();
            if (!piece || piece->empty()) break;
            pieces.emplace_back(*piece);
          }
        },
        asio::detached);
    ctx.run();
    EXPECT_EQ(pieces, (std::vector<std::string>{"one", "two", "three"}));
  }
}

// A server that resets the connection right after its last bytes: the reset
// arrives, and is reported, before those bytes are read. The body ends with
// the reset at once, not at a time limit.
// A reset that came in with the last bytes read is reported by the
// reactor then, and never again. An exchange without limits asks the
// socket before every further read and ends at once; one the clock
// watches leaves the asking to the clock, which does it once a read has
// waited a second, so it ends well before its limit, with the reset.
TEST(DirectClient, AResetThatCameWithTheLastBytesEndsTheBody) {
  struct Case {
    const char* name;
    milliseconds timeout;
    milliseconds within;
  };
  for (const Case& tc : {Case{"no limit: asked before each read", milliseconds(0), milliseconds(1000)},
                         Case{"a limit: asked by the clock", milliseconds(20000), milliseconds(5000)}}) {
    SCOPED_TRACE(tc.name);
    RawServer server([](tcp::socket& s) {
      asio::streambuf in;
      if (!ReadHead(s, in)) return;
      boost::system::error_code ec;
      asio::write(s,
                  asio::buffer(std::string_view(
                      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\none\r\n")),
                  ec);
      // The client has read the head and the first chunk by now.
      std::this_thread::sleep_for(milliseconds(30));
      asio::write(s, asio::buffer(std::string_view("3\r\ntwo\r\n")), ec);
      s.set_option(asio::socket_base::linger(true, 0), ec);
      s.close(ec);
    });
    auto client = Client::New();
    std::vector<std::string> pieces;
    std::optional<std::string> failure;
    auto took = std::chrono::steady_clock::duration::zero();
    asio::io_context ctx;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          ClientRequest req = Req("GET", server.url() + "/x");
          req.timeout = tc.timeout;
          auto opened = co_await client->Open(std::move(req));
          EXPECT_TRUE(opened) << opened.error().message();
          if (!opened) co_return;
          // The second chunk and the reset arrive while nothing reads.
          asio::steady_timer wait(co_await asio::this_coro::executor, milliseconds(100));
          co_await wait.async_wait(asio::use_awaitable);
          const auto start = std::chrono::steady_clock::now();
          for (;;) {
            auto piece = co_await (*opened)->Next();
            if (!piece) {
              failure = piece.error().message();
              break;
            }
            if (piece->empty()) break;
            pieces.emplace_back(*piece);
          }
          took = std::chrono::steady_clock::now() - start;
        },
        asio::detached);
    ctx.run();
    EXPECT_EQ(pieces, (std::vector<std::string>{"one", "two"}));
    ASSERT_TRUE(failure.has_value()) << "the cut body ended as if whole";
    EXPECT_NE(failure->find("connection reset by peer"), std::string::npos) << *failure;
    EXPECT_LT(took, tc.within) << *failure;
  }
}

// A body larger than the socket takes at once goes out in parts, to a
// server that reads it only after a pause, and arrives whole and in order.
TEST(DirectClient, ABodyTheSocketTakesInPartsArrivesWhole) {
  std::string body(8 << 20, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7919) % 26);
  std::atomic<bool> same{false};
  RawServer server([&body, &same](tcp::socket& s) {
    asio::streambuf in;
    boost::system::error_code ec;
    const size_t head = asio::read_until(s, in, "\r\n\r\n", ec);
    if (ec) return;
    in.consume(head);
    // The client's first write fills the socket's buffers and must wait.
    std::this_thread::sleep_for(milliseconds(100));
    std::string got(asio::buffers_begin(in.data()), asio::buffers_end(in.data()));
    got.resize(body.size());
    const size_t had = in.size();
    asio::read(s, asio::buffer(got.data() + had, got.size() - had), ec);
    same = !ec && got == body;
    asio::write(s, asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")),
                ec);
  });
  auto client = Client::New();
  auto got = client->DoBlocking(Req("POST", server.url() + "/upload", body));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, 200);
  EXPECT_TRUE(same) << "the server did not get the body as sent";
}

// A server may drop an idle connection without a word. The request that
// finds it dropped goes once more on a new connection; a server that
// answers nobody is reported, not tried without end.
TEST(DirectClient, AConnectionDroppedWhileIdleIsReplacedOnce) {
  std::atomic<bool> answer{true};
  RawServer server([&answer](tcp::socket& s) {
    asio::streambuf in;
    if (!ReadHead(s, in)) return;
    if (answer) {
      asio::write(s, asio::buffer(std::string_view("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")));
      // Keep-alive was promised; wait for the client to pool it, then drop it.
      std::this_thread::sleep_for(milliseconds(50));
    }
    boost::system::error_code ec;
    s.close(ec);
  });
  auto client = Client::New();
  for (int i = 0; i < 3; ++i) {
    auto got = client->DoBlocking(Req("POST", server.url() + "/x", "body"));
    ASSERT_TRUE(got) << i << ": " << got.error().message();
    EXPECT_EQ(got->body, "ok");
  }
  EXPECT_EQ(server.accepted(), 3);

  answer = false;
  auto refused = client->DoBlocking(Req("GET", server.url() + "/x"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find(": EOF"), std::string::npos)
      << refused.error().message();
  // The third connection, dropped in the pool, then one new one.
  EXPECT_EQ(server.accepted(), 4);
}

// Connections that cannot be made say where and why, as Go's dialer words
// it; a connect check refuses before anything is sent.
TEST(DirectClient, ConnectFailuresNameTheAddress) {
  asio::io_context ioc;
  tcp::acceptor closed_port(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const uint16_t port = closed_port.local_endpoint().port();
  closed_port.close();
  FakeServer upstream;
  upstream.Default([](const FakeRequest&) { return FakeAnswer::Fixed(200, "ok"); });
  std::vector<std::string> checked;
  auto guarded = Client::New(ClientOptions{.connect_check = [&](const ConnectTarget& t) -> Status {
    checked.push_back(std::string(t.url_host) + " " + std::string(t.ip) + ":" +
                      std::to_string(t.port));
    return Fail("address is internal");
  }});
  auto refused = guarded->DoBlocking(Req("GET", upstream.url() + "/x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "Get \"" + upstream.url() + "/x\": dial tcp 127.0.0.1:" +
                std::to_string(upstream.port()) + ": address is internal");
  EXPECT_TRUE(refused.error().Is(ErrorKind::kPermissionDenied));
  EXPECT_EQ(upstream.connections_accepted(), 0u);
  // A name under .localhost is loopback without a resolver; both addresses are shown.
  checked.clear();
  auto named = guarded->DoBlocking(
      Req("GET", "http://api.localhost:" + std::to_string(upstream.port()) + "/x"));
  ASSERT_FALSE(named);
  EXPECT_EQ(checked, (std::vector<std::string>{
                         "api.localhost 127.0.0.1:" + std::to_string(upstream.port()),
                         "api.localhost ::1:" + std::to_string(upstream.port())}));

  auto open = Client::New();
  auto nobody = open->DoBlocking(Req("GET", "http://127.0.0.1:" + std::to_string(port) + "/x"));
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().message(), "Get \"http://127.0.0.1:" + std::to_string(port) +
                                          "/x\": dial tcp 127.0.0.1:" + std::to_string(port) +
                                          ": connect: connection refused");
  EXPECT_TRUE(nobody.error().Is(ErrorKind::kUnavailable));
}

}  // namespace
}  // namespace pontrel::platform::http
