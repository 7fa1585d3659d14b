/*
 * Stores counters, gauges and histograms and renders them as text. Registry::Add checks a
 * declaration and builds a Family, which prepares its sorted labels and bucket texts once.
 * Family::With turns label values into a Series, linked both into a hash chain for look-up and
 * into one list of all series for output. Add and Observe then change that series' atomics
 * directly, and Exposition has each family write its list. Series are only ever added while a
 * family lives, which is what lets readers walk the links without a lock.
 */
#include "platform/prometheus/registry.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "platform/text/strconv.h"
#include "platform/unicode/unicode.h"

namespace pontrel::platform::prometheus {
namespace {

// A digit is allowed anywhere but first. The ranges are spelled out, so the locale plays no part.
bool ValidMetricName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Unlike metric names, label names may not hold a colon, and Prometheus reserves the leading "__"
// for its own use.
bool ValidLabelName(std::string_view name) {
  if (name.empty() || name.starts_with("__")) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// The values' hash, which picks a series' chain: a word at a time, each
// value led by its length, so ("ab","c") and ("a","bc") differ. Label
// values are short, and a byte-at-a-time hash spent most of a look-up.
uint64_t Mix(uint64_t h, uint64_t word) {
  h ^= word;
  h *= 0x9E3779B97F4A7C15ULL;
  return h ^ (h >> 32);
}

// The count is that of the declared labels, not of the values passed. A missing value hashes as an
// empty one and extra ones are left out, which has to agree with the comparison in With: for two
// labels, {"a"} and {"a", ""} must find the same series.
uint64_t HashValues(std::span<const std::string_view> values, size_t count) {
  uint64_t h = 0x2545F4914F6CDD1DULL;
  for (size_t i = 0; i < count; ++i) {
    std::string_view v = i < values.size() ? values[i] : std::string_view();
    h = Mix(h, v.size());
    size_t at = 0;
    for (; at + 8 <= v.size(); at += 8) {
      uint64_t word;
      // memcpy reads the word whatever its alignment. The result depends on the machine's byte
      // order, so the hash is meaningful only within the process.
      std::memcpy(&word, v.data() + at, 8);
      h = Mix(h, word);
    }
    // An 11-byte value mixes one 8-byte word and then its last 3 bytes packed into another.
    // Leading zero bytes vanish in the packing, but the length mixed in earlier still tells such
    // values apart.
    if (at < v.size()) {
      // Byte by byte: a memcpy of a varying length is a call.
      uint64_t word = 0;
      for (size_t k = at; k < v.size(); ++k) {
        word = (word << 8) | static_cast<unsigned char>(v[k]);
      }
      h = Mix(h, word);
    }
  }
  return h;
}

// Help text needs only these two escapes, and quotes stay as they are. A raw newline would end the
// comment line and leave the rest to be read as a sample.
void AppendHelp(std::string& out, std::string_view text) {
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
}

// Label values come from requests (model names, tool names); the exposition
// must stay valid UTF-8 whatever they hold, or scrapers reject the whole
// text, so each invalid byte is written as U+FFFD.
void AppendLabelValue(std::string& out, std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    if (b >= 0x80) {
      unicode::DecodedRune r = unicode::DecodeRune(text.substr(i));
      // The size separates a decoding failure from a real U+FFFD in the text, which takes three
      // bytes and is copied through. A lone 0xFF byte is replaced, and the loop moves on by one
      // byte.
      if (r.rune == 0xFFFD && r.size == 1) {
        out += "\xEF\xBF\xBD";
      } else {
        out.append(text.substr(i, r.size));
      }
      i += r.size;
      continue;
    }
    char c = text[i++];
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '"') {
      out += "\\\"";
    } else {
      out += c;
    }
  }
}

void AppendFloat(std::string& out, double v) { text::AppendFloat(out, v, 'g', -1, 64); }

std::string_view TypeName(MetricType type) {
  switch (type) {
    case MetricType::kCounter:
      return "counter";
    case MetricType::kGauge:
      return "gauge";
    case MetricType::kHistogram:
      return "histogram";
  }
  return "untyped";
}

// A double that converts to int64 without overflow (which would be
// undefined); values outside are dropped from integer series.
bool FitsInt64(double v) { return v >= -9.2233720368547748e18 && v < 9.2233720368547748e18; }

void AtomicAddDouble(std::atomic<double>& a, double delta) {
  // Relaxed order is enough because the number stands alone: no reader uses it to decide whether
  // other data is ready.
  a.fetch_add(delta, std::memory_order_relaxed);
}

}  // namespace

