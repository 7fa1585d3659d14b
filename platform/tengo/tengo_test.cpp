/*
 * Checks the script engine through its public interface, comparing printed text, exact error texts
 * and the globals left after a run. The corpus tests are tables of small scripts: RunCases puts a
 * print helper in front of a source, RunScript compiles and runs it, and the Outcome is compared
 * with the expected output and error. The host tests call Program directly, to cover values,
 * native functions and modules crossing between host and script. The last tests feed endless,
 * deeply nested, self-referencing and damaged sources under chosen limits, where a crash or a hang
 * would itself be the failure.
 */
#include "platform/tengo/script.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <thread>

#include "platform/tengo/json_value.h"
#include "platform/text/strings.h"

namespace pontrel::platform::tengo {
namespace {

// Both fields can be filled at once: what a script printed before it failed stays in out next to
// the error. An empty error means that the script compiled and ran to its end.
struct Outcome {
  std::string out;
  std::string error;
};

// Folds compile errors and run errors into the one error field, so a table can expect either kind
// in the same column. The script gets the standard modules and no host globals, and its own
// globals are dropped with the result: a test sees just what was printed or what failed. Callers
// that need globals use Program themselves.
Outcome RunScript(std::string_view src, Limits limits = {}) {
  Outcome o;
  auto prog = Program::Compile(src, {.globals = {}, .modules = &StandardModules()});
  if (!prog) {
    o.error = prog.error().message();
    // A source that does not compile never runs, so out is empty here.
    return o;
  }
  RunOptions opts;
  opts.limits = limits;
  // Appends, since a script may print many times. The lambda refers to the local o, which works
  // because the run is over before o is returned.
  opts.print = [&o](std::string_view s) { o.out += s; };
  auto r = (*prog)->Run(std::move(opts));
  if (!r) o.error = r.error().message();
  return o;
}

// Leaving out the last member makes error the empty string, which RunCases compares like any other
// text: such a case must succeed, and an unexpected failure shows its message in the test log.
struct Case {
  const char* name;
  const char* src;  // "p(...)" prints its arguments as fmt.println does
  const char* out;
  const char* error = "";
};

// Uses EXPECT and not ASSERT, so one wrong case does not hide those after it; the trace adds the
// name of the case to a failure. Output and error are both compared in full, so a case that
// expects an error also checks that nothing unexpected was printed before it.
void RunCases(const Case* cases, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // The helper sits on a line of its own, so it shifts line numbers by one and leaves columns
    // alone: in "x := 5 % 0" the error is at 2:6, the column where the left operand starts. It
    // also means that p is already defined at the top level of a case.
    std::string src = std::string("p := import(\"fmt\").println\n") + c.src;
    Outcome o = RunScript(src);
    EXPECT_EQ(o.error, c.error);
    EXPECT_EQ(o.out, c.out);
  }
}

// Line numbers in expected errors count the "p := ..." line as line 1.
TEST(TengoCorpus, ValuesAndOperators) {
  // Integer division rounds toward zero and the remainder takes the sign of the dividend: -7 / 2
  // is -3 and -7 % 3 is -1. Shifts bind tighter than addition, as in Go, so 1 + 2 << 1 is 1 + 4 =
  // 5. The logical operators give back an operand and not a bool: 1 && 2 is 2, while "" && 3 is
  // the empty string, which is why the expected line has two spaces in a row. In the short circuit
  // case a call of f would show up as a printed "called".
  const Case cases[] = {
      {"int arithmetic", "p(1 + 2 * 3, 7 / 2, -7 / 2, 7 % 3, -7 % 3)", "7 3 -3 1 -1\n"},
      {"int wraps", "p(9223372036854775807 + 1, -9223372036854775807 - 2)",
       "-9223372036854775808 9223372036854775807\n"},
      {"min int divided by -1 wraps", "x := -9223372036854775807 - 1\np(x / -1, x % -1)",
       "-9223372036854775808 0\n"},
      {"bit operators", "p(6 & 3, 6 | 3, 6 ^ 3, 6 &^ 3, 1 << 4, -16 >> 2, ^5)", "2 7 5 4 16 -4 -6\n"},
      {"shift by 64 or more", "p(1 << 64, -1 >> 70, 5 >> 64)", "0 -1 0\n"},
      {"float arithmetic", "p(1.5 + 1, 3 / 2.0, 2.5 * 2, 1.0 / 0 > 1e308)", "2.5 1.5 5 true\n"},
      {"float text", "p(0.1 + 0.2, 1e21, 1e-7, -0.0, 100.0)",
       "0.30000000000000004 1000000000000000000000 0.0000001 -0 100\n"},
      {"int and float are not equal", "p(1 == 1.0, 1 < 1.5, 2.0 >= 2)", "false true true\n"},
      {"precedence", "p(1 + 2 * 3 - 4 / 2, (1 + 2) * 3, 1 + 2 << 1, 2 * 3 % 4)", "5 9 5 2\n"},
      {"comparison chain", "p(1 < 2 && 2 < 3, 1 > 2 || 3 > 2, !true, !0)", "true true false true\n"},
      {"logical operators give operands", "p(0 || \"x\", 1 && 2, \"\" && 3, undefined || false)",
       "x 2  false\n"},
      {"short circuit", "f := func() { p(\"called\"); return true }\nx := false && f()\ny := true || f()\np(x, y)",
       "false true\n"},
      {"string concat and compare", "p(\"ab\" + \"cd\", \"a\" < \"b\", \"b\" >= \"ba\", \"x\" + 1, \"v\" + [1, \"a\"])",
       "abcd true false x1 v[1, \"a\"]\n"},
      {"char arithmetic", "c := 'a' + 1\np(c, type_name(c), int('z' - 'a'), 'b' > 'a', 1 + 'a', 'a' - 32)", "b char 25 true b A\n"},
      {"char and int compare", "p('a' == 97, 'a' < 98, int('a'))", "false true 97\n"},
      {"bytes concat", "b := bytes(\"ab\") + bytes(\"c\")\np(b, len(b), type_name(b))", "abc 3 bytes\n"},
      {"array concat", "p([1, 2] + [3], [] + [])", "[1, 2, 3] []\n"},
      {"equality is deep", "p([1, [2]] == [1, [2]], {a: 1} == {a: 1}, {a: 1} != {a: 2}, \"a\" == bytes(\"a\"))",
       "true true true false\n"},
      {"immutable equals mutable", "p(immutable([1]) == [1], immutable({a: 1}) == {a: 1})", "true true\n"},
      {"undefined equality", "p(undefined == undefined, undefined == 0, {}.x == undefined)", "true false true\n"},
      {"unary on floats", "p(-1.5, +2, - -3)", "-1.5 2 3\n"},
      {"ternary", "x := 5\np(x > 3 ? \"big\" : \"small\", x < 3 ? 1 : x < 6 ? 2 : 3)", "big 2\n"},
      {"number literals", "p(0x1F, 0o17, 017, 0b101, 1_000, 1e3, .5, 'a', '\\n' == 10, '\\u00e9')",
       "31 15 15 5 1000 1000 0.5 a false é\n"},
      {"string escapes", "p(\"a\\tb\\\\\", \"\\x41\\u0042\\U00000043\", `raw\\n`)", "a\tb\\ ABC raw\\n\n"},
  };
  RunCases(cases, std::size(cases));
}

TEST(TengoCorpus, Truthiness) {
  // The first loop prints the type of whatever counts as true, so its expected output singles out
  // 0.0: the int 0 is false but the float 0.0 is true. The second loop counts instead, and 10 is
  // the length of its list, so one value wrongly taken as false lowers the number. With one loop
  // variable, for gives the value and not the index.
  const Case cases[] = {
      {"falsy values",
       "for x in [0, 0.0, \"\", [], {}, undefined, false, error(\"e\"), '\\x00', bytes(\"\")] {\n"
       "  if x { p(\"truthy\", type_name(x)) }\n}\np(\"done\")",
       "truthy float\ndone\n"},
      {"truthy values",
       "n := 0\nfor x in [1, -1, 0.5, \"a\", [0], {a: 0}, true, 'a', func() {}, len] { if x { n++ } }\np(n)",
       "10\n"},
      {"bool builtin", "p(bool(0), bool(\"x\"), bool([]), bool(error(1)))", "false true false false\n"},
  };
  RunCases(cases, std::size(cases));
}

TEST(TengoCorpus, Statements) {
  // The compound assignment case goes through 100, 99, 198, 66, 6, 48, 24, 25, 9, 11 and ends at
  // 11, because the final &^= 4 clears a bit that is not set. Looping over a string counts
  // characters and not bytes: in "hé!" the exclamation mark has index 2 although é takes two bytes
  // in UTF-8. Map loops are expected in key order, so {b: 2, a: 1} gives a first whatever the
  // order in the literal.
  const Case cases[] = {
      {"define and assign", "a := 1\na = a + 1\na += 3\np(a)", "5\n"},
      {"compound assignment", "a := 100\na -= 1\na *= 2\na /= 3\na %= 10\na <<= 3\na >>= 1\na |= 1\na &= 13\na ^= 2\na &^= 4\np(a)",
       "11\n"},
      {"inc and dec", "a := 1\na++\na++\na--\np(a)\nm := {n: 1}\nm.n++\nm[\"n\"] += 10\np(m.n)",
       "2\n12\n"},
      {"if else chain", "f := func(x) { if x < 0 { return \"neg\" } else if x == 0 { return \"zero\" } else { return \"pos\" } }\np(f(-1), f(0), f(3))",
       "neg zero pos\n"},
      {"if with init", "if x := 3; x > 2 { p(\"yes\", x) } else { p(\"no\") }", "yes 3\n"},
      {"for three clauses", "s := 0\nfor i := 0; i < 5; i++ { s += i }\np(s)", "10\n"},
      {"for condition", "i := 0\nfor i < 3 { i++ }\np(i)", "3\n"},
      {"for ever with break", "i := 0\nfor {\n  i++\n  if i == 4 { break }\n}\np(i)", "4\n"},
      {"continue", "s := []\nfor i := 0; i < 6; i++ {\n  if i % 2 == 0 { continue }\n  s = append(s, i)\n}\np(s)",
       "[1, 3, 5]\n"},
      {"for in array", "for i, v in [\"a\", \"b\"] { p(i, v) }", "0 a\n1 b\n"},
      {"for in value only", "for v in [3, 4] { p(v) }", "3\n4\n"},
      {"for in map sorted", "for k, v in {b: 2, a: 1} { p(k, v) }", "a 1\nb 2\n"},
      {"for in string gives chars", "for i, c in \"hé!\" { p(i, c, type_name(c)) }",
       "0 h char\n1 é char\n2 ! char\n"},
      {"for in bytes gives ints", "for i, b in bytes(\"AB\") { p(i, b) }", "0 65\n1 66\n"},
      {"for in with underscore", "n := 0\nfor _, v in [1, 2] { n += v }\np(n)", "3\n"},
      {"nested break only inner", "n := 0\nfor i := 0; i < 3; i++ {\n  for j := 0; j < 3; j++ {\n    if j == 1 { break }\n    n++\n  }\n}\np(n)",
       "3\n"},
      {"block scope shadows", "a := 1\n{\n  a := 2\n  p(a)\n}\np(a)", "2\n1\n"},
      {"semicolons", "a := 1; b := 2; p(a + b)", "3\n"},
      {"comments", "/* block\ncomment */ a := 1 // line\np(a) /* x */", "1\n"},
      {"return at top level ends the script", "p(1)\nreturn\np(2)", "1\n"},
  };
  RunCases(cases, std::size(cases));
}

TEST(TengoCorpus, Functions) {
  // Closures share variables and do not copy them. The three functions made in the loop see the
  // same i, which is 3 once the loop has ended, so fs[0]() and fs[2]() both give 3. In the counter
  // case c is on its third call and gives 3, while mk()() makes a new n and gives 1. A spread
  // array fills the parameters that are left: f(1, [2, 3]...) binds a, b and c to 1, 2 and 3.
  const Case cases[] = {
      {"closure counter", "mk := func() { n := 0; return func() { n++; return n } }\nc := mk()\nc()\nc()\np(c(), mk()())",
       "3 1\n"},
      {"recursion", "fib := func(x) { if x < 2 { return x }; return fib(x - 1) + fib(x - 2) }\np(fib(15))",
       "610\n"},
      {"nested closures share variables", "f := func() {\n  x := 1\n  g := func() { h := func() { x += 10 }; h() }\n  g()\n  return x\n}\np(f())",
       "11\n"},
      {"variadic", "f := func(a, ...rest) { return [a, rest] }\np(f(1), f(1, 2, 3))", "[1, []] [1, [2, 3]]\n"},
      {"spread", "f := func(a, b, c) { return a + b + c }\np(f([1, 2, 3]...), f(1, [2, 3]...))", "6 6\n"},
      {"spread into builtin", "p(append([0], [1, 2]...), format(\"%d-%d\", [1, 2]...))", "[0, 1, 2] 1-2\n"},
      {"missing return gives undefined", "f := func() {}\np(f(), is_undefined(f()))", " true\n"},
      {"functions are values", "ops := {add: func(a, b) { return a + b }}\np(ops.add(2, 3), is_function(ops.add), is_callable(len), is_function(len))",
       "5 true true false\n"},
      {"immediately invoked", "p(func(x) { return x * 2 }(21))", "42\n"},
      {"local recursion through a captured name",
       "f := func() {\n  g := func(n) { if n == 0 { return 0 }; return g(n - 1) + 2 }\n  return g(5)\n}\np(f())", "10\n"},
      {"define sees the outer variable on its right", "x := 1\nf := func() { x := x + 1; return x }\np(f(), x)", "2 1\n"},
      {"closures see later assignments", "x := 1\nf := func() { return x }\nx = 2\np(f())", "2\n"},
      {"closure captures loop variable by reference", "fs := []\nfor i := 0; i < 3; i++ { fs = append(fs, func() { return i }) }\np(fs[0](), fs[2]())",
       "3 3\n"},
  };
  RunCases(cases, std::size(cases));
}

TEST(TengoCorpus, Collections) {
  // Assignment shares an array, while slicing, append and copy make a new one; copy goes down into
  // nested values, whereas immutable guards just the outer container. Slice bounds past the end
  // are cut to the length, so a[2:100] gives the rest. A string is indexed by character but len
  // counts bytes: "héllo" has é at index 1 and length 6. Undefined prints as nothing when it is an
  // argument of p and as <undefined> inside a container, which explains the odd spaces in the
  // expected lines.
  const Case cases[] = {
      {"array index", "a := [1, 2, 3]\na[1] = 20\np(a, a[0], len(a))", "[1, 20, 3] 1 3\n"},
      {"array out of range read is undefined", "a := [1]\np(a[5], a[-1], is_undefined(a[1]))", "  true\n"},
      {"map literal and selectors", "m := {a: 1, \"b c\": 2}\nm.d = 4\nm[\"e\"] = 5\np(m, m.a, m[\"b c\"], m.zz)",
       "{a: 1, b c: 2, d: 4, e: 5} 1 2 \n"},
      {"nested missing keys propagate undefined", "m := {a: {b: 1}}\np(m.a.b, m.x.y.z, is_undefined(m.x.y))", "1  true\n"},
      {"map int key reads its text", "m := {\"1\": \"one\"}\np(m[1])", "one\n"},
      {"string index gives char", "s := \"héllo\"\np(s[1], type_name(s[0]), s[10], len(s))", "é char  6\n"},
      {"bytes index gives int", "b := bytes(\"AB\")\np(b[0], b[5])", "65 \n"},
      {"slices", "a := [0, 1, 2, 3, 4]\np(a[1:3], a[:2], a[3:], a[:], a[2:100], a[5:])",
       "[1, 2] [0, 1] [3, 4] [0, 1, 2, 3, 4] [2, 3, 4] []\n"},
      {"string and bytes slices", "s := \"hello\"\np(s[1:3], s[:1], s[3:], type_name(bytes(s)[1:2]))",
       "el h lo bytes\n"},
      {"slice is a copy", "a := [1, 2, 3]\nb := a[0:2]\nb[0] = 9\np(a, b)", "[1, 2, 3] [9, 2]\n"},
      {"arrays are shared", "a := [1]\nb := a\nb[0] = 2\np(a)", "[2]\n"},
      {"immutable values", "a := immutable([1, [2]])\nb := a[1]\nb[0] = 3\np(a, type_name(a), is_immutable_array(a), is_immutable_map(immutable({})))",
       "[1, [3]] immutable-array true true\n"},
      {"append copies", "a := [1]\nb := append(a, 2, 3)\np(a, b, append(immutable([1]), 2))", "[1] [1, 2, 3] [1, 2]\n"},
      {"delete", "m := {a: 1, b: 2}\ndelete(m, \"a\")\ndelete(m, \"zz\")\np(m)", "{b: 2}\n"},
      {"splice", "a := [1, 2, 3, 4, 5]\nd := splice(a, 1, 2, \"x\", \"y\", \"z\")\np(a, d)\nd = splice(a, 3)\np(a, d)",
       "[1, \"x\", \"y\", \"z\", 4, 5] [2, 3]\n[1, \"x\", \"y\"] [\"z\", 4, 5]\n"},
      {"copy is deep", "a := {x: [1]}\nb := copy(a)\nb.x[0] = 2\np(a, b)", "{x: [1]} {x: [2]}\n"},
      {"len", "p(len(\"abc\"), len([1]), len({a: 1, b: 2}), len(bytes(3)), len(immutable([1, 2])))", "3 1 2 3 2\n"},
      {"error values", "e := error(\"boom\")\np(e, e.value, is_error(e), type_name(e), error({code: 1}).value.code)",
       "error: \"boom\" boom true error 1\n"},
      {"nested member assignment", "m := {a: {}}\nm.a.b = 1\nm.a.c = [0]\nm.a.c[0] += 5\np(m)", "{a: {b: 1, c: [5]}}\n"},
      {"immutable is shallow", "m := immutable({a: [1]})\nm.a[0] = 2\np(m.a)", "[2]\n"},
      {"selector on undefined", "x := undefined\np(x.y, x[1])", " \n"},
      {"map of arrays printing", "p({a: [1, \"x\"], b: {c: undefined}})", "{a: [1, \"x\"], b: {c: <undefined>}}\n"},
  };
  RunCases(cases, std::size(cases));
}

TEST(TengoCorpus, Builtins) {
  // A conversion that fails gives undefined unless a fallback is passed: int("x") prints as
  // nothing and int("x", -1) as -1. The step of range is positive even when counting down, and the
  // end is left out: range(5, 0, 2) is [5, 3, 1]. In format the width includes the sign, so %05d
  // turns -42 into -0042. A wrong or surplus argument is reported inside the text as Go does it,
  // yet a format without arguments comes back unchanged, so format("%d") is "%d".
  const Case cases[] = {
      {"conversions",
       "p(int(\"12\"), int(3.9), int(-3.9), int('a'), int(true), int(\"x\"), int(\"x\", -1))\n"
       "p(float(2), float(\"1.5\"), float(\"x\", 0.5), string(12), string(1.5), string([1]), is_undefined(string(undefined)))\n"
       "p(char(65), char(\"é\"), char(\"ab\"), type_name(bytes(\"x\")), len(bytes(4)), bool(1))",
       "12 3 -3 97 1  -1\n2 1.5 0.5 12 1.5 [1] true\nA é  bytes 4 true\n"},
      {"time arithmetic", "t := time(10)\nu := t + 5000000000\np(u - t, u > t, t - 1 < t)", "5000000000 true true\n"},
      {"time conversion", "t := time(0)\np(type_name(t), is_time(t), t == time(0))", "time true true\n"},
      {"type names",
       "for x in [1, 1.5, \"s\", 'c', true, undefined, [1], {}, immutable([]), immutable({}), error(1), bytes(1), func(){}, len] { p(type_name(x)) }",
       "int\nfloat\nstring\nchar\nbool\nundefined\narray\nmap\nimmutable-array\nimmutable-map\nerror\nbytes\n"
       "compiled-function\nbuiltin-function:len\n"},
      {"predicates",
       "p(is_int(1), is_float(1), is_string(\"\"), is_bool(false), is_char('a'), is_bytes(bytes(\"\")), is_array([]), is_map({}), is_iterable(\"s\"), is_iterable(1), is_undefined(undefined))",
       "true false true true true true true true true false true\n"},
      {"range", "p(range(0, 5), range(0, 10, 3), range(5, 0, 2), range(3, 3))",
       "[0, 1, 2, 3, 4] [0, 3, 6, 9] [5, 3, 1] []\n"},
      {"format verbs",
       "p(format(\"%d|%5d|%-4d|%05d|%x|%X|%o|%b|%c|%q\", 42, 42, 42, -42, 255, 255, 8, 5, 65, \"a\\n\"))\n"
       "p(format(\"%s|%v|%10s|%-3s|%.2f|%e|%g|%t|%v|%%\", \"s\", [1, \"a\"], \"r\", \"l\", 3.14159, 1500.0, 0.5, true, 'a'))\n"
       "p(format(\"%d %s\", \"x\", 1), format(\"%d\"), format(\"%d\", 1, 2), format(\"plain\"))",
       "42|   42|42  |-0042|ff|FF|10|101|A|\"a\\n\"\n"
       "s|[1, \"a\"]|         r|l  |3.14|1.500000e+03|0.5|true|97|%\n"
       "%!d(string=x) %!s(int=1) %d 1%!(EXTRA int=2) plain\n"},
  };
  RunCases(cases, std::size(cases));
}

TEST(TengoCorpus, RuntimeErrors) {
  // The position is that of the failing expression or statement, followed by one line for each
  // enclosing call, innermost first. In the call chain case x / 0 fails at 3:10, f was called at
  // 5:22 and g at 6:1. Reads and writes differ on missing members: m.a on an empty map gives
  // undefined without an error, but m.a.b = 1 then fails because a missing map is not created on
  // the way. The last case shows that earlier output survives the failure.
  const Case cases[] = {
      {"division by zero", "a := 0\nb := 1 / a", "", "Runtime Error: division by zero\n\tat (main):3:6"},
      {"modulo by zero", "x := 5 % 0", "", "Runtime Error: division by zero\n\tat (main):2:6"},
      {"invalid operation", "x := 1 + \"a\"", "", "Runtime Error: invalid operation: int + string\n\tat (main):2:6"},
      {"invalid unary", "x := -\"a\"", "", "Runtime Error: invalid operation: -string\n\tat (main):2:6"},
      {"array write out of bounds", "a := [1]\na[3] = 1", "", "Runtime Error: index out of bounds\n\tat (main):3:1"},
      {"immutable array write", "a := immutable([1])\na[0] = 2", "",
       "Runtime Error: not index-assignable: immutable-array\n\tat (main):3:1"},
      {"immutable map write", "m := immutable({a: 1})\nm.a = 2", "",
       "Runtime Error: not index-assignable: immutable-map\n\tat (main):3:1"},
      {"bad index type", "a := [1]\nx := a[\"k\"]", "", "Runtime Error: invalid index type: string\n\tat (main):3:6"},
      {"not indexable", "x := 5\ny := x[0]", "", "Runtime Error: not indexable: int\n\tat (main):3:6"},
      {"not callable", "x := 5\nx()", "", "Runtime Error: not callable: int\n\tat (main):3:1"},
      {"wrong argument count", "f := func(a) {}\nf(1, 2)", "",
       "Runtime Error: wrong number of arguments: want=1, got=2\n\tat (main):3:1"},
      {"variadic argument count", "f := func(a, b, ...c) {}\nf(1)", "",
       "Runtime Error: wrong number of arguments: want>=2, got=1\n\tat (main):3:1"},
      {"builtin argument type", "len(1)", "",
       "Runtime Error: invalid type for argument 'first': expected array/string/bytes/map, found int\n\tat (main):2:1"},
      {"error inside a function shows the call chain", "f := func(x) {\n  return x / 0\n}\ng := func() { return f(1) }\ng()", "",
       "Runtime Error: division by zero\n\tat (main):3:10\n\tat (main):5:22\n\tat (main):6:1"},
      {"not iterable", "for x in 5 {}", "", "Runtime Error: not iterable: int\n\tat (main):2:10"},
      {"invalid slice", "a := [1, 2]\nb := a[2:1]", "", "Runtime Error: invalid slice index: 2 > 1\n\tat (main):3:6"},
      {"error selector other than value", "e := error(1)\nx := e.other", "", "Runtime Error: invalid index on error\n\tat (main):3:6"},
      {"char plus string", "x := 'a' + \"b\"", "", "Runtime Error: invalid operation: char + string\n\tat (main):2:6"},
      {"write into undefined", "m := {}\nm.a.b = 1", "", "Runtime Error: not index-assignable: undefined\n\tat (main):3:1"},
      {"string is not assignable", "s := \"ab\"\ns[0] = 'x'", "", "Runtime Error: not index-assignable: string\n\tat (main):3:1"},
      {"spread of a non-array", "f := func(...a) {}\nf(1...)", "", "Runtime Error: not an array: int\n\tat (main):3:1"},
      {"printed output before failure stays", "p(\"before\")\nx := {} + 1", "before\n",
       "Runtime Error: invalid operation: map + int\n\tat (main):3:6"},
  };
  RunCases(cases, std::size(cases));
}

TEST(TengoCorpus, CompileAndParseErrors) {
  // A parse error may point just past the text: "x := 1 +" has eight characters, and the missing
  // operand is reported at column 9. The last two cases belong together and show the inserted
  // semicolons. A line break right before a closing bracket is accepted, as is one after a comma,
  // but between two elements without a comma it ends the list early and gives the newline error.
  // The first of the two is the one case here that must succeed.
  const Case cases[] = {
      {"unresolved reference", "x := y + 1", "", "Compile Error: unresolved reference 'y'\n\tat (main):2:6"},
      {"assignment needs a definition", "z = 1", "", "Compile Error: unresolved reference 'z'\n\tat (main):2:1"},
      {"redeclared", "a := 1\na := 2", "", "Compile Error: 'a' redeclared in this block\n\tat (main):3:1"},
      {"define with a selector", "m := {}\nm.a := 1", "", "Compile Error: operator ':=' not allowed with selector\n\tat (main):3:1"},
      {"break outside loop", "break", "", "Compile Error: break not allowed outside loop\n\tat (main):2:1"},
      {"block scope ends", "{ q := 1 }\np(q)", "", "Compile Error: unresolved reference 'q'\n\tat (main):3:3"},
      {"tuple assignment", "a, b := 1, 2", "", "Parse Error: tuple assignment not allowed\n\tat (main):2:1"},
      {"missing operand", "x := 1 +", "", "Parse Error: expected operand, found 'EOF'\n\tat (main):2:9"},
      {"unterminated string", "x := \"abc", "", "Parse Error: string literal not terminated\n\tat (main):2:6"},
      {"illegal character", "x := 1 @ 2", "", "Parse Error: illegal character '@'\n\tat (main):2:8"},
      {"unknown escape", "x := \"\\q\"", "", "Parse Error: unknown escape sequence\n\tat (main):2:7"},
      {"unknown module", "x := import(\"os\")", "", "Compile Error: module 'os' not found\n\tat (main):2:6"},
      {"line break closes a list", "x := [1,\n2\n]\np(x, {a: 1\n}, len(x\n))", "[1, 2] {a: 1} 2\n"},
      {"line break inside a list", "x := [1\n2]", "", "Parse Error: expected ']', found 'newline'\n\tat (main):2:8"},
  };
  RunCases(cases, std::size(cases));
}

TEST(TengoCorpus, StandardModules) {
  // A few results need working out. fmt.print adds neither spaces nor a line break, so the next
  // printf goes on in the same line: "a1b1-x". A found regex is a list of matches, each a list of
  // groups with the whole match first, so find("a1b22", -1)[1][0].text is the second match, 22.
  // Times are read in UTC: 14:07:09+01:00 has hour 13. Numbers from json.decode are floats, even
  // 1. Bad input to functions such as atoi, re_match or base64 decode gives an error value that
  // the script can test, and does not end the run.
  const Case cases[] = {
      {"fmt", "fmt := import(\"fmt\")\nfmt.print(\"a\", 1, \"b\")\nfmt.printf(\"%d-%s\\n\", 1, \"x\")\np(fmt.sprintf(\"%05.1f\", 3.14159), undefined, \"x\")",
       "a1b1-x\n003.1  x\n"},
      {"text basics",
       "text := import(\"text\")\n"
       "p(text.contains(\"hello\", \"ell\"), text.has_prefix(\"hello\", \"he\"), text.to_upper(\"abc\"), text.trim_space(\"  x \"))\n"
       "p(text.split(\"a,b,c\", \",\"), text.join([\"a\", \"b\"], \"-\"), text.replace(\"aaa\", \"a\", \"b\", 2), text.repeat(\"ab\", 3))\n"
       "p(text.index(\"chicken\", \"ken\"), text.last_index(\"go gopher\", \"go\"), text.substr(\"héllo\", 1, 3), text.pad_left(\"7\", 3, \"0\"))\n"
       "p(text.atoi(\"42\"), is_error(text.atoi(\"x\")), text.format_int(255, 16), text.quote(\"a\\\"b\"), text.title(\"hello world\"))",
       "true true ABC x\n[\"a\", \"b\", \"c\"] a-b bba ababab\n4 3 él 007\n42 true ff \"a\\\"b\" Hello World\n"},
      {"text regexes",
       "text := import(\"text\")\n"
       "p(text.re_match(\"^[a-z]+$\", \"abc\"), text.re_replace(\"(\\\\w+)@(\\\\w+)\", \"bob@example\", \"$2:$1\"))\n"
       "p(text.re_split(\"\\\\s+\", \"a  b c\"), text.re_find(\"a(b)?\", \"xab\"), text.re_find(\"z\", \"abc\"))\n"
       "re := text.re_compile(\"[0-9]+\")\np(re.match(\"a1\"), re.replace(\"a1b22\", \"#\"), re.find(\"a1b22\", -1)[1][0].text)\n"
       "p(is_error(text.re_match(\"(\", \"x\")))",
       "true example:bob\n[\"a\", \"b\", \"c\"] [[{begin: 1, end: 3, text: \"ab\"}, {begin: 2, end: 3, text: \"b\"}]] \ntrue a#b# 22\ntrue\n"},
      {"regex split edges", "text := import(\"text\")\np(text.re_split(\",\", \"a,b,\"), text.re_split(\",\", \"\"), text.re_split(\",\", \"a,b,c\", 2), len(text.re_split(\"x*\", \"abc\")))",
       "[\"a\", \"b\", \"\"] [\"\"] [\"a\", \"b,c\"] 3\n"},
      {"more text",
       "text := import(\"text\")\n"
       "p(text.split_after(\"a,b\", \",\"), text.fields(\" a  b \"), text.count(\"cheese\", \"e\"), text.trim(\"xxhixx\", \"x\"))\n"
       "p(text.pad_right(\"ab\", 5, \"-\"), text.format_float(1.5, \"f\", 2, 64), text.parse_int(\"ff\", 16, 64), text.unquote(\"\\\"a\\\\tb\\\"\"))\n"
       "p(text.equal_fold(\"Go\", \"GO\"), text.to_lower(\"ÀB\"), text.trim_prefix(\"prefix-x\", \"prefix-\"), text.contains_any(\"abc\", \"xyc\"), text.last_index_any(\"abcabc\", \"ab\"))",
       "[\"a,\", \"b\"] [\"a\", \"b\"] 3 hi\nab--- 1.50 255 a\tb\ntrue àb x true 4\n"},
      {"seeded generators repeat", "rand := import(\"rand\")\na := rand.rand(5)\nb := rand.rand(5)\np(a.int() == b.int(), a.intn(100) == b.intn(100))",
       "true true\n"},
      {"json encodes every kind",
       "json := import(\"json\")\np(string(json.encode([bytes(\"hi\"), 'a', error(\"e\"), immutable({k: 1.5}), \"\\u00e9\\n\", 1e21, -0.5])))",
       "[\"aGk=\",97,{\"error\":\"e\"},{\"k\":1.5},\"é\\n\",1e+21,-0.5]\n"},
      {"math", "math := import(\"math\")\np(math.abs(-2), math.sqrt(16), math.floor(2.7), math.pow(2, 10), math.max(1, 3), math.pi > 3.14, math.max_int)",
       "2 4 2 1024 3 true 9223372036854775807\n"},
      {"json",
       "json := import(\"json\")\n"
       "b := json.encode({a: [1, 2.5, \"x<\"], b: true, c: undefined})\np(b, type_name(b))\n"
       "v := json.decode(`{\"k\": [1, {\"n\": null}], \"s\": \"t\"}`)\np(v.k[0], type_name(v.k[0]), v.s, is_undefined(v.k[1].n))\n"
       "p(is_error(json.decode(\"{\")), string(json.indent(\"{\\\"a\\\":1}\", \"\", \"  \")))",
       "{\"a\":[1,2.5,\"x\\u003c\"],\"b\":true,\"c\":null} bytes\n1 float t true\ntrue {\n  \"a\": 1\n}\n"},
      {"base64 and hex",
       "b64 := import(\"base64\")\nhex := import(\"hex\")\n"
       "p(b64.encode(\"hi?\"), b64.url_encode(\"hi?\"), b64.raw_encode(\"a\"), string(b64.decode(\"aGk/\")), is_error(b64.decode(\"!!\")))\n"
       "p(hex.encode(\"AB\"), string(hex.decode(\"4142\")), is_error(hex.decode(\"zz\")))",
       "aGk/ aGk_ YQ hi? true\n4142 AB true\n"},
      {"rand", "rand := import(\"rand\")\nr := rand.rand(7)\nx := r.intn(10)\np(x >= 0 && x < 10, len(rand.perm(5)), rand.float() < 1)",
       "true 5 true\n"},
      {"times",
       "times := import(\"times\")\n"
       "t := times.date(2024, 3, 5, 14, 7, 9, 123000000)\n"
       "p(times.time_year(t), times.time_month(t), times.time_day(t), times.time_hour(t), times.time_weekday(t))\n"
       "p(times.time_format(t, times.format_rfc3339_nano), times.time_format(t, \"Jan _2 3:04PM\"))\n"
       "p(t, times.duration_string(90 * times.second), times.parse_duration(\"1m30s\") == 90 * times.second)\n"
       "u := times.parse(times.format_rfc3339, \"2024-03-05T14:07:09+01:00\")\np(times.time_hour(u), times.sub(t, u) > 0, times.add(u, times.hour) > u)\n"
       "p(times.time_unix(times.unix(1700000000, 0)), times.month_string(2), is_error(times.parse(\"2006\", \"x\")))",
       "2024 3 5 14 2\n2024-03-05T14:07:09.123Z Mar  5 2:07PM\n2024-03-05 14:07:09.123 +0000 UTC 1m30s true\n13 true true\n"
       "1700000000 February true\n"},
      {"enum",
       "enum := import(\"enum\")\n"
       "p(enum.map([1, 2, 3], func(i, v) { return v * 2 }), enum.filter([1, 2, 3, 4], func(i, v) { return v % 2 == 0 }))\n"
       "p(enum.all([1, 2], func(i, v) { return v > 0 }), enum.any({a: 1}, func(k, v) { return v > 1 }), enum.find([5, 6], func(i, v) { return v > 5 }))\n"
       "p(enum.chunk([1, 2, 3], 2), enum.key(\"k\", 1), enum.at({a: 2}, \"a\"), enum.find_key({a: 1, b: 2}, func(k, v) { return v == 2 }))",
       "[2, 4, 6] [2, 4]\ntrue false 6\n[[1, 2], [3]] k 2 b\n"},
      {"module values are immutable", "fmt := import(\"fmt\")\nfmt.x = 1", "",
       "Runtime Error: not index-assignable: immutable-map\n\tat (main):3:1"},
  };
  RunCases(cases, std::size(cases));
}

// ------------------------------------------------------------ host API

// The builtins that check their result's size before building it give
// what Go's functions give.
TEST(TengoCorpus, SizeCheckedBuiltinsKeepTheirResults) {
  // An empty search text matches before each character and at the end: "aaa" becomes "-a-a-a-",
  // and with a limit of 3 "héllo" becomes "|h|é|llo". Padding repeats its text and cuts it to fit:
  // 7 padded on the left to 5 with "ab" needs four characters, giving abab7, and on the right to 4
  // with "xy" needs three, giving 7xyx. In the quote case é stays as two bytes and the control
  // byte becomes the four characters \x01, so 40000 pairs take 240000 bytes and the quotes add
  // two.
  const Case cases[] = {
      {"replace",
       "text := import(\"text\")\n"
       "p(text.replace(\"aaa\", \"\", \"-\", -1), text.replace(\"h\u00e9llo\", \"\", \"|\", 3), "
       "text.replace(\"abab\", \"ab\", \"x\", -1), text.replace(\"abc\", \"b\", \"\", 0), "
       "text.replace(\"abc\", \"z\", \"y\", -1), text.replace(\"aaaa\", \"a\", \"bb\", 2))",
       "-a-a-a- |h|\u00e9|llo xx abc abc bbbbaa\n"},
      {"substr",
       "text := import(\"text\")\n"
       "p(text.substr(\"h\u00e9llo\", 2), text.substr(\"h\u00e9llo\", 0, 0) == \"\", "
       "text.substr(\"h\u00e9llo\", -1, 10), text.substr(\"\", 0) == \"\", text.substr(\"h\u00e9llo\", 1, 2))",
       "llo true h\u00e9llo true \u00e9\n"},
      {"pad and join",
       "text := import(\"text\")\n"
       "p(text.pad_left(\"7\", 5, \"ab\"), text.pad_right(\"7\", 4, \"xy\"), text.pad_left(\"long\", 2, \"x\"))\n"
       "p(text.join([], \",\") == \"\", text.join([\"a\"], \",\"), text.join([\"a\", \"b\", \"c\"], \", \"))",
       "abab7 7xyx long\ntrue a a, b, c\n"},
      {"splits",
       "text := import(\"text\")\n"
       "p(text.split(\"a,b,\", \",\"), text.split(\"h\u00e9\", \"\"), text.split_n(\"a,b,c\", \",\", 2))\n"
       "p(text.split_after_n(\"a,b,c\", \",\", 2), text.fields(\"  \"), text.split_n(\"a,b\", \",\", 0), "
       "text.fields(\" a\\tb\\n\"), text.split_after(\"ab\", \"\"))",
       "[\"a\", \"b\", \"\"] [\"h\", \"\u00e9\"] [\"a\", \"b,c\"]\n"
       "[\"a,\", \"b,c\"] [] [] [\"a\", \"b\"] [\"a\", \"b\"]\n"},
      {"regex loops",
       "text := import(\"text\")\n"
       "p(text.re_split(\"\", \"abc\"), text.re_split(\"x*\", \"axbxc\"), len(text.re_find(\"\", \"ab\", -1)))\n"
       "p(text.re_replace(\"x*\", \"abc\", \"-\"), text.re_replace(\"a\", \"banana\", \"$0$0\"), "
       "text.re_compile(\"b+\").split(\"abbcbd\", 2))",
       "[\"a\", \"b\", \"c\"] [\"a\", \"b\", \"c\"] 3\n-a-b-c- baanaanaa [\"a\", \"cbd\"]\n"},
      {"quote across slices",
       "text := import(\"text\")\n"
       "q := text.quote(text.repeat(\"\u00e9\\x01\", 40000))\n"
       "p(len(q), q == \"\\\"\" + text.repeat(\"\u00e9\\\\x01\", 40000) + \"\\\"\")",
       "240002 true\n"},
      {"format verbs",
       "p(format(\"%x|%X|%v|%q|%#q\", \"hi?\", \"hi?\", bytes(\"ab\"), \"a\\\"b\", \"c\"))",
       "68693f|68693F|[97 98]|\"a\\\"b\"|`c`\n"},
      {"json",
       "json := import(\"json\")\n"
       "p(string(json.html_escape(bytes(\"<a>&\"))), string(json.encode({\"a<\": \"x\\u2028y\", b: bytes(\"hi\")})))\n"
       "p(string(json.indent(\"[1,[2],{}]\", \">\", \"\\t\")))\n"
       "p(json.decode(\"[1,\\\"a\\\",{\\\"k\\\":[]}]\"))",
       "\\u003ca\\u003e\\u0026 {\"a\\u003c\":\"x\\u2028y\",\"b\":\"aGk=\"}\n"
       "[\n>\t1,\n>\t[\n>\t\t2\n>\t],\n>\t{}\n>]\n"
       "[1, \"a\", {k: []}]\n"},
  };
  RunCases(cases, std::size(cases));
}

// Follows one value into a run and back out. The script computes output while input.n is still 3,
// so block is true, and then overwrites n, which must show in the run's own input and not in the
// host's Value.
TEST(TengoHost, GlobalsCrossBothWays) {
  auto prog = Program::Compile(
      "output := {block: input.n > 2, text: input.s + \"!\", items: append(input.list, 4)}\n"
      "input.n = 100",
      {.globals = {"input"}});
  ASSERT_TRUE(prog) << prog.error().message();
  // The list mixes an int, a float and bytes on purpose: the comparison with want further down
  // fails if a kind changes on the way in or out, for example if 1 came back as 1.0.
  HostMap in{{"n", int64_t{3}}, {"s", "hi"}, {"list", HostList{int64_t{1}, 2.5, HostBytes{"b"}}}};
  Value input = ToValue(HostValue(in));
  RunOptions opts;
  opts.globals["input"] = input;
  auto r = (*prog)->Run(std::move(opts));
  ASSERT_TRUE(r) << r.error().message();
  HostValue out = ToHost(r->Get("output"));
  HostMap want{{"block", true},
               {"text", "hi!"},
               {"items", HostList{int64_t{1}, 2.5, HostBytes{"b"}, int64_t{4}}}};
  EXPECT_EQ(out, HostValue(want));
  // Asking for a name that the program does not have is no error; it gives undefined.
  EXPECT_TRUE(r->Get("nothing").IsUndefined());
  // The script changed its own copy of input, not the host's.
  EXPECT_EQ(ToHost(r->Get("input")).v.index(), HostValue(HostMap{}).v.index());
  // The global the run was given now holds 100, so the assignment in the script did take effect.
  // Without this check the next one could pass merely because the write was lost.
  EXPECT_EQ(std::get<int64_t>(std::get<HostMap>(ToHost(r->Get("input")).v).at("n").v), 100);
  EXPECT_EQ(input.Members().at("n").AsInt(), 3);
}

// count is declared by the host but given no value, so it starts as undefined and the script sets
// it to 0. If it survived between runs, the second run would see 1 and end with 1 + 2 = 3 where
// the test expects 2.
TEST(TengoHost, CompiledProgramRunsWithFreshGlobals) {
  auto prog = Program::Compile("if is_undefined(count) { count = 0 }\ncount += input\nseen := count",
                               {.globals = {"input", "count"}});
  ASSERT_TRUE(prog) << prog.error().message();
  for (int64_t i = 1; i <= 3; ++i) {
    RunOptions opts;
    opts.globals["input"] = Value::Int(i);
    auto r = (*prog)->Run(std::move(opts));
    ASSERT_TRUE(r) << r.error().message();
    // Nothing from the previous run survives.
    EXPECT_EQ(r->Get("seen").AsInt(), i);
  }
}

// One compiled program is run from four threads with a different input in each. The numbers 0 to
// 1999 add up to 1999000, so thread t must get 1999000 * (t + 1); globals shared between runs
// would mix up the sums.
TEST(TengoHost, ParallelRunsOfOneProgram) {
  auto prog = Program::Compile(
      "s := 0\nfor i := 0; i < 2000; i++ { s += i * input }\nout := format(\"%d\", s)",
      {.globals = {"input"}, .modules = &StandardModules()});
  ASSERT_TRUE(prog);
  std::vector<std::thread> threads;
  // Sized before the threads start, so that the vector does not move while they write, and each
  // thread writes to its own element.
  std::vector<std::string> got(4);
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      RunOptions opts;
      opts.globals["input"] = Value::Int(t + 1);
      auto r = (*prog)->Run(std::move(opts));
      // A failed run leaves the string empty, and the comparison after the joins reports it.
      if (r) got[static_cast<size_t>(t)] = r->Get("out").Str();
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(got[static_cast<size_t>(t)], std::to_string(1999000 * (t + 1)));
}

// The program is compiled once and run with two different greet functions. For "hi " the script
// calls greet("bob"), gets "hi bob", and shout turns it into "HI BOB!". The source module util
// imports text itself, so imports inside modules resolve from the same set, and importing util a
// second time gives a value equal to the first.
TEST(TengoHost, NativeModulesBoundPerRun) {
  // StandardModules gives a const reference, so modules can be added just to a copy.
  Modules mods = StandardModules();
  // Registered without members: the name is enough for the import to resolve when compiling, and
  // each run below binds the real functions.
  mods.AddBuiltin("host", {});
  mods.AddSource("util", "text := import(\"text\")\nexport { shout: func(s) { return text.to_upper(s) + \"!\" } }");
  auto prog = Program::Compile(
      "host := import(\"host\")\nutil := import(\"util\")\nout := util.shout(host.greet(\"bob\"))\n"
      "again := import(\"util\") == util",
      {.globals = {}, .modules = &mods});
  ASSERT_TRUE(prog) << prog.error().message();
  for (std::string greeting : {"hi ", "yo "}) {
    RunOptions opts;
    ValueMap host;
    // The greeting is captured by value, so the function keeps its own text wherever it is held.
    host["greet"] = Value::Native("greet", [greeting](std::span<const Value> args, const CallEnv&) -> Result<Value> {
      if (args.size() != 1) return Fail("expected 1 argument");
      return Value::String(greeting + args[0].Text());
    });
    opts.modules["host"] = std::move(host);
    auto r = (*prog)->Run(std::move(opts));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Get("out").Str(), text::ToUpper(greeting) + "BOB!");
    EXPECT_TRUE(r->Get("again").AsBool());
  }
}

