#pragma once
// The command line of pontrel, parsed with the rules of Go's flag package:
// a flag is written with one or two dashes; a text flag takes its value as
// the next argument or after "="; a boolean flag is switched on by its name
// alone or set with "=true"/"=false". Parsing stops at "--", at "-" and at
// the first argument that is not a flag; the rest is left in Args().

#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

namespace pontrel::cmd::pontrel {

// A small flag set. Definitions must outlive Parse.
class FlagSet {
 public:
  explicit FlagSet(std::string program) : program_(std::move(program)) {}

  void String(std::string name, std::string* target, std::string usage);
  void Bool(std::string name, bool* target, std::string usage);

  enum class Outcome { kOk, kHelp, kError };
  // Parses `args` (without the program name). On kError the problem and the
  // usage text have been written to `err`; on kHelp (-h, -help) the usage.
  Outcome Parse(const std::vector<std::string>& args, std::ostream& err);
  // What follows the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  // "Usage of <program>:" and every flag, sorted by name, with its usage
  // and its default where that is not the zero value.
  void PrintUsage(std::ostream& out) const;

 private:
  struct Flag {
    std::string name;
    std::string usage;
    std::string* text = nullptr;  // exactly one of these is set
    bool* boolean = nullptr;
    std::string default_text;
  };
  Flag* Find(const std::string& name);
  bool Fail(std::ostream& err, const std::string& message) const;

  std::string program_;
  std::vector<Flag> flags_;
  std::vector<std::string> rest_;
};

// The flags of pontrel. The admin-token flags join this record and
// DefineFlags when their command exists.
struct Flags {
  std::string env = ".env";  // -env: environment file loaded before anything else
  bool version = false;      // -version: print the version lines and exit
  bool migrate = false;      // -migrate: run the database migrations and exit
  bool create_admin_token = false;        // -create-admin-token: make an admin token and exit
  std::string admin_name = "Admin User";  // -admin-name: the admin token's name
  std::string admin_expires = "720h";     // -admin-expires: the admin token's lifetime
};

void DefineFlags(FlagSet& set, Flags& flags);

// Parses argv into Flags. Returns the exit status when the process must end
// now: 0 after a request for help, 2 after a bad command line.
std::optional<int> ParseFlags(int argc, char** argv, Flags& flags, std::ostream& err);

}  // namespace pontrel::cmd::pontrel
