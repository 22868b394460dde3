/*
 * Parses a message pattern into a tree of parts, then walks that tree to build text from named
 * arguments. Parsing is recursive descent with a single cursor over the pattern: messages hold
 * arguments, and plural and select arguments hold branch messages again. The formatter recurses
 * the same way, choosing one branch at each plural or select and appending to one output string.
 * The two halves share a rule: the parser refuses a plural or select without an "other" branch,
 * and the formatter falls back to that branch unchecked.
 */
#include "internal/msgfmt/message.h"

#include <charconv>
#include <cmath>
#include <set>

#include "internal/base/text.h"
#include "internal/msgfmt/plural.h"

namespace cv::msgfmt {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool IsNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool IsCategory(std::string_view s) {
  return s == "zero" || s == "one" || s == "two" || s == "few" || s == "many" || s == "other";
}

// A character in single quotes with escapes, as an error message shows it.
std::string QuoteChar(std::string_view s, size_t pos) {
  // pos stays on the first byte while DecodeRune moves i past the character, so a multi-byte
  // character can be copied whole below.
  size_t i = pos;
  char32_t r = DecodeRune(s, i);
  switch (r) {
    case '\'':
      return "'\\''";
    case '\\':
      return "'\\\\'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    default:
      break;
  }
  if (r == static_cast<char32_t>(-1)) return fmt::format("'\\x{:02x}'", static_cast<unsigned char>(s[pos]));
  if (r < 0x20 || r == 0x7f) return fmt::format("'\\x{:02x}'", static_cast<unsigned>(r));
  return "'" + std::string(s.substr(pos, i - pos)) + "'";
}

// One instance parses one pattern. The text behind s_ must outlive the parser, while the parts it
// produces own copies of their text.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  Result<Message> Top() {
    auto m = ParseMessage(false);
    if (!m) return m;
    // ParseMessage stops at a "}" without consuming it, so text left over here means a brace that
    // closes nothing, as in "ab}" at offset 2.
    if (pos_ < s_.size()) return Fail(At(pos_, "unexpected '}'"));
    return m;
  }

 private:
  Error At(size_t pos, std::string_view detail) const {
    return Error(fmt::format("msgfmt: at offset {}: {}", pos, detail));
  }

  void SkipSpace() {
    while (pos_ < s_.size() && IsSpace(s_[pos_])) ++pos_;
  }

  // Returns an empty view, without moving, when no name character is at the cursor; callers turn
  // that into their own error.
  std::string_view Ident() {
    size_t start = pos_;
    while (pos_ < s_.size() && IsNameChar(s_[pos_])) ++pos_;
    return s_.substr(start, pos_ - start);
  }

  Status Expect(char c) {
    if (pos_ >= s_.size()) return Fail(At(pos_, fmt::format("expected '{}', got end of pattern", c)));
    if (s_[pos_] != c) return Fail(At(pos_, fmt::format("expected '{}', got {}", c, QuoteChar(s_, pos_))));
    ++pos_;
    return Ok();
  }

  // Reads until a "}" (left for the caller) or the end.
  Result<Message> ParseMessage(bool in_plural) {
    Message m;
    std::string lit;
    auto flush = [&] {
      if (lit.empty()) return;
      part p;
      p.text = std::move(lit);
      m.parts.push_back(std::move(p));
      lit.clear();
    };
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == '}') break;
      if (c == '{') {
        flush();
        auto p = ParseArgument();
        if (!p) return Fail(p.error());
        m.parts.push_back(std::move(*p));
        continue;
      }
      if (c == '#' && in_plural) {
        flush();
        part p;
        p.kind = partKind::kHash;
        m.parts.push_back(std::move(p));
        ++pos_;
        continue;
      }
      if (c == '\'') {
        char next = pos_ + 1 < s_.size() ? s_[pos_ + 1] : '\0';
        if (next == '\'') {
          lit += '\'';
          pos_ += 2;
          continue;
        }
        // An apostrophe opens a quote only before "{", "}", "|" or, in a plural branch, "#", so
        // "don't" keeps its apostrophe. Inside the quote a doubled apostrophe stands for one and a
        // single one closes it: "'{a''b}' x" gives "{a'b} x".
        if (pos_ + 1 < s_.size() && (next == '{' || next == '|' || next == '}' || (next == '#' && in_plural))) {
          ++pos_;
          bool closed = false;
          while (pos_ < s_.size()) {
            if (s_[pos_] == '\'') {
              if (pos_ + 1 < s_.size() && s_[pos_ + 1] == '\'') {
                lit += '\'';
                pos_ += 2;
                continue;
              }
              ++pos_;
              closed = true;
              break;
            }
            lit += s_[pos_++];
          }
          if (!closed) return Fail(At(pos_, "unterminated quote"));
          continue;
        }
      }
      lit += c;
      ++pos_;
    }
    flush();
    return m;
  }

  // At a "{".
  Result<part> ParseArgument() {
    ++pos_;
    SkipSpace();
    part p;
    p.arg = std::string(Ident());
    if (p.arg.empty()) return Fail(At(pos_, "expected an argument name"));
    SkipSpace();
    if (pos_ >= s_.size() || s_[pos_] != ',') {
      if (auto st = Expect('}'); !st) return Fail(st.error());
      p.kind = partKind::kSimple;
      return p;
    }
    ++pos_;
    SkipSpace();
    // Kept because Ident moves the cursor past the word, and the error should point to its start:
    // "{n, date}" reports offset 4.
    size_t type_at = pos_;
    std::string_view type = Ident();
    if (type.empty()) return Fail(At(pos_, "expected an argument type"));
    SkipSpace();
    if (type == "number") {
      p.kind = partKind::kNumber;
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        SkipSpace();
        size_t style_at = pos_;
        p.style = std::string(Ident());
        // A comma promises a style, so an empty one fails here too. With no comma, style stays
        // empty and the number prints unrounded.
        if (p.style != "integer") return Fail(At(style_at, fmt::format("unsupported number style {}", Quote(p.style))));
        SkipSpace();
      }
      if (auto st = Expect('}'); !st) return Fail(st.error());
      return p;
    }
    if (type != "plural" && type != "select") {
      return Fail(At(type_at, fmt::format("unsupported argument type {}", Quote(type))));
    }
    bool plural = type == "plural";
    p.kind = plural ? partKind::kPlural : partKind::kSelect;
    if (auto st = Expect(','); !st) return Fail(st.error());
    SkipSpace();
    if (plural && s_.substr(pos_).starts_with("offset:")) {
      // Seven characters make up "offset:". Only digits may follow, so a minus sign leaves the run
      // empty and "offset:-1" is rejected.
      pos_ += 7;
      SkipSpace();
      size_t start = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      if (pos_ == start) return Fail(At(pos_, "bad plural offset"));
      std::from_chars(s_.data() + start, s_.data() + pos_, p.offset);
    }
    if (auto st = ParseBranches(p, plural); !st) return Fail(st.error());
    return p;
  }

  // Reads pairs of selector and message up to and including the "}" that closes the argument.
  // Exact branches keep their written order in a vector, named ones go into a map.
  Status ParseBranches(part& p, bool plural) {
    std::string_view kind = plural ? "plural" : "select";
    std::set<std::string, std::less<>> seen;
    auto unterminated = [&] { return Fail(At(pos_, fmt::format("unterminated {}", kind))); };
    for (;;) {
      SkipSpace();
      if (pos_ >= s_.size()) return unterminated();
      if (s_[pos_] == '}') {
        ++pos_;
        break;
      }
      size_t sel_at = pos_;
      std::string selector;
      bool exact = false;
      double exact_value = 0;
      if (plural && s_[pos_] == '=') {
        ++pos_;
        size_t start = pos_;
        while (pos_ < s_.size() && ((s_[pos_] >= '0' && s_[pos_] <= '9') || s_[pos_] == '.')) ++pos_;
        std::string_view num = s_.substr(start, pos_ - start);
        if (num.empty()) return Fail(At(sel_at, "expected a branch selector"));
        selector = "=" + std::string(num);
        // A decimal number: digits with at most one point ("=1.", "=.5" read as 1 and 0.5).
        size_t dots = std::count(num.begin(), num.end(), '.');
        if (dots > 1 || num == ".") return Fail(At(sel_at, fmt::format("bad exact selector {}", Quote(selector))));
        std::string padded = std::string(num.front() == '.' ? "0" : "") + std::string(num);
        std::from_chars(padded.data(), padded.data() + padded.size(), exact_value);
        exact = true;
      } else {
        selector = std::string(Ident());
        if (selector.empty()) return Fail(At(pos_, "expected a branch selector"));
        if (plural && !IsCategory(selector)) {
          return Fail(At(sel_at, fmt::format("unknown plural category {}", Quote(selector))));
        }
      }
      // Compares the selector's text, so "=1" and "=1.0" are different branches although their
      // values are equal.
      if (!seen.insert(selector).second) return Fail(At(sel_at, fmt::format("duplicate branch {}", Quote(selector))));
      SkipSpace();
      if (pos_ >= s_.size()) return unterminated();
      if (auto st = Expect('{'); !st) return Fail(st.error());
      // Passes this argument's own kind instead of the surrounding one, so "#" in a select inside
      // a plural is plain text.
      auto msg = ParseMessage(plural);
      if (!msg) return Fail(msg.error());
      if (pos_ >= s_.size()) return unterminated();
      ++pos_;  // the "}" that ended the branch
      if (exact) {
        p.exact.push_back(exactBranch{exact_value, std::move(*msg)});
      } else {
        p.branches.emplace(std::move(selector), std::move(*msg));
      }
    }
    // Exact branches do not count here, since none of them may match the value at format time.
    if (!p.branches.contains("other")) return Fail(Error(fmt::format("msgfmt: {} has no other branch", Quote(p.arg))));
    return Ok();
  }

  std::string_view s_;
  size_t pos_ = 0;
};

