/*
 * Runs one ptl command line from arguments to exit status. Run builds the command tree, parses the
 * arguments against it and answers help requests at once; otherwise it settles address, token and
 * format, makes the client and calls the action of the chosen command. The tree and the persistent
 * flags serve parsing, help, usage and shell completion alike, so these agree on what exists.
 * Failures end with status 1: parse, argument and command errors go to the error stream with a
 * hint or usage, while config file and client setup errors go to the normal output.
 */
#include "ptl/run.h"

#include <memory>
#include <string_view>

#include "ptl/client.h"
#include "ptl/command.h"
#include "ptl/commands.h"
#include "ptl/completion.h"
#include "ptl/config_file.h"

namespace pontrel::ptl {
namespace {

// Used only when flag, environment and config file all leave the address empty.
constexpr char kDefaultURL[] = "http://localhost:8080";
// A literal (g++ 12 warns falsely on the concatenation at run time).
constexpr char kURLHelp[] = "pontrel API URL (default: http://localhost:8080)";
// Stops the build if the default address changes and the help text above still shows the old one.
static_assert(std::string_view(kURLHelp).find(kDefaultURL) != std::string_view::npos);

// Built on the first call and returned by reference afterwards, so all callers share one list.
const std::vector<Flag>& PersistentFlags() {
  static const std::vector<Flag> kFlags = {
      {.name = "config", .help = "config file (YAML or JSON)"},
      {.name = "url", .help = kURLHelp},
      {.name = "token", .help = "authentication token"},
      {.name = "format", .default_value = "table", .help = "output format: table, json, yaml"},
      {.name = "verbose", .shorthand = 'v', .type = Flag::Type::kBool, .default_value = "false",
       .help = "verbose output"},
  };
  return kFlags;
}

// Declared early because the help and completion actions build a root, and the root contains both
// of those commands.
Command NewRootCommand();

Command NewHelpCommand() {
  Command help{.use = "help [command]",
               .short_help = "Help about any command",
               .long_help = "Help provides help for any command in the application.\n"
                            "Simply type ptl help [path to command] for full details."};
  help.action = [](Session& session, const Invocation& inv) -> Result<void> {
    // Built when the action first runs, not when the command is made. Calling NewRootCommand while
    // building this command would recurse without end.
    static const Command root = NewRootCommand();
    // Grows by one command per word: "help llm create" gives root, llm, create. The pointers stay
    // valid because the tree is static.
    std::vector<const Command*> path = {&root};
    for (const std::string& word : inv.args) {
      const Command* child = path.back()->Child(word);
      // One unknown word rejects the topic. All the words are echoed and the root usage is shown,
      // but the result is still success, so the exit status is 0.
      if (child == nullptr) {
        session.out << "Unknown help topic [";
        for (size_t i = 0; i < inv.args.size(); ++i) session.out << (i ? " " : "") << inv.args[i];
        session.out << "]\n" << UsageText({&root}, PersistentFlags());
        return {};
      }
      path.push_back(child);
    }
    session.out << HelpText(path, PersistentFlags());
    return {};
  };
  return help;
}

Command NewCompletionCommand() {
  Command completion{.use = "completion",
                     .short_help = "Generate the autocompletion script for the specified shell",
                     .long_help = "Generate the autocompletion script for ptl for the specified "
                                  "shell.\nSee each sub-command's help for details on how to use "
                                  "the generated script."};
  // The parent command has no action of its own, so plain "ptl completion" prints its help.
  completion.children.push_back(
      {.use = "bash",
       .short_help = "Generate the autocompletion script for bash",
       .long_help = "Generate the autocompletion script for the bash shell.\n"
                    "\n"
                    "To load completions in your current shell session:\n"
                    "\n"
                    "  source <(ptl completion bash)",
       .args = {ArgRule::Kind::kExactly, 0},
       .action = [](Session& session, const Invocation&) -> Result<void> {
         // Static inside the action for the same reason as in the help command: the script needs
         // the full tree, which contains this command.
         static const Command root = NewRootCommand();
         session.out << BashCompletionScript(root, PersistentFlags());
         return {};
       }});
  return completion;
}

Command NewRootCommand() {
  Command root{.use = "ptl", .short_help = "Pontrel CLI - AI/LLM Gateway Management Tool"};
  root.long_help =
      "ptl is a command-line interface for managing the Pontrel AI/LLM platform.\n"
      "\n"
      "It provides easy access to all pontrel management operations including:\n"
      "- LLM configuration and management\n"
      "- Application and credential management  \n"
      "- Budget tracking and enforcement\n"
      "- Analytics and usage reporting\n"
      "- Token management and authentication\n"
      "\n"
      "Examples:\n"
      "  ptl llm list                                           # List all LLMs\n"
      "  ptl app create --name=\"My App\" --email=admin@example.com  # Create new app\n"
      "  ptl token create --app-id=1 --name=\"API Key\"           # Generate API token\n"
      "  ptl analytics summary 1                                # View usage analytics";
  root.children.push_back(NewSystemCommand());
  root.children.push_back(NewTokenCommand());
  root.children.push_back(NewNamespaceCommand());
  root.children.push_back(NewEdgeCommand());
  root.children.push_back(NewLLMCommand());
  root.children.push_back(NewAppCommand());
  root.children.push_back(NewBudgetCommand());
  root.children.push_back(NewAnalyticsCommand());
  root.children.push_back(NewPricingCommand());
  root.children.push_back(NewFilterCommand());
  root.children.push_back(NewPluginCommand());
  root.children.push_back(NewHelpCommand());
  root.children.push_back(NewCompletionCommand());
  return root;
}

struct Settings {
  std::string url;
  std::string token;
  std::string format;
  bool verbose = false;
};

// Checks address, token and format in that order, and the first problem is the one reported.
Result<std::unique_ptr<Client>> Initialize(const Settings& settings, std::ostream& out) {
  if (settings.url.empty()) return Fail("API URL is required");
  if (settings.token.empty()) return Fail("authentication token is required");
  // Refused here, before any request, rather than when the first answer is
  // printed.
  if (settings.format != "table" && settings.format != "json" && settings.format != "yaml")
    return Fail("unsupported format: " + settings.format);
  auto client = std::make_unique<Client>(ClientOptions{.base_url = settings.url,
                                                       .token = settings.token});
  if (settings.verbose) out << "Initialized CLI client for " << settings.url << "\n";
  return client;
}

}  // namespace

int Run(const std::vector<std::string>& argv, const Getenv& getenv, std::ostream& out,
        std::ostream& err) {
  const Command root = NewRootCommand();
  const std::vector<Flag>& persistent = PersistentFlags();
  auto parsed = ParseCommandLine(root, persistent, argv);
  if (!parsed) {
    err << "Error: " << parsed.error().text << "\n";
    // A mistyped command gets a one-line pointer to --help; other parse errors show the full usage
    // of the command reached so far.
    if (parsed.error().unknown_command) {
      err << "Run '" << CommandPath(parsed.error().path) << " --help' for usage.\n";
    } else {
      err << UsageText(parsed.error().path, persistent) << "\n";
    }
    return 1;
  }
  const Command& command = parsed->command();
  const Invocation& inv = parsed->invocation;
  // Comes before the settings are read, so help works without a token or a readable config file. A
  // group without an action ends here too.
  if (parsed->help || !command.action) {
    out << HelpText(parsed->path, persistent);
    return 0;
  }

  Settings settings;
  // Address and token follow the same order: flag, environment, then config file. An empty value
  // counts as not given at each step.
  settings.url = inv.Value("url");
  if (settings.url.empty()) settings.url = getenv("PTL_URL");
  settings.token = inv.Value("token");
  if (settings.token.empty()) settings.token = getenv("PTL_TOKEN");
  // The flag defaults to "table", so Changed is needed to tell a typed value from the default. An
  // empty --format falls through to PTL_FORMAT.
  if (inv.Changed("format") && !inv.Value("format").empty()) {
    settings.format = inv.Value("format");
  } else if (const std::string env = getenv("PTL_FORMAT"); !env.empty()) {
    settings.format = env;
  } else {
    settings.format = "table";
  }
  settings.verbose = inv.Value("verbose") == "true";
  if (const std::string& path = inv.Value("config"); !path.empty()) {
    auto file = LoadConfigFile(path);
    if (!file) {
      out << "Error loading config file '" << path << "': " << file.error().message << "\n";
      return 1;
    }
    if (settings.url.empty()) settings.url = file->url;
    if (settings.token.empty()) settings.token = file->token;
    // The file's format wins over "table", even an explicit one.
    if (settings.format == "table" && !file->format.empty()) settings.format = file->format;
  }
  // Has to wait until the file has been read; filled in earlier, the default would hide the file's
  // address.
  if (settings.url.empty()) settings.url = kDefaultURL;

  const auto fail = [&](const Error& e) {
    err << "Error: " << e.message << "\n" << UsageText(parsed->path, persistent) << "\n";
    return 1;
  };
  // The argument count is checked before the client exists, so a wrong count is reported even when
  // the token is missing.
  if (auto rule = command.args.Check(inv.args.size()); !rule) return fail(rule.error());
  auto client = Initialize(settings, out);
  if (!client) {
    out << "Error initializing CLI: " << client.error().message << "\n";
    return 1;
  }
  // Checked after the client is made, so a missing token is reported ahead of a missing required
  // flag.
  if (auto required = CheckRequiredFlags(*parsed); !required) return fail(required.error());
  // The first dereference opens the Result, the second the unique_ptr inside it. Run keeps
  // ownership of the client until the action has returned.
  Session session{**client, settings.format, settings.verbose, out, getenv};
  if (auto done = command.action(session, inv); !done) return fail(done.error());
  return 0;
}

}  // namespace pontrel::ptl
