/*
 * Turns uploaded PEM text into stored bundles and reads them back by ID. Add lets
 * GetCertIDAndChainPEM check the upload, encrypt its private key under the secret and derive a
 * SHA-256 ID, then stores the bundle under "raw-", the org_id and that hash. List tries the cache,
 * the storage and the certificate directory in turn and has ParsePEMCertificate decrypt and parse
 * the text, so it needs the secret that Add used. The public key calls share a fetch of their own,
 * and ListPublicKeys keeps its fingerprints in the same cache as the certificates.
 */
#include "support/gateway/cert_manager.h"

#include <openssl/decoder.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <any>
#include <ctime>
#include <optional>
#include <utility>

#include "platform/encoding/hex.h"
#include "support/gateway/cert_files.h"
#include "support/gateway/repository.h"

namespace pontrel::support::gateway {
namespace {

constexpr std::string_view kRawPrefix = "raw-";
// ParsePEMCertificate gives a bare public key a common name with this prefix, and CertPool
// recognises it by that; the two must stay in step.
constexpr std::string_view kPublicKeyName = "Public Key: ";
constexpr std::string_view kPubCachePrefix = "pub-";
constexpr int64_t kCacheLifetimeS = 300;
constexpr int64_t kCacheSweepS = 600;

// Takes over the caller's reference instead of adding one, so it must not be given a borrowed
// pointer such as a get0 call returns.
std::shared_ptr<X509> OwnX509(X509* x) { return std::shared_ptr<X509>(x, X509_free); }
std::shared_ptr<EVP_PKEY> OwnKey(EVP_PKEY* k) { return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free); }

std::string StripRaw(std::string_view key) {
  if (key.starts_with(kRawPrefix)) key.remove_prefix(kRawPrefix.size());
  return std::string(key);
}

// A DER certificate; the whole input must be one certificate.
Result<std::shared_ptr<X509>> ParseX509(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x == nullptr) return Fail("x509: malformed certificate");
  // Owned before the length check, so that the early return frees it. d2i_X509 has moved p past
  // what it parsed; a p short of the end means extra bytes.
  std::shared_ptr<X509> cert = OwnX509(x);
  if (p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return Fail("x509: trailing data");
  }
  return cert;
}

// Takes the first common name of the subject as UTF-8, and gives an empty string when there is
// none or it cannot be converted.
std::string CommonName(X509* x) {
  X509_NAME* name = X509_get_subject_name(x);
  const int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (at < 0) return {};
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
  unsigned char* utf8 = nullptr;
  // OpenSSL allocates the buffer, so the text is copied out and the buffer freed below.
  const int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

CertLeaf LeafOf(std::shared_ptr<X509> x) {
  CertLeaf leaf;
  leaf.subject_common_name = CommonName(x.get());
  for (int i = 0; i < X509_get_ext_count(x.get()); ++i) {
    X509_EXTENSION* ext = X509_get_ext(x.get(), i);
    CertExtension e;
    char oid[128];
    // The last argument asks for the dotted number instead of a name. The return value is the full
    // length even when the text was cut, so it is limited to the 127 characters that fit beside
    // the terminator.
    const int n = OBJ_obj2txt(oid, sizeof oid, X509_EXTENSION_get_object(ext), 1);
    if (n > 0) e.oid.assign(oid, std::min<size_t>(static_cast<size_t>(n), sizeof oid - 1));
    e.critical = X509_EXTENSION_get_critical(ext) != 0;
    const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(ext);
    e.value.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                   static_cast<size_t>(ASN1_STRING_length(value)));
    leaf.extensions.push_back(std::move(e));
  }
  // Moved last, because the loop above still reads through x.
  leaf.x509 = std::move(x);
  return leaf;
}

