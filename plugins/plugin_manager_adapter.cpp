/*
 * Translates between generic JSON values and the typed hook records of the plugin manager, so that
 * a caller can run hook chains without knowing the record types. A chain call builds a context and
 * an input record from JSON objects, hands both to the shared manager, and turns the record that
 * comes back into a flat JSON object. Key readers leave a field at its default when the member is
 * absent or of another kind, so a bad key seldom fails a call; a post_auth input without its
 * nested request does. Response hooks skip the chain and only map their input back.
 */
#include "plugins/plugin_manager_adapter.h"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>

#include "logger/logger.h"
#include "plugins/custom_endpoints.h"
#include "plugins/plugin_manager.h"
#include "proto/plugin.grpc.pb.h"

namespace pontrel::plugins {
namespace {

namespace json = boost::json;
using namespace interfaces;

bool IsGatewayHook(std::string_view hook_type) {
  return hook_type == kHookPreAuth || hook_type == kHookAuth || hook_type == kHookPostAuth ||
         hook_type == kHookOnResponse;
}

// The pointer refers into the map and is good only while the map lives unchanged. An absent key
// gives nullptr, while a member holding JSON null gives a pointer to that null value; KindName
// relies on the difference.
const json::value* Member(const json::object& map, std::string_view key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->value();
}

// Each reader stores the member only when it has exactly the kind named.
void TakeText(const json::object& map, std::string_view key, std::string& out) {
  // Copies by length, so text with embedded zero bytes arrives whole. On a mismatch the output is
  // not touched, which is how record defaults survive; the readers below keep the same rule.
  const json::value* v = Member(map, key);
  if (v != nullptr && v->is_string()) out.assign(v->get_string().data(), v->get_string().size());
}
void TakeUnsigned(const json::object& map, std::string_view key, uint64_t& out) {
  const json::value* v = Member(map, key);
  if (v != nullptr && v->is_uint64()) out = v->get_uint64();
}
void TakeSigned(const json::object& map, std::string_view key, int64_t& out) {
  const json::value* v = Member(map, key);
  if (v != nullptr && v->is_int64()) out = v->get_int64();
}
void TakeBool(const json::object& map, std::string_view key, bool& out) {
  const json::value* v = Member(map, key);
  if (v != nullptr && v->is_bool()) out = v->get_bool();
}
const json::object* TakeObject(const json::object& map, std::string_view key) {
  const json::value* v = Member(map, key);
  return v != nullptr && v->is_object() ? &v->get_object() : nullptr;
}
// A map of text to text: one member of another kind disqualifies the whole
// map, as a map of text to any is not a map of text to text.
void TakeTextMap(const json::object& map, std::string_view key, std::map<std::string, std::string>& out) {
  const json::object* o = TakeObject(map, key);
  if (o == nullptr) return;
  // Collected aside and moved over only after the last member passed. With {"a": "1", "b": 2} the
  // loop returns at "b", and the "a" already gathered is dropped, so the caller's map never ends
  // up half filled.
  std::map<std::string, std::string> got;
  for (const auto& member : *o) {
    if (!member.value().is_string()) return;
    got.emplace(std::string(member.key()), std::string(member.value().get_string()));
  }
  out = std::move(got);
}
// True when a body of bytes was found.
bool TakeBody(const json::object& map, std::string& out) {
  const json::value* v = Member(map, "body");
  if (v == nullptr || !v->is_string()) return false;
  out.assign(v->get_string().data(), v->get_string().size());
  return true;
}

// Lets a log line tell what was found without printing the value. A null pointer reads "missing"
// and a JSON null reads "null". The views point at literals, so they outlive the value.
std::string_view KindName(const json::value* v) {
  if (v == nullptr) return "missing";
  switch (v->kind()) {
    case json::kind::null: return "null";
    case json::kind::bool_: return "bool";
    case json::kind::int64: return "int64";
    case json::kind::uint64: return "uint64";
    case json::kind::double_: return "double";
    case json::kind::string: return "string";
    case json::kind::array: return "array";
    case json::kind::object: return "object";
  }
  return "unknown";
}

// Never returns null, even for an empty map, so callers read the body through the result
// unchecked. Context is set only when the map has a "context" object.
std::shared_ptr<PluginRequest> RequestFromMap(const json::object& map) {
  auto r = std::make_shared<PluginRequest>();
  TakeText(map, "method", r->Method);
  TakeText(map, "path", r->Path);
  TakeTextMap(map, "headers", r->Headers);
  TakeBody(map, r->Body);
  TakeText(map, "remote_addr", r->RemoteAddr);
  if (const json::object* context = TakeObject(map, "context")) {
    // The converter takes a json::value, so the object is copied into a temporary one that is gone
    // after this statement; the returned context must own what it keeps.
    r->Context = std::make_shared<PluginContext>(convertMapToPluginContext(*context));
  }
  return r;
}

// The reverse of TakeTextMap: each member written is a string, so the object would pass that
// reader's test again.
json::object TextMap(const std::map<std::string, std::string>& map) {
  json::object out;
  for (const auto& [k, v] : map) out[k] = v;
  return out;
}

// Writes the keys RequestFromMap reads, except "context". The two flags are constants, not taken
// from the record, and they guarantee a non-empty object, which convertPluginResultToMap uses to
// tell that a request was found.
void PutRequest(json::object& out, const PluginRequest& r) {
  out["modified"] = true;
  out["method"] = r.Method;
  out["path"] = r.Path;
  out["headers"] = TextMap(r.Headers);
  out["body"] = r.Body;
  out["remote_addr"] = r.RemoteAddr;
  out["block"] = false;
}

json::object Unmodified() { return json::object{{"modified", false}, {"block", false}}; }

// Folds two cases into nullptr: the variant holds another alternative, or it holds the right one
// with a null pointer. The result is borrowed from the variant and must not outlive it.
template <class T>
const T* Present(const HookData& data) {
  auto* p = std::get_if<std::shared_ptr<T>>(&data);
  return p != nullptr ? p->get() : nullptr;
}

// The readable name of the manager's dynamic type, for the fatal line.
std::string TypeName(const internal::services::PluginManagerInterface* manager) {
  // Has to come first: typeid on a dereferenced null pointer to a polymorphic type throws instead
  // of giving a name.
  if (manager == nullptr) return "nil";
  const char* mangled = typeid(*manager).name();
  int status = 0;
  // With a null buffer the demangler allocates its result with malloc, so it is released with
  // free, and only after the text was copied into the string. When demangling fails the mangled
  // name is used.
  char* readable = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string out = status == 0 && readable != nullptr ? readable : mangled;
  std::free(readable);
  return out;
}

// Copies the shared pointer, not the record, so both variants refer to the same object. A record
// type added to HookValue needs its counterpart in HookData.
HookData FromHookValue(const HookValue& value) {
  return std::visit([](const auto& p) { return HookData(p); }, value);
}

// Each method calls through the manager pointer unchecked; NewPluginManagerAdapter is where a null
// one is stopped.
class PluginManagerAdapter final : public PluginManagerInterface {
 public:
  explicit PluginManagerAdapter(std::shared_ptr<PluginManager> manager) : manager_(std::move(manager)) {}

