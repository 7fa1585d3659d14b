// The resolver (names to slots, once per program) and the tree-walking
// evaluator (once per run).

#include <cstdio>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>

#include "platform/tengo/heap.h"
#include "platform/tengo/host_value.h"
#include "platform/tengo/parser.h"
#include "platform/tengo/script.h"
#include "platform/tengo/stdlib.h"
#include "platform/unicode/unicode.h"

namespace pontrel::platform::tengo {
namespace detail {

struct ModuleData {
  // Made outside any run, so no run collects them; immutable, so runs on
  // many threads share them.
  std::map<std::string, Value, std::less<>> builtin;
  std::map<std::string, std::string, std::less<>> source;
};

// One entry per imported module name; its index is the number Resolver::Import returns for the
// import node and Interp::Import uses for the module's value and state.
struct ModuleEntry {
  std::string name;
  bool is_source = false;
  NodePtr root;                     // source modules: the parsed text
  std::shared_ptr<FuncInfo> func;   // source modules: the text as a function
};

// A compiled program: Build fills it through the Resolver, and runs then read it through a const
// reference. Per-run state belongs in Interp or RunResult, so that runs of the same program can
// share the tree.
struct ProgramData {
  NodePtr root;
  std::string file = "(main)";
  int num_globals = 0;
  std::map<std::string, int, std::less<>> global_names;
  std::vector<ModuleEntry> modules;
  std::shared_ptr<const ModuleData> module_data;

  static Result<std::shared_ptr<ProgramData>> Build(std::string_view source,
                                                   const CompileOptions& options);
};

namespace {

// ---------------------------------------------------------------- resolver

struct CompileFailure {
  std::string msg;
  Pos pos;
  std::string file;
};

// One scope during resolution. A block has its own names but no slots: Root climbs from it to the
// enclosing function or global table, whose counter hands them out.
struct Table {
  Table* parent = nullptr;
  bool block = false;
  bool global_root = false;
  std::map<std::string, Ref, std::less<>> names;
  FuncInfo* func = nullptr;  // function roots
  int* global_count = nullptr;
};

// Walks the tree once and writes Refs into the identifiers, so the evaluator reaches variables by
// index without looking up names. A name enters its Table when it is defined; an earlier use of it
// finds an outer variable or fails. Errors leave by throwing CompileFailure, which Build catches.
class Resolver {
 public:
  Resolver(ProgramData& prog, const ModuleData* mods) : prog_(prog), mods_(mods) {}

  void ResolveMain(Node& root, const std::vector<std::string>& declared) {
    Table t;
    t.global_root = true;
    t.global_count = &prog_.num_globals;
    file_ = prog_.file;
    for (const auto& name : declared) {
      // Declared globals take the first slots in order, and a name listed twice gets one slot. The
      // script must assign them with '=', as ':=' at top level would find the name taken.
      if (!t.names.contains(name)) Define(t, name, root.pos);
    }
    for (auto& s : root.kids) Stmt(*s, t);
    for (const auto& [name, ref] : t.names) prog_.global_names[name] = ref.index;
  }

 private:
  [[noreturn]] void Fail(const Node& n, std::string msg) {
    throw CompileFailure{std::move(msg), n.pos, file_};
  }

  Table& Root(Table& t) {
    Table* p = &t;
    while (p->block) p = p->parent;
    return *p;
  }

  Ref Define(Table& t, const std::string& name, Pos) {
    Table& root = Root(t);
    Ref r;
    if (root.global_root) {
      r = {Scope::kGlobal, (*root.global_count)++};
    } else {
      // Slots are not reused: with two parameters, a variable in one block gets 2 and a variable
      // in a later sibling block gets 3, so the call needs 4 slots. CallClosure sizes the locals
      // by the final count.
      r = {Scope::kLocal, root.func->num_locals++};
    }
    t.names[name] = r;
    return r;
  }

  std::optional<Ref> Resolve(Table& t, std::string_view name) {
    auto it = t.names.find(name);
    if (it != t.names.end()) return it->second;
    if (!t.parent) {
      auto names = BuiltinNames();
      for (size_t i = 0; i < names.size(); ++i) {
        if (names[i] == name) return Ref{Scope::kBuiltin, static_cast<int>(i)};
      }
      return std::nullopt;
    }
    // The search goes outward one table at a time, and each function it crosses on the way back
    // records a capture. Say c is nested in b, b in a, and c uses a's local x: b captures a's
    // local slot, then c captures b's capture. MakeClosure relies on this, since it can reach just
    // the locals and captures of the function that is running.
    std::optional<Ref> r = Resolve(*t.parent, name);
    if (!r) return r;
    if (r->scope == Scope::kGlobal || r->scope == Scope::kBuiltin || t.block) return r;
    // Crossing into a function: the outer variable becomes a captured one.
    t.func->free.push_back(FreeVar{*r});
    Ref f{Scope::kFree, static_cast<int>(t.func->free.size() - 1)};
    // Remembered so that the next use of the name in this function finds the same capture instead
    // of adding another.
    t.names[std::string(name)] = f;
    return f;
  }

  void DefineTarget(Node& id, Table& t) {
    if (t.names.contains(id.text)) Fail(id, "'" + id.text + "' redeclared in this block");
    id.ref = Define(t, id.text, id.pos);
  }

  void Stmt(Node& n, Table& t) {
    switch (n.kind) {
      case NK::kExprStmt: Expr(*n.a, t); return;
      case NK::kEmpty: return;
      case NK::kBreak:
      case NK::kContinue:
        if (loop_depth_ == 0)
          Fail(n, std::string(n.kind == NK::kBreak ? "break" : "continue") +
                      " not allowed outside loop");
        return;
      case NK::kReturn:
        if (n.a) Expr(*n.a, t);
        return;
      case NK::kExport:
        // Root looks through blocks, so an export inside an 'if' at top level is allowed, while
        // one inside a function literal is not: its root is neither the global table nor
        // module_root_.
        if (Root(t).global_root && !in_module_) {
          Expr(*n.a, t);
          return;
        }
        if (&Root(t) != module_root_) Fail(n, "export not allowed inside function");
        Expr(*n.a, t);
        return;
      case NK::kAssign: {
        if (n.op == Tok::kDefine) {
          if (n.a->kind != NK::kIdent) Fail(n, "operator ':=' not allowed with selector");
          // A function literal sees its own name, so it can call itself;
          // any other right side still sees the outer variable.
          if (n.b->kind == NK::kFuncLit) {
            // The name gets its slot before the closure exists. That works because the body reads
            // the slot when called, directly for a global or through a Cell for a local, and by
            // then Store has filled it.
            DefineTarget(*n.a, t);
            Expr(*n.b, t);
          } else {
            if (t.names.contains(n.a->text)) Fail(n, "'" + n.a->text + "' redeclared in this block");
            Expr(*n.b, t);
            DefineTarget(*n.a, t);
          }
          return;
        }
        Expr(*n.b, t);
        Target(*n.a, t);
        return;
      }
      case NK::kIncDec: Target(*n.a, t); return;
      case NK::kBlock: {
        Table b;
        b.parent = &t;
        b.block = true;
        for (auto& s : n.kids) Stmt(*s, b);
        return;
      }
      case NK::kIf: {
        Table b;
        b.parent = &t;
        b.block = true;
        // The init statement defines into the table of the 'if' itself, so its variables are
        // visible in the condition and in both branches, and gone after it.
        if (n.a) Stmt(*n.a, b);
        Expr(*n.b, b);
        Stmt(*n.c, b);
        if (n.d) Stmt(*n.d, b);
        return;
      }
      case NK::kFor: {
        Table b;
        b.parent = &t;
        b.block = true;
        if (n.a) Stmt(*n.a, b);
        if (n.b) Expr(*n.b, b);
        if (n.c) Stmt(*n.c, b);
        ++loop_depth_;
        Stmt(*n.d, b);
        --loop_depth_;
        return;
      }
      case NK::kForIn: {
        // Resolved in the outer scope, so in 'for x in x' the second x is the outer variable, not
        // the loop's.
        Expr(*n.c, t);
        Table b;
        b.parent = &t;
        b.block = true;
        if (n.a && n.a->text != "_") n.a->ref = Define(b, n.a->text, n.a->pos);
        if (n.b->text != "_") n.b->ref = Define(b, n.b->text, n.b->pos);
        ++loop_depth_;
        Stmt(*n.d, b);
        --loop_depth_;
        return;
      }
      default: Fail(n, "unexpected statement");
    }
  }

