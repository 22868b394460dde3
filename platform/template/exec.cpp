#include "platform/template/exec.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <new>

#include <fmt/format.h>

#include "platform/template/escapers.h"
#include "platform/template/format.h"

namespace cv::tmpl::internal {
namespace {

// Deep enough for any page; shallow enough that a template calling itself
// without end fails instead of exhausting the stack.
constexpr int kMaxDepth = 1000;
constexpr size_t kFlushAt = 8192;

// Unwinds a failed execution to Execute. Never leaves this file.
struct ExecFailure {
  Error error;
};

enum class Flow { kNormal, kBreak, kContinue };

// Arguments of one call, without a heap allocation for the usual few, and
// only as many values made as the call has.
class ArgBuffer {
 public:
  explicit ArgBuffer(size_t n) : n_(n) {
    if (n > kInline) {
      heap_.resize(n);
    } else {
      for (size_t i = 0; i < n; ++i) new (&inline_[i]) Value();
    }
  }
  ~ArgBuffer() {
    if (n_ <= kInline) std::destroy_n(inline_, n_);
  }
  ArgBuffer(const ArgBuffer&) = delete;
  ArgBuffer& operator=(const ArgBuffer&) = delete;
  Value& operator[](size_t i) { return n_ > kInline ? heap_[i] : inline_[i]; }
  std::span<const Value> span() const { return {n_ > kInline ? heap_.data() : inline_, n_}; }

 private:
  static constexpr size_t kInline = 6;
  size_t n_;
  union {
    Value inline_[kInline];
  };
  std::vector<Value> heap_;
};

class Executor {
 public:
  Executor(const Master& m, const FuncMap* overlay, const FuncMap* below, Writer& w, CallLog* log)
      : m_(m), overlay_(overlay ? overlay : below), below_(overlay ? below : nullptr), w_(w), log_(log),
        direct_(w.Text()), out_(direct_ ? *direct_ : buf_), flush_at_(direct_ ? SIZE_MAX : kFlushAt) {
    if (overlay_) resolved_.resize(m_.slots.size());
    if (!direct_) buf_.reserve(kFlushAt + 1024);
  }

  Status Run(const Compiled& t, const Value& data) {
    tree_ = t.tree;
    vars_.push_back({"$", data});
    try {
      Walk(t.root, data);
    } catch (ExecFailure& f) {
      Flush(false).Ignore(
          "the execution error is the one to report; a failed write of what came before it adds nothing");
      return std::unexpected(std::move(f.error));
    }
    return Flush(true);
  }

 private:
  struct Resolved {
    bool done = false;
    const Func* func = nullptr;
    Builtin builtin = Builtin::kNone;
  };
  struct Var {
    std::string_view name;
    Value value;
  };

  Status Flush(bool report) {
    if (direct_ || buf_.empty() || write_failed_) return {};
    Status st = w_.Write(buf_);
    buf_.clear();
    if (!st) {
      write_failed_ = true;
      if (report) return std::unexpected(Wrap(st.error(), "template: write output"));
    }
    return {};
  }

  void MaybeFlush() {
    if (out_.size() < flush_at_) return;
    if (Status st = Flush(true); !st) throw ExecFailure{st.error()};
  }

  // Markup bigger than the buffer (a page's grid or basket drawn apart) goes
  // to the writer as it is, after what the buffer holds, rather than being
  // copied into the buffer, growing it, and copied out again. True when
  // written so.
  bool WriteThrough(std::span<const Esc> chain, const Value& v) {
    if (direct_ || chain.size() != 1 || chain[0] != Esc::kHTML || v.kind() != Kind::kString ||
        v.content() != Content::kHTML || v.string_value().size() < flush_at_) {
      return false;
    }
    if (Status st = Flush(true); !st) throw ExecFailure{st.error()};
    if (write_failed_) return true;
    if (Status st = w_.Write(v.string_value()); !st) {
      write_failed_ = true;
      throw ExecFailure{Wrap(st.error(), "template: write output")};
    }
    return true;
  }

  // --- errors ------------------------------------------------------------

  std::string_view SourceSpan(uint32_t pos, uint32_t end) const {
    std::string_view text = tree_->source->text;
    if (end > text.size()) end = static_cast<uint32_t>(text.size());
    std::string_view s = text.substr(pos, end > pos ? end - pos : 0);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
      s.remove_suffix(1);
    }
    return s;
  }

