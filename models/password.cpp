/*
 * Hashes and checks secrets with bcrypt through libxcrypt. Both directions apply the same limits
 * on length and NUL bytes before calling crypt_r. User passwords enter through HashUserPassword,
 * which goes on through the replaceable HashPassword pointer and, by default, ends in BcryptHash.
 */
#include "models/password.h"

#include <crypt.h>
#include <openssl/crypto.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace pontrel::models {
namespace {

// Seven characters of prefix and cost such as "$2a$10$", 22 of salt and 31 of digest.
constexpr std::size_t kBcryptHashLength = 60;

bool IsBcryptSetting(std::string_view hash) {
  // crypt(3) picks the scheme from the setting, and would happily verify a
  // DES or MD5 crypt hash; only bcrypt hashes count here.
  return hash.size() == kBcryptHashLength && hash[0] == '$' && hash[1] == '2' &&
         (hash[2] == 'a' || hash[2] == 'b' || hash[2] == 'x' || hash[2] == 'y') && hash[3] == '$';
}

Result<std::string> DefaultHashPassword(std::string_view password) { return BcryptHash(password); }

bool DefaultIsPasswordValid(std::string_view password, std::string_view hash) {
  return BcryptCompare(hash, password);
}

}  // namespace

Result<std::string> BcryptHash(std::string_view secret, int cost) {
  if (secret.size() > kBcryptMaxSecretBytes) {
    return Fail("bcrypt: password length exceeds 72 bytes");
  }
  if (secret.find('\0') != std::string_view::npos) {
    return Fail("bcrypt: password contains a NUL byte");
  }
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // Null random bytes: libxcrypt draws the salt from the OS's secure source.
  if (crypt_gensalt_rn("$2a$", cost, nullptr, 0, setting, sizeof setting) == nullptr) {
    return Fail(std::string("bcrypt: failed to generate salt: ") + std::strerror(errno));
  }
  auto data = std::make_unique<crypt_data>();  // zeroed: 32 KiB, too big for a stack
  // crypt_r needs a terminated string, which a string_view does not promise.
  const std::string phrase(secret);
  const char* hash = crypt_r(phrase.c_str(), setting, data.get());
  // libxcrypt can report failure with a string starting with '*' instead of null.
  if (hash == nullptr || hash[0] == '*') {
    return Fail("bcrypt: failed to hash password");
  }
  // hash points into data, so it is copied before data is freed.
  return std::string(hash);
}

bool BcryptCompare(std::string_view hash, std::string_view secret) {
  if (!IsBcryptSetting(hash) || secret.size() > kBcryptMaxSecretBytes ||
      secret.find('\0') != std::string_view::npos) {
    return false;
  }
  auto data = std::make_unique<crypt_data>();
  const std::string phrase(secret);
  // The stored hash serves as the setting: crypt_r takes scheme, cost and salt from its start and
  // recomputes the rest.
  const std::string setting(hash);
  const char* computed = crypt_r(phrase.c_str(), setting.c_str(), data.get());
  // Equal lengths keep the comparison below within both buffers, and rule out a short failure
  // string.
  if (computed == nullptr || std::strlen(computed) != hash.size()) return false;
  return CRYPTO_memcmp(computed, hash.data(), hash.size()) == 0;
}

Result<std::string> HashUserPassword(std::string_view password) {
  if (password.size() > kBcryptMaxSecretBytes) {
    return Fail("bcrypt: password length exceeds 72 bytes");
  }
  return HashPassword(password);
}

// Both pointers are initialised with constant addresses, so they are usable even during other
// files' static initialisation.
Result<std::string> (*HashPassword)(std::string_view password) = &DefaultHashPassword;
bool (*IsPasswordValid)(std::string_view password, std::string_view hash) = &DefaultIsPasswordValid;

}  // namespace pontrel::models
