/*
 * Holds ReadTopLevelFields to the answer that Parse and a look-up in the resulting tree give.
 * FromScan and FromTree turn the two answers into one line of text in the same format, errors
 * included, so a test compares plain strings and needs no expected value of its own. The bodies
 * are a table of single cases, then the prefixes of two longer bodies. The last test runs several
 * bodies in a fixed order on one thread, because the parser state kept between calls is what it
 * checks.
 */
#include "platform/json/top_level_fields.h"

#include <gtest/gtest.h>

#include <boost/json/value.hpp>

#include "platform/json/reader.h"

namespace pontrel::platform::json {
namespace {

// What the body's tree says: Parse, then a look-up in the outermost object.
std::string FromTree(std::string_view body) {
  Result<boost::json::value> v = Parse(body);
  if (!v) return "error: " + v.error().message();
  // A body that is no object has no members, so both come out as "absent", just as the scan leaves
  // them at kAbsent.
  auto member = [&](std::string_view key) -> std::string {
    const boost::json::object* o = v->if_object();
    const boost::json::value* m = o == nullptr ? nullptr : o->if_contains(key);
    if (m == nullptr) return "absent";
    std::string out(KindName(*m));
    if (m->is_string()) out += " \"" + std::string(m->get_string()) + "\"";
    if (m->is_bool()) out += m->get_bool() ? " true" : " false";
    return out;
  };
  return std::string(KindName(*v)) + " model=" + member("model") + " stream=" + member("stream");
}

// Must keep the wording, quoting and order of FromTree to the letter: the tests compare the two
// strings, so a change of format belongs in both.
std::string FromScan(std::string_view body) {
  Result<TopLevelFields> f = ReadTopLevelFields(body);
  if (!f) return "error: " + f.error().message();
  auto member = [](const TopLevelMember& m) {
    std::string out(JsonKindName(m.kind));
    if (m.kind == JsonKind::kString) out += " \"" + m.text + "\"";
    if (m.kind == JsonKind::kBool) out += m.boolean ? " true" : " false";
    return out;
  };
  return std::string(JsonKindName(f->body)) + " model=" + member(f->model) +
         " stream=" + member(f->stream);
}

// The outermost object is a level of its own, so the body nests depth + 1 deep: Nested(kMaxDepth -
// 1) just reaches kMaxDepth and Nested(kMaxDepth) goes one past it.
std::string Nested(size_t depth) {
  std::string s = R"({"model":"m","x":)";
  s.append(depth, '[');
  s.append(depth, ']');
  return s + "}";
}

// A new case needs just a name and a body, since the tree supplies the expected answer. That goes
// for refused bodies too: the error message has to be the same text.
TEST(ReadTopLevelFields, AnswersAsTheParsedTreeDoes) {
  struct Case {
    std::string_view name;
    std::string body;
  };
  const Case cases[] = {
      {"plain chat", R"({"model":"gpt-4o-mini","messages":[{"role":"user","content":"hi"}],"stream":true})"},
      {"stream false", R"({"stream":false,"model":"m"})"},
      {"neither", R"({"messages":[]})"},
      {"empty object", "{}"},
      {"whitespace around", " \n\t{ \"model\" : \"m\" , \"stream\" : true } \r\n"},
      {"nested members do not count",
       R"({"a":{"model":"inner","stream":true},"b":[{"model":"x"}],"model":"outer"})"},
      {"only nested", R"({"a":{"model":"inner","stream":true}})"},
      {"duplicate keys", R"({"model":"first","stream":true,"model":"second","stream":false})"},
      {"duplicate of another kind", R"({"model":"first","model":7,"stream":"x","stream":null})"},
      {"escaped key", R"({"mod\u0065l":"m","str\u0065am":true})"},
      {"key with escaped quote", R"({"mo\"del":"x","model":"y"})"},
      {"escaped value", R"({"model":"gpt\u002d4o \"quoted\" \\ \/ \n\t end"})"},
      {"surrogate pair", R"({"model":"\ud83d\ude00 smile"})"},
      {"long value", R"({"model":")" + std::string(5000, 'm') + R"("})"},
      {"long escaped value", R"({"model":")" + std::string(3000, 'a') + R"(\n)" +
                                 std::string(3000, 'b') + R"("})"},
      {"utf-8 value", "{\"model\":\"mod\xc3\xa8le \xe6\xa8\xa1\xe5\x9e\x8b\"}"},
      {"null members", R"({"model":null,"stream":null})"},
      {"number members", R"({"model":4,"stream":1.5e3})"},
      {"negative and big numbers", R"({"model":-12,"stream":18446744073709551615,"x":1e300})"},
      {"container members", R"({"model":["m"],"stream":{"on":true}})"},
      {"string stream", R"({"stream":"true"})"},
      {"top-level array", R"([{"model":"m"}])"},
      {"top-level string", R"("model")"},
      {"top-level number", "42"},
      {"top-level null", "null"},
      {"top-level true", "true"},
      {"empty body", ""},
      {"only whitespace", "  "},
      {"cut off", R"({"model":"m")"},
      {"trailing comma", R"({"model":"m",})"},
      {"trailing data", R"({"model":"m"} x)"},
      {"two values", R"({"model":"a"}{"model":"b"})"},
      {"single quotes", R"({'model':'m'})"},
      {"comment", R"({"model":"m" /* c */})"},
      {"bad escape", R"({"model":"\x"})"},
      {"control character in string", "{\"model\":\"a\x01b\"}"},
      {"number too large", R"({"model":"m","x":1e400})"},
      {"number too large as the model", R"({"model":-1e999})"},
      {"invalid utf-8 in the model", "{\"model\":\"gpt\xff\xfe-4o\"}"},
      {"invalid utf-8 elsewhere", "{\"model\":\"m\",\"x\":\"\xc3\"}"},
      {"invalid utf-8 in a key", "{\"mod\xffl\":\"m\",\"stream\":true}"},
      {"lone high surrogate in the model", R"({"model":"a\ud800b","stream":true})"},
      {"lone low surrogate elsewhere", R"({"model":"m","x":"\udc00"})"},
      {"nesting at the limit", Nested(kMaxDepth - 1)},
      {"nesting past the limit", Nested(kMaxDepth)},
      {"byte order mark", "\xef\xbb\xbf{\"model\":\"m\"}"},
  };
  for (const Case& c : cases) {
    // The compared strings do not say which case they belong to, so the trace adds its name to a
    // failure.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FromScan(c.body), FromTree(c.body));
  }
}

