/*
 * Repeats one HTTP request over several loopback connections for a fixed time and reports
 * throughput and latency. Each connection is a coroutine that sends again only after reading the
 * previous answer, so at most one request per connection is in flight. A pool of threads runs the
 * coroutines, and the totals are read after the threads are joined.
 */
#include "bench/common/load_generator.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace pontrel::bench {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;

}  // namespace

int BenchConnections(int fallback) {
  const char* v = std::getenv("PONTREL_BENCH_CONNECTIONS");
  // atoi gives 0 for text that is not a number, so "abc", "0" and a negative value all lead to the
  // fallback, as an unset variable does.
  const int n = v != nullptr ? std::atoi(v) : 0;
  return n > 0 ? n : fallback;
}

LoadResult Load(uint16_t port, const LoadRequest& request, int connections,
                std::chrono::milliseconds duration, int threads) {
  asio::io_context ctx;
  std::atomic<uint64_t> done{0};
  std::atomic<uint64_t> failed{0};
  bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(request.method), request.target,
                                         11};
  req.set(bhttp::field::host, "127.0.0.1");
  for (const auto& [name, value] : request.headers) req.set(name, value);
  req.body() = request.body;
  // Derives Content-Length from the body, so it has to come after the body is set.
  req.prepare_payload();
  const auto until = Clock::now() + duration;
  std::mutex latencies_mu;
  std::vector<double> latencies;
  for (int i = 0; i < connections; ++i) {
    // Capturing locals by reference works because Load joins every thread before it returns.
    asio::co_spawn(
        ctx,
        [&, port]() -> asio::awaitable<void> {
          boost::beast::tcp_stream stream(co_await asio::this_coro::executor);
          asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
          auto [cec] = co_await stream.async_connect(ep, asio::as_tuple(asio::use_awaitable));
          if (cec) {
            failed.fetch_add(1, std::memory_order_relaxed);
            co_return;
          }
          stream.socket().set_option(asio::ip::tcp::no_delay(true));
          boost::beast::flat_buffer buf;
          // Samples stay local to the connection, so the shared lock is taken once at its end and
          // not per request.
          std::vector<double> mine;
          // Checked only between requests; one already sent is still awaited and counted.
          while (Clock::now() < until) {
            const auto sent = Clock::now();
            auto [wec, wn] =
                co_await bhttp::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
            if (wec) break;
            bhttp::response<bhttp::string_body> res;
            auto [rec, rn] =
                co_await bhttp::async_read(stream, buf, res, asio::as_tuple(asio::use_awaitable));
            if (rec || static_cast<int>(res.result_int()) != request.expect_status) {
              failed.fetch_add(1, std::memory_order_relaxed);
              co_return;
            }
            done.fetch_add(1, std::memory_order_relaxed);
            mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
          }
          std::lock_guard lock(latencies_mu);
          latencies.insert(latencies.end(), mine.begin(), mine.end());
        },
        asio::detached);
  }
  std::vector<std::thread> pool;
  // The threads start after the coroutines are queued, since run() returns at once when there is
  // no work.
  for (int i = 0; i < threads; ++i) pool.emplace_back([&] { ctx.run(); });
  for (auto& t : pool) t.join();
  LoadResult out;
  out.completed = done.load();
  out.failed = failed.load();
  if (!latencies.empty()) {
    std::sort(latencies.begin(), latencies.end());
    // With 200 samples p50 is the one at index 100 and p99 the one at index 198.
    out.p50_us = latencies[latencies.size() / 2];
    out.p99_us = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
  }
  out.requests_per_second =
      static_cast<double>(out.completed) / std::chrono::duration<double>(duration).count();
  return out;
}

}  // namespace pontrel::bench
