/*
 * Turns template text into trees by recursive descent over the token list from Lex. Run builds the
 * file's own tree, and Definition and Block build one for each template defined inside it. Action
 * picks the node for an action; Pipeline, ParseCommand, Operand and Term read its expressions,
 * going back to Pipeline for parentheses. These methods share one token cursor and a stack of
 * variables in scope, and report errors by throwing Failure, which Run turns into the returned
 * Error. Function names are checked while parsing, so the environment's table must be filled
 * beforehand. TemplateNamesOf works from the tokens alone.
 */
#include "platform/template/parse.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "internal/base/text.h"
#include "platform/template/builtins.h"
#include "platform/template/lex.h"

namespace cv::tmpl::internal {

// Records the offset at which each line begins: "a\nb" gives {0, 2}. The body reads the member
// text, since t has already been moved from.
Source::Source(std::string n, std::string t) : name(std::move(n)), text(std::move(t)) {
  line_starts.push_back(0);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') line_starts.push_back(static_cast<uint32_t>(i + 1));
  }
}

std::pair<int, int> Source::LineCol(uint32_t pos) const {
  auto it = std::upper_bound(line_starts.begin(), line_starts.end(), pos);
  int line = static_cast<int>(it - line_starts.begin());
  return {line, static_cast<int>(pos - line_starts[line - 1]) + 1};
}

std::string Source::Where(uint32_t pos) const {
  auto [line, col] = LineCol(pos);
  return fmt::format("{}:{}:{}", name, line, col);
}

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads one escape after a backslash at s[i]; appends its bytes.
bool UnquoteEscape(std::string_view s, size_t& i, char quote, std::string* out) {
  // On success i ends up just past the escape. On failure i may have moved, but nothing has been
  // appended.
  if (i >= s.size()) return false;
  char c = s[i++];
  switch (c) {
    case 'a': out->push_back('\a'); return true;
    case 'b': out->push_back('\b'); return true;
    case 'f': out->push_back('\f'); return true;
    case 'n': out->push_back('\n'); return true;
    case 'r': out->push_back('\r'); return true;
    case 't': out->push_back('\t'); return true;
    case 'v': out->push_back('\v'); return true;
    case '\\': out->push_back('\\'); return true;
    case '\'':
    case '"':
      // Only the enclosing quote can be escaped: \' is refused in a string and \" in a character
      // constant.
      if (c != quote) return false;
      out->push_back(c);
      return true;
    case 'x': {
      if (i + 2 > s.size()) return false;
      int hi = HexDigit(s[i]), lo = HexDigit(s[i + 1]);
      if (hi < 0 || lo < 0) return false;
      out->push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
      return true;
    }
    case 'u':
    case 'U': {
      size_t n = c == 'u' ? 4 : 8;
      if (i + n > s.size()) return false;
      char32_t r = 0;
      for (size_t k = 0; k < n; ++k) {
        int d = HexDigit(s[i + k]);
        if (d < 0) return false;
        r = r * 16 + static_cast<char32_t>(d);
      }
      // Eight hex digits fill exactly 32 bits, so r cannot overflow before this test. The second
      // range holds the surrogates, which are not characters.
      if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return false;
      AppendRune(*out, r);
      i += n;
      return true;
    }
    default:
      if (c >= '0' && c <= '7') {
        if (i + 2 > s.size()) return false;
        int v = c - '0';
        for (int k = 0; k < 2; ++k) {
          char d = s[i + k];
          if (d < '0' || d > '7') return false;
          v = v * 8 + (d - '0');
        }
        // Three octal digits can reach 511, more than a byte holds. \101 passes as 1, then 8, then
        // 65, the letter A; \400 is 256 and is refused.
        if (v > 255) return false;
        out->push_back(static_cast<char>(v));
        i += 2;
        return true;
      }
      return false;
  }
}

