/*
 * Turns Tengo source text into a syntax tree in one pass, or into an error that carries file, line
 * and column. The Lexer hands out one token at a time and inserts semicolons at line ends; the
 * Parser holds exactly one current token and descends recursively from statements to expressions
 * to operands, building nodes as it goes. Both report trouble by throwing ParseFailure, which
 * Parse at the bottom turns into an error Result, so the first failure ends the run. One depth
 * counter in the Parser bounds both the recursion and the height of the tree.
 */
#include "platform/tengo/parser.h"

#include <cmath>
#include <iterator>
#include <cstdlib>
#include <string>
#include <utility>

#include "platform/text/strconv.h"
#include "platform/unicode/unicode.h"

namespace pontrel::platform::tengo::detail {

// Looks the token up by its enum value, so the table must list its strings in the order in which
// Tok declares its members. These strings also end up in the "expected" and "found" parts of parse
// errors.
const char* TokText(Tok t) {
  static const char* const kTexts[] = {
      "EOF", "IDENT", "INT", "FLOAT", "CHAR", "STRING",
      "+", "-", "*", "/", "%", "&", "|", "^", "<<", ">>", "&^",
      "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=", "<<=", ">>=", "&^=",
      "&&", "||", "++", "--", "==", "<", ">", "=", "!", "!=", "<=", ">=", ":=",
      "...", "(", "[", "{", ",", ".", ")", "]", "}", ";", ":", "?",
      "break", "continue", "else", "for", "func", "error", "immutable", "if", "return",
      "export", "true", "false", "in", "undefined", "import"};
  // This catches a missing or extra entry, but not two entries that are swapped. When a token is
  // added to Tok, its text must go in at the same place.
  static_assert(std::size(kTexts) == static_cast<size_t>(Tok::kImport) + 1);
  return kTexts[static_cast<int>(t)];
}

namespace {

struct Token {
  Tok tok = Tok::kEOF;
  Pos pos;
  // Operators and brackets leave this empty. A semicolon written in the source carries ";" instead
  // of "\n", and the parser relies on that difference to let a line break, but not a typed
  // semicolon, stand before a closing bracket.
  std::string lit;  // identifier, literal source or decoded string; "\n" for auto ;
};

// Thrown from any depth of the Lexer or Parser and caught in Parse. The position is kept apart
// from the message, so the file name can be joined to it there.
struct ParseFailure {
  std::string msg;
  Pos pos;
};

// Splits the source into tokens on demand. It keeps a view of the source, which must outlive the
// Lexer, while each token owns a copy of its text.
class Lexer {
 public:
  explicit Lexer(std::string_view src) : src_(src) {}

