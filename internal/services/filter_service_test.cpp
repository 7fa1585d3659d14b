/*
 * Exercises the filter service against a real database, once per backend named at the bottom. The
 * fixture opens a database for each test and builds a service on it; tests create filters through
 * MustCreate and read an LLM's run order back through RunOrder. They cover stored values, link and
 * page order, soft deletion, the script verdicts and the error texts that callers depend on.
 */
#include "internal/services/filter_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "internal/services/test_database.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"

namespace pontrel::internal::services {
namespace {

namespace db = database;

// Gives a request that CreateFilter accepts and whose script lets everything pass; tests override
// just the members they are about.
CreateFilterRequest Request(std::string name, int64_t order_index = 0) {
  CreateFilterRequest r;
  r.name = std::move(name);
  r.script = "result := true";
  r.order_index = order_index;
  return r;
}

// The string parameter names the database backend. Each test gets its own fixture object, so
// service_ may be replaced inside a test without affecting others.
class FilterServiceTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    // The test's name goes into opening the database along with the backend.
    tdb_ = testing::OpenTestDatabase(
        GetParam(), ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // GTEST_SKIP in SetUp returns at once and keeps the test body from running, so a backend that
    // can't be used here shows up as skipped, not failed.
    if (!tdb_->skip_reason.empty()) GTEST_SKIP() << tdb_->skip_reason;
    ASSERT_TRUE(tdb_->db);
    service_ = NewFilterService(tdb_->db, db::NewRepository(tdb_->db));
  }

  // Gives 0 after recording a failure, so the test carries on to its own checks instead of reading
  // an id from an error.
  uint64_t MustCreate(CreateFilterRequest request) {
    auto filter = service_->CreateFilter(request);
    EXPECT_TRUE(filter) << filter.error().message();
    return filter ? filter->id : 0;
  }

  // Reduces the filters to their ids in the order returned. A failed read is recorded and yields
  // an empty list, which a test expecting an empty order would still flag through the EXPECT above
  // it.
  std::vector<uint64_t> RunOrder(uint64_t llm_id) {
    auto filters = service_->GetFiltersForLLM(llm_id);
    EXPECT_TRUE(filters) << filters.error().message();
    std::vector<uint64_t> ids;
    for (const auto& f : filters.value_or(std::vector<db::Filter>{})) ids.push_back(f.id);
    return ids;
  }

  std::unique_ptr<testing::TestDatabase> tdb_;
  std::shared_ptr<FilterService> service_;
};

TEST_P(FilterServiceTest, CreateChecksTheScriptAndStoresActive) {
  // Nothing but white space counts as empty, line breaks and tabs included.
  for (std::string script : {"", "   ", " \n\t\r\n "}) {
    CreateFilterRequest r = Request("blank");
    r.script = script;
    auto created = service_->CreateFilter(r);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message(), "script cannot be empty");
  }
  // Goes through JSON, as a request body would, and asks for is_active false to show that a new
  // filter is stored active regardless.
  auto request = platform::json::FromJson<CreateFilterRequest>(
      R"({"name":"pii","script":"  result := true\n","is_active":false,"order_index":3})");
  ASSERT_TRUE(request);
  auto created = service_->CreateFilter(*request);
  ASSERT_TRUE(created) << created.error().message();
  auto stored = service_->GetFilter(created->id);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_TRUE(stored->is_active) << "a new filter is always active";
  EXPECT_EQ(stored->script, "  result := true\n") << "the script is stored exactly";
  EXPECT_EQ(stored->order_index, 3);
  EXPECT_FALSE(stored->response_filter);
  EXPECT_TRUE(!stored->llms || stored->llms->empty());
}