bool ParseInt(std::string_view digits, int base, int64_t* out) {
  if (digits.empty()) return false;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  // The digits must be used up to the last one, so "12.5" fails here and is left to the float
  // reading in ParseNumber.
  if (ec != std::errc() || p != digits.data() + digits.size()) return false;
  // Lets through 2^63, one more than INT64_MAX, because it is the magnitude of INT64_MIN.
  // ParseNumber then decides by the sign whether it fits.
  if (v > static_cast<uint64_t>(INT64_MAX) + 1) return false;
  *out = static_cast<int64_t>(v);  // the caller applies the sign; INT64_MIN's magnitude wraps back correctly
  return true;
}

// A number constant: an int when written as an integer that fits, otherwise a float.
bool ParseNumber(std::string_view text, Value* out) {
  std::string clean;
  for (size_t i = 0; i < text.size(); ++i) {
    // Underscores are dropped before any digits are read: 1_000 becomes 1000, while 1__0 and a
    // trailing underscore are refused.
    if (text[i] == '_') {
      // Underscores only between digits (or after a base prefix).
      if (i == 0 || i + 1 == text.size() || !std::isalnum(static_cast<unsigned char>(text[i + 1]))) return false;
      continue;
    }
    clean.push_back(text[i]);
  }
  std::string_view s = clean;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  int base = 10;
  std::string_view digits = s;
  if (s.size() > 1 && s[0] == '0' && std::isalpha(static_cast<unsigned char>(s[1]))) {
    char p = static_cast<char>(std::tolower(static_cast<unsigned char>(s[1])));
    base = p == 'x' ? 16 : p == 'o' ? 8 : p == 'b' ? 2 : 0;
    if (base == 0) return false;
    digits = s.substr(2);
  } else if (s.size() > 1 && s[0] == '0' && s.find_first_of(".eE") == std::string_view::npos) {
    // A leading zero with no point or exponent means octal: 017 is read as "17" in base 8 and
    // gives 15. 08 is an error, since octal has no float reading to fall back on.
    base = 8;
    digits = s.substr(1);
  }
  int64_t iv = 0;
  if (ParseInt(digits, base, &iv)) {
    // A magnitude of 2^63 comes back from ParseInt as a negative number, which the cast makes
    // larger than INT64_MAX. So 9223372036854775808 becomes a float, while the same digits after a
    // minus sign give INT64_MIN.
    if (!neg && static_cast<uint64_t>(iv) > static_cast<uint64_t>(INT64_MAX)) {
      // Too large for an int: fall through to the float reading.
    } else {
      *out = Value::Int(neg ? static_cast<int64_t>(0 - static_cast<uint64_t>(iv)) : iv);
      return true;
    }
  }
  // Falling back to a float is for decimal spellings only. A hex, octal or binary constant that
  // does not fit is refused rather than rounded.
  if (base != 10) return false;
  double f = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), f);
  // from_chars also reads words such as "inf", and the lexer passes "+inf" on as a number token,
  // so the finite test is what refuses it.
  if (ec != std::errc() || p != s.data() + s.size() || !std::isfinite(f)) return false;
  *out = Value::Float(neg ? -f : f);
  return true;
}

bool ParseChar(std::string_view text, Value* out) {
  // text keeps its quotes: 'a', '\n', '\u00e9'
  if (text.size() < 3) return false;
  std::string_view body = text.substr(1, text.size() - 2);
  char32_t r;
  if (body[0] == '\\') {
    std::string bytes;
    size_t i = 1;
    if (!UnquoteEscape(body, i, '\'', &bytes) || i != body.size()) return false;
    size_t k = 0;
    r = body[1] == 'x' || (body[1] >= '0' && body[1] <= '7') ? static_cast<unsigned char>(bytes[0])
                                                             : DecodeRune(bytes, k);
  } else {
    size_t i = 0;
    r = DecodeRune(body, i);
    // Exactly one character may stand between the quotes; 'ab' leaves i at 1 of 2 and fails.
    if (r == static_cast<char32_t>(-1) || i != body.size()) return false;
  }
  *out = Value::Int(static_cast<int64_t>(r));
  return true;
}

// Thrown from any depth of the parser and caught in Run, so the methods in between return plain
// nodes and need no error checks. pos is a byte offset, turned into a line number only there.
struct Failure {
  uint32_t pos;
  std::string msg;
};

