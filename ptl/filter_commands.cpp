/*
 * Builds the "filter" command tree and carries out its subcommands against the gateway's filter
 * routes. Each action turns its flags and arguments into a request through the session's client,
 * returns a failure with a context in front, and prints to the session's output. Creating and
 * editing first pass the script through the user's editor, and a script whose request then fails
 * is saved to a file. Testing settles its payload before it contacts the server, so bad input
 * costs no request.
 */
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "ptl/actions.h"
#include "ptl/commands.h"
#include "ptl/editor.h"

namespace pontrel::ptl {
namespace {

namespace json = boost::json;

// Used both for the editing file and for a script kept after a failure, so the two land in the
// same directory. An empty value counts as unset and gives /tmp.
std::string TempDir(const Session& session) {
  const std::string dir = session.Env("TMPDIR");
  return dir.empty() ? "/tmp" : dir;
}

// The whole value is taken as one program name, so an EDITOR with arguments such as "ed --wait" is
// looked for under exactly that name.
std::string Editor(const Session& session) {
  const std::string editor = session.Env("EDITOR");
  return editor.empty() ? "nano" : editor;
}

// A request that failed after the user edited a script keeps the script in
// a file the error names, so the work is not lost.
Error KeepEdited(const Session& session, const Error& failure, const std::string& script) {
  // When the copy cannot be written either, the first failure still leads the message and the
  // second follows in brackets, so neither cause hides the other.
  auto kept = KeepText(TempDir(session), script);
  if (!kept) return Error{failure.message + " (the edited script could not be kept: " +
                          kept.error().message + ")"};
  return Error{failure.message + " (the edited script is kept in " + *kept + ")"};
}

// The error_code overload reports bad text as a value instead of throwing. Valid JSON of another
// kind, such as "[1]", is refused here as well, since callers need an object.
Result<json::object> ParseObject(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return Fail(ec.message());
  if (!v.is_object()) return Fail("not a JSON object");
  return std::move(v.get_object());
}

// Picks the payload in a fixed order: the file named by --payload, then the text of --data, then a
// built-in sample. With both flags given, --data is ignored. A flag with an empty value counts as
// not given.
Result<json::object> TestPayload(const Invocation& inv) {
  if (const std::string& path = inv.Value("payload"); !path.empty()) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return Fail("failed to read test file: open " + path + ": " + std::strerror(errno));
    std::ostringstream text;
    text << file.rdbuf();
    auto payload = ParseObject(text.str());
    if (!payload) return std::unexpected(Wrap("failed to parse test file as JSON", payload.error()));
    return payload;
  }
  if (const std::string& data = inv.Value("data"); !data.empty()) {
    auto payload = ParseObject(data);
    if (!payload) return std::unexpected(Wrap("failed to parse test data as JSON", payload.error()));
    return payload;
  }
  json::object sample;
  sample["message"] = "Hello, World!";
  sample["user_id"] = 123;
  sample["timestamp"] = "2024-01-01T00:00:00Z";
  return sample;
}

// The map keeps its keys sorted, so the query is in a stable order whatever the order of the
// flags: active, limit, page.
Result<void> ListFilters(Session& session, const Invocation& inv) {
  const std::map<std::string, std::string> query = {
      {"active", BoolFlag(inv, "active") ? "true" : "false"},
      {"page", std::to_string(IntFlag(inv, "page"))},
      {"limit", std::to_string(IntFlag(inv, "limit"))}};
  auto response =
      Wrapped(session.client.GetWithQuery("/api/v1/filters", query), "failed to list filters");
  if (!response) return std::unexpected(response.error());
  return PrintData(session, response->data);
}

// Reading args[0] relies on the argument rule in NewFilterCommand, which demands exactly one word.
Result<void> CreateFilter(Session& session, const Invocation& inv) {
  const std::string& name = inv.args[0];
  auto script = EditText({.editor = Editor(session),
                          .temp_dir = TempDir(session),
                          .initial = kFilterTemplate,
                          .initial_is_template = true});
  if (!script) return std::unexpected(Wrap("failed to edit script", script.error()));
  // EditText has already stripped the text, so a file with only spaces and line breaks ends here
  // too, before any request.
  if (script->empty()) return Fail("script cannot be empty");
  json::object body;
  body["name"] = name;
  body["description"] = inv.Value("description");
  body["script"] = *script;
  body["is_active"] = true;
  // The client takes the body by pointer, so it needs a named value that outlives the call.
  const json::value value(std::move(body));
  auto response = Wrapped(session.client.MakeRequest("POST", "/api/v1/filters", &value),
                          "failed to create filter");
  // The editing file is already gone at this point, so without this copy the user's text would be
  // lost.
  if (!response) return std::unexpected(KeepEdited(session, response.error(), *script));
  session.out << "Filter '" << name << "' created successfully\n";
  return PrintData(session, response->data);
}

// Fetches the stored script, has it edited and sends it back only if it differs. The PUT body
// holds the script alone, so no other field of the filter is sent.
Result<void> EditFilter(Session& session, const Invocation& inv) {
  const std::string path = IdPath("/api/v1/filters/", inv.args[0]);
  auto current = Wrapped(session.client.MakeRequest("GET", path), "failed to get filter");
  if (!current) return std::unexpected(current.error());
  // A null pointer stands for both an answer that is no object and one without a "script" member.
  // The check below then fails before an editor opens on nothing.
  const json::value* stored =
      current->data.is_object() ? current->data.get_object().if_contains("script") : nullptr;
  if (stored == nullptr || !stored->is_string())
    return Fail("failed to get filter: the answer holds no filter script");
  const std::string script(stored->get_string());
  // An empty stored script is replaced by the template as the starting text. The comparison below
  // still uses the stored empty text, so saving the template untouched counts as a change and is
  // sent.
  auto edited = EditText({.editor = Editor(session),
                          .temp_dir = TempDir(session),
                          .initial = script.empty() ? std::string(kFilterTemplate) : script,
                          .initial_is_template = script.empty()});
  if (!edited) return std::unexpected(Wrap("failed to edit script", edited.error()));
  // Compared with the stored text, which the editing step does not strip.
  if (*edited == script) {
    // The edited text is stripped and the stored one is not: a stored "x := 1\n" saved untouched
    // comes back as "x := 1" and is sent as an update.
    session.out << "No changes made\n";
    return {};
  }
  // Boost.JSON reads a list made up of pairs that start with a string as an object, so this is
  // {"script": ...} and not an array.
  const json::value value = {{"script", *edited}};
  auto response =
      Wrapped(session.client.MakeRequest("PUT", path, &value), "failed to update filter");
  if (!response) return std::unexpected(KeepEdited(session, response.error(), *edited));
  session.out << "Filter " << inv.args[0] << " updated successfully\n";
  return {};
}

Result<void> TestFilter(Session& session, const Invocation& inv) {
  // Resolved first, so an unreadable file or malformed JSON is reported without a request.
  auto payload = TestPayload(inv);
  if (!payload) return std::unexpected(payload.error());
  const json::value value = {{"payload", std::move(*payload)}};
  auto response = Wrapped(
      session.client.MakeRequest("POST", IdPath("/api/v1/filters/", inv.args[0], "/test"), &value),
      "failed to test filter");
  if (!response) return std::unexpected(response.error());
  session.out << "✓ Filter test completed\n";
  return PrintData(session, response->data);
}

}  // namespace