// One DER structure decoded into a key of `type` (null: any) and shape
// `structure`; none when it does not decode as that.
std::shared_ptr<EVP_PKEY> Decode(std::string_view der, const char* structure, const char* type) {
  EVP_PKEY* key = nullptr;
  OSSL_DECODER_CTX* ctx = OSSL_DECODER_CTX_new_for_pkey(&key, "DER", structure, type,
                                                        EVP_PKEY_KEYPAIR, nullptr, nullptr);
  if (ctx == nullptr) return nullptr;
  const auto* data = reinterpret_cast<const unsigned char*>(der.data());
  size_t len = der.size();
  // The decoder lowers len to what it left unread, so bytes after the structure count as a
  // failure.
  const bool ok = OSSL_DECODER_from_data(ctx, &data, &len) == 1 && len == 0;
  OSSL_DECODER_CTX_free(ctx);
  if (!ok) {
    // A key may have been made even so, when only the left-over bytes were wrong; freeing null
    // does nothing.
    EVP_PKEY_free(key);
    return nullptr;
  }
  return OwnKey(key);
}

struct KeyPair {
  std::shared_ptr<X509> leaf;
  std::shared_ptr<EVP_PKEY> key;
};

// The TLS key pair check: the first certificate of the chain and a key that
// belongs to it.
Result<KeyPair> X509KeyPair(std::string_view chain_pem, std::string_view key_pem) {
  // Only the first certificate has to match the key; the later ones are not looked at here.
  std::optional<std::string> first_der;
  for (PemBlock& block : DecodeAllPem(chain_pem)) {
    if (block.type == "CERTIFICATE") {
      first_der = std::move(block.bytes);
      break;
    }
  }
  if (!first_der) return Fail("tls: failed to find any PEM data in certificate input");
  auto key_block = DecodePem(key_pem);
  if (!key_block) return Fail("tls: failed to find any PEM data in key input");
  Result<std::shared_ptr<X509>> leaf = ParseX509(*first_der);
  if (!leaf) return std::unexpected(leaf.error());
  Result<std::shared_ptr<EVP_PKEY>> key = ParsePrivateKey(key_block->first.bytes);
  if (!key) return std::unexpected(key.error());
  EVP_PKEY* public_key = X509_get0_pubkey(leaf->get());
  // The public key is borrowed from the certificate and must not be freed. EVP_PKEY_eq has
  // negative results for keys it cannot compare, so only 1 counts as a match.
  if (public_key == nullptr || EVP_PKEY_eq(public_key, key->get()) != 1) {
    return Fail("tls: private key does not match public key");
  }
  return KeyPair{std::move(*leaf), std::move(*key)};
}

bool IsHex(std::string_view s) { return platform::encoding::HexDecode(s).has_value(); }

// The storage holds PEM text under "raw-" keys. The cache holds what was parsed from it,
// certificates under the plain ID and fingerprints under "pub-" plus the ID.
class Manager final : public CertificateManager {
 public:
  Manager(std::shared_ptr<Handler> storage, std::string secret, const Logger* logger,
          bool migrate_cert_list, CertificateManagerFiles files)
      : storage_(std::move(storage)),
        own_logger_(logger == nullptr ? std::make_unique<Logger>(LogFormat::kText) : nullptr),
        logger_((logger ? *logger : *own_logger_)
                    .WithField("prefix", std::string(CertManagerLogPrefix))),
        cache_(New(kCacheLifetimeS, kCacheSweepS)),
        secret_(std::move(secret)),
        migrate_cert_list_(migrate_cert_list),
        files_(std::move(files)) {}

  Result<std::string> Add(std::string_view upload, std::string_view org_id) override {
    Result<CertIDAndChain> parsed = GetCertIDAndChainPEM(upload, secret_);
    if (!parsed) {
      logger_.Error(parsed.error().message());
      return std::unexpected(parsed.error());
    }
    // The org_id comes directly before the hash without a separator, and the result is the ID that
    // callers pass to List, GetRaw and Delete.
    const std::string cert_id = std::string(org_id) + parsed->id;
    const std::string raw_key = std::string(kRawPrefix) + cert_id;
    // The ID follows from the content, so uploading the same certificate again for the same org_id
    // ends here instead of overwriting the bundle.
    if (Result<bool> exists = storage_->Exists(raw_key); exists && *exists) {
      return Fail("Certificate with " + cert_id + " id already exists", ErrorKind::kAlreadyExists);
    }
    if (Status set = storage_->SetKey(raw_key, parsed->bundle, 0); !set) {
      logger_.Error(set.error().message());
      return std::unexpected(set.error());
    }
    // The index keeps the full "raw-" key, which ListAllIds strips again. The certificate is
    // already stored by now, so a failure here does not fail the upload.
    if (!org_id.empty()) (void)storage_->AppendToSet(std::string(org_id) + "-index", raw_key);
    return cert_id;
  }

