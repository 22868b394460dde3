/*
 * Follows template text through HTML, attributes, JavaScript, CSS and URLs to tell in which
 * language and position it leaves off. AfterText feeds a run of text to Advance piece by piece;
 * Advance finds whether an end tag or an attribute delimiter bounds the piece, and Inner picks the
 * T function for the state. A Step holds the new Context and the bytes consumed. A step may
 * consume nothing only if it changes the state, or the loop would not end. A failure is a kError
 * context with its message in *error.
 */
#include "platform/template/context.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/base/text.h"

namespace cv::tmpl::internal {
namespace {

bool IsASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsJSIdentChar(char c) {
  // Bytes from 0x80 up count as part of a name, so a UTF-8 identifier stays whole and its ASCII
  // tail is not mistaken for a keyword.
  return IsASCIILetter(c) || (c >= '0' && c <= '9') || c == '_' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

bool StartsWithFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFoldASCII(s.substr(0, prefix.size()), prefix);
}

std::string_view ElementName(Element e) {
  switch (e) {
    case Element::kScript:
      return "script";
    case Element::kStyle:
      return "style";
    case Element::kTextarea:
      return "textarea";
    case Element::kTitle:
      return "title";
    case Element::kNone:
      break;
  }
  return "";
}

Element ElementOf(std::string_view tag) {
  if (EqualFoldASCII(tag, "script")) return Element::kScript;
  if (EqualFoldASCII(tag, "style")) return Element::kStyle;
  if (EqualFoldASCII(tag, "textarea")) return Element::kTextarea;
  if (EqualFoldASCII(tag, "title")) return Element::kTitle;
  return Element::kNone;
}

// The state that an element's content starts in once its start tag closes.
Context ContentOf(Element e) {
  Context c;
  c.element = e;
  switch (e) {
    case Element::kScript:
      c.state = State::kJS;
      break;
    case Element::kStyle:
      c.state = State::kCSS;
      break;
    case Element::kTextarea:
    case Element::kTitle:
      c.state = State::kRCDATA;
      break;
    case Element::kNone:
      c.state = State::kText;
      break;
  }
  return c;
}

bool IsElementContent(State s) {
  // The range tests depend on the order of the State enum: the JavaScript states must stay
  // together from kJS to kJSLineCmt, and the CSS states from kCSS to kCSSLineCmt.
  return s == State::kRCDATA || (s >= State::kJS && s <= State::kJSLineCmt) ||
         (s >= State::kCSS && s <= State::kCSSLineCmt);
}

bool IsAttrValue(State s) {
  // The script and style states also count as element content; c.delim tells the two apart, being
  // kNone outside an attribute.
  return s == State::kAttr || s == State::kURL || s == State::kSrcset || (s >= State::kJS && s <= State::kJSLineCmt) ||
         (s >= State::kCSS && s <= State::kCSSLineCmt);
}

State ValueStateOf(AttrKind a) {
  switch (a) {
    case AttrKind::kScript:
      return State::kJS;
    case AttrKind::kStyle:
      return State::kCSS;
    case AttrKind::kURL:
      return State::kURL;
    case AttrKind::kSrcset:
      return State::kSrcset;
    case AttrKind::kNone:
    // The value of a script's type is read as plain text; TAttrValue looks at it when the value
    // ends.
    case AttrKind::kScriptType:
      break;
  }
  return State::kAttr;
}

// Where "</name" (followed by space, "/", ">" or the end) ends element e's content.
size_t IndexEndTag(std::string_view s, Element e) {
  // Needs a real element: kNone has an empty name, which would match at any "</". Advance checks
  // for that before calling.
  std::string_view name = ElementName(e);
  for (size_t i = s.find("</"); i != std::string_view::npos; i = s.find("</", i + 1)) {
    std::string_view rest = s.substr(i + 2);
    // For a script, "</scripted>" is passed over because an "e" follows the name, while "</SCRIPT
    // >" matches.
    if (!StartsWithFold(rest, name)) continue;
    if (rest.size() == name.size()) return i;
    char after = rest[name.size()];
    if (IsHTMLSpace(after) || after == '/' || after == '>') return i;
  }
  return std::string_view::npos;
}

// What a "/" after this JavaScript would start: a regexp after an operator
// or a keyword like "return", a division after a value.
JSCtx NextJSCtx(std::string_view s, JSCtx prev) {
  while (!s.empty() && (IsHTMLSpace(s.back()) || s.back() == '\v')) s.remove_suffix(1);
  // Nothing but space says nothing new, so the answer from the preceding text holds.
  if (s.empty()) return prev;
  char c = s.back();
  size_t n = s.size();
  switch (c) {
    case '+':
    case '-': {
      // "a+ /x/" is an addition of a regexp; "a++ / 2" a division.
      size_t start = n - 1;
      while (start > 0 && s[start - 1] == c) --start;
      // An odd run ends in a lone sign, which wants an operand: "a+" has a run of 1. An even run
      // is made of "++" or "--" pairs.
      return ((n - start) & 1) == 1 ? JSCtx::kRegexp : JSCtx::kDivOp;
    }
    case '.':
      // In "1." the dot belongs to a number, which is a value.
      if (n > 1 && s[n - 2] >= '0' && s[n - 2] <= '9') return JSCtx::kDivOp;
      return JSCtx::kRegexp;
    case ',': case '<': case '>': case '=': case '*': case '%': case '&': case '|': case '^': case '?':
    case '!': case '~': case '(': case '[': case ':': case ';': case '{': case '}':
      return JSCtx::kRegexp;
    default:
      break;
  }
  // The whole trailing word has to be a keyword: "return" expects a regexp, "myreturn" is a value.
  // After ")" or "]" the word is empty, matches no keyword and so gives a division.
  size_t start = n;
  while (start > 0 && IsJSIdentChar(s[start - 1])) --start;
  std::string_view word = s.substr(start);
  static constexpr std::string_view kKeywords[] = {"break", "case",   "continue",   "delete", "do",
                                                   "else",  "finally", "in",        "instanceof", "return",
                                                   "throw", "try",    "typeof",     "void"};
  for (auto k : kKeywords) {
    if (word == k) return JSCtx::kRegexp;
  }
  return JSCtx::kDivOp;
}

// The part of a URL that text moves into.
void AdvanceURLPart(Context& c, std::string_view s) {
  // Moves only forward: "/find" leads from kNone to kPreQuery, a later "?q=" to kQueryOrFrag, and
  // nothing after that leads back. Leading space alone leaves kNone.
  if (s.find_first_of("#?") != std::string_view::npos) {
    c.url_part = URLPart::kQueryOrFrag;
  } else if (c.url_part == URLPart::kNone) {
    for (char ch : s) {
      if (!IsHTMLSpace(ch)) {
        c.url_part = URLPart::kPreQuery;
        break;
      }
    }
  }
}

// Consumes nothing; callers stop at kError before they use the count. The error pointer must not
// be null, as it is written without a check.
Step failStep(std::string* error, std::string msg) {
  *error = std::move(msg);
  Context c;
  c.state = State::kError;
  return {c, 0};
}

size_t TagNameEnd(std::string_view s, size_t i) {
  while (i < s.size() && (IsASCIILetter(s[i]) || (s[i] >= '0' && s[i] <= '9') || s[i] == '-' || s[i] == ':')) ++i;
  return i;
}

// Plain text up to the first "<" that could begin markup. For "a < b" the "<" is followed by a
// space, so the step stops just past it and the next one goes on as text.
Step TText(Context c, std::string_view s) {
  size_t i = s.find('<');
  if (i == std::string_view::npos) return {c, s.size()};
  size_t j = i + 1;
  // The run ends right after "<", so what it starts depends on the next run; TTagOpen takes over
  // there.
  if (j == s.size()) {
    c.state = State::kTagOpen;
    return {c, s.size()};
  }
  if (s.substr(j, 3) == "!--") {
    c.state = State::kHTMLComment;
    return {c, j + 3};
  }
  bool end = false;
  if (s[j] == '/') {
    if (j + 1 == s.size()) {
      c.state = State::kEndTagOpen;
      return {c, s.size()};
    }
    end = true;
    ++j;
  }
  if (!IsASCIILetter(s[j])) return {c, j};  // "<" that starts no tag is text
  size_t k = TagNameEnd(s, j);
  Context t;
  t.state = State::kTag;
  // An end tag opens no content, so it carries kNone and ContentOf returns to plain text at its
  // ">".
  t.element = end ? Element::kNone : ElementOf(s.substr(j, k - j));
  return {t, k};
}

// Text after a "<" or "</" that ended the previous run.
Step TTagOpen(Context c, std::string_view s) {
  // The state remembers whether the "/" was already seen in an earlier run. s must not be empty,
  // which the loop in AfterText ensures.
  bool end = c.state == State::kEndTagOpen;
  size_t j = 0;
  if (!end && s[0] == '/') {
    if (s.size() == 1) {
      c.state = State::kEndTagOpen;
      return {c, 1};
    }
    end = true;
    j = 1;
  }
  if (!end && s.substr(0, 3) == "!--") {
    c.state = State::kHTMLComment;
    return {c, 3};
  }
  if (!IsASCIILetter(s[j])) {
    c.state = State::kText;
    // The "<" turned out to be text. j may be 0 here, and the change to kText is what moves the
    // loop on.
    return {c, j};
  }
  size_t k = TagNameEnd(s, j);
  Context t;
  t.state = State::kTag;
  t.element = end ? Element::kNone : ElementOf(s.substr(j, k - j));
  return {t, k};
}

size_t AttrNameEnd(std::string_view s, size_t i, bool starts_name) {
  // The first character of a name may be "=" (a browser reads "<a =x>" so).
  if (starts_name && i < s.size() && s[i] == '=') ++i;
  while (i < s.size() && !IsHTMLSpace(s[i]) && s[i] != '=' && s[i] != '>' && s[i] != '/') ++i;
  return i;
}

Step CheckAttrName(std::string_view name, std::string* error) {
  // A quote or "<" inside a name makes the tag's reading doubtful, so it is an error rather than a
  // guess. On success callers look only at the state of the returned step, not at its context.
  size_t bad = name.find_first_of("\"'<");
  if (bad != std::string_view::npos) {
    return failStep(error, fmt::format("'{}' in attribute name: {}", name[bad], Quote(name.substr(0, 32))));
  }
  return {Context{}, 0};
}

Step TTag(Context c, std::string_view s, std::string* error) {
  size_t i = 0;
  while (i < s.size() && IsHTMLSpace(s[i])) ++i;
  if (i == s.size()) return {c, s.size()};
  if (s[i] == '>' || s.substr(i, 2) == "/>") {
    // A browser ignores the "/" of "<script/>": the element's content follows either way.
    return {ContentOf(c.element), i + (s[i] == '>' ? 1 : 2)};
  }
  // A "/" that does not close the tag is skipped like a space.
  if (s[i] == '/') return {c, i + 1};
  // Space, "/" and ">" are dealt with above and a leading "=" is taken into the name, so j is
  // always past i and the step makes progress.
  size_t j = AttrNameEnd(s, i, true);
  std::string_view name = s.substr(i, j - i);
  if (Step st = CheckAttrName(name, error); st.c.state == State::kError) return st;
  // The kind is kept in the context until the value begins, when TBeforeValue turns it into a
  // state.
  c.attr = AttrKindOf(name, c.element);
  c.state = j == s.size() ? State::kAttrName : State::kAfterName;
  return {c, j};
}

Step TAttrName(Context c, std::string_view s, std::string* error) {
  // The name has already begun, so here a "=" at the front ends it instead of belonging to it.
  size_t j = AttrNameEnd(s, 0, false);
  if (Step st = CheckAttrName(s.substr(0, j), error); st.c.state == State::kError) return st;
  if (j == s.size()) return {c, j};
  c.state = State::kAfterName;
  return {c, j};
}

Step TAfterName(Context c, std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsHTMLSpace(s[i])) ++i;
  if (i == s.size()) return {c, s.size()};
  if (s[i] == '=') {
    c.state = State::kBeforeValue;
    return {c, i + 1};
  }
  // Another attribute (or the tag's end) follows a value-less attribute.
  c.state = State::kTag;
  // Without this the next attribute could inherit the kind of one that had no value.
  c.attr = AttrKind::kNone;
  return {c, i};
}

// Chooses the delimiter and the language of the value. For "<a b=>" it sees ">", consumes nothing
// and enters an unquoted value; TAttrValue finds that value empty and returns to the tag, and TTag
// then takes the ">".
Step TBeforeValue(Context c, std::string_view s) {
  size_t i = 0;
  while (i < s.size() && IsHTMLSpace(s[i])) ++i;
  if (i == s.size()) return {c, s.size()};
  Delim d = Delim::kSpaceOrTagEnd;
  if (s[i] == '"') {
    d = Delim::kDoubleQuote;
    ++i;
  } else if (s[i] == '\'') {
    d = Delim::kSingleQuote;
    ++i;
  }
  c.state = ValueStateOf(c.attr);
  c.delim = d;
  // Every value starts afresh, with no URL text seen yet and a "/" that would begin a regexp.
  c.url_part = URLPart::kNone;
  c.js_ctx = JSCtx::kRegexp;
  return {c, i};
}

Step THTMLComment(Context c, std::string_view s) {
  size_t i = s.find("-->");
  if (i == std::string_view::npos) return {c, s.size()};
  Context t;
  return {t, i + 3};
}

// Inside a quoted JavaScript string or a regexp: ends at the unescaped delimiter.
Step TJSDelimited(Context c, std::string_view s, std::string* error) {
  char quote = c.state == State::kJSDqStr ? '"' : c.state == State::kJSSqStr ? '\'' : '/';
  // In a regexp a "/" within brackets is literal, so "/[/]/" ends at its last slash.
  bool in_class = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char ch = s[i];
    if (ch == '\\') {
      // The backslash would apply to whatever follows this run, and the context has no way to
      // record that.
      if (++i == s.size()) {
        return failStep(error, fmt::format("unfinished escape sequence in JS string: {}", Quote(s.substr(0, 32))));
      }
    } else if (quote == '/' && ch == '[') {
      in_class = true;
    } else if (quote == '/' && ch == ']') {
      in_class = false;
    } else if (ch == quote && !in_class) {
      c.state = State::kJS;
      // A finished string or regexp is a value, so a "/" after it divides.
      c.js_ctx = JSCtx::kDivOp;
      return {c, i + 1};
    }
  }
  // in_class is local and would be lost with the end of the run, so a run may not end inside a
  // charset.
  if (in_class) {
    return failStep(error, fmt::format("unfinished JS regexp charset: {}", Quote(s.substr(0, 32))));
  }
  return {c, s.size()};
}