  void Target(Node& n, Table& t) {
    switch (n.kind) {
      case NK::kIdent: {
        std::optional<Ref> r = Resolve(t, n.text);
        if (!r) Fail(n, "unresolved reference '" + n.text + "'");
        if (r->scope == Scope::kBuiltin) Fail(n, "cannot assign to builtin '" + n.text + "'");
        n.ref = *r;
        return;
      }
      case NK::kIndex:
        Expr(*n.a, t);
        Expr(*n.b, t);
        return;
      case NK::kSelector: Expr(*n.a, t); return;
      case NK::kParen: Target(*n.a, t); return;
      default: Fail(n, "cannot assign to this expression");
    }
  }

  void Expr(Node& n, Table& t) {
    switch (n.kind) {
      case NK::kIdent: {
        std::optional<Ref> r = Resolve(t, n.text);
        if (!r) Fail(n, "unresolved reference '" + n.text + "'");
        n.ref = *r;
        return;
      }
      case NK::kIntLit:
      case NK::kFloatLit:
      case NK::kCharLit:
      case NK::kStringLit:
      case NK::kBoolLit:
      case NK::kUndefinedLit: return;
      case NK::kArrayLit:
      case NK::kMapLit:
        for (auto& k : n.kids) Expr(*k, t);
        return;
      case NK::kFuncLit: {
        Table f;
        f.parent = &t;
        f.func = n.func.get();
        for (const auto& p : n.func->params) {
          if (f.names.contains(p)) Fail(n, "'" + p + "' redeclared in this block");
          // Parameters take slots 0, 1 and so on before any local; CallClosure copies the
          // arguments to the same positions.
          f.names[p] = Ref{Scope::kLocal, n.func->num_locals++};
        }
        int saved_loop = loop_depth_;
        // A function body starts outside any loop, so a break in a literal that sits in a loop is
        // refused rather than reaching across the call.
        loop_depth_ = 0;
        for (auto& s : n.func->body->kids) Stmt(*s, f);
        loop_depth_ = saved_loop;
        return;
      }
      case NK::kUnary:
      case NK::kParen:
      case NK::kSelector:
      case NK::kErrorExpr:
      case NK::kImmutableExpr: Expr(*n.a, t); return;
      case NK::kBinary:
      case NK::kIndex:
        Expr(*n.a, t);
        Expr(*n.b, t);
        return;
      case NK::kCond:
        Expr(*n.a, t);
        Expr(*n.b, t);
        Expr(*n.c, t);
        return;
      case NK::kSlice:
        Expr(*n.a, t);
        if (n.b) Expr(*n.b, t);
        if (n.c) Expr(*n.c, t);
        return;
      case NK::kCall:
        Expr(*n.a, t);
        for (auto& k : n.kids) Expr(*k, t);
        return;
      case NK::kImportExpr: n.ival = Import(n); return;
      default: Fail(n, "unexpected expression");
    }
  }

  int Import(const Node& n) {
    for (size_t i = 0; i < prog_.modules.size(); ++i) {
      if (prog_.modules[i].name == n.text) {
        // The entry is added before the module's text is resolved and gets its func after. An
        // entry without one is thus still being resolved, and importing it again means the module
        // reached itself, directly or through others.
        if (prog_.modules[i].is_source && !prog_.modules[i].func)
          Fail(n, "cyclic module import: " + n.text);
        return static_cast<int>(i);
      }
    }
    if (mods_ && mods_->builtin.contains(n.text)) {
      prog_.modules.push_back(ModuleEntry{n.text, false, nullptr, nullptr});
      return static_cast<int>(prog_.modules.size() - 1);
    }
    auto src = mods_ ? mods_->source.find(n.text) : decltype(mods_->source.end()){};
    if (!mods_ || src == mods_->source.end()) Fail(n, "module '" + n.text + "' not found");
    // Kept as an index: resolving the body may import further modules and grow the vector, which
    // would invalidate a reference to the entry.
    size_t index = prog_.modules.size();
    prog_.modules.push_back(ModuleEntry{n.text, true, nullptr, nullptr});
    auto parsed = Parse(src->second, n.text);
    if (!parsed) throw CompileFailure{parsed.error().message(), {}, ""};
    auto fn = std::make_shared<FuncInfo>();
    fn->body = std::move(*parsed);
    fn->pos = Pos{1, 1};
    bool saved_in = in_module_;
    Table* saved_root = module_root_;
    in_module_ = true;
    // The module's own top level is a function scope of its own.
    Table empty_root;
    // An empty global table as parent lets the module find builtins but none of main's variables.
    // Its top-level variables become locals of fn, so functions in the module reach them as
    // captures.
    empty_root.global_root = true;
    int unused = 0;
    empty_root.global_count = &unused;
    Table t;
    t.parent = &empty_root;
    t.func = fn.get();
    module_root_ = &t;
    std::string saved_file = file_;
    file_ = n.text;
    for (auto& s : fn->body->kids) Stmt(*s, t);
    file_ = saved_file;
    module_root_ = saved_root;
    in_module_ = saved_in;
    prog_.modules[index].func = fn;
    return static_cast<int>(index);
  }

