// Templates that cannot be parsed, escaped or executed: each row is the exact
// message a developer gets, naming the template, the place and the action.

#include <gtest/gtest.h>

#include "platform/template/template.h"
#include "platform/template/test_rows.h"

namespace cv::tmpl {
namespace {

// The type name is part of an expected message: {{(index .items 0).Nope}} must report "can't
// evaluate field Nope in type ErrorItem", so renaming the struct means changing that row too.
struct ErrorItem {
  std::string name;
};

// Name is the one field registered here, so a lookup of Nope on an item has nothing to find and
// yields the unknown-field error.
void TemplateFields(Fields<ErrorItem>& f) { f("Name", &ErrorItem::name); }

// Gives each executing row a value of the wrong kind or size for its action: a string to range
// over or compare with a number, a list asked for a field, a two-element list indexed at 9, a nil
// to look inside. There is no key "x"; the rows that mention .x as data expect an error from
// parsing or escaping, not from its value.
Value errorData() {
  return Map{
      {"title", "Sale"},
      {"items", std::vector<ErrorItem>{{"Apple"}}},
      {"nums", List{1, 2}},
      {"none", nullptr},
  };
}

// In the rows, money is called with a string, with nil and with two arguments, and each must be
// refused before the lambda's body matters. Its int64_t parameter is what the messages call "int".
// The other function, boom, takes no arguments and does run: its own error text must come out
// after "error calling boom: ".
FuncMap Funcs() {
  return {
      {"money", [](int64_t c) { return c; }},
      {"boom", []() -> Result<std::string> { return std::unexpected(Error("the till is closed")); }},
  };
}

// Rows fill this by position, so a new member belongs at the end with a default, as run has;
// otherwise the existing rows would shift or need editing.
struct ErrorCase {
  const char* name;
  const char* text;
  // Compared as a whole string, so the position, the quoting and the wording all count.
  const char* want;
  // Two rows override it: "open", whose error shows up when that definition is the one executed,
  // and "content", a name the set does not hold.
  const char* run = "page";  // the template executed
};

class ErrorsTest : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(ErrorsTest, Reports) {
  const ErrorCase& c = GetParam();
  // The set is named "page", which is why that name opens the position in the messages. Without
  // Funcs() here, money and boom would be as undefined as "monye".
  auto set = Set::ParseText("page", c.text, Funcs());
  std::string got;
  // An error may come from either call, and the test accepts it from both without checking which
  // one failed; only the message tells the stages apart.
  if (!set) {
    got = set.error().message();
  } else {
    auto out = set->ExecuteToString(c.run, errorData());
    // ASSERT, not EXPECT: it leaves the test when the template renders, so error() is not read
    // from a result that holds a value. The output is streamed only on failure, when there is one
    // to show.
    ASSERT_FALSE(out.has_value()) << "rendered: " << *out;
    got = out.error().message();
  }
  EXPECT_EQ(got, c.want);
}

// Parsing rows give a line alone; escaping and executing rows add a column, counted from 1. What
// the column points at varies. For a plain action that cannot be escaped it is the "{{": in
// "<{{.tag}}>" that is column 2. For if, range, template and define it is the keyword, so column 3
// at the start of a line. When execution fails it is the expression: in "<p>{{boom}}</p>", three
// characters of markup and two braces put boom at column 6. Editing a row's text before that point
// therefore moves the number in its message.
const ErrorCase kErrorCases[] = {
    // Parsing.
    {"unknown function", "{{monye .x}}", "template: page:1: function \"monye\" not defined"},
    {"undefined variable", "{{$y}}", "template: page:1: undefined variable \"$y\""},
    {"variable out of scope", "{{with .title}}{{$t := .}}{{end}}{{$t}}", "template: page:1: undefined variable \"$t\""},
    {"unclosed action", "a\n{{.x", "template: page:2: unclosed action"},
    {"stray end", "{{end}}", "template: page:1: unexpected {{end}}"},
    {"stray else", "{{else}}", "template: page:1: unexpected {{else}}"},
    {"unclosed if", "{{if .x}}yes", "template: page:1: unexpected EOF"},
    {"break outside range", "{{break}}", "template: page:1: {{break}} outside {{range}}"},
    {"bad number", "{{1x}}", "template: page:1: bad number syntax: \"1x\""},
    {"unterminated string", "{{\"abc}}", "template: page:1: unterminated quoted string"},
    {"if without a value", "{{if}}x{{end}}", "template: page:1: missing value for if"},
    {"literal as a pipeline stage", "{{.x | 3}}", "template: page:1: non executable command in pipeline stage 2"},
    {"unclosed comment", "{{/* x }}", "template: page:1: unclosed comment"},
    {"two definitions in one file", "{{define \"a\"}}x{{end}}{{define \"a\"}}y{{end}}",
     "template: page:1: multiple definition of template \"a\""},
    {"template name must be a string", "{{template .x}}", "template: page:1: unexpected \".x\" in template clause"},
    {"define inside a template", "{{if 1}}{{define \"a\"}}{{end}}{{end}}",
     "template: page:1: {{define}} must be at the top level of a file"},
    {"bad character", "{{.x # 1}}", "template: page:1: unrecognized character in action: '#'"},

    // Escaping.
    {"branches end in different contexts", "{{if .x}}<a href=\"{{end}}\">",
     "template: page:1:3: escaping \"page\": {{if}} branches end in different contexts: a URL in a double-quoted "
     "attribute, HTML text"},
    {"ambiguous URL part", "<a href=\"{{if .x}}/a?{{else}}/b{{end}}{{.y}}\">",
     "template: page:1:39: escaping \"page\": {{.y}} appears in an ambiguous context within a URL"},
    {"action in a tag name", "<{{.tag}}>",
     "template: page:1:2: escaping \"page\": {{.tag}} is in a tag name, where no value can be made safe"},
    {"quote in an unquoted attribute", "<input value=a\"b>",
     "template: page:1:14: escaping \"page\": '\"' in unquoted attr: \"a\\\"b\""},
    {"loop body that does not come back", "{{range .nums}}<a href=\"{{end}}\">",
     "template: page:1:3: escaping \"page\": on range loop re-entry: {{range}} branches end in different contexts: "
     "HTML text, a URL in a double-quoted attribute"},
    {"unfinished escape in a script string", "<script>var s = \"\\{{.x}}\";</script>",
     "template: page:1:18: escaping \"page\": unfinished escape sequence in JS string: \"\\\\\""},
    {"division or regexp unclear", "<script>{{if .x}}a{{else}}b={{end}}/x/</script>",
     "template: page:1:36: escaping \"page\": '/' could start a division or regexp: \"/x/\""},
    {"predefined escaper inside a pipeline", "<p>{{.x | html | printf \"%s\"}}</p>",
     "template: page:1:4: escaping \"page\": predefined escaper \"html\" disallowed in template"},
    {"urlquery inside a pipeline", "<a href=\"/s?q={{.x | urlquery | print}}\">",
     "template: page:1:15: escaping \"page\": predefined escaper \"urlquery\" disallowed in template"},
    {"html in an unquoted attribute", "<input value={{.x | html}}>",
     "template: page:1:14: escaping \"page\": predefined escaper \"html\" disallowed in template"},
    {"call of an unknown template", "{{template \"nope\"}}", "template: page:1:3: escaping \"page\": no such template \"nope\""},
    {"template that ends inside a tag", "{{define \"open\"}}<a href=\"{{end}}",
     "template: page:1:3: escaping \"open\": ends in a non-text context: a URL in a double-quoted attribute",
     "open"},

    // Executing.
    {"field of a list", "x\n  {{.items.Name}}",
     "template: page:2:5: executing \"page\" at <.items.Name>: can't evaluate field Name in type list"},
    {"unknown record field", "{{(index .items 0).Nope}}",
     "template: page:1:3: executing \"page\" at <(index .items 0).Nope>: can't evaluate field Nope in type ErrorItem"},
    {"field of nil", "{{.none.x}}", "template: page:1:3: executing \"page\" at <.none.x>: can't evaluate field x of a nil value"},
    {"table key with arguments", "{{.title 1}}",
     "template: page:1:3: executing \"page\" at <.title>: title is not a method but has arguments"},
    {"function error", "<p>{{boom}}</p>",
     "template: page:1:6: executing \"page\" at <boom>: error calling boom: the till is closed"},
    {"wrong argument type", "{{money .title}}",
     "template: page:1:3: executing \"page\" at <money .title>: error calling money: wrong type for value; expected "
     "int; got string"},
    {"too many arguments", "{{money 1 2}}",
     "template: page:1:3: executing \"page\" at <money 1 2>: error calling money: wrong number of args: want 1 got 2"},
    {"missing argument", "{{money .none}}",
     "template: page:1:3: executing \"page\" at <money .none>: error calling money: invalid value; expected int"},
    {"index out of range", "{{index .nums 9}}",
     "template: page:1:3: executing \"page\" at <index .nums 9>: error calling index: index out of range: 9"},
    {"incompatible comparison", "{{if lt .title 1}}{{end}}",
     "template: page:1:6: executing \"page\" at <lt .title 1>: error calling lt: incompatible types for comparison"},
    {"range over text", "{{range .title}}{{end}}",
     "template: page:1:9: executing \"page\" at <.title>: range can't iterate over Sale"},
    {"endless recursion", "{{define \"r\"}}{{template \"r\" .}}{{end}}{{template \"r\" .}}",
     "template: page:1:17: executing \"r\" at <template \"r\" .>: exceeded maximum template depth (1000)"},
    {"unknown template", "x", "template: no template \"content\" in set \"page\"", "content"},
};

// ValuesIn takes the whole array, so adding a row is enough to add a test. The last argument
// supplies each test's name suffix, which googletest requires to be unique within the suite and
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Rows, ErrorsTest, ::testing::ValuesIn(kErrorCases), RowName());

}  // namespace
}  // namespace cv::tmpl
