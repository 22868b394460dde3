// Template sets as the page renderer uses them: many files in one set, clones
// carrying per-request functions, streamed output, and handler data built
// from C++ structs.

#include <gtest/gtest.h>

#include <atomic>

#include "platform/template/template.h"

namespace cv::tmpl {
namespace {

const File kLayout{"ui/layouts/base.html",
                   "{{define \"base\"}}<html><title>{{.title}}</title>{{template \"nav\" .}}"
                   "<main>{{block \"content\" .}}no content{{end}}</main></html>{{end}}"};
const File kNav{"ui/partials/nav.html", "{{define \"nav\"}}<nav>{{T \"nav.sale\"}}</nav>{{end}}"};
const File kPage{"ui/pages/sale.html", "{{define \"content\"}}<p>{{T \"sale.hello\"}} {{.user}}</p>{{end}}"};

FuncMap English() {
  return {{"T", [](std::string_view key) { return key == "nav.sale" ? "Sale" : "Hello"; }}};
}
FuncMap German() {
  return {{"T", [](std::string_view key) { return key == "nav.sale" ? "Verkauf" : "Hallo"; }}};
}

TEST(SetTest, FilesAreNamedAfterTheirBaseNameAndDefinitions) {
  const File files[] = {kLayout, kPage, kNav};
  auto set = Set::Parse("base.html", English(), files);
  ASSERT_TRUE(set.has_value()) << set.error().message();
  EXPECT_EQ(set->name(), "base.html");
  EXPECT_EQ(set->Names(),
            (std::vector<std::string>{"base", "base.html", "content", "nav", "nav.html", "sale.html"}));
  auto page = set->ExecuteToString("base", Map{{"title", "Till"}, {"user", "Ana"}});
  ASSERT_TRUE(page.has_value()) << page.error().message();
  // The page file's "content" replaces the layout's default block.
  EXPECT_EQ(*page, "<html><title>Till</title><nav>Sale</nav><main><p>Hello Ana</p></main></html>");
  // A fragment swap renders one block of the same set.
  EXPECT_EQ(set->ExecuteToString("content", Map{{"user", "Ana"}}).value(), "<p>Hello Ana</p>");
}

TEST(SetTest, EmptyDefinitionDoesNotReplaceAndBlockDefaultStays) {
  const File files[] = {kLayout, kNav, {"ui/pages/blank.html", "{{define \"content\"}}  {{end}}"}};
  auto set = Set::Parse("base.html", English(), files);
  ASSERT_TRUE(set.has_value()) << set.error().message();
  EXPECT_EQ(set->ExecuteToString("content", Map{}).value(), "no content");
}

// A library's files (partials many sets list whole) are parsed into a set
// only where it calls them: a page's set held every partial of every screen.
TEST(SetTest, LibraryFilesAreParsedOnlyWhereTheSetCallsThem) {
  auto lib = [](std::string path, std::string text) { return File{std::move(path), std::move(text), true}; };
  // Called by the page, and calling a file the page does not name.
  const File tour = lib("ui/partials/tour.html", R"({{define "tour"}}<i>{{template "step" .}}</i>{{end}})");
  const File step = lib("ui/partials/step.html", R"({{define "step"}}step{{end}})");
  // Called by nothing, and not even parseable with this table.
  const File basket = lib("ui/partials/basket.html", R"({{define "basket"}}{{no_such_function}}{{end}})");
  // A later library file's "content" replaces the page's, as in a set parsed whole.
  const File over = lib("ui/partials/over.html", R"({{define "content"}}over{{end}})");
  const File page{"ui/pages/tour_page.html", R"({{define "content"}}{{template "tour" .}}{{end}})"};
  struct Case {
    const char* what;
    std::vector<File> files;
    std::vector<std::string> names;  // the set's templates
    std::string content;             // "content" as executed
  } cases[] = {
      {"a library file called, and one it calls",
       {kLayout, page, kNav, basket, tour, step},
       {"base", "base.html", "content", "nav", "nav.html", "step", "step.html", "tour", "tour.html", "tour_page.html"},
       "<i>step</i>"},
      {"called before its caller's file",
       {kLayout, page, kNav, step, tour},
       {"base", "base.html", "content", "nav", "nav.html", "step", "step.html", "tour", "tour.html", "tour_page.html"},
       "<i>step</i>"},
      {"a file of the set's own names",
       {kLayout, page, kNav, over, basket, tour, step},
       {"base", "base.html", "content", "nav", "nav.html", "over.html", "step", "step.html", "tour", "tour.html",
        "tour_page.html"},
       "over"},
      {"the same files not of a library", {kLayout, page, kNav, tour, step}, {}, "<i>step</i>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto set = Set::Parse("base.html", English(), c.files);
    ASSERT_TRUE(set.has_value()) << set.error().message();
    if (!c.names.empty()) {
      EXPECT_EQ(set->Names(), c.names);
    }
    EXPECT_FALSE(set->Has("basket"));
    EXPECT_EQ(set->ExecuteToString("content", Map{}).value(), c.content);
  }
  // Called, the library file is parsed and checked as any other.
  const File calls_basket{"ui/pages/basket_page.html", R"({{define "content"}}{{template "basket" .}}{{end}})"};
  const File files[] = {kLayout, calls_basket, kNav, basket};
  auto set = Set::Parse("base.html", English(), files);
  ASSERT_FALSE(set.has_value());
  EXPECT_NE(set.error().message().find(R"(function "no_such_function" not defined)"), std::string::npos)
      << set.error().message();
}

TEST(SetTest, CloneRunsWithItsOwnFunctionsAndLeavesTheMasterAlone) {
  const File files[] = {kLayout, kPage, kNav};
  auto master = Set::Parse("base.html", English(), files);
  ASSERT_TRUE(master.has_value());
  Value data = Map{{"title", "Kasse"}, {"user", "Jo"}};

  Set german = master->Clone(German());
  EXPECT_EQ(german.ExecuteToString("base", data).value(),
            "<html><title>Kasse</title><nav>Verkauf</nav><main><p>Hallo Jo</p></main></html>");
  EXPECT_EQ(master->ExecuteToString("content", data).value(), "<p>Hello Jo</p>");

  // A table without a name keeps the function the set was parsed with.
  Set partial = master->Clone(FuncMap{{"other", [] { return 1; }}});
  EXPECT_EQ(partial.ExecuteToString("content", data).value(), "<p>Hello Jo</p>");
  // A clone may even replace a built-in.
  auto eq_set = Set::ParseText("t", "{{if eq 1 2}}same{{else}}differ{{end}}");
  ASSERT_TRUE(eq_set.has_value());
  Set lenient = eq_set->Clone(FuncMap{{"eq", [](std::span<const Value>) { return true; }}});
  EXPECT_EQ(lenient.ExecuteToString("t", {}).value(), "same");
  EXPECT_EQ(eq_set->ExecuteToString("t", {}).value(), "differ");
}

TEST(SetTest, FunctionErrorStopsWithItsCauseAndKeepsWhatWasWritten) {
  static const Error kClosed("till closed");
  FuncMap funcs{{"req", [](std::string_view key) -> Result<std::string> {
                   if (key == "id") return std::unexpected(kClosed);
                   return std::string();
                 }}};
  auto set = Set::ParseText("p", "<p>before</p>{{req \"name\"}}{{req \"id\"}}<p>after</p>", funcs);
  ASSERT_TRUE(set.has_value());
  std::string out;
  StringWriter w(&out);
  Status st = set->Execute(w, "p", {});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), kClosed));
  EXPECT_EQ(st.error().code(), "template_exec");
  EXPECT_EQ(out, "<p>before</p>");
}

