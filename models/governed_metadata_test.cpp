/*
 * Tests the entries added to a plugin context and the flat text of single values. The context
 * tests start from a metadata object, add governed metadata as text or through a fake row, and
 * compare the whole result as a map, so an extra entry fails as much as a lacking one. The last
 * test calls FlattenGovernedValue directly on parsed JSON.
 */
#include "models/governed_metadata.h"

#include <gtest/gtest.h>

#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <map>
#include <string>

namespace pontrel::models {
namespace {

// Holds the column as plain text, which takes the template's branch without `.text`.
struct FakeLLMRow {
  std::string governed_metadata;
};

// A row whose column keeps the JSON text in a member, as the database's do.
struct FakeJsonColumnRow {
  struct {
    std::string text;
  } governed_metadata;
};

// A sorted map makes the comparison independent of insertion order. A value that is not a string
// becomes a marker that matches no expected entry, so the tests also prove that every added value
// is text.
std::map<std::string, std::string> Entries(const boost::json::object& o) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : o) {
    out[std::string(k)] = v.is_string() ? std::string(v.get_string()) : "<not text>";
  }
  return out;
}

TEST(AddGovernedMetadataToContext, AddsRawTextAndOneFlatEntryPerKey) {
  // One key per kind of value: string, array, bool, whole number, fraction and nested object.
  const std::string text =
      R"({"classification":"internal","regions":["eu","us"],"pii":false,"tier":3,)"
      R"("ratio":0.25,"owner":{"team":"ml"}})";
  boost::json::object metadata;
  FakeLLMRow llm{text};
  AddGovernedMetadataToContext(&metadata, &llm);
  EXPECT_EQ(Entries(metadata), (std::map<std::string, std::string>{
                                   {"governed_metadata", text},
                                   {"governed_metadata.classification", "internal"},
                                   {"governed_metadata.regions", "eu,us"},
                                   {"governed_metadata.pii", "false"},
                                   {"governed_metadata.tier", "3"},
                                   {"governed_metadata.ratio", "0.25"},
                                   {"governed_metadata.owner", R"({"team":"ml"})"},
                               }));
}

// Whatever is not an object, even broken JSON, still arrives as the raw entry. An empty column
// adds not even that.
TEST(AddGovernedMetadataToContext, OnlyObjectsGiveFlatEntries) {
  struct Case {
    std::string name, text;
    std::map<std::string, std::string> want;
  };
  const Case cases[] = {
      {"empty column adds nothing", "", {}},
      {"list", R"(["a","b"])", {{"governed_metadata", R"(["a","b"])"}}},
      {"null", "null", {{"governed_metadata", "null"}}},
      {"not JSON", "{oops", {{"governed_metadata", "{oops"}}},
      {"number", "42", {{"governed_metadata", "42"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    boost::json::object metadata;
    AddGovernedMetadataToContext(&metadata, std::string_view(c.text));
    EXPECT_EQ(Entries(metadata), c.want);
  }
}

TEST(AddGovernedMetadataToContext, OverwritesAndKeepsOtherEntries) {
  // The old region must be replaced by "eu", while edge_id, which has no counterpart in the new
  // text, stays.
  boost::json::object metadata{{"governed_metadata.region", "stale"}, {"edge_id", "e1"}};
  AddGovernedMetadataToContext(&metadata, std::string_view(R"({"region":"eu"})"));
  EXPECT_EQ(Entries(metadata), (std::map<std::string, std::string>{
                                   {"edge_id", "e1"},
                                   {"governed_metadata", R"({"region":"eu"})"},
                                   {"governed_metadata.region", "eu"},
                               }));
}

TEST(AddGovernedMetadataToContext, ReadsJsonColumnsOfRows) {
  boost::json::object metadata;
  // The raw entry keeps "2.0" as written; the flat one gives "2".
  FakeJsonColumnRow row{{R"({"tier":2.0})"}};
  AddGovernedMetadataToContext(&metadata, &row);
  EXPECT_EQ(Entries(metadata), (std::map<std::string, std::string>{
                                   {"governed_metadata", R"({"tier":2.0})"},
                                   {"governed_metadata.tier", "2"},
                               }));
}

TEST(AddGovernedMetadataToContext, AbsentInputsAreIgnored) {
  FakeLLMRow llm{R"({"a":1})"};
  AddGovernedMetadataToContext(nullptr, &llm);  // must not crash
  boost::json::object metadata;
  // The cast tells the template its Row type, which a bare nullptr could not.
  AddGovernedMetadataToContext(&metadata, static_cast<const FakeLLMRow*>(nullptr));
  EXPECT_TRUE(metadata.empty());
}

TEST(FlattenGovernedValue, WritesEachKindAsText) {
  struct Case {
    std::string json, want;
  };
  // Whole numbers follow the int64 range, not their size in digits: 1e6 gives "1000000", but 1e20
  // is out of range and keeps an exponent. 18446744073709551615 is first rounded to a double,
  // hence 1.8446744073709552e+19. In the object case the keys come out sorted at both levels, and
  // the nested 2.0 becomes 2.
  const Case cases[] = {
      {"true", "true"},
      {"2", "2"},
      {"2.0", "2"},
      {"-0.0", "0"},
      {"-17", "-17"},
      {"0.5", "0.5"},
      {"0.0001", "0.0001"},
      {"0.00001", "1e-05"},
      {"123456.5", "123456.5"},
      {"2.5000005e6", "2.5000005e+06"},
      {"1e20", "1e+20"},
      {"1e6", "1000000"},
      {"18446744073709551615", "1.8446744073709552e+19"},
      {"9223372036854775807", "9.223372036854776e+18"},
      {R"("plain text")", "plain text"},
      {"[]", ""},
      {"[1,[2,3]]", "1,2,3"},
      {R"([true,"x",null,{"k":1}])", R"(true,x,null,{"k":1})"},
      {R"({"b":1,"a":"<&>","c":{"z":2.0,"y":1e21}})",
       R"({"a":"\u003c\u0026\u003e","b":1,"c":{"y":1e+21,"z":2}})"},
      {"null", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(FlattenGovernedValue(boost::json::parse(c.json)), c.want);
  }
}

}  // namespace
}  // namespace pontrel::models
