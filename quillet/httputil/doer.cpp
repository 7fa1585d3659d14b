/*
 * Wraps the platform HTTP client as a Doer, with or without a User-Agent stamp, and turns
 * transport errors into fixed texts. Both factories build the same wrapper and differ only in its
 * flag; the shared default is the stamping kind. The User-Agent text and the default Doer are
 * function-local statics, built on first use and then kept for the process.
 */
#include "quillet/httputil/doer.h"

#include <utility>

#include "platform/text/format.h"

namespace pontrel::quillet::httputil {
namespace {

namespace http = platform::http;

class ClientDoer final : public Doer {
 public:
  ClientDoer(std::shared_ptr<http::Client> client, bool stamp_user_agent)
      : client_(std::move(client)), stamp_user_agent_(stamp_user_agent) {}

  boost::asio::awaitable<Result<std::unique_ptr<http::ResponseStream>>> Open(
      http::ClientRequest request) override {
    if (stamp_user_agent_) {
      std::string_view own = request.headers.Get("User-Agent");
      // The new value is a separate string, finished before Set replaces the header that `own`
      // points into. "mine/1" becomes "mine/1 " followed by UserAgent().
      std::string value = own.empty() ? UserAgent() : std::string(own) + " " + UserAgent();
      request.headers.Set("User-Agent", value);
    }
    co_return co_await client_->Open(std::move(request));
  }

 private:
  std::shared_ptr<http::Client> client_;
  bool stamp_user_agent_;
};

std::string BuildUserAgent() {
#if defined(__clang__)
  // Clang also defines __GNUC__, so its branch has to come before the gcc one.
  std::string runtime = platform::text::Sprintf("clang/%d.%d.%d", __clang_major__,
                                                __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  std::string runtime =
      platform::text::Sprintf("gcc/%d.%d.%d", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
  std::string runtime = "c++/unknown";
#endif
#if defined(__linux__)
  constexpr std::string_view os = "linux";
#elif defined(__APPLE__)
  constexpr std::string_view os = "darwin";
#else
  constexpr std::string_view os = "unknown";
#endif
#if defined(__x86_64__)
  constexpr std::string_view arch = "amd64";
#elif defined(__aarch64__)
  constexpr std::string_view arch = "arm64";
#else
  constexpr std::string_view arch = "unknown";
#endif
  return platform::text::Sprintf("pontrel/devel quillet/devel %s (%s %s)", runtime, os, arch);
}

}  // namespace

std::shared_ptr<Doer> NewClientDoer(std::shared_ptr<http::Client> client) {
  if (!client) client = http::Client::New();
  return std::make_shared<ClientDoer>(std::move(client), false);
}

std::shared_ptr<Doer> NewUserAgentTransport(std::shared_ptr<http::Client> client) {
  if (!client) client = http::Client::New();
  return std::make_shared<ClientDoer>(std::move(client), true);
}

std::shared_ptr<Doer> DefaultClient() {
  // The null client makes NewUserAgentTransport create one, and the static keeps it, so all
  // callers share its connections. C++ runs this initialisation once even when threads race here.
  static const std::shared_ptr<Doer> client = NewUserAgentTransport(nullptr);
  return client;
}

const std::string& UserAgent() {
  static const std::string agent = BuildUserAgent();
  return agent;
}

Error SanitizeHTTPError(const Error& error) {
  if (error.Is(ErrorKind::kDeadlineExceeded)) {
    // The error kind is kept while the text is replaced, so callers can still tell a time-out from
    // a cancellation or a network failure.
    return Error("request timeout: API call exceeded deadline", ErrorKind::kDeadlineExceeded);
  }
  if (error.Is(ErrorKind::kCanceled)) return Error("request cancelled", ErrorKind::kCanceled);
  if (error.Is(ErrorKind::kUnavailable)) {
    return Error("network error: failed to reach API server", ErrorKind::kUnavailable);
  }
  return error;
}

}  // namespace pontrel::quillet::httputil
