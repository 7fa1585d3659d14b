// The builtin functions every script sees, and the format engine behind
// format(), fmt.sprintf and fmt.printf.

#include <array>
#include <cmath>

#include "platform/tengo/heap.h"
#include "platform/tengo/module_util.h"
#include "platform/tengo/stdlib.h"
#include "platform/text/strconv.h"
#include "platform/unicode/unicode.h"

namespace pontrel::platform::tengo::detail {

void ThrowArgType(const char* name, const char* expected, const Value& found) {
  throw ScriptError{std::string("invalid type for argument '") + name + "': expected " + expected +
                    ", found " + found.TypeName()};
}
void ThrowArgCount() { throw ScriptError{"wrong number of arguments"}; }

namespace {

using Args = std::span<const Value>;

// Call this before the allocation it accounts for, so that a script over its limit is stopped
// before the memory is taken. Without a current heap there is nothing to charge and the call does
// nothing.
void Ensure(int64_t bytes) {
  if (Heap* h = CurrentHeap()) h->Ensure(bytes);
}

}  // namespace

// Copies containers recursively and keeps their mutability: an immutable array yields an immutable
// array. The depth limit bounds the recursion, so an array that contains itself ends in a script
// error instead of exhausting the stack. Kinds without a case of their own are returned as they
// are.
Value DeepCopy(const Value& v, int depth) {
  if (depth > kMaxConvertDepthInternal) throw ScriptError{"value nested too deeply"};
  switch (v.kind()) {
    case Kind::kArray:
    case Kind::kImmutableArray: {
      // Charged per level and before reserve, so the cost of nested containers adds up as the
      // recursion reaches them.
      Ensure(kValueCost * static_cast<int64_t>(v.Items().size()));
      ValueArray items;
      items.reserve(v.Items().size());
      for (const Value& x : v.Items()) items.push_back(DeepCopy(x, depth + 1));
      return Value::Array(std::move(items), v.kind() == Kind::kImmutableArray);
    }
    case Kind::kMap:
    case Kind::kImmutableMap: {
      Ensure(3 * kValueCost * static_cast<int64_t>(v.Members().size()));
      ValueMap m;
      for (const auto& [k, x] : v.Members()) m.emplace(k, DeepCopy(x, depth + 1));
      return Value::Map(std::move(m), v.kind() == Kind::kImmutableMap);
    }
    case Kind::kError: return Value::Error(DeepCopy(v.ErrorPayload(), depth + 1));
    case Kind::kBytes:
      // Bytes are copied, not shared: an array of many references to one
      // large bytes value copies it once per reference.
      Ensure(StringCost(v.Str().size()));
      return Value::Bytes(v.Str());
    default: return v;
  }
}

// ------------------------------------------------------------------ format

namespace {

// One parsed verb prefix. A width or prec of -1 means it was not given, which for prec differs
// from 0: %.0d prints the value 0 as nothing.
struct Spec {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  int width = -1;
  int prec = -1;
};

// Appends body to out, filled up to the width, which counts runes and not bytes. Text already as
// wide as the width is never cut. The minus flag wins over zero, and zeros are used only when the
// caller says the body is numeric.
void Pad(std::string& out, std::string_view body, const Spec& sp, bool numeric = false) {
  int w = sp.width;
  int n = static_cast<int>(unicode::RuneCount(body));
  Ensure(StringCost(out.size() + body.size() + static_cast<size_t>(std::max(w - n, 0))));
  if (w <= n) {
    out += body;
    return;
  }
  size_t pad = static_cast<size_t>(w - n);
  if (sp.minus) {
    out += body;
    out.append(pad, ' ');
  } else if (sp.zero && numeric) {
    // The sign has to stay in front of the zeros: -42 at width 6 becomes -00042, not 000-42.
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+' || body[0] == ' ')) ? 1 : 0;
    out += body.substr(0, sign);
    out.append(pad, '0');
    out += body.substr(sign);
  } else {
    out.append(pad, ' ');
    out += body;
  }
}

void FmtInt(std::string& out, int64_t v, char verb, const Spec& sp) {
  std::string s;
  bool neg = v < 0;
  // The magnitude is computed in unsigned arithmetic because negating INT64_MIN as a signed value
  // would overflow; here it gives 9223372036854775808. The sign is put back near the end.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  switch (verb) {
    case 'd':
    case 'v': s = text::FormatUint(u, 10); break;
    case 'b': s = text::FormatUint(u, 2); break;
    case 'o':
    case 'O': s = text::FormatUint(u, 8); break;
    case 'x': s = text::FormatUint(u, 16); break;
    case 'X': {
      s = text::FormatUint(u, 16);
      for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      break;
    }
    case 'c': {
      unicode::AppendRune(s, static_cast<char32_t>(v));
      Pad(out, s, sp);
      return;
    }
    case 'q': Pad(out, text::QuoteRune(static_cast<char32_t>(v)), sp); return;
    case 'U': {
      s = text::FormatUint(u, 16);
      for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      while (s.size() < 4) s.insert(s.begin(), '0');
      Pad(out, "U+" + s, sp);
      return;
    }
    default: break;
  }
  // For integers the precision is a minimum number of digits: 7 with %.3d gives 007. It is applied
  // before any prefix or sign, so those don't count toward it.
  if (sp.prec >= 0) {
    Ensure(sp.prec);
    while (static_cast<int>(s.size()) < sp.prec) s.insert(s.begin(), '0');
    if (sp.prec == 0 && u == 0) s.clear();
  }
  if (sp.sharp) {
    if (verb == 'x') s = "0x" + s;
    if (verb == 'X') s = "0X" + s;
    // A leading zero already there, for example from the precision, serves as the octal prefix and
    // is not doubled.
    if (verb == 'o' && (s.empty() || s[0] != '0')) s = "0" + s;
    if (verb == 'b') s = "0b" + s;
  }
  if (verb == 'O') s = "0o" + s;
  if (neg) s = "-" + s;
  else if (sp.plus) s = "+" + s;
  else if (sp.space) s = " " + s;
  Spec p = sp;
  // A precision turns off zero padding, so 7 with %06.3d is padded with spaces to "   007".
  if (sp.prec >= 0) p.zero = false;
  Pad(out, s, p, true);
}

void FmtFloat(std::string& out, double v, char verb, const Spec& sp) {
  std::string s;
  char f = verb;
  int prec = sp.prec;
  if (verb == 'v') {
    f = 'g';
    prec = -1;
  } else if (verb == 'F') {
    f = 'f';
  }
  if ((f == 'f' || f == 'e' || f == 'E') && prec < 0) prec = 6;
  // The largest double has 309 digits before the point in f form, so 400 leaves room for them, the
  // sign and the point on top of the precision.
  Ensure(prec + 400);
  s = text::FormatFloat(v, f, prec, 64);
  // The plus is removed here so that infinity takes its sign from the flags below like other
  // values, and %+f doesn't get two.
  if (s == "+Inf") s = "Inf";
  if (sp.plus && !s.empty() && s[0] != '-') s = "+" + s;
  else if (sp.space && !s.empty() && s[0] != '-') s = " " + s;
  // Infinities and NaN are not treated as numeric, so the zero flag pads them with spaces.
  bool finite = std::isfinite(v);
  Pad(out, s, sp, finite);
}

void FmtString(std::string& out, std::string_view s, char verb, const Spec& sp) {
  switch (verb) {
    case 'q':
      if (sp.sharp) Ensure(StringCost(out.size() + s.size() + 2));
      Pad(out, sp.sharp ? "`" + std::string(s) + "`" : QuoteBounded(s), sp);
      return;
    case 'x':
    case 'X': {
      static const char* const kLower = "0123456789abcdef";
      static const char* const kUpper = "0123456789ABCDEF";
      const char* digits = verb == 'x' ? kLower : kUpper;
      // Each byte becomes two hex digits, high half first: byte 47 gives 2f.
      Ensure(StringCost(out.size() + 2 * s.size()));
      std::string h;
      h.reserve(2 * s.size());
      for (unsigned char c : s) {
        h += digits[c >> 4];
        h += digits[c & 15];
      }
      Pad(out, h, sp);
      return;
    }
    default: {
      if (sp.prec >= 0) {
        // Precision counts runes.
        size_t off = 0;
        int n = 0;
        while (off < s.size() && n < sp.prec) {
          // Advancing by whole decoded runes keeps the cut from falling inside a multi-byte
          // character.
          off += unicode::DecodeRune(s.substr(off)).size;
          ++n;
        }
        Pad(out, s.substr(0, off), sp);
        return;
      }
      Pad(out, s, sp);
    }
  }
}

// Reports a verb that doesn't fit the value's kind inside the output, as %!verb(type=text), so a
// wrong format string doesn't stop the script.
void BadVerb(std::string& out, char verb, const Value& v) {
  out += "%!";
  out += verb;
  out += '(';
  out += v.TypeName();
  out += '=';
  out += v.Text();
  out += ')';
}

// Picks the formatter by the value's kind and checks the verb against that kind's list first, so
// the formatters only see verbs they handle. %T is answered before the kind is looked at and
// therefore works for every value.
void FmtArg(std::string& out, const Value& v, char verb, const Spec& sp) {
  if (verb == 'T') {
    FmtString(out, v.TypeName(), 's', sp);
    return;
  }
  switch (v.kind()) {
    case Kind::kBool:
      if (verb == 't' || verb == 'v') FmtString(out, v.AsBool() ? "true" : "false", 's', sp);
      else BadVerb(out, verb, v);
      return;
    case Kind::kInt:
    case Kind::kChar: {
      int64_t i = v.kind() == Kind::kInt ? v.AsInt() : v.AsChar();
      if (std::string_view("vdboOxXcqU").find(verb) != std::string_view::npos) {
        FmtInt(out, i, verb, sp);
      } else {
        BadVerb(out, verb, v);
      }
      return;
    }
    case Kind::kFloat:
      if (std::string_view("veEfFgG").find(verb) != std::string_view::npos) {
        FmtFloat(out, v.AsFloat(), verb, sp);
      } else {
        BadVerb(out, verb, v);
      }
      return;
    case Kind::kString:
      if (std::string_view("vsqxX").find(verb) != std::string_view::npos) {
        FmtString(out, v.Str(), verb, sp);
      } else {
        BadVerb(out, verb, v);
      }
      return;
    case Kind::kBytes:
      // Bytes print as decimal numbers in brackets: the two bytes 1 and 255 give [1 255]. The
      // width applies to the whole list, not to each number.
      if (verb == 'v' || verb == 'd') {
        // Up to three digits and a space per byte.
        Ensure(StringCost(out.size() + 4 * v.Str().size() + 2));
        std::string s = "[";
        for (size_t i = 0; i < v.Str().size(); ++i) {
          if (i) s += ' ';
          s += std::to_string(static_cast<unsigned char>(v.Str()[i]));
        }
        s += ']';
        Pad(out, s, sp);
      } else if (std::string_view("sqxX").find(verb) != std::string_view::npos) {
        FmtString(out, v.Str(), verb, sp);
      } else {
        BadVerb(out, verb, v);
      }
      return;
    default:
      if (verb == 'v' || verb == 's') {
        FmtString(out, v.Repr(), 's', sp);
      } else if (verb == 'q') {
        FmtString(out, v.Repr(), 'q', sp);
      } else {
        BadVerb(out, verb, v);
      }
  }
}

}  // namespace