std::string Describe(const Token& t) {
  switch (t.type) {
    // The end of input has no text of its own and a space would be invisible in a message, so both
    // are named by a word.
    case Tok::kEOF:
      return "EOF";
    case Tok::kRightDelim:
      return "\"}}\"";
    case Tok::kLeftDelim:
      return "\"{{\"";
    case Tok::kSpace:
      return "space";
    case Tok::kKeyword:
      return fmt::format("<{}>", t.text);
    default:
      return fmt::format("\"{}\"", t.text);
  }
}

// Good for one Run, which moves the result out. The source and environment are held by reference,
// and each tree keeps a pointer to the source, so the source must outlive the trees as well.
class Parser {
 public:
  Parser(const Source& src, const ParseEnv& env) : src_(src), env_(env) {}

  Result<std::vector<Tree*>> Run() {
    std::string lex_error;
    // All lexing happens up front, yet a lexer error counts only once Peek reaches its token, so a
    // syntax error earlier in the text is reported first. toks_ does not change after this, which
    // keeps Token references valid across Next and Backup.
    toks_ = Lex(src_.text, &lex_error);
    lex_error_ = &lex_error;
    try {
      Tree* file = StartTree(src_.name, 0);
      out_.push_back(file);
      while (Peek().type != Tok::kEOF) {
        if (Peek().type == Tok::kLeftDelim) {
          // Looks past the delimiter for a define, the one action handled here rather than in
          // Action. For anything else the cursor goes back, so that TextOrAction sees the
          // delimiter again.
          size_t save = i_;
          Next();
          const Token& t = NextNonSpace();
          if (t.type == Tok::kKeyword && t.text == "define") {
            Definition(t.pos);
            tree_ = file;
            vars_ = {"$"};
            continue;
          }
          i_ = save;
        }
        file->root.push_back(TextOrAction());
      }
    } catch (Failure& f) {
      return std::unexpected(Error(fmt::format("template: {}:{}: {}", src_.name, src_.LineCol(f.pos).first, f.msg),
                                   "template_parse"));
    }
    // The file's tree joined out_ before its root was filled, so its emptiness can be settled only
    // now.
    for (Tree* t : out_) t->empty = IsEmpty(t->root);
    return std::move(out_);
  }

 private:
  // The token stream ends with EOF or an error; reading past it repeats it.
  const Token& At(size_t i) const { return toks_[std::min(i, toks_.size() - 1)]; }
  const Token& Next() {
    const Token& t = Peek();
    ++i_;
    return t;
  }
  // Next and the NonSpace helpers read through here too, so a lexer error ends the parse wherever
  // it is met and no other parser method has to look for kError.
  const Token& Peek() {
    const Token& t = At(i_);
    if (t.type == Tok::kError) throw Failure{t.pos, *lex_error_};
    return t;
  }
  // Undoes a single Next. After NextNonSpace it returns to the token that was found, not to the
  // spaces skipped before it.
  void Backup() { --i_; }
  const Token& NextNonSpace() {
    while (Peek().type == Tok::kSpace) Next();
    return Next();
  }
  // Consumes the spaces it skips, so it must not be used where a space separates arguments, as in
  // ParseCommand's loop.
  const Token& PeekNonSpace() {
    while (Peek().type == Tok::kSpace) Next();
    return Peek();
  }
  [[noreturn]] void Unexpected(const Token& t, std::string_view where) {
    throw Failure{t.pos, fmt::format("unexpected {} in {}", Describe(t), where)};
  }
  void ExpectRightDelim(std::string_view where) {
    const Token& t = NextNonSpace();
    if (t.type != Tok::kRightDelim) Unexpected(t, where);
  }

  // Resets the scope to "$" alone, so a template's body cannot use variables of the text around
  // it. A caller that goes on with an outer template has to put tree_ and vars_ back itself.
  Tree* StartTree(std::string name, uint32_t pos) {
    Tree* t = env_.arena->NewTree();
    t->name = std::move(name);
    t->source = &src_;
    t->pos = pos;
    tree_ = t;
    vars_ = {"$"};
    return t;
  }

