#include "pkg/ociplugins/oci_reference.h"

#include <gtest/gtest.h>

#include "pkg/ociplugins/oci_config.h"

namespace pontrel::pkg::ociplugins {
namespace {

constexpr char kDigest[] = "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Each row gives a command and every field expected from it, including the rebuilt full reference.
// Between them the rows cover both defaults: the tag "latest" when neither tag nor digest is
// given, and the runtime platform when arch is missing or empty.
TEST(ParseOCICommand, ReadsEveryPartOfAReference) {
  struct Case {
    const char* name;
    std::string command;
    std::string registry, repository, digest, tag;
    std::map<std::string, std::string> params;
    std::string arch, pubkey, auth, full;
  };
  // The default platform depends on the processor the test was built for, so it is asked for here
  // instead of being written into the rows.
  const std::string runtime = RuntimePlatform();
  const Case cases[] = {
      {"registry with port, two-level repository", "oci://localhost:5000/team/plugin", "localhost:5000",
       "team/plugin", "", "latest", {}, runtime, "", "", "localhost:5000/team/plugin:latest"},
      {"tag and all three parameters", "oci://ghcr.io/acme/filter:v1.2?arch=linux/arm64&pubkey=prod&auth=corp",
       "ghcr.io", "acme/filter", "", "v1.2", {{"arch", "linux/arm64"}, {"pubkey", "prod"}, {"auth", "corp"}},
       "linux/arm64", "prod", "corp", "ghcr.io/acme/filter:v1.2"},
      {"digest", std::string("oci://reg.io/p@") + kDigest, "reg.io", "p", kDigest, "", {}, runtime, "", "",
       std::string("reg.io/p@") + kDigest},
      {"tag running to the query keeps an @", std::string("oci://reg.io/p:v1@") + kDigest, "reg.io", "p", "",
       std::string("v1@") + kDigest, {}, runtime, "", "", std::string("reg.io/p:v1@") + kDigest},
      {"first value of a repeated key, escapes decoded", "oci://reg.io/p:v1?pubkey=a%2Fb.pub&pubkey=c&x=1+2",
       "reg.io", "p", "", "v1", {{"pubkey", "a/b.pub"}, {"x", "1 2"}}, runtime, "a/b.pub", "", "reg.io/p:v1"},
      {"empty arch falls back to the runtime", "oci://reg.io/p:v1?arch=", "reg.io", "p", "", "v1",
       {{"arch", ""}}, runtime, "", "", "reg.io/p:v1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The assertion stops the test before a failed result is dereferenced; its error message is
    // printed instead.
    auto parsed = ParseOCICommand(c.command);
    ASSERT_TRUE(parsed) << parsed.error().message();
    const auto& [ref, params] = *parsed;
    EXPECT_EQ(ref.registry, c.registry);
    EXPECT_EQ(ref.repository, c.repository);
    EXPECT_EQ(ref.digest, c.digest);
    EXPECT_EQ(ref.tag, c.tag);
    EXPECT_EQ(ref.params, c.params);
    EXPECT_EQ(params.architecture, c.arch);
    EXPECT_EQ(params.public_key, c.pubkey);
    EXPECT_EQ(params.auth_config, c.auth);
    EXPECT_EQ(ref.FullReference(), c.full);
    EXPECT_EQ(ref.FullRepo(), c.registry + "/" + c.repository);
  }
}

TEST(ParseOCICommand, RefusesMalformedCommands) {
  const std::string format = "invalid format, expected oci://registry/repository[@digest|:tag][?params]";
  struct Case {
    std::string command, reason;
  };
  const Case cases[] = {
      {"https://reg.io/p:v1", "must start with 'oci://'"},
      {"oci://reg.io/p:v1?", format},
      {"oci://reg.io", format},
      {"oci://reg.io/p:", format},
      {"oci://reg.io/p:v1?arch=linux/sparc", "invalid architecture format: linux/sparc"},
      {"oci://reg.io/p:v1?arch=plan9/amd64", "invalid architecture format: plan9/amd64"},
      {"oci://reg.io/p:v1?arch=linux", "invalid architecture format: linux"},
      {"oci://reg.io/p:v1?arch=linux/arm/v7", "invalid architecture format: linux/arm/v7"},
      {"oci://reg.io/p:v1?pubkey=%zz", "invalid query parameters: invalid URL escape \"%zz\""},
      {"oci://reg.io/p:v1?a=1;b=2", "invalid query parameters: invalid semicolon separator in query"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto parsed = ParseOCICommand(c.command);
    ASSERT_FALSE(parsed);
    // The whole message is compared, so the command must be quoted unchanged in front of the
    // reason.
    EXPECT_EQ(parsed.error().message(), "invalid OCI reference \"" + c.command + "\": " + c.reason);
    EXPECT_TRUE(IsInvalidOCIReference(parsed.error()));
  }
}

// Rows read as plugin, then runtime. The amd64 and arm64 pair appears in both directions because
// the rule is one-way. "linux/mips" passes through plain equality, while "linux/amd64/v2" has
// three parts and so never reaches the processor comparison.
TEST(IsCompatibleArchitecture, FollowsTheProcessorTable) {
  struct Case {
    const char* plugin;
    const char* runtime;
    bool want;
  };
  const Case cases[] = {
      {"linux/amd64", "linux/amd64", true}, {"linux/amd64", "linux/arm64", true},
      {"linux/arm64", "linux/amd64", false}, {"linux/arm", "linux/arm64", false},
      {"linux/arm", "linux/arm", true},     {"darwin/amd64", "linux/amd64", false},
      {"linux/386", "linux/amd64", false},  {"linux/mips", "linux/mips", true},
      {"linux/amd64/v2", "linux/arm64", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsCompatibleArchitecture(c.plugin, c.runtime), c.want) << c.plugin << " on " << c.runtime;
  }
}

// Checks that each builder gives its exact text and that its own predicate still recognises the
// error after Wrap has added context.
TEST(OCIErrors, CarryTheirMessagesAndKindsThroughWraps) {
  struct Case {
    Error error;
    std::string message;
    bool (*is)(const Error&);
  };
  const Case cases[] = {
      {InvalidOCIReference("oci://x", "bad"), "invalid OCI reference \"oci://x\": bad", &IsInvalidOCIReference},
      {RegistryNotAllowed("evil.io", {"a.io", "b.io"}), "registry \"evil.io\" is not allowed (allowed: [a.io b.io])",
       &IsRegistryNotAllowed},
      {SignatureVerificationFailed("r/p:v1", "nope"), "signature verification failed for \"r/p:v1\": nope",
       &IsSignatureVerificationFailed},
      {PluginNotFound("r/p:v1"), "plugin not found: \"r/p:v1\"", &IsPluginNotFound},
      {IncompatibleArchitecture("linux/amd64", "linux/arm"),
       "plugin architecture \"linux/amd64\" is incompatible with runtime architecture \"linux/arm\"",
       &IsIncompatibleArchitecture},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_TRUE(c.is(Wrap("failed to fetch OCI plugin", c.error))) << c.message;
    // Exactly one predicate may accept each error. Two builders sharing a kind would raise the
    // count to 2, and callers could no longer tell the failures apart.
    int matching = 0;
    for (auto* is : {&IsInvalidOCIReference, &IsRegistryNotAllowed, &IsSignatureVerificationFailed,
                     &IsPluginNotFound, &IsIncompatibleArchitecture}) {
      matching += is(c.error) ? 1 : 0;
    }
    EXPECT_EQ(matching, 1) << c.message;
  }
}

// The expected entries show the naming rule: underscores in the registry part become dots and
// letters become lower case, so GHCR_IO is looked up as "ghcr.io". The field name is matched in
// any case, as the "Password" row shows.
TEST(LoadRegistryAuthFromEnv, MapsVariablesToEntries) {
  const std::vector<std::string> env = {
      "OCI_PLUGINS_REGISTRY_GHCR_IO_USERNAME=bot",
      "OCI_PLUGINS_REGISTRY_GHCR_IO_PASSWORDENV=GH_PASS",
      "OCI_PLUGINS_REGISTRY_CORP_PASSWORD=from-password",  // a password fills the token
      "OCI_PLUGINS_REGISTRY_CORP_TOKENENV=CORP_TOKEN",
      "OCI_PLUGINS_REGISTRY_CORP_TOKEN_ENV=ignored",        // field "env" is none
      "OCI_PLUGINS_REGISTRY_DOCKER_IO_ENTITLEMENT=ent",
      "OCI_PLUGINS_REGISTRY_DOCKER_IO_ENTITLEMENTUSERNAME=",
      "OCI_PLUGINS_REGISTRY_X=too-short",
      "OCI_PLUGINS_REGISTRY_FOUR_PARTS=ignored",
      "OCI_PLUGINS_REGISTRY_QUAY_IO_COLOR=ignored",
      "OCI_PLUGINS_REGISTRY_MY_REG_Password=later",
      "OTHER_VARIABLE=1",
  };
  std::map<std::string, RegistryAuth> got = LoadRegistryAuthFromEnv(env);
  // The count has to come before the lookups, since operator[] on a map inserts a missing key. The
  // four entries are ghcr.io, corp, docker.io and my.reg, so the rows marked ignored or too-short
  // must not create any.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got["ghcr.io"].username, "bot");
  EXPECT_EQ(got["ghcr.io"].password_env, "GH_PASS");
  EXPECT_EQ(got["corp"].token, "from-password");
  EXPECT_EQ(got["corp"].token_env, "CORP_TOKEN");
  EXPECT_EQ(got["docker.io"].entitlement, "ent");
  EXPECT_TRUE(got.contains("docker.io"));
  EXPECT_EQ(got["my.reg"].token, "later");
}

// The result is a list of key references rather than key texts. The embedded key comes first even
// when nothing is set, then the numbered, named and file keys, whatever order the environment has.
TEST(LoadPublicKeysFromEnv, ListsKeysInOrder) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::vector<std::string> want;
  };
  // The second row lists its variables out of order on purpose: 2 stands before 1 and the file key
  // comes first. Numbers 21 and -3 and the two empty variables must be absent from the result.
  const Case cases[] = {
      {"nothing set", {"HOME=/root"}, {"embedded:default"}},
      {"numbered, named and file keys",
       {"OCI_PLUGINS_PUBKEY_FILE_OPS=/keys/ops.pub", "OCI_PLUGINS_PUBKEY_PROD=pem", "OCI_PLUGINS_PUBKEY_2=pem",
        "OCI_PLUGINS_PUBKEY_1=pem", "OCI_PLUGINS_PUBKEY_21=pem", "OCI_PLUGINS_PUBKEY_-3=pem",
        "OCI_PLUGINS_PUBKEY_EMPTY=", "OCI_PLUGINS_PUBKEY_3="},
       {"embedded:default", "env:OCI_PLUGINS_PUBKEY_1", "env:OCI_PLUGINS_PUBKEY_2", "env:OCI_PLUGINS_PUBKEY_PROD",
        "file:/keys/ops.pub"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LoadPublicKeysFromEnv(c.env), c.want);
  }
}

}  // namespace
}  // namespace pontrel::pkg::ociplugins
