/*
 * Checks the identifier's text, time, JSON, column and BSON forms against one fixed value, which
 * kBytes holds raw and kHex as text, and then the generator behind new identifiers. The two
 * table-driven tests start each case from an identifier that already holds "previous", so that a
 * failed read which changed it would show. The SQLite test sends the column text through a
 * database file and scans it back, and the BSON test compares the written document byte for byte.
 */
#include "support/storage/object_id.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "support/storage/storage.h"

namespace pontrel::support::storage {
namespace {

// The explicit length is needed because the fourth byte is zero: a string built from the bare
// literal would end after three bytes.
const std::string kBytes("\x5f\x5e\x10\x00\x01\x02\x03\x04\xaa\xbb\xcc\xdd", 12);
constexpr std::string_view kHex = "5f5e100001020304aabbccdd";

TEST(ObjectID, TextAndTimeForms) {
  const ObjectID id(kBytes);
  EXPECT_TRUE(id.Valid());
  EXPECT_EQ(id.Hex(), kHex);
  EXPECT_EQ(id.String(), kHex);
  EXPECT_EQ(id.MarshalJSON(), "\"5f5e100001020304aabbccdd\"");
  EXPECT_EQ(id.Value(), kHex);
  // Bytes 5f 5e 10 00 read big-endian as 0x5f5e1000, which is 1,600,000,000. Read in the other
  // order they would give 1,072,735.
  EXPECT_EQ(platform::time::ToUnixSeconds(id.Timestamp()), 1'600'000'000);
  EXPECT_EQ(id.Time(), id.Timestamp());

  // The seconds are unsigned: a high first byte lies after 2038, not before 1970.
  EXPECT_EQ(platform::time::ToUnixSeconds(ObjectID(std::string("\x80\0\0\0", 4)).Timestamp()),
            2'147'483'648);
  // The largest time four bytes can hold, 2^32 - 1. A signed 32-bit reading would give -1 here.
  EXPECT_EQ(platform::time::ToUnixSeconds(ObjectID(std::string("\xff\xff\xff\xff", 4)).Timestamp()),
            4'294'967'295);

  // With no bytes at all the JSON form is still a string, a pair of quotes, and not null.
  const ObjectID empty;
  EXPECT_FALSE(empty.Valid());
  EXPECT_EQ(empty.Hex(), "");
  EXPECT_EQ(empty.MarshalJSON(), "\"\"");
  // Shorter than the time field: nothing beyond it is read.
  EXPECT_EQ(platform::time::ToUnixSeconds(ObjectID(std::string("\x5f\x5e", 2)).Timestamp()), 0);
  // One byte too many is as invalid as one too few: the length has to equal 12.
  EXPECT_FALSE(ObjectID(std::string(13, 'x')).Valid());
}

TEST(ObjectID, UnmarshalJSONForms) {
  struct Case {
    std::string name, json;
    std::optional<std::string> want;  // bytes; nullopt: fails
    std::string want_error = {};
  };
  const std::string upper = "\"5F5E100001020304AABBCCDD\"";
  // Both null and "" succeed and clear the identifier, so "previous" gives way to no bytes. An
  // empty column is treated differently, see ScanColumnValues.
  const Case cases[] = {
      {"lower case", "\"5f5e100001020304aabbccdd\"", kBytes},
      {"upper case", upper, kBytes},
      {"null", "null", ""},
      {"empty string", "\"\"", ""},
      {"$oid object", R"({"$oid":"5f5e100001020304aabbccdd"})", kBytes},
      {"$oid object with spaces", R"({ "$oid" : "5f5e100001020304aabbccdd" })", kBytes},
      {"ObjectId call", R"(ObjectId("5f5e100001020304aabbccdd"))", kBytes},
      {"bad digit", "\"5f5e100001020304aabbccdg\"", std::nullopt,
       "invalid ObjectId in JSON: \"5f5e100001020304aabbccdg\" ("},
      {"too short", "\"5f5e\"", std::nullopt, "invalid ObjectId in JSON: \"5f5e\""},
      {"unquoted", "5f5e100001020304aabbccdd", std::nullopt,
       "invalid ObjectId in JSON: 5f5e100001020304aabbccdd"},
      {"object without $oid", R"({"id":"5f5e100001020304aabbccdd"})", std::nullopt,
       R"(invalid ObjectId in JSON: {"id":"5f5e100001020304aabbccdd"})"},
      {"number", "12", std::nullopt, "invalid ObjectId in JSON: 12"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ObjectID id(std::string("previous"));
    Status s = id.UnmarshalJSON(c.json);
    if (c.want) {
      ASSERT_TRUE(s.has_value()) << s.error().message();
      EXPECT_EQ(id.bytes(), *c.want);
    } else {
      ASSERT_FALSE(s.has_value());
      // Only the start is compared, because the bad-digit message goes on with a cause whose
      // wording this test leaves open.
      EXPECT_TRUE(s.error().message().starts_with(c.want_error)) << s.error().message();
      EXPECT_EQ(id.bytes(), "previous");
    }
  }
  // Hex always gives lower case back.
  ObjectID id;
  ASSERT_TRUE(id.UnmarshalJSON(upper).has_value());
  EXPECT_EQ(id.Hex(), kHex);
}

TEST(ObjectID, ScanColumnValues) {
  namespace sql = platform::sql;
  struct Case {
    std::string name;
    sql::Value value;
    std::optional<std::string> want;  // bytes after the scan; nullopt: fails
    std::string want_error = {};
  };
  // A null column is an error, although UnmarshalJSON accepts a JSON null.
  const Case cases[] = {
      {"text", std::string_view(kHex), kBytes},
      {"blob", sql::Blob{kHex}, kBytes},
      {"upper-case text", std::string_view("5F5E100001020304AABBCCDD"), kBytes},
      {"empty text keeps the identifier", std::string_view(""), "previous"},
      {"empty blob keeps the identifier", sql::Blob{""}, "previous"},
      {"short text", std::string_view("5f5e"), std::nullopt},
      {"not hexadecimal", std::string_view("zz5e100001020304aabbccdd"), std::nullopt},
      {"null", sql::Null{}, std::nullopt, "failed to unmarshal JSON value: <nil>"},
      {"integer", int64_t{42}, std::nullopt, "failed to unmarshal JSON value: 42"},
      {"boolean", true, std::nullopt, "failed to unmarshal JSON value: true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ObjectID id(std::string("previous"));
    Status s = id.Scan(c.value);
    if (c.want) {
      ASSERT_TRUE(s.has_value()) << s.error().message();
      EXPECT_EQ(id.bytes(), *c.want);
    } else {
      ASSERT_FALSE(s.has_value());
      // Cases without a want_error, such as the two malformed texts, only have to fail; their
      // wording is not checked.
      if (!c.want_error.empty()) {
        EXPECT_EQ(s.error().message(), c.want_error);
      }
      EXPECT_EQ(id.bytes(), "previous");
    }
  }
}

// The column form travels through a real database and back, and an empty
// column leaves a held identifier alone.
TEST(ObjectID, RoundTripsThroughSqlite) {
  // The process id in the name keeps test processes that run at the same time away from each
  // other's file.
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("pontrel_oid_" + std::to_string(::getpid()) + ".db");
  auto db = platform::sql::Open("sqlite", file.string());
  ASSERT_TRUE(db.has_value()) << db.error().message();
  ASSERT_TRUE((*db)->Exec(platform::sql::Once("CREATE TABLE objects (id TEXT, note TEXT)")));
  const ObjectID stored(kBytes);
  ASSERT_TRUE((*db)->Exec("INSERT INTO objects (id, note) VALUES (?, ?)", stored.Value(), "full"));
  ASSERT_TRUE((*db)->Exec("INSERT INTO objects (id, note) VALUES (?, ?)", "", "empty"));

  std::vector<ObjectID> read;
  // Ordering by rowid returns the rows as they were inserted, so read[0] is the full row and
  // read[1] the empty one.
  Status q = (*db)->Query("SELECT id FROM objects ORDER BY rowid", [&](const platform::sql::Row& row) -> Status {
    ObjectID id(std::string("held"));
    if (Status s = id.Scan(row.Text(0)); !s) return s;
    read.push_back(id);
    return {};
  });
  ASSERT_TRUE(q.has_value()) << q.error().message();
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0], stored);
  EXPECT_EQ(read[1].bytes(), "held");
  (void)(*db)->Close();
  // Write-ahead logging can leave the -wal and -shm files beside the database. Removing a file
  // that does not exist is no error, so neither has to be looked for first.
  std::filesystem::remove(file);
  std::filesystem::remove(file.string() + "-wal");
  std::filesystem::remove(file.string() + "-shm");
}

TEST(ObjectID, WritesToBsonAsObjectIdElement) {
  Result<BsonObjectId> oid = ObjectID(kBytes).GetBSON();
  ASSERT_TRUE(oid.has_value());
  BsonDocumentWriter doc;
  doc.AppendObjectId("_id", *oid);
  // The length 0x16 is 22 bytes: 4 for the length itself, 1 for the element type 0x07, 4 for "_id"
  // with its zero byte, 12 for the identifier and 1 for the zero that closes the document.
  const std::string want = std::string("\x16\0\0\0", 4) + "\x07" + std::string("_id\0", 4) + kBytes +
                           std::string("\0", 1);
  EXPECT_EQ(doc.Finish(), want);
  EXPECT_EQ(ObjectID(*oid), ObjectID(kBytes));
  EXPECT_FALSE(ObjectID().GetBSON().has_value());
  EXPECT_FALSE(ObjectID(std::string(11, 'x')).GetBSON().has_value());
}

TEST(ObjectID, NewIdentifiersAreDistinctAndCarryTheTime) {
  // Nothing may draw an identifier between these two lines, since the test expects neighbouring
  // counter values.
  const BsonObjectId a = NewBsonObjectId();
  const BsonObjectId b = NewBsonObjectId();
  EXPECT_NE(a.bytes, b.bytes);
  // Same process: same random part, the counter moves on by one.
  EXPECT_TRUE(std::equal(a.bytes.begin() + 4, a.bytes.begin() + 9, b.bytes.begin() + 4));
  // The last three bytes are read big-endian: 00 01 02 gives 258.
  const auto counter = [](const BsonObjectId& id) {
    return id.bytes[9] << 16 | id.bytes[10] << 8 | id.bytes[11];
  };
  // The mask allows for the counter wrapping round: the value after 0xffffff is 0, not 0x1000000.
  EXPECT_EQ((counter(a) + 1) & 0xffffff, counter(b));
  const int64_t now = platform::time::ToUnixSeconds(platform::time::Now());
  const int64_t stamped = platform::time::ToUnixSeconds(ObjectID(a).Timestamp());
  // The slack covers a second that ends between drawing the identifier and reading the clock.
  EXPECT_LE(std::abs(now - stamped), 2);
  EXPECT_EQ(Init().tObjectID, std::type_index(typeid(ObjectID)));
}

}  // namespace
}  // namespace pontrel::support::storage
