#include "support/gateway/cert_manager.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "support/gateway/memory_handler_test.h"
#include "support/gateway/test_certs.h"

namespace pontrel::support::gateway {
namespace {

using testing::CertPtr;
using testing::KeyPtr;
using testing::MemoryHandler;

// Certificates and keys made once per test process.
struct Fixtures {
  KeyPtr ca_key = testing::NewEcKey();
  CertPtr ca = testing::NewCert("Test Root", ca_key.get(), nullptr, nullptr, -3600, 86400, true);
  KeyPtr inter_key = testing::NewEcKey();
  CertPtr inter =
      testing::NewCert("Test Intermediate", inter_key.get(), ca.get(), ca_key.get(), -3600, 86400, true);
  KeyPtr leaf_key = testing::NewEcKey();
  CertPtr leaf = testing::NewCert("leaf.test", leaf_key.get(), inter.get(), inter_key.get());
  KeyPtr rsa_key = testing::NewRsaKey();
  CertPtr rsa_cert = testing::NewCert("rsa.test", rsa_key.get(), nullptr, nullptr);
  KeyPtr other_key = testing::NewEcKey();
  CertPtr expired = testing::NewCert("old.test", other_key.get(), nullptr, nullptr, -7200, -3600);
  CertPtr plain = testing::NewCert("plain.test", other_key.get(), nullptr, nullptr);

  std::string chain_with_key() const {
    return testing::CertPem(leaf.get()) + testing::CertPem(inter.get()) +
           testing::KeyPem(leaf_key.get());
  }
};

const Fixtures& F() {
  static const Fixtures fixtures;
  return fixtures;
}

class LineSink final : public logger::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    text_ += line;
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

class CertManagerTest : public ::testing::Test {
 protected:
  CertManagerTest()
      : dir_(std::filesystem::temp_directory_path() /
             ("pontrel_certs_" + std::to_string(::getpid()) + "_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name())),
        storage_(std::make_shared<MemoryHandler>()),
        log_(LogFormat::kText, LogLevel::kDebug, &sink_) {
    std::filesystem::create_directories(dir_);
  }
  ~CertManagerTest() override { std::filesystem::remove_all(dir_); }

  std::unique_ptr<CertificateManager> Manager(std::string secret = "pw", bool migrate = false,
                                              bool with_dir = true) {
    return NewCertificateManager(storage_, std::move(secret), &log_, migrate,
                                 {with_dir ? dir_.string() : std::string()});
  }
  void WriteFile(const std::string& name, const std::string& content) {
    std::ofstream(dir_ / name) << content;
  }

  std::filesystem::path dir_;
  std::shared_ptr<MemoryHandler> storage_;
  LineSink sink_;
  Logger log_;
};

TEST_F(CertManagerTest, UploadChecksFailInOrderOfDiscovery) {
  const Fixtures& f = F();
  const std::string leaf = testing::CertPem(f.leaf.get());
  const std::string key = testing::KeyPem(f.leaf_key.get());
  const std::string expired = testing::CertPem(f.expired.get());
  const std::string pub = testing::PublicKeyPem(f.other_key.get());
  struct Case {
    std::string name, upload, want;
  };
  const Case cases[] = {
      {"two private keys", leaf + key + key, "Found multiple private keys"},
      {"two keys before an expired certificate", key + key + expired, "Found multiple private keys"},
      {"expired certificate before two keys", expired + key + key, "certificate is expired"},
      {"only an expired certificate", expired, "certificate is expired"},
      {"neither certificate nor public key", key + "text\n",
       "Failed to decode certificate. It should be PEM encoded."},
      {"empty", "", "Failed to decode certificate. It should be PEM encoded."},
      {"certificate and public key", leaf + pub, "Public keys can't be combined with certificates"},
      {"public key before certificate", pub + leaf, "Public keys can't be combined with certificates"},
      {"key of another certificate", leaf + testing::KeyPem(f.other_key.get()),
       "tls: private key does not match public key"},
      {"unparsable certificate", "-----BEGIN CERTIFICATE-----\nAQID\n-----END CERTIFICATE-----\n",
       "x509: malformed certificate"},
  };
  auto manager = Manager();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> id = manager->Add(c.upload, "org");
    ASSERT_FALSE(id.has_value());
    EXPECT_EQ(id.error().message(), c.want);
  }
  EXPECT_TRUE(storage_->keys.empty());
  EXPECT_NE(sink_.Text().find("level=error msg=\"Found multiple private keys\" prefix=cert_storage"),
            std::string::npos)
      << sink_.Text();
}

TEST_F(CertManagerTest, StoresTheBundleLayout) {
  const Fixtures& f = F();
  auto manager = Manager();
  Result<std::string> id = manager->Add("preamble\n" + f.chain_with_key(), "org1");
  ASSERT_TRUE(id.has_value()) << id.error().message();
  const std::string leaf_der = testing::CertDer(f.leaf.get());
  EXPECT_EQ(*id, "org1" + HexSHA256(leaf_der));
  EXPECT_EQ(id->size(), 4u + 64u);

  const std::string& bundle = storage_->keys.at("raw-" + *id);
  const std::string certs =
      testing::CertPem(f.leaf.get()) + "\n" + testing::CertPem(f.inter.get()) + "\n";
  ASSERT_TRUE(bundle.starts_with(certs)) << bundle;
  std::string_view rest = std::string_view(bundle).substr(certs.size());
  EXPECT_TRUE(rest.starts_with("-----BEGIN ENCRYPTED PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\n"
                               "DEK-Info: AES-256-CBC,"))
      << rest;
  auto key_block = DecodePem(rest);
  ASSERT_TRUE(key_block.has_value());
  EXPECT_TRUE(key_block->second.empty());
  // The stored key is the upload's key, readable with the secret only.
  Result<std::string> plain = DecryptPemBlock(key_block->first, "pw");
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, testing::PrivateKeyDer(f.leaf_key.get(), "PrivateKeyInfo"));

