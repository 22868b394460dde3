/*
 * Scans a template in one forward pass that alternates between plain text and actions, keeping its
 * place in pos_. Each LexText call takes one text run and what follows it: the end of input, a
 * comment, or an action, which LexAction splits into tokens up to the closing delimiter. Tokens
 * are views into the source, so the source must outlive them. The first failure appends a kError
 * token and sets done_, which stops both loops, so no token follows it.
 */
#include "platform/template/lex.h"

#include <fmt/format.h>

#include "internal/base/text.h"

namespace cv::tmpl::internal {
namespace {

constexpr std::string_view kLeft = "{{";
constexpr std::string_view kRight = "}}";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
// Bytes from 0x80 up count as name characters, so a UTF-8 letter of several bytes stays inside one
// token without being decoded.
bool IsAlnum(char c) { return IsAlpha(c) || IsDigit(c) || static_cast<unsigned char>(c) >= 0x80; }

class Lexer {
 public:
  Lexer(std::string_view src, std::string* error) : src_(src), error_(error) {}

  std::vector<Token> Run() {
    while (!done_) LexText();
    return std::move(out_);
  }

 private:
  void Emit(Tok t, size_t start, size_t end) {
    out_.push_back({t, static_cast<uint32_t>(start), src_.substr(start, end - start)});
  }
  void Fail(size_t at, std::string msg) {
    *error_ = std::move(msg);
    out_.push_back({Tok::kError, static_cast<uint32_t>(at), {}});
    done_ = true;
  }

  // "{{- " trims the text before the action; " -}}" the text after it.
  bool LeftTrim(size_t at) const { return at + 3 < src_.size() && src_[at + 2] == '-' && IsSpace(src_[at + 3]); }
  // The marker needs the space: in "{{3-}}" the '-' directly follows the 3, so it is no trim
  // marker and goes to LexNumber.
  bool AtRightTrim(size_t at) const {
    return at + 1 < src_.size() && IsSpace(src_[at]) && src_[at + 1] == '-' && src_.substr(at + 2, 2) == kRight;
  }

  void LexText() {
    size_t start = pos_;
    size_t i = src_.find(kLeft, pos_);
    if (i == std::string_view::npos) {
      if (start < src_.size()) Emit(Tok::kText, start, src_.size());
      Emit(Tok::kEOF, src_.size(), src_.size());
      done_ = true;
      return;
    }
    bool trim = LeftTrim(i);
    size_t end = i;
    if (trim) {
      while (end > start && IsSpace(src_[end - 1])) --end;
    }
    // A run of nothing but white space before a trimming action shrinks to nothing, and no empty
    // kText token is emitted for it.
    if (end > start) Emit(Tok::kText, start, end);
    pos_ = i + kLeft.size() + (trim ? 2 : 0);
    // A comment fills the whole action.
    if (src_.substr(pos_, 2) == "/*") {
      LexComment(i);
      return;
    }
    Emit(Tok::kLeftDelim, i, i + kLeft.size());
    LexAction();
  }

  void LexComment(size_t action_start) {
    size_t close = src_.find("*/", pos_ + 2);
    if (close == std::string_view::npos) return Fail(action_start, "unclosed comment");
    pos_ = close + 2;
    bool trim = AtRightTrim(pos_);
    if (trim) {
      pos_ += 2;
    }
    if (src_.substr(pos_, 2) != kRight) return Fail(action_start, "comment ends before closing delimiter");
    pos_ += 2;
    // Moving pos_ is all the trimming needed here, because the next LexText call starts its text
    // run at pos_.
    if (trim) SkipSpace();
  }

  void SkipSpace() {
    while (pos_ < src_.size() && IsSpace(src_[pos_])) ++pos_;
  }

