/*
 * Runs calls of chosen functions with literal arguments ahead of time and builds a new set whose
 * templates hold the results as text. FoldSet copies the old set's tables, then a Folder starts at
 * each entry and follows {{template}} targets from there. List rebuilds a node list, asking
 * Constant for values and Decided for branches, while Copy recurses into the nodes that stay. New
 * nodes go into the new set's arena and unchanged ones stay in the old set's, so the new set holds
 * the old one through base.
 */
#include <algorithm>
#include <exception>
#include <optional>
#include <unordered_map>

#include "platform/template/escapers.h"
#include "platform/template/master.h"

namespace cv::tmpl::internal {
namespace {

// Copies the compiled templates of one set with their constant actions
// written as text. Nodes that do not change are shared with the original.
class Folder {
 public:
  // Fills funcs_ by slot number, with null for a slot that is not folded. The pointers lead into
  // table, which must outlive the Folder.
  Folder(const Master& from, Master& to, const FuncMap& table, std::span<const std::string_view> names) : to_(to) {
    funcs_.resize(from.slots.size());
    for (size_t i = 0; i < from.slots.size(); ++i) {
      const std::string& n = from.slots[i].name;
      if (std::ranges::find(names, n) == names.end()) continue;
      if (auto it = table.find(n); it != table.end() && it->second) funcs_[i] = &it->second;
    }
  }

  const Compiled* Template(const Compiled* c) {
    if (auto it = done_.find(c); it != done_.end()) return it->second;
    Compiled* out = to_.arena.NewCompiled();
    done_.emplace(c, out);  // before the body: a template may call itself
    out->tree = c->tree;
    out->root = List(c->root);
    return out;
  }

 private:
  // Joins neighbouring text and folded results: text "a", a call that writes "b" and text "c"
  // become one TextNode "abc" at the position of the first.
  NodeList List(const NodeList& in) {
    NodeList out;
    std::string text;
    Node* run_start = nullptr;  // the first node of the pending text
    size_t run_nodes = 0;
    auto flush = [&] {
      // A lone text node is reused as it stands; a run of folded calls that wrote nothing leaves
      // no node.
      if (run_nodes == 1 && run_start->kind == NodeKind::kText) {
        out.push_back(run_start);
      } else if (!text.empty()) {
        out.push_back(to_.arena.New<TextNode>(run_start->pos, to_.arena.Keep(std::move(text))));
      }
      text.clear();
      run_nodes = 0;
    };
    auto add_text = [&](Node* n, std::string_view t) {
      text += t;
      if (run_nodes++ == 0) run_start = n;
    };
    for (Node* n : in) {
      if (n->kind == NodeKind::kText) {
        add_text(n, static_cast<const TextNode*>(n)->text);
        continue;
      }
      if (n->kind == NodeKind::kAction) {
        std::optional<Value> v = Constant(*static_cast<const ActionNode*>(n)->pipe);
        if (v) {
          std::string written;
          // The action's escapers must run here, because the text node that takes the result is
          // built from a position and text alone.
          RunEscapers(static_cast<const ActionNode*>(n)->escapers, *v, written, scratch_);
          add_text(n, written);
          continue;
        }
      } else if (const NodeList* chosen = Decided(n)) {
        // The branch that runs, in place of the {{if}}: its nodes join this list.
        for (Node* c : List(*chosen)) {
          if (c->kind == NodeKind::kText) {
            add_text(c, static_cast<const TextNode*>(c)->text);
          } else {
            flush();
            out.push_back(c);
          }
        }
        continue;
      }
      flush();
      out.push_back(Copy(n));
    }
    flush();
    return out;
  }

  // The list an {{if}} on a constant call runs, when its variables cannot
  // reach beyond it once it is gone (none is declared directly in it).
  const NodeList* Decided(const Node* n) {
    if (n->kind != NodeKind::kIf) return nullptr;
    const auto* b = static_cast<const BranchNode*>(n);
    std::optional<Value> v = Constant(*b->pipe);
    if (!v) return nullptr;
    const NodeList& chosen = v->Truth() ? b->list : b->else_list;
    // Only direct children matter, as a nested block keeps its own scope. Assignments may stay:
    // with no declaration in this list, their variable comes from outside it.
    for (const Node* c : chosen) {
      if (c->kind == NodeKind::kAction && static_cast<const ActionNode*>(c)->pipe->declare) return nullptr;
      if (c->kind == NodeKind::kBreak || c->kind == NodeKind::kContinue) return nullptr;
    }
    return &chosen;
  }

  Node* Copy(Node* n) {
    switch (n->kind) {
      case NodeKind::kIf:
      case NodeKind::kRange:
      case NodeKind::kWith: {
        const auto* b = static_cast<const BranchNode*>(n);
        auto* c = to_.arena.New<BranchNode>(b->kind, b->pos, b->pipe);
        c->list = List(b->list);
        c->else_list = List(b->else_list);
        return c;
      }
      case NodeKind::kTemplate: {
        const auto* t = static_cast<const TemplateNode*>(n);
        auto* c = to_.arena.New<TemplateNode>(t->pos, t->name, t->pipe);
        // A recursive call gets the copy's address before its root is filled in, which is enough
        // for a link.
        c->target = t->target ? Template(t->target) : nullptr;
        return c;
      }
      default:
        return n;
    }
  }

  // The value of a pipeline that is one call of a folded function with
  // literal arguments, when that call succeeds.
  std::optional<Value> Constant(const Pipe& p) {
    // A pipeline that sets a variable has an effect beyond its value, so it is kept.
    if (p.declare || p.assign || p.cmds.size() != 1) return std::nullopt;
    const std::vector<Arg>& args = p.cmds[0].args;
    const Arg& fn = args[0];
    if (fn.kind != ArgKind::kFunc || !fn.fields.empty() || fn.slot < 0 || !funcs_[fn.slot]) return std::nullopt;
    std::vector<Value> argv;
    for (size_t i = 1; i < args.size(); ++i) {
      if (args[i].kind != ArgKind::kLiteral) return std::nullopt;
      argv.push_back(args[i].literal);
    }
    // A call that returns an error or throws a std::exception is not folded and stays in the
    // template.
    try {
      Result<Value> v = (*funcs_[fn.slot])(argv);
      if (v) return std::move(*v);
    } catch (const std::exception&) {
    }
    return std::nullopt;
  }

  Master& to_;
  std::vector<const Func*> funcs_;
  std::unordered_map<const Compiled*, const Compiled*> done_;
  EscapeScratch scratch_;
};

}  // namespace

std::shared_ptr<const Master> FoldSet(std::shared_ptr<const Master> m, const FuncMap& table,
                                      std::span<const std::string_view> names, std::shared_ptr<const FuncMap> bind) {
  auto out = std::make_shared<Master>();
  out->name = m->name;
  out->trees = m->trees;
  out->slots = m->slots;
  if (bind) {
    for (Master::Slot& s : out->slots) {
      auto it = bind->find(s.name);
      // These pointers lead into the map that bind owns; moving the shared_ptr into bound leaves
      // the map where it is, so they stay valid.
      s.in_bound = it != bind->end() && it->second ? &it->second : nullptr;
    }
    out->bound = std::move(bind);
  }
  out->entry_errors = m->entry_errors;
  Folder folder(*m, *out, table, names);
  for (const auto& [name, c] : m->entries) out->entries.emplace(name, folder.Template(c));
  // Comes last, since the folding above still reads *m.
  out->base = std::move(m);
  return out;
}

}  // namespace cv::tmpl::internal