Step TJSTmplLit(Context c, std::string_view s, std::string* error) {
  for (size_t i = 0; i < s.size(); ++i) {
    char ch = s[i];
    if (ch == '\\') {
      if (++i == s.size()) {
        return failStep(error, fmt::format("unfinished escape sequence in JS string: {}", Quote(s.substr(0, 32))));
      }
    } else if (ch == '`') {
      c.state = State::kJS;
      c.js_ctx = JSCtx::kDivOp;
      return {c, i + 1};
    } else if (ch == '$' && i + 1 < s.size() && s[i + 1] == '{') {
      if (c.tmpl_depth == c.braces.size()) return failStep(error, "JS template literals nested too deeply");
      // Each "${" opens a level with its own count of open braces, so that TJS can tell the "}"
      // ending it from one ending a block or object. For "${ {a:1} }" the count goes from 0 to 1
      // and back to 0, and the last "}" finds 0 and returns to the literal. The check above keeps
      // the index inside the fixed array.
      c.braces[c.tmpl_depth++] = 0;
      c.state = State::kJS;
      c.js_ctx = JSCtx::kRegexp;
      return {c, i + 2};
    }
  }
  return {c, s.size()};
}

Step TJS(Context c, std::string_view s, std::string* error) {
  for (size_t i = 0; i < s.size(); ++i) {
    char ch = s[i];
    switch (ch) {
      case '"':
      case '\'':
      case '`':
        // Saves what the code before the quote implies, using the older answer if only space came
        // before.
        c.js_ctx = NextJSCtx(s.substr(0, i), c.js_ctx);
        c.state = ch == '"' ? State::kJSDqStr : ch == '\'' ? State::kJSSqStr : State::kJSTmplLit;
        return {c, i + 1};
      case '/':
        if (i + 1 < s.size() && (s[i + 1] == '/' || s[i + 1] == '*')) {
          c.state = s[i + 1] == '/' ? State::kJSLineCmt : State::kJSBlockCmt;
          return {c, i + 2};
        }
        switch (NextJSCtx(s.substr(0, i), c.js_ctx)) {
          case JSCtx::kRegexp:
            c.state = State::kJSRegexp;
            return {c, i + 1};
          case JSCtx::kDivOp:
            // After a division operator an operand must come, so a following "/" would start a
            // regexp.
            c.js_ctx = JSCtx::kRegexp;
            return {c, i + 1};
          case JSCtx::kUnknown:
            return failStep(error, fmt::format("'/' could start a division or regexp: {}", Quote(s.substr(i, 32))));
        }
        break;
      case '{':
        // Outside a template literal braces need no counting, and the scan simply goes on.
        if (c.tmpl_depth > 0) {
          ++c.braces[c.tmpl_depth - 1];
          c.js_ctx = JSCtx::kRegexp;
          return {c, i + 1};
        }
        break;
      case '}':
        if (c.tmpl_depth > 0) {
          uint8_t& depth = c.braces[c.tmpl_depth - 1];
          if (depth == 0) {
            // The "}" that closes a "${" returns to the template literal.
            --c.tmpl_depth;
            c.state = State::kJSTmplLit;
          } else {
            --depth;
            c.js_ctx = JSCtx::kRegexp;
          }
          return {c, i + 1};
        }
        break;
      case '<':
        if (s.substr(i, 4) == "<!--") {
          c.state = State::kJSLineCmt;
          return {c, i + 4};
        }
        break;
      case '-':
        if (s.substr(i, 3) == "-->") {
          // "-->" starts a comment only at the beginning of a line.
          size_t k = i;
          while (k > 0 && (s[k - 1] == ' ' || s[k - 1] == '\t')) --k;
          // The line break has to be in s itself. TLineComment leaves the break unconsumed, so a
          // "-->" on the line after a line comment is still recognized.
          if (k > 0 && s[k - 1] == '\n') {
            c.state = State::kJSLineCmt;
            return {c, i + 3};
          }
        }
        break;
      default:
        break;
    }
  }
  // Records for the next run what a "/" at its start would mean.
  c.js_ctx = NextJSCtx(s, c.js_ctx);
  return {c, s.size()};
}

