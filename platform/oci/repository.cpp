/*
 * Reads manifests and blobs of one repository from an OCI registry and checks the content against
 * its digests. The public methods block: each one checks its arguments and, unless a stored
 * manifest will do, runs one Impl coroutine to its end through RunSync. Every registry GET goes
 * through Impl::Open, which follows redirects, answers one authentication challenge and returns an
 * unread stream for its caller to drain and check. Impl carries the last authorization and the
 * resolved manifests from call to call; nothing guards that state, so calls on one object must
 * come one after another.
 */
#include "platform/oci/repository.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <cctype>
#include <exception>

#include "platform/encoding/base64.h"
#include "platform/http/client.h"
#include "platform/text/format.h"

namespace pontrel::platform::oci {
namespace {

namespace asio = boost::asio;
using text::Errorf;

// Sent with each manifest GET, so a tag may be answered with an index or a single image, in OCI or
// Docker form; Resolve works out which one came.
constexpr std::string_view kManifestAccept =
    "application/vnd.oci.image.index.v1+json, application/vnd.oci.image.manifest.v1+json, "
    "application/vnd.docker.distribution.manifest.list.v2+json, "
    "application/vnd.docker.distribution.manifest.v2+json";

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// scheme://host:port with the default port spelled out, lower-cased, so two
// spellings of one origin compare equal.
std::string OriginOf(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return {};
  std::string scheme = Lower(parsed->scheme());
  std::string port = parsed->port();
  // Under https a missing port becomes 443, so a host with and without ":443" compares equal. Any
  // other scheme gets 80.
  if (port.empty()) port = scheme == "https" ? "443" : "80";
  return scheme + "://" + Lower(parsed->host()) + ":" + port;
}

bool IsHTTPS(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  return parsed && Lower(parsed->scheme()) == "https";
}

// A relative location such as "/a/b" keeps the scheme and host of base, while an absolute one
// replaces them. An empty result means the two could not be parsed or joined, which Open reports
// as an invalid redirect.
std::string ResolveLocation(std::string_view base, std::string_view location) {
  auto b = boost::urls::parse_uri(base);
  auto ref = boost::urls::parse_uri_reference(location);
  if (!b || !ref) return {};
  boost::urls::url out;
  if (auto r = boost::urls::resolve(*b, *ref, out); !r) return {};
  return std::string(out.buffer());
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned bytes keep isalnum defined above 127 and the shift below within the 16 hex digits.
  // ':' is 0x3A and becomes "%3A", so "repository:a/b:pull" becomes "repository%3Aa%2Fb%3Apull".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// One parsed challenge header. Parameter names are stored in lower case and values as sent; a
// repeated name keeps its last value.
struct Challenge {
  std::string scheme;  // lower case: "basic", "bearer"
  std::map<std::string, std::string> params;
};

// `Bearer realm="https://a/token",service="reg",scope="repository:x:pull"`.
Challenge ParseChallenge(std::string_view header) {
  Challenge c;
  size_t i = 0;
  while (i < header.size() && header[i] == ' ') ++i;
  size_t start = i;
  while (i < header.size() && header[i] != ' ') ++i;
  c.scheme = Lower(header.substr(start, i - start));
  // Each pass skips separators and reads one name=value pair.
  while (i < header.size()) {
    while (i < header.size() && (header[i] == ' ' || header[i] == ',')) ++i;
    size_t key_start = i;
    while (i < header.size() && header[i] != '=' && header[i] != ',') ++i;
    std::string key = Lower(header.substr(key_start, i - key_start));
    // A word without '=' is dropped. The index then stands on a comma or at the end, so the next
    // pass still moves on.
    if (i >= header.size() || header[i] != '=') continue;
    ++i;
    std::string value;
    if (i < header.size() && header[i] == '"') {
      ++i;
      // Commas inside quotes belong to the value: scope="repository:x:pull,push" stays whole. A
      // backslash makes the next character literal, so an escaped quote does not end the value.
      while (i < header.size() && header[i] != '"') {
        if (header[i] == '\\' && i + 1 < header.size()) ++i;
        value += header[i++];
      }
      // Steps over the closing quote. If that quote is missing, i ends one past the size, which
      // the "i < header.size()" tests also take as the end.
      ++i;
    } else {
      while (i < header.size() && header[i] != ',') value += header[i++];
    }
    if (!key.empty()) c.params[key] = value;
  }
  return c;
}

// Cuts off parameters, so "application/json; charset=utf-8" gives "application/json". An empty
// header gives an empty text, which sends Resolve to the body for the type.
std::string MediaTypeOf(std::string_view content_type) {
  size_t semi = content_type.find(';');
  std::string_view t = content_type.substr(0, semi);
  while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
  return std::string(t);
}

// Drives one coroutine on an io_context of its own and blocks the calling thread until it is done.
// T has to be a Result, because a thrown std::exception comes back as a Fail; anything else thrown
// passes through to the caller. The handler may write to these locals by reference, since run()
// returns only after it has been called.
template <class T>
T RunSync(asio::awaitable<T> task) {
  asio::io_context ioc;
  std::optional<T> out;
  std::exception_ptr error;
  asio::co_spawn(ioc, std::move(task), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) out = std::move(value);
  });
  ioc.run();
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& ex) {
      return Fail(std::string("registry request failed: ") + ex.what());
    }
  }
  // Without an error the handler has stored a value, so out is set here.
  return std::move(*out);
}

