#include "platform/google/credentials.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "tests/fakes/google/fake_google.h"
#include "tests/fakes/run_async.h"

namespace pontrel::platform::google {
namespace {

using namespace std::chrono_literals;
namespace fake = tests::fakes::google;

using tests::fakes::RunAsync;

const fake::TestRsaKey& Key() {
  static const fake::TestRsaKey key = fake::MakeTestRsaKey();
  return key;
}

std::string KeyFile(std::string_view token_uri, std::string_view type = "service_account") {
  boost::json::object o{{"type", type},
                        {"project_id", "proj"},
                        {"private_key_id", "kid1"},
                        {"private_key", Key().private_pem},
                        {"client_email", "sa@proj.iam.gserviceaccount.com"},
                        {"token_uri", token_uri}};
  return json::Write(o);
}

Result<AccessToken> Fetch(TokenSource& source) {
  return RunAsync([&]() -> boost::asio::awaitable<Result<AccessToken>> {
    co_return co_await source.Token();
  });
}

TEST(ServiceAccountKey, Parsing) {
  auto key = ParseServiceAccountKey(KeyFile("https://oauth2.example/token"));
  ASSERT_TRUE(key.has_value()) << key.error().message();
  EXPECT_EQ(key->client_email, "sa@proj.iam.gserviceaccount.com");
  EXPECT_EQ(key->project_id, "proj");
  EXPECT_EQ(key->private_key_id, "kid1");

  struct Case {
    std::string name, text;
  };
  const Case cases[] = {
      {"not JSON", "nope"},
      {"user credentials", KeyFile("", "authorized_user")},
      {"no key", R"({"type":"service_account","client_email":"a@b"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bad = ParseServiceAccountKey(c.text);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message().find("PRIVATE KEY"), std::string::npos);
  }
  auto defaulted = ParseServiceAccountKey(
      R"({"type":"service_account","client_email":"a@b","private_key":"k"})");
  ASSERT_TRUE(defaulted.has_value());
  EXPECT_EQ(defaulted->token_uri, kDefaultTokenURI);
}

TEST(ServiceAccountJWT, SignedWithTheKeyAndCarriesClaims) {
  auto key = ParseServiceAccountKey(KeyFile("https://oauth2.example/token"));
  ASSERT_TRUE(key.has_value());
  const auto now = std::chrono::system_clock::time_point(1'700'000'000s);
  auto jwt = MakeServiceAccountJWT(*key, kCloudPlatformScope, now);
  ASSERT_TRUE(jwt.has_value()) << jwt.error().message();
  auto claims = fake::VerifyJwtRS256(*jwt, Key().public_pem);
  ASSERT_TRUE(claims.has_value()) << claims.error().message();
  auto v = json::Parse(*claims);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(json::Write(*v),
            R"({"aud":"https://oauth2.example/token","exp":1700003600,"iat":1700000000,)"
            R"("iss":"sa@proj.iam.gserviceaccount.com","scope":"https://www.googleapis.com/auth/cloud-platform"})");

  std::string tampered = *jwt;
  tampered[tampered.find('.') + 3] ^= 1;
  EXPECT_FALSE(fake::VerifyJwtRS256(tampered, Key().public_pem).has_value());

  ServiceAccountKey broken = *key;
  broken.private_key = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
  EXPECT_FALSE(MakeServiceAccountJWT(broken, "s", now).has_value());
}

TEST(ServiceAccountTokenSource, ExchangesAndCachesUntilNearExpiry) {
  fake::FakeGoogle fake("", "ya29.fresh");
  fake.EnableTokenEndpoint(Key().public_pem, 3600);
  auto key = ParseServiceAccountKey(KeyFile(fake.url() + "/token"));
  ASSERT_TRUE(key.has_value());
  std::atomic<int64_t> now_s{1'700'000'000};
  TokenSourceOptions o;
  o.clock = [&] { return std::chrono::system_clock::time_point(std::chrono::seconds(now_s.load())); };
  auto source = NewServiceAccountTokenSource(*key, {}, o);
  ASSERT_TRUE(source.has_value()) << source.error().message();

  auto t1 = Fetch(**source);
  ASSERT_TRUE(t1.has_value()) << t1.error().message();
  EXPECT_EQ(t1->token, "ya29.fresh");
  EXPECT_EQ(t1->type, "Bearer");
  EXPECT_NE(fake.last_claims().find(R"("aud":")" + fake.url() + "/token"), std::string::npos);
  const auto req = fake.server().requests().at(0);
  EXPECT_EQ(req.headers.Get("Content-Type"), "application/x-www-form-urlencoded");

  now_s += 3000;  // still more than a minute left
  ASSERT_TRUE(Fetch(**source).has_value());
  EXPECT_EQ(fake.server().request_count(), 1u);
  now_s += 560;  // within the last minute
  ASSERT_TRUE(Fetch(**source).has_value());
  EXPECT_EQ(fake.server().request_count(), 2u);
}

TEST(ServiceAccountTokenSource, RefusedAssertion) {
  fake::FakeGoogle fake("", "t");
  // The endpoint knows another key, so the signature does not verify.
  fake.EnableTokenEndpoint(fake::MakeTestRsaKey().public_pem);
  auto key = ParseServiceAccountKey(KeyFile(fake.url() + "/token"));
  ASSERT_TRUE(key.has_value());
  auto source = NewServiceAccountTokenSource(*key, {std::string(kCloudPlatformScope)});
  ASSERT_TRUE(source.has_value());
  auto t = Fetch(**source);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().message(),
            "failed to exchange service account assertion: token request: status 400, "
            "invalid_grant: Invalid JWT Signature.");
  EXPECT_TRUE(t.error().Is(ErrorKind::kUnauthenticated));

  ServiceAccountKey bad_uri = *key;
  bad_uri.token_uri = "file:///etc/passwd";
  EXPECT_FALSE(NewServiceAccountTokenSource(bad_uri, {}).has_value());
}

TEST(MetadataTokenSource, AsksWithTheFlavorHeader) {
  fake::FakeGoogle fake("", "ya29.meta");
  fake.EnableMetadata(120);
  auto source = NewMetadataTokenSource(fake.url() + "/");
  auto t = Fetch(*source);
  ASSERT_TRUE(t.has_value()) << t.error().message();
  EXPECT_EQ(t->token, "ya29.meta");
  const auto req = fake.server().requests().at(0);
  EXPECT_EQ(req.target, "/computeMetadata/v1/instance/service-accounts/default/token");
  EXPECT_EQ(req.headers.Get("Metadata-Flavor"), "Google");
  EXPECT_GT(t->expiry, std::chrono::system_clock::now() + 100s);

  fake::FakeGoogle none("", "x");
  auto missing = Fetch(*NewMetadataTokenSource(none.url()));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "failed to get token from the metadata server: token request: status 404");
}

TEST(DefaultTokenSource, KeyFileOrMetadataServer) {
  fake::FakeGoogle fake("", "ya29.default");
  fake.EnableTokenEndpoint(Key().public_pem);
  fake.EnableMetadata();
  const std::string dir = ::testing::TempDir();
  const std::string path = dir + "/sa-key.json";
  {
    std::ofstream out(path);
    out << KeyFile(fake.url() + "/token");
  }
  const std::string host = fake.url().substr(7);
  struct Case {
    std::string name;
    std::optional<std::string> credentials;
    bool want_ok;
    std::string want_path;
  };
  const Case cases[] = {
      {"key file", path, true, "/token"},
      {"metadata server", std::nullopt, true,
       "/computeMetadata/v1/instance/service-accounts/default/token"},
      {"missing file", dir + "/none.json", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = fake.server().request_count();
    auto env = [&](std::string_view name) -> std::optional<std::string> {
      if (name == "GOOGLE_APPLICATION_CREDENTIALS") return c.credentials;
      if (name == "GCE_METADATA_HOST") return host;
      return std::nullopt;
    };
    auto source = NewDefaultTokenSource(env);
    ASSERT_EQ(source.has_value(), c.want_ok);
    if (!c.want_ok) continue;
    auto t = Fetch(**source);
    ASSERT_TRUE(t.has_value()) << t.error().message();
    EXPECT_EQ(t->token, "ya29.default");
    ASSERT_EQ(fake.server().request_count(), before + 1);
    EXPECT_EQ(fake.server().requests().back().path, c.want_path);
  }
}

}  // namespace
}  // namespace pontrel::platform::google