  // An action makes a list non-empty whatever it would print; only blank text, or no nodes, counts
  // as empty.
  static bool IsEmpty(const NodeList& list) {
    for (const Node* n : list) {
      if (n->kind != NodeKind::kText) return false;
      if (!TrimSpace(static_cast<const TextNode*>(n)->text).empty()) return false;
    }
    return true;
  }

  // Two templates of one name may share a file only if at least one is blank. The one with content
  // wins in either order: a blank newcomer is dropped, and a blank older tree is replaced in its
  // place in out_.
  void AddTree(Tree* t, uint32_t pos) {
    t->empty = IsEmpty(t->root);
    for (Tree*& old : out_) {
      if (old->name != t->name) continue;
      if (!old->empty && !t->empty) throw Failure{pos, fmt::format("multiple definition of template \"{}\"", t->name)};
      if (!t->empty) old = t;
      return;
    }
    out_.push_back(t);
  }

  std::string TemplateName(std::string_view where) {
    const Token& t = NextNonSpace();
    std::string name;
    if (t.type == Tok::kString) {
      if (!Unquote(t.text, &name)) throw Failure{t.pos, fmt::format("malformed string {}", t.text)};
    } else if (t.type == Tok::kRawString) {
      // Raw strings have no escapes, so cutting off the two back quotes is enough.
      name = std::string(t.text.substr(1, t.text.size() - 2));
    } else {
      Unexpected(t, where);
    }
    return name;
  }

  void Definition(uint32_t pos) {
    std::string name = TemplateName("define clause");
    ExpectRightDelim("define clause");
    Tree* t = StartTree(name, pos);
    auto [list, end] = ItemList();
    // In a format string doubled braces stand for one, so the message reads "unexpected {{else}}
    // in {{define}}".
    if (end != "end") throw Failure{last_pos_, fmt::format("unexpected {{{{{}}}}} in {{{{define}}}}", end)};
    t->root = std::move(list);
    AddTree(t, pos);
  }

  Node* TextOrAction() {
    const Token& t = Next();
    switch (t.type) {
      case Tok::kText:
        return env_.arena->New<TextNode>(t.pos, t.text);
      case Tok::kLeftDelim:
        return Action(t.pos);
      default:
        Unexpected(t, "input");
    }
  }

  // Nodes up to the {{end}} or {{else}} that closes them; returns which.
  std::pair<NodeList, std::string_view> ItemList() {
    NodeList list;
    while (true) {
      const Token& t = Peek();
      if (t.type == Tok::kEOF) throw Failure{t.pos, "unexpected EOF"};
      if (t.type == Tok::kLeftDelim) {
        // Nested branches and blocks consume their own {{end}} inside TextOrAction, so an end or
        // else seen here closes this very list. Any other action is rewound and parsed from its
        // delimiter.
        size_t save = i_;
        Next();
        const Token& k = NextNonSpace();
        if (k.type == Tok::kKeyword && (k.text == "end" || k.text == "else")) {
          last_pos_ = k.pos;
          // After an end the whole action has been consumed. After an else the cursor stops behind
          // the keyword, because Control still has to tell {{else}} from {{else if x}}.
          if (k.text == "end") ExpectRightDelim("end");
          return {std::move(list), k.text};
        }
        i_ = save;
      }
      list.push_back(TextOrAction());
    }
  }

  Node* Action(uint32_t pos) {
    const Token& t = NextNonSpace();
    if (t.type == Tok::kKeyword) {
      if (t.text == "if") return Control(NodeKind::kIf, t.pos);
      if (t.text == "range") return Control(NodeKind::kRange, t.pos);
      if (t.text == "with") return Control(NodeKind::kWith, t.pos);
      if (t.text == "template") return TemplateCall(t.pos);
      if (t.text == "block") return Block(t.pos);
      if (t.text == "break" || t.text == "continue") {
        // Without an enclosing range in the same template there is no loop to leave or continue.
        if (range_depth_ == 0) throw Failure{t.pos, fmt::format("{{{{{}}}}} outside {{{{range}}}}", t.text)};
        ExpectRightDelim(t.text == "break" ? "{{break}}" : "{{continue}}");
        return env_.arena->New<LoopNode>(t.text == "break" ? NodeKind::kBreak : NodeKind::kContinue, t.pos);
      }
      // Run takes a top-level define before Action can see it, so one that arrives here is nested
      // in another construct.
      if (t.text == "define") throw Failure{t.pos, "{{define}} must be at the top level of a file"};
      throw Failure{t.pos, fmt::format("unexpected {{{{{}}}}}", t.text)};
    }
    // The token just read starts the expression, so it is handed back for Pipeline to read.
    Backup();
    const Pipe* pipe = Pipeline("command", Tok::kRightDelim);
    return env_.arena->New<ActionNode>(pos, pipe);
  }

