// The filter and plugin commands against a recording fake: filter scripts
// edited through EDITOR (the temporary file always removed, the script kept
// when the server refuses it), test payloads, plugin bodies with their hook
// checks and YAML configuration.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ptl/editor.h"
#include "ptl/plugin_config.h"
#include "ptl/ptl_runner.h"
#include "ptl/scripted_fake.h"

namespace pontrel::ptl {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::Outcome;
using testing::RunPtl;
using testing::ScriptedFake;

// Returns an empty string when the file cannot be opened, so a missing record shows up as a failed
// comparison, not as an error of its own.
std::string ReadAll(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

// The test's own version of the stripping that EditText promises, used to work out the expected
// script from the template. "\n  x := 1  \n\n" becomes "x := 1", and text of only white space
// becomes empty.
std::string Strip(std::string s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  size_t start = 0;
  while (start < s.size() && std::isspace(static_cast<unsigned char>(s[start]))) ++start;
  return s.substr(start);
}

// Gives each test its own directory and its own fake server. The directory holds the editor
// scripts, their records and the input files, while its "tmp" subdirectory is what the commands
// see as TMPDIR.
class PtlFilterPluginCommands : public ::testing::Test {
 protected:
  // The process id and the test name keep tests that run at the same time in separate directories.
  PtlFilterPluginCommands()
      : dir_(fs::temp_directory_path() /
             ("ptl_filters_" + std::to_string(::getpid()) + "_" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name())) {
    // Kept apart from the editor scripts and records, so whatever TempFiles finds there was made
    // by a command.
    fs::create_directories(dir_ / "tmp");
  }
  ~PtlFilterPluginCommands() override { fs::remove_all(dir_); }

  // An editor: a shell script that records the file it was given (its
  // name and what it held) and then runs `action` on it.
  std::string Editor(const std::string& name, const std::string& action) {
    const fs::path path = dir_ / name;
    // The path is written without a line break so it compares exactly, and the copy is taken
    // before the action changes the file. The action comes last, so its exit status is the
    // editor's. A second editor of the same name replaces the first.
    std::ofstream(path) << "#!/bin/sh\n"
                        << "printf '%s' \"$1\" > '" << (dir_ / "edited-path").string() << "'\n"
                        << "cp \"$1\" '" << (dir_ / "edited-before").string() << "'\n"
                        << action << "\n";
    // The owner's execute bit is needed because the script is started as a program. The stream
    // above is a temporary, so the file is closed and complete by now.
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }
  std::string EditedPath() const { return ReadAll(dir_ / "edited-path"); }
  std::string EditedBefore() const { return ReadAll(dir_ / "edited-before"); }
  // Lists what is left in TMPDIR. An empty list after a run shows that the editing file was
  // removed and no script was kept.
  std::vector<std::string> TempFiles() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_ / "tmp"))
      names.push_back(entry.path().filename().string());
    return names;
  }
  std::string WriteFile(const std::string& name, const std::string& content) {
    const std::string path = (dir_ / name).string();
    std::ofstream(path) << content;
    return path;
  }

  // Runs one command against this test's fake. With no editor given, EDITOR is left out of the
  // environment, which is how the fallback to nano is reached.
  Outcome Ptl(std::vector<std::string> args, const std::string& editor = "") {
    std::map<std::string, std::string> env = {
        {"PTL_URL", fake_.url()}, {"PTL_TOKEN", "secret"}, {"TMPDIR", (dir_ / "tmp").string()}};
    if (!editor.empty()) env["EDITOR"] = editor;
    return RunPtl(args, env);
  }
  // Needs at least one recorded request, since back() on an empty list is undefined. A body that
  // is not JSON makes parse throw, which fails the test.
  json::value LastBody() const { return json::parse(fake_.requests().back().body); }

  fs::path dir_;
  ScriptedFake fake_;
};

