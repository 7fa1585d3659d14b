#include "internal/server/plugin_endpoints.h"

#include "internal/api/envelope.h"
#include "platform/json/writer.h"
#include "platform/text/format.h"

namespace pontrel::internal::server {
namespace {

namespace http = platform::http;

void AnswerError(http::ResponseWriter& w, int status, std::string_view text) {
  std::string body = "{\"error\":";
  platform::json::AppendString(body, text);
  body += '}';
  api::WriteJSON(w, status, body);
}

}  // namespace

http::Handler PluginEndpointHandler() {
  return [](http::Request& r, http::ResponseWriter& w) -> boost::asio::awaitable<void> {
    constexpr std::string_view kPrefix = "/plugins/";
    std::string_view rest =
        r.path.starts_with(kPrefix) ? std::string_view(r.path).substr(kPrefix.size()) : "";
    const size_t slash = rest.find('/');
    const std::string_view slug = rest.substr(0, slash);
    const std::string_view sub = slash == std::string_view::npos ? "/" : rest.substr(slash);
    if (slug.empty()) {
      AnswerError(w, 404, "invalid plugin endpoint path");
      co_return;
    }
    if (sub.find("..") != std::string_view::npos) {
      AnswerError(w, 400, "path traversal not allowed");
      co_return;
    }
    AnswerError(w, 404, platform::text::Sprintf("no endpoint registered for %s /plugins/%s%s",
                                                r.method, slug, sub));
    co_return;
  };
}

}  // namespace pontrel::internal::server
