/*
 * Feeds JSON view documents through DecodeViewAnswer and Prepare and compares the resulting view,
 * then exercises the chat history and form posts that come back from such a view. The Prepared
 * tests need the catalogue and currency that their fixture installs as shared state, since Prepare
 * is handed just a document and a locale. Refill and the paging calls change a View in place, so
 * they come after Prepare. The history tests go through bounding, encoding, signing and opening,
 * and the form tests check refusals by their exact message.
 */
#include <gtest/gtest.h>

#include <string>

#include "internal/config/i18n.h"
#include "internal/l10n/catalogue_fixture_test.h"
#include "internal/l10n/currency.h"
#include "internal/l10n/translate.h"
#include "internal/pluginview/view.h"

namespace cv::pluginview {
namespace {

// Installs the texts and the currency before each test and clears both after it, so that no test
// sees what another one set.
class Prepared : public ::testing::Test {
 protected:
  void SetUp() override {
    // Arabic has the wizard text and nothing else, which lets a test see a key fall back to
    // English. The shop's currency is USD, so an amount in EUR can be told from it.
    auto cat = config::NewI18nFS(
        l10n::testing::MapFS({{"en.json", R"j({"acme.title": "Report", "plugin.view.wizard_step_of": "Step %s of %s",
                                             "plugin.view.page_n_of": "Page %s of %s", "plugin.view.page_n": "Page %s",
                                             "plugin.view.qr_alt": "QR code", "plugin.chat.placeholder": "Ask"})j"},
                              {"ar.json", R"j({"plugin.view.wizard_step_of": "الخطوة %s من %s"})j"}}),
        "en");
    ASSERT_TRUE(cat);
    l10n::InitI18n(*cat, "en");
    l10n::InitCurrency("USD");
  }
  void TearDown() override {
    l10n::ResetI18nForTest();
    l10n::InitCurrency("");
  }

