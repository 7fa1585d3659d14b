/*
 * Exercises ContentStorage against a real directory tree under /tmp. The fixture gives each test
 * its own cache, and the tests look both at the returned results and at the files left on disk.
 * They cover naming, write-once executables, metadata round trips, links, and the two ways of
 * pruning. Digests are mostly made up from repeated digits, since storing an executable does not
 * compare its digest with its bytes.
 */
#include "pkg/ociplugins/content_storage.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace pontrel::pkg::ociplugins {
namespace {

namespace fs = std::filesystem;

// Makes a 64-character digest from one repeated character. A nonzero `first` replaces the leading
// one, so Hex64('e', 'f') is "f" and 63 times "e", which puts it in another 12-digit group.
std::string Hex64(char c, char first = 0) {
  std::string h(64, c);
  if (first) h[0] = first;
  return h;
}

std::string Read(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates a new temporary directory per test and deletes it afterwards. The size limit of 0 turns
// eviction off, so the test that needs eviction builds its own storage.
class ContentStorageTest : public ::testing::Test {
 protected:
  ContentStorageTest() {
    char tmpl[] = "/tmp/oci-cache-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    storage_ = std::move(*ContentStorage::New(dir_ + "/cache", 0));
  }
  ~ContentStorageTest() override { fs::remove_all(dir_); }

  // Spells out the expected path independently of ExecutablePath. `piece` is the architecture
  // after "/" became "-".
  std::string Bin(const std::string& hex, const std::string& piece) {
    return dir_ + "/cache/bins/sha256-" + hex + "-" + piece;
  }

  std::string dir_;
  std::unique_ptr<ContentStorage> storage_;
};

TEST_F(ContentStorageTest, CreatesItsLayout) {
  // cas is listed separately because New reaches it only as the parent of cas/sha256 and sets its
  // mode in a step of its own.
  for (const char* sub : {"cas", "cas/sha256", "bins", "active", "temp", "metadata"}) {
    struct stat st;
    ASSERT_EQ(::stat((dir_ + "/cache/" + sub).c_str(), &st), 0) << sub;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0750u) << sub;
  }
}

TEST_F(ContentStorageTest, NamesFilesByDigestAndPlatform) {
  struct Case {
    std::string digest, arch, want_path, want_error;
  };
  const std::string hex = Hex64('a');
  // The first two rows show that the prefix is optional. "linux/.." has only permitted characters
  // after the slash is replaced, so it is the separate ".." test that refuses it.
  const Case cases[] = {
      {"sha256:" + hex, "linux/amd64", Bin(hex, "linux-amd64"), ""},
      {hex, "linux/amd64", Bin(hex, "linux-amd64"), ""},
      {"sha256:" + Hex64('A'), "linux/amd64", "", "invalid content digest \"sha256:" + Hex64('A') + "\""},
      {"sha256:abc", "linux/amd64", "", "invalid content digest \"sha256:abc\""},
      {"sha512:" + hex, "linux/amd64", "", "invalid content digest \"sha512:" + hex + "\""},
      {hex, "linux/..", "", "invalid architecture \"linux/..\""},
      {hex, "-linux/amd64", "", "invalid architecture \"-linux/amd64\""},
      {hex, "", "", "invalid architecture \"\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.digest + " " + c.arch);
    Result<std::string> p = storage_->ExecutablePath(c.digest, c.arch);
    if (c.want_error.empty()) {
      ASSERT_TRUE(p) << p.error().message();
      EXPECT_EQ(*p, c.want_path);
    } else {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().message(), c.want_error);
      // The same bad piece that gives an error above must give an empty path and false here, as
      // these two methods have no way to return an error.
      EXPECT_EQ(storage_->GetExecutablePath(c.digest, c.arch), "");
      EXPECT_FALSE(storage_->HasExecutable(c.digest, c.arch));
    }
  }
}

TEST_F(ContentStorageTest, StoresExecutablesOnceAndMetadataWhole) {
  const std::string digest = "sha256:" + Hex64('b');
  Result<std::string> path = storage_->StoreExecutable(digest, "linux/amd64", "first");
  ASSERT_TRUE(path);
  struct stat st;
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  // The bare digest names the same file as the prefixed one, so this call finds it and drops
  // "second".
  ASSERT_TRUE(storage_->StoreExecutable(Hex64('b'), "linux/amd64", "second"));
  EXPECT_EQ(Read(*path), "first");
  // Shows that the finished write left no temporary file behind.
  EXPECT_TRUE(fs::is_empty(dir_ + "/cache/temp"));

  PluginMetadata m;
  m.reference = {"reg.io", "p", digest, "", {{"z", "1"}, {"a", "2"}}};
  m.params = {"linux/amd64", "prod", ""};
  m.verified = true;
  m.size = 5;
  m.executable_sha256 = "sha256:" + Hex64('c');
  ASSERT_TRUE(storage_->StoreMetadata(digest, "linux/amd64", m));
  std::string text = Read(dir_ + "/cache/metadata/sha256-" + Hex64('b') + "-linux-amd64.json");
  EXPECT_TRUE(text.starts_with("{\n  \"reference\": {\n    \"registry\": \"reg.io\",")) << text;
  // The parameters were given with "z" first, but the record must list "a" first.
  EXPECT_LT(text.find("\"a\": \"2\""), text.find("\"z\": \"1\""));
  // An unset config is written as null, and it must load back as unset, which is checked below.
  EXPECT_NE(text.find("\"config\": null"), std::string::npos) << text;
  Result<PluginMetadata> back = storage_->LoadMetadata(digest, "linux/amd64");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->reference.params, m.reference.params);
  EXPECT_TRUE(back->verified);
  EXPECT_EQ(back->executable_sha256, m.executable_sha256);
  EXPECT_FALSE(back->config);