// A failure returned by a native function ends the script as a runtime error: its text follows
// "Runtime Error: " and the position is that of the call. No helper line is put in front here, so
// 3:1 is the third line of the source as written.
TEST(TengoHost, NativeErrorEndsTheRun) {
  Modules mods;
  ValueMap m;
  m["fail"] = Value::Native("fail", [](std::span<const Value>, const CallEnv&) -> Result<Value> {
    return Fail("upstream said no");
  });
  mods.AddBuiltin("m", std::move(m));
  auto prog = Program::Compile("m := import(\"m\")\nx := 1\nm.fail()", {.globals = {}, .modules = &mods});
  ASSERT_TRUE(prog);
  auto r = (*prog)->Run({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Runtime Error: upstream said no\n\tat (main):3:1");
}

// The script first makes an array that contains itself and then calls a function that throws. The
// exception therefore leaves the run while a cyclic value is alive, and the second program shows
// that the same thread can compile and run again afterwards.
TEST(TengoHost, HostExceptionPassesThrough) {
  Modules mods;
  ValueMap m;
  m["boom"] = Value::Native("boom", [](std::span<const Value>, const CallEnv&) -> Result<Value> {
    throw std::runtime_error("host fault");
  });
  mods.AddBuiltin("m", std::move(m));
  auto prog = Program::Compile("a := [1]\na[0] = a\nimport(\"m\").boom()", {.globals = {}, .modules = &mods});
  ASSERT_TRUE(prog);
  EXPECT_THROW((void)(*prog)->Run({}), std::runtime_error);
  // The thread is clean for the next run.
  auto ok = Program::Compile("x := 1 + 1", {});
  ASSERT_TRUE(ok);
  auto r = (*ok)->Run({});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Get("x").AsInt(), 2);
}

// Tells apart when a module's faults appear. A division by zero in a module still compiles and
// fails when the import is executed, with the module's own position first and then the import in
// main. A syntax error or an import cycle already fails the compilation of the importing program.
// Main imports a, which imports b, so the cycle is found at the import of a inside b.
TEST(TengoHost, SourceModuleErrorsNameTheModule) {
  Modules mods;
  mods.AddSource("bad", "x := 1\nexport x / 0");
  mods.AddSource("syntax", "export {");
  mods.AddSource("a", "b := import(\"b\")\nexport 1");
  mods.AddSource("b", "a := import(\"a\")\nexport 2");
  auto prog = Program::Compile("v := import(\"bad\")", {.globals = {}, .modules = &mods});
  ASSERT_TRUE(prog);
  auto r = (*prog)->Run({});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Runtime Error: division by zero\n\tat bad:2:8\n\tat (main):1:6");
  auto syntax = Program::Compile("v := import(\"syntax\")", {.globals = {}, .modules = &mods});
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().message(), "Parse Error: expected map key, found 'EOF'\n\tat syntax:1:9");
  auto cyclic = Program::Compile("v := import(\"a\")", {.globals = {}, .modules = &mods});
  ASSERT_FALSE(cyclic);
  EXPECT_EQ(cyclic.error().message(), "Compile Error: cyclic module import: a\n\tat b:1:6");
}