  // Wraps the components in a document titled by the plugin's own key. The argument is the inside
  // of a JSON array: objects joined by commas, without the brackets. A decode failure is recorded
  // with EXPECT, because ASSERT cannot be used in a function that returns a value, and the caller
  // then gets an empty View.
  static View prepare(const std::string& components, const std::string& locale = "en") {
    Context c;
    c.plugin_id = "acme";
    c.own_keys = {"acme.title"};
    auto d = DecodeViewAnswer(R"({"document":{"version":1,"title":{"key":"acme.title"},"components":[)" + components + "]}}", c);
    EXPECT_TRUE(d) << d.error().message();
    return d ? Prepare(*d, locale) : View{};
  }
};

TEST_F(Prepared, TextsAndValuesAreResolvedForTheLocale) {
  View v = prepare(
      R"({"type":"text","text":{"literal":""}},)"
      R"({"type":"table","columns":[{"label":{"literal":"Name"},"kind":"text"},{"label":{"key":"acme.title"},"kind":"money"}],)"
      R"("rows":[["<b>x</b>",{"minor":1250,"currency":"EUR"}],[null,null]]},)"
      R"({"type":"stat_tiles","tiles":[{"label":{"literal":"n"},"value":1234.5}]},)"
      R"({"type":"button","action":"go","label":{"literal":"Go"}})");
  EXPECT_EQ(v.title, "Report");
  // Stops the test on a wrong count, since the lines below index the components.
  ASSERT_EQ(v.components.size(), 4u);
  EXPECT_EQ(v.components[0].text, "");  // an empty literal, not its key
  const ViewComponent& t = v.components[1];
  EXPECT_EQ(t.columns[1].label, "Report");
  // A prepared column carries its kind in value, next to the resolved label.
  EXPECT_EQ(t.columns[1].value, "money");
  EXPECT_EQ(t.rows[0][0].value, "<b>x</b>");  // plain text: the template escapes it
  // The cell's own currency, not the shop's.
  EXPECT_EQ(t.rows[0][1].value, l10n::FormatMoneyIn(1250, "EUR", "en"));
  EXPECT_NE(t.rows[0][1].value, l10n::FormatMoney(1250, "en"));
  EXPECT_EQ(t.rows[1][1].kind, "money");  // the column's kind, for an empty cell too
  EXPECT_EQ(t.rows[1][1].value, "");
  // The number is grouped for the en locale and keeps its one decimal.
  EXPECT_EQ(v.components[2].tiles[0].value, "1,234.5");
  // The document gives no style, so the button gets the default one.
  EXPECT_EQ(v.components[3].style, "primary");
}

TEST_F(Prepared, WizardPagingQRAndFormFields) {
  View v = prepare(
      R"({"type":"wizard_step","steps":[{"literal":"a"},{"literal":"b"},{"literal":"c"}],"current":2},)"
      R"({"type":"qr","data":"hi","label":{"literal":"Scan"}},)"
      R"({"type":"form","action":"save","submit":{"literal":"Save"},"fields":[)"
      R"({"name":"price","label":{"literal":"P"},"kind":"money","value":1250},)"
      R"({"name":"kind","label":{"literal":"K"},"kind":"select","value":"b","options":[{"value":"a","label":{"literal":"A"}},{"value":"b","label":{"literal":"B"}}]},)"
      R"({"name":"on","label":{"literal":"O"},"kind":"toggle","value":true}]},)"
      R"({"type":"table","columns":[{"label":{"literal":"A"},"kind":"text"}],"rows":[],"paging":{"page":2,"pages":3}})",
      "ar");
  const ViewComponent& w = v.components[0];
  ASSERT_EQ(w.steps.size(), 3u);
  // current counts from 1: with 2 of 3, index 0 lies before it, index 1 is the step itself and
  // index 2 is still to come.
  EXPECT_EQ(w.steps[0].state, "done");
  EXPECT_EQ(w.steps[1].state, "current");
  EXPECT_EQ(w.steps[2].state, "upcoming");
  EXPECT_EQ(w.text, "الخطوة ٢ من ٣");
  const ViewComponent& q = v.components[1];
  EXPECT_TRUE(q.qr.starts_with("data:image/png;base64,iVBORw0KGgo")) << q.qr.substr(0, 40);
  // Two characters fit the smallest QR symbol, 21 modules a side; with the 8 added and multiplied
  // by 4, the expected side is 116.
  EXPECT_EQ(q.qr_size, (21 + 8) * 4);
  EXPECT_EQ(q.label, "Scan");
  const ViewComponent& f = v.components[2];
  // 1250 minor units become 12.50 in Latin digits even under ar, unlike the paging text below.
  EXPECT_EQ(f.fields[0].value, "12.50");  // what the operator edits: no grouping, no symbol
  EXPECT_FALSE(f.fields[1].options[0].selected);
  // The option whose value equals the field's value, b, is the selected one.
  EXPECT_TRUE(f.fields[1].options[1].selected);
  EXPECT_TRUE(f.fields[2].checked);
  EXPECT_FALSE(f.multipart);
  ASSERT_TRUE(v.components[3].paging);
  // The document gives pages but no has_next; page 2 of 3 is enough to derive it.
  EXPECT_TRUE(v.components[3].paging->has_next);
  // ar has no page_n_of, so the English pattern is used, yet the numbers are still written in
  // Arabic digits.
  EXPECT_EQ(v.components[3].paging->text, "Page ٢ of ٣");
}

// The first form and the chat share the action save, while the second form has a price field under
// another action. Posted values must reach the first two and leave the other form blank, so the
// action decides and not the field's name.
TEST_F(Prepared, RefillPutsBackWhatWasTypedForThatActionOnly) {
  View v = prepare(
      R"({"type":"form","action":"save","submit":{"literal":"Save"},"fields":[)"
      R"({"name":"price","label":{"literal":"P"},"kind":"money","value":100},)"
      R"({"name":"kind","label":{"literal":"K"},"kind":"select","value":"a","options":[{"value":"a","label":{"literal":"A"}},{"value":"b","label":{"literal":"B"}}]},)"
      R"({"name":"on","label":{"literal":"O"},"kind":"toggle","value":true},)"
      R"({"name":"pw","label":{"literal":"W"},"kind":"secret"}]},)"
      R"({"type":"form","action":"other","submit":{"literal":"S"},"fields":[{"name":"price","label":{"literal":"P"},"kind":"text"}]},)"
      R"({"type":"chat","action":"save","turns":[]})");
  // The post leaves out the toggle, gives kind a value that is not among its options and gives
  // price two values, so one call covers the different rules checked below.
  v.Refill("save", {{"price", {"12,5x", "9"}}, {"kind", {"zzz"}}, {"pw", {"hunter2"}}, {"question", {"why?"}}});
  const auto& fields = v.components[0].fields;
  EXPECT_EQ(fields[0].value, "12,5x");  // as typed, first value
  EXPECT_EQ(fields[1].value, "a");      // not an option: stays
  EXPECT_TRUE(fields[1].options[0].selected);
  EXPECT_FALSE(fields[2].checked);      // a toggle not posted is unticked
  EXPECT_EQ(fields[3].value, "");       // a secret is never drawn back
  EXPECT_EQ(v.components[1].fields[0].value, "");
  // The chat takes the posted question because its action matches too.
  EXPECT_EQ(v.components[2].chat->question, "why?");
}

TEST_F(Prepared, PagingLinksKeepTheViewsOtherParameters) {
  View v = prepare(
      R"({"type":"table","columns":[{"label":{"literal":"A"},"kind":"text"}],"rows":[],"paging":{"page":2,"has_next":true}},)"
      R"({"type":"table","columns":[{"label":{"literal":"A"},"kind":"text"}],"rows":[],"paging":{"page":1,"pages":1,"param":"slot"}})");
  // page is the paging's own parameter, so its old value gives way to the target page. _job must
  // not be carried into the links.
  FormValues params{{"page", {"2"}}, {"q", {"a b&c"}}, {"_job", {"x"}}, {"", {"y"}}};
  // The leading zero keeps p00 to p24 in numeric order when sorted as text; without it p10 would
  // come before p2.
  for (int i = 0; i < 25; ++i) params["p" + std::string(i < 10 ? "0" : "") + std::to_string(i)] = {"v"};
  v.LinkPaging("/acme/report", params);
  const ViewPaging& p = *v.components[0].paging;
  EXPECT_EQ(p.prev_url.substr(0, 25), "/acme/report?p00=v&p01=v&");
  // 19 kept (p00..p18; "q" sorts after them), then the page.
  EXPECT_NE(p.prev_url.find("p18=v&page=1"), std::string::npos) << p.prev_url;
  // p19 is the first name past the limit: 19 kept names and the page make 20 parameters.
  EXPECT_EQ(p.prev_url.find("p19"), std::string::npos);
  EXPECT_EQ(p.prev_url.find("_job"), std::string::npos);
  EXPECT_NE(p.next_url.find("page=3"), std::string::npos);

  // Links the same view again, replacing the URLs set above. The parameters stand in name order,
  // and the space becomes + and the ampersand %26, so the value of q cannot be read as two
  // parameters.
  v.LinkPagingPanel("/acme/report", {{"q", {"a b&c"}}}, "sale.side", "panel-1");
  EXPECT_EQ(v.components[0].paging->next_url, "/acme/report?page=3&q=a+b%26c&slot=sale.side");
  EXPECT_EQ(v.components[0].paging->pos_id, "panel-1-pos0");
  EXPECT_EQ(v.components[1].paging->next_url, "");  // its parameter is the panel's own
}

TEST(History, IsBoundedEncodedAndSigned) {
  // Twelve turns, t0 to t11, are two above the limit of ten, so t0 and t1 go and t2 comes first.
  std::vector<HistoryTurn> twelve;
  for (int i = 0; i < 12; ++i) twelve.push_back({i % 2 ? "assistant" : "user", "t" + std::to_string(i)});
  auto ten = BoundHistory(twelve);
  ASSERT_EQ(ten.size(), 10u);
  EXPECT_EQ(ten.front().text, "t2");

  // Ten turns pass the count, so it is the byte limit that trims here. The nine long ones encode
  // to 925 bytes each, 8325 in all before commas and brackets, and the newest turn has to survive
  // the cut.
  std::vector<HistoryTurn> long_turns(10, {"user", std::string(900, 'x')});
  long_turns.back().text = "newest";
  auto fit = BoundHistory(long_turns);
  EXPECT_LE(EncodeHistory(fit).size(), kMaxHistoryBytes);
  EXPECT_LT(fit.size(), 10u);
  EXPECT_EQ(fit.back().text, "newest");

  EXPECT_EQ(EncodeHistory({}), "[]");
  // The angle brackets stay as they are in the JSON; the quote is escaped.
  EXPECT_EQ(EncodeHistory({{"user", "<b>\""}}), R"([{"role":"user","text":"<b>\""}])");

  std::string signed_history = SignHistory(EncodeHistory(ten));
  // Opening a signed history gives back equal turns; a text that fails the check gives an empty
  // list rather than an error.
  EXPECT_EQ(OpenSignedHistory(signed_history), ten);
  std::string forged = signed_history;
  forged[forged.size() - 4] = 'X';
  EXPECT_TRUE(OpenSignedHistory(forged).empty());
  EXPECT_TRUE(OpenSignedHistory(EncodeHistory(ten)).empty());  // unsigned
}