Step TBlockComment(Context c, std::string_view s, State after) {
  size_t i = s.find("*/");
  if (i == std::string_view::npos) return {c, s.size()};
  c.state = after;
  return {c, i + 2};
}

Step TLineComment(Context c, std::string_view s, State after) {
  // The line break ends the comment and stays part of the code.
  size_t i = s.find_first_of("\n\r");
  size_t u = s.find("\xE2\x80\xA8");
  size_t u2 = s.find("\xE2\x80\xA9");
  // The two byte sequences are the UTF-8 forms of U+2028 and U+2029, which also end a line in
  // JavaScript. npos is the largest size_t, so min picks the earliest break found and gives npos
  // only when there is none.
  i = std::min({i, u, u2});
  if (i == std::string_view::npos) return {c, s.size()};
  c.state = after;
  return {c, i};
}

Step TCSS(Context c, std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    char ch = s[i];
    if (ch == '"' || ch == '\'') {
      c.state = ch == '"' ? State::kCSSDqStr : State::kCSSSqStr;
      c.url_part = URLPart::kNone;
      return {c, i + 1};
    }
    if (ch == '/' && i + 1 < s.size() && (s[i + 1] == '*' || s[i + 1] == '/')) {
      c.state = s[i + 1] == '*' ? State::kCSSBlockCmt : State::kCSSLineCmt;
      return {c, i + 2};
    }
    // The character before "url" must not continue a name, so "myurl(" is no URL while ":URL(" is
    // one.
    if (ch == '(' && i >= 3 && EqualFoldASCII(s.substr(i - 3, 3), "url") &&
        (i == 3 || !(IsASCIILetter(s[i - 4]) || s[i - 4] == '-' || s[i - 4] == '_'))) {
      // For "url( 'x" the space is skipped and the state becomes kCSSSqURL just past the quote.
      // Without a quote the URL begins at the first character that is not a space.
      size_t k = i + 1;
      while (k < s.size() && IsHTMLSpace(s[k])) ++k;
      c.url_part = URLPart::kNone;
      if (k < s.size() && s[k] == '"') {
        c.state = State::kCSSDqURL;
        return {c, k + 1};
      }
      if (k < s.size() && s[k] == '\'') {
        c.state = State::kCSSSqURL;
        return {c, k + 1};
      }
      c.state = State::kCSSURL;
      return {c, k};
    }
  }
  return {c, s.size()};
}

