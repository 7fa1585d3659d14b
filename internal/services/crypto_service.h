#pragma once
// The crypto service keeps stored secrets unreadable at rest and makes the
// random values that identify credentials.
//
// Stored forms (they reach the database and must stay readable):
// - Encrypt: standard Base64 (with padding) of a 12-byte nonce followed by the
//   AES-256-GCM ciphertext and its 16-byte tag, no associated data. The empty
//   text stands for "no value" and is neither encrypted nor decrypted.
// - HashSecret: "bcrypt:" + a "$2a$" cost-10 bcrypt hash, or "sha256:" + 64
//   lower-case hex digits for a secret bcrypt refuses (longer than 72 bytes).
// - GenerateKeyPair / GenerateSecureToken: URL-safe Base64 (with padding) of
//   random bytes from the operating system's secure source.
//
// One instance per process, built from the configured 32-byte key and shared
// by every caller. It holds no mutable state: every operation is safe to call
// from any number of threads at once (each call uses its own cipher context).

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace pontrel::internal::services {

struct KeyPair {
  std::string key_id;  // 16 random bytes, URL-safe Base64: 24 characters
  std::string secret;  // 32 random bytes, URL-safe Base64: 44 characters
};

class CryptoServiceInterface {
 public:
  virtual ~CryptoServiceInterface() = default;

  // Errors: "failed to decode base64: %w", "ciphertext too short",
  // "failed to decrypt: %w" (wrong key, altered data, truncated tag).
  virtual Result<std::string> Decrypt(std::string_view ciphertext) const = 0;
  // A fresh nonce per call: the same text encrypts differently every time.
  // Error: "failed to generate nonce: %w".
  virtual Result<std::string> Encrypt(std::string_view plaintext) const = 0;
  // Errors: "failed to generate key ID: %w", "failed to generate secret: %w".
  virtual Result<KeyPair> GenerateKeyPair() const = 0;
  // `length` counts random bytes; the text has 4*ceil(length/3) characters.
  // Error: "failed to generate secure token: %w".
  virtual Result<std::string> GenerateSecureToken(int length) const = 0;
  virtual std::string HashSecret(std::string_view secret) const = 0;
  // False when either argument is empty or the stored form is unknown.
  virtual bool VerifySecret(std::string_view secret, std::string_view stored_hash) const = 0;
};

class CryptoService final : public CryptoServiceInterface {
 public:
  ~CryptoService() override;
  CryptoService(const CryptoService&) = delete;
  CryptoService& operator=(const CryptoService&) = delete;

  Result<std::string> Decrypt(std::string_view ciphertext) const override;
  Result<std::string> Encrypt(std::string_view plaintext) const override;
  Result<KeyPair> GenerateKeyPair() const override;
  Result<std::string> GenerateSecureToken(int length) const override;
  std::string HashSecret(std::string_view secret) const override;
  bool VerifySecret(std::string_view secret, std::string_view stored_hash) const override;

  // 32 bytes of PBKDF2-HMAC-SHA256. An empty salt is replaced by the built-in
  // default salt; fewer than one iteration counts as one.
  std::string DeriveKey(std::string_view password, std::string_view salt, int iterations) const;

 private:
  friend std::shared_ptr<CryptoService> NewCryptoService(std::string_view key);
  struct Cipher;  // the fetched OpenSSL cipher, shared read-only by all calls
  CryptoService(std::string key, std::unique_ptr<Cipher> cipher);

  const std::string key_;
  const std::unique_ptr<Cipher> cipher_;
};

// Fills `out` with `size` bytes from the operating system's secure random
// source (getrandom(2)); errors carry the system's message.
Status FillRandom(unsigned char* out, std::size_t size);

// The SHA-256 digest of `data` as 64 lower-case hexadecimal characters.
std::string Sha256Hex(std::string_view data);

// Builds the service from the configured encryption key. The configuration
// refuses keys of any other length at start-up, so a key that is not exactly
// 32 bytes here is a programming error: the process logs
// "encryption key must be exactly 32 bytes, got %d" at fatal level and exits
// with status 1. Never returns null.
std::shared_ptr<CryptoService> NewCryptoService(std::string_view key);

}  // namespace pontrel::internal::services
