/*
 * Flattens the compliance events of one script run into analytics records. ComplianceEventRecords
 * copies the scope, which is the same for the whole run, into each record and adds the event's own
 * fields. Metadata goes through MetadataText, which has ToJsonValue turn the host values into a
 * JSON tree and then writes that tree as text.
 */
#include "scripting/compliance_events.h"

#include <boost/json/value.hpp>
#include <variant>

#include "platform/encoding/base64.h"
#include "platform/json/writer.h"

namespace pontrel::scripting {

namespace tengo = platform::tengo;

namespace {

// Host values as JSON: bytes as standard base64 text, as the analytics
// readers of metadata have always seen them.
boost::json::value ToJsonValue(const tengo::HostValue& v) {
  return std::visit(
      [](const auto& x) -> boost::json::value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, tengo::HostBytes>) {
          return boost::json::string(platform::encoding::Base64Encode(x.data));
        } else if constexpr (std::is_same_v<T, std::string>) {
          return boost::json::string(x);
        } else if constexpr (std::is_same_v<T, tengo::HostList>) {
          boost::json::array a;
          a.reserve(x.size());
          // Nested lists and maps recurse through ToJsonValue, so bytes at any depth come out as
          // base64 too.
          for (const tengo::HostValue& item : x) a.push_back(ToJsonValue(item));
          return a;
        } else if constexpr (std::is_same_v<T, tengo::HostMap>) {
          boost::json::object o;
          for (const auto& [key, item] : x) o[key] = ToJsonValue(item);
          return o;
        } else {
          // The remaining alternatives, such as the bool and numbers, are converted by
          // boost::json::value's own constructors. An alternative added to HostValue lands here
          // unless it gets a branch above.
          return boost::json::value(x);
        }
      },
      v.v);
}

std::string MetadataText(const std::optional<tengo::HostMap>& metadata) {
  if (!metadata) return {};
  // Writing can fail, for instance on a NaN, which JSON cannot express. The event is then kept
  // with empty metadata instead of being lost.
  auto text = platform::json::TryWrite(ToJsonValue(tengo::HostValue(*metadata)));
  return text ? std::move(*text) : std::string();
}

}  // namespace

std::vector<models::ComplianceEvent> ComplianceEventRecords(const ScriptOutput* output,
                                                            const ComplianceScope& scope,
                                                            platform::time::Time now) {
  std::vector<models::ComplianceEvent> records;
  if (output == nullptr) return records;
  records.reserve(output->compliance_events.size());
  for (const ComplianceEventOutput& event : output->compliance_events) {
    // The reference stays valid while it is filled in, as the vector next grows in the following
    // iteration.
    models::ComplianceEvent& r = records.emplace_back();
    r.app_id = scope.app_id;
    r.user_id = scope.user_id;
    r.llm_id = scope.llm_id;
    r.filter_name = scope.filter_name;
    r.filter_scope = scope.filter_scope;
    r.vendor = scope.vendor;
    r.model_name = scope.model_name;
    r.event_type = event.event_type;
    r.severity = event.severity;
    r.description = event.description;
    r.metadata = MetadataText(event.metadata);
    r.timestamp = now;
  }
  return records;
}

}  // namespace pontrel::scripting
