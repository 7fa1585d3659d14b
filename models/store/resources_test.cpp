/*
 * Checks that writing an LLM, datasource or tool brings its secret-reference rows into line with
 * the stored values, and that a failed rebuild of those rows takes the write back too. Other cases
 * cover the comma-joined operation text, which needs no database, and the cycle check on tool
 * dependencies. Steps within a case build on the rows left by earlier ones, so their order
 * matters.
 */
#include "models/store/resources.h"

#include <gtest/gtest.h>

#include "models/store/secret_references.h"
#include "models/store/test_store.h"

namespace pontrel::models::store {
namespace {

using testing::StoreTest;

// A failed lookup is recorded as a test failure and yields an empty list, so a check for emptiness
// cannot pass unnoticed on an error.
std::vector<std::string> NamesOf(const Result<std::vector<SecretReference>>& refs) {
  std::vector<std::string> out;
  EXPECT_TRUE(refs);
  if (refs) {
    for (const SecretReference& r : *refs) out.push_back(r.secret_name);
  }
  return out;
}

class ResourcesTest : public StoreTest {};

TEST(SecretNames, ListsEachReferenceOnceInOrder) {
  const std::vector<std::string> texts = {"$SECRET/openai", "plain", "$SECRET/", "$SECRET/ pad ",
                                          "$SECRET/openai", "x$SECRET/no", "$SECRET/b"};
  // A name counts only when the text begins with the prefix, so "x$SECRET/no" gives none, and
  // neither does the bare "$SECRET/". Spaces stay part of the name, and the second "openai" is
  // dropped.
  EXPECT_EQ(SecretNamesIn(texts), (std::vector<std::string>{"openai", " pad ", "b"}));
  EXPECT_TRUE(SecretNamesIn({}).empty());
}

TEST_P(ResourcesTest, WritesKeepTheSecretIndexInStepWithStoredValues) {
  LLM llm;
  llm.name = "gpt";
  llm.api_key = "$SECRET/openai";
  boost::json::object meta;
  meta["fallback_key"] = "$SECRET/openai";
  meta["other"] = "$SECRET/meta";
  meta["number"] = 5;
  // Only strings directly under a metadata key are expected in the index; this one sits inside an
  // array, so "in-list" is absent from the names below.
  meta["list"] = boost::json::array{"$SECRET/in-list"};
  llm.metadata = meta;
  ASSERT_TRUE(Create(*db_, llm));
  auto names = NamesOf(SecretReferencesOf(*db_, "llm", llm.ID));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"meta", "openai"}));
  auto refs = SecretReferencesOf(*db_, "llm", llm.ID);
  ASSERT_TRUE(refs);
  EXPECT_EQ(refs->front().object_name, "gpt");

  LLM bare;
  bare.name = "bare";
  bare.api_key = "$SECRET/";
  ASSERT_TRUE(Create(*db_, bare));
  EXPECT_TRUE(NamesOf(SecretReferencesOf(*db_, "llm", bare.ID)).empty());

  Datasource ds;
  ds.name = "ds";
  ds.db_conn_api_key = "$SECRET/conn";
  ds.embed_api_key = "$SECRET/embed";
  ASSERT_TRUE(Create(*db_, ds));
  EXPECT_EQ(NamesOf(SecretReferencesOf(*db_, "datasource", ds.ID)),
            (std::vector<std::string>{"conn", "embed"}));

  Tool tool;
  tool.name = "t";
  tool.auth_key = "$SECRET/tool-key";
  ASSERT_TRUE(Create(*db_, tool));
  EXPECT_EQ(NamesOf(SecretReferencesOf(*db_, "tool", tool.ID)),
            std::vector<std::string>{"tool-key"});
  // A value without the prefix is no reference, so this update must remove the row made for
  // "tool-key".
  tool.auth_key = "encrypted-value";
  ASSERT_TRUE(Update(*db_, tool));
  EXPECT_TRUE(NamesOf(SecretReferencesOf(*db_, "tool", tool.ID)).empty());
  tool.auth_key = "$SECRET/again";
  ASSERT_TRUE(Update(*db_, tool));
  ASSERT_TRUE(Delete(*db_, tool));
  EXPECT_TRUE(NamesOf(SecretReferencesOf(*db_, "tool", tool.ID)).empty());
  Tool unsaved;
  EXPECT_TRUE(Delete(*db_, unsaved));
  EXPECT_EQ(NamesOf(SecretReferencesOf(*db_, "llm", llm.ID)).size(), 2u);

  // Without the index table writes still succeed and touch nothing else.
  ASSERT_TRUE(db_->Exec(platform::sql::Once("DROP TABLE secret_references")));
  auto available = SecretReferenceIndexAvailable(*db_);
  ASSERT_TRUE(available);
  EXPECT_FALSE(*available);
  LLM later;
  later.name = "later";
  later.api_key = "$SECRET/x";
  EXPECT_TRUE(Create(*db_, later));
  EXPECT_TRUE(Delete(*db_, later));
}