class Formatter {
 public:
  Formatter(std::string_view locale, const Args& args, const Options& opts)
      : locale_(locale), args_(args), opts_(opts) {}

  // Appends to out part by part, so after a failure out may hold a beginning that the caller has
  // to discard. hash is the number that "#" prints, null outside any plural.
  Status Run(const Message& m, const std::string* hash, std::string& out) const {
    for (const part& p : m.parts) {
      switch (p.kind) {
        case partKind::kLiteral:
          out += p.text;
          break;
        case partKind::kHash:
          // Only a plural branch holds a number sign, and it always binds one.
          if (hash) out += Number(*hash);
          break;
        case partKind::kSimple: {
          auto v = Arg(p.arg);
          if (!v) return Fail(v.error());
          // Text that reads as a number takes this path as well, so a string argument "12" is
          // passed through the number hook.
          if (auto plain = (*v)->PlainNumber()) {
            out += Number(*plain);
          } else {
            out += (*v)->Text();
          }
          break;
        }
        case partKind::kNumber: {
          auto n = Numeric(p.arg);
          if (!n) return Fail(n.error());
          if (p.style == "integer") {
            // Halves go away from zero: 2.5 becomes 3 and -2.5 becomes -3. -0.4 rounds to negative
            // zero, which equals 0 and is replaced below.
            double r = std::round(n->value);
            if (r == 0) r = 0;  // no "-0"
            out += Number(fmt::format("{:.0f}", r));
          } else {
            out += Number(n->plain);
          }
          break;
        }
        case partKind::kPlural: {
          auto n = Numeric(p.arg);
          if (!n) return Fail(n.error());
          // Without an offset the argument's own text is kept, because "1.0" and "1" can fall into
          // different plural categories. With offset 1 and a value of 3 the operand is "2", used
          // for both the category and "#".
          std::string operand = p.offset == 0 ? n->plain : ShortestDecimal(n->value - p.offset);
          const Message* chosen = nullptr;
          for (const auto& e : p.exact) {
            // Exact branches test the value before the offset is taken off, and the first match in
            // written order wins.
            if (e.value == n->value) {
              chosen = &e.msg;
              break;
            }
          }
          if (!chosen) {
            auto it = p.branches.find(PluralCategory(locale_, operand));
            if (it == p.branches.end()) it = p.branches.find("other");
            chosen = &it->second;
          }
          // operand lives on this frame until the nested Run returns, and it hides the number of
          // any outer plural.
          if (auto st = Run(*chosen, &operand, out); !st) return st;
          break;
        }
        case partKind::kSelect: {
          auto v = Arg(p.arg);
          if (!v) return Fail(v.error());
          auto it = p.branches.find((*v)->Text());
          if (it == p.branches.end()) it = p.branches.find("other");
          if (auto st = Run(it->second, hash, out); !st) return st;
          break;
        }
      }
    }
    return Ok();
  }