  [[noreturn]] void Fail(uint32_t pos, uint32_t end, std::string msg, std::vector<Error> causes = {}) {
    std::string text = fmt::format("template: {}: executing \"{}\" at <{}>: {}", tree_->source->Where(pos),
                                   tree_->name, SourceSpan(pos, end), msg);
    Error e = Error::Compose(std::move(text), std::move(causes), "template_exec");
    throw ExecFailure{std::move(e)};
  }
  [[noreturn]] void Fail(const Arg& a, std::string msg) { Fail(a.pos, a.end, std::move(msg)); }

  // --- statements --------------------------------------------------------

  Flow Walk(const NodeList& list, const Value& dot) {
    for (const Node* n : list) {
      // Text and actions, most of any page, are told apart before the rest.
      if (n->kind == NodeKind::kText) {
        out_ += static_cast<const TextNode*>(n)->text;
        MaybeFlush();
        continue;
      }
      switch (n->kind) {
        case NodeKind::kText:
          break;
        case NodeKind::kAction: {
          const auto* a = static_cast<const ActionNode*>(n);
          if (PrintRecordField(dot, *a) || PrintFuncOfField(dot, *a)) break;
          Value v = EvalPipe(dot, *a->pipe);
          if (!a->pipe->declare && !a->pipe->assign && !WriteThrough(a->escapers, v)) {
            RunEscapers(a->escapers, a->passing, v, out_, scratch_);
            MaybeFlush();
          }
          break;
        }
        case NodeKind::kIf:
        case NodeKind::kWith: {
          const auto* b = static_cast<const BranchNode*>(n);
          size_t mark = vars_.size();
          Value v = EvalPipe(dot, *b->pipe);
          Flow f;
          if (v.Truth()) {
            f = Walk(b->list, n->kind == NodeKind::kWith ? v : dot);
          } else {
            f = Walk(b->else_list, dot);
          }
          vars_.resize(mark);
          if (f != Flow::kNormal) return f;
          break;
        }
        case NodeKind::kRange:
          Range(dot, *static_cast<const BranchNode*>(n));
          break;
        case NodeKind::kTemplate:
          Call(dot, *static_cast<const TemplateNode*>(n));
          break;
        case NodeKind::kBreak:
          return Flow::kBreak;
        case NodeKind::kContinue:
          return Flow::kContinue;
      }
    }
    return Flow::kNormal;
  }

  // {{.Name}} of a record, the commonest action of all: the field is read
  // and escaped in place. Its value goes nowhere but the output, so it
  // borrows from the record without holding the record's owner (a count
  // taken and given back on every field printed). False for anything else.
  bool PrintRecordField(const Value& dot, const ActionNode& a) {
    if (!a.dot_field || dot.kind() != Kind::kRecord) return false;
    const RecordType::Member* m = dot.record_type().Find(a.dot_field);
    if (!m || m->method) return false;
    static const Owner kNone;
    RunEscapers(a.escapers, a.passing, m->field(*m, dot.record_object(), kNone), out_, scratch_);
    MaybeFlush();
    return true;
  }

  // {{fn .Field}} of a record with fn a function: the field read and the
  // function called as the pipeline would, without walking it. False for
  // anything else (a builtin, a method, a call log to keep), which the
  // pipeline runs.
  bool PrintFuncOfField(const Value& dot, const ActionNode& a) {
    if (!a.fn_of_field || log_ || dot.kind() != Kind::kRecord) return false;
    const Command& cmd = a.pipe->cmds[0];
    const Arg& fn = cmd.args[0];
    Resolved r = Resolve(fn.slot);
    if (!r.func) return false;
    const RecordType::Member* m = dot.record_type().Find(a.fn_of_field);
    if (!m || m->method) return false;
    Value arg = m->field(*m, dot.record_object(), dot.owner());
    // The function may keep its argument.
    Keep(arg);
    Value v = Invoke(*r.func, std::span<const Value>(&arg, 1), fn.name, fn.pos, cmd.end);
    if (!WriteThrough(a.escapers, v)) {
      RunEscapers(a.escapers, a.passing, v, out_, scratch_);
      MaybeFlush();
    }
    return true;
  }

