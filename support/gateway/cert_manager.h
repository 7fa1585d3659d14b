#pragma once
// The certificate manager of the API gateway module: keeps TLS
// certificates, chains with their private keys, and public keys in a
// Handler under IDs derived from SHA-256 fingerprints, and turns what it
// stores into parsed certificates, public-key fingerprints and certificate
// pools, caching what it parsed for 300 s.
//
// Stored layout (binds stored data):
//   "raw-" + ID              the bundle (PEM text)
//   org + "-index"           list of "raw-" + ID entries of an organisation
//   prefix + "-index-migrated"  "1" once ListAllIds ran for that prefix
// A bundle is the upload's certificates re-encoded as CERTIFICATE blocks in
// upload order, joined by a line feed, followed, when the upload had a
// private key, by a line feed and the key as an "ENCRYPTED PRIVATE KEY"
// block under the legacy PEM encryption (AES-256-CBC, DEK-Info header) with
// the manager's secret as password; or one PUBLIC KEY block.
// ID: the organisation ID followed by HexSHA256 of the first certificate's
// DER bytes (of the public key block's bytes for a public key).
//
// Errors reach the caller only from Add, GetRaw and the free functions;
// the list operations give an empty entry for each ID they cannot serve and
// log why. IDs that the storage cannot provide are read as file paths below
// the configured certificate directory only (cert_files.h); without one,
// nothing is read from files.
//
// Thread-safe: no lock of its own; the cache guards itself and the Handler
// is expected to. Two concurrent Add calls of one upload are not
// serialised (the existence test and the write are separate calls).

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "support/gateway/handler.h"
#include "support/gateway/log.h"
#include "support/gateway/pem.h"

namespace pontrel::support::gateway {

inline constexpr std::string_view CertManagerLogPrefix = "cert_storage";

// The 64 lower-case hexadecimal digits of the SHA-256 of `bytes`.
std::string HexSHA256(std::string_view bytes);

// One extension of a leaf. `oid` is the dotted object identifier; the
// manager's own ID extension has none.
struct CertExtension {
  std::string oid;
  bool critical = false;
  std::string value;  // the extension's value bytes
};

// The leaf of a parsed certificate: the X.509 certificate (none for a
// public key), its subject common name and its extensions, the first of
// which is the manager's ID extension.
struct CertLeaf {
  std::shared_ptr<X509> x509;
  std::string subject_common_name;
  std::vector<CertExtension> extensions;
};

// A ready TLS certificate: the DER chain, the private key or none, and the
// leaf.
struct Certificate {
  std::vector<std::string> chain;
  std::shared_ptr<EVP_PKEY> private_key;
  CertLeaf leaf;
};

// A set of X.509 certificates to trust, in the order added.
class CertificatePool {
 public:
  void AddCert(std::shared_ptr<X509> cert) { certs_.push_back(std::move(cert)); }
  const std::vector<std::shared_ptr<X509>>& Certs() const { return certs_; }
  // The subject common name of each certificate, in order.
  std::vector<std::string> SubjectCommonNames() const;

 private:
  std::vector<std::shared_ptr<X509>> certs_;
};

// The selection of List: 0 selects only certificates that carry a private
// key; any other value selects all.
using CertificateType = int;

class CertificateManager {
 public:
  virtual ~CertificateManager() = default;
  // Stores an upload (PEM text) under the organisation; gives its ID.
  virtual Result<std::string> Add(std::string_view upload, std::string_view org_id) = 0;
  virtual CertificatePool CertPool(const std::vector<std::string>& ids) = 0;
  virtual void Delete(std::string_view cert_id, std::string_view org_id) = 0;
  virtual void FlushCache() = 0;
  virtual Result<std::string> GetRaw(std::string_view cert_id) = 0;
  // One entry per ID (null where it could not be served), apart from
  // certificates left out by the selection.
  virtual std::vector<std::shared_ptr<const Certificate>> List(const std::vector<std::string>& ids,
                                                               CertificateType selection) = 0;
  virtual std::vector<std::string> ListAllIds(std::string_view prefix) = 0;
  // One fingerprint per ID, empty where none could be made.
  virtual std::vector<std::string> ListPublicKeys(const std::vector<std::string>& ids) = 0;
  virtual std::shared_ptr<EVP_PKEY> ListRawPublicKey(std::string_view key_id) = 0;
};

struct CertificateManagerFiles {
  // The directory below which IDs are read as file paths; empty: none.
  std::string dir;
};

// `logger` may be null: the manager then builds its own (standard error,
// text format, info level). Its messages carry prefix=cert_storage.
// `migrate_cert_list` lets ListAllIds build an index from a key scan.
std::unique_ptr<CertificateManager> NewCertificateManager(
    std::shared_ptr<Handler> storage, std::string secret, const Logger* logger,
    bool migrate_cert_list, CertificateManagerFiles files = {});

// All PEM blocks of `bytes`; blocks with a DEK-Info header are decrypted
// with `secret`, lose their headers and the first "ENCRYPTED " of their
// type. A failed decryption fails the whole call.
Result<std::vector<PemBlock>> ParsePEM(std::string_view bytes, std::string_view secret);
// A stored bundle (or any PEM text) as a parsed certificate.
Result<Certificate> ParsePEMCertificate(std::string_view bytes, std::string_view secret);
struct CertIDAndChain {
  std::string id;      // without the organisation ID
  std::string bundle;  // what Add stores
};
// Checks an upload and builds its ID and bundle.
Result<CertIDAndChain> GetCertIDAndChainPEM(std::string_view upload, std::string_view secret);
// A private key from DER: PKCS #1 RSA, PKCS #8 (RSA or ECDSA only), SEC 1 EC.
Result<std::shared_ptr<EVP_PKEY>> ParsePrivateKey(std::string_view der);

}  // namespace pontrel::support::gateway