  Result<json::value> ExecutePluginChain(uint64_t llm_id, std::string_view hook_type,
                                         const json::value& input,
                                         const json::value& plugin_context) override {
    // From here on the hook text is one of the four kinds, which the conversions below depend on.
    // Neither the context nor the manager is touched for other text.
    if (!IsGatewayHook(hook_type)) return json::value();
    auto context = std::make_shared<PluginContext>(convertMapToPluginContext(plugin_context));
    Result<HookData> converted = convertMapToPluginRequest(input, hook_type);
    if (!converted) return Fail(converted.error());

    if (hook_type == kHookOnResponse) {
      // The manager's chain answers a response's input as it is, after
      // reading the LLM's plugin list; its records cannot carry a
      // ResponseData, so the adapter does the same here.
      auto plugins = manager_->GetPluginsForLLM(llm_id, hook_type);
      // Only a failure of the lookup matters here; the list itself is not used. The answer is the
      // converted input, so a map with "status_code" 200 as int64 comes back with the same code
      // and "modified" true, and an input that is no object comes back as unmodified.
      if (!plugins) return Fail(plugins.error());
      return json::value(convertPluginResultToMap(*converted, hook_type));
    }

    // A map that did not convert is handed over as no record: the manager
    // refuses it as an invalid input, or gives it back when the LLM has no
    // plugins of the kind.
    HookValue value = std::shared_ptr<PluginResponse>();
    // The variant holds one alternative, so at most one of these three lines assigns. When it
    // still holds the plain JSON value, none does and the null response above is what the manager
    // gets.
    if (auto* r = std::get_if<std::shared_ptr<PluginRequest>>(&*converted)) value = *r;
    if (auto* r = std::get_if<std::shared_ptr<AuthRequest>>(&*converted)) value = *r;
    if (auto* r = std::get_if<std::shared_ptr<EnrichedRequest>>(&*converted)) value = *r;
    Result<HookValue> result = manager_->ExecutePluginChain(llm_id, hook_type, std::move(value), context);
    if (!result) return Fail(result.error());
    return json::value(convertPluginResultToMap(FromHookValue(*result), hook_type));
  }

