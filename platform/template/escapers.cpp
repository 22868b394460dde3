#include "platform/template/escapers.h"

#include <array>
#include <charconv>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>

#include "internal/base/percent.h"
#include "internal/base/text.h"
#include "platform/template/context.h"
#include "platform/template/format.h"

namespace cv::tmpl::internal {
namespace {

using Table = std::array<std::string_view, 256>;

constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";

// HTML character references for the characters that end or start markup.
// "+" is escaped too, since some old browsers read UTF-7.
constexpr Table MakeHTMLTable(bool escape_amp, bool nospace) {
  Table t{};
  t[0] = kReplacementChar;
  t['"'] = "&#34;";
  if (escape_amp) t['&'] = "&amp;";
  t['\''] = "&#39;";
  t['+'] = "&#43;";
  t['<'] = "&lt;";
  t['>'] = "&gt;";
  if (nospace) {
    // An unquoted value ends at white space; "=" and "`" confuse some parsers.
    t['\t'] = "&#9;";
    t['\n'] = "&#10;";
    t['\v'] = "&#11;";
    t['\f'] = "&#12;";
    t['\r'] = "&#13;";
    t[' '] = "&#32;";
    t['='] = "&#61;";
    t['`'] = "&#96;";
    t[0] = "&#xfffd;";
  }
  return t;
}

constexpr Table kHTMLTable = MakeHTMLTable(true, false);
constexpr Table kHTMLNormTable = MakeHTMLTable(false, false);
constexpr Table kNospaceTable = MakeHTMLTable(true, true);
constexpr Table kNospaceNormTable = MakeHTMLTable(false, true);

using Mask = std::array<bool, 256>;

constexpr Mask MaskOf(const Table& t) {
  Mask m{};
  for (size_t i = 0; i < 256; ++i) m[i] = !t[i].empty();
  return m;
}

template <const Table& T>
void Replace(std::string_view s, std::string& out) {
  static constexpr Mask kMask = MaskOf(T);
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = p + s.size();
  const auto* run = p;
  for (;;) {
    // Eight bytes a step while none of them is replaced, one test for all
    // eight; then byte by byte to the one that is.
    while (end - p >= 8 && !(kMask[p[0]] | kMask[p[1]] | kMask[p[2]] | kMask[p[3]] | kMask[p[4]] | kMask[p[5]] |
                             kMask[p[6]] | kMask[p[7]])) {
      p += 8;
    }
    while (p != end && !kMask[*p]) ++p;
    out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    if (p == end) return;
    out.append(T[*p]);
    run = ++p;
  }
}

// The text of an HTML fragment without its tags and comments.
std::string StripTags(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == '<' && i + 1 < s.size()) {
      char n = s[i + 1];
      bool letter = (n >= 'a' && n <= 'z') || (n >= 'A' && n <= 'Z');
      if (s.substr(i, 4) == "<!--") {
        size_t end = s.find("-->", i + 4);
        i = end == std::string_view::npos ? s.size() : end + 3;
        continue;
      }
      if (letter || n == '/' || n == '!' || n == '?') {
        char quote = 0;
        size_t k = i + 1;
        for (; k < s.size(); ++k) {
          if (quote) {
            if (s[k] == quote) quote = 0;
          } else if (s[k] == '"' || s[k] == '\'') {
            quote = s[k];
          } else if (s[k] == '>') {
            break;
          }
        }
        i = k < s.size() ? k + 1 : s.size();
        continue;
      }
    }
    out.push_back(s[i++]);
  }
  return out;
}

bool IsASCIIAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

void AttrName(std::string_view s, Content c, std::string& out) {
  if (c == Content::kHTMLAttr) {
    out += s;
    return;
  }
  // Only plain names made of letters and digits; nothing that would make the
  // value a script, a style or a URL.
  std::string name = ToLowerASCII(s);
  bool ok = !name.empty() && AttrKindOf(name, Element::kNone) == AttrKind::kNone;
  for (char ch : name) ok = ok && IsASCIIAlnum(ch);
  out += ok ? std::string_view(name) : kFilterFailsafe;
}

