/*
 * Seals and opens stored text with AES-256-GCM, hashes and checks secrets, derives keys, and makes
 * random identifiers. NewCryptoService checks the key and fetches the cipher once; Encrypt and
 * Decrypt then read that shared key and cipher, each call with a context of its own. FillRandom
 * supplies the nonces, key pairs and tokens. HashSecret writes a prefix that VerifySecret later
 * reads to choose the check, so the two must change together. Failures during construction end the
 * process, while Encrypt, Decrypt and the generators report theirs in a Result.
 */
#include "internal/services/crypto_service.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "logger/logger.h"
#include "models/password.h"
#include "platform/encoding/base64.h"
#include "platform/encoding/hex.h"

namespace pontrel::internal::services {
namespace {

constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kKeyIdBytes = 16;
constexpr std::size_t kSecretBytes = 32;
constexpr std::size_t kDerivedKeySize = 32;
constexpr std::string_view kBcryptPrefix = "bcrypt:";
constexpr std::string_view kSha256Prefix = "sha256:";
// Keys derived with an empty salt depend on these exact bytes; a changed value yields different
// keys for the same password.
constexpr std::string_view kDefaultSalt = "tarnish-fallback-grain-07";
// What a failed open says: a wrong key, altered bytes and a sealed part too
// short to hold the tag are indistinguishable on purpose.
constexpr std::string_view kOpenFailed = "cipher: message authentication failed";

[[noreturn]] void StopProcess(std::string_view message) {
  logger::Fatal().Msg(message);
  std::exit(1);  // Fatal does not return; this only documents the contract
}

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;

// Const strings and views bind to this overload; a mutable std::string picks the writable one
// below, which output buffers need.
const unsigned char* Bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}
unsigned char* Bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// The lengths may differ early, but for equal lengths CRYPTO_memcmp reads all the bytes, so the
// time taken does not show where the first difference lies.
bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

struct CryptoService::Cipher {
  struct Deleter {
    void operator()(EVP_CIPHER* c) const { EVP_CIPHER_free(c); }
  };
  // An EVP_CIPHER is immutable once fetched and may be used by many
  // contexts on many threads at once; contexts are per call.
  std::unique_ptr<EVP_CIPHER, Deleter> aes_gcm;
};

Status FillRandom(unsigned char* out, std::size_t size) {
  while (size > 0) {
    // getrandom may deliver fewer bytes than asked for, or be interrupted by a signal before
    // delivering any, so the loop advances by n and asks again for the rest.
    const ssize_t n = getrandom(out, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(std::strerror(errno));
    }
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  return platform::encoding::HexEncode(
      std::string_view(reinterpret_cast<const char*>(digest), size));
}

std::shared_ptr<CryptoService> NewCryptoService(std::string_view key) {
  if (key.size() != kKeySize) {
    StopProcess("encryption key must be exactly 32 bytes, got " + std::to_string(key.size()));
  }
  auto cipher = std::make_unique<CryptoService::Cipher>();
  cipher->aes_gcm.reset(EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr));
  if (!cipher->aes_gcm) StopProcess("failed to create AES cipher: AES-256-GCM is unavailable");
  // Encrypt and Decrypt set no nonce length and rely on the cipher's default, so that default must
  // match the 12 bytes they lay out.
  if (EVP_CIPHER_get_iv_length(cipher->aes_gcm.get()) != static_cast<int>(kNonceSize)) {
    StopProcess("failed to create GCM: unexpected nonce size");
  }
  return std::shared_ptr<CryptoService>(new CryptoService(std::string(key), std::move(cipher)));
}

CryptoService::CryptoService(std::string key, std::unique_ptr<Cipher> cipher)
    : key_(std::move(key)), cipher_(std::move(cipher)) {}

// Defaulted here, where Cipher is a complete type, as unique_ptr needs in order to delete it.
CryptoService::~CryptoService() = default;

Result<std::string> CryptoService::Encrypt(std::string_view plaintext) const {
  if (plaintext.empty()) return std::string();
  // EVP lengths are ints.
  if (plaintext.size() > static_cast<std::size_t>(INT_MAX) - kNonceSize - kTagSize) {
    return Fail("failed to encrypt: plaintext too large");
  }
  // One buffer holds all three parts: a 5-byte text gives 33 bytes, with the nonce at 0-11, the
  // ciphertext at 12-16 and the tag at 17-32.
  std::string sealed(kNonceSize + plaintext.size() + kTagSize, '\0');
  if (auto st = FillRandom(Bytes(sealed), kNonceSize); !st) {
    return Fail(Wrap("failed to generate nonce", st.error()));
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int out_len = 0;
  int final_len = 0;
  unsigned char* body = Bytes(sealed) + kNonceSize;
  // GCM ciphertext is as long as the plaintext, so it fits exactly between nonce and tag. The
  // order of the calls matters: the tag can be read only after the final step.
  if (!ctx ||
      EVP_EncryptInit_ex2(ctx.get(), cipher_->aes_gcm.get(), Bytes(key_), Bytes(sealed),
                          nullptr) != 1 ||
      EVP_EncryptUpdate(ctx.get(), body, &out_len, Bytes(plaintext),
                        static_cast<int>(plaintext.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), body + out_len, &final_len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTagSize,
                          body + plaintext.size()) != 1) {
    return Fail("failed to encrypt: cipher failure");
  }
  return platform::encoding::Base64Encode(sealed);
}

Result<std::string> CryptoService::Decrypt(std::string_view ciphertext) const {
  if (ciphertext.empty()) return std::string();
  auto decoded = platform::encoding::Base64Decode(ciphertext);
  if (!decoded) return Fail(Wrap("failed to decode base64", decoded.error()));
  const std::string& data = *decoded;
  if (data.size() < kNonceSize) return Fail("ciphertext too short");
  if (data.size() > static_cast<std::size_t>(INT_MAX)) {
    return Fail("failed to decrypt: " + std::string(kOpenFailed));
  }
  // Sizes 12 to 27 hold a nonce but no full tag and count as failed authentication. Returning here
  // also keeps the subtraction for body from wrapping around.
  if (data.size() < kNonceSize + kTagSize) return Fail("failed to decrypt: " + std::string(kOpenFailed));

  const std::string_view nonce(data.data(), kNonceSize);
  const std::string_view body(data.data() + kNonceSize, data.size() - kNonceSize - kTagSize);
  std::string tag(data.data() + data.size() - kTagSize, kTagSize);
  std::string plain(body.size(), '\0');
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int out_len = 0;
  int final_len = 0;
  unsigned char scratch[16];
  // The update step writes plaintext that is not yet authenticated. The final step compares the
  // tag, which must be set before it, and plain may be returned only once that succeeds. For a
  // 28-byte input body is empty and scratch serves as the output buffer.
  if (!ctx ||
      EVP_DecryptInit_ex2(ctx.get(), cipher_->aes_gcm.get(), Bytes(key_), Bytes(nonce),
                          nullptr) != 1 ||
      EVP_DecryptUpdate(ctx.get(), plain.empty() ? scratch : Bytes(plain), &out_len, Bytes(body),
                        static_cast<int>(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTagSize, Bytes(tag)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), scratch, &final_len) != 1) {
    return Fail("failed to decrypt: " + std::string(kOpenFailed));
  }
  return plain;
}

Result<KeyPair> CryptoService::GenerateKeyPair() const {
  std::string key_id(kKeyIdBytes, '\0');
  if (auto st = FillRandom(Bytes(key_id), key_id.size()); !st) {
    return Fail(Wrap("failed to generate key ID", st.error()));
  }
  std::string secret(kSecretBytes, '\0');
  if (auto st = FillRandom(Bytes(secret), secret.size()); !st) {
    return Fail(Wrap("failed to generate secret", st.error()));
  }
  return KeyPair{platform::encoding::Base64Encode(key_id, platform::encoding::Base64::kURL),
                 platform::encoding::Base64Encode(secret, platform::encoding::Base64::kURL)};
}

Result<std::string> CryptoService::GenerateSecureToken(int length) const {
  // Must come before the cast: -1 as a size_t would be an enormous length. Zero is accepted and
  // gives an empty token.
  if (length < 0) {
    return Fail(Wrap("failed to generate secure token", Error("negative length")));
  }
  std::string raw(static_cast<std::size_t>(length), '\0');
  if (auto st = FillRandom(Bytes(raw), raw.size()); !st) {
    return Fail(Wrap("failed to generate secure token", st.error()));
  }
  return platform::encoding::Base64Encode(raw, platform::encoding::Base64::kURL);
}

std::string CryptoService::HashSecret(std::string_view secret) const {
  // When BcryptHash yields nothing, as for a 73-byte secret, control falls through to SHA-256; the
  // prefix records which of the two was used.
  if (auto hash = models::BcryptHash(secret, models::kBcryptDefaultCost)) {
    return std::string(kBcryptPrefix) + *hash;
  }
  return std::string(kSha256Prefix) + Sha256Hex(secret);
}

bool CryptoService::VerifySecret(std::string_view secret, std::string_view stored_hash) const {
  if (secret.empty() || stored_hash.empty()) return false;
  // The strict size test keeps a bare prefix with no hash after it away from BcryptCompare; it
  // ends at the final false.
  if (stored_hash.size() > kBcryptPrefix.size() && stored_hash.starts_with(kBcryptPrefix)) {
    return models::BcryptCompare(stored_hash.substr(kBcryptPrefix.size()), secret);
  }
  if (stored_hash.starts_with(kSha256Prefix)) {
    return ConstantTimeEquals(std::string(kSha256Prefix) + Sha256Hex(secret), stored_hash);
  }
  return false;
}

std::string CryptoService::DeriveKey(std::string_view password, std::string_view salt,
                                     int iterations) const {
  if (salt.empty()) salt = kDefaultSalt;
  // PBKDF2 with one iteration and with none give the same block; OpenSSL
  // refuses zero.
  if (iterations < 1) iterations = 1;
  std::string out(kDerivedKeySize, '\0');
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), Bytes(salt),
                    static_cast<int>(salt.size()), iterations, EVP_sha256(),
                    static_cast<int>(out.size()), Bytes(out));
  return out;
}

}  // namespace pontrel::internal::services
