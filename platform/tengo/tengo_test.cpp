#include "platform/tengo/script.h"

#include <gtest/gtest.h>

namespace pontrel::platform::tengo {
namespace {

struct Outcome {
  std::string out;
  std::string error;
};

Outcome RunScript(std::string_view src, Limits limits = {}) {
  Outcome o;
  auto prog = Program::Compile(src, {.globals = {}, .modules = &StandardModules()});
  if (!prog) {
    o.error = prog.error().message();
    return o;
  }
  RunOptions opts;
  opts.limits = limits;
  opts.print = [&o](std::string_view s) { o.out += s; };
  auto r = (*prog)->Run(std::move(opts));
  if (!r) o.error = r.error().message();
  return o;
}

TEST(Tengo, Smoke) {
  Outcome o = RunScript("fmt := import(\"fmt\")\nfmt.println(1 + 2, \"x\")\n");
  EXPECT_EQ(o.error, "");
  EXPECT_EQ(o.out, "3 x\n");
}

}  // namespace
}  // namespace pontrel::platform::tengo
