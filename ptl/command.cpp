/*
 * Turns argument words into a command, its flag values and its arguments, and renders usage and
 * help from the same command tree. ParseCommandLine reads the words twice: first to walk down the
 * tree, then to read flags with the set of the command it reached, each value going through
 * SetFlag. The resulting paths hold pointers into the tree, which must outlive them unchanged.
 * Required flags and argument counts are left to CheckRequiredFlags and ArgRule::Check, so a
 * caller can answer a help request first.
 */
#include "ptl/command.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>

#include "ptl/text.h"

namespace pontrel::ptl {
namespace {

// A quoted string the way the error texts show a word: quotes and
// backslashes escaped, control bytes in hex.
std::string Quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : s) {
    // Unsigned, because plain char may be signed: a UTF-8 byte such as 0xC3 would be negative,
    // count as below 0x20 and come out as hex instead of unchanged.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7f) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

const Flag kHelpFlag{.name = "help", .shorthand = 'h', .type = Flag::Type::kBool,
                     .default_value = "false"};

// The flags a command sees: its own, the persistent ones, and --help.
std::vector<const Flag*> VisibleFlags(const Command& command, const std::vector<Flag>& persistent) {
  // The order decides lookups, since ByName and ByShorthand return the first match: a command's
  // own flag hides a persistent one, and either hides --help. The pointers lead into the vectors
  // passed in.
  std::vector<const Flag*> flags;
  for (const Flag& f : command.flags) flags.push_back(&f);
  for (const Flag& f : persistent) flags.push_back(&f);
  flags.push_back(&kHelpFlag);
  return flags;
}

const Flag* ByName(const std::vector<const Flag*>& flags, std::string_view name) {
  for (const Flag* f : flags) {
    if (f->name == name) return f;
  }
  return nullptr;
}

const Flag* ByShorthand(const std::vector<const Flag*>& flags, char c) {
  for (const Flag* f : flags) {
    if (f->shorthand == c) return f;
  }
  return nullptr;
}

std::string FlagTitle(const Flag& f) {
  if (f.shorthand != 0) return std::string("-") + f.shorthand + ", --" + f.name;
  return "--" + f.name;
}

std::optional<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// Checks a value against the flag's type and stores it as text; a refused value leaves the
// invocation as it was. Numbers keep their spelling, so "0x3" stays "0x3" for the reader to parse.
Result<void> SetFlag(Invocation& inv, const Flag& f, std::string value) {
  if (f.type == Flag::Type::kBool) {
    const auto b = ParseBool(value);
    if (!b)
      return Fail("invalid argument " + Quote(value) + " for " + Quote(FlagTitle(f)) +
                  " flag: not a boolean");
    // One spelling for every accepted form, so the help test in ParseCommandLine can compare with
    // "true".
    value = *b ? "true" : "false";
  } else if (f.type == Flag::Type::kUint && !ParseUnsigned(value)) {
    return Fail("invalid argument " + Quote(value) + " for " + Quote(FlagTitle(f)) +
                " flag: not an unsigned integer");
  } else if (f.type == Flag::Type::kInt && !ParseSigned(value)) {
    return Fail("invalid argument " + Quote(value) + " for " + Quote(FlagTitle(f)) +
                " flag: not an integer");
  } else if (f.type == Flag::Type::kFloat && !ParseFloat(value)) {
    return Fail("invalid argument " + Quote(value) + " for " + Quote(FlagTitle(f)) +
                " flag: not a number");
  } else if (f.type == Flag::Type::kStrings && inv.Changed(f.name) && !value.empty()) {
    // A repeated list flag adds its values to those given before.
    const std::string& before = inv.values[f.name];
    if (!before.empty()) value = before + "," + value;
  }
  inv.values[f.name] = std::move(value);
  inv.changed.insert(f.name);
  return {};
}

// A lone "-" is an argument. "--" passes this test, so callers check for it themselves.
bool IsFlagWord(std::string_view a) { return a.size() > 1 && a[0] == '-'; }

// Whether the flag word at argv[i] takes the next word as its value.
bool TakesNextWord(std::string_view a, const std::vector<const Flag*>& flags) {
  // Must agree with how ParseCommandLine later consumes values; otherwise the value in "--url
  // token" could be taken for a command word.
  if (a.starts_with("--")) {
    if (a.find('=') != std::string_view::npos) return false;
    const Flag* f = ByName(flags, a.substr(2));
    return f != nullptr && f->type != Flag::Type::kBool;
  }
  // Short flags: the last one takes the next word when nothing follows it.
  const Flag* f = ByShorthand(flags, a.back());
  // Every letter before the last must be a boolean, since any other takes the rest of the word as
  // its value. With boolean v and string c, "-vc" takes the next word, while "-cv" already holds
  // "v".
  return a.find('=') == std::string_view::npos && f != nullptr && f->type != Flag::Type::kBool &&
         std::all_of(a.begin() + 1, a.end() - 1, [&](char c) {
           const Flag* g = ByShorthand(flags, c);
           return g != nullptr && g->type == Flag::Type::kBool;
         });
}

// The width is the largest count over the left cells, so the unsigned subtraction below cannot
// wrap and at least three spaces separate the columns.
std::string PaddedLines(const std::vector<std::pair<std::string, std::string>>& rows) {
  size_t width = 0;
  for (const auto& [left, right] : rows) width = std::max(width, CodePointCount(left));
  std::string out;
  for (const auto& [left, right] : rows) {
    out += "  " + left;
    out.append(width - CodePointCount(left) + 3, ' ');
    out += right + "\n";
  }
  return out;
}

std::string FlagLines(const std::vector<const Flag*>& flags) {
  std::vector<std::pair<std::string, std::string>> rows;
  for (const Flag* f : flags) {
    std::string left = f->shorthand != 0 ? std::string("-") + f->shorthand + ", " : "    ";
    left += "--" + f->name;
    if (f->type == Flag::Type::kString) left += " string";
    if (f->type == Flag::Type::kUint) left += " uint";
    if (f->type == Flag::Type::kInt) left += " int";
    if (f->type == Flag::Type::kFloat) left += " float";
    if (f->type == Flag::Type::kStrings) left += " strings";
    std::string right = f->help;
    if (f->type == Flag::Type::kString && !f->default_value.empty())
      right += " (default " + Quote(f->default_value) + ")";
    // Zero values go unmentioned, as for strings.
    const bool shows_default =
        (f->type == Flag::Type::kBool && f->default_value == "true") ||
        ((f->type == Flag::Type::kInt || f->type == Flag::Type::kUint ||
          f->type == Flag::Type::kFloat) &&
         !f->default_value.empty() && f->default_value != "0");
    if (shows_default) right += " (default " + f->default_value + ")";
    rows.emplace_back(left, right);
  }
  return PaddedLines(rows);
}

}  // namespace

// A prefix counts only when something follows it. "0x" thus falls through to the octal branch and
// fails on the "x", "0" stays decimal zero, "017" gives 15 and "08" is refused.
std::optional<uint64_t> ParseUnsigned(std::string_view s) {
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16, s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
    base = 8, s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
    base = 2, s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8, s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : s) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    if (digit >= base) return std::nullopt;
    // Tested before multiplying, as unsigned overflow would wrap silently. At 1844674407370955161
    // in base 10, a next digit 5 gives a limit of 1844674407370955161 and passes, ending at the
    // 64-bit maximum; a 6 gives 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base))
      return std::nullopt;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
  }
  return value;
}

