// The template language: each row is a template, run over one page's data, and
// the exact output a screen would get.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "platform/template/template.h"
#include "platform/template/test_rows.h"

namespace cv::tmpl {
namespace {

// The element type of the page's lists. An unset note lets the rows show how an empty optional
// prints.
struct LangItem {
  std::string name;
  int64_t price = 0;
  std::vector<std::string> tags;
  std::optional<std::string> note;
};

// Sets the names that templates use, which differ in case from the members. Label and Discounted
// are computed at the call and have no field behind them.
void TemplateFields(Fields<LangItem>& f) {
  f("Name", &LangItem::name)("Price", &LangItem::price)("Tags", &LangItem::tags)("Note", &LangItem::note);
  f.Method("Label", [](const LangItem& i) { return i.name + "!"; });
  // Multiplies before dividing, as pct / 100 alone would be 0 in integers: 250 at 10 percent gives
  // 250 * 90 / 100 = 225.
  f.Method("Discounted", [](const LangItem& i, int64_t pct) { return i.price * (100 - pct) / 100; });
}

// A record that holds a list of records, for the rows that go through nested fields.
struct Basket {
  std::vector<LangItem> lines;
  int64_t total = 0;
};

void TemplateFields(Fields<Basket>& f) { f("Lines", &Basket::lines)("Total", &Basket::total); }

// The data that the rows share, so a change here can alter the expected output of many of them.
// The keys of tbl are given as b, a on purpose for the row on key order, and empty and none stand
// for the two ways of having nothing to range over.
Value PageData() {
  // Apple has tags but no note and Bread a note but no tags, so both states of each field occur.
  // The prices add up to the basket's total of 370.
  std::vector<LangItem> items = {{"Apple", 120, {"fruit", "red"}, std::nullopt}, {"Bread", 250, {}, "fresh"}};
  return Map{
      {"title", "Sale"},
      {"items", items},
      {"basket", Basket{items, 370}},
      {"count", 3},
      {"nums", List{0, 1, 2, 3, 4}},
      {"empty", List{}},
      {"tbl", Map{{"b", 2}, {"a", 1}}},
      {"flag", true},
      {"pi", 3.5},
      {"big", 1e21},
      {"none", nullptr},
      {"when", cv::Time(std::chrono::seconds(1773522300))},
      {"add", Func([](int64_t a, int64_t b) { return a + b; })},
  };
}

// Functions of the set under test. They cover an integer argument, a variadic tail, a result that
// fails and a string taken by value. For money, 370 gives 370 / 100 = 3 and 370 % 100 = 70, hence
// "3.70"; the two-digit format keeps the zero in "3.05". The boom function returns an error
// whenever it runs, so the row with "and" and "or" passes only if they stop before reaching it.
FuncMap TestFuncs() {
  return {
      {"money", [](int64_t c) { return fmt::format("{}.{:02}", c / 100, c % 100); }},
      {"join",
       [](std::string_view sep, std::span<const Value> parts) {
         std::string out;
         for (size_t i = 0; i < parts.size(); ++i) {
           // The separator goes before each part but the first, so a single part comes out without
           // one.
           if (i) out += sep;
           out += parts[i].string_value();
         }
         return out;
       }},
      {"boom", []() -> Result<std::string> { return std::unexpected(Error("boom")); }},
      {"upper",
       [](std::string s) {
         // std::toupper is undefined for negative values other than EOF, and a plain char may be
         // negative, so the character is made unsigned first.
         for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return s;
       }},
  };
}

// One row: a label, the template source and the exact output. The pointers refer to string
// literals, which live as long as the program.
struct LangCase {
  const char* name;
  const char* text;
  const char* want;
};

class LanguageTest : public ::testing::TestWithParam<LangCase> {};

// Parses and executes afresh for each row, so no row can affect another. The two ASSERT checks end
// the test on failure, because set and out may be read only when they hold a value; the message of
// the error is printed with the failure.
TEST_P(LanguageTest, Renders) {
  const LangCase& c = GetParam();
  auto set = Set::ParseText("page", c.text, TestFuncs());
  ASSERT_TRUE(set.has_value()) << set.error().message();
  auto out = set->ExecuteToString("page", PageData());
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(*out, c.want);
}

// Outputs are compared after escaping, so "+" is expected as "&#43;" and a double quote as
// "&#34;". In the break and continue row, 0 is printed, 1 is skipped, 2 is printed and 3 ends the
// loop, which gives "02". The recursive row prints the first element and calls itself with the
// rest, until the empty list counts as false. In "{{and 1 0 \"x\"}}" the 0 decides and is itself
// the result. For "%5.1f|%-4d", 3.5 is padded on the left to five characters and 7 on the right to
// four.
const LangCase kLangCases[] = {
    {"plain text", "Hello, till.", "Hello, till."},
    {"table key", "<h1>{{.title}}</h1>", "<h1>Sale</h1>"},
    {"missing key prints nothing", "[{{.missing}}]", "[]"},
    {"nested fields", "{{.basket.Total}} {{len .basket.Lines}}", "370 2"},
    {"range over records", "{{range .items}}{{.Name}}={{.Price}};{{end}}", "Apple=120;Bread=250;"},
    {"method without arguments", "{{(index .items 0).Label}}", "Apple!"},
    {"method with an argument", "{{(index .items 1).Discounted 10}}", "225"},
    {"method takes the piped value last", "{{10 | (index .items 1).Discounted}}", "225"},
    {"function", "{{money .basket.Total}}", "3.70"},
    {"pipeline", "{{.basket.Total | money | printf \"[%s]\"}}", "[3.70]"},
    {"variadic function", "{{join \", \" \"a\" \"b\" \"c\"}}", "a, b, c"},
    {"function as argument", "{{printf \"%s\" (upper .title)}}", "SALE"},
    {"declare and assign", "{{$x := 1}}{{$x = 2}}{{$x}}", "2"},
    {"assignment inside a loop outlives it", "{{$n := 0}}{{range .nums}}{{$n = .}}{{end}}{{$n}}", "4"},
    {"root variable", "{{range .items}}{{$.title}}{{end}}", "SaleSale"},
    {"range with index and element", "{{range $i, $e := .items}}{{$i}}:{{$e.Name}} {{end}}", "0:Apple 1:Bread "},
    {"range over a table in key order", "{{range $k, $v := .tbl}}{{$k}}={{$v}} {{end}}", "a=1 b=2 "},
    {"range over an integer", "{{range 3}}{{.}}{{end}}", "012"},
    {"range else", "{{range .empty}}x{{else}}none{{end}}", "none"},
    {"range over nil is empty", "{{range .none}}x{{else}}none{{end}}", "none"},
    {"break and continue",
     "{{range .nums}}{{if eq . 3}}{{break}}{{end}}{{if eq . 1}}{{continue}}{{end}}{{.}}{{end}}", "02"},
    {"if else if else", "{{if eq .count 1}}one{{else if eq .count 3}}three{{else}}many{{end}}", "three"},
    {"if with variable in scope of both branches", "{{if $t := .title}}{{$t}}{{else}}{{$t}}-{{end}}", "Sale"},
    {"with changes dot", "{{with .basket}}{{.Total}}{{end}}", "370"},
    {"else with", "{{with .none}}x{{else with .title}}{{.}}{{else}}y{{end}}", "Sale"},
    {"truth of values", "{{if .empty}}a{{end}}{{if .tbl}}b{{end}}{{if 0}}c{{end}}{{if \"\"}}d{{end}}{{if .when}}e{{end}}",
     "be"},
    {"define and template", "{{define \"t\"}}[{{.}}]{{end}}{{template \"t\" .title}}{{template \"t\"}}", "[Sale][]"},
    {"called template has its own $", "{{define \"t\"}}{{$}}{{end}}{{template \"t\" .count}}", "3"},
    {"block with its default", "{{block \"b\" .title}}({{.}}){{end}}", "(Sale)"},
    {"recursive template",
     "{{define \"r\"}}{{if .}}{{index . 0}}{{template \"r\" (slice . 1)}}{{end}}{{end}}{{template \"r\" .nums}}",
     "01234"},
    {"comment", "a{{/* a note */}}b", "ab"},
    {"trim markers", "a  {{- .count -}}  b {{- /* c */ -}} c", "a3bc"},
    {"minus number is not a trim", "{{-3}}", "-3"},
    {"literals",
     "{{\"a\\tb\"}}|{{`r\\aw`}}|{{1.5}}|{{0x1F}}|{{1_000}}|{{'a'}}|{{true}}|{{-2.5e3}}", "a\tb|r\\aw|1.5|31|1000|97|true|-2500"},
    {"and or return a deciding operand", "{{and 1 \"x\"}}|{{and 1 0 \"x\"}}|{{or 0 \"\" \"y\"}}|{{or 0 \"\"}}", "x|0|y|"},
    {"and stops before a failing argument", "{{and .none boom}}{{or .flag boom}}", "true"},
    {"not", "{{not .flag}} {{not .none}}", "false true"},
    {"len", "{{len .title}} {{len .items}} {{len .tbl}}", "4 2 2"},
    {"index", "{{index .nums 2}} {{index .tbl \"b\"}} {{index .items 0 | printf \"%+v\"}}",
     "2 2 {Name:Apple Price:120 Tags:[fruit red] Note:&lt;nil&gt;}"},
    {"slice", "{{slice .title 1 3}} {{slice .nums 3}} {{slice .nums 1 2}}", "al [3 4] [1]"},
    {"print family", "{{print 1 2 \"a\" 3}}|{{println 1 \"a\"}}|{{printf \"%5.1f|%-4d|%q|%x|%t|%T\" .pi 7 \"hi\" 255 true .tbl}}",
     "1 2a3|1 a\n|  3.5|7   |&#34;hi&#34;|ff|true|map"},
    {"printf argument errors stay in the text", "{{printf \"%d %d\" 1}}|{{printf \"%d\" 1 2}}|{{printf \"%d\" \"x\"}}",
     "1 %!d(MISSING)|1%!(EXTRA int=2)|%!d(string=x)"},
    {"default formats", "{{.pi}} {{.big}} {{.tbl}} {{.nums}} {{.when}}",
     "3.5 1e&#43;21 map[a:1 b:2] [0 1 2 3 4] 2026-03-14T21:05:00Z"},
    {"comparisons", "{{eq .count 1 2 3}} {{ne .title \"Sale\"}} {{lt 1 2}} {{le 2 2}} {{gt \"b\" \"a\"}} {{ge 1.5 2.5}}",
     "true false true true true false"},
    {"predefined escapers", "{{html \"<b>\"}}|{{\"<b>\" | html}}|{{js \"it's\"}}|{{urlquery \"a b&c\"}}",
     "&lt;b&gt;|&lt;b&gt;|it\\&#39;s|a&#43;b%26c"},
    {"call", "{{call .add 2 3}}", "5"},
    {"optional field", "{{range .items}}[{{.Note}}]{{end}}", "[][fresh]"},
    {"field of a list element via variable", "{{$first := index .items 0}}{{$first.Tags}}", "[fruit red]"},
    {"parenthesized pipeline with field", "{{(index .items 1).Name}}", "Bread"},
};

// Makes one test of each row, so a new row needs no further code. GoogleTest wants the names from
// RowName() to be unique within the suite, so two rows should not share a label.
INSTANTIATE_TEST_SUITE_P(Rows, LanguageTest, ::testing::ValuesIn(kLangCases), RowName());

}  // namespace
}  // namespace cv::tmpl
