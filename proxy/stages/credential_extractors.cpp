/*
 * Pulls the client's credential out of an incoming request, with one extractor per vendor style:
 * bearer token, key header, query parameter or SigV4 access key id. Each returns an owned string,
 * or a failure when the credential is absent or malformed; none of them looks the credential up.
 * The last two functions deal with the same credentials from the other side, naming the header
 * fields that carry them and dropping the key parameter from a query string.
 */
#include "proxy/stages/credential_extractors.h"

#include <iostream>
#include <vector>

#include "logger/logger.h"

namespace pontrel::proxy::stages {
namespace {

// The parts of `s` around every "Bearer " (with its blank).
std::vector<std::string_view> SplitBearer(std::string_view s) {
  // The match is case-sensitive and includes the trailing blank, so "bearer abc" is not split and
  // comes back as one part.
  constexpr std::string_view kSep = "Bearer ";
  std::vector<std::string_view> parts;
  while (true) {
    size_t at = s.find(kSep);
    // When nothing is found, `at` is npos and substr returns all that remains, so the last part is
    // always pushed. "Bearer abc" gives "" and "abc". The parts are views into the header, valid
    // only while it is.
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) break;
    s.remove_prefix(at + kSep.size());
  }
  return parts;
}

}  // namespace

Result<std::string> OpenAIValidator(const platform::http::Request& r) {
  std::string_view header = r.headers.Get("Authorization");
  if (header.empty()) {
    logger::Stderr()
        .Error()
        .Str("package", "proxy")
        .Str("function", "OpenAIValidator")
        .Msg("missing authorization header");
    return Fail("missing authorization header");
  }
  std::vector<std::string_view> parts = SplitBearer(header);
  // Two parts mean the separator occurred exactly once. One part means it was absent, and three or
  // more that it was repeated; both are refused.
  if (parts.size() != 2) {
    logger::Stderr()
        .Error()
        .Str("package", "proxy")
        .Str("function", "OpenAIValidator")
        .Msg("missing Bearer part");
    return Fail("invalid authorization header");
  }
  return std::string(parts[1]);
}

namespace {
// Splits the header as OpenAIValidator does, but writes to standard output instead of the logger,
// and only for a malformed header; a missing one is just returned as a failure.
Result<std::string> BearerSplitPrinting(const platform::http::Request& r) {
  std::string_view header = r.headers.Get("Authorization");
  if (header.empty()) return Fail("missing authorization header");
  std::vector<std::string_view> parts = SplitBearer(header);
  if (parts.size() != 2) {
    std::cout << "missing Bearer part" << std::endl;
    return Fail("invalid authorization header");
  }
  return std::string(parts[1]);
}
}  // namespace

Result<std::string> VertexValidator(const platform::http::Request& r) {
  return BearerSplitPrinting(r);
}
Result<std::string> HuggingFaceValidator(const platform::http::Request& r) {
  return BearerSplitPrinting(r);
}

Result<std::string> AnthropicValidator(const platform::http::Request& r) {
  std::string_view key = r.headers.Get("x-api-key");
  if (key.empty()) return Fail("missing authorization header");
  return std::string(key);
}

Result<std::string> GoogleAIValidator(const platform::http::Request& r) {
  std::string header(r.headers.Get("x-goog-api-key"));
  std::string query = platform::http::QueryValue(r.raw_query, "key");
  // The conflict is checked before either key is chosen, so header "k1" with query "k2" fails
  // instead of one silently winning. If both are "k1", or only one is given, that key is returned.
  if (!header.empty() && !query.empty() && header != query) {
    return Fail("ambiguous credentials: header and query keys do not match");
  }
  if (!header.empty()) return header;
  if (!query.empty()) return query;
  return Fail("missing authorization: 'x-goog-api-key' header or 'key' query parameter");
}

// Returns the access key id, the part of Credential before its first slash: "AWS4-HMAC-SHA256
// Credential=ID1/scope" gives "ID1". The rest of the header is not examined.
Result<std::string> BedrockValidator(const platform::http::Request& r) {
  std::string_view header = r.headers.Get("Authorization");
  if (header.empty()) return Fail("missing Authorization header");
  constexpr std::string_view kScheme = "AWS4-HMAC-SHA256 ";
  if (!header.starts_with(kScheme)) {
    return Fail("invalid Authorization header: expected AWS4-HMAC-SHA256 signature");
  }
  constexpr std::string_view kCredential = "Credential=";
  size_t at = header.find(kCredential);
  if (at == std::string_view::npos) return Fail("missing Credential in Authorization header");
  std::string_view rest = header.substr(at + kCredential.size());
  size_t slash = rest.find('/');
  // A missing slash and an empty id are told apart, so each gets its own message.
  if (slash == std::string_view::npos) return Fail("malformed Credential in Authorization header");
  if (slash == 0) return Fail("empty Access Key ID in Authorization header");
  return std::string(rest.substr(0, slash));
}

// Returns the header value as sent, scheme included: "Bearer abc" stays "Bearer abc".
Result<std::string> MockValidator(const platform::http::Request& r) {
  std::string_view header = r.headers.Get("Authorization");
  if (header.empty()) return Fail("missing authorization header");
  return std::string(header);
}

Result<std::string> DummyValidator(const platform::http::Request& r) {
  std::string_view header = r.headers.Get("Dummy-Authorization");
  if (header.empty()) return Fail("missing dummy-authorization header");
  return std::string(header);
}

// Tests the same case-sensitive prefix, blank included, that BedrockValidator requires, so the two
// agree on what counts as a signed request.
bool SignedWithSigV4(const platform::http::Headers& headers) {
  return headers.Get("Authorization").starts_with("AWS4-HMAC-SHA256 ");
}

bool IsGatewayCredentialField(std::string_view name, bool signed_request) {
  using platform::http::HeaderNameEqual;
  // Choosing by length first leaves at most two name comparisons per field. A new name must go
  // under the case equal to its length, or it will never match.
  switch (name.size()) {
    case 9:
      return HeaderNameEqual(name, "X-Api-Key");
    case 10:
      // The X-Amz fields count as credentials only when they accompany a signed request; otherwise
      // they are reported as ordinary fields.
      return signed_request && HeaderNameEqual(name, "X-Amz-Date");
    case 13:
      return HeaderNameEqual(name, "Authorization");
    case 14:
      return HeaderNameEqual(name, "X-Goog-Api-Key");
    case 19:
      return HeaderNameEqual(name, "Dummy-Authorization");
    case 20:
      return signed_request && (HeaderNameEqual(name, "X-Amz-Security-Token") ||
                                HeaderNameEqual(name, "X-Amz-Content-Sha256"));
    default:
      return false;
  }
}

// Rebuilds the query without its "key" pairs, keeping the order and raw spelling of the others:
// "a=1&key=s&b=2" becomes "a=1&b=2".
void StripGatewayKeyParameter(std::string& raw_query) {
  if (raw_query.empty()) return;
  std::string kept;
  std::string_view rest = raw_query;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    // Without an equals sign the whole pair is the name, so a bare "key" is dropped too, while
    // "keys=1" stays.
    std::string_view name = pair.substr(0, pair.find('='));
    if (name == "key") continue;
    // The separator depends on what was kept, not on position, so removing a leading key leaves no
    // stray ampersand.
    if (!kept.empty()) kept += '&';
    kept += pair;
  }
  // `rest` and `pair` view raw_query, so it can be replaced only once the loop is done.
  raw_query = std::move(kept);
}

}  // namespace pontrel::proxy::stages
