#pragma once
// Registry: metric families and their series, rendered in the Prometheus
// text exposition format (version 0.0.4).
//
// A family is declared once, at set-up, with its name, help text, type,
// label names and (for histograms) bucket bounds. Recording goes through a
// Series handle resolved from the label values: resolving an existing label
// set reads lock-free (an append-only hash chain published with release
// stores); only the first use of a label set takes the family's insert
// lock. Series live as long as the registry and are never removed, so a
// handle may be kept and reused. Updating a series is relaxed atomics only.
//
// Exposition sorts families by name and series by their label values, writes
// labels in name order (a histogram's "le" last), and leaves out families
// that have no series yet. A scrape reads each value at its own moment: it
// never blocks a recorder and a recorder never blocks it.
//
// Declaration (Add) is thread-safe but meant for start-up; everything else is
// safe from any thread.

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"

namespace pontrel::platform::prometheus {

enum class MetricType { kCounter, kGauge, kHistogram };

// Integer families keep exact integer values and sums; float families add
// doubles. Both print values as the shortest text that reads back as the
// same double ("3", "0.25", "1e+07"), bucket counts as whole numbers.
enum class ValueKind { kInteger, kFloat };

struct FamilyOptions {
  // The exposed name, already in Prometheus form ([a-zA-Z_:][a-zA-Z0-9_:]*).
  std::string name;
  // The "# HELP" text; empty writes no HELP line.
  std::string help;
  MetricType type = MetricType::kCounter;
  ValueKind value = ValueKind::kFloat;
  // Label names in the order With() takes values. "le" is reserved for
  // histograms; duplicates are refused.
  std::vector<std::string> label_names;
  // Labels with one value for every series of the family.
  std::vector<std::pair<std::string, std::string>> const_labels;
  // Labels of label_names left out of a series whose value for them is
  // empty (Prometheus reads an empty label and an absent one alike).
  std::vector<std::string> optional_labels;
  // Histogram upper bounds, strictly increasing and finite; "+Inf" is
  // implied.
  std::vector<double> buckets;
};

class Family;

// One labelled time series of a family. Which operations apply depends on
// the family's type: Add on counters and gauges, Observe on histograms; an
// operation of another type does nothing.
class Series {
 public:
  Series(const Series&) = delete;
  Series& operator=(const Series&) = delete;

  // Adds to a counter (a negative or NaN delta is dropped: counters only
  // grow) or to a gauge (any sign). An integer family truncates the delta.
  void Add(double delta);
  void Inc() { Add(1); }
  // Records one observation in a histogram; NaN is dropped.
  void Observe(double value);

  // The current value of a counter or gauge (for tests and diagnostics).
  double Value() const;
  // The count and sum of a histogram.
  uint64_t Count() const;
  double Sum() const;

 private:
  friend class Family;
  explicit Series(const Family& family, uint64_t hash, std::vector<std::string> values);

  const Family& family_;
  const uint64_t hash_;
  const std::vector<std::string> values_;  // in the family's declared order
  Series* chain_next_ = nullptr;           // immutable once published
  Series* all_next_ = nullptr;             // immutable once published
  std::atomic<int64_t> int_value_{0};      // integer counter, gauge or sum
  std::atomic<double> float_value_{0};     // float counter, gauge or sum
  std::unique_ptr<std::atomic<uint64_t>[]> buckets_;  // per bucket, +Inf last
};

class Family {
 public:
  ~Family();
  Family(const Family&) = delete;
  Family& operator=(const Family&) = delete;

  // The series of these label values, given in label_names order, created
  // on first use. Missing trailing values count as empty, extra ones are
  // ignored. The reference stays valid for the registry's lifetime.
  Series& With(std::span<const std::string_view> values);
  Series& With(std::initializer_list<std::string_view> values) {
    return With(std::span<const std::string_view>(values.begin(), values.size()));
  }

  const std::string& name() const { return options_.name; }
  MetricType type() const { return options_.type; }
  ValueKind value_kind() const { return options_.value; }
  const std::vector<double>& buckets() const { return options_.buckets; }

 private:
  friend class Registry;
  friend class Series;
  struct LabelSlot {
    std::string name;
    int index;          // into the series' values, or -1 for a const label
    std::string value;  // the const label's value
    bool optional = false;
  };
  static constexpr size_t kChains = 256;

  explicit Family(FamilyOptions options);
  bool Empty() const { return all_.load(std::memory_order_acquire) == nullptr; }
  void Write(std::string& out) const;

  FamilyOptions options_;
  std::vector<LabelSlot> slots_;  // every label, sorted by name
  std::vector<std::string> bound_texts_;  // "le" values, "+Inf" last
  std::atomic<Series*> chains_[kChains] = {};
  std::atomic<Series*> all_{nullptr};
  std::mutex insert_mu_;
};

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Declares a family. Fails on an invalid or taken name, an invalid or
  // repeated label name, or histogram bounds that are not finite and
  // strictly increasing. The family lives as long as the registry.
  Result<Family*> Add(FamilyOptions options);

  // The text exposition of every family that has a series.
  std::string Exposition() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Family>> families_;
  // The last exposition's size, so the next one is allocated once.
  mutable std::atomic<size_t> size_hint_{0};
};

// The content type of the text exposition.
inline constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

}  // namespace pontrel::platform::prometheus