  ProgramData& prog_;
  const ModuleData* mods_;
  Table* module_root_ = nullptr;
  bool in_module_ = false;
  int loop_depth_ = 0;
  std::string file_;
};

// --------------------------------------------------------------- evaluator

struct LocalsObject final : Object {
  // The variables of one call, held apart from the C++ stack so that closures can keep them after
  // the call has returned.
  explicit LocalsObject(size_t n) : slots(n) {}
  ~LocalsObject() override { BuryValues(slots); }
  // The swap leaves slots empty before the old values are destroyed and gives the memory back,
  // which clear() need not do.
  void Clear() override { std::vector<Value>().swap(slots); }
  std::vector<Value> slots;
};

// A captured variable: the locals it lives in plus its slot. Closures that capture the same
// variable share it, so a write through one shows in the others; this includes closures made in
// different turns of a loop, as the loop variable keeps one slot per call. get() must not be
// called after the owner's Clear, which leaves no slots.
struct Cell {
  std::shared_ptr<LocalsObject> owner;
  int index;
  Value& get() const { return owner->slots[static_cast<size_t>(index)]; }
};

// A function value: the code and the cells it captured. A closure stored in a variable it captures
// forms a cycle with the locals, which reference counts alone would not free; Clear breaks it.
struct ClosureObject final : Object {
  std::shared_ptr<const FuncInfo> fn;
  std::vector<Cell> captures;
  std::string file;
  void Clear() override { std::vector<Cell>().swap(captures); }
};

// A failure with its position known. trace starts at the failing expression and gains one entry
// for each call site on the way out.
struct RuntimeFailure {
  std::string msg;
  std::vector<std::pair<std::string, Pos>> trace;
};

enum class Flow { kNormal, kBreak, kContinue, kReturn };

// A call in progress; CallClosure keeps it on the C++ stack. closure is borrowed, so the caller
// must hold the function value until the call ends.
struct Frame {
  std::shared_ptr<LocalsObject> locals;
  const ClosureObject* closure = nullptr;
};

// Walks the resolved tree for one run. Statements report how they ended as a Flow, with a returned
// value passed in ret_; expressions give a Value. Errors start as ScriptError without a position.
// cur_pos_ and file_ say where the evaluator is, and the nearest enclosing CallClosure or RunMain
// uses them to make a RuntimeFailure. Evaluating an operand can move cur_pos_, so code sets it
// again before an operation that may fail.
class Interp {
 public:
  Interp(const ProgramData& prog, std::vector<Value>& globals, Heap& heap,
         const RunOptions& opts, const char* stack_base)
      : prog_(prog), globals_(globals), heap_(heap), opts_(opts), stack_base_(stack_base) {
    deadline_ = std::chrono::steady_clock::now() + opts.limits.timeout;
    heap_.SetDeadline(deadline_, opts.stop);
    env_.deadline = deadline_;
    env_.stop = opts.stop;
    // env_ points at this object's own print_, so an Interp must stay where it was constructed.
    env_.print = &print_;
    if (opts.print) {
      print_ = opts.print;
    } else {
      print_ = [](std::string_view s) {
        std::fwrite(s.data(), 1, s.size(), stdout);
        std::fflush(stdout);
      };
    }
    module_values_.resize(prog.modules.size());
    module_state_.resize(prog.modules.size(), 0);
    file_ = &prog.file;
  }

  void RunMain() {
    try {
      for (const auto& s : prog_.root->kids) {
        Flow f = Exec(*s);
        if (f == Flow::kReturn) break;
      }
    } catch (ScriptError& e) {
      throw RuntimeFailure{std::move(e.msg), {{*file_, cur_pos_}}};
    }
  }

 private:
  // ------------------------------------------------------------ checks
  void CheckStack() {
    // Measures the native stack by the distance between a local here and one in Program::Run, in
    // whichever direction the stack grows. This catches deep nesting of expressions, which the
    // call depth limit does not count.
    char here;
    const char* p = &here;
    size_t used = static_cast<size_t>(stack_base_ > p ? stack_base_ - p : p - stack_base_);
    if (used > opts_.limits.max_stack_bytes) throw ScriptError{"stack overflow"};
  }
  void Tick() {
    // Reading the clock on each turn would be slow, so the checks run on every 256th tick. Loops
    // and calls tick, so a loop with an empty body still ends at the deadline.
    if ((++ticks_ & 255) != 0) return;
    if (heap_.exceeded()) throw ScriptError{"object allocation limit exceeded"};
    if (opts_.stop.stop_requested()) throw ScriptError{"context canceled"};
    if (std::chrono::steady_clock::now() >= deadline_) throw ScriptError{"context deadline exceeded"};
  }

  // ------------------------------------------------------------ variables
  Value& Slot(const Ref& r) {
    switch (r.scope) {
      case Scope::kGlobal: return globals_[static_cast<size_t>(r.index)];
      case Scope::kLocal: return frame_->locals->slots[static_cast<size_t>(r.index)];
      case Scope::kFree: return frame_->closure->captures[static_cast<size_t>(r.index)].get();
      default: break;
    }
    throw ScriptError{"internal error: bad variable slot"};
  }
  Value Load(const Ref& r) {
    if (r.scope == Scope::kBuiltin) return BuiltinValue(r.index);
    return Slot(r);
  }

  // ------------------------------------------------------------ statements
  Flow ExecBlock(const Node& b) {
    for (const auto& s : b.kids) {
      Flow f = Exec(*s);
      if (f != Flow::kNormal) return f;
    }
    return Flow::kNormal;
  }

  Flow Exec(const Node& n) {
    CheckStack();
    cur_pos_ = n.pos;
    switch (n.kind) {
      case NK::kExprStmt: Eval(*n.a); return Flow::kNormal;
      case NK::kEmpty: return Flow::kNormal;
      case NK::kBreak: return Flow::kBreak;
      case NK::kContinue: return Flow::kContinue;
      case NK::kReturn:
        ret_ = n.a ? Eval(*n.a) : Value();
        return Flow::kReturn;
      case NK::kExport:
        // An export is a return from the module's top level, so later statements do not run, and
        // Import receives the value, with an outer array or map made immutable.
        ret_ = Immutable(Eval(*n.a));
        return Flow::kReturn;
      case NK::kAssign: Assign(n); return Flow::kNormal;
      case NK::kIncDec: {
        Value one = Value::Int(1);
        // x++ is x += 1, so it works wherever BinaryOp accepts an int on the right: 1.5 becomes
        // 2.5 and 'a' becomes 'b'.
        Update(*n.a, n.op == Tok::kInc ? Tok::kAdd : Tok::kSub, &one, n);
        return Flow::kNormal;
      }
      case NK::kBlock: return ExecBlock(n);
      case NK::kIf: {
        if (n.a) {
          Flow f = Exec(*n.a);
          if (f != Flow::kNormal) return f;
        }
        if (!Eval(*n.b).IsFalsy()) return ExecBlock(*n.c);
        if (n.d) return Exec(*n.d);
        return Flow::kNormal;
      }
      case NK::kFor: {
        if (n.a) Exec(*n.a);
        for (;;) {
          Tick();
          if (n.b && Eval(*n.b).IsFalsy()) break;
          Flow f = ExecBlock(*n.d);
          // kContinue is not tested: it falls through to the post statement, as a body that ran to
          // its end does.
          if (f == Flow::kBreak) break;
          if (f == Flow::kReturn) return f;
          if (n.c) Exec(*n.c);
        }
        return Flow::kNormal;
      }
      case NK::kForIn: return ForIn(n);
      default: break;
    }
    throw ScriptError{"internal error: bad statement"};
  }

  Flow LoopBody(const Node& n, const Value& k, const Value& v, bool& stop) {
    Tick();
    if (n.a && n.a->ref.scope != Scope::kNone) Slot(n.a->ref) = k;
    if (n.b->ref.scope != Scope::kNone) Slot(n.b->ref) = v;
    Flow f = ExecBlock(*n.d);
    // A break ends here: stop tells ForIn to finish, and the caller sees kNormal. A return sets
    // stop as well but is passed on, and a continue just lets the next turn begin.
    stop = f == Flow::kBreak || f == Flow::kReturn;
    return f == Flow::kReturn ? f : Flow::kNormal;
  }

