// Filter scripts a client can reach with its request body, run through the
// runner with its default limits: none may crash the gateway, take memory
// far beyond the run's budget, or run far past its deadline.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>

#include "logger/logger.h"
#include "scripting/script_runner.h"

#ifdef __SANITIZE_ADDRESS__
extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                              void (*free_hook)(const volatile void*));
size_t __sanitizer_get_current_allocated_bytes();
}
#endif

namespace pontrel::scripting {
namespace {

using std::chrono::steady_clock;

// The most heap the process held at once while measuring. Under
// AddressSanitizer every allocation is seen (an allocation hook samples the
// allocator's count); elsewhere the kernel's high-water mark of resident
// memory stands in for it.
class PeakHeap {
 public:
  PeakHeap() {
#ifdef __SANITIZE_ADDRESS__
    static const int installed = __sanitizer_install_malloc_and_free_hooks(&OnMalloc, &OnFree);
    EXPECT_NE(installed, 0);
    base_ = static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
    peak_.store(base_);
    measuring_.store(true);
#else
    std::ofstream("/proc/self/clear_refs") << "5";
    base_ = StatusBytes("VmRSS:");
#endif
  }

  // Bytes above what was held when measuring began.
  int64_t Growth() {
#ifdef __SANITIZE_ADDRESS__
    measuring_.store(false);
    return peak_.load() - base_;
#else
    return StatusBytes("VmHWM:") - base_;
#endif
  }

 private:
#ifdef __SANITIZE_ADDRESS__
  static void OnMalloc(const volatile void*, size_t) {
    if (!measuring_.load(std::memory_order_relaxed)) return;
    const auto now = static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
    int64_t seen = peak_.load(std::memory_order_relaxed);
    while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
    }
  }
  static void OnFree(const volatile void*) {}
  static inline std::atomic<bool> measuring_{false};
  static inline std::atomic<int64_t> peak_{0};
#else
  static int64_t StatusBytes(std::string_view field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with(field)) return std::stoll(line.substr(field.size())) * 1024;
    }
    return 0;
  }
#endif
  int64_t base_ = 0;
};

struct Measured {
  Result<ScriptOutput> out;
  int64_t peak_growth;
  steady_clock::duration took;
};

// One run with the runner's default limits (3 s, 64 MiB).
Measured RunMeasured(const std::string& source, std::string raw_input = "body") {
  // The runner logs each script at debug level; these are megabytes long.
  logger::SetLevel(logger::Level::kInfo);
  ProgramCache cache;
  ScriptRunner runner(source, RunnerSettings{}, &cache);
  ScriptInput in;
  in.raw_input = std::move(raw_input);
  PeakHeap peak;
  const auto start = steady_clock::now();
  Result<ScriptOutput> out = runner.RunScript(in, nullptr);
  const auto took = steady_clock::now() - start;
  return Measured{std::move(out), peak.Growth(), took};
}

constexpr int64_t kMiB = 1 << 20;
// Generous: the budget is 64 MiB, arguments are copied once more, and
// strings grow by doubling. The faults this guards against took 660 MB to
// 1.6 GB.
constexpr int64_t kPeakBound = 320 * kMiB;
// Three times the default deadline.
constexpr auto kTimeBound = std::chrono::seconds(9);

