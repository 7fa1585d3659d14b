#include "platform/encoding/base64.h"

#include <gtest/gtest.h>

#include <vector>

namespace pontrel::platform::encoding {
namespace {

TEST(Base64, EncodesInAllFourAlphabets) {
  struct Case {
    std::string_view in, std, url, raw_std, raw_url;
  };
  const Case cases[] = {
      {"", "", "", "", ""},
      {"f", "Zg==", "Zg==", "Zg", "Zg"},
      {"fo", "Zm8=", "Zm8=", "Zm8", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg==", "Zm9vYg", "Zm9vYg"},
      {"\xfb\xff\xbf", "+/+/", "-_-_", "+/+/", "-_-_"},
      {"\xfb\xff", "+/8=", "-_8=", "+/8", "-_8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.std);
    EXPECT_EQ(Base64Encode(c.in), c.std);
    EXPECT_EQ(Base64Encode(c.in, Base64::kURL), c.url);
    EXPECT_EQ(Base64Encode(c.in, Base64::kRawStd), c.raw_std);
    EXPECT_EQ(Base64Encode(c.in, Base64::kRawURL), c.raw_url);
    EXPECT_EQ(Base64Decode(c.std).value(), c.in);
    EXPECT_EQ(Base64Decode(c.url, Base64::kURL).value(), c.in);
    EXPECT_EQ(Base64Decode(c.raw_std, Base64::kRawStd).value(), c.in);
    EXPECT_EQ(Base64Decode(c.raw_url, Base64::kRawURL).value(), c.in);
    EXPECT_EQ(Base64EncodedSize(c.in.size()), c.std.size());
    EXPECT_EQ(Base64EncodedSize(c.in.size(), Base64::kRawURL), c.raw_url.size());
  }
}

TEST(Base64, DecodingRefusesBadInputAtTheRightOffset) {
  struct Case {
    std::string_view in;
    Base64 alphabet;
    int bad_at;  // -1: decodes
    std::string_view want = {};
  };
  const Case cases[] = {
      {"Zm9v\r\nYmFy\n", Base64::kStd, -1, "foobar"},
      {"Zg", Base64::kStd, 0},
      {"Z", Base64::kStd, 0},
      {"Zg=", Base64::kStd, 3},
      {"Zg=x", Base64::kStd, 2},
      {"Z===", Base64::kStd, 1},
      {"Zg==Zg==", Base64::kStd, 4},
      {"Zm$v", Base64::kStd, 2},
      {"Zm-v", Base64::kStd, 2},
      {"Zm+v", Base64::kURL, 2},
      {"Zg==", Base64::kRawStd, 2},
      {"Z", Base64::kRawURL, 0},
      {"Zh==", Base64::kStd, -1, "f"},  // unused low bits are ignored
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<std::string> got = Base64Decode(c.in, c.alphabet);
    std::vector<uint8_t> bytes;
    Status into = Base64DecodeTo(c.in, bytes, c.alphabet);
    if (c.bad_at < 0) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
      ASSERT_TRUE(into);
      EXPECT_EQ(std::string(bytes.begin(), bytes.end()), c.want);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "illegal base64 data at input byte " + std::to_string(c.bad_at));
    EXPECT_EQ(got.error().kind(), ErrorKind::kInvalidArgument);
    EXPECT_FALSE(into);
  }
}

TEST(Base64, RoundTripsEveryByteValue) {
  std::vector<uint8_t> all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<uint8_t>(i));
  for (Base64 a : {Base64::kStd, Base64::kURL, Base64::kRawStd, Base64::kRawURL}) {
    for (size_t len = 0; len <= all.size(); len += 37) {
      std::span<const uint8_t> part(all.data(), len);
      std::vector<uint8_t> back;
      ASSERT_TRUE(Base64DecodeTo(Base64Encode(part, a), back, a));
      EXPECT_EQ(back, std::vector<uint8_t>(part.begin(), part.end()));
    }
  }
}

}  // namespace
}  // namespace pontrel::platform::encoding
