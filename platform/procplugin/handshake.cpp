/*
 * Splits the plugin's first output line at '|' and checks the fields from left to right, returning
 * the error of the first one that does not fit. The result holds its own copies of the text, so
 * the caller's line need not outlive the call.
 */
#include "platform/procplugin/handshake.h"

#include <charconv>
#include <vector>

#include "platform/text/format.h"

namespace pontrel::platform::procplugin {
namespace {

using text::Errorf;

// Keeps empty fields: "1||x" gives "1", "" and "x", and an empty input gives one empty part. The
// parts are views into s.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (;;) {
    size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// The whole field must be consumed, so "1x", "+1", " 1" and an empty field are refused, as are
// values outside int.
bool ParseInt(std::string_view s, int& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size() && !s.empty();
}

}  // namespace

Result<Handshake> ParseHandshakeLine(std::string_view line, int app_version) {
  if (line.ends_with('\n')) line.remove_suffix(1);
  // Runs after the "\n" is gone, so "\r\n" loses both characters.
  if (line.ends_with('\r')) line.remove_suffix(1);
  std::vector<std::string_view> parts = Split(line, '|');
  if (parts.size() < 5 || parts.size() > 6) {
    return Fail(Errorf("invalid plugin handshake line %q: want CORE|APP|NETWORK|ADDRESS|PROTOCOL",
                       line));
  }
  Handshake h;
  if (!ParseInt(parts[0], h.core_version)) {
    return Fail(Errorf("invalid plugin handshake line %q: core protocol version %q is not a number",
                       line, parts[0]));
  }
  if (h.core_version != 1) {
    return Fail(Errorf("incompatible plugin core protocol version %d, this host speaks 1",
                       h.core_version));
  }
  if (!ParseInt(parts[1], h.app_version)) {
    return Fail(Errorf("invalid plugin handshake line %q: app protocol version %q is not a number",
                       line, parts[1]));
  }
  if (h.app_version != app_version) {
    return Fail(Errorf("incompatible plugin app protocol version %d, this host speaks %d",
                       h.app_version, app_version));
  }
  h.network = std::string(parts[2]);
  if (h.network != "unix" && h.network != "tcp") {
    return Fail(Errorf("unsupported plugin network %q, want unix or tcp", h.network));
  }
  h.address = std::string(parts[3]);
  if (h.address.empty()) {
    return Fail(Errorf("invalid plugin handshake line %q: empty address", line));
  }
  h.protocol = std::string(parts[4]);
  if (h.protocol != "grpc") {
    return Fail(Errorf("unsupported plugin protocol %q, only grpc is allowed", h.protocol));
  }
  if (parts.size() == 6) h.cert = std::string(parts[5]);
  // An empty sixth field, as in "1|1|unix|/tmp/p|grpc|", passes.
  if (!h.cert.empty()) {
    return Fail(Errorf("plugin offered a TLS certificate, but this host connects without TLS"));
  }
  return h;
}

}  // namespace pontrel::platform::procplugin
