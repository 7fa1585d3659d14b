#pragma once
// ReadTopLevelFields: the "model" and "stream" members of a request body,
// read in one pass that builds no value tree.
//
// The answer is the one Parse(body) and a look-up of the two members in the
// resulting object give: only members of the outermost object count, keys
// match after their escapes are decoded, when a key appears twice the last
// one wins, a string member comes back decoded, and a body Parse refuses is
// refused with Parse's own error. Bodies that Parse accepts only after
// mending them (invalid UTF-8, \u escapes of lone surrogates) are read
// through Parse, so they cost what Parse costs and answer the same.
//
// Thread-safe: each thread keeps its own parser state.

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace pontrel::platform::json {

// The kind of a JSON value, or kAbsent for a member the object lacks.
enum class JsonKind { kAbsent, kNull, kBool, kNumber, kString, kArray, kObject };

// "string", "number", "bool", "array", "object" or "null", as KindName in
// reader.h names them; "absent" for kAbsent.
std::string_view JsonKindName(JsonKind kind);

struct TopLevelMember {
  JsonKind kind = JsonKind::kAbsent;
  std::string text;      // the decoded text when kind is kString
  bool boolean = false;  // the value when kind is kBool
};

struct TopLevelFields {
  // The kind of the whole body; the members below are read only when it is
  // kObject and stay kAbsent otherwise.
  JsonKind body = JsonKind::kAbsent;
  TopLevelMember model;
  TopLevelMember stream;
};

// Reads `body`, which must hold exactly one JSON value. Errors are Parse's
// (kInvalidArgument).
Result<TopLevelFields> ReadTopLevelFields(std::string_view body);

}  // namespace pontrel::platform::json
