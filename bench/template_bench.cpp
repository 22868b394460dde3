// Cost of rendering the sale screen from a parsed template set, against a
// handler that writes the same bytes with plain string appends; and the cost
// of the per-request clone. The target: the template at most three times the
// appends ("template_over_appends" of BM_SaleScreenTemplateAgainstAppends,
// one of each per iteration, so both see the machine alike); the two are
// also timed apart, for the record.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <cstdlib>

#include "bench/paired_timing.h"

#include "platform/template/template.h"

namespace {

namespace tmpl = cv::tmpl;

struct Button {
  int64_t id;
  std::string name;
  int64_t price;
  std::string image;
};
// These strings are the names kPage reads inside the tile range (".ID", ".Image"), so renaming one
// here means renaming it in the page text as well.
void TemplateFields(tmpl::Fields<Button>& f) {
  f("ID", &Button::id)("Name", &Button::name)("Price", &Button::price)("Image", &Button::image);
}

struct Line {
  std::string name;
  int64_t qty;
  int64_t total;
};
void TemplateFields(tmpl::Fields<Line>& f) { f("Name", &Line::name)("Qty", &Line::qty)("Total", &Line::total); }

// Writes minor units with two decimals: 1234 gives "12.34" and 205 gives "2.05". It expects zero
// or more, as all amounts made here are. The template's "money" and the baseline both call it, so
// formatting costs the two sides the same.
std::string Money(int64_t cents) { return fmt::format("{}.{:02}", cents / 100, cents % 100); }

struct Screen {
  std::vector<Button> buttons;
  std::vector<Line> basket;
  // Has to start at zero, because MakeScreen adds each line's total to it.
  int64_t sum = 0;
};

// Fixed data with nothing random, so every benchmark here renders the same screen and their times
// can be compared.
Screen MakeScreen() {
  Screen s;
  for (int i = 0; i < 300; ++i) {
    // Some names need escaping, as real catalogues do.
    std::string name = i % 10 == 0 ? fmt::format("Fish & Chips {}", i) : fmt::format("Product number {}", i);
    // Ids start at 1 while the name carries i. Prices run from 100 (i = 0) to 2193 (i = 299),
    // shown as "1.00" to "21.93".
    s.buttons.push_back({i + 1, name, 100 + i * 7, fmt::format("/public/uploads/items/{}.jpg", i + 1)});
  }
  for (int i = 0; i < 30; ++i) {
    // Quantities cycle 1, 2, 3 and each line takes every third tile, at most index 87 of 300. For
    // i = 4 that is 2 of tile 12 at 184, a total of 368.
    int64_t qty = 1 + i % 3;
    s.basket.push_back({s.buttons[i * 3].name, qty, qty * s.buttons[i * 3].price});
    s.sum += qty * s.buttons[i * 3].price;
  }
  return s;
}

// Baseline repeats this markup by hand and the outputs are compared byte for byte, so any change
// here, even a space or a line break, needs the same change there.
constexpr const char* kPage =
    "{{define \"content\"}}<div class=\"sale-screen\"><section id=\"items-panel\" class=\"grid\">\n"
    "{{range .Buttons}}<button class=\"tile\" type=\"button\" hx-post=\"/sale/add\" hx-vals='{\"id\": {{.ID}}}' "
    "hx-target=\"#basket\" data-testid=\"tile-{{.ID}}\"><img src=\"{{.Image}}\" alt=\"{{.Name}}\" loading=\"lazy\">"
    "<span class=\"tile-name\">{{.Name}}</span><span class=\"tile-price\">{{money .Price}}</span></button>\n"
    "{{end}}</section><aside id=\"basket\"><ul>\n"
    "{{range .Basket}}<li class=\"line\"><span class=\"qty\">{{.Qty}} ×</span> <span class=\"name\">{{.Name}}</span> "
    "<span class=\"total\">{{money .Total}}</span></li>\n"
    "{{end}}</ul><p class=\"sum\">{{money .Sum}}</p></aside></div>{{end}}";

tmpl::FuncMap Funcs() {
  return {{"money", [](int64_t c) { return Money(c); }}};
}

// The keys are the names the page reads at its top level: ".Buttons", ".Basket" and ".Sum".
tmpl::Value PageData(const Screen& s) {
  return tmpl::Map{{"Buttons", s.buttons}, {"Basket", s.basket}, {"Sum", s.sum}};
}

// What a careful handler would write by hand: the same markup with the names escaped.
void AppendEscaped(std::string& out, std::string_view s) {
  // Works byte by byte, so the bytes of multi-byte characters pass through unchanged. "Fish &
  // Chips 10" becomes "Fish &amp; Chips 10". The entity spellings matter: they have to equal the
  // ones the template writes, or the comparison of outputs fails.
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      case '+': out += "&#43;"; break;
      default: out.push_back(c);
    }
  }
}