  void Range(const Value& dot, const BranchNode& r) {
    size_t mark = vars_.size();
    Value v = EvalCommands(dot, *r.pipe);
    const Pipe& p = *r.pipe;
    // $x := gives the element; $i, $x := the index (or key) and the element.
    size_t elem_var = 0, index_var = 0;
    if (p.declare || p.assign) {
      if (p.declare) {
        for (const auto& name : p.vars) vars_.push_back({name, Value()});
      }
      auto slot = [&](const std::string& name) {
        for (size_t i = vars_.size(); i-- > var_base_;) {
          if (vars_[i].name == name) return i + 1;
        }
        return size_t{0};
      };
      if (p.vars.size() == 1) {
        elem_var = slot(p.vars[0]);
      } else {
        index_var = slot(p.vars[0]);
        elem_var = slot(p.vars[1]);
      }
    }
    size_t body_mark = vars_.size();
    bool any = false;
    auto once = [&](const Value& index, const Value& elem) {
      any = true;
      if (index_var) vars_[index_var - 1].value = index;
      if (elem_var) vars_[elem_var - 1].value = elem;
      if (p.assign) {
        // Variables from outside the loop outlive it.
        if (index_var) Keep(vars_[index_var - 1].value);
        if (elem_var) Keep(vars_[elem_var - 1].value);
      }
      Flow f = Walk(r.list, elem);
      vars_.resize(body_mark);
      return f != Flow::kBreak;
    };
    switch (v.kind()) {
      case Kind::kList: {
        // The elements borrow the list, held here for the whole loop,
        // instead of each taking a count on its owner and giving it back:
        // one range at a time, and not where an element goes into a
        // variable from outside the loop or into a call log kept after it.
        const bool borrow = !borrowed_ && !log_ && !p.assign && v.owner();
        if (borrow) borrowed_ = &v.owner();
        for (size_t i = 0, n = v.list_size(); i < n; ++i) {
          if (!once(Value::Int(static_cast<int64_t>(i)), borrow ? v.at_borrowed(i) : v.at(i))) break;
        }
        if (borrow) borrowed_ = nullptr;
        break;
      }
      case Kind::kMap:
        v.ForEach([&](std::string_view k, const Value& e) { return once(Value::Borrowed(k, v.owner()), e); });
        break;
      case Kind::kInt:
        for (int64_t i = 0; i < v.int_value(); ++i) {
          if (!once(Value::Int(i), Value::Int(i))) break;
        }
        break;
      case Kind::kNull:
        break;
      default: {
        std::string shown;
        AppendDefault(shown, v);
        Fail(p.pos, p.end, fmt::format("range can't iterate over {}", shown));
      }
    }
    if (!any) Walk(r.else_list, dot);
    vars_.resize(mark);
  }

  void Call(const Value& dot, const TemplateNode& t) {
    if (depth_ >= kMaxDepth) {
      Fail(t.pos, t.pipe ? t.pipe->end : t.pos, fmt::format("exceeded maximum template depth ({})", kMaxDepth));
    }
    Value v = t.pipe ? EvalPipe(dot, *t.pipe) : Value();
    // A called template sees only its own variables, starting with $.
    size_t base = std::exchange(var_base_, vars_.size());
    size_t mark = vars_.size();
    vars_.push_back({"$", v});
    const Tree* outer = std::exchange(tree_, t.target->tree);
    ++depth_;
    Walk(t.target->root, v);
    --depth_;
    tree_ = outer;
    vars_.resize(mark);
    var_base_ = base;
  }

  // --- expressions -------------------------------------------------------

  Value EvalPipe(const Value& dot, const Pipe& p) {
    Value v = EvalCommands(dot, p);
    if (p.declare) {
      vars_.push_back({p.vars[0], v});
    } else if (p.assign) {
      Keep(v);
      Lookup(p.vars[0], p.pos, p.end) = v;
    }
    return v;
  }

  Value EvalCommands(const Value& dot, const Pipe& p) {
    Value v;
    for (size_t i = 0; i < p.cmds.size(); ++i) v = EvalCommand(dot, p.cmds[i], i == 0 ? nullptr : &v);
    return v;
  }

  Value& Lookup(std::string_view name, uint32_t pos, uint32_t end) {
    for (size_t i = vars_.size(); i-- > var_base_;) {
      if (vars_[i].name == name) return vars_[i].value;
    }
    Fail(pos, end, fmt::format("undefined variable: {}", name));
  }

