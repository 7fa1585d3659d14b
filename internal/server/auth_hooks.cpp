/*
 * Runs the plugins linked to an LLM at three points of a request's authentication and turns their
 * results into an answer, an app identity or changes to the request. Each hook takes the slug from
 * the path, copies the request, and has Hooks::Run look up the LLM and run the chain on the
 * blocking pool. The hook then resumes and applies the result itself, so the live request and the
 * response writer are not touched on the pool. The returned callbacks share one Hooks object.
 */
#include "internal/server/auth_hooks.h"

#include <charconv>
#include <set>

#include <boost/json.hpp>

#include "internal/database/rows.h"
#include "internal/services/database_gateway_service.h"
#include "logger/logger.h"
#include "models/governed_metadata.h"
#include "platform/async/run_blocking.h"
#include "platform/json/writer.h"
#include "plugins/interfaces/hook_records.h"
#include "plugins/plugin_manager.h"

namespace pontrel::internal::server {
namespace {

namespace http = platform::http;
namespace hooks = plugins::interfaces;
using platform::async::RunBlocking;

// The keys the proxy itself keeps in the request's context; a plugin's
// context update never replaces them.
const std::set<std::string, std::less<>> kReservedKeys = {
    "app",       "user",       "oauthClient", "scope",    "tool",
    "toolSlug",  "model_name", "is_streaming_request", "request_id"};

// The slug of "/llm/<kind>/<slug>...", else empty.
std::string_view SlugOf(std::string_view path) {
  if (!path.starts_with("/llm/")) return {};
  path.remove_prefix(5);
  size_t slash = path.find('/');
  if (slash == std::string_view::npos) return {};
  // For "/llm/chat/my-slug/v1" the text left here is "my-slug/v1", and the slug is "my-slug".
  // Without a further slash the rest of the path is the slug. "/llm/chat" has no slug and has
  // already returned empty.
  path.remove_prefix(slash + 1);
  return path.substr(0, path.find('/'));
}

// The message goes through the JSON writer, which adds the quotes and escapes it. The content type
// must be set before WriteHeader.
void WriteErrorJSON(http::ResponseWriter& w, int status, std::string_view message) {
  std::string body = "{\"error\":";
  platform::json::AppendString(body, message);
  body += "}\n";
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(body);
}

// Copies the request, so that plugins work on their own version and the live one changes only when
// a hook applies a result.
std::shared_ptr<hooks::PluginRequest> RequestOf(const http::Request& r) {
  auto out = std::make_shared<hooks::PluginRequest>();
  out->Method = r.method;
  out->Path = r.path;
  // try_emplace keeps the first value when a header name occurs more than once; later ones do not
  // reach the plugins.
  for (const http::HeaderField& f : r.headers) out->Headers.try_emplace(f.name, f.value);
  out->Body = r.body;
  out->RemoteAddr = r.remote_addr;
  return out;
}

// What one hook's trip to the blocking pool found.
struct ChainRun {
  bool skip = true;  // nothing to do: not an LLM, or no plugins of the kind
  // Starts as a failure, so callers must test skip before they look at the result.
  Result<hooks::HookValue> result = Fail("not run");
  uint64_t llm_id = 0;
};

// Lives as long as the AuthHooks that hold it, which the proxy keeps for
// every request that calls them.
class Hooks {
 public:
  explicit Hooks(AuthHookServices s) : s_(std::move(s)) {}

