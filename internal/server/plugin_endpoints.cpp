/*
 * Relays HTTP requests to custom endpoints that plugins have registered. NewPluginEndpointRelay
 * builds one shared Relay behind two callbacks: the body policy looks up the route from the
 * request head and bounds the body, then the handler runs Serve. Serve looks the route up again,
 * builds the protobuf request, authenticates the caller where the route asks for it, and hands
 * over to Unary or Stream. Calls that may block go through RunBlocking, so the coroutines do not
 * hold up the I/O thread. Requests share the options, which stay unchanged, and the app cache,
 * which has its own lock.
 */
#include "internal/server/plugin_endpoints.h"

#include <charconv>
#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "internal/api/envelope.h"
#include "internal/api/request_id.h"
#include "internal/services/database_gateway_service.h"
#include "internal/services/management_service.h"
#include "logger/logger.h"
#include "platform/async/run_blocking.h"
#include "platform/json/writer.h"
#include "platform/text/format.h"
#include "plugins/custom_endpoints.h"
#include "plugins/plugin_manager.h"
#include "proto/plugin.pb.h"

namespace pontrel::internal::server {
namespace {

namespace http = platform::http;
using platform::async::RunBlocking;
using Clock = std::chrono::steady_clock;

// One MiB, used when the configured limit is zero or negative.
constexpr int64_t kDefaultMaxBody = 1048576;

// The text may come from a plugin or from the request path, so it is written as an escaped JSON
// string and not pasted between quotes.
void AnswerError(http::ResponseWriter& w, int status, std::string_view text) {
  std::string body = "{\"error\":";
  platform::json::AppendString(body, text);
  body += '}';
  api::WriteJSON(w, status, body);
}

// Framing is the relay's: what a plugin says about its own framing would
// contradict how the answer is actually sent.
bool IsHopByHop(std::string_view name) {
  constexpr std::string_view kHop[] = {"Connection",          "Content-Length",
                                       "Keep-Alive",          "Proxy-Authenticate",
                                       "Proxy-Authorization", "Proxy-Connection",
                                       "Te",                  "Trailer",
                                       "Trailers",            "Transfer-Encoding",
                                       "Upgrade"};
  for (std::string_view h : kHop) {
    if (http::HeaderNameEqual(h, name)) return true;
  }
  return false;
}

// Has to run before WriteHeader, which fixes the headers. An empty value is an instruction and not
// a value: it removes a header that is already set on the answer.
void ApplyHeaders(http::ResponseWriter& w,
                  const google::protobuf::Map<std::string, std::string>& headers) {
  for (const auto& [name, value] : headers) {
    if (IsHopByHop(name)) continue;
    if (value.empty()) {
      w.header().Del(name);
    } else {
      w.header().Set(name, value);
    }
  }
}

// A JSON number as a metadata text: whole numbers as integers, others with
// the fewest digits, in exponent form outside 1e-4 .. 1e5.
std::string NumberText(double d) {
  // The bound lies just under the largest int64_t, about 9.22e18, because casting a larger double
  // would be undefined. 3.0 gives "3"; 1e20 is whole too but goes on to the exponent form.
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) {
    return std::to_string(static_cast<int64_t>(d));
  }
  char buf[64];
  // With no precision given, to_chars writes the fewest digits that read back as the same double.
  // The exponent of that text then picks the final form.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  if (ec != std::errc()) return {};
  std::string sci(buf, end);
  size_t e = sci.find('e');
  int exp = std::atoi(sci.c_str() + e + 1);
  // 0.00012 has the exponent -4 and is written out as "0.00012". 1234567.5 has the exponent 6 and
  // becomes "1.2345675e+06" below.
  if (exp >= -4 && exp <= 5) {
    auto [end2, ec2] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    return ec2 == std::errc() ? std::string(buf, end2) : sci;
  }
  std::string mantissa = sci.substr(0, e);
  std::string digits = std::to_string(std::abs(exp));
  // The exponent has at least two digits: 0.000012 gives "1.2e-05", not "1.2e-5".
  if (digits.size() < 2) digits.insert(0, "0");
  return mantissa + "e" + (exp < 0 ? "-" : "+") + digits;
}

// The plugin's metadata map holds only strings, so each JSON value needs a text form. A string
// goes in without quotes, null becomes an empty string, and arrays and objects stay JSON text.
std::string MetadataText(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::string: return std::string(v.get_string());
    case boost::json::kind::int64: return std::to_string(v.get_int64());
    case boost::json::kind::uint64: return std::to_string(v.get_uint64());
    case boost::json::kind::double_: return NumberText(v.get_double());
    case boost::json::kind::bool_: return v.get_bool() ? "true" : "false";
    case boost::json::kind::null: return {};
    default: return platform::json::Write(v);
  }
}

