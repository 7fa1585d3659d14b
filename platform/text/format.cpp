/*
 * Expands a format string with Go's verbs into text in one left-to-right pass. AppendFormat copies
 * literal stretches, parses each directive into a fresh Spec and takes arguments in order;
 * AppendArgChecked then picks a writer by the argument's kind. Writers append straight to the
 * output, remember where they began, and pad from that mark. One that cannot handle the verb
 * returns false before writing anything, and the dispatcher prints a marker in its place.
 * Composite arguments come back in through AppendArg, once for each element, with the same Spec.
 */
#include "platform/text/format.h"

#include <charconv>
#include <cmath>

#include "platform/text/duration.h"
#include "platform/text/strconv.h"
#include "platform/unicode/unicode.h"

namespace pontrel::platform::text {

std::string FormatFloatG(double v) { return FormatFloat(v, 'g', -1, 64); }

namespace format_internal {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

// Pads what was written since `mark` to the spec's width, counted in runes.
void Pad(std::string& out, std::size_t mark, const Spec& spec, bool zero_ok = true) {
  if (spec.width <= 0) return;
  // Counting runes makes "1.5µs", six bytes long, five wide, so a width of 8 adds three fill
  // characters.
  const std::size_t runes = unicode::RuneCount(std::string_view(out).substr(mark));
  if (runes >= static_cast<std::size_t>(spec.width)) return;
  const std::size_t fill = static_cast<std::size_t>(spec.width) - runes;
  if (spec.minus) {
    out.append(fill, ' ');
  } else {
    // Left fill is inserted at the mark, in front of text already written. Callers pass zero_ok as
    // false where zeros would spoil the value, as before "true" or "0x".
    out.insert(mark, fill, spec.zero && zero_ok ? '0' : ' ');
  }
}

// The range is tested on all 64 bits, since narrowing first would turn 0x100000041 into 'A'.
void AppendRuneText(std::string& out, uint64_t u) {
  unicode::AppendRune(out, u > unicode::kMaxRune ? unicode::kReplacementChar
                                                 : static_cast<char32_t>(u));
}

// Declared early because it and AppendArgChecked call each other.
void AppendBadVerb(std::string& out, const Arg& arg, const Spec& spec);

// Truncates to `precision` runes when one is given.
std::string_view Truncate(std::string_view s, const Spec& spec) {
  if (spec.precision < 0) return s;
  std::size_t i = 0;
  // Steps over whole runes so that the cut does not split one: precision 2 on "héllo" keeps three
  // bytes.
  for (int n = 0; n < spec.precision && i < s.size(); ++n) {
    const auto b = static_cast<unsigned char>(s[i]);
    i += b < 0x80 ? 1 : unicode::DecodeRune(s.substr(i)).size;
  }
  return s.substr(0, i);
}

void AppendHexBytes(std::string& out, std::string_view s, const Spec& spec, bool upper) {
  const char* digits = upper ? kUpperHex : kLowerHex;
  // Precision counts bytes here, not runes. For "hi", %x gives 6869, "% x" gives 68 69, %#x gives
  // 0x6869, and "%# x" repeats the prefix as 0x68 0x69.
  std::size_t length = s.size();
  if (spec.precision >= 0 && static_cast<std::size_t>(spec.precision) < length) {
    length = static_cast<std::size_t>(spec.precision);
  }
  for (std::size_t i = 0; i < length; ++i) {
    if (i > 0 && spec.space) out.push_back(' ');
    if (spec.sharp && (i == 0 || spec.space)) out.append(upper ? "0X" : "0x");
    const auto b = static_cast<unsigned char>(s[i]);
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 0xF]);
  }
}

bool CanBackquote(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const unicode::DecodedRune d = unicode::DecodeRune(s.substr(i));
    // A replacement rune of size 1 means a malformed byte; a genuine U+FFFD takes three bytes and
    // passes.
    if (d.size == 1 && d.rune == unicode::kReplacementChar) return false;
    if (d.rune == '`' || d.rune == 0xFEFF) return false;
    if (d.rune < ' ' && d.rune != '\t') return false;
    if (d.rune == 0x7F) return false;
    i += d.size;
  }
  return true;
}