 private:
  // The text keeps trailing zeros that a double loses; the double serves comparison, offset and
  // rounding.
  struct Num {
    std::string plain;
    double value;
  };

  // The pointer leads into args_ and is good only as long as the caller's arguments are.
  Result<const Value*> Arg(const std::string& name) const {
    auto it = args_.find(name);
    if (it == args_.end()) return Fail(Error(fmt::format("msgfmt: missing argument {}", Quote(name))));
    return &it->second;
  }

  Result<Num> Numeric(const std::string& name) const {
    auto v = Arg(name);
    if (!v) return Fail(v.error());
    auto plain = (*v)->PlainNumber();
    if (!plain) {
      return Fail(Error(fmt::format("msgfmt: argument {} is not a number: {}", Quote(name), (*v)->Text())));
    }
    return Num{std::move(*plain), *(*v)->Number()};
  }

  std::string Number(const std::string& plain) const { return opts_.Number ? opts_.Number(plain) : plain; }

  std::string_view locale_;
  const Args& args_;
  const Options& opts_;
};

}  // namespace

Result<Message> Parse(std::string_view pattern) { return Parser(pattern).Top(); }

Result<std::string> Message::Format(std::string_view locale, const Args& args, const Options& opts) const {
  std::string out;
  if (auto st = Formatter(locale, args, opts).Run(*this, nullptr, out); !st) return Fail(st.error());
  return out;
}

Result<std::string> Format(std::string_view locale, std::string_view pattern, const Args& args,
                           const Options& opts) {
  auto m = Parse(pattern);
  if (!m) return Fail(m.error());
  return m->Format(locale, args, opts);
}

}  // namespace cv::msgfmt
