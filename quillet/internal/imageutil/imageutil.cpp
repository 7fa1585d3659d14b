/*
 * Downloads an image through one process-wide HTTP client whose hooks vet the URL and the address
 * being connected to. The body is read in full within the byte limit, and the subtype is then cut
 * from the Content-Type header.
 */
#include "quillet/internal/imageutil/imageutil.h"

#include <memory>

#include "pkg/netguard/netguard.h"
#include "platform/http/client.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"
#include "quillet/httputil/doer.h"

namespace pontrel::quillet::internal::imageutil {
namespace {

namespace http = platform::http;
using platform::text::Errorf;
using platform::text::Sprintf;

std::shared_ptr<http::Client> ImageClient() {
  static const std::shared_ptr<http::Client> client = [] {
    http::ClientOptions options;
    // The hook holds the guard by shared_ptr, so it lives as long as the client that keeps the
    // hook.
    auto guard = std::make_shared<pkg::netguard::Guard>();
    options.connect_check = [guard](const http::ConnectTarget& target) -> Status {
      if (guard->InternalHostExempt(target.url_host)) return {};
      // Tests the IP address of the connection and not the name, so a public-looking host that
      // resolves to an internal address is refused too.
      if (pkg::netguard::IsInternalAddress(target.ip)) {
        return Fail(Sprintf("connection to internal address %s refused for image download",
                            target.ip),
                    ErrorKind::kPermissionDenied);
      }
      return {};
    };
    options.url_check = [](std::string_view url) -> Status {
      std::string lower = platform::text::ToLowerASCII(url.substr(0, 8));
      if (lower.starts_with("http://") || lower.starts_with("https://")) return {};
      return Fail("only http and https image URLs are allowed", ErrorKind::kInvalidArgument);
    };
    return http::Client::New(std::move(options));
  }();
  return client;
}

}  // namespace

boost::asio::awaitable<Result<ImageData>> DownloadImageData(std::string url, DownloadLimits limits) {
  http::ClientRequest request;
  request.method = "GET";
  request.url = std::move(url);
  request.timeout = limits.timeout;
  request.max_redirects = limits.max_redirects;
  // This path uses the platform client directly and not a Doer, so nothing else here adds the
  // library's User-Agent.
  request.headers.Set("User-Agent", httputil::UserAgent());
  auto stream = co_await ImageClient()->Open(std::move(request));
  if (!stream) co_return Fail(Errorf("failed to fetch image from url: %w", stream.error()));
  Result<std::string> data = co_await (*stream)->ReadAll(limits.max_bytes);
  if (!data) co_return Fail(Errorf("failed to read image bytes: %w", data.error()));
  std::string_view content_type = (*stream)->headers().Get("Content-Type");
  ImageData out;
  out.data = std::move(*data);
  if (content_type.empty()) co_return out;
  std::vector<std::string_view> pieces = platform::text::Split(content_type, "/");
  // Parameters stay in the subtype: "image/png; charset=x" gives "png; charset=x". A value with no
  // slash, or with a second one, is refused.
  if (pieces.size() != 2) co_return Fail(Sprintf("invalid mime type %v", content_type));
  out.mime_subtype = std::string(pieces[1]);
  co_return out;
}

}  // namespace pontrel::quillet::internal::imageutil