  EXPECT_EQ(storage_->lists.at("org1-index"), std::vector<std::string>{"raw-" + *id});

  // A public key is stored as its block alone, under its own fingerprint.
  Result<std::string> pub_id = manager->Add(testing::PublicKeyPem(f.other_key.get()), "");
  ASSERT_TRUE(pub_id.has_value()) << pub_id.error().message();
  EXPECT_EQ(*pub_id, HexSHA256(testing::PublicKeyDer(f.other_key.get())));
  EXPECT_EQ(storage_->keys.at("raw-" + *pub_id), testing::PublicKeyPem(f.other_key.get()));
  EXPECT_EQ(storage_->lists.size(), 1u);
}

TEST_F(CertManagerTest, SameUploadTwice) {
  const std::string upload = testing::CertPem(F().plain.get());
  auto manager = Manager();
  Result<std::string> first = manager->Add(upload, "a");
  ASSERT_TRUE(first.has_value());
  Result<std::string> again = manager->Add(upload, "a");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "Certificate with " + *first + " id already exists");
  Result<std::string> other = manager->Add(upload, "b");
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(*other, *first);
  EXPECT_EQ(other->substr(1), first->substr(1));
}

TEST_F(CertManagerTest, RoundTripGivesTheChainAndKeyBack) {
  const Fixtures& f = F();
  for (const auto& [name, upload, key] :
       {std::tuple{"EC chain, PKCS #8 key", f.chain_with_key(), f.leaf_key},
        std::tuple{"RSA, PKCS #1 key",
                   testing::CertPem(f.rsa_cert.get()) + testing::TraditionalKeyPem(f.rsa_key.get()),
                   f.rsa_key}}) {
    SCOPED_TRACE(name);
    auto manager = Manager("bundle secret");
    Result<std::string> id = manager->Add(upload, "");
    ASSERT_TRUE(id.has_value()) << id.error().message();
    auto listed = manager->List({*id}, 0);
    ASSERT_EQ(listed.size(), 1u);
    ASSERT_NE(listed[0], nullptr) << sink_.Text();
    ASSERT_NE(listed[0]->private_key, nullptr);
    EXPECT_EQ(EVP_PKEY_eq(listed[0]->private_key.get(), key.get()), 1);
    ASSERT_NE(listed[0]->leaf.x509, nullptr);
    EXPECT_EQ(X509_cmp(listed[0]->leaf.x509.get(), f.leaf.get()) == 0, key == f.leaf_key);
    // The same bundle under another secret does not parse.
    auto stranger = Manager("another secret");
    auto none = stranger->List({*id}, 1);
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0], nullptr);
  }
  EXPECT_NE(sink_.Text().find("Error while parsing certificate: "), std::string::npos);
  EXPECT_NE(sink_.Text().find("Failed certificate: "), std::string::npos);
}