bool URLSchemeAllowed(std::string_view s) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos || s.substr(0, colon).find('/') != std::string_view::npos) return true;
  std::string scheme = ToLowerASCII(s.substr(0, colon));
  return scheme == "http" || scheme == "https" || scheme == "mailto";
}

// What a URL whose scheme is refused becomes.
constexpr std::string_view kFilteredURL = "#ZgotmplZ";
static_assert(kFilteredURL.substr(1) == kFilterFailsafe);

constexpr char kHex[] = "0123456789ABCDEF";

// Percent-encodes what a URL may not hold as is. Normalizing keeps the URL's
// structure (the reserved characters and existing escapes); escaping encodes
// all but the unreserved characters.
constexpr PercentEncoding kURLNormalized{"!#$&*+,/:;=?@[]%"};

void ProcessURL(std::string_view s, bool normalize, std::string& out) {
  AppendPercentEncoded(out, s, normalize ? kURLNormalized : kURLComponent);
}

void Srcset(std::string_view s, Content c, std::string& out) {
  if (c == Content::kSrcset) {
    out += s;
    return;
  }
  if (c == Content::kURL) {
    // One trusted URL: commas would split it into candidates.
    std::string norm;
    ProcessURL(s, true, norm);
    for (char ch : norm) {
      if (ch == ',') {
        out += "%2c";
      } else {
        out.push_back(ch);
      }
    }
    return;
  }
  size_t start = 0;
  while (true) {
    size_t comma = s.find(',', start);
    std::string_view part = s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    size_t i = 0;
    while (i < part.size() && IsHTMLSpace(part[i])) ++i;
    size_t e = i;
    while (e < part.size() && !IsHTMLSpace(part[e])) ++e;
    std::string_view url = part.substr(i, e - i);
    std::string_view meta = part.substr(e);
    bool ok = URLSchemeAllowed(url);
    for (char ch : meta) ok = ok && (IsHTMLSpace(ch) || IsASCIIAlnum(ch) || ch == '.');
    if (ok) {
      out += part.substr(0, i);
      ProcessURL(url, true, out);
      out += meta;
    } else {
      out += "#";
      out += kFilterFailsafe;
    }
    if (comma == std::string_view::npos) break;
    out.push_back(',');
    start = comma + 1;
  }
}

enum JSStrKind { kString, kRegexp, kTemplate };