// Walks the format string once, with i as the position in it and argi as the next unused argument.
// Each verb is read as flags, width, precision and letter. Mistakes in the format, such as missing
// or surplus arguments, become %! markers in the result instead of errors.
std::string Format(std::string_view f, std::span<const Value> args) {
  std::string out;
  size_t argi = 0;
  size_t i = 0;
  while (i < f.size()) {
    char c = f[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    ++i;
    Spec sp;
    for (; i < f.size(); ++i) {
      char fl = f[i];
      if (fl == '-') sp.minus = true;
      else if (fl == '+') sp.plus = true;
      else if (fl == '#') sp.sharp = true;
      else if (fl == ' ') sp.space = true;
      else if (fl == '0') sp.zero = !sp.minus;
      else break;
    }
    // Reads a width or precision at i, either as digits or as * taken from the next argument. With
    // neither present dst keeps its value, so a bare point leaves the precision at 0.
    auto number = [&](int& dst) {
      if (i < f.size() && f[i] == '*') {
        ++i;
        if (argi < args.size() && args[argi].kind() == Kind::kInt) {
          int64_t n = args[argi++].AsInt();
          // The clamp comes before the narrowing to int, so a huge argument can't wrap, and it
          // also makes the negation below free of overflow.
          dst = static_cast<int>(std::clamp<int64_t>(n, -1000000, 1000000));
          // A negative width from an argument means left alignment: -8 acts like the minus flag
          // with width 8. A negative precision stays negative, which the formatters treat as not
          // given.
          if (dst < 0 && &dst == &sp.width) {
            sp.minus = true;
            dst = -dst;
          }
        } else {
          out += "%!(BADWIDTH)";
          if (argi < args.size()) ++argi;
        }
        return;
      }
      if (i < f.size() && std::isdigit(static_cast<unsigned char>(f[i]))) {
        int64_t n = 0;
        while (i < f.size() && std::isdigit(static_cast<unsigned char>(f[i]))) {
          // Capping at each digit keeps n from overflowing however many digits follow, while the
          // loop still consumes them all.
          n = std::min<int64_t>(n * 10 + (f[i] - '0'), 1000000);
          ++i;
        }
        dst = static_cast<int>(n);
      }
    };
    number(sp.width);
    if (i < f.size() && f[i] == '.') {
      ++i;
      sp.prec = 0;
      number(sp.prec);
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      // Leaves the loop but not the function, so arguments not yet used are still listed below.
      break;
    }
    char verb = f[i++];
    // A literal percent sign uses up no value argument, so this test must come before the check
    // for a missing one.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (argi >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    // Checked once per verb, because a single argument can produce a lot of output.
    CheckDeadline();
    FmtArg(out, args[argi++], verb, sp);
    Ensure(StringCost(out.size()));
  }
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += args[k].TypeName();
      out += '=';
      out += args[k].Text();
    }
    out += ')';
  }
  return out;
}

