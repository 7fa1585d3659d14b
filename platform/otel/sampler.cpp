/*
 * Decides which traces are recorded and picks the sampler from the settings' name and argument.
 * The plain samplers answer always, never, or by a share of trace IDs; ParentBased follows a valid
 * parent and asks its inner sampler only when there is none. SamplerFromSettings does not fail: an
 * unknown name or unusable ratio is told in the problem text, and sampling falls back to keeping
 * root traces. The samplers hold no state that changes after construction.
 */
#include "platform/otel/sampler.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace pontrel::platform::otel {
namespace {

class AlwaysOn final : public Sampler {
 public:
  bool ShouldSample(const SpanContext*, const TraceId&) const override { return true; }
  std::string Description() const override { return "AlwaysOnSampler"; }
};

class AlwaysOff final : public Sampler {
 public:
  bool ShouldSample(const SpanContext*, const TraceId&) const override { return false; }
  std::string Description() const override { return "AlwaysOffSampler"; }
};

class TraceIdRatio final : public Sampler {
 public:
  // A ratio of 0.25 gives a bound of 2^61, a quarter of the 2^63 possible values. A ratio of 0
  // gives 0, which no value is below; 1 gives a bound above every value, so all pass.
  explicit TraceIdRatio(double ratio) : ratio_(ratio) {
    // The lower 63 bits of the trace ID's last eight bytes, compared with
    // the ratio's share of that range.
    bound_ = ratio >= 1 ? UINT64_MAX : static_cast<uint64_t>(ratio * 9223372036854775808.0);
  }
  // Depends on the trace ID alone, so equal ratios give the same answer for a trace wherever it is
  // asked, and a trace kept at a low ratio is also kept at a higher one. Bytes 8 to 15 are read
  // with the highest first: if byte 8 is 0xa3, the shifted value starts with 0x51, which is over
  // the bound for 0.5 (0x40...) and under that for 0.75 (0x60...).
  bool ShouldSample(const SpanContext*, const TraceId& id) const override {
    uint64_t x = 0;
    for (int i = 8; i < 16; ++i) x = x << 8 | id[i];
    return (x >> 1) < bound_;
  }
  std::string Description() const override {
    return "TraceIDRatioBased{" + std::to_string(ratio_) + "}";
  }

 private:
  double ratio_;
  uint64_t bound_;
};

// The inner sampler must not be null, as it is used without a check.
class ParentBased final : public Sampler {
 public:
  explicit ParentBased(std::unique_ptr<Sampler> root) : root_(std::move(root)) {}
  bool ShouldSample(const SpanContext* parent, const TraceId& id) const override {
    // A parent that is present but invalid counts as none, so the trace is treated as a root.
    if (parent == nullptr || !parent->IsValid()) return root_->ShouldSample(parent, id);
    return parent->IsSampled();
  }
  std::string Description() const override {
    return "ParentBased{root:" + root_->Description() + "}";
  }

 private:
  std::unique_ptr<Sampler> root_;
};

// An empty argument means 1 and is no problem; one that cannot be used also gives 1 but is
// reported.
double ReadRatio(std::string_view arg, std::string& problem) {
  if (arg.empty()) return 1;
  double ratio = 0;
  const auto [end, ec] = std::from_chars(arg.data(), arg.data() + arg.size(), ratio);
  // The whole text must be a number, so "0.5x" and " 0.5" are refused. The range test is written
  // as a negation so that NaN, for which both comparisons are false, is refused as well.
  if (ec != std::errc() || end != arg.data() + arg.size() || !(ratio >= 0 && ratio <= 1)) {
    problem = "OTEL_TRACES_SAMPLER_ARG \"" + std::string(arg) +
              "\" is not a ratio from 0 to 1; sampling every trace";
    return 1;
  }
  return ratio;
}

}  // namespace

std::unique_ptr<Sampler> NewAlwaysOnSampler() { return std::make_unique<AlwaysOn>(); }
std::unique_ptr<Sampler> NewAlwaysOffSampler() { return std::make_unique<AlwaysOff>(); }
// Clamped for callers that pass a ratio of their own; one from ReadRatio is already in range.
std::unique_ptr<Sampler> NewTraceIdRatioSampler(double ratio) {
  return std::make_unique<TraceIdRatio>(std::clamp(ratio, 0.0, 1.0));
}
std::unique_ptr<Sampler> NewParentBasedSampler(std::unique_ptr<Sampler> root) {
  return std::make_unique<ParentBased>(std::move(root));
}

// Names are matched exactly, case included, and arg is read only for the two ratio samplers.
// problem is cleared first, so text left in it comes from this call.
std::unique_ptr<Sampler> SamplerFromSettings(std::string_view name, std::string_view arg,
                                             std::string& problem) {
  problem.clear();
  if (name.empty() || name == "parentbased_always_on") {
    return NewParentBasedSampler(NewAlwaysOnSampler());
  }
  if (name == "always_on") return NewAlwaysOnSampler();
  if (name == "always_off") return NewAlwaysOffSampler();
  if (name == "traceidratio") return NewTraceIdRatioSampler(ReadRatio(arg, problem));
  if (name == "parentbased_always_off") return NewParentBasedSampler(NewAlwaysOffSampler());
  if (name == "parentbased_traceidratio") {
    return NewParentBasedSampler(NewTraceIdRatioSampler(ReadRatio(arg, problem)));
  }
  problem = "unknown OTEL_TRACES_SAMPLER \"" + std::string(name) +
            "\"; following the parent and sampling every root span";
  return NewParentBasedSampler(NewAlwaysOnSampler());
}

}  // namespace pontrel::platform::otel