// The ID is the leaf's fingerprint; the extension put in front of the
// parsed leaf carries that of the last certificate block.
TEST_F(CertManagerTest, ParsedLeafCarriesTheLastBlocksFingerprint) {
  const Fixtures& f = F();
  auto manager = Manager();
  Result<std::string> id = manager->Add(f.chain_with_key(), "");
  ASSERT_TRUE(id.has_value());
  auto listed = manager->List({*id}, 1);
  ASSERT_EQ(listed.size(), 1u);
  ASSERT_NE(listed[0], nullptr);
  const Certificate& cert = *listed[0];
  ASSERT_EQ(cert.chain.size(), 2u);
  EXPECT_EQ(cert.chain[0], testing::CertDer(f.leaf.get()));
  EXPECT_EQ(cert.chain[1], testing::CertDer(f.inter.get()));
  EXPECT_EQ(cert.leaf.subject_common_name, "leaf.test");
  ASSERT_EQ(cert.leaf.extensions.size(), 2u);
  EXPECT_EQ(cert.leaf.extensions[0].oid, "");
  EXPECT_EQ(cert.leaf.extensions[0].value, HexSHA256(testing::CertDer(f.inter.get())));
  EXPECT_EQ(*id, HexSHA256(testing::CertDer(f.leaf.get())));
  EXPECT_EQ(cert.leaf.extensions[1].oid, "2.5.29.19");  // the leaf's own basic constraints
}

TEST_F(CertManagerTest, ListSelectsAndKeepsPositions) {
  const Fixtures& f = F();
  auto manager = Manager();
  const std::string with_key = *manager->Add(f.chain_with_key(), "");
  const std::string without_key = *manager->Add(testing::CertPem(f.plain.get()), "");
  const std::string pub = *manager->Add(testing::PublicKeyPem(f.other_key.get()), "");

  auto only_keys = manager->List({pub, "missing", with_key, without_key}, 0);
  ASSERT_EQ(only_keys.size(), 2u);
  EXPECT_EQ(only_keys[0], nullptr);  // "missing" keeps its place
  ASSERT_NE(only_keys[1], nullptr);
  EXPECT_EQ(only_keys[1]->leaf.subject_common_name, "leaf.test");

  auto all = manager->List({pub, "missing", with_key, without_key}, 1);
  ASSERT_EQ(all.size(), 4u);
  ASSERT_NE(all[0], nullptr);
  EXPECT_EQ(all[0]->leaf.subject_common_name,
            "Public Key: " + HexSHA256(testing::PublicKeyDer(f.other_key.get())));
  EXPECT_EQ(all[0]->leaf.x509, nullptr);
  EXPECT_EQ(all[0]->chain, std::vector<std::string>{testing::PublicKeyDer(f.other_key.get())});
  EXPECT_EQ(all[1], nullptr);
  EXPECT_NE(all[2], nullptr);
  ASSERT_NE(all[3], nullptr);
  EXPECT_EQ(all[3]->private_key, nullptr);
  EXPECT_NE(sink_.Text().find("level=warning msg=\"Can't retrieve certificate:missing"),
            std::string::npos)
      << sink_.Text();

  auto pool = manager->CertPool({pub, with_key, "missing", without_key});
  EXPECT_EQ(pool.SubjectCommonNames(), (std::vector<std::string>{"leaf.test", "plain.test"}));
}