Series::Series(const Family& family, uint64_t hash, std::vector<std::string> values)
    : family_(family), hash_(hash), values_(std::move(values)) {
  if (family.type() == MetricType::kHistogram) {
    // One counter more than there are bounds, for values above the last: bounds {1, 5} give three.
    // Other types leave the pointer null, which Count relies on.
    size_t n = family.buckets().size() + 1;
    buckets_ = std::make_unique<std::atomic<uint64_t>[]>(n);
    for (size_t i = 0; i < n; ++i) buckets_[i].store(0, std::memory_order_relaxed);
  }
}

void Series::Add(double delta) {
  MetricType type = family_.type();
  if (type == MetricType::kHistogram) return;
  if (std::isnan(delta)) return;
  if (type == MetricType::kCounter && delta < 0) return;
  if (family_.value_kind() == ValueKind::kInteger) {
    // Must come before the cast. Each delta is truncated on its own, so ten additions of 0.5 to an
    // integer family leave it at 0.
    if (!FitsInt64(delta)) return;
    int_value_.fetch_add(static_cast<int64_t>(delta), std::memory_order_relaxed);
  } else {
    AtomicAddDouble(float_value_, delta);
  }
}

void Series::Observe(double value) {
  if (family_.type() != MetricType::kHistogram || std::isnan(value)) return;
  // With bounds {1, 5}, the value 1 goes to bucket 0, 3 to bucket 1 and 7 to bucket 2, the extra
  // one from the constructor.
  const std::vector<double>& bounds = family_.buckets();
  // Bucket i counts values in (bounds[i-1], bounds[i]]: the first bound not
  // below the value.
  size_t i = std::lower_bound(bounds.begin(), bounds.end(), value) - bounds.begin();
  if (family_.value_kind() == ValueKind::kInteger) {
    // Returns before either update, so a dropped observation is missing from the sum and the count
    // alike.
    if (!FitsInt64(value)) return;
    int_value_.fetch_add(static_cast<int64_t>(value), std::memory_order_relaxed);
  } else {
    AtomicAddDouble(float_value_, value);
  }
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
}

double Series::Value() const {
  if (family_.value_kind() == ValueKind::kInteger) {
    // Beyond 2^53 a double cannot represent every integer, so a large total may come back rounded
    // although the stored one is exact.
    return static_cast<double>(int_value_.load(std::memory_order_relaxed));
  }
  return float_value_.load(std::memory_order_relaxed);
}

// There is no separate counter; the total is added up from the buckets. They are read one after
// another, so observations arriving meanwhile may or may not be included.
uint64_t Series::Count() const {
  if (!buckets_) return 0;
  uint64_t n = 0;
  for (size_t i = 0; i <= family_.buckets().size(); ++i) {
    n += buckets_[i].load(std::memory_order_relaxed);
  }
  return n;
}

// A histogram keeps its sum in the same field that holds the value of a counter or gauge.
double Series::Sum() const { return Value(); }

Family::Family(FamilyOptions options) : options_(std::move(options)) {
  for (size_t i = 0; i < options_.label_names.size(); ++i) {
    const std::string& name = options_.label_names[i];
    bool optional = std::find(options_.optional_labels.begin(), options_.optional_labels.end(),
                              name) != options_.optional_labels.end();
    // The index remembers the position in label_names, because the sort below changes the order.
    // Names {"tool", "model"} end up as model with index 1, then tool with index 0.
    slots_.push_back({name, static_cast<int>(i), {}, optional});
  }
  for (const auto& [name, value] : options_.const_labels) {
    slots_.push_back({name, -1, value, false});
  }
  std::sort(slots_.begin(), slots_.end(),
            [](const LabelSlot& a, const LabelSlot& b) { return a.name < b.name; });
  // Formatted once here so that a scrape only copies the texts. There is one for each bucket
  // counter of a series, and Write uses the same index for both.
  if (options_.type == MetricType::kHistogram) {
    for (double bound : options_.buckets) {
      bound_texts_.emplace_back();
      AppendFloat(bound_texts_.back(), bound);
    }
    bound_texts_.emplace_back("+Inf");
  }
}

