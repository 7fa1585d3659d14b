// How the HTTP client's loop learns that its upstream sockets are ready.
//
// Baseline: one asio wait per socket, queued again after every readiness
// (asio re-arms the descriptor with the kernel for each wait it starts).
// Measured: the sockets in one level-triggered epoll set of the loop's own,
// which the io_context watches as one descriptor; a socket's interest is set
// once, and one wake-up serves every socket that is ready.
//
// Each round makes `ready` of `watched` socket pairs readable (one byte
// each) and runs the io_context until every byte is read. With one socket
// watched the set is not asked which one is ready, as the client does. Both sides run in turns in
// the same run, best round of each; "ratio" is the set's time per ready
// socket over the baseline's (below 1: the set is cheaper).

#include <benchmark/benchmark.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

namespace pontrel::platform::http {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

constexpr int kSockets = 64;
constexpr int kRoundsPerTurn = 200;
constexpr int kTurns = 5;

struct Pairs {
  std::vector<int> readers, writers;
  explicit Pairs(int count) {
    for (int i = 0; i < count; ++i) {
      int fds[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) continue;
      readers.push_back(fds[0]);
      writers.push_back(fds[1]);
    }
  }
  ~Pairs() {
    for (int fd : readers) ::close(fd);
    for (int fd : writers) ::close(fd);
  }
  void MakeReady(int ready) const {
    for (int i = 0; i < ready; ++i) (void)!::write(writers[i], "x", 1);
  }
};

void Consume(int fd, int& handled) {
  char byte;
  while (::read(fd, &byte, 1) == 1) ++handled;
}

// The baseline: a wait per socket.
class PerSocketWaits {
 public:
  PerSocketWaits(asio::io_context& ioc, const Pairs& pairs) {
    for (int fd : pairs.readers) {
      auto d = std::make_unique<asio::posix::stream_descriptor>(ioc, fd);
      watches_.push_back({std::move(d), fd});
    }
    for (auto& w : watches_) Wait(w);
  }
  ~PerSocketWaits() {
    for (auto& w : watches_) {
      boost::system::error_code ec;
      w.descriptor->cancel(ec);
      (void)w.descriptor->release();
    }
  }
  int handled = 0;

 private:
  struct Watch {
    std::unique_ptr<asio::posix::stream_descriptor> descriptor;
    int fd;
  };
  void Wait(Watch& w) {
    w.descriptor->async_wait(asio::posix::descriptor_base::wait_read,
                             [this, &w](boost::system::error_code ec) {
                               if (ec) return;
                               Consume(w.fd, handled);
                               Wait(w);
                             });
  }
  std::vector<Watch> watches_;
};

// The measured scheme: one epoll set, one wait on it.
class SetWait {
 public:
  SetWait(asio::io_context& ioc, const Pairs& pairs) : poller_(ioc) {
    const int epfd = ::epoll_create1(EPOLL_CLOEXEC);
    for (int fd : pairs.readers) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.fd = fd;
      (void)::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev);
    }
    poller_.assign(epfd);
    if (pairs.readers.size() == 1) sole_ = pairs.readers[0];
    Wait();
  }
  ~SetWait() {
    boost::system::error_code ec;
    poller_.cancel(ec);
  }
  int handled = 0;

 private:
  void Wait() {
    poller_.async_wait(asio::posix::descriptor_base::wait_read, [this](boost::system::error_code ec) {
      if (ec) return;
      if (sole_ >= 0) {
        Consume(sole_, handled);
      } else {
        epoll_event events[kSockets];
        const int n = ::epoll_wait(poller_.native_handle(), events, kSockets, 0);
        for (int i = 0; i < n; ++i) Consume(events[i].data.fd, handled);
      }
      Wait();
    });
  }
  asio::posix::stream_descriptor poller_;
  int sole_ = -1;  // the only socket watched
};

// Nanoseconds per ready socket over kRoundsPerTurn rounds.
template <class Watcher>
double Turn(asio::io_context& ioc, const Pairs& pairs, Watcher& watcher, int ready) {
  const auto start = Clock::now();
  for (int round = 0; round < kRoundsPerTurn; ++round) {
    const int goal = watcher.handled + ready;
    pairs.MakeReady(ready);
    while (watcher.handled < goal) ioc.run_one();
  }
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  return ns / (static_cast<double>(kRoundsPerTurn) * ready);
}

void BM_SocketWatch(benchmark::State& state) {
  const int watched = static_cast<int>(state.range(0));
  const int ready = static_cast<int>(state.range(1));
  // Pairs of their own for each side, so that neither sees the other's
  // readiness.
  Pairs per_socket_pairs(watched), set_pairs(watched);
  if (static_cast<int>(per_socket_pairs.readers.size()) != watched ||
      static_cast<int>(set_pairs.readers.size()) != watched) {
    state.SkipWithError("socketpair failed");
    return;
  }
  asio::io_context per_socket_ioc(1), set_ioc(1);
  PerSocketWaits per_socket(per_socket_ioc, per_socket_pairs);
  SetWait set(set_ioc, set_pairs);
  double per_socket_ns = 1e18, set_ns = 1e18;
  for (auto _ : state) {
    for (int turn = 0; turn < kTurns; ++turn) {
      per_socket_ns = std::min(per_socket_ns, Turn(per_socket_ioc, per_socket_pairs, per_socket, ready));
      set_ns = std::min(set_ns, Turn(set_ioc, set_pairs, set, ready));
    }
  }
  state.counters["per_socket_ns"] = per_socket_ns;
  state.counters["set_ns"] = set_ns;
  state.counters["ratio"] = set_ns / per_socket_ns;
}

// {watched sockets, ready per round}
BENCHMARK(BM_SocketWatch)
    ->Args({1, 1})
    ->Args({kSockets, 1})
    ->Args({kSockets, 8})
    ->Args({kSockets, kSockets})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pontrel::platform::http