  Node* Control(NodeKind kind, uint32_t pos) {
    std::string_view context = kind == NodeKind::kIf ? "if" : kind == NodeKind::kRange ? "range" : "with";
    // Variables declared in the condition or in either list go out of scope when the stack is cut
    // back to this size. With {{if $x := .a}}, $x is known in both lists and undefined after the
    // end.
    size_t mark = vars_.size();
    const Pipe* pipe = Pipeline(context, Tok::kRightDelim);
    auto* node = env_.arena->New<BranchNode>(kind, pos, pipe);
    // Only the main list counts as inside the loop. A break in the range's else list therefore
    // belongs to an outer range, and is an error if there is none.
    if (kind == NodeKind::kRange) ++range_depth_;
    auto [list, end] = ItemList();
    if (kind == NodeKind::kRange) --range_depth_;
    node->list = std::move(list);
    if (end == "else") {
      const Token& t = PeekNonSpace();
      if (t.type == Tok::kKeyword && ((kind == NodeKind::kIf && t.text == "if") ||
                                      (kind == NodeKind::kWith && t.text == "with"))) {
        // {{else if x}} is {{else}}{{if x}}...{{end}}, sharing the final {{end}}.
        Next();
        // The nested call consumes the shared {{end}}, so this level must not look for another. A
        // chain of else ifs becomes BranchNodes nested in each other's else_list.
        node->else_list.push_back(Control(kind, t.pos));
      } else {
        ExpectRightDelim("else");
        auto [else_list, else_end] = ItemList();
        // The second list can close only with an end, so a branch has at most one plain else.
        if (else_end != "end") throw Failure{last_pos_, fmt::format("expected end; found {{{{else}}}}")};
        node->else_list = std::move(else_list);
      }
    }
    vars_.resize(mark);
    return node;
  }

  Node* TemplateCall(uint32_t pos) {
    std::string name = TemplateName("template clause");
    const Pipe* pipe = nullptr;
    // The argument is optional, and pipe stays null when it is left out.
    if (PeekNonSpace().type == Tok::kRightDelim) {
      Next();
    } else {
      pipe = Pipeline("template clause", Tok::kRightDelim);
    }
    return env_.arena->New<TemplateNode>(pos, std::move(name), pipe);
  }

  Node* Block(uint32_t pos) {
    std::string name = TemplateName("block clause");
    // Read before the scope is switched, since this argument is evaluated against the variables
    // around the block, not those inside it.
    const Pipe* pipe = Pipeline("block clause", Tok::kRightDelim);
    Tree* outer = tree_;
    // The body becomes a template of its own, as with a define, so it starts with a fresh scope
    // and a range depth of 0; a break in it cannot reach a range around the block. All three saved
    // values are restored before the node that calls the new template is returned.
    std::vector<std::string> outer_vars = std::move(vars_);
    int outer_depth = std::exchange(range_depth_, 0);
    Tree* t = StartTree(name, pos);
    auto [list, end] = ItemList();
    if (end != "end") throw Failure{last_pos_, "unexpected {{else}} in {{block}}"};
    t->root = std::move(list);
    AddTree(t, pos);
    tree_ = outer;
    vars_ = std::move(outer_vars);
    range_depth_ = outer_depth;
    return env_.arena->New<TemplateNode>(pos, std::move(name), pipe);
  }

