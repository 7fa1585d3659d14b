#include "internal/database/rows.h"

#include <boost/json.hpp>

namespace pontrel::internal::database {

void PontrelWriteJson(std::string& out, const Json& v) {
  // Stored documents were written by this system and are valid JSON.
  out += v.text.empty() ? std::string_view("null") : std::string_view(v.text);
}

Status PontrelReadJson(const boost::json::value& v, Json& out) {
  out.text = v.is_null() ? std::string() : boost::json::serialize(v);
  return {};
}

std::vector<std::string> Plugin::GetServiceScopes() const {
  std::vector<std::string> scopes;
  if (service_scopes.text.empty()) return scopes;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(service_scopes.text, ec);
  if (ec || !v.is_array()) return scopes;
  for (const auto& item : v.as_array()) {
    if (!item.is_string()) return {};
    scopes.emplace_back(item.as_string());
  }
  return scopes;
}

bool Plugin::HasServiceScope(std::string_view scope) const {
  for (const auto& s : GetServiceScopes()) {
    if (s == scope) return true;
  }
  return false;
}

bool PluginKV::IsExpired() const {
  return IsExpired(Time(std::chrono::system_clock::now()));
}

}  // namespace pontrel::internal::database
