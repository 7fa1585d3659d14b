/*
 * Copies hook records into protocol messages for the way out to a plugin, and plugin answers back
 * into records. The conversions nest: an auth or enriched request converts the request inside it,
 * which in turn converts its context. Context updates take a separate step, since a converted
 * answer only carries them until `ApplyContextUpdates` writes them into a context.
 */
#include "plugins/hook_messages.h"

namespace pontrel::plugins {

plugin::PluginContext ToMessage(const interfaces::PluginContext& c) {
  plugin::PluginContext m;
  m.set_request_id(c.RequestID);
  m.set_vendor(c.Vendor);
  m.set_llm_id(static_cast<uint32_t>(c.LLMID));
  m.set_llm_slug(c.LLMSlug);
  m.set_app_id(static_cast<uint32_t>(c.AppID));
  m.set_user_id(static_cast<uint32_t>(c.UserID));
  // The key is kept even when its value is not text, so a count of 3 arrives as an empty string.
  for (const auto& [k, v] : c.Metadata) {
    (*m.mutable_metadata())[k] = v.is_string() ? std::string(v.get_string()) : std::string();
  }
  for (const auto& [k, v] : c.TraceContext) (*m.mutable_trace_context())[k] = v;
  return m;
}

plugin::PluginRequest ToMessage(const interfaces::PluginRequest& r) {
  plugin::PluginRequest m;
  m.set_method(r.Method);
  m.set_path(r.Path);
  for (const auto& [k, v] : r.Headers) (*m.mutable_headers())[k] = v;
  m.set_body(r.Body);
  m.set_remote_addr(r.RemoteAddr);
  // A null context leaves the field unset instead of sending an empty message.
  if (r.Context) *m.mutable_context() = ToMessage(*r.Context);
  return m;
}

plugin::AuthRequest ToMessage(const interfaces::AuthRequest& r) {
  plugin::AuthRequest m;
  m.set_credential(r.Credential);
  m.set_auth_type(r.AuthType);
  if (r.Request) {
    *m.mutable_request() = ToMessage(*r.Request);
    // The context travels twice, inside the request and beside it, so a plugin can read it from
    // either place.
    if (r.Request->Context) *m.mutable_context() = ToMessage(*r.Request->Context);
  }
  return m;
}

plugin::EnrichedRequest ToMessage(const interfaces::EnrichedRequest& r) {
  plugin::EnrichedRequest m;
  if (r.Request) *m.mutable_request() = ToMessage(*r.Request);
  m.set_user_id(r.UserID);
  m.set_app_id(r.AppID);
  for (const auto& [k, v] : r.AuthClaims) (*m.mutable_auth_claims())[k] = v;
  m.set_authenticated(r.Authenticated);
  return m;
}

interfaces::PluginResponse FromMessage(const plugin::PluginResponse& m) {
  interfaces::PluginResponse r;
  r.Modified = m.modified();
  r.StatusCode = m.status_code();
  r.Headers.insert(m.headers().begin(), m.headers().end());
  r.Body = m.body();
  r.Block = m.block();
  r.ErrorMessage = m.error_message();
  r.ContextUpdates.insert(m.context_updates().begin(), m.context_updates().end());
  return r;
}

interfaces::AuthResponse FromMessage(const plugin::AuthResponse& m) {
  interfaces::AuthResponse r;
  r.Authenticated = m.authenticated();
  r.UserID = m.user_id();
  r.AppID = m.app_id();
  r.Claims.insert(m.claims().begin(), m.claims().end());
  r.ErrorMessage = m.error_message();
  return r;
}

void ApplyContextUpdates(interfaces::PluginContext& context,
                         const std::map<std::string, std::string>& updates) {
  // An update overwrites an existing key, whatever type its value had; keys not named stay as they
  // are.
  for (const auto& [k, v] : updates) context.Metadata[k] = boost::json::string(v);
}

}  // namespace pontrel::plugins
