/*
 * Signs an HTTP request with AWS Signature Version 4 and stores the result in its headers. Sign()
 * validates its input, sets the date and token headers, collects the headers to be signed, and
 * then builds three texts in turn: the canonical request, the string to sign, which holds the hash
 * of the first, and the signature over the second. One sorted header list feeds both the header
 * lines and the SignedHeaders list, and one timestamp feeds the date header, the scope and the
 * key, because the receiver recomputes everything from what it is sent.
 */
#include "platform/sigv4/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <ctime>
#include <utility>
#include <vector>

#include "platform/encoding/hex.h"
#include "platform/http/request.h"

namespace pontrel::platform::sigv4 {
namespace {

using base::InvalidArgumentError;

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

// Returns the raw digest, not hex, since SigningKey feeds each result in as the next key. The
// bytes may include NUL, hence the string built with an explicit length.
std::string Hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string Sha256(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(out), len);
}

// Handles ASCII only and ignores the locale, unlike std::tolower, so names come out the same on
// every host.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '_' || c == '.' || c == '~';
}


// The fields are views into the URL given to SplitUrl, so that text must outlive them. An absent
// path or query is empty.
struct UrlParts {
  std::string_view scheme;
  std::string_view host;  // with port
  std::string_view path;
  std::string_view query;
};

Result<UrlParts> SplitUrl(std::string_view url) {
  UrlParts parts;
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0) {
    return Fail(InvalidArgumentError("sigv4: URL has no scheme"));
  }
  parts.scheme = url.substr(0, sep);
  std::string_view rest = url.substr(sep + 3);
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  // Drops user information up to the last '@', so "u:p@h:8080" leaves "h:8080".
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority = authority.substr(at + 1);
  if (authority.empty()) return Fail(InvalidArgumentError("sigv4: URL has no host"));
  parts.host = authority;
  if (end == std::string_view::npos) return parts;
  rest = rest.substr(end);
  size_t q = rest.find('?');
  parts.path = rest.substr(0, q);
  if (q != std::string_view::npos) parts.query = rest.substr(q + 1);
  return parts;
}

std::string HostHeader(const UrlParts& parts) {
  std::string host = ToLower(parts.host);
  std::string scheme = ToLower(parts.scheme);
  auto strip = [&](std::string_view port) {
    // The suffix includes the colon, so ":8443" is not mistaken for ":443". The size check keeps a
    // host made up of the port alone from becoming empty.
    if (host.size() > port.size() && host.ends_with(port)) host.resize(host.size() - port.size());
  };
  if (scheme == "https") strip(":443");
  if (scheme == "http") strip(":80");
  return host;
}

std::string CanonicalQuery(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> params;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    // Skips empty pieces, so "a=1&&b=2" yields two parameters and no stray "=".
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string_view key = part.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
    params.emplace_back(UriEncode(http::UnescapeQueryLenient(key), false),
                        UriEncode(http::UnescapeQueryLenient(value), false));
  }
  // Sorted after encoding, because the order is that of the encoded bytes: ":" becomes "%3A" and
  // sorts before "0", though the raw ':' sorts after it. Equal keys fall back to their values.
  std::sort(params.begin(), params.end());
  std::string out;
  for (const auto& [key, value] : params) {
    if (!out.empty()) out.push_back('&');
    out += key;
    out.push_back('=');
    out += value;
  }
  return out;
}

// Trims the value and folds runs of spaces into one.
std::string CanonicalValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  bool space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      space = true;
      continue;
    }
    // A space is written only once another character follows it, which drops trailing blanks; the
    // check for empty output drops leading ones. "  a   b  c " becomes "a b c".
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

// Tested before the caller's filter, so no filter can bring these names back. An Authorization
// value left from an earlier signing would otherwise become part of the new one.
bool NeverSigned(std::string_view lower_name) {
  return lower_name == "authorization" || lower_name == "user-agent" ||
         lower_name == "x-amzn-trace-id" || lower_name == "expect";
}

}  // namespace

bool SignAllHeaders(std::string_view) { return true; }

bool SignWireHeaders(std::string_view lower_name) {
  return lower_name == "host" || lower_name == "content-type" || lower_name.starts_with("x-amz-");
}

std::string UriEncode(std::string_view s, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Plain char may be signed, and a byte above 0x7F would then give a negative index into kHex.
    auto c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c) || (keep_slash && c == '/')) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string PayloadHash(std::string_view body) { return encoding::HexEncode(Sha256(body)); }

std::string SigningKey(std::string_view secret, std::string_view date, std::string_view region,
                       std::string_view service) {
  std::string key = "AWS4";
  key += secret;
  // Each result keys the next step, so the order is fixed and the final key is good for one date,
  // region and service only.
  std::string k = Hmac(key, date);
  k = Hmac(k, region);
  k = Hmac(k, service);
  return Hmac(k, "aws4_request");
}