// Strings and url(...) in CSS: they may hold URLs, so their URL part is followed.
Step TCSSDelimited(Context c, std::string_view s, std::string* error) {
  for (size_t i = 0; i < s.size(); ++i) {
    char ch = s[i];
    bool ends = false;
    // The state names the one character that ends the text: its own quote, or ")" for an unquoted
    // url(). After a quoted url() the ")" is left to TCSS as ordinary CSS.
    switch (c.state) {
      case State::kCSSDqStr:
      case State::kCSSDqURL:
        ends = ch == '"';
        break;
      case State::kCSSSqStr:
      case State::kCSSSqURL:
        ends = ch == '\'';
        break;
      default:
        ends = ch == ')';
        break;
    }
    if (ch == '\\') {
      if (++i == s.size()) {
        return failStep(error, fmt::format("unfinished escape sequence in CSS string: {}", Quote(s.substr(0, 32))));
      }
      continue;
    }
    // A bare line break also ends the string or URL.
    if (ends || ch == '\n') {
      AdvanceURLPart(c, s.substr(0, i));
      c.state = State::kCSS;
      return {c, i + 1};
    }
  }
  // The run ended inside the text, so the part of the URL reached is kept for what follows.
  AdvanceURLPart(c, s);
  return {c, s.size()};
}