TEST_P(ResourcesTest, AFailedIndexRebuildUndoesTheWrite) {
  // A table of that name whose columns do not fit makes every rebuild fail.
  ASSERT_TRUE(db_->Exec(platform::sql::Once("DROP TABLE secret_references")));
  // The table exists, so a rebuild is attempted, but the columns it writes are missing. The zero
  // count below shows that the LLM row was rolled back with it.
  ASSERT_TRUE(db_->Exec(platform::sql::Once("CREATE TABLE secret_references (id integer)")));
  LLM llm;
  llm.name = "lost";
  llm.api_key = "$SECRET/k";
  EXPECT_FALSE(Create(*db_, llm));
  // Starts at -1 so that a callback that never ran cannot pass for a count of zero.
  int64_t rows = -1;
  ASSERT_TRUE(db_->Query("SELECT COUNT(*) FROM llms", [&](const platform::sql::Row& r) {
    rows = r.Int64(0);
    return Status{};
  }));
  EXPECT_EQ(rows, 0);
}

TEST(ToolOperations, KeepOneCommaJoinedText) {
  Tool t;
  EXPECT_TRUE(GetOperations(t).empty());
  AddOperation(t, "list");
  EXPECT_EQ(t.available_operations, "list");
  AddOperation(t, "get");
  AddOperation(t, "list");
  EXPECT_EQ(t.available_operations, "list,get");
  // Two commas in a row hold an empty name, which is listed and can be removed like the others.
  t.available_operations = "a,,b";
  EXPECT_EQ(GetOperations(t), (std::vector<std::string>{"a", "", "b"}));
  RemoveOperation(t, "");
  EXPECT_EQ(t.available_operations, "a,b");
  t.available_operations = "only";
  RemoveOperation(t, "only");
  EXPECT_EQ(t.available_operations, "");
}

TEST_P(ResourcesTest, ToolDependenciesRefuseCycles) {
  auto make = [&](const char* name) {
    Tool t;
    t.name = name;
    t.slug = "ignored";
    EXPECT_TRUE(Create(*db_, t));
    return t;
  };
  Tool a = make("Tool A & Co"), b = make("B"), c = make("C");
  EXPECT_EQ(a.slug, "tool-a-and-co");
  EXPECT_EQ(AddDependency(*db_, a, a).error().message(), "tool cannot depend on itself");
  ASSERT_TRUE(AddDependency(*db_, a, b));  // A depends on B
  EXPECT_EQ(AddDependency(*db_, b, a).error().message(),
            "adding this dependency would create a circular reference");
  ASSERT_TRUE(AddDependency(*db_, b, c));  // C has no dependencies
  auto has = HasDependency(*db_, b, c.ID);
  ASSERT_TRUE(has);
  EXPECT_TRUE(*has);
  ASSERT_TRUE(RemoveDependency(*db_, b, c));
  // B to C had to go first, or this link would close a loop. Now B to C is the one refused, since
  // C already reaches B by way of A.
  ASSERT_TRUE(AddDependency(*db_, c, a));  // C -> A -> B
  EXPECT_FALSE(AddDependency(*db_, b, c));

  // A cycle stored without checks does not make the walk endless.
  const Tool loop[] = {a};
  ASSERT_TRUE(SetDependencies(*db_, b, loop));  // A -> B -> A
  Tool d = make("D");
  // D is not in the loop, so the walk visits A, then B, meets A again and ends without finding D.
  auto circular = WouldCreateCircularDependency(*db_, d, a);
  ASSERT_TRUE(circular);
  EXPECT_FALSE(*circular);
  auto deps = GetDependencies(*db_, b);
  ASSERT_TRUE(deps);
  ASSERT_EQ(deps->size(), 1u);
  EXPECT_EQ(deps->front().ID, a.ID);
  ASSERT_TRUE(ClearDependencies(*db_, b));
  deps = GetDependencies(*db_, b);
  ASSERT_TRUE(deps);
  EXPECT_TRUE(deps->empty());
}

PONTREL_STORE_BACKENDS(ResourcesTest);

}  // namespace
}  // namespace pontrel::models::store
