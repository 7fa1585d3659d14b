/*
 * Builds a resource from environment-style settings and merges two resources. ResourceFromSettings
 * splits the list at commas, trims each member, splits it at "=" and only then decodes escapes, so
 * an escaped separator stays part of its key or value. Both entry points store through Put, which
 * keeps each key unique and lets the later value win. Bad members are collected in the problem
 * text and do not stop the parse.
 */
#include "platform/otel/resource.h"

#include <algorithm>

namespace pontrel::platform::otel {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Gives -1 for a character that is no hex digit, which Unescape takes as "not an escape".
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent escapes decoded; a "%" that starts no escape stays as it is.
std::string Unescape(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    // Both digits must lie inside the text, so a trailing "%" or "%4" is copied as it is.
    if (in[i] == '%' && i + 2 < in.size()) {
      const int hi = Hex(in[i + 1]);
      const int lo = Hex(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // For "%2C" this is 2 << 4 | 12 = 44, a comma.
        out += static_cast<char>(hi << 4 | lo);
        i += 2;
        continue;
      }
    }
    out += in[i];
  }
  return out;
}

// Replaces in place, so a repeated key keeps its first position: "a=1,b=2,a=3" gives a=3, b=2.
void Put(Resource& r, std::string key, AttributeValue value) {
  auto same = std::find_if(r.attributes.begin(), r.attributes.end(),
                           [&](const Attribute& a) { return a.key == key; });
  if (same != r.attributes.end()) {
    same->value = std::move(value);
  } else {
    r.attributes.push_back({std::move(key), std::move(value)});
  }
}

}  // namespace

Resource ResourceFromSettings(std::string_view attributes, std::string_view service_name,
                              std::string& problem) {
  problem.clear();
  Resource out;
  size_t start = 0;
  while (start < attributes.size()) {
    size_t end = attributes.find(',', start);
    if (end == std::string_view::npos) end = attributes.size();
    const std::string_view member = Trim(attributes.substr(start, end - start));
    // Moved on before the checks below, so that their continue statements cannot loop on the same
    // member.
    start = end + 1;
    // Empty members, as from a trailing comma, are skipped without a report.
    if (member.empty()) continue;
    // Only the first "=" splits: "k=a=b" gives the value "a=b", and "k=" is accepted with an empty
    // value.
    const size_t eq = member.find('=');
    const std::string_view key = eq == std::string_view::npos ? member : Trim(member.substr(0, eq));
    if (eq == std::string_view::npos || key.empty()) {
      if (!problem.empty()) problem += "; ";
      problem += "OTEL_RESOURCE_ATTRIBUTES member \"" + std::string(member) +
                 "\" is not key=value";
      continue;
    }
    Put(out, Unescape(key), Unescape(Trim(member.substr(eq + 1))));
  }
  service_name = Trim(service_name);
  // Put last so that it replaces a service.name from the list. It is trimmed but not
  // percent-decoded, and a blank one changes nothing.
  if (!service_name.empty()) Put(out, "service.name", std::string(service_name));
  return out;
}

Resource MergeResources(const Resource& base, const Resource& over) {
  Resource out = base;
  for (const Attribute& a : over.attributes) Put(out, a.key, a.value);
  return out;
}

}  // namespace pontrel::platform::otel