// Turns a stored app into the message plugins receive. The two JSON columns are optional extras:
// text that does not parse costs the app those fields, never the whole conversion. Broken metadata
// is passed over silently, broken plugin resources with a warning.
plugin::App ToPluginApp(const database::App& row) {
  plugin::App app;
  app.set_id(static_cast<uint32_t>(row.id));
  app.set_name(row.name);
  app.set_description(row.description);
  app.set_owner_email(row.owner_email);
  app.set_is_active(row.is_active);
  app.set_monthly_budget(row.monthly_budget);
  app.set_rate_limit(static_cast<int32_t>(static_cast<uint32_t>(row.rate_limit_rpm)));
  boost::system::error_code ec;
  if (!row.metadata.text.empty()) {
    boost::json::value meta = boost::json::parse(row.metadata.text, ec);
    if (!ec && meta.is_object()) {
      for (const auto& [k, v] : meta.get_object()) {
        (*app.mutable_metadata())[std::string(k)] = MetadataText(v);
      }
    }
  }
  if (!row.plugin_resources_json.text.empty()) {
    boost::json::value res = boost::json::parse(row.plugin_resources_json.text, ec);
    if (ec || !res.is_array()) {
      logger::Warn()
          .Uint("app_id", row.id)
          .Str("error", ec ? ec.message() : "not an array")
          .Msg("Failed to unmarshal plugin resources JSON from synced app data");
      return app;
    }
    for (const boost::json::value& a : res.get_array()) {
      // The element is checked before an association is added, so a stray number or string leaves
      // no blank entry. Inside an object, a member that is missing or of the wrong type leaves its
      // field at the protobuf default.
      if (!a.is_object()) continue;
      const boost::json::object& o = a.get_object();
      plugin::AppPluginResourceAssociation* out = app.add_plugin_resources();
      if (auto* id = o.if_contains("plugin_id"); id && id->is_number()) {
        // Read as double because that conversion accepts each kind of JSON number; asking for an
        // integer directly would throw on 7.5, which here is cut to 7.
        out->set_plugin_id(static_cast<uint32_t>(id->to_number<double>()));
      }
      if (auto* s = o.if_contains("resource_type_slug"); s && s->is_string()) {
        out->set_resource_type_slug(std::string(s->get_string()));
      }
      if (auto* ids = o.if_contains("instance_ids"); ids && ids->is_array()) {
        for (const auto& i : ids->get_array()) {
          if (i.is_string()) out->add_instance_ids(std::string(i.get_string()));
        }
      }
      if (auto* list = o.if_contains("instances"); list && list->is_array()) {
        for (const auto& i : list->get_array()) {
          if (!i.is_object()) continue;
          const boost::json::object& io = i.get_object();
          plugin::AppPluginResourceInstance* inst = out->add_instances();
          if (auto* v = io.if_contains("id"); v && v->is_string()) inst->set_id(std::string(v->get_string()));
          if (auto* v = io.if_contains("name"); v && v->is_string()) inst->set_name(std::string(v->get_string()));
          if (auto* v = io.if_contains("privacy_score"); v && v->is_number()) {
            inst->set_privacy_score(static_cast<int32_t>(v->to_number<double>()));
          }
          // Instance metadata is taken only when it is already a string; an object here is left
          // out, unlike the app's own metadata, which is turned into text.
          if (auto* v = io.if_contains("metadata"); v && v->is_string()) {
            inst->set_metadata(std::string(v->get_string()));
          }
        }
      }
    }
  }
  return app;
}