TEST(SetTest, ThrowingFunctionFailsTheExecution) {
  FuncMap funcs{{"bad", []() -> int { throw std::runtime_error("out of paper"); }}};
  auto set = Set::ParseText("p", "{{bad}}", funcs);
  ASSERT_TRUE(set.has_value());
  auto out = set->ExecuteToString("p", {});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "template: p:1:3: executing \"p\" at <bad>: error calling bad: out of paper");
}

// Accepts a few writes, then fails like a closed connection.
class ClosingWriter final : public Writer {
 public:
  explicit ClosingWriter(int ok_writes) : left_(ok_writes) {}
  Status Write(std::string_view bytes) override {
    if (left_-- <= 0) return std::unexpected(closed);
    written += bytes;
    return {};
  }
  const Error closed{"connection closed"};
  std::string written;

 private:
  int left_;
};

TEST(SetTest, OutputStreamsInChunksAndAWriteErrorStops) {
  std::atomic<int> calls = 0;
  FuncMap funcs{{"tick", [&calls] { return ++calls; }}};
  auto set = Set::ParseText("p", "{{range 100000}}<b>{{tick}}</b>{{end}}", funcs);
  ASSERT_TRUE(set.has_value());

  ClosingWriter two(2);
  Status st = set->Execute(two, "p", {});
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), two.closed));
  EXPECT_FALSE(two.written.empty());
  EXPECT_LT(calls.load(), 100000) << "execution went on after the writer failed";

  ClosingWriter many(1 << 20);
  calls = 0;
  ASSERT_TRUE(set->Execute(many, "p", {}).has_value());
  EXPECT_TRUE(many.written.starts_with("<b>1</b><b>2</b>"));
  EXPECT_TRUE(many.written.ends_with("<b>100000</b>"));
}

