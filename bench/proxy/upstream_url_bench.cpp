// The upstream base check of every proxied request (CheckUpstreamURL)
// beside the way it was done before in the same run: the base parsed anew
// for each request, then shown to the guard. "ratio" is the check's time
// over the baseline's. Also the guard's allow-list match, which the check
// asks for every request, beside the lowered copies it made before; and the
// request's snapshot for the analysis, beside one that copies the headers,
// the path parameters and the addresses too, as it did; and the request
// that goes upstream, beside the whole header copy that lost its gateway
// and hop fields one removal pass per name afterwards.

#include <benchmark/benchmark.h>

#include <string>

#include <boost/url/parse.hpp>

#include "analytics/analytics.h"
#include "bench/common/batch_timer.h"
#include "pkg/netguard/netguard.h"
#include "platform/http/reverse_proxy.h"
#include "platform/text/strings.h"
#include "proxy/core/failover.h"
#include "proxy/core/path_rules.h"
#include "proxy/stages/credential_extractors.h"
#include "proxy/stages/upstream.h"

namespace pontrel::proxy::stages {
namespace {

// What the check did before: parse, guard, and the three parts.
Result<UpstreamURL> ParseEachTime(std::string_view base) {
  auto parsed = boost::urls::parse_uri(base);
  if (!parsed) return Fail("parse failed");
  const boost::urls::url_view url = *parsed;
  if (Status s = pkg::netguard::Guard().ValidateUpstreamURL(&url); !s) {
    return std::unexpected(s.error());
  }
  UpstreamURL out;
  out.scheme_and_authority = std::string(url.scheme()) + "://" + std::string(url.encoded_authority());
  out.host = std::string(url.encoded_host_and_port());
  out.path = std::string(url.path());
  return out;
}

void BM_UpstreamBaseCheck(benchmark::State& state) {
  const std::string base = "https://api.openai.example.com:8443/v1";
  constexpr int kBatch = 20'000;
  double check_ns = 1e18, baseline_ns = 1e18;
  auto time_of = [&](auto&& fn) {
    return bench::NanosPerCall(kBatch, [&] { return fn(base); });
  };
  for (auto _ : state) {
    check_ns = std::min(check_ns, time_of(CheckUpstreamURL));
    baseline_ns = std::min(baseline_ns, time_of(ParseEachTime));
  }
  state.counters["check_ns"] = check_ns;
  state.counters["baseline_ns"] = baseline_ns;
  state.counters["ratio"] = check_ns / baseline_ns;
}
BENCHMARK(BM_UpstreamBaseCheck)->Iterations(20)->Unit(benchmark::kMillisecond);

// What the allow-list match did before: the host and every entry lowered
// into copies, then compared.
bool AllowlistWithCopies(std::string_view host, std::string_view list) {
  std::string h = platform::text::ToLower(host);
  for (std::string_view raw : platform::text::Split(list, ",")) {
    std::string entry = platform::text::ToLower(platform::text::TrimSpace(raw));
    if (entry.empty()) continue;
    if (entry.front() == '.') {
      if (h == std::string_view(entry).substr(1) || h.ends_with(entry)) return true;
    } else if (h == entry) {
      return true;
    }
  }
  return false;
}

// The exempt list of a gateway that reaches a vendor on its own network:
// the host is found at the list's last entry.
void BM_HostAllowlist(benchmark::State& state) {
  const std::string_view host = "vllm.models.internal";
  const std::string_view list = "127.0.0.1, localhost, .Corp.Example, VLLM.models.internal";
  constexpr int kBatch = 100'000;
  double match_ns = 1e18, baseline_ns = 1e18;
  auto time_of = [&](auto&& fn) {
    return bench::NanosPerCall(kBatch, [&] { return fn(host, list); });
  };
  for (auto _ : state) {
    match_ns = std::min(match_ns, time_of(pkg::netguard::HostMatchesAllowlist));
    baseline_ns = std::min(baseline_ns, time_of(AllowlistWithCopies));
  }
  state.counters["match_ns"] = match_ns;
  state.counters["baseline_ns"] = baseline_ns;
  state.counters["ratio"] = match_ns / baseline_ns;
}
BENCHMARK(BM_HostAllowlist)->Iterations(20)->Unit(benchmark::kMillisecond);

// A proxied request as the analysis gets it: the peer benchmark's headers,
// a path parameter and the context values the stages leave.
platform::http::Request ProxiedRequest() {
  platform::http::Request r;
  r.method = "POST";
  r.path = "/llm/rest/bench-upstream/v1/chat/completions";
  r.host = "127.0.0.1:18100";
  r.remote_addr = "127.0.0.1:51234";
  r.headers.Add("Host", "127.0.0.1:18100");
  r.headers.Add("Content-Type", "application/json");
  r.headers.Add("Authorization", "Bearer 0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
  r.headers.Add("Content-Length", "183");
  r.headers.Add("User-Agent", "bench-client/1.0");
  r.headers.Add("Accept", "application/json");
  r.params.push_back({"llmSlug", "bench-upstream"});
  r.context.Set("request_id", std::string("req_0123456789abcdef0123"));
  r.context.Set("model_name", std::string("gpt-4o-mini"));
  return r;
}

RequestSnapshot SnapshotWithHeaders(const platform::http::Request& r) {
  RequestSnapshot s = SnapshotOf(r, {});
  s.request.host = r.host;
  s.request.headers = r.headers;
  s.request.remote_addr = r.remote_addr;
  s.request.params = r.params;
  return s;
}

void BM_AnalysisSnapshot(benchmark::State& state) {
  const platform::http::Request r = ProxiedRequest();
  constexpr int kBatch = 20'000;
  double snapshot_ns = 1e18, baseline_ns = 1e18;
  auto time_of = [&](auto&& fn) { return bench::NanosPerCall(kBatch, fn); };
  for (auto _ : state) {
    snapshot_ns = std::min(snapshot_ns, time_of([&] { return SnapshotOf(r, {}); }));
    baseline_ns = std::min(baseline_ns, time_of([&] { return SnapshotWithHeaders(r); }));
  }
  state.counters["snapshot_ns"] = snapshot_ns;
  state.counters["baseline_ns"] = baseline_ns;
  state.counters["ratio"] = snapshot_ns / baseline_ns;
}
BENCHMARK(BM_AnalysisSnapshot)->Iterations(20)->Unit(benchmark::kMillisecond);

// The upstream request as it was built: every field copied, then the ones
// that go removed name by name.
platform::http::ClientRequest BuildByRemoval(const platform::http::Request& r,
                                             const UpstreamURL& upstream, std::string_view rest,
                                             std::string body) {
  platform::http::ClientRequest out;
  out.method = r.method;
  out.headers = r.headers;
  const bool signed_request = SignedWithSigV4(out.headers);
  for (std::string_view name : {"Authorization", "X-Api-Key", "X-Goog-Api-Key", "Dummy-Authorization"}) {
    out.headers.Del(name);
  }
  if (signed_request) {
    for (std::string_view name : {"X-Amz-Date", "X-Amz-Security-Token", "X-Amz-Content-Sha256"}) {
      out.headers.Del(name);
    }
  }
  std::string query = r.raw_query;
  StripGatewayKeyParameter(query);
  platform::http::RemoveHopByHopHeaders(out.headers);
  for (std::string_view name : {core::kFailoverOriginHeader, core::kFailoverAttemptHeader,
                                core::kFailoverTokenHeader, analytics::kRouterDecisionHeader}) {
    out.headers.Del(name);
  }
  for (std::string_view name : {"Host", "Content-Length", "Expect"}) out.headers.Del(name);
  platform::http::AppendForwardedFor(out.headers, r.remote_addr);
  out.url = upstream.scheme_and_authority +
            platform::http::EscapePath(core::JoinUpstreamPath(upstream.path, rest));
  if (!query.empty()) out.url += "?" + query;
  out.body = std::move(body);
  return out;
}

void BM_UpstreamRequest(benchmark::State& state) {
  const platform::http::Request r = ProxiedRequest();
  const UpstreamURL upstream{.scheme_and_authority = "http://127.0.0.1:18080",
                             .host = "127.0.0.1:18080", .path = "/v1"};
  const core::RequestContext rc;
  constexpr std::string_view kRest = "/v1/chat/completions";
  constexpr int kBatch = 20'000;
  double build_ns = 1e18, baseline_ns = 1e18;
  auto time_of = [&](auto&& fn) { return bench::NanosPerCall(kBatch, fn); };
  for (auto _ : state) {
    build_ns = std::min(build_ns, time_of([&] { return BuildUpstreamRequest(rc, r, upstream, kRest, {}); }));
    baseline_ns = std::min(baseline_ns, time_of([&] { return BuildByRemoval(r, upstream, kRest, {}); }));
  }
  state.counters["build_ns"] = build_ns;
  state.counters["baseline_ns"] = baseline_ns;
  state.counters["ratio"] = build_ns / baseline_ns;
}
BENCHMARK(BM_UpstreamRequest)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace pontrel::proxy::stages
