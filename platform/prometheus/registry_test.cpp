/*
 * Pins what the metrics registry shows to the outside: the exposition text, the values and counts
 * read back from single series, and the HTTP handler that serves the text. Tests declare families,
 * usually through MustAdd, record through the Series that With() returns, then compare values or
 * the whole text. Expected texts are byte-exact, so a change in sorting, escaping or number format
 * fails here. One test records from several threads while another thread scrapes.
 */
#include "platform/prometheus/registry.h"

#include <zlib.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/http/recorder.h"
#include "platform/prometheus/handler.h"

namespace pontrel::platform::prometheus {
namespace {

// A refused declaration is reported as a failure and comes back as null. EXPECT is used because
// gtest's ASSERT macros cannot stand in a function that returns a value.
Family* MustAdd(Registry& r, FamilyOptions o) {
  auto f = r.Add(std::move(o));
  EXPECT_TRUE(f.has_value()) << f.error().message();
  return f.value_or(nullptr);
}

// The expected text sorts families by name, labels by name and series by label values, whatever
// the order of declaration and recording here.
TEST(Registry, ExpositionOfASmallRegistry) {
  Registry r;
  Family* requests = MustAdd(r, {.name = "requests_total",
                                 .help = "Total requests",
                                 .type = MetricType::kCounter,
                                 .value = ValueKind::kInteger,
                                 .label_names = {"vendor", "code"}});
  Family* latency = MustAdd(r, {.name = "latency_seconds",
                                .help = "Latency\nwith \\ newline",
                                .type = MetricType::kHistogram,
                                .value = ValueKind::kFloat,
                                .label_names = {"model"},
                                .buckets = {0.5, 1, 1048576}});
  Family* inflight = MustAdd(r, {.name = "inflight",
                                 .help = "In flight",
                                 .type = MetricType::kGauge,
                                 .value = ValueKind::kInteger,
                                 .label_names = {"vendor"},
                                 .const_labels = {{"scope", "s"}}});
  Family* cost = MustAdd(r, {.name = "cost_total", .help = "Cost", .value = ValueKind::kFloat});
  // No series is created for this family, so the expected text has no line for it, not even HELP
  // or TYPE.
  MustAdd(r, {.name = "never_used_total", .help = "Never used"});

  requests->With({"openai", "200"}).Inc();
  requests->With({"openai", "200"}).Add(2);
  requests->With({"anthropic", "500"}).Inc();
  requests->With({"a\"b\\c\nd", "200"}).Inc();
  latency->With({"m"}).Observe(0.5);   // on a bound: counts in that bucket
  // Bucket lines are cumulative: 0.5 gives 1 at le 0.5, 0.75 raises le 1 to 2, le 1048576 stays at
  // 2, and 5e6 shows only in +Inf as 3. The sum is 5000001.25.
  latency->With({"m"}).Observe(0.75);
  latency->With({"m"}).Observe(5e6);   // beyond every bound
  inflight->With({"openai"}).Add(1);
  inflight->With({"openai"}).Add(-1);
  // In doubles 0.1 + 0.2 is 0.30000000000000004, and the text must carry every digit instead of a
  // rounded 0.3.
  cost->With({}).Add(0.1);
  cost->With({}).Add(0.2);

  const std::string want =
      "# HELP cost_total Cost\n"
      "# TYPE cost_total counter\n"
      "cost_total 0.30000000000000004\n"
      "# HELP inflight In flight\n"
      "# TYPE inflight gauge\n"
      "inflight{scope=\"s\",vendor=\"openai\"} 0\n"
      "# HELP latency_seconds Latency\\nwith \\\\ newline\n"
      "# TYPE latency_seconds histogram\n"
      "latency_seconds_bucket{model=\"m\",le=\"0.5\"} 1\n"
      "latency_seconds_bucket{model=\"m\",le=\"1\"} 2\n"
      "latency_seconds_bucket{model=\"m\",le=\"1.048576e+06\"} 2\n"
      "latency_seconds_bucket{model=\"m\",le=\"+Inf\"} 3\n"
      "latency_seconds_sum{model=\"m\"} 5.00000125e+06\n"
      "latency_seconds_count{model=\"m\"} 3\n"
      "# HELP requests_total Total requests\n"
      "# TYPE requests_total counter\n"
      "requests_total{code=\"200\",vendor=\"a\\\"b\\\\c\\nd\"} 1\n"
      "requests_total{code=\"200\",vendor=\"openai\"} 3\n"
      "requests_total{code=\"500\",vendor=\"anthropic\"} 1\n";
  EXPECT_EQ(r.Exposition(), want);
}

TEST(Registry, IntegerHistogramAndUnlabelledSeries) {
  Registry r;
  Family* tokens = MustAdd(r, {.name = "tokens",
                               .type = MetricType::kHistogram,
                               .value = ValueKind::kInteger,
                               .buckets = {1, 4}});
  // 3 lies between the bounds and 10 beyond both, so the cumulative counts are 0, 1, 2 and the sum
  // is 13. Without a help text there is no HELP line.
  tokens->With({}).Observe(3);
  tokens->With({}).Observe(10);
  EXPECT_EQ(r.Exposition(),
            "# TYPE tokens histogram\n"
            "tokens_bucket{le=\"1\"} 0\n"
            "tokens_bucket{le=\"4\"} 1\n"
            "tokens_bucket{le=\"+Inf\"} 2\n"
            "tokens_sum 13\n"
            "tokens_count 2\n");
}

TEST(Registry, OptionalLabelsAndLargeIntegers) {
  Registry r;
  Family* f = MustAdd(r, {.name = "d_total",
                          .value = ValueKind::kInteger,
                          .label_names = {"model", "error"},
                          .optional_labels = {"error"}});
  f->With({"m", ""}).Add(10000000);
  f->With({"m", "500"}).Inc();
  f->With({"", ""}).Inc();  // only optional labels are left out when empty
  // Labels sort as error, then model, and an omitted error sorts as empty: ("", ""), ("", "m"),
  // ("500", "m"). Integer families also print large values with an exponent.
  EXPECT_EQ(r.Exposition(),
            "# TYPE d_total counter\n"
            "d_total{model=\"\"} 1\n"
            "d_total{model=\"m\"} 1e+07\n"
            "d_total{error=\"500\",model=\"m\"} 1\n");
}

TEST(Registry, InvalidUtf8InLabelValuesIsReplaced) {
  Registry r;
  Family* f = MustAdd(r, {.name = "m_total", .label_names = {"model"}});
  f->With({"gr\xc3\xbc\xc3"}).Inc();  // a valid rune, then a truncated one
  // 0xff cannot start a UTF-8 sequence, so it becomes U+FFFD (ef bf bd); the quote after it is
  // kept and escaped.
  f->With({"\xff\"x"}).Inc();
  EXPECT_EQ(r.Exposition(),
            "# TYPE m_total counter\n"
            "m_total{model=\"gr\xc3\xbc\xef\xbf\xbd\"} 1\n"
            "m_total{model=\"\xef\xbf\xbd\\\"x\"} 1\n");
}

TEST(Registry, WrongOperationsAndBadValuesAreDropped) {
  Registry r;
  Family* c = MustAdd(r, {.name = "c_total", .value = ValueKind::kFloat, .label_names = {"a"}});
  Family* h = MustAdd(r, {.name = "h", .type = MetricType::kHistogram, .buckets = {1}});
  Series& s = c->With({"x"});
  s.Add(-1);            // counters only grow
  s.Add(std::nan(""));
  s.Observe(1);         // not a histogram
  EXPECT_EQ(s.Value(), 0);
  Family* ic = MustAdd(r, {.name = "i_total", .value = ValueKind::kInteger});
  ic->With({}).Add(1e30);  // beyond int64: dropped, not wrapped
  ic->With({}).Add(std::numeric_limits<double>::infinity());
  EXPECT_EQ(ic->With({}).Value(), 0);
  h->With({}).Observe(std::nan(""));
  h->With({}).Add(1);
  EXPECT_EQ(h->With({}).Count(), 0u);
  // Missing trailing values read as empty and name the same series.
  EXPECT_EQ(&c->With({}), &c->With({""}));
  // Identity is compared by address, since With() returns a reference to the stored series.
  EXPECT_NE(&c->With({"ab"}), &c->With({"a"}));
}

// Every label set names its own series, found again by equal values:
// values that differ only where one ends and the next begins, or beyond
// the first eight bytes, or only in case.
TEST(Registry, EachLabelSetIsOneSeries) {
  Registry r;
  Family* f = MustAdd(r, {.name = "s_total", .label_names = {"a", "b"}});
  // The first four sets all join to "abc", and the next four do the same around a length of eight,
  // so a key made by plain joining would merge them. The last four differ in the final byte, in
  // case, or only in where the first value ends.
  const std::vector<std::pair<std::string, std::string>> sets = {
      {"ab", "c"},       {"a", "bc"},        {"abc", ""},          {"", "abc"},
      {"12345678", ""},  {"1234567", "8"},   {"123456789", ""},    {"12345678", "9"},
      {"openai", "gpt-4o-mini-2024-07-18"}, {"openai", "gpt-4o-mini-2024-07-19"},
      {"OpenAI", "gpt-4o-mini-2024-07-18"}, {"openaigpt", "-4o-mini-2024-07-18"},
  };
  std::vector<Series*> seen;
  for (const auto& [a, b] : sets) {
    Series& s = f->With({a, b});
    EXPECT_EQ(&f->With({a, b}), &s) << a << "|" << b;
    for (Series* other : seen) EXPECT_NE(other, &s) << a << "|" << b;
    seen.push_back(&s);
  }
  // The first value alone makes these 2000 sets distinct. Two sets sharing a series would read 2
  // in the loop below, and a lookup that missed its series would read 0.
  for (int i = 0; i < 2000; ++i) f->With({std::to_string(i), std::to_string(i % 7)}).Inc();
  for (int i = 0; i < 2000; ++i) {
    EXPECT_EQ(f->With({std::to_string(i), std::to_string(i % 7)}).Value(), 1) << i;
  }
}

TEST(Registry, RefusesBadDeclarations) {
  struct Case {
    const char* what;
    FamilyOptions options;
  };
  std::vector<Case> cases = {
      {"empty name", {.name = ""}},
      {"dot in name", {.name = "gen_ai.usage"}},
      {"leading digit", {.name = "1abc"}},
      {"bad label", {.name = "a", .label_names = {"x-y"}}},
      {"reserved label", {.name = "a", .label_names = {"__x"}}},
      {"repeated label", {.name = "a", .label_names = {"x"}, .const_labels = {{"x", "1"}}}},
      {"le on histogram", {.name = "a", .type = MetricType::kHistogram, .label_names = {"le"}}},
      {"unsorted bounds", {.name = "a", .type = MetricType::kHistogram, .buckets = {2, 1}}},
      {"repeated bound", {.name = "a", .type = MetricType::kHistogram, .buckets = {1, 1}}},
      {"infinite bound", {.name = "a", .type = MetricType::kHistogram, .buckets = {1, std::numeric_limits<double>::infinity()}}},
  };
  for (auto& c : cases) {
    // Each case gets a fresh registry: several share the name "a", and in a common one a duplicate
    // name could cause the refusal instead of the rule under test.
    Registry r;
    EXPECT_FALSE(r.Add(std::move(c.options)).has_value()) << c.what;
  }
  Registry r;
  // The second refusal proves something only if the first Add succeeded, hence ASSERT. A different
  // type does not free the name.
  ASSERT_TRUE(r.Add({.name = "dup"}).has_value());
  EXPECT_FALSE(r.Add({.name = "dup", .type = MetricType::kGauge}).has_value());
}

TEST(Registry, ConcurrentRecordingSumsExactly) {
  Registry r;
  Family* counter = MustAdd(r, {.name = "n_total", .value = ValueKind::kInteger,
                                .label_names = {"k"}});
  Family* fcounter = MustAdd(r, {.name = "f_total", .value = ValueKind::kFloat});
  Family* hist = MustAdd(r, {.name = "h", .type = MetricType::kHistogram,
                             .value = ValueKind::kFloat, .label_names = {"k"},
                             .buckets = {1, 2}});
  constexpr int kThreads = 8;
  constexpr int kPerThread = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while threads run; the other captures
    // outlive the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Many label sets created from several threads at once, plus one
        // shared by all.
        std::string key = std::to_string(i % 300);
        counter->With({key}).Inc();
        counter->With({"shared"}).Add(2);
        // 0.5 and every partial sum here are exact in binary, so the total does not depend on the
        // order of the additions and can be compared exactly.
        fcounter->With({}).Add(0.5);
        hist->With({key}).Observe((i + t) % 3);
      }
    });
  }
  // Scrapes running meanwhile see the shared counter only grow.
  std::atomic<bool> done{false};
  // These two need no atomics: only the scraper writes them, and the test reads them after joining
  // it.
  int scrapes = 0;
  bool monotonic = true;
  std::thread scraper([&] {
    double last = 0;
    while (!done.load()) {
      std::string text = r.Exposition();
      ++scrapes;
      size_t p = text.find("n_total{k=\"shared\"} ");
      if (p == std::string::npos) continue;
      double v = std::stod(text.substr(p + std::strlen("n_total{k=\"shared\"} ")));
      if (v < last) monotonic = false;
      last = v;
    }
  });
  // The order matters: the scraper keeps running until the workers have finished, then the flag
  // ends its loop, and the final checks run with no thread left.
  for (auto& th : threads) th.join();
  done.store(true);
  scraper.join();
  EXPECT_TRUE(monotonic);
  EXPECT_GT(scrapes, 0);

  EXPECT_EQ(counter->With({"shared"}).Value(), 2.0 * kThreads * kPerThread);
  double keyed = 0;
  uint64_t observed = 0;
  // Each round touches one of 300 keys, so the sums over all keys must be 8 * 20000 = 160000 even
  // though single keys differ.
  for (int k = 0; k < 300; ++k) {
    keyed += counter->With({std::to_string(k)}).Value();
    observed += hist->With({std::to_string(k)}).Count();
  }
  EXPECT_EQ(keyed, 1.0 * kThreads * kPerThread);
  EXPECT_EQ(observed, uint64_t{kThreads} * kPerThread);
  EXPECT_EQ(fcounter->With({}).Value(), 0.5 * kThreads * kPerThread);
  // Each label set exists once in the text.
  std::string text = r.Exposition();
  size_t lines = 0;
  // Only series lines have a brace right after the name. 300 numbered keys plus "shared" make 301;
  // a label set created twice by racing threads would raise the count.
  for (size_t p = text.find("n_total{"); p != std::string::npos; p = text.find("n_total{", p + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 301u);
}