  Flow ForIn(const Node& n) {
    Value x = Eval(*n.c);
    bool stop = false;
    switch (x.kind()) {
      case Kind::kArray:
      case Kind::kImmutableArray: {
        for (size_t i = 0; i < x.Items().size() && !stop; ++i) {
          // Copied out before the body runs, since the body may overwrite this element. The size
          // is read again on each turn, so a shortened array ends the loop early.
          Value item = x.Items()[i];
          if (LoopBody(n, Value::Int(static_cast<int64_t>(i)), item, stop) == Flow::kReturn)
            return Flow::kReturn;
        }
        return Flow::kNormal;
      }
      case Kind::kMap:
      case Kind::kImmutableMap: {
        // The keys are listed up front because the body may change the map, which could invalidate
        // an iterator. Keys removed before their turn are skipped, keys added are not visited, and
        // a value changed earlier in the loop is seen as changed.
        std::vector<std::string> keys;
        keys.reserve(x.Members().size());
        for (const auto& [k, _] : x.Members()) keys.push_back(k);
        for (const auto& k : keys) {
          if (stop) break;
          auto it = x.Members().find(k);
          if (it == x.Members().end()) continue;
          Value v = it->second;
          if (LoopBody(n, Value::String(k), v, stop) == Flow::kReturn) return Flow::kReturn;
        }
        return Flow::kNormal;
      }
      case Kind::kString: {
        std::string_view s = x.Str();
        int64_t i = 0;
        while (!s.empty() && !stop) {
          unicode::DecodedRune r = unicode::DecodeRune(s);
          s.remove_prefix(r.size);
          // The index counts characters, not bytes: in "é!" the '!' gets index 1 although it
          // starts at byte 2.
          if (LoopBody(n, Value::Int(i++), Value::Char(static_cast<int32_t>(r.rune)), stop) ==
              Flow::kReturn)
            return Flow::kReturn;
        }
        return Flow::kNormal;
      }
      case Kind::kBytes: {
        for (size_t i = 0; i < x.Str().size() && !stop; ++i) {
          // Through unsigned char, so byte 0xFF gives 255 and not -1.
          Value b = Value::Int(static_cast<unsigned char>(x.Str()[i]));
          if (LoopBody(n, Value::Int(static_cast<int64_t>(i)), b, stop) == Flow::kReturn)
            return Flow::kReturn;
        }
        return Flow::kNormal;
      }
      default: break;
    }
    cur_pos_ = n.c->pos;
    throw ScriptError{"not iterable: " + x.TypeName()};
  }

  void Assign(const Node& n) {
    if (n.op == Tok::kDefine || n.op == Tok::kAssign) {
      // The right side runs before the target's container and key: in a[f()] = g(), g is called
      // first.
      Value v = Eval(*n.b);
      Store(*n.a, std::move(v));
      return;
    }
    // Also evaluated before the target is read: with x = 1, 'x += f()' where f sets x to 10 and
    // returns 5 gives 15.
    Value rhs = Eval(*n.b);
    Tok op = Tok::kAdd;
    switch (n.op) {
      case Tok::kAddAssign: op = Tok::kAdd; break;
      case Tok::kSubAssign: op = Tok::kSub; break;
      case Tok::kMulAssign: op = Tok::kMul; break;
      case Tok::kQuoAssign: op = Tok::kQuo; break;
      case Tok::kRemAssign: op = Tok::kRem; break;
      case Tok::kAndAssign: op = Tok::kAnd; break;
      case Tok::kOrAssign: op = Tok::kOr; break;
      case Tok::kXorAssign: op = Tok::kXor; break;
      case Tok::kShlAssign: op = Tok::kShl; break;
      case Tok::kShrAssign: op = Tok::kShr; break;
      case Tok::kAndNotAssign: op = Tok::kAndNot; break;
      default: break;
    }
    Update(*n.a, op, &rhs, n);
  }

  // target op= rhs, with the container and key evaluated once.
  void Update(const Node& target, Tok op, const Value* rhs, const Node& at) {
    const Node* t = &target;
    while (t->kind == NK::kParen) t = t->a.get();
    if (t->kind == NK::kIdent) {
      Value cur = Load(t->ref);
      cur_pos_ = at.pos;
      Value nv = BinaryOp(op, cur, *rhs);
      Slot(t->ref) = std::move(nv);
      return;
    }
    Value container = Eval(*t->a);
    Value key = t->kind == NK::kSelector ? Value::String(t->text) : Eval(*t->b);
    cur_pos_ = at.pos;
    // A missing map key reads as undefined, for which BinaryOp has no '+', so m.n += 1 fails
    // unless n is already set.
    Value cur = IndexGet(container, key);
    Value nv = BinaryOp(op, cur, *rhs);
    IndexSet(container, key, std::move(nv));
  }

  void Store(const Node& target, Value v) {
    const Node* t = &target;
    while (t->kind == NK::kParen) t = t->a.get();
    if (t->kind == NK::kIdent) {
      Slot(t->ref) = std::move(v);
      return;
    }
    Value container = Eval(*t->a);
    Value key = t->kind == NK::kSelector ? Value::String(t->text) : Eval(*t->b);
    cur_pos_ = t->pos;
    IndexSet(container, key, std::move(v));
  }

  // ------------------------------------------------------------ expressions
  Value Eval(const Node& n) {
    CheckStack();
    switch (n.kind) {
      case NK::kIdent: return Load(n.ref);
      case NK::kIntLit: return Value::Int(n.ival);
      case NK::kFloatLit: return Value::Float(n.fval);
      case NK::kCharLit: return Value::Char(static_cast<int32_t>(n.ival));
      case NK::kStringLit: {
        // Literals are made once per run and shared.
        auto [it, fresh] = literals_.try_emplace(&n);
        if (fresh) it->second = Value::String(n.text);
        return it->second;
      }
      case NK::kBoolLit: return Value::Bool(n.ival != 0);
      case NK::kUndefinedLit: return Value();
      case NK::kParen: return Eval(*n.a);
      case NK::kArrayLit: {
        ValueArray items;
        items.reserve(n.kids.size());
        for (const auto& k : n.kids) items.push_back(Eval(*k));
        return Value::Array(std::move(items));
      }
      case NK::kMapLit: {
        ValueMap m;
        // A repeated key is evaluated again, and its last value stays.
        for (size_t i = 0; i < n.kids.size(); ++i) m[n.keys[i]] = Eval(*n.kids[i]);
        return Value::Map(std::move(m));
      }
      case NK::kFuncLit: return MakeClosure(n);
      case NK::kUnary: {
        Value x = Eval(*n.a);
        cur_pos_ = n.pos;
        return Unary(n.op, x);
      }
      case NK::kBinary: {
        if (n.op == Tok::kLAnd) {
          Value l = Eval(*n.a);
          // && and || give back an operand, not a bool: 'false || 5' is 5, and in 'false && f()' f
          // is not called.
          if (l.IsFalsy()) return l;
          return Eval(*n.b);
        }
        if (n.op == Tok::kLOr) {
          Value l = Eval(*n.a);
          if (!l.IsFalsy()) return l;
          return Eval(*n.b);
        }
        Value l = Eval(*n.a);
        Value r = Eval(*n.b);
        cur_pos_ = n.pos;
        return BinaryOp(n.op, l, r);
      }
      case NK::kCond: return Eval(*n.a).IsFalsy() ? Eval(*n.c) : Eval(*n.b);
      case NK::kIndex: {
        Value x = Eval(*n.a);
        Value k = Eval(*n.b);
        cur_pos_ = n.pos;
        return IndexGet(x, k);
      }
      case NK::kSelector: {
        Value x = Eval(*n.a);
        cur_pos_ = n.pos;
        return IndexGet(x, Value::String(n.text));
      }
      case NK::kSlice: return Slice(n);
      case NK::kCall: return Call(n);
      case NK::kErrorExpr: return Value::Error(Eval(*n.a));
      case NK::kImmutableExpr: return Immutable(Eval(*n.a));
      case NK::kImportExpr: {
        cur_pos_ = n.pos;
        return Import(static_cast<size_t>(n.ival));
      }
      default: break;
    }
    throw ScriptError{"internal error: bad expression"};
  }

  // Shallow: elements stay as they are, so an array inside an immutable array can still be
  // changed.
  static Value Immutable(const Value& v) {
    if (v.kind() == Kind::kArray) return Value::Array(v.Items(), true);
    if (v.kind() == Kind::kMap) return Value::Map(v.Members(), true);
    return v;
  }