  // A command: its first word decides what it is; the rest are its arguments,
  // and the value of the previous command (final) comes last.
  Value EvalCommand(const Value& dot, const Command& cmd, const Value* final) {
    const Arg& first = cmd.args[0];
    std::span<const Arg> args(cmd.args.data() + 1, cmd.args.size() - 1);
    bool has_args = !args.empty() || final;
    switch (first.kind) {
      case ArgKind::kField:
        return FieldChain(dot, dot, first, args, final);
      case ArgKind::kVariable:
      case ArgKind::kPipe: {
        Value recv = first.kind == ArgKind::kVariable ? Lookup(first.name, first.pos, first.end)
                                                       : EvalPipe(dot, *first.pipe);
        if (first.fields.empty()) {
          if (has_args) Fail(first, fmt::format("can't give argument to non-function {}", SourceSpan(first.pos, first.end)));
          return recv;
        }
        return FieldChain(dot, recv, first, args, final);
      }
      case ArgKind::kFunc:
        if (first.fields.empty()) return CallFunc(dot, first, cmd, args, final);
        return FieldChain(dot, CallFunc(dot, first, cmd, {}, nullptr), first, args, final);
      case ArgKind::kNil:
        Fail(first, "nil is not a command");
      case ArgKind::kDot:
      case ArgKind::kLiteral:
        if (has_args) Fail(first, fmt::format("can't give argument to non-function {}", SourceSpan(first.pos, first.end)));
        return first.kind == ArgKind::kDot ? dot : first.literal;
    }
    return Value();
  }

  // An operand as an argument: functions are called without arguments.
  Value EvalArg(const Value& dot, const Arg& a) {
    switch (a.kind) {
      case ArgKind::kDot:
        return dot;
      case ArgKind::kNil:
        return Value();
      case ArgKind::kLiteral:
        return a.literal;
      case ArgKind::kField:
        return FieldChain(dot, dot, a, {}, nullptr);
      case ArgKind::kVariable:
      case ArgKind::kPipe: {
        Value recv = a.kind == ArgKind::kVariable ? Lookup(a.name, a.pos, a.end) : EvalPipe(dot, *a.pipe);
        return a.fields.empty() ? recv : FieldChain(dot, recv, a, {}, nullptr);
      }
      case ArgKind::kFunc: {
        Command none;
        none.pos = a.pos;
        none.end = a.end;
        Value v = CallFunc(dot, a, none, {}, nullptr);
        return a.fields.empty() ? v : FieldChain(dot, v, a, {}, nullptr);
      }
    }
    return Value();
  }

  Value FieldChain(const Value& dot, const Value& recv, const Arg& a, std::span<const Arg> args, const Value* final) {
    if (a.fields.size() == 1) return Field(dot, recv, a, 0, args, final);
    Value r = Field(dot, recv, a, 0, {}, nullptr);
    for (size_t i = 1; i + 1 < a.fields.size(); ++i) r = Field(dot, r, a, i, {}, nullptr);
    return Field(dot, r, a, a.fields.size() - 1, args, final);
  }

  // Field i of the argument's chain.
  Value Field(const Value& dot, const Value& recv, const Arg& a, size_t i, std::span<const Arg> args,
              const Value* final) {
    const std::string& name = a.fields[i];
    bool has_args = !args.empty() || final;
    switch (recv.kind()) {
      case Kind::kRecord: {
        const RecordType::Member* m = recv.record_type().Find(a.keys[i]);
        if (!m) Fail(a, fmt::format("can't evaluate field {} in type {}", name, recv.record_type().name()));
        if (m->method) {
          if (log_) log_->opaque = true;
          ArgBuffer argv(1 + args.size() + (final ? 1 : 0));
          argv[0] = recv;
          for (size_t i = 0; i < args.size(); ++i) argv[1 + i] = EvalArg(dot, args[i]);
          if (final) argv[1 + args.size()] = *final;
          KeepAll(argv);
          return Invoke(m->method, argv.span(), name, a.pos, args.empty() ? a.end : args.back().end);
        }
        if (has_args) Fail(a, fmt::format("{} is not a method but has arguments", name));
        return m->field(*m, recv.record_object(), recv.owner());
      }
      case Kind::kMap: {
        if (has_args) Fail(a, fmt::format("{} is not a method but has arguments", name));
        Value v;
        if (recv.Find(name, &v)) return v;
        return Value();
      }
      case Kind::kNull:
        Fail(a, fmt::format("can't evaluate field {} of a nil value", name));
      default:
        Fail(a, fmt::format("can't evaluate field {} in type {}", name, recv.TypeName()));
    }
  }