// Apps handed to plugin endpoints, each for a short time after it was read.
class AppCache {
 public:
  explicit AppCache(std::chrono::milliseconds ttl) : ttl_(ttl) {}
  // An expired entry counts as missing but stays in the map, since the shared lock allows no
  // erasing; the next Set for that id replaces it.
  std::shared_ptr<const plugin::App> Get(uint64_t id) const {
    std::shared_lock lock(mu_);
    auto it = apps_.find(id);
    if (it == apps_.end() || Clock::now() > it->second.expires) return nullptr;
    // The caller shares ownership, so its app stays valid even when another request replaces the
    // entry meanwhile.
    return it->second.app;
  }
  // Replaces any earlier entry and starts its lifetime anew from now, not from the time the app
  // was read.
  void Set(uint64_t id, std::shared_ptr<const plugin::App> app) {
    std::unique_lock lock(mu_);
    apps_[id] = Entry{std::move(app), Clock::now() + ttl_};
  }

 private:
  struct Entry {
    std::shared_ptr<const plugin::App> app;
    Clock::time_point expires;
  };
  const std::chrono::milliseconds ttl_;
  mutable std::shared_mutex mu_;
  std::unordered_map<uint64_t, Entry> apps_;  // guarded by mu_
};

// One object serves all requests at the same time. After construction only apps changes, and that
// locks itself.
struct Relay {
  PluginEndpointOptions options;
  AppCache apps;

  // options must stay declared before apps: members are built in that order, and apps reads its
  // lifetime from the options already moved in.
  explicit Relay(PluginEndpointOptions o) : options(std::move(o)), apps(options.app_cache_ttl) {}

  int64_t MaxBody() const {
    return options.max_body_bytes > 0 ? options.max_body_bytes : kDefaultMaxBody;
  }
  std::chrono::milliseconds StreamTimeout() const {
    // Zero or a negative duration means "not configured" and gives 300 seconds. Unary passes its
    // own timeout on as it stands.
    return options.stream_timeout.count() > 0 ? options.stream_timeout
                                              : std::chrono::milliseconds(std::chrono::seconds(300));
  }
  // The route a request reaches, or null after answering its refusal.
  std::shared_ptr<const plugins::EndpointRoute> Route(const http::Request& r,
                                                      http::ResponseWriter* w,
                                                      plugins::PluginEndpointPath* out) const {
    // Called twice for a request: with a null w by the body policy, which only wants a yes or no,
    // and with a writer by Serve, where a refusal is also answered.
    std::optional<plugins::PluginEndpointPath> p = plugins::ParsePluginEndpointPath(r.path);
    if (!p || p->slug.empty()) {
      if (w) AnswerError(*w, 404, "invalid plugin endpoint path");
      return nullptr;
    }
    // A plain substring test, so a harmless name such as "a..b" is refused as well. It comes
    // before the lookup, so no plugin sees such a path.
    if (p->sub_path.find("..") != std::string::npos) {
      if (w) AnswerError(*w, 400, "path traversal not allowed");
      return nullptr;
    }
    // Without a plugin manager no route can exist, and the caller gets the same 404 as for an
    // unknown endpoint.
    auto route = options.plugins ? options.plugins->GetEndpointRoute(r.method, p->slug, p->sub_path)
                                 : nullptr;
    if (!route && w) {
      AnswerError(*w, 404, platform::text::Sprintf("no endpoint registered for %s /plugins/%s%s",
                                                   r.method, p->slug, p->sub_path));
    }
    // Moved out last, because the 404 text above still reads the slug and sub-path.
    if (out) *out = std::move(*p);
    return route;
  }

  boost::asio::awaitable<void> Serve(http::Request& r, http::ResponseWriter& w);
  boost::asio::awaitable<bool> Authenticate(http::Request& r, http::ResponseWriter& w,
                                            plugin::EndpointRequest& req);
  boost::asio::awaitable<void> Unary(http::ResponseWriter& w, uint64_t plugin_id,
                                     const std::shared_ptr<const plugin::EndpointRequest>& req);
  boost::asio::awaitable<void> Stream(http::ResponseWriter& w, uint64_t plugin_id,
                                      const std::shared_ptr<const plugin::EndpointRequest>& req);
};

