// How the server writes a piece of an answer (a chunk-framed stream event).
//
// Baseline: the deadline set on the stream and an asynchronous write
// through it, for every piece (a deadline timer armed and cancelled, a
// composed operation, a trip through the queue).
// Measured: the piece tried straight away on the non-blocking socket, with
// the asynchronous write only for what the socket does not take.
//
// One loopback connection whose far end a thread drains; both sides write
// the same pieces in turns in the same run, best turn of each. "ratio" is
// the measured time per piece over the baseline's (below 1: cheaper).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <span>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/tcp_stream.hpp>

namespace pontrel::platform::http {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr int kPiecesPerTurn = 20'000;
constexpr int kTurns = 5;
constexpr std::string_view kEvent =
    "data: {\"id\":\"chatcmpl-1\",\"choices\":[{\"index\":0,\"delta\":{\"content\":\" word\"}}]}\n\n";

std::array<asio::const_buffer, 3> Piece(char* size_line) {
  const int n = std::snprintf(size_line, 24, "%zx\r\n", kEvent.size());
  return {asio::buffer(size_line, static_cast<size_t>(n)), asio::buffer(kEvent),
          asio::buffer("\r\n", 2)};
}

asio::awaitable<void> WriteThroughStream(beast::tcp_stream& stream, int pieces) {
  char size_line[24];
  for (int i = 0; i < pieces; ++i) {
    auto bufs = Piece(size_line);
    stream.expires_at(Clock::now() + std::chrono::seconds(30));
    auto [ec, _] = co_await asio::async_write(stream, bufs, kTuple);
    if (ec) co_return;
  }
}

asio::awaitable<void> WriteStraightAway(beast::tcp_stream& stream, int pieces) {
  char size_line[24];
  tcp::socket& socket = stream.socket();
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  for (int i = 0; i < pieces; ++i) {
    auto bufs = Piece(size_line);
    size_t sent = socket.write_some(bufs, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      ec.clear();
      sent = 0;
    }
    if (ec) co_return;
    size_t first = 0;
    while (first < bufs.size() && sent >= bufs[first].size()) sent -= bufs[first++].size();
    if (first == bufs.size()) continue;
    bufs[first] += sent;
    stream.expires_at(Clock::now() + std::chrono::seconds(30));
    auto [wec, _] =
        co_await asio::async_write(stream, std::span(bufs.data() + first, bufs.size() - first), kTuple);
    if (wec) co_return;
  }
}

template <class Write>
double Turn(asio::io_context& ioc, beast::tcp_stream& stream, Write write) {
  const auto start = Clock::now();
  asio::co_spawn(ioc, write(stream, kPiecesPerTurn), asio::detached);
  ioc.restart();
  ioc.run();
  return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kPiecesPerTurn;
}

void BM_ResponsePieceWrite(benchmark::State& state) {
  asio::io_context ioc(1);
  tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  tcp::socket far(ioc);
  far.connect(acceptor.local_endpoint());
  tcp::socket near = acceptor.accept();
  near.set_option(tcp::no_delay(true));
  beast::tcp_stream stream(std::move(near));
  std::atomic<bool> stop{false};
  std::thread drain([&] {
    char buf[1 << 16];
    boost::system::error_code ec;
    while (!stop.load()) {
      far.read_some(asio::buffer(buf), ec);
      if (ec) return;
    }
  });
  double stream_ns = 1e18, straight_ns = 1e18;
  for (auto _ : state) {
    for (int turn = 0; turn < kTurns; ++turn) {
      stream_ns = std::min(stream_ns, Turn(ioc, stream, WriteThroughStream));
      straight_ns = std::min(straight_ns, Turn(ioc, stream, WriteStraightAway));
    }
  }
  stop.store(true);
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  drain.join();
  state.counters["through_stream_ns"] = stream_ns;
  state.counters["straight_away_ns"] = straight_ns;
  state.counters["ratio"] = straight_ns / stream_ns;
}

BENCHMARK(BM_ResponsePieceWrite)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pontrel::platform::http