  Value MakeClosure(const Node& n) {
    auto c = std::make_shared<ClosureObject>();
    c->fn = n.func;
    c->file = *file_;
    c->captures.reserve(n.func->free.size());
    for (const FreeVar& fv : n.func->free) {
      // A capture from the running function's own locals shares those locals; one it captured
      // itself is copied from its cells. These are the two cases Resolve produces, as globals and
      // builtins are not captured.
      if (fv.from.scope == Scope::kLocal) {
        c->captures.push_back(Cell{frame_->locals, fv.from.index});
      } else {
        c->captures.push_back(frame_->closure->captures[static_cast<size_t>(fv.from.index)]);
      }
    }
    // Counts two values' worth for the object itself: with one capture the charge is 32 * (2 + 1)
    // = 96 bytes.
    heap_.Adopt(*c, kValueCost * static_cast<int64_t>(2 + c->captures.size()));
    heap_.Track(c);
    heap_.CheckBudget();
    return Value::FromObject(Kind::kFunction, std::move(c));
  }

  Value Unary(Tok op, const Value& x) {
    switch (op) {
      case Tok::kNot: return Value::Bool(x.IsFalsy());
      case Tok::kSub:
        // Subtracts as unsigned, so the smallest int negates to itself by wrapping; signed
        // negation would be undefined behavior there.
        if (x.kind() == Kind::kInt) return Value::Int(static_cast<int64_t>(0 - static_cast<uint64_t>(x.AsInt())));
        if (x.kind() == Kind::kFloat) return Value::Float(-x.AsFloat());
        throw ScriptError{"invalid operation: -" + x.TypeName()};
      case Tok::kAdd:
        if (x.kind() == Kind::kInt || x.kind() == Kind::kFloat) return x;
        throw ScriptError{"invalid operation: +" + x.TypeName()};
      case Tok::kXor:
        if (x.kind() == Kind::kInt) return Value::Int(~x.AsInt());
        throw ScriptError{"invalid operation: ^" + x.TypeName()};
      default: break;
    }
    throw ScriptError{"invalid operation"};
  }

  [[noreturn]] static void BadOp(Tok op, const Value& l, const Value& r) {
    throw ScriptError{"invalid operation: " + l.TypeName() + " " + TokText(op) + " " + r.TypeName()};
  }

  template <typename T>
  static std::optional<Value> Compare(Tok op, T a, T b) {
    // Gives nothing for an operator that is not an ordering, which BinaryOp turns into the
    // 'invalid operation' error.
    switch (op) {
      case Tok::kLss: return Value::Bool(a < b);
      case Tok::kGtr: return Value::Bool(a > b);
      case Tok::kLeq: return Value::Bool(a <= b);
      case Tok::kGeq: return Value::Bool(a >= b);
      default: return std::nullopt;
    }
  }

  static std::optional<Value> IntOp(Tok op, int64_t a, int64_t b) {
    // Add, subtract and multiply go through unsigned so that overflow wraps instead of being
    // undefined: the largest int plus 1 is the smallest.
    uint64_t ua = static_cast<uint64_t>(a), ub = static_cast<uint64_t>(b);
    switch (op) {
      case Tok::kAdd: return Value::Int(static_cast<int64_t>(ua + ub));
      case Tok::kSub: return Value::Int(static_cast<int64_t>(ua - ub));
      case Tok::kMul: return Value::Int(static_cast<int64_t>(ua * ub));
      case Tok::kQuo:
        if (b == 0) throw ScriptError{"division by zero"};
        // The smallest int divided by -1 does not fit in int64_t, and C++ leaves that undefined;
        // negating by wraparound gives the smallest int again. The remainder for -1 is 0 whatever
        // a is, and is answered without dividing for the same reason.
        if (b == -1) return Value::Int(static_cast<int64_t>(0 - ua));
        return Value::Int(a / b);
      case Tok::kRem:
        if (b == 0) throw ScriptError{"division by zero"};
        if (b == -1) return Value::Int(0);
        return Value::Int(a % b);
      case Tok::kAnd: return Value::Int(a & b);
      case Tok::kOr: return Value::Int(a | b);
      case Tok::kXor: return Value::Int(a ^ b);
      case Tok::kAndNot: return Value::Int(a & ~b);
      // C++ leaves shifts by 64 or more undefined, so they are settled here. A negative count is a
      // huge unsigned number and lands in the same case: 1 << -1 is 0, and -8 >> 70 is -1, all
      // sign bits.
      case Tok::kShl: return Value::Int(ub >= 64 ? 0 : static_cast<int64_t>(ua << ub));
      case Tok::kShr: return Value::Int(ub >= 64 ? (a < 0 ? -1 : 0) : (a >> ub));
      default: return Compare(op, a, b);
    }
  }

  static std::optional<Value> FloatOp(Tok op, double a, double b) {
    switch (op) {
      case Tok::kAdd: return Value::Float(a + b);
      case Tok::kSub: return Value::Float(a - b);
      case Tok::kMul: return Value::Float(a * b);
      // No zero check as for ints: 1.0 / 0 gives infinity by IEEE rules. '%' and the bit operators
      // have no float form and come out as an invalid operation.
      case Tok::kQuo: return Value::Float(a / b);
      default: return Compare(op, a, b);
    }
  }

