/*
 * Checks the file loader against real files in a temporary directory and the module's start-up
 * values in the running process. The fixture wires a FileLoader to a logger that writes into a
 * LineSink, so tests can read back what was logged. The NibModule tests work on process-wide state
 * instead: the NORQ_LOGLEVEL variable, the shared loggers and the sweep timer. They therefore
 * restore or allow for what other tests leave behind.
 */
#include "support/nib/nib.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

#include "support/gateway/sweep_timer.h"
#include "support/nib/file_loader.h"

namespace pontrel::support::nib {
namespace {

// Collects log output in memory. The mutex lets a test read the text while another thread is still
// writing.
class LineSink final : public logger::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    text_ += line;
  }
  // Returns a copy made under the lock, so the caller's string cannot change with later writes.
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  // Mutable because Text() is const and still has to lock.
  mutable std::mutex mu_;
  std::string text_;
};

// Reduces a Status or a Result<T> of whatever T to an optional error, which gives operations with
// different return types one common signature. Success becomes nullopt.
template <class R>
std::optional<Error> Err(const R& result) {
  if (result) return std::nullopt;
  return result.error();
}

// Gives each test a fresh directory and a loader that reads from it.
class CertFileLoaderTest : public ::testing::Test {
 protected:
  // The process id in the directory name keeps test processes running at the same time out of each
  // other's files.
  CertFileLoaderTest()
      : dir_(std::filesystem::temp_directory_path() / ("pontrel_loader_" + std::to_string(::getpid()))),
        log_(gateway::LogFormat::kPrefixed, gateway::LogLevel::kInfo, &sink_),
        loader_(dir_.string(), log_.WithField("prefix", "CERT FILE LOADER")) {
    std::filesystem::create_directories(dir_);
  }
  ~CertFileLoaderTest() override { std::filesystem::remove_all(dir_); }

  // The order of these members matters, since they are initialised in it: log_ takes the address
  // of sink_, and loader_ takes dir_ and an entry of log_. Destruction runs in reverse, so the
  // loader goes before the logger it uses.
  std::filesystem::path dir_;
  LineSink sink_;
  gateway::Logger log_;
  FileLoader loader_;
};