// The state machine inside one state, without element or attribute endings.
Step Inner(Context c, std::string_view s, std::string* error) {
  switch (c.state) {
    case State::kText:
      return TText(c, s);
    case State::kTagOpen:
    case State::kEndTagOpen:
      return TTagOpen(c, s);
    case State::kTag:
      return TTag(c, s, error);
    case State::kAttrName:
      return TAttrName(c, s, error);
    case State::kAfterName:
      return TAfterName(c, s);
    case State::kBeforeValue:
      return TBeforeValue(c, s);
    case State::kHTMLComment:
      return THTMLComment(c, s);
    case State::kRCDATA:
    case State::kAttr:
    case State::kSrcset:
    case State::kDead:
      // These have no inner structure to follow; where the text stops is decided by Advance or
      // TAttrValue.
      return {c, s.size()};
    case State::kURL:
      // The text here has no delimiter in it, as TAttrValue has already cut the value there.
      AdvanceURLPart(c, s);
      return {c, s.size()};
    case State::kJS:
      return TJS(c, s, error);
    case State::kJSDqStr:
    case State::kJSSqStr:
    case State::kJSRegexp:
      return TJSDelimited(c, s, error);
    case State::kJSTmplLit:
      return TJSTmplLit(c, s, error);
    case State::kJSBlockCmt:
      return TBlockComment(c, s, State::kJS);
    case State::kJSLineCmt:
      return TLineComment(c, s, State::kJS);
    case State::kCSS:
      return TCSS(c, s);
    case State::kCSSDqStr:
    case State::kCSSSqStr:
    case State::kCSSDqURL:
    case State::kCSSSqURL:
    case State::kCSSURL:
      return TCSSDelimited(c, s, error);
    case State::kCSSBlockCmt:
      return TBlockComment(c, s, State::kCSS);
    case State::kCSSLineCmt:
      return TLineComment(c, s, State::kCSS);
    case State::kError:
      break;
  }
  return failStep(error, "internal: text in an error context");
}

