#include "config/dotenv.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace pontrel::config {
namespace {

TEST(ParseDotEnv, ReadsTheUsualForms) {
  struct Case {
    std::string_view name;
    std::string_view text;
    EnvEntries want;
  };
  const Case cases[] = {
      {"plain", "A=1\nB=two words\n", {{"A", "1"}, {"B", "two words"}}},
      {"blanks around key and value", "  A =  x  \n", {{"A", "x"}}},
      {"comments and blank lines", "# top\n\nA=1\n   # indented\n", {{"A", "1"}}},
      {"inline comment needs a blank before #", "A=x #c\nB=x#y\n", {{"A", "x"}, {"B", "x#y"}}},
      {"export prefix", "export A=1\n", {{"A", "1"}}},
      {"empty value", "A=\nB= # only a comment\n", {{"A", ""}, {"B", ""}}},
      {"hash right after equals is text", "A=#x\n", {{"A", "#x"}}},
      {"value keeps later equals signs", "DSN=file:x.db?cache=shared&mode=rwc\n",
       {{"DSN", "file:x.db?cache=shared&mode=rwc"}}},
      {"double quotes with escapes", "A=\"a\\nb \\\"q\\\" #no comment\" # c\n",
       {{"A", "a\nb \"q\" #no comment"}}},
      {"single quotes are literal", "A='x\\ny $HOME'\n", {{"A", "x\\ny $HOME"}}},
      {"quoted value over lines", "A=\"one\ntwo\"\nB=3\n", {{"A", "one\ntwo"}, {"B", "3"}}},
      {"no expansion", "A=${HOME}\n", {{"A", "${HOME}"}}},
      {"crlf line ends", "A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
      {"last line without newline", "A=1", {{"A", "1"}}},
      {"later duplicate wins in first place", "A=1\nB=2\nA=3\n", {{"A", "3"}, {"B", "2"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<EnvEntries> got = ParseDotEnv(c.text);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ParseDotEnv, RefusesBrokenFilesWhole) {
  struct Case {
    std::string_view name, text, want;
  };
  const Case cases[] = {
      {"line without equals", "A=1\nJUSTTEXT\n", "line 2: expected KEY=VALUE"},
      {"empty key", "=1\n", "line 1: empty variable name"},
      {"unclosed quote", "A=1\n\nB=\"open\n", "line 3: unterminated quoted value"},
      {"line count runs on after a multi-line value", "A=\"x\ny\"\nBAD\n",
       "line 3: expected KEY=VALUE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<EnvEntries> got = ParseDotEnv(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(ReadDotEnvFile, MissingFileIsNotFound) {
  Result<EnvEntries> got = ReadDotEnvFile("/nonexistent/dir/.env");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(IsNotFound(got.error()));
  EXPECT_EQ(got.error().message().rfind("open /nonexistent/dir/.env: ", 0), 0u)
      << got.error().message();
}

TEST(ReadDotEnvFile, ReadsAFile) {
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("dotenv_test_" + std::to_string(::getpid()));
  {
    std::ofstream(path) << "A=1\nB='2'\n";
  }
  Result<EnvEntries> got = ReadDotEnvFile(path.string());
  std::filesystem::remove(path);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, (EnvEntries{{"A", "1"}, {"B", "2"}}));
}

}  // namespace
}  // namespace pontrel::config
