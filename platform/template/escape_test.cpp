// Contextual escaping: a customer or staff name typed with markup and quotes,
// and other outside values, printed everywhere a real page puts them. Each row
// is the exact output; nothing typed may start a tag, leave its attribute or
// string, run as script or reach a javascript: URL.

#include <gtest/gtest.h>

#include "platform/template/template.h"
#include "platform/template/test_rows.h"

namespace cv::tmpl {
namespace {

// Builds the one map that the rows draw on, so changing an entry can alter the expected output of
// several rows. For instance "name" also fixes the three NAME_ macros below, and "n" must stay
// non-zero for the row that joins two branches in a URL to take the /a branch.
Value escapeData() {
  // Plain strings stand for outside text and get escaped, while the HTML, URL, HTMLAttr and JS
  // wrappers mark content that passes as it is in its own context: "safe" prints its tags in a div
  // but is escaped in a title. "nul" needs its explicit length, 9 letters + NUL + 2 letters = 12,
  // since a string built from the bare literal would stop at the NUL.
  return Map{
      {"name", R"(O'Brien <script>alert("1")</script>)"},
      {"evil", "javascript:alert(1)"},
      {"evil2", " JavaScript:alert(1)"},
      {"mail", "mailto:shop@example.com"},
      {"url", "https://shop.example/a b?q=1&r=2"},
      {"q", "a b&c/d"},
      {"img", "/img/a.png 1x, javascript:alert(1) 2x"},
      {"color", "#ff0000"},
      {"bad_css", "red;background:url(x)"},
      {"attrname", "onclick"},
      {"empty", ""},
      {"n", 42},
      {"neg", -1},
      {"max", INT64_MAX},
      {"min", INT64_MIN},
      {"list", List{"a", 1}},
      {"safe", HTML{"<b>bold</b>"}},
      {"safe_url", URL{"data:image/png;base64,AAAA"}},
      {"attrs", HTMLAttr{R"(class="x" id="y")"}},
      {"js", JS{R"({"a":1})"}},
      // Markup at the first and last byte and on both sides of every eighth.
      {"edges", R"(<bcdefg&"ijklmn'+pqrstuvwxyz>)"},
      {"long_plain", "Fish and chips, large 16"},
      {"nul", std::string("abcdefghi\0jk", 12)},
  };
}

// One template and its output. The fields are bare pointers to string literals, which live for the
// whole program, so rows can be copied freely.
struct EscapeCase {
  // Says what the row proves; the test body doesn't read it.
  const char* name;
  // Parsed as the body of "page". It may hold {{define}} blocks too, which is how the rows for
  // called templates bring their own helpers.
  const char* text;
  // The whole output, blanks included. Being a C string it cannot hold a NUL, but the NUL row
  // doesn't need one: it expects the bytes of U+FFFD in text and &#xfffd; in an unquoted value.
  const char* want;
};

// Keeps no state of its own; the row arrives through GetParam().
class EscapeTest : public ::testing::TestWithParam<EscapeCase> {};

// Parses, runs and compares a single row. The set and the data are built anew each time, so rows
// cannot affect one another and may be reordered.
TEST_P(EscapeTest, Escapes) {
  const EscapeCase& c = GetParam();
  // The name given here must match the one executed below.
  auto set = Set::ParseText("page", c.text);
  // ASSERT rather than EXPECT, because going on would dereference a set that holds an error. The
  // message is evaluated on failure alone, when error() is valid to call.
  ASSERT_TRUE(set.has_value()) << set.error().message();
  auto out = set->ExecuteToString("page", escapeData());
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, c.want);
}

// A macro and not a constant, so that the preprocessor can place it between adjacent literals in a
// row. It fits text, title and quoted attributes; an unquoted value also needs the blank written
// as &#32;, so that row spells its output out.
#define NAME_HTML "O&#39;Brien &lt;script&gt;alert(&#34;1&#34;)&lt;/script&gt;"
#define NAME_JSON R"("O'Brien \u003cscript\u003ealert(\"1\")\u003c/script\u003e")"
// Has no surrounding quotes, since the template supplies them, and both kinds of quote are
// escaped, so it fits either. It holds no character that attribute escaping changes, which is why
// the onclick and @click rows can reuse it.
#define NAME_JS_STR R"(O\u0027Brien \u003cscript\u003ealert(\u00221\u0022)\u003c\/script\u003e)"

const EscapeCase kEscapeCases[] = {
    // HTML text and raw text.
    {"name in text", "<p>{{.name}}</p>", "<p>" NAME_HTML "</p>"},
    {"name in title", "<title>{{.name}}</title>", "<title>" NAME_HTML "</title>"},
    {"name in textarea", "<textarea>{{.name}}</textarea>", "<textarea>" NAME_HTML "</textarea>"},
    {"safe HTML in text", "<div>{{.safe}}</div>", "<div><b>bold</b></div>"},
    {"safe HTML in title is text", "<title>{{.safe}}</title>", "<title>&lt;b&gt;bold&lt;/b&gt;</title>"},
    {"predefined escaper is not applied twice", "<p title=\"{{.name | html}}\">{{.name | html}}</p>",
     "<p title=\"" NAME_HTML "\">" NAME_HTML "</p>"},
    {"HTML comment is dropped with its action", "a<!-- note {{.name}} -->b", "ab"},

    {"markup anywhere in a long text", "<p>{{.edges}}</p>",
     "<p>&lt;bcdefg&amp;&#34;ijklmn&#39;&#43;pqrstuvwxyz&gt;</p>"},
    {"a long text without markup", "<p>{{.long_plain}}</p>", "<p>Fish and chips, large 16</p>"},
    {"NUL in a long text", "<p>{{.nul}}</p><input value={{.nul}}>",
     "<p>abcdefghi\xEF\xBF\xBDjk</p><input value=abcdefghi&#xfffd;jk>"},
    {"numbers in text and attributes", "<p title=\"{{.neg}}\" data-n={{.n}}>{{.n}} {{.neg}}</p>",
     "<p title=\"-1\" data-n=42>42 -1</p>"},
    {"the widest integers", "<p data-a={{.min}}>{{.max}} {{.min}}</p>",
     "<p data-a=-9223372036854775808>9223372036854775807 -9223372036854775808</p>"},
    {"numbers in URLs", "<a href=\"{{.n}}\"><a href=\"/items/{{.n}}?q={{.neg}}\"><img srcset=\"{{.n}}\">",
     "<a href=\"42\"><a href=\"/items/42?q=-1\"><img srcset=\"42\">"},
    {"numbers in a script string and a style", "<script>var s = \"{{.neg}}\";</script><p style=\"width: {{.n}}px\">",
     "<script>var s = \"-1\";</script><p style=\"width: 42px\">"},

    // Attributes.
    {"name in quoted attribute", "<input value=\"{{.name}}\">", "<input value=\"" NAME_HTML "\">"},
    {"name in single-quoted attribute", "<input value='{{.name}}'>", "<input value='" NAME_HTML "'>"},
    {"name in unquoted attribute", "<input value={{.name}}>",
     "<input value=O&#39;Brien&#32;&lt;script&gt;alert(&#34;1&#34;)&lt;/script&gt;>"},
    {"empty unquoted attribute", "<input value={{.empty}} id=x>", "<input value=ZgotmplZ id=x>"},
    {"safe HTML in attribute keeps its text", "<div title=\"{{.safe}}\">", "<div title=\"bold\">"},
    {"safe attributes in a tag", "<div {{.attrs}}>", "<div class=\"x\" id=\"y\">"},
    {"text cannot become an attribute", "<div {{.name}}>", "<div ZgotmplZ>"},
    {"text cannot name an event attribute", "<div {{.attrname}}=\"x\">", "<div ZgotmplZ=\"x\">"},
    {"a frame's document is HTML, not a URL", "<iframe srcdoc=\"{{.name}}\"></iframe>",
     "<iframe srcdoc=\"" NAME_HTML "\"></iframe>"},
    {"a track's language is no URL", "<track srclang=\"{{.q}}\">", "<track srclang=\"a b&amp;c/d\">"},
    {"a predefined escaper may end a pipeline", "<p>{{.name | printf \"%s\" | html}}</p>", "<p>" NAME_HTML "</p>"},

    // URLs.
    {"javascript URL", "<a href=\"{{.evil}}\">x</a>", "<a href=\"#ZgotmplZ\">x</a>"},
    {"javascript URL with case and space", "<a href='{{.evil2}}'>x</a>", "<a href='#ZgotmplZ'>x</a>"},
    {"whole URL", "<a href=\"{{.url}}\">", "<a href=\"https://shop.example/a%20b?q=1&amp;r=2\">"},
    {"long URL with markup", "<a href=\"{{.edges}}\">",
     "<a href=\"%3Cbcdefg&amp;%22ijklmn%27&#43;pqrstuvwxyz%3E\">"},
    {"mailto URL", "<a href=\"{{.mail}}\">", "<a href=\"mailto:shop@example.com\">"},
    {"URL path part", "<a href=\"/items/{{.q}}\">", "<a href=\"/items/a%20b&amp;c/d\">"},
    {"URL query part", "<a href=\"/search?q={{.q}}\">", "<a href=\"/search?q=a%20b%26c%2Fd\">"},
    {"trusted URL", "<img src=\"{{.safe_url}}\">", "<img src=\"data:image/png;base64,AAAA\">"},
    {"srcset", "<img srcset=\"{{.img}}\">", "<img srcset=\"/img/a.png 1x,#ZgotmplZ\">"},
    {"request attribute is a URL", "<button hx-get=\"/items?q={{.q}}\">", "<button hx-get=\"/items?q=a%20b%26c%2Fd\">"},
    {"branches join in a URL", "<a href=\"{{if .n}}/a{{else}}/b{{end}}?x={{.q}}\">",
     "<a href=\"/a?x=a%20b%26c%2Fd\">"},

    // JavaScript.
    {"name in a script string", "<script>var n = \"{{.name}}\";</script>", "<script>var n = \"" NAME_JS_STR "\";</script>"},
    {"name in a script expression", "<script>var n = {{.name}};</script>", "<script>var n = " NAME_JSON ";</script>"},
    {"numbers and lists in a script", "<script>var a = {{.n}}, b = x-{{.neg}}, c = {{.list}};</script>",
     "<script>var a =  42 , b = x- -1 , c = [\"a\",1];</script>"},
    {"template literal", "<script>var s = `hi ${ {{.n}} } {{.name}}`;</script>",
     "<script>var s = `hi ${  42  } O\\u0027Brien \\u003cscript\\u003ealert(\\u00221\\u0022)\\u003c\\/script\\u003e`;</script>"},
    {"regexp", "<script>var re = /{{.q}}/;</script>", "<script>var re = /a b\\u0026c\\/d/;</script>"},
    {"trusted JavaScript", "<script>var d = {{.js}};</script>", "<script>var d = {\"a\":1};</script>"},
    {"event attribute", "<button onclick=\"pick({{.name}})\">",
     "<button onclick=\"pick(&#34;O&#39;Brien \\u003cscript\\u003ealert(\\&#34;1\\&#34;)\\u003c/script\\u003e&#34;)\">"},
    {"string inside an event attribute", "<button onclick=\"pick(&#39;{{.name}}&#39;)\">",
     "<button onclick=\"pick(&#39;" NAME_JS_STR "&#39;)\">"},
    {"directive attribute is script", "<div x-data=\"{ name: {{.name}} }\" @click=\"say('{{.name}}')\">",
     "<div x-data=\"{ name: &#34;O&#39;Brien \\u003cscript\\u003ealert(\\&#34;1\\&#34;)\\u003c/script\\u003e&#34; }\" "
     "@click=\"say('" NAME_JS_STR "')\">"},
    {"JSON data block", "<script type=\"application/json\">{{.list}}</script>",
     "<script type=\"application/json\">[\"a\",1]</script>"},
    {"script of another type holds markup", "<script type=\"text/template\"><b>{{.name}}</b></script>",
     "<script type=\"text/template\"><b>" NAME_HTML "</b></script>"},
    {"script comments are dropped", "<script>a = 1; // note {{.name}}\nb = 2; /* x */ c</script>",
     "<script>a = 1; \nb = 2;   c</script>"},

    // CSS.
    {"style value", "<p style=\"color: {{.color}}\">", "<p style=\"color: #ff0000\">"},
    {"style value cannot add declarations", "<p style=\"color: {{.bad_css}}\">", "<p style=\"color: ZgotmplZ\">"},
    {"style element value", "<style>p { color: {{.bad_css}} }</style>", "<style>p { color: ZgotmplZ }</style>"},
    {"name in a CSS string", "<style>p::after { content: \"{{.name}}\" }</style>",
     "<style>p::after { content: \"O\\27 Brien \\3cscript\\3e alert\\28\\22 1\\22\\29\\3c\\2fscript\\3e\" }</style>"},
    {"CSS url", "<p style=\"background: url({{.url}})\">",
     "<p style=\"background: url(https://shop.example/a%20b?q=1&amp;r=2)\">"},
    {"javascript URL in CSS", "<p style=\"background: url('{{.evil}}')\">", "<p style=\"background: url('#ZgotmplZ')\">"},

    // Called templates are escaped for where they are called.
    {"called template follows the caller's context",
     "{{define \"v\"}}{{.name}}{{end}}<p>{{template \"v\" .}}</p><script>var x = {{template \"v\" .}};</script>",
     "<p>" NAME_HTML "</p><script>var x = " NAME_JSON ";</script>"},
    {"called template in a URL", "{{define \"u\"}}{{.evil}}{{end}}<a href=\"{{template \"u\" .}}\">",
     "<a href=\"#ZgotmplZ\">"},
};

// Makes a separate test of each row, so a failure points at one context. googletest accepts just
// letters, digits and underscores in these names and refuses duplicates.
INSTANTIATE_TEST_SUITE_P(Rows, EscapeTest, ::testing::ValuesIn(kEscapeCases), RowName());

}  // namespace
}  // namespace cv::tmpl
