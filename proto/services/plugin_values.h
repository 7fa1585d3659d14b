#pragma once
// Text forms of configuration and metadata values as the plugin process
// protocol carries them: every map of that protocol maps text to text, so
// JSON values are turned into text here, once, by one set of rules.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "platform/base/error.h"

namespace pontrel::proto::services {

// The shortest decimal text that reads back as the same double, written with
// an exponent (mantissa, "e", sign, at least two digits) when the decimal
// exponent is below -4 or 6 or more: 30 -> "30", 0.5 -> "0.5",
// 1000000 -> "1e+06", 0.00001 -> "1e-05".
std::string FormatShortestNumber(double value);

// The `config` entries of the InitRequest for a plugin of the plugin table.
// `stored_config` is the plugin's stored JSON object (empty: no settings).
// Each member becomes one entry: strings unchanged, booleans as true/false,
// numbers by FormatShortestNumber, null, arrays and objects as compact JSON
// (keys sorted).
// "_plugin_id" is then set to `plugin_id` (replacing a stored member of that
// name) and, when a broker id was reserved, "_service_broker_id" to it.
// Fails with "failed to parse plugin config: <cause>" when the stored text
// is not a JSON object.
Result<std::map<std::string, std::string>> BuildInitConfig(
    std::string_view stored_config, std::uint32_t plugin_id,
    std::optional<std::uint32_t> service_broker_id);

// The `config` entries of the InitRequest for a global data-collection
// plugin of the plugin list: text settings unchanged, any other value as its
// JSON text; a value that JSON cannot carry (NaN, an infinity) is left out.
// These plugins get no "_plugin_id" and no "_service_broker_id".
std::map<std::string, std::string> GlobalPluginInitConfig(const boost::json::object& settings);

// The `metadata` entries of a plugin.App built from an app's stored metadata.
// Strings unchanged; booleans as true/false; whole numbers within the signed
// 64-bit range in plain decimal; other numbers by FormatShortestNumber; null
// as empty text; arrays and objects as compact JSON (keys sorted). Metadata
// that is empty or not a JSON object gives no entries.
std::map<std::string, std::string> AppMetadataEntries(std::string_view stored_metadata);

}  // namespace pontrel::proto::services