TEST(ScriptLimits, CommentsAndNestingNeedNoDeepStack) {
  struct Case {
    std::string name, source;
    std::string want_error;  // prefix; empty for success
  };
  std::string line_comments;
  for (int i = 0; i < 1'000'000; ++i) line_comments += "//\n";
  std::string block_comments;
  for (int i = 0; i < 1'000'000; ++i) block_comments += "/* c */";
  // A block comment across a line end where a statement ends stands for
  // the semicolon; a line comment leaves its line end to do that.
  std::string mixed = "x := 1\n";
  for (int i = 0; i < 50'000; ++i) mixed += "x = x + 1 /*\n*/ x = x /* same */ - 1 // c\n";
  const Case cases[] = {
      {"a million line comments", line_comments + "output := {block: true}", ""},
      {"a million block comments", block_comments + "\noutput := {block: true}", ""},
      {"comments standing for line ends", mixed + "output := {block: x == 1}", ""},
      {"nested parentheses", "x := " + std::string(100'000, '(') + "1" +
                                 std::string(100'000, ')') + "\noutput := {}",
       "compilation error: Parse Error: nesting too deep"},
      {"nested arrays", "x := " + std::string(100'000, '[') + std::string(100'000, ']') +
                            "\noutput := {}",
       "compilation error: Parse Error: nesting too deep"},
      {"a long operator chain", "x := 1" + [] {
         std::string chain;
         for (int i = 0; i < 100'000; ++i) chain += " + 1";
         return chain;
       }() + "\noutput := {}",
       "compilation error: Parse Error: nesting too deep"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Measured run = RunMeasured(c.source);
    if (c.want_error.empty()) {
      ASSERT_TRUE(run.out) << run.out.error().message();
      EXPECT_TRUE(run.out->block);
    } else {
      ASSERT_FALSE(run.out);
      EXPECT_EQ(run.out.error().message().substr(0, c.want_error.size()), c.want_error)
          << run.out.error().message();
    }
  }
}

// The size is checked before the value is built: each script must fail
// with the budget error without the process ever holding much more than
// the budget.
TEST(ScriptLimits, BuiltinsCheckTheSizeTheyBuildFirst) {
  struct Case {
    std::string name, source;
    std::string raw_input = "body";
    // The format engine, quoting and regular-expression replacement also
    // watch the deadline, which a slow machine may reach before the budget.
    bool may_meet_deadline = false;
  };
  // Forty references to one 16 MiB string: one string for the run's budget,
  // forty for anything that copies per reference.
  const std::string shared =
      "text := import(\"text\")\n"
      "big := text.repeat(\"x\", 16 * 1024 * 1024)\n"
      "many := []\n"
      "for i := 0; i < 40; i++ { many = append(many, big) }\n";
  const Case cases[] = {
      {"json.indent of 9,999 levels with an 8 character indent",
       "text := import(\"text\")\njson := import(\"json\")\n"
       "deep := text.repeat(\"[\", 9999) + text.repeat(\"]\", 9999)\n"
       "out := json.indent(deep, \"\", \"        \")\noutput := {}"},
      {"text.replace of 1 MiB of a by 1,000 b",
       "text := import(\"text\")\n"
       "out := text.replace(text.repeat(\"a\", 1024 * 1024), \"a\", text.repeat(\"b\", 1000), -1)\n"
       "output := {}"},
      {"text.replace counted",
       "text := import(\"text\")\n"
       "out := text.replace(text.repeat(\"a\", 1024 * 1024), \"\", text.repeat(\"b\", 1000), 100000)\n"
       "output := {}"},
      {"text.re_replace of 1 MiB of a by 1,000 b",
       "text := import(\"text\")\n"
       "out := text.re_replace(\"a\", text.repeat(\"a\", 1024 * 1024), text.repeat(\"b\", 1000))\n"
       "output := {}",
       "body", true},
      {"text.re_replace multiplying the match",
       "text := import(\"text\")\n"
       "out := text.re_replace(\".+\", text.repeat(\"a\", 1024 * 1024), text.repeat(\"$0\", 1000))\n"
       "output := {}"},
      {"text.fields of 20 MiB of one letter words",
       "text := import(\"text\")\n"
       "out := text.fields(text.repeat(\"a \", 10 * 1024 * 1024))\noutput := {}"},
      {"text.split of 10 MiB into single letters",
       "text := import(\"text\")\n"
       "out := text.split(text.repeat(\"a\", 10 * 1024 * 1024), \"\")\noutput := {}"},
      {"text.split_after of 20 MiB at every comma",
       "text := import(\"text\")\n"
       "out := text.split_after(text.repeat(\"a,\", 10 * 1024 * 1024), \",\")\noutput := {}"},
      {"text.join of forty references", shared + "out := text.join(many, \"\")\noutput := {}"},
      {"format of forty references",
       shared + "out := format(text.repeat(\"%s\", 40), many...)\noutput := {}", "body", true},
      {"fmt.sprintf with quoting",
       shared + "fmt := import(\"fmt\")\nout := fmt.sprintf(\"%q%q%q%q\", big, big, big, big)\n"
                "output := {}",
       "body", true},
      {"json.encode of forty references",
       shared + "json := import(\"json\")\nout := json.encode(many)\noutput := {}"},
      {"copy of forty references to bytes",
       "text := import(\"text\")\nb := bytes(text.repeat(\"x\", 16 * 1024 * 1024))\n"
       "many := []\nfor i := 0; i < 40; i++ { many = append(many, b) }\n"
       "out := copy(many)\noutput := {}"},
      {"text.pad_left far past the budget",
       "text := import(\"text\")\nout := text.pad_left(\"x\", 1024 * 1024 * 1024, \"ab\")\n"
       "output := {}"},
      {"text.repeat far past the budget",
       "text := import(\"text\")\nout := text.repeat(\"abc\", 1024 * 1024 * 1024)\noutput := {}"},
      {"norq.redact_pattern multiplying the client's body",
       "text := import(\"text\")\nnorq := import(\"norq\")\n"
       "output := {payload: norq.redact_pattern(input, \"a\", text.repeat(\"#\", 1000))}",
       std::string(1 << 20, 'a')},
      {"hex.encode of a large text",
       shared + "hex := import(\"hex\")\nout := hex.encode(big + big)\noutput := {}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Measured run = RunMeasured(c.source, c.raw_input);
    ASSERT_FALSE(run.out);
    if (!(c.may_meet_deadline && run.out.error().Is(ErrorKind::kDeadlineExceeded))) {
      EXPECT_NE(run.out.error().message().find("object allocation limit exceeded"),
                std::string::npos)
          << run.out.error().message();
      EXPECT_TRUE(run.out.error().Is(ErrorKind::kResourceExhausted)) << run.out.error().message();
    }
    EXPECT_LT(run.peak_growth, kPeakBound) << run.peak_growth / kMiB << " MiB";
    EXPECT_LT(run.took, kTimeBound);
  }
}

// A built-in working through a large input ends the run by its deadline
// or its budget, whichever it meets first (each match costs time, and a
// part or a found match costs memory too).
TEST(ScriptLimits, MatchLoopsEndByTheDeadline) {
  const std::string sources[] = {
      "text := import(\"text\")\n"
      "out := text.re_split(\"\", text.repeat(\"a\", 10 * 1024 * 1024))\noutput := {}",
      "text := import(\"text\")\n"
      "out := text.re_find(\"\", text.repeat(\"a\", 10 * 1024 * 1024), -1)\noutput := {}",
      "text := import(\"text\")\n"
      "out := text.re_replace(\"\", text.repeat(\"a\", 16 * 1024 * 1024), \"\")\noutput := {}",
      "text := import(\"text\")\nre := text.re_compile(\"()\")\n"
      "out := re.split(text.repeat(\"a\", 16 * 1024 * 1024), -1)\noutput := {}",
  };
  for (const std::string& source : sources) {
    SCOPED_TRACE(source);
    Measured run = RunMeasured(source);
    EXPECT_LT(run.took, kTimeBound);
    EXPECT_LT(run.peak_growth, kPeakBound) << run.peak_growth / kMiB << " MiB";
    if (!run.out) {
      EXPECT_TRUE(run.out.error().Is(ErrorKind::kDeadlineExceeded) ||
                  run.out.error().Is(ErrorKind::kResourceExhausted))
          << run.out.error().message();
    }
  }
}

TEST(ScriptLimits, CopyingTheOutputIsChargedToTheBudget) {
  struct Case {
    std::string name, output;
  };
  const Case cases[] = {
      {"messages", "msgs := []\nfor s in many { msgs = append(msgs, {role: \"user\", content: s}) }\n"
                   "output := {messages: msgs}"},
      {"one message holding the list", "output := {messages: [{role: \"user\", content: many}]}"},
      {"compliance metadata",
       "output := {compliance_events: [{event_type: \"x\", metadata: {all: many}}]}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Measured run = RunMeasured(
        "text := import(\"text\")\nbig := text.repeat(\"x\", 16 * 1024 * 1024)\n"
        "many := []\nfor i := 0; i < 40; i++ { many = append(many, big) }\n" +
        c.output);
    ASSERT_FALSE(run.out);
    EXPECT_EQ(run.out.error().message(),
              "runtime error: failed to read output: object allocation limit exceeded");
    EXPECT_TRUE(run.out.error().Is(ErrorKind::kResourceExhausted));
    EXPECT_LT(run.peak_growth, kPeakBound) << run.peak_growth / kMiB << " MiB";
  }
  // What fits is copied as before.
  Measured fits = RunMeasured(
      "text := import(\"text\")\nbig := text.repeat(\"x\", 1024 * 1024)\n"
      "output := {payload: big, messages: [{role: \"user\", content: big}, "
      "{role: \"user\", content: big}]}");
  ASSERT_TRUE(fits.out) << fits.out.error().message();
  EXPECT_EQ(fits.out->payload.size(), 1u << 20);
  ASSERT_EQ(fits.out->messages.size(), 2u);
}

}  // namespace
}  // namespace pontrel::scripting