Family::~Family() {
  // This list holds each series once, so it alone is used for deletion; the chains point to the
  // same objects. No other thread may be using the family by now.
  Series* s = all_.load(std::memory_order_acquire);
  while (s != nullptr) {
    Series* next = s->all_next_;
    delete s;
    s = next;
  }
}

Series& Family::With(std::span<const std::string_view> values) {
  const size_t n = options_.label_names.size();
  const uint64_t hash = HashValues(values, n);
  auto matches = [&](const Series& s) {
    // The hash rules out most other series cheaply; the values must still be compared, since
    // different ones can share a hash.
    if (s.hash_ != hash) return false;
    for (size_t i = 0; i < n; ++i) {
      std::string_view v = i < values.size() ? values[i] : std::string_view();
      if (s.values_[i] != v) return false;
    }
    return true;
  };
  std::atomic<Series*>& chain = chains_[hash % kChains];
  // The acquire load pairs with the release store below, so a series found here is seen fully
  // built, links included.
  for (Series* s = chain.load(std::memory_order_acquire); s != nullptr; s = s->chain_next_) {
    if (matches(*s)) return *s;
  }

  // One lock covers the insertions of all chains, and the list of all series too.
  std::lock_guard lock(insert_mu_);
  // Another thread may have added it between the lock-free look and here.
  Series* head = chain.load(std::memory_order_acquire);
  for (Series* s = head; s != nullptr; s = s->chain_next_) {
    if (matches(*s)) return *s;
  }
  // The caller's views may not outlast the call, so the series gets its own copies, with empty
  // strings for missing values.
  std::vector<std::string> owned;
  owned.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    owned.emplace_back(i < values.size() ? values[i] : std::string_view());
  }
  Series* s = new Series(*this, hash, std::move(owned));
  // Both links are set before the series is published and do not change afterwards, so readers can
  // follow them unlocked. The relaxed load is enough because writers of that list hold the lock.
  s->chain_next_ = head;
  s->all_next_ = all_.load(std::memory_order_relaxed);
  chain.store(s, std::memory_order_release);
  // Between the two stores a recorder can already find the series while a scrape does not see it
  // yet; it then appears in the next one.
  all_.store(s, std::memory_order_release);
  return *s;
}

void Family::Write(std::string& out) const {
  std::vector<const Series*> series;
  for (const Series* s = all_.load(std::memory_order_acquire); s != nullptr; s = s->all_next_) {
    series.push_back(s);
  }
  // Leaves before the HELP and TYPE lines, so an unused family adds nothing to the output.
  if (series.empty()) return;
  // Order by label values as they are written, name by name.
  std::sort(series.begin(), series.end(), [this](const Series* a, const Series* b) {
    // Compares in slot order, not declared order: for {"tool", "model"} the model decides first.
    // Constant labels are equal throughout the family and have no index to use, so they are
    // skipped.
    for (const LabelSlot& slot : slots_) {
      if (slot.index < 0) continue;
      int c = a->values_[slot.index].compare(b->values_[slot.index]);
      if (c != 0) return c < 0;
    }
    return false;
  });

  const std::string& name = options_.name;
  if (!options_.help.empty()) {
    out += "# HELP ";
    out += name;
    out += ' ';
    AppendHelp(out, options_.help);
    out += '\n';
  }
  out += "# TYPE ";
  out += name;
  out += ' ';
  out += TypeName(options_.type);
  out += '\n';

  // The labels of one series as `{a="x",b="y"`, without the closing brace
  // so that "le" can follow; empty when it has none. Built once per series.
  std::string labels;
  auto build_labels = [this, &labels](const Series& s) {
    labels.clear();
    for (const LabelSlot& slot : slots_) {
      // Constant labels are never marked optional, so their index of -1 is not used here.
      if (slot.optional && s.values_[slot.index].empty()) continue;
      labels += labels.empty() ? '{' : ',';
      labels += slot.name;
      labels += "=\"";
      AppendLabelValue(labels, slot.index < 0 ? std::string_view(slot.value)
                                              : std::string_view(s.values_[slot.index]));
      labels += '"';
    }
  };
  auto write_line = [&out, &labels](std::string_view name, std::string_view suffix) {
    out += name;
    out += suffix;
    if (!labels.empty()) {
      out += labels;
      out += '}';
    }
    out += ' ';
  };
  auto write_number = [this, &out](const Series& s) {
    if (options_.value == ValueKind::kInteger) {
      AppendFloat(out, static_cast<double>(s.int_value_.load(std::memory_order_relaxed)));
    } else {
      AppendFloat(out, s.float_value_.load(std::memory_order_relaxed));
    }
    out += '\n';
  };

  for (const Series* s : series) {
    build_labels(*s);
    if (options_.type != MetricType::kHistogram) {
      write_line(name, "");
      write_number(*s);
      continue;
    }
    // Each counter holds only its own range, while the format wants running totals: counts of 2, 3
    // and 1 are written as 2, 5 and 6.
    uint64_t cumulative = 0;
    for (size_t i = 0; i < bound_texts_.size(); ++i) {
      cumulative += s->buckets_[i].load(std::memory_order_relaxed);
      out += name;
      out += "_bucket";
      if (labels.empty()) {
        out += "{le=\"";
      } else {
        out += labels;
        out += ",le=\"";
      }
      out += bound_texts_[i];
      out += "\"} ";
      out += text::FormatUint(cumulative, 10);
      out += '\n';
    }
    write_line(name, "_sum");
    write_number(*s);
    // The count is the buckets' total as read above, so it always equals
    // the "+Inf" bucket even while observations land during the scrape.
    write_line(name, "_count");
    out += text::FormatUint(cumulative, 10);
    out += '\n';
  }
}