  // Skips blanks and comments, then reads the longest token that starts at the offset. Each path
  // sets insert_semi_ for the next call: a token that can end a statement turns it on, and any
  // other token, or the inserted semicolon itself, turns it off. At the end of the source it
  // returns kEOF on every further call.
  Token Next() {
    Token t;
    // Comments are skipped in this loop, not by recursion: a source of a
    // million comment lines must not cost a million stack frames.
    for (;;) {
      SkipSpace();
      t.pos = Here();
      if (!SkipComment(t)) break;
      // t.tok starts out as kEOF, so a semicolon here can only have come from a block comment that
      // spans lines.
      if (t.tok == Tok::kSemicolon) return t;
    }
    if (off_ >= src_.size()) {
      // A last line without a line break still gets its semicolon. The source "x" gives IDENT,
      // then a semicolon, then EOF, so ExpectSemi needs no special case for the end of the source.
      if (insert_semi_) {
        insert_semi_ = false;
        t.tok = Tok::kSemicolon;
        t.lit = "\n";
        return t;
      }
      t.tok = Tok::kEOF;
      return t;
    }
    char ch = src_[off_];
    if (ch == '\n') {  // only reached when a semicolon is due
      Advance();
      insert_semi_ = false;
      t.tok = Tok::kSemicolon;
      t.lit = "\n";
      return t;
    }
    bool semi = false;
    if (IsLetter(ch)) {
      size_t start = off_;
      while (off_ < src_.size() && (IsLetter(src_[off_]) || IsDigit(src_[off_]))) Advance();
      t.lit = std::string(src_.substr(start, off_ - start));
      t.tok = Keyword(t.lit);
      // Of the words, names and these keywords can close a statement. After others, such as else,
      // in or func, a line break is plain space and the statement goes on.
      semi = t.tok == Tok::kIdent || t.tok == Tok::kBreak || t.tok == Tok::kContinue ||
             t.tok == Tok::kReturn || t.tok == Tok::kTrue || t.tok == Tok::kFalse ||
             t.tok == Tok::kUndefined;
    } else if (IsDigit(ch) || (ch == '.' && IsDigit(Peek(1)))) {
      ScanNumber(t);
      semi = true;
    } else {
      Advance();
      switch (ch) {
        case '"': ScanString(t); semi = true; break;
        case '`': ScanRawString(t); semi = true; break;
        case '\'': ScanChar(t); semi = true; break;
        case ':': t.tok = Eat('=') ? Tok::kDefine : Tok::kColon; break;
        case '.':
          // The first period is already consumed, so these two look at the second and third. Two
          // periods alone come out as two separate kPeriod tokens.
          if (Peek(0) == '.' && Peek(1) == '.') {
            Advance();
            Advance();
            t.tok = Tok::kEllipsis;
          } else {
            t.tok = Tok::kPeriod;
          }
          break;
        case ',': t.tok = Tok::kComma; break;
        case '?': t.tok = Tok::kQuestion; break;
        case ';': t.tok = Tok::kSemicolon; t.lit = ";"; break;
        case '(': t.tok = Tok::kLParen; break;
        // Closing brackets can end a statement, so a line break after them becomes a semicolon.
        // This is what ends a block or a call at its line end.
        case ')': t.tok = Tok::kRParen; semi = true; break;
        case '[': t.tok = Tok::kLBrack; break;
        case ']': t.tok = Tok::kRBrack; semi = true; break;
        case '{': t.tok = Tok::kLBrace; break;
        case '}': t.tok = Tok::kRBrace; semi = true; break;
        case '+':
          if (Eat('+')) { t.tok = Tok::kInc; semi = true; }
          else t.tok = Eat('=') ? Tok::kAddAssign : Tok::kAdd;
          break;
        case '-':
          if (Eat('-')) { t.tok = Tok::kDec; semi = true; }
          else t.tok = Eat('=') ? Tok::kSubAssign : Tok::kSub;
          break;
        case '*': t.tok = Eat('=') ? Tok::kMulAssign : Tok::kMul; break;
        case '/': t.tok = Eat('=') ? Tok::kQuoAssign : Tok::kQuo; break;
        case '%': t.tok = Eat('=') ? Tok::kRemAssign : Tok::kRem; break;
        case '^': t.tok = Eat('=') ? Tok::kXorAssign : Tok::kXor; break;
        case '<':
          // Longer operators are tried first: "<<=" is eaten as "<", then "<", then "=", and each
          // Eat that fails leaves the offset alone for the shorter reading.
          if (Eat('<')) t.tok = Eat('=') ? Tok::kShlAssign : Tok::kShl;
          else t.tok = Eat('=') ? Tok::kLeq : Tok::kLss;
          break;
        case '>':
          if (Eat('>')) t.tok = Eat('=') ? Tok::kShrAssign : Tok::kShr;
          else t.tok = Eat('=') ? Tok::kGeq : Tok::kGtr;
          break;
        case '=': t.tok = Eat('=') ? Tok::kEql : Tok::kAssign; break;
        case '!': t.tok = Eat('=') ? Tok::kNeq : Tok::kNot; break;
        case '&':
          // "&^" is taken as one operator before anything else, so "a &^ b" is a single binary
          // operation, while "a & ^b" with a space is an AND with a unary "^".
          if (Eat('^')) t.tok = Eat('=') ? Tok::kAndNotAssign : Tok::kAndNot;
          else if (Eat('&')) t.tok = Tok::kLAnd;
          else t.tok = Eat('=') ? Tok::kAndAssign : Tok::kAnd;
          break;
        case '|':
          if (Eat('|')) t.tok = Tok::kLOr;
          else t.tok = Eat('=') ? Tok::kOrAssign : Tok::kOr;
          break;
        default:
          throw ParseFailure{std::string("illegal character ") + text::QuoteRune(
                                 static_cast<unsigned char>(ch)), t.pos};
      }
    }
    insert_semi_ = semi;
    return t;
  }