// With as_ints whole numbers become ints, which lets the document come back equal; null becomes
// undefined on the way in and null again on the way out. Without the flag -3 becomes a float, as
// the last line checks.
TEST(TengoHost, JsonConversion) {
  boost::json::value doc = boost::json::parse(R"({"a":[1,2.5,"x",null,true],"b":{"c":-3}})");
  Value v = FromJson(doc, /*as_ints=*/true);
  EXPECT_EQ(v.Repr(), "{a: [1, 2.5, \"x\", <undefined>, true], b: {c: -3}}");
  auto back = ToJson(v);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, doc);
  EXPECT_EQ(FromJson(doc).Members().at("b").Members().at("c").kind(), Kind::kFloat);
}

// -------------------------------------------------------------- limits

TEST(TengoLimits, RunawayScriptsEndWithAnError) {
  // An empty error_prefix means that the script must succeed. Otherwise just the start of the
  // error is compared, because where a script runs into its limit is not fixed.
  struct LimitCase {
    const char* name;
    const char* src;
    Limits limits;
    const char* error_prefix;
  };
  Limits short_time;
  // Short enough to keep the endless scripts brief. The sleep case asks for ten seconds, so it
  // shows that a waiting script is also ended by the deadline.
  short_time.timeout = std::chrono::milliseconds(50);
  Limits small_heap;
  small_heap.max_alloc_bytes = 1 << 20;
  // For the one case that must succeed under the small budget: its strings add up to about 12.5 MB
  // of text (1 + 2 + ... + 5000 bytes) against a budget of 1 MiB, and a minute keeps a slow
  // machine from ending it by the clock.
  Limits small_heap_slow = small_heap;
  small_heap_slow.timeout = std::chrono::minutes(1);
  Limits shallow;
  // Far below the default, so that this case is stopped by the call depth; the case with default
  // limits must end with the same error.
  shallow.max_call_depth = 50;
  const LimitCase cases[] = {
      {"endless loop", "for {}", short_time, "Runtime Error: context deadline exceeded"},
      {"endless recursion in a loop body", "f := func() { for {} }\nf()", short_time,
       "Runtime Error: context deadline exceeded"},
      {"sleep past the deadline", "import(\"times\").sleep(10 * 1000000000)", short_time,
       "Runtime Error: context deadline exceeded"},
      {"doubling string", "s := \"x\"\nfor { s += s }", small_heap, "Runtime Error: object allocation limit exceeded"},
      {"growing map", "m := {}\ni := 0\nfor {\n  m[string(i)] = [i]\n  i++\n}", small_heap,
       "Runtime Error: object allocation limit exceeded"},
      {"growing array", "a := [0]\nfor { a = a + a }", small_heap,
       "Runtime Error: object allocation limit exceeded"},
      // The budget bounds live memory: rebuilding a string many times over
      // allocates far more than the budget in all, and still fits.
      {"string built piece by piece fits", "s := \"\"\nfor i := 0; i < 5000; i++ { s += \"x\" }",
       small_heap_slow, ""},
      {"huge bytes", "b := bytes(1 << 40)", small_heap, "Runtime Error: object allocation limit exceeded"},
      {"huge repeat", "s := import(\"text\").repeat(\"ab\", 1 << 40)", small_heap,
       "Runtime Error: object allocation limit exceeded"},
      {"huge range", "r := range(0, 1 << 50)", small_heap, "Runtime Error: object allocation limit exceeded"},
      {"deep recursion", "f := func(n) { return f(n + 1) }\nf(0)", shallow, "Runtime Error: stack overflow"},
      {"deep recursion with default limits", "f := func(n) { return 1 + f(n + 1) }\nf(0)", Limits{},
       "Runtime Error: stack overflow"},
  };
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = RunScript(c.src, c.limits);
    if (*c.error_prefix == '\0') {
      EXPECT_EQ(o.error, "");
    } else {
      // substr gives the whole text when it is shorter than the prefix, so an empty or short error
      // makes the comparison fail and does not throw. The full error is added to the failure
      // message.
      EXPECT_EQ(o.error.substr(0, std::string_view(c.error_prefix).size()), c.error_prefix) << o.error;
    }
  }
}

