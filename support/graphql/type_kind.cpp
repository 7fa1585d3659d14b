/*
 * Builds the GraphQL module's two errors and its kind tables inside a function-local static, so
 * the work happens once.
 */
#include "support/graphql/type_kind.h"

#include <utility>

namespace pontrel::support::graphql {

const Module& Init() {
  static const Module module = [] {
    Module m{Error("document must not be nil"),
             Error("definition must not be nil when walking operations"),
             {},
             {}};
    const std::pair<TypeKind, const char*> kinds[] = {
        {0, "SCALAR"}, {1, "LIST"},      {2, "NON_NULL"}, {3, "OBJECT"},
        {4, "ENUM"},   {5, "INTERFACE"}, {6, "UNION"},    {7, "INPUT_OBJECT"}};
    // Filling both maps from one list keeps them inverse, provided no kind or name is repeated.
    for (const auto& [kind, name] : kinds) {
      m.TypeKindMap.emplace(kind, name);
      m.TypeKindValue.emplace(name, kind);
    }
    return m;
  }();
  return module;
}

}  // namespace pontrel::support::graphql