 private:
  // Skips one comment at the current offset; false when there is none.
  // A block comment spanning lines where a semicolon is due stands for
  // that semicolon, which it puts in t. A line comment leaves its line
  // break for the next round, which gives the semicolon when one is due.
  bool SkipComment(Token& t) {
    if (off_ >= src_.size() || src_[off_] != '/') return false;
    if (Peek(1) == '/') {
      while (off_ < src_.size() && src_[off_] != '\n') Advance();
      return true;
    }
    if (Peek(1) != '*') return false;
    Pos start = Here();
    Advance();
    Advance();
    bool newline = false;
    bool closed = false;
    while (off_ < src_.size()) {
      if (src_[off_] == '*' && Peek(1) == '/') {
        Advance();
        Advance();
        closed = true;
        break;
      }
      if (src_[off_] == '\n') newline = true;
      Advance();
    }
    // Reports where the comment began, since by now the offset stands at the end of the source.
    if (!closed) throw ParseFailure{"comment not terminated", start};
    if (newline && insert_semi_) {
      insert_semi_ = false;
      t.tok = Tok::kSemicolon;
      t.lit = "\n";
    }
    return true;
  }
  static bool IsLetter(char c) {
    // Each byte of a multi-byte UTF-8 character is 0x80 or above, so names in other scripts are
    // scanned whole without being decoded.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
  }
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }
  // Gives a zero byte past the end, which lets callers test several bytes ahead without a bounds
  // check of their own. It does not consume anything.
  char Peek(size_t k) const { return off_ + k < src_.size() ? src_[off_ + k] : '\0'; }
  // Lines and columns count from 1, and columns count bytes, not characters. With line_start_ at
  // 10 and off_ at 12 the column is 3.
  Pos Here() const { return Pos{line_, static_cast<int>(off_ - line_start_) + 1}; }
  // The one place that moves the offset, so that line_ and line_start_ stay in step with it. It
  // reads the current byte unchecked: callers must make sure that off_ is inside the source.
  void Advance() {
    if (src_[off_] == '\n') {
      ++line_;
      line_start_ = off_ + 1;
    }
    ++off_;
  }
  bool Eat(char c) {
    if (off_ < src_.size() && src_[off_] == c) {
      Advance();
      return true;
    }
    return false;
  }
  // Stops at a line break while a semicolon is due, which leaves the break for Next to turn into
  // that semicolon. Otherwise line breaks are skipped like blanks.
  void SkipSpace() {
    while (off_ < src_.size()) {
      char c = src_[off_];
      if (c == ' ' || c == '\t' || c == '\r' || (c == '\n' && !insert_semi_)) {
        Advance();
      } else {
        break;
      }
    }
  }
  static Tok Keyword(const std::string& s) {
    static const std::pair<const char*, Tok> kWords[] = {
        {"break", Tok::kBreak}, {"continue", Tok::kContinue}, {"else", Tok::kElse},
        {"for", Tok::kFor}, {"func", Tok::kFunc}, {"error", Tok::kError},
        {"immutable", Tok::kImmutable}, {"if", Tok::kIf}, {"return", Tok::kReturn},
        {"export", Tok::kExport}, {"true", Tok::kTrue}, {"false", Tok::kFalse},
        {"in", Tok::kIn}, {"undefined", Tok::kUndefined}, {"import", Tok::kImport}};
    for (const auto& [w, t] : kWords) {
      if (s == w) return t;
    }
    return Tok::kIdent;
  }
  // Finds where the literal ends and whether it is a float; the value itself is worked out later
  // in ParseOperand. Next calls it on a digit, or on a period followed by a digit.
  void ScanNumber(Token& t) {
    size_t start = off_;
    bool is_float = false;
    if (src_[off_] == '0' && (Peek(1) == 'x' || Peek(1) == 'X' || Peek(1) == 'b' ||
                              Peek(1) == 'B' || Peek(1) == 'o' || Peek(1) == 'O')) {
      Advance();
      Advance();
      // Takes hex digits after any of the prefixes, so "0b12" stays one token and is judged as a
      // whole by ParseInt instead of splitting into two numbers.
      while (off_ < src_.size() && (std::isxdigit(static_cast<unsigned char>(src_[off_])) ||
                                    src_[off_] == '_'))
        Advance();
    } else {
      while (off_ < src_.size() && (IsDigit(src_[off_]) || src_[off_] == '_')) Advance();
      // A period followed by another period belongs to an ellipsis, so "f(1...)" gives 1 and "..."
      // and not the float "1." with two periods after it.
      if (off_ < src_.size() && src_[off_] == '.' && Peek(1) != '.') {
        is_float = true;
        Advance();
        while (off_ < src_.size() && IsDigit(src_[off_])) Advance();
      }
      if (off_ < src_.size() && (src_[off_] == 'e' || src_[off_] == 'E')) {
        is_float = true;
        Advance();
        if (off_ < src_.size() && (src_[off_] == '+' || src_[off_] == '-')) Advance();
        if (off_ >= src_.size() || !IsDigit(src_[off_]))
          throw ParseFailure{"exponent has no digits", t.pos};
        while (off_ < src_.size() && IsDigit(src_[off_])) Advance();
      }
    }
    t.lit = std::string(src_.substr(start, off_ - start));
    t.tok = is_float ? Tok::kFloat : Tok::kInt;
  }
  // Decodes one escape, with the backslash already consumed. The quote argument names the one
  // quote mark that may be escaped here: \" works in a string and \' in a rune literal, but not
  // the other way round. at is the place of the backslash, used for errors about the escape as a
  // whole.
  uint32_t ScanEscape(char quote, Pos at) {
    if (off_ >= src_.size()) throw ParseFailure{"escape sequence not terminated", at};
    char c = src_[off_];
    Advance();
    // Reads exactly n digits and fails at the first byte that is not one. The digits 4F give 4,
    // then 4 * 16 + 15 = 79.
    auto hex = [&](int n) {
      uint32_t v = 0;
      for (int k = 0; k < n; ++k) {
        if (off_ >= src_.size() || !std::isxdigit(static_cast<unsigned char>(src_[off_])))
          throw ParseFailure{"illegal character in escape sequence", Here()};
        char h = src_[off_];
        v = v * 16 + static_cast<uint32_t>(IsDigit(h) ? h - '0' : (std::tolower(h) - 'a' + 10));
        Advance();
      }
      return v;
    };
    switch (c) {
      case 'a': return 7;
      case 'b': return 8;
      case 'f': return 12;
      case 'n': return 10;
      case 'r': return 13;
      case 't': return 9;
      case 'v': return 11;
      case '\\': return '\\';
      case 'x': return 0x100 | hex(2);  // marks a raw byte
      case 'u': return hex(4);
      case 'U': {
        uint32_t v = hex(8);
        if (v > 0x10FFFF) throw ParseFailure{"escape sequence is invalid Unicode code point", at};
        return v;
      }
      default:
        if (c == quote) return static_cast<unsigned char>(c);
        // Octal escapes take exactly three digits: \101 gives 1, then 1 * 8 + 0 = 8, then 8 * 8 +
        // 1 = 65. The largest that fits a byte is \377, which is 255; \400 would be 256 and is
        // refused.
        if (c >= '0' && c <= '7') {
          uint32_t v = static_cast<uint32_t>(c - '0');
          for (int k = 0; k < 2; ++k) {
            if (off_ >= src_.size() || src_[off_] < '0' || src_[off_] > '7')
              throw ParseFailure{"illegal character in escape sequence", Here()};
            v = v * 8 + static_cast<uint32_t>(src_[off_] - '0');
            Advance();
          }
          if (v > 255) throw ParseFailure{"escape sequence is invalid Unicode code point", at};
          return 0x100 | v;
        }
        throw ParseFailure{"unknown escape sequence", at};
    }
  }
  // Collects the decoded text, with the opening quote already consumed by Next. Bytes outside
  // escapes are copied as they are, so UTF-8 text passes through unchanged. A line break inside
  // the literal is an error.
  void ScanString(Token& t) {
    t.tok = Tok::kString;
    std::string out;
    for (;;) {
      if (off_ >= src_.size() || src_[off_] == '\n')
        throw ParseFailure{"string literal not terminated", t.pos};
      char c = src_[off_];
      if (c == '"') {
        Advance();
        break;
      }
      if (c == '\\') {
        Pos at = Here();
        Advance();
        uint32_t v = ScanEscape('"', at);
        if (v & 0x100 && v < 0x200) {
          out.push_back(static_cast<char>(v & 0xFF));
        } else {
          unicode::AppendRune(out, v);
        }
        continue;
      }
      out.push_back(c);
      Advance();
    }
    t.lit = std::move(out);
  }
  // Backslashes have no meaning here and the text may span lines. Carriage returns are dropped, so
  // a source with CRLF line ends gives the same string as one with LF.
  void ScanRawString(Token& t) {
    t.tok = Tok::kString;
    std::string out;
    for (;;) {
      if (off_ >= src_.size()) throw ParseFailure{"raw string literal not terminated", t.pos};
      char c = src_[off_];
      Advance();
      if (c == '`') break;
      if (c != '\r') out.push_back(c);
    }
    t.lit = std::move(out);
  }
  // Reads up to the closing quote and counts the characters on the way, so both '' and 'ab' are
  // refused after the loop, where n is not 1.
  void ScanChar(Token& t) {
    t.tok = Tok::kChar;
    uint32_t value = 0;
    int n = 0;
    for (;;) {
      if (off_ >= src_.size() || src_[off_] == '\n')
        throw ParseFailure{"rune literal not terminated", t.pos};
      char c = src_[off_];
      if (c == '\'') {
        Advance();
        break;
      }
      if (c == '\\') {
        Pos at = Here();
        Advance();
        uint32_t v = ScanEscape('\'', at);
        value = (v & 0x100 && v < 0x200) ? (v & 0xFF) : v;
      } else {
        // Decodes a whole character, so one that takes several bytes in UTF-8 still counts once in
        // n.
        unicode::DecodedRune r = unicode::DecodeRune(src_.substr(off_));
        value = r.rune;
        for (size_t k = 0; k < r.size; ++k) Advance();
      }
      ++n;
    }
    if (n != 1) throw ParseFailure{"illegal rune literal", t.pos};
    // The literal is passed on as a decimal number: 'a' becomes the text "97", which ParseOperand
    // turns back into an integer.
    t.lit = std::to_string(value);
  }

