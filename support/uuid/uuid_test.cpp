/*
 * Checks which texts the UUID reader accepts and refuses, then the values of the start-up record
 * and its random source.
 */
#include "support/uuid/uuid.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace pontrel::support::uuid {
namespace {

constexpr UUID kDns = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                       0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

TEST(UuidParse, ReadsTextForms) {
  struct Case {
    std::string_view name, text;
    std::optional<UUID> want;
  };
  // The texts with a missing dash still have 36 characters, so they pass the length test and fail
  // on the dash itself. In the same way the "urn:uuix:" text has the 45 characters of a prefixed
  // form and fails on the prefix comparison.
  const Case cases[] = {
      {"canonical", "6ba7b810-9dad-11d1-80b4-00c04fd430c8", kDns},
      {"upper case behind upper-case urn prefix", "URN:UUID:6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
       kDns},
      {"mixed-case prefix", "Urn:Uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8", kDns},
      {"35 characters", "6ba7b810-9dad-11d1-80b4-00c04fd430c", std::nullopt},
      {"37 characters", "6ba7b810-9dad-11d1-80b4-00c04fd430c81", std::nullopt},
      {"dash missing at 8", "6ba7b8100-9ad-11d1-80b4-00c04fd430c8", std::nullopt},
      {"dash missing at 23", "6ba7b810-9dad-11d1-80b400c04fd430c8-", std::nullopt},
      {"g among the digits", "6ba7b810-9dad-11d1-80b4-00c04fd430g8", std::nullopt},
      {"45 characters with another prefix", "urn:uuix:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
       std::nullopt},
      {"prefix without the identifier", "urn:uuid:", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Parse(c.text), c.want);
  }
}

TEST(UuidInit, BuildsTheNameSpacesOnce) {
  const Module& m = Init();
  EXPECT_EQ(m.NameSpace_DNS, kDns);
  // The four name spaces differ only in the last bits of their first byte
  // group, which the pair positions of Parse must carry over.
  EXPECT_EQ(m.NameSpace_URL[3], 0x11);
  EXPECT_EQ(m.NameSpace_OID[3], 0x12);
  EXPECT_EQ(m.NameSpace_X500[3], 0x14);
  EXPECT_EQ(m.NIL, UUID{});
  // The same address on a second call shows that the record is kept and not built again.
  EXPECT_EQ(&Init(), &m);

  // Both buffers start as zeros, so a source that wrote nothing would leave them equal. Two real
  // draws of 16 random bytes agree with a probability of only 2^-128.
  UUID a{}, b{};
  ASSERT_TRUE(m.rander(a).has_value());
  ASSERT_TRUE(m.rander(b).has_value());
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace pontrel::support::uuid
