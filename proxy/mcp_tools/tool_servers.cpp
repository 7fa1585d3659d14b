/*
 * Serves every tool's MCP endpoints from a server built out of its OpenAPI document.
 * ServeToolServer checks the request against the resolved tool, asks ForTool for a current entry
 * and passes the request to one of the entry's transports. ForTool returns the cached entry when
 * its hashes match; otherwise one request builds through BuildEntry on the blocking pool while
 * others for that tool wait, then publishes the result and wakes them. The slot map has its own
 * mutex and each slot another, and neither is held across a co_await.
 */
#include "proxy/mcp_tools/tool_servers.h"

#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>

#include "config/app_conf.h"
#include "logger/logger.h"
#include "platform/async/run_blocking.h"
#include "platform/encoding/base64.h"
#include "platform/encoding/hex.h"
#include "platform/mcp/server.h"
#include "platform/mcp/sse_transport.h"
#include "platform/mcp/streamable_http.h"
#include "platform/text/format.h"
#include "platform/time/time.h"
#include "proxy/core/error_reply.h"
#include "proxy/core/state.h"
#include "proxy/mcp_tools/tool_call.h"
#include "proxy/mcp_tools/tool_mapping.h"
#include "services/service_interface.h"
#include "universalclient/client.h"
#include "universalclient/document_cache.h"

