/*
 * Drives an OCIPluginClient from command string to stored executable, against a FakeRegistry and
 * small shell scripts that play `cosign`. A test builds a config, makes a client over it and
 * fetches, then judges the result by three traces: the registry's request counters, the lines the
 * scripts logged, and the files left in the cache directory. Clients made in one test share that
 * cache directory, so what one client stored is what the next one finds. Tests that loop over
 * cases therefore wipe the cache first, while the script log keeps growing until the test ends.
 * Environment variables set here stay set for the rest of the process.
 */
#include "pkg/ociplugins/oci_plugin_client.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/http/client.h"
#include "tests/fakes/oci/fake_registry.h"

namespace pontrel::pkg::ociplugins {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tests::fakes::FakeRegistry;

constexpr char kRepo[] = "team/echo";
// 27 bytes, pushed as they stand as the plugin layer; the size limit test builds its expected
// message from this length.
const std::string kExecutable = "#!/bin/sh\necho echo-plugin\n";

// Returns the whole file. A file that cannot be opened gives an empty string, the same as an empty
// file.
std::string Read(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A temp directory with a cache, a key file and fake `cosign` programs:
// "pass" and "fail" log their arguments, "hang" never ends, "missing" is
// not there at all.
class OCIPluginClientTest : public ::testing::Test {
 protected:
  // The template is a local array because mkdtemp writes the final name into it. Each test gets
  // its own directory, so caches and logs never mix between tests.
  OCIPluginClientTest() {
    char tmpl[] = "/tmp/oci-client-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    key_ = dir_ + "/signer.pub";
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before anything reads it.
    std::ofstream(key_) << "-----BEGIN PUBLIC KEY-----\nMFkw\n-----END PUBLIC KEY-----\n";
    log_ = dir_ + "/cosign.log";
    // Appending with >> leaves one line per run, so the number of lines is the number of
    // verifications.
    Cosign("pass", "echo \"$@\" >> " + log_ + "\nexit 0\n");
    Cosign("fail", "echo \"$@\" >> " + log_ + "\necho 'Error: no matching signatures'\nexit 1\n");
    // exec replaces the shell with sleep, so killing the started process ends the sleep too and
    // leaves no child behind.
    Cosign("hang", "exec sleep 30\n");
  }
  // Clients are locals of the test body and are gone by now, so nothing still uses the cache when
  // the directory is deleted.
  ~OCIPluginClientTest() override { fs::remove_all(dir_); }

  // Writes an executable script named "cosign-<name>", which Client() selects by that name.
  // Without the 0755 mode it could not be started.
  void Cosign(const std::string& name, const std::string& body) {
    std::string path = dir_ + "/cosign-" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms(0755));
  }

  // The baseline config: no background collection that could disturb the counts, and one default
  // key so that references without a pubkey can still be verified. require_signature keeps its
  // default here; tests that want no verification turn it off themselves.
  OCIConfig Config() {
    OCIConfig c;
    c.cache_dir = dir_ + "/cache";
    c.gc_interval = 0ms;
    c.timeout = 5s;
    c.default_public_keys = {"file:" + key_};
    return c;
  }

  // Builds a client that runs "cosign-<cosign>" from the test directory; a name never written with
  // Cosign() gives a path where no program exists. Passing an HTTP client replaces the
  // address-guarded one the client would otherwise build, so the fake registry on this machine can
  // be reached.
  std::shared_ptr<OCIPluginClient> Client(OCIConfig config, const std::string& cosign = "pass") {
    auto c = NewOCIPluginClient(std::move(config),
                                {.http_client = platform::http::Client::New(),
                                 .cosign_program = dir_ + "/cosign-" + cosign,
                                 .credentials_over_plain_http_for_test = true});
    EXPECT_TRUE(c) << c.error().message();
    return *c;
  }

  // Holds every logged run since the test began, so later checks must compare with an earlier
  // count. Without a log file the list is empty. Only the "pass" and "fail" scripts write to it.
  std::vector<std::string> CosignRuns() const {
    std::vector<std::string> lines;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Parses the command and calls FetchPlugin directly, which consults the cache itself. The parsed
  // pair has to be a named variable because FetchPlugin takes the params by non-const reference
  // and may fill in the architecture.
  Result<LocalPlugin> Fetch(OCIPluginClient& client, const std::string& command) {
    auto parsed = ParseOCICommand(command);
    EXPECT_TRUE(parsed) << command;
    return client.FetchPlugin(parsed->first, parsed->second);
  }

  std::string dir_, key_, log_;
};

TEST_F(OCIPluginClientTest, FetchByTagVerifiesWhatWasPulledAndRecordsIt) {
  FakeRegistry registry({});
  FakeRegistry::Image image =
      registry.PushPluginImage(kRepo, kExecutable, R"({"name":"echo","version":"1.4.0"})", "v1");
  auto client = Client(Config());
  const std::string command = "oci://" + registry.registry() + "/team/echo:v1?pubkey=" + key_;

  Result<LocalPlugin> p = Fetch(*client, command);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE(p->verified);
  EXPECT_EQ(p->reference.digest, image.manifest_digest);
  EXPECT_EQ(Read(p->executable_path), kExecutable);
  ASSERT_TRUE(p->config);
  EXPECT_EQ(p->config->version, "1.4.0");
  std::vector<std::string> runs = CosignRuns();
  ASSERT_EQ(runs.size(), 1u);
  // The tag was resolved first, and `cosign` is given the manifest digest. If the tag moved
  // between the pull and the check, the signature would still be checked for the image that was
  // pulled.
  EXPECT_EQ(runs[0], "verify --key " + key_ + " " + registry.registry() + "/team/echo@" + image.manifest_digest);

  // The command names no architecture, so the entry is filed under the runtime's platform.
  Result<PluginMetadata> meta = client->storage().LoadMetadata(image.manifest_digest, RuntimePlatform());
  ASSERT_TRUE(meta);
  // The layer is the bare executable rather than an archive, so its digest and the hash of the
  // stored file are the same value.
  EXPECT_EQ(meta->executable_sha256, image.layer_digest);
  EXPECT_TRUE(meta->verified);
  EXPECT_EQ(meta->version, "1.4.0");
  EXPECT_EQ(meta->size, static_cast<int64_t>(kExecutable.size()));

  // A tag is resolved and verified again on every fetch.
  size_t before = registry.total_requests();
  ASSERT_TRUE(Fetch(*client, command));
  EXPECT_GT(registry.total_requests(), before);
  EXPECT_EQ(CosignRuns().size(), 2u);
}

// A digest names fixed content, so a second fetch can be answered from the cache alone. The test
// fetches twice and requires that neither the registry counter nor the `cosign` log moves in
// between.
TEST_F(OCIPluginClientTest, ADigestCacheHitNeedsNoNetworkAndNoCosign) {
  FakeRegistry registry({});
  FakeRegistry::Image image = registry.PushPluginImage(kRepo, kExecutable, "");
  auto client = Client(Config());
  const std::string command = "oci://" + registry.registry() + "/team/echo@" + image.manifest_digest;
  Result<LocalPlugin> first = Fetch(*client, command);
  ASSERT_TRUE(first) << first.error().message();
  // With the first default key, a verification that passed counts too.
  EXPECT_TRUE(first->verified);
  Result<PluginMetadata> before_meta = client->storage().LoadMetadata(image.manifest_digest, RuntimePlatform());
  ASSERT_TRUE(before_meta);

  const size_t requests = registry.total_requests();
  // Lets the clock move on, since last_accessed must be strictly later after the second fetch.
  std::this_thread::sleep_for(5ms);
  Result<LocalPlugin> again = Fetch(*client, command);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(registry.total_requests(), requests);
  // The single run is the one from the first fetch; the second takes its verified state from the
  // stored metadata.
  EXPECT_EQ(CosignRuns().size(), 1u);
  EXPECT_TRUE(again->verified);
  EXPECT_EQ(again->executable_path, first->executable_path);
  Result<PluginMetadata> after_meta = client->storage().LoadMetadata(image.manifest_digest, RuntimePlatform());
  EXPECT_GT(after_meta->last_accessed, before_meta->last_accessed);
}

// Changes the cached file behind the client's back and follows it through three steps:
// OpenExecutable refuses it, GetPlugin refuses and deletes it, and FetchPlugin downloads it again.
TEST_F(OCIPluginClientTest, ATamperedCachedExecutableNeverRuns) {
  FakeRegistry registry({});
  FakeRegistry::Image image = registry.PushPluginImage(kRepo, kExecutable, "");
  auto client = Client(Config());
  const std::string command = "oci://" + registry.registry() + "/team/echo@" + image.manifest_digest;
  Result<LocalPlugin> p = Fetch(*client, command);
  ASSERT_TRUE(p) << p.error().message();

  // Changed after the check: opening it is refused.
  Result<OCIExecutable> opened = client->OpenExecutable(*p);
  ASSERT_TRUE(opened) << opened.error().message();
  ::close(opened->fd);
  // Overwrites the file in place, so the path and the metadata stay valid and only the hash can
  // reveal the change.
  std::ofstream(p->executable_path) << "#!/bin/sh\necho evil\n";
  // The LocalPlugin from before the change is reused on purpose: an earlier successful check must
  // not count when the file is opened.
  Result<OCIExecutable> refused = client->OpenExecutable(*p);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("does not match its recorded SHA-256"), std::string::npos);

  auto parsed = ParseOCICommand(command);
  // The refused open left the file in place, so GetPlugin still has something to hash. It reports
  // the mismatch and removes the file, as the existence check below shows.
  Result<LocalPlugin> cached = client->GetPlugin(parsed->first, parsed->second);
  ASSERT_FALSE(cached);
  EXPECT_NE(cached.error().message().find("executable does not match its recorded SHA-256"), std::string::npos)
      << cached.error().message();
  EXPECT_FALSE(fs::exists(p->executable_path));

  const size_t requests = registry.total_requests();
  Result<LocalPlugin> refetched = Fetch(*client, command);
  ASSERT_TRUE(refetched) << refetched.error().message();
  EXPECT_GT(registry.total_requests(), requests);
  EXPECT_EQ(Read(refetched->executable_path), kExecutable);
  // Takes the whole path the plugin manager uses. The executable just fetched again matches its
  // record, so it can be opened.
  Result<OCIExecutable> fresh = OpenOCIPluginExecutable(*client, command);
  ASSERT_TRUE(fresh) << fresh.error().message();
  ::close(fresh->fd);
}

TEST_F(OCIPluginClientTest, CosignDecidesAndNothingUnverifiedIsStored) {
  struct Case {
    const char* cosign;
    bool ok;
    // Compared with the end of the message only, as the start carries the registry address and
    // digest of the run.
    std::string reason_suffix;
  };
  // "missing" cannot be started and so has no output to quote, which is why its message ends right
  // after the colon. "hang" reports the timeout of 1 s set below.
  const Case cases[] = {
      {"pass", true, ""},
      {"fail", false, "cosign verify failed: Error: no matching signatures\n"},
      {"missing", false, "cosign verify failed: "},
      {"hang", false, "(cosign killed after 1s)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cosign);
    fs::remove_all(dir_ + "/cache");
    FakeRegistry registry({});
    FakeRegistry::Image image = registry.PushPluginImage(kRepo, kExecutable, "", "v1");
    OCIConfig config = Config();
    // Bounds the "hang" script, which would otherwise sleep for 30 s. The 4 s check below leaves
    // room for a slow machine and still proves that the script was cut short.
    config.timeout = 1s;
    auto client = Client(config, c.cosign);
    const std::string command = "oci://" + registry.registry() + "/team/echo:v1";
    auto start = std::chrono::steady_clock::now();
    Result<LocalPlugin> p = Fetch(*client, command);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    EXPECT_EQ(p.has_value(), c.ok) << (p ? "" : p.error().message());
    if (c.ok) continue;
    EXPECT_TRUE(IsSignatureVerificationFailed(p.error()));
    const std::string& msg = p.error().message();
    // The prefix appears twice because two layers wrap the error: the outer one names the
    // reference as the caller wrote it, with the tag, and the inner one names the digest that was
    // given to `cosign`.
    EXPECT_TRUE(msg.starts_with("signature verification failed for \"" + registry.registry() +
                                "/team/echo:v1\": signature verification failed for \"" + registry.registry() +
                                "/team/echo@" + image.manifest_digest + "\": "))
        << msg;
    EXPECT_TRUE(msg.ends_with(c.reason_suffix)) << msg;
    // Verification comes before storing, so a refused plugin may leave neither an executable nor a
    // temporary file. is_empty throws if the directory does not exist, so this also relies on the
    // client having created both.
    EXPECT_TRUE(fs::is_empty(dir_ + "/cache/bins"));
    EXPECT_TRUE(fs::is_empty(dir_ + "/cache/temp"));
  }
}

TEST_F(OCIPluginClientTest, WritesKeysFromTheEnvironmentToShortLivedFiles) {
  ::setenv("OCI_PLUGINS_PUBKEY_OCI_TEST_KEY", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", 1);
  ::setenv("OCI_PLUGINS_PUBKEY_OCI_TEST_BAD", "not a key", 1);
  Cosign("copy", "cp \"$3\" " + dir_ + "/seen.pub\nexit 0\n");
  FakeRegistry registry({});
  registry.PushPluginImage(kRepo, kExecutable, "", "v1");
  auto client = Client(Config(), "copy");
  // The key name oci_test_key is looked up in upper case behind the prefix OCI_PLUGINS_PUBKEY_,
  // which gives the first variable set above.
  Result<LocalPlugin> p = Fetch(*client, "oci://" + registry.registry() + "/team/echo:v1?pubkey=oci_test_key");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(Read(dir_ + "/seen.pub"), std::getenv("OCI_PLUGINS_PUBKEY_OCI_TEST_KEY"));
  // Searches the system's temp directory for leftovers of this key, by the name prefix its
  // short-lived file would carry.
  for (const auto& e : fs::directory_iterator(fs::temp_directory_path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("oci-pubkey-pubkey-oci_test_key-")) << e.path();
  }
  Result<LocalPlugin> bad = Fetch(*client, "oci://" + registry.registry() + "/team/echo:v1?pubkey=oci_test_bad");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("invalid PEM content for key pubkey-oci_test_bad"), std::string::npos)
      << bad.error().message();
  // The variable's content must not appear in the error, as it could be a secret stored under the
  // wrong name. Only the key's name may be shown.
  EXPECT_EQ(bad.error().message().find("not a key"), std::string::npos);
}

// Records each signature check as "reference key" and then accepts or refuses it according to
// `refuse`.
class RecordingSecurityService final : public SecurityService {
 public:
  // This and VerifyWithPolicy always fail, so a client that chose either of them for a key-based
  // check would fail the fetch.
  Status VerifyBundle(std::string_view, std::string_view, std::string_view) override { return Fail("unused"); }
  Status VerifySignature(std::string_view reference, std::string_view key) override {
    // Recorded before the refusal, so refused checks are in the list too.
    calls.push_back(std::string(reference) + " " + std::string(key));
    if (refuse) return Fail("policy says no");
    return {};
  }
  Status VerifyWithPolicy(std::string_view, std::string_view) override { return Fail("unused"); }
  std::vector<std::string> calls;
  bool refuse = false;
};

TEST_F(OCIPluginClientTest, ASecurityServiceReplacesCosign) {
  FakeRegistry registry({});
  FakeRegistry::Image image = registry.PushPluginImage(kRepo, kExecutable, "", "v1");
  auto service = std::make_shared<RecordingSecurityService>();
  // With no `cosign` program to start, a fetch can succeed only if the service alone decides.
  auto client = Client(Config(), "missing");
  client->SetSecurityService(service);
  Result<LocalPlugin> p = Fetch(*client, "oci://" + registry.registry() + "/team/echo:v1?pubkey=prod");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE(p->verified);
  // The service gets the digest-pinned reference and the key exactly as written in the command:
  // "prod" is not resolved to a file or a variable first.
  EXPECT_EQ(service->calls, std::vector<std::string>{registry.registry() + "/team/echo@" + image.manifest_digest + " prod"});
  service->refuse = true;
  // The earlier success is in the cache, but a tag is verified again on each fetch, so the refusal
  // takes effect. The message has one prefix instead of the two seen with `cosign`, since the
  // service's own error carries none.
  Result<LocalPlugin> refused = Fetch(*client, "oci://" + registry.registry() + "/team/echo:v1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "signature verification failed for \"" + registry.registry() + "/team/echo:v1\": policy says no");
}

TEST_F(OCIPluginClientTest, CosignGetsNoRegistryCredentials) {
  ::setenv("OCI_PLUGINS_REGISTRY_REG_EXAMPLE_TOKEN", "tok-s3cret", 1);
  ::setenv("OCI_TEST_NAMED_PASSWORD", "pw-s3cret", 1);
  ::setenv("OCI_TEST_HARMLESS", "kept", 1);
  // Saves the environment the program was started with. The harmless variable must be in it, which
  // proves that the environment is filtered rather than emptied.
  Cosign("env", "env > " + dir_ + "/cosign.env\nexit 0\n");
  FakeRegistry registry({});
  registry.PushPluginImage(kRepo, kExecutable, "", "v1");
  OCIConfig config = Config();
  // This variable does not carry the OCI_PLUGINS_REGISTRY_ prefix; only this entry marks it as a
  // secret. It must be withheld even though the entry belongs to a registry the fetch never
  // contacts.
  config.registry_auth["other.example"] = {.username = "u", .password_env = "OCI_TEST_NAMED_PASSWORD"};
  auto client = Client(config, "env");
  ASSERT_TRUE(Fetch(*client, "oci://" + registry.registry() + "/team/echo:v1"));
  std::string env = Read(dir_ + "/cosign.env");
  EXPECT_NE(env.find("OCI_TEST_HARMLESS=kept"), std::string::npos) << env;
  // Both secret values contain "s3cret", so one search covers the two of them.
  EXPECT_EQ(env.find("s3cret"), std::string::npos) << env;
}

TEST_F(OCIPluginClientTest, RefetchesCachedPluginsThatCannotBeTrusted) {
  struct Case {
    const char* name;
    // Damages the entry stored by the relaxed client. The first case does nothing, because being
    // stored unverified is already reason enough to fetch again.
    std::function<void(OCIPluginClient&, const std::string& digest)> spoil;
  };
  const Case cases[] = {
      {"stored without signatures", [](OCIPluginClient&, const std::string&) {}},
      {"metadata missing",
       [](OCIPluginClient& c, const std::string& d) {
         fs::remove(*c.storage().MetadataPath(d, RuntimePlatform()));
       }},
      {"metadata unreadable",
       [](OCIPluginClient& c, const std::string& d) {
         // An unclosed brace is not valid JSON, so the metadata exists but cannot be parsed.
         std::ofstream(*c.storage().MetadataPath(d, RuntimePlatform())) << "{";
       }},
      {"record without executable digest",
       [](OCIPluginClient& c, const std::string& d) {
         PluginMetadata m = *c.storage().LoadMetadata(d, RuntimePlatform());
         // Marked as verified so that the empty hash is the only reason left to reject the entry;
         // otherwise the case would pass for the same reason as the first one.
         m.verified = true;
         m.executable_sha256.clear();
         ASSERT_TRUE(c.storage().StoreMetadata(d, RuntimePlatform(), m));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ + "/cache");
    FakeRegistry registry({});
    FakeRegistry::Image image = registry.PushPluginImage(kRepo, kExecutable, "");
    const std::string command = "oci://" + registry.registry() + "/team/echo@" + image.manifest_digest;
    OCIConfig unsigned_config = Config();
    unsigned_config.require_signature = false;
    {
      // Lives in its own scope so that it is destroyed before the strict client opens the same
      // cache directory.
      auto relaxed = Client(unsigned_config);
      Result<LocalPlugin> p = Fetch(*relaxed, command);
      ASSERT_TRUE(p) << p.error().message();
      EXPECT_FALSE(p->verified);
      c.spoil(*relaxed, image.manifest_digest);
    }
    auto strict = Client(Config());
    const size_t requests = registry.total_requests();
    // The log lies outside the cache and survives the wipe between cases, so the check below asks
    // for one run more than this count.
    const size_t runs = CosignRuns().size();
    Result<LocalPlugin> p = Fetch(*strict, command);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_TRUE(p->verified);
    EXPECT_GT(registry.total_requests(), requests);
    EXPECT_EQ(CosignRuns().size(), runs + 1);
  }
}

TEST_F(OCIPluginClientTest, RegistriesOutsideTheAllowedListAreRefusedEvenWhenCached) {
  FakeRegistry registry({});
  FakeRegistry::Image image = registry.PushPluginImage(kRepo, kExecutable, "");
  const std::string command = "oci://" + registry.registry() + "/team/echo@" + image.manifest_digest;
  // A temporary client without an allowed list fills the cache and is gone by the end of the
  // statement.
  ASSERT_TRUE(Fetch(*Client(Config()), command));
  OCIConfig config = Config();
  config.allowed_registries = {"registry.example.com"};
  auto client = Client(config);
  const size_t requests = registry.total_requests();
  Result<LocalPlugin> fetched = Fetch(*client, command);
  ASSERT_FALSE(fetched);
  EXPECT_TRUE(IsRegistryNotAllowed(fetched.error()));
  EXPECT_EQ(fetched.error().message(), "reference validation failed: registry \"" + registry.registry() +
                                           "\" is not allowed (allowed: [registry.example.com])");
  auto parsed = ParseOCICommand(command);
  Result<LocalPlugin> cached = client->GetPlugin(parsed->first, parsed->second);
  ASSERT_FALSE(cached);
  EXPECT_TRUE(IsRegistryNotAllowed(cached.error()));
  // Both refusals come from the reference alone, before any request goes out. The cached copy does
  // not help either, so narrowing the list also shuts out plugins fetched earlier.
  EXPECT_EQ(registry.total_requests(), requests);
}

TEST_F(OCIPluginClientTest, ChoosesThePlatformOfAnIndex) {
  struct Case {
    const char* name;
    bool with_arm64;
    bool docker_list;
    std::string arch;
    std::string want_executable;  // empty: refused
    std::string want_error;
  };
  // An exact match is preferred: with an arm64 entry present linux/arm64 gets "arm64-build",
  // without it "amd64-build". linux/arm matches the entry with variant v7. For windows/arm64
  // nothing fits, and the error lists the platforms on offer; the entry without a platform is not
  // among them.
  const Case cases[] = {
      {"exact arm64", true, false, "linux/arm64", "arm64-build", ""},
      {"exact amd64 in a docker list", true, true, "linux/amd64", "amd64-build", ""},
      {"arm64 runs amd64", false, false, "linux/arm64", "amd64-build", ""},
      {"variant ignored", true, false, "linux/arm", "armv7-build", ""},
      {"nothing fits", false, false, "windows/arm64", "",
       "plugin architecture \"linux/amd64, linux/arm\" is incompatible with runtime architecture \"windows/arm64\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ + "/cache");
    FakeRegistry registry({});
    std::vector<FakeRegistry::Entry> entries;
    entries.push_back({registry.PushPluginImage(kRepo, "amd64-build", ""), "linux", "amd64", ""});
    if (c.with_arm64) entries.push_back({registry.PushPluginImage(kRepo, "arm64-build", ""), "linux", "arm64", ""});
    entries.push_back({registry.PushPluginImage(kRepo, "armv7-build", ""), "linux", "arm", "v7"});
    // An entry that names no platform must never be chosen, not even when nothing else fits.
    entries.push_back({registry.PushPluginImage(kRepo, "no-platform", ""), "", "", ""});
    std::string index = registry.PushIndex(kRepo, entries, "multi", c.docker_list);
    OCIConfig config = Config();
    config.require_signature = false;
    auto client = Client(config);
    Result<LocalPlugin> p = Fetch(*client, "oci://" + registry.registry() + "/team/echo:multi?arch=" + c.arch);
    if (c.want_executable.empty()) {
      ASSERT_FALSE(p);
      EXPECT_TRUE(IsIncompatibleArchitecture(p.error()));
      EXPECT_NE(p.error().message().find(c.want_error), std::string::npos) << p.error().message();
      continue;
    }
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(Read(p->executable_path), c.want_executable);
    EXPECT_NE(p->reference.digest, index);  // stored under the platform's manifest
  }
}

TEST_F(OCIPluginClientTest, ChecksTheImagesOwnPlatformAndSize) {
  struct Case {
    const char* name;
    std::string config;
    std::map<std::string, std::string> annotations;
    int64_t max_plugin_size;
    std::string arch;
    std::string want_error;  // empty: fetched
  };
  // Reads "plugin layer size 27 exceeds the 4 byte limit" with the executable used here.
  const std::string big = "plugin layer size " + std::to_string(kExecutable.size()) + " exceeds the 4 byte limit";
  // The platform may come from the image config or from annotations. An unreadable config refuses
  // nothing: the image counts as having no stated platform. The amd64 image is accepted for arm64
  // but not for arm. A max_plugin_size of 0 sets no limit, as the 27 byte plugin is fetched under
  // it.
  const Case cases[] = {
      {"config amd64 on arm64", R"({"os":"linux","arch":"amd64"})", {}, 0, "linux/arm64", ""},
      {"config amd64 on arm", R"({"os":"linux","arch":"amd64"})", {}, 0, "linux/arm",
       "plugin architecture \"linux/amd64\" is incompatible with runtime architecture \"linux/arm\""},
      {"config that is no JSON", "not json", {}, 0, "linux/arm", ""},
      {"layer annotations", "", {{"org.opencontainers.image.os", "linux"}, {"org.opencontainers.image.arch", "arm64"}},
       0, "linux/amd64",
       "plugin architecture \"linux/arm64\" is incompatible with runtime architecture \"linux/amd64\""},
      {"layer over the size limit", "", {}, 4, "linux/amd64", big},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ + "/cache");
    FakeRegistry registry({});
    FakeRegistry::Image image = registry.PushPluginImage(kRepo, kExecutable, c.config, "v1", c.annotations);
    OCIConfig config = Config();
    config.require_signature = false;
    config.max_plugin_size = c.max_plugin_size;
    auto client = Client(config);
    Result<LocalPlugin> p = Fetch(*client, "oci://" + registry.registry() + "/team/echo:v1?arch=" + c.arch);
    if (c.want_error.empty()) {
      ASSERT_TRUE(p) << p.error().message();
      continue;
    }
    ASSERT_FALSE(p);
    EXPECT_NE(p.error().message().find(c.want_error), std::string::npos) << p.error().message();
    // The size is known before the download, so no request path may contain the layer's digest.
    if (c.max_plugin_size > 0) {
      for (const auto& r : registry.registry_requests()) {
        EXPECT_EQ(r.path.find(image.layer_digest), std::string::npos) << "downloaded " << r.path;
      }
    }
    EXPECT_TRUE(fs::is_empty(dir_ + "/cache/bins"));
  }
}

TEST_F(OCIPluginClientTest, RegistryCredentialsNeverReachTheBlobStorageHost) {
  // Blob downloads are redirected to a second host, whose requests are recorded separately from
  // the registry's.
  FakeRegistry registry({.auth = FakeRegistry::Auth::kBearer, .username = "robot", .password = "s3cret",
                         .redirect_blobs = true});
  registry.PushPluginImage(kRepo, kExecutable, R"({"version":"2"})", "v1");
  ::setenv("OCI_TEST_REGISTRY_PASSWORD", "s3cret", 1);
  OCIConfig config = Config();
  config.registry_auth[registry.registry()] = {.username = "robot", .password_env = "OCI_TEST_REGISTRY_PASSWORD"};
  auto client = Client(config);
  Result<LocalPlugin> p = Fetch(*client, "oci://" + registry.registry() + "/team/echo:v1");
  ASSERT_TRUE(p) << p.error().message();
  // Without this check the loop below would pass on an empty list and prove nothing.
  ASSERT_FALSE(registry.storage_requests().empty());
  for (const auto& r : registry.storage_requests()) EXPECT_FALSE(r.headers.Has("Authorization")) << r.target;
  ASSERT_FALSE(registry.token_requests().empty());
  // The password goes to the token endpoint as Basic authentication.
  EXPECT_TRUE(registry.token_requests()[0].headers.Get("Authorization").starts_with("Basic "));

  // The first client holds its own copy of the config, so this change affects only the new one. An
  // empty password has to stop the fetch with an error instead of falling back to anonymous
  // access. The plugin is already cached, but resolving the tag still needs the registry.
  config.registry_auth[registry.registry()] = {.username = "robot", .password_env = "OCI_TEST_UNSET_VARIABLE"};
  Result<LocalPlugin> empty = Fetch(*Client(config), "oci://" + registry.registry() + "/team/echo:v1");
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().message().find(
                "failed to configure authentication: username authentication configured but password is empty"),
            std::string::npos)
      << empty.error().message();
}

TEST_F(OCIPluginClientTest, PicksRegistryCredentialsByEntry) {
  ::setenv("OCI_TEST_ENTITLEMENT", "ent-s3cret", 1);
  ::setenv("OCI_TEST_PASSWORD", "pw-s3cret", 1);
  ::unsetenv("OCI_TEST_UNSET");
  struct Case {
    const char* name;
    std::string user, password;  // what the registry demands
    std::string entry;           // "" names the registry itself
    RegistryAuth auth;
    std::string query;
    std::string want_error;  // empty: fetched
    // Set when the credentials must go out unasked, without waiting for a 401 first.
    bool basic_from_the_start = false;
  };
  // A token is used even when a user name is set next to it. In the second case token_env names an
  // unset variable, and the literal token beside it is not used instead: the fetch fails.
  // ?auth=corp selects an entry by its name rather than by the registry, and an unknown name goes
  // on without credentials until the registry answers 401.
  const Case cases[] = {
      {"token wins over user name", "oauth2accesstoken", "tok-s3cret", "",
       {.username = "robot", .token = "tok-s3cret"}, "", ""},
      {"token variable unset", "oauth2accesstoken", "tok-s3cret", "",
       {.token = "tok-s3cret", .token_env = "OCI_TEST_UNSET"}, "",
       "failed to configure authentication: token authentication configured but token is empty"},
      {"entitlement from the first request", "token", "ent-s3cret", "", {.entitlement_env = "OCI_TEST_ENTITLEMENT"},
       "", "", true},
      {"entry named by auth", "robot", "pw-s3cret", "corp", {.username = "robot", .password_env = "OCI_TEST_PASSWORD"},
       "?auth=corp", ""},
      {"unknown entry goes anonymous", "robot", "pw-s3cret", "corp", {.username = "robot", .password_env = "OCI_TEST_PASSWORD"},
       "?auth=nosuch", "unauthorized: status 401"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ + "/cache");
    FakeRegistry registry({.auth = FakeRegistry::Auth::kBasic, .username = c.user, .password = c.password});
    registry.PushPluginImage(kRepo, kExecutable, "", "v1");
    OCIConfig config = Config();
    config.require_signature = false;
    config.registry_auth[c.entry.empty() ? registry.registry() : c.entry] = c.auth;
    auto client = Client(config);
    ::testing::internal::CaptureStdout();
    Result<LocalPlugin> p = Fetch(*client, "oci://" + registry.registry() + "/team/echo:v1" + c.query);
    // The capture ends before the first ASSERT, as a return from the test in between would leave
    // standard output captured.
    std::string out = ::testing::internal::GetCapturedStdout();
    // Each password and token in the cases contains "s3cret", so this one search shows whether the
    // log leaked any of them.
    EXPECT_EQ(out.find("s3cret"), std::string::npos) << out;
    EXPECT_NE(out.find("[OCI Auth] configureAuth: registry=\"" + registry.registry() + "\""), std::string::npos) << out;
    if (c.want_error.empty()) {
      ASSERT_TRUE(p) << p.error().message();
    } else {
      ASSERT_FALSE(p);
      EXPECT_NE(p.error().message().find(c.want_error), std::string::npos) << p.error().message();
    }
    if (c.query == "?auth=nosuch") {
      EXPECT_NE(out.find("[OCI Auth] NO auth found for registry \"" + registry.registry() + "\" - using anonymous access"),
                std::string::npos) << out;
    }
    if (c.basic_from_the_start) {
      for (const auto& r : registry.registry_requests()) EXPECT_TRUE(r.headers.Has("Authorization")) << r.target;
    }
  }
}

// The client's own HTTP client goes through the upstream address guard.
TEST_F(OCIPluginClientTest, RegistryTrafficPassesTheUpstreamAddressGuard) {
  FakeRegistry registry({.redirect_blobs = true});
  registry.PushPluginImage(kRepo, kExecutable, "", "v1");
  OCIConfig config = Config();
  config.require_signature = false;
  ::setenv("LLM_UPSTREAM_BLOCK_INTERNAL", "true", 1);
  ::unsetenv("ALLOW_INTERNAL_NETWORK_ACCESS");
  ::unsetenv("LLM_UPSTREAM_ALLOWED_HOSTS");
  ::unsetenv("LLM_UPSTREAM_ALLOWED_INTERNAL_HOSTS");
  // Built without options, so the client makes its own HTTP client over the address guard. The
  // tests using Client() bypass that path.
  auto guarded = NewOCIPluginClient(config);
  ASSERT_TRUE(guarded) << guarded.error().message();
  Result<LocalPlugin> blocked = Fetch(**guarded, "oci://" + registry.registry() + "/team/echo:v1");
  ASSERT_FALSE(blocked);
  // The guard must act before a connection is made: a count of zero means that nothing reached the
  // registry.
  EXPECT_EQ(registry.total_requests(), 0u);

  ::setenv("LLM_UPSTREAM_ALLOWED_INTERNAL_HOSTS", "127.0.0.1", 1);
  // The same client is used again, so the exemption is picked up from the environment after
  // construction.
  Result<LocalPlugin> exempt = Fetch(**guarded, "oci://" + registry.registry() + "/team/echo:v1");
  ASSERT_TRUE(exempt) << exempt.error().message();
  // Shows that the redirected blob download also got through.
  EXPECT_FALSE(registry.storage_requests().empty());
}

TEST_F(OCIPluginClientTest, TheSizeLimitSparesExecutablesInUse) {
  FakeRegistry registry({});
  const std::string payload(4000, 'p');
  FakeRegistry::Image a = registry.PushPluginImage(kRepo, payload + "a", "");
  FakeRegistry::Image b = registry.PushPluginImage(kRepo, payload + "b", "");
  OCIConfig config = Config();
  config.require_signature = false;
  // Each executable has 4001 bytes. One fits under 6000, but two make 8002, so storing the second
  // one calls for an eviction.
  config.max_cache_size = 6000;
  auto client = Client(config);
  // Keeps `a` pinned through in_use->pin. Closing the descriptor below does not release it; only
  // the pin counts.
  Result<OCIExecutable> in_use =
      OpenOCIPluginExecutable(*client, "oci://" + registry.registry() + "/team/echo@" + a.manifest_digest);
  ASSERT_TRUE(in_use) << in_use.error().message();
  ::close(in_use->fd);
  Result<LocalPlugin> second = Fetch(*client, "oci://" + registry.registry() + "/team/echo@" + b.manifest_digest);
  ASSERT_TRUE(second) << second.error().message();
  // Both stay: one is in use, the other was just stored.
  EXPECT_TRUE(client->HasPlugin(a.manifest_digest, RuntimePlatform()));
  EXPECT_TRUE(client->HasPlugin(b.manifest_digest, RuntimePlatform()));
  // Here `b` is no longer the plugin just stored and has no pin, so it goes, leaving 4001 bytes.
  // `a` stays although it is older.
  ASSERT_TRUE(client->GarbageCollect(3));
  EXPECT_TRUE(client->HasPlugin(a.manifest_digest, RuntimePlatform()));
  EXPECT_FALSE(client->HasPlugin(b.manifest_digest, RuntimePlatform()));
  in_use->pin.reset();
  // Storing `b` again brings the total back to 8002 bytes. With its pin released, `a` is now the
  // one to be evicted.
  ASSERT_TRUE(Fetch(*client, "oci://" + registry.registry() + "/team/echo@" + b.manifest_digest));
  EXPECT_FALSE(client->HasPlugin(a.manifest_digest, RuntimePlatform()));
}

TEST_F(OCIPluginClientTest, ListsTheCacheAndCloses) {
  FakeRegistry registry({});
  FakeRegistry::Image image = registry.PushPluginImage(kRepo, kExecutable, "");
  OCIConfig config = Config();
  config.gc_interval = 20ms;
  auto client = Client(config);
  ASSERT_TRUE(Fetch(*client, "oci://" + registry.registry() + "/team/echo@" + image.manifest_digest +
                                 "?arch=linux/arm64"));
  Result<std::vector<LocalPlugin>> all = client->ListCached();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  // The image states no platform, so the entry is filed under the architecture the command asked
  // for.
  EXPECT_EQ((*all)[0].params.architecture, "linux/arm64");
  EXPECT_EQ(client->ListCachedByRegistry(registry.registry())->size(), 1u);
  EXPECT_TRUE(client->ListCachedByArchitecture("linux/amd64")->empty());
  std::this_thread::sleep_for(60ms);  // a few background collections run meanwhile
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(client->Close());
  // Close may wait up to 5 s for a collection in progress, so finishing sooner shows that it did
  // not run into that limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Close ends only the background task, so the cache can still be listed. The single entry also
  // shows that the collections did not remove it.
  EXPECT_EQ(client->ListCached()->size(), 1u);
}

}  // namespace
}  // namespace pontrel::pkg::ociplugins