// A string takes the output as it is made, a writer of its own in chunks:
// both get the same bytes, the string's after what it already held, and a
// failed execution leaves in the string what came before the failure.
TEST(SetTest, AStringAndAWriterGetTheSameBytes) {
  FuncMap funcs{{"fail", [](int64_t i) -> Result<int64_t> {
                   if (i == 3000) return std::unexpected(Error("drawer jammed"));
                   return i;
                 }}};
  auto set = Set::ParseText("p",
                            "{{define \"all\"}}{{range 2000}}<b title=\"{{.}}\">{{.}} &amp; {{printf \"%03d\" .}}</b>{{end}}"
                            "{{end}}{{define \"some\"}}{{range 4000}}<i>{{fail .}}</i>{{end}}{{end}}",
                            funcs);
  ASSERT_TRUE(set.has_value()) << set.error().message();
  for (const char* name : {"all", "some"}) {
    SCOPED_TRACE(name);
    ClosingWriter chunks(1 << 20);
    Status chunked = set->Execute(chunks, name, {});
    std::string text = "<!doctype html>";
    StringWriter w(&text);
    Status direct = set->Execute(w, name, {});
    EXPECT_EQ(chunked.has_value(), direct.has_value());
    EXPECT_GT(chunks.written.size(), 8192u);
    EXPECT_EQ(text, "<!doctype html>" + chunks.written);
  }
}

// Markup bigger than the output's buffer (a screen's grid drawn apart) may
// reach a writer of its own without passing through the buffer: it must come
// in its place among the bytes around it, be escaped as ever where markup is
// not allowed as it is, and a writer failing on it stops the execution.
TEST(SetTest, BigMarkupKeepsItsPlaceAndItsEscaping) {
  std::string grid = "<ul class=\"grid\">";
  for (int i = 0; i < 900; ++i) grid += "<li data-i=\"" + std::to_string(i) + "\">Fish &amp; chips</li>";
  grid += "</ul>";
  ASSERT_GT(grid.size(), 3 * 8192u);
  std::string plain(10000, '<');
  Map data{{"grid", HTML{grid}}, {"small", HTML{"<b>1</b>"}}, {"plain", plain}};
  struct Case {
    const char* name;
    const char* text;
  };
  const Case cases[] = {
      {"after text", "<p>head</p>{{.grid}}<i>tail</i>"},
      {"after a full buffer", "{{range 600}}<b>{{.}}</b>{{end}}{{$.grid}}{{range 3}}<i>{{.}}</i>{{end}}"},
      {"twice, with small markup between", "{{.grid}}{{.small}}{{.grid}}"},
      {"in an attribute", "<a title=\"{{.grid}}\">{{.small}}</a>"},
      {"in a script", "<script>var g = {{.grid}};</script>"},
      {"beside big plain text", "<p>{{.plain}}</p>{{.grid}}<p>{{.plain}}</p>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto set = Set::ParseText("p", c.text, {});
    ASSERT_TRUE(set.has_value()) << set.error().message();
    ClosingWriter chunks(1 << 20);
    ASSERT_TRUE(set->Execute(chunks, "p", Value(data)).has_value());
    std::string text;
    StringWriter w(&text);
    ASSERT_TRUE(set->Execute(w, "p", Value(data)).has_value());
    EXPECT_EQ(chunks.written, text);
  }
  auto set = Set::ParseText("p", "<p>head</p>{{.grid}}<i>tail</i>{{.grid}}", {});
  ASSERT_TRUE(set.has_value());
  std::string text;
  StringWriter w(&text);
  ASSERT_TRUE(set->Execute(w, "p", Value(data)).has_value());
  EXPECT_EQ(text, "<p>head</p>" + grid + "<i>tail</i>" + grid);

  // The head goes out, the grid fails: nothing after it is written.
  ClosingWriter one(1);
  Status st = set->Execute(one, "p", Value(data));
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), one.closed));
  EXPECT_EQ(one.written, "<p>head</p>");
}

