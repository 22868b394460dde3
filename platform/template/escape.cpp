// Contextual escaping: walks each template's text through the HTML state
// machine, gives every action the escapers of the context it lands in, strips
// comments, and specialises called templates for the context of each call.
// Branches must agree on where they leave the document, loops must come back
// to where they started, and an action may only sit where a value can be made
// safe; anything else is refused with the template and line.

#include <algorithm>

#include <fmt/format.h>

#include "platform/template/context.h"
#include "platform/template/escapers.h"
#include "platform/template/master.h"

namespace cv::tmpl::internal {
namespace {

struct EscapeFailure {
  const Tree* tree;
  uint32_t pos;
  std::string msg;
};

class Escaper {
 public:
  explicit Escaper(Master& m) : m_(m) {}

  Status Run() {
    try {
      for (auto& [name, tree] : m_.trees) {
        Context end;
        const Compiled* c = Derive(name, Context{}, &end, tree->pos);
        if (end.state == State::kText || end.state == State::kDead) {
          m_.entries.emplace(name, c);
        } else {
          m_.entry_errors.emplace(
              name, Error(fmt::format("template: {}: escaping \"{}\": ends in a non-text context: {}",
                                      tree->source->Where(tree->pos), name, end.Describe()),
                          "template_escape"));
        }
      }
    } catch (EscapeFailure& f) {
      return std::unexpected(Error(
          fmt::format("template: {}: escaping \"{}\": {}", f.tree->source->Where(f.pos), f.tree->name, f.msg),
          "template_escape"));
    }
    return {};
  }

 private:
  struct Memo {
    Compiled* out = nullptr;
    bool done = false;
    bool recursed = false;
    Context assumed;
    Context end;
  };

  [[noreturn]] void Fail(uint32_t pos, std::string msg) { throw EscapeFailure{tree_, pos, std::move(msg)}; }

  std::string_view ActionText(const ActionNode* n) const {
    const std::string& text = tree_->source->text;
    size_t end = std::min(text.size(), static_cast<size_t>(n->pipe->end) + 2);
    return std::string_view(text).substr(n->pos, end - n->pos);
  }

  // The template escaped for a call from context c (memoised by context).
  const Compiled* Derive(const std::string& name, const Context& c, Context* end, uint32_t call_pos) {
    std::string key = name + '\0' + c.Key();
    if (auto it = memo_.find(key); it != memo_.end()) {
      Memo& m = it->second;
      if (!m.done) m.recursed = true;  // a recursive call: assume it ends where it starts
      *end = m.done ? m.end : m.assumed;
      return m.out;
    }
    auto t = m_.trees.find(name);
    if (t == m_.trees.end()) Fail(call_pos, fmt::format("no such template \"{}\"", name));
    const Tree* tree = t->second;
    Memo& m = memo_[key];
    m.out = m_.arena.NewCompiled();
    m.out->tree = tree;
    m.assumed = c;
    const Tree* outer = std::exchange(tree_, tree);
    auto outer_loops = std::move(loops_);
    loops_.clear();
    Context e;
    for (int attempt = 0; attempt < 2; ++attempt) {
      m.recursed = false;
      m.out->root.clear();
      e = EscapeList(c, tree->root, &m.out->root);
      if (!m.recursed || e == m.assumed) break;
      m.assumed = e;
    }
    if (m.recursed && !(e == m.assumed)) Fail(tree->pos, fmt::format("cannot compute output context for template {}", name));
    m.done = true;
    m.end = e;
    tree_ = outer;
    loops_ = std::move(outer_loops);
    *end = e;
    return m.out;
  }

  Context EscapeList(Context c, const NodeList& in, NodeList* out) {
    for (Node* n : in) {
      if (c.state == State::kDead) break;  // after {{break}} or {{continue}}: never runs
      c = EscapeNode(c, n, out);
    }
    return c;
  }