// An attribute value up to its closing delimiter, read after its character
// references are decoded, as the browser reads it.
Step TAttrValue(Context c, std::string_view s, std::string* error) {
  size_t end;
  switch (c.delim) {
    case Delim::kDoubleQuote:
      end = s.find('"');
      break;
    case Delim::kSingleQuote:
      end = s.find('\'');
      break;
    default:
      end = s.find_first_of(" \t\n\f\r>");
      break;
  }
  // The delimiter is looked for in the raw text, before decoding, so "&quot;" does not end a
  // double-quoted value.
  size_t i = end == std::string_view::npos ? s.size() : end;
  std::string_view raw = s.substr(0, i);
  if (c.delim == Delim::kSpaceOrTagEnd) {
    // Without quotes these characters suggest a misplaced or missing quote, so they are refused.
    size_t bad = raw.find_first_of("\"'<=`");
    if (bad != std::string_view::npos) {
      return failStep(error, fmt::format("'{}' in unquoted attr: {}", raw[bad], Quote(raw.substr(0, 32))));
    }
  }
  std::string decoded;
  std::string_view value = raw;
  if (raw.find('&') != std::string_view::npos) {
    // In onclick="f(&quot;a the decoded text is f("a, so the value stands inside a double-quoted
    // JavaScript string, which the raw text would not show. decoded has to outlive value, which is
    // a view into it.
    decoded = DecodeEntities(raw);
    value = decoded;
  }
  Context in = c;
  // The same loop as in AfterText, but through Inner, since end tags mean nothing inside an
  // attribute. k counts decoded bytes and must not be used as a position in s.
  for (size_t k = 0; k < value.size();) {
    Step st = Inner(in, value.substr(k), error);
    if (st.c.state == State::kError) return st;
    in = st.c;
    k += st.n;
  }
  // No delimiter yet: the state inside the value, with its delim, goes on into the next run.
  if (end == std::string_view::npos) return {in, s.size()};
  // Back in the tag with the delimiter and attribute cleared. The element is kept, as TTag needs
  // it to choose the content at ">".
  Context t;
  t.state = State::kTag;
  t.element = c.element;
  // A script of another type, such as "text/template", holds no JavaScript, so its content is then
  // followed as HTML text.
  if (c.attr == AttrKind::kScriptType && !IsJSType(TrimSpace(raw))) t.element = Element::kNone;
  // A closing quote is consumed; the space or ">" after an unquoted value is left for TTag, which
  // needs to see the ">".
  return {t, i + (c.delim == Delim::kSpaceOrTagEnd ? 0 : 1)};
}

std::string_view StateName(State s) {
  switch (s) {
    case State::kText: return "HTML text";
    case State::kTagOpen: return "a tag name";
    case State::kEndTagOpen: return "an end tag name";
    case State::kTag: return "a tag";
    case State::kAttrName: return "an attribute name";
    case State::kAfterName: return "the space after an attribute name";
    case State::kBeforeValue: return "the place of an attribute value";
    case State::kHTMLComment: return "an HTML comment";
    case State::kRCDATA: return "raw text";
    case State::kAttr: return "an attribute value";
    case State::kURL: return "a URL";
    case State::kSrcset: return "a srcset";
    case State::kJS: return "JavaScript";
    case State::kJSDqStr: return "a double-quoted JavaScript string";
    case State::kJSSqStr: return "a single-quoted JavaScript string";
    case State::kJSTmplLit: return "a JavaScript template literal";
    case State::kJSRegexp: return "a JavaScript regular expression";
    case State::kJSBlockCmt: return "a JavaScript block comment";
    case State::kJSLineCmt: return "a JavaScript line comment";
    case State::kCSS: return "CSS";
    case State::kCSSDqStr: return "a double-quoted CSS string";
    case State::kCSSSqStr: return "a single-quoted CSS string";
    case State::kCSSDqURL: return "a double-quoted CSS url()";
    case State::kCSSSqURL: return "a single-quoted CSS url()";
    case State::kCSSURL: return "a CSS url()";
    case State::kCSSBlockCmt: return "a CSS block comment";
    case State::kCSSLineCmt: return "a CSS line comment";
    case State::kDead: return "unreachable code";
    case State::kError: return "an error";
  }
  return "?";
}

}  // namespace