  // Looks the LLM and its plugins of `kind` up and runs the chain over the
  // input `make` builds from the context. Blocks.
  template <class Make>
  ChainRun Run(std::string slug, std::string_view kind, bool with_vendor, uint64_t app_id,
               const std::string& request_id, std::shared_ptr<hooks::PluginContext>& context,
               Make make) {
    ChainRun out;
    Result<database::LLM> llm = s_.gateway->GetLLMBySlug(slug);
    if (!llm) return out;
    out.llm_id = llm->id;
    Result<std::vector<std::shared_ptr<plugins::LoadedPlugin>>> listed =
        s_.plugins->GetPluginsForLLM(llm->id, kind);
    if (!listed) {
      // A plugin that is linked but cannot start must not let the request
      // pass as if it had no plugins (it may be a policy).
      if (listed.error().message().starts_with("failed to load plugin")) {
        // With skip off, the hooks treat this as a failed chain and refuse the request.
        out.skip = false;
        out.result = Fail(listed.error());
      }
      return out;
    }
    // Tested before the request ID, so a request to an LLM without plugins passes even when it has
    // no ID.
    if (listed->empty()) return out;
    out.skip = false;
    if (request_id.empty()) {
      // The three hooks compare against this exact text to tell a setup error from a plugin
      // failure, so change it in all places together.
      out.result = Fail("request ID missing");
      return out;
    }
    // Assigned through the caller's reference, which lets PostAuth read the metadata after the
    // chain has run. It stays null on every earlier return.
    context = std::make_shared<hooks::PluginContext>();
    context->RequestID = request_id;
    context->LLMID = llm->id;
    context->LLMSlug = slug;
    if (with_vendor) context->Vendor = llm->vendor;
    context->AppID = app_id;
    // Metadata is gathered in a JSON object first, because the governed metadata helper fills one,
    // and is then copied into the context key by key.
    boost::json::object metadata;
    if (!s_.edge_id.empty()) metadata["edge_id"] = s_.edge_id;
    if (!s_.edge_namespace.empty()) metadata["edge_namespace"] = s_.edge_namespace;
    models::AddGovernedMetadataToContext(&metadata, &*llm);
    for (auto& [k, v] : metadata) context->Metadata[std::string(k)] = v;
    // The input is built only here, once it is certain that the chain will run.
    out.result = s_.plugins->ExecutePluginChain(llm->id, kind, make(), context);
    return out;
  }

  // True means that the response has been written and the request must stop; false lets it go on.
  boost::asio::awaitable<bool> PreAuth(http::ResponseWriter& w, http::Request& r) {
    std::string slug(SlugOf(r.path));
    if (slug.empty()) co_return false;
    std::string request_id(TextOf(r, "request_id"));
    std::shared_ptr<hooks::PluginRequest> request = RequestOf(r);
    std::shared_ptr<hooks::PluginContext> context;
    // The lambda captures locals by reference. They live in the coroutine's frame, which stays in
    // place while co_await waits for the pool.
    ChainRun run = co_await RunBlocking([&] {
      // The app ID is 0 because no app is known before authentication.
      return Run(slug, hooks::kHookPreAuth, true, 0, request_id, context,
                 [&] { return hooks::HookValue(request); });
    });
    if (run.skip) co_return false;
    if (!run.result) {
      if (run.result.error().message() == "request ID missing") {
        logger::Error().Msg("Request ID not found in context - RequestIDMiddleware not configured");
        WriteErrorJSON(w, 500, "Internal server error");
        co_return true;
      }
      logger::Error().Err(run.result.error()).Msg("Pre-auth plugin chain failed");
      WriteErrorJSON(w, 500, "Plugin execution failed");
      co_return true;
    }
    co_return Apply(*run.result, w, r);
  }