// Returns the whole command by value. The actions are plain functions or lambdas without captures,
// so nothing in the tree refers to this function's locals.
Command NewFilterCommand() {
  Command filter{.use = "filter",
                 .short_help = "Manage filter configurations",
                 .long_help = "Manage filter configurations in the pontrel.\n"
                              "\n"
                              "Filters are Tengo scripts that can validate or modify requests "
                              "before they reach LLM providers.\n"
                              "They can be used to block sensitive content, log requests, or "
                              "enforce organizational policies.",
                 .help_on_unknown_word = true};
  // Shared by the subcommands that take a name or an id. Their actions read args[0] without a
  // check of their own, so dropping this rule from one of them would let it read past the end.
  const ArgRule one{ArgRule::Kind::kExactly, 1};
  using T = Flag::Type;
  // Every flag has a default, so a plain "filter list" asks for active filters only, page 1, 20
  // results. Inactive filters need "--active=false".
  filter.children.push_back(
      {.use = "list",
       .short_help = "List filter configurations",
       .long_help = "List all filter configurations with optional filtering by active status.",
       .flags = {{.name = "active", .shorthand = 'a', .type = T::kBool, .default_value = "true",
                  .help = "Filter by active status"},
                 {.name = "page", .shorthand = 'p', .type = T::kInt, .default_value = "1",
                  .help = "Page number"},
                 {.name = "limit", .shorthand = 'l', .type = T::kInt, .default_value = "20",
                  .help = "Number of results per page"}},
       .action = &ListFilters});
  filter.children.push_back(
      {.use = "create <name>",
       .short_help = "Create a new filter",
       .long_help =
           "Create a new filter with an interactive script editor.\n"
           "\n"
           "This command will open your default editor ($EDITOR) to write the Tengo script.\n"
           "\n"
           "The script reads the request from the 'input' map (raw_input holds the body as a\n"
           "string; messages, vendor_name, model_name and is_chat describe it) and answers by\n"
           "setting 'output' to a map: block true refuses the request with message as the\n"
           "reason; a non-empty payload replaces the request body.\n"
           "\n"
           "Example script:\n"
           "  text := import(\"text\")\n"
           "  output := {block: false, payload: \"\", message: \"\"}\n"
           "  if text.contains(input.raw_input, \"password\") {\n"
           "      output = {block: true, payload: \"\", message: \"password in request\"}\n"
           "  }",
       .flags = {{.name = "description", .shorthand = 'd', .help = "Filter description"}},
       .args = one,
       .action = &CreateFilter});
  filter.children.push_back({.use = "edit <filter-id>",
                             .short_help = "Edit an existing filter",
                             .long_help = "Edit an existing filter script using your default "
                                          "editor.",
                             .args = one,
                             .action = &EditFilter});
  filter.children.push_back(
      {.use = "show <filter-id>",
       .short_help = "Show filter details",
       .long_help = "Display detailed information about a specific filter including its script.",
       .args = one,
       .action = [](Session& session, const Invocation& inv) -> Result<void> {
         auto response = Wrapped(
             session.client.MakeRequest("GET", IdPath("/api/v1/filters/", inv.args[0])),
             "failed to get filter");
         if (!response) return std::unexpected(response.error());
         return PrintData(session, response->data);
       }});
  filter.children.push_back(
      {.use = "delete <filter-id>",
       .short_help = "Delete a filter",
       .long_help = "Delete a filter configuration. This will also remove its associations "
                    "with LLMs.",
       .args = one,
       .action = [](Session& session, const Invocation& inv) -> Result<void> {
         // The id goes out as typed: "abc" is sent too, and the server's refusal becomes the
         // error.
         auto response = Wrapped(
             session.client.MakeRequest("DELETE", IdPath("/api/v1/filters/", inv.args[0])),
             "failed to delete filter");
         if (!response) return std::unexpected(response.error());
         session.out << "Filter " << inv.args[0] << " deleted successfully\n";
         return {};
       }});
  filter.children.push_back(
      {.use = "test <filter-id>",
       .short_help = "Test a filter with sample payload",
       .long_help = "Test a filter script execution with a sample payload from a file or stdin.",
       .flags = {{.name = "payload", .help = "Path to file containing test payload"},
                 {.name = "data", .help = "Test payload data as string"}},
       .args = one,
       .action = &TestFilter});
  return filter;
}

}  // namespace pontrel::ptl
