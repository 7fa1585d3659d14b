#pragma once
// The little of BSON that the storage module needs: the 12-byte object
// identifier (a 4-byte big-endian creation time in seconds, 5 random bytes
// fixed per process, a 3-byte counter) and a document writer that emits it
// as an element of type 0x07.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace pontrel::support::storage {

struct BsonObjectId {
  std::array<uint8_t, 12> bytes{};
};

// A new identifier for now; thread-safe. The random part comes from the
// system's cryptographic source once per process, the counter starts at a
// random value.
BsonObjectId NewBsonObjectId();

// Builds one BSON document: elements in the order appended, then Finish().
class BsonDocumentWriter {
 public:
  // `name` must not contain a NUL byte (BSON names are C strings); one
  // that does is cut at the NUL.
  void AppendObjectId(std::string_view name, const BsonObjectId& id);
  // The document: its int32 length, the elements, the closing 0x00.
  std::string Finish() const;

 private:
  void AppendName(std::string_view name);
  std::string elements_;
};

}  // namespace pontrel::support::storage