TEST(History, AnInvalidPostedHistoryIsDroppedWhole) {
  // The last case puts 27 bytes of JSON around its text, so the whole string is 8193 bytes and is
  // refused for its length.
  const std::string cases[] = {
      "null",
      R"({"role":"user","text":"a"})",
      R"([{"role":"system","text":"a"}])",
      R"([{"role":"user"}])",
      R"([{"role":"user","text":"a","extra":1}])",
      R"([{"role":"user","text":null}])",
      R"([{"role":"user","text":"a"}] x)",
      "[" + [] {
        std::string s;
        // Eleven valid turns: a posted list above ten is refused, where BoundHistory would cut it
        // to the newest ten.
        for (int i = 0; i < 11; ++i) s += std::string(i ? "," : "") + R"({"role":"user","text":"a"})";
        return s;
      }() + "]",
      R"([{"role":"user","text":")" + std::string(8193 - 27, 'a') + R"("}])",
  };
  for (const std::string& c : cases) EXPECT_TRUE(DecodeHistory(c).empty()) << c.substr(0, 60);
  // Key names are matched without regard to case, so ROLE counts as role.
  EXPECT_EQ(DecodeHistory(R"([{"ROLE":"user","text":"a"}])").size(), 1u);
}

TEST(History, TakenOutOfThePostBeforeTheForm) {
  std::string h = SignHistory(EncodeHistory({{"user", "hi"}}));
  auto post = DecodePost({{"_action", {"ask"}}, {"_turns", {h}}, {"question", {"and?"}}}, 2, "USD");
  ASSERT_TRUE(post) << post.error().message();
  // has_history tells a post that carried _turns from one that did not, even when the opened list
  // is empty, as with the doubled field below.
  EXPECT_TRUE(post->has_history);
  ASSERT_EQ(post->history.size(), 1u);
  EXPECT_FALSE(post->raw.contains("_turns"));
  // With two copies neither is used, though each is valid alone; the post itself still decodes.
  auto twice = DecodePost({{"_action", {"ask"}}, {"_turns", {h, h}}}, 2, "USD");
  ASSERT_TRUE(twice);
  EXPECT_TRUE(twice->has_history);
  EXPECT_TRUE(twice->history.empty());
  auto none = DecodePost({{"_action", {"ask"}}}, 2, "USD");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_history);
}