using Stream = std::unique_ptr<http::ResponseStream>;

}  // namespace

// The coroutines below use this object through a plain pointer, so it must outlive them; RunSync
// sees to that by blocking. They take strings and descriptors by value, because a coroutine keeps
// its own copy of such parameters. Open's accept can stay a view, as its callers pass constants.
struct Repository::Impl {
  RepositoryOptions options;
  std::string base;    // https://registry
  std::string origin;  // the registry's origin, for credential decisions
  std::string authorization;  // what the registry accepted last
  // False for a token handed out anonymously, which may travel like any
  // other request; credentials and tokens bought with them may not.
  bool authorization_is_secret = false;
  // Set by FetchToken and read by Open right after it, to decide whether the new token counts as
  // secret.
  bool token_used_credentials = false;
  std::map<std::string, std::string> manifests;  // digest -> content, this object's life

  // Asked before each use of BasicHeader, and again in Open before a secret authorization is sent.
  bool CredentialsMayGoTo(std::string_view url) const {
    return IsHTTPS(url) || options.credentials_over_plain_http_for_test;
  }

  // Needs options.credentials to be set, as it is dereferenced unchecked; each caller tests that
  // first.
  std::string BasicHeader() const {
    return "Basic " +
           encoding::Base64Encode(options.credentials->username + ":" + options.credentials->password);
  }

