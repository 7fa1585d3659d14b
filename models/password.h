#pragma once
// bcrypt hashing of passwords and secrets, through libxcrypt.
//
// bcrypt reads at most 72 bytes of its input and stops at a NUL byte; libxcrypt
// silently ignores the rest, so two secrets sharing a 72-byte prefix would hash
// alike. BcryptHash therefore refuses such secrets with an error, and
// BcryptCompare never accepts them, instead of truncating.
//
// Thread-safe: every call uses its own crypt state.

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace pontrel::models {

inline constexpr std::size_t kBcryptMaxSecretBytes = 72;
inline constexpr int kBcryptDefaultCost = 10;

// A "$2a$" hash of `secret` at `cost` with a fresh random salt (60
// characters). Errors: "bcrypt: password length exceeds 72 bytes",
// "bcrypt: password contains a NUL byte", or a libxcrypt failure.
Result<std::string> BcryptHash(std::string_view secret, int cost = kBcryptDefaultCost);

// True when `hash` is a bcrypt hash ("$2a$", "$2b$", "$2x$" or "$2y$") of
// `secret`. Hashes of other crypt schemes are never accepted. Compared in
// constant time.
bool BcryptCompare(std::string_view hash, std::string_view secret);

// The package's password hashing. They are function values so that a caller
// (tests of slow paths, mostly) can replace them; replace them only before
// other threads use them. Initially the bcrypt functions at cost 10.
extern Result<std::string> (*HashPassword)(std::string_view password);
// False for an empty stored hash.
extern bool (*IsPasswordValid)(std::string_view password, std::string_view hash);

// The one way user passwords are hashed (setting, registering, changing a
// password): refuses a password longer than 72 bytes with "bcrypt: password
// length exceeds 72 bytes" whatever HashPassword has been replaced by, since
// bcrypt would otherwise read only its first 72 bytes.
Result<std::string> HashUserPassword(std::string_view password);

}  // namespace pontrel::models