namespace pontrel::proxy::mcp_tools {
namespace {

namespace asio = boost::asio;
namespace http = platform::http;
namespace mcp = platform::mcp;
using platform::text::Errorf;

// The buffer has room for the largest digest; EVP_Digest sets size to the 32 bytes SHA-256 fills,
// which gives 64 hex characters.
std::string Sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  return platform::encoding::HexEncode(
      std::string_view(reinterpret_cast<const char*>(digest), size));
}

// The pieces of the operation list ("a,b"), empty pieces included.
std::vector<std::string_view> SplitOperations(std::string_view list) {
  // The views point into the caller's string, which must outlive them. "a,b" gives "a" and "b",
  // "a," gives "a" and an empty piece, and an empty list gives one empty piece. Spaces are kept,
  // so "a, b" yields " b", which does not match an operation named "b".
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    const size_t comma = list.find(',', start);
    // On the last piece comma is npos, and substr cuts the oversized count to what is left of the
    // list.
    out.push_back(list.substr(start, comma - start));
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

// PROXY_URL without one trailing "/", when it is an absolute URL with a
// host; else empty.
std::string AbsoluteBase(std::string_view proxy_url) {
  auto parsed = boost::urls::parse_uri(proxy_url);
  if (!parsed || !parsed->has_scheme() || parsed->host().empty()) return {};
  std::string base(proxy_url);
  if (base.ends_with('/')) base.pop_back();
  return base;
}

// The base URL the SSE stream of `r` announces: PROXY_URL, else the
// request's own scheme and Host (a path alone when it has no Host).
std::string BaseURLFor(const http::Request& r, const std::string& proxy_base) {
  if (!proxy_base.empty()) return proxy_base;
  const std::string_view host = r.headers.Has("Host") ? r.headers.Get("Host") : r.host;
  // With an empty base the caller's message path stands alone, as a relative reference.
  if (host.empty()) return {};
  const bool https = r.tls || r.headers.Get("X-Forwarded-Proto") == "https";
  return std::string(https ? "https" : "http") + "://" + std::string(host);
}

// Everything one build needs, copied for the blocking pool.
Result<ServerEntry> BuildEntry(const std::shared_ptr<services::ServiceInterface>& service,
                               const std::shared_ptr<const models::Tool>& tool,
                               const std::string& proxy_base, std::string version,
                               std::string hash) {
  // The checks run from the document to the operation list, so a tool with several faults reports
  // the earliest one.
  if (tool->oas_spec.empty()) return Fail("tool has no OpenAPI specification");
  Result<std::string> document = platform::encoding::Base64Decode(tool->oas_spec);
  if (!document) return Fail(Errorf("failed to decode Base64 OpenAPI spec: %w", document.error()));
  auto parsed = universalclient::SharedDocumentCache().Get(
      tool->id, platform::time::ToUnixNanos(tool->UpdatedAt), *document);
  // A document that does not parse is folded into the client result, so both failures come out
  // below with the same "failed to create universalclient" prefix.
  Result<std::shared_ptr<universalclient::Client>> client =
      parsed ? universalclient::NewClient(*parsed, "")
             : Result<std::shared_ptr<universalclient::Client>>(std::unexpected(parsed.error()));
  if (!client) return Fail(Errorf("failed to create universalclient: %w", client.error()));
  Result<std::vector<std::string>> operations = (*client)->ListOperations();
  if (!operations) return Fail(Errorf("failed to list operations: %w", operations.error()));

  // Tested before splitting, because SplitOperations turns an empty list into one empty piece and
  // the failure would then be reported as no match in the document.
  if (tool->available_operations.empty()) return Fail("tool has no whitelisted operations");
  const std::vector<std::string_view> allowed = SplitOperations(tool->available_operations);
  std::vector<std::string> offered;
  // Walking the document's operations rather than the allowed list keeps document order, ignores
  // listed names the document lacks, and offers an operation once even if the list repeats it.
  for (const std::string& op : *operations) {
    if (std::find(allowed.begin(), allowed.end(), op) != allowed.end()) offered.push_back(op);
  }
  if (offered.empty()) return Fail("no whitelisted operations found in swagger spec");
  Result<std::vector<quillet::llms::Tool>> definitions = (*client)->AsTool(offered);
  if (!definitions) {
    return Fail(Errorf("failed to convert operations to tools: %w", definitions.error()));
  }

  auto server = std::make_shared<mcp::Server>(mcp::ServerInfo{tool->name, "1.0.0"});
  // Definitions are paired with offered by position, so definition i must describe offered[i]. The
  // double bound keeps both indexes in range if the lengths differ.
  for (size_t i = 0; i < definitions->size() && i < offered.size(); ++i) {
    const quillet::llms::FunctionDefinition& def = (*definitions)[i].function;
    mcp::ToolAnnotations annotations;
    // An operation without a resolvable binding is still offered; it only loses the hints drawn
    // from its HTTP method and extensions.
    if (Result<universalclient::OperationBinding> binding =
            (*client)->GetOperationBinding(offered[i])) {
      annotations = AnnotationsForMethod(binding->Method);
      ApplyAnnotationOverrides(annotations, binding->Extensions);
    } else {
      logger::Warnf("MCP operation %s: could not resolve HTTP binding, using default annotations: %v",
                    offered[i], binding.error());
      annotations = AnnotationsForMethod("");
    }
    // The handler shares ownership of the service and of this build's tool record, so it keeps
    // working after the build returns and keeps seeing the tool as it was then.
    server->AddTool(
        mcp::Tool{.name = def.name,
                  .description = def.description,
                  .input_schema = McpInputSchema(def.parameters),
                  .annotations = annotations},
        NewCallHandler(BoundOperation{.service = service,
                                      .tool = tool,
                                      .operation_id = offered[i],
                                      .parameters = def.parameters}));
  }

  // Both transports are created over the same server, so a tool offers the same operations on
  // either one.
  ServerEntry entry;
  entry.server = server;
  entry.streamable = std::make_shared<mcp::StreamableHttpTransport>(
      server, mcp::StreamableHttpOptions{.session_owner = &SessionOwner});
  // The stored slug, which the route matches: a slug made from the name
  // could differ, and posted messages would then miss the route's tool.
  const std::string message_path = http::EscapePath("/tools/" + tool->slug + "/mcp/message");
  mcp::SseTransportOptions sse_options;
  // The base and path are captured by value because this runs for later requests, long after the
  // build's locals are gone.
  sse_options.message_url = [proxy_base, message_path](const http::Request& r) {
    return BaseURLFor(r, proxy_base) + message_path;
  };
  sse_options.session_owner = &SessionOwner;
  entry.sse = mcp::SseTransport::New(server, std::move(sse_options));
  entry.tool_version = std::move(version);
  entry.operation_hash = std::move(hash);
  return entry;
}

}  // namespace

// The zero bytes keep neighbouring fields apart: without them ID 4 with time 11 and ID 41 with
// time 1 would both start "411". A change to any other field, such as the filters, is noticed only
// through UpdatedAt.
std::string ToolCacheVersion(const models::Tool& tool) {
  std::string bytes = std::to_string(tool.id);
  bytes += '\0';
  bytes += std::to_string(platform::time::ToUnixNanos(tool.UpdatedAt));
  bytes += '\0';
  bytes += tool.oas_spec;
  bytes += '\0';
  bytes += tool.available_operations;
  return Sha256Hex(bytes);
}

std::string OperationHash(const models::Tool& tool, std::string_view version) {
  if (tool.available_operations.empty()) return {};
  return Sha256Hex(std::string(version) + ":" + tool.available_operations);
}

// One tool's place in the cache. A build in progress is marked, and the
// requests that arrive meanwhile wait on timers of their own executors,
// which the build's end cancels.
struct ToolServers::Slot {
  std::mutex mu;
  // Replaced as a whole and not modified in place, so requests already holding the previous entry
  // are undisturbed.
  std::shared_ptr<const ServerEntry> entry;      // guarded by mu
  bool building = false;                         // guarded by mu
  // A waiter compares this with the value it saw on arrival to tell that a build has ended since.
  uint64_t finished = 0;                         // builds ended; guarded by mu
  // Cleared by a successful build, so a set value means the latest build failed.
  std::optional<Error> last_error;               // of the last build; guarded by mu
  std::vector<std::function<void()>> waiters;    // guarded by mu
};

ToolServers::ToolServers(std::shared_ptr<services::ServiceInterface> service,
                         std::optional<std::string> proxy_url)
    : service_(std::move(service)),
      proxy_url_(std::move(proxy_url)),
      builds_(std::make_shared<std::atomic<uint64_t>>(0)) {}

ToolServers::~ToolServers() = default;

uint64_t ToolServers::builds() const { return builds_->load(); }

// The map's lock covers only the lookup or insertion, so a long build of one tool does not hold up
// requests for another. Slots are not erased, so all requests for an ID meet in the same one.
std::shared_ptr<ToolServers::Slot> ToolServers::SlotFor(uint64_t tool_id) {
  std::lock_guard lock(mu_);
  std::shared_ptr<Slot>& slot = slots_[tool_id];
  if (!slot) slot = std::make_shared<Slot>();
  return slot;
}

asio::awaitable<Result<std::shared_ptr<const ServerEntry>>> ToolServers::ForTool(
    const models::Tool& tool) {
  const std::string version = ToolCacheVersion(tool);
  // Every request hashes the document once; the hash reuses that.
  const std::string hash = OperationHash(tool, version);
  std::shared_ptr<Slot> slot = SlotFor(tool.id);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  // A pass ends in one of three ways: a matching entry is returned, this request becomes the
  // builder and breaks out, or it waits for the running build and then looks again.
  for (;;) {
    // The timer is set never to expire, so only a cancel ends the wait. Each pass makes its own,
    // since the earlier one was handed to a waker.
    auto timer = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
    uint64_t finished_before = 0;
    {
      std::lock_guard lock(slot->mu);
      if (slot->entry && slot->entry->tool_version == version &&
          slot->entry->operation_hash == hash) {
        co_return slot->entry;
      }
      if (!slot->building) {
        if (slot->entry) {
          logger::Debugf("Tool %s (ID: %d) has changed, recreating MCP server", tool.name, tool.id);
        }
        // Set under the same lock as the test above, so two requests cannot both become the
        // builder.
        slot->building = true;
        break;
      }
      finished_before = slot->finished;
      // A steady_timer may not be used from two threads at once, so the builder posts the cancel
      // to the waiter's executor instead of calling it directly. The captured pointer keeps the
      // timer alive until then.
      slot->waiters.push_back([timer, executor] {
        asio::post(executor, [timer] { timer->cancel(); });
      });
    }
    // A cancelled wait completes with an error code; as_tuple returns it as a value where it would
    // otherwise be thrown.
    co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    // A wake from the builder and a cancelled request both end the wait early; the coroutine's
    // cancellation state tells them apart.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      co_return Fail("context canceled", ErrorKind::kCanceled);
    }
    std::lock_guard lock(slot->mu);
    // The build this request waited for failed: its error, rather than one
    // more build right after.
    if (slot->finished > finished_before && slot->last_error &&
        !(slot->entry && slot->entry->tool_version == version)) {
      co_return std::unexpected(*slot->last_error);
    }
  }