  // There are three outcomes: a default answer when no auth plugin applies, an answer with an app
  // ID when one accepts, and an error when the request is refused or the chain fails.
  boost::asio::awaitable<Result<proxy::core::CustomAuthResult>> CustomAuth(std::string credential,
                                                                         http::Request& r) {
    using Answer = proxy::core::CustomAuthResult;
    std::string slug(SlugOf(r.path));
    if (slug.empty()) co_return Answer{};
    std::string request_id(TextOf(r, "request_id"));
    std::shared_ptr<hooks::PluginRequest> request = RequestOf(r);
    std::shared_ptr<hooks::PluginContext> context;
    ChainRun run = co_await RunBlocking([&] {
      // The vendor is left out of the context for this hook, unlike the other two.
      return Run(slug, hooks::kHookAuth, false, 0, request_id, context, [&] {
        auto auth = std::make_shared<hooks::AuthRequest>();
        auth->Credential = credential;
        auth->AuthType = "bearer";
        auth->Request = request;
        return hooks::HookValue(auth);
      });
    });
    if (run.skip) co_return Answer{};
    if (!run.result) {
      if (run.result.error().message() == "request ID missing") {
        logger::Error().Msg("Request ID not found in context - RequestIDMiddleware not configured");
        co_return Fail(run.result.error());
      }
      logger::Error().Err(run.result.error()).Msg("Auth plugin chain failed");
      // The refusal carries its cause to the client: a plugin that cannot
      // start is named by the same text as on the other hooks, not by the
      // server's paths.
      if (run.result.error().message().starts_with("failed to load plugin")) {
        co_return Fail("Plugin execution failed");
      }
      co_return Fail(run.result.error());
    }
    auto* answer = std::get_if<std::shared_ptr<hooks::AuthResponse>>(&*run.result);
    // Only an AuthResponse can authenticate. A result of another type is refused here, whereas
    // PreAuth lets such a result pass.
    if (answer == nullptr || *answer == nullptr) co_return Fail("invalid plugin response format");
    const hooks::AuthResponse& a = **answer;
    std::string reason = a.ErrorMessage;
    if (a.Authenticated) {
      uint32_t app_id = 0;
      const char* begin = a.AppID.data();
      const char* end = begin + a.AppID.size();
      auto [ptr, ec] = std::from_chars(begin, end, app_id);
      // The whole text must be a number from 1 to 4294967295. "42" is accepted; "42x" stops before
      // the end, "-1" does not parse as unsigned, "4294967296" is out of range, and "0" is
      // excluded by the last test.
      if (!a.AppID.empty() && ec == std::errc() && ptr == end && app_id != 0) {
        logger::Debug().Uint("app_id", app_id).Msg("Auth plugin authenticated request");
        co_return Answer{.app_id = app_id, .authenticated = true};
      }
      // Replaces the plugin's own message, since the plugin did accept the request and only the
      // app is unusable.
      reason = "no app_id on a plugin-authenticated request";
    }
    // A plugin may refuse without giving a reason, and the error should still say something.
    if (reason.empty()) reason = "authentication rejected by auth plugin";
    logger::Debug().Str("error", reason).Msg("Auth plugin rejected authentication");
    co_return Fail(reason);
  }

  // Returns true when the response has been written, as PreAuth does. The app ID found by
  // authentication is passed on to the plugins.
  boost::asio::awaitable<bool> PostAuth(http::ResponseWriter& w, http::Request& r,
                                        uint64_t app_id) {
    std::string slug(SlugOf(r.path));
    if (slug.empty()) co_return false;
    std::string request_id(TextOf(r, "request_id"));
    std::shared_ptr<hooks::PluginRequest> request = RequestOf(r);
    std::shared_ptr<hooks::PluginContext> context;
    ChainRun run = co_await RunBlocking([&] {
      return Run(slug, hooks::kHookPostAuth, true, app_id, request_id, context, [&] {
        auto enriched = std::make_shared<hooks::EnrichedRequest>();
        enriched->Request = request;
        enriched->UserID = "plugin-user";
        enriched->AppID = std::to_string(app_id);
        enriched->Authenticated = true;
        return hooks::HookValue(enriched);
      });
    });
    if (run.skip) co_return false;
    if (!run.result) {
      if (run.result.error().message() == "request ID missing") {
        logger::Error().Msg("Request ID not found in context - requestIDMiddleware not configured");
        WriteErrorJSON(w, 500, "Internal server error");
        co_return true;
      }
      logger::Error().Err(run.result.error()).Msg("Post-auth plugin chain failed");
      WriteErrorJSON(w, 500, "Plugin execution failed");
      co_return true;
    }
    // The chain may end in an EnrichedRequest or in a PluginResponse. An EnrichedRequest without
    // an inner request falls through to Apply, which ignores it.
    if (auto* enriched = std::get_if<std::shared_ptr<hooks::EnrichedRequest>>(&*run.result);
        enriched != nullptr && *enriched != nullptr && (*enriched)->Request) {
      const hooks::PluginRequest& changed = *(*enriched)->Request;
      // Headers are set, not replaced as a whole: one that a plugin removed from its copy stays on
      // the live request.
      for (const auto& [k, v] : changed.Headers) r.headers.Set(k, v);
      // An empty body means no change, so a plugin cannot clear the body this way. Content-Length
      // must follow the new body: if 12 bytes become 20, the header becomes "20".
      if (!changed.Body.empty()) {
        r.body = changed.Body;
        r.headers.Set("Content-Length", std::to_string(r.body.size()));
        logger::Debug()
            .Int("modified_body_len", static_cast<int64_t>(r.body.size()))
            .Msg("✅ Applied post-auth plugin chain modifications to request");
      }
    } else if (Apply(*run.result, w, r)) {
      co_return true;
    }
    if (context) {
      // Reached only when no plugin has blocked. The context also holds what Run put there, so a
      // non-empty edge_id or edge_namespace is copied to the request as well. Values that are not
      // strings are skipped.
      for (const auto& [k, v] : context->Metadata) {
        if (!v.is_string() || kReservedKeys.contains(k)) continue;
        std::string value(v.get_string());
        logger::Debug().Str("key", k).Str("value", value).Msg(
            "Applied plugin metadata to request context");
        // The value is moved, so the log line above has to come first.
        r.context.Set(k, std::move(value));
      }
    }
    co_return false;
  }

