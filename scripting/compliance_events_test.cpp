/*
 * Runs one script output with three events through ComplianceEventRecords and checks the records
 * field by field. The events differ mainly in their metadata: a nested map, none at all, and a map
 * holding a NaN. A null output is tried last.
 */
#include "scripting/compliance_events.h"

#include <gtest/gtest.h>

#include <cmath>

namespace pontrel::scripting {
namespace {

namespace tengo = platform::tengo;

TEST(ComplianceEventRecords, CarriesScopeEventAndMetadataText) {
  ScriptOutput out;
  out.compliance_events = {
      {.event_type = "pii",
       .severity = "warning",
       .description = "email",
       .metadata = tengo::HostMap{{"z", int64_t{1}},
                                  {"a", tengo::HostList{"<b>", 1.5, true}},
                                  {"raw", tengo::HostBytes{"hi"}}}},
      {.event_type = "none", .severity = "info"},
      {.event_type = "nan", .severity = "critical", .metadata = tengo::HostMap{{"x", NAN}}},
  };
  ComplianceScope scope{.filter_name = "pii filter",
                        .filter_scope = "proxy_request",
                        .app_id = 3,
                        .user_id = 0,
                        .llm_id = 9,
                        .vendor = "openai",
                        .model_name = "gpt-4o"};
  platform::time::Time now = platform::time::Now();
  auto records = ComplianceEventRecords(&out, scope, now);
  // The event whose metadata cannot be written still yields a record, hence three and not two.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].app_id, 3u);
  EXPECT_EQ(records[0].llm_id, 9u);
  EXPECT_EQ(records[0].filter_name, "pii filter");
  EXPECT_EQ(records[0].filter_scope, "proxy_request");
  EXPECT_EQ(records[0].vendor, "openai");
  EXPECT_EQ(records[0].model_name, "gpt-4o");
  EXPECT_EQ(records[0].event_type, "pii");
  EXPECT_EQ(records[0].severity, "warning");
  EXPECT_EQ(records[0].description, "email");
  EXPECT_EQ(records[0].metadata, R"({"a":["\u003cb\u003e",1.5,true],"raw":"aGk=","z":1})");
  EXPECT_EQ(records[1].metadata, "");
  EXPECT_EQ(records[2].metadata, "");  // NaN cannot be written
  for (const auto& r : records) EXPECT_EQ(r.timestamp, now);
  EXPECT_TRUE(ComplianceEventRecords(nullptr, scope, now).empty());
}

}  // namespace
}  // namespace pontrel::scripting
