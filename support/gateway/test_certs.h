#pragma once
// For tests: keys and certificates made with OpenSSL at run time (nothing
// is committed), and their PEM and DER forms.

#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

namespace pontrel::support::gateway::testing {

using KeyPtr = std::shared_ptr<EVP_PKEY>;
using CertPtr = std::shared_ptr<X509>;

inline KeyPtr NewEcKey() {
  return KeyPtr(EVP_EC_gen("P-256"), EVP_PKEY_free);
}

inline KeyPtr NewRsaKey() {
  return KeyPtr(EVP_RSA_gen(2048), EVP_PKEY_free);
}

inline KeyPtr NewEd25519Key() {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "ED25519", nullptr);
  EVP_PKEY_keygen_init(ctx);
  EVP_PKEY_keygen(ctx, &key);
  EVP_PKEY_CTX_free(ctx);
  return KeyPtr(key, EVP_PKEY_free);
}

// A certificate for `key` named `cn`, signed by `issuer_key` under
// `issuer` (self-signed when issuer is null), valid from `from_s` to `to_s`
// seconds relative to now.
inline CertPtr NewCert(const std::string& cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key,
                       long from_s = -3600, long to_s = 86400, bool ca = false) {
  static long serial = 1;
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x), from_s);
  X509_gmtime_adj(X509_getm_notAfter(x), to_s);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer ? issuer : x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext =
      X509V3_EXT_conf_nid(nullptr, &v3, NID_basic_constraints, ca ? "critical,CA:TRUE" : "CA:FALSE");
  X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  X509_sign(x, issuer_key ? issuer_key : key, EVP_sha256());
  return CertPtr(x, X509_free);
}

inline std::string CertDer(X509* x) {
  unsigned char* out = nullptr;
  const int n = i2d_X509(x, &out);
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return der;
}

inline std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string text(data, static_cast<size_t>(n));
  BIO_free(bio);
  return text;
}

inline std::string CertPem(X509* x) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  return BioText(bio);
}

// PKCS #8 "PRIVATE KEY".
inline std::string KeyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  return BioText(bio);
}

// The traditional form ("RSA PRIVATE KEY", "EC PRIVATE KEY"), encrypted
// with the legacy PEM encryption when a password is given.
inline std::string TraditionalKeyPem(EVP_PKEY* key, const std::string& password = {}) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey_traditional(
      bio, key, password.empty() ? nullptr : EVP_aes_256_cbc(),
      reinterpret_cast<unsigned char*>(const_cast<char*>(password.data())),
      static_cast<int>(password.size()), nullptr, nullptr);
  return BioText(bio);
}

inline std::string PublicKeyPem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, key);
  return BioText(bio);
}

inline std::string PublicKeyDer(EVP_PKEY* key) {
  unsigned char* out = nullptr;
  const int n = i2d_PUBKEY(key, &out);
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return der;
}

// DER of the key in the named structure: "PrivateKeyInfo" (PKCS #8) or
// "type-specific" (PKCS #1 for RSA, SEC 1 for EC).
inline std::string PrivateKeyDer(EVP_PKEY* key, const char* structure) {
  OSSL_ENCODER_CTX* ctx =
      OSSL_ENCODER_CTX_new_for_pkey(key, EVP_PKEY_KEYPAIR, "DER", structure, nullptr);
  unsigned char* out = nullptr;
  size_t n = 0;
  OSSL_ENCODER_to_data(ctx, &out, &n);
  OSSL_ENCODER_CTX_free(ctx);
  std::string der(reinterpret_cast<char*>(out), n);
  OPENSSL_free(out);
  return der;
}

}  // namespace pontrel::support::gateway::testing