struct Line {
  std::string name;
  int64_t qty = 0;
};
void TemplateFields(Fields<Line>& f) {
  f("Name", &Line::name)("Qty", &Line::qty);
  f.Method("Times", [](const Line& l, int64_t n) { return l.qty * n; });
}

struct Sale {
  std::string id;
  std::vector<Line> lines;
  std::map<std::string, int64_t> totals;
  std::shared_ptr<const Line> featured;
};
void TemplateFields(Fields<Sale>& f) {
  f("ID", &Sale::id)("Lines", &Sale::lines)("Totals", &Sale::totals)("Featured", &Sale::featured);
  f.Named("Sale");
}

TEST(SetTest, RecordsAreReadInPlace) {
  auto sale = std::make_shared<Sale>();
  sale->id = "S-1";
  sale->lines = {{"Tea", 2}, {"Cake", 1}};
  sale->totals = {{"net", 500}, {"gross", 595}};
  sale->featured = std::make_shared<const Line>(Line{"Coffee", 3});
  const Sale* raw = sale.get();
  Value v(std::shared_ptr<const Sale>(std::move(sale)));
  ASSERT_EQ(v.As<Sale>(), raw) << "the record was copied";

  auto set = Set::ParseText(
      "p", "{{.ID}}:{{range .Lines}} {{.Name}}x{{.Qty}}={{.Times 3}}{{end}} {{range $k, $t := .Totals}}{{$k}}{{$t}}{{end}} "
           "{{.Featured.Name}} {{printf \"%T %v\" . .Featured}}");
  ASSERT_TRUE(set.has_value()) << set.error().message();
  EXPECT_EQ(set->ExecuteToString("p", v).value(), "S-1: Teax2=6 Cakex1=3 gross595net500 Coffee Sale {Coffee 3}");
}

struct Order {
  std::vector<Line> lines;
};
void TemplateFields(Fields<Order>& f) { f("Lines", &Order::lines); }
struct Day {
  std::vector<Order> orders;
};
void TemplateFields(Fields<Day>& f) { f("Orders", &Day::orders); }

