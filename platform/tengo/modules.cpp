// The standard modules, except times (times.cpp) and enum (a source module).

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <random>
#include <unordered_map>

#include "platform/encoding/base64.h"
#include "platform/encoding/hex.h"
#include "platform/json/reader.h"
#include "platform/json/writer.h"
#include "platform/regex/regex.h"
#include "platform/tengo/heap.h"
#include "platform/tengo/json_value.h"
#include "platform/tengo/module_util.h"
#include "platform/tengo/stdlib.h"
#include "platform/text/strconv.h"
#include "platform/text/strings.h"
#include "platform/unicode/unicode.h"

namespace pontrel::platform::tengo::detail {

// Builds the modules scripts can call for printing, text and regular expressions, math, random
// numbers, JSON, base64 and hex, and holds the script source of one more. Each module function
// fills a ValueMap with lambdas through AddFn or AddEnvFn. A call checks the argument count,
// converts arguments with the Arg helpers, and where the result could be large asks EnsureBytes
// for room before building it. Bad arguments and exceeded limits are thrown, while data that does
// not compile or parse comes back to the script as an error value from WrapError. The compiled
// pattern cache and the global random generator are shared by concurrent calls and have their own
// mutexes.
Value WrapError(std::string msg) { return Value::Error(Value::String(std::move(msg))); }

// The name is needed twice, as the map key and as the native's own name, so it is copied before
// being moved. Wrapping the plain Value in a Result makes an error value a successful return; a
// throw from fn passes straight through. Adding a name that is already in m replaces the earlier
// function.
void AddFn(ValueMap& m, std::string name, std::function<Value(Args)> fn) {
  std::string full = name;
  m[std::move(name)] = Value::Native(
      std::move(full),
      [fn = std::move(fn)](std::span<const Value> args, const CallEnv&) -> Result<Value> {
        return fn(args);
      });
}

// Same adapter as AddFn for functions that also need the call's environment, either to print or to
// check the deadline inside a loop.
void AddEnvFn(ValueMap& m, std::string name, std::function<Value(Args, const CallEnv&)> fn) {
  std::string full = name;
  m[std::move(name)] = Value::Native(
      std::move(full),
      [fn = std::move(fn)](std::span<const Value> args, const CallEnv& env) -> Result<Value> {
        return fn(args, env);
      });
}

// Must run before an argument is read, since indexing the span does no bounds check of its own.
void WantArgs(Args a, size_t n) {
  if (a.size() != n) ThrowArgCount();
}

// Converts generously: a value that is not string-like gives its text form, so a number can be
// passed where a text is wanted. Undefined is the exception and throws, which keeps a missing
// value from turning into text unnoticed.
std::string ArgStr(Args a, size_t i, const char* name) {
  const Value& v = a[i];
  if (v.IsStringLike()) return v.Str();
  if (v.IsUndefined()) ThrowArgType(name, "string(compatible)", v);
  return v.Text();
}

// Accepts int, float, char, bool and base-10 text. Text that does not parse breaks out of the
// switch and ends in the same type error as an unsupported kind.
int64_t ArgInt(Args a, size_t i, const char* name) {
  const Value& v = a[i];
  switch (v.kind()) {
    case Kind::kInt: return v.AsInt();
    case Kind::kFloat: {
      double f = v.AsFloat();
      // Casting a double outside the int64 range is undefined in C++, so NaN and out-of-range
      // values are caught first and give INT64_MIN. The bound is 2^63, which is itself too large,
      // hence >= above and < below: 1e19 gives INT64_MIN, while -3.9 is cast and gives -3.
      if (std::isnan(f) || f >= 9.2233720368547758e18 || f < -9.2233720368547758e18) return INT64_MIN;
      return static_cast<int64_t>(f);
    }
    case Kind::kChar: return v.AsChar();
    case Kind::kBool: return v.AsBool() ? 1 : 0;
    case Kind::kString: {
      auto r = text::ParseInt(v.Str(), 10, 64);
      if (r) return *r;
      break;
    }
    default: break;
  }
  ThrowArgType(name, "int(compatible)", v);
}

// Takes fewer kinds than ArgInt: bool and char end in the type error. An int beyond 2^53 in size
// may be rounded, as a double has no more than 53 bits of precision.
double ArgFloat(Args a, size_t i, const char* name) {
  const Value& v = a[i];
  if (v.kind() == Kind::kFloat) return v.AsFloat();
  if (v.kind() == Kind::kInt) return static_cast<double>(v.AsInt());
  if (v.kind() == Kind::kString) {
    auto r = text::ParseFloat(v.Str(), 64);
    if (r) return *r;
  }
  ThrowArgType(name, "float(compatible)", v);
}

// Stricter than ArgStr: nothing is converted to text, so an int passed to an encoder is an error
// and is not encoded as its digits.
std::string ArgBytes(Args a, size_t i, const char* name) {
  const Value& v = a[i];
  if (v.IsStringLike()) return v.Str();
  ThrowArgType(name, "bytes/string", v);
}

// Argument positions as words for error messages, indexed from zero, so entry 2 is "third". There
// are eight entries, and an index must stay below 8.
const char* const kArgNames[] = {"first", "second", "third", "fourth", "fifth", "sixth",
                                 "seventh", "eighth"};

// Asks the current heap for room for n bytes. Call it before the allocation it stands for;
// checking afterwards would let the memory be taken first. With no current heap there is no budget
// and the call does nothing.
void EnsureBytes(int64_t n) {
  if (Heap* h = CurrentHeap()) h->Ensure(n);
}

// The n + 1 values are the n elements and the array itself. StringCost(0) is the fixed overhead of
// one string, charged per part, and bytes is the combined length of the texts. Three parts holding
// 10 bytes cost 4 * kValueCost + 3 * StringCost(0) + 10.
int64_t StringArrayCost(int64_t n, int64_t bytes) {
  return kValueCost * (n + 1) + StringCost(0) * n + bytes;
}

// A stop request is tested before the clock, so a run that is both stopped and late reports that
// it was canceled.
void CheckDeadline(const CallEnv& env) {
  if (env.stop.stop_requested()) throw ScriptError{"context canceled"};
  if (std::chrono::steady_clock::now() >= env.deadline) {
    throw ScriptError{"context deadline exceeded"};
  }
}

// For code that is not handed a CallEnv: the deadline is taken from the current heap, and without
// a heap nothing is checked.
void CheckDeadline() {
  if (const Heap* h = CurrentHeap()) h->CheckDeadline();
}

// Quotes s slice by slice, so that a long text is checked against the deadline and the budget as
// it grows and not just once at the end. An empty text skips the loop and gives two quote marks.
std::string QuoteBounded(std::string_view s) {
  constexpr size_t kSlice = 64 << 10;
  std::string out = "\"";
  std::string piece;
  size_t off = 0;
  while (off < s.size()) {
    // Slices end on rune boundaries, so quoting them one by one gives what
    // quoting the whole would.
    size_t end = off;
    while (end < s.size() && end - off < kSlice) end += unicode::DecodeRune(s.substr(end)).size;
    CheckDeadline();
    piece.clear();
    text::AppendQuote(piece, s.substr(off, end - off));
    // piece still has its own two quote marks here, so the amount checked also covers the closing
    // quote added after the loop.
    EnsureBytes(StringCost(out.size() + piece.size()));
    // Drops the quote marks AppendQuote put around the slice; out has a single pair around the
    // whole text.
    out.append(piece, 1, piece.size() - 2);
    off = end;
  }
  out += '"';
  return out;
}

namespace {

// How often a loop over matches looks at the clock.
constexpr int64_t kMatchesPerDeadlineCheck = 64;

// The parts text::SplitN(s, sep, n) and SplitAfter give, counted without
// making them.
int64_t CountSplit(std::string_view s, std::string_view sep, int64_t n) {
  // A limit of zero gives no parts at all, not even the whole text. A negative limit means no
  // limit.
  if (n == 0) return 0;
  int64_t parts = 0;
  // An empty separator splits between runes, so the count is the number of runes, capped at n when
  // n is positive. Empty text gives zero parts here, while with a real separator it gives one.
  if (sep.empty()) {
    for (size_t off = 0; off < s.size() && (n < 0 || parts < n);
         off += unicode::DecodeRune(s.substr(off)).size) {
      ++parts;
    }
    return parts;
  }
  // There is one part more than there are separators used. For "a,b,c" with n = 2 the first comma
  // raises the count to 2 and the limit then ends the loop, matching the parts "a" and "b,c".
  parts = 1;
  for (size_t at = s.find(sep); at != std::string_view::npos && (n < 0 || parts < n);
       at = s.find(sep, at + sep.size())) {
    ++parts;
  }
  return parts;
}

// The fields text::Fields gives, counted without making them.
int64_t CountFields(std::string_view s) {
  int64_t fields = 0;
  bool in_field = false;
  for (size_t off = 0; off < s.size();) {
    unicode::DecodedRune r = unicode::DecodeRune(s.substr(off));
    const bool space = unicode::IsSpace(r.rune);
    // A field is counted at its first rune that is not a space. In "  ab c" the count goes up at a
    // and at c, but not at b, which is already inside a field.
    if (!space && !in_field) ++fields;
    in_field = !space;
    off += r.size;
  }
  return fields;
}

// Throws unless the run can hold the parts of splitting s (which are never
// longer than s in all).
void EnsureParts(std::string_view s, int64_t parts) {
  EnsureBytes(StringArrayCost(parts, static_cast<int64_t>(s.size())));
}

// Copies the views into script strings. The views point into a text owned by the caller, which
// must stay alive until this returns. The cost is checked again here with the exact length of the
// parts, before the first copy.
Value StringArray(const std::vector<std::string_view>& parts) {
  int64_t bytes = 0;
  for (auto p : parts) bytes += static_cast<int64_t>(p.size());
  EnsureBytes(StringArrayCost(static_cast<int64_t>(parts.size()), bytes));
  ValueArray items;
  items.reserve(parts.size());
  for (auto p : parts) items.push_back(Value::String(std::string(p)));
  return Value::Array(std::move(items));
}

// ------------------------------------------------------------------- fmt

std::string PrintText(Args a, bool spaced) {
  std::string out;
  std::string text;
  for (size_t i = 0; i < a.size(); ++i) {
    std::string_view piece;
    if (a[i].IsStringLike()) {
      piece = a[i].Str();
    } else {
      // The text is stored in a variable outside the branch because piece is just a view into it.
      text = a[i].Text();
      piece = text;
    }
    EnsureBytes(StringCost(out.size() + 1 + piece.size()));
    if (spaced && i) out += ' ';
    out += piece;
  }
  return out;
}

void Print(const CallEnv& env, std::string_view s) {
  // The environment may have no print function, or an empty one; the output is then dropped
  // without an error.
  if (env.print && *env.print) (*env.print)(s);
}

// ------------------------------------------------------------------ text

// Scripts pass the same few patterns on every run; compiled programs are
// kept (shared, thread-safe) so a run pays for a lookup only.
class RegexCache {
 public:
  Result<regex::Regex> Get(const std::string& pattern) {
    {
      // The lock is held for the lookup and again for the insert, but not while compiling, so one
      // slow pattern does not hold up other threads. Two threads may therefore compile the same
      // pattern at once; emplace keeps the first entry and both results are usable.
      std::lock_guard lock(mu_);
      auto it = cache_.find(pattern);
      if (it != cache_.end()) return it->second;
    }
    auto re = regex::Regex::Compile(pattern);
    // Failed compilations are not kept, so a bad pattern is compiled again on each use. Patterns
    // over kMaxPatternBytes are left out too, which bounds the memory the keys can take.
    if (!re || pattern.size() > kMaxPatternBytes) return re;
    std::lock_guard lock(mu_);
    // A full cache is emptied in one go, with no record of which entries were used last. The
    // patterns still in use are compiled again on their next call.
    if (cache_.size() >= kMaxEntries) cache_.clear();
    cache_.emplace(pattern, *re);
    return re;
  }

