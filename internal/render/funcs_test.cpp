/*
 * Renders small templates through the function tables and compares the printed text, so the
 * functions are checked as a page would use them, after parsing and escaping. The fixture gives
 * the tests a known catalogue, default locale and time zone, then clears the catalogue and page
 * rules and puts the zone back, because all three are process-wide. Most checks pass through Run,
 * which turns a failure into text that can be compared like a result. JSON values and payment keys
 * are also checked by calling the C++ functions directly.
 */
#include "internal/render/funcs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include <nlohmann/json.hpp>

#include "internal/config/i18n.h"
#include "internal/l10n/catalogue_fixture_test.h"
#include "internal/l10n/locale.h"
#include "internal/render/fake_page_rules_test.h"
#include "internal/render/rail.h"
#include "internal/render/shell.h"
#include "platform/http/json.h"
#include "internal/l10n/translate.h"
#include "internal/render/translate_mode.h"
#include "platform/http/request.h"
#include "platform/template/template.h"

namespace cv::render {
namespace {

// A shop with English and Turkish texts, the default currency (GBP), and a
// local zone 14 hours ahead of UTC, so local and UTC dates differ in the evening.
class Funcs : public ::testing::Test {
 protected:
  // The zone is set before anything is rendered, and the catalogue is cleared before the new one
  // goes in, so nothing an earlier test left behind shows in the results.
  void SetUp() override {
    // Copied into a string before setenv, since the pointer getenv returns may no longer hold
    // after the environment changes. An unset zone is kept as an empty text.
    old_tz_ = std::getenv("TZ") ? std::getenv("TZ") : "";
    ::setenv("TZ", "CVT-14", 1);
    ::tzset();
    l10n::ResetI18nForTest();
    auto cat = config::NewI18nFS(
        l10n::testing::MapFS({{"en.json", R"({"tender.card": "Card", "help.open": "Open help & tips",
                                        "items.count": "{n, plural, one {# item} other {# items}}"})"},
                        {"tr.json", R"({"tender.card": "Kart"})"}}),
        "en");
    // Stops here when the catalogue fails to load, because the next line dereferences it. The test
    // body is then skipped, but TearDown still runs.
    ASSERT_TRUE(cat);
    l10n::InitI18n(*cat, "en-GB");
  }
  void TearDown() override {
    l10n::ResetI18nForTest();
    // Rules installed by a test can hold references to its local variables, so they must not stay
    // in place for the next test.
    UsePageRules(nullptr);
    // An empty text stands for no zone at all, so the variable is removed rather than set to
    // nothing. The tzset call after it makes the C library take up the restored zone.
    if (old_tz_.empty()) {
      ::unsetenv("TZ");
    } else {
      ::setenv("TZ", old_tz_.c_str(), 1);
    }
    ::tzset();
  }

  // The text of a template run with funcs, or "error: ..." when it fails to parse or run.
  static std::string Run(const tmpl::FuncMap& funcs, const std::string& text, tmpl::Value data = {}) {
    // Function names are resolved against funcs at parsing, so the table goes in here and not at
    // execution. Parse and run errors both come back with the same prefix, which lets a failed
    // comparison show the message.
    auto set = tmpl::Set::ParseText("t", text, funcs);
    if (!set) return "error: " + set.error().message();
    auto out = set->ExecuteToString("t", data);
    return out ? *out : "error: " + out.error().message();
  }