TEST(ReadTopLevelFields, AnswersAsTheTreeForEveryPrefix) {
  // Every cut of a body is a body of its own, most of them broken: each
  // must get the same answer, and the same error, as the tree.
  const std::string bodies[] = {
      R"({"model":"gpt\u002d4o","messages":[{"role":"user","content":"a\"b"}],"stream":true,"n":-1.25e2})",
      R"({"mod\u0065l":["x",{"model":"y"}],"stream":null,"model":"z"})",
  };
  for (const std::string& body : bodies) {
    // Runs from 0 to size() inclusive, so the empty body and the whole body are checked along with
    // the cuts between them.
    for (size_t cut = 0; cut <= body.size(); ++cut) {
      const std::string_view prefix = std::string_view(body).substr(0, cut);
      EXPECT_EQ(FromScan(prefix), FromTree(prefix)) << "cut " << cut << " of " << body;
    }
  }
}

TEST(ReadTopLevelFields, ReadsEachBodyAfreshOnTheSameThread) {
  // The parser is kept per thread; nothing of one body may reach the next.
  EXPECT_EQ(FromScan(R"({"model":"a","stream":true,"x":[[[)"),
            FromTree(R"({"model":"a","stream":true,"x":[[[)"));
  // The body before this one set both members and broke off inside three open arrays. A depth or a
  // member left over from it would show up here.
  EXPECT_EQ(FromScan(R"({"messages":[]})"), "object model=absent stream=absent");
  // Breaks off inside an outermost key, after an escape, when the scan may already hold pieces of
  // that key.
  EXPECT_EQ(FromScan(R"({"mod\u0065)"), FromTree(R"({"mod\u0065)"));
  // If the pieces "mode" of the cut key were still held, the key "l" would complete them to
  // "model" and the answer would be a string instead of absent.
  EXPECT_EQ(FromScan(R"({"l":"m"})"), "object model=absent stream=absent");
}

}  // namespace
}  // namespace pontrel::platform::json