 private:
  static constexpr size_t kMaxEntries = 512;
  static constexpr size_t kMaxPatternBytes = 4096;
  std::mutex mu_;
  std::unordered_map<std::string, regex::Regex> cache_;  // guarded by mu_
};

// Gives the compiled pattern, or nullopt with err set to an error value that the caller returns to
// the script. err is left alone on success.
std::optional<regex::Regex> CompileRe(const std::string& pattern, Value& err) {
  // Allocated once and never deleted, so no destructor runs at exit while another thread may still
  // be using the cache. Initialization of the static is thread-safe.
  static RegexCache* const cache = new RegexCache();
  auto re = cache->Get(pattern);
  if (!re) {
    err = WrapError(re.error().message());
    return std::nullopt;
  }
  return *re;
}

// re_find without a count: the first match only.
constexpr int64_t kFindOne = INT64_MIN;

// Returns an array with one entry per match, each entry an array of group maps, or undefined when
// nothing matches. Finding just the first match keeps the same nesting, so a script reads both
// forms alike.
Value FindResult(const regex::Regex& re, const std::string& s, int64_t count,
                 const CallEnv& env) {
  // idx holds a begin and end byte offset per group, with the whole match first. For (a)(b)? on
  // "xa" it is 1,2, 1,2, -1,-1: the last group took no part, so its text is empty and its begin
  // and end are -1.
  auto group_maps = [&](const std::vector<std::ptrdiff_t>& idx) {
    // Each group is a map of three members and a text within the match.
    const auto groups_n = static_cast<int64_t>(idx.size() / 2);
    // Each group is charged as if it were as long as the whole match, which it cannot exceed. The
    // estimate is thus on the high side, but it needs no pass over the groups.
    EnsureBytes(groups_n * (3 * kValueCost * 4 + kValueCost + StringCost(static_cast<size_t>(
                                                                     idx[1] - idx[0]))) +
                kValueCost * (groups_n + 2));
    ValueArray groups;
    for (size_t g = 0; g + 1 < idx.size(); g += 2) {
      ValueMap m;
      if (idx[g] >= 0) {
        m["text"] = Value::String(s.substr(static_cast<size_t>(idx[g]),
                                           static_cast<size_t>(idx[g + 1] - idx[g])));
      } else {
        m["text"] = Value::String("");
      }
      m["begin"] = Value::Int(idx[g]);
      m["end"] = Value::Int(idx[g + 1]);
      groups.push_back(Value::Map(std::move(m)));
    }
    return Value::Array(std::move(groups));
  };
  if (count == kFindOne) {
    auto idx = re.FindStringSubmatchIndex(s);
    // Has to come before group_maps, which reads the first two offsets without looking at the
    // size.
    if (idx.empty()) return Value();
    return Value::Array({group_maps(idx)});
  }
  ValueArray out;
  int64_t seen = 0;
  // The visitor takes an int, so a large count is cut to 2^30 before narrowing. Any negative count
  // other than kFindOne becomes -1, meaning no limit.
  re.VisitAllStringSubmatchIndex(
      s, count < 0 ? -1 : static_cast<int>(std::min<int64_t>(count, 1 << 30)),
      [&](const std::vector<std::ptrdiff_t>& idx) {
        // Counting first means the clock is read at match 64, 128 and so on; a text with fewer
        // matches never pays for it.
        if (++seen % kMatchesPerDeadlineCheck == 0) CheckDeadline(env);
        out.push_back(group_maps(idx));
        return true;
      });
  if (out.empty()) return Value();
  return Value::Array(std::move(out));
}

// Go's Regexp.Split, each part checked against the budget before it is
// made: an empty pattern splits a text into as many parts as it has runes.
Value ReSplit(const regex::Regex& re, const std::string& s, int64_t n, const CallEnv& env) {
  ValueArray out;
  auto add = [&](size_t begin, size_t end) {
    EnsureBytes(StringCost(end - begin) + 2 * kValueCost);
    out.push_back(Value::String(s.substr(begin, end - begin)));
  };
  if (n == 0) return Value::Array(std::move(out));
  // Empty text gives one empty part, unless the pattern is empty too, in which case it goes
  // through the loop below and gives none.
  if (!re.String().empty() && s.empty()) {
    add(0, 0);
    return Value::Array(std::move(out));
  }
  size_t beg = 0, end = 0;
  int64_t seen = 0;
  re.VisitAllStringSubmatchIndex(
      s, n < 0 ? -1 : static_cast<int>(std::min<int64_t>(n, 1 << 30)),
      [&](const std::vector<std::ptrdiff_t>& m) {
        if (++seen % kMatchesPerDeadlineCheck == 0) CheckDeadline(env);
        // One part is held back for the rest of the text. Splitting "a,b,c" on a comma with n = 2
        // adds "a", stops at the second comma, and the line after the loop adds "b,c".
        if (n > 0 && static_cast<int64_t>(out.size()) == n - 1) return false;
        end = static_cast<size_t>(m[0]);
        // A match that ends at offset 0 is empty and at the very start. Adding a part for it would
        // put an empty text in front of the first real one.
        if (m[1] == 0) return true;
        add(beg, end);
        beg = static_cast<size_t>(m[1]);
        return true;
      });
  // end is the start of the last match used. If that is the end of the text, the match was empty
  // and the part before it is already in. An empty pattern on "ab" gives "a" and "b" with no empty
  // part after them.
  if (end != s.size()) add(beg, s.size());
  return Value::Array(std::move(out));
}

// ReplaceAllString with the budget checked before each replacement is
// added: a template with group references can multiply the text.
std::string ReplaceBounded(const regex::Regex& re, const std::string& src, const std::string& repl,
                           const CallEnv& env) {
  std::string out;
  size_t last = 0;
  // Counting dollar signs gives an upper bound on the group references. An escaped dollar is
  // counted as well, which only makes the check stricter. For "$1-$1" and a match of 10 bytes the
  // check allows 5 + 2 * 10 = 25 bytes where at most 21 are written.
  const auto refs = static_cast<size_t>(std::count(repl.begin(), repl.end(), '$'));
  int64_t seen = 0;
  re.VisitAllStringSubmatchIndex(src, -1, [&](const std::vector<std::ptrdiff_t>& m) {
    if (++seen % kMatchesPerDeadlineCheck == 0) CheckDeadline(env);
    size_t b = static_cast<size_t>(m[0]), e = static_cast<size_t>(m[1]);
    // A reference expands to a group, which lies within the match.
    EnsureBytes(StringCost(out.size() + (b - last) + repl.size() + refs * (e - b)));
    out.append(src, last, b - last);
    re.Expand(out, repl, src, m);
    last = e;
    return true;
  });
  // The tail after the last match gets its own check. When nothing matched, last is still 0 and
  // this copies the whole text.
  EnsureBytes(StringCost(out.size() + (src.size() - last)));
  out.append(src, last, std::string::npos);
  return out;
}

// Gives the script an object whose functions each hold their own copy of the compiled pattern, so
// it keeps working after the cache drops the entry. Arguments are those of the re_ functions
// without the leading pattern.
Value RegexObject(const regex::Regex& re) {
  ValueMap m;
  AddFn(m, "match", [re](Args a) {
    WantArgs(a, 1);
    return Value::Bool(re.MatchString(ArgStr(a, 0, "first")));
  });
  AddEnvFn(m, "find", [re](Args a, const CallEnv& env) {
    if (a.empty() || a.size() > 2) ThrowArgCount();
    if (a.size() == 1) return FindResult(re, ArgStr(a, 0, "first"), kFindOne, env);
    return FindResult(re, ArgStr(a, 0, "first"), ArgInt(a, 1, "second"), env);
  });
  AddEnvFn(m, "replace", [re](Args a, const CallEnv& env) {
    WantArgs(a, 2);
    return Value::String(ReplaceBounded(re, ArgStr(a, 0, "first"), ArgStr(a, 1, "second"), env));
  });
  AddEnvFn(m, "split", [re](Args a, const CallEnv& env) {
    if (a.empty() || a.size() > 2) ThrowArgCount();
    // Without a count the split has no limit.
    int64_t n = a.size() == 2 ? ArgInt(a, 1, "second") : -1;
    return ReSplit(re, ArgStr(a, 0, "first"), n, env);
  });
  return Value::Map(std::move(m), true);
}

std::string Repeat(const std::string& s, int64_t n) {
  if (n < 0) throw ScriptError{"negative repeat count"};
  if (s.empty() || n == 0) return "";
  // Dividing instead of multiplying keeps the test itself from overflowing. Once it passes, the
  // product is at most 2^60, so it fits both size_t and the signed cost. The empty text was
  // returned earlier, so the divisor is not zero.
  if (static_cast<uint64_t>(n) > (uint64_t{1} << 60) / s.size()) {
    throw ScriptError{"object allocation limit exceeded"};
  }
  const size_t size = s.size() * static_cast<size_t>(n);
  EnsureBytes(StringCost(size));
  // Doubling what is there takes a few dozen copies, not one per repeat.
  std::string out;
  out.reserve(size);
  out = s;
  while (out.size() <= size / 2) out.append(out.data(), out.size());
  // The loop ends once out is more than half the final size, so what is missing is no longer than
  // what is there. Repeating "ab" five times grows 2, 4, 8 and then adds the last 2 bytes.
  out.append(out.data(), size - out.size());
  return out;
}

// Go's strings.Replace. The replacements are counted first, so the size of
// the result is checked before any of it is made.
std::string Replace(const std::string& s, const std::string& old, const std::string& nw,
                    int64_t n) {
  // A limit of zero replaces nothing and a negative one has no limit. Replacing a text by itself
  // changes nothing either, so the counting is skipped.
  if (n == 0 || old == nw) return s;
  int64_t count = 0;
  if (old.empty()) {
    // An empty old text matches before the first rune and after each one, so there is one place
    // more than there are runes.
    count = static_cast<int64_t>(unicode::RuneCount(s)) + 1;
  } else {
    for (size_t at = s.find(old); at != std::string::npos && (n < 0 || count < n);
         at = s.find(old, at + old.size())) {
      ++count;
    }
  }
  if (n > 0 && count > n) count = n;
  if (count == 0) return s;
  // The difference is signed because the new text may be shorter than the old. Replacing one X in
  // "aXbXc" by "--" gives 5 + 1 * (2 - 1) = 6 bytes, the length of "a--bXc". With an empty old
  // text and "-" on "ab" it is 2 + 3 = 5, for "-a-b-".
  const auto size = static_cast<int64_t>(s.size()) +
                    count * (static_cast<int64_t>(nw.size()) - static_cast<int64_t>(old.size()));
  EnsureBytes(StringCost(static_cast<size_t>(size)));
  std::string out;
  out.reserve(static_cast<size_t>(size));
  size_t pos = 0;
  for (int64_t done = 0; done < count; ++done) {
    if (old.empty()) {
      // The new text goes before the first rune and after every rune.
      if (done > 0) {
        size_t len = unicode::DecodeRune(std::string_view(s).substr(pos)).size;
        out.append(s, pos, len);
        pos += len;
      }
      out += nw;
      continue;
    }
    // Needs no check for npos: count is no higher than the number of matches found above, and this
    // search walks through the same ones.
    size_t at = s.find(old, pos);
    out.append(s, pos, at - pos);
    out += nw;
    pos = at + old.size();
  }
  out.append(s, pos, std::string::npos);
  return out;
}

// Raises the first rune of each word and leaves the others as they are, so "heLLO" becomes
// "HeLLO". Digits, underscores and apostrophes count as part of a word: "don't" becomes "Don't",
// and "2nd" stays as it is.
std::string Title(const std::string& s) {
  std::string out;
  bool prev_letter = false;
  std::string_view v = s;
  while (!v.empty()) {
    auto r = unicode::DecodeRune(v);
    bool letter = unicode::IsLetter(r.rune) || unicode::IsDigit(r.rune) || r.rune == '_' || r.rune == '\'';
    char32_t c = r.rune;
    if (letter && !prev_letter) c = unicode::ToUpper(c);
    // A bad byte decodes as U+FFFD with size 1. The byte itself is copied, as encoding the rune
    // would turn one byte into three. A real U+FFFD in the text has size 3 and takes the other
    // branch.
    if (r.rune == 0xFFFD && r.size == 1) out += v[0];
    else unicode::AppendRune(out, c);
    prev_letter = letter;
    v.remove_prefix(r.size);
  }
  return out;
}

// Returns the byte offset of the first rune of s that also occurs in chars, or of the last such
// rune when last is set, or -1. Runes are compared in encoded form, so a multi-byte rune matches
// as a whole. The search for the last one also runs forward, overwriting found on each hit.
int64_t IndexAny(std::string_view s, std::string_view chars, bool last) {
  int64_t found = -1;
  size_t off = 0;
  while (off < s.size()) {
    auto r = unicode::DecodeRune(s.substr(off));
    std::string enc;
    unicode::AppendRune(enc, r.rune);
    if (chars.find(enc) != std::string_view::npos) {
      found = static_cast<int64_t>(off);
      if (!last) return found;
    }
    off += r.size;
  }
  return found;
}

// Like a split, except that each part keeps the separator that ends it. The parts are views into
// s. "a,b,c" gives "a,", "b," and "c", and with n = 2 it gives "a," and "b,c".
std::vector<std::string_view> SplitAfter(std::string_view s, std::string_view sep, int64_t n) {
  std::vector<std::string_view> out;
  if (n == 0) return out;
  if (sep.empty()) {
    size_t off = 0;
    while (off < s.size()) {
      // The last part allowed takes the rest of the text, so nothing is lost when the limit is
      // below the number of runes.
      if (n > 0 && static_cast<int64_t>(out.size()) == n - 1) {
        out.push_back(s.substr(off));
        return out;
      }
      size_t len = unicode::DecodeRune(s.substr(off)).size;
      out.push_back(s.substr(off, len));
      off += len;
    }
    return out;
  }
  size_t start = 0;
  while (n < 0 || static_cast<int64_t>(out.size()) < n - 1) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) break;
    out.push_back(s.substr(start, at + sep.size() - start));
    start = at + sep.size();
  }
  // What follows the last separator is added even when it is empty, so "a," gives "a," and an
  // empty part. CountSplit counts the same way.
  out.push_back(s.substr(start));
  return out;
}