// A range reads its elements without each taking a count on the list's
// owner. What a page hands on beyond an element, into a function that keeps
// it or a variable from outside the loop, still holds what it reads once the
// list, made by a function for the range alone, is gone (each row on its own:
// a value one row keeps would keep the list for the others).
TEST(SetTest, WhatOutlivesARangeElementKeepsItsData) {
  auto day = [] {
    return Day{{Order{{{"Chicken shawarma wrap, large", 2}, {"Lentil soup with lemon and bread", 1}}},
                Order{{{"Grilled halloumi and tomato salad", 1}, {"Baklava with pistachio, six pieces", 3}}}}};
  };
  const std::string last = "Baklava with pistachio, six pieces";
  struct Case {
    const char* name;
    const char* text;
    std::string want;
  } cases[] = {
      {"a function keeps an element and a field of it",
       "{{range (day).Orders}}{{keep .}}{{range .Lines}}{{keep .Name}}{{end}}{{end}}", ""},
      {"variables from outside the loop",
       "{{$line := 0}}{{$name := \"\"}}{{range (day).Orders}}{{range .Lines}}{{$line = .}}{{$name = .Name}}{{end}}{{end}}"
       "{{$line.Name}}|{{$name}}",
       last + "|" + last},
      {"a range's own variables from outside it",
       "{{$i := 0}}{{$x := 0}}{{range (day).Orders}}{{range $i, $x = .Lines}}{{end}}{{end}}{{$i}}|{{$x.Name}}",
       "1|" + last},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Value> kept;
    FuncMap funcs{{"day", day}, {"keep", [&kept](const Value& v) {
                                  kept.push_back(v);
                                  return "";
                                }}};
    auto set = Set::ParseText("p", c.text, funcs);
    ASSERT_TRUE(set.has_value()) << set.error().message();
    auto out = set->ExecuteToString("p", {});
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(*out, c.want);
    if (kept.empty()) continue;
    ASSERT_EQ(kept.size(), 6u);
    ASSERT_NE(kept[3].As<Order>(), nullptr);
    EXPECT_EQ(kept[3].As<Order>()->lines[1].name, last);
    EXPECT_EQ(kept[1].string_value(), "Chicken shawarma wrap, large");
    EXPECT_EQ(kept[5].string_value(), last);
    // Freed bytes may still read right: what was kept must hold its owner.
    for (size_t i : {1, 3, 5}) EXPECT_FALSE(kept[i].unowned_view()) << i;
  }
}

// A record's field printed as it stands ({{.Name}}) is written as the same
// field reached any other way, escaped for every context it lands in.
TEST(SetTest, ARecordFieldPrintedAsItStandsIsEscapedAsAnyValue) {
  const std::string contexts =
      "<p title=\"{{X}}\">{{X}}</p><a href=\"/q?v={{X}}\">l</a><a href=\"{{X}}\">u</a>"
      "<script>var v = {{X}};</script><style>p { font-family: {{X}}; }</style>";
  auto render = [&](std::string_view action, const Value& data) {
    std::string text = contexts;
    for (size_t at; (at = text.find("{{X}}")) != std::string::npos;) text.replace(at, 5, "{{" + std::string(action) + "}}");
    auto set = Set::ParseText("p", text);
    EXPECT_TRUE(set.has_value()) << set.error().message();
    return set ? set->ExecuteToString("p", data).value_or("failed") : "";
  };
  for (const std::string name : {"Tea & <b>\"cake\"</b>", "javascript:alert(1)", "Café 'ü' </script>", ""}) {
    SCOPED_TRACE(name);
    Value line(std::make_shared<const Line>(Line{name, 2}));
    EXPECT_EQ(render(".Name", line), render("print .Name", line)) << "as it stands and through a call";
    EXPECT_EQ(render(".Name", line), render("$x := .Name}}{{$x", line)) << "and through a variable";
  }
}