  std::string_view src_;
  size_t off_ = 0;
  int line_ = 1;
  size_t line_start_ = 0;
  // True when the last token could end a statement, so that the next line break, or the end of the
  // source, counts as a semicolon.
  bool insert_semi_ = false;
};

// Higher numbers bind tighter. Tokens that are not binary operators give 0, which is below the
// lowest level ParseBinary is called with, and this is what ends an expression at a comma, a
// bracket or a semicolon.
int Precedence(Tok t) {
  switch (t) {
    case Tok::kLOr: return 1;
    case Tok::kLAnd: return 2;
    case Tok::kEql: case Tok::kNeq: case Tok::kLss: case Tok::kLeq: case Tok::kGtr:
    case Tok::kGeq: return 3;
    case Tok::kAdd: case Tok::kSub: case Tok::kOr: case Tok::kXor: return 4;
    case Tok::kMul: case Tok::kQuo: case Tok::kRem: case Tok::kShl: case Tok::kShr:
    case Tok::kAnd: case Tok::kAndNot: return 5;
    default: return 0;
  }
}

bool IsAssignOp(Tok t) {
  return t == Tok::kAssign || t == Tok::kDefine ||
         (t >= Tok::kAddAssign && t <= Tok::kAndNotAssign);
}

// Recursive descent over a single current token. Each Parse method expects tok_ to be the first
// token of its construct and leaves it on the first token after it.
class Parser {
 public:
  // Loads the first token at once, so a source that starts with a bad token already throws from
  // this constructor.
  explicit Parser(std::string_view src) : lex_(src) { Next(); }

  NodePtr ParseFile() {
    auto block = Make(NK::kBlock, tok_.pos);
    while (tok_.tok != Tok::kEOF) block->kids.push_back(ParseStmt());
    return block;
  }

 private:
  // Counts one level of nesting for as long as the calling method runs. This turns deeply nested
  // input into a parse error before it can exhaust the call stack.
  struct DepthGuard {
    explicit DepthGuard(Parser& p) : p_(p) {
      // When this throws, the destructor does not run and depth_ stays raised. That has no effect,
      // as the failure ends the parse and the Parser goes with it.
      if (++p_.depth_ > kMaxNesting) throw ParseFailure{"nesting too deep", p_.tok_.pos};
    }
    ~DepthGuard() { --p_.depth_; }
    Parser& p_;
  };