TEST(History, InterimChatShowsTheQuestionAndRefillsItAfterAFailure) {
  std::vector<HistoryTurn> h{{"user", "a"}, {"assistant", "b"}};
  // The last argument says whether the ask failed. While it runs, the question is shown as a third
  // turn, and both the question box and the history to post stay empty.
  ViewChat running = InterimChat("en", "ask", h, "next?", false);
  ASSERT_EQ(running.turns.size(), 3u);
  EXPECT_EQ(running.turns.back().text, "next?");
  EXPECT_EQ(running.question, "");
  EXPECT_EQ(running.history, "");
  // A question of blanks adds no turn.
  ViewChat spaces = InterimChat("en", "ask", h, "   ", false);
  EXPECT_EQ(spaces.turns.size(), 2u);
  // After a failure the question goes back into its box, and the history is signed so that the
  // next post can carry it.
  ViewChat failed = InterimChat("en", "ask", h, "next?", true);
  EXPECT_EQ(failed.question, "next?");
  EXPECT_EQ(OpenSignedHistory(failed.history), h);  // the same conversation, without the question
}

// An empty want_error means that the post must be accepted.
struct FormCase {
  const char* name;
  FormValues values;
  std::string want_error;
};

TEST(Form, RefusesMalformedPosts) {
  FormValues hundred{{"_action", {"save"}}};
  // The loop counts the map's names, so _action is one of the hundred and f0 to f98 are the rest.
  for (int i = 0; hundred.size() < 100; ++i) hundred["f" + std::to_string(i)] = {"x"};
  FormValues hundred_one = hundred;
  hundred_one["zz"] = {"x"};
  const FormCase cases[] = {
      {"100 names", hundred, ""},
      {"101 names", hundred_one, "form has 101 fields (max 100)"},
      {"no action", {{"a", {"x"}}}, "form _action \"\" is not an action name"},
      {"upper-case action", {{"_action", {"Save"}}}, "form _action \"Save\" is not an action name"},
      {"punctuation in action", {{"_action", {"save!"}}}, "form _action \"save!\" is not an action name"},
      {"not a core field", {{"_action", {"save"}}, {"_csrf", {"x"}}}, "form field \"_csrf\" is not a core field"},
      {"bare kind", {{"_action", {"save"}}, {"_kind.", {"money"}}}, "form field \"_kind.\" names an invalid field"},
      {"unknown kind", {{"_action", {"save"}}, {"_kind.a", {"date"}}}, "form field \"_kind.a\" has unknown kind \"date\""},
      {"upper-case name", {{"_action", {"save"}}, {"Name", {"x"}}}, "form field \"Name\" is not a field name"},
      {"dash in a name", {{"_action", {"save"}}, {"a-b", {"x"}}}, "form field \"a-b\" is not a field name"},
      {"64 characters", {{"_action", {"save"}}, {std::string(64, 'a'), {"x"}}}, ""},
      {"65 characters", {{"_action", {"save"}}, {std::string(65, 'a'), {"x"}}},
       "form field \"" + std::string(65, 'a') + "\" is not a field name"},
      {"4096 bytes", {{"_action", {"save"}}, {"a", {std::string(4096, 'x')}}}, ""},
      {"4097 bytes", {{"_action", {"save"}}, {"a", {std::string(4097, 'x')}}}, "form field \"a\" exceeds 4096 bytes"},
  };
  for (const FormCase& c : cases) {
    auto got = DecodeForm(c.values, 2, "USD");
    if (c.want_error.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << (got ? "" : got.error().message());
    } else {
      // ASSERT, since error() below needs a failed result.
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.want_error) << c.name;
    }
  }
}