Registry::Registry() = default;
Registry::~Registry() = default;

// The checks run before the lock is taken and the family is stored last, so a failed call leaves
// the registry unchanged.
Result<Family*> Registry::Add(FamilyOptions options) {
  if (!ValidMetricName(options.name)) {
    return Fail("invalid metric name \"" + options.name + "\"", ErrorKind::kInvalidArgument);
  }
  std::vector<std::string_view> names;
  for (const std::string& l : options.label_names) names.push_back(l);
  for (const auto& [l, v] : options.const_labels) names.push_back(l);
  for (std::string_view l : names) {
    if (!ValidLabelName(l) || (options.type == MetricType::kHistogram && l == "le")) {
      return Fail("invalid label name \"" + std::string(l) + "\" of " + options.name, ErrorKind::kInvalidArgument);
    }
  }
  // Sorting brings equal names together. Since the list holds both kinds of label, a name used
  // once as a variable label and once as a constant one is caught as well.
  std::sort(names.begin(), names.end());
  if (std::adjacent_find(names.begin(), names.end()) != names.end()) {
    return Fail("repeated label name in " + options.name, ErrorKind::kInvalidArgument);
  }
  if (options.type == MetricType::kHistogram) {
    for (size_t i = 0; i < options.buckets.size(); ++i) {
      // The negated comparison refuses equal neighbours too, so {1, 1} fails. Observe's binary
      // search depends on this order. An empty list passes and leaves just the "+Inf" bucket.
      if (!std::isfinite(options.buckets[i]) ||
          (i > 0 && !(options.buckets[i - 1] < options.buckets[i]))) {
        return Fail("histogram bounds of " + options.name + " must be finite and increasing", ErrorKind::kInvalidArgument);
      }
    }
  } else {
    options.buckets.clear();
  }

  std::lock_guard lock(mu_);
  for (const auto& f : families_) {
    if (f->name() == options.name) {
      return Fail("metric \"" + options.name + "\" is already registered", ErrorKind::kAlreadyExists);
    }
  }
  // Uses new because the constructor is private and open to Registry as a friend, which
  // make_unique is not. The returned pointer stays valid when the vector grows, as only the owning
  // pointers move.
  families_.push_back(std::unique_ptr<Family>(new Family(std::move(options))));
  return families_.back().get();
}

std::string Registry::Exposition() const {
  std::vector<const Family*> families;
  {
    // Held just long enough to copy the pointers. Families are not removed while the registry
    // lives, so they can be sorted and written after the lock is released.
    std::lock_guard lock(mu_);
    for (const auto& f : families_) families.push_back(f.get());
  }
  std::sort(families.begin(), families.end(),
            [](const Family* a, const Family* b) { return a->name() < b->name(); });
  std::string out;
  // The extra 4096 bytes leave room for growth since the last scrape. The hint affects only
  // allocation, so a stale value from a concurrent scrape does no harm.
  out.reserve(size_hint_.load(std::memory_order_relaxed) + 4096);
  for (const Family* f : families) f->Write(out);
  size_hint_.store(out.size(), std::memory_order_relaxed);
  return out;
}

}  // namespace pontrel::platform::prometheus