  void Next() { tok_ = lex_.Next(); }
  // A line break before the closing bracket of a list stands for the
  // trailing comma.
  void SkipNewlineBefore(Tok closer) {
    // In a list such as "[1, (break) 2 (break) ]" the break after the 2 arrives as a semicolon,
    // because a number can end a statement. A semicolon typed in the source has another lit and is
    // left for the caller to refuse.
    if (tok_.tok == Tok::kSemicolon && tok_.lit == "\n") {
      Token saved = tok_;
      Next();
      if (tok_.tok != closer) {
        // Puts the line break back as the current token, so that the error names it and its
        // position and not the token behind it. The lexer is not rewound, which is fine because
        // the next call throws.
        tok_ = saved;
        ErrorExpected(std::string("'") + TokText(closer) + "'");
      }
    }
  }
  static NodePtr Make(NK k, Pos p) {
    auto n = std::make_unique<Node>();
    n->kind = k;
    n->pos = p;
    return n;
  }
  // Builds the message from the current token, so it must be called before that token is consumed.
  // Names and numbers are quoted as written, strings and runes by their kind only.
  [[noreturn]] void ErrorExpected(const std::string& what) {
    std::string found;
    if (tok_.tok == Tok::kSemicolon && tok_.lit == "\n") {
      found = "newline";
    } else if (tok_.tok == Tok::kIdent || tok_.tok == Tok::kInt || tok_.tok == Tok::kFloat) {
      found = tok_.lit;
    } else if (tok_.tok == Tok::kString) {
      found = "STRING";
    } else if (tok_.tok == Tok::kChar) {
      found = "CHAR";
    } else {
      found = TokText(tok_.tok);
    }
    throw ParseFailure{"expected " + what + ", found '" + found + "'", tok_.pos};
  }
  Pos Expect(Tok t) {
    Pos p = tok_.pos;
    if (tok_.tok != t) ErrorExpected(std::string("'") + TokText(t) + "'");
    Next();
    return p;
  }
  // A closing parenthesis or brace also ends a statement and is left for the enclosing construct
  // to consume. That allows "{ return x }" on one line without a semicolon.
  void ExpectSemi() {
    if (tok_.tok == Tok::kRParen || tok_.tok == Tok::kRBrace) return;
    if (tok_.tok == Tok::kSemicolon) {
      Next();
      return;
    }
    ErrorExpected("';'");
  }

  NodePtr ParseBlock() {
    DepthGuard g(*this);
    auto block = Make(NK::kBlock, tok_.pos);
    Expect(Tok::kLBrace);
    while (tok_.tok != Tok::kRBrace && tok_.tok != Tok::kEOF) block->kids.push_back(ParseStmt());
    Expect(Tok::kRBrace);
    return block;
  }

  NodePtr ParseStmt() {
    DepthGuard g(*this);
    Pos p = tok_.pos;
    switch (tok_.tok) {
      case Tok::kSemicolon: {
        Next();
        return Make(NK::kEmpty, p);
      }
      case Tok::kBreak:
      case Tok::kContinue: {
        auto n = Make(tok_.tok == Tok::kBreak ? NK::kBreak : NK::kContinue, p);
        Next();
        ExpectSemi();
        return n;
      }
      case Tok::kReturn: {
        auto n = Make(NK::kReturn, p);
        Next();
        // A return followed by a line break has already met its semicolon here, so it returns
        // nothing and a is null. The value must start on the same line.
        if (tok_.tok != Tok::kSemicolon && tok_.tok != Tok::kRBrace) n->a = ParseExpr();
        ExpectSemi();
        return n;
      }
      case Tok::kExport: {
        auto n = Make(NK::kExport, p);
        Next();
        n->a = ParseExpr();
        ExpectSemi();
        return n;
      }
      case Tok::kIf: {
        auto n = ParseIf();
        ExpectSemi();
        return n;
      }
      case Tok::kFor: {
        auto n = ParseFor();
        ExpectSemi();
        return n;
      }
      // A brace at the start of a statement opens a block; only where an operand is expected does
      // it open a map literal.
      case Tok::kLBrace: {
        auto n = ParseBlock();
        ExpectSemi();
        return n;
      }
      default: {
        auto n = ParseSimpleStmt();
        ExpectSemi();
        return n;
      }
    }
  }

  // Reads a list of expressions first and decides by the token after it whether this is an
  // assignment, an increment or a plain expression. It leaves the semicolon to the caller, because
  // the headers of if and for use it as well.
  NodePtr ParseSimpleStmt() {
    Pos p = tok_.pos;
    std::vector<NodePtr> lhs = ParseExprList();
    if (IsAssignOp(tok_.tok)) {
      auto n = Make(NK::kAssign, p);
      n->op = tok_.tok;
      Next();
      std::vector<NodePtr> rhs = ParseExprList();
      // Lists are parsed in full on both sides before they are refused, so "a, b = 1, 2" gets this
      // message instead of a complaint about the comma.
      if (lhs.size() > 1 || rhs.size() > 1)
        throw ParseFailure{"tuple assignment not allowed", p};
      n->a = std::move(lhs[0]);
      n->b = std::move(rhs[0]);
      return n;
    }
    if (lhs.size() > 1) ErrorExpected("1 expression");
    if (tok_.tok == Tok::kInc || tok_.tok == Tok::kDec) {
      auto n = Make(NK::kIncDec, p);
      n->op = tok_.tok;
      Next();
      n->a = std::move(lhs[0]);
      return n;
    }
    auto n = Make(NK::kExprStmt, p);
    n->a = std::move(lhs[0]);
    return n;
  }

