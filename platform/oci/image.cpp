/*
 * Turns the JSON of image indexes and manifests into plain records and computes the SHA-256
 * digests that name content. Both parsers take the same path: ParseObject checks the outer object,
 * ReadDescriptor reads each entry, and the first bad entry fails the whole parse. Absent members
 * are left at their defaults. A Sha256 is ready once constructed, takes any number of Update calls
 * and then one Finish; Sha256Digest does all of that for data held in one piece.
 */
#include "platform/oci/image.h"

#include <openssl/evp.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "platform/encoding/hex.h"

namespace pontrel::platform::oci {
namespace {

namespace json = boost::json;

// A missing member and one that is not a string both give an empty text, so callers cannot tell
// the two apart.
std::string Str(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

Result<Descriptor> ReadDescriptor(const json::value& v, std::string_view what) {
  if (!v.is_object()) return Fail(base::InvalidArgumentError(std::string(what) + " is not an object"));
  const json::object& o = v.as_object();
  Descriptor d;
  d.media_type = Str(o, "mediaType");
  d.digest = Str(o, "digest");
  // A missing size stays 0. A fraction such as 1.5, a text or a number above INT64_MAX is refused.
  // A negative whole number passes here; the repository's fetch methods reject it.
  if (const json::value* size = o.if_contains("size")) {
    if (size->is_int64()) {
      d.size = size->as_int64();
    } else if (size->is_uint64() && size->as_uint64() <= INT64_MAX) {
      d.size = static_cast<int64_t>(size->as_uint64());
    } else {
      return Fail(base::InvalidArgumentError(std::string(what) + " has an invalid size"));
    }
  }
  if (const json::value* a = o.if_contains("annotations"); a != nullptr && a->is_object()) {
    for (const auto& [k, val] : a->as_object()) {
      if (val.is_string()) d.annotations[std::string(k)] = std::string(val.as_string());
    }
  }
  if (const json::value* p = o.if_contains("platform"); p != nullptr && p->is_object()) {
    const json::object& po = p->as_object();
    // An object under "platform" sets the optional even if it is empty; its missing fields become
    // empty texts.
    d.platform = Platform{Str(po, "os"), Str(po, "architecture"), Str(po, "variant")};
  }
  return d;
}

Result<json::object> ParseObject(std::string_view text, std::string_view what) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  // Testing ec first reports the parser's own message; the null value left by a failed parse would
  // otherwise be reported as not being an object.
  if (ec) return Fail(base::InvalidArgumentError(std::string(what) + " is not valid JSON: " + ec.message()));
  if (!v.is_object()) return Fail(base::InvalidArgumentError(std::string(what) + " is not a JSON object"));
  return std::move(v.as_object());
}

}  // namespace

bool IsIndexMediaType(std::string_view media_type) {
  return media_type == kMediaTypeImageIndex || media_type == kMediaTypeDockerManifestList;
}

Result<Index> ParseIndex(std::string_view text) {
  Result<json::object> o = ParseObject(text, "index");
  if (!o) return Fail(o.error());
  Index index;
  // An index without "manifests" parses as an empty one, but a null there is an error, as null is
  // not an array.
  if (const json::value* m = o->if_contains("manifests"); m != nullptr) {
    if (!m->is_array()) return Fail(base::InvalidArgumentError("index manifests is not an array"));
    for (const json::value& entry : m->as_array()) {
      Result<Descriptor> d = ReadDescriptor(entry, "index entry");
      if (!d) return Fail(d.error());
      index.manifests.push_back(std::move(*d));
    }
  }
  return index;
}

Result<Manifest> ParseManifest(std::string_view text) {
  Result<json::object> o = ParseObject(text, "manifest");
  if (!o) return Fail(o.error());
  Manifest manifest;
  // A null config counts as absent, while null layers below are refused.
  if (const json::value* c = o->if_contains("config"); c != nullptr && !c->is_null()) {
    Result<Descriptor> d = ReadDescriptor(*c, "manifest config");
    if (!d) return Fail(d.error());
    manifest.config = std::move(*d);
  }
  if (const json::value* l = o->if_contains("layers"); l != nullptr) {
    if (!l->is_array()) return Fail(base::InvalidArgumentError("manifest layers is not an array"));
    for (const json::value& entry : l->as_array()) {
      Result<Descriptor> d = ReadDescriptor(entry, "manifest layer");
      if (!d) return Fail(d.error());
      manifest.layers.push_back(std::move(*d));
    }
  }
  return manifest;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::Update(std::string_view data) {
  EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data.data(), data.size());
}

std::string Sha256::Finish() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // SHA-256 sets n to 32, which makes 64 hex digits after the prefix.
  EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out, &n);
  return "sha256:" + encoding::HexEncode(std::string_view(reinterpret_cast<const char*>(out), n));
}

std::string Sha256Digest(std::string_view data) {
  Sha256 h;
  h.Update(data);
  return h.Finish();
}

bool IsSha256Digest(std::string_view digest) {
  // 7 is the length of "sha256:", so a valid digest has 71 characters. Upper-case hex is refused,
  // which lets digests be compared as plain text with what Finish returns.
  if (!digest.starts_with("sha256:") || digest.size() != 7 + 64) return false;
  for (char c : digest.substr(7)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace pontrel::platform::oci