std::optional<int64_t> ParseSigned(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  const std::optional<uint64_t> magnitude = ParseUnsigned(s);
  if (!magnitude) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  if (negative) {
    if (*magnitude > kMax + 1) return std::nullopt;
    // The magnitude 2^63 has no positive int64_t counterpart to negate, so the lowest value is
    // returned by name.
    return *magnitude == kMax + 1 ? INT64_MIN : -static_cast<int64_t>(*magnitude);
  }
  if (*magnitude > kMax) return std::nullopt;
  return static_cast<int64_t>(*magnitude);
}

std::optional<double> ParseFloat(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string_view digits = s;
  if (digits[0] == '+') digits.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Out of range: the value is the infinity or zero that strtod gives.
  if (ec == std::errc::result_out_of_range) {
    // std::from_chars leaves the value untouched in this case, so strtod supplies it; the copy
    // provides the terminating zero that strtod needs.
    const std::string copy(s);
    return std::strtod(copy.c_str(), nullptr);
  }
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

Result<void> ArgRule::Check(size_t given) const {
  const std::string count = std::to_string(given);
  switch (kind) {
    case Kind::kAny: return {};
    case Kind::kExactly:
      if (given != static_cast<size_t>(n))
        return Fail("accepts " + std::to_string(n) + " arg(s), received " + count);
      return {};
    case Kind::kAtMost:
      if (given > static_cast<size_t>(n))
        return Fail("accepts at most " + std::to_string(n) + " arg(s), received " + count);
      return {};
    case Kind::kAtLeast:
      if (given < static_cast<size_t>(n))
        return Fail("requires at least " + std::to_string(n) + " arg(s), only received " + count);
      return {};
  }
  return {};
}

const std::string& Invocation::Value(const std::string& name) const {
  static const std::string kEmpty;
  const auto it = values.find(name);
  return it == values.end() ? kEmpty : it->second;
}

const Command* Command::Child(std::string_view word) const {
  // Each child is tried by name and then by aliases before the next, so an earlier child's alias
  // wins over a later child's name.
  for (const Command& child : children) {
    if (child.Name() == word) return &child;
    for (const std::string& alias : child.aliases) {
      if (alias == word) return &child;
    }
  }
  return nullptr;
}

std::string CommandPath(const std::vector<const Command*>& path) {
  std::string out;
  for (const Command* c : path) {
    if (!out.empty()) out += ' ';
    out += c->Name();
  }
  return out;
}

std::expected<Parsed, ParseError> ParseCommandLine(const Command& root,
                                                   const std::vector<Flag>& persistent,
                                                   const std::vector<std::string>& argv) {
  Parsed parsed;
  parsed.path.push_back(&root);
  // First the command words, so that the flags are then read with the
  // found command's own set.
  std::set<size_t> command_words;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a == "--") break;
    const Command& current = parsed.command();
    if (IsFlagWord(a)) {
      // Skips the value so that it is not looked up as a command. Only flags visible at this level
      // count, so a deeper command's flag with a separate value belongs after that command's word.
      if (TakesNextWord(a, VisibleFlags(current, persistent))) ++i;
      continue;
    }
    if (current.children.empty()) break;
    const Command* child = current.Child(a);
    // The word is not recorded as a command word, so the second pass hands it over as an argument.
    if (child == nullptr && current.help_on_unknown_word) break;
    if (child == nullptr) {
      return std::unexpected(ParseError{
          "unknown command " + Quote(a) + " for " + Quote(CommandPath(parsed.path)), true,
          parsed.path});
    }
    parsed.path.push_back(child);
    // Records the position rather than the word, as an argument may equal a command's name: in
    // "token revoke token" the last word is not a command word.
    command_words.insert(i);
  }

  const Command& command = parsed.command();
  const std::vector<const Flag*> flags = VisibleFlags(command, persistent);
  Invocation& inv = parsed.invocation;
  // Defaults go in before any flag is read and without touching `changed`, so an absent flag still
  // has a value while Changed stays false.
  for (const Flag* f : flags) inv.values[f->name] = f->default_value;
  const auto fail = [&](std::string text) {
    return std::unexpected(ParseError{std::move(text), false, parsed.path});
  };
  bool flags_ended = false;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (command_words.contains(i)) continue;
    const std::string& a = argv[i];
    if (flags_ended || !IsFlagWord(a)) {
      inv.args.push_back(a);
      continue;
    }
    if (a == "--") {
      flags_ended = true;
      continue;
    }
    if (a.starts_with("--")) {
      const size_t eq = a.find('=');
      // Only the first "=" splits: "--url=a=b" has it at 5, so the name is the 3 characters "url"
      // and the value "a=b".
      const std::string name = a.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
      const Flag* f = ByName(flags, name);
      if (f == nullptr) return fail("unknown flag: --" + name);
      std::string value;
      if (eq != std::string::npos) {
        value = a.substr(eq + 1);
      } else if (f->type == Flag::Type::kBool) {
        value = "true";
      } else if (i + 1 < argv.size()) {
        // Taken even when it starts with a dash, "--" included, as the first pass also skips it
        // unread.
        value = argv[++i];
      } else {
        return fail("flag needs an argument: --" + name);
      }
      if (auto set = SetFlag(inv, *f, std::move(value)); !set) return fail(set.error().message);
      continue;
    }
    const std::string shorthands = a.substr(1);
    // Walks a group such as "-vh" letter by letter. A value ends the walk by moving j to the end,
    // so its characters are not read as further flags.
    for (size_t j = 0; j < shorthands.size(); ++j) {
      const char c = shorthands[j];
      const Flag* f = ByShorthand(flags, c);
      if (f == nullptr)
        return fail(std::string("unknown shorthand flag: '") + c + "' in -" + shorthands);
      std::string value;
      std::string rest = shorthands.substr(j + 1);
      if (f->type == Flag::Type::kBool) {
        if (rest.starts_with("=")) {
          value = rest.substr(1);
          j = shorthands.size();
        } else {
          value = "true";
        }
      } else {
        if (!rest.empty()) {
          // Both "-cfoo" and "-c=foo" give "foo", and "-c=" gives an empty value without touching
          // the next word.
          value = rest.starts_with("=") ? rest.substr(1) : rest;
        } else if (i + 1 < argv.size()) {
          value = argv[++i];
        } else {
          return fail(std::string("flag needs an argument: '") + c + "' in -" + shorthands);
        }
        j = shorthands.size();
      }
      if (auto set = SetFlag(inv, *f, std::move(value)); !set) return fail(set.error().message);
    }
  }
  // Read only after every word has parsed, so a bad flag beside --help is still an error. The last
  // of several wins: "--help --help=false" is no request for help.
  parsed.help = inv.Value("help") == "true";
  return parsed;
}