TEST(Form, TypesValuesByTheirKindMarkers) {
  struct Typed {
    std::string kind, text;
    std::optional<PostValue> want;  // none: no entry
    // Separates a blank value, which gives no entry and no complaint, from a malformed one, which
    // gives no entry and puts the field's name in invalid.
    bool invalid;
  };
  // With two decimals, 12,50 becomes 1250 and 7 becomes 700. A comma or a point may be the decimal
  // mark, but a third decimal or a second separator is refused. A toggle takes the text true as
  // ticked, yet the text on gives false.
  const Typed cases[] = {
      {"money", "12,50", Money{1250, "USD"}, false},
      {"money", "7", Money{700, "USD"}, false},
      {"money", "12.505", std::nullopt, true},
      {"money", "-3", std::nullopt, true},
      {"money", "1.234,50", std::nullopt, true},
      {"money", "   ", std::nullopt, false},
      {"number", " 3,5 ", std::string("3.5"), false},
      {"number", "1,234,5", std::nullopt, true},
      {"number", "1e3", std::nullopt, true},
      {"toggle", "true", true, false},
      {"toggle", "on", false, false},
      {"", "<b>", std::string("<b>"), false},
  };
  for (const Typed& c : cases) {
    // The second value shows that the first one alone is read.
    FormValues v{{"_action", {"save"}}, {"a", {c.text, "ignored"}}};
    // Without a marker the value stays plain text, as in the last case.
    if (!c.kind.empty()) v["_kind.a"] = {c.kind};
    auto got = DecodeForm(v, 2, "USD");
    ASSERT_TRUE(got) << c.text;
    auto it = got->values.find("a");
    if (c.want) {
      ASSERT_NE(it, got->values.end()) << c.text;
      EXPECT_EQ(it->second, *c.want) << c.text;
    } else {
      EXPECT_EQ(it, got->values.end()) << c.text;
    }
    EXPECT_EQ(got->invalid == std::vector<std::string>{"a"}, c.invalid) << c.text;
  }
  // A browser posts nothing for an unticked box, so the marker alone has to yield an explicit
  // false.
  auto unticked = DecodeForm({{"_action", {"save"}}, {"_kind.on", {"toggle"}}}, 2, "USD");
  ASSERT_TRUE(unticked);
  EXPECT_EQ(unticked->values.at("on"), PostValue(false));
}

}  // namespace
}  // namespace cv::pluginview