  // Fetches a token from the realm of the registry's own challenge.
  asio::awaitable<Result<std::string>> FetchToken(const Challenge& c) {
    auto realm = c.params.find("realm");
    if (realm == c.params.end() || realm->second.empty()) {
      co_return Fail("bearer challenge without realm");
    }
    std::string url = realm->second;
    std::string query;
    if (auto s = c.params.find("service"); s != c.params.end()) {
      query += "service=" + QueryEscape(s->second);
    }
    // The challenge's own scope wins; without one, the token is asked for pulling this repository.
    // For service "reg" and repository "a/b" the query becomes
    // "service=reg&scope=repository%3Aa%2Fb%3Apull".
    std::string scope = "repository:" + options.repository + ":pull";
    if (auto s = c.params.find("scope"); s != c.params.end() && !s->second.empty()) scope = s->second;
    if (!query.empty()) query += '&';
    query += "scope=" + QueryEscape(scope);
    // The realm may already hold a query, in which case the parameters are added to it with '&'.
    url += (url.find('?') == std::string::npos ? '?' : '&') + query;

    http::ClientRequest req;
    req.url = url;
    req.timeout = options.timeout;
    // The test is on the realm's URL, not the registry's, since that is where the credentials
    // would go. When it fails, the token is asked for anonymously.
    token_used_credentials = options.credentials && CredentialsMayGoTo(url);
    if (token_used_credentials) req.headers.Set("Authorization", BasicHeader());
    Result<http::ClientResponse> resp = co_await options.client->Do(std::move(req));
    if (!resp) co_return Fail(Wrap("failed to fetch registry token", resp.error()));
    if (resp->status != 200) {
      // 401 and 403 get their own error kind, so a caller can tell refused credentials from other
      // failures.
      co_return Fail(Error(Errorf("failed to fetch registry token: unexpected status %d", resp->status).message(),
                           resp->status == 401 || resp->status == 403 ? ErrorKind::kUnauthenticated
                                                                      : ErrorKind::kOther));
    }
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(resp->body, ec);
    if (ec || !v.is_object()) co_return Fail("failed to fetch registry token: answer is not a JSON object");
    // "token" is preferred; "access_token" counts only when the first is missing, empty or not a
    // string.
    for (std::string_view key : {"token", "access_token"}) {
      if (const auto* t = v.as_object().if_contains(key); t != nullptr && t->is_string() &&
                                                          !t->as_string().empty()) {
        co_return std::string(t->as_string());
      }
    }
    co_return Fail("failed to fetch registry token: answer holds no token");
  }

  // GET of a path below /v2/<repository>/, with challenges answered and
  // redirects followed; the answer's body is still to be read.
  asio::awaitable<Result<Stream>> Open(std::string path, std::string_view accept, bool blob) {
    // Sends the credentials without waiting for a challenge, but only while no earlier
    // authorization is remembered, so a token already obtained is not overwritten.
    if (options.basic_always && options.credentials && CredentialsMayGoTo(base) &&
        authorization.empty()) {
      authorization = BasicHeader();
      authorization_is_secret = true;
    }
    std::string url = base + "/v2/" + options.repository + path;
    // Lives across the loop's passes, so only one challenge is answered per call. A second 401
    // ends as an error instead of asking for tokens for ever.
    bool challenged = false;
    int redirects = 0;
    for (;;) {
      // Worked out anew on each pass, because a redirect may have changed the URL's origin.
      const bool at_registry = OriginOf(url) == origin;
      http::ClientRequest req;
      req.url = url;
      if (!accept.empty()) req.headers.Set("Accept", accept);
      // A redirect target on another origin (blob storage, a CDN) gets no
      // credentials: it authorises by the URL it handed out.
      if (at_registry && !authorization.empty() && (!authorization_is_secret || CredentialsMayGoTo(url))) {
        req.headers.Set("Authorization", authorization);
      }
      if (blob) {
        req.idle_timeout = options.timeout;
      } else {
        req.timeout = options.timeout;
      }
      Result<Stream> stream = co_await options.client->Open(std::move(req));
      if (!stream) co_return Fail(stream.error());
      int status = (*stream)->status();
      // 304 is no redirect and falls through to the unexpected status error.
      if (status >= 300 && status < 400 && status != 304) {
        std::string location((*stream)->headers().Get("Location"));
        if (location.empty()) co_return Fail(Errorf("redirect without location from %s", url));
        // With max_redirects at 5, the fifth redirect is still followed and the sixth fails.
        if (++redirects > options.max_redirects) co_return Fail(Errorf("stopped after %d redirects", options.max_redirects));
        // Resolved against the URL that answered, not the registry's base, so a relative location
        // stays on the host that sent it.
        url = ResolveLocation(url, location);
        if (url.empty()) co_return Fail(Errorf("invalid redirect location %q", location));
        continue;
      }
      // A 401 from another origin is not answered, so a redirect target cannot start a token
      // request.
      if (status == 401 && at_registry && !challenged) {
        challenged = true;
        Challenge c = ParseChallenge((*stream)->headers().Get("Www-Authenticate"));
        if (c.scheme == "bearer") {
          Result<std::string> token = co_await FetchToken(c);
          if (!token) co_return Fail(token.error());
          authorization = "Bearer " + *token;
          // Replaces whatever was remembered, including a token that the registry no longer takes,
          // and the loop repeats the same URL with it. A token bought with credentials is bound by
          // the same transport rule as they are.
          authorization_is_secret = token_used_credentials;
          continue;
        }
        // Without usable credentials a basic challenge falls through to the unauthenticated error
        // below.
        if (c.scheme == "basic" && options.credentials && CredentialsMayGoTo(url)) {
          authorization = BasicHeader();
          authorization_is_secret = true;
          continue;
        }
      }
      if (status == 401 || status == 403) {
        co_return Fail(Error(Errorf("unauthorized: status %d from %s", status, url).message(),
                             ErrorKind::kUnauthenticated));
      }
      if (status == 404) co_return Fail(base::NotFoundError(Errorf("%s: not found", url).message()));
      if (status != 200) co_return Fail(Errorf("unexpected status %d from %s", status, url));
      co_return stream;
    }
  }