  std::vector<NodePtr> ParseExprList() {
    std::vector<NodePtr> list;
    list.push_back(ParseExpr());
    while (tok_.tok == Tok::kComma) {
      Next();
      list.push_back(ParseExpr());
    }
    return list;
  }

  // Fills a with the optional init statement, b with the condition, c with the body and d with the
  // else branch, which is either a block or another if node.
  NodePtr ParseIf() {
    DepthGuard g(*this);
    auto n = Make(NK::kIf, tok_.pos);
    Expect(Tok::kIf);
    NodePtr init = ParseSimpleStmt();
    if (tok_.tok == Tok::kSemicolon) {
      Next();
      n->a = std::move(init);
      auto cond = ParseExpr();
      n->b = std::move(cond);
    } else {
      // Without a semicolon the first statement was the condition itself. It is unwrapped from its
      // statement node, and an assignment such as "if x = 1 {" is refused here.
      if (init->kind != NK::kExprStmt) throw ParseFailure{"missing condition in if statement", n->pos};
      n->b = std::move(init->a);
    }
    n->c = ParseBlock();
    // else must stand on the same line as the closing brace: a line break after the brace gives a
    // semicolon, and the if ends there.
    if (tok_.tok == Tok::kElse) {
      Next();
      if (tok_.tok == Tok::kIf) {
        // An else-if chain nests, so each further branch counts as one level towards the depth
        // limit. The statement's semicolon is checked once, by the caller of the outermost if.
        n->d = ParseIf();
      } else if (tok_.tok == Tok::kLBrace) {
        n->d = ParseBlock();
      } else {
        ErrorExpected("if statement or block");
      }
    }
    return n;
  }

  // Handles an endless loop, a condition only, three clauses, and for-in. For kFor, a, b, c and d
  // are init, condition, post and body, and a clause left out stays null. For kForIn they are key,
  // value, the expression iterated over, and the body.
  NodePtr ParseFor() {
    DepthGuard g(*this);
    Pos p = tok_.pos;
    Expect(Tok::kFor);
    if (tok_.tok == Tok::kLBrace) {
      auto n = Make(NK::kFor, p);
      n->d = ParseBlock();
      return n;
    }
    NodePtr init;
    if (tok_.tok != Tok::kSemicolon) {
      Pos sp = tok_.pos;
      // "for k, v in m", "for i := 0; ..." and "for x < 3 {" all start with expressions, so the
      // list is read before the form is known. in has no precedence as an operator and ends the
      // list.
      std::vector<NodePtr> list = ParseExprList();
      if (tok_.tok == Tok::kIn) {
        Next();
        if (list.size() > 2) throw ParseFailure{"too many variables in for-in", sp};
        for (const auto& id : list) {
          if (id->kind != NK::kIdent) ErrorExpected("identifier");
        }
        auto n = Make(NK::kForIn, p);
        if (list.size() == 2) {
          n->a = std::move(list[0]);
          n->b = std::move(list[1]);
        } else {
          n->b = std::move(list[0]);  // value only; key is hidden
        }
        n->c = ParseExpr();
        n->d = ParseBlock();
        return n;
      }
      // Re-enter simple-statement parsing with the list already read.
      if (IsAssignOp(tok_.tok)) {
        auto a = Make(NK::kAssign, sp);
        a->op = tok_.tok;
        Next();
        std::vector<NodePtr> rhs = ParseExprList();
        if (list.size() > 1 || rhs.size() > 1)
          throw ParseFailure{"tuple assignment not allowed", sp};
        a->a = std::move(list[0]);
        a->b = std::move(rhs[0]);
        init = std::move(a);
      } else if (tok_.tok == Tok::kInc || tok_.tok == Tok::kDec) {
        auto a = Make(NK::kIncDec, sp);
        a->op = tok_.tok;
        Next();
        a->a = std::move(list[0]);
        init = std::move(a);
      } else {
        if (list.size() > 1) ErrorExpected("1 expression");
        auto a = Make(NK::kExprStmt, sp);
        a->a = std::move(list[0]);
        init = std::move(a);
      }
      // No semicolon before the body means the loop has a condition only, which must be a plain
      // expression: "for i := 0 {" fails here.
      if (tok_.tok == Tok::kLBrace) {
        if (init->kind != NK::kExprStmt) ErrorExpected("for loop condition");
        auto n = Make(NK::kFor, p);
        n->b = std::move(init->a);
        n->d = ParseBlock();
        return n;
      }
    }
    auto n = Make(NK::kFor, p);
    n->a = std::move(init);
    if (tok_.tok != Tok::kSemicolon) ErrorExpected("';'");
    Next();
    if (tok_.tok != Tok::kSemicolon) n->b = ParseExpr();
    if (tok_.tok != Tok::kSemicolon) ErrorExpected("';'");
    Next();
    // A brace right after the second semicolon is the body, so it is not tried as a post
    // statement, where it would be read as a map literal.
    if (tok_.tok != Tok::kLBrace) n->c = ParseSimpleStmt();
    n->d = ParseBlock();
    return n;
  }

  // Parses a binary expression and then an optional conditional. As the last branch calls
  // ParseExpr again, "a ? b : c ? d : e" groups as "a ? b : (c ? d : e)".
  NodePtr ParseExpr() {
    DepthGuard g(*this);
    NodePtr cond = ParseBinary(1);
    if (tok_.tok != Tok::kQuestion) return cond;
    auto n = Make(NK::kCond, cond->pos);
    Next();
    n->a = std::move(cond);
    n->b = ParseExpr();
    Expect(Tok::kColon);
    n->c = ParseExpr();
    return n;
  }

