#pragma once
// The GraphQL tools module's start-up values: two error texts and the
// tables between introspection type kinds and their names. The numbering
// is the module's own (0 SCALAR ... 7 INPUT_OBJECT), not the order in
// which GraphQL lists the kinds. Nothing in the gateway reads them. (The
// module spells these names with leading underscores, which C++ reserves.)

#include <map>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace pontrel::support::graphql {

using TypeKind = int;

struct Module {
  Error ErrDocumentMustNotBeNil;
  Error ErrDefinitionMustNotBeNil;
  std::map<TypeKind, std::string> TypeKindMap;                // kind to name
  std::map<std::string, TypeKind, std::less<>> TypeKindValue;  // name to kind
};

// Builds the module's values on the first call (thread-safe) and returns
// the same record on every call.
const Module& Init();

}  // namespace pontrel::support::graphql