  // Returns the bytes unchecked; FetchManifest compares their size and digest.
  asio::awaitable<Result<std::string>> ReadManifest(std::string reference) {
    Result<Stream> stream = co_await Open("/manifests/" + reference, kManifestAccept, false);
    if (!stream) co_return Fail(stream.error());
    Result<std::string> body = co_await (*stream)->ReadAll(options.max_manifest_bytes);
    if (!body) co_return Fail(Wrap("failed to read manifest", body.error()));
    co_return body;
  }

  asio::awaitable<Result<Descriptor>> Resolve(std::string reference) {
    Result<Stream> stream = co_await Open("/manifests/" + reference, kManifestAccept, false);
    if (!stream) co_return Fail(stream.error());
    std::string header_digest((*stream)->headers().Get("Docker-Content-Digest"));
    std::string content_type((*stream)->headers().Get("Content-Type"));
    Result<std::string> body = co_await (*stream)->ReadAll(options.max_manifest_bytes);
    if (!body) co_return Fail(Wrap("failed to read manifest", body.error()));
    Descriptor d;
    // The digest comes from the bytes received, so a tag resolves to what was really sent; the
    // registry's header only serves as a cross-check and may be absent.
    d.digest = Sha256Digest(*body);
    d.size = static_cast<int64_t>(body->size());
    if (!header_digest.empty() && header_digest != d.digest) {
      co_return Fail(Errorf("manifest digest mismatch: registry says %s, content is %s", header_digest,
                            d.digest));
    }
    // A reference that is itself a digest has to match the content. A tag has nothing to compare
    // with.
    if (reference.starts_with("sha256:") && reference != d.digest) {
      co_return Fail(Errorf("manifest digest mismatch: asked for %s, content is %s", reference, d.digest));
    }
    d.media_type = MediaTypeOf(content_type);
    // When the Content-Type is none of the four known types, say "application/json", the body's
    // own "mediaType" is used. If the body has none, the header's value stays.
    if (!IsIndexMediaType(d.media_type) && d.media_type != kMediaTypeImageManifest &&
        d.media_type != kMediaTypeDockerManifest) {
      boost::system::error_code ec;
      boost::json::value v = boost::json::parse(*body, ec);
      if (!ec && v.is_object()) {
        if (const auto* m = v.as_object().if_contains("mediaType"); m != nullptr && m->is_string()) {
          d.media_type = std::string(m->as_string());
        }
      }
    }
    // Stored only after the checks, under the digest of the content itself. The size was read
    // above, before the body is moved away.
    manifests[d.digest] = std::move(*body);
    co_return d;
  }