// n is a length in bytes, not runes. A text that is already long enough comes back unchanged, as
// does any text when pad is empty, since the fill loop would then never advance.
std::string Pad(const std::string& s, int64_t n, const std::string& pad, bool left) {
  if (n <= static_cast<int64_t>(s.size()) || pad.empty()) return s;
  EnsureBytes(StringCost(static_cast<size_t>(n)));
  const size_t need = static_cast<size_t>(n) - s.size();
  std::string out;
  out.reserve(static_cast<size_t>(n));
  if (!left) out += s;
  for (size_t filled = 0; filled < need; filled += pad.size()) {
    // The last copy of pad is cut to fit. Padding "ab" to 7 with "xyz" needs 5 bytes, which gives
    // "xyz" and "xy"; on the left the result is "xyzxyab".
    out.append(pad, 0, std::min(pad.size(), need - filled));
  }
  if (left) out += s;
  return out;
}

Value StrResult(std::string s) { return Value::String(std::move(s)); }

// ------------------------------------------------------------------ json

void EncodeJson(std::string& out, const Value& v, int depth) {
  if (depth > kMaxConvertDepthInternal) throw ScriptError{"json: value nested too deeply"};
  // Checks what has been written so far on entry to each value, so long arrays of small items are
  // caught as they grow. Texts, bytes and keys can be large on their own and are checked again
  // before they are appended.
  EnsureBytes(StringCost(out.size()));
  switch (v.kind()) {
    case Kind::kUndefined: out += "null"; return;
    case Kind::kBool: out += v.AsBool() ? "true" : "false"; return;
    case Kind::kInt: json::AppendInt(out, v.AsInt()); return;
    case Kind::kChar: json::AppendInt(out, v.AsChar()); return;
    case Kind::kFloat:
      // JSON has no form for NaN or infinity, so a number that cannot be written ends the encoding
      // with a throw and no partial result reaches the script.
      if (!json::AppendDouble(out, v.AsFloat()))
        throw ScriptError{"json: unsupported value: " + v.Repr()};
      return;
    case Kind::kString:
      EnsureBytes(StringCost(out.size() + json::QuotedSize(v.Str())));
      json::AppendString(out, v.Str());
      return;
    case Kind::kBytes:
      // Base64 writes 4 characters for each 3 bytes begun, and the 2 is for the quote marks. Five
      // bytes take 4 * ((5 + 2) / 3) + 2 = 10 characters.
      EnsureBytes(StringCost(out.size() + 4 * ((v.Str().size() + 2) / 3) + 2));
      out += '"';
      out += encoding::Base64Encode(v.Str());
      out += '"';
      return;
    case Kind::kArray:
    case Kind::kImmutableArray: {
      out += '[';
      bool first = true;
      for (const Value& x : v.Items()) {
        if (!first) out += ',';
        first = false;
        EncodeJson(out, x, depth + 1);
      }
      out += ']';
      return;
    }
    case Kind::kMap:
    case Kind::kImmutableMap: {
      out += '{';
      bool first = true;
      for (const auto& [k, x] : v.Members()) {
        if (!first) out += ',';
        first = false;
        EnsureBytes(StringCost(out.size() + json::QuotedSize(k) + 1));
        json::AppendString(out, k);
        out += ':';
        EncodeJson(out, x, depth + 1);
      }
      out += '}';
      return;
    }
    case Kind::kError:
      out += "{\"error\":";
      EncodeJson(out, v.ErrorPayload(), depth + 1);
      out += '}';
      return;
    case Kind::kTime: json::AppendString(out, TimeString(v.AsTime())); return;
    // Functions have no JSON form; they are written as null instead of failing, so a map that
    // holds some can still be encoded.
    case Kind::kFunction:
    case Kind::kNative: out += "null"; return;
  }
}

