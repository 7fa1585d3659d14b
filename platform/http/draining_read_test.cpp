// Reads that report an emptied socket to the reactor: whatever arrives after
// such a read, or the peer's close, still reaches the next read, however the
// arrival falls against the loop's readiness reports and the next read; a
// close that came in with the last bytes is not taken for an empty socket.

#include "platform/http/draining_read.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

namespace pontrel::platform::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using std::chrono::milliseconds;

// A connected pair over loopback: `near` is read on the test's loop,
// `far` is written (or closed) by the test directly.
struct Pair {
  asio::io_context ioc{1};
  // Keeps the loop's poll asking epoll even while no read waits.
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  tcp::socket near{ioc};
  tcp::socket far{ioc};

  Pair() {
    tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    far.connect(acceptor.local_endpoint());
    acceptor.accept(near);
    EXPECT_TRUE(EnableReadHints(near.native_handle()));
  }
  void Send(std::string_view text) { asio::write(far, asio::buffer(text)); }
};

struct Read {
  std::optional<boost::system::error_code> ec;
  std::string bytes;
};

// Starts a draining read of up to `room` bytes into `out`.
void StartRead(tcp::socket& s, char* buf, size_t room, Read& out) {
  s.async_read_some(DrainingBuffer(buf, room), [buf, &out](boost::system::error_code ec, size_t n) {
    out.ec = ec;
    out.bytes.assign(buf, n);
  });
}

// Runs the loop until `r` completes or a second has passed.
void RunUntil(asio::io_context& ioc, const Read& r) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!r.ec && std::chrono::steady_clock::now() < end) {
    ioc.restart();
    ioc.run_for(milliseconds(10));
  }
}

TEST(DrainingRead, WhatFollowsAnEmptyingReadIsStillRead) {
  enum class When {
    kBeforeTheNextReadWithTheLoopTold,  // arrives, the loop sees it, then the read starts
    kBeforeTheNextReadUntold,           // arrives, the read starts before the loop looks
    kWhileTheNextReadWaits,             // the read is queued, then the bytes come
    kCloseWhileTheNextReadWaits,        // the peer closes instead
    kCloseBeforeTheNextRead,
    kCloseWithTheFirstBytes,            // the first read takes the last bytes before a close
  };
  const struct {
    const char* name;
    When when;
  } cases[] = {
      {"arrived and reported", When::kBeforeTheNextReadWithTheLoopTold},
      {"arrived, not yet reported", When::kBeforeTheNextReadUntold},
      {"arrives while waiting", When::kWhileTheNextReadWaits},
      {"closed while waiting", When::kCloseWhileTheNextReadWaits},
      {"closed before", When::kCloseBeforeTheNextRead},
      {"closed with the first bytes", When::kCloseWithTheFirstBytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    char buf[64];
    // The first read takes less than it has room for: the socket is empty.
    Read first;
    p.Send("hello");
    if (c.when == When::kCloseWithTheFirstBytes) {
      // Both reported before the read starts: no report follows the read.
      p.far.shutdown(tcp::socket::shutdown_send);
      std::this_thread::sleep_for(milliseconds(20));
      p.ioc.restart();
      p.ioc.poll();
    }
    StartRead(p.near, buf, sizeof buf, first);
    RunUntil(p.ioc, first);
    ASSERT_TRUE(first.ec.has_value());
    ASSERT_FALSE(*first.ec);
    ASSERT_EQ(first.bytes, "hello");

    const bool closes = c.when == When::kCloseWhileTheNextReadWaits ||
                        c.when == When::kCloseBeforeTheNextRead ||
                        c.when == When::kCloseWithTheFirstBytes;
    Read second;
    switch (c.when) {
      case When::kBeforeTheNextReadWithTheLoopTold:
        p.Send("world");
        std::this_thread::sleep_for(milliseconds(20));
        p.ioc.restart();
        p.ioc.poll();  // the readiness report comes while no read waits
        StartRead(p.near, buf, sizeof buf, second);
        break;
      case When::kBeforeTheNextReadUntold:
        p.Send("world");
        std::this_thread::sleep_for(milliseconds(20));
        StartRead(p.near, buf, sizeof buf, second);
        break;
      case When::kWhileTheNextReadWaits:
      case When::kCloseWhileTheNextReadWaits:
        StartRead(p.near, buf, sizeof buf, second);
        p.ioc.restart();
        p.ioc.poll();
        ASSERT_FALSE(second.ec.has_value()) << "nothing was there to read";
        if (closes) {
          p.far.close();
        } else {
          p.Send("world");
        }
        break;
      case When::kCloseBeforeTheNextRead:
        p.far.close();
        std::this_thread::sleep_for(milliseconds(20));
        StartRead(p.near, buf, sizeof buf, second);
        break;
      case When::kCloseWithTheFirstBytes:
        StartRead(p.near, buf, sizeof buf, second);
        break;
    }
    RunUntil(p.ioc, second);
    ASSERT_TRUE(second.ec.has_value()) << "the read never completed";
    if (closes) {
      EXPECT_EQ(*second.ec, asio::error::eof);
    } else {
      EXPECT_FALSE(*second.ec) << second.ec->message();
      EXPECT_EQ(second.bytes, "world");
    }
  }
}

TEST(DrainingRead, AFullReadLeavesTheRestForTheNextAndAPeekSeesWhatComes) {
  Pair p;
  // Ten bytes into room for four: the reads take 4, 4, then the last 2 at once.
  p.Send("0123456789");
  std::this_thread::sleep_for(milliseconds(20));
  char buf[4];
  std::string got;
  for (size_t want : {4u, 4u, 2u}) {
    Read r;
    StartRead(p.near, buf, sizeof buf, r);
    RunUntil(p.ioc, r);
    ASSERT_TRUE(r.ec.has_value());
    ASSERT_FALSE(*r.ec);
    ASSERT_EQ(r.bytes.size(), want);
    got += r.bytes;
  }
  EXPECT_EQ(got, "0123456789");

  // Another kind of read on the emptied socket (the server's peer-close
  // watch peeks) waits for the next bytes and then sees them.
  char peeked = 0;
  std::optional<boost::system::error_code> peek;
  p.near.async_receive(asio::buffer(&peeked, 1), tcp::socket::message_peek,
                       [&](boost::system::error_code ec, size_t) { peek = ec; });
  p.ioc.restart();
  p.ioc.poll();
  ASSERT_FALSE(peek.has_value());
  p.Send("x");
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (!peek && std::chrono::steady_clock::now() < end) {
    p.ioc.restart();
    p.ioc.run_for(milliseconds(10));
  }
  ASSERT_TRUE(peek.has_value());
  EXPECT_FALSE(*peek);
  EXPECT_EQ(peeked, 'x');
  Read after;
  StartRead(p.near, buf, sizeof buf, after);
  RunUntil(p.ioc, after);
  ASSERT_TRUE(after.ec.has_value());
  EXPECT_EQ(after.bytes, "x");
}

}  // namespace
}  // namespace pontrel::platform::http