// Escapes for inside a JavaScript string, regexp or template literal. Every
// escape is also valid JSON, so script attributes holding JSON stay JSON.
void JSString(std::string_view s, JSStrKind kind, bool normalize, std::string& out) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    const char* r = nullptr;
    char buf[8];
    switch (c) {
      case '\t': r = "\\t"; break;
      case '\n': r = "\\n"; break;
      case '\r': r = "\\r"; break;
      case '\\':
        if (!normalize) r = "\\\\";
        break;
      case '"': r = "\\u0022"; break;
      case '\'': r = "\\u0027"; break;
      case '&': r = "\\u0026"; break;
      case '/': r = "\\/"; break;
      case '<': r = "\\u003c"; break;
      case '>': r = "\\u003e"; break;
      case '`': r = "\\u0060"; break;
      case '+': r = "\\u002b"; break;
      case 0xE2:
        // U+2028 and U+2029 end a line in older JavaScript.
        if (i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
            (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
          out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
          i += 2;
          continue;
        }
        break;
      default:
        break;
    }
    if (!r && kind == kRegexp) {
      switch (c) {
        case '$': case '(': case ')': case '*': case '-': case '.': case '?': case '[': case ']': case '^':
        case '{': case '|': case '}':
          buf[0] = '\\';
          buf[1] = static_cast<char>(c);
          buf[2] = 0;
          r = buf;
          break;
        default:
          break;
      }
    }
    if (!r && kind == kTemplate) {
      if (c == '$') r = "\\u0024";
      if (c == '{') r = "\\u007b";
      if (c == '}') r = "\\u007d";
    }
    if (!r && (c < 0x20 || c == 0x7F)) {
      buf[0] = '\\';
      buf[1] = 'u';
      buf[2] = '0';
      buf[3] = '0';
      buf[4] = "0123456789abcdef"[c >> 4];
      buf[5] = "0123456789abcdef"[c & 15];
      buf[6] = 0;
      r = buf;
    }
    if (r) {
      out += r;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

bool IsJSIdentByte(char c) {
  return IsASCIIAlnum(c) || c == '_' || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

// Escapes text for inside a JavaScript string: ascii(c) names the escape of
// an ASCII byte (or null); other control bytes become \u00XX, and U+2028 and
// U+2029, which end a line in older JavaScript, are escaped too. Invalid UTF-8
// becomes \ufffd when asked.
template <class Ascii>
void EscapeJSText(std::string_view s, std::string& out, bool fix_invalid, const char* hex, Ascii ascii) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t k = i;
      char32_t r = DecodeRune(s, k);
      if (r == static_cast<char32_t>(-1) && fix_invalid) {
        out += "\\ufffd";
      } else if (r == 0x2028 || r == 0x2029) {
        out += r == 0x2028 ? "\\u2028" : "\\u2029";
      } else {
        out.append(s.substr(i, k - i));
      }
      i = k;
      continue;
    }
    ++i;
    if (const char* e = ascii(c)) {
      out += e;
    } else if (c < 0x20 || c == 0x7F) {
      out += "\\u00";
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

void AppendJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  EscapeJSText(s, out, true, "0123456789abcdef", [](unsigned char c) -> const char* {
    switch (c) {
      case '"': return "\\\"";
      case '\\': return "\\\\";
      case '\n': return "\\n";
      case '\r': return "\\r";
      case '\t': return "\\t";
      case '<': return "\\u003c";
      case '>': return "\\u003e";
      case '&': return "\\u0026";
      default: return nullptr;
    }
  });
  out.push_back('"');
}

void AppendJSONNumber(std::string& out, double f) {
  if (!std::isfinite(f)) {
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(f);
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, f, sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view s(buf, p - buf);
  if (sci) {
    // "1e-07" reads as "1e-7".
    size_t e = s.find('e');
    out += s.substr(0, e + 2);
    std::string_view exp = s.substr(e + 2);
    while (exp.size() > 1 && exp[0] == '0') exp.remove_prefix(1);
    out += exp;
  } else {
    out += s;
  }
}

void AppendJSON(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::kNull:
    case Kind::kFunc:
      out += "null";
      return;
    case Kind::kBool:
      out += v.bool_value() ? "true" : "false";
      return;
    case Kind::kInt: {
      char buf[24];
      auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v.int_value());
      out.append(buf, static_cast<size_t>(p - buf));
      return;
    }
    case Kind::kFloat:
      AppendJSONNumber(out, v.float_value());
      return;
    case Kind::kString:
      AppendJSONString(out, v.string_value());
      return;
    case Kind::kTime:
      AppendJSONString(out, FormatRFC3339Nano(v.time_value(), 0));
      return;
    case Kind::kList:
      out.push_back('[');
      for (size_t i = 0, n = v.list_size(); i < n; ++i) {
        if (i) out.push_back(',');
        AppendJSON(out, v.at(i));
      }
      out.push_back(']');
      return;
    case Kind::kMap: {
      out.push_back('{');
      bool first = true;
      v.ForEach([&](std::string_view k, const Value& e) {
        if (!first) out.push_back(',');
        first = false;
        AppendJSONString(out, k);
        out.push_back(':');
        AppendJSON(out, e);
        return true;
      });
      out.push_back('}');
      return;
    }
    case Kind::kRecord: {
      out.push_back('{');
      bool first = true;
      v.ForEachField([&](std::string_view name, const Value& e) {
        if (!first) out.push_back(',');
        first = false;
        AppendJSONString(out, name);
        out.push_back(':');
        AppendJSON(out, e);
      });
      out.push_back('}');
      return;
    }
  }
}

void CSSEscape(std::string_view s, std::string& out) {
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    bool esc = c < 0x20 || c == 0x7F;
    switch (c) {
      case '"': case '&': case '\'': case '(': case ')': case '+': case '/': case ':': case ';': case '<':
      case '>': case '\\': case '{': case '}':
        esc = true;
        break;
      default:
        break;
    }
    if (!esc) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    out.push_back('\\');
    if (c == 0) {
      out += "fffd";
    } else {
      if (c >= 16) out.push_back("0123456789abcdef"[c >> 4]);
      out.push_back("0123456789abcdef"[c & 15]);
    }
    // A hex digit or a space after the escape would be read as part of it.
    if (i + 1 < s.size()) {
      char n = s[i + 1];
      if ((n >= '0' && n <= '9') || (n >= 'a' && n <= 'f') || (n >= 'A' && n <= 'F') || n == ' ' || n == '\t') {
        out.push_back(' ');
      }
    }
  }
}

