/*
 * Drives Repository against a fake registry over plain HTTP and checks both the results and the
 * requests the fake recorded. Each test pushes an image or a blob, sets faults or authentication
 * on the fake, then calls the client. Descriptors carry the flow: Resolve yields the manifest's,
 * and the parsed manifest yields the layer's, which goes to FetchBlob. Failures are matched by
 * fragments of their messages, so rewording an error in the client breaks tests here.
 */
#include "platform/oci/repository.h"

#include <gtest/gtest.h>

#include "platform/http/client.h"
#include "tests/fakes/oci/fake_registry.h"

namespace pontrel::platform::oci {
namespace {

using tests::fakes::FakeRegistry;

// The slashes matter: the bearer test expects them percent-encoded as %2F in the scope of the
// token request.
constexpr char kRepo[] = "team/plugins/echo";
const std::string kExecutable = "#!/bin/sh\necho plugin\n";

// Leaves the credentials unset and credentials_over_plain_http_for_test off, so a test is
// anonymous unless it changes both. Each call makes a client of its own.
RepositoryOptions OptionsFor(const FakeRegistry& registry) {
  RepositoryOptions o;
  o.registry = registry.registry();
  o.repository = kRepo;
  o.plain_http = true;
  o.client = http::Client::New();
  o.timeout = std::chrono::seconds(5);
  return o;
}

TEST(Repository, ResolvesTagsAndDigestsAndFetchesVerifiedContent) {
  FakeRegistry registry({});
  FakeRegistry::Image image = registry.PushPluginImage(kRepo, kExecutable, "", "v1");
  Repository repo(OptionsFor(registry));

  // The tag and the digest must lead to the same descriptor, size and media type included.
  for (const std::string& ref : {std::string("v1"), image.manifest_digest}) {
    SCOPED_TRACE(ref);
    Result<Descriptor> d = repo.Resolve(ref);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->digest, image.manifest_digest);
    EXPECT_EQ(d->size, image.manifest_size);
    EXPECT_EQ(d->media_type, kMediaTypeImageManifest);
    Result<std::string> content = repo.FetchManifest(*d);
    ASSERT_TRUE(content) << content.error().message();
    Result<Manifest> m = ParseManifest(*content);
    ASSERT_TRUE(m);
    // Fatal on purpose: layers[0] is read next and must exist.
    ASSERT_EQ(m->layers.size(), 1u);
    Result<std::string> blob = repo.FetchBlob(m->layers[0]);
    ASSERT_TRUE(blob) << blob.error().message();
    EXPECT_EQ(*blob, kExecutable);
  }
  // Only "v1" was pushed. The error must be recognisable as not-found, not just any failure.
  Result<Descriptor> missing = repo.Resolve("v2");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(IsNotFound(missing.error()));
}

TEST(Repository, ChecksManifestDigestsWithOrWithoutTheRegistrysHeader) {
  FakeRegistry registry({});
  FakeRegistry::Image image = registry.PushPluginImage(kRepo, kExecutable, "", "v1");
  // With no header to copy, the digest has to come from the manifest's content.
  registry.SetOmitDigestHeader(true);
  Repository repo(OptionsFor(registry));
  Result<Descriptor> d = repo.Resolve("v1");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->digest, image.manifest_digest);

  registry.SetOmitDigestHeader(false);
  registry.SetWrongDigestHeader(true);
  // A second client, so that nothing the first one learned can play a part.
  Repository other(OptionsFor(registry));
  Result<Descriptor> wrong = other.Resolve("v1");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().message().starts_with("manifest digest mismatch: registry says sha256:"))
      << wrong.error().message();
  // Content fetched for a descriptor must be that descriptor's.
  Descriptor forged = *d;
  // The digest stays right and only the size is off by one, so the size check has to catch it. The
  // registry still sends its wrong digest header here, yet the error must speak of the size.
  forged.size += 1;
  Result<std::string> content = repo.FetchManifest(forged);
  ASSERT_FALSE(content);
  EXPECT_NE(content.error().message().find("size mismatch"), std::string::npos);
}

