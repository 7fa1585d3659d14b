// The bash completion script, run by bash itself on simulated command lines.

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "ptl/ptl_runner.h"

namespace pontrel::ptl {
namespace {

// Calls the completion function as bash would, with COMP_WORDS and COMP_CWORD set by hand, and
// returns the replies joined by spaces plus echo's newline. Bash's own errors come back too,
// through 2>&1, so they fail the comparison.
std::string Complete(const std::string& script_path, const std::string& words, int cword) {
  const std::string command = "bash --norc --noprofile -c 'source \"" + script_path +
                              "\"; COMP_WORDS=(" + words + "); COMP_CWORD=" +
                              std::to_string(cword) +
                              "; _ptl_completions; echo \"${COMPREPLY[*]}\"' 2>&1";
  std::string out;
  // If popen fails, out stays empty, which no case accepts because each expected text ends in a
  // newline.
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    std::array<char, 4096> buf;
    for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0;) out.append(buf.data(), n);
    ::pclose(pipe);
  }
  return out;
}

TEST(PtlCompletion, BashScriptCompletesWordsAndFlags) {
  const auto script = testing::RunPtl({"completion", "bash"}, {{"PTL_TOKEN", "t"}});
  ASSERT_EQ(script.status, 0) << script.err;
  const std::string path =
      (std::filesystem::temp_directory_path() / ("ptl_completion_" + std::to_string(::getpid())))
          .string();
  // The temporary stream is closed at the end of this statement, so the script is on disk before
  // bash sources it.
  std::ofstream(path) << script.out;
  struct Case {
    std::string words;
    int cword;
    std::string want;
  };
  // cword counts from 0 at "ptl". A trailing '' closes and reopens the outer quotes in Complete,
  // so that word is unset and reads as empty.
  const Case cases[] = {
      {"ptl ''", 1,
       "system token namespace edge llm app budget analytics pricing filter plugin help completion"},
      {"ptl to", 1, "token"},
      {"ptl sys ''", 2, "health ready metrics config version reload"},
      {"ptl tokens cr", 2, "create"},
      {"ptl --url http://x token create --", 5,
       "--app-id --name --scopes --expires --config --url --token --format --verbose --help"},
      {"ptl --format sys", 2, ""},
      {"ptl -v system he", 3, "health"},
      {"ptl --format=json token ''", 3, "list create revoke info validate"},
      {"ptl token create --app-id 3 --n", 5, "--name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.words);
    EXPECT_EQ(Complete(path, c.words, c.cword), c.want + "\n");
  }
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace pontrel::ptl