std::string UsageText(const std::vector<const Command*>& path, const std::vector<Flag>& persistent) {
  const Command& command = *path.back();
  const std::string name = CommandPath(path);
  std::vector<const Command*> parent(path.begin(), path.end() - 1);
  std::string out = "Usage:\n";
  if (command.action) {
    // The use line already holds the command's own name and its arguments, so only the parents are
    // prefixed.
    const std::string prefix = CommandPath(parent);
    out += "  " + (prefix.empty() ? "" : prefix + " ") + command.use + " [flags]\n";
  }
  if (!command.children.empty()) out += "  " + name + " [command]\n";
  if (!command.aliases.empty()) {
    out += "\nAliases:\n  " + command.Name();
    for (const std::string& alias : command.aliases) out += ", " + alias;
    out += "\n";
  }
  if (!command.children.empty()) {
    std::vector<const Command*> children;
    for (const Command& child : command.children) children.push_back(&child);
    std::sort(children.begin(), children.end(),
              [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
    std::vector<std::pair<std::string, std::string>> rows;
    for (const Command* child : children) rows.emplace_back(child->Name(), child->short_help);
    out += "\nAvailable Commands:\n" + PaddedLines(rows);
  }
  std::vector<const Flag*> local;
  for (const Flag& f : command.flags) local.push_back(&f);
  // A copy, because the text names the command and the shared flag is const. `local` points at it,
  // so it has to live until the lines are built.
  Flag help = kHelpFlag;
  help.help = "help for " + command.Name();
  local.push_back(&help);
  if (path.size() == 1) {
    for (const Flag& f : persistent) local.push_back(&f);
  }
  out += "\nFlags:\n" + FlagLines(local);
  if (path.size() > 1) {
    std::vector<const Flag*> global;
    for (const Flag& f : persistent) global.push_back(&f);
    out += "\nGlobal Flags:\n" + FlagLines(global);
  }
  if (!command.children.empty())
    out += "\nUse \"" + name + " [command] --help\" for more information about a command.\n";
  return out;
}

std::string HelpText(const std::vector<const Command*>& path, const std::vector<Flag>& persistent) {
  const Command& command = *path.back();
  std::string out = command.long_help.empty() ? command.short_help : command.long_help;
  return out + "\n\n" + UsageText(path, persistent);
}

Result<void> CheckRequiredFlags(const Parsed& parsed) {
  std::vector<std::string> missing;
  // Persistent flags are not looked at. What counts is being given, so "--name=" passes here with
  // an empty value, and a default does not satisfy the rule.
  for (const Flag& f : parsed.command().flags) {
    if (f.required && !parsed.invocation.Changed(f.name)) missing.push_back(f.name);
  }
  if (missing.empty()) return {};
  std::sort(missing.begin(), missing.end());
  std::string names;
  for (const std::string& name : missing) names += (names.empty() ? "" : ", ") + Quote(name);
  return Fail("required flag(s) " + names + " not set");
}

}  // namespace pontrel::ptl
