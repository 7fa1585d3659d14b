/*
 * Checks the command line from both ends: a table of argument lists run through ParseFlags,
 * comparing exit status, parsed values and error text, and an exact comparison of the usage text
 * that PrintUsage writes for the real flag definitions. Changing a flag's name, usage or default
 * therefore means changing the expected text too.
 */
#include "cmd/pontrel/flags.h"

#include <gtest/gtest.h>

#include <sstream>

namespace pontrel::cmd::pontrel {
namespace {

TEST(ParseFlags, FollowsGoFlagRules) {
  struct Case {
    std::string_view name;
    std::vector<std::string> args;
    // Empty means the process goes on; otherwise the status it must end with.
    std::optional<int> want_exit;
    std::string want_env;
    bool want_version;
    // An empty piece is found in any output, so rows that leave it empty do not check that nothing
    // was written.
    std::string want_err;  // a piece of the error output
  };
  const Case cases[] = {
      {"defaults", {}, std::nullopt, ".env", false, ""},
      {"value as next argument", {"-env", "/etc/p.env"}, std::nullopt, "/etc/p.env", false, ""},
      {"value after equals", {"-env=x.env"}, std::nullopt, "x.env", false, ""},
      {"two dashes", {"--env", "y.env", "--version"}, std::nullopt, "y.env", true, ""},
      {"empty value after equals", {"-env="}, std::nullopt, "", false, ""},
      {"bool alone", {"-version"}, std::nullopt, ".env", true, ""},
      {"bool with value", {"-version=false"}, std::nullopt, ".env", false, ""},
      {"bool does not take the next argument", {"-version", "false"}, std::nullopt, ".env", true, ""},
      {"stops at the first non-flag", {"serve", "-version"}, std::nullopt, ".env", false, ""},
      {"stops after --", {"--", "-version"}, std::nullopt, ".env", false, ""},
      {"help", {"-h"}, 0, ".env", false, "Usage of pontrel:"},
      {"long help", {"--help"}, 0, ".env", false, "Usage of pontrel:"},
      {"unknown flag", {"-nosuchflag"}, 2, ".env", false, "flag provided but not defined: -nosuchflag\nUsage of pontrel:"},
      {"missing value", {"-env"}, 2, ".env", false, "flag needs an argument: -env"},
      {"bad bool", {"-version=maybe"}, 2, ".env", false,
       "invalid boolean value \"maybe\" for -version: parse error"},
      {"bad syntax", {"---env"}, 2, ".env", false, "bad flag syntax: ---env"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> storage{"pontrel"};
    storage.insert(storage.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    // Pointers are taken only once storage is complete, because growing the vector could move the
    // strings and leave them dangling.
    for (std::string& s : storage) argv.push_back(s.data());
    Flags flags;
    std::ostringstream err;
    EXPECT_EQ(ParseFlags(static_cast<int>(argv.size()), argv.data(), flags, err), c.want_exit);
    // Rows that end the process skip the value checks, so their want_env and want_version are not
    // compared.
    if (!c.want_exit) {
      EXPECT_EQ(flags.env, c.want_env);
      EXPECT_EQ(flags.version, c.want_version);
    }
    EXPECT_NE(err.str().find(c.want_err), std::string::npos) << err.str();
  }
}

// The expected order is by name, not by definition: admin-expires is defined last but printed
// first. The boolean flags show no default because theirs is false.
TEST(FlagSet, UsageListsEveryFlagWithItsDefault) {
  Flags flags;
  FlagSet set("pontrel");
  DefineFlags(set, flags);
  std::ostringstream out;
  set.PrintUsage(out);
  EXPECT_EQ(out.str(),
            "Usage of pontrel:\n"
            "  -admin-expires string\n"
            "    \tAdmin token expiration (e.g., 24h, 720h; 0 never expires) (default \"720h\")\n"
            "  -admin-name string\n"
            "    \tName for the admin token (default \"Admin User\")\n"
            "  -create-admin-token\n"
            "    \tCreate an admin API token and exit\n"
            "  -env string\n"
            "    \tPath to environment file (default \".env\")\n"
            "  -migrate\n"
            "    \tRun database migrations and exit\n"
            "  -version\n"
            "    \tShow version and exit\n");
}

}  // namespace
}  // namespace pontrel::cmd::pontrel