  std::string old_tz_;
};

// Each row names a locale, a template and the exact text wanted, all run over the same data.
TEST_F(Funcs, LocaleTableFormatsForItsLocale) {
  // The two instants are the same moment, once with a zone mark and once in the stored form
  // without one. Fourteen hours ahead, 21:05 on the 14th becomes 11:05 on the 15th, so a mix-up of
  // local and UTC changes the day.
  tmpl::Map data{{"amount", tmpl::Value(int64_t{1250})},
                 {"total", tmpl::Value(money::Money::FromMinor(-300))},
                 {"evening", tmpl::Value("2026-03-14T21:05:00Z")},
                 {"stored", tmpl::Value("2026-03-14 21:05:00")},
                 {"day", tmpl::Value("2026-03-14")}};
  struct Case {
    const char* locale;
    const char* text;
    const char* want;
  };
  // Amounts are in minor units, so 1250 prints as £12.50, while a text or a fraction given to
  // money prints nothing. A date that cannot be read is echoed, but a number gives nothing. A bare
  // day prints without a time. The locale's letter case does not matter, as EN-IN shows. TM
  // ignores the unpaired last argument, and runelen counts the four characters of "café", not its
  // five bytes.
  const Case cases[] = {
      {"en-GB", R"({{money .amount}})", "£12.50"},
      {"en-GB", R"({{money .total}})", "-£3.00"},
      {"en-GB", R"({{money "12.50"}}|{{money 1.5}})", "|"},
      {"en-GB", R"({{date .evening}})", "15/03/2026"},
      {"en-GB", R"({{dateUTC .evening}})", "14/03/2026"},
      {"en-GB", R"({{date "soon"}}|{{date 5}})", "soon|"},
      {"en-GB", R"({{datetime .stored}})", "15/03/2026 11:05"},
      {"en-GB", R"({{datetime .day}}|{{datetime "x"}})", "14/03/2026|x"},
      {"en-GB", R"({{datetimeUTC .stored}})", "14/03/2026 21:05"},
      {"en-GB", R"({{qty 1.5}} {{qty 2}} {{qty "2"}})", "1.5 2 "},
      {"en-GB", R"({{bpPercent 1250}})", "12.50%"},
      {"tr", R"({{bpPercent 1250}})", "%12,50"},
      {"tr", R"({{decimalsep}}{{thousandssep}})", ",."},
      {"EN-IN", R"({{numbergrouping}})", "indian"},
      {"en-GB", R"({{numbergrouping}}|{{digitset}})", "|"},
      {"fa", R"({{dir}} {{locale}})", "rtl fa"},
      {"en-GB", R"({{defaultlocale}})", "en"},
      {"en-GB", R"({{tenderLabel "Split"}}|{{tenderLabel " card "}}|{{tenderLabel "bank"}})", "Split|Card|bank"},
      {"tr", R"({{tenderLabel "card"}})", "Kart"},
      {"en-GB", R"({{TM "items.count" "n" 3 "x"}})", "3 items"},
      {"en-GB", R"({{T "tender.card"}}|{{T "no.such.key"}})", "Card|no.such.key"},
      {"en-GB", R"({{range locales}}{{.}} {{end}})", "en tr "},
      {"en-GB", R"({{runelen "café"}} {{div100 1250}} {{maxStoreNameRunes}})", "4 12.5 80"},
      {"en-GB", R"({{updateinstallbridge}} {{crossdevicelinkactionable}} {{updatedownloadlink}} {{enrolled}})",
       "false true true false"},
      {"en-GB", R"({{currency.Code}} {{len currencies}})", "GBP 13"},
      {"en-GB", R"(<input {{moneypattern 2 false}}>)", R"(<input pattern="[0-9]+(\.[0-9]{1,2})?">)"},
      {"tr", R"({{majorlocal "12.50"}})", "12,50"},
      {"en-GB", R"({{initials "Green Tea"}})", "GT"},
      {"en-GB", R"({{backtosaleurl}}|{{kiosk}}|{{uiscale}})", "/|false|1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Run(FuncsFor(c.locale), c.text, tmpl::Value(data)), c.want) << c.locale << " " << c.text;
  }
  // Clearing the default must still leave "en" as the answer, and not the locale of the table
  // asking, which is Turkish here.
  l10n::SetDefaultLocale("");
  EXPECT_EQ(Run(FuncsFor("tr"), "{{defaultlocale}}"), "en");
}

// The same value needs different escaping in element text, attributes and scripts, so each kind of
// place has its own check.
TEST_F(Funcs, MarkupFunctionsLandUnescapedAndTextsEscaped) {
  auto f = FuncsFor("en");
  std::string svg = Run(f, R"(<div>{{barcodesvg "R-1"}}</div>)");
  EXPECT_TRUE(svg.starts_with("<div><svg class=\"receipt-barcode\"")) << svg;
  EXPECT_EQ(Run(f, R"({{helpLink "no-such-topic"}})"),
            R"(<a class="help-hint" href="/help" title="Open help &amp; tips" aria-label="Open help &amp; tips" data-testid="help-hint">?</a>)");
  EXPECT_TRUE(Run(f, R"({{icon "x"}})").starts_with("<svg"));
  tmpl::Map data{{"v", tmpl::Value(tmpl::Map{{"b", tmpl::Value("</script>&")}, {"a", tmpl::Value(1)}})}};
  EXPECT_EQ(Run(f, R"(<script>var v = {{toJson .v}};</script>)", tmpl::Value(data)),
            R"(<script>var v = {"a":1,"b":"\u003c/script\u003e\u0026"};</script>)");
  EXPECT_EQ(Run(f, R"(<button hx-vals='{{jsonVals "b" 1 "a" "x"}}'>)"), R"(<button hx-vals='{&#34;a&#34;:&#34;x&#34;,&#34;b&#34;:1}'>)");
}

// The values a tile posts (hx-vals) are written as the JSON encoder writes
// their object, whatever the text: one key or several, out of order or given
// twice, and texts a browser or the page could misread.
TEST_F(Funcs, JSONValsWriteWhatTheJSONEncoderWrites) {
  using V = tmpl::Value;
  // The text with a zero byte is given its length, 5, because building it from the literal alone
  // would stop after "nul".
  const std::string texts[] = {"plain",     "quote \" and \\ back", "line\nfeed\ttab\r\b\f", std::string("nul\0x", 5),
                               "\x01\x1f\x7f", "</script>&amp;",     "Café Ünal — 咖啡",          "sep\u2028para\u2029",
                               "",          "bad \xff utf-8"};
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    // Each as key and value, given in this order; the encoder's object takes
    // them one by one.
    const std::vector<std::vector<V>> given = {
        {V("code"), V(text), V("qty"), V(3), V("a"), V(true), V("z"), V(nullptr), V(text), V(text), V("qty"), V(-7)},
        // Keys in falling order, one given three times with others between.
        {V("z"), V(1), V("qty"), V(text), V("m"), V(2), V("qty"), V(false), V("a"), V(text), V("qty"), V(4),
         V(text), V(5)},
    };
    for (const auto& args : given) {
      auto got = jsonVals(args);
      ASSERT_TRUE(got) << got.error().message();
      nlohmann::json want = nlohmann::json::object();
      for (size_t i = 0; i < args.size(); i += 2) {
        const V& v = args[i + 1];
        // Indexing creates the key or finds the one already there, so a later pair overwrites the
        // earlier value. The library's object keeps its keys sorted, which gives the order
        // jsonVals has to match.
        auto& slot = want[std::string(args[i].string_value())];
        switch (v.kind()) {
          case tmpl::Kind::kString: slot = std::string(v.string_value()); break;
          case tmpl::Kind::kInt: slot = v.int_value(); break;
          case tmpl::Kind::kBool: slot = v.bool_value(); break;
          default: slot = nullptr;
        }
      }
      EXPECT_EQ(*got, http::MarshalJSON(want));
    }
  }
}

// The published record is process-wide and the fixture does not reset it, so the closing publish
// of an empty record also leaves nothing waiting for later tests. The wanted text ends in a space
// because the address after it is empty.
TEST_F(Funcs, PendingPluginUpdatesAreTheLastPublished) {
  const char* text = "{{pluginupdatesavailable}} {{pluginupdatescount}} {{languagepackupdateavailable}} "
                     "{{pluginupdatesfrommain}} {{maintillurl}}";
  EXPECT_EQ(Run(FuncsFor("en"), text), "false 0 false false ") << "nothing published: nothing waits";
  PublishPendingPluginUpdates({2, true, "https://main.local:8080"});
  EXPECT_EQ(Run(FuncsFor("en"), text), "true 2 true true https://main.local:8080");
  PublishPendingPluginUpdates({});
  EXPECT_EQ(Run(FuncsFor("en"), text), "false 0 false false ");
}

// The messages are searched for inside the output, since Run and the template engine may put their
// own words around them. Argument positions count from 0, so the third argument is reported as 2.
TEST_F(Funcs, ArgumentRecordsRefuseWhatTemplatesGetWrong) {
  auto f = FuncsFor("en");
  struct Case {
    const char* text;
    const char* want_in;
  };
  const Case cases[] = {
      {R"({{dict "a" 1 "b"}})", "dict: want key/value pairs, got 3 arguments"},
      {R"({{dict 1 "a"}})", "dict: key 0 is int, want string"},
      {R"({{jsonVals "a" 1 2 "b"}})", "jsonVals: argument 2 is a int, not a string key"},
      {R"({{jsonVals "a"}})", "jsonVals: odd number of arguments (1)"},
      {R"({{req (dict "id" "") "id"}})", R"(req: required key "id" is empty)"},
      {R"({{req (dict "name" "x") "id"}})", R"(req: required key "id" is missing from the dict)"},
  };
  for (const auto& c : cases) {
    std::string got = Run(f, c.text);
    EXPECT_NE(got.find(c.want_in), std::string::npos) << c.text << " gave " << got;
  }
  // Zero and false count as given; req refuses a missing key or an empty text. On success it
  // prints nothing, so "done" stands alone.
  EXPECT_EQ(Run(f, R"({{req (dict "n" 0 "ok" false "s" "x") "n" "ok" "s"}}done)"), "done");
  EXPECT_EQ(Run(f, R"({{with dict "a" 1 "b" "x"}}{{.a}}{{.b}}{{end}})"), "1x");
}

// The order of the steps matters: the first checks need the fake rules, and the later ones need
// them removed.
TEST_F(Funcs, RequestLayerBindsHelpBackRailAndFlags) {
  auto r = *http::Request::New("GET", "/settings/printers");
  int asks = 0;
  testing::PageRulesWith([&](testing::FakePageRules& f) {
    f.window_toggle = [](const http::Request& req) { return req.path().starts_with("/settings"); };
    f.allowed = [&](const http::Request&, std::string_view key) {
      ++asks;
      return key != "stock_management";
    };
  });
  auto f = withHelpHref(FuncsFor("tr"), *r);
  EXPECT_EQ(Run(f, R"({{helpHref}}|{{backHref}}|{{windowtoggle}}|{{browserprintoff}}|{{translatemode}})"),
            "/help|/settings|true|false|false");
  // Refusing "stock_management" takes the rail from four entries to three. The direct question
  // about the same key then gets the answer already found, so the counter stays at 1.
  EXPECT_EQ(Run(f, R"({{range railEntries}}{{.Key}} {{end}}|{{allowed "stock_management"}})"),
            "/ /menu /orders |false");
  EXPECT_EQ(asks, 1);  // the rail and "allowed" share the request's answers

  // Without the request layer: defaults, and a rule without a request refuses every key.
  EXPECT_EQ(Run(FuncsFor("tr"), R"({{helpHref}}|{{backHref}}|{{windowtoggle}}|{{allowed ""}})"), "/help||false|false");
  // With no rules installed everything is allowed, the opposite of having rules but no request, so
  // the full rail of four returns.
  UsePageRules(nullptr);
  EXPECT_EQ(Run(FuncsFor("tr"), R"({{allowed "x"}} {{len railEntries}})"), "true 4");

  auto printing = WithBrowserPrint(FuncsFor("en"), *r);
  EXPECT_EQ(Run(printing, R"({{browserprintoff}} {{helpHref}})"), "false /help");
}

// Case and outer spaces are ignored. "Gift" shows that a key is not simply the prefix plus the
// name, and "split" has no key, which is why its label prints as typed in the table test.
TEST_F(Funcs, PaymentMethodKeys) {
  EXPECT_EQ(PaymentMethodKey(" Card "), "tender.card");
  EXPECT_EQ(PaymentMethodKey("Gift"), "tender.gift_card");
  EXPECT_EQ(PaymentMethodKey("cash"), "tender.cash");
  EXPECT_EQ(PaymentMethodKey("VOUCHER"), "tender.voucher");
  EXPECT_EQ(PaymentMethodKey("split"), std::nullopt);
}

}  // namespace
}  // namespace cv::render
