#pragma once
// The syntax tree of a Tengo source, as the parser builds it and the
// resolver annotates it (every identifier gets its storage slot). A tree is
// immutable once compiled and shared by every run of the program.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pontrel::platform::tengo::detail {

enum class Tok : uint8_t {
  kEOF, kIdent, kInt, kFloat, kChar, kString,
  kAdd, kSub, kMul, kQuo, kRem, kAnd, kOr, kXor, kShl, kShr, kAndNot,
  kAddAssign, kSubAssign, kMulAssign, kQuoAssign, kRemAssign, kAndAssign, kOrAssign,
  kXorAssign, kShlAssign, kShrAssign, kAndNotAssign,
  kLAnd, kLOr, kInc, kDec, kEql, kLss, kGtr, kAssign, kNot, kNeq, kLeq, kGeq, kDefine,
  kEllipsis, kLParen, kLBrack, kLBrace, kComma, kPeriod, kRParen, kRBrack, kRBrace,
  kSemicolon, kColon, kQuestion,
  kBreak, kContinue, kElse, kFor, kFunc, kError, kImmutable, kIf, kReturn, kExport,
  kTrue, kFalse, kIn, kUndefined, kImport,
};

const char* TokText(Tok t);

struct Pos {
  int line = 0;
  int col = 0;
};

enum class Scope : uint8_t { kGlobal, kLocal, kFree, kBuiltin, kNone };

struct Ref {
  Scope scope = Scope::kNone;
  int index = 0;
};

enum class NK : uint8_t {
  // expressions
  kIdent, kIntLit, kFloatLit, kCharLit, kStringLit, kBoolLit, kUndefinedLit,
  kArrayLit, kMapLit, kFuncLit, kUnary, kBinary, kCond, kIndex, kSlice, kSelector,
  kCall, kErrorExpr, kImmutableExpr, kImportExpr, kParen,
  // statements
  kExprStmt, kAssign, kIncDec, kBlock, kIf, kFor, kForIn, kBreak, kContinue, kReturn,
  kExport, kEmpty,
};

struct FuncInfo;

// One fat node type keeps the tree simple; which fields mean what depends on
// the kind (see the parser).
struct Node {
  NK kind{};
  Pos pos;
  Tok op = Tok::kEOF;    // operator of unary/binary/assign/incdec
  std::string text;      // identifier, string literal, map keys joined below
  int64_t ival = 0;      // int/char literal, bool literal
  double fval = 0;       // float literal
  bool flag = false;     // call with spread; slice low/high presence below
  Ref ref;               // resolved identifier (also for-in key/value, assign target)
  Ref ref2;
  std::vector<std::unique_ptr<Node>> kids;
  std::vector<std::string> keys;      // map literal keys
  std::shared_ptr<FuncInfo> func;     // function literal
  std::unique_ptr<Node> a, b, c, d;   // named children (init, cond, post, body...)
};
using NodePtr = std::unique_ptr<Node>;

struct FreeVar {
  Ref from;  // where the enclosing function finds it (local or free)
};

struct FuncInfo {
  std::vector<std::string> params;
  bool variadic = false;
  NodePtr body;
  int num_locals = 0;
  std::vector<FreeVar> free;
  Pos pos;
};

}  // namespace pontrel::platform::tengo::detail