// Shared body for the table of one-argument functions in MathModule. Results go back as they are:
// NaN or infinity is a normal value for the script, not an error.
Value MathF1(double (*f)(double), Args a) {
  WantArgs(a, 1);
  return Value::Float(f(ArgFloat(a, 0, "first")));
}
Value MathF2(double (*f)(double, double), Args a) {
  WantArgs(a, 2);
  return Value::Float(f(ArgFloat(a, 0, "first"), ArgFloat(a, 1, "second")));
}

// A generator with the lock that guards it. The engine starts from a random seed, so sequences
// differ from run to run until a seed is set.
struct RandState {
  std::mutex mu;
  std::mt19937_64 engine{std::random_device{}()};
};

// Created on first use and never deleted, so it remains valid for calls made while the process
// exits.
RandState& GlobalRand() {
  static RandState* state = new RandState();
  return *state;
}

// Adds the random functions to m, drawing from st. Each function holds a reference to st, so the
// state lives as long as any one of them does.
void AddRandFns(ValueMap& m, std::shared_ptr<RandState> st) {
  // Runs fn on the engine with the lock held. The mutex is not recursive, so fn must not call with
  // again; arguments are converted and results built outside it.
  auto with = [st](auto fn) {
    std::lock_guard lock(st->mu);
    return fn(st->engine);
  };
  AddFn(m, "int", [with](Args a) {
    WantArgs(a, 0);
    // Dropping one of the 64 bits leaves a value from 0 to INT64_MAX, so the result is never
    // negative.
    return Value::Int(with([](auto& e) { return static_cast<int64_t>(e() >> 1); }));
  });
  AddFn(m, "float", [with](Args a) {
    WantArgs(a, 0);
    // The distribution is made anew on each call and keeps nothing between calls. What comes out
    // depends on the engine alone, so reseeding repeats the sequence exactly.
    return Value::Float(with([](auto& e) { return std::uniform_real_distribution<double>(0, 1)(e); }));
  });
  AddFn(m, "intn", [with](Args a) {
    WantArgs(a, 1);
    int64_t n = ArgInt(a, 0, "first");
    if (n <= 0) throw ScriptError{"invalid argument to Int63n"};
    // The distribution includes both ends, hence n - 1. For n = 1 the result is always 0; zero and
    // negative values were refused above.
    return Value::Int(with([n](auto& e) { return std::uniform_int_distribution<int64_t>(0, n - 1)(e); }));
  });
  AddFn(m, "exp_float", [with](Args a) {
    WantArgs(a, 0);
    return Value::Float(with([](auto& e) { return std::exponential_distribution<double>(1)(e); }));
  });
  AddFn(m, "norm_float", [with](Args a) {
    WantArgs(a, 0);
    return Value::Float(with([](auto& e) { return std::normal_distribution<double>(0, 1)(e); }));
  });
  AddFn(m, "perm", [with](Args a) {
    WantArgs(a, 1);
    int64_t n = ArgInt(a, 0, "first");
    if (n < 0) throw ScriptError{"invalid argument to Perm"};
    // Stops huge counts before the multiplication by kValueCost, which could otherwise overflow
    // and slip past the budget.
    if (n > (int64_t{1} << 40)) throw ScriptError{"object allocation limit exceeded"};
    EnsureBytes(kValueCost * n);
    std::vector<int64_t> p(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) p[static_cast<size_t>(i)] = i;
    // The lock is held for the shuffle alone; filling the vector and turning it into script values
    // need no engine. The callback returns 0 because with passes on a result.
    with([&p](auto& e) {
      std::shuffle(p.begin(), p.end(), e);
      return 0;
    });
    ValueArray items;
    for (int64_t x : p) items.push_back(Value::Int(x));
    return Value::Array(std::move(items));
  });
  AddFn(m, "seed", [with](Args a) {
    WantArgs(a, 1);
    int64_t s = ArgInt(a, 0, "first");
    // Reseeds the state these functions share. For the global generator that changes the sequence
    // for other users of it as well; an object made by rand is affected by its own seed function
    // alone.
    with([s](auto& e) {
      e.seed(static_cast<uint64_t>(s));
      return 0;
    });
    return Value();
  });
  AddFn(m, "read", [with](Args a) {
    WantArgs(a, 1);
    if (a[0].kind() != Kind::kBytes) ThrowArgType("first", "bytes", a[0]);
    // Fills the argument's own buffer in place and keeps its length, so whatever else refers to
    // the same bytes object sees the new content. The kind check above is what makes the cast to
    // StringObject valid. Ordinary strings are refused, so their text is not changed.
    auto& text = static_cast<StringObject*>(a[0].object().get())->text;
    with([&text](auto& e) {
      for (char& c : text) c = static_cast<char>(e() & 0xFF);
      return 0;
    });
    return Value::Int(static_cast<int64_t>(text.size()));
  });
}

}  // namespace

