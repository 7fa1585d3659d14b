/*
 * Brings a configured base path into one canonical form by trimming, rooting and cleaning it, then
 * checks it segment by segment and answers the default when nothing usable is left.
 */
#include "proxy/routes/unified_base_path.h"

#include "logger/logger.h"
#include "platform/http/path.h"
#include "platform/regex/regex.h"
#include "platform/text/strings.h"

namespace pontrel::proxy::routes {

std::string NormalizeUnifiedRouterBasePath(std::string_view setting) {
  static const platform::regex::Regex kSegment =
      platform::regex::Regex::MustCompile("^[A-Za-z0-9._~-]+$");
  constexpr std::string_view kDefault = "/v1";
  std::string_view trimmed = platform::text::TrimSpace(setting);
  if (trimmed.empty()) return std::string(kDefault);
  // The slash goes on before cleaning, so "v1/" and "/v1/" come out the same.
  std::string path = platform::http::CleanPath(trimmed.starts_with('/')
                                                   ? std::string(trimmed)
                                                   : "/" + std::string(trimmed));
  // The size test keeps a bare "/" whole for the comparison below.
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  if (path == "/") return std::string(kDefault);
  std::string_view rest = std::string_view(path).substr(1);
  while (true) {
    // For the last segment find gives npos, and substr(0, npos) takes all that remains.
    size_t slash = rest.find('/');
    std::string_view segment = rest.substr(0, slash);
    if (!kSegment.MatchString(segment)) {
      logger::Warnf("Invalid unified router base path %q (segment %q); falling back to %s",
                    setting, segment, kDefault);
      return std::string(kDefault);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return path;
}

}  // namespace pontrel::proxy::routes