  void LexAction() {
    int parens = 0;
    size_t action_start = pos_ - kLeft.size();
    while (!done_) {
      // Must be tested before the space and sign cases below, which would otherwise take " -}}"
      // apart as a space and a number.
      if (AtRightTrim(pos_) || src_.substr(pos_, 2) == kRight) {
        bool trim = src_[pos_] != '}';
        if (parens > 0) return Fail(pos_, "unclosed left paren");
        // For " -}}" the delimiter token starts two bytes on, past the space and the '-'.
        size_t d = trim ? pos_ + 2 : pos_;
        Emit(Tok::kRightDelim, d, d + 2);
        pos_ = d + 2;
        if (trim) SkipSpace();
        return;
      }
      if (pos_ >= src_.size()) return Fail(action_start, "unclosed action");
      char c = src_[pos_];
      size_t start = pos_;
      // The last space may belong to a trim marker and has to stay unread: in "x   -}}" two spaces
      // become the kSpace token and the third starts " -}}".
      if (IsSpace(c)) {
        while (pos_ < src_.size() && IsSpace(src_[pos_]) && !AtRightTrim(pos_)) ++pos_;
        Emit(Tok::kSpace, start, pos_);
      } else if (c == '=') {
        ++pos_;
        Emit(Tok::kAssign, start, pos_);
      } else if (c == ':') {
        if (src_.substr(pos_, 2) != ":=") return Fail(pos_, "expected :=");
        pos_ += 2;
        Emit(Tok::kDeclare, start, pos_);
      } else if (c == '|') {
        ++pos_;
        Emit(Tok::kPipe, start, pos_);
      } else if (c == '"') {
        LexQuoted('"', Tok::kString, "quoted string");
      } else if (c == '`') {
        size_t close = src_.find('`', pos_ + 1);
        if (close == std::string_view::npos) return Fail(start, "unterminated raw quoted string");
        pos_ = close + 1;
        Emit(Tok::kRawString, start, pos_);
      } else if (c == '\'') {
        LexQuoted('\'', Tok::kChar, "character constant");
      } else if (c == '$') {
        ++pos_;
        while (pos_ < src_.size() && IsAlnum(src_[pos_])) ++pos_;
        Emit(Tok::kVariable, start, pos_);
      } else if (c == '.') {
        // The byte after the dot decides: ".5" is a number, ".Name" a field, and any other dot
        // stands alone. "$x.a.b" yields a variable and two field tokens with no kSpace between
        // them, which is how the parser tells a chain from separate arguments.
        if (pos_ + 1 < src_.size() && IsDigit(src_[pos_ + 1])) {
          LexNumber();
        } else if (pos_ + 1 < src_.size() && IsAlnum(src_[pos_ + 1])) {
          ++pos_;
          while (pos_ < src_.size() && IsAlnum(src_[pos_])) ++pos_;
          Emit(Tok::kField, start, pos_);
        } else {
          ++pos_;
          Emit(Tok::kDot, start, pos_);
        }
      } else if (c == '+' || c == '-' || IsDigit(c)) {
        LexNumber();
      } else if (IsAlpha(c) || static_cast<unsigned char>(c) >= 0x80) {
        while (pos_ < src_.size() && IsAlnum(src_[pos_])) ++pos_;
        std::string_view word = src_.substr(start, pos_ - start);
        Tok t = Tok::kIdent;
        if (word == "true" || word == "false") {
          t = Tok::kBool;
        } else if (word == "nil") {
          t = Tok::kNil;
        } else if (word == "define" || word == "template" || word == "block" || word == "if" || word == "else" ||
                   word == "end" || word == "range" || word == "with" || word == "break" || word == "continue") {
          t = Tok::kKeyword;
        }
        Emit(t, start, pos_);
      } else if (c == '(') {
        ++pos_;
        ++parens;
        Emit(Tok::kLeftParen, start, pos_);
      } else if (c == ')') {
        ++pos_;
        if (--parens < 0) return Fail(start, "unexpected right paren");
        Emit(Tok::kRightParen, start, pos_);
      } else if (c == ',') {
        ++pos_;
        Emit(Tok::kComma, start, pos_);
      } else {
        size_t i = pos_;
        char32_t r = DecodeRune(src_, i);
        std::string shown;
        if (r == static_cast<char32_t>(-1)) {
          shown = fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
        } else {
          AppendRune(shown, r);
        }
        return Fail(start, fmt::format("unrecognized character in action: '{}'", shown));
      }
    }
  }

  // A quoted string or character constant; a backslash escapes the next byte.
  void LexQuoted(char quote, Tok type, std::string_view what) {
    // Only finds the end of the constant; escapes stay undecoded in the token. A newline ends it
    // with an error even after a backslash, and the error points at the opening quote.
    size_t start = pos_++;
    while (true) {
      if (pos_ >= src_.size() || src_[pos_] == '\n') return Fail(start, fmt::format("unterminated {}", what));
      char c = src_[pos_++];
      if (c == '\\') {
        if (pos_ >= src_.size() || src_[pos_] == '\n') return Fail(start, fmt::format("unterminated {}", what));
        ++pos_;
      } else if (c == quote) {
        break;
      }
    }
    Emit(type, start, pos_);
  }

  // A sign is taken at the start or right after an exponent letter, so "1e-5" is one token while
  // "3-2" splits into "3" and "-2".
  void LexNumber() {
    size_t start = pos_;
    if (src_[pos_] == '+' || src_[pos_] == '-') ++pos_;
    // Accept the widest spelling here; the parser decides what it means.
    while (pos_ < src_.size()) {
      char c = src_[pos_];
      if (IsAlnum(c) || c == '.' || c == '_') {
        ++pos_;
      } else if ((c == '+' || c == '-') && (src_[pos_ - 1] == 'e' || src_[pos_ - 1] == 'E' || src_[pos_ - 1] == 'p' ||
                                            src_[pos_ - 1] == 'P')) {
        ++pos_;
      } else {
        break;
      }
    }
    Emit(Tok::kNumber, start, pos_);
  }

  std::string_view src_;
  std::string* error_;
  std::vector<Token> out_;
  size_t pos_ = 0;
  bool done_ = false;
};

}  // namespace

std::vector<Token> Lex(std::string_view text, std::string* error) {
  return Lexer(text, error).Run();
}

}  // namespace cv::tmpl::internal
