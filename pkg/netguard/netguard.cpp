/*
 * Decides whether an outbound call may reach a host, first from the URL and again from the numeric
 * address about to be connected. ValidateUpstreamURL does not resolve names, so a name that leads
 * to an internal address passes it and is refused only by DialControl, which ConnectCheck calls
 * with the resolved address. HTTPTransport installs that connect check, and ValidatingTransport
 * adds the URL check on top. The switches are read through env_ at the time of each check; the
 * only mutable state guards share is the flag for the one-time proxy note.
 */
#include "pkg/netguard/netguard.h"

#include <arpa/inet.h>

#include <array>
#include <atomic>
#include <cstring>
#include <optional>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "logger/logger.h"
#include "platform/text/strconv.h"
#include "platform/text/strings.h"

namespace pontrel::pkg::netguard {
namespace {

constexpr std::string_view kBlockInternal = "LLM_UPSTREAM_BLOCK_INTERNAL";
constexpr std::string_view kAllowInternal = "ALLOW_INTERNAL_NETWORK_ACCESS";
constexpr std::string_view kAllowedHosts = "LLM_UPSTREAM_ALLOWED_HOSTS";
constexpr std::string_view kAllowedInternalHosts = "LLM_UPSTREAM_ALLOWED_INTERNAL_HOSTS";

// For IPv4 the bytes after the fourth stay zero; `v4` tells which ranges the address can be
// compared with.
struct Address {
  bool v4 = true;
  std::array<uint8_t, 16> bytes{};  // first 4 used for IPv4
};

// inet_pton needs a terminated string, so the text is copied; the limit of 64 leaves the last byte
// of buf for the terminator. Brackets, ports and zones are not accepted and give nullopt.
std::optional<Address> ParseIP(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  char buf[65];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  Address a;
  if (inet_pton(AF_INET, buf, a.bytes.data()) == 1) return a;
  if (inet_pton(AF_INET6, buf, a.bytes.data()) == 1) {
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a.bytes.data(), kMapped, 12) == 0) {
      // An IPv4-mapped address is its IPv4 address.
      std::memmove(a.bytes.data(), a.bytes.data() + 12, 4);
      std::memset(a.bytes.data() + 4, 0, 12);
      return a;
    }
    a.v4 = false;
    return a;
  }
  return std::nullopt;
}

// Prints the parsed form, so a mapped address appears in messages as the IPv4 address it was
// judged by.
std::string CanonicalText(const Address& a) {
  char out[INET6_ADDRSTRLEN] = {0};
  inet_ntop(a.v4 ? AF_INET : AF_INET6, a.bytes.data(), out, sizeof(out));
  return out;
}

struct Range {
  Address net;
  int bits;
};

std::vector<Range> ParseRanges() {
  static constexpr std::string_view kCIDRs[] = {
      "10.0.0.0/8",     "172.16.0.0/12", "192.168.0.0/16", "127.0.0.0/8", "169.254.0.0/16",
      "0.0.0.0/32",     "::1/128",       "fc00::/7",       "fe80::/10",   "::/128"};
  std::vector<Range> out;
  for (std::string_view cidr : kCIDRs) {
    size_t slash = cidr.find('/');
    auto net = ParseIP(cidr.substr(0, slash));
    if (!net) continue;
    out.push_back({*net, std::atoi(std::string(cidr.substr(slash + 1)).c_str())});
  }
  return out;
}

const std::vector<Range>& InternalRanges() {
  // Built on first use; the language makes this initialisation thread-safe, and the vector is only
  // read afterwards.
  static const std::vector<Range> ranges = ParseRanges();
  return ranges;
}

bool Contains(const Range& r, const Address& a) {
  if (r.net.v4 != a.v4) return false;
  int bits = r.bits;
  for (size_t i = 0; bits > 0; ++i, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((r.net.bytes[i] & mask) != (a.bytes[i] & mask)) return false;
  }
  return true;
}

