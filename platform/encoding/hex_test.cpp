#include "platform/encoding/hex.h"

#include <gtest/gtest.h>

namespace pontrel::platform::encoding {
namespace {

TEST(Hex, EncodesLowerAndDecodesBothCases) {
  EXPECT_EQ(HexEncode(std::string_view("\x00\x0f\xab\xff", 4)), "000fabff");
  EXPECT_EQ(HexEncode(""), "");
  EXPECT_EQ(HexDecode("000fABff").value(), std::string("\x00\x0f\xab\xff", 4));
  EXPECT_EQ(HexDecode("").value(), "");
}

TEST(Hex, ErrorsReadLikeClientsExpect) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  const Case cases[] = {
      {"zz", "encoding/hex: invalid byte: U+007A 'z'"},
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"abc", "encoding/hex: odd length hex string"},
      {"abz", "encoding/hex: invalid byte: U+007A 'z'"},
      {"a\n", "encoding/hex: invalid byte: U+000A"},
      {"\xe9" "0", "encoding/hex: invalid byte: U+00E9 'é'"},
      {"\x85" "0", "encoding/hex: invalid byte: U+0085"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    Result<std::string> got = HexDecode(c.in);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
}

}  // namespace
}  // namespace pontrel::platform::encoding
