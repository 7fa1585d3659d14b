#include "support/init_all.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/gateway/gateway.h"
#include "support/gateway/sweep_timer.h"

namespace pontrel::support {
namespace {

using std::chrono::seconds;

// Start-up writes nothing, reads NORQ_LOGLEVEL, and leaves eleven sweeps
// on the one timer thread: ten every 300 s, one every 600 s.
TEST(InitAll, SchedulesElevenSweepsAndWritesNothing) {
  if (!gateway::SweepTimer::Process().Intervals().empty()) {
    GTEST_SKIP() << "the support modules were built earlier in this process";
  }
  ::setenv("NORQ_LOGLEVEL", "WARN", 1);
  const std::filesystem::path out =
      std::filesystem::temp_directory_path() / ("pontrel_init_" + std::to_string(::getpid()));
  const int fd = ::open(out.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  const int saved_out = ::dup(1), saved_err = ::dup(2);
  ::dup2(fd, 1);
  ::dup2(fd, 2);
  InitAll();
  InitAll();
  ::fflush(stdout);
  ::dup2(saved_out, 1);
  ::dup2(saved_err, 2);
  ::close(saved_out);
  ::close(saved_err);
  ::close(fd);
  EXPECT_EQ(std::filesystem::file_size(out), 0u);
  std::filesystem::remove(out);

  std::vector<std::chrono::milliseconds> want(10, seconds(300));
  want.push_back(seconds(600));
  EXPECT_EQ(gateway::SweepTimer::Process().Intervals(), want);
  EXPECT_EQ(gateway::Init().log.GetLevel(), gateway::LogLevel::kWarn);
  ::unsetenv("NORQ_LOGLEVEL");
}

}  // namespace
}  // namespace pontrel::support