  // Each operator of a chain deepens the tree by one, so it counts as a
  // level of nesting until the chain ends.
  struct ChainGuard {
    explicit ChainGuard(Parser& p) : p_(p) {}
    // Counts added_ before the check, so the destructor takes back the failing level too. For "a +
    // b + c" this runs twice, matching the two binary nodes of "((a + b) + c)", although the loop
    // that builds them does not recurse for the left side.
    void Deeper() {
      ++added_;
      if (++p_.depth_ > kMaxNesting) throw ParseFailure{"nesting too deep", p_.tok_.pos};
    }
    ~ChainGuard() { p_.depth_ -= added_; }
    Parser& p_;
    int added_ = 0;
  };

  // Climbs by precedence: it takes operators of level prec or higher and leaves weaker ones to its
  // caller. In "1 + 2 * 3 - 4" the "+" has level 4, so its right side is parsed with 5 and takes
  // "2 * 3"; the "-" is too weak for that call and returns to the outer loop, giving "(1 + (2 *
  // 3)) - 4".
  NodePtr ParseBinary(int prec) {
    DepthGuard g(*this);
    ChainGuard chain(*this);
    NodePtr left = ParseUnary();
    for (;;) {
      int p = Precedence(tok_.tok);
      if (p < prec) return left;
      chain.Deeper();
      Tok op = tok_.tok;
      Next();
      // Asking for p + 1 keeps operators of the same level out of the right side, which makes them
      // group to the left: "8 - 3 - 2" is 3 and not 7.
      NodePtr right = ParseBinary(p + 1);
      auto n = Make(NK::kBinary, left->pos);
      n->op = op;
      n->a = std::move(left);
      n->b = std::move(right);
      left = std::move(n);
    }
  }

  // Prefix operators nest to the right and apply after selectors, indexes and calls, so "-a.b"
  // negates a.b. Their operand is never a binary expression, so "-a + b" adds b to the negated a.
  NodePtr ParseUnary() {
    DepthGuard g(*this);
    if (tok_.tok == Tok::kAdd || tok_.tok == Tok::kSub || tok_.tok == Tok::kNot ||
        tok_.tok == Tok::kXor) {
      auto n = Make(NK::kUnary, tok_.pos);
      n->op = tok_.tok;
      Next();
      n->a = ParseUnary();
      return n;
    }
    return ParsePrimary();
  }

  // Wraps the operand in one node for each selector, index, slice or call that follows, so
  // "a.b[0](c)" has the call outermost and a innermost. Each new node takes the position of the
  // leftmost operand.
  NodePtr ParsePrimary() {
    NodePtr x = ParseOperand();
    ChainGuard chain(*this);
    for (;;) {
      if (tok_.tok == Tok::kPeriod || tok_.tok == Tok::kLBrack || tok_.tok == Tok::kLParen)
        chain.Deeper();
      if (tok_.tok == Tok::kPeriod) {
        Next();
        if (tok_.tok != Tok::kIdent) ErrorExpected("selector");
        auto n = Make(NK::kSelector, x->pos);
        n->text = tok_.lit;
        n->a = std::move(x);
        Next();
        x = std::move(n);
      } else if (tok_.tok == Tok::kLBrack) {
        Next();
        NodePtr low, high;
        // A missing bound stays null: "x[:2]" has no low, "x[1:]" no high, and "x[:]" neither.
        if (tok_.tok != Tok::kColon) low = ParseExpr();
        if (tok_.tok == Tok::kColon) {
          Next();
          if (tok_.tok != Tok::kRBrack) high = ParseExpr();
          Expect(Tok::kRBrack);
          auto n = Make(NK::kSlice, x->pos);
          n->a = std::move(x);
          n->b = std::move(low);
          n->c = std::move(high);
          x = std::move(n);
        } else {
          if (!low) ErrorExpected("operand");
          Expect(Tok::kRBrack);
          auto n = Make(NK::kIndex, x->pos);
          n->a = std::move(x);
          n->b = std::move(low);
          x = std::move(n);
        }
      } else if (tok_.tok == Tok::kLParen) {
        Next();
        auto n = Make(NK::kCall, x->pos);
        n->a = std::move(x);
        while (tok_.tok != Tok::kRParen) {
          n->kids.push_back(ParseExpr());
          if (tok_.tok == Tok::kEllipsis) {
            // Marks that the last argument was followed by an ellipsis. The loop ends here, so
            // nothing but one trailing comma may come after it.
            n->flag = true;
            Next();
            if (tok_.tok == Tok::kComma) Next();
            break;
          }
          if (tok_.tok != Tok::kComma) break;
          Next();
        }
        SkipNewlineBefore(Tok::kRParen);
        Expect(Tok::kRParen);
        x = std::move(n);
      } else {
        return x;
      }
    }
  }