bool IsInternal(const Address& a) {
  for (const Range& r : InternalRanges()) {
    if (Contains(r, a)) return true;
  }
  return false;
}

// Go's net.SplitHostPort, reduced to what the dialler needs: false when the
// address does not split.
bool SplitHostPort(std::string_view address, std::string_view& host) {
  // "[::1]:443" gives the host "::1"; a closing bracket that is missing or not followed by a colon
  // does not split.
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos) return false;
    if (close + 1 >= address.size() || address[close + 1] != ':') return false;
    host = address.substr(1, close - 1);
    return true;
  }
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return false;
  if (address.find(':') != colon) return false;  // too many colons
  host = address.substr(0, colon);
  return true;
}

// An unset variable and an empty one give the same result, so an empty host list counts as no
// list.
std::string EnvValue(const platform::http::EnvSource& env, std::string_view name) {
  auto v = env(name);
  return v ? *v : std::string();
}

// Brackets are removed because ParseIP accepts none, and the host is lower-cased for the
// comparisons and messages that follow.
std::string HostOf(const boost::urls::url_view& u) {
  std::string host = u.host_address();
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return platform::text::ToLower(host);
}

std::atomic<bool> g_proxy_note_logged{false};

}  // namespace

bool IsInternalAddress(std::string_view ip) {
  auto a = ParseIP(ip);
  return a && IsInternal(*a);
}

bool HostMatchesAllowlist(std::string_view host, std::string_view list) {
  // Every upstream request asks this. With ASCII on both sides (host names
  // nearly always are) lower-casing keeps every length, so the entries are
  // compared where they lie, without a lower-cased copy of each.
  if (platform::text::IsASCII(host) && platform::text::IsASCII(list)) {
    for (std::string_view rest = list;;) {
      const size_t comma = rest.find(',');
      const std::string_view entry = platform::text::TrimSpace(rest.substr(0, comma));
      if (!entry.empty()) {
        if (entry.front() == '.') {
          // The suffix is compared with its dot, so ".corp.test" takes "a.corp.test" but not
          // "xcorp.test". The length test must come first, or the subtraction would wrap for a
          // host shorter than the entry.
          if (platform::text::EqualFoldASCII(host, entry.substr(1)) ||
              (host.size() >= entry.size() &&
               platform::text::EqualFoldASCII(host.substr(host.size() - entry.size()), entry))) {
            return true;
          }
        } else if (platform::text::EqualFoldASCII(host, entry)) {
          return true;
        }
      }
      if (comma == std::string_view::npos) return false;
      rest.remove_prefix(comma + 1);
    }
  }
  // Outside ASCII, lower-casing can change the length in bytes: the Kelvin sign takes three in
  // UTF-8 and its lower-case k one. Suffixes are therefore compared on lowered copies.
  std::string h = platform::text::ToLower(host);
  for (std::string_view raw : platform::text::Split(list, ",")) {
    std::string entry = platform::text::ToLower(platform::text::TrimSpace(raw));
    if (entry.empty()) continue;
    if (entry.front() == '.') {
      if (h == std::string_view(entry).substr(1) || h.ends_with(entry)) return true;
    } else if (h == entry) {
      return true;
    }
  }
  return false;
}

Guard::Guard(platform::http::EnvSource env) : env_(std::move(env)) {}

bool Guard::BlockInternalEnabled() const {
  return EnvValue(env_, kBlockInternal) == "true" && EnvValue(env_, kAllowInternal) != "true";
}

bool Guard::InternalHostExempt(std::string_view host) const {
  std::string list = EnvValue(env_, kAllowedInternalHosts);
  return !list.empty() && HostMatchesAllowlist(host, list);
}