std::string AmzDate(std::chrono::system_clock::time_point time) {
  std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm tm{};
  // UTC, as the 'Z' in the format states. gmtime_r fills the local tm instead of a shared static
  // one, so threads can call this at once.
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

Result<Signature> Sign(const SignInput& in, const Credentials& credentials,
                       http::Headers& headers) {
  if (credentials.access_key_id.empty() || credentials.secret_access_key.empty()) {
    return Fail(InvalidArgumentError("sigv4: access key ID and secret access key are required"));
  }
  // Both checks come before the first header write, so a failed call leaves the headers as they
  // were.
  auto parts = SplitUrl(in.url);
  if (!parts) return Fail(parts.error());

  const std::string amz_date = AmzDate(in.time);
  // "20150830T123600Z" gives "20150830". It is a view into amz_date, so the scope and the key
  // cannot disagree with the X-Amz-Date header around midnight.
  const std::string_view date = std::string_view(amz_date).substr(0, 8);
  // The date and token must be set before the loop below, or they would be sent unsigned.
  headers.Set("X-Amz-Date", amz_date);
  if (!credentials.session_token.empty()) {
    headers.Set("X-Amz-Security-Token", credentials.session_token);
  } else {
    // Removes a token left by an earlier signing, which would not belong to these credentials.
    headers.Del("X-Amz-Security-Token");
  }

  // Name -> values in arrival order; names sorted afterwards.
  std::vector<std::pair<std::string, std::string>> signed_fields;
  bool has_host = false;
  for (const auto& field : headers) {
    std::string name = ToLower(field.name);
    if (NeverSigned(name) || !in.filter(name)) continue;
    if (name == "host") has_host = true;
    std::string value = CanonicalValue(field.value);
    auto it = std::find_if(signed_fields.begin(), signed_fields.end(),
                           [&](const auto& f) { return f.first == name; });
    // A repeated header becomes one entry with its values joined by commas in arrival order, so
    // names are unique by the time they are sorted.
    if (it != signed_fields.end()) {
      it->second += ',';
      it->second += value;
    } else {
      signed_fields.emplace_back(std::move(name), std::move(value));
    }
  }
  // A Host header already present wins over the URL. This has to precede the sort so that "host"
  // lands in its place.
  if (!has_host && in.filter("host")) signed_fields.emplace_back("host", HostHeader(*parts));
  std::sort(signed_fields.begin(), signed_fields.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });

  Signature sig;
  for (const auto& [name, value] : signed_fields) {
    if (!sig.signed_headers.empty()) sig.signed_headers.push_back(';');
    sig.signed_headers += name;
  }

  std::string& creq = sig.canonical_request;
  creq.reserve(256);
  creq += in.method;
  creq += '\n';
  // The path is already percent-encoded, so its '%' is encoded again: "a%3A0" becomes "a%253A0".
  // Slashes stay.
  creq += parts->path.empty() ? std::string("/") : UriEncode(parts->path, true);
  creq += '\n';
  creq += CanonicalQuery(parts->query);
  creq += '\n';
  for (const auto& [name, value] : signed_fields) {
    creq += name;
    creq += ':';
    creq += value;
    creq += '\n';
  }
  // Each header line ends in its own newline, so this one makes the blank line that closes the
  // header block.
  creq += '\n';
  creq += sig.signed_headers;
  creq += '\n';
  creq += in.payload_hash;

  std::string scope;
  scope += date;
  scope += '/';
  scope += in.region;
  scope += '/';
  scope += in.service;
  scope += "/aws4_request";

  std::string& sts = sig.string_to_sign;
  sts += kAlgorithm;
  sts += '\n';
  sts += amz_date;
  sts += '\n';
  sts += scope;
  sts += '\n';
  sts += encoding::HexEncode(Sha256(creq));

  sig.signature = encoding::HexEncode(
      Hmac(SigningKey(credentials.secret_access_key, date, in.region, in.service), sts));

  sig.authorization += kAlgorithm;
  sig.authorization += " Credential=";
  sig.authorization += credentials.access_key_id;
  sig.authorization += '/';
  sig.authorization += scope;
  sig.authorization += ", SignedHeaders=";
  sig.authorization += sig.signed_headers;
  sig.authorization += ", Signature=";
  sig.authorization += sig.signature;
  // Set replaces an Authorization value from an earlier signing rather than adding a second one.
  headers.Set("Authorization", sig.authorization);
  return sig;
}

}  // namespace pontrel::platform::sigv4