// ---------------------------------------------------------------- builtins

namespace {

void Want(Args a, size_t n) {
  if (a.size() != n) ThrowArgCount();
}

// For strings this counts bytes, not characters, so a text with multi-byte runes has a length
// above its rune count.
Value Len(Args a) {
  Want(a, 1);
  const Value& v = a[0];
  switch (v.kind()) {
    case Kind::kString:
    case Kind::kBytes: return Value::Int(static_cast<int64_t>(v.Str().size()));
    case Kind::kArray:
    case Kind::kImmutableArray: return Value::Int(static_cast<int64_t>(v.Items().size()));
    case Kind::kMap:
    case Kind::kImmutableMap: return Value::Int(static_cast<int64_t>(v.Members().size()));
    default: ThrowArgType("first", "array/string/bytes/map", v);
  }
}

Value Copy(Args a) {
  Want(a, 1);
  return DeepCopy(a[0]);
}

Value Append(Args a) {
  if (a.size() < 2) ThrowArgCount();
  if (!a[0].IsArray()) ThrowArgType("first", "array", a[0]);
  Ensure(kValueCost * static_cast<int64_t>(a[0].Items().size() + a.size()));
  // The items are copied into a new array, so the first argument is left unchanged and the result
  // is always mutable.
  ValueArray items = a[0].Items();
  items.insert(items.end(), a.begin() + 1, a.end());
  return Value::Array(std::move(items));
}

// Removes the key from the script's own map in place. Immutable maps are rejected by the kind
// check, and a key that isn't there is no error.
Value Delete(Args a) {
  Want(a, 2);
  if (a[0].kind() != Kind::kMap) ThrowArgType("first", "map", a[0]);
  if (a[1].kind() != Kind::kString) ThrowArgType("second", "string", a[1]);
  auto& m = a[0].Members();
  auto it = m.find(a[1].Str());
  if (it != m.end()) m.erase(it);
  return Value();
}

// Removes count items from start on, puts the remaining arguments in their place and returns the
// removed items. The array is changed in place: [1, 2, 3, 4] with start 1, count 2 and item 9
// becomes [1, 9, 4] and the call returns [2, 3]. Without a start or count, everything from the
// front goes.
Value Splice(Args a) {
  if (a.empty()) ThrowArgCount();
  if (a[0].kind() != Kind::kArray) ThrowArgType("first", "array", a[0]);
  ValueArray& arr = a[0].Items();
  int64_t len = static_cast<int64_t>(arr.size());
  int64_t start = 0;
  if (a.size() > 1) {
    if (a[1].kind() != Kind::kInt) ThrowArgType("second", "int", a[1]);
    start = a[1].AsInt();
    if (start < 0 || start > len) throw ScriptError{"index out of bounds"};
  }
  int64_t count = len;
  if (a.size() > 2) {
    if (a[2].kind() != Kind::kInt) ThrowArgType("third", "int", a[2]);
    count = a[2].AsInt();
    if (count < 0) throw ScriptError{"index out of bounds"};
  }
  // Compared this way round because start + count could overflow for a very large count. It also
  // makes an omitted count mean the rest of the array.
  if (count > len - start) count = len - start;
  Ensure(kValueCost * static_cast<int64_t>(arr.size() + a.size()));
  auto b = arr.begin() + start;
  auto e = b + count;
  // This copy must be made before the erase, which destroys the items and invalidates b and e.
  ValueArray deleted(b, e);
  // Take what is inserted first: it may be the array itself.
  ValueArray inserted(a.begin() + std::min<size_t>(3, a.size()), a.end());
  arr.erase(arr.begin() + start, arr.begin() + start + count);
  arr.insert(arr.begin() + start, inserted.begin(), inserted.end());
  return Value::Array(std::move(deleted));
}

const Value* Default(Args a) {
  if (a.size() == 2) return &a[1];
  return nullptr;
}

// The conversions take the value and optionally a default, which Fallback returns when the value
// can't be converted. Without a default the result is then an empty Value, not an error.
void WantConv(Args a) {
  if (a.empty() || a.size() > 2) ThrowArgCount();
}

Value Fallback(Args a) {
  const Value* d = Default(a);
  return d ? *d : Value();
}

Value ToStringB(Args a) {
  WantConv(a);
  const Value& v = a[0];
  if (v.kind() == Kind::kString) return v;
  if (v.IsUndefined()) return Fallback(a);
  std::string s = v.Text();
  Ensure(StringCost(s.size()));
  return Value::String(std::move(s));
}

Value ToIntB(Args a) {
  WantConv(a);
  const Value& v = a[0];
  switch (v.kind()) {
    case Kind::kInt: return v;
    case Kind::kFloat: {
      double f = v.AsFloat();
      // Casting NaN or an out-of-range double to int64_t is undefined in C++, so these cases get a
      // fixed result and don't use the default.
      if (std::isnan(f)) return Value::Int(INT64_MIN);
      // The constant is 2^63, one more than INT64_MAX, hence >= here. -2^63 itself fits, hence the
      // strict < on the next line.
      if (f >= 9.2233720368547758e18) return Value::Int(INT64_MIN);
      if (f < -9.2233720368547758e18) return Value::Int(INT64_MIN);
      return Value::Int(static_cast<int64_t>(f));
    }
    case Kind::kChar: return Value::Int(v.AsChar());
    case Kind::kBool: return Value::Int(v.AsBool() ? 1 : 0);
    case Kind::kString: {
      auto r = text::ParseInt(v.Str(), 10, 64);
      if (r) return Value::Int(*r);
      return Fallback(a);
    }
    default: return Fallback(a);
  }
}

Value ToFloatB(Args a) {
  WantConv(a);
  const Value& v = a[0];
  switch (v.kind()) {
    case Kind::kFloat: return v;
    case Kind::kInt: return Value::Float(static_cast<double>(v.AsInt()));
    case Kind::kString: {
      auto r = text::ParseFloat(v.Str(), 64);
      if (r) return Value::Float(*r);
      return Fallback(a);
    }
    default: return Fallback(a);
  }
}

// Every value is either falsy or not, so this conversion can't fail and a default passed along is
// accepted but unused.
Value ToBoolB(Args a) {
  WantConv(a);
  return Value::Bool(!a[0].IsFalsy());
}

Value ToCharB(Args a) {
  WantConv(a);
  const Value& v = a[0];
  switch (v.kind()) {
    case Kind::kChar: return v;
    case Kind::kInt: return Value::Char(static_cast<int32_t>(v.AsInt()));
    case Kind::kString: {
      std::string_view s = v.Str();
      unicode::DecodedRune r = unicode::DecodeRune(s);
      // Only a string of exactly one rune converts. An empty or longer one takes the default.
      if (!s.empty() && r.size == s.size()) return Value::Char(static_cast<int32_t>(r.rune));
      return Fallback(a);
    }
    default: return Fallback(a);
  }
}

Value ToBytesB(Args a) {
  WantConv(a);
  const Value& v = a[0];
  switch (v.kind()) {
    case Kind::kBytes: return v;
    case Kind::kString: return Value::Bytes(v.Str());
    // An integer is a length here, not a byte value: 3 gives three zero bytes.
    case Kind::kInt: {
      if (v.AsInt() < 0) return Fallback(a);
      Ensure(StringCost(static_cast<size_t>(v.AsInt())));
      return Value::Bytes(std::string(static_cast<size_t>(v.AsInt()), '\0'));
    }
    default: return Fallback(a);
  }
}

Value ToTimeB(Args a) {
  WantConv(a);
  const Value& v = a[0];
  if (v.kind() == Kind::kTime) return v;
  if (v.kind() == Kind::kInt) {
    int64_t s = v.AsInt();
    // Integers are seconds and are stored as nanoseconds. Beyond 9223372036 seconds either way the
    // multiplication would overflow, so the default is used.
    if (s > INT64_MAX / 1000000000 || s < INT64_MIN / 1000000000) return Fallback(a);
    return Value::Time(s * 1000000000);
  }
  return Fallback(a);
}

Value FormatB(Args a) {
  if (a.empty()) ThrowArgCount();
  if (a[0].kind() != Kind::kString) ThrowArgType("first", "string", a[0]);
  // With no arguments the string is returned untouched, so %% stays as two signs and no markers
  // appear.
  if (a.size() == 1) return a[0];
  return Value::String(Format(a[0].Str(), a.subspan(1)));
}

// Lists the integers from start up or down to stop, without stop itself. The direction follows
// from the two bounds and the step is always given as positive: 5 to 0 with step 2 gives 5, 3, 1.
Value RangeB(Args a) {
  if (a.size() < 2 || a.size() > 3) ThrowArgCount();
  if (a[0].kind() != Kind::kInt) ThrowArgType("start", "int", a[0]);
  if (a[1].kind() != Kind::kInt) ThrowArgType("stop", "int", a[1]);
  int64_t step = 1;
  if (a.size() == 3) {
    if (a[2].kind() != Kind::kInt) ThrowArgType("step", "int", a[2]);
    step = a[2].AsInt();
    if (step <= 0) throw ScriptError{"range step must be greater than 0"};
  }
  int64_t start = a[0].AsInt(), stop = a[1].AsInt();
  // The unsigned difference is right even when the bounds are so far apart that a signed
  // subtraction would overflow.
  uint64_t span = start <= stop ? static_cast<uint64_t>(stop) - static_cast<uint64_t>(start)
                                : static_cast<uint64_t>(start) - static_cast<uint64_t>(stop);
  // Rounds up so that a partial last step still counts: 0 to 10 with step 3 gives 10 / 3 + 1 = 4
  // items, namely 0, 3, 6 and 9.
  uint64_t n = span / static_cast<uint64_t>(step) + (span % static_cast<uint64_t>(step) ? 1 : 0);
  // Stops absurd counts before they are multiplied by the cost per value.
  if (n > (1ull << 40)) throw ScriptError{"object allocation limit exceeded"};
  Ensure(kValueCost * static_cast<int64_t>(n));
  ValueArray items;
  items.reserve(static_cast<size_t>(n));
  int64_t x = start;
  for (uint64_t k = 0; k < n; ++k) {
    items.push_back(Value::Int(x));
    x = start <= stop ? x + step : x - step;
  }
  return Value::Array(std::move(items));
}

// Taking the predicate as a template argument makes each instance a plain function that fits the
// Impl pointers in the table.
template <bool (*Pred)(const Value&)>
Value Is(Args a) {
  Want(a, 1);
  return Value::Bool(Pred(a[0]));
}

bool IsIntP(const Value& v) { return v.kind() == Kind::kInt; }
bool IsFloatP(const Value& v) { return v.kind() == Kind::kFloat; }
bool IsStringP(const Value& v) { return v.kind() == Kind::kString; }
bool IsBoolP(const Value& v) { return v.kind() == Kind::kBool; }
bool IsCharP(const Value& v) { return v.kind() == Kind::kChar; }
bool IsBytesP(const Value& v) { return v.kind() == Kind::kBytes; }
// True for mutable arrays only; immutable ones have their own test. The map tests are split the
// same way.
bool IsArrayP(const Value& v) { return v.kind() == Kind::kArray; }
bool IsImmArrayP(const Value& v) { return v.kind() == Kind::kImmutableArray; }
bool IsMapP(const Value& v) { return v.kind() == Kind::kMap; }
bool IsImmMapP(const Value& v) { return v.kind() == Kind::kImmutableMap; }
bool IsIterableP(const Value& v) { return v.IsArray() || v.IsMap() || v.IsStringLike(); }
bool IsTimeP(const Value& v) { return v.kind() == Kind::kTime; }
bool IsErrorP(const Value& v) { return v.kind() == Kind::kError; }
bool IsUndefinedP(const Value& v) { return v.IsUndefined(); }
bool IsFunctionP(const Value& v) { return v.kind() == Kind::kFunction; }
// Wider than is_function, which is false for native functions such as the builtins themselves.
bool IsCallableP(const Value& v) {
  return v.kind() == Kind::kFunction || v.kind() == Kind::kNative;
}

Value TypeNameB(Args a) {
  Want(a, 1);
  return Value::String(a[0].TypeName());
}

using Impl = Value (*)(Args);

struct Builtin {
  std::string_view name;
  Impl fn;
};

// The position in this table is the index BuiltinValue takes, and BuiltinNames lists the names in
// the same order. Moving an entry changes the index of those it passes.
constexpr Builtin kBuiltins[] = {
    {"len", Len}, {"copy", Copy}, {"append", Append}, {"delete", Delete}, {"splice", Splice},
    {"string", ToStringB}, {"int", ToIntB}, {"bool", ToBoolB}, {"float", ToFloatB},
    {"char", ToCharB}, {"bytes", ToBytesB}, {"time", ToTimeB},
    {"is_int", Is<IsIntP>}, {"is_float", Is<IsFloatP>}, {"is_string", Is<IsStringP>},
    {"is_bool", Is<IsBoolP>}, {"is_char", Is<IsCharP>}, {"is_bytes", Is<IsBytesP>},
    {"is_array", Is<IsArrayP>}, {"is_immutable_array", Is<IsImmArrayP>},
    {"is_map", Is<IsMapP>}, {"is_immutable_map", Is<IsImmMapP>},
    {"is_iterable", Is<IsIterableP>}, {"is_time", Is<IsTimeP>}, {"is_error", Is<IsErrorP>},
    {"is_undefined", Is<IsUndefinedP>}, {"is_function", Is<IsFunctionP>},
    {"is_callable", Is<IsCallableP>}, {"type_name", TypeNameB}, {"format", FormatB},
    {"range", RangeB},
};

}  // namespace

// The names are gathered once, on the first call, into static storage, so the returned span stays
// valid.
std::span<const std::string_view> BuiltinNames() {
  static const auto kNames = [] {
    std::array<std::string_view, std::size(kBuiltins)> names{};
    for (size_t i = 0; i < std::size(kBuiltins); ++i) names[i] = kBuiltins[i].name;
    return names;
  }();
  return kNames;
}

// Returns the callable for a table position. The index is not checked, so it must lie within
// BuiltinNames().
const Value& BuiltinValue(int index) {
  static const auto* const kValues = [] {
    // Allocated once and never freed, so references handed out stay valid even while other static
    // objects are destroyed at exit.
    auto* values = new std::vector<Value>();
    for (const Builtin& b : kBuiltins) {
      Impl fn = b.fn;
      values->push_back(Value::Native(std::string(b.name),
                                      [fn](std::span<const Value> args, const CallEnv&) -> Result<Value> {
                                        // Failures leave the builtins as thrown ScriptError
                                        // objects and pass straight through this wrapper; the
                                        // Result it returns always holds a value.
                                        return fn(args);
                                      }));
    }
    return values;
  }();
  return (*kValues)[static_cast<size_t>(index)];
}

}  // namespace pontrel::platform::tengo::detail