  Result<PluginMetadata> absent = storage_->LoadMetadata("sha256:" + Hex64('d'), "linux/arm64");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(), "plugin not found: \"sha256:" + Hex64('d') + " (linux/arm64)\"");
}

TEST_F(ContentStorageTest, ListsReadableMetadataOnly) {
  PluginMetadata m;
  m.reference.digest = "sha256:" + Hex64('1');
  ASSERT_TRUE(storage_->StoreMetadata(Hex64('1'), "linux/amd64", m));
  m.reference.digest = "sha256:" + Hex64('2');
  ASSERT_TRUE(storage_->StoreMetadata(Hex64('2'), "linux/amd64", m));
  // The name ends in ".json", so the listing tries this file and has to skip it when parsing
  // fails.
  std::ofstream(dir_ + "/cache/metadata/sha256-broken.json") << "{not json";
  Result<std::vector<PluginMetadata>> all = storage_->ListAllMetadata();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 2u);
  // Records come in file-name order, so the digest of ones precedes the digest of twos.
  EXPECT_EQ((*all)[0].reference.digest, "sha256:" + Hex64('1'));
  // With the directory gone the listing must succeed with no records rather than fail.
  fs::remove_all(dir_ + "/cache/metadata");
  all = storage_->ListAllMetadata();
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
}