// Returns false when the verb does not apply to a string.
bool AppendStringVerb(std::string& out, std::string_view s, const Spec& spec) {
  const std::size_t mark = out.size();
  switch (spec.verb) {
    case 'v':
    case 's':
      out.append(Truncate(s, spec));
      break;
    case 'q': {
      // Cutting comes before quoting, so precision counts the source's runes and the closing quote
      // is kept: %.2q of "hello" gives "he" in quotes.
      const std::string_view t = Truncate(s, spec);
      if (spec.sharp && CanBackquote(t)) {
        out.push_back('`');
        out.append(t);
        out.push_back('`');
      } else if (spec.plus) {
        AppendQuoteToASCII(out, t);
      } else {
        AppendQuote(out, t);
      }
      break;
    }
    case 'x':
    case 'X':
      AppendHexBytes(out, s, spec, spec.verb == 'X');
      break;
    default:
      return false;
  }
  Pad(out, mark, spec);
  return true;
}

// Takes the sign apart from the magnitude so that INT64_MIN, whose magnitude is 2^63, needs no
// signed negation. The c, q and U verbs finish inside the switch; the others only choose a base
// and digit set and share the code after it.
bool AppendInteger(std::string& out, uint64_t magnitude, bool negative, const Spec& spec) {
  int base = 10;
  const char* digits = kLowerHex;
  switch (spec.verb) {
    case 'v':
    case 'd':
      break;
    case 'b':
      base = 2;
      break;
    case 'o':
    case 'O':
      base = 8;
      break;
    case 'x':
      base = 16;
      break;
    case 'X':
      base = 16;
      digits = kUpperHex;
      break;
    case 'c': {
      const std::size_t mark = out.size();
      AppendRuneText(out, negative ? uint64_t{unicode::kReplacementChar} : magnitude);
      Pad(out, mark, spec);
      return true;
    }
    case 'q': {
      const std::size_t mark = out.size();
      const char32_t r = negative || magnitude > unicode::kMaxRune
                             ? unicode::kReplacementChar
                             : static_cast<char32_t>(magnitude);
      out.append(QuoteRune(r));
      Pad(out, mark, spec);
      return true;
    }
    case 'U': {
      const std::size_t mark = out.size();
      out.append("U+");
      char buf[24];
      auto res = std::to_chars(buf, buf + sizeof buf, magnitude, 16);
      for (char* p = buf; p < res.ptr; ++p) {
        if (*p >= 'a') *p = static_cast<char>(*p - 32);
      }
      const std::size_t n = static_cast<std::size_t>(res.ptr - buf);
      // Pads to at least four digits, so 65 prints as U+0041, while longer code points keep all
      // their digits.
      if (n < 4) out.append(4 - n, '0');
      out.append(buf, n);
      Pad(out, mark, spec, false);
      return true;
    }
    default:
      return false;
  }
  const std::size_t mark = out.size();
  int min_digits = 0;
  if (spec.precision >= 0) {
    min_digits = spec.precision;
    if (min_digits == 0 && magnitude == 0) {
      Pad(out, mark, spec, false);  // Go prints nothing but the padding
      return true;
    }
  } else if (spec.zero && !spec.minus && spec.width > 0) {
    // Zero padding becomes a digit count, less one place for a sign: "%05d" of -42 asks for 4
    // digits and gives -0042. An explicit precision takes the branch above, so "%08.3d" of 7 puts
    // five spaces before 007.
    min_digits = spec.width;
    if (negative || spec.plus || spec.space) --min_digits;
  }
  // Sixty-four binary digits are the longest case; padding zeros go directly to the output and
  // need no room here.
  char buf[72];
  char* end = buf + sizeof buf;
  char* p = end;
  uint64_t u = magnitude;
  do {
    *--p = digits[u % static_cast<uint64_t>(base)];
    u /= static_cast<uint64_t>(base);
  } while (u > 0);
  if (negative) {
    out.push_back('-');
  } else if (spec.plus) {
    out.push_back('+');
  } else if (spec.space) {
    out.push_back(' ');
  }
  if (spec.sharp) {
    if (base == 16) out.append(spec.verb == 'X' ? "0X" : "0x");
    if (base == 2) out.append("0b");
    // The octal marker is left out when padding already supplies a leading zero or the value is 0:
    // 8 prints as 010 with %#o and as 0010 with %#.4o.
    if (base == 8 && !(min_digits > end - p) && *p != '0') out.push_back('0');
  }
  if (spec.verb == 'O') out.append("0o");
  const int n = static_cast<int>(end - p);
  if (min_digits > n) out.append(static_cast<std::size_t>(min_digits - n), '0');
  out.append(p, end);
  // Zero padding was done through the digit count above.
  Pad(out, mark, spec, false);
  return true;
}

