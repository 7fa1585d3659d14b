/*
 * Pins down how the shared helpers read request text and classify errors, mostly with tables of
 * inputs and expected results. WithQuery builds a request holding just a raw query string, so the
 * query tests run through the real lookup and decoding. The functions that write to a response are
 * not exercised here.
 */
#include "internal/api/handlers/common.h"

#include <gtest/gtest.h>

namespace pontrel::internal::api::handlers {
namespace {

TEST(ParseID, AcceptsUnsignedDecimalsOf32BitsOnly) {
  struct Case {
    const char* text;
    std::optional<uint32_t> want;
  };
  // The bounds are tested on both sides: 4294967295 is the largest 32-bit value, 4294967296 is one
  // too many, and the twenty-digit number does not even fit 64 bits. Leading zeros are allowed and
  // do not mean octal.
  const Case cases[] = {
      {"0", 0u},          {"7", 7u},
      {"007", 7u},        {"4294967295", 4294967295u},
      {"4294967296", {}}, {"", {}},
      {"-1", {}},         {"+1", {}},
      {" 1", {}},         {"1 ", {}},
      {"1a", {}},         {"0x10", {}},
      {"1_000", {}},      {"99999999999999999999", {}},
  };
  for (const Case& c : cases) {
    // EXPECT_EQ lets the loop go on after a failure, so the trace is what tells which row failed.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseID(c.text), c.want);
  }
}

// The query is stored undecoded, so callers write escapes such as %2B themselves.
platform::http::Request WithQuery(std::string query) {
  platform::http::Request r;
  r.raw_query = std::move(query);
  return r;
}

TEST(ReadPaging, NormalisesPageAndLimit) {
  struct Case {
    const char* query;
    int page, limit;
  };
  // Unreadable, negative, zero and oversized values all have to end at the defaults, never in an
  // error.
  const Case cases[] = {
      {"", 1, 20},
      {"page=3&limit=100", 3, 100},
      {"limit=101", 1, 20},
      {"limit=0", 1, 20},
      {"limit=-5", 1, 20},
      {"limit=ten", 1, 20},
      {"page=0", 1, 20},
      {"page=-2", 1, 20},
      {"page=x", 1, 20},
      {"page=%2B4", 4, 20},  // "+4" reads as a signed number
      {"page=99999999999", 1, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const Paging p = ReadPaging(WithQuery(c.query), 20, 100);
    EXPECT_EQ(p.page, c.page);
    EXPECT_EQ(p.limit, c.limit);
  }
  // A second pair of bounds shows that they come from the arguments: 1000 is still accepted, 1001
  // falls back to 50.
  const Paging events = ReadPaging(WithQuery("limit=1000"), 50, 1000);
  EXPECT_EQ(events.limit, 1000);
  EXPECT_EQ(ReadPaging(WithQuery("limit=1001"), 50, 1000).limit, 50);
}

TEST(ReadActiveFlag, OnlyExactTrueOrAbsenceMeansActive) {
  EXPECT_TRUE(ReadActiveFlag(WithQuery("")));
  EXPECT_TRUE(ReadActiveFlag(WithQuery("active=true")));
  // A bare "active" counts as present with an empty value, so it selects the inactive records just
  // as "active=" does.
  for (const char* q : {"active=True", "active=1", "active=", "active", "active=false"}) {
    SCOPED_TRACE(q);
    EXPECT_FALSE(ReadActiveFlag(WithQuery(q)));
  }
}

TEST(QueryParam, TellsAbsentFromEmptyAndDecodes) {
  EXPECT_EQ(QueryParam(WithQuery("a=1"), "b"), std::nullopt);
  EXPECT_EQ(QueryParam(WithQuery("a="), "a"), "");
  EXPECT_EQ(QueryParam(WithQuery("a"), "a"), "");
  EXPECT_EQ(QueryParam(WithQuery("t=2024-01-01T00%3A00%3A00%2B02%3A00"), "t"),
            "2024-01-01T00:00:00+02:00");
  // An unencoded plus sign is a blank.
  EXPECT_EQ(QueryParam(WithQuery("t=00+02:00"), "t"), "00 02:00");
  // "%zz" is no valid escape; that pair is passed over and the next one with the same key supplies
  // the value.
  EXPECT_EQ(QueryParam(WithQuery("a=%zz&a=2"), "a"), "2");
}

TEST(Pagination, TotalPagesRoundsUp) {
  EXPECT_EQ(PaginationJson({1, 20}, 0), R"({"limit":20,"page":1,"total":0,"total_pages":0})");
  // 41 records fill two pages of 20 and leave one over, hence 3; the exact multiple 40 below must
  // not gain an extra page.
  EXPECT_EQ(PaginationJson({2, 20}, 41), R"({"limit":20,"page":2,"total":41,"total_pages":3})");
  EXPECT_EQ(PaginationJson({1, 20}, 40), R"({"limit":20,"page":1,"total":40,"total_pages":2})");
}

TEST(ErrorMapping, ByServiceTexts) {
  EXPECT_TRUE(IsNotFoundError(Error("app not found: 3")));
  EXPECT_TRUE(IsNotFoundError(Error("LLM not found: record not found")));
  EXPECT_FALSE(IsNotFoundError(Error("Not Found")));
  EXPECT_TRUE(IsConflictError(Error("LLM with this name already exists")));
  EXPECT_TRUE(IsConflictError(Error("app with this name already exists")));
  EXPECT_TRUE(IsConflictError(Error("LLM with name 'GPT 4' already exists")));
  // The database's own wording for a duplicate is not among the recognised texts, so it is no
  // conflict.
  EXPECT_FALSE(IsConflictError(Error("failed to create LLM: UNIQUE constraint failed: llms.slug")));
}

TEST(IsEmailAddress, Syntax) {
  for (const char* good :
       {"ops@example.com", "first.last+tag@mail.example.org", "a@b.co", "o'neil@example.ie"}) {
    SCOPED_TRACE(good);
    EXPECT_TRUE(IsEmailAddress(good));
  }
  // Covers empty parts, a single-label domain, a doubled "@", blanks, misplaced dots and a leading
  // hyphen.
  for (const char* bad : {"", "ops", "ops@", "@example.com", "ops@example", "ops@@example.com",
                          "ops@exa mple.com", ".ops@example.com", "o..ps@example.com",
                          "ops@-example.com", "ops@example..com", "ops example@example.com"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(IsEmailAddress(bad));
  }
}

}  // namespace
}  // namespace pontrel::internal::api::handlers
