#include "internal/database/rows.h"

#include <boost/json.hpp>

#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace pontrel::internal::database {

void PontrelWriteJson(std::string& out, const Json& v) {
  if (v.text.empty()) {
    out += "null";
    return;
  }
  // Written again rather than copied, so that the document comes out in the
  // same escaping and number forms as the rest of the answer; a stored text
  // that is not JSON comes out as null instead of breaking the answer.
  auto parsed = platform::json::Parse(v.text);
  if (!parsed) {
    out += "null";
    return;
  }
  platform::json::WriteTo(out, *parsed, platform::json::KeyOrder::kAsStored);
}

Status PontrelReadJson(const boost::json::value& v, Json& out) {
  out.text = v.is_null() ? std::string() : platform::json::WriteOrdered(v);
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