// The script has no end of its own, so the run must notice the stop request. It may arrive before
// the run starts or in the middle of the loop, and both must give the same error.
TEST(TengoLimits, StopRequestCancelsTheRun) {
  auto prog = Program::Compile("for {}", {});
  ASSERT_TRUE(prog);
  std::stop_source stop;
  RunOptions opts;
  opts.stop = stop.get_token();
  // Long enough that the deadline does not get in before the stop request and change the error.
  opts.limits.timeout = std::chrono::minutes(10);
  std::thread canceller([&] { stop.request_stop(); });
  auto r = (*prog)->Run(std::move(opts));
  // Joined before the first ASSERT, which would return from the test: destroying a thread that is
  // still joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Runtime Error: context canceled\n\tat (main):1:1");
}

// Takes the bounds one after another: nesting in the source, values that contain themselves,
// values that share parts many times over, and a value that is truly deep. Most errors are cut to
// a fixed length, so that the wording is pinned down but the position is not; the line break kept
// at the end in some of them shows that the message stops there.
TEST(TengoLimits, HostileSourcesAreRefusedOrBounded) {
  // Outcomes here must not depend on how busy the machine is.
  Limits patient;
  patient.timeout = std::chrono::minutes(2);
  // 5000 levels against the kMaxNesting of 250. The brackets are balanced, so depth is the one
  // thing wrong with the source.
  std::string deep_parens(5000, '(');
  deep_parens += "1";
  deep_parens += std::string(5000, ')');
  Outcome o = RunScript("x := " + deep_parens, patient);
  EXPECT_EQ(o.error.substr(0, 31), "Parse Error: nesting too deep\n\t");
  std::string deep_blocks;
  // The blocks are never closed, yet the expected error is the nesting and not a missing brace:
  // the parser must give up on the way down, before it reaches the end of the source.
  for (int i = 0; i < 3000; ++i) deep_blocks += "{";
  Outcome b = RunScript(deep_blocks, patient);
  EXPECT_EQ(b.error.substr(0, 29), "Parse Error: nesting too deep");
  std::string long_chain = "x := 1";
  // A flat sum, but each operator counts as a level, because the tree built from it is as deep as
  // the chain is long. The selectors below are the same case for postfixes.
  for (int i = 0; i < 100000; ++i) long_chain += " + 1";
  Outcome lc = RunScript(long_chain, patient);
  EXPECT_EQ(lc.error.substr(0, 29), "Parse Error: nesting too deep");
  std::string long_selectors = "x := {}";
  for (int i = 0; i < 100000; ++i) long_selectors += ".a";
  EXPECT_EQ(RunScript(long_selectors, patient).error.substr(0, 29), "Parse Error: nesting too deep");
  // A chain of modest length is fine.
  std::string sum = "p := import(\"fmt\").println\np(1";
  // 150 operators stay under the limit of 250, and 1 + 150 gives the expected 151.
  for (int i = 0; i < 150; ++i) sum += " + 1";
  EXPECT_EQ(RunScript(sum + ")", patient).out, "151\n");
  // Self-referencing values print, compare and copy without running away.
  Outcome cyc = RunScript(
      "a := [1]\na[0] = a\nm := {}\nm.x = m\nm.y = m\ns := string(a)\nt := string(m)\n"
      "e := a == a\nc := copy(a)",
      patient);
  EXPECT_EQ(cyc.error.substr(0, 39), "Runtime Error: value nested too deeply\n");
  // Values that share parts many times over: comparing, copying and
  // converting them stays bounded.
  Outcome dag = RunScript(
      "a := [1]\nb := [1]\nfor i := 0; i < 64; i++ {\n  a = [a, a]\n  b = [b, b]\n}\nsame := a == b",
      patient);
  EXPECT_EQ(dag.error.substr(0, 38), "Runtime Error: comparison too complex\n");
  Limits small = patient;
  // The 64 rounds make few arrays, but followed through every reference they stand for 2^64
  // leaves. A copy does not keep the sharing, so it grows until the 1 MiB budget ends it.
  small.max_alloc_bytes = 1 << 20;
  Outcome dag_copy = RunScript("a := [1]\nfor i := 0; i < 64; i++ { a = [a, a] }\nc := copy(a)", small);
  EXPECT_EQ(dag_copy.error.substr(0, 48), "Runtime Error: object allocation limit exceeded\n");
  auto dag_prog = Program::Compile("a := {}\nfor i := 0; i < 64; i++ { a = {x: a, y: a} }", {});
  ASSERT_TRUE(dag_prog);
  RunOptions dag_opts;
  dag_opts.limits = patient;
  auto dag_run = (*dag_prog)->Run(std::move(dag_opts));
  ASSERT_TRUE(dag_run);
  // The same kind of shared value, left behind by a finished run and now converted by the host.
  // ToJson has to refuse it, while ToHost still gives a map; what lies below that map is not
  // checked.
  EXPECT_FALSE(ToJson(dag_run->Get("a")));
  EXPECT_TRUE(std::holds_alternative<HostMap>(ToHost(dag_run->Get("a")).v));
  // Real depth without sharing or a cycle: turning 200000 nested arrays into text must succeed,
  // and letting go of them when the run's result is dropped must not exhaust the stack.
  Outcome chain = RunScript("a := []\nfor i := 0; i < 200000; i++ { a = [a] }\ns := len(string(a))", patient);
  EXPECT_EQ(chain.error, "");
}

}  // namespace
}  // namespace pontrel::platform::tengo