  // A value read from a range's borrowed element that may outlive it (a
  // function's argument, which the function may keep; a variable from
  // outside the loop) takes the count on the list's owner the element did
  // not take.
  void Keep(Value& v) const {
    if (borrowed_ && v.unowned_view()) v = v.Owned(*borrowed_);
  }
  void KeepAll(ArgBuffer& argv) const {
    if (!borrowed_) return;
    for (size_t i = 0, n = argv.span().size(); i < n; ++i) Keep(argv[i]);
  }

  Resolved Resolve(int slot) {
    const Master::Slot& s = m_.slots[slot];
    if (!overlay_) return {true, s.func, s.builtin};
    Resolved& r = resolved_[slot];
    if (!r.done) {
      r.done = true;
      for (const FuncMap* table : {overlay_, below_}) {
        if (!table || r.func) continue;
        if (table == m_.bound.get()) {
          r.func = s.in_bound;
        } else if (auto it = table->find(s.name); it != table->end() && it->second) {
          r.func = &it->second;
        }
      }
      if (!r.func) {
        r.func = s.func;
        r.builtin = s.builtin;
      }
    }
    return r;
  }

  Value CallFunc(const Value& dot, const Arg& fn, const Command& cmd, std::span<const Arg> args, const Value* final) {
    Resolved r = Resolve(fn.slot);
    uint32_t end = args.empty() ? fn.end : cmd.end;
    if (!r.func && (r.builtin == Builtin::kAnd || r.builtin == Builtin::kOr)) {
      // and/or stop at the first argument that decides the result.
      size_t n = args.size() + (final ? 1 : 0);
      if (n == 0) Fail(fn.pos, end, fmt::format("wrong number of args for {}: want at least 1 got 0", fn.name));
      bool is_and = r.builtin == Builtin::kAnd;
      Value v;
      for (size_t i = 0; i < n; ++i) {
        v = i < args.size() ? EvalArg(dot, args[i]) : *final;
        if (v.Truth() != is_and) return v;
      }
      return v;
    }
    ArgBuffer argv(args.size() + (final ? 1 : 0));
    for (size_t i = 0; i < args.size(); ++i) argv[i] = EvalArg(dot, args[i]);
    if (final) argv[args.size()] = *final;
    KeepAll(argv);
    if (r.func) {
      Value v = Invoke(*r.func, argv.span(), fn.name, fn.pos, end);
      if (log_) {
        std::span<const Value> given = argv.span();
        log_->calls.push_back({*r.func, std::vector<Value>(given.begin(), given.end()), v});
      }
      return v;
    }
    if (log_ && r.builtin == Builtin::kCall) log_->opaque = true;
    Result<Value> v = CallBuiltin(r.builtin, argv.span());
    if (!v) Fail(fn.pos, end, fmt::format("error calling {}: {}", fn.name, v.error().message()));
    return std::move(*v);
  }

  Value Invoke(const Func& f, std::span<const Value> argv, std::string_view name, uint32_t pos, uint32_t end) {
    Result<Value> v = [&]() -> Result<Value> {
      // A function that throws fails the page, not the process.
      try {
        return f(argv);
      } catch (const std::exception& e) {
        return std::unexpected(Error(e.what()));
      }
    }();
    if (!v) Fail(pos, end, fmt::format("error calling {}: {}", name, v.error().message()), {v.error()});
    return std::move(*v);
  }

  const Master& m_;
  const FuncMap* overlay_;
  const FuncMap* below_;
  Writer& w_;
  CallLog* log_;
  // Where the output goes: the writer's own text when it has one, else a
  // buffer passed on in chunks of about flush_at_.
  std::string* direct_;
  std::string buf_;
  std::string& out_;
  size_t flush_at_;
  EscapeScratch scratch_;
  bool write_failed_ = false;
  std::vector<Var> vars_;
  size_t var_base_ = 0;
  // The owner of the list a range reads without counts, while it does.
  const Owner* borrowed_ = nullptr;
  std::vector<Resolved> resolved_;
  const Tree* tree_ = nullptr;
  int depth_ = 0;
};

}  // namespace

Status Execute(const Master& m, const FuncMap* overlay, const FuncMap* below, Writer& w, const Compiled& t,
               const Value& data, CallLog* log) {
  try {
    return Executor(m, overlay, below, w, log).Run(t, data);
  } catch (const std::exception& e) {
    return std::unexpected(Error(fmt::format("template: executing \"{}\": {}", t.tree->name, e.what()), "template_exec"));
  }
}

}  // namespace cv::tmpl::internal