  asio::awaitable<Result<std::string>> FetchBlob(Descriptor d) {
    Result<Stream> stream = co_await Open("/blobs/" + d.digest, "", true);
    if (!stream) co_return Fail(stream.error());
    Sha256 hash;
    std::string out;
    // The reservation stops at 64 << 20, that is 67108864 bytes, so a huge declared size does not
    // claim that much memory up front. Larger blobs grow as pieces arrive.
    if (d.size > 0) out.reserve(static_cast<size_t>(std::min<int64_t>(d.size, 64 << 20)));
    for (;;) {
      Result<std::string_view> piece = co_await (*stream)->Next();
      if (!piece) co_return Fail(Wrap("failed to read blob", piece.error()));
      if (piece->empty()) break;
      // Tested before the append, so out never outgrows the declared size: with 8 of 10 bytes
      // held, a piece of 3 makes 11 and fails.
      if (static_cast<int64_t>(out.size() + piece->size()) > d.size) {
        co_return Fail(Errorf("blob %s is larger than its declared size %d", d.digest, d.size));
      }
      hash.Update(*piece);
      out.append(*piece);
    }
    if (static_cast<int64_t>(out.size()) != d.size) {
      co_return Fail(Errorf("blob %s is shorter than its declared size %d: %d bytes", d.digest, d.size,
                            out.size()));
    }
    // The hash was fed the same pieces as out, so a match vouches for the returned bytes. Finish
    // may be called only once.
    if (std::string got = hash.Finish(); got != d.digest) {
      co_return Fail(Errorf("blob digest mismatch: expected %s, content is %s", d.digest, got));
    }
    co_return out;
  }
};

// The base is built from the options, so they have to be moved in first. The origin goes through
// OriginOf, which gives it the same spelling as the origins Open compares it with.
Repository::Repository(RepositoryOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->base = (impl_->options.plain_http ? "http://" : "https://") + impl_->options.registry;
  impl_->origin = OriginOf(impl_->base);
}

// Defined here because destroying the unique_ptr needs the complete Impl.
Repository::~Repository() = default;

std::string Repository::BaseURL() const { return impl_->base; }

Result<Descriptor> Repository::Resolve(std::string_view reference) {
  if (!impl_->options.client) return Fail("registry client has no HTTP client");
  return RunSync(impl_->Resolve(std::string(reference)));
}

Result<std::string> Repository::FetchManifest(const Descriptor& d) {
  if (!impl_->options.client) return Fail("registry client has no HTTP client");
  // The sign is tested before the cast, which would turn -1 into the largest size_t. Sizes from 0
  // up to and including max_manifest_bytes pass.
  if (d.size < 0 || static_cast<size_t>(d.size) > impl_->options.max_manifest_bytes) {
    return Fail(Errorf("manifest %s size %d is out of range", d.digest, d.size));
  }
  std::string content;
  // A manifest that Resolve has read needs no second request. It still goes through the checks
  // below, as the caller's descriptor may state another size.
  if (auto it = impl_->manifests.find(d.digest); it != impl_->manifests.end()) {
    content = it->second;
  } else {
    Result<std::string> body = RunSync(impl_->ReadManifest(d.digest));
    if (!body) return Fail(body.error());
    content = std::move(*body);
  }
  if (static_cast<int64_t>(content.size()) != d.size) {
    return Fail(Errorf("manifest %s size mismatch: expected %d, got %d", d.digest, d.size, content.size()));
  }
  if (std::string got = Sha256Digest(content); got != d.digest) {
    return Fail(Errorf("manifest digest mismatch: expected %s, content is %s", d.digest, got));
  }
  return content;
}

Result<std::string> Repository::FetchBlob(const Descriptor& d) {
  if (!impl_->options.client) return Fail("registry client has no HTTP client");
  // The digest becomes part of the request path and is later compared as text with the computed
  // one, so only the exact lower-case form is let through.
  if (!IsSha256Digest(d.digest)) return Fail(Errorf("unsupported blob digest %q", d.digest));
  // Zero is allowed and stands for an empty blob, whose digest is still checked.
  if (d.size < 0) return Fail(Errorf("blob %s has a negative size", d.digest));
  return RunSync(impl_->FetchBlob(d));
}

}  // namespace pontrel::platform::oci