TEST_F(CertManagerTest, CachesParsedCertificatesUntilDeletedOrFlushed) {
  auto manager = Manager();
  const std::string id = *manager->Add(testing::CertPem(F().plain.get()), "org");
  const std::string pub = *manager->Add(testing::PublicKeyPem(F().other_key.get()), "");
  ASSERT_NE(manager->List({id}, 1)[0], nullptr);
  ASSERT_FALSE(manager->ListPublicKeys({pub})[0].empty());
  const int reads = storage_->get_key_calls;
  EXPECT_NE(manager->List({id}, 1)[0], nullptr);
  EXPECT_EQ(manager->CertPool({id}).Certs().size(), 1u);
  EXPECT_FALSE(manager->ListPublicKeys({pub})[0].empty());
  EXPECT_EQ(storage_->get_key_calls, reads);

  manager->FlushCache();
  EXPECT_NE(manager->List({id}, 1)[0], nullptr);
  EXPECT_EQ(storage_->get_key_calls, reads + 1);

  // A certificate ID that reads like a fingerprint's cache key is its own
  // entry, and so the other way round.
  const std::string pub_like = "pub-" + pub;
  storage_->keys["raw-" + pub_like] = testing::CertPem(F().plain.get());
  auto odd = manager->List({pub_like}, 1);
  ASSERT_EQ(odd.size(), 1u);
  ASSERT_NE(odd[0], nullptr);
  EXPECT_EQ(odd[0]->leaf.subject_common_name, "plain.test");
  EXPECT_EQ(manager->ListPublicKeys({pub})[0], HexSHA256(testing::PublicKeyDer(F().other_key.get())));

  manager->Delete(id, "org");
  EXPECT_FALSE(storage_->keys.contains("raw-" + id));
  EXPECT_TRUE(storage_->lists.at("org-index").empty());
  EXPECT_EQ(manager->List({id}, 1)[0], nullptr);
}

TEST_F(CertManagerTest, PublicKeysByStorageOrFile) {
  const Fixtures& f = F();
  auto manager = Manager();
  const std::string stored = *manager->Add(testing::PublicKeyPem(f.other_key.get()), "");
  WriteFile("key.pem", testing::PublicKeyPem(f.leaf_key.get()));
  // A hexadecimal ID is read from the storage only, even when a file of
  // that name exists.
  WriteFile("abcd", testing::PublicKeyPem(f.leaf_key.get()));
  const auto got = manager->ListPublicKeys({stored, "key.pem", "abcd", "nothing.pem", ""});
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], HexSHA256(testing::PublicKeyDer(f.other_key.get())));
  EXPECT_EQ(got[1], HexSHA256(testing::PublicKeyDer(f.leaf_key.get())));
  EXPECT_EQ(got[2], "");
  EXPECT_EQ(got[3], "");
  EXPECT_EQ(got[4], "");
  const std::string log = sink_.Text();
  EXPECT_NE(log.find("Can't retrieve public key from Redis:abcd"), std::string::npos) << log;
  EXPECT_NE(log.find("Error while reading public key from file:nothing.pem"), std::string::npos);

  std::shared_ptr<EVP_PKEY> raw = manager->ListRawPublicKey(stored);
  ASSERT_NE(raw, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(raw.get(), f.other_key.get()), 1);
  EXPECT_NE(manager->ListRawPublicKey("key.pem"), nullptr);
  WriteFile("junk.pem", "-----BEGIN PUBLIC KEY-----\nAQID\n-----END PUBLIC KEY-----\n");
  EXPECT_EQ(manager->ListRawPublicKey("junk.pem"), nullptr);
  EXPECT_NE(sink_.Text().find("Error while parsing public key:junk.pem"), std::string::npos);
}

// IDs read as paths stay inside the configured directory, and without one
// nothing is read.
TEST_F(CertManagerTest, FileFallbackStaysInItsDirectory) {
  const Fixtures& f = F();
  const std::string pem = testing::CertPem(f.plain.get());
  WriteFile("cert.pem", pem);
  std::filesystem::create_directories(dir_ / "sub");
  WriteFile("sub/cert.pem", pem);
  const std::filesystem::path outside = dir_.string() + "_outside.pem";
  std::ofstream(outside) << pem;
  ASSERT_EQ(::symlink(outside.c_str(), (dir_ / "link.pem").c_str()), 0);
  std::filesystem::create_directory_symlink(dir_ / "sub", dir_ / "sublink");

  struct Case {
    std::string name, id;
    bool found;
  };
  const Case cases[] = {
      {"file in the directory", "cert.pem", true},
      {"file in a subdirectory", "sub/cert.pem", true},
      {"dot segments", "./sub/./cert.pem", true},
      {"climbing out", "sub/../../" + outside.filename().string(), false},
      {"absolute path", outside.string(), false},
      {"symbolic link to a file", "link.pem", false},
      {"through a linked directory", "sublink/cert.pem", false},
      {"the directory itself", ".", false},
  };
  auto manager = Manager();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto listed = manager->List({c.id}, 1);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0] != nullptr, c.found);
  }
  auto no_dir = Manager("pw", false, false);
  EXPECT_EQ(no_dir->List({"cert.pem"}, 1)[0], nullptr);
  EXPECT_EQ(no_dir->ListPublicKeys({"cert.pem"})[0], "");
  std::filesystem::remove(outside);
}