// The five architectures share one digest and so form one group, which sorts as linux-386,
// linux-amd64, linux-arm, linux-arm64, windows-amd64. Keeping three leaves the first three, plus
// windows-amd64 when a link points at it.
TEST_F(ContentStorageTest, CollectionKeepsTheFirstVersionsOfEachGroupAndActiveOnes) {
  const std::string hex = Hex64('e');
  const std::vector<std::string> arches = {"linux/386", "linux/amd64", "linux/arm", "linux/arm64", "windows/amd64"};
  struct Case {
    const char* name;
    int keep;
    const char* active;  // an architecture an active link points at, or null
    std::vector<std::string> want_left;
  };
  const Case cases[] = {
      {"keep three", 3, nullptr, {"linux-386", "linux-amd64", "linux-arm"}},
      {"keep three, one beyond them active", 3, "windows/amd64",
       {"linux-386", "linux-amd64", "linux-arm", "windows-amd64"}},
      {"keep none", 0, "linux/arm", {"linux-arm"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty cache, so links and removals do not carry over.
    fs::remove_all(dir_ + "/cache");
    storage_ = std::move(*ContentStorage::New(dir_ + "/cache", 0));
    for (const std::string& a : arches) ASSERT_TRUE(storage_->StoreExecutable(hex, a, a));
    // Another digest shares no group with these.
    ASSERT_TRUE(storage_->StoreExecutable(Hex64('e', 'f'), "linux/amd64", "other"));
    if (c.active) {
      ASSERT_TRUE(storage_->CreateActiveLink("current", hex, c.active));
    }
    ASSERT_TRUE(storage_->GarbageCollect(c.keep));
    std::vector<std::string> left;
    for (const std::string& a : arches) {
      // 72 is the length of "sha256-" (7), the digest (64) and the dash after it (1), which leaves
      // the architecture piece.
      if (storage_->HasExecutable(hex, a)) left.push_back(fs::path(storage_->GetExecutablePath(hex, a)).filename().string().substr(72));
    }
    EXPECT_EQ(left, c.want_left);
    // This executable is alone in its group at index 0, so it survives any positive `keep` and
    // goes when `keep` is 0.
    EXPECT_EQ(storage_->HasExecutable(Hex64('e', 'f'), "linux/amd64"), c.keep > 0);
  }
}

TEST_F(ContentStorageTest, CollectionRemovesBlobsNoExecutableNames) {
  Result<std::string> named = storage_->StoreBlob("named");
  Result<std::string> orphan = storage_->StoreBlob("orphan");
  ASSERT_TRUE(named && orphan);
  // The executable is stored under the first blob's digest, and that name alone is what protects
  // the blob; its content "exe" plays no part.
  ASSERT_TRUE(storage_->StoreExecutable(*named, "linux/amd64", "exe"));
  ASSERT_TRUE(storage_->GarbageCollect(3));
  EXPECT_TRUE(storage_->GetBlob(*named));
  Result<std::string> gone = storage_->GetBlob(*orphan);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(IsPluginNotFound(gone.error()));
}

TEST_F(ContentStorageTest, ActiveLinksResolveToExecutables) {
  const std::string hex = Hex64('7');
  Result<std::string> exe = storage_->StoreExecutable(hex, "linux/amd64", "x");
  ASSERT_TRUE(exe);
  // A link to an executable that is not stored is refused before anything is created.
  Status missing = storage_->CreateActiveLink("p", Hex64('8'), "linux/amd64");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "plugin not found: \"p@" + Hex64('8') + " (linux/amd64)\"");
  ASSERT_TRUE(storage_->CreateActiveLink("p", hex, "linux/amd64"));
  ASSERT_TRUE(storage_->CreateActiveLink("p", hex, "linux/amd64"));  // replaces
  EXPECT_EQ(fs::read_symlink(dir_ + "/cache/active/p"), fs::path("../bins/sha256-" + hex + "-linux-amd64"));
  Result<std::string> resolved = storage_->GetActivePath("p");
  ASSERT_TRUE(resolved);
  // Compared in canonical form because GetActivePath resolves links in the whole path, including
  // any above the temporary directory.
  EXPECT_EQ(*resolved, fs::canonical(*exe).string());
  EXPECT_TRUE(IsPluginNotFound(storage_->GetActivePath("q").error()));
}

// Three payloads of 1000 bytes plus their metadata exceed the limit of 3000. Digest 3 is the
// oldest but pinned, so digest 1 is next; removing it and its record leaves two payloads and two
// records, and digest 2 stays.
TEST_F(ContentStorageTest, EvictsLeastRecentlyUsedBeyondTheLimitSparingPinnedOnes) {
  storage_ = std::move(*ContentStorage::New(dir_ + "/cache", 3000));
  const std::string payload(1000, 'x');
  // Used in the order 3, 1, 2 (oldest first); 3 is in use.
  const char digits[] = {'1', '2', '3'};
  // Indexed like `digits`: digest 1 was used at 200, digest 2 at 300 and digest 3 at 100.
  const int used_at[] = {200, 300, 100};
  std::string pinned;
  for (int i = 0; i < 3; ++i) {
    std::string hex = Hex64(digits[i]);
    Result<std::string> p = storage_->StoreExecutable(hex, "linux/amd64", payload);
    ASSERT_TRUE(p);
    if (digits[i] == '3') pinned = *p;
    PluginMetadata m;
    // Sets the last use explicitly; the files are written almost together, so their own times
    // would not give a dependable order.
    m.last_accessed = platform::time::Time(std::chrono::seconds(used_at[i]));
    ASSERT_TRUE(storage_->StoreMetadata(hex, "linux/amd64", m));
  }
  ASSERT_TRUE(storage_->EvictToSize({pinned}));
  EXPECT_TRUE(storage_->HasExecutable(Hex64('3'), "linux/amd64"));
  EXPECT_FALSE(storage_->HasExecutable(Hex64('1'), "linux/amd64"));
  // The metadata record must go with its executable.
  EXPECT_FALSE(storage_->HasMetadata(Hex64('1'), "linux/amd64"));
  EXPECT_TRUE(storage_->HasExecutable(Hex64('2'), "linux/amd64"));
  Result<int64_t> size = storage_->CalculateSize();
  ASSERT_TRUE(size);
  EXPECT_LE(*size, 3000);
}

}  // namespace
}  // namespace pontrel::pkg::ociplugins