TEST_P(FilterServiceTest, LinkOrderIsTheRunOrder) {
  std::vector<uint64_t> ids;
  // The filters' own order_index falls from 9 to 0 as they are created, so a run order taken from
  // it by mistake would differ from the link order and fail the checks below.
  for (int i = 0; i < 10; ++i) ids.push_back(MustCreate(Request("f" + std::to_string(i), 9 - i)));
  // The names count from one: f5 is the fifth filter created, with order_index 5, while f2 has 8
  // and f9 has 1. Sorted by their own index they would run f9, f5, f2, not f5, f2, f9.
  const uint64_t f5 = ids[4], f2 = ids[1], f9 = ids[8], f4 = ids[3];
  constexpr uint64_t kLLM = 7;

  ASSERT_TRUE(service_->UpdateLLMFilters(kLLM, {f5, f2, f9}));
  EXPECT_EQ(RunOrder(kLLM), (std::vector<uint64_t>{f5, f2, f9}));
  EXPECT_TRUE(RunOrder(kLLM + 1).empty()) << "links belong to their LLM";

  // A repeated ID fails the second insert; the former links stay whole.
  auto repeated = service_->UpdateLLMFilters(kLLM, {f4, f4});
  ASSERT_FALSE(repeated);
  // rfind with position 0 can match only at the very start, which makes this a prefix test; the
  // database's own text after the prefix differs between backends.
  EXPECT_EQ(repeated.error().message().rfind("failed to create LLM-filter association: ", 0), 0u)
      << repeated.error().message();
  EXPECT_EQ(RunOrder(kLLM), (std::vector<uint64_t>{f5, f2, f9}));

  UpdateFilterRequest off;
  off.is_active = false;
  // Switching the filter off hides it although its link is still active.
  ASSERT_TRUE(service_->UpdateFilter(f2, off));
  EXPECT_EQ(RunOrder(kLLM), (std::vector<uint64_t>{f5, f9}));
  ASSERT_TRUE(service_->DeleteFilter(f9));
  EXPECT_EQ(RunOrder(kLLM), (std::vector<uint64_t>{f5})) << "the link of a deleted filter stays";

  // Written straight to the table, because UpdateLLMFilters stores its links as active and the
  // service has no call to switch one off.
  ASSERT_TRUE(tdb_->db->Exec("UPDATE llm_filters SET is_active = ? WHERE filter_id = ?", false,
                             f5));
  EXPECT_TRUE(RunOrder(kLLM).empty()) << "inactive links do not run";

  // Linking does not look the filters up, so the deleted f9 is accepted here and then left out by
  // the read.
  ASSERT_TRUE(service_->UpdateLLMFilters(kLLM, {f9, f4}));
  EXPECT_EQ(RunOrder(kLLM), (std::vector<uint64_t>{f4})) << "deleted f9 linked again, still hidden";
  ASSERT_TRUE(service_->UpdateLLMFilters(kLLM, {}));
  EXPECT_TRUE(RunOrder(kLLM).empty());
}

TEST_P(FilterServiceTest, ListPagesByOrderIndexThenNewest) {
  std::vector<uint64_t> ids;
  // Even positions get order_index 0 (eight filters) and odd ones 1 (seven), so both sort keys
  // matter. Filters created at the same instant are still ordered, by falling id.
  for (int i = 0; i < 15; ++i) ids.push_back(MustCreate(Request("f" + std::to_string(i), i % 2)));
  auto second = service_->ListFilters(2, 10, true);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->total, 15);
  // 15 filters at 10 per page leave 5 for the second page, while total still counts all of them.
  ASSERT_EQ(second->rows.size(), 5u);

  auto all = service_->ListFilters(1, 100, true);
  ASSERT_TRUE(all);
  std::vector<uint64_t> got;
  for (const auto& f : all->rows) got.push_back(f.id);
  std::vector<uint64_t> want;
  // Builds the expected order as positions 14, 12, down to 0, followed by 13, 11, down to 1.
  for (int index : {0, 1}) {
    for (int i = 14; i >= 0; --i) {
      if (i % 2 == index) want.push_back(ids[i]);
    }
  }
  EXPECT_EQ(got, want) << "order index ascending, then newest first";
  // The second page starts at the eleventh entry of the full list: want[10] is position 9, after
  // the eight even ones and then 13 and 11.
  EXPECT_EQ(second->rows[0].id, want[10]);

  UpdateFilterRequest off;
  off.is_active = false;
  ASSERT_TRUE(service_->UpdateFilter(ids[0], off));
  // `active` selects filters equal to it, so false lists the inactive ones alone and not
  // everything.
  auto inactive = service_->ListFilters(1, 10, false);
  ASSERT_TRUE(inactive);
  EXPECT_EQ(inactive->total, 1);
  ASSERT_EQ(inactive->rows.size(), 1u);
  EXPECT_EQ(inactive->rows[0].id, ids[0]);
}

TEST_P(FilterServiceTest, UpdateAndDelete) {
  const uint64_t id = MustCreate(Request("f"));
  // An empty optional text is a value to store, whereas the name is absent and has to survive the
  // update.
  UpdateFilterRequest blank;
  blank.script = "";
  ASSERT_TRUE(service_->UpdateFilter(id, blank)) << "an update may empty the script";
  auto stored = service_->GetFilter(id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->script, "");
  EXPECT_EQ(stored->name, "f");

  ASSERT_TRUE(service_->DeleteFilter(id));
  struct Case {
    std::string_view name;
    Error error;
  };
  const std::string missing = "filter not found: " + std::to_string(id);
  // The four calls run while this array is built, after the delete. Each must give the same text,
  // so ExecuteFilter is shown to pass GetFilter's error on without a prefix of its own.
  const Case cases[] = {
      {"get deleted", service_->GetFilter(id).error()},
      {"update deleted", service_->UpdateFilter(id, {}).error()},
      {"delete twice", service_->DeleteFilter(id).error()},
      {"execute deleted", service_->ExecuteFilter(id, {}).error()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error.message(), missing);
    EXPECT_TRUE(IsNotFound(c.error));
  }
}