TEST(Repository, RefusesBlobsThatDoNotMatchTheirDescriptor) {
  struct Case {
    const char* name;
    FakeRegistry::BlobFault fault;
    // Added to the true size of the blob: with -1 the 22-byte script is declared as 21 bytes, and
    // the honest answer runs one byte past that.
    int64_t declared_size_delta;
    const char* want;
  };
  // The first and last rows reach the same message from opposite sides: the registry sends too
  // much, or the descriptor declares too little.
  const Case cases[] = {
      {"longer than declared", FakeRegistry::BlobFault::kExtraBytes, 0, "is larger than its declared size"},
      {"shorter than declared", FakeRegistry::BlobFault::kTruncated, 0, "is shorter than its declared size"},
      {"other bytes", FakeRegistry::BlobFault::kOtherBytes, 0, "blob digest mismatch"},
      {"declared size too small", FakeRegistry::BlobFault::kNone, -1, "is larger than its declared size"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRegistry registry({});
    std::string digest = registry.PushBlob(kExecutable);
    registry.SetBlobFault(c.fault);
    Repository repo(OptionsFor(registry));
    // The cast comes before the sum, so that a delta of -1 is added in signed arithmetic.
    Descriptor d{.digest = digest, .size = static_cast<int64_t>(kExecutable.size()) + c.declared_size_delta};
    Result<std::string> blob = repo.FetchBlob(d);
    ASSERT_FALSE(blob);
    EXPECT_NE(blob.error().message().find(c.want), std::string::npos) << blob.error().message();
  }
}

TEST(Repository, AStalledRegistryEndsWithinTheTimeout) {
  struct Case {
    const char* name;
    bool stall_manifest;
  };
  for (const Case& c : {Case{"manifest", true}, Case{"blob, as an idle time", false}}) {
    SCOPED_TRACE(c.name);
    FakeRegistry registry({});
    std::string digest = registry.PushBlob(std::string(1 << 16, 'b'));
    registry.PushPluginImage(kRepo, kExecutable, "", "v1");
    RepositoryOptions o = OptionsFor(registry);
    // The limit under test. The 3 seconds allowed below are ten times as long, which leaves room
    // for a slow machine but still catches a call that hangs.
    o.timeout = std::chrono::milliseconds(300);
    Repository repo(std::move(o));
    auto start = std::chrono::steady_clock::now();
    if (c.stall_manifest) {
      registry.SetStallManifests(true);
      EXPECT_FALSE(repo.Resolve("v1"));
    } else {
      registry.SetBlobFault(FakeRegistry::BlobFault::kStall);
      // The declared size equals the 65,536 bytes pushed, so a size mismatch cannot be what makes
      // this fail.
      EXPECT_FALSE(repo.FetchBlob({.digest = digest, .size = 1 << 16}));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  }
}

// Credentials reach the registry and the token service of its challenge,
// never the storage host a blob request is redirected to.
TEST(Repository, CredentialsStayWithTheRegistryAndItsTokenRealm) {
  struct Case {
    const char* name;
    FakeRegistry::Auth auth;
    bool basic_always;
  };
  const Case cases[] = {{"bearer token exchange", FakeRegistry::Auth::kBearer, false},
                        {"basic challenge", FakeRegistry::Auth::kBasic, false},
                        {"basic from the start", FakeRegistry::Auth::kBasic, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeRegistry registry({.auth = c.auth, .username = "robot", .password = "s3cret", .redirect_blobs = true});
    FakeRegistry::Image image = registry.PushPluginImage(kRepo, kExecutable, "", "v1");
    RepositoryOptions o = OptionsFor(registry);
    o.credentials = Credentials{"robot", "s3cret"};
    o.basic_always = c.basic_always;
    // The fake speaks plain HTTP; without this switch the credentials would be held back and the
    // exchange would fail, as SendsNoCredentialsOverPlainHTTP shows.
    o.credentials_over_plain_http_for_test = true;
    Repository repo(std::move(o));
    Result<Descriptor> d = repo.Resolve("v1");
    ASSERT_TRUE(d) << d.error().message();
    Result<Manifest> m = ParseManifest(*repo.FetchManifest(*d));
    ASSERT_TRUE(m);
    Result<std::string> blob = repo.FetchBlob(m->layers[0]);
    ASSERT_TRUE(blob) << blob.error().message();
    EXPECT_EQ(*blob, kExecutable);

    // Without a recorded storage request the loop below would pass having checked nothing.
    ASSERT_FALSE(registry.storage_requests().empty());
    for (const auto& r : registry.storage_requests()) {
      EXPECT_FALSE(r.headers.Has("Authorization")) << r.target;
    }
    if (c.auth == FakeRegistry::Auth::kBearer) {
      // Resolve, FetchManifest and FetchBlob together may ask for one token only, so the token has
      // to be kept between calls.
      ASSERT_EQ(registry.token_requests().size(), 1u);
      EXPECT_TRUE(registry.token_requests()[0].headers.Get("Authorization").starts_with("Basic "));
      // The decoded scope is "repository:team/plugins/echo:pull": this repository, read access
      // only.
      EXPECT_NE(registry.token_requests()[0].query.find("scope=repository%3Ateam%2Fplugins%2Fecho%3Apull"),
                std::string::npos);
    } else {
      EXPECT_TRUE(registry.token_requests().empty());
    }
    if (c.basic_always) {
      // No request went out without them, so none was challenged.
      for (const auto& r : registry.registry_requests()) EXPECT_TRUE(r.headers.Has("Authorization"));
    }
  }
}

TEST(Repository, SendsNoCredentialsOverPlainHTTP) {
  FakeRegistry registry({.auth = FakeRegistry::Auth::kBearer, .username = "robot", .password = "s3cret"});
  registry.PushPluginImage(kRepo, kExecutable, "", "v1");
  RepositoryOptions o = OptionsFor(registry);
  o.credentials = Credentials{"robot", "s3cret"};
  Repository repo(std::move(o));
  Result<Descriptor> d = repo.Resolve("v1");
  ASSERT_FALSE(d);
  // The token exchange is still tried, but without the credentials, and the resolve as a whole has
  // to fail.
  ASSERT_EQ(registry.token_requests().size(), 1u);
  EXPECT_FALSE(registry.token_requests()[0].headers.Has("Authorization"));
}

TEST(Repository, AnonymousTokenExchangeWorks) {
  // No user name or password is set on the fake: it demands a token but hands one to an anonymous
  // caller.
  FakeRegistry registry({.auth = FakeRegistry::Auth::kBearer});
  registry.PushPluginImage(kRepo, kExecutable, "", "v1");
  Repository repo(OptionsFor(registry));
  Result<Descriptor> d = repo.Resolve("v1");
  ASSERT_TRUE(d) << d.error().message();
  ASSERT_EQ(registry.token_requests().size(), 1u);
  EXPECT_FALSE(registry.token_requests()[0].headers.Has("Authorization"));
}

TEST(Repository, EveryHopPassesTheClientsURLCheck) {
  FakeRegistry registry({.redirect_blobs = true});
  std::string digest = registry.PushBlob(kExecutable);
  RepositoryOptions o = OptionsFor(registry);
  // The closing slash ends the port number; without it, an allowed port 80 would also let 8080
  // through.
  const std::string allowed = "http://" + registry.registry() + "/";
  o.client = http::Client::New({.url_check = [allowed](std::string_view url) -> Status {
    if (url.starts_with(allowed)) return {};
    return Fail("host not allowed");
  }});
  Repository repo(std::move(o));
  Result<std::string> blob = repo.FetchBlob({.digest = digest, .size = static_cast<int64_t>(kExecutable.size())});
  ASSERT_FALSE(blob);
  EXPECT_NE(blob.error().message().find("host not allowed"), std::string::npos) << blob.error().message();
  // The check has to stop the redirect before a request goes out, not merely discard the answer.
  EXPECT_TRUE(registry.storage_requests().empty());
}

}  // namespace
}  // namespace pontrel::platform::oci
