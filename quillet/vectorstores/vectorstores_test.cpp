/*
 * Checks option folding, number texts, vector packing and the way Bounded cuts off a slow call.
 * The first three compare plain return values, while the last runs coroutines against a fake
 * embedder and real time.
 */
#include <gtest/gtest.h>

#include <thread>

#include "quillet/vectorstores/bounded.h"
#include "quillet/vectorstores/store_util.h"
#include "quillet/vectorstores/vector_store.h"
#include "tests/fakes/datasources/fake_embedder.h"
#include "tests/fakes/run_async.h"

namespace pontrel::quillet::vectorstores {
namespace {

using tests::fakes::FakeEmbedder;
using tests::fakes::RunAsync;

TEST(VectorStoreOptions, LaterOptionsOverrideEarlierOnesFromAZeroRecord) {
  Options zero = BuildOptions({});
  EXPECT_EQ(zero.NameSpace, "");
  EXPECT_EQ(zero.ScoreThreshold, 0);
  EXPECT_FALSE(zero.Filters.has_value());
  EXPECT_EQ(zero.Embedder, nullptr);
  // NameSpace is set twice, with another option between, to show that the last write wins and
  // leaves the other fields alone.
  Options o = BuildOptions({WithNameSpace("a"), WithScoreThreshold(0.5f), WithNameSpace("b"),
                            WithFilters(std::string("@x:{y}"))});
  EXPECT_EQ(o.NameSpace, "b");
  EXPECT_EQ(o.ScoreThreshold, 0.5f);
  EXPECT_EQ(std::any_cast<std::string>(o.Filters), "@x:{y}");
}

TEST(VectorStoreNumbers, FloatTextIsShortestAndWithoutExponent) {
  // The cases reach each branch of the point placement: 1e-7f pads zeros after the point,
  // 123456789.0f pads one before it, and -2.25f splits its digits.
  struct Case {
    float f;
    const char* want;
  } cases[] = {{0.5f, "0.5"}, {1.0f, "1"}, {0.1f, "0.1"}, {1e-7f, "0.0000001"},
               {-2.25f, "-2.25"}, {0.3f, "0.3"}, {123456789.0f, "123456790"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FloatText(c.f), c.want);
  }
  EXPECT_EQ(FloatText(1.0f - 0.7f), "0.3");  // the float nearest 0.3 reads back as "0.3"
}

TEST(VectorStoreNumbers, PacksLittleEndianComponents) {
  // The length is passed explicitly because the bytes contain zeros, at which a plain C string
  // would end. 1.0f is 0x3f800000, so its low zero bytes come first.
  EXPECT_EQ(PackFloat32({1.0f, -2.0f}), std::string("\x00\x00\x80\x3f\x00\x00\x00\xc0", 8));
  EXPECT_EQ(PackFloat64({1.0}), std::string("\x00\x00\x00\x00\x00\x00\xf0\x3f", 8));
  EXPECT_EQ(PackFloat32({}), "");
}

TEST(VectorStoreContext, BoundedEndsAtTheDeadlineOrOnAStop) {
  FakeEmbedder slow;
  slow.delay = std::chrono::milliseconds(5000);
  auto started = std::chrono::steady_clock::now();
  auto late = RunAsync([&] {
    return Bounded(Context::WithTimeout(std::chrono::milliseconds(50)), slow.EmbedQuery("x"));
  });
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "context deadline exceeded");
  EXPECT_TRUE(late.error().Is(ErrorKind::kDeadlineExceeded));

  std::stop_source stop;
  // Declared after the stop source it refers to, so it is destroyed, and thereby joined, first.
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.request_stop();
  });
  Context ctx;
  ctx.stop = stop.get_token();
  auto stopped = RunAsync([&] { return Bounded(ctx, slow.EmbedQuery("x")); });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "context canceled");
  // The clock started before both slow calls. With a delay of 5000 ms each, staying under 3000 ms
  // shows that neither was waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(3000));

  FakeEmbedder quick;
  auto in_time = RunAsync([&] {
    return Bounded(Context::WithTimeout(std::chrono::milliseconds(5000)), quick.EmbedQuery("x"));
  });
  EXPECT_TRUE(in_time);
}

}  // namespace
}  // namespace pontrel::quillet::vectorstores
