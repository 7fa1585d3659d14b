/*
 * Checks the limits of bcrypt hashing, the round trip of a secret, and the defaults behind the
 * replaceable functions.
 */
#include "models/password.h"

#include <gtest/gtest.h>

#include <string>

namespace pontrel::models {
namespace {

TEST(Bcrypt, RefusesSecretsItWouldTruncate) {
  struct Case {
    std::string name, secret, want_error;
  };
  const Case cases[] = {
      {"73 bytes", std::string(73, 'p'), "bcrypt: password length exceeds 72 bytes"},
      {"NUL byte", std::string("pass\0word", 9), "bcrypt: password contains a NUL byte"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cost 4 is the lowest bcrypt allows and keeps the tests quick.
    auto hash = BcryptHash(c.secret, 4);
    ASSERT_FALSE(hash);
    EXPECT_EQ(hash.error().message(), c.want_error);
  }
}

TEST(Bcrypt, HashesVerifyOnlyTheirOwnSecret) {
  // Exactly 72 bytes, the longest secret accepted.
  const std::string secret(72, 'p');
  auto hash = BcryptHash(secret, 4);
  ASSERT_TRUE(hash) << hash.error().message();
  EXPECT_TRUE(hash->starts_with("$2a$04$")) << *hash;
  EXPECT_EQ(hash->size(), 60u);
  EXPECT_TRUE(BcryptCompare(*hash, secret));
  // Cut to 72 bytes, this secret would equal the right one, so a match would reveal truncation.
  EXPECT_FALSE(BcryptCompare(*hash, secret + "x"));
  EXPECT_FALSE(BcryptCompare(*hash, std::string(71, 'p')));
  EXPECT_NE(*hash, BcryptHash(secret, 4).value()) << "salts must differ";
}

TEST(PasswordFunctions, DefaultToBcryptAtCostTen) {
  auto hash = HashPassword("correct horse");
  ASSERT_TRUE(hash);
  EXPECT_TRUE(hash->starts_with("$2a$10$")) << *hash;
  EXPECT_TRUE(IsPasswordValid("correct horse", *hash));
  EXPECT_FALSE(IsPasswordValid("wrong horse", *hash));
  // An empty stored hash must match no password.
  EXPECT_FALSE(IsPasswordValid("correct horse", ""));
}

}  // namespace
}  // namespace pontrel::models