namespace pontrel::platform::tengo {
namespace {

// Every prefix of real programs, and each with one byte replaced, must end
// in a result or an error, never in a crash or a hang.
TEST(TengoLimits, DamagedSourcesNeverCrash) {
  // Intact programs that between them use imports, closures, spreads, loops, slices, error values
  // and JSON, so that the damage reaches many parts of the parser and the evaluator.
  const char* const programs[] = {
      "text := import(\"text\")\nm := {a: [1, 2.5, \"x\"], b: {c: 'q'}}\n"
      "for k, v in m { if is_array(v) { v[0] += 1 } else { m[k] = text.to_upper(string(v)) } }\n"
      "f := func(x, ...r) { return x > 0 ? f(x - 1, r...) : len(r) }\nout := [f(3, 1, 2), m.a[1:], m.b.c]",
      "s := \"\"\nfor i := 0; i < 10; i++ {\n  if i % 3 == 0 { continue }\n  s += format(\"%02d,\", i)\n}\n"
      "e := error({code: 1})\nx := is_error(e) ? e.value.code : -1\ny := immutable([s, x])\nz := y[0][1:3]",
      "json := import(\"json\")\nenum := import(\"enum\")\nv := json.decode(`{\"a\":[1,2,3]}`)\n"
      "w := enum.map(v.a, func(i, x) { return x * 2 })\nb := json.encode({w: w, t: 'x' - 1, n: undefined})",
  };
  // Damage can turn a loop that ends into one that does not, or make a value grow, so tight limits
  // keep the many runs short.
  Limits limits;
  limits.timeout = std::chrono::milliseconds(200);
  limits.max_alloc_bytes = 4 << 20;
  const char kBytes[] = {'(', ')', '{', '}', '[', ']', '"', '\'', '`', '.', ':', '\n', 'x', '0', '/', '*'};
  int runs = 0;
  for (const char* p : programs) {
    std::string src = p;
    // Goes from the empty source up to and including the whole program, hence <= and not <.
    for (size_t cut = 0; cut <= src.size(); ++cut) {
      // The outcome is ignored on purpose, since a result and an error are both fine; the test
      // fails by crashing or hanging.
      RunScript(src.substr(0, cut), limits);
      ++runs;
    }
    for (size_t at = 0; at < src.size(); at += 3) {
      std::string damaged = src;
      // The byte depends on the position alone, so a failure repeats on the next run. There are 16
      // bytes and the position moves by 3, so 16 steps in a row use each byte once; position 18,
      // for example, takes index 2, an opening brace.
      damaged[at] = kBytes[at % std::size(kBytes)];
      RunScript(damaged, limits);
      ++runs;
    }
  }
  // Guards against the loops having done nothing, which would otherwise pass unnoticed.
  EXPECT_GT(runs, 0);
}

}  // namespace
}  // namespace pontrel::platform::tengo