void CSSValue(std::string_view s, Content c, std::string& out) {
  if (c == Content::kCSS) {
    out += s;
    return;
  }
  // A value may not open strings, comments, blocks, functions or new
  // declarations, nor spell the scripting hooks of old browsers.
  std::string letters;
  for (size_t i = 0; i < s.size(); ++i) {
    char ch = s[i];
    switch (ch) {
      case 0: case '"': case '\'': case '(': case ')': case '/': case ';': case '@': case '[': case '\\':
      case ']': case '`': case '{': case '}': case '<': case '>':
        out += kFilterFailsafe;
        return;
      case '-':
        if (i > 0 && s[i - 1] == '-') {
          out += kFilterFailsafe;
          return;
        }
        break;
      default:
        if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z')) letters.push_back(ch | 0x20);
    }
  }
  if (letters.find("expression") != std::string::npos || letters.find("mozbinding") != std::string::npos) {
    out += kFilterFailsafe;
    return;
  }
  out += s;
}

void Apply(Esc e, std::string_view s, Content c, std::string& out) {
  switch (e) {
    case Esc::kHTML:
      if (c == Content::kHTML) {
        out += s;
      } else {
        Replace<kHTMLTable>(s, out);
      }
      return;
    case Esc::kRCDATA:
      if (c == Content::kHTML) {
        Replace<kHTMLNormTable>(s, out);
      } else {
        Replace<kHTMLTable>(s, out);
      }
      return;
    case Esc::kAttr:
      if (c == Content::kHTML) {
        Replace<kHTMLNormTable>(StripTags(s), out);
      } else {
        Replace<kHTMLTable>(s, out);
      }
      return;
    case Esc::kAttrUnquoted: {
      size_t before = out.size();
      if (c == Content::kHTML) {
        Replace<kNospaceNormTable>(StripTags(s), out);
      } else {
        Replace<kNospaceTable>(s, out);
      }
      // An empty unquoted value would let the next attribute become the value.
      if (out.size() == before) out += kFilterFailsafe;
      return;
    }
    case Esc::kAttrName:
      AttrName(s, c, out);
      return;
    case Esc::kURLFilter:
      out += c == Content::kURL || URLSchemeAllowed(s) ? s : kFilteredURL;
      return;
    case Esc::kURLNormalize:
      ProcessURL(s, true, out);
      return;
    case Esc::kURLEscape:
      ProcessURL(s, c == Content::kURL, out);
      return;
    case Esc::kSrcset:
      Srcset(s, c, out);
      return;
    case Esc::kJSVal:
      if (c == Content::kJS) {
        out += s;
      } else if (c == Content::kJSStr) {
        out.push_back('"');
        out += s;
        out.push_back('"');
      } else {
        AppendJSONString(out, s);
      }
      return;
    case Esc::kJSStr:
      JSString(s, kString, c == Content::kJSStr, out);
      return;
    case Esc::kJSRegexp: {
      size_t before = out.size();
      JSString(s, kRegexp, false, out);
      // An empty regexp would turn "/{{.}}/" into a line comment.
      if (out.size() == before) out += "(?:)";
      return;
    }
    case Esc::kJSTmplLit:
      JSString(s, kTemplate, false, out);
      return;
    case Esc::kCSSValue:
      CSSValue(s, c, out);
      return;
    case Esc::kCSSEscape:
      CSSEscape(s, out);
      return;
    case Esc::kElide:
      return;
  }
}

}  // namespace