  std::optional<EndpointRouteInfo> GetEndpointRoute(std::string_view method, std::string_view plugin_name,
                                                    std::string_view sub_path) override {
    // The route is shared and read-only; its fields are copied out, so the answer does not depend
    // on the route staying registered.
    std::shared_ptr<const EndpointRoute> route = manager_->GetEndpointRoute(method, plugin_name, sub_path);
    if (route == nullptr) return std::nullopt;
    return EndpointRouteInfo{.PluginID = route->PluginID,
                             .PluginName = route->PluginName,
                             .Path = route->Path,
                             .Methods = route->Methods,
                             .RequireAuth = route->RequireAuth,
                             .StreamResponse = route->StreamResponse,
                             .Description = route->Description,
                             .Metadata = route->Metadata};
  }

  Result<json::value> GetPluginsForLLM(uint64_t llm_id, std::string_view hook_type) override {
    if (!IsGatewayHook(hook_type)) return json::value();
    auto plugins = manager_->GetPluginsForLLM(llm_id, hook_type);
    if (!plugins) return Fail(plugins.error());
    // An LLM without plugins of the kind gives an empty array, which a caller can tell from the
    // null value returned for foreign hook text.
    json::array out;
    for (const std::shared_ptr<LoadedPlugin>& p : *plugins) {
      out.push_back(json::object{{"ID", p->ID},
                                 {"Name", p->Name},
                                 {"HookType", p->HookType},
                                 {"IsHealthy", p->IsHealthy},
                                 {"IsGlobal", p->IsGlobal},
                                 {"IsExternal", p->IsExternal}});
    }
    return json::value(std::move(out));
  }

  // This method and the three after it forward their arguments as they are, since their types need
  // no conversion.
  Result<plugin::EndpointResponse> HandleEndpointRequest(uint64_t plugin_id,
                                                         const plugin::EndpointRequest& request,
                                                         std::chrono::milliseconds timeout) override {
    return manager_->HandleEndpointRequest(plugin_id, request, timeout);
  }
  Result<std::unique_ptr<EndpointChunkStream>> HandleEndpointRequestStream(
      uint64_t plugin_id, const plugin::EndpointRequest& request, std::chrono::milliseconds timeout) override {
    return manager_->HandleEndpointRequestStream(plugin_id, request, timeout);
  }
  bool IsPluginLoaded(uint64_t plugin_id) override { return manager_->IsPluginLoaded(plugin_id); }
  Status RefreshLLMPluginMapping(uint64_t llm_id) override { return manager_->RefreshLLMPluginMapping(llm_id); }

