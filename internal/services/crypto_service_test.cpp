/*
 * Checks the crypto service through its public calls: round trips, refusal of bad input, hashing,
 * random tokens and key derivation. Each test builds its own service from a fixed key, so no state
 * passes between them. Random output is judged by its length, its decoded size and its inequality,
 * while hashes and derived keys are also held against known answers. The error texts are compared
 * too, so rewording one in the service means changing it here.
 */
#include "internal/services/crypto_service.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include "logger/logger.h"
#include "platform/encoding/base64.h"
#include "platform/encoding/hex.h"

namespace pontrel::internal::services {
namespace {

namespace encoding = platform::encoding;

constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kOtherKey = "fedcba9876543210fedcba9876543210";

// The cast to unsigned char is required: std::toupper is undefined for negative values other than
// EOF, and a plain char above 127 may be negative.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Applies Base64 and no encryption, so that chosen raw bytes get past the decoding step of
// Decrypt.
std::string Sealed(std::string_view raw) { return encoding::Base64Encode(raw); }

TEST(CryptoService, EncryptRoundTripsAndUsesFreshNonces) {
  auto crypto = NewCryptoService(kKey);
  // The explicit length 10 keeps the bytes after the embedded nul. The fourth literal is split
  // before its e, which would otherwise be read as another digit of the hex escape.
  const std::string texts[] = {"a", "sk-live-0123456789", std::string("nul\0inside", 10),
                               "gr\xC3\xBC\xC3\x9F" "e", std::string(10000, 'x')};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 20));
    auto first = crypto->Encrypt(text);
    auto second = crypto->Encrypt(text);
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    // nonce + ciphertext + tag, standard Base64 with padding
    auto raw = encoding::Base64Decode(*first);
    ASSERT_TRUE(raw) << raw.error().message();
    // GCM adds no padding, so the text "a" gives 12 + 1 + 16 = 29 bytes.
    EXPECT_EQ(raw->size(), 12 + text.size() + 16);
    EXPECT_EQ(crypto->Decrypt(*first).value(), text);
    EXPECT_EQ(crypto->Decrypt(*second).value(), text);
  }
}

TEST(CryptoService, EmptyTextIsNotEncrypted) {
  auto crypto = NewCryptoService(kKey);
  EXPECT_EQ(crypto->Encrypt("").value(), "");
  EXPECT_EQ(crypto->Decrypt("").value(), "");
}

TEST(CryptoService, CiphertextOpensOnlyUnderItsOwnKey) {
  auto mine = NewCryptoService(kKey);
  // A second instance with the same key shows that opening needs nothing kept in the instance that
  // sealed the text.
  auto same_key = NewCryptoService(kKey);
  auto other = NewCryptoService(kOtherKey);
  auto sealed = mine->Encrypt("vendor key").value();
  EXPECT_EQ(same_key->Decrypt(sealed).value(), "vendor key");
  auto opened = other->Decrypt(sealed);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message(), "failed to decrypt: cipher: message authentication failed");
}