bool IsComment(State s) {
  return s == State::kHTMLComment || s == State::kJSBlockCmt || s == State::kJSLineCmt ||
         s == State::kCSSBlockCmt || s == State::kCSSLineCmt;
}

bool IsJSType(std::string_view mime) {
  // "text/javascript; charset=utf-8" is JavaScript; so are modules and JSON data blocks.
  if (size_t semi = mime.find(';'); semi != std::string_view::npos) mime = mime.substr(0, semi);
  // The type is compared without its parameters, surrounding space or letter case. An empty type
  // counts as JavaScript.
  std::string m = ToLowerASCII(TrimSpace(mime));
  static constexpr std::string_view kTypes[] = {
      "",
      "module",
      "text/javascript",
      "application/javascript",
      "application/ecmascript",
      "application/x-ecmascript",
      "application/x-javascript",
      "application/json",
      "application/ld+json",
      "text/ecmascript",
      "text/jscript",
      "text/livescript",
      "text/x-ecmascript",
      "text/x-javascript",
  };
  for (auto t : kTypes) {
    if (m == t) return true;
  }
  return false;
}

// The order of the tests matters, as the first match wins and later steps shorten the name.
// Directive prefixes come before the namespace is cut, or ":class" would become "class", and
// "srcset" and "srcdoc" come before the search for "src", which would call both URLs.
AttrKind AttrKindOf(std::string_view raw, Element element) {
  std::string name = ToLowerASCII(raw);
  if (element == Element::kScript && name == "type") return AttrKind::kScriptType;
  // "data-href" is treated as "href", so the prefix does not hide an attribute's kind.
  if (name.starts_with("data-")) name.erase(0, 5);
  // The page scripts evaluate these as JavaScript: directive and event
  // attributes ("x-data", "@click", ":class", "x-on:...", "hx-on:...").
  if (name.starts_with('@') || name.starts_with(':') || name.starts_with("x-on:") || name.starts_with("x-bind:") ||
      name.starts_with("hx-on")) {
    return AttrKind::kScript;
  }
  if (name.starts_with("x-")) {
    // Modifiers after a dot do not count: "x-model.number" is looked up as "x-model".
    std::string_view directive = std::string_view(name).substr(0, name.find('.'));
    static constexpr std::string_view kScriptDirectives[] = {"x-data", "x-init",  "x-show",   "x-text",
                                                             "x-html", "x-model", "x-modelable", "x-effect",
                                                             "x-if",   "x-for",   "x-id"};
    for (auto d : kScriptDirectives) {
      if (directive == d) return AttrKind::kScript;
    }
  }
  // Attributes that make the page request a URL.
  static constexpr std::string_view kRequestAttrs[] = {"hx-get",    "hx-post",     "hx-put",        "hx-patch",
                                                       "hx-delete", "hx-push-url", "hx-replace-url"};
  for (auto a : kRequestAttrs) {
    if (name == a) return AttrKind::kURL;
  }
  if (size_t colon = name.find(':'); colon != std::string::npos) {
    if (name.substr(0, colon) == "xmlns") return AttrKind::kURL;
    name.erase(0, colon + 1);  // "xlink:href" is an href
  }
  // Any name beginning with "on" counts as an event handler, so newer or custom events need no
  // list.
  if (name.starts_with("on")) return AttrKind::kScript;
  static constexpr std::string_view kURLAttrs[] = {"action",   "archive", "background", "cite",   "classid",
                                                   "codebase", "data",    "formaction", "href",   "icon",
                                                   "longdesc", "manifest", "poster",    "profile", "src",
                                                   "usemap",   "xmlns",   "ping"};
  for (auto a : kURLAttrs) {
    if (name == a) return AttrKind::kURL;
  }
  if (name == "srcset" || name == "imagesrcset") return AttrKind::kSrcset;
  // Names that hold "src" but no URL: a frame's whole document (escaped as
  // any attribute holding HTML) and a track's language.
  if (name == "srcdoc" || name == "srclang") return AttrKind::kNone;
  if (name == "style") return AttrKind::kStyle;
  // A guess from the name for attributes in no list: "data-image-url" is treated as a URL.
  if (name.find("src") != std::string::npos || name.find("uri") != std::string::npos ||
      name.find("url") != std::string::npos) {
    return AttrKind::kURL;
  }
  return AttrKind::kNone;
}

