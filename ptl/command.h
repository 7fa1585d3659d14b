#pragma once
// The command tree of ptl and its parser. A command has a use line, help
// texts, flags of its own, an argument-count rule and an action; groups have
// children and no action. The root's persistent flags are known to every
// command. Parsing follows the usual GNU-style rules:
// flags may stand before or after the command words,
// "--name=value", "--name value", "-v", combined short flags, and "--" ends
// the flags.

#include <functional>
#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ptl/client.h"
#include "ptl/error.h"

namespace pontrel::ptl {

struct Flag {
  // kStrings takes comma-separated values and may be repeated, the values
  // accumulating; its value is the pieces joined by ",".
  enum class Type { kString, kBool, kUint, kInt, kFloat, kStrings };
  std::string name;
  char shorthand = 0;
  Type type = Type::kString;
  std::string default_value;
  std::string help;
  bool required = false;
};

struct ArgRule {
  enum class Kind { kAny, kExactly, kAtMost, kAtLeast };
  Kind kind = Kind::kAny;
  int n = 0;
  // "accepts %d arg(s), received %d" and its kin, or nothing.
  Result<void> Check(size_t given) const;
};

// What an action gets to work with: the client built by the pre-run step,
// the chosen output format and the stream every printed line goes to.
struct Session {
  const Client& client;
  std::string format;
  bool verbose = false;
  std::ostream& out;
  // The environment ("" for an unset name); may be empty, then every name
  // reads as unset.
  std::function<std::string(const std::string&)> getenv;

  std::string Env(const std::string& name) const { return getenv ? getenv(name) : std::string(); }
};

// The parsed command line of one command.
struct Invocation {
  std::vector<std::string> args;
  std::map<std::string, std::string> values;  // every flag, its default when not given
  std::set<std::string> changed;              // flags given on the command line

  const std::string& Value(const std::string& name) const;
  bool Changed(const std::string& name) const { return changed.contains(name); }
};

struct Command {
  using Action = std::function<Result<void>(Session&, const Invocation&)>;

  std::string use;  // first word is the name: "revoke <token>"
  std::vector<std::string> aliases;
  std::string short_help;
  std::string long_help;
  std::vector<Flag> flags;
  ArgRule args;
  Action action;  // empty for a group
  std::vector<Command> children;
  // A group that prints its help, rather than failing, when the word after
  // it names none of its children.
  bool help_on_unknown_word = false;

  std::string Name() const { return use.substr(0, use.find(' ')); }
  const Command* Child(std::string_view word) const;
};

// Where the parse of a command line ended.
struct Parsed {
  std::vector<const Command*> path;  // root first
  Invocation invocation;
  bool help = false;
  const Command& command() const { return *path.back(); }
};

// A parse failure: `text` is the message; an unknown command word is told
// apart because it is followed by a pointer to help rather than the usage.
struct ParseError {
  std::string text;
  bool unknown_command = false;
  std::vector<const Command*> path;
};

// `persistent` are the root's flags, known to every command.
std::expected<Parsed, ParseError> ParseCommandLine(const Command& root,
                                                   const std::vector<Flag>& persistent,
                                                   const std::vector<std::string>& argv);

// "ptl token create" for the path.
std::string CommandPath(const std::vector<const Command*>& path);

// The usage text (use lines, aliases, subcommands, flags), and the help
// text (the long or short help, then the usage).
std::string UsageText(const std::vector<const Command*>& path, const std::vector<Flag>& persistent);
std::string HelpText(const std::vector<const Command*>& path, const std::vector<Flag>& persistent);

// A signed flag value, with the same prefixes as ParseUnsigned and an
// optional sign; nothing when it is not one or leaves 64 bits.
std::optional<int64_t> ParseSigned(std::string_view s);

// A floating-point flag value (decimal or exponent form, "inf", "nan");
// nothing when it is not one.
std::optional<double> ParseFloat(std::string_view s);

// An unsigned flag value: decimal, or with a 0x, 0o or 0b prefix (a lone
// leading 0 is octal); nothing when it is not one or exceeds 64 bits.
std::optional<uint64_t> ParseUnsigned(std::string_view s);

// The missing required flags of the parsed command, or nothing:
// `required flag(s) "a", "b" not set`.
Result<void> CheckRequiredFlags(const Parsed& parsed);

}  // namespace pontrel::ptl
