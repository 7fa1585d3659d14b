#pragma once
// Baggage: the W3C "baggage" header, a list of key=value members with
// optional properties, carried from process to process beside the trace
// context.
//
// A header that breaks the rules (a member without "=", a key that is not
// a token, a bad percent escape, more than 64 members or 8192 bytes) is
// dropped whole, as W3C allows; a valid one is read and written back in
// canonical form (values percent-encoded where needed, blanks removed).

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pontrel::platform::otel {

struct BaggageMember {
  std::string key;
  std::string value;       // decoded
  std::string properties;  // ";"-separated properties as received, trimmed; may be empty
};

std::optional<std::vector<BaggageMember>> ParseBaggage(std::string_view header);
std::string FormatBaggage(const std::vector<BaggageMember>& members);

// Parse and format in one: the canonical header, or nothing when `header`
// is empty or invalid.
std::optional<std::string> NormalizeBaggage(std::string_view header);

}  // namespace pontrel::platform::otel