ValueMap FmtModule() {
  ValueMap m;
  AddEnvFn(m, "print", [](Args a, const CallEnv& env) {
    Print(env, PrintText(a, false));
    return Value();
  });
  AddEnvFn(m, "println", [](Args a, const CallEnv& env) {
    // The newline is appended after the joined text, so calling it without arguments prints an
    // empty line.
    Print(env, PrintText(a, true) + "\n");
    return Value();
  });
  AddEnvFn(m, "printf", [](Args a, const CallEnv& env) {
    if (a.empty()) ThrowArgCount();
    if (a[0].kind() != Kind::kString) ThrowArgType("first", "string", a[0]);
    // A format without further arguments is printed as it stands and never interpreted, so "100%"
    // needs no escaping. sprintf follows the same rule.
    Print(env, a.size() == 1 ? a[0].Str() : Format(a[0].Str(), a.subspan(1)));
    return Value();
  });
  AddFn(m, "sprintf", [](Args a) {
    if (a.empty()) ThrowArgCount();
    if (a[0].kind() != Kind::kString) ThrowArgType("first", "string", a[0]);
    if (a.size() == 1) return a[0];
    return Value::String(Format(a[0].Str(), a.subspan(1)));
  });
  return m;
}

ValueMap TextModule() {
  ValueMap m;
  AddFn(m, "re_match", [](Args a) {
    WantArgs(a, 2);
    // err is filled by CompileRe when the pattern is bad. It is returned as the function's result,
    // so the script can test for it and go on.
    Value err;
    auto re = CompileRe(ArgStr(a, 0, "first"), err);
    if (!re) return err;
    return Value::Bool(re->MatchString(ArgStr(a, 1, "second")));
  });
  AddEnvFn(m, "re_find", [](Args a, const CallEnv& env) {
    if (a.size() < 2 || a.size() > 3) ThrowArgCount();
    Value err;
    auto re = CompileRe(ArgStr(a, 0, "first"), err);
    if (!re) return err;
    if (a.size() == 2) return FindResult(*re, ArgStr(a, 1, "second"), kFindOne, env);
    return FindResult(*re, ArgStr(a, 1, "second"), ArgInt(a, 2, "third"), env);
  });
  AddEnvFn(m, "re_replace", [](Args a, const CallEnv& env) {
    WantArgs(a, 3);
    Value err;
    auto re = CompileRe(ArgStr(a, 0, "first"), err);
    if (!re) return err;
    return Value::String(ReplaceBounded(*re, ArgStr(a, 1, "second"), ArgStr(a, 2, "third"), env));
  });
  AddEnvFn(m, "re_split", [](Args a, const CallEnv& env) {
    if (a.size() < 2 || a.size() > 3) ThrowArgCount();
    Value err;
    auto re = CompileRe(ArgStr(a, 0, "first"), err);
    if (!re) return err;
    int64_t n = a.size() == 3 ? ArgInt(a, 2, "third") : -1;
    return ReSplit(*re, ArgStr(a, 1, "second"), n, env);
  });
  AddFn(m, "re_compile", [](Args a) {
    WantArgs(a, 1);
    Value err;
    auto re = CompileRe(ArgStr(a, 0, "first"), err);
    if (!re) return err;
    return RegexObject(*re);
  });
  AddFn(m, "compare", [](Args a) {
    WantArgs(a, 2);
    int c = ArgStr(a, 0, "first").compare(ArgStr(a, 1, "second"));
    // std::string::compare promises just the sign of its result, so it is reduced to -1, 0 or 1.
    // The order is by bytes, not by language rules.
    return Value::Int(c < 0 ? -1 : c > 0 ? 1 : 0);
  });
  AddFn(m, "contains", [](Args a) {
    WantArgs(a, 2);
    return Value::Bool(text::Contains(ArgStr(a, 0, "first"), ArgStr(a, 1, "second")));
  });
  AddFn(m, "contains_any", [](Args a) {
    WantArgs(a, 2);
    return Value::Bool(IndexAny(ArgStr(a, 0, "first"), ArgStr(a, 1, "second"), false) >= 0);
  });
  AddFn(m, "count", [](Args a) {
    WantArgs(a, 2);
    std::string s = ArgStr(a, 0, "first"), sub = ArgStr(a, 1, "second");
    // An empty text is found before each rune and at the end. It also has to be handled apart
    // because the loop below would not advance by its length.
    if (sub.empty()) return Value::Int(static_cast<int64_t>(unicode::RuneCount(s)) + 1);
    int64_t n = 0;
    // Matches do not overlap: the search goes on after the end of the last one, so "aa" is counted
    // twice in "aaaa".
    for (size_t p = s.find(sub); p != std::string::npos; p = s.find(sub, p + sub.size())) ++n;
    return Value::Int(n);
  });
  AddFn(m, "equal_fold", [](Args a) {
    WantArgs(a, 2);
    return Value::Bool(text::EqualFold(ArgStr(a, 0, "first"), ArgStr(a, 1, "second")));
  });
  AddFn(m, "fields", [](Args a) {
    WantArgs(a, 1);
    std::string s = ArgStr(a, 0, "first");
    // Counted and checked first, because the vector of views is itself memory that grows with the
    // number of fields. The views point into s, which is why the text is kept in a variable.
    EnsureParts(s, CountFields(s));
    return StringArray(text::Fields(s));
  });
  AddFn(m, "has_prefix", [](Args a) {
    WantArgs(a, 2);
    return Value::Bool(text::HasPrefix(ArgStr(a, 0, "first"), ArgStr(a, 1, "second")));
  });
  AddFn(m, "has_suffix", [](Args a) {
    WantArgs(a, 2);
    return Value::Bool(text::HasSuffix(ArgStr(a, 0, "first"), ArgStr(a, 1, "second")));
  });
  AddFn(m, "index", [](Args a) {
    WantArgs(a, 2);
    size_t p = ArgStr(a, 0, "first").find(ArgStr(a, 1, "second"));
    // The result is a byte offset, whereas substr takes rune positions. In "éa" the letter a is at
    // index 2 but at position 1 for substr.
    return Value::Int(p == std::string::npos ? -1 : static_cast<int64_t>(p));
  });
  AddFn(m, "index_any", [](Args a) {
    WantArgs(a, 2);
    return Value::Int(IndexAny(ArgStr(a, 0, "first"), ArgStr(a, 1, "second"), false));
  });
  AddFn(m, "last_index", [](Args a) {
    WantArgs(a, 2);
    size_t p = ArgStr(a, 0, "first").rfind(ArgStr(a, 1, "second"));
    return Value::Int(p == std::string::npos ? -1 : static_cast<int64_t>(p));
  });
  AddFn(m, "last_index_any", [](Args a) {
    WantArgs(a, 2);
    return Value::Int(IndexAny(ArgStr(a, 0, "first"), ArgStr(a, 1, "second"), true));
  });
  AddFn(m, "join", [](Args a) {
    WantArgs(a, 2);
    if (!a[0].IsArray()) ThrowArgType("first", "array", a[0]);
    std::string sep = ArgStr(a, 1, "second");
    const ValueArray& items = a[0].Items();
    // One separator fewer than there are items. The test for empty keeps size() - 1 from wrapping
    // around.
    size_t size = items.empty() ? 0 : sep.size() * (items.size() - 1);
    for (const Value& v : items) {
      // This first pass both checks the items and adds up their lengths, so a wrong item throws
      // before anything is built and the second pass needs no further check.
      if (!v.IsStringLike()) ThrowArgType("first", "array of strings", v);
      size += v.Str().size();
    }
    EnsureBytes(StringCost(size));
    std::string out;
    out.reserve(size);
    bool first = true;
    for (const Value& v : items) {
      if (!first) out += sep;
      first = false;
      out += v.Str();
    }
    return Value::String(std::move(out));
  });
  AddFn(m, "repeat", [](Args a) {
    WantArgs(a, 2);
    return Value::String(Repeat(ArgStr(a, 0, "first"), ArgInt(a, 1, "second")));
  });
  AddFn(m, "replace", [](Args a) {
    WantArgs(a, 4);
    return Value::String(Replace(ArgStr(a, 0, "first"), ArgStr(a, 1, "second"),
                                 ArgStr(a, 2, "third"), ArgInt(a, 3, "fourth")));
  });
  AddFn(m, "split", [](Args a) {
    WantArgs(a, 2);
    std::string s = ArgStr(a, 0, "first"), sep = ArgStr(a, 1, "second");
    EnsureParts(s, CountSplit(s, sep, -1));
    return StringArray(text::Split(s, sep));
  });
  AddFn(m, "split_n", [](Args a) {
    WantArgs(a, 3);
    std::string s = ArgStr(a, 0, "first"), sep = ArgStr(a, 1, "second");
    // Clamping before the narrowing keeps a large value from wrapping into a small or negative
    // one. Any negative limit becomes -1. Count and split get the same n, so the room asked for
    // matches the parts made.
    const int n = static_cast<int>(std::clamp<int64_t>(ArgInt(a, 2, "third"), -1, INT32_MAX));
    EnsureParts(s, CountSplit(s, sep, n));
    return StringArray(text::SplitN(s, sep, n));
  });
  AddFn(m, "split_after", [](Args a) {
    WantArgs(a, 2);
    std::string s = ArgStr(a, 0, "first"), sep = ArgStr(a, 1, "second");
    EnsureParts(s, CountSplit(s, sep, -1));
    return StringArray(SplitAfter(s, sep, -1));
  });
  AddFn(m, "split_after_n", [](Args a) {
    WantArgs(a, 3);
    std::string s = ArgStr(a, 0, "first"), sep = ArgStr(a, 1, "second");
    const int64_t n = ArgInt(a, 2, "third");
    EnsureParts(s, CountSplit(s, sep, n));
    return StringArray(SplitAfter(s, sep, n));
  });
  AddFn(m, "title", [](Args a) {
    WantArgs(a, 1);
    std::string s = ArgStr(a, 0, "first");
    EnsureBytes(StringCost(s.size()));
    return StrResult(Title(s));
  });
  AddFn(m, "to_lower", [](Args a) {
    WantArgs(a, 1);
    std::string s = ArgStr(a, 0, "first");
    EnsureBytes(StringCost(s.size()));
    return StrResult(text::ToLower(s));
  });
  AddFn(m, "to_upper", [](Args a) {
    WantArgs(a, 1);
    std::string s = ArgStr(a, 0, "first");
    EnsureBytes(StringCost(s.size()));
    return StrResult(text::ToUpper(s));
  });
  AddFn(m, "to_title", [](Args a) {
    WantArgs(a, 1);
    std::string s = ArgStr(a, 0, "first");
    EnsureBytes(StringCost(s.size()));
    // Maps the text in the same way as to_upper.
    return StrResult(text::ToUpper(s));
  });
  AddFn(m, "pad_left", [](Args a) {
    if (a.size() < 2 || a.size() > 3) ThrowArgCount();
    std::string pad = a.size() == 3 ? ArgStr(a, 2, "third") : " ";
    return StrResult(Pad(ArgStr(a, 0, "first"), ArgInt(a, 1, "second"), pad, true));
  });
  AddFn(m, "pad_right", [](Args a) {
    if (a.size() < 2 || a.size() > 3) ThrowArgCount();
    std::string pad = a.size() == 3 ? ArgStr(a, 2, "third") : " ";
    return StrResult(Pad(ArgStr(a, 0, "first"), ArgInt(a, 1, "second"), pad, false));
  });
  AddFn(m, "trim", [](Args a) {
    WantArgs(a, 2);
    std::string s = ArgStr(a, 0, "first");
    // The trimmed text is copied into a new string before s goes out of scope; the other trim
    // functions do the same.
    return StrResult(std::string(text::Trim(s, ArgStr(a, 1, "second"))));
  });
  AddFn(m, "trim_left", [](Args a) {
    WantArgs(a, 2);
    std::string s = ArgStr(a, 0, "first");
    return StrResult(std::string(text::TrimLeft(s, ArgStr(a, 1, "second"))));
  });
  AddFn(m, "trim_right", [](Args a) {
    WantArgs(a, 2);
    std::string s = ArgStr(a, 0, "first");
    return StrResult(std::string(text::TrimRight(s, ArgStr(a, 1, "second"))));
  });
  AddFn(m, "trim_prefix", [](Args a) {
    WantArgs(a, 2);
    std::string s = ArgStr(a, 0, "first");
    return StrResult(std::string(text::TrimPrefix(s, ArgStr(a, 1, "second"))));
  });
  AddFn(m, "trim_suffix", [](Args a) {
    WantArgs(a, 2);
    std::string s = ArgStr(a, 0, "first");
    return StrResult(std::string(text::TrimSuffix(s, ArgStr(a, 1, "second"))));
  });
  AddFn(m, "trim_space", [](Args a) {
    WantArgs(a, 1);
    std::string s = ArgStr(a, 0, "first");
    return StrResult(std::string(text::TrimSpace(s)));
  });
  AddFn(m, "substr", [](Args a) {
    if (a.size() < 2 || a.size() > 3) ThrowArgCount();
    std::string s = ArgStr(a, 0, "first");
    // Rune offsets are found by walking, not kept: a table of them would
    // take eight bytes per byte of text.
    const auto n = static_cast<int64_t>(unicode::RuneCount(s));
    int64_t lo = ArgInt(a, 1, "second");
    int64_t hi = a.size() == 3 ? ArgInt(a, 2, "third") : n;
    // Tested before clamping, so the order of the bounds as given decides. A start beyond the end
    // of the text without a third argument also throws, since hi is then the rune count.
    if (lo > hi) throw ScriptError{"invalid slice index"};
    // Positions outside the text are pulled to its ends, so a negative start means 0 and a large
    // end means the whole rest.
    lo = std::clamp<int64_t>(lo, 0, n);
    hi = std::clamp<int64_t>(hi, 0, n);
    size_t b = 0, e = 0;
    int64_t rune = 0;
    for (size_t off = 0;; off += unicode::DecodeRune(std::string_view(s).substr(off)).size, ++rune) {
      // Walks rune by rune and notes the byte offsets of both ends. The loop always stops, as hi
      // is at most n, and at n the offset is the size of the text. For "héllo" from 1 to 3 it
      // finds bytes 1 and 4, which gives "él".
      if (rune == lo) b = off;
      if (rune == hi) {
        e = off;
        break;
      }
    }
    return StrResult(s.substr(b, e - b));
  });
  AddFn(m, "atoi", [](Args a) {
    WantArgs(a, 1);
    auto r = text::Atoi(ArgStr(a, 0, "first"));
    // Text that is not a number gives an error value and does not throw, and the parse functions
    // below do likewise. A wrong argument count still throws.
    if (!r) return WrapError(r.error().message());
    return Value::Int(*r);
  });
  AddFn(m, "itoa", [](Args a) {
    WantArgs(a, 1);
    return StrResult(std::to_string(ArgInt(a, 0, "first")));
  });
  AddFn(m, "format_bool", [](Args a) {
    WantArgs(a, 1);
    if (a[0].kind() != Kind::kBool) ThrowArgType("first", "bool", a[0]);
    return StrResult(a[0].AsBool() ? "true" : "false");
  });
  AddFn(m, "format_float", [](Args a) {
    WantArgs(a, 4);
    if (a[0].kind() != Kind::kFloat) ThrowArgType("first", "float", a[0]);
    std::string f = ArgStr(a, 1, "second");
    // The format must be exactly one byte, as just its first character is passed on.
    if (f.size() != 1) ThrowArgType("second", "single char", a[1]);
    int64_t prec = ArgInt(a, 2, "third");
    // Anything other than 32 is treated as 64. The precision is limited to 1000, which bounds the
    // length of the result.
    int64_t bits = ArgInt(a, 3, "fourth") == 32 ? 32 : 64;
    return StrResult(text::FormatFloat(a[0].AsFloat(), f[0],
                                       static_cast<int>(std::clamp<int64_t>(prec, -1, 1000)),
                                       static_cast<int>(bits)));
  });
  AddFn(m, "format_int", [](Args a) {
    WantArgs(a, 2);
    if (a[0].kind() != Kind::kInt) ThrowArgType("first", "int", a[0]);
    int64_t base = ArgInt(a, 1, "second");
    if (base < 2 || base > 36) throw ScriptError{"strconv: illegal AppendInt/FormatInt base"};
    return StrResult(text::FormatInt(a[0].AsInt(), static_cast<int>(base)));
  });
  AddFn(m, "parse_bool", [](Args a) {
    WantArgs(a, 1);
    auto r = text::ParseBool(ArgStr(a, 0, "first"));
    if (!r) return WrapError(r.error().message());
    return Value::Bool(*r);
  });
  AddFn(m, "parse_float", [](Args a) {
    WantArgs(a, 2);
    auto r = text::ParseFloat(ArgStr(a, 0, "first"), static_cast<int>(ArgInt(a, 1, "second")));
    if (!r) return WrapError(r.error().message());
    return Value::Float(*r);
  });
  AddFn(m, "parse_int", [](Args a) {
    WantArgs(a, 3);
    // Clamping keeps large values from wrapping when narrowed: a base of 2^32 + 10 would otherwise
    // be read as 10.
    auto r = text::ParseInt(ArgStr(a, 0, "first"), static_cast<int>(std::clamp<int64_t>(ArgInt(a, 1, "second"), -1, 64)),
                            static_cast<int>(std::clamp<int64_t>(ArgInt(a, 2, "third"), -1, 128)));
    if (!r) return WrapError(r.error().message());
    return Value::Int(*r);
  });
  AddFn(m, "quote", [](Args a) {
    WantArgs(a, 1);
    return StrResult(QuoteBounded(ArgStr(a, 0, "first")));
  });
  AddFn(m, "unquote", [](Args a) {
    WantArgs(a, 1);
    std::string s = ArgStr(a, 0, "first");
    // Text between backquotes is taken as it is, without looking for escapes. The size test keeps
    // a single quote mark from being read as both the opening and the closing one.
    if (s.size() >= 2 && s.front() == '`' && s.back() == '`') return StrResult(s.substr(1, s.size() - 2));
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') {
      // Text in double quotes is read by the JSON parser, so it is JSON's escapes that are
      // understood. Whatever it refuses ends in the error below, as does text without matching
      // quotes.
      auto v = json::Parse(s);
      if (v && v->is_string()) return StrResult(std::string(v->as_string()));
    }
    return WrapError("invalid syntax");
  });
  return m;
}