void AppendJSValue(std::string& out, const Value& v) {
  if (v.kind() == Kind::kString && (v.content() == Content::kJS || v.content() == Content::kJSStr)) {
    Apply(Esc::kJSVal, v.string_value(), v.content(), out);
    return;
  }
  size_t start = out.size();
  AppendJSON(out, v);
  // Keep the value from running into a neighbouring name or number ("x-{{.}}" with -1).
  if (out.size() > start && (IsJSIdentByte(out[start]) || IsJSIdentByte(out.back()))) {
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(start), ' ');
    out.push_back(' ');
  }
}

// Whether every escaper of chain leaves the text of an integer (ASCII digits
// and a minus sign) as it is: markup, attributes and URLs.
bool KeepsIntegers(std::span<const Esc> chain) {
  for (Esc e : chain) {
    switch (e) {
      case Esc::kHTML:
      case Esc::kRCDATA:
      case Esc::kAttr:
      case Esc::kAttrUnquoted:
      case Esc::kURLFilter:
      case Esc::kURLNormalize:
      case Esc::kURLEscape:
        break;
      default:
        return false;
    }
  }
  return true;
}

void RunEscapers(std::span<const Esc> chain, const Value& v, std::string& out, EscapeScratch& scratch) {
  if (chain.empty()) {
    AppendText(out, v);
    return;
  }
  if (chain[0] == Esc::kElide) return;
  if (v.kind() == Kind::kInt && KeepsIntegers(chain)) {
    AppendText(out, v);
    return;
  }
  std::string& a = scratch.a;
  std::string& b = scratch.b;
  std::string_view s;
  Content c = Content::kPlain;
  size_t first = 0;
  std::string* in = &a;
  in->clear();
  if (chain[0] == Esc::kJSVal) {
    if (chain.size() == 1) return AppendJSValue(out, v);
    AppendJSValue(*in, v);
    s = *in;
    first = 1;
  } else if (v.kind() == Kind::kString) {
    s = v.string_value();
    c = v.content();
  } else {
    AppendText(*in, v);
    s = *in;
  }
  for (size_t i = first; i < chain.size(); ++i) {
    if (i + 1 == chain.size()) {
      Apply(chain[i], s, c, out);
      return;
    }
    if (chain[i] == Esc::kURLFilter) {
      // The scheme check passes a URL on as it is: no copy to pass on.
      if (c != Content::kURL && !URLSchemeAllowed(s)) s = kFilteredURL;
      c = Content::kPlain;
      continue;
    }
    std::string* next = in == &a ? &b : &a;
    next->clear();
    Apply(chain[i], s, c, *next);
    s = *next;
    in = next;
    c = Content::kPlain;
  }
  out += s;
}