  Value BinaryOp(Tok op, const Value& l, const Value& r) {
    if (op == Tok::kEql) return Value::Bool(l.Equals(r));
    if (op == Tok::kNeq) return Value::Bool(!l.Equals(r));
    // Stays empty when the operator has no rule for the two kinds; BadOp then reports them. The
    // left operand picks the case, so the rules need not be symmetric: "a" + 1 joins text, while 1
    // + "a" fails.
    std::optional<Value> out;
    switch (l.kind()) {
      case Kind::kInt:
        if (r.kind() == Kind::kInt) out = IntOp(op, l.AsInt(), r.AsInt());
        else if (r.kind() == Kind::kFloat) out = FloatOp(op, static_cast<double>(l.AsInt()), r.AsFloat());
        else if (r.kind() == Kind::kChar) {
          // Int with char gives a char, computed in 32 bits with wraparound: 1 + 'a' is 'b'.
          // Comparisons use 64 bits, so a large int is not cut down first.
          if (op == Tok::kAdd) out = Value::Char(static_cast<int32_t>(static_cast<uint32_t>(l.AsInt()) + static_cast<uint32_t>(r.AsChar())));
          else if (op == Tok::kSub) out = Value::Char(static_cast<int32_t>(static_cast<uint32_t>(l.AsInt()) - static_cast<uint32_t>(r.AsChar())));
          else out = Compare<int64_t>(op, l.AsInt(), r.AsChar());
        }
        break;
      case Kind::kFloat:
        if (r.kind() == Kind::kFloat) out = FloatOp(op, l.AsFloat(), r.AsFloat());
        else if (r.kind() == Kind::kInt) out = FloatOp(op, l.AsFloat(), static_cast<double>(r.AsInt()));
        break;
      case Kind::kChar:
        if (r.kind() == Kind::kChar || r.kind() == Kind::kInt) {
          int64_t b = r.kind() == Kind::kChar ? r.AsChar() : r.AsInt();
          uint32_t ua = static_cast<uint32_t>(l.AsChar()), ub = static_cast<uint32_t>(b);
          if (op == Tok::kAdd) out = Value::Char(static_cast<int32_t>(ua + ub));
          else if (op == Tok::kSub) out = Value::Char(static_cast<int32_t>(ua - ub));
          else out = Compare<int64_t>(op, l.AsChar(), b);
        }
        break;
      case Kind::kString:
        if (op == Tok::kAdd) {
          if (r.kind() == Kind::kString) {
            // Asked before the text is built, so that a script doubling a string in a loop is
            // stopped before the memory is taken.
            heap_.Ensure(StringCost(l.Str().size() + r.Str().size()));
            std::string s;
            s.reserve(l.Str().size() + r.Str().size());
            s += l.Str();
            s += r.Str();
            out = Value::String(std::move(s));
          } else {
            std::string rs = r.Repr();
            heap_.Ensure(StringCost(l.Str().size() + rs.size()));
            out = Value::String(l.Str() + rs);
          }
        } else if (r.kind() == Kind::kString) {
          out = Compare<std::string_view>(op, l.Str(), r.Str());
        }
        break;
      case Kind::kBytes:
        if (op == Tok::kAdd && r.kind() == Kind::kBytes) {
          heap_.Ensure(StringCost(l.Str().size() + r.Str().size()));
          out = Value::Bytes(l.Str() + r.Str());
        }
        break;
      case Kind::kArray:
      case Kind::kImmutableArray:
        if (op == Tok::kAdd && r.IsArray()) {
          heap_.Ensure(kValueCost * static_cast<int64_t>(l.Items().size() + r.Items().size()));
          // A new mutable array, even from immutable operands. 'a += [1]' thus leaves other
          // references to the old array unchanged.
          ValueArray items;
          items.reserve(l.Items().size() + r.Items().size());
          items.insert(items.end(), l.Items().begin(), l.Items().end());
          items.insert(items.end(), r.Items().begin(), r.Items().end());
          out = Value::Array(std::move(items));
        }
        break;
      case Kind::kTime:
        if (r.kind() == Kind::kInt && (op == Tok::kAdd || op == Tok::kSub)) {
          // Times count nanoseconds: t + 1500000000 is a second and a half later, and one time
          // minus another is an int. int + time has no rule, as the int case does not list it.
          uint64_t a = static_cast<uint64_t>(l.AsTime()), b = static_cast<uint64_t>(r.AsInt());
          out = Value::Time(static_cast<int64_t>(op == Tok::kAdd ? a + b : a - b));
        } else if (r.kind() == Kind::kTime) {
          if (op == Tok::kSub) {
            out = Value::Int(static_cast<int64_t>(static_cast<uint64_t>(l.AsTime()) -
                                                  static_cast<uint64_t>(r.AsTime())));
          } else {
            out = Compare(op, l.AsTime(), r.AsTime());
          }
        }
        break;
      default: break;
    }
    if (!out) BadOp(op, l, r);
    return std::move(*out);
  }

  Value IndexGet(const Value& x, const Value& key) {
    switch (x.kind()) {
      case Kind::kArray:
      case Kind::kImmutableArray: {
        if (key.kind() != Kind::kInt) throw ScriptError{"invalid index type: " + key.TypeName()};
        int64_t i = key.AsInt();
        const ValueArray& items = x.Items();
        // Reading outside the range gives undefined; IndexSet throws for the same index.
        if (i < 0 || static_cast<uint64_t>(i) >= items.size()) return Value();
        return items[static_cast<size_t>(i)];
      }
      case Kind::kString: {
        if (key.kind() != Kind::kInt) throw ScriptError{"invalid index type: " + key.TypeName()};
        const auto* so = static_cast<const StringObject*>(x.object().get());
        // Indexes characters, while Slice below cuts strings by bytes.
        const std::vector<int32_t>& runes = so->Runes();
        int64_t i = key.AsInt();
        if (i < 0 || static_cast<uint64_t>(i) >= runes.size()) return Value();
        return Value::Char(runes[static_cast<size_t>(i)]);
      }
      case Kind::kBytes: {
        if (key.kind() != Kind::kInt) throw ScriptError{"invalid index type: " + key.TypeName()};
        int64_t i = key.AsInt();
        if (i < 0 || static_cast<uint64_t>(i) >= x.Str().size()) return Value();
        return Value::Int(static_cast<unsigned char>(x.Str()[static_cast<size_t>(i)]));
      }
      case Kind::kMap:
      case Kind::kImmutableMap: {
        if (key.IsUndefined()) throw ScriptError{"invalid index type: undefined"};
        const ValueMap& m = x.Members();
        // Keys of other kinds are looked up by their text, as IndexSet stores them.
        auto it = key.kind() == Kind::kString ? m.find(key.Str()) : m.find(key.Text());
        if (it == m.end()) return Value();
        return it->second;
      }
      case Kind::kError:
        if (key.kind() == Kind::kString && key.Str() == "value") return x.ErrorPayload();
        throw ScriptError{"invalid index on error"};
      // Lets a chain such as a.b.c give undefined when b is missing.
      case Kind::kUndefined: return Value();
      default: break;
    }
    throw ScriptError{"not indexable: " + x.TypeName()};
  }

  void IndexSet(const Value& x, const Value& key, Value v) {
    // Immutable kinds have no case here, and that is what makes them refuse assignment.
    switch (x.kind()) {
      case Kind::kArray: {
        if (key.kind() != Kind::kInt) throw ScriptError{"invalid index type: " + key.TypeName()};
        int64_t i = key.AsInt();
        ValueArray& items = x.Items();
        if (i < 0 || static_cast<uint64_t>(i) >= items.size()) throw ScriptError{"index out of bounds"};
        items[static_cast<size_t>(i)] = std::move(v);
        return;
      }
      case Kind::kMap: {
        if (key.IsUndefined()) throw ScriptError{"invalid index type: undefined"};
        std::string k = key.Text();
        ValueMap& m = x.Members();
        auto it = m.find(k);
        if (it == m.end()) {
          // Worked out before k is moved away. A new key "ab" costs (2 + 32) + 2 * 32 = 98 bytes;
          // replacing a value adds no charge. Grow may throw with the member already in the map,
          // which ends the run.
          int64_t cost = StringCost(k.size()) + 2 * kValueCost;
          m.emplace(std::move(k), std::move(v));
          heap_.Grow(*x.object(), cost);
        } else {
          it->second = std::move(v);
        }
        return;
      }
      default: break;
    }
    throw ScriptError{"not index-assignable: " + x.TypeName()};
  }

  Value Slice(const Node& n) {
    Value x = Eval(*n.a);
    Value lo = n.b ? Eval(*n.b) : Value();
    Value hi = n.c ? Eval(*n.c) : Value();
    cur_pos_ = n.pos;
    size_t len = 0;
    switch (x.kind()) {
      case Kind::kArray:
      case Kind::kImmutableArray: len = x.Items().size(); break;
      case Kind::kString:
      case Kind::kBytes: len = x.Str().size(); break;
      default: throw ScriptError{"not indexable: " + x.TypeName()};
    }
    int64_t l = 0, h = static_cast<int64_t>(len);
    if (n.b) {
      if (lo.kind() != Kind::kInt) throw ScriptError{"invalid slice index type: " + lo.TypeName()};
      l = lo.AsInt();
    }
    if (n.c) {
      if (hi.kind() != Kind::kInt) throw ScriptError{"invalid slice index type: " + hi.TypeName()};
      h = hi.AsInt();
    }
    // Tested before clamping, so on an array of 3 items a[5:9] clamps both ends to 3 and is empty,
    // while a[5:] compares 5 with the length 3 and fails. a[-2:2] becomes a[0:2].
    if (l > h) throw ScriptError{"invalid slice index: " + std::to_string(l) + " > " + std::to_string(h)};
    int64_t n_len = static_cast<int64_t>(len);
    l = std::clamp<int64_t>(l, 0, n_len);
    h = std::clamp<int64_t>(h, 0, n_len);
    size_t a = static_cast<size_t>(l), b = static_cast<size_t>(h);
    if (x.IsArray()) {
      heap_.Ensure(kValueCost * static_cast<int64_t>(b - a));
      return Value::Array(ValueArray(x.Items().begin() + static_cast<ptrdiff_t>(a),
                                     x.Items().begin() + static_cast<ptrdiff_t>(b)));
    }
    heap_.Ensure(StringCost(b - a));
    std::string s = x.Str().substr(a, b - a);
    return x.kind() == Kind::kString ? Value::String(std::move(s)) : Value::Bytes(std::move(s));
  }