  Context EscapeNode(const Context& c, Node* n, NodeList* out) {
    switch (n->kind) {
      case NodeKind::kText:
        return EscapeText(c, static_cast<TextNode*>(n), out);
      case NodeKind::kAction:
        return EscapeAction(c, static_cast<ActionNode*>(n), out);
      case NodeKind::kIf:
      case NodeKind::kWith:
        return EscapeBranch(c, static_cast<BranchNode*>(n), out);
      case NodeKind::kRange:
        return EscapeRange(c, static_cast<BranchNode*>(n), out);
      case NodeKind::kTemplate: {
        auto* t = static_cast<TemplateNode*>(n);
        auto* copy = m_.arena.New<TemplateNode>(t->pos, t->name, t->pipe);
        Context end;
        copy->target = Derive(t->name, c, &end, t->pos);
        out->push_back(copy);
        return end;
      }
      case NodeKind::kBreak:
      case NodeKind::kContinue: {
        loops_.back().push_back(c);
        out->push_back(n);
        Context dead;
        dead.state = State::kDead;
        return dead;
      }
    }
    return c;
  }

  static Context Nudge(Context c) {
    switch (c.state) {
      case State::kTag:
        c.state = State::kAttrName;
        c.attr = AttrKind::kNone;
        break;
      case State::kBeforeValue: {
        Context v = c;
        v.state = c.attr == AttrKind::kScript  ? State::kJS
                  : c.attr == AttrKind::kStyle ? State::kCSS
                  : c.attr == AttrKind::kURL   ? State::kURL
                  : c.attr == AttrKind::kSrcset ? State::kSrcset
                                                : State::kAttr;
        v.delim = Delim::kSpaceOrTagEnd;
        v.url_part = URLPart::kNone;
        v.js_ctx = JSCtx::kRegexp;
        return v;
      }
      case State::kAfterName:
        c.state = State::kAttrName;
        c.attr = AttrKind::kNone;
        break;
      default:
        break;
    }
    return c;
  }

  // Where control continues after two paths that ended in a and b.
  Context Join(const Context& a, const Context& b, uint32_t pos, std::string_view what) {
    if (a.state == State::kDead) return b;
    if (b.state == State::kDead) return a;
    if (a == b) return a;
    Context c = a;
    c.url_part = b.url_part;
    if (c == b) {
      c.url_part = URLPart::kUnknown;
      return c;
    }
    c = a;
    c.js_ctx = b.js_ctx;
    if (c == b) {
      c.js_ctx = JSCtx::kUnknown;
      return c;
    }
    // <p title={{if .C}}{{.}}{{end}}>: one branch is in the value, the other just before it.
    Context na = Nudge(a), nb = Nudge(b);
    if (!(na == a && nb == b)) {
      if (na == nb) return na;
    }
    Fail(pos, fmt::format("{{{{{}}}}} branches end in different contexts: {}, {}", what, a.Describe(), b.Describe()));
  }

  Context EscapeBranch(const Context& c, BranchNode* n, NodeList* out) {
    auto* copy = m_.arena.New<BranchNode>(n->kind, n->pos, n->pipe);
    Context then_end = EscapeList(c, n->list, &copy->list);
    Context else_end = EscapeList(c, n->else_list, &copy->else_list);
    out->push_back(copy);
    return Join(then_end, else_end, n->pos, n->kind == NodeKind::kIf ? "if" : "with");
  }

  Context EscapeRange(const Context& c, BranchNode* n, NodeList* out) {
    // The body runs any number of times: it must leave the document where it
    // found it, else its second run would be escaped for the wrong context.
    Context start = c;
    BranchNode* copy = nullptr;
    for (int attempt = 0;; ++attempt) {
      copy = m_.arena.New<BranchNode>(n->kind, n->pos, n->pipe);
      loops_.emplace_back();
      Context end = EscapeList(start, n->list, &copy->list);
      std::vector<Context> exits = std::move(loops_.back());
      loops_.pop_back();
      try {
        for (const Context& e : exits) end = Join(end, e, n->pos, "range");
        Context again = Join(start, end, n->pos, "range");
        if (again == start) break;
        if (attempt == 1) Fail(n->pos, fmt::format("the loop body ends in {}", end.Describe()));
        start = again;
      } catch (EscapeFailure& f) {
        f.msg = "on range loop re-entry: " + f.msg;
        throw;
      }
    }
    Context else_end = EscapeList(c, n->else_list, &copy->else_list);
    out->push_back(copy);
    return Join(start, else_end, n->pos, "range");
  }

  // Length of the delimiter that opened comment state s at the end of text.
  static size_t CommentOpener(const Context& before, State s, std::string_view text) {
    switch (s) {
      case State::kHTMLComment:
        return before.state == State::kTagOpen ? 3 : 4;
      case State::kJSLineCmt:
        if (text.ends_with("<!--")) return 4;
        if (text.ends_with("-->")) return 3;
        return 2;
      default:
        return 2;
    }
  }