bool AppendFloatVerb(std::string& out, double v, bool is_float32, const Spec& spec) {
  char fmt;
  int prec;
  switch (spec.verb) {
    case 'v':
      fmt = 'g';
      prec = -1;
      break;
    case 'g':
    case 'G':
    case 'e':
    case 'E':
    case 'f':
    case 'F':
      fmt = spec.verb == 'F' ? 'f' : spec.verb;
      prec = (fmt == 'g' || fmt == 'G') ? -1 : 6;
      break;
    default:
      return false;
  }
  if (spec.precision >= 0) prec = spec.precision;
  // Go's shape: write a sign always, then decide what to show of it.
  std::string num;
  // The bit size matters for shortest digits: 0.1f at 32 bits is 0.1, but its widened value at 64
  // bits would need 0.10000000149011612.
  AppendFloat(num, v, fmt, prec, is_float32 ? 32 : 64);
  // From here on num[0] is a sign and num[1] the first character of the value; the tests below
  // depend on that.
  if (num[0] != '-' && num[0] != '+') num.insert(num.begin(), '+');
  if (spec.space && num[0] == '+' && !spec.plus) num[0] = ' ';
  const std::size_t mark = out.size();
  if (num[1] == 'I' || num[1] == 'N') {
    // Infinities and NaN are not numbers to pad with zeros; NaN shows a
    // sign only when one was asked for.
    if (num[1] == 'N' && !spec.space && !spec.plus) num.erase(0, 1);
    out.append(num);
    Pad(out, mark, spec, false);
    return true;
  }
  if (spec.plus || num[0] != '+') {
    // "%08.2f" of -3.14159 has num "-3.14", five long, so three zeros follow the sign: -0003.14.
    // Output that shows no sign skips this and lets Pad put the zeros in front.
    if (spec.zero && !spec.minus && spec.width > 0 &&
        static_cast<std::size_t>(spec.width) > num.size()) {
      // The sign goes before the zeros.
      out.push_back(num[0]);
      out.append(static_cast<std::size_t>(spec.width) - num.size(), '0');
      out.append(num, 1);
      return true;
    }
    out.append(num);
  } else {
    out.append(num, 1);
  }
  Pad(out, mark, spec);
  return true;
}

void AppendNil(std::string& out, const Spec& spec) {
  const std::size_t mark = out.size();
  out.append("<nil>");
  Pad(out, mark, spec, false);
}

// A writer's false leads to AppendBadVerb, which calls back here with the verb v. Each kind that
// can fail accepts v, so the recursion ends after one step.
void AppendArgChecked(std::string& out, const Arg& arg, const Spec& spec) {
  bool ok = true;
  switch (arg.kind) {
    case Kind::kBool:
      if (spec.verb == 't' || spec.verb == 'v') {
        const std::size_t mark = out.size();
        out.append(arg.b ? "true" : "false");
        Pad(out, mark, spec, false);
      } else {
        ok = false;
      }
      break;
    case Kind::kInt: {
      const bool negative = arg.i < 0;
      const uint64_t magnitude =
          negative ? uint64_t{0} - static_cast<uint64_t>(arg.i) : static_cast<uint64_t>(arg.i);
      ok = AppendInteger(out, magnitude, negative, spec);
      break;
    }
    case Kind::kUint:
      ok = AppendInteger(out, arg.u, false, spec);
      break;
    case Kind::kFloat64:
    case Kind::kFloat32:
      ok = AppendFloatVerb(out, arg.f, arg.kind == Kind::kFloat32, spec);
      break;
    case Kind::kString:
      ok = AppendStringVerb(out, std::string_view(arg.s.data, arg.s.size), spec);
      break;
    case Kind::kError:
      ok = AppendStringVerb(out, arg.error->message(), spec);
      break;
    case Kind::kNil:
      if (spec.verb == 'v') {
        AppendNil(out, spec);
      } else {
        ok = false;
      }
      break;
    case Kind::kPointer: {
      if (spec.verb != 'v' && spec.verb != 'p') {
        ok = false;
        break;
      }
      const std::size_t mark = out.size();
      out.append("0x");
      char buf[24];
      const auto res = std::to_chars(buf, buf + sizeof buf,
                                     reinterpret_cast<std::uintptr_t>(arg.obj), 16);
      out.append(buf, res.ptr);
      Pad(out, mark, spec, false);
      break;
    }
    case Kind::kDuration: {
      // Text verbs see the printed duration, the rest its count: for 1.5 seconds %s gives 1.5s and
      // %d gives 1500000000.
      switch (spec.verb) {
        case 'v':
        case 's':
        case 'q':
        case 'x':
        case 'X': {
          std::string text;
          AppendDuration(text, std::chrono::nanoseconds(arg.i));
          ok = AppendStringVerb(out, text, spec);
          break;
        }
        default: {
          const bool negative = arg.i < 0;
          const uint64_t magnitude = negative ? uint64_t{0} - static_cast<uint64_t>(arg.i)
                                              : static_cast<uint64_t>(arg.i);
          ok = AppendInteger(out, magnitude, negative, spec);
        }
      }
      break;
    }
    case Kind::kStringer: {
      std::string text;
      arg.to_text(text, arg.obj);
      ok = AppendStringVerb(out, text, spec);
      break;
    }
    case Kind::kComposite:
      // There is no verb check here: each element reports its own misfit, so %d on a vector
      // holding "a" prints [%!d(string=a)]. Width applies per element too.
      arg.format(out, arg.obj, spec);
      break;
  }
  if (!ok) AppendBadVerb(out, arg, spec);
}

