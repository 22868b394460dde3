#pragma once
// Where in an HTML document a point of template text lies, and how text moves
// that point: the state machine behind contextual escaping. Internal.
//
// The model follows how a browser reads the markup: text, tags and attribute
// names and values; URLs in URL-valued attributes; JavaScript in <script>,
// event-handler attributes and script-valued attributes (its strings, regular
// expressions, template literals and comments); CSS in <style> and style
// attributes (its strings, url(...) and comments); the raw text of <title>
// and <textarea>; HTML comments.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace cv::tmpl::internal {

enum class State : uint8_t {
  kText,         // HTML text
  kTagOpen,      // just after "<" at the end of a text run: a tag name may follow
  kEndTagOpen,   // just after "</" likewise
  kTag,          // inside a tag, between attributes
  kAttrName,     // inside an attribute name
  kAfterName,    // after an attribute name, before "="
  kBeforeValue,  // after "=", before the value
  kHTMLComment,  // <!-- ... -->
  kRCDATA,       // inside <title> or <textarea>
  kAttr,         // a plain attribute value
  kURL,          // a URL attribute value
  kSrcset,       // a srcset attribute value
  kJS,           // JavaScript outside strings, regexps and comments
  kJSDqStr,      // "..."
  kJSSqStr,      // '...'
  kJSTmplLit,    // `...`
  kJSRegexp,     // /.../
  kJSBlockCmt,   // /* ... */
  kJSLineCmt,    // // ...
  kCSS,          // CSS outside strings, URLs and comments
  kCSSDqStr,
  kCSSSqStr,
  kCSSDqURL,     // url("...")
  kCSSSqURL,     // url('...')
  kCSSURL,       // url(...)
  kCSSBlockCmt,
  kCSSLineCmt,
  kDead,         // unreachable: after {{break}} or {{continue}}
  kError,
};

enum class Delim : uint8_t { kNone, kDoubleQuote, kSingleQuote, kSpaceOrTagEnd };
enum class URLPart : uint8_t { kNone, kPreQuery, kQueryOrFrag, kUnknown };
enum class JSCtx : uint8_t { kRegexp, kDivOp, kUnknown };  // what a "/" would start
enum class AttrKind : uint8_t { kNone, kScript, kScriptType, kStyle, kURL, kSrcset };
enum class Element : uint8_t { kNone, kScript, kStyle, kTextarea, kTitle };

struct Context {
  State state = State::kText;
  Delim delim = Delim::kNone;
  URLPart url_part = URLPart::kNone;
  JSCtx js_ctx = JSCtx::kRegexp;
  AttrKind attr = AttrKind::kNone;
  Element element = Element::kNone;
  // Open "${" of JavaScript template literals, and the "{" depth inside each.
  uint8_t tmpl_depth = 0;
  std::array<uint8_t, 4> braces{};

  bool operator==(const Context&) const = default;
  // A readable name for messages: "a double-quoted URL attribute value".
  std::string Describe() const;
  // A compact key for naming a template escaped for this context.
  std::string Key() const;
};

// The kind of value an attribute holds, from its name (and element).
AttrKind AttrKindOf(std::string_view name, Element element);

bool IsComment(State s);
bool IsJSType(std::string_view mime);  // the type of a <script> that runs as JavaScript

// Advances c over a prefix of s that keeps one state; returns the new context
// and how many bytes were read (at least one, when s is not empty). On a
// markup error the context has state kError and *error says why.
struct Step {
  Context c;
  size_t n;
};
Step Advance(Context c, std::string_view s, std::string* error);

// The context after all of s (no comment stripping); kError on failure.
Context AfterText(Context c, std::string_view s, std::string* error);

// Decodes the HTML character references of an attribute value: &amp; &lt;
// &gt; &quot; &apos; &nbsp; &#NN; &#xHH; (others stay as written).
std::string DecodeEntities(std::string_view s);

// The HTML parser's space characters.
inline bool IsHTMLSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace cv::tmpl::internal