  Value Call(const Node& n) {
    // This copy keeps the closure alive during the call, even if the body reassigns the variable
    // it came from; Frame and file_ point into it.
    Value fn = Eval(*n.a);
    std::vector<Value> args;
    args.reserve(n.kids.size());
    for (const auto& k : n.kids) args.push_back(Eval(*k));
    cur_pos_ = n.pos;
    // A spread call: the last argument must be an array, and its items take its place, so f(1, [2,
    // 3]...) passes 1, 2, 3. A flagged call needs at least one argument.
    if (n.flag) {
      Value last = std::move(args.back());
      args.pop_back();
      if (!last.IsArray()) throw ScriptError{"not an array: " + last.TypeName()};
      heap_.Ensure(kValueCost * static_cast<int64_t>(last.Items().size()));
      args.insert(args.end(), last.Items().begin(), last.Items().end());
    }
    Tick();
    if (fn.kind() == Kind::kNative) {
      const NativeObject& nat = fn.AsNative();
      Result<Value> r = nat.fn(args, env_);
      cur_pos_ = n.pos;
      if (!r) throw ScriptError{r.error().message()};
      // Objects made by the native function were charged without throwing, so an overrun shows up
      // here.
      if (heap_.exceeded()) throw ScriptError{"object allocation limit exceeded"};
      return std::move(*r);
    }
    if (fn.kind() != Kind::kFunction) throw ScriptError{"not callable: " + fn.TypeName()};
    Pos call_pos = n.pos;
    const std::string* call_file = file_;
    try {
      return CallClosure(fn, args);
    } catch (RuntimeFailure& f) {
      // The failing function has put its own position in trace; each call it passes through adds
      // its site, innermost first. Argument count and depth errors are still ScriptErrors here and
      // get their position, this call, from the enclosing function's handler.
      f.trace.emplace_back(*call_file, call_pos);
      throw;
    }
  }

 public:
  Value CallClosure(const Value& fn, std::vector<Value>& args) {
    const auto* c = static_cast<const ClosureObject*>(fn.object().get());
    const FuncInfo& info = *c->fn;
    size_t np = info.params.size();
    if (info.variadic) {
      if (args.size() < np - 1)
        throw ScriptError{"wrong number of arguments: want>=" + std::to_string(np - 1) +
                          ", got=" + std::to_string(args.size())};
      // The last parameter collects what the others leave: func(a, b...) called with 1, 2, 3 gets
      // a = 1 and b = [2, 3]; with just 1, b is an empty array.
      ValueArray rest(std::make_move_iterator(args.begin() + static_cast<ptrdiff_t>(np - 1)),
                      std::make_move_iterator(args.end()));
      args.resize(np - 1);
      args.push_back(Value::Array(std::move(rest)));
    } else if (args.size() != np) {
      throw ScriptError{"wrong number of arguments: want=" + std::to_string(np) +
                        ", got=" + std::to_string(args.size())};
    }
    // The try block that undoes this starts further down, so the early exits before it must lower
    // depth_ themselves.
    if (++depth_ > opts_.limits.max_call_depth) {
      --depth_;
      throw ScriptError{"stack overflow"};
    }
    auto locals = std::make_shared<LocalsObject>(static_cast<size_t>(info.num_locals));
    heap_.Adopt(*locals, kValueCost * (info.num_locals + 2));
    heap_.Track(locals);
    if (heap_.exceeded()) {
      --depth_;
      throw ScriptError{"object allocation limit exceeded"};
    }
    for (size_t i = 0; i < args.size(); ++i) locals->slots[i] = std::move(args[i]);
    Frame frame{std::move(locals), c};
    Frame* saved = frame_;
    const std::string* saved_file = file_;
    frame_ = &frame;
    file_ = &c->file;
    Value result;
    try {
      Flow f = ExecBlock(*info.body);
      // A body that runs to its end leaves result undefined. ret_ is emptied so that it does not
      // keep the value alive.
      if (f == Flow::kReturn) result = std::exchange(ret_, Value());
    } catch (ScriptError& e) {
      // Built before file_ is restored, as it must name the failing function's file rather than
      // the caller's.
      RuntimeFailure rf{std::move(e.msg), {{*file_, cur_pos_}}};
      frame_ = saved;
      file_ = saved_file;
      --depth_;
      throw rf;
    } catch (...) {
      frame_ = saved;
      file_ = saved_file;
      --depth_;
      throw;
    }
    frame_ = saved;
    file_ = saved_file;
    --depth_;
    return result;
  }

 private:
  Value Import(size_t index) {
    // A module's body runs on its first import, and later imports in the run get the same value.
    if (module_state_[index] == 2) return module_values_[index];
    const ModuleEntry& m = prog_.modules[index];
    if (!m.is_source) {
      // A run may replace a builtin module by name through its options; source modules do not look
      // there.
      auto it = opts_.modules.find(m.name);
      if (it != opts_.modules.end()) {
        module_values_[index] = Value::Map(it->second, true);
      } else {
        auto b = prog_.module_data->builtin.find(m.name);
        if (b == prog_.module_data->builtin.end()) throw ScriptError{"module '" + m.name + "' not found"};
        module_values_[index] = b->second;
      }
    } else {
      if (module_state_[index] == 1) throw ScriptError{"cyclic module import: " + m.name};
      module_state_[index] = 1;
      auto c = std::make_shared<ClosureObject>();
      c->fn = m.func;
      c->file = m.name;
      heap_.Track(c);
      Value fn = Value::FromObject(Kind::kFunction, std::move(c));
      std::vector<Value> none;
      Pos at = cur_pos_;
      const std::string* at_file = file_;
      try {
        // The module runs as a function without arguments, and what it exports or returns is its
        // value; with neither, that is undefined.
        module_values_[index] = CallClosure(fn, none);
      } catch (RuntimeFailure& f) {
        f.trace.emplace_back(*at_file, at);
        throw;
      }
    }
    module_state_[index] = 2;
    return module_values_[index];
  }

