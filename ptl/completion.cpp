/*
 * Turns the command tree into a bash script. Visit walks the tree depth first and gathers case
 * arms and value-taking flags in one Walk, which BashCompletionScript then splices into a fixed
 * frame. When run, the script replays the words before the cursor to find the current command's
 * path, then offers that command's children or flags.
 */
#include "ptl/completion.h"

#include <set>

namespace pontrel::ptl {
namespace {

// Shared by all Visit calls of one walk. value_flags is a set because persistent flags are met
// again at each command but need listing once.
struct Walk {
  std::string lookup;      // case arms: "path:word") path="child";;
  std::string words;       // case arms: "path") commands="..." flags="...";;
  std::set<std::string> value_flags;
};

// path joins the command names with "_" and is empty at the root; for create under token it is
// "token_create".
void Visit(const Command& command, const std::string& path, const std::vector<Flag>& persistent,
           Walk& walk) {
  std::string commands, flags;
  const auto add = [](std::string& to, const std::string& word) {
    to += (to.empty() ? "" : " ") + word;
  };
  for (const Command& child : command.children) add(commands, child.Name());
  for (const Flag& f : command.flags) add(flags, "--" + f.name);
  for (const Flag& f : persistent) add(flags, "--" + f.name);
  add(flags, "--help");
  walk.words += "    \"" + path + "\") commands=\"" + commands + "\" flags=\"" + flags + "\" ;;\n";
  // Bool flags are left out: they take no following word, so the script must not skip one after
  // them.
  for (const std::vector<Flag>* flags : {&command.flags, &persistent}) {
    for (const Flag& f : *flags) {
      if (f.type != Flag::Type::kBool) walk.value_flags.insert("--" + f.name);
    }
  }
  for (const Command& child : command.children) {
    const std::string child_path = path.empty() ? child.Name() : path + "_" + child.Name();
    std::vector<std::string> names = {child.Name()};
    names.insert(names.end(), child.aliases.begin(), child.aliases.end());
    // Aliases lead to the same child path: ":token" and ":tokens" both set path to "token".
    for (const std::string& name : names)
      walk.lookup += "        \"" + path + ":" + name + "\") path=\"" + child_path + "\" ;;\n";
    Visit(child, child_path, persistent, walk);
  }
}

}  // namespace

std::string BashCompletionScript(const Command& root, const std::vector<Flag>& persistent) {
  Walk walk;
  Visit(root, "", persistent, walk);
  std::string value_flags;
  for (const std::string& f : walk.value_flags) value_flags += (value_flags.empty() ? "" : " ") + f;
  // A word that matches no lookup arm leaves path as it was, so plain arguments do not disturb the
  // walk. If skip is still 1 after the loop, the cursor is on a flag's value and nothing is
  // offered.
  return "# bash completion for ptl; load it with: source <(ptl completion bash)\n"
         "_ptl_completions() {\n"
         "  local cur=\"${COMP_WORDS[COMP_CWORD]}\" path=\"\" word commands flags i skip=0\n"
         "  for ((i = 1; i < COMP_CWORD; i++)); do\n"
         "    word=\"${COMP_WORDS[i]}\"\n"
         "    if [[ $skip == 1 ]]; then skip=0; continue; fi\n"
         "    case \"$word\" in\n"
         "      --*=*) ;;\n"
         "      -*) case \" " + value_flags + " \" in *\" $word \"*) skip=1 ;; esac ;;\n"
         "      *)\n"
         "        case \"$path:$word\" in\n" + walk.lookup +
         "        esac ;;\n"
         "    esac\n"
         "  done\n"
         "  if [[ $skip == 1 ]]; then COMPREPLY=(); return; fi\n"
         "  case \"$path\" in\n" + walk.words +
         "  esac\n"
         "  if [[ $cur == -* ]]; then commands=\"$flags\"; fi\n"
         "  COMPREPLY=($(compgen -W \"$commands\" -- \"$cur\"))\n"
         "}\n"
         "complete -F _ptl_completions ptl\n";
}

}  // namespace pontrel::ptl
