#include "proxy/stages/upstream.h"

#include <array>
#include <atomic>
#include <string>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "logger/logger.h"
#include "pkg/netguard/netguard.h"
#include "platform/http/reverse_proxy.h"
#include "proxy/core/context.h"
#include "proxy/stages/credential_extractors.h"
#include "proxy/core/failover.h"
#include "proxy/core/path_rules.h"
#include "proxy/core/proxy_span.h"

namespace pontrel::proxy::stages {
using namespace pontrel::proxy::core;

std::string UpstreamBase(const RequestContext& rc, const models::LLM& llm,
                         std::string_view log_format) {
  std::string_view override_url = rc.upstream_override;
  if (override_url.empty()) return llm.api_endpoint;
  logger::Debugf(log_format, override_url);
  return std::string(override_url);
}

namespace {

// An upstream base as parsed once: an LLM's base is the same text request
// after request, and parsing it costs more than the rest of the check.
struct ParsedBase {
  std::string text;
  boost::urls::url url;
  UpstreamURL parts;
};

// The last few bases this thread parsed; nullptr when `base` is not a URL.
const ParsedBase* Parse(std::string_view base, std::string* error) {
  constexpr size_t kKept = 4;
  thread_local std::array<ParsedBase, kKept> kept;
  thread_local size_t next = 0;
  for (const ParsedBase& p : kept) {
    if (!p.text.empty() && p.text == base) return &p;
  }
  auto parsed = boost::urls::parse_uri(base);
  if (!parsed) {
    *error = parsed.error().message();
    return nullptr;
  }
  ParsedBase& slot = kept[next++ % kKept];
  slot.text = std::string(base);
  slot.url = *parsed;
  slot.parts.scheme_and_authority =
      std::string(parsed->scheme()) + "://" + std::string(parsed->encoded_authority());
  slot.parts.host = std::string(parsed->encoded_host_and_port());
  slot.parts.path = std::string(parsed->path());
  return &slot;
}

}  // namespace

Result<UpstreamURL> CheckUpstreamURL(std::string_view base) {
  std::string error;
  const ParsedBase* parsed = Parse(base, &error);
  if (parsed == nullptr) {
    return Fail(Error("parse \"" + std::string(base) + "\": " + error, ErrorKind::kInvalidArgument));
  }
  // The guard is asked every time: its settings come from the environment.
  const boost::urls::url_view url = parsed->url;
  if (Status s = pkg::netguard::Guard().ValidateUpstreamURL(&url); !s) {
    return Fail(Error(s.error().message(), ErrorKind::kPermissionDenied));
  }
  return parsed->parts;
}

platform::http::ClientRequest BuildUpstreamRequest(const RequestContext& rc,
                                                   const platform::http::Request& r,
                                                   const UpstreamURL& upstream,
                                                   std::string_view rest, std::string body) {
  using platform::http::HeaderNameEqual;
  platform::http::ClientRequest out;
  out.method = r.method;
  // One pass that copies only what travels on: the fields that go are
  // never copied, and no list is scanned once per name.
  const bool signed_request = SignedWithSigV4(r.headers);
  const platform::http::HopByHopFields hop_by_hop(r.headers);
  out.headers.reserve(r.headers.size() + 4);  // X-Forwarded-For and the trace fields
  for (const platform::http::HeaderField& f : r.headers) {
    const std::string_view name = f.name;
    if (IsGatewayCredentialField(name, signed_request) || hop_by_hop(name) ||
        IsFailoverHeader(name) || HeaderNameEqual(name, analytics::kRouterDecisionHeader) ||
        // The client library sets these from the URL and the body.
        HeaderNameEqual(name, "Host") || HeaderNameEqual(name, "Content-Length") ||
        HeaderNameEqual(name, "Expect")) {
      continue;
    }
    out.headers.AddCanonical(f.name, f.value);
  }
  InjectTraceHeaders(rc, out.headers);
  platform::http::AppendForwardedFor(out.headers, r.remote_addr);
  std::string query = r.raw_query;
  StripGatewayKeyParameter(query);
  const std::string path = platform::http::EscapePath(JoinUpstreamPath(upstream.path, rest));
  out.url.reserve(upstream.scheme_and_authority.size() + path.size() + 1 + query.size());
  out.url += upstream.scheme_and_authority;
  out.url += path;
  if (!query.empty()) {
    out.url += '?';
    out.url += query;
  }
  out.body = std::move(body);
  return out;
}

analytics::RecordContext RecordContextOf(const platform::http::Request& r) {
  static std::atomic<uint64_t> next_task{0};
  analytics::RecordContext ctx;
  ctx.router_decision_id = std::string(r.headers.Get(analytics::kRouterDecisionHeader));
  // The server's request-ID middleware keeps its value in the request.
  std::string_view id = TextOf(r, kRequestIDKey);
  if (id.empty()) {
    ctx.request_task_id = "p";
    ctx.request_task_id += std::to_string(next_task.fetch_add(1) + 1);
  } else {
    ctx.request_task_id = id;
  }
  return ctx;
}

RequestSnapshot SnapshotOf(const platform::http::Request& r, std::string body) {
  RequestSnapshot s;
  s.request.method = r.method;
  s.request.path = r.path;
  s.request.raw_query = r.raw_query;
  s.request.context = r.context;
  s.request.body = std::move(body);
  s.record_context = RecordContextOf(r);
  return s;
}

}  // namespace pontrel::proxy::stages