// Unpacks a whole gzip body in one call. With Z_FINISH, inflate returns Z_STREAM_END only if the
// result fits the 64 KiB buffer, so a larger body fails the check instead of passing as cut text.
std::string Gunzip(const std::string& in) {
  z_stream zs;
  // Null allocator fields make zlib use its default allocators; inflateInit2 reads them, so this
  // comes first.
  std::memset(&zs, 0, sizeof(zs));
  // 15 is the largest window size, and adding 16 tells zlib to expect a gzip wrapper.
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  std::string out(1 << 16, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

TEST(Handler, ServesTextAndGzipWhenAsked) {
  auto r = std::make_shared<Registry>();
  Family* f = r->Add({.name = "x_total", .help = "X"}).value();
  f->With({}).Inc();
  http::Handler h = NewHandler(r);

  http::Request plain = http::NewRequest("GET", "/metrics");
  http::ResponseRecorder rec = http::ServeRecorded(h, plain);
  EXPECT_EQ(rec.code, 200);
  EXPECT_EQ(rec.headers().Get("Content-Type"), kTextContentType);
  EXPECT_FALSE(rec.headers().Has("Content-Encoding"));
  EXPECT_EQ(rec.body, r->Exposition());

  http::Request zipped = http::NewRequest("GET", "/metrics");
  zipped.headers.Set("Accept-Encoding", "br, gzip;q=0.8");
  rec = http::ServeRecorded(h, zipped);
  EXPECT_EQ(rec.headers().Get("Content-Encoding"), "gzip");
  EXPECT_EQ(Gunzip(rec.body), r->Exposition());
}

TEST(Handler, AcceptEncodingTable) {
  // A zero weight is a refusal however it is written, "*" covers gzip, case and surrounding spaces
  // are ignored, and x-gzip does not count as gzip.
  struct Case {
    const char* header;
    bool gzip;
  } cases[] = {
      {"", false},          {"gzip", true},        {"GZIP", true},
      {"deflate, br", false}, {"gzip;q=0", false}, {"gzip; q=0.000", false},
      {"gzip;q=0.1", true}, {"*", true},           {"*;q=0", false},
      {"x-gzip", false},    {" br , gzip ", true},
  };
  for (const auto& c : cases) EXPECT_EQ(AcceptsGzip(c.header), c.gzip) << c.header;
}

}  // namespace
}  // namespace pontrel::platform::prometheus