  // Resolved once per build and captured by the entry's message URL function, so a cached server
  // keeps its base until it is rebuilt.
  const std::string proxy_base =
      AbsoluteBase(proxy_url_ ? *proxy_url_ : config::GlobalConfig().ProxyURL);
  // The call handlers outlive this request, so they get a shared copy instead of the caller's
  // reference.
  auto record = std::make_shared<const models::Tool>(tool);
  // References only: g++ 12 destroys a lambda that owns values twice when
  // it is a temporary of a co_await expression; the job ends before this
  // frame goes on.
  Result<ServerEntry> built = co_await platform::async::RunBlocking(
      [this, &record, &proxy_base, &version, &hash] {
        return BuildEntry(service_, record, proxy_base, version, hash);
      });
  std::vector<std::function<void()>> waiters;
  Result<std::shared_ptr<const ServerEntry>> out = std::unexpected(Error(""));
  {
    // The flag, the counter and the outcome change under one lock, so a woken waiter cannot see a
    // finished build without its result.
    std::lock_guard lock(slot->mu);
    slot->building = false;
    ++slot->finished;
    if (built) {
      slot->entry = std::make_shared<const ServerEntry>(std::move(*built));
      slot->last_error.reset();
      out = slot->entry;
      builds_->fetch_add(1);
    } else {
      // The previous entry is left in place; ForTool does not hand it out unless both hashes match
      // again.
      slot->last_error = built.error();
      out = std::unexpected(built.error());
    }
    waiters.swap(slot->waiters);
  }
  // Woken after the lock is released, since each waiter's next step is to take that lock.
  for (const auto& wake : waiters) wake();
  co_return out;
}