// Exactly one leading "raw-" goes, however the path itself begins or ends.
TEST_F(CertFileLoaderTest, GetKeyReadsThePathBehindRaw) {
  // The names probe the edges of the prefix rule: "raw.pem" and "war" share letters with it,
  // "-dash-" starts with its last character, and "raw-inner" and "a-raw-" contain it.
  for (const char* name : {"cert.pem", "raw.pem", "war", "-dash-", "raw-inner", "a-raw-"}) {
    std::ofstream(dir_ / name) << "content of " << name;
  }
  struct Case {
    std::string key, want;
  };
  // In "raw-raw-inner" the first "raw-" goes and the file "raw-inner" is read. "raw.pem" has a dot
  // where the prefix has a dash, so it is used whole.
  const Case cases[] = {
      {"raw-cert.pem", "content of cert.pem"}, {"raw-raw.pem", "content of raw.pem"},
      {"raw-war", "content of war"},           {"raw--dash-", "content of -dash-"},
      {"raw-raw-inner", "content of raw-inner"}, {"raw-a-raw-", "content of a-raw-"},
      {"cert.pem", "content of cert.pem"},     {"raw.pem", "content of raw.pem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    Result<std::string> got = loader_.GetKey(c.key);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  // The expected log text names missing.pem, which shows that the path is stripped before the read
  // and not only for the lookup's result.
  Result<std::string> missing = loader_.GetKey("raw-missing.pem");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(sink_.Text().find("ERROR CERT FILE LOADER: Could not read cert file: open missing.pem: "),
            std::string::npos)
      << sink_.Text();
  // A path that climbs out of the directory and an absolute one are both refused, even where the
  // target exists.
  EXPECT_FALSE(loader_.GetKey("raw-../x").has_value());
  EXPECT_FALSE(loader_.GetKey("raw-/etc/hostname").has_value());

  // cert.pem does exist in the fixture's directory, so this failure comes from the empty directory
  // name and not from a missing file.
  FileLoader no_dir("", log_.Entry());
  EXPECT_FALSE(no_dir.GetKey("raw-cert.pem").has_value());
}

TEST_F(CertFileLoaderTest, EveryOtherOperationIsNotImplemented) {
  FileLoader& l = loader_;
  const std::vector<std::string> keys = {"k"};
  // The lambdas capture the loader and keys by reference and run further down, within the same
  // scope. The name beside each one labels a failure.
  const std::vector<std::pair<std::string, std::function<std::optional<Error>()>>> ops = {
      {"AddToSet", [&] { return Err(l.AddToSet("k", "v")); }},
      {"AddToSortedSet", [&] { return Err(l.AddToSortedSet("k", "v", 1)); }},
      {"AppendToSet", [&] { return Err(l.AppendToSet("k", "v")); }},
      {"Connect", [&] { return Err(l.Connect()); }},
      {"Decrement", [&] { return Err(l.Decrement("k")); }},
      {"DeleteAllKeys", [&] { return Err(l.DeleteAllKeys()); }},
      {"DeleteKey", [&] { return Err(l.DeleteKey("k")); }},
      {"DeleteKeys", [&] { return Err(l.DeleteKeys(keys)); }},
      {"DeleteRawKey", [&] { return Err(l.DeleteRawKey("k")); }},
      {"DeleteRawKeys", [&] { return Err(l.DeleteRawKeys(keys)); }},
      {"DeleteScanMatch", [&] { return Err(l.DeleteScanMatch("k*")); }},
      {"Exists", [&] { return Err(l.Exists("k")); }},
      {"GetAndDeleteSet", [&] { return Err(l.GetAndDeleteSet("k")); }},
      {"GetExp", [&] { return Err(l.GetExp("k")); }},
      {"GetKeyPrefix", [&] { return Err(l.GetKeyPrefix()); }},
      {"GetKeys", [&] { return Err(l.GetKeys("*")); }},
      {"GetKeysAndValues", [&] { return Err(l.GetKeysAndValues()); }},
      {"GetKeysAndValuesWithFilter", [&] { return Err(l.GetKeysAndValuesWithFilter("f")); }},
      {"GetListRange", [&] { return Err(l.GetListRange("k", 0, -1)); }},
      {"GetMultiKey", [&] { return Err(l.GetMultiKey(keys)); }},
      {"GetRawKey", [&] { return Err(l.GetRawKey("k")); }},
      {"GetRollingWindow", [&] { return Err(l.GetRollingWindow("k", 1, false)); }},
      {"GetSet", [&] { return Err(l.GetSet("k")); }},
      {"GetSortedSetRange", [&] { return Err(l.GetSortedSetRange("k", "0", "1")); }},
      {"IncrememntWithExpire", [&] { return Err(l.IncrememntWithExpire("k", 1)); }},
      {"RemoveFromList", [&] { return Err(l.RemoveFromList("k", "v")); }},
      {"RemoveFromSet", [&] { return Err(l.RemoveFromSet("k", "v")); }},
      {"RemoveSortedSetRange", [&] { return Err(l.RemoveSortedSetRange("k", "0", "1")); }},
      {"SetExp", [&] { return Err(l.SetExp("k", 1)); }},
      {"SetKey", [&] { return Err(l.SetKey("k", "v", 0)); }},
      {"SetRawKey", [&] { return Err(l.SetRawKey("k", "v", 0)); }},
      {"SetRollingWindow", [&] { return Err(l.SetRollingWindow("k", 1, "v", false)); }},
  };
  // Guards against an entry dropped from the table. An operation newly added to FileLoader needs
  // its own row here and a higher count.
  ASSERT_EQ(ops.size(), 32u);
  for (const auto& [name, op] : ops) {
    SCOPED_TRACE(name);
    const std::optional<Error> error = op();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->message(), "implement me");
    EXPECT_EQ(error->kind(), ErrorKind::kNotImplemented);
  }
}

// Changes the variable between calls to prove that the level is not cached. The mixed-case "Debug"
// must be accepted as well as the lower-case "error".
TEST(NibModule, GetReadsTheLevelAtEachCall) {
  ::setenv("NORQ_LOGLEVEL", "error", 1);
  EXPECT_EQ(Get().GetLevel(), gateway::LogLevel::kError);
  ::setenv("NORQ_LOGLEVEL", "Debug", 1);
  EXPECT_EQ(Get().GetLevel(), gateway::LogLevel::kDebug);
  // LogComponent does not read the environment itself; it shows the level because it refers to the
  // same logger that Get has just set.
  EXPECT_EQ(LogComponent().log.GetLevel(), gateway::LogLevel::kDebug);
  ::unsetenv("NORQ_LOGLEVEL");
  // With the variable unset, the level falls back to info instead of staying at the previous
  // debug.
  EXPECT_EQ(Get().GetLevel(), gateway::LogLevel::kInfo);
  EXPECT_EQ(LogComponent().rawLog.GetLevel(), gateway::LogLevel::kInfo);
}

TEST(NibModule, BuildsTaggedLoggersAndTheCertificateManager) {
  // Taken before Init, because a sweep registered earlier in this process would make the exact
  // comparison below meaningless. That comparison runs only when the list was empty.
  const size_t before = gateway::SweepTimer::Process().Intervals().size();
  const Module& m = Init();
  const auto after = gateway::SweepTimer::Process().Intervals();
  if (before == 0) {
    // Only the manager's cache: one sweep every 600 s.
    EXPECT_EQ(after, std::vector<std::chrono::milliseconds>{std::chrono::seconds(600)});
  }
  EXPECT_EQ(m.FileLoaderLogger.Field("prefix"), "CERT FILE LOADER");
  EXPECT_EQ(m.DummyIdHandlerLogger.Field("prefix"), "[DUMMY ID HANDLER]");
  EXPECT_EQ(m.ReverseProxyLogger.Field("prefix"), "Reverse proxy");
  // An entry without the field yields an empty string, which is how the untagged logger is
  // recognised.
  EXPECT_EQ(m.MongoStoreLogger.Field("prefix"), "");
  // Compares addresses: the entry must refer to the shared logger, not to a copy whose level Get
  // would no longer control.
  EXPECT_EQ(&m.InitializerLogger.logger(), &LogComponent().log);
  // The manager reads nothing from files: no directory is configured.
  ASSERT_NE(m.CertManager, nullptr);
  // An id that cannot be loaded still takes its place in the result, as a null pointer, so one id
  // gives a list of one.
  EXPECT_EQ(m.CertManager->List({"/etc/hostname"}, 1), (std::vector<std::shared_ptr<const gateway::Certificate>>{nullptr}));
  EXPECT_FALSE(m.CertManager->GetRaw("x").has_value());
}

}  // namespace
}  // namespace pontrel::support::nib