// "%!d(string=hi)": the verb that did not fit, the type and the value.
void AppendBadVerb(std::string& out, const Arg& arg, const Spec& spec) {
  out.append("%!");
  unicode::AppendRune(out, static_cast<unsigned char>(spec.verb));
  out.push_back('(');
  if (arg.kind == Kind::kNil) {
    out.append("<nil>");
  } else {
    out.append(arg.type_name);
    out.push_back('=');
    // Only the verb changes, so a width still counts inside the marker: "%5d" of "hi" puts three
    // spaces between the equals sign and hi.
    Spec v = spec;
    v.verb = 'v';
    AppendArgChecked(out, arg, v);
  }
  out.push_back(')');
}

bool ParseNumber(std::string_view format, std::size_t& i, int& value) {
  if (i >= format.size() || format[i] < '0' || format[i] > '9') return false;
  int n = 0;
  while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
    // Go caps absurd widths too; 1e6 keeps a typo from allocating gigabytes.
    if (n < 1000000) n = n * 10 + (format[i] - '0');
    // Digits past the cap are still consumed, or the next one would be read as the verb. The last
    // accepted step starts below 1000000, so the result is at most 9999999 and fits an int.
    ++i;
  }
  value = n;
  return true;
}

// Takes an int argument for '*'; false when the argument is not an integer.
bool IntFromArg(const Arg* args, std::size_t count, std::size_t& arg_num, int& value) {
  if (arg_num >= count) return false;
  // The argument is used up even when it has the wrong type: "%*d" with "x" and 5 prints
  // %!(BADWIDTH)5.
  const Arg& a = args[arg_num++];
  int64_t v;
  if (a.kind == Kind::kInt) {
    v = a.i;
  } else if (a.kind == Kind::kUint && a.u <= 1000000) {
    v = static_cast<int64_t>(a.u);
  } else {
    return false;
  }
  if (v > 1000000 || v < -1000000) return false;
  value = static_cast<int>(v);
  return true;
}

}  // namespace

void AppendArg(std::string& out, const Arg& arg, const Spec& spec) {
  AppendArgChecked(out, arg, spec);
}

