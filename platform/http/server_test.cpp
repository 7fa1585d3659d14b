/*
 * Exercises the HTTP server, and in two tests the client by itself, over real loopback sockets. A
 * test usually starts a server on a free port with a small handler, then talks to it through
 * Client where the parsed answer is enough, or through a raw blocking socket where exact bytes and
 * the closing of the connection matter. Handlers run on the server's I/O threads while the test
 * body runs on its own, so state that both sides change is atomic, and polling bridges the gap
 * until the other side has caught up. Locals a handler captures by reference are declared before
 * the server, so that the server is destroyed first.
 */
#include "platform/http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/http/client.h"
#include "platform/http/reverse_proxy.h"
#include "tests/fakes/fake_server.h"
#include "tests/fakes/peak_rss.h"

namespace pontrel::platform::http {
namespace {

namespace asio = boost::asio;
using std::chrono::milliseconds;
using tests::fakes::FakeAnswer;
using tests::fakes::FakeServer;
using tests::fakes::PeakRssKiB;

// Runs a coroutine to its end on a private loop in the test thread.
template <typename T>
T RunSync(std::function<asio::awaitable<T>()> fn) {
  // The spawned lambda holds fn and out by reference; both outlive it because run() below blocks
  // until the coroutine has ended or its exception has come through.
  asio::io_context ctx;
  // An optional, so T needs no default constructor. It also rules out T = void, which is why
  // coroutines without a result are run as RunSync<bool> and return true.
  std::optional<T> out;
  asio::co_spawn(ctx, [&]() -> asio::awaitable<void> { out.emplace(co_await fn()); },
                 [](std::exception_ptr e) {
                   // An exception thrown in a completion handler leaves through ctx.run(), so a
                   // failing coroutine ends the test here instead of reaching the dereference of
                   // an empty `out`.
                   if (e) std::rethrow_exception(e);
                 });
  // Returns when the context has no work left, so operations the coroutine started on this context
  // are finished too.
  ctx.run();
  return std::move(*out);
}

// Suspends the calling coroutine on its own executor without blocking the thread. When the
// coroutine is cancelled, async_wait with use_awaitable throws boost::system::system_error out of
// here; the handlers below catch that to count how often they were cut.
asio::awaitable<void> Sleep(milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

// Polls `pred` every 10 ms on the calling thread, so `pred` must read something other threads may
// change meanwhile, such as an atomic or a server counter.
template <typename Pred>
bool WaitFor(Pred pred, milliseconds timeout = milliseconds(10'000)) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts.
  return pred();
}

// Host, port and thread count are overwritten whatever `opt` says; a test that needs another
// value, such as a single I/O thread, has to call Server::New itself. The checks are EXPECT and
// not ASSERT because a fatal assertion returns without a value, which does not compile in a
// function that returns one.
std::unique_ptr<Server> StartServer(Handler h, ServerOptions opt = {}) {
  opt.host = "127.0.0.1";
  opt.port = 0;
  opt.io_threads = 2;
  auto server = Server::New(std::move(opt), std::move(h));
  EXPECT_TRUE(server) << server.error().message();
  EXPECT_TRUE((*server)->Start());
  return std::move(*server);
}

// Reads the bound port, so the server must have been started. `path` is appended unescaped, which
// lets a test choose the exact percent-encoding that is sent.
std::string UrlOf(const Server& s, std::string_view path, std::string_view scheme = "http") {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(s.port()) + std::string(path);
}

// The 20 s limit turns an answer that never comes into a failed check instead of a hung test run;
// tests about time-outs overwrite it afterwards.
ClientRequest Req(std::string method, std::string url, std::string body = {}) {
  ClientRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.body = std::move(body);
  r.timeout = milliseconds(20'000);
  return r;
}

// Relays every request to `upstream` with the platform's own client.
Handler Relay(std::shared_ptr<Client> client, std::string upstream) {
  // Captured by value: the handler runs long after Relay has returned, and its copy of the
  // shared_ptr keeps the client alive for as long as the handler exists.
  return [client, upstream](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    ClientRequest up;
    up.method = r.method;
    up.url = upstream + r.RequestURI();
    up.headers = r.headers;
    // Hop-by-hop fields such as Connection and Transfer-Encoding describe the connection the
    // request came in on, and would be wrong on the separate one to the upstream.
    RemoveHopByHopHeaders(up.headers);
    // The incoming Host names this relay, not the server that up.url points at.
    up.headers.Del("Host");
    AppendForwardedFor(up.headers, r.remote_addr);
    up.body = r.body;
    up.idle_timeout = milliseconds(5'000);
    auto stream = co_await client->Open(std::move(up));
    if (!stream) {
      // Nothing has been sent downstream at this point, so the failure can still be given a status
      // of its own. Once RelayResponse has begun the answer, that is no longer possible.
      WriteError(w, stream.error().message(), 502);
      co_return;
    }
    (void)co_await RelayResponse(**stream, w);
  };
}

// The path reaches the handler percent-decoded and the query raw: "/a%20b/c?x=1&y=%20" becomes "/a
// b/c" and "x=1&y=%20". Header lookup ignores case in both directions: x-custom is sent and
// X-Custom read, content-type is set and Content-Type read.
TEST(Server, BuildsTheRequestAndAnswersWhole) {
  auto server = StartServer([](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    auto body = CopyRequestBody(r);
    w.header().Set("content-type", "text/plain");
    w.WriteHeader(201);
    w.Write(r.method + " " + r.path + " ? " + r.raw_query + " | " +
            std::string(r.headers.Get("X-Custom")) + " | " + *body + " | " +
            (r.headers.begin() != r.headers.end() ? "has" : "none"));
    // Without a co_await or co_return in its body the lambda would not be a coroutine, and would
    // run off its end without returning the awaitable it declares.
    co_return;
  });
  auto client = Client::New();
  ClientRequest req = Req("POST", UrlOf(*server, "/a%20b/c?x=1&y=%20"), "payload");
  req.headers.Add("x-custom", "v");
  auto got = client->DoBlocking(req);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, 201);
  EXPECT_EQ(got->body, "POST /a b/c ? x=1&y=%20 | v | payload | has");
  EXPECT_EQ(got->headers.Get("Content-Type"), "text/plain");
  // The handler sets no length and never flushes, so the server holds the whole answer and can
  // work out Content-Length itself.
  EXPECT_EQ(got->headers.Get("Content-Length"), std::to_string(got->body.size()));
}

TEST(Server, APortThatIsTakenLeavesNothingToStop) {
  auto first = StartServer([](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    w.Write("first");
    co_return;
  });
  ServerOptions opt;
  opt.host = "127.0.0.1";
  // The first server is listening on this port, so binding it a second time must fail.
  opt.port = first->port();
  opt.io_threads = 1;
  auto second = Server::New(opt, [](Request&, ResponseWriter&) -> asio::awaitable<void> { co_return; });
  // New does not bind, so it succeeds even though the port is taken; the conflict shows up in
  // Start.
  ASSERT_TRUE(second);
  Status started = (*second)->Start();
  ASSERT_FALSE(started);
  EXPECT_NE(started.error().message().find("listen tcp 127.0.0.1:"), std::string::npos)
      << started.error().message();
  // Neither a shutdown nor the destructor may touch the listener that was
  // never set up; the first server keeps serving.
  EXPECT_TRUE((*second)->Shutdown(std::chrono::milliseconds(100)));
  // Destroys the second Server inside the Result, so its destructor runs after a failed Start and
  // before the first server is asked again.
  second->reset();
  auto got = Client::New()->DoBlocking(Req("GET", UrlOf(*first, "/")));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->body, "first");
}

TEST(Server, LimitsAndLargeHeaders) {
  ServerOptions opt;
  // Lies between the two body sizes that matter below: 10 bytes pass and 2000 are refused. The
  // header cap keeps its default of 1 MiB.
  opt.max_body_bytes = 1000;
  auto server = StartServer(
      [](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
        w.Write(std::to_string(r.headers.Get("X-Big").size()));
        co_return;
      },
      opt);
  auto client = Client::New();
  struct Case {
    std::string_view name;
    size_t header_bytes, body_bytes;
    int want_status;
  };
  // The last header value is 1,048,586 bytes, so it alone exceeds the cap of 1,048,576 before the
  // request line and the other fields are counted.
  const Case cases[] = {{"64 KiB header is fine", 64 << 10, 10, 200},
                        {"body over the cap", 10, 2000, 413},
                        {"header over 1 MiB", (1 << 20) + 10, 0, 431}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientRequest req = Req("POST", UrlOf(*server, "/"), std::string(c.body_bytes, 'b'));
    req.headers.Add("X-Big", std::string(c.header_bytes, 'h'));
    auto got = client->DoBlocking(req);
    if (c.want_status == 431 && !got) continue;  // cut off while still sending
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->status, c.want_status);
    if (c.want_status == 200) {
      // The handler answers with the length of X-Big it received, so "65536" shows that the value
      // arrived uncut.
      EXPECT_EQ(got->body, std::to_string(c.header_bytes));
    }
  }
}

TEST(Server, HandlerSwapAppliesToLaterRequests) {
  // `text` is copied into the returned handler because this outer call has ended long before the
  // handler runs.
  auto answer = [](std::string text) {
    return [text](Request&, ResponseWriter& w) -> asio::awaitable<void> {
      w.Write(text);
      co_return;
    };
  };
  auto server = StartServer(answer("one"));
  auto client = Client::New();
  EXPECT_EQ(client->DoBlocking(Req("GET", UrlOf(*server, "/")))->body, "one");
  server->SetHandler(answer("two"));
  // The same client is used again, so this request may travel on the connection the first one left
  // open; the swap must show there as well as on a new connection.
  EXPECT_EQ(client->DoBlocking(Req("GET", UrlOf(*server, "/")))->body, "two");
}

TEST(Server, RelaysALargeStreamPieceByPieceWithBackPressure) {
  // 32 MiB upstream in 64 KiB chunks: more than loopback socket buffers hold,
  // so a stalled reader must stall the upstream too.
  constexpr size_t kPiece = 64 << 10, kPieces = 512;
  FakeServer upstream(2);
  FakeAnswer big;
  big.chunked = true;
  big.headers.emplace_back("Content-Type", "application/octet-stream");
  // Piece i is filled with the letter 'a' + i % 26, so the offset of a byte in the stream tells
  // which letter belongs there. Offset 1,703,936, which is 26 × 65,536, starts over at 'a'.
  for (size_t i = 0; i < kPieces; ++i) big.pieces.emplace_back(kPiece, static_cast<char>('a' + i % 26));
  upstream.Route("GET", "/big", big);
  auto relay_client = Client::New();
  auto server = StartServer(Relay(relay_client, upstream.url()));
  auto client = Client::New();

  RunSync<bool>([&]() -> asio::awaitable<bool> {
    auto stream = co_await client->Open(Req("GET", UrlOf(*server, "/big")));
    // A fatal ASSERT would need a plain return, which a coroutine does not allow, so failures here
    // are recorded with EXPECT and followed by co_return.
    EXPECT_TRUE(stream) << stream.error().message();
    if (!stream) co_return false;
    EXPECT_EQ((*stream)->headers().Get("Content-Type"), "application/octet-stream");
    auto first = co_await (*stream)->Next();
    EXPECT_TRUE(first && !first->empty());
    size_t total = first->size();
    // Reader stalls: the upstream must stop well short of the end.
    size_t last = 0;
    // Counts samples in a row without progress. Six of them at 50 ms make about 300 ms of
    // standstill, which is taken as the stall; the loop gives up after 400 samples, about 20 s. A
    // sample that differs sets the count back to 0.
    int still = 0;
    for (int i = 0; i < 400 && still < 6; ++i) {
      co_await Sleep(milliseconds(50));
      size_t now = upstream.bytes_sent();
      still = now == last ? still + 1 : 0;
      last = now;
    }
    // Half of the stream is 16 MiB. What was sent while the reader stood still has to fit in the
    // socket buffers of both connections and whatever the relay holds, so a relay that read ahead
    // without limit would pass this bound.
    EXPECT_LT(upstream.bytes_sent(), kPiece * kPieces / 2);
    size_t pieces = 1;
    bool in_order = true;
    for (;;) {
      auto piece = co_await (*stream)->Next();
      EXPECT_TRUE(piece) << piece.error().message();
      // An empty piece is the regular end of the stream, and a missing one is an error; both end
      // the loop, but the error has already failed the check above.
      if (!piece || piece->empty()) break;
      // `total` is still the offset of this piece's first byte. At total = 100,000 the byte
      // belongs to upstream piece 100,000 / 65,536 = 1, so it must be 'b'. Going by offset lets
      // the relay cut pieces elsewhere than the upstream did.
      in_order = in_order && (*piece)[0] == static_cast<char>('a' + (total / kPiece) % 26);
      total += piece->size();
      ++pieces;
    }
    EXPECT_EQ(total, kPiece * kPieces);
    EXPECT_TRUE(in_order);
    // More than 128 pieces must arrive. A relay that collected the answer into a few large blocks
    // would have the right total and order, yet fail here.
    EXPECT_GT(pieces, kPieces / 4);
    co_return true;
  });
}

TEST(Server, ClientLeavingMidStreamCancelsTheUpstream) {
  FakeServer upstream;
  std::vector<std::string> events(500, "{\"delta\":\"x\"}");
  upstream.Route("GET", "/sse", FakeAnswer::Sse(events, milliseconds(10)));
  auto relay_client = Client::New();
  auto server = StartServer(Relay(relay_client, upstream.url()));
  auto client = Client::New();
  RunSync<bool>([&]() -> asio::awaitable<bool> {
    auto stream = co_await client->Open(Req("GET", UrlOf(*server, "/sse")));
    EXPECT_TRUE(stream);
    if (!stream) co_return false;
    EXPECT_EQ((*stream)->headers().Get("Content-Type"), "text/event-stream");
    // Reading three events first makes sure that the stream is running through the relay when the
    // client leaves.
    for (int i = 0; i < 3; ++i) {
      auto piece = co_await (*stream)->Next();
      EXPECT_TRUE(piece && piece->starts_with("data: "));
    }
    co_return true;
  });  // the stream is dropped here: the connection to the relay closes
  // The relay has to notice the lost client, have its handler cancelled and thereby drop its own
  // stream to the upstream, which then sees its answer aborted.
  EXPECT_TRUE(upstream.WaitForAbortedAnswers(1, milliseconds(10'000)));
  // The relay's request ends some time after the client has gone, so the count is polled instead
  // of read once.
  EXPECT_TRUE(WaitFor([&] { return server->active_requests() == 0; }));
}

TEST(Client, StallsAndSlowStartsHitTheirTimeOuts) {
  FakeServer upstream;
  FakeAnswer stall = FakeAnswer::Sse({"a", "b", "c"});
  stall.end = FakeAnswer::End::kStall;
  stall.end_after = 1;
  upstream.Route("GET", "/stall", stall);
  FakeAnswer slow = FakeAnswer::Fixed(200, "late");
  // Far longer than the 300 ms limits below, so the limit has to be what ends these requests.
  slow.first_byte_delay = milliseconds(20'000);
  upstream.Route("GET", "/slow", slow);
  FakeAnswer reset = FakeAnswer::Sse({"a", "b", "c"});
  reset.end = FakeAnswer::End::kReset;
  reset.end_after = 1;
  upstream.Route("GET", "/reset", reset);
  // Both transports go through the same table, so they must agree on message text and error kind.
  for (const bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "own connections" : "curl");
    auto client = Client::New(ClientOptions{.direct_http = direct});

    struct Case {
      std::string_view name, path;
      milliseconds timeout, idle;
      std::string_view want;
      ErrorKind want_kind;
    };
    // Zero leaves a limit off, so a single limit can end each time-out case and the expected text
    // tells which one it was. In the reset case the 5 s limit is just a guard; the connection
    // breaks long before it.
    const Case cases[] = {
        {"stall mid-body", "/stall", milliseconds(0), milliseconds(300),
         "no data received for 300ms", ErrorKind::kDeadlineExceeded},
        {"slow start, idle limit", "/slow", milliseconds(0), milliseconds(300),
         "no data received for 300ms", ErrorKind::kDeadlineExceeded},
        {"slow start, whole limit", "/slow", milliseconds(300), milliseconds(0), "timed out",
         ErrorKind::kDeadlineExceeded},
        {"reset mid-body", "/reset", milliseconds(5'000), milliseconds(0), "Get \"",
         ErrorKind::kUnavailable},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ClientRequest req = Req("GET", upstream.url() + std::string(c.path));
      req.timeout = c.timeout;
      req.idle_timeout = c.idle;
      auto got = client->DoBlocking(req);
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().message().find(c.want), std::string::npos) << got.error().message();
      // The kind is checked beside the text because the two can part: a reset under a running time
      // limit must come out as kUnavailable, not as an exceeded deadline.
      EXPECT_TRUE(got.error().Is(c.want_kind)) << got.error().message();
    }
  }
}

TEST(Client, ReusesConnectionsAndFollowsRedirectsAsAsked) {
  FakeServer upstream;
  // Echoes method, path, body and Authorization, so the answer shows what a request looked like
  // after the redirect was followed.
  upstream.Default([](const tests::fakes::FakeRequest& r) {
    return FakeAnswer::Fixed(200, r.method + " " + r.path + " " + r.body +
                                      " auth=" + std::string(r.headers.Get("Authorization")));
  });
  upstream.Route("", "/r303", FakeAnswer::Redirect(303, "/landed"));
  upstream.Route("", "/r307", FakeAnswer::Redirect(307, "/landed"));
  upstream.Route("", "/loop", FakeAnswer::Redirect(302, "/loop"));
  for (const bool direct : {true, false}) {
    SCOPED_TRACE(direct ? "own connections" : "curl");
    auto client = Client::New(ClientOptions{.threads = 1, .direct_http = direct});
    // The upstream is shared by both passes and its count keeps growing, so reuse is measured from
    // here.
    const size_t before = upstream.connections_accepted();
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(client->DoBlocking(Req("GET", upstream.url() + "/plain")));
    }
    // The three requests run one after the other, each answer read in full before the next starts,
    // so a single new connection has to serve them.
    EXPECT_EQ(upstream.connections_accepted(), before + 1);

    struct Case {
      std::string_view name, path;
      int max_redirects, want_status;
      std::string_view want_body;
    };
    // Following a 303 drops the body, so the echo has two spaces in a row: the one after "/landed"
    // and the one before "auth=". Authorization is kept in both followed cases, where the target
    // is a path on the same origin. With a limit of 3, /loop is followed three times and the next
    // 302 is returned as a normal answer, not as an error.
    const Case cases[] = {
        {"not followed", "/r303", 0, 303, ""},
        {"303 turns POST into GET", "/r303", 5, 200, "GET /landed  auth=secret"},
        {"307 keeps method and body", "/r307", 5, 200, "POST /landed body auth=secret"},
        {"limit reached hands back the 3xx", "/loop", 3, 302, ""},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ClientRequest req = Req("POST", upstream.url() + std::string(c.path), "body");
      req.headers.Add("Authorization", "secret");
      req.max_redirects = c.max_redirects;
      auto got = client->DoBlocking(req);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->status, c.want_status);
      EXPECT_EQ(got->body, c.want_body);
    }
  }
}

// A stream's pieces go out straight away when the socket takes them and
// the rest waits; a client that reads slowly through a small receive
// buffer makes the socket take any part of a piece (inside its chunk-size
// line, its body or its closing CRLF). Whatever the cuts, the bytes on the
// wire are the chunked answer, exactly.
TEST(Server, StreamPiecesCutAnywhereBySocketKeepTheirFraming) {
  // Pieces of many sizes, each of its own letter, and the last one empty.
  std::vector<std::string> pieces;
  // The sizes run 1, 8, 57, 400, 2801, 19,608, 137,257, 160,788 and so on. The modulus wraps them
  // and the + 1 keeps them between 1 and 200,003, so chunk-size lines of different lengths occur.
  for (size_t i = 0, size = 1; i < 60; ++i, size = size * 7 % 200'003 + 1) {
    pieces.emplace_back(size, static_cast<char>('a' + i % 26));
  }
  auto server = StartServer([&](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    for (const std::string& piece : pieces) {
      w.Write(piece);
      // Flushing after each Write makes each piece a chunk of its own, which the expected bytes
      // below depend on. A false result means that nothing more can be sent, so the handler stops.
      if (!co_await w.Flush()) co_return;
    }
  });
  asio::io_context ctx;
  asio::ip::tcp::socket sock(ctx);
  // Opened by hand because the receive buffer has to be set before connecting to limit the window
  // TCP offers from the start.
  sock.open(asio::ip::tcp::v4());
  sock.set_option(asio::socket_base::receive_buffer_size(4096));
  sock.connect({asio::ip::make_address("127.0.0.1"), server->port()});
  // Connection: close makes the server close after the answer, and that close is what ends the
  // read loop below.
  asio::write(sock, asio::buffer(std::string_view("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
  std::string wire;
  char buf[1500];
  for (;;) {
    boost::system::error_code ec;
    const size_t n = sock.read_some(asio::buffer(buf), ec);
    wire.append(buf, n);
    if (ec) break;
    // Slow enough that the server's writes meet a full socket.
    if (wire.size() % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const size_t body_at = wire.find("\r\n\r\n");
  ASSERT_NE(body_at, std::string::npos);
  EXPECT_NE(wire.substr(0, body_at).find("Transfer-Encoding: chunked"), std::string::npos);
  std::string want;
  for (const std::string& piece : pieces) {
    char size_line[24];
    // Chunk sizes are lower-case hex without leading zeros: 57 bytes give "39" and 400 bytes give
    // "190".
    std::snprintf(size_line, sizeof(size_line), "%zx\r\n", piece.size());
    want += size_line + piece + "\r\n";
  }
  // The last chunk, of size 0, followed at once by the empty line because there is no trailer.
  want += "0\r\n\r\n";
  const std::string body = wire.substr(body_at + 4);
  EXPECT_EQ(body.size(), want.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print both bodies in full; the size
  // check before it gives the first hint.
  EXPECT_TRUE(body == want) << "the chunked body differs from what the handler wrote";
}

TEST(Server, WriteTimeoutEndsLongStreams) {
  ServerOptions opt;
  opt.write_timeout = milliseconds(300);
  auto server = StartServer(
      [](Request&, ResponseWriter& w) -> asio::awaitable<void> {
        // Has no end of its own. It stops when Flush reports false or when the cut makes Sleep
        // throw, so the write deadline is what finishes the request.
        for (;;) {
          w.Write("data: tick\n\n");
          if (!co_await w.Flush()) co_return;
          co_await Sleep(milliseconds(20));
        }
      },
      opt);
  auto client = Client::New();
  auto got = client->DoBlocking(Req("GET", UrlOf(*server, "/")));
  // Without the closing zero-size chunk a chunked answer is incomplete, so the client must report
  // an error and not hand over the ticks it did receive.
  ASSERT_FALSE(got);  // the chunked answer never got its end
  EXPECT_TRUE(WaitFor([&] { return server->active_requests() == 0; }));
}

TEST(Server, ShutdownLetsRequestsFinishWithinTheBound) {
  std::atomic<int> entered{0};
  auto server = StartServer([&](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    // Counted before the sleep, so the test can tell that the request is inside the handler. A
    // Shutdown called earlier might stop the listener before the request had arrived.
    entered.fetch_add(1);
    co_await Sleep(r.path == "/forever" ? milliseconds(3'600'000) : milliseconds(300));
    w.Write("done");
  });
  auto client = Client::New();
  // Written by the client thread and read after join(), which orders the two accesses without a
  // lock.
  std::optional<Result<ClientResponse>> finished;
  std::thread t([&] { finished = client->DoBlocking(Req("GET", UrlOf(*server, "/short"))); });
  ASSERT_TRUE(WaitFor([&] { return entered.load() == 1; }));
  // The handler needs about 300 ms of the 10 s allowed, so Shutdown must wait for it and report
  // success.
  EXPECT_TRUE(server->Shutdown(milliseconds(10'000)));
  t.join();
  ASSERT_TRUE(*finished);
  EXPECT_EQ((*finished)->body, "done");

  auto server2 = StartServer([&](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    entered.fetch_add(1);
    // An hour for /forever, so nothing but the forced cut can end it within the test.
    co_await Sleep(r.path == "/forever" ? milliseconds(3'600'000) : milliseconds(1));
    w.Write("done");
  });
  std::thread t2([&] { finished = client->DoBlocking(Req("GET", UrlOf(*server2, "/forever"))); });
  // `entered` carries over from the first server, where it reached 1, so the second server's
  // request brings it to 2.
  ASSERT_TRUE(WaitFor([&] { return entered.load() == 2; }));
  Status stopped = server2->Shutdown(milliseconds(200));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "context deadline exceeded");
  t2.join();
  // The cut request is told the server is going away.
  ASSERT_TRUE(*finished);
  // The handler had written nothing when it was cut, so the server was still free to choose a
  // status.
  EXPECT_EQ((*finished)->status, 503);
}

// Sends `text` on a raw connection and reads until the server closes it;
// returns what was read, or "still open" when nothing closed it in 10 s.
std::string SendAndReadToClose(uint16_t port, std::string_view text) {
  asio::io_context ctx;
  asio::ip::tcp::socket sock(ctx);
  sock.connect({asio::ip::make_address("127.0.0.1"), port});
  timeval tv{10, 0};
  setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  asio::write(sock, asio::buffer(text));
  std::string out;
  char buf[4096];
  for (;;) {
    boost::system::error_code ec;
    size_t n = sock.read_some(asio::buffer(buf), ec);
    // A reset counts as a close too: closing a socket that still has unread input makes the kernel
    // send a reset instead of an orderly end.
    if (ec == asio::error::eof || ec == asio::error::connection_reset) return out;
    // Replaces what was read so far, so a caller can compare the whole result with "still open".
    // RawConn::ReadToClose appends the mark instead.
    if (ec) return "still open";
    out.append(buf, n);
  }
}

TEST(Server, BytesArrivingWhileAHandlerRunsCutItOnlyWhenTheClientClosed) {
  // The handler waits until the client has acted, then answers, unless it
  // was cut in the meantime (which the server answers with a 500).
  std::atomic<bool> acted{false};
  std::atomic<int> cut{0};
  auto server = StartServer([&](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    if (r.path == "/slow") {
      try {
        // Polls `acted` for up to about 2.5 s, so the handler is still running when the client
        // makes its second move.
        for (int i = 0; i < 500 && !acted.load(); ++i) co_await Sleep(milliseconds(5));
        // Gives the server 50 ms after that move to notice a close and cancel the handler. A
        // following request must leave this sleep undisturbed.
        co_await Sleep(milliseconds(50));
      } catch (const boost::system::system_error&) {
        cut.fetch_add(1);
        // Rethrown so that the server sees a cut handler and answers 500; swallowing it here would
        // go on to write a normal answer.
        throw;
      }
    }
    w.Write(r.path);
  });
  struct Case {
    std::string_view name;
    bool close_send;  // the client's second act: half-close instead of a next request
    bool at_once;     // the half-close follows the request at once, before it is read
    std::string_view want;
  };
  // The pipelined request has to wait its turn: the answer to /slow comes first and whole, then
  // the one to /next, both 5 bytes long. In the other two cases the client closes just its sending
  // side, so it can still read the 500.
  const Case cases[] = {
      {"a next request while the first is served", false, false,
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n/slow"
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\n/next"},
      {"the client closes its side", true, false,
       "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
      {"the client closes its side with the request", true, true,
       "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server and its handler are shared by the cases. The previous connection was read to its
    // end, so its handler no longer uses these values.
    acted = false;
    cut = 0;
    asio::io_context ctx;
    asio::ip::tcp::socket sock(ctx);
    sock.connect({asio::ip::make_address("127.0.0.1"), server->port()});
    timeval tv{10, 0};
    setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    asio::write(sock, asio::buffer(std::string_view("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n")));
    if (c.at_once) {
      sock.shutdown(asio::ip::tcp::socket::shutdown_send);
    } else {
      // Waits until the first request is in progress, so the second move really arrives while it
      // is being served.
      ASSERT_TRUE(WaitFor([&] { return server->active_requests() == 1; }));
      if (c.close_send) {
        sock.shutdown(asio::ip::tcp::socket::shutdown_send);
      } else {
        asio::write(sock, asio::buffer(std::string_view(
                              "GET /next HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")));
      }
    }
    // Set after the bytes or the half-close have gone out, so the handler's last 50 ms start once
    // the client has acted.
    acted = true;
    std::string got;
    char buf[4096];
    for (;;) {
      boost::system::error_code ec;
      size_t n = sock.read_some(asio::buffer(buf), ec);
      if (ec) break;
      got.append(buf, n);
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(cut.load(), c.close_send ? 1 : 0);
  }
}

// A keep-alive client sends its next request and closes its side at once,
// while the server's loop is busy: both are in the socket when the request
// is read. The handler is cut as for a close that comes later.
TEST(Server, ACloseThatCameWithTheRequestCutsTheHandler) {
  std::atomic<int> cut{0};
  ServerOptions opt;
  opt.host = "127.0.0.1";
  opt.port = 0;
  // With a single loop, /block on one connection also keeps the server from reading the other.
  opt.io_threads = 1;
  // A close the server missed would hold the connection only this long.
  opt.idle_timeout = milliseconds(2000);
  auto made = Server::New(std::move(opt), [&](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    if (r.path == "/block") {
      // Holds the only loop: nothing is read meanwhile.
      std::this_thread::sleep_for(milliseconds(200));
    } else if (r.path == "/slow") {
      // Long enough that a missed close shows: the handler would end normally and answer 200 with
      // "/slow" instead of 500.
      try {
        co_await Sleep(milliseconds(3000));
      } catch (const boost::system::system_error&) {
        cut.fetch_add(1);
        throw;
      }
    }
    w.Write(r.path);
  });
  ASSERT_TRUE(made) << made.error().message();
  auto& server = *made;
  ASSERT_TRUE(server->Start());
  asio::io_context ctx;
  const asio::ip::tcp::endpoint at(asio::ip::make_address("127.0.0.1"), server->port());
  asio::ip::tcp::socket kept(ctx);
  kept.connect(at);
  timeval tv{10, 0};
  setsockopt(kept.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  const std::string_view fast_answer = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n/fast";
  asio::write(kept, asio::buffer(std::string_view("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n")));
  // Reads exactly the expected number of bytes. The connection stays open for the next request, so
  // reading until it closes would wait for the idle limit.
  std::string got(fast_answer.size(), '\0');
  asio::read(kept, asio::buffer(got));
  ASSERT_EQ(got, fast_answer);

  asio::ip::tcp::socket blocker(ctx);
  blocker.connect(at);
  asio::write(blocker, asio::buffer(std::string_view("GET /block HTTP/1.1\r\nHost: x\r\n\r\n")));
  // Puts /block on the loop before the next request and the half-close are sent on the kept
  // connection, so that both are waiting when the loop gets back to it.
  ASSERT_TRUE(WaitFor([&] { return server->active_requests() == 1; }));
  asio::write(kept, asio::buffer(std::string_view("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n")));
  kept.shutdown(asio::ip::tcp::socket::shutdown_send);

  got.clear();
  char buf[4096];
  for (;;) {
    boost::system::error_code ec;
    size_t n = kept.read_some(asio::buffer(buf), ec);
    if (ec) break;
    got.append(buf, n);
  }
  EXPECT_EQ(got,
            "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(cut.load(), 1);
}

TEST(Server, ReadAndIdleTimeOutsCloseConnections) {
  ServerOptions opt;
  opt.read_timeout = milliseconds(300);
  opt.idle_timeout = milliseconds(300);
  auto server = StartServer(
      [](Request&, ResponseWriter& w) -> asio::awaitable<void> {
        w.Write("ok");
        co_return;
      },
      opt);
  struct Case {
    std::string_view name, send, want_prefix;
  };
  // The first request lacks the blank line that ends its headers, and the second sends 3 of the 10
  // body bytes it announced, so both run into the read limit. The third is complete and answered;
  // its connection then sits unused until the idle limit closes it.
  const Case cases[] = {
      {"headers never end", "GET / HTTP/1.1\r\nHost: x\r\n", ""},
      {"body never comes", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc", ""},
      {"kept alive, then idle", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = SendAndReadToClose(server->port(), c.send);
    EXPECT_NE(got, "still open");
    EXPECT_TRUE(got.starts_with(c.want_prefix)) << got;
    if (!c.want_prefix.empty()) {
      EXPECT_NE(got.find("\r\n\r\nok"), std::string::npos) << got;
    }
  }
}

TEST(Server, HeadAndHttp10Framing) {
  auto server = StartServer([](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    w.Write("hello");
    co_return;
  });
  struct Case {
    std::string_view name, send, want;
  };
  // HEAD keeps the length of the "hello" the handler wrote. HTTP/1.0 closes unless keep-alive was
  // asked for, and then the answer says so; the second request in the same send proves that the
  // connection was really kept, and is answered as HTTP/1.1.
  const Case cases[] = {
      {"HEAD has the length but no body", "HEAD / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\n"},
      {"HTTP/1.0 closes", "GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello"},
      {"HTTP/1.0 keep-alive kept", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.0 200 OK\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\nhello"
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello"},
      {"garbage", "NOT HTTP\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = SendAndReadToClose(server->port(), c.send);
    // A prefix comparison, since for the malformed request just the status line is laid down.
    EXPECT_TRUE(got.starts_with(c.want)) << got;
  }
}

// The status line as the server writes it, for a status with a reason text
// and one without.
TEST(Server, StatusLines) {
  auto server = StartServer([](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    // Nothing is written after the status, so both answers must carry Content-Length: 0 for the
    // client to find their end.
    w.WriteHeader(r.path == "/odd" ? 599 : 404);
    co_return;
  });
  EXPECT_EQ(SendAndReadToClose(server->port(), "GET /odd HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"),
            "HTTP/1.1 599 status code\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(SendAndReadToClose(server->port(), "GET /x HTTP/1.0\r\n\r\n"),
            "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n");
}

TEST(Server, ServesTls) {
  // The process id keeps test runs that go on at the same time out of each other's files.
  auto dir = std::filesystem::temp_directory_path() /
             ("pontrel-tls-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=localhost "
                    "-keyout " + key + " -out " + cert + " >/dev/null 2>&1";
  // Depends on the openssl command line tool; where it is absent or fails, the test is skipped
  // instead of failing for a reason outside the server.
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "openssl could not make a certificate";
  ServerOptions opt;
  opt.tls_enabled = true;
  opt.tls_cert_path = cert;
  opt.tls_key_path = key;
  // The files have to exist by now, since Server::New loads them.
  auto server = StartServer(
      [](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
        w.Write(r.tls ? "tls" : "plain");
        co_return;
      },
      opt);
  auto client = Client::New();
  ClientRequest req = Req("GET", UrlOf(*server, "/", "https"));
  auto refused = client->DoBlocking(req);
  EXPECT_FALSE(refused);  // self-signed: verification is on by default
  // Turns off the check for this request alone; the server and its certificate stay the same, so
  // the earlier refusal came from verification.
  req.insecure_skip_verify = true;
  auto got = client->DoBlocking(req);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->body, "tls");
  std::filesystem::remove_all(dir);
}

// A raw connection for wire-level cases: bytes out, everything until the
// server closes in.
class RawConn {
 public:
  explicit RawConn(uint16_t port) : sock_(ctx_) {
    sock_.connect({asio::ip::make_address("127.0.0.1"), port});
    // Without this, Nagle's algorithm could gather the single bytes some tests send into larger
    // segments, and the server would not see them trickle in.
    sock_.set_option(asio::ip::tcp::no_delay(true));
    timeval tv{10, 0};
    setsockopt(sock_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  }
  // False once the server no longer takes bytes.
  bool Send(std::string_view text) {
    // The error_code overload, because a server that closes early is an expected outcome here and
    // must give false, not an exception.
    boost::system::error_code ec;
    asio::write(sock_, asio::buffer(text), ec);
    return !ec;
  }
  // What arrives until the server closes; "still open" after 10 s silence.
  std::string ReadToClose() {
    std::string out;
    char buf[4096];
    for (;;) {
      boost::system::error_code ec;
      size_t n = sock_.read_some(asio::buffer(buf), ec);
      if (ec == asio::error::eof || ec == asio::error::connection_reset) return out;
      if (ec) return out + "still open";
      out.append(buf, n);
    }
  }

 private:
  // Declared before the socket: members are built in this order, and the socket needs a living
  // context from its construction to its destruction.
  asio::io_context ctx_;
  asio::ip::tcp::socket sock_;
};

// Echoes what the handler saw: path and body.
asio::awaitable<void> EchoPathAndBody(Request& r, ResponseWriter& w) {
  w.Write(r.path + ":" + r.body);
  co_return;
}

// A body policy as a router gives it: "/small" takes 16 bytes and refuses
// more with its own answer, "/none" is a route that does not exist, the
// rest takes what the server's cap allows.
BodyPolicy SmallRoutePolicy(const Request& head) {
  // Called with the head of the request, before the body is read, so the decision can rest on
  // nothing but request line and headers.
  if (head.path == "/small") {
    return {.max_bytes = 16,
            .too_large = [](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
              // Puts the body size the refusal sees into the answer, so the tests can show that it
              // is 0 even after some chunks had arrived.
              WriteError(w, "small route refuses " + std::to_string(r.body.size()), 413);
              co_return;
            }};
  }
  // Without reading, the handler runs straight after the headers and can answer 404 however large
  // the announced body is.
  if (head.path == "/none") return {.read = false};
  return {};
}

TEST(ServerBodyPolicy, RouteLimitsHoldAtTheHeaders) {
  Handler serve = [](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    if (r.path == "/none") {
      WriteError(w, "404 page not found", 404);
      co_return;
    }
    co_await EchoPathAndBody(r, w);
  };
  ServerOptions opt;
  // If the server waited for a body that is not coming, this would end the connection after 2 s
  // and the case would fail on the missing answer.
  opt.read_timeout = milliseconds(2'000);
  auto server = StartServer(serve, opt);
  // SetHandler replaces handler and policy together, so the handler is passed again to add the
  // policy StartServer does not take.
  server->SetHandler(serve, SmallRoutePolicy);
  // The 22 bytes are the 21 characters of the message plus the newline WriteError adds.
  const std::string kRefused =
      "HTTP/1.1 413 Request Entity Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "X-Content-Type-Options: nosniff\r\nContent-Length: 22\r\nConnection: close\r\n\r\n"
      "small route refuses 0\n";
  struct Case {
    std::string_view name;
    std::string send;  // all the client sends: never more than the headers when refused
    std::string want;
  };
  // The limit of 16 is inclusive: 8 + 8 chunked bytes pass, while a declared 17 or chunks of 10 +
  // 10 are refused. A refusal comes without a preceding 100 Continue, which the comparison from
  // the first byte shows. 250,000,000 is under the server's cap of 268,435,456, so the route's
  // limit refuses it; 300,000,000 is over the cap and is refused even on an open route.
  const Case cases[] = {
      {"declared length over the limit, answered without the body",
       "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 250000000\r\n\r\n", kRefused},
      {"no 100 Continue for a body the route refuses",
       "POST /small HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 17\r\n\r\n",
       kRefused},
      {"100 Continue once the route accepts",
       "POST /small HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n"
       "Connection: close\r\n\r\nhello",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 12\r\n"
       "Connection: close\r\n\r\n/small:hello"},
      {"chunked body refused once it passes the limit",
       "POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "a\r\n0123456789\r\na\r\n0123456789\r\n",
       kRefused},
      {"chunked body at the limit",
       "POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
       "8\r\n01234567\r\n8\r\n89abcdef\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 23\r\nConnection: close\r\n\r\n"
       "/small:0123456789abcdef"},
      {"a route that does not exist answers without the body",
       "POST /none HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 200000000\r\n\r\n",
       "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "X-Content-Type-Options: nosniff\r\nContent-Length: 19\r\nConnection: close\r\n\r\n"
       "404 page not found\n"},
      {"the server's cap bounds an open route",
       "POST /open HTTP/1.1\r\nHost: x\r\nContent-Length: 300000000\r\n\r\n",
       "HTTP/1.1 413 Request Entity Too Large\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(server->port());
    ASSERT_TRUE(conn.Send(c.send));
    std::string got = conn.ReadToClose();
    EXPECT_TRUE(got.starts_with(c.want)) << got;
  }
}


TEST(ServerBodyPolicy, OversizedUploadsDoNotRaisePeakMemory) {
  // Twenty clients each push a 32 MiB body at a route that takes 1 MiB.
  // Buffering them would add 640 MiB; refusing at the headers adds next
  // to nothing. The bound is generous: sanitizer builds carry overhead.
  constexpr int kClients = 20;
  constexpr size_t kBody = 32u << 20;
  ::signal(SIGPIPE, SIG_IGN);
  Handler count = [](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    w.Write(std::to_string(r.body.size()));
    co_return;
  };
  auto server = StartServer(count);
  server->SetHandler(count, [](const Request&) { return BodyPolicy{.max_bytes = 1 << 20}; });
  // Resets the high-water mark after the server has started, so its own set-up does not count
  // towards the growth measured later.
  const long before = PeakRssKiB(/*reset=*/true);
  if (before < 0) GTEST_SKIP() << "cannot reset the peak RSS here";
  ASSERT_GT(before, 0);
  std::atomic<int> refused{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      RawConn conn(server->port());
      std::string head = "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                         std::to_string(kBody) + "\r\n\r\n";
      const std::string piece(64 << 10, 'u');
      bool open = conn.Send(head);
      // The clients live in the same process, so their memory counts too. Sending one 64 KiB piece
      // over and over keeps that to about 1.25 MiB for 20 clients. The loop ends as soon as the
      // server stops taking bytes.
      for (size_t sent = 0; open && sent < kBody; sent += piece.size()) open = conn.Send(piece);
      if (conn.ReadToClose().starts_with("HTTP/1.1 413 ")) refused.fetch_add(1);
    });
  }
  for (std::thread& t : clients) t.join();
  const long added_kib = PeakRssKiB() - before;
  RecordProperty("peak_rss_added_kib", static_cast<int>(added_kib));
  // 64 << 10 KiB is 64 MiB, a tenth of what buffering the 640 MiB of uploads would add.
  EXPECT_LT(added_kib, 64 << 10) << "peak RSS grew by " << added_kib / 1024 << " MiB";
  // Some clients see the answer; others only a closed connection, when the
  // server stopped taking their body before they looked.
  EXPECT_GT(refused.load(), 0);
}

TEST(ServerFraming, AmbiguousFramingIsRefusedBeforeTheBodyIsRead) {
  auto server = StartServer(EchoPathAndBody);
  // Each case hides a second request in what a proxy in front would take
  // for the body; it must never be served.
  const std::string kSmuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string_view name;
    std::string send, want;
  };
  // Chunked after gzip gets 501 and not 400: the final coding is chunked, so the framing is clear
  // and just the coding is unsupported. The two header fields count as one list. "xchunked" guards
  // against matching part of a name, and 20 hex digits against a size that overflows, as 64 bits
  // hold 16.
  const Case cases[] = {
      {"chunked not the final coding",
       "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n" + kSmuggled,
       "HTTP/1.1 400 Bad Request\r\n"},
      {"a coding without chunked, with Content-Length 0",
       "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nContent-Length: 0\r\n\r\n" +
           kSmuggled,
       "HTTP/1.1 400 Bad Request\r\n"},
      {"an unknown coding with a Content-Length",
       "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: xchunked\r\nContent-Length: 3\r\n\r\nabc" +
           kSmuggled,
       "HTTP/1.1 400 Bad Request\r\n"},
      {"chunked in a second field, after another coding",
       "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\n" + kSmuggled,
       "HTTP/1.1 501 Not Implemented\r\n"},
      {"a transfer coding on HTTP/1.0",
       "POST /a HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + kSmuggled,
       "HTTP/1.1 400 Bad Request\r\n"},
      {"no Host on HTTP/1.1", "GET /a HTTP/1.1\r\n\r\n" + kSmuggled, "HTTP/1.1 400 Bad Request\r\n"},
      {"two Host fields", "GET /a HTTP/1.1\r\nHost: x\r\nHost: y\r\n\r\n" + kSmuggled,
       "HTTP/1.1 400 Bad Request\r\n"},
      {"chunk size not hex",
       "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n0\r\n\r\n" +
           kSmuggled,
       "HTTP/1.1 400 Bad Request\r\n"},
      {"negative chunk size",
       "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n-3\r\nabc\r\n0\r\n\r\n" +
           kSmuggled,
       "HTTP/1.1 400 Bad Request\r\n"},
      {"chunk size of 20 hex digits",
       "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
       "ffffffffffffffffffff\r\nabc\r\n0\r\n\r\n" + kSmuggled,
       "HTTP/1.1 400 Bad Request\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(server->port());
    ASSERT_TRUE(conn.Send(c.send));
    std::string got = conn.ReadToClose();
    EXPECT_TRUE(got.starts_with(c.want)) << got;
    // The handler echoes the path, so a hidden request that was served would leave "/smuggled:" in
    // the output.
    EXPECT_EQ(got.find("smuggled"), std::string::npos) << got;
    EXPECT_EQ(got.find("still open"), std::string::npos) << got;
  }
  // Sound framing still serves: HTTP/1.0 without Host, a chunked body with
  // a trailer, a Host given as an absolute target's authority.
  const Case served[] = {
      {"HTTP/1.0 without Host", "POST /a HTTP/1.0\r\nContent-Length: 2\r\n\r\nhi",
       "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\n/a:hi"},
      {"chunked with a trailer",
       "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
       "2\r\nhi\r\n0\r\nX-Trailer: t\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\n/a:hi"},
  };
  for (const Case& c : served) {
    SCOPED_TRACE(c.name);
    RawConn conn(server->port());
    ASSERT_TRUE(conn.Send(c.send));
    EXPECT_EQ(conn.ReadToClose(), c.want);
  }
}

TEST(ServerFraming, ChunkedTrailerTrickledByteByByte) {
  auto server = StartServer(EchoPathAndBody);
  struct Case {
    std::string_view name;
    std::string body, want;
  };
  // The third chunk holds the five bytes "0", CR, LF, "a", "b". A reader that searched for a
  // last-chunk line, instead of counting off the announced size, would end the body inside it.
  const Case cases[] = {
      {"only the last chunk", "0\r\nX-Trailer: 1\r\n\r\n", "/t:"},
      {"a chunk, then the last", "3\r\nabc\r\n0\r\nX-Trailer: 1\r\n\r\n", "/t:abc"},
      {"a chunk whose data looks like a last chunk", "5\r\n0\r\nab\r\n0\r\nX-T: 1\r\n\r\n",
       "/t:0\r\nab"},
  };
  for (const Case& c : cases) {
    // As the connection's first request, and as the next one on a kept
    // connection (read after the wait for it has emptied the socket).
    for (const bool kept : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (kept ? ", a kept connection" : ""));
      RawConn conn(server->port());
      if (kept) {
        ASSERT_TRUE(conn.Send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n"));
        // Time for the first answer to go out, so the following bytes meet a server that is
        // already waiting for the next request.
        std::this_thread::sleep_for(milliseconds(50));
      }
      std::string text =
          "POST /t HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
          c.body;
      // One byte per send with a pause between, so the server may run out of input at any point:
      // within a size line, between CR and LF, or inside the trailer.
      for (char ch : text) {
        ASSERT_TRUE(conn.Send(std::string_view(&ch, 1)));
        std::this_thread::sleep_for(milliseconds(1));
      }
      std::string got = conn.ReadToClose();
      EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << got;
      // Checks both directions: the first answer must be there on a kept connection and must be
      // absent on a fresh one.
      EXPECT_EQ(got.find("/first:") != std::string::npos, kept) << got;
      EXPECT_TRUE(got.ends_with("\r\n\r\n" + c.want)) << got;
    }
  }
}

// Fields in a chunked body's trailer come after the route and its checks
// saw the head: they must not turn into request headers.
TEST(ServerFraming, TrailerFieldsAreNotHeaders) {
  auto server = StartServer([](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
    w.Write(std::string(r.headers.Get("Authorization")) + "|" + r.body);
    co_return;
  });
  RawConn conn(server->port());
  ASSERT_TRUE(conn.Send(
      "POST /t HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
      "2\r\nhi\r\n0\r\nAuthorization: Bearer smuggled\r\n\r\n"));
  // Nothing stands before the bar, so the handler found no Authorization value, while the body
  // "hi" did arrive; "|hi" makes 3 bytes.
  EXPECT_EQ(conn.ReadToClose(),
            "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\n|hi");
}

TEST(Server, HeaderValuesWithControlBytesAreLeftOut) {
  auto server = StartServer([](Request&, ResponseWriter& w) -> asio::awaitable<void> {
    // The length is given because a plain literal would end at the NUL: 3 + 1 + 3 = 7 bytes.
    w.header().Set("X-Served-Model", std::string("gpt\0-4o", 7));
    // A hex escape takes in as many hex digits as follow it; 'z' is not one, so the byte stays
    // 0x07.
    w.header().Set("X-Bell", "a\x07z");
    w.header().Set("X-Escape", "a\x1b[2Jz");
    w.header().Set("X-Del", "a\x7fz");
    // Written out as it is, this value would start a second header line. The whole field must go,
    // not just the part after the line break.
    w.header().Set("X-Line", "a\r\nX-Injected: 1");
    // Tab is the control byte that is legal inside a header value, so this field stays, as do the
    // bytes above 0x7f in the next one.
    w.header().Set("X-Tab", "a\tz");
    w.header().Set("X-Utf8", "caf\xc3\xa9");
    w.Write("body");
    co_return;
  });
  RawConn conn(server->port());
  ASSERT_TRUE(conn.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(conn.ReadToClose(),
            "HTTP/1.1 200 OK\r\nX-Tab: a\tz\r\nX-Utf8: caf\xc3\xa9\r\nContent-Length: 4\r\n"
            "Connection: close\r\n\r\nbody");
}

TEST(Server, WriteDeadlineCutDropsTheConnectionWithoutAnAnswer) {
  ServerOptions opt;
  opt.write_timeout = milliseconds(300);
  std::atomic<int> cut{0};
  auto server = StartServer(
      [&](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
        try {
          co_await Sleep(milliseconds(20'000));
        } catch (const boost::system::system_error&) {
          cut.fetch_add(1);
          // One path lets the cut through to the server and the other hides it and sets a status;
          // the connection must be dropped in both cases, so the outcome cannot depend on how the
          // handler behaves.
          if (r.path == "/rethrow") throw;
        }
        // A handler that swallows the cut and answers anyway.
        w.WriteHeader(500);
      },
      opt);
  for (std::string_view path : {"/rethrow", "/swallow"}) {
    SCOPED_TRACE(path);
    RawConn conn(server->port());
    ASSERT_TRUE(conn.Send("GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(conn.ReadToClose(), "");
  }
  // Shows that both handlers were really cancelled, and did not go on sleeping behind a closed
  // connection.
  EXPECT_EQ(cut.load(), 2);
  EXPECT_TRUE(WaitFor([&] { return server->active_requests() == 0; }));
}

// Each request on a kept connection has its own write deadline, counted
// from its own start: an earlier request's deadline neither cuts it nor
// lets it run on.
TEST(Server, EachRequestOnAConnectionHasItsOwnWriteDeadline) {
  ServerOptions opt;
  opt.write_timeout = milliseconds(600);
  auto server = StartServer(
      [](Request& r, ResponseWriter& w) -> asio::awaitable<void> {
        if (r.path == "/slow") co_await Sleep(milliseconds(200));
        if (r.path == "/stuck") co_await Sleep(milliseconds(20'000));
        w.Write(r.path);
      },
      opt);
  RawConn conn(server->port());
  ASSERT_TRUE(conn.Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(milliseconds(700));  // past the first request's deadline
  // Sent together, so /stuck starts when /slow is done. Counted from the first request, /slow runs
  // from about 700 to 900 ms, past that request's deadline at 600. /stuck then has until about
  // 1500 ms, not the 1300 or so that /slow's deadline would leave it.
  ASSERT_TRUE(conn.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"
                        "GET /stuck HTTP/1.1\r\nHost: x\r\n\r\n"));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(conn.ReadToClose(),
            "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n/fast"
            "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n/slow");
  // Well below the 20 s that /stuck sleeps, so the close must have come from its deadline and not
  // from the end of the sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(5'000));  // /stuck was cut
  EXPECT_TRUE(WaitFor([&] { return server->active_requests() == 0; }));
}

}  // namespace
}  // namespace pontrel::platform::http