  CertificatePool CertPool(const std::vector<std::string>& ids) override {
    CertificatePool pool;
    // A selection other than 0 keeps certificates that have no private key. A null entry is an ID
    // that could not be read or parsed.
    for (const auto& cert : List(ids, 1)) {
      if (cert == nullptr || cert->leaf.x509 == nullptr) continue;
      if (cert->leaf.subject_common_name.starts_with(kPublicKeyName)) continue;
      pool.AddCert(cert->leaf.x509);
    }
    return pool;
  }

  void Delete(std::string_view cert_id, std::string_view org_id) override {
    const std::string raw_key = std::string(kRawPrefix) + std::string(cert_id);
    if (!org_id.empty()) (void)storage_->RemoveFromList(std::string(org_id) + "-index", raw_key);
    (void)storage_->DeleteKey(raw_key);
    // List asks the cache first, so an entry left here would still be served after the deletion.
    cache_->Delete(cert_id);
  }

  void FlushCache() override { cache_->Flush(); }

  Result<std::string> GetRaw(std::string_view cert_id) override {
    return storage_->GetKey(std::string(kRawPrefix) + std::string(cert_id));
  }

  // Results follow the order of ids, with null for an ID that cannot be read or parsed. With
  // selection 0, certificates without a private key are left out entirely, so positions then need
  // not match those in ids.
  std::vector<std::shared_ptr<const Certificate>> List(const std::vector<std::string>& ids,
                                                       CertificateType selection) override {
    std::vector<std::shared_ptr<const Certificate>> out;
    for (const std::string& id : ids) {
      std::shared_ptr<const Certificate> cert;
      // Certificates and fingerprints share the cache, and an ID may itself
      // begin with "pub-": an entry of the other kind counts as a miss.
      std::optional<std::any> cached = cache_->Get(id);
      if (const auto* hit = cached ? std::any_cast<std::shared_ptr<const Certificate>>(&*cached)
                                   : nullptr) {
        cert = *hit;
      } else {
        Result<std::string> text = storage_->GetKey(std::string(kRawPrefix) + id);
        if (!text) {
          // An ID that the storage does not yield is tried as a relative path in the certificate
          // directory.
          text = ReadFileBeneath(files_.dir, id);
          if (!text) {
            logger_.Warn("Can't retrieve certificate:", id, text.error());
            out.push_back(nullptr);
            continue;
          }
        }
        Result<Certificate> parsed = ParsePEMCertificate(*text, secret_);
        if (!parsed) {
          logger_.Error("Error while parsing certificate: ", id, " ", parsed.error());
          logger_.Debug("Failed certificate: ", *text);
          out.push_back(nullptr);
          continue;
        }
        cert = std::make_shared<const Certificate>(std::move(*parsed));
        // Stored before the selection is applied, so a later call with another selection can use
        // it. Failures are not cached and are tried again on the next call.
        cache_->Set(id, cert, 0);
      }
      if (selection != 0 || cert->private_key != nullptr) out.push_back(std::move(cert));
    }
    return out;
  }

  std::vector<std::string> ListAllIds(std::string_view prefix) override {
    const std::string index_key = std::string(prefix) + "-index";
    const std::string marker_key = index_key + "-migrated";
    const bool exists = storage_->Exists(index_key).value_or(false);
    std::vector<std::string> ids;
    // The index is read when migration is off, or when it exists for a non-empty prefix. Otherwise
    // the IDs come from a scan of the "raw-" keys, which also fills the index.
    if (!migrate_cert_list_ || (exists && !prefix.empty())) {
      for (const std::string& entry :
           storage_->GetListRange(index_key, 0, -1).value_or(std::vector<std::string>{})) {
        ids.push_back(StripRaw(entry));
      }
    } else {
      if (storage_->GetKey(marker_key)) return {};
      const std::string pattern = std::string(kRawPrefix) + std::string(prefix) + "*";
      for (const std::string& key :
           storage_->GetKeys(pattern).value_or(std::vector<std::string>{})) {
        // The key is added with its "raw-" prefix, the same form that Add uses.
        if (!prefix.empty()) (void)storage_->AppendToSet(index_key, key);
        ids.push_back(StripRaw(key));
      }
    }
    (void)storage_->SetKey(marker_key, "1", 0);
    return ids;
  }