  Context EscapeText(Context c, TextNode* n, NodeList* out) {
    std::string_view s = n->text;
    std::string rewritten;
    bool changed = false;
    size_t written = 0;
    size_t comment_start = IsComment(c.state) && c.delim == Delim::kNone ? 0 : std::string_view::npos;
    std::string error;
    for (size_t i = 0; i < s.size();) {
      Step st = Advance(c, s.substr(i), &error);
      if (st.c.state == State::kError) Fail(n->pos + static_cast<uint32_t>(i), error);
      size_t i1 = i + st.n;
      if (c.delim == Delim::kNone) {
        bool was = IsComment(c.state), is = IsComment(st.c.state);
        if (!was && is) {
          size_t opener = CommentOpener(c, st.c.state, s.substr(0, i1));
          comment_start = i1 >= opener ? i1 - opener : 0;
        } else if (was && !is) {
          // Comments go: they may hold notes not meant for the shop's screens.
          rewritten.append(s.substr(written, comment_start - written));
          if (c.state == State::kJSBlockCmt || c.state == State::kCSSBlockCmt) rewritten.push_back(' ');
          written = i1;
          comment_start = std::string_view::npos;
          changed = true;
        }
      }
      c = st.c;
      i = i1;
    }
    if (comment_start != std::string_view::npos && c.delim == Delim::kNone && IsComment(c.state)) {
      rewritten.append(s.substr(written, comment_start - written));
      written = s.size();
      changed = true;
    }
    if (!changed) {
      out->push_back(n);
    } else {
      rewritten.append(s.substr(written));
      if (!rewritten.empty()) out->push_back(m_.arena.New<TextNode>(n->pos, m_.arena.Keep(std::move(rewritten))));
    }
    return c;
  }

  Context EscapeAction(Context c, ActionNode* n, NodeList* out) {
    if (n->pipe->declare || n->pipe->assign) {
      // Setting a variable writes nothing.
      out->push_back(n);
      return c;
    }
    c = Nudge(c);
    RefuseMisplacedEscaper(n, c);
    std::vector<Esc> chain;
    switch (c.state) {
      case State::kText:
        chain = {Esc::kHTML};
        break;
      case State::kRCDATA:
        chain = {Esc::kRCDATA};
        break;
      case State::kAttr:
        break;
      case State::kAttrName:
        chain = {Esc::kAttrName};
        break;
      case State::kURL:
      case State::kCSSDqStr:
      case State::kCSSSqStr:
      case State::kCSSDqURL:
      case State::kCSSSqURL:
      case State::kCSSURL: {
        bool css_str = c.state == State::kCSSDqStr || c.state == State::kCSSSqStr;
        switch (c.url_part) {
          case URLPart::kNone:
            chain.push_back(Esc::kURLFilter);
            [[fallthrough]];
          case URLPart::kPreQuery:
            chain.push_back(css_str ? Esc::kCSSEscape : Esc::kURLNormalize);
            break;
          case URLPart::kQueryOrFrag:
            chain.push_back(Esc::kURLEscape);
            break;
          case URLPart::kUnknown:
            Fail(n->pos, fmt::format("{} appears in an ambiguous context within a URL", ActionText(n)));
        }
        break;
      }
      case State::kSrcset:
        chain = {Esc::kSrcset};
        break;
      case State::kJS:
        chain = {Esc::kJSVal};
        break;
      case State::kJSDqStr:
      case State::kJSSqStr:
        chain = {Esc::kJSStr};
        break;
      case State::kJSTmplLit:
        chain = {Esc::kJSTmplLit};
        break;
      case State::kJSRegexp:
        chain = {Esc::kJSRegexp};
        break;
      case State::kCSS:
        chain = {Esc::kCSSValue};
        break;
      case State::kHTMLComment:
      case State::kJSBlockCmt:
      case State::kJSLineCmt:
      case State::kCSSBlockCmt:
      case State::kCSSLineCmt:
        chain = {Esc::kElide};
        break;
      case State::kTagOpen:
      case State::kEndTagOpen:
        Fail(n->pos, fmt::format("{} is in a tag name, where no value can be made safe", ActionText(n)));
      default:
        Fail(n->pos, fmt::format("{} is in {}, where no value can be made safe", ActionText(n), c.Describe()));
    }
    if (chain.empty() || chain.back() != Esc::kElide) {
      if (c.delim == Delim::kSpaceOrTagEnd) {
        chain.push_back(Esc::kAttrUnquoted);
      } else if (c.delim != Delim::kNone) {
        chain.push_back(Esc::kAttr);
      }
    }
    auto* copy = m_.arena.New<ActionNode>(n->pos, DropPredefinedEscaper(n->pipe, chain));
    copy->escapers = std::move(chain);
    copy->passing = PassingOf(copy->escapers);
    out->push_back(copy);
    // What follows the value.
    switch (c.state) {
      case State::kAttrName:
        c.attr = AttrKind::kNone;
        break;
      case State::kJS:
        c.js_ctx = JSCtx::kDivOp;
        break;
      default:
        break;
    }
    if (c.attr == AttrKind::kScriptType) c.attr = AttrKind::kNone;  // the type is no longer known from the text
    return c;
  }