// A function of a record's field ({{fn .Field}}) gives what the same call
// gives reached any other way, escaped for every context, with a clone's own
// function in place of the set's, built-ins and methods of that name shape
// still theirs, its errors the pipeline's, and its call in the log.
TEST(SetTest, AFunctionOfARecordFieldRunsAsItsPipeline) {
  FuncMap funcs{{"shout", [](std::string_view s) { return std::string(s) + "!"; }},
                {"twice", [](int64_t n) -> Result<int64_t> {
                   if (n < 0) return std::unexpected(Error("negative"));
                   return n * 2;
                 }}};
  const std::string contexts = "<p title=\"{{X}}\">{{X}}</p><a href=\"/q?v={{X}}\">l</a><a href=\"{{X}}\">u</a>"
                               "<input value={{X}}><script>var v = {{X}};</script>";
  auto render = [&](std::string_view action, const Value& data, const FuncMap* clone_funcs) -> std::string {
    std::string text = "{{range .}}" + contexts + "{{end}}";
    for (size_t at; (at = text.find("{{X}}")) != std::string::npos;) text.replace(at, 5, "{{" + std::string(action) + "}}");
    auto set = Set::ParseText("p", text, funcs);
    EXPECT_TRUE(set.has_value()) << set.error().message();
    if (!set) return "";
    auto out = clone_funcs ? set->Clone(*clone_funcs).ExecuteToString("p", data) : set->ExecuteToString("p", data);
    return out ? *out : "error: " + out.error().message();
  };
  const Value lines = std::vector<Line>{{"Tea & <b>\"cake\"</b>", 2}, {"javascript:alert(1)", 0}, {"", 7}, {"Café 'ü'", 1}};
  const FuncMap other{{"shout", [](std::string_view s) { return "[" + std::string(s) + "]"; }}};
  struct Case {
    const char* direct;
    const char* through;  // the same call made by the pipeline
    const FuncMap* clone;
  } cases[] = {
      {"shout .Name", "(shout .Name)", nullptr},
      {"twice .Qty", ".Qty | twice", nullptr},
      {"shout .Name", ".Name | shout", &other},
      {"len .Name", "(len .Name)", nullptr},
      {"print .Qty", "(print .Qty)", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.direct);
    std::string got = render(c.direct, lines, c.clone);
    EXPECT_EQ(got, render(c.through, lines, c.clone));
    EXPECT_EQ(got.find("error"), std::string::npos) << got;
  }
  EXPECT_NE(render("shout .Name", lines, &other).find("[Tea &amp; &lt;b&gt;&#34;cake&#34;&lt;/b&gt;]"), std::string::npos);

  // Errors: the function's own, a field the record lacks, a method given no argument.
  const Value negative = std::vector<Line>{{"Tea", -1}};
  EXPECT_EQ(render("twice .Qty", negative, nullptr),
            "error: template: p:1:24: executing \"p\" at <twice .Qty>: error calling twice: negative");
  EXPECT_EQ(render("shout .Nope", lines, nullptr),
            "error: template: p:1:30: executing \"p\" at <.Nope>: can't evaluate field Nope in type Line");
  EXPECT_NE(render("twice .Times", lines, nullptr).find("error: "), std::string::npos);

  // The log holds the call with its argument.
  auto set = Set::ParseText("p", "{{range .}}{{twice .Qty}}{{end}}", funcs);
  ASSERT_TRUE(set.has_value()) << set.error().message();
  CallLog log;
  std::string out;
  StringWriter w(&out);
  ASSERT_TRUE(set->Execute(w, "p", lines, &log).has_value());
  EXPECT_EQ(out, "40142");
  ASSERT_EQ(log.calls.size(), 4u);
  EXPECT_EQ(log.calls[2].args.at(0).int_value(), 7);
  EXPECT_EQ(log.calls[2].result.int_value(), 14);
}

// Folding writes the constant calls into the text once: the bytes are those
// of the set as parsed in every escaping context, inside branches and called
// (also self-calling) templates, with the branch a constant {{if}} takes in
// its place (unless a variable or a break would leave it), while calls with a value from the data, calls
// inside other expressions and failing calls are still made when executed.
TEST(SetTest, FoldedSetWritesConstantCallsOnceWithTheSameBytes) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  FuncMap funcs{{"T", [calls](std::string_view key) -> Result<std::string> {
                   ++*calls;
                   if (key == "fails") return std::unexpected(Error("no such text"));
                   return std::string("<\"") + std::string(key) + "\" & 'q'>";
                 }},
                {"U", [] { return std::string("u&u"); }},
                {"Off", [] { return false; }}};
  auto set = Set::ParseText(
      "p",
      "{{define \"tree\"}}<li>{{T \"leaf\"}}{{if .more}}{{template \"tree\" .more}}{{end}}</li>{{end}}"
      "<p title=\"{{T \"attr\"}}\" data-x={{T \"bare\"}}>{{T \"a\"}}{{T \"b\"}}</p>"
      "<a href=\"/x?q={{T \"query\"}}\">{{U}}</a><!-- {{T \"comment\"}} -->"
      "<script>var s = \"{{T \"js\"}}\"; var v = {{T \"val\"}};</script>"
      "{{if .on}}{{T \"then\"}}{{else}}{{T \"else\"}}{{end}}{{range .rows}}{{T \"row\"}}{{.}}{{end}}"
      "{{with .key}}{{T .}}{{end}}{{printf \"%s!\" (T \"inner\")}}<ul>{{template \"tree\" .tree}}</ul>"
      "{{if .fail}}{{T \"fails\"}}{{end}}"
      "{{if U}}<b>{{T \"chosen\"}}</b>{{if Off}}no{{else}}{{T \"else\"}}{{end}}{{end}}"
      "{{$v := \"outer\"}}{{if U}}{{$v := \"inner\"}}{{$v}}{{end}}{{$v}}{{range .rows}}{{if U}}{{break}}{{end}}{{.}}{{end}}",
      funcs);
  ASSERT_TRUE(set.has_value()) << set.error().message();
  const std::string_view names[] = {"T", "U", "Off"};
  Set folded = set->Folded(funcs, names);
  Value data = Map{{"on", false}, {"rows", std::vector<std::string>{"1", "2"}}, {"key", "dyn"},
                   {"tree", Map{{"more", Map{{"more", Map{}}}}}}};
  auto want = set->ExecuteToString("p", data);
  ASSERT_TRUE(want.has_value()) << want.error().message();
  *calls = 0;
  EXPECT_EQ(folded.ExecuteToString("p", data).value(), *want);
  EXPECT_EQ(*calls, 2) << "only T . and (T \"inner\") are called when executed";
  EXPECT_EQ(folded.Clone(FuncMap{}).ExecuteToString("p", data).value(), *want) << "clones keep the fold";

  Value failing = Map{{"fail", true}, {"tree", Map{}}};
  auto got = folded.ExecuteToString("p", failing);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), set->ExecuteToString("p", failing).error().message());
}