  // Gives one result for each ID, in order, and an empty string where the key cannot be read, so
  // callers can match results to ids by position.
  std::vector<std::string> ListPublicKeys(const std::vector<std::string>& ids) override {
    std::vector<std::string> out;
    for (const std::string& id : ids) {
      const std::string cache_key = std::string(kPubCachePrefix) + id;
      std::optional<std::any> cached = cache_->Get(cache_key);
      if (const auto* hit = cached ? std::any_cast<std::string>(&*cached) : nullptr) {
        out.push_back(*hit);
        continue;
      }
      std::optional<std::string> text = FetchPublicKeyText(id);
      if (!text) {
        out.emplace_back();
        continue;
      }
      auto block = DecodePem(*text);
      if (!block) {
        logger_.Error("Can't parse public key:", id);
        out.emplace_back();
        continue;
      }
      // The hash covers the decoded bytes of the first PEM block, so line breaks or text around
      // the block do not change it.
      std::string fingerprint = HexSHA256(block->first.bytes);
      cache_->Set(cache_key, fingerprint, 0);
      out.push_back(std::move(fingerprint));
    }
    return out;
  }

  std::shared_ptr<EVP_PKEY> ListRawPublicKey(std::string_view key_id) override {
    const std::string id(key_id);
    std::optional<std::string> text = FetchPublicKeyText(id);
    if (!text) return nullptr;
    auto block = DecodePem(*text);
    if (!block) {
      logger_.Error("Can't parse public key:", id);
      return nullptr;
    }
    const std::string& der = block->first.bytes;
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
    // Owned at once, so that a key followed by extra bytes is freed on the error path.
    std::shared_ptr<EVP_PKEY> owned = key ? OwnKey(key) : nullptr;
    if (owned == nullptr || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
      logger_.Error("Error while parsing public key:", id, "x509: malformed public key");
      return nullptr;
    }
    return owned;
  }

 private:
  // A key ID that is not hexadecimal names a file; a hexadecimal one is
  // read from the storage only.
  std::optional<std::string> FetchPublicKeyText(const std::string& id) {
    // "ab12" is looked up as "raw-ab12" in the storage, while "keys/site.pem" is read from the
    // directory; neither falls back to the other.
    if (!IsHex(id)) {
      Result<std::string> text = ReadFileBeneath(files_.dir, id);
      if (!text) {
        logger_.Error("Error while reading public key from file:", id, text.error());
        return std::nullopt;
      }
      return std::move(*text);
    }
    Result<std::string> text = storage_->GetKey(std::string(kRawPrefix) + id);
    if (!text) {
      logger_.Warn("Can't retrieve public key from Redis:", id, text.error());
      return std::nullopt;
    }
    return std::move(*text);
  }

  std::shared_ptr<Handler> storage_;
  std::unique_ptr<Logger> own_logger_;  // when the creator gave none
  // Must stay declared after own_logger_: members are initialised in declaration order, and this
  // one is built from own_logger_ when the creator passed none.
  LogEntry logger_;
  std::unique_ptr<Repository> cache_;
  std::string secret_;
  bool migrate_cert_list_;
  CertificateManagerFiles files_;
};

}  // namespace

// Gives 64 hexadecimal digits for the 32-byte digest. Storage keys are built from it, so another
// format would no longer find bundles already stored.
std::string HexSHA256(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  return platform::encoding::HexEncode(
      std::string_view(reinterpret_cast<const char*>(digest), size));
}