  bool Declared(std::string_view name) const {
    return std::find(vars_.rbegin(), vars_.rend(), name) != vars_.rend();
  }

  // Reads up to and including the closing token end, which is "}}" for an action and ")" for a
  // nested pipeline. context only words the errors, except that Declarations compares it with
  // "range".
  const Pipe* Pipeline(std::string_view context, Tok end) {
    Pipe* p = env_.arena->NewPipe();
    p->pos = PeekNonSpace().pos;
    Declarations(p, context);
    while (true) {
      const Token& t = PeekNonSpace();
      if (t.type == end) {
        Next();
        break;
      }
      Command cmd;
      bool more = ParseCommand(&cmd);
      p->cmds.push_back(std::move(cmd));
      if (!more) {
        const Token& e = NextNonSpace();
        if (e.type != end) Unexpected(e, context);
        break;
      }
    }
    // Both ways out of the loop have just consumed the closing token, so the one before the cursor
    // is its position.
    p->end = At(i_ - 1).pos;
    if (p->cmds.empty()) throw Failure{p->pos, fmt::format("missing value for {}", context)};
    // ParseCommand refuses empty commands, so args[0] exists. Stages are counted from 1 in the
    // message: in "1 | 2" the literal 2 is at k = 1 and is reported as stage 2.
    for (size_t k = 1; k < p->cmds.size(); ++k) {
      ArgKind first = p->cmds[k].args[0].kind;
      if (first == ArgKind::kDot || first == ArgKind::kNil || first == ArgKind::kLiteral) {
        throw Failure{p->cmds[k].pos, fmt::format("non executable command in pipeline stage {}", k + 1)};
      }
    }
    // nil is refused only when it is the whole pipeline; as an argument to a function it passes.
    if (p->cmds.size() == 1 && p->cmds[0].args.size() == 1 && p->cmds[0].args[0].kind == ArgKind::kNil) {
      throw Failure{p->pos, "nil is not a command"};
    }
    // Declared names enter the scope only after the commands are parsed, so in "$x := $x" the
    // right side means an earlier $x and fails if there was none.
    if (p->declare) {
      for (const auto& v : p->vars) vars_.push_back(v);
    }
    return p;
  }

  void Declarations(Pipe* p, std::string_view context) {
    if (PeekNonSpace().type != Tok::kVariable) return;
    // A leading variable may open a declaration or simply be the first operand, which only the
    // token after it can tell. If neither an operator nor a comma follows, the cursor returns to
    // the variable and ParseCommand reads it.
    size_t save = i_;
    const Token& v = Next();
    const Token& after = PeekNonSpace();
    if (after.type == Tok::kDeclare || after.type == Tok::kAssign) {
      Next();
      p->vars.emplace_back(v.text);
      SetDeclKind(p, after, v);
      return;
    }
    if (after.type == Tok::kComma) {
      Next();
      if (context != "range") throw Failure{after.pos, fmt::format("too many declarations in {}", context)};
      const Token& v2 = NextNonSpace();
      if (v2.type != Tok::kVariable) throw Failure{v2.pos, "range can only initialize variables"};
      const Token& op = NextNonSpace();
      if (op.type != Tok::kDeclare && op.type != Tok::kAssign) Unexpected(op, "range declaration");
      p->vars.emplace_back(v.text);
      p->vars.emplace_back(v2.text);
      SetDeclKind(p, op, v);
      // SetDeclKind has checked only the first variable, so for an assignment the second is
      // checked here.
      if (p->assign && !Declared(v2.text)) throw Failure{v2.pos, fmt::format("undefined variable \"{}\"", v2.text)};
      return;
    }
    i_ = save;
  }

  // "=" needs a variable that is already in scope, while ":=" may reuse a name, which simply goes
  // onto the stack once more.
  void SetDeclKind(Pipe* p, const Token& op, const Token& v) {
    if (op.type == Tok::kAssign) {
      p->assign = true;
      if (!Declared(v.text)) throw Failure{v.pos, fmt::format("undefined variable \"{}\"", v.text)};
    } else {
      p->declare = true;
    }
  }

