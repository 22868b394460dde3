#pragma once
// The parse tree of templates, shared by the parser, the escaper and the
// executor. Internal to the package.
//
// Nodes live in the arena of the set that parsed them and are never changed
// once the set is built. Escaping works on copies of the structural nodes
// (text, actions, control nodes, template calls); pipelines, commands and
// operands are shared between a tree and its escaped copies.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/template/value.h"

namespace cv::tmpl::internal {

// One parsed file: its name in messages and its text.
struct Source {
  std::string name;  // "base.html"
  std::string text;
  std::vector<uint32_t> line_starts;

  Source(std::string n, std::string t);
  // 1-based line and column of a byte position.
  std::pair<int, int> LineCol(uint32_t pos) const;
  // "base.html:12:5"
  std::string Where(uint32_t pos) const;
};

struct Pipe;

enum class ArgKind : uint8_t {
  kDot,       // .
  kNil,       // nil
  kLiteral,   // true, 12, 1.5, "text", 'c'
  kField,     // .A.B (fields on dot)
  kVariable,  // $x or $x.A.B
  kFunc,      // a function name
  kPipe,      // (pipeline) or (pipeline).A.B
};

struct Arg {
  ArgKind kind = ArgKind::kDot;
  uint32_t pos = 0, end = 0;  // source span, for messages
  Value literal;              // kLiteral
  std::string name;           // kVariable ("$x"), kFunc
  int slot = -1;              // kFunc: index into the set's function names
  const Pipe* pipe = nullptr; // kPipe
  std::vector<std::string> fields;
  std::vector<const std::string*> keys;  // InternName of each field
};

struct Command {
  uint32_t pos = 0, end = 0;
  std::vector<Arg> args;
};

struct Pipe {
  uint32_t pos = 0, end = 0;
  bool declare = false;  // $x := ...
  bool assign = false;   // $x = ...
  std::vector<std::string> vars;
  std::vector<Command> cmds;
};

enum class NodeKind : uint8_t { kText, kAction, kIf, kRange, kWith, kTemplate, kBreak, kContinue };

// How an action's value is escaped, in order; chosen by the escaper.
enum class Esc : uint8_t {
  kHTML,         // HTML text
  kRCDATA,       // <title>, <textarea>
  kAttr,         // quoted attribute value
  kAttrUnquoted, // unquoted attribute value
  kAttrName,     // attribute name
  kURLFilter,    // scheme check at the start of a URL
  kURLNormalize, // URL path: keep its structure, percent-encode the rest
  kURLEscape,    // URL query or fragment: percent-encode all but unreserved
  kSrcset,       // srcset list
  kJSVal,        // JavaScript expression
  kJSStr,        // inside a JavaScript string
  kJSRegexp,     // inside a JavaScript regular expression
  kJSTmplLit,    // inside a JavaScript template literal
  kCSSValue,     // CSS value
  kCSSEscape,    // inside a CSS string or URL
  kElide,        // inside a comment: nothing is written
};

struct Node {
  NodeKind kind;
  uint32_t pos;
  Node(NodeKind k, uint32_t p) : kind(k), pos(p) {}
  virtual ~Node() = default;
};

using NodeList = std::vector<Node*>;

struct TextNode : Node {
  std::string_view text;
  TextNode(uint32_t p, std::string_view t) : Node(NodeKind::kText, p), text(t) {}
};

struct Passing;

struct ActionNode : Node {
  const Pipe* pipe;
  std::vector<Esc> escapers;
  // The bytes the escapers leave as they are (see escapers.h); null when the
  // chain is not one that works byte by byte.
  const Passing* passing = nullptr;
  // The field's interned name when the action is nothing but {{.Field}},
  // the commonest action of all, so running it asks nothing of the pipeline.
  const std::string* dot_field = nullptr;
  // The same for {{fn .Field}}, a function of one field (an amount, a date),
  // next commonest: the field's interned name.
  const std::string* fn_of_field = nullptr;
  ActionNode(uint32_t p, const Pipe* pi) : Node(NodeKind::kAction, p), pipe(pi) {
    if (pi->declare || pi->assign || pi->cmds.size() != 1) return;
    const std::vector<Arg>& args = pi->cmds[0].args;
    if (args.size() == 1 && args[0].kind == ArgKind::kField && args[0].keys.size() == 1) dot_field = args[0].keys[0];
    if (args.size() == 2 && args[0].kind == ArgKind::kFunc && args[0].fields.empty() &&
        args[1].kind == ArgKind::kField && args[1].keys.size() == 1) {
      fn_of_field = args[1].keys[0];
    }
  }
};

// if, range and with.
struct BranchNode : Node {
  const Pipe* pipe;
  NodeList list;
  NodeList else_list;
  BranchNode(NodeKind k, uint32_t p, const Pipe* pi) : Node(k, p), pipe(pi) {}
};

struct Compiled;

struct TemplateNode : Node {
  std::string name;
  const Pipe* pipe;                   // may be null: dot is then nil
  const Compiled* target = nullptr;  // the escaped callee, set by the escaper
  TemplateNode(uint32_t p, std::string n, const Pipe* pi) : Node(NodeKind::kTemplate, p), name(std::move(n)), pipe(pi) {}
};

struct LoopNode : Node {  // break / continue
  using Node::Node;
};

// One named template as parsed.
struct Tree {
  std::string name;
  const Source* source = nullptr;
  uint32_t pos = 0;
  NodeList root;
  bool empty = true;  // only white space: does not replace an earlier definition
};

// One template ready to run: a tree with its escaping decided.
struct Compiled {
  const Tree* tree = nullptr;
  NodeList root;
};

// Owns every node, pipeline and string of a set.
class Arena {
 public:
  template <class T, class... A>
  T* New(A&&... args) {
    auto p = std::make_unique<T>(std::forward<A>(args)...);
    T* raw = p.get();
    nodes_.push_back(std::move(p));
    return raw;
  }
  Pipe* NewPipe() {
    pipes_.push_back(std::make_unique<Pipe>());
    return pipes_.back().get();
  }
  Tree* NewTree() {
    trees_.push_back(std::make_unique<Tree>());
    return trees_.back().get();
  }
  Compiled* NewCompiled() {
    compiled_.push_back(std::make_unique<Compiled>());
    return compiled_.back().get();
  }
  std::string_view Keep(std::string s) { return strings_.emplace_back(std::move(s)); }

 private:
  std::vector<std::unique_ptr<Node>> nodes_;
  std::vector<std::unique_ptr<Pipe>> pipes_;
  std::vector<std::unique_ptr<Tree>> trees_;
  std::vector<std::unique_ptr<Compiled>> compiled_;
  std::deque<std::string> strings_;
};

}  // namespace cv::tmpl::internal