TEST_F(PtlFilterPluginCommands, CreateAFilterInTheEditor) {
  fake_.On("POST /api/v1/filters", 201,
           R"({"message":"Filter created successfully","data":{"id":4,"name":"f1"}})");

  // Saved unchanged: the template, stripped, becomes the script.
  const Outcome o = Ptl({"filter", "create", "f1", "-d", "blocks e-mail"}, Editor("ed", "exit 0"));
  ASSERT_EQ(o.status, 0) << o.err;
  // The table output pads the names to one column and prints numbers with two decimals, hence 4.00
  // for the id 4.
  EXPECT_EQ(o.out, "Filter 'f1' created successfully\nid:    4.00\nname:  f1\n");
  // The path the editor was given, checked for directory, prefix and extension. The unique middle
  // part differs from run to run and is left out.
  const fs::path edited = EditedPath();
  EXPECT_EQ(edited.parent_path(), dir_ / "tmp");
  EXPECT_TRUE(edited.filename().string().starts_with("filter-")) << edited;
  EXPECT_EQ(edited.extension(), ".tengo");
  // The editor finds the template exactly as it is defined. Only the text that comes back is
  // stripped, which is why the body below expects Strip(kFilterTemplate).
  EXPECT_EQ(EditedBefore(), kFilterTemplate);
  // JSON objects compare equal whatever the order of their members, so this checks names and
  // values but not their order in the body.
  EXPECT_EQ(LastBody(), json::parse(json::serialize(json::value{
                            {"name", "f1"},
                            {"description", "blocks e-mail"},
                            {"script", Strip(kFilterTemplate)},
                            {"is_active", true}})));
  EXPECT_TRUE(TempFiles().empty());

  // The description is sent even when empty; the edited text is stripped.
  ASSERT_EQ(Ptl({"filter", "create", "f2"}, Editor("ed2", "printf '\\n  x := 1  \\n\\n' > \"$1\""))
                .status,
            0);
  EXPECT_EQ(LastBody().at("description"), "");
  // The editor wrote a blank line, indentation and trailing spaces around the script, and none of
  // it reaches the server.
  EXPECT_EQ(LastBody().at("script"), "x := 1");
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(PtlFilterPluginCommands, EditorRunsThatSendNothing) {
  struct Case {
    std::string name;
    std::string action;
    std::string want_error;
  };
  // The first two editors succeed but leave nothing after stripping. The others fail in the
  // editing step: by exit status, by a signal the shell sends to itself, and by removing the file
  // before it is read back.
  const Case cases[] = {
      {"an emptied file", ": > \"$1\"", "script cannot be empty"},
      {"only white space", "printf ' \\n\\t\\n' > \"$1\"", "script cannot be empty"},
      {"an editor that fails", "exit 3", "failed to edit script: editor failed: exit status 3"},
      {"an editor killed by a signal", "kill -9 $$",
       "failed to edit script: editor failed: signal: Killed"},
      {"an editor that removes the file", "rm \"$1\"",
       "failed to edit script: failed to read edited content: open "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = Ptl({"filter", "create", "f1"}, Editor("ed", c.action));
    EXPECT_EQ(o.status, 1);
    // Only the start is compared, because some messages go on with a path or a system error text
    // that varies.
    EXPECT_TRUE(o.err.starts_with("Error: " + c.want_error)) << o.err;
    EXPECT_TRUE(TempFiles().empty());
  }
  // A path with a "/" is not searched for in PATH, so the failure names exactly this file.
  const Outcome missing = Ptl({"filter", "create", "f1"}, (dir_ / "no-such-editor").string());
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(missing.err.starts_with("Error: failed to edit script: editor failed: exec: \"" +
                                      (dir_ / "no-such-editor").string() + "\": "))
      << missing.err;
  // The value is one program, not a command line for a shell.
  const Outcome words = Ptl({"filter", "create", "f1"}, Editor("ed", "exit 0") + " --wait");
  EXPECT_TRUE(words.err.starts_with("Error: failed to edit script: editor failed: exec: "))
      << words.err;
  EXPECT_TRUE(TempFiles().empty());
  const fs::path tmp = dir_ / "tmp";
  // Removing a directory this way works only while it is empty, which the check above has just
  // shown.
  fs::remove(tmp);
  const Outcome no_dir = Ptl({"filter", "create", "f1"}, Editor("ed", "exit 0"));
  EXPECT_TRUE(no_dir.err.starts_with("Error: failed to edit script: failed to create temp file: "))
      << no_dir.err;
  fs::create_directories(tmp);
  // Covers every run of this test, since the fake belongs to this test alone: no failure before or
  // during editing may reach the server.
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(PtlFilterPluginCommands, WithoutEditorNanoRuns) {
  const fs::path bin = dir_ / "bin";
  fs::create_directories(bin);
  std::ofstream(bin / "nano") << "#!/bin/sh\nprintf 'from nano' > \"$1\"\n";
  fs::permissions(bin / "nano", fs::perms::owner_all);
  // Copied into a string before the variable is changed, because the pointer from getenv may not
  // survive setenv.
  const std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + saved).c_str(), 1);
  fake_.On("POST /api/v1/filters", 201, R"({"data":{}})");
  const Outcome o = Ptl({"filter", "create", "f1"});
  ::setenv("PATH", saved.c_str(), 1);
  // PATH is already restored here. A failed ASSERT leaves the test at once, and the changed PATH
  // would then leak into the tests that follow.
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(LastBody().at("script"), "from nano");
}

TEST_F(PtlFilterPluginCommands, RefusedWritesKeepTheEditedScript) {
  // Two kinds of failure: a JSON refusal with an error and a message, and a plain-text 404 that
  // does not parse as JSON at all. The edited script has to survive both.
  fake_.On("POST /api/v1/filters", 400,
           R"({"error":"Failed to create filter","message":"compilation error"})");
  fake_.On("GET /api/v1/filters/4", 200, R"({"data":{"id":4,"script":"old"}})");
  fake_.On("PUT /api/v1/filters/4", 404, "404 page not found");
  struct Case {
    std::vector<std::string> args;
    std::string want_error;
  };
  // The first case checks the whole line up to the kept path. The second stops earlier, as the
  // parser's own message follows, and the kept path is searched for separately below.
  const Case cases[] = {
      {{"filter", "create", "f1"},
       "failed to create filter: API error (400): Failed to create filter - compilation error "
       "(the edited script is kept in "},
      {{"filter", "edit", "4"},
       "failed to update filter: failed to parse response: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[1]);
    const Outcome o = Ptl(c.args, Editor("ed", "printf 'my work' > \"$1\""));
    EXPECT_EQ(o.status, 1);
    ASSERT_TRUE(o.err.starts_with("Error: " + c.want_error)) << o.err;
    // The kept path is random, so it is cut out of the message: from the end of the opening phrase
    // to the next closing bracket.
    const size_t at = o.err.find("(the edited script is kept in ");
    ASSERT_NE(at, std::string::npos) << o.err;
    const size_t from = at + std::string("(the edited script is kept in ").size();
    const fs::path kept = o.err.substr(from, o.err.find(')', from) - from);
    EXPECT_EQ(ReadAll(kept), "my work");
    struct stat st{};
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    // The lower nine bits are the permissions. 0600 lets only the owner read or write the kept
    // script.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(kept, fs::path(EditedPath())) << "not the editing file, which is gone";
    EXPECT_FALSE(fs::exists(EditedPath()));
    // Kept scripts are not removed by the command, so the test clears each one before the next
    // case.
    fs::remove(kept);
  }
}

TEST_F(PtlFilterPluginCommands, EditComparesWithTheStoredScript) {
  fake_.On("PUT /api/v1/filters/4", 200, R"({"message":"Filter updated successfully","data":{}})");
  struct Case {
    std::string name;
    std::string stored;  // the "script" member, as JSON
    std::string action;
    std::string want_seen;  // what the editor found in the file
    std::string want_out;
    std::string want_put;  // the body, or empty for none
  };
  // Traces the comparison with the stored text. "x := 1" saved untouched is equal and sends
  // nothing; "x := 1\n" comes back stripped, differs, and is sent. The empty script shows the
  // template in the editor, and the stripped template is what gets stored.
  const Case cases[] = {
      {"saved unchanged", R"("x := 1")", "exit 0", "x := 1", "No changes made\n", ""},
      {"a stored line break counts as a change", R"("x := 1\n")", "exit 0", "x := 1\n",
       "Filter 4 updated successfully\n", R"({"script":"x := 1"})"},
      {"an edit", R"("x := 1")", "printf 'x := 2' > \"$1\"", "x := 1",
       "Filter 4 updated successfully\n", R"({"script":"x := 2"})"},
      {"an empty script starts from the template", R"("")", "exit 0", kFilterTemplate,
       "Filter 4 updated successfully\n",
       json::serialize(json::value{{"script", Strip(kFilterTemplate)}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Scripts a new answer for the same route in each round. The stored text is spliced in as
    // JSON, quotes and escapes included, so a case can hold an escaped line break.
    fake_.On("GET /api/v1/filters/4", 200, R"({"data":{"id":4,"script":)" + c.stored + "}}");
    // The fake records across all cases, so each one counts from here.
    const size_t before = fake_.requests().size();
    const Outcome o = Ptl({"filter", "edit", "4"}, Editor("ed", c.action));
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(EditedBefore(), c.want_seen);
    EXPECT_EQ(o.out, c.want_out);
    const auto seen = fake_.requests();
    // An unchanged script costs one request, the GET. A changed one costs two, and the PUT has to
    // be the last.
    if (c.want_put.empty()) {
      EXPECT_EQ(seen.size(), before + 1);
    } else {
      ASSERT_EQ(seen.size(), before + 2);
      EXPECT_EQ(seen.back().method, "PUT");
      EXPECT_EQ(json::parse(seen.back().body), json::parse(c.want_put));
    }
    EXPECT_TRUE(TempFiles().empty());
  }
  // Failures while fetching the script. The second answer is a success whose data lacks the
  // "script" member, which has to be reported instead of opening an editor on nothing.
  fake_.On("GET /api/v1/filters/4", 404, R"({"error":"Filter not found"})");
  EXPECT_TRUE(Ptl({"filter", "edit", "4"}, Editor("ed", "exit 0"))
                  .err.starts_with("Error: failed to get filter: API error (404): Filter not "
                                   "found\n"));
  fake_.On("GET /api/v1/filters/4", 200, R"({"data":{"id":4}})");
  EXPECT_TRUE(Ptl({"filter", "edit", "4"}, Editor("ed", "exit 0"))
                  .err.starts_with("Error: failed to get filter: the answer holds no filter "
                                   "script\n"));
}

TEST_F(PtlFilterPluginCommands, FilterListShowDeleteAndTest) {
  fake_.On("GET /api/v1/filters", 200, R"({"data":[{"id":1,"name":"a","is_active":true}]})");
  fake_.On("GET /api/v1/filters/4", 200, R"({"data":{"id":4,"script":"x"}})");
  fake_.On("DELETE /api/v1/filters/4", 200, R"({"message":"Filter deleted successfully"})");
  fake_.On("DELETE /api/v1/filters/abc", 400,
           R"({"error":"Invalid filter ID","message":"ID must be a valid number"})");
  fake_.On("POST /api/v1/filters/5/test", 200, R"({"data":{"blocked":false}})");

  ASSERT_EQ(Ptl({"filter", "list", "-a=false", "-p", "2", "-l", "5"}).status, 0);
  // The parameters arrive sorted by name, not in the order the flags were typed.
  EXPECT_EQ(fake_.requests().back().target, "/api/v1/filters?active=false&limit=5&page=2");
  ASSERT_EQ(Ptl({"filter", "list"}).status, 0);
  // Without flags the defaults are still sent in full.
  EXPECT_EQ(fake_.requests().back().target, "/api/v1/filters?active=true&limit=20&page=1");
  // Numbers keep their JSON form in this format: 4 here, where the table would print 4.00.
  EXPECT_EQ(Ptl({"filter", "show", "4", "--format", "json"}).out,
            "{\n  \"id\": 4,\n  \"script\": \"x\"\n}\n");
  EXPECT_EQ(Ptl({"filter", "delete", "4"}).out, "Filter 4 deleted successfully\n");
  EXPECT_TRUE(Ptl({"filter", "delete", "abc"})
                  .err.starts_with("Error: failed to delete filter: API error (400): Invalid "
                                   "filter ID - ID must be a valid number\n"));

  const std::string payload_file = WriteFile("p.json", R"({"message":"from a file"})");
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    std::string want_payload;  // or an error
    std::string want_error;
  };
  // Each case fills either want_payload or want_error. The last three are input errors: a missing
  // file, valid JSON that is a list, and text that breaks off.
  const Case cases[] = {
      {"the built-in sample", {},
       R"({"message":"Hello, World!","user_id":123,"timestamp":"2024-01-01T00:00:00Z"})", ""},
      {"a payload file", {"--payload", payload_file}, R"({"message":"from a file"})", ""},
      {"payload data", {"--data", R"({"n":1})"}, R"({"n":1})", ""},
      {"a missing file", {"--payload", (dir_ / "none.json").string()}, "",
       "failed to read test file: open "},
      {"a file that is not an object", {"--payload", WriteFile("l.json", "[1]")}, "",
       "failed to parse test file as JSON: not a JSON object"},
      {"a file that is not JSON", {"--payload", WriteFile("t.json", "{")}, "",
       "failed to parse test file as JSON: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"filter", "test", "5"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const size_t before = fake_.requests().size();
    const Outcome o = Ptl(args);
    if (!c.want_error.empty()) {
      EXPECT_EQ(o.status, 1);
      EXPECT_TRUE(o.err.starts_with("Error: " + c.want_error)) << o.err;
      // Bad input has to be found before the request, so the count stays where it was.
      EXPECT_EQ(fake_.requests().size(), before);
      continue;
    }
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "✓ Filter test completed\nblocked:  false\n");
    // Whatever its source, the payload is sent nested under a "payload" member and not as the body
    // itself.
    EXPECT_EQ(LastBody(), json::parse(R"({"payload":)" + c.want_payload + "}"));
  }
  // The gateway serves no test route: its plain-text 404 is no answer.
  const Outcome unserved = Ptl({"filter", "test", "4"});
  EXPECT_EQ(unserved.status, 1);
  EXPECT_TRUE(unserved.err.starts_with("Error: failed to test filter: failed to parse response: "))
      << unserved.err;
}

TEST_F(PtlFilterPluginCommands, PluginBodiesAndChecks) {
  fake_.On("POST /api/v1/plugins", 201,
           R"({"message":"Plugin created successfully","data":{"id":3}})");
  fake_.On("PUT /api/v1/plugins/3", 200, R"({"message":"Plugin updated successfully","data":{}})");
  fake_.On("POST /api/v1/plugins/3/test", 200,
           R"({"message":"Plugin test completed successfully","data":{"status":"ok"}})");
  fake_.On("GET /api/v1/plugins", 200, R"({"data":[]})");
  const std::vector<std::string> create = {"plugin", "create", "--name", "p", "--slug", "p",
                                           "--command", "/bin/x"};
  // Appends flags to a copy of the basic create command, so each case starts from the same
  // complete set and adds only what it is about.
  const auto with = [&](std::vector<std::string> more) {
    std::vector<std::string> args = create;
    args.insert(args.end(), more.begin(), more.end());
    return args;
  };
  // Parsed by the command into {"timeout":5,"tags":["a","b"]}, which the create case below expects
  // under "config".
  const std::string config = WriteFile("c.yaml", "timeout: 5\ntags:\n  - a\n  - b\n");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string want_request;
    std::string want_body;  // empty: refused before any request
    std::string want_out_or_error;
  };
  // Creating sends unset strings as empty ones, while updating sends only the fields that were
  // given. With several values empty, the name is complained about first. An update whose only
  // flag is an empty name counts as having no fields, yet "--active=false" alone is enough for a
  // request.
  const Case cases[] = {
      {"create sends every string and is_active", with({"--hook-type", "auth"}),
       "POST /api/v1/plugins",
       R"({"name":"p","slug":"p","description":"","command":"/bin/x","checksum":"",
           "hook_type":"auth","is_active":true})",
       "✅ Plugin created successfully\nid:  3.00\n"},
      {"create with a configuration file",
       with({"--hook-type", "on_response", "--config-file", config, "--active=false"}),
       "POST /api/v1/plugins",
       R"({"name":"p","slug":"p","description":"","command":"/bin/x","checksum":"",
           "hook_type":"on_response","is_active":false,"config":{"timeout":5,"tags":["a","b"]}})",
       "✓ Loaded configuration from " + config + "\n✅ Plugin created successfully\nid:  3.00\n"},
      {"hook types are compared exactly", with({"--hook-type", "Auth"}), "", "",
       "invalid hook-type: Auth. Valid types: pre_auth, auth, post_auth, on_response"},
      {"no data-collection hook", with({"--hook-type", "data_collection"}), "", "",
       "invalid hook-type: data_collection. Valid types: pre_auth, auth, post_auth, on_response"},
      {"required flags", {"plugin", "create", "--name", "p"}, "", "",
       R"(required flag(s) "command", "hook-type", "slug" not set)"},
      {"an empty slug", {"plugin", "create", "--name", "p", "--slug", "", "--command", "c",
                         "--hook-type", "auth"},
       "", "", "slug is required"},
      {"checks in order: name first", {"plugin", "create", "--name", "", "--slug", "", "--command",
                                       "", "--hook-type", ""},
       "", "", "name is required"},
      {"an empty hook type", with({"--hook-type", ""}), "", "", "hook-type is required"},
      {"a configuration that is a list", with({"--hook-type", "auth", "--config-file",
                                               WriteFile("l.yaml", "- a\n- b\n")}),
       "", "",
       "failed to parse config file: failed to parse config file as YAML: the top level of the "
       "document is not a mapping"},
      {"a configuration that does not parse",
       with({"--hook-type", "auth", "--config-file", WriteFile("b.yaml", "a: [1, 2\n")}), "", "",
       "failed to parse config file: failed to parse config file as YAML: "},
      {"a missing configuration file",
       with({"--hook-type", "auth", "--config-file", (dir_ / "none.yaml").string()}), "", "",
       "failed to parse config file: failed to read config file: open "},
      {"update without fields", {"plugin", "update", "3"}, "", "", "no fields specified to update"},
      {"update with an empty name", {"plugin", "update", "3", "--name", ""}, "", "",
       "no fields specified to update"},
      {"update with a wrong hook type", {"plugin", "update", "3", "--hook-type", "x"}, "", "",
       "invalid hook-type: x. Valid types: pre_auth, auth, post_auth, on_response"},
      {"update of is_active alone", {"plugin", "update", "3", "--active=false"},
       "PUT /api/v1/plugins/3", R"({"is_active":false})", "✅ Plugin updated successfully\n"},
      {"update of strings", {"plugin", "update", "3", "--command", "/bin/y", "--hook-type",
                             "pre_auth", "--checksum", "ab"},
       "PUT /api/v1/plugins/3", R"({"command":"/bin/y","checksum":"ab","hook_type":"pre_auth"})",
       "✅ Plugin updated successfully\n"},
      {"test sends the path unopened", {"plugin", "test", "3", "--test-file", "data.json"},
       "POST /api/v1/plugins/3/test", R"({"test_file":"data.json"})",
       "✅ Plugin test completed successfully\nstatus:  ok\n"},
      {"test without a file", {"plugin", "test", "3"}, "POST /api/v1/plugins/3/test", "{}",
       "✅ Plugin test completed successfully\nstatus:  ok\n"},
      {"list by hook type", {"plugin", "list", "--hook-type", "auth", "--detailed"},
       "GET /api/v1/plugins?active=true&hook_type=auth&limit=20&page=1", "", "No items found\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = fake_.requests().size();
    const Outcome o = Ptl(c.args);
    const auto seen = fake_.requests();
    // An empty want_request marks a refusal on the client's side: status 1, the error text, no
    // request and nothing on standard output.
    if (c.want_request.empty()) {
      EXPECT_EQ(o.status, 1);
      EXPECT_TRUE(o.err.starts_with("Error: " + c.want_out_or_error)) << o.err;
      EXPECT_EQ(seen.size(), before);
      EXPECT_EQ(o.out, "");
      continue;
    }
    ASSERT_EQ(o.status, 0) << o.err;
    // Exactly one request per command, so an extra lookup before an update or a test would fail
    // here.
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().method + " " + seen.back().target, c.want_request);
    // The list case sends a GET and leaves want_body empty, so there is no body to compare.
    if (!c.want_body.empty()) {
      EXPECT_EQ(LastBody(), json::parse(c.want_body));
    }
    EXPECT_EQ(o.out, c.want_out_or_error);
  }
}