// A set folded against the table it will run under finds that table's
// functions at the fold; what a run then calls must still be what a look-up
// by name at the run would give: the clone's own table first, the table
// under it (when it is another one, its own functions), the set's own
// functions where neither has the name, and T folded to the folding table's
// text either way.
TEST(SetTest, FoldedSetBoundToItsTableCallsWhatALookUpAtTheRunWouldFind) {
  const auto fn = [](std::string tag) { return Func([tag](std::string_view k) { return tag + ":" + std::string(k); }); };
  FuncMap own{{"T", fn("own")}, {"A", fn("own")}, {"B", fn("own")}, {"C", fn("own")}, {"D", fn("own")}};
  auto set = Set::ParseText(
      "p", "{{T \"t\"}}|{{A \"a\"}}|{{B .b}}|{{C \"c\"}}|{{D \"d\"}}|{{define \"sub\"}}{{A .}}{{end}}{{template \"sub\" \"s\"}}",
      own);
  ASSERT_TRUE(set.has_value()) << set.error().message();
  // The table below: A and B of its own, D present but empty, no C.
  auto below = std::make_shared<const FuncMap>(FuncMap{{"T", fn("below")}, {"A", fn("below")}, {"B", fn("below")}, {"D", Func()}});
  auto other = std::make_shared<const FuncMap>(FuncMap{{"A", fn("other")}, {"C", fn("other")}});
  const std::string_view names[] = {"T"};
  const Set bound = set->Folded(below, names);
  const Set unbound = set->Folded(*below, names);
  struct Case {
    std::string name;
    std::shared_ptr<const FuncMap> over, under;
    std::string want;
  } cases[] = {
      {"the bound table under an empty one", std::make_shared<const FuncMap>(), below,
       "below:t|below:a|below:x|own:c|own:d|below:s"},
      {"the clone's own table first", std::make_shared<const FuncMap>(FuncMap{{"A", fn("over")}, {"C", fn("over")}}),
       below, "below:t|over:a|below:x|over:c|own:d|over:s"},
      {"another table under the clone's", std::make_shared<const FuncMap>(FuncMap{{"B", fn("over")}}), other,
       "below:t|other:a|over:x|other:c|own:d|other:s"},
      {"the bound table as the clone's only one", below, nullptr, "below:t|below:a|below:x|own:c|own:d|below:s"},
  };
  for (const Case& c : cases) {
    const Set run_bound = c.under ? bound.Clone(c.over, c.under) : bound.Clone(c.over);
    const Set run_unbound = c.under ? unbound.Clone(c.over, c.under) : unbound.Clone(c.over);
    const Value data = Map{{"b", "x"}};
    auto got = run_bound.ExecuteToString("p", data);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
    EXPECT_EQ(*got, run_unbound.ExecuteToString("p", data).value()) << c.name;
    CallLog log_bound, log_unbound;
    std::string out1, out2;
    StringWriter w1(&out1), w2(&out2);
    ASSERT_TRUE(run_bound.Execute(w1, "p", data, &log_bound)) << c.name;
    ASSERT_TRUE(run_unbound.Execute(w2, "p", data, &log_unbound)) << c.name;
    ASSERT_EQ(log_bound.calls.size(), log_unbound.calls.size()) << c.name;
    for (size_t i = 0; i < log_bound.calls.size(); ++i) {
      EXPECT_EQ(log_bound.calls[i].result.string_value(), log_unbound.calls[i].result.string_value())
          << c.name << ", call " << i;
    }
  }
}

