/*
 * Pins the command screen's verdicts and its exact error texts, prefix included. The first test
 * runs a table with internal-address blocking off, so the host names in it are not looked up; the
 * second switches blocking on and shows which addresses are refused. Both change the process
 * environment, so they must not run at the same time in one process.
 */
#include "internal/api/handlers/plugin_command.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace pontrel::internal::api::handlers {
namespace {

TEST(ValidatePluginCommandForAPI, AcceptsAndRefusesAsTheTableSays) {
  ::unsetenv("PLUGIN_BLOCK_INTERNAL_URLS");
  const std::string kLock = "🔒 SECURITY: ";
  struct Case {
    std::string name, command, want;  // want empty: accepted
  };
  const Case cases[] = {
      {"relative path", "plugins/my-plugin", ""},
      {"absolute path without file://", "/tmp/my-plugin", ""},
      {"file plugins/", "file://plugins/my-plugin", ""},
      {"file ./plugins/ cleans", "file://./plugins/my-plugin", ""},
      {"file /usr/local/bin", "file:///usr/local/bin/my-plugin", ""},
      {"file doubled slashes clean", "file:///usr//local/./bin/x", ""},
      {"grpc address", "grpc://plugin-host:50051", ""},
      {"oci reference", "oci://registry.example.com/p:1", ""},
      {"dollar without paren", "plugins/x $HOME", ""},
      {"empty", "", kLock + "plugin command cannot be empty"},
      {"1025 bytes", std::string(1025, 'a'),
       kLock + "plugin command exceeds maximum length of 1024 characters"},
      {"traversal before dangerous", "../x;y", kLock + "plugin command contains path traversal attempt: ../x;y"},
      {"backslash traversal", "..\\x", kLock + "plugin command contains path traversal attempt: ..\\x"},
      {"semicolon", "my-plugin --flag=a;b",
       kLock + "plugin command contains potentially dangerous character sequence: my-plugin --flag=a;b"},
      {"ampersand", "run.sh & echo",
       kLock + "plugin command contains potentially dangerous character sequence: run.sh & echo"},
      {"backtick", "a`b`", kLock + "plugin command contains potentially dangerous character sequence: a`b`"},
      {"subshell", "a$(b)", kLock + "plugin command contains potentially dangerous character sequence: a$(b)"},
      {"line feed shown escaped", "a\nb",
       kLock + "plugin command contains potentially dangerous character sequence: a\\nb"},
      {"NUL", std::string("a\0b", 3),
       kLock + "plugin command contains potentially dangerous character sequence: " + std::string("a\0b", 3)},
      {"file outside", "file:///tmp/my-plugin",
       kLock + "file:// command path not in allowed directories: file:///tmp/my-plugin"},
      {"file traversal", "file:///opt/plugins/..",
       kLock + "file:// command contains path traversal: file:///opt/plugins/.."},
      {"file empty", "file://", kLock + "file:// command path not in allowed directories: file://"},
      {"ftp scheme", "ftp://plugin-host/x",
       kLock + "plugin command uses disallowed URL scheme: ftp://plugin-host/x"},
      {"FILE is a URL", "FILE:///etc/x", kLock + "plugin command uses disallowed URL scheme: FILE:///etc/x"},
      {"bad URL", "x grpc://a b://c%zz",
       kLock + "plugin command contains invalid URL: x grpc://a b://c%zz"},
  };
  for (const Case& c : cases) {
    // Names the row in a failure, which the source position inside the loop would not.
    SCOPED_TRACE(c.name);
    Status s = ValidatePluginCommandForAPI(c.command);
    if (c.want.empty()) {
      // The text after << is evaluated on failure only, so error() is not read from a Status that
      // holds none.
      EXPECT_TRUE(s) << s.error().message();
    } else {
      // ASSERT, not EXPECT: a command accepted here has no error, and the next line would read it.
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.want);
    }
  }
  // The longest length accepted; the table's 1025 bytes is the shortest refused.
  EXPECT_TRUE(ValidatePluginCommandForAPI(std::string(1024, 'a')));
}

TEST(ValidatePluginCommandForAPI, BlocksHostsThatResolveInsideWhenTold) {
  ::setenv("PLUGIN_BLOCK_INTERNAL_URLS", "true", 1);
  const std::string kInternal = "🔒 SECURITY: plugin command targets internal network address: ";
  // Covers a loopback address, a name that resolves to it, a private range and a bracketed IPv6
  // address, whose brackets must go before the lookup.
  for (std::string_view command : {"grpc://127.0.0.1:50051", "grpc://localhost:50051",
                                   "http://10.1.2.3/x", "grpc://[::1]:1"}) {
    Status s = ValidatePluginCommandForAPI(command);
    ASSERT_FALSE(s) << command;
    EXPECT_EQ(s.error().message(), kInternal + std::string(command));
  }
  // A numeric address needs no name server, so the accepted case works without a network.
  EXPECT_TRUE(ValidatePluginCommandForAPI("grpc://8.8.8.8:50051"));
  // The host is checked before the scheme.
  EXPECT_EQ(ValidatePluginCommandForAPI("ftp://127.0.0.1/x").error().message(),
            kInternal + "ftp://127.0.0.1/x");
  ::unsetenv("PLUGIN_BLOCK_INTERNAL_URLS");
  // The same address passes again once the variable is gone, since it is read on each call.
  EXPECT_TRUE(ValidatePluginCommandForAPI("grpc://127.0.0.1:50051"));
}

}  // namespace
}  // namespace pontrel::internal::api::handlers
