#pragma once
// A closed-loop HTTP load generator for the end-to-end benchmarks: a number
// of keep-alive connections, each sending the same request again as soon as
// its answer is in, for a fixed time.

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace pontrel::bench {

struct LoadRequest {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int expect_status = 200;
};

struct LoadResult {
  double requests_per_second = 0;
  uint64_t completed = 0;
  uint64_t failed = 0;  // wrong status or broken connection
  // Latency of the completed requests, microseconds.
  double p50_us = 0;
  double p99_us = 0;
};

// Loads 127.0.0.1:`port` with `connections` connections for `duration`,
// driven by `threads` threads.
LoadResult Load(uint16_t port, const LoadRequest& request, int connections,
                std::chrono::milliseconds duration, int threads = 2);

// The connection count: PONTREL_BENCH_CONNECTIONS, else `fallback`.
int BenchConnections(int fallback = 64);

}  // namespace pontrel::bench