  // Parses the smallest units: literals, names, bracketed forms and keyword expressions. Any other
  // token is an error here, which is also how a stray closing bracket at the start of a statement
  // is reported.
  NodePtr ParseOperand() {
    DepthGuard g(*this);
    Pos p = tok_.pos;
    switch (tok_.tok) {
      case Tok::kIdent: {
        auto n = Make(NK::kIdent, p);
        n->text = tok_.lit;
        Next();
        return n;
      }
      case Tok::kInt: {
        auto n = Make(NK::kIntLit, p);
        // Base 0 lets the prefix of the literal choose the base.
        auto v = text::ParseInt(tok_.lit, 0, 64);
        if (!v) {
          // Go accepts a leading zero as octal; ParseInt(…, 0) does too. Anything
          // else that fails is out of range.
          throw ParseFailure{"invalid integer literal: " + tok_.lit, p};
        }
        n->ival = *v;
        Next();
        return n;
      }
      case Tok::kFloat: {
        auto n = Make(NK::kFloatLit, p);
        auto v = text::ParseFloat(tok_.lit, 64);
        if (!v) throw ParseFailure{"invalid float literal: " + tok_.lit, p};
        n->fval = *v;
        Next();
        return n;
      }
      case Tok::kChar: {
        auto n = Make(NK::kCharLit, p);
        // ScanChar wrote this text from a 32-bit value, so the conversion cannot fail.
        n->ival = std::stoll(tok_.lit);
        Next();
        return n;
      }
      case Tok::kString: {
        auto n = Make(NK::kStringLit, p);
        n->text = tok_.lit;
        Next();
        return n;
      }
      case Tok::kTrue:
      case Tok::kFalse: {
        auto n = Make(NK::kBoolLit, p);
        n->ival = tok_.tok == Tok::kTrue;
        Next();
        return n;
      }
      case Tok::kUndefined: {
        Next();
        return Make(NK::kUndefinedLit, p);
      }
      case Tok::kLParen: {
        Next();
        auto n = Make(NK::kParen, p);
        n->a = ParseExpr();
        Expect(Tok::kRParen);
        return n;
      }
      case Tok::kLBrack: {
        Next();
        auto n = Make(NK::kArrayLit, p);
        while (tok_.tok != Tok::kRBrack) {
          n->kids.push_back(ParseExpr());
          if (tok_.tok != Tok::kComma) break;
          Next();
        }
        SkipNewlineBefore(Tok::kRBrack);
        Expect(Tok::kRBrack);
        return n;
      }
      case Tok::kLBrace: {
        Next();
        auto n = Make(NK::kMapLit, p);
        while (tok_.tok != Tok::kRBrace) {
          if (tok_.tok != Tok::kIdent && tok_.tok != Tok::kString) ErrorExpected("map key");
          // keys and kids grow together: the value for keys[i] is kids[i]. A name and a quoted
          // string give the same key, so "{a: 1}" equals "{"a": 1}". Repeated keys are all kept,
          // in source order.
          n->keys.push_back(tok_.lit);
          Next();
          Expect(Tok::kColon);
          n->kids.push_back(ParseExpr());
          // A comma may follow the last entry, since the loop tests for the closing brace again
          // after it.
          if (tok_.tok != Tok::kComma) break;
          Next();
        }
        SkipNewlineBefore(Tok::kRBrace);
        Expect(Tok::kRBrace);
        return n;
      }
      case Tok::kFunc: {
        Next();
        auto n = Make(NK::kFuncLit, p);
        n->func = std::make_shared<FuncInfo>();
        n->func->pos = p;
        Expect(Tok::kLParen);
        while (tok_.tok != Tok::kRParen) {
          if (tok_.tok == Tok::kEllipsis) {
            Next();
            if (tok_.tok != Tok::kIdent) ErrorExpected("identifier");
            n->func->params.push_back(tok_.lit);
            // The parameter after the ellipsis is stored as the last of params. The loop ends
            // here, so no other parameter can follow it.
            n->func->variadic = true;
            Next();
            if (tok_.tok == Tok::kComma) Next();
            break;
          }
          if (tok_.tok != Tok::kIdent) ErrorExpected("identifier");
          n->func->params.push_back(tok_.lit);
          Next();
          if (tok_.tok != Tok::kComma) break;
          Next();
        }
        Expect(Tok::kRParen);
        n->func->body = ParseBlock();
        return n;
      }
      case Tok::kError:
      case Tok::kImmutable: {
        auto n = Make(tok_.tok == Tok::kError ? NK::kErrorExpr : NK::kImmutableExpr, p);
        Next();
        Expect(Tok::kLParen);
        n->a = ParseExpr();
        Expect(Tok::kRParen);
        return n;
      }
      case Tok::kImport: {
        auto n = Make(NK::kImportExpr, p);
        Next();
        Expect(Tok::kLParen);
        // The module name must be a string literal, so it is known without running anything. The
        // parser records it and does not load the module.
        if (tok_.tok != Tok::kString) ErrorExpected("module name");
        n->text = tok_.lit;
        Next();
        Expect(Tok::kRParen);
        return n;
      }
      default:
        ErrorExpected("operand");
    }
  }

  Lexer lex_;
  Token tok_;
  int depth_ = 0;
};

}  // namespace

// The source is needed only during the call. On failure the message reads like "Parse Error:
// expected operand, found '}'", followed by a line with file:line:column, and the partly built
// tree is dropped.
Result<NodePtr> Parse(std::string_view source, std::string_view file) {
  try {
    // The Parser is created inside the try block because its constructor already reads a token and
    // can throw.
    Parser parser(source);
    return parser.ParseFile();
  } catch (const ParseFailure& f) {
    return std::unexpected(Error("Parse Error: " + f.msg + "\n\tat " + std::string(file) + ":" +
                                     std::to_string(f.pos.line) + ":" + std::to_string(f.pos.col),
                                 ErrorKind::kInvalidArgument));
  }
}

}  // namespace pontrel::platform::tengo::detail