  // A predefined escaper ("html", "urlquery") may only end a pipeline: in
  // the middle, what follows it could undo its escaping, and the contextual
  // escaper could not tell whether it is still needed. "html" in an unquoted
  // attribute value would leave the blanks that end the value unescaped.
  void RefuseMisplacedEscaper(const ActionNode* n, Context c) {
    const auto& cmds = n->pipe->cmds;
    for (size_t pos = 0; pos < cmds.size(); ++pos) {
      const Command& cmd = cmds[pos];
      if (cmd.args.empty() || cmd.args[0].kind != ArgKind::kFunc || !cmd.args[0].fields.empty()) continue;
      const Master::Slot& slot = m_.slots[cmd.args[0].slot];
      if (slot.func) continue;  // the set's own function of that name
      if (slot.builtin != Builtin::kHTML && slot.builtin != Builtin::kURLQuery) continue;
      bool html = slot.builtin == Builtin::kHTML;
      if (pos + 1 < cmds.size() || (html && c.state == State::kAttr && c.delim == Delim::kSpaceOrTagEnd)) {
        Fail(n->pos, fmt::format("predefined escaper \"{}\" disallowed in template", html ? "html" : "urlquery"));
      }
    }
  }

  // {{.X | html}} in HTML text would be escaped twice; the template's own
  // escaper gives way to the contextual one that does the same job. In
  // {{html .X .Y}} the arguments are kept and only the escaping goes.
  const Pipe* DropPredefinedEscaper(const Pipe* p, const std::vector<Esc>& chain) {
    const Command& last = p->cmds.back();
    if (last.args.empty() || last.args[0].kind != ArgKind::kFunc || !last.args[0].fields.empty()) return p;
    const Master::Slot& slot = m_.slots[last.args[0].slot];
    if (slot.func) return p;  // the set's own function of that name
    auto has = [&](Esc e) { return std::find(chain.begin(), chain.end(), e) != chain.end(); };
    bool same = (slot.builtin == Builtin::kHTML && (has(Esc::kHTML) || has(Esc::kRCDATA) || has(Esc::kAttr))) ||
                (slot.builtin == Builtin::kURLQuery && (has(Esc::kURLEscape) || has(Esc::kURLNormalize)));
    if (!same) return p;
    Pipe* copy = m_.arena.NewPipe();
    *copy = *p;
    if (last.args.size() == 1) {
      if (copy->cmds.size() == 1) return p;  // {{html}} alone: nothing to drop it from
      copy->cmds.pop_back();
    } else {
      copy->cmds.back().args[0].slot = EvalArgsSlot();
      copy->cmds.back().args[0].name = "print";
    }
    return copy;
  }

  int EvalArgsSlot() {
    if (eval_args_slot_ < 0) {
      eval_args_slot_ = static_cast<int>(m_.slots.size());
      Master::Slot s;
      s.name = std::string("\0eval-args", 10);
      s.builtin = Builtin::kEvalArgs;
      m_.slots.push_back(std::move(s));
    }
    return eval_args_slot_;
  }

  Master& m_;
  const Tree* tree_ = nullptr;
  std::map<std::string, Memo> memo_;
  std::vector<std::vector<Context>> loops_;
  int eval_args_slot_ = -1;
};

}  // namespace

Status EscapeSet(Master& m) { return Escaper(m).Run(); }

}  // namespace cv::tmpl::internal