  // One command; true when a "|" follows it.
  bool ParseCommand(Command* cmd) {
    cmd->pos = PeekNonSpace().pos;
    while (true) {
      Arg a;
      if (Operand(&a)) cmd->args.push_back(std::move(a));
      // After an operand only a space, a closing token or "|" may follow, so two strings written
      // without a space between them are an error.
      const Token& t = Next();
      if (t.type == Tok::kSpace) continue;
      if (t.type == Tok::kRightDelim || t.type == Tok::kRightParen) {
        // The closing token is left for Pipeline, which knows whether it should be "}}" or ")".
        Backup();
        break;
      }
      if (t.type == Tok::kPipe) {
        if (cmd->args.empty()) throw Failure{t.pos, "missing value before |"};
        cmd->end = t.pos;
        return true;
      }
      Unexpected(t, "operand");
    }
    if (cmd->args.empty()) throw Failure{cmd->pos, "empty command"};
    cmd->end = At(i_).pos;
    return false;
  }

  bool Operand(Arg* a) {
    if (!Term(a)) return false;
    // Spaces have not been skipped here, so only a field written directly against the term joins
    // it: "$x.a.b" is one argument with fields a and b, and "$x .a" is two arguments.
    if (Peek().type == Tok::kField) {
      if (a->kind == ArgKind::kDot || a->kind == ArgKind::kNil || a->kind == ArgKind::kLiteral) {
        throw Failure{Peek().pos, fmt::format("unexpected . after term \"{}\"",
                                              src_.text.substr(a->pos, a->end - a->pos))};
      }
      while (Peek().type == Tok::kField) {
        const Token& f = Next();
        a->fields.emplace_back(f.text.substr(1));
        // keys runs parallel to fields, one interned key per name, here and in Term; the two must
        // grow together.
        a->keys.push_back(InternName(a->fields.back()));
        a->end = f.pos + static_cast<uint32_t>(f.text.size());
      }
    }
    return true;
  }

  bool Term(Arg* a) {
    const Token& t = Next();
    a->pos = t.pos;
    a->end = t.pos + static_cast<uint32_t>(t.text.size());
    switch (t.type) {
      case Tok::kIdent: {
        auto fn = env_.funcs->find(t.text);
        // A table entry with an empty function counts as absent, so the name is then accepted only
        // if it is a built-in.
        bool user = fn != env_.funcs->end() && fn->second;
        if (!user && !IsBuiltin(t.text)) {
          throw Failure{t.pos, fmt::format("function \"{}\" not defined", t.text)};
        }
        a->kind = ArgKind::kFunc;
        a->name = std::string(t.text);
        auto& names = *env_.func_names;
        auto it = std::find(names.begin(), names.end(), a->name);
        // The slot is the name's index in the list shared through the environment. A new name gets
        // the current size, which is the index it has once appended, and repeated uses share a
        // slot. Entries must not be reordered or removed while trees refer to them.
        a->slot = static_cast<int>(it - names.begin());
        if (it == names.end()) names.push_back(a->name);
        return true;
      }
      case Tok::kDot:
        a->kind = ArgKind::kDot;
        return true;
      case Tok::kNil:
        a->kind = ArgKind::kNil;
        return true;
      case Tok::kVariable:
        if (!Declared(t.text)) throw Failure{t.pos, fmt::format("undefined variable \"{}\"", t.text)};
        a->kind = ArgKind::kVariable;
        a->name = std::string(t.text);
        return true;
      case Tok::kField:
        a->kind = ArgKind::kField;
        a->fields.emplace_back(t.text.substr(1));
        a->keys.push_back(InternName(a->fields.back()));
        return true;
      case Tok::kBool:
        a->kind = ArgKind::kLiteral;
        a->literal = Value::Bool(t.text == "true");
        return true;
      case Tok::kNumber:
        a->kind = ArgKind::kLiteral;
        if (!ParseNumber(t.text, &a->literal)) throw Failure{t.pos, fmt::format("bad number syntax: \"{}\"", t.text)};
        return true;
      case Tok::kChar:
        a->kind = ArgKind::kLiteral;
        if (!ParseChar(t.text, &a->literal)) {
          throw Failure{t.pos, fmt::format("malformed character constant: {}", t.text)};
        }
        return true;
      case Tok::kString: {
        std::string s;
        if (!Unquote(t.text, &s)) throw Failure{t.pos, fmt::format("malformed string {}", t.text)};
        a->kind = ArgKind::kLiteral;
        a->literal = Value::String(std::move(s));
        return true;
      }
      case Tok::kRawString:
        a->kind = ArgKind::kLiteral;
        a->literal = Value::String(std::string(t.text.substr(1, t.text.size() - 2)));
        return true;
      case Tok::kLeftParen:
        a->kind = ArgKind::kPipe;
        a->pipe = Pipeline("parenthesized pipeline", Tok::kRightParen);
        // Widens the argument to take in the closing parenthesis, which Pipeline has just
        // consumed.
        a->end = At(i_ - 1).pos + 1;
        return true;
      default:
        // No operand starts here. The token is put back so that ParseCommand can judge it as a
        // separator, an end or an error.
        Backup();
        return false;
    }
  }