std::vector<std::string> CertificatePool::SubjectCommonNames() const {
  std::vector<std::string> out;
  out.reserve(certs_.size());
  // A certificate without a common name adds an empty string, so the result is as long as the
  // pool.
  for (const auto& cert : certs_) out.push_back(CommonName(cert.get()));
  return out;
}

std::unique_ptr<CertificateManager> NewCertificateManager(std::shared_ptr<Handler> storage,
                                                          std::string secret, const Logger* logger,
                                                          bool migrate_cert_list,
                                                          CertificateManagerFiles files) {
  return std::make_unique<Manager>(std::move(storage), std::move(secret), logger,
                                   migrate_cert_list, std::move(files));
}

Result<std::vector<PemBlock>> ParsePEM(std::string_view bytes, std::string_view secret) {
  std::vector<PemBlock> blocks;
  for (PemBlock& block : DecodeAllPem(bytes)) {
    // This header marks an encrypted block; blocks without it pass through unchanged. One block
    // that cannot be decrypted fails the whole text.
    if (block.Header("DEK-Info")) {
      Result<std::string> plain = DecryptPemBlock(block, secret);
      if (!plain) return std::unexpected(plain.error());
      block.bytes = std::move(*plain);
      // The bytes are plain now, so the headers and the ten characters of "ENCRYPTED " go too:
      // "ENCRYPTED PRIVATE KEY" becomes "PRIVATE KEY", and the block no longer claims to be
      // encrypted.
      block.headers.clear();
      if (const size_t at = block.type.find("ENCRYPTED "); at != std::string::npos) {
        block.type.erase(at, 10);
      }
    }
    blocks.push_back(std::move(block));
  }
  return blocks;
}

Result<Certificate> ParsePEMCertificate(std::string_view bytes, std::string_view secret) {
  Result<std::vector<PemBlock>> blocks = ParsePEM(bytes, secret);
  if (!blocks) return std::unexpected(blocks.error());
  Certificate cert;
  std::string id;
  bool have_leaf = false;
  for (PemBlock& block : *blocks) {
    if (block.type == "CERTIFICATE") {
      id = HexSHA256(block.bytes);
      cert.chain.push_back(std::move(block.bytes));
    } else if (block.type.ends_with("PRIVATE KEY")) {
      Result<std::shared_ptr<EVP_PKEY>> key = ParsePrivateKey(block.bytes);
      if (!key) return std::unexpected(key.error());
      cert.private_key = std::move(*key);
    } else if (block.type == "PUBLIC KEY") {
      // A bare public key has no X.509 structure, so the leaf gets just a name holding the
      // fingerprint, and the key's DER goes into the chain.
      cert.leaf = CertLeaf{};
      cert.leaf.subject_common_name = std::string(kPublicKeyName) + HexSHA256(block.bytes);
      have_leaf = true;
      cert.chain.push_back(std::move(block.bytes));
    }
  }
  if (cert.chain.empty()) return Fail("Can't find CERTIFICATE block");
  // With a public key in the text the front of the chain may not be a certificate, so it is parsed
  // only when no leaf was set above.
  if (!have_leaf) {
    Result<std::shared_ptr<X509>> leaf = ParseX509(cert.chain.front());
    if (!leaf) return std::unexpected(leaf.error());
    cert.leaf = LeafOf(std::move(*leaf));
  }
  // This first entry is not an extension of the certificate: its OID is empty and its value is the
  // hash computed in the loop, or empty when the text held no certificate.
  cert.leaf.extensions.insert(cert.leaf.extensions.begin(), CertExtension{{}, false, id});
  return cert;
}

