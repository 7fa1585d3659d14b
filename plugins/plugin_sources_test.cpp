/*
 * Tests local path validation and gRPC address parsing against exact error texts. The fixture
 * builds a temporary tree and makes it the working directory, because the relative allowed
 * directories are resolved against it. One table runs accepted and rejected paths, a second test
 * replaces a file after validation and compares inodes, and the address test needs no fixture. The
 * fixture changes the working directory and an environment variable, which belong to the whole
 * process, so its tests cannot run on parallel threads.
 */
#include "plugins/plugin_sources.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace pontrel::plugins {
namespace {

namespace fs = std::filesystem;

// A working directory with a "plugins" directory of files to check.
class PluginPathTest : public ::testing::Test {
 protected:
  // The working directory is switched before any file is made, since the calls below use relative
  // paths.
  PluginPathTest() {
    char tmpl[] = "/tmp/plugin-paths-XXXXXX";
    // mkdtemp overwrites the X characters in place, so the template must be a writable array.
    root_ = ::mkdtemp(tmpl);
    old_cwd_ = fs::current_path();
    fs::current_path(root_);
    fs::create_directory("plugins");
    File("plugins/ok", 0755);
    File("plugins/has space", 0755);
    // An ordinary name, but its path relative to "plugins" is "..p", which begins with two dots
    // and so counts as outside.
    File("plugins/..p", 0755);
    File("plugins/noexec", 0644);
    File("outside", 0755);
    // The target passes validation by itself, so a rejection can only come from the link check.
    fs::create_symlink(root_ / "plugins/ok", "plugins/link");
    ::unsetenv("PONTREL_ALLOW_ALL_PLUGIN_PATHS");
  }
  ~PluginPathTest() override {
    // Step out of the tree before deleting it, so that the process is not left in a removed
    // directory.
    fs::current_path(old_cwd_);
    fs::remove_all(root_);
    ::unsetenv("PONTREL_ALLOW_ALL_PLUGIN_PATHS");
  }
  static void File(const char* path, fs::perms mode) {
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // mode changes.
    std::ofstream(path) << "#!/bin/sh\n";
    // Sets the exact mode, whatever the umask left at creation.
    fs::permissions(path, mode);
  }
  // Lets callers write octal modes such as 0755, which do not convert to the scoped enum
  // implicitly.
  static void File(const char* path, int mode) { File(path, static_cast<fs::perms>(mode)); }

  std::string Abs(std::string_view rel) const { return (root_ / rel).string(); }