namespace {

// What one escaper keeps of plain text, byte by byte; false when the escaper
// looks at the text as a whole.
bool KeepsOf(Esc e, std::array<bool, 256>& keep) {
  static constexpr Mask kHTMLMask = MaskOf(kHTMLTable);
  static constexpr Mask kNospaceMask = MaskOf(kNospaceTable);
  for (int c = 0; c < 256; ++c) {
    bool kept;
    switch (e) {
      case Esc::kHTML:
      case Esc::kRCDATA:
      case Esc::kAttr:
        kept = !kHTMLMask[c];
        break;
      case Esc::kAttrUnquoted:
        kept = !kNospaceMask[c];
        break;
      case Esc::kURLFilter:
        // Without a colon there is no scheme to refuse.
        kept = c != ':';
        break;
      case Esc::kURLNormalize:
        kept = kURLNormalized.Keeps(static_cast<unsigned char>(c));
        break;
      case Esc::kURLEscape:
        kept = kURLComponent.Keeps(static_cast<unsigned char>(c));
        break;
      default:
        return false;
    }
    keep[c] = keep[c] && kept;
  }
  return true;
}

bool KeepsAll(const std::array<bool, 256>& keep, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = p + s.size();
  auto eight = [&keep](const unsigned char* q) {
    return keep[q[0]] & keep[q[1]] & keep[q[2]] & keep[q[3]] & keep[q[4]] & keep[q[5]] & keep[q[6]] & keep[q[7]];
  };
  if (end - p < 8) {
    bool all = true;
    while (p != end) all &= keep[*p++];
    return all;
  }
  for (; end - p > 8; p += 8) {
    if (!eight(p)) return false;
  }
  // The last eight bytes, overlapping what was read.
  return eight(end - 8);
}

}  // namespace

const Passing* PassingOf(std::span<const Esc> chain) {
  // A chain is its length and four bits an escaper; a longer chain than
  // any context makes simply runs whole.
  static_assert(static_cast<int>(Esc::kElide) < 16);
  if (chain.empty() || chain.size() > 15) return nullptr;
  uint64_t key = chain.size();
  for (Esc e : chain) key = key << 4 | static_cast<uint64_t>(e);
  static std::mutex mu;
  static std::map<uint64_t, std::unique_ptr<const Passing>> known;
  std::lock_guard lock(mu);
  auto it = known.find(key);
  if (it != known.end()) return it->second.get();
  auto p = std::make_unique<Passing>();
  p->keep.fill(true);
  bool bytewise = true;
  for (Esc e : chain) bytewise = bytewise && KeepsOf(e, p->keep);
  const Passing* got = bytewise ? p.get() : nullptr;
  known.emplace(key, bytewise ? std::move(p) : nullptr);
  return got;
}

void RunEscapers(std::span<const Esc> chain, const Passing* passing, const Value& v, std::string& out,
                 EscapeScratch& scratch) {
  if (passing) {
    // Integers are digits and a minus sign, which every such chain keeps.
    if (v.kind() == Kind::kInt) {
      AppendText(out, v);
      return;
    }
    if (v.kind() == Kind::kString && v.content() == Content::kPlain) {
      // An empty value is left to the chain: an unquoted attribute writes
      // something in its place.
      std::string_view s = v.string_value();
      if (!s.empty() && KeepsAll(passing->keep, s)) {
        out += s;
        return;
      }
    }
  }
  RunEscapers(chain, v, out, scratch);
}

void HTMLEscapeText(std::string_view s, std::string& out) {
  for (char ch : s) {
    switch (ch) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&#34;"; break;
      case 0: out += kReplacementChar; break;
      default: out.push_back(ch);
    }
  }
}

void JSEscapeText(std::string_view s, std::string& out) {
  EscapeJSText(s, out, false, kHex, [](unsigned char c) -> const char* {
    switch (c) {
      case '\\': return "\\\\";
      case '\'': return "\\'";
      case '"': return "\\\"";
      case '<': return "\\u003C";
      case '>': return "\\u003E";
      case '&': return "\\u0026";
      case '=': return "\\u003D";
      default: return nullptr;
    }
  });
}

void URLQueryEscapeText(std::string_view s, std::string& out) { AppendPercentEncoded(out, s, kFormComponent); }

}  // namespace cv::tmpl::internal
