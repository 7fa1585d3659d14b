#pragma once
// The mux's matching of one path template, apart from the routing around
// it, so that tests and benchmarks can hold its two matchers to the same
// answers. Only the mux, its tests and its benchmarks use it.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/http/request.h"

namespace re2 {
class RE2;
}

namespace pontrel::platform::http::internal {

// A parsed path template. What a template with variables matches is defined
// by one RE2, built with default options: the literal text quoted, each
// variable a capture group of its pattern, anchored at both ends; a template
// without variables matches its own text. A template made only of ASCII
// text, "{name}" variables each followed by the end or by text starting with
// '/', and at most one final "{name:.*}", with up to kMaxPlainVars variables,
// also gets a plain matcher, which Match uses on the paths where it is sure
// to give RE2's answer. Immutable once parsed; matching is safe from any
// thread.
class PathTemplate {
 public:
  PathTemplate();
  PathTemplate(PathTemplate&&) noexcept;
  PathTemplate& operator=(PathTemplate&&) noexcept;
  ~PathTemplate();

  // Parses a template. A malformed one comes back with error() set (the
  // texts Mux::Handle reports) and matches nothing.
  static PathTemplate Parse(std::string_view path_template);

  const Status& error() const { return error_; }
  // Whether the template has a plain matcher.
  bool has_plain_matcher() const { return !plain_.empty(); }

  // Matches a whole path; gives RE2's answer for every path. On a match,
  // `params` becomes the variables in template order; otherwise it is left
  // as it was.
  bool Match(std::string_view path, std::vector<PathParam>& params) const;
  // Match through RE2 alone (or the comparison of texts, without variables).
  bool MatchRegexp(std::string_view path, std::vector<PathParam>& params) const;
  // Match through the plain matcher alone, or false without one. Agrees
  // with RE2 on paths of ASCII bytes without '\n'; on others it may accept
  // what RE2 refuses (never the reverse).
  bool MatchPlain(std::string_view path, std::vector<PathParam>& params) const;

 private:
  // The plain matcher keeps the values it found on the stack until it knows
  // the whole path matched; templates with more variables than this go to RE2.
  static constexpr size_t kMaxPlainVars = 8;

  // One step of the plain matcher: literal text, a "{name}" segment, or a
  // final "{name:.*}".
  struct PlainPiece {
    enum class Kind : uint8_t { kLiteral, kSegment, kRest };
    Kind kind;
    std::string literal;  // for kLiteral
  };

  // Where a variable's value lies in the path; left uninitialised until the
  // walk gets there.
  struct Span {
    size_t pos, size;
  };

  bool WalkPlain(std::string_view path, Span* values) const;
  void SetParams(std::string_view path, const Span* values, std::vector<PathParam>& params) const;

  std::string template_;
  std::vector<std::string> var_names_;
  std::unique_ptr<re2::RE2> regex_;  // null for a template without variables
  std::vector<PlainPiece> plain_;    // empty when only RE2 can answer
  Status error_;
};

}  // namespace pontrel::platform::http::internal
