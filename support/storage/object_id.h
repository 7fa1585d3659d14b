#pragma once
// ObjectID: the storage module's identifier of stored objects, the 12-byte
// BSON object identifier held as raw bytes (bytes 0 to 3: the creation time
// as a big-endian count of seconds since the Unix epoch), with its text,
// JSON, BSON and SQL forms. The empty value means "no identifier". The
// length is not enforced: every operation works on whatever bytes it holds.

#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/sql/database.h"
#include "platform/time/time.h"
#include "support/storage/bson.h"

namespace pontrel::support::storage {

class ObjectID {
 public:
  ObjectID() = default;
  explicit ObjectID(std::string bytes) : bytes_(std::move(bytes)) {}
  // From a BSON library identifier.
  explicit ObjectID(const BsonObjectId& id)
      : bytes_(reinterpret_cast<const char*>(id.bytes.data()), id.bytes.size()) {}

  const std::string& bytes() const { return bytes_; }
  friend bool operator==(const ObjectID&, const ObjectID&) = default;

  // Exactly 12 bytes.
  bool Valid() const { return bytes_.size() == 12; }
  // Lower-case hexadecimal of all bytes; empty for the empty identifier.
  std::string Hex() const;
  std::string String() const { return Hex(); }
  // The creation time (bytes 0 to 3, unsigned: never before 1970); the
  // epoch for an identifier shorter than 4 bytes. Show it with
  // platform::time::ToLocal for the local zone.
  platform::time::Time Timestamp() const;
  platform::time::Time Time() const { return Timestamp(); }

  // The JSON string of Hex().
  std::string MarshalJSON() const;
  // Reads "", null, a string of 24 hexadecimal digits (either case), or the
  // extended forms {"$oid": ...} and ObjectId(...) around one of those.
  // Fails with "invalid ObjectId in JSON: <input>" (and " (<cause>)" for a
  // bad digit); the identifier is unchanged then.
  Status UnmarshalJSON(std::string_view json);

  // As the BSON library's identifier; fails unless Valid().
  Result<BsonObjectId> GetBSON() const;

  // The column value: the Hex() text.
  std::string Value() const { return Hex(); }
  // Reads a column: an empty text or blob leaves the identifier as it is; a
  // non-empty one must be 24 hexadecimal digits. Anything else fails with
  // "failed to unmarshal JSON value: <value>".
  Status Scan(const platform::sql::Value& value);

 private:
  std::string bytes_;
};

}  // namespace pontrel::support::storage