TEST_P(FilterServiceTest, InactiveFilterReturnsThePayloadWithoutRunning) {
  // A script that can't compile makes it visible whether the filter ran: active it must fail,
  // inactive the payload must come back.
  CreateFilterRequest broken = Request("broken");
  broken.script = "this does not compile (";
  const uint64_t id = MustCreate(broken);
  auto payload = platform::json::Parse(R"({"model":"gpt-4","n":1})").value().get_object();

  auto refused = service_->ExecuteFilter(id, payload);
  ASSERT_FALSE(refused) << "an active filter is never passed over silently";
  EXPECT_EQ(refused.error().message().rfind("filter execution failed: script compilation failed: ", 0),
            0u)
      << refused.error().message();

  UpdateFilterRequest off;
  off.is_active = false;
  ASSERT_TRUE(service_->UpdateFilter(id, off));
  auto passed = service_->ExecuteFilter(id, payload);
  ASSERT_TRUE(passed) << passed.error().message();
  EXPECT_EQ(*passed, payload);
}

TEST_P(FilterServiceTest, ExecuteFilterVerdicts) {
  struct Case {
    const char* name;
    const char* script;
    bool passes;
  };
  // Each case's name is also the filter's name, since the blocking error quotes it.
  const Case cases[] = {
      {"true", "result := true", true},
      {"false", "result := false", false},
      {"never set", "x := 1", false},
      {"undefined", "result := undefined", false},
      {"zero", "result := 0", false},
      {"other integer", "result := -3", true},
      {"empty string", "result := \"\"", false},
      {"the string false", "result := \"false\"", true},
      {"float zero", "result := 0.0", true},
      {"empty array", "result := []", true},
      {"error value", "result := error(\"no\")", true},
      {"payload is the sorted JSON text",
       "result := payload == `{\"model\":\"gpt-4\",\"n\":1}`", true},
      {"payload decodes",
       "json := import(\"json\")\nresult := json.decode(payload).model == \"gpt-4\"", true},
  };
  // Members in another order than the text the script sees.
  boost::json::object payload;
  // `n` goes in before `model`, while the case on the JSON text expects `model` first; it passes
  // only if the script's text is sorted by key.
  payload["n"] = 1;
  payload["model"] = "gpt-4";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CreateFilterRequest r = Request(c.name);
    r.script = c.script;
    const uint64_t id = MustCreate(r);
    auto out = service_->ExecuteFilter(id, payload);
    if (c.passes) {
      ASSERT_TRUE(out) << out.error().message();
      // Object comparison ignores member order, so this checks the content of the returned
      // payload.
      EXPECT_EQ(*out, payload);
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().message(), std::string("request blocked by filter: ") + c.name);
    }
  }
}

TEST_P(FilterServiceTest, ExecuteFilterFailures) {
  FilterServiceSettings settings;
  // A short limit, so that the endless script is stopped soon; the default-built service of SetUp
  // is replaced for this test alone.
  settings.limits.timeout = std::chrono::milliseconds(200);
  service_ = NewFilterService(tdb_->db, db::NewRepository(tdb_->db), settings);
  struct Case {
    const char* name;
    const char* script;
    std::string prefix;
  };
  // The prefixes separate the stages: a forbidden import and an unknown name fail at compile time,
  // a bad index and the time limit while running. Assigning to `payload` is no failure at all;
  // with `result` never set, the payload is simply blocked.
  const Case cases[] = {
      {"os is not offered", "os := import(\"os\")\nresult := true",
       "filter execution failed: script compilation failed: "},
      {"unknown name", "result := nothing", "filter execution failed: script compilation failed: "},
      {"runtime error", "a := [1]\na[5] = 2\nresult := true",
       "filter execution failed: script execution failed: "},
      {"never ends", "for {}\nresult := true", "filter execution failed: script execution failed: "},
      {"payload is no output", "payload = 5", "request blocked by filter: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CreateFilterRequest r = Request(c.name);
    r.script = c.script;
    const uint64_t id = MustCreate(r);
    auto start = std::chrono::steady_clock::now();
    auto out = service_->ExecuteFilter(id, boost::json::object{{"a", 1}});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message().rfind(c.prefix, 0), 0u) << out.error().message();
    // Far above the 200 ms limit, to leave room for slow machines while still catching a script
    // that is not stopped.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  }
}

// Runs every TEST_P above once for each backend. The lambda uses the backend's name as the suffix
// of the test name instead of a number.
INSTANTIATE_TEST_SUITE_P(Backends, FilterServiceTest, ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace pontrel::internal::services
