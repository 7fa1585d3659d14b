/*
 * Parses the command line into variables owned by the caller. Each definition stores a pointer to
 * its target and the target's current value as the default; Parse then writes through these
 * pointers, and PrintUsage shows the stored defaults. ParseFlags ties this together for the
 * process and turns the outcome into an exit status.
 */
#include "cmd/pontrel/flags.h"

#include <algorithm>
#include <ostream>

#include "platform/text/strconv.h"

namespace pontrel::cmd::pontrel {

void FlagSet::String(std::string name, std::string* target, std::string usage) {
  // The default is read from the target now, so the target must hold it before the definition;
  // later parsing does not change what the usage shows.
  flags_.push_back(Flag{std::move(name), std::move(usage), target, nullptr, *target});
}

void FlagSet::Bool(std::string name, bool* target, std::string usage) {
  flags_.push_back(Flag{std::move(name), std::move(usage), nullptr, target, *target ? "true" : "false"});
}

// Returns the first match, or null. The pointer goes into the vector, so a further definition may
// invalidate it.
FlagSet::Flag* FlagSet::Find(const std::string& name) {
  for (Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

bool FlagSet::Fail(std::ostream& err, const std::string& message) const {
  err << message << '\n';
  PrintUsage(err);
  return false;
}

// Flags are written as they are met, so those ahead of a faulty one keep their new values even on
// kError.
FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, std::ostream& err) {
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An empty argument and a lone "-" are too short to be flags and stay in the rest.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      if (arg.size() == 2) {  // "--" ends the flags and is consumed
        ++i;
        break;
      }
      dashes = 2;
    }
    std::string name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      Fail(err, "bad flag syntax: " + arg);
      return Outcome::kError;
    }
    std::optional<std::string> value;
    // Splits at the first "=", so "-env=a=b" gives "a=b". "-env=" gives an empty value, which is
    // not the same as none.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    Flag* flag = Find(name);
    if (flag == nullptr) {
      // Checked only after the lookup, so a defined flag named "help" or "h" would win.
      if (name == "help" || name == "h") {
        PrintUsage(err);
        return Outcome::kHelp;
      }
      Fail(err, "flag provided but not defined: -" + name);
      return Outcome::kError;
    }
    if (flag->boolean != nullptr) {
      if (!value) {
        *flag->boolean = true;
        continue;
      }
      Result<bool> b = platform::text::ParseBool(*value);
      if (!b) {
        Fail(err, "invalid boolean value \"" + *value + "\" for -" + name + ": parse error");
        return Outcome::kError;
      }
      *flag->boolean = *b;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        Fail(err, "flag needs an argument: -" + name);
        return Outcome::kError;
      }
      // Taken as it stands, even with a leading dash: "-env -version" sets env to "-version".
      value = args[++i];
    }
    *flag->text = *value;
  }
  // For "serve -version" i is 0 and both remain; for "-- -version" i is 1 and only "-version"
  // does.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())), args.end());
  return Outcome::kOk;
}

void FlagSet::PrintUsage(std::ostream& out) const {
  out << "Usage of " << program_ << ":\n";
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    // Added before the length is measured: "  -x" has 4 characters, "  -x string" has 11 and
    // breaks the line.
    if (f->text != nullptr) line += " string";
    // One-letter flags keep their usage on the same line, as Go prints it.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += f->usage;
    if (f->text != nullptr && !f->default_text.empty()) {
      line += " (default " + platform::text::Quote(f->default_text) + ")";
    } else if (f->boolean != nullptr && f->default_text == "true") {
      line += " (default true)";
    }
    out << line << '\n';
  }
}

void DefineFlags(FlagSet& set, Flags& flags) {
  set.String("env", &flags.env, "Path to environment file");
  set.Bool("version", &flags.version, "Show version and exit");
  set.Bool("migrate", &flags.migrate, "Run database migrations and exit");
  set.Bool("create-admin-token", &flags.create_admin_token, "Create an admin API token and exit");
  set.String("admin-name", &flags.admin_name, "Name for the admin token");
  set.String("admin-expires", &flags.admin_expires, "Admin token expiration (e.g., 24h, 720h; 0 never expires)");
}

std::optional<int> ParseFlags(int argc, char** argv, Flags& flags, std::ostream& err) {
  FlagSet set("pontrel");
  DefineFlags(set, flags);
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  switch (set.Parse(args, err)) {
    case FlagSet::Outcome::kOk: return std::nullopt;
    case FlagSet::Outcome::kHelp: return 0;
    case FlagSet::Outcome::kError: return 2;
  }
  return 2;
}

}  // namespace pontrel::cmd::pontrel