  const ProgramData& prog_;
  std::vector<Value>& globals_;
  Heap& heap_;
  const RunOptions& opts_;
  const char* stack_base_;
  std::chrono::steady_clock::time_point deadline_;
  std::function<void(std::string_view)> print_;
  CallEnv env_;
  Frame* frame_ = nullptr;
  const std::string* file_ = nullptr;
  Pos cur_pos_;
  Value ret_;
  int depth_ = 0;
  uint64_t ticks_ = 0;
  std::vector<Value> module_values_;
  // By module index: 0 not yet imported, 1 its body is running, 2 its value is ready.
  std::vector<int> module_state_;
  std::unordered_map<const Node*, Value> literals_;
};

}  // namespace

Value CopyIn(const Value& v, int depth) {
  // Bounds the recursion, so a cycle in the host's value ends in undefined after 200 levels.
  if (depth > kMaxConvertDepth) return Value();
  switch (v.kind()) {
    case Kind::kArray:
    case Kind::kImmutableArray: {
      // A part that is referenced twice is copied twice, so the copies no longer share changes.
      ValueArray items;
      items.reserve(v.Items().size());
      for (const Value& x : v.Items()) items.push_back(CopyIn(x, depth + 1));
      return Value::Array(std::move(items), v.kind() == Kind::kImmutableArray);
    }
    case Kind::kMap:
    case Kind::kImmutableMap: {
      ValueMap m;
      for (const auto& [k, x] : v.Members()) m.emplace(k, CopyIn(x, depth + 1));
      return Value::Map(std::move(m), v.kind() == Kind::kImmutableMap);
    }
    case Kind::kError: return Value::Error(CopyIn(v.ErrorPayload(), depth + 1));
    default: return v;
  }
}

namespace {

std::string FormatFailure(const RuntimeFailure& f) {
  std::string out = "Runtime Error: " + f.msg;
  for (const auto& [file, pos] : f.trace) {
    out += "\n\tat " + file + ":" + std::to_string(pos.line) + ":" + std::to_string(pos.col);
  }
  return out;
}

}  // namespace

Result<std::shared_ptr<ProgramData>> ProgramData::Build(std::string_view source,
                                                       const CompileOptions& options) {
  auto prog = std::make_shared<ProgramData>();
  auto root = Parse(source, prog->file);
  if (!root) return std::unexpected(root.error());
  prog->root = std::move(*root);
  prog->module_data = options.modules ? options.modules->data_ : std::make_shared<ModuleData>();
  try {
    Resolver r(*prog, prog->module_data.get());
    r.ResolveMain(*prog->root, options.globals);
  } catch (const CompileFailure& f) {
    // A failure that names no file is passed on as it stands, with no prefix or position added.
    if (f.file.empty()) return Fail(f.msg, ErrorKind::kInvalidArgument);
    return Fail("Compile Error: " + f.msg + "\n\tat " + f.file + ":" + std::to_string(f.pos.line) +
                    ":" + std::to_string(f.pos.col),
                ErrorKind::kInvalidArgument);
  }
  return prog;
}

}  // namespace detail

// ------------------------------------------------------------------ public

Modules::Modules() : data_(std::make_shared<detail::ModuleData>()) {}
Modules::~Modules() = default;
Modules::Modules(const Modules& other)
    : data_(std::make_shared<detail::ModuleData>(*other.data_)) {}
Modules& Modules::operator=(const Modules& other) {
  if (this != &other) data_ = std::make_shared<detail::ModuleData>(*other.data_);
  return *this;
}
void Modules::AddBuiltin(std::string name, ValueMap members) {
  detail::Heap*& current = detail::CurrentHeap();
  // With no current heap, the map belongs to no run, even when this is called during one; it must
  // outlive the run and may be shared by many.
  detail::Heap* saved = std::exchange(current, nullptr);
  data_->builtin[std::move(name)] = Value::Map(std::move(members), true);
  current = saved;
}
void Modules::AddSource(std::string name, std::string source) {
  data_->source[std::move(name)] = std::move(source);
}
bool Modules::Has(std::string_view name) const {
  return data_->builtin.contains(name) || data_->source.contains(name);
}

const Modules& StandardModules() {
  // Built on first use, once even with several threads, and not freed, so it stays valid while
  // other statics are destroyed.
  static const Modules* const kModules = [] {
    auto* m = new Modules();
    m->AddBuiltin("fmt", detail::FmtModule());
    m->AddBuiltin("text", detail::TextModule());
    m->AddBuiltin("math", detail::MathModule());
    m->AddBuiltin("times", detail::TimesModule());
    m->AddBuiltin("json", detail::JsonModule());
    m->AddBuiltin("base64", detail::Base64Module());
    m->AddBuiltin("hex", detail::HexModule());
    m->AddBuiltin("rand", detail::RandModule());
    m->AddSource("enum", detail::kEnumModuleSource);
    return m;
  }();
  return *kModules;
}

RunResult::RunResult() = default;
RunResult::RunResult(RunResult&&) noexcept = default;
RunResult& RunResult::operator=(RunResult&&) noexcept = default;
RunResult::~RunResult() {
  // The heap goes first: it empties the run's objects, cycles included, so clearing globals_
  // afterwards drops containers with nothing left inside.
  heap_.reset();
  globals_.clear();
}

Value RunResult::Get(std::string_view name) const {
  auto it = program_->global_names.find(name);
  if (it == program_->global_names.end()) return Value();
  // The value shares the run's objects, which are emptied when this result is destroyed; convert
  // containers with ToHost to keep them longer.
  return globals_[static_cast<size_t>(it->second)];
}

int64_t RunResult::budget_left() const { return heap_->left(); }

int64_t AllocationBudgetLeft() {
  const detail::Heap* heap = detail::CurrentHeap();
  return heap != nullptr ? heap->left() : INT64_MAX;
}

Program::Program(std::shared_ptr<const detail::ProgramData> data) : data_(std::move(data)) {}
Program::~Program() = default;

Result<std::shared_ptr<const Program>> Program::Compile(std::string_view source,
                                                       const CompileOptions& options) {
  auto data = detail::ProgramData::Build(source, options);
  if (!data) return std::unexpected(data.error());
  return std::shared_ptr<const Program>(new Program(std::move(*data)));
}

Result<RunResult> Program::Run(RunOptions options) const {
  RunResult result;
  result.program_ = data_;
  result.heap_ = std::make_unique<detail::Heap>(options.limits.max_alloc_bytes);
  // Values made during the run are charged to and collected with its heap.
  struct HeapScope {
    // Remembers the previous heap so that a run started inside another on the same thread hands it
    // back afterwards. As scope is declared after result, on failure it is undone before the heap
    // is destroyed.
    explicit HeapScope(detail::Heap* heap) : saved(detail::CurrentHeap()) {
      detail::CurrentHeap() = heap;
    }
    ~HeapScope() { detail::CurrentHeap() = saved; }
    detail::Heap* saved;
  } scope(result.heap_.get());
  // The run works on its own copy of what the host gives it: a script can
  // neither change the host's values nor race with another run over them,
  // and whatever cycles it builds into them are collected with its heap.
  result.globals_.resize(static_cast<size_t>(data_->num_globals));
  for (auto& [name, value] : options.globals) {
    auto it = data_->global_names.find(name);
    // Values for names that are not top-level variables of the program are ignored.
    if (it != data_->global_names.end())
      result.globals_[static_cast<size_t>(it->second)] = detail::CopyIn(value, 0);
  }
  char base;
  try {
    detail::Interp interp(*data_, result.globals_, *result.heap_, options, &base);
    interp.RunMain();
  } catch (const detail::RuntimeFailure& f) {
    // The kind is chosen by comparing message text, so these strings must match those thrown by
    // Heap, Tick and CheckStack word for word.
    ErrorKind kind = ErrorKind::kOther;
    if (f.msg == "context deadline exceeded") kind = ErrorKind::kDeadlineExceeded;
    else if (f.msg == "context canceled") kind = ErrorKind::kCanceled;
    else if (f.msg == "object allocation limit exceeded" || f.msg == "stack overflow")
      kind = ErrorKind::kResourceExhausted;
    return Fail(detail::FormatFailure(f), kind);
  } catch (const std::bad_alloc&) {
    // Memory can run out while still inside the budget; it is reported with the same text, but
    // without a position.
    return Fail("Runtime Error: object allocation limit exceeded", ErrorKind::kResourceExhausted);
  }
  return result;
}

}  // namespace pontrel::platform::tengo
