/*
 * Checks that settings texts turn into samplers that behave as expected, that a ratio decision
 * repeats for the same trace ID, and how a resource read from settings merges with a second one.
 * Samplers are judged by outcome: the share of random root spans they keep and, where they follow
 * a parent, their answers to a sampled and an unsampled one. The resource test parses first, then
 * merges, and compares the result as a map, so the order of attributes does not matter.
 */
#include "platform/otel/sampler.h"

#include <gtest/gtest.h>

#include "platform/otel/resource.h"
#include "platform/otel/tracer_provider.h"

namespace pontrel::platform::otel {
namespace {

// Bit 0 of the flags is the sampled bit, so 1 or 0 is what a sampler that follows its parent goes
// by; the IDs are fresh random ones.
SpanContext Parent(bool sampled) {
  SpanContext c;
  c.trace_id = NewTraceId();
  c.span_id = NewSpanId();
  c.flags = sampled ? 1 : 0;
  c.remote = true;
  return c;
}

// The share of 20000 root spans the sampler keeps.
double RootShare(const Sampler& s) {
  int kept = 0;
  for (int i = 0; i < 20000; ++i) kept += s.ShouldSample(nullptr, NewTraceId());
  return kept / 20000.0;
}

TEST(Sampler, SettingsNameTheSamplers) {
  struct Case {
    std::string_view name, sampler, arg;
    double root_share;
    bool follows_parent;
    bool problem = false;
  };
  const Case cases[] = {
      {"default", "", "", 1, true},
      {"parentbased_always_on", "parentbased_always_on", "", 1, true},
      {"parentbased_always_off", "parentbased_always_off", "", 0, true},
      {"always_on", "always_on", "", 1, false},
      {"always_off", "always_off", "", 0, false},
      {"traceidratio", "traceidratio", "0.25", 0.25, false},
      {"parentbased_traceidratio", "parentbased_traceidratio", "0.5", 0.5, true},
      {"ratio without arg", "traceidratio", "", 1, false},
      {"ratio out of range", "traceidratio", "1.5", 1, false, true},
      {"ratio not a number", "traceidratio", "half", 1, false, true},
      {"unknown", "sometimes", "", 1, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string problem;
    std::unique_ptr<Sampler> s = SamplerFromSettings(c.sampler, c.arg, problem);
    EXPECT_EQ(!problem.empty(), c.problem) << problem;
    // Over 20000 draws a ratio of 0.25 has a standard deviation of about 0.003, so a tolerance of
    // 0.03 leaves room for roughly ten of them and random IDs do not upset the test.
    EXPECT_NEAR(RootShare(*s), c.root_share, 0.03);
    const SpanContext sampled = Parent(true);
    const SpanContext dropped = Parent(false);
    if (c.follows_parent) {
      EXPECT_TRUE(s->ShouldSample(&sampled, sampled.trace_id));
      EXPECT_FALSE(s->ShouldSample(&dropped, dropped.trace_id));
    }
  }
}

TEST(Sampler, RatioDecidesByTraceIdAlone) {
  std::unique_ptr<Sampler> s = NewTraceIdRatioSampler(0.5);
  for (int i = 0; i < 100; ++i) {
    const TraceId id = NewTraceId();
    EXPECT_EQ(s->ShouldSample(nullptr, id), s->ShouldSample(nullptr, id));
  }
}

TEST(Resource, EnvironmentUnderOurs) {
  std::string problem;
  const Resource env = ResourceFromSettings(
      "deployment.environment=prod, service.name=from-attrs,team=a%2Cb,broken", "from-env",
      problem);
  // The last list entry has no "=", so the warning must name it, while the entries before it are
  // still read.
  EXPECT_NE(problem.find("broken"), std::string::npos) << problem;
  Resource ours;
  ours.attributes.push_back({"service.name", std::string("norq-pontrel")});
  ours.attributes.push_back({"service.version", std::string("1.2.3")});
  // Where both hold a key the second argument wins: service.name ends as the value in `ours`, not
  // as "from-env".
  const Resource merged = MergeResources(env, ours);
  std::map<std::string, std::string> got;
  for (const Attribute& a : merged.attributes) got[a.key] = std::get<std::string>(a.value);
  const std::map<std::string, std::string> want = {{"deployment.environment", "prod"},
                                                   {"service.name", "norq-pontrel"},
                                                   {"service.version", "1.2.3"},
                                                   {"team", "a,b"}};
  EXPECT_EQ(got, want);
  // OTEL_SERVICE_NAME wins over the attribute list's service.name.
  bool found = false;
  for (const Attribute& a : env.attributes) {
    if (a.key == "service.name") {
      EXPECT_EQ(std::get<std::string>(a.value), "from-env");
      found = true;
    }
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace pontrel::platform::otel