namespace cv::pluginview {
namespace {

TEST_F(Prepared, SuggestionsCarryTheirEffectReadyForTheScreen) {
  // Works like prepare, but for one suggestions component and with the seam set in the context. A
  // failed decode gives an empty list, which the size checks below catch.
  auto seam = [](std::string seam, const std::string& items) {
    Context c;
    c.plugin_id = "acme";
    c.own_keys = {"acme.title"};
    c.seam = std::move(seam);
    auto d = DecodeViewAnswer(R"({"document":{"version":1,"components":[{"type":"suggestions","items":[)" + items + "]}]}}", c);
    EXPECT_TRUE(d) << d.error().message();
    return d ? Prepare(*d, "en").components.at(0).suggestions : std::vector<ViewSuggestion>{};
  };
  auto sell = seam(std::string(kSeamSellIdentify),
                   R"({"label":{"key":"acme.title"},"detail":{"literal":"1.5 l"},"thumbnail":"cola.png","effect":{"add_to_basket":{"sku":"COLA"}}},)"
                   R"({"label":{"literal":"Water"},"effect":{"add_to_basket":{"sku":"H2O","qty":6}}})");
  ASSERT_EQ(sell.size(), 2u);
  EXPECT_EQ(sell[0].label, "Report");
  EXPECT_EQ(sell[0].detail, "1.5 l");
  EXPECT_EQ(sell[0].thumbnail, "cola.png");
  EXPECT_EQ(sell[0].sku, "COLA");
  // The first item gives no qty and gets 1; the second keeps its 6.
  EXPECT_EQ(sell[0].qty, 1);
  EXPECT_EQ(sell[1].qty, 6);
  // An add_to_basket effect leaves fields unset.
  EXPECT_FALSE(sell[0].fields);

  auto form = seam(std::string(kSeamItemForm), R"({"label":{"literal":"Cola"},"effect":{"apply_fields":{"price":1999,"name":null,"sku":"C1"}}})");
  ASSERT_EQ(form.size(), 1u);
  ASSERT_TRUE(form[0].fields);
  EXPECT_EQ(std::get<int64_t>(form[0].fields->at("price")), 1999);
  // A null in the document becomes an empty string, not a missing key.
  EXPECT_EQ(std::get<std::string>(form[0].fields->at("name")), "");
  EXPECT_EQ(std::get<std::string>(form[0].fields->at("sku")), "C1");
  // The default of 1 belongs to basket effects; here qty stays 0.
  EXPECT_EQ(form[0].qty, 0);
}

}  // namespace
}  // namespace cv::pluginview