Status Guard::ValidateUpstreamURL(const boost::urls::url_view* url) const {
  if (url == nullptr) return Fail("upstream URL is nil", ErrorKind::kInvalidArgument);
  std::string_view scheme = url->scheme();
  std::string lower_scheme = platform::text::ToLower(scheme);
  if (lower_scheme != "http" && lower_scheme != "https") {
    return Fail("upstream URL scheme " + platform::text::Quote(scheme) +
                    " is not allowed (must be http or https)",
                ErrorKind::kInvalidArgument);
  }
  std::string host = HostOf(*url);
  if (host.empty()) {
    return Fail("upstream URL " + platform::text::Quote(url->buffer()) + " has no host",
                ErrorKind::kInvalidArgument);
  }
  if (InternalHostExempt(host)) return {};
  if (std::string allowed = EnvValue(env_, kAllowedHosts); !allowed.empty()) {
    if (HostMatchesAllowlist(host, allowed)) return {};
    return Fail("upstream host " + platform::text::Quote(host) + " is not in " +
                    std::string(kAllowedHosts),
                ErrorKind::kPermissionDenied);
  }
  if (!BlockInternalEnabled()) return {};
  if (auto a = ParseIP(host); a && IsInternal(*a)) {
    return Fail("upstream host " + platform::text::Quote(host) +
                    " is an internal address \u2014 blocked by " + std::string(kBlockInternal),
                ErrorKind::kPermissionDenied);
  }
  return {};
}

Status Guard::ValidateUpstreamURL(std::string_view url) const {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) {
    return Fail("invalid upstream URL " + platform::text::Quote(url) + ": " +
                    parsed.error().message(),
                ErrorKind::kInvalidArgument);
  }
  // The view points into the caller's text, which must stay alive until the check returns.
  boost::urls::url_view view = *parsed;
  return ValidateUpstreamURL(&view);
}

Status Guard::DialControl(std::string_view /*network*/, std::string_view address) const {
  if (!BlockInternalEnabled()) return {};
  std::string_view host = address;
  if (!SplitHostPort(address, host)) host = address;
  auto a = ParseIP(host);
  // With blocking on, text that is not a numeric address is refused, since nothing shows that it
  // is external.
  if (!a) {
    return Fail("refusing to dial unparseable address " + platform::text::Quote(address),
                ErrorKind::kPermissionDenied);
  }
  if (IsInternal(*a)) {
    return Fail("connection to internal address " + CanonicalText(*a) + " blocked by " +
                    std::string(kBlockInternal),
                ErrorKind::kPermissionDenied);
  }
  return {};
}

platform::http::ConnectCheck Guard::ConnectCheck() const {
  // The closure holds its own copy of the guard, so it stays usable after this Guard is gone.
  Guard guard = *this;
  return [guard](const platform::http::ConnectTarget& target) -> Status {
    if (guard.InternalHostExempt(target.dial_host)) return {};
    // The exchange stands last so that the flag is used up only by a call that really logs the
    // note.
    if (target.before_proxy && guard.BlockInternalEnabled() &&
        !g_proxy_note_logged.exchange(true)) {
      logger::Warn()
          .Str("host", target.url_host)
          .Msg("upstream requests go through a proxy: internal addresses are refused by "
               "resolving the upstream host first, and the dial check covers only the proxy");
    }
    // The brackets are essential: ::1 and port 443 joined without them read "::1:443", itself a
    // valid IPv6 address outside the ranges, and the loopback connection would pass.
    std::string address = target.ip.find(':') != std::string_view::npos
                              ? "[" + std::string(target.ip) + "]:" + std::to_string(target.port)
                              : std::string(target.ip) + ":" + std::to_string(target.port);
    return guard.DialControl("tcp", address);
  };
}

platform::http::ClientOptions Guard::HTTPTransport() const {
  platform::http::ClientOptions options;
  options.connect_check = ConnectCheck();
  // The client gets the same source as the guard, so its proxy settings and the guard's switches
  // come from one environment.
  options.env = env_;
  return options;
}

platform::http::ClientOptions Guard::ValidatingTransport() const {
  platform::http::ClientOptions options = HTTPTransport();
  Guard guard = *this;
  options.url_check = [guard](std::string_view url) { return guard.ValidateUpstreamURL(url); };
  return options;
}

}  // namespace pontrel::pkg::netguard