void AppendFormat(std::string& out, std::string_view format, const Arg* args,
                  std::size_t count, const Error** wrapped) {
  std::size_t arg_num = 0;
  std::size_t i = 0;
  const std::size_t end = format.size();
  while (i < end) {
    const std::size_t last = i;
    while (i < end && format[i] != '%') ++i;
    out.append(format.substr(last, i - last));
    if (i >= end) break;
    ++i;  // the '%'

    Spec spec;
    for (; i < end; ++i) {
      const char c = format[i];
      if (c == '#') {
        spec.sharp = true;
      } else if (c == '0') {
        // Minus wins over zero in either order: a later 0 is ignored here, and a later minus
        // clears the flag below.
        spec.zero = !spec.minus;
      } else if (c == '+') {
        spec.plus = true;
      } else if (c == '-') {
        spec.minus = true;
        spec.zero = false;
      } else if (c == ' ') {
        spec.space = true;
      } else {
        break;
      }
    }
    // Width.
    if (i < end && format[i] == '*') {
      ++i;
      int w = 0;
      if (!IntFromArg(args, count, arg_num, w)) {
        out.append("%!(BADWIDTH)");
      } else if (w < 0) {
        // A negative width from an argument means left alignment, so -5 acts like the minus flag
        // with width 5.
        spec.minus = true;
        spec.zero = false;
        spec.width = -w;
      } else {
        spec.width = w;
      }
    } else {
      int w = 0;
      if (ParseNumber(format, i, w)) spec.width = w;
    }
    // Precision.
    if (i < end && format[i] == '.') {
      ++i;
      if (i < end && format[i] == '*') {
        ++i;
        int p = 0;
        if (!IntFromArg(args, count, arg_num, p)) {
          out.append("%!(BADPREC)");
        } else if (p >= 0) {
          spec.precision = p;
        }
      } else {
        int p = 0;
        // A point without digits means precision 0, so "%.f" of 2.7 prints 3.
        spec.precision = ParseNumber(format, i, p) ? p : 0;
      }
    }
    if (i >= end) {
      out.append("%!(NOVERB)");
      break;
    }
    const unicode::DecodedRune verb_rune = unicode::DecodeRune(format.substr(i));
    i += verb_rune.size;
    if (verb_rune.rune == '%') {
      out.push_back('%');  // takes no argument and ignores width
      continue;
    }
    if (verb_rune.rune >= 0x80) {
      // Verbs are ASCII; show the rune in the marker as Go does.
      out.append("%!");
      unicode::AppendRune(out, verb_rune.rune);
      // Uses up an argument as an ASCII verb would, so later directives stay matched with theirs.
      if (arg_num < count) {
        const Arg& arg = args[arg_num++];
        out.push_back('(');
        if (arg.kind == Kind::kNil) {
          out.append("<nil>");
        } else {
          out.append(arg.type_name).push_back('=');
          AppendArgChecked(out, arg, Spec{});
        }
        out.push_back(')');
      } else {
        out.append("(MISSING)");
      }
      continue;
    }
    spec.verb = static_cast<char>(verb_rune.rune);
    if (arg_num >= count) {
      out.append("%!").append(1, spec.verb).append("(MISSING)");
      continue;
    }
    const Arg& arg = args[arg_num++];
    if (spec.verb == 'T') {
      Spec s = spec;
      s.verb = 's';
      AppendStringVerb(out, arg.type_name, s);
      continue;
    }
    if (spec.verb == 'w') {
      if (arg.kind != Kind::kError) {
        AppendBadVerb(out, arg, spec);
        continue;
      }
      // Stores a pointer to the caller's Error, not a copy, and only for the first %w; later ones
      // still print their message.
      if (wrapped != nullptr && *wrapped == nullptr) *wrapped = arg.error;
      spec.verb = 'v';
    }
    if (spec.verb == 'v') {
      // %+v and %#v only change structs, which we do not print; the flags
      // must not turn into a sign.
      spec.plus = false;
      spec.sharp = false;
    }
    AppendArgChecked(out, arg, spec);
  }
  // Also reached after %!(NOVERB), so a lone % with the argument 3 prints both markers. Each
  // argument left over is shown with a default Spec: "%d" with 1 and 2 gives 1%!(EXTRA int=2).
  if (arg_num < count) {
    out.append("%!(EXTRA ");
    for (std::size_t k = arg_num; k < count; ++k) {
      if (k > arg_num) out.append(", ");
      if (args[k].kind == Kind::kNil) {
        out.append("<nil>");
      } else {
        out.append(args[k].type_name).push_back('=');
        AppendArgChecked(out, args[k], Spec{});
      }
    }
    out.push_back(')');
  }
}

// Reads through wrapped, which points at an argument of the formatting call, so it has to run
// while that argument is alive. Null means no %w took an Error.
Error MakeFormattedError(std::string message, const Error* wrapped) {
  if (wrapped == nullptr) return Error(std::move(message));
  return WrapWithText(std::move(message), *wrapped);
}

}  // namespace format_internal
}  // namespace pontrel::platform::text
