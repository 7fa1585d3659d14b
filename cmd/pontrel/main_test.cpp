// Runs the built pontrel binary with a clean environment and checks what an
// operator sees: the output and the exit status.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace {

struct RunResult {
  int status;
  std::string output;
};

// `vars` are shell assignments placed after `env -i`; the command runs in
// `dir`, where no stray .env lies.
RunResult RunPontrel(const std::filesystem::path& dir, const std::string& vars, const std::string& args) {
  const std::string command = "cd '" + dir.string() + "' && env -i " + vars + " '" PONTREL_BINARY
                              "' " + args + " 2>&1";
  RunResult run{-1, {}};
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) run.output.append(buf.data(), n);
  const int raw = ::pclose(pipe);
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return run;
}

class PontrelMain : public ::testing::Test {
 protected:
  PontrelMain()
      : dir_(std::filesystem::temp_directory_path() / ("pontrel_main_" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(dir_);
  }
  ~PontrelMain() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

constexpr char kKey[] = "ENCRYPTION_KEY=0123456789abcdef0123456789abcdef";

TEST_F(PontrelMain, StartUpOutcomes) {
  struct Case {
    std::string name, vars, args;
    int want_status;
    std::vector<std::string> want;  // pieces of the output, in order
  };
  const std::string sign = "\u26A0\uFE0F  ";
  const Case cases[] = {
      {"nothing configured", "", "-env /nonexistent", 1,
       {"Starting Norq AI Pontrel\n", "\n\n",
        "Warning: Could not load /nonexistent: open /nonexistent: ",
        "Warning: Using default JWT secret. Change this in production!\n",
        "Warning: Using default encryption key. Change this in production!\n",
        "FTL Failed to load configuration error=\"invalid configuration: encryption key must be "
        "exactly 32 characters\""}},
      {"edge without control endpoint", std::string(kKey) + " GATEWAY_MODE=edge", "", 1,
       {"error=\"invalid configuration: hub-spoke configuration error: control endpoint is "
        "required for edge mode\""}},
      {"port outside 32 bits", std::string(kKey) + " PORT=3000000000", "", 1,
       {"Failed to load configuration error=\"failed to parse environment variables: "}},
      {"control warns about plain gRPC", std::string(kKey) + " GATEWAY_MODE=control", "", 0,
       {sign + "SECURITY WARNING: gRPC TLS is DISABLED on control instance!\n",
        "INF Starting Pontrel", "gateway_mode=control", "pontrel: server not implemented yet"}},
      {"valid", kKey, "", 0, {"INF Starting Pontrel", "pontrel: server not implemented yet\n"}},
      {"version needs no configuration", "", "-version", 0,
       {"Starting Norq AI Pontrel\n", "Pontrel v", "\nBuild Hash: ", "\nBuild Time: "}},
      {"database cannot be opened", std::string(kKey) + " DATABASE_DSN=/proc/nonexistent/x.db", "", 1,
       {"FTL Failed to connect to database error=\"failed to ping database: "}},
      {"unknown flag", "", "-bogus", 2, {"flag provided but not defined: -bogus", "Usage of pontrel:"}},
      {"help", "", "-help", 0, {"Usage of pontrel:", "-env string"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult run = RunPontrel(dir_, c.vars, c.args);
    EXPECT_EQ(run.status, c.want_status) << run.output;
    size_t at = 0;
    for (const std::string& piece : c.want) {
      const size_t found = run.output.find(piece, at);
      ASSERT_NE(found, std::string::npos) << "missing in order: " << piece << "\n" << run.output;
      at = found + piece.size();
    }
  }
}

TEST_F(PontrelMain, EnvFileIsReadButTheEnvironmentWins) {
  std::ofstream(dir_ / "custom.env") << kKey << "\nLOG_LEVEL=debug\nGATEWAY_MODE=edge\n";
  // The file supplies the key and the level; GATEWAY_MODE from the
  // environment (even empty) beats the file's edge mode.
  const RunResult run = RunPontrel(dir_, "GATEWAY_MODE=", "-env custom.env");
  EXPECT_EQ(run.status, 0) << run.output;
  EXPECT_NE(run.output.find("DBG OCI plugin configuration loaded"), std::string::npos) << run.output;
  EXPECT_NE(run.output.find("gateway_mode=standalone"), std::string::npos) << run.output;
  EXPECT_EQ(run.output.find("Warning: Could not load"), std::string::npos) << run.output;
}

TEST_F(PontrelMain, MigrateCreatesTheSchemaAndKeepsRowsOnASecondRun) {
  for (int run_number = 1; run_number <= 2; ++run_number) {
    SCOPED_TRACE(run_number);
    const RunResult run = RunPontrel(dir_, kKey, "-migrate");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("INF Running database migrations..."), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("INF Migrations completed successfully"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("server not implemented"), std::string::npos) << run.output;
    if (run_number == 1) {
      const std::string insert = "cd '" + dir_.string() +
                                 "' && sqlite3 data/pontrel.db \"INSERT INTO model_prices(vendor, "
                                 "model_name, cpt, cpit) VALUES ('openai', 'kept-row', 1, 1)\"";
      ASSERT_EQ(std::system(insert.c_str()), 0);
    }
  }
  const std::string query = "cd '" + dir_.string() +
                            "' && sqlite3 data/pontrel.db '.indexes llms' "
                            "\"SELECT model_name FROM model_prices\"";
  FILE* pipe = ::popen(query.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.append(buf.data(), n);
  ::pclose(pipe);
  EXPECT_NE(out.find("idx_llms_slug"), std::string::npos) << out;
  EXPECT_NE(out.find("kept-row"), std::string::npos) << out;
}

}  // namespace
