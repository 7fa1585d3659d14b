/*
 * Checks the PEM codec and the password encryption against fixed text and against OpenSSL. The
 * encryption tests pass a key both ways between this code and OpenSSL's own PEM functions, then
 * damage the DEK-Info header in several ways. The codec tests decode blocks mixed with other text
 * and compare encoded output character by character.
 */
#include "support/gateway/pem.h"

#include <gtest/gtest.h>

#include <openssl/bio.h>
#include <openssl/pem.h>

#include "support/gateway/test_certs.h"

namespace pontrel::support::gateway {
namespace {

using testing::KeyPtr;

// Loads a private key with OpenSSL's reader; the result is null when it refuses the text or the
// password. With no callback given, OpenSSL takes the last argument as a null-terminated password,
// hence c_str(). The BIO reads `pem` in place, so it is freed before the string can go.
KeyPtr ReadOpenSslKey(const std::string& pem, const std::string& password) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(
      bio, nullptr, nullptr, const_cast<char*>(password.c_str()));
  BIO_free(bio);
  return KeyPtr(key, EVP_PKEY_free);
}

// Replaces every occurrence, so the BEGIN and END labels change together. The search restarts from
// the front each time, so `to` must not contain `from`, or the loop would not end.
std::string Rename(std::string pem, const std::string& from, const std::string& to) {
  for (size_t at; (at = pem.find(from)) != std::string::npos;) pem.replace(at, from.size(), to);
  return pem;
}

// Our legacy encryption and OpenSSL's must read each other's blocks: the
// key derivation (MD5, IV as salt), the cipher and the padding all meet.
TEST(PemEncryption, InteroperatesWithOpenSsl) {
  const KeyPtr key = testing::NewRsaKey();
  // The expected plain bytes for both directions: what gets sealed here, and what OpenSSL's own
  // block must decrypt to.
  const std::string pkcs1 = testing::PrivateKeyDer(key.get(), "type-specific");

  Result<PemBlock> sealed = EncryptPemBlock("ENCRYPTED PRIVATE KEY", pkcs1, "s3cret");
  ASSERT_TRUE(sealed.has_value()) << sealed.error().message();
  EXPECT_EQ(sealed->Header("Proc-Type"), "4,ENCRYPTED");
  ASSERT_TRUE(sealed->Header("DEK-Info").has_value());
  EXPECT_TRUE(sealed->Header("DEK-Info")->starts_with("AES-256-CBC,"));
  EXPECT_NE(sealed->bytes, pkcs1);
  // Under OpenSSL's name for the same structure its reader decrypts it.
  const std::string ours = Rename(EncodePem(*sealed), "ENCRYPTED PRIVATE KEY", "RSA PRIVATE KEY");
  KeyPtr read = ReadOpenSslKey(ours, "s3cret");
  ASSERT_NE(read, nullptr) << ours;
  EXPECT_EQ(EVP_PKEY_eq(read.get(), key.get()), 1);

  // And the other way round.
  const std::string theirs = testing::TraditionalKeyPem(key.get(), "s3cret");
  auto decoded = DecodePem(theirs);
  ASSERT_TRUE(decoded.has_value());
  Result<std::string> plain = DecryptPemBlock(decoded->first, "s3cret");
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  EXPECT_EQ(*plain, pkcs1);

  // A wrong password fails (the padding does not check out) or, rarely,
  // yields other bytes; it never yields the key.
  Result<std::string> wrong = DecryptPemBlock(decoded->first, "other");
  if (wrong) {
    EXPECT_NE(*wrong, pkcs1);
  }
}

TEST(PemEncryption, RefusesBrokenHeaders) {
  const KeyPtr key = testing::NewEcKey();
  // The empty password is used for sealing and opening alike, so it cannot be what makes the cases
  // below fail.
  Result<PemBlock> sealed = EncryptPemBlock("X", testing::PrivateKeyDer(key.get(), "type-specific"), "");
  ASSERT_TRUE(sealed.has_value());
  struct Case {
    std::string name, dek;
  };
  // Each value stops at a different check. RC4 comes with a well-formed 16-byte IV, so only the
  // cipher lookup can refuse it; "0011" decodes to 2 bytes where 16 are needed; "zz" has the right
  // length but is not hex; the last has nothing to split on.
  const Case cases[] = {
      {"unknown cipher", "RC4,00112233445566778899AABBCCDDEEFF"},
      {"short IV", "AES-256-CBC,0011"},
      {"IV not hex", "AES-256-CBC,zz112233445566778899AABBCCDDEEFF"},
      {"no comma", "AES-256-CBC"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy keeps the valid ciphertext, so the replaced header is the only thing wrong in
    // each case.
    PemBlock block = *sealed;
    block.headers = {{"Proc-Type", "4,ENCRYPTED"}, {"DEK-Info", c.dek}};
    EXPECT_FALSE(DecryptPemBlock(block, "").has_value());
  }
}

TEST(PemCodec, DecodesBlocksAmongOtherText) {
  // "AQID" is base64 for the bytes 1, 2, 3 and "BAUG" for 4, 5, 6. BROKEN holds characters outside
  // the base64 alphabet and UNENDED has no END line, so two of the four blocks remain.
  const std::string text =
      "leading words\n"
      "-----BEGIN BROKEN-----\n!!!!\n-----END BROKEN-----\n"
      "-----BEGIN FIRST-----\nAQID\n-----END FIRST-----\n"
      "between\n"
      "-----BEGIN SECOND-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: X,00\n\nBAUG\n-----END SECOND-----\n"
      "-----BEGIN UNENDED-----\nBwgJ\n";
  const std::vector<PemBlock> blocks = DecodeAllPem(text);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0].type, "FIRST");
  EXPECT_EQ(blocks[0].bytes, std::string("\x01\x02\x03"));
  EXPECT_TRUE(blocks[0].headers.empty());
  EXPECT_EQ(blocks[1].type, "SECOND");
  EXPECT_EQ(blocks[1].bytes, std::string("\x04\x05\x06"));
  EXPECT_EQ(blocks[1].Header("DEK-Info"), "X,00");
}

TEST(PemCodec, EncodesInLinesOf64WithHeadersFirst) {
  // The headers are given in the wrong order on purpose. Sixty bytes of 0xff are 480 one-bits, or
  // 80 base64 characters of value 63, each written '/', with no '=' because 60 divides by 3.
  PemBlock block{"THING", {{"DEK-Info", "AES-256-CBC,AB"}, {"Proc-Type", "4,ENCRYPTED"}},
                 std::string(60, '\xff')};
  const std::string pem = EncodePem(block);
  const std::string b64 = std::string(64, '/') + "\n" + std::string(16, '/') + "\n";
  EXPECT_EQ(pem, "-----BEGIN THING-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-256-CBC,AB\n\n" + b64 +
                     "-----END THING-----\n");
  auto back = DecodePem(pem);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->first.bytes, block.bytes);
}

}  // namespace
}  // namespace pontrel::support::gateway