ValueMap MathModule() {
  ValueMap m;
  m["e"] = Value::Float(M_E);
  m["pi"] = Value::Float(M_PI);
  m["phi"] = Value::Float(1.61803398874989484820458683436563811772030917980576286213544862);
  m["sqrt2"] = Value::Float(M_SQRT2);
  m["sqrt_e"] = Value::Float(1.64872127070012814684865078831848487473859758661561362149);
  m["sqrt_pi"] = Value::Float(1.77245385090551602729816748334114518279754945612238712821380779);
  m["sqrt_phi"] = Value::Float(1.27201964951406896425242246173749149171560804184009624861664038);
  m["ln2"] = Value::Float(M_LN2);
  m["log2e"] = Value::Float(M_LOG2E);
  m["ln10"] = Value::Float(M_LN10);
  m["log10e"] = Value::Float(M_LOG10E);
  m["max_float32"] = Value::Float(std::numeric_limits<float>::max());
  m["smallest_nonzero_float32"] = Value::Float(std::numeric_limits<float>::denorm_min());
  m["max_float64"] = Value::Float(std::numeric_limits<double>::max());
  m["smallest_nonzero_float64"] = Value::Float(std::numeric_limits<double>::denorm_min());
  m["max_int"] = Value::Int(INT64_MAX);
  m["min_int"] = Value::Int(INT64_MIN);
  m["max_int8"] = Value::Int(INT8_MAX);
  m["min_int8"] = Value::Int(INT8_MIN);
  m["max_int16"] = Value::Int(INT16_MAX);
  m["min_int16"] = Value::Int(INT16_MIN);
  m["max_int32"] = Value::Int(INT32_MAX);
  m["min_int32"] = Value::Int(INT32_MIN);
  m["max_int64"] = Value::Int(INT64_MAX);
  m["min_int64"] = Value::Int(INT64_MIN);
  // The unsigned limits stop at 32 bits, since the largest unsigned 64-bit number does not fit the
  // int64 that holds a script's int.
  m["max_uint8"] = Value::Int(UINT8_MAX);
  m["max_uint16"] = Value::Int(UINT16_MAX);
  m["max_uint32"] = Value::Int(UINT32_MAX);
  struct F1 {
    const char* name;
    double (*fn)(double);
  };
  // The standard functions have overloads for several types. A lambda without captures picks the
  // double version and converts to the plain function pointer the table needs. Rounding to even
  // uses nearbyint, which under the default rounding mode takes 2.5 to 2, where round gives 3.
  static const F1 kF1[] = {
      {"abs", [](double x) { return std::fabs(x); }}, {"acos", [](double x) { return std::acos(x); }},
      {"acosh", [](double x) { return std::acosh(x); }}, {"asin", [](double x) { return std::asin(x); }},
      {"asinh", [](double x) { return std::asinh(x); }}, {"atan", [](double x) { return std::atan(x); }},
      {"atanh", [](double x) { return std::atanh(x); }}, {"cbrt", [](double x) { return std::cbrt(x); }},
      {"ceil", [](double x) { return std::ceil(x); }}, {"cos", [](double x) { return std::cos(x); }},
      {"cosh", [](double x) { return std::cosh(x); }}, {"erf", [](double x) { return std::erf(x); }},
      {"erfc", [](double x) { return std::erfc(x); }}, {"exp", [](double x) { return std::exp(x); }},
      {"exp2", [](double x) { return std::exp2(x); }}, {"expm1", [](double x) { return std::expm1(x); }},
      {"floor", [](double x) { return std::floor(x); }}, {"gamma", [](double x) { return std::tgamma(x); }},
      {"j0", [](double x) { return ::j0(x); }}, {"j1", [](double x) { return ::j1(x); }},
      {"log", [](double x) { return std::log(x); }}, {"log10", [](double x) { return std::log10(x); }},
      {"log1p", [](double x) { return std::log1p(x); }}, {"log2", [](double x) { return std::log2(x); }},
      {"logb", [](double x) { return std::logb(x); }}, {"round", [](double x) { return std::round(x); }},
      {"round_to_even", [](double x) { return std::nearbyint(x); }},
      {"sin", [](double x) { return std::sin(x); }}, {"sinh", [](double x) { return std::sinh(x); }},
      {"sqrt", [](double x) { return std::sqrt(x); }}, {"tan", [](double x) { return std::tan(x); }},
      {"tanh", [](double x) { return std::tanh(x); }}, {"trunc", [](double x) { return std::trunc(x); }},
      {"y0", [](double x) { return ::y0(x); }}, {"y1", [](double x) { return ::y1(x); }},
  };
  for (const F1& f : kF1) {
    // The pointer is copied out so that the lambda captures it by value and does not refer to the
    // table entry.
    auto fn = f.fn;
    AddFn(m, f.name, [fn](Args a) { return MathF1(fn, a); });
  }
  struct F2 {
    const char* name;
    double (*fn)(double, double);
  };
  // fmax and fmin give the other operand when one is NaN, so max of NaN and 1 is 1. mod takes the
  // sign of its first argument, while remainder uses the nearest multiple: 5 and 3 give 2 and -1.
  static const F2 kF2[] = {
      {"atan2", [](double x, double y) { return std::atan2(x, y); }},
      {"copysign", [](double x, double y) { return std::copysign(x, y); }},
      {"dim", [](double x, double y) { return std::fdim(x, y); }},
      {"hypot", [](double x, double y) { return std::hypot(x, y); }},
      {"max", [](double x, double y) { return std::fmax(x, y); }},
      {"min", [](double x, double y) { return std::fmin(x, y); }},
      {"mod", [](double x, double y) { return std::fmod(x, y); }},
      {"nextafter", [](double x, double y) { return std::nextafter(x, y); }},
      {"pow", [](double x, double y) { return std::pow(x, y); }},
      {"remainder", [](double x, double y) { return std::remainder(x, y); }},
  };
  for (const F2& f : kF2) {
    auto fn = f.fn;
    AddFn(m, f.name, [fn](Args a) { return MathF2(fn, a); });
  }
  AddFn(m, "inf", [](Args a) {
    WantArgs(a, 1);
    return Value::Float(ArgInt(a, 0, "first") >= 0 ? INFINITY : -INFINITY);
  });
  AddFn(m, "nan", [](Args a) {
    WantArgs(a, 0);
    return Value::Float(NAN);
  });
  AddFn(m, "is_inf", [](Args a) {
    WantArgs(a, 2);
    double f = ArgFloat(a, 0, "first");
    int64_t sign = ArgInt(a, 1, "second");
    // A positive sign asks for positive infinity, a negative one for negative infinity, and zero
    // accepts either, as it satisfies both halves of the test.
    return Value::Bool((sign >= 0 && f == INFINITY) || (sign <= 0 && f == -INFINITY));
  });
  AddFn(m, "is_nan", [](Args a) {
    WantArgs(a, 1);
    return Value::Bool(std::isnan(ArgFloat(a, 0, "first")));
  });
  AddFn(m, "signbit", [](Args a) {
    WantArgs(a, 1);
    return Value::Bool(std::signbit(ArgFloat(a, 0, "first")));
  });
  AddFn(m, "ilogb", [](Args a) {
    WantArgs(a, 1);
    return Value::Int(std::ilogb(ArgFloat(a, 0, "first")));
  });
  AddFn(m, "ldexp", [](Args a) {
    WantArgs(a, 2);
    // The clamp keeps the exponent within int and does not change a result: a double spans about
    // 2,100 powers of two, so a shift of 100,000 already gives infinity or zero.
    return Value::Float(std::ldexp(ArgFloat(a, 0, "first"),
                                   static_cast<int>(std::clamp<int64_t>(ArgInt(a, 1, "second"), -100000, 100000))));
  });
  AddFn(m, "pow10", [](Args a) {
    WantArgs(a, 1);
    return Value::Float(std::pow(10.0, static_cast<double>(ArgInt(a, 0, "first"))));
  });
  AddFn(m, "jn", [](Args a) {
    WantArgs(a, 2);
    // The order is clamped to the int range because the C library function takes an int; a plain
    // cast could turn a large order into a quite different one.
    return Value::Float(::jn(static_cast<int>(std::clamp<int64_t>(ArgInt(a, 0, "first"), INT32_MIN, INT32_MAX)),
                             ArgFloat(a, 1, "second")));
  });
  AddFn(m, "yn", [](Args a) {
    WantArgs(a, 2);
    return Value::Float(::yn(static_cast<int>(std::clamp<int64_t>(ArgInt(a, 0, "first"), INT32_MIN, INT32_MAX)),
                             ArgFloat(a, 1, "second")));
  });
  return m;
}