std::string ClientIP(std::string_view remote_addr) {
  if (remote_addr.starts_with('[')) {
    size_t close = remote_addr.find(']');
    return std::string(remote_addr.substr(1, close == std::string_view::npos ? close : close - 1));
  }
  size_t colon = remote_addr.rfind(':');
  if (colon != std::string_view::npos && remote_addr.find(':') == colon) {
    return std::string(remote_addr.substr(0, colon));
  }
  return std::string(remote_addr);
}

// The raw query without its "token" parameters.
std::string WithoutTokenParam(std::string_view query) {
  std::string out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    std::string_view name = part.substr(0, part.find('='));
    // The name is compared after unescaping, so a "token" spelled with percent escapes is removed
    // too.
    if (http::UnescapeQueryLenient(name) != "token" && !part.empty()) {
      if (!out.empty()) out += '&';
      out.append(part);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

// Each path through here writes one answer: Route and Authenticate answer their own refusals, and
// otherwise Unary or Stream does.
boost::asio::awaitable<void> Relay::Serve(http::Request& r, http::ResponseWriter& w) {
  plugins::PluginEndpointPath path;
  // Looked up anew, since the body policy keeps nothing and the route may have gone while the body
  // was being read.
  std::shared_ptr<const plugins::EndpointRoute> route = Route(r, &w, &path);
  if (!route) co_return;

  auto req = std::make_shared<plugin::EndpointRequest>();
  req->set_method(r.method);
  req->set_path(r.path);
  req->set_relative_path(path.sub_path);
  for (std::string& s : plugins::SplitPathSegments(path.sub_path)) req->add_path_segments(std::move(s));
  for (const http::HeaderField& f : r.headers) {
    // The first value of a header sent several times.
    auto* headers = req->mutable_headers();
    if (headers->find(f.name) == headers->end()) (*headers)[f.name] = f.value;
  }
  req->set_body(r.body);
  req->set_query_string(r.raw_query);
  req->set_remote_addr(ClientIP(r.remote_addr));
  req->set_host(r.host);
  req->set_protocol("http");
  req->mutable_context()->set_request_id(std::string(api::RequestIDOf(r)));

  if (route->RequireAuth && !co_await Authenticate(r, w, *req)) co_return;

  logger::Debug()
      .Str("plugin_name", route->PluginName)
      .Uint("plugin_id", route->PluginID)
      .Str("method", r.method)
      .Str("sub_path", path.sub_path)
      .Bool("stream", route->StreamResponse)
      .Bool("require_auth", route->RequireAuth)
      .Str("request_id", req->context().request_id())
      .Msg("Dispatching custom plugin endpoint request");
  // Passed on by reference: the relays are awaited here, and the jobs they
  // hand to the blocking pool take their own copies of the pointer.
  const std::shared_ptr<const plugin::EndpointRequest> request = std::move(req);
  if (route->StreamResponse) {
    co_await Stream(w, route->PluginID, request);
  } else {
    co_await Unary(w, route->PluginID, request);
  }
}

// Gives false only after it has written a 401. On true, req is marked as authenticated, is rid of
// the caller's token and, where one could be found, carries the caller's app.
boost::asio::awaitable<bool> Relay::Authenticate(http::Request& r, http::ResponseWriter& w,
                                                 plugin::EndpointRequest& req) {
  std::string token = ExtractBearerToken(r);
  if (token.empty()) {
    AnswerError(w, 401, "authentication required");
    co_return false;
  }
  auto gateway = options.gateway;
  if (!gateway) {
    AnswerError(w, 401, "authentication required");
    co_return false;
  }
  // The job runs on another thread, so it owns copies of the gateway pointer and the token.
  auto validate = [gateway, token] { return gateway->ValidateAPIToken(token); };
  Result<services::TokenValidationResult> valid =
      co_await RunBlocking(validate);
  if (!valid) {
    AnswerError(w, 401, valid.error().message());
    co_return false;
  }
  req.set_authenticated(true);
  // The caller's token opens the gateway, not the plugin: it stays here.
  req.mutable_headers()->erase("Authorization");
  // The token may have come in the query, so it is taken out there as well as from the headers.
  req.set_query_string(WithoutTokenParam(req.query_string()));

  const uint64_t app_id = valid->AppID;
  // An id of 0 means the token names no app; the caller is authenticated all the same.
  if (app_id == 0) co_return true;
  std::shared_ptr<const plugin::App> app = apps.Get(app_id);
  // Requests that miss at the same moment may each fetch the app; the last Set wins.
  if (!app && options.management) {
    auto management = options.management;
    auto fetch_app = [management, app_id] { return management->GetApp(app_id); };
    Result<database::App> row =
        co_await RunBlocking(fetch_app);
    // The token has already been accepted, so a failed lookup is only logged and the plugin gets
    // the request without an app. Nothing is cached, so the next request tries again.
    if (!row) {
      logger::Warn()
          .Uint("app_id", app_id)
          .Err(row.error())
          .Msg("Failed to fetch app for plugin endpoint auth context");
    } else {
      app = std::make_shared<const plugin::App>(ToPluginApp(*row));
      apps.Set(app_id, app);
    }
  }
  // Copied, because the cached message is const and shared with other requests.
  if (app) *req.mutable_app() = *app;
  co_return true;
}

// Makes one call and writes one complete answer. A call that fails is a 502, as the gateway got no
// answer from the plugin; an error the plugin reports itself keeps the plugin's own status.
boost::asio::awaitable<void> Relay::Unary(http::ResponseWriter& w, uint64_t plugin_id,
                                          const std::shared_ptr<const plugin::EndpointRequest>& req) {
  auto manager = options.plugins;
  const auto timeout = options.unary_timeout;
  auto call = [manager, plugin_id, req, timeout] { return manager->HandleEndpointRequest(plugin_id, *req, timeout); };
  Result<plugin::EndpointResponse> answer = co_await RunBlocking(call);
  if (!answer) {
    logger::Error().Uint("plugin_id", plugin_id).Err(answer.error()).Msg(
        "Plugin endpoint request failed");
    AnswerError(w, 502, "plugin endpoint error: " + answer.error().message());
    co_return;
  }
  if (!answer->error_message().empty()) {
    // Protobuf gives 0 for a status the plugin never set, so 0 stands for 500 here and for 200 on
    // success below.
    AnswerError(w, answer->status_code() != 0 ? answer->status_code() : 500,
                answer->error_message());
    co_return;
  }
  ApplyHeaders(w, answer->headers());
  w.WriteHeader(answer->status_code() != 0 ? answer->status_code() : 200);
  w.Write(answer->body());
}

// Relays chunks one by one as the plugin sends them. started records whether the status line is
// settled: before that a failure can still become a proper error answer, afterwards the only
// honest signal is to abort the connection.
boost::asio::awaitable<void> Relay::Stream(http::ResponseWriter& w, uint64_t plugin_id,
                                           const std::shared_ptr<const plugin::EndpointRequest>& req) {
  auto manager = options.plugins;
  const auto timeout = StreamTimeout();
  auto open = [manager, plugin_id, req, timeout] { return manager->HandleEndpointRequestStream(plugin_id, *req, timeout); };
  Result<std::unique_ptr<plugins::EndpointChunkStream>> opened = co_await RunBlocking(open);
  if (!opened) {
    logger::Error().Uint("plugin_id", plugin_id).Err(opened.error()).Msg(
        "Plugin streaming endpoint request failed");
    AnswerError(w, 502, "plugin streaming endpoint error: " + opened.error().message());
    co_return;
  }
  // Made shared so that each job handed to the blocking pool can hold the stream itself.
  std::shared_ptr<plugins::EndpointChunkStream> stream = std::move(*opened);
  bool started = false;
  for (;;) {
    // Each read is awaited before the next one is made, so no two Recv calls overlap and the
    // chunks keep their order.
    auto recv = [stream] { return stream->Recv(); };
    Result<std::optional<plugin::EndpointResponseChunk>> next =
        co_await RunBlocking(recv);
    if (!next) {
      if (!started) {
        AnswerError(w, 502, "stream error: " + next.error().message());
      } else {
        logger::Error().Uint("plugin_id", plugin_id).Err(next.error()).Msg(
            "Error during plugin streaming endpoint");
        w.Abort();  // the client must be able to tell a cut stream
      }
      break;
    }
    // An empty result is the regular end of the stream, treated like a DONE chunk.
    if (!next->has_value()) break;
    const plugin::EndpointResponseChunk& chunk = **next;
    if (chunk.type() == plugin::EndpointResponseChunk::HEADERS) {
      // Only the first HEADERS chunk counts; once the answer has started, a later one changes
      // neither status nor headers and merely flushes.
      if (!started) {
        ApplyHeaders(w, chunk.headers());
        w.WriteHeader(chunk.status_code() != 0 ? chunk.status_code() : 200);
      }
      started = true;
      // Flushed at once, so the client sees the headers even if the first data is long in coming.
      // A failed flush ends the loop and with it the plugin's call.
      if (Status s = co_await w.Flush(); !s) {
        logger::Debug().Err(s.error()).Msg("Client disconnected during plugin stream");
        break;
      }
    } else if (chunk.type() == plugin::EndpointResponseChunk::BODY) {
      // A plugin may start with data straight away; the answer then begins with 200 and no plugin
      // headers.
      if (!started) w.WriteHeader(200);
      started = true;
      if (!chunk.data().empty()) {
        w.Write(chunk.data());
        if (Status s = co_await w.Flush(); !s) {
          logger::Debug().Err(s.error()).Msg("Client disconnected during plugin stream");
          break;
        }
      }
    } else if (chunk.type() == plugin::EndpointResponseChunk::DONE) {
      break;
    } else if (chunk.type() == plugin::EndpointResponseChunk::ERROR) {
      // The same choice as for a failed Recv, but with 500 instead of 502, because here the plugin
      // itself reported the error.
      if (!started) {
        AnswerError(w, 500, chunk.error_message());
      } else {
        logger::Error().Str("error", chunk.error_message()).Msg(
            "Error chunk received during plugin stream");
        w.Abort();
      }
      break;
    }
  }
  // The plugin's call ends with the stream (cancelled when still open); its
  // blocking Finish runs off the I/O thread.
  auto finish = [s = std::move(stream)]() mutable { s.reset(); };
  // The loop is left by break and never by co_return, so each of its endings passes through here.
  co_await RunBlocking(finish);
}

}  // namespace

// The header wins over the query, which is read only when the header is missing or empty. "Bearer
// abc" gives "abc", a header without that prefix is taken whole as the token, and "Bearer " with
// nothing after it gives an empty string, which Authenticate answers with 401.
std::string ExtractBearerToken(const http::Request& request) {
  std::string_view header = request.headers.Get("Authorization");
  if (header.empty()) return http::QueryValue(request.raw_query, "token");
  if (header.size() > 6 && header.starts_with("Bearer ")) return std::string(header.substr(7));
  return std::string(header);
}

PluginEndpointRelay NewPluginEndpointRelay(PluginEndpointOptions options) {
  // Both callbacks hold this pointer, so the relay and its cache live as long as either of them.
  auto relay = std::make_shared<Relay>(std::move(options));
  PluginEndpointRelay out;
  // Serve's coroutine holds only a plain pointer to the relay and references to r and w, so this
  // callback and both arguments must outlive the awaited call.
  out.handler = [relay](http::Request& r, http::ResponseWriter& w) -> boost::asio::awaitable<void> {
    return relay->Serve(r, w);
  };
  // Passes no writer, so a refusal is not answered here; the handler meets the same refusal in
  // Serve and answers it there.
  out.body_policy = [relay](const http::Request& head) {
    // A request refused by its path is answered without its body; one for
    // a route is bounded before the body is read, so an oversized body
    // answers 413 before any token is looked at.
    if (!relay->Route(head, nullptr, nullptr)) return http::BodyPolicy{.read = false};
    return http::BodyPolicy{
        .max_bytes = static_cast<uint64_t>(relay->MaxBody()),
        .too_large = [](http::Request&, http::ResponseWriter& w) -> boost::asio::awaitable<void> {
          AnswerError(w, 413, "request body too large (max 1MB)");
          co_return;
        }};
  };
  return out;
}

}  // namespace pontrel::internal::server