// Only appends, so the caller clears out first. Names go through AppendEscaped at each place they
// appear, while ids and amounts hold digits and dots and need no escaping.
void Baseline(const Screen& s, std::string& out) {
  out += "<div class=\"sale-screen\"><section id=\"items-panel\" class=\"grid\">\n";
  for (const Button& b : s.buttons) {
    std::string id = std::to_string(b.id);
    out += "<button class=\"tile\" type=\"button\" hx-post=\"/sale/add\" hx-vals='{\"id\": ";
    out += id;
    out += "}' hx-target=\"#basket\" data-testid=\"tile-";
    out += id;
    out += "\"><img src=\"";
    // Goes in as it is: MakeScreen's image paths hold only letters, digits, slashes and dots.
    out += b.image;
    out += "\" alt=\"";
    AppendEscaped(out, b.name);
    out += "\" loading=\"lazy\"><span class=\"tile-name\">";
    AppendEscaped(out, b.name);
    out += "</span><span class=\"tile-price\">";
    out += Money(b.price);
    out += "</span></button>\n";
  }
  out += "</section><aside id=\"basket\"><ul>\n";
  for (const Line& l : s.basket) {
    out += "<li class=\"line\"><span class=\"qty\">";
    out += std::to_string(l.qty);
    out += " ×</span> <span class=\"name\">";
    AppendEscaped(out, l.name);
    out += "</span> <span class=\"total\">";
    out += Money(l.total);
    out += "</span></li>\n";
  }
  out += "</ul><p class=\"sum\">";
  out += Money(s.sum);
  out += "</p></aside></div>";
}

// Stops the process when the page does not parse, since there is no benchmark state here to report
// the error to.
tmpl::Set Master() {
  auto set = tmpl::Set::ParseText("sale.html", kPage, Funcs());
  if (!set) {
    fmt::print(stderr, "{}\n", set.error().message());
    std::abort();
  }
  return *set;
}

void BM_SaleScreenBaseline(benchmark::State& state) {
  Screen s = MakeScreen();
  std::string out;
  for (auto _ : state) {
    out.clear();
    Baseline(s, out);
    benchmark::DoNotOptimize(out.data());
  }
  // Every iteration writes the same bytes, so the last size stands for each of them.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_SaleScreenBaseline);

// One request: clone the cached set with the request's functions, execute into the response.
void BM_SaleScreenTemplate(benchmark::State& state) {
  Screen s = MakeScreen();
  tmpl::Set master = Master();
  tmpl::Value data = PageData(s);
  // Built once outside the loop and shared by every clone, so the timing holds the clone and the
  // execution but not the making of the map.
  auto funcs = std::make_shared<const tmpl::FuncMap>(Funcs());
  std::string out, want;
  Baseline(s, want);
  for (auto _ : state) {
    out.clear();
    tmpl::StringWriter w(&out);
    auto st = master.Clone(funcs).Execute(w, "content", data);
    benchmark::DoNotOptimize(out.data());
    if (!st) state.SkipWithError(st.error().message().c_str());
  }
  // out is cleared on each pass, so this checks the last rendering. A mismatch turns the result
  // into an error, as a ratio between different outputs would mean nothing.
  if (out != want) state.SkipWithError("the template's output differs from the baseline's");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_SaleScreenTemplate);

void BM_SaleScreenTemplateAgainstAppends(benchmark::State& state) {
  Screen s = MakeScreen();
  tmpl::Set master = Master();
  tmpl::Value data = PageData(s);
  auto funcs = std::make_shared<const tmpl::FuncMap>(Funcs());
  std::string out, want;
  cv::benchsupport::PairedTiming t;
  for (auto _ : state) {
    out.clear();
    // The writer, the clone and the execution are all inside the measured part, while clearing the
    // strings stays outside on both sides.
    auto st = t.Measured([&] {
      tmpl::StringWriter w(&out);
      return master.Clone(funcs).Execute(w, "content", data);
    });
    benchmark::DoNotOptimize(out.data());
    if (!st) state.SkipWithError(st.error().message().c_str());
    want.clear();
    t.Reference([&] { Baseline(s, want); });
    benchmark::DoNotOptimize(want.data());
  }
  if (out != want) state.SkipWithError("the template's output differs from the baseline's");
  t.Report(state, "template", "appends", "template_over_appends");
}
BENCHMARK(BM_SaleScreenTemplateAgainstAppends);

void BM_Clone(benchmark::State& state) {
  tmpl::Set master = Master();
  auto funcs = std::make_shared<const tmpl::FuncMap>(Funcs());
  for (auto _ : state) {
    // The clone dies at the end of each pass, so the time includes destroying it.
    tmpl::Set clone = master.Clone(funcs);
    benchmark::DoNotOptimize(clone);
  }
}
BENCHMARK(BM_Clone);

// Once per page for the life of the process, never per request.
void BM_ParseAndEscape(benchmark::State& state) {
  for (auto _ : state) {
    // Each pass also builds the function map afresh, because Master calls Funcs itself.
    tmpl::Set set = Master();
    benchmark::DoNotOptimize(set);
  }
}
BENCHMARK(BM_ParseAndEscape);

}  // namespace