ValueMap JsonModule() {
  ValueMap m;
  AddFn(m, "encode", [](Args a) {
    WantArgs(a, 1);
    std::string out;
    EncodeJson(out, a[0], 0);
    // The result is bytes, not a string. EncodeJson throws on failure, so there is no error value
    // to test for here.
    return Value::Bytes(std::move(out));
  });
  AddFn(m, "decode", [](Args a) {
    WantArgs(a, 1);
    // The text must be a string or bytes; a number is not turned into its digits first. Invalid
    // JSON gives an error value.
    std::string s = ArgBytes(a, 0, "first");
    auto v = json::Parse(s);
    if (!v) return WrapError(v.error().message());
    return FromJson(*v);
  });
  AddFn(m, "indent", [](Args a) {
    WantArgs(a, 3);
    std::string s = ArgBytes(a, 0, "first");
    auto v = json::Parse(s);
    if (!v) return WrapError(v.error().message());
    // The input is parsed and written again without its own white space, so earlier indentation
    // has no effect on the new one. Both texts exist at once, which is why the check below adds
    // their costs.
    std::string compact = json::WriteOrdered(*v);
    std::string prefix = ArgStr(a, 1, "second"), indent = ArgStr(a, 2, "third");
    // Deep nesting multiplies the indent: 10,000 levels of eight spaces
    // make 800 MB of a text of 20 KB. The exact size is known first.
    EnsureBytes(StringCost(compact.size()) + StringCost(json::IndentedSize(compact, prefix, indent)));
    return Value::Bytes(json::Indent(compact, prefix, indent));
  });
  AddFn(m, "html_escape", [](Args a) {
    WantArgs(a, 1);
    std::string s = ArgBytes(a, 0, "first");
    const auto escaped = static_cast<size_t>(
        std::count_if(s.begin(), s.end(), [](char c) { return c == '<' || c == '>' || c == '&'; }));
    // Each escaped character grows from one byte to six, so it adds 5. "a<b" has one and needs 3 +
    // 5 = 8 bytes.
    EnsureBytes(StringCost(s.size() + 5 * escaped));
    std::string out;
    out.reserve(s.size() + 5 * escaped);
    for (char c : s) {
      if (c == '<') out += "\\u003c";
      else if (c == '>') out += "\\u003e";
      else if (c == '&') out += "\\u0026";
      else out += c;
    }
    return Value::Bytes(std::move(out));
  });
  return m;
}

