#pragma once
// Regex: a compiled regular expression in Go's RE2 syntax, matched in
// linear time, with the match and replace operations of Go's regexp
// package (leftmost-first matching; "All" forms skip an empty match that
// abuts the previous match; ReplaceAllString expands "$1", "${1}",
// "$name", "${name}" and "$$" as Go's Expand does, where "$1x" names the
// group "1x", not group 1 followed by "x").
//
// A Regex is cheap to copy (copies share the compiled program) and safe to
// use from many threads at once. Offsets are byte offsets into the subject.
// One difference from Go remains: a subject byte that is not valid UTF-8 is
// matched by no class and not by '.', where Go would read it as U+FFFD.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"

namespace pontrel::platform::regex {

class Regex {
 public:
  // Compiles a pattern. A syntax error fails (ErrorKind::kInvalidArgument)
  // with Go's text, e.g. "error parsing regexp: missing closing ): `(a`".
  static Result<Regex> Compile(std::string_view pattern);
  // Compile for patterns fixed in the code: aborts the process, with the
  // error on stderr, when the pattern does not compile.
  static Regex MustCompile(std::string_view pattern);

  // The source text of the pattern.
  const std::string& String() const;
  // Number of capture groups (not counting the whole match).
  int NumSubexp() const;
  // Names of the groups, index 0 (the whole match) and unnamed groups "".
  const std::vector<std::string>& SubexpNames() const;
  // Index of the group with that name, or -1.
  int SubexpIndex(std::string_view name) const;

  // True when s holds a match anywhere.
  bool MatchString(std::string_view s) const;
  // The leftmost match, or "" when there is none (use FindStringIndex to
  // tell an empty match from no match).
  std::string FindString(std::string_view s) const;
  // [begin, end) of the leftmost match, or nullopt.
  std::optional<std::pair<std::size_t, std::size_t>> FindStringIndex(std::string_view s) const;
  // The leftmost match and its groups (unmatched groups ""); empty when
  // there is no match.
  std::vector<std::string> FindStringSubmatch(std::string_view s) const;
  // Byte offsets of the leftmost match and its groups, 2 * (NumSubexp()+1)
  // values, -1 for an unmatched group; empty when there is no match.
  std::vector<std::ptrdiff_t> FindStringSubmatchIndex(std::string_view s) const;
  // Successive non-overlapping matches; at most n when n >= 0.
  std::vector<std::string> FindAllString(std::string_view s, int n) const;
  // Offsets of successive matches, each as FindStringSubmatchIndex gives.
  std::vector<std::vector<std::ptrdiff_t>> FindAllStringSubmatchIndex(std::string_view s,
                                                                       int n) const;
  // The same matches handed to `visit` one at a time (the offsets are valid
  // during the call), until it returns false; for callers that bound the
  // work or the memory a subject with very many matches may take.
  void VisitAllStringSubmatchIndex(
      std::string_view s, int n,
      const std::function<bool(const std::vector<std::ptrdiff_t>&)>& visit) const;

  // Every match replaced by repl with "$" references expanded.
  std::string ReplaceAllString(std::string_view src, std::string_view repl) const;
  // Every match replaced by repl taken literally.
  std::string ReplaceAllLiteralString(std::string_view src, std::string_view repl) const;

  // Go's Expand: appends template to dst with "$" references replaced by
  // the groups of one match of src (offsets as FindStringSubmatchIndex
  // gives). An unknown group or a malformed reference gives "".
  void Expand(std::string& dst, std::string_view tmpl, std::string_view src,
              const std::vector<std::ptrdiff_t>& match) const;

  // Copies share the program; there is no separate move, so a Regex that
  // was moved from still works.
  Regex(const Regex&) = default;
  Regex& operator=(const Regex&) = default;
  ~Regex();

 private:
  struct Impl;  // the RE2 program, in regex.cpp
  explicit Regex(std::shared_ptr<const Impl> impl);
  std::shared_ptr<const Impl> impl_;
};

// Go's QuoteMeta: s with every regular-expression metacharacter escaped,
// so the result matches s literally.
std::string QuoteMeta(std::string_view s);

}  // namespace pontrel::platform::regex