// The log of an execution holds each call of a table's function, in order,
// with what it was given and what it gave, wherever the call sits (a called
// template, an argument, a clone's own table); built-ins stay out of it. A
// record's method or a function run by "call" leaves output the log cannot
// stand for: the log says so.
TEST(SetTest, CallLogHoldsEveryTableCallAndWhatTheLogCannotStandFor) {
  FuncMap funcs{{"T", [](std::string_view key) { return "t:" + std::string(key); }},
                {"N", [](int64_t a, int64_t b) { return a + b; }},
                {"R", [] { return false; }}};
  auto set = Set::ParseText("p",
                            "{{define \"sub\"}}{{T .}}{{end}}{{T \"a\"}}{{template \"sub\" .key}}"
                            "{{printf \"%d\" (N 2 3)}}{{if eq .key \"k\"}}{{R}}{{end}}"
                            "{{if .line}}{{.line.Times 2}}{{end}}{{if .f}}{{call .f}}{{end}}",
                            funcs);
  ASSERT_TRUE(set.has_value()) << set.error().message();
  Set run = set->Clone(FuncMap{{"R", [] { return true; }}});
  auto rendered = [&](Map data, CallLog& log) {
    std::string out;
    StringWriter w(&out);
    auto st = run.Execute(w, "p", Value(std::move(data)), &log);
    EXPECT_TRUE(st.has_value()) << st.error().message();
    return out;
  };

  CallLog log;
  EXPECT_EQ(rendered(Map{{"key", "k"}}, log), "t:at:k5true");
  EXPECT_FALSE(log.opaque);
  ASSERT_EQ(log.calls.size(), 4u);
  struct Want {
    std::vector<Value> args;
    Value result;
  } want[] = {{{Value("a")}, Value("t:a")},
              {{Value("k")}, Value("t:k")},
              {{Value(int64_t{2}), Value(int64_t{3})}, Value(int64_t{5})},
              {{}, Value(true)}};
  // A value as the template shows it, with its type.
  auto shown = [](const Value& v) { return v.TypeName() + " " + Set::ParseText("v", "{{.}}")->ExecuteToString("v", v).value(); };
  for (size_t i = 0; i < log.calls.size(); ++i) {
    const CallLog::Call& c = log.calls[i];
    ASSERT_EQ(c.args.size(), want[i].args.size()) << i;
    for (size_t j = 0; j < c.args.size(); ++j) EXPECT_EQ(shown(c.args[j]), shown(want[i].args[j])) << i;
    EXPECT_EQ(shown(c.result), shown(want[i].result)) << i;
    auto again = c.func(c.args);
    ASSERT_TRUE(again.has_value()) << i;
    EXPECT_EQ(shown(*again), shown(want[i].result)) << i << ": the logged function asked again";
  }

  struct Opaque {
    const char* what;
    Map data;
  } opaque[] = {
      {"a record's method", Map{{"key", "x"}, {"line", Line{"Tea", 2}}}},
      {"a function run by call", Map{{"key", "x"}, {"f", Func([] { return 1; })}}},
  };
  for (auto& o : opaque) {
    CallLog l;
    rendered(std::move(o.data), l);
    EXPECT_TRUE(l.opaque) << o.what;
  }
}

}  // namespace
}  // namespace cv::tmpl
