// A read that follows one which emptied its socket: the wait for an answer,
// for the next request, for the next piece.
//
// Baseline: asio's read into a plain buffer, which tries the socket before
// it waits (a system call that finds nothing). Measured: the read into a
// DrainingBuffer on a socket with read hints, which after an emptying read
// waits without the try.
//
// `sockets` loopback TCP connections, each with a read outstanding; each
// round writes one byte to every connection's far end and runs the
// io_context until every byte is read, every handler starting the next
// read. Both sides run in turns in the same run, best turn of each; "ratio"
// is the measured time per read over the baseline's (below 1: cheaper).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "platform/http/draining_read.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

namespace pontrel::platform::http {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr int kRoundsPerTurn = 300;
constexpr int kTurns = 5;

template <bool kDraining>
class Readers {
 public:
  Readers(asio::io_context& ioc, int count) {
    tcp::acceptor acceptor(ioc, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    for (int i = 0; i < count; ++i) {
      auto c = std::make_unique<Conn>(ioc);
      c->far.connect(acceptor.local_endpoint());
      acceptor.accept(c->near);
      c->far.set_option(tcp::no_delay(true));
      if (kDraining) EnableReadHints(c->near.native_handle());
      conns_.push_back(std::move(c));
    }
    for (auto& c : conns_) Read(*c);
  }
  ~Readers() {
    for (auto& c : conns_) {
      boost::system::error_code ec;
      c->near.close(ec);
    }
  }
  void WriteAll() {
    for (auto& c : conns_) asio::write(c->far, asio::buffer("x", 1));
  }
  int read = 0;

 private:
  struct Conn {
    explicit Conn(asio::io_context& ioc) : near(ioc), far(ioc) {}
    tcp::socket near, far;
    char byte = 0;
  };
  void Read(Conn& c) {
    auto done = [this, &c](boost::system::error_code ec, size_t) {
      if (ec) return;
      ++read;
      Read(c);
    };
    if constexpr (kDraining) {
      c.near.async_read_some(DrainingBuffer(&c.byte, 1), done);
    } else {
      c.near.async_read_some(asio::buffer(&c.byte, 1), done);
    }
  }
  std::vector<std::unique_ptr<Conn>> conns_;
};

// Nanoseconds per read over kRoundsPerTurn rounds.
template <class R>
double Turn(asio::io_context& ioc, R& readers, int sockets) {
  const auto start = Clock::now();
  for (int round = 0; round < kRoundsPerTurn; ++round) {
    const int goal = readers.read + sockets;
    readers.WriteAll();
    while (readers.read < goal) ioc.run_one();
  }
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  return ns / (static_cast<double>(kRoundsPerTurn) * sockets);
}

void BM_ReadAfterAnEmptyingRead(benchmark::State& state) {
  const int sockets = static_cast<int>(state.range(0));
  asio::io_context plain_ioc(1), draining_ioc(1);
  Readers<false> plain(plain_ioc, sockets);
  Readers<true> draining(draining_ioc, sockets);
  double plain_ns = 1e18, draining_ns = 1e18;
  for (auto _ : state) {
    for (int turn = 0; turn < kTurns; ++turn) {
      plain_ns = std::min(plain_ns, Turn(plain_ioc, plain, sockets));
      draining_ns = std::min(draining_ns, Turn(draining_ioc, draining, sockets));
    }
  }
  state.counters["plain_ns"] = plain_ns;
  state.counters["draining_ns"] = draining_ns;
  state.counters["ratio"] = draining_ns / plain_ns;
}

BENCHMARK(BM_ReadAfterAnEmptyingRead)->Arg(1)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pontrel::platform::http