// Accepts certificates with a private key, certificates alone or a public key alone. The ID is the
// SHA-256 of the DER of the first certificate or of the public key, so the private key and the
// rest of the chain do not affect it.
Result<CertIDAndChain> GetCertIDAndChainPEM(std::string_view upload, std::string_view secret) {
  std::optional<std::string> key_der, key_pem, public_key_pem;
  std::vector<std::string> cert_pems;
  for (PemBlock& block : DecodeAllPem(upload)) {
    if (block.type.ends_with("PRIVATE KEY")) {
      if (key_der) return Fail("Found multiple private keys", ErrorKind::kInvalidArgument);
      // Encoded before the next line moves the bytes out of the block.
      key_pem = EncodePem(block);
      key_der = std::move(block.bytes);
    } else if (block.type == "CERTIFICATE") {
      Result<std::shared_ptr<X509>> cert = ParseX509(block.bytes);
      if (!cert) return std::unexpected(cert.error());
      // A negative result means that notAfter has passed. This applies to every certificate of the
      // chain, not just the first.
      if (X509_cmp_current_time(X509_get0_notAfter(cert->get())) < 0) {
        return Fail("certificate is expired", ErrorKind::kInvalidArgument);
      }
      // Encoding the block afresh drops its headers and any text that stood between the blocks.
      cert_pems.push_back(EncodePem(PemBlock{"CERTIFICATE", {}, std::move(block.bytes)}));
    } else if (block.type == "PUBLIC KEY") {
      public_key_pem = EncodePem(PemBlock{"PUBLIC KEY", {}, std::move(block.bytes)});
    }
  }

  std::string chain;
  for (size_t i = 0; i < cert_pems.size(); ++i) {
    if (i > 0) chain += '\n';
    chain += cert_pems[i];
  }
  if (chain.empty()) {
    if (!public_key_pem) {
      return Fail("Failed to decode certificate. It should be PEM encoded.",
                  ErrorKind::kInvalidArgument);
    }
    // If a private key came with it, X509KeyPair fails below, because it needs a CERTIFICATE
    // block.
    chain = *public_key_pem;
  } else if (public_key_pem) {
    return Fail("Public keys can't be combined with certificates", ErrorKind::kInvalidArgument);
  }

  if (key_der) {
    // Checked before anything is encrypted, so a key that does not belong to the certificate never
    // reaches a bundle.
    Result<KeyPair> pair = X509KeyPair(chain, *key_pem);
    if (!pair) return std::unexpected(pair.error());
    Result<PemBlock> sealed = EncryptPemBlock("ENCRYPTED PRIVATE KEY", *key_der, secret);
    if (!sealed) return std::unexpected(sealed.error());
    // The call with null only measures. The second call writes and moves its pointer forward,
    // which is why it gets a separate one.
    int der_size = i2d_X509(pair->leaf.get(), nullptr);
    std::string leaf_der(static_cast<size_t>(der_size > 0 ? der_size : 0), '\0');
    auto* out = reinterpret_cast<unsigned char*>(leaf_der.data());
    i2d_X509(pair->leaf.get(), &out);
    // The encrypted key follows the chain, so the first block of the bundle is still the leaf
    // certificate.
    return CertIDAndChain{HexSHA256(leaf_der), chain + "\n" + EncodePem(*sealed)};
  }
  if (public_key_pem) {
    auto block = DecodePem(*public_key_pem);
    return CertIDAndChain{HexSHA256(block->first.bytes), *public_key_pem};
  }
  auto first = DecodePem(chain);
  Result<std::shared_ptr<X509>> cert =
      first ? ParseX509(first->first.bytes) : Result<std::shared_ptr<X509>>(Fail("no block"));
  if (!cert) return Fail("Error while parsing certificate: " + cert.error().message());
  return CertIDAndChain{HexSHA256(first->first.bytes), std::move(chain)};
}

Result<std::shared_ptr<EVP_PKEY>> ParsePrivateKey(std::string_view der) {
  // The encodings are tried in turn and the first that fits wins: a plain RSA key, then the PKCS#8
  // wrapping, then a plain EC key.
  if (auto key = Decode(der, "type-specific", "RSA")) return key;
  if (auto key = Decode(der, "PrivateKeyInfo", nullptr)) {
    const int id = EVP_PKEY_get_base_id(key.get());
    // The wrapping was decoded for any algorithm, so a valid key of another kind, such as Ed25519,
    // gets this error rather than the general one below.
    if (id != EVP_PKEY_RSA && id != EVP_PKEY_EC) {
      return Fail("tls: found unknown private key type in PKCS#8 wrapping");
    }
    return key;
  }
  if (auto key = Decode(der, "type-specific", "EC")) return key;
  return Fail("tls: failed to parse private key");
}

}  // namespace pontrel::support::gateway