  const Source& src_;
  const ParseEnv& env_;
  std::vector<Token> toks_;
  // Points to a local of Run and is valid only while Run executes.
  const std::string* lex_error_ = nullptr;
  size_t i_ = 0;
  // Position of the end or else keyword that closed the latest list, kept for errors raised after
  // ItemList has returned.
  uint32_t last_pos_ = 0;
  Tree* tree_ = nullptr;
  // Names in scope with their "$", innermost last, so leaving a scope is a cut back to an earlier
  // size.
  std::vector<std::string> vars_;
  int range_depth_ = 0;
  std::vector<Tree*> out_;
};

}  // namespace

// Clears out first, so after a failure it may hold the part decoded so far. A backslash as the
// last character inside the quotes fails too, because UnquoteEscape finds nothing behind it.
bool Unquote(std::string_view quoted, std::string* out) {
  if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return false;
  std::string_view s = quoted.substr(1, quoted.size() - 2);
  out->clear();
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '"' || c == '\n') return false;
    if (c != '\\') {
      out->push_back(c);
      ++i;
      continue;
    }
    ++i;
    if (!UnquoteEscape(s, i, '"', out)) return false;
  }
  return true;
}

Result<std::vector<Tree*>> ParseFile(const Source& source, const ParseEnv& env) { return Parser(source, env).Run(); }

// Needs no function table, and succeeding does not mean that the text would parse. Names are
// listed as often as they occur. A lexer error leaves both lists untouched, but a malformed name
// returns false after earlier names have been added.
bool TemplateNamesOf(std::string_view text, std::string_view own_name, std::vector<std::string>* defines,
                     std::vector<std::string>* calls) {
  std::string error;
  const std::vector<Token> toks = Lex(text, &error);
  if (toks.empty() || toks.back().type == Tok::kError) return false;
  defines->emplace_back(own_name);
  auto nonSpace = [&](size_t i) {
    while (i < toks.size() && toks[i].type == Tok::kSpace) ++i;
    return i;
  };
  for (size_t i = 0; i < toks.size(); ++i) {
    if (toks[i].type != Tok::kLeftDelim) continue;
    const size_t k = nonSpace(i + 1);
    if (k >= toks.size() || toks[k].type != Tok::kKeyword) continue;
    const std::string_view word = toks[k].text;
    if (word != "define" && word != "template" && word != "block") continue;
    const size_t n = nonSpace(k + 1);
    if (n >= toks.size()) continue;
    std::string name;
    if (toks[n].type == Tok::kString) {
      if (!Unquote(toks[n].text, &name)) return false;
    } else if (toks[n].type == Tok::kRawString) {
      name = std::string(toks[n].text.substr(1, toks[n].text.size() - 2));
    } else {
      continue;  // the parser's to refuse
    }
    // A block both defines and calls its template, so its name goes into both lists. The copy has
    // to come first, because the next line moves the name away.
    if (word != "template") defines->push_back(name);
    if (word != "define") calls->push_back(std::move(name));
  }
  return true;
}

}  // namespace cv::tmpl::internal