// Calls the YAML parser directly, without the fixture, as no server or file is involved.
TEST(PtlPluginConfig, YamlValuesAsJson) {
  struct Case {
    std::string name;
    std::string yaml;
    std::string want;  // JSON, or "error"
  };
  // Plain scalars are resolved to JSON kinds: 0x10 becomes 16, "~" and a missing value become
  // null. The word yes stays a string, and so does anything in quotes. Aliases are expanded into a
  // full copy of what they point to. An empty document gives an empty object, but a top-level
  // scalar or list is an error.
  const Case cases[] = {
      {"an empty document", "", "{}"},
      {"only a comment", "# nothing\n", "{}"},
      {"scalars resolved",
       "i: 5\nneg: -3\nhex: 0x10\nf: 1.5\nexp: 1e3\nt: true\nF: False\nn: ~\nnull_word: null\n"
       "empty:\ns: text\nyes_word: yes\n",
       R"({"i":5,"neg":-3,"hex":16,"f":1.5,"exp":1e3,"t":true,"F":false,"n":null,
           "null_word":null,"empty":null,"s":"text","yes_word":"yes"})"},
      {"quoted scalars stay strings", "a: '5'\nb: \"true\"\nc: 'null'\n",
       R"({"a":"5","b":"true","c":"null"})"},
      {"nesting and flow style", "outer:\n  inner: [1, {k: v}]\n",
       R"({"outer":{"inner":[1,{"k":"v"}]}})"},
      {"anchors and aliases", "base: &b {x: 1}\ncopy: *b\n", R"({"base":{"x":1},"copy":{"x":1}})"},
      {"numbers beyond 64 bits become floats", "big: 100000000000000000000\n",
       R"({"big":1e20})"},
      {"a top-level scalar", "just text\n", "error"},
      {"a top-level list", "- a\n", "error"},
      {"a syntax error", "a: b: c\n", "error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = ParsePluginConfig(c.yaml);
    if (c.want == "error") {
      EXPECT_FALSE(parsed.has_value());
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
    // Boost.JSON does not treat an integer and a double as equal, so this checks the kind of
    // number too: "exp: 1e3" has to come out as a floating-point value, and "i: 5" as an integer.
    EXPECT_EQ(json::value(*parsed), json::parse(c.want)) << json::serialize(*parsed);
  }
}

}  // namespace
}  // namespace pontrel::ptl
