#pragma once
// Parser of Tengo source text into a syntax tree. Semicolons are inserted
// at line ends the way Go's scanner does it. Nesting is bounded, so a
// hostile source cannot exhaust the stack of the parser or of the
// evaluator that walks the tree later.

#include <string_view>

#include "platform/base/error.h"
#include "platform/tengo/ast.h"

namespace pontrel::platform::tengo::detail {

// Deepest nesting of expressions and blocks a source may have; every
// operator or postfix of a chain counts as one level.
inline constexpr int kMaxNesting = 250;

// Parses a whole source into a kBlock node. Errors read
// "Parse Error: <what>\n\tat <file>:<line>:<col>".
Result<NodePtr> Parse(std::string_view source, std::string_view file);

}  // namespace pontrel::platform::tengo::detail
