/*
 * Runs the start-up of the support modules with standard output and error sent to a temporary
 * file, then checks the file size, the scheduled sweeps and the log level. These are process-wide
 * effects, so that test needs to run before the modules are built and skips itself otherwise. The
 * second test reads the GraphQL and OAuth2 tables straight from their modules and does not depend
 * on the first.
 */
#include "support/init_all.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/gateway/gateway.h"
#include "support/gateway/sweep_timer.h"
#include "support/graphql/type_kind.h"
#include "support/oauth2/default_errors.h"

namespace pontrel::support {
namespace {

using std::chrono::seconds;

// Start-up writes nothing, reads NORQ_LOGLEVEL, and leaves eleven sweeps
// on the one timer thread: ten every 300 s, one every 600 s.
TEST(InitAll, SchedulesElevenSweepsAndWritesNothing) {
  // Modules that already exist would not read NORQ_LOGLEVEL again or repeat their start-up output,
  // so the checks below would prove nothing.
  if (!gateway::SweepTimer::Process().Intervals().empty()) {
    GTEST_SKIP() << "the support modules were built earlier in this process";
  }
  ::setenv("NORQ_LOGLEVEL", "WARN", 1);
  // The process id keeps test processes running at the same time from sharing a file.
  const std::filesystem::path out =
      std::filesystem::temp_directory_path() / ("pontrel_init_" + std::to_string(::getpid()));
  const int fd = ::open(out.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  // These copies keep the real descriptors, so that later test output can be restored to them.
  const int saved_out = ::dup(1), saved_err = ::dup(2);
  ::dup2(fd, 1);
  ::dup2(fd, 2);
  InitAll();
  // The second call shows that start-up is not repeated: the sweep count below must stay at
  // eleven, not become 22.
  InitAll();
  ::fflush(stdout);
  ::dup2(saved_out, 1);
  ::dup2(saved_err, 2);
  ::close(saved_out);
  ::close(saved_err);
  ::close(fd);
  // stdout was flushed before the descriptors were put back, so buffered text would be counted
  // here too.
  EXPECT_EQ(std::filesystem::file_size(out), 0u);
  std::filesystem::remove(out);

  // The comparison covers order as well: the ten 300 s entries come before the 600 s one.
  std::vector<std::chrono::milliseconds> want(10, seconds(300));
  want.push_back(seconds(600));
  EXPECT_EQ(gateway::SweepTimer::Process().Intervals(), want);
  EXPECT_EQ(gateway::Init().log.GetLevel(), gateway::LogLevel::kWarn);
  ::unsetenv("NORQ_LOGLEVEL");
}

// The kind numbering is the module's own, not the order GraphQL lists them.
TEST(StartUpTables, GraphqlKindsBothWays) {
  const graphql::Module& g = graphql::Init();
  const std::pair<int, std::string> kinds[] = {{0, "SCALAR"}, {1, "LIST"},      {2, "NON_NULL"},
                                               {3, "OBJECT"}, {4, "ENUM"},      {5, "INTERFACE"},
                                               {6, "UNION"},  {7, "INPUT_OBJECT"}};
  // The sizes catch extra entries, which the lookups in the loop would not notice.
  EXPECT_EQ(g.TypeKindMap.size(), 8u);
  EXPECT_EQ(g.TypeKindValue.size(), 8u);
  for (const auto& [kind, name] : kinds) {
    SCOPED_TRACE(name);
    EXPECT_EQ(g.TypeKindMap.at(kind), name);
    EXPECT_EQ(g.TypeKindValue.at(name), kind);
  }
  EXPECT_EQ(g.ErrDocumentMustNotBeNil.message(), "document must not be nil");
  EXPECT_EQ(g.ErrDefinitionMustNotBeNil.message(), "definition must not be nil when walking operations");

  const auto& errors = oauth2::Init().errormap;
  EXPECT_EQ(errors.size(), 10u);
  for (const char* code : {"invalid_request", "unauthorized_client", "access_denied",
                           "unsupported_response_type", "invalid_scope", "server_error",
                           "temporarily_unavailable", "unsupported_grant_type", "invalid_grant",
                           "invalid_client"}) {
    EXPECT_TRUE(errors.contains(code)) << code;
  }
  EXPECT_EQ(errors.at("invalid_scope"), "The requested scope is invalid, unknown, or malformed.");
}

}  // namespace
}  // namespace pontrel::support