// One step from c, with s not empty. An attribute value is cut at its delimiter, element content
// at its end tag, and anything else goes to Inner unbounded.
Step Advance(Context c, std::string_view s, std::string* error) {
  if (c.delim != Delim::kNone && IsAttrValue(c.state)) return TAttrValue(c, s, error);
  if (c.delim == Delim::kNone && c.element != Element::kNone && IsElementContent(c.state)) {
    // Searched before the content is parsed, so "</script>" ends the script even in the middle of
    // a JavaScript string, as in a browser.
    size_t end = IndexEndTag(s, c.element);
    if (end == 0) {
      Context t;
      t.state = State::kTag;
      // Takes "</" and the name, 2 + 6 = 8 bytes for a script; TTag then reads the rest up to ">".
      // The fresh context drops the element and whatever string or comment was open.
      return {t, 2 + ElementName(c.element).size()};
    }
    // Only the text before the end tag is parsed now; the next call finds the tag at position 0.
    if (end != std::string_view::npos) s = s.substr(0, end);
  }
  return Inner(c, s, error);
}

// Runs Advance until the text is used up and returns the context that holds right after it. Empty
// text leaves c as it is, and an error ends the loop at once.
Context AfterText(Context c, std::string_view s, std::string* error) {
  for (size_t i = 0; i < s.size();) {
    Step st = Advance(c, s.substr(i), error);
    if (st.c.state == State::kError) return st.c;
    c = st.c;
    i += st.n;
  }
  return c;
}

// Decodes in a single pass, so "&amp;lt;" becomes "&lt;" and not "<". Whatever is not recognized
// is copied unchanged.
std::string DecodeEntities(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '&') {
      out.push_back(s[i++]);
      continue;
    }
    std::string_view rest = s.substr(i + 1);
    if (!rest.empty() && rest[0] == '#') {
      size_t k = 1;
      bool hex = k < rest.size() && (rest[k] == 'x' || rest[k] == 'X');
      if (hex) ++k;
      size_t start = k;
      uint32_t v = 0;
      // At most 8 digits are read, which fits 32 bits even in hex, so v cannot overflow.
      while (k < rest.size() && k - start < 8) {
        char ch = rest[k];
        int d = ch >= '0' && ch <= '9' ? ch - '0'
                : hex && ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
                : hex && ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                                                : -1;
        if (d < 0) break;
        v = v * (hex ? 16 : 10) + static_cast<uint32_t>(d);
        ++k;
      }
      if (k > start) {
        if (k < rest.size() && rest[k] == ';') ++k;
        // Zero, surrogates and values beyond Unicode become U+FFFD, the replacement character.
        if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) v = 0xFFFD;
        AppendRune(out, static_cast<char32_t>(v));
        // For "&#x27;" k has passed "#x27;" and stands at 5, so i moves on by 6, the whole
        // reference, and v is 39, a single quote.
        i += 1 + k;
        continue;
      }
    } else {
      static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
          {"amp;", "&"}, {"lt;", "<"}, {"gt;", ">"}, {"quot;", "\""}, {"apos;", "'"}, {"nbsp;", "\xC2\xA0"}};
      bool found = false;
      for (auto [name, text] : kNamed) {
        if (rest.starts_with(name)) {
          out += text;
          i += 1 + name.size();
          found = true;
          break;
        }
      }
      if (found) continue;
    }
    // No digits after "&#" or an unknown name: the "&" stands for itself and the scan goes on
    // after it.
    out.push_back(s[i++]);
  }
  return out;
}

std::string Context::Describe() const {
  std::string out(StateName(state));
  if (delim != Delim::kNone) {
    out += delim == Delim::kDoubleQuote   ? " in a double-quoted attribute"
           : delim == Delim::kSingleQuote ? " in a single-quoted attribute"
                                          : " in an unquoted attribute";
  }
  // In a tag the element is the one being opened, not one the position is inside of, so it is left
  // out.
  if (element != Element::kNone && state != State::kTag) {
    out += fmt::format(" inside <{}>", ElementName(element));
  }
  if (url_part == URLPart::kUnknown) out += " (unclear which part of the URL)";
  if (js_ctx == JSCtx::kUnknown && state == State::kJS) out += " (unclear whether a '/' divides or starts a regexp)";
  return out;
}

// Contexts with equal keys agree in every field written here, so a field added to Context that
// affects parsing belongs here too.
std::string Context::Key() const {
  std::string k = fmt::format("{}.{}.{}.{}.{}.{}.{}", static_cast<int>(state), static_cast<int>(delim),
                              static_cast<int>(url_part), static_cast<int>(js_ctx), static_cast<int>(attr),
                              static_cast<int>(element), static_cast<int>(tmpl_depth));
  // Only the levels in use are written, so counts left over from closed levels do not make equal
  // contexts differ. Two open levels with counts 0 and 1 add ".0.1".
  for (int i = 0; i < tmpl_depth; ++i) k += fmt::format(".{}", braces[i]);
  return k;
}

}  // namespace cv::tmpl::internal