 private:
  // Shared ownership keeps the manager alive as long as the adapter, and the pointer is never
  // reseated after construction.
  const std::shared_ptr<PluginManager> manager_;
};

}  // namespace

std::shared_ptr<PluginManagerInterface> NewPluginManagerAdapter(
    std::shared_ptr<internal::services::PluginManagerInterface> manager) {
  // Two interfaces share one name here: the parameter is the internal::services one, the result
  // this namespace's. The cast gives null for a null argument as well as for a foreign type, and
  // leaves the argument intact so that TypeName can still name it.
  auto full = std::dynamic_pointer_cast<PluginManager>(manager);
  // Nothing after this block checks the pointer again, so the fatal line must end the process
  // before the adapter is built.
  if (full == nullptr) {
    logger::Fatal()
        .Str("manager_type", TypeName(manager.get()))
        .Msg("FATAL: Plugin manager type assertion failed - interface mismatch");
  }
  return std::make_shared<PluginManagerAdapter>(std::move(full));
}

PluginContext convertMapToPluginContext(const json::value& value) {
  PluginContext c;
  if (!value.is_object()) return c;
  const json::object& map = value.get_object();
  TakeText(map, "request_id", c.RequestID);
  TakeUnsigned(map, "llm_id", c.LLMID);
  TakeText(map, "llm_slug", c.LLMSlug);
  TakeText(map, "vendor", c.Vendor);
  TakeUnsigned(map, "app_id", c.AppID);
  TakeUnsigned(map, "user_id", c.UserID);
  if (const json::object* metadata = TakeObject(map, "metadata")) {
    // Metadata values are kept whatever their kind, unlike "trace_context", where a single member
    // that is not text discards the map.
    for (const auto& member : *metadata) c.Metadata.emplace(std::string(member.key()), member.value());
  }
  TakeTextMap(map, "trace_context", c.TraceContext);
  return c;
}

Result<HookData> convertMapToPluginRequest(const json::value& input, std::string_view hook_type) {
  logger::Debug().Str("hook_type", hook_type).Msg("convertMapToPluginRequest called");
  // Returning early here leaves exactly the four hook kinds for the rest of the function, which is
  // why the last branch needs no test of its own.
  if (!input.is_object() || !IsGatewayHook(hook_type)) return HookData(input);
  logger::Debug().Str("hook_type", hook_type).Msg("Input is a map, proceeding with conversion");
  const json::object& map = input.get_object();

  if (hook_type == kHookAuth) {
    auto auth = std::make_shared<AuthRequest>();
    TakeText(map, "credential", auth->Credential);
    TakeText(map, "auth_type", auth->AuthType);
    // A missing nested request is accepted for auth: the record goes out with only its credential
    // fields read. The post_auth branch treats the same gap as an error.
    if (const json::object* nested = TakeObject(map, "request")) {
      auth->Request = RequestFromMap(*nested);
      // Repeats the test made while the request was read, because RequestFromMap does not report
      // whether a body was there. An empty string still counts as found and logs a length of 0.
      if (Member(*nested, "body") != nullptr && Member(*nested, "body")->is_string()) {
        logger::Debug()
            .Int("body_len", static_cast<int64_t>(auth->Request->Body.size()))
            .Msg("Auth: Successfully extracted body from nested request");
      }
    }
    logger::Debug().Msg("Auth: AuthRequest created with credential");
    return HookData(std::move(auth));
  }
  // Here the request's keys sit at the top level of the input, not under "request" as for auth and
  // post_auth.
  if (hook_type == kHookPreAuth) {
    std::shared_ptr<PluginRequest> request = RequestFromMap(map);
    if (Member(map, "body") != nullptr && Member(map, "body")->is_string()) {
      logger::Debug()
          .Int("body_len", static_cast<int64_t>(request->Body.size()))
          .Msg("Pre-auth: Successfully extracted body from input");
    }
    return HookData(std::move(request));
  }
  if (hook_type == kHookPostAuth) {
    auto enriched = std::make_shared<EnrichedRequest>();
    // These two ids are read as text, whereas the plugin context reads the same key names as
    // unsigned numbers. A numeric "user_id" of 7 is therefore not taken here.
    TakeText(map, "user_id", enriched->UserID);
    TakeText(map, "app_id", enriched->AppID);
    TakeBool(map, "authenticated", enriched->Authenticated);
    TakeTextMap(map, "auth_claims", enriched->AuthClaims);
    const json::value* nested = Member(map, "request");
    // An absent key logs "missing" and an array logs "array"; either way the partly filled record
    // is dropped and the manager is never called.
    if (nested == nullptr || !nested->is_object()) {
      // The kind only: the value may hold a body or a credential.
      logger::Error().Str("request_kind", KindName(nested)).Msg("Post-auth plugin missing nested request data");
      return Fail("post-auth plugin missing nested request data");
    }
    logger::Debug().Msg("Post-auth: Extracting nested request data");
    enriched->Request = RequestFromMap(nested->get_object());
    // Three outcomes: a string is logged with its length, another kind is logged as an error, and
    // an absent body passes silently. The last two do not stop the conversion; the record simply
    // goes on without the body from the map.
    const json::value* body = Member(nested->get_object(), "body");
    if (body != nullptr && body->is_string()) {
      logger::Debug()
          .Int("body_len", static_cast<int64_t>(enriched->Request->Body.size()))
          .Msg("Post-auth: Successfully extracted body from nested request");
    } else if (body != nullptr) {
      logger::Error().Str("body_kind", KindName(body)).Msg("Post-auth: Failed to extract body from nested request");
    }
    logger::Debug()
        .Int("body_len", static_cast<int64_t>(enriched->Request->Body.size()))
        .Msg("Post-auth: EnrichedRequest created with full context");
    return HookData(std::move(enriched));
  }
  // Reached for on_response only. The status and latency want int64, so a parsed 200 is taken
  // while one built from an unsigned number is not.
  auto response = std::make_shared<ResponseData>();
  TakeText(map, "request_id", response->RequestID);
  TakeSigned(map, "status_code", response->StatusCode);
  TakeTextMap(map, "headers", response->Headers);
  TakeBody(map, response->Body);
  TakeSigned(map, "latency_ms", response->LatencyMs);
  if (const json::object* context = TakeObject(map, "context")) {
    response->Context = std::make_shared<PluginContext>(convertMapToPluginContext(*context));
  }
  return HookData(std::move(response));
}

json::object convertPluginResultToMap(const HookData& result, std::string_view hook_type) {
  if (hook_type == kHookAuth) {
    // An AuthRequest handed back by the chain is not an AuthResponse, so it yields the unmodified
    // map, which has no "authenticated" key. Callers have to allow for its absence.
    const AuthResponse* auth = Present<AuthResponse>(result);
    if (auth == nullptr) return Unmodified();
    return json::object{{"authenticated", auth->Authenticated},
                        {"user_id", auth->UserID},
                        {"app_id", auth->AppID},
                        {"claims", TextMap(auth->Claims)},
                        {"error", auth->ErrorMessage}};
  }
  if (hook_type == kHookPreAuth || hook_type == kHookPostAuth) {
    // A plugin's response is looked for before the input record, and its own flags are passed on,
    // so "modified" may be false here.
    if (const PluginResponse* r = Present<PluginResponse>(result)) {
      // Context updates stay out: the caller of a generic chain has no
      // context of the gateway's to apply them to.
      json::object out;
      out["modified"] = r->Modified;
      out["block"] = r->Block;
      out["status_code"] = r->StatusCode;
      out["headers"] = TextMap(r->Headers);
      out["body"] = r->Body;
      out["error"] = r->ErrorMessage;
      return out;
    }
    json::object out;
    // The hook picks which input record is acceptable. For post_auth only the nested request is
    // written; the user, app and claims of the enriched record stay out.
    if (hook_type == kHookPreAuth) {
      if (const PluginRequest* r = Present<PluginRequest>(result)) PutRequest(out, *r);
    } else if (const EnrichedRequest* e = Present<EnrichedRequest>(result); e != nullptr && e->Request) {
      PutRequest(out, *e->Request);
    }
    // Still empty means that no usable record was found, for instance a null pointer or an
    // enriched record without a request.
    return out.empty() ? Unmodified() : out;
  }
  if (hook_type == kHookOnResponse) {
    // "modified" is true whenever a record is present, even if nothing in it changed. The keys are
    // those the on_response conversion reads, without "context".
    const ResponseData* r = Present<ResponseData>(result);
    if (r == nullptr) return Unmodified();
    return json::object{{"modified", true},
                        {"request_id", r->RequestID},
                        {"status_code", r->StatusCode},
                        {"headers", TextMap(r->Headers)},
                        {"body", r->Body},
                        {"latency_ms", r->LatencyMs}};
  }
  // Serves direct callers with other hook text; the adapter has returned its null value before
  // getting this far.
  return Unmodified();
}

}  // namespace pontrel::plugins