namespace {

enum class Transport { kStreamable, kStream, kMessage };

}  // namespace

asio::awaitable<core::Next> ServeToolServer(core::State& state, core::RequestContext& rc,
                                            http::Request& r, http::ResponseWriter& w) {
  if (!rc.tool) {
    core::RespondWithError(w, 401, "Tool context not found, authentication likely failed.",
                           std::string_view(),
                           true);
    co_return core::Next::kAnswered;
  }
  const std::string_view path_slug = r.Param("toolSlug");
  // An exact, case-sensitive comparison: a path with "Weather" is refused when the stored slug is
  // "weather", even if the lookup accepted it.
  if (path_slug != rc.tool->slug) {
    logger::Debugf("MCP request for tool slug %q authorized only for %q", path_slug,
                   rc.tool->slug);
    core::RespondWithError(w, 401, "invalid credential", std::string_view(), true);
    co_return core::Next::kAnswered;
  }
  ToolServers* servers = state.tool_servers();
  if (servers == nullptr) {
    core::RespondWithError(w, 500, "failed to initialize MCP server", "no MCP servers configured");
    co_return core::Next::kAnswered;
  }
  Result<std::shared_ptr<const ServerEntry>> entry = co_await servers->ForTool(*rc.tool);
  if (!entry) {
    core::RespondWithError(w, 500, "failed to initialize MCP server", entry.error());
    co_return core::Next::kAnswered;
  }
  // Must come before the dispatch below, because the call handlers read the caller from the
  // request's context.
  SetCaller(r, rc);
  // Holds the entry for as long as the request is served; a rebuild may replace it in the slot
  // while an event stream is still open.
  const std::shared_ptr<const ServerEntry> keep = *entry;
  // The plain "/mcp" route matches neither suffix below and keeps this default.
  Transport transport = Transport::kStreamable;
  if (r.path.ends_with("/mcp/sse")) transport = Transport::kStream;
  if (r.path.ends_with("/mcp/message")) transport = Transport::kMessage;
  switch (transport) {
    case Transport::kStreamable:
      co_await keep->streamable->Serve(r, w);
      break;
    case Transport::kStream:
      co_await keep->sse->ServeStream(r, w);
      break;
    case Transport::kMessage:
      co_await keep->sse->ServeMessage(r, w);
      break;
  }
  co_return core::Next::kAnswered;
}

}  // namespace pontrel::proxy::mcp_tools