 private:
  // A missing value gives an empty view, which Run reports as a missing request ID. The view
  // points into the request's context, so the hooks copy it into a string before they suspend.
  static std::string_view TextOf(const http::Request& r, std::string_view key) {
    const std::string* s = r.context.Get<std::string>(key);
    return s == nullptr ? std::string_view{} : std::string_view(*s);
  }

  // A PluginResponse result: a block is answered (true), a modification is
  // applied to the request.
  static bool Apply(const hooks::HookValue& result, http::ResponseWriter& w, http::Request& r) {
    auto* response = std::get_if<std::shared_ptr<hooks::PluginResponse>>(&result);
    if (response == nullptr || *response == nullptr) return false;
    const hooks::PluginResponse& p = **response;
    // Block is tested first and returns, so a response with both flags set changes nothing on the
    // request. Its headers then go to the client, whereas under Modified they go to the request.
    if (p.Block) {
      for (const auto& [k, v] : p.Headers) w.header().Set(k, v);
      // A status of 0 counts as not set and becomes 403. The headers have to be set before this
      // call.
      w.WriteHeader(p.StatusCode == 0 ? 403 : static_cast<int>(p.StatusCode));
      if (!p.Body.empty()) w.Write(p.Body);
      return true;
    }
    if (p.Modified) {
      for (const auto& [k, v] : p.Headers) r.headers.Set(k, v);
      // As in PostAuth, an empty body leaves the request's own body in place.
      if (!p.Body.empty()) {
        r.body = p.Body;
        r.headers.Set("Content-Length", std::to_string(r.body.size()));
      }
    }
    return false;
  }

  const AuthHookServices s_;
};

}  // namespace

proxy::core::AuthHooks CreateAuthHooks(AuthHookServices services) {
  // The services are copied, not moved, because the plugin manager is read from them on the next
  // line.
  auto h = std::make_shared<Hooks>(services);
  std::shared_ptr<plugins::PluginManager> manager = services.plugins;
  proxy::core::AuthHooks out;
  // Each callback holds its own reference to the Hooks object, which therefore lasts until the
  // last of them is gone.
  out.PreAuth = [h](http::ResponseWriter& w, http::Request& r) { return h->PreAuth(w, r); };
  out.CustomAuth = [h](std::string credential, http::Request& r) {
    return h->CustomAuth(std::move(credential), r);
  };
  out.PostAuth = [h](http::ResponseWriter& w, http::Request& r, uint64_t app_id) {
    return h->PostAuth(w, r, app_id);
  };
  // Needs only the plugin manager and its cached kinds. The runtime and the proxy define their own
  // bits, so each is translated by name instead of passing the mask through.
  out.PluginKinds = [manager](uint64_t llm_id) -> uint32_t {
    const uint32_t kinds = manager->CachedHookKinds(llm_id);
    uint32_t out = 0;
    if (kinds & hooks::kPreAuthBit) out |= proxy::core::kPreAuthHookBit;
    if (kinds & hooks::kAuthBit) out |= proxy::core::kCustomAuthHookBit;
    if (kinds & hooks::kPostAuthBit) out |= proxy::core::kPostAuthHookBit;
    return out;
  };
  return out;
}

}  // namespace pontrel::internal::server