TEST_F(CertManagerTest, ListAllIdsReadsOrBuildsTheIndex) {
  storage_->keys = {{"raw-orgA1", "x"}, {"raw-orgA2", "x"}, {"raw-orgB1", "x"}, {"other", "x"}};
  storage_->lists["orgB-index"] = {"raw-orgB1"};

  // Migration off: the index list, whatever keys exist.
  EXPECT_EQ(Manager("", false)->ListAllIds("orgA"), std::vector<std::string>{});
  EXPECT_EQ(Manager("", false)->ListAllIds("orgB"), std::vector<std::string>{"orgB1"});

  // Migration on, a prefix with an index: still the index.
  auto migrating = Manager("", true);
  EXPECT_EQ(migrating->ListAllIds("orgB"), std::vector<std::string>{"orgB1"});

  // Migration on, a prefix without an index: built from the key scan.
  storage_->keys.erase("orgA-index-migrated");
  EXPECT_EQ(migrating->ListAllIds("orgA"), (std::vector<std::string>{"orgA1", "orgA2"}));
  EXPECT_EQ(storage_->lists.at("orgA-index"), (std::vector<std::string>{"raw-orgA1", "raw-orgA2"}));
  EXPECT_EQ(storage_->keys.at("orgA-index-migrated"), "1");

  // The empty prefix scans every "raw-" key, writes no index, and runs once.
  const auto lists_before = storage_->lists;
  EXPECT_EQ(migrating->ListAllIds(""), (std::vector<std::string>{"orgA1", "orgA2", "orgB1"}));
  EXPECT_EQ(storage_->lists, lists_before);
  EXPECT_EQ(storage_->keys.at("-index-migrated"), "1");
  EXPECT_EQ(migrating->ListAllIds(""), std::vector<std::string>{});
}

TEST(ParsePrivateKey, AcceptsRsaAndEcForms) {
  const Fixtures& f = F();
  const KeyPtr ed = testing::NewEd25519Key();
  struct Case {
    std::string name, der, want_error;
  };
  const Case cases[] = {
      {"PKCS #1 RSA", testing::PrivateKeyDer(f.rsa_key.get(), "type-specific"), ""},
      {"PKCS #8 RSA", testing::PrivateKeyDer(f.rsa_key.get(), "PrivateKeyInfo"), ""},
      {"PKCS #8 EC", testing::PrivateKeyDer(f.leaf_key.get(), "PrivateKeyInfo"), ""},
      {"SEC 1 EC", testing::PrivateKeyDer(f.leaf_key.get(), "type-specific"), ""},
      {"PKCS #8 Ed25519", testing::PrivateKeyDer(ed.get(), "PrivateKeyInfo"),
       "tls: found unknown private key type in PKCS#8 wrapping"},
      {"garbage", "\x30\x03\x02\x01\x00", "tls: failed to parse private key"},
      {"empty", "", "tls: failed to parse private key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::shared_ptr<EVP_PKEY>> key = ParsePrivateKey(c.der);
    if (c.want_error.empty()) {
      ASSERT_TRUE(key.has_value()) << key.error().message();
      EXPECT_NE(*key, nullptr);
    } else {
      ASSERT_FALSE(key.has_value());
      EXPECT_EQ(key.error().message(), c.want_error);
    }
  }
}

TEST(ParsePEMCertificate, NeedsACertificateOrPublicKeyBlock) {
  Result<Certificate> none = ParsePEMCertificate(testing::KeyPem(F().leaf_key.get()), "");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "Can't find CERTIFICATE block");
}

}  // namespace
}  // namespace pontrel::support::gateway