ValueMap Base64Module() {
  ValueMap m;
  struct Alpha {
    const char* enc;
    const char* dec;
    encoding::Base64 alphabet;
  };
  // Each row ties the two script names to one alphabet, so a pair encodes and decodes alike. The
  // raw forms leave out the padding.
  static const Alpha kAlphas[] = {{"encode", "decode", encoding::Base64::kStd},
                                  {"raw_encode", "raw_decode", encoding::Base64::kRawStd},
                                  {"url_encode", "url_decode", encoding::Base64::kURL},
                                  {"raw_url_encode", "raw_url_decode", encoding::Base64::kRawURL}};
  for (const Alpha& al : kAlphas) {
    auto alphabet = al.alphabet;
    AddFn(m, al.enc, [alphabet](Args a) {
      WantArgs(a, 1);
      std::string s = ArgBytes(a, 0, "first");
      // This is the length with padding. The raw forms are up to two characters shorter, so the
      // check holds for them too.
      EnsureBytes(StringCost(4 * ((s.size() + 2) / 3)));
      return Value::String(encoding::Base64Encode(s, alphabet));
    });
    AddFn(m, al.dec, [alphabet](Args a) {
      WantArgs(a, 1);
      auto r = encoding::Base64Decode(ArgStr(a, 0, "first"), alphabet);
      if (!r) return WrapError(r.error().message());
      return Value::Bytes(std::move(*r));
    });
  }
  return m;
}

ValueMap HexModule() {
  ValueMap m;
  AddFn(m, "encode", [](Args a) {
    WantArgs(a, 1);
    std::string s = ArgBytes(a, 0, "first");
    // Each byte becomes two hex digits.
    EnsureBytes(StringCost(2 * s.size()));
    return Value::String(encoding::HexEncode(s));
  });
  AddFn(m, "decode", [](Args a) {
    WantArgs(a, 1);
    auto r = encoding::HexDecode(ArgStr(a, 0, "first"));
    if (!r) return WrapError(r.error().message());
    return Value::Bytes(std::move(*r));
  });
  return m;
}

ValueMap RandModule() {
  ValueMap m;
  // This shared_ptr points to the global state but owns nothing, so dropping the last copy does
  // not delete it. It lets AddRandFns take the global state and a script's own generator in the
  // same way.
  std::shared_ptr<RandState> global(std::shared_ptr<RandState>{}, &GlobalRand());
  AddRandFns(m, global);
  AddFn(m, "rand", [](Args a) {
    WantArgs(a, 1);
    auto st = std::make_shared<RandState>();
    // The given seed replaces the random one at once, so two objects made with the same seed give
    // the same sequence. Their state is separate from the global generator and from each other.
    st->engine.seed(static_cast<uint64_t>(ArgInt(a, 0, "first")));
    ValueMap r;
    AddRandFns(r, st);
    return Value::Map(std::move(r), true);
  });
  return m;
}

// Script source whose functions return undefined, not an error, for a value they cannot walk.
// Callbacks get the key or index first and the value second. chunk on five items with size 2 takes
// slices from 0, 2 and 4; the last one asks for 4:6, so it relies on slicing to accept an end past
// the length. find and find_key give undefined when nothing matches.
const char kEnumModuleSource[] = R"(
is_enumerable := func(x) {
  return is_array(x) || is_map(x) || is_immutable_array(x) || is_immutable_map(x)
}

is_array_like := func(x) {
  return is_array(x) || is_immutable_array(x)
}

export {
  all: func(x, fn) {
    if !is_enumerable(x) { return undefined }
    for k, v in x {
      if !fn(k, v) { return false }
    }
    return true
  },
  any: func(x, fn) {
    if !is_enumerable(x) { return undefined }
    for k, v in x {
      if fn(k, v) { return true }
    }
    return false
  },
  chunk: func(x, size) {
    if !is_array_like(x) || !size { return undefined }
    numElements := len(x)
    if !numElements { return [] }
    res := []
    idx := 0
    for idx < numElements {
      res = append(res, x[idx:idx+size])
      idx += size
    }
    return res
  },
  at: func(x, key) {
    if !is_enumerable(x) { return undefined }
    if is_array_like(x) {
      if !is_int(key) { return undefined }
    } else {
      if !is_string(key) { return undefined }
    }
    return x[key]
  },
  each: func(x, fn) {
    if !is_enumerable(x) { return undefined }
    for k, v in x {
      fn(k, v)
    }
  },
  filter: func(x, fn) {
    if !is_array_like(x) { return undefined }
    dst := []
    for k, v in x {
      if fn(k, v) { dst = append(dst, v) }
    }
    return dst
  },
  find: func(x, fn) {
    if !is_enumerable(x) { return undefined }
    for k, v in x {
      if fn(k, v) { return v }
    }
  },
  find_key: func(x, fn) {
    if !is_enumerable(x) { return undefined }
    for k, v in x {
      if fn(k, v) { return k }
    }
  },
  map: func(x, fn) {
    if !is_enumerable(x) { return undefined }
    dst := []
    for k, v in x {
      dst = append(dst, fn(k, v))
    }
    return dst
  },
  key: func(k, _) {
    return k
  },
  value: func(_, v) {
    return v
  }
}
)";

}  // namespace pontrel::platform::tengo::detail