  fs::path root_;
  fs::path old_cwd_;
};

TEST_F(PluginPathTest, ChecksLocalExecutablesInOrderWithTheirTexts) {
  struct Case {
    std::string name;
    std::string path;
    std::string allow_all;  // value of PONTREL_ALLOW_ALL_PLUGIN_PATHS, "" for unset
    std::string want_error;  // empty: accepted
  };
  const std::string dirs_hint =
      "' is not in allowed directories. Use oci:// or grpc:// schemes for external plugins";
  // Error paths are the cleaned absolute ones: "./plugins/../outside" is reported as the root
  // followed by "outside". The metacharacter errors repeat the input as given, because that check
  // comes before the path is made absolute.
  const Case cases[] = {
      {"relative inside", "plugins/ok", "", ""},
      {"dot-relative inside", "./plugins/ok", "", ""},
      {"absolute inside", Abs("plugins/ok"), "", ""},
      {"space in name", "plugins/has space", "", ""},
      {"leaves through a parent step", "./plugins/../outside", "", "🔒 SECURITY: Plugin path '" + Abs("outside") + dirs_hint},
      {"name starting with two dots", "plugins/..p", "", "🔒 SECURITY: Plugin path '" + Abs("plugins/..p") + dirs_hint},
      {"outside", Abs("outside"), "", "🔒 SECURITY: Plugin path '" + Abs("outside") + dirs_hint},
      {"allow all only with 1", Abs("outside"), "true", "🔒 SECURITY: Plugin path '" + Abs("outside") + dirs_hint},
      {"allow all", Abs("outside"), "1", ""},
      {"semicolon", "plugins/ok;rm -rf /", "", "🔒 SECURITY: Plugin command contains shell metacharacters: plugins/ok;rm -rf /"},
      {"dollar", "plugins/$HOME", "", "🔒 SECURITY: Plugin command contains shell metacharacters: plugins/$HOME"},
      {"backtick", "plugins/`id`", "", "🔒 SECURITY: Plugin command contains shell metacharacters: plugins/`id`"},
      {"missing", "plugins/missing", "", "🔒 SECURITY: Plugin executable not found: " + Abs("plugins/missing")},
      {"symbolic link to an allowed file", "plugins/link", "", "🔒 SECURITY: Plugin cannot be a symbolic link for security reasons: " + Abs("plugins/link")},
      {"not executable", "plugins/noexec", "", "🔒 SECURITY: Plugin file is not executable: " + Abs("plugins/noexec")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set or cleared for every case, because a value would otherwise carry over: the semicolon
    // case follows one that set "1".
    if (c.allow_all.empty()) {
      ::unsetenv("PONTREL_ALLOW_ALL_PLUGIN_PATHS");
    } else {
      ::setenv("PONTREL_ALLOW_ALL_PLUGIN_PATHS", c.allow_all.c_str(), 1);
    }
    Result<ValidatedExecutable> got = ValidatePluginPath(c.path);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_GE(got->fd, 0);
      EXPECT_TRUE(got->path.starts_with("/"));
      ::close(got->fd);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.want_error);
    }
  }
}

TEST_F(PluginPathTest, TheOpenedDescriptorIsTheCheckedFileEvenAfterASwap) {
  Result<ValidatedExecutable> got = ValidatePluginPath("plugins/ok");
  ASSERT_TRUE(got.has_value());
  struct stat checked;
  ASSERT_EQ(::fstat(got->fd, &checked), 0);
  // Someone puts another file at the path after the check.
  File("plugins/swap", 0755);
  fs::rename("plugins/swap", "plugins/ok");
  struct stat now_at_path, held;
  ASSERT_EQ(::stat("plugins/ok", &now_at_path), 0);
  ASSERT_EQ(::fstat(got->fd, &held), 0);
  // Proves that the swap took place; without it the next comparison would show nothing.
  EXPECT_NE(now_at_path.st_ino, held.st_ino);
  // The open descriptor keeps the replaced inode alive, so its number cannot be reused by the new
  // file.
  EXPECT_EQ(held.st_ino, checked.st_ino);
  ::close(got->fd);
}

TEST(ParseGRPCReattachConfig, ReadsAddresses) {
  struct Case {
    std::string_view name, command, want_address, want_error;
  };
  const Case cases[] = {
      {"ip literal", "grpc://127.0.0.1:20501", "127.0.0.1:20501", ""},
      {"ipv6 literal", "grpc://[::1]:20501", "[::1]:20501", ""},
      {"no port", "grpc://127.0.0.1", "",
       "invalid gRPC address format '127.0.0.1': address 127.0.0.1: missing port in address"},
      {"port not a number", "grpc://127.0.0.1:http", "",
       "invalid port in gRPC address '127.0.0.1:http': strconv.Atoi: parsing \"http\": invalid syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseGRPCReattachConfig(c.command);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(got->address, c.want_address);
      EXPECT_EQ(got->network, "tcp");
      EXPECT_EQ(got->pid, 0);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.want_error);
    }
  }
  // A host name is looked up.
  auto local = ParseGRPCReattachConfig("grpc://localhost:20501");
  ASSERT_TRUE(local.has_value()) << local.error().message();
  // Either loopback family is accepted, since the machine's resolver decides which one comes
  // first.
  EXPECT_TRUE(local->address == "127.0.0.1:20501" || local->address == "[::1]:20501")
      << local->address;
}

}  // namespace
}  // namespace pontrel::plugins