TEST(CryptoService, DecryptRefusesMalformedInput) {
  auto crypto = NewCryptoService(kKey);
  std::string tampered = encoding::Base64Decode(crypto->Encrypt("secret").value()).value();
  // The nonce takes bytes 0-11 and the six bytes of "secret" take 12-17, so this flips one bit
  // inside the ciphertext while the length stays valid.
  tampered[14] ^= 0x01;
  struct Case {
    std::string name, input, want;
  };
  // The sizes sit on the borders: 11 is one short of a nonce, 12 is a nonce with nothing after it,
  // 27 is one short of nonce plus tag. The padding case leaves the byte position open, which works
  // because the loop compares with starts_with.
  const Case cases[] = {
      {"not base64", "no*base64", "failed to decode base64: illegal base64 data at input byte 2"},
      {"missing padding", "QUI", "failed to decode base64: illegal base64 data at input byte "},
      {"3 bytes", "QUJD", "ciphertext too short"},
      {"11 bytes", Sealed(std::string(11, 'n')), "ciphertext too short"},
      {"12 bytes", Sealed(std::string(12, 'n')),
       "failed to decrypt: cipher: message authentication failed"},
      {"27 bytes", Sealed(std::string(27, 'n')),
       "failed to decrypt: cipher: message authentication failed"},
      {"altered ciphertext", Sealed(tampered),
       "failed to decrypt: cipher: message authentication failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = crypto->Decrypt(c.input);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().starts_with(c.want)) << got.error().message();
  }
}

TEST(CryptoService, SealingAndOpeningAreSafeConcurrently) {
  auto crypto = NewCryptoService(kKey);
  std::vector<std::thread> threads;
  std::vector<int> failures(8, 0);
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop goes on changing it. Each thread writes its own
    // element of failures, so no lock is needed, and the elements are read after the joins.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string text = "thread " + std::to_string(t) + " value " + std::to_string(i);
        auto sealed = crypto->Encrypt(text);
        if (!sealed || crypto->Decrypt(*sealed).value_or("") != text) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

TEST(CryptoServiceDeathTest, WrongKeyLengthStopsTheProcess) {
  // This style runs the test binary afresh for the child instead of continuing from a bare fork,
  // which is unreliable once a process has threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Lengths 0, 31 and 33: empty, one short and one over.
  for (std::string_view key : {std::string_view(""), kKey.substr(1), std::string_view(
                                   "0123456789abcdef0123456789abcdef!")}) {
    SCOPED_TRACE(key.size());
    const std::string want =
        "encryption key must be exactly 32 bytes, got " + std::to_string(key.size());
    // The logger is handed the sink's address, so the sink is static and outlives the block that
    // the child runs.
    EXPECT_EXIT(
        {
          // The process logger writes to standard output; the death test
          // reads standard error.
          static logger::FdSink stderr_sink(2);
          logger::SetSink(&stderr_sink);
          NewCryptoService(key);
        },
        testing::ExitedWithCode(1), want);
  }
}

TEST(CryptoService, HashSecretSwitchesToSha256AboveBcryptLimit) {
  auto crypto = NewCryptoService(kKey);
  const std::string at_limit(72, 's');
  const std::string over_limit = at_limit + "t";

  const std::string bcrypt = crypto->HashSecret(at_limit);
  // 7 characters of prefix plus the 60 of a bcrypt hash.
  EXPECT_EQ(bcrypt.size(), 67u);
  EXPECT_TRUE(bcrypt.starts_with("bcrypt:$2a$10$")) << bcrypt;
  EXPECT_TRUE(crypto->VerifySecret(at_limit, bcrypt));
  // over_limit differs only by its 73rd byte, so a bcrypt that cut its input at 72 bytes would
  // accept it.
  EXPECT_FALSE(crypto->VerifySecret(over_limit, bcrypt)) << "bcrypt must not truncate";

  const std::string sha = crypto->HashSecret(over_limit);
  EXPECT_EQ(sha, "sha256:" + Sha256Hex(over_limit));
  EXPECT_EQ(sha.size(), 71u);
  EXPECT_TRUE(crypto->VerifySecret(over_limit, sha));
  EXPECT_FALSE(crypto->VerifySecret(at_limit, sha));
}

TEST(CryptoService, VerifySecretRefusesWhatItCannotVouchFor) {
  auto crypto = NewCryptoService(kKey);
  const std::string bcrypt = crypto->HashSecret("right");
  struct Case {
    std::string name, secret, stored;
    bool want;
  };
  // bcrypt.substr(7) drops the prefix and leaves an otherwise valid hash, which must fail for want
  // of a known form. The interop vectors carry cost 05, so the comparison has to take the cost
  // from the hash and not assume the default that HashSecret uses.
  const Case cases[] = {
      {"right secret", "right", bcrypt, true},
      {"wrong secret", "wrong", bcrypt, false},
      {"empty secret", "", bcrypt, false},
      {"empty stored", "right", "", false},
      {"bare bcrypt prefix", "right", "bcrypt:", false},
      {"no known prefix", "right", bcrypt.substr(7), false},
      {"sha256 of other text", "right", "sha256:" + Sha256Hex("other"), false},
      {"sha256 in upper case", "right", "sha256:" + Upper(Sha256Hex("right")), false},
      // crypt(3) would verify these DES and MD5 hashes; bcrypt must not.
      {"DES crypt hash", "hello", "bcrypt:boyjh34R.YAgg", false},
      {"bcrypt interop vector", "U*U", "bcrypt:$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW",
       true},
      {"bcrypt 2b vector", "U*U", "bcrypt:$2b$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(crypto->VerifySecret(c.secret, c.stored), c.want);
  }
}

TEST(CryptoService, SecureTokensCountBytesNotCharacters) {
  auto crypto = NewCryptoService(kKey);
  struct Case {
    int length;
    size_t want_chars;
  };
  // Base64 writes 4 characters for each started group of 3 bytes: 16 bytes make 6 groups and 24
  // characters, while 32 and 33 both make 11 groups and 44 characters.
  for (const Case c : {Case{0, 0}, Case{1, 4}, Case{16, 24}, Case{32, 44}, Case{33, 44}}) {
    SCOPED_TRACE(c.length);
    auto token = crypto->GenerateSecureToken(c.length);
    ASSERT_TRUE(token);
    EXPECT_EQ(token->size(), c.want_chars);
    auto raw = encoding::Base64Decode(*token, encoding::Base64::kURL);
    ASSERT_TRUE(raw) << *token;
    EXPECT_EQ(raw->size(), static_cast<size_t>(c.length));
  }
  EXPECT_NE(crypto->GenerateSecureToken(32).value(), crypto->GenerateSecureToken(32).value());
  auto negative = crypto->GenerateSecureToken(-1);
  ASSERT_FALSE(negative);
  EXPECT_TRUE(negative.error().message().starts_with("failed to generate secure token: "));
}

TEST(CryptoService, KeyPairsAreUrlSafeAndDistinct) {
  auto crypto = NewCryptoService(kKey);
  auto first = crypto->GenerateKeyPair().value();
  auto second = crypto->GenerateKeyPair().value();
  // 16 bytes leave one over after five groups of three, hence two padding signs; 32 leave two
  // over, hence one.
  EXPECT_EQ(first.key_id.size(), 24u);
  EXPECT_TRUE(first.key_id.ends_with("=="));
  EXPECT_EQ(first.secret.size(), 44u);
  EXPECT_TRUE(first.secret.ends_with("="));
  EXPECT_EQ(encoding::Base64Decode(first.key_id, encoding::Base64::kURL).value().size(), 16u);
  EXPECT_EQ(encoding::Base64Decode(first.secret, encoding::Base64::kURL).value().size(), 32u);
  EXPECT_NE(first.key_id, second.key_id);
  EXPECT_NE(first.secret, second.secret);
}

TEST(CryptoService, DeriveKeyIsPbkdf2Sha256) {
  auto crypto = NewCryptoService(kKey);
  // RFC 7914, section 11: PBKDF2-HMAC-SHA256("passwd", "salt", 1), first 32 bytes.
  EXPECT_EQ(encoding::HexEncode(crypto->DeriveKey("passwd", "salt", 1)),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc");
  // Spelling out the default salt makes this fail if the constant changes, which would alter the
  // keys derived with an empty salt.
  EXPECT_EQ(crypto->DeriveKey("pw", "", 100), crypto->DeriveKey("pw", "tarnish-fallback-grain-07", 100));
  EXPECT_NE(crypto->DeriveKey("pw", "", 100), crypto->DeriveKey("pw", "other salt", 100));
  EXPECT_EQ(crypto->DeriveKey("pw", "s", 0), crypto->DeriveKey("pw", "s", 1));
  EXPECT_EQ(crypto->DeriveKey("pw", "s", 2).size(), 32u);
}

}  // namespace
}  // namespace pontrel::internal::services
