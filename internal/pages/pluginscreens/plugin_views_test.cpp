// Plug-in pages on the real server: a C plug-in compiled at test time and run
// by the real WebAssembly runtime answers view documents, form actions and
// redirects; the till checks and draws them.
#include "internal/pages/pluginscreens/plugin_views.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <regex>

#include "internal/auth/middleware.h"
#include "internal/auth/router.h"
#include "internal/base/hex.h"
#include "internal/dbtest/log_capture.h"
#include "internal/l10n/currency.h"
#include "internal/pages/import_plugins_test.h"
#include "internal/pages/plugin_slots.h"
#include "internal/pages/recording_writer_test.h"
#include "internal/pages/pluginjobs/plugin_job.h"
#include "internal/pages/pluginscreens/view_plugin_test.h"
#include "internal/wasmrt/uploads.h"
#include "platform/wasm/wasm_testing.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"

namespace cv::pages::pluginscreens {
namespace {

// Gives each test a served router and one registered plug-in, "acme", whose compiled module the
// WebAssembly runtime has loaded. The tests act mostly over HTTP as manager or cashier and read
// the answers, the headers and the log. Entries added by a test with Page after SetUp are found
// without another Sync, since a request reads them from the database.
class PluginViewsTest : public testing::ImportPluginTest {
 protected:
  // Every suite made from this fixture shares the one compiled module.
  static void SetUpTestSuite() {
    // The derived upload suite runs this function again. The pointer is then already set, so the
    // costly compile is skipped. The string is kept for the life of the process.
    if (module_) return;
    std::string err;
    module_ = new std::string(wasm::testing::WasiC(testing::kViewPlugin, &err));
    ASSERT_EQ(err, "");
  }
  // Order matters here: the routes are registered before Serve, and the plug-in, its entries, its
  // module file and its grants are in place before the runtime is made, because Sync is handed the
  // database and the folder as they then stand.
  void SetUp() override {
    ImportPluginTest::SetUp();
    l10n::InitCurrency("EUR");
    registerPluginViews(router_, deps_, plugins_);
    registerPluginButtons(router_, deps_);
    registerPluginSlots(router_, deps_);
    registerPluginIcons(router_, deps_);
    registerPluginFonts(router_, deps_);
    Serve();
    Register("acme", {});
    // The third argument is the view's name, which need not equal the key. "done" serves the
    // "report" view under a second route, which gives the form's redirect a real target inside the
    // plug-in's own routes.
    Page("report", "/plugin/acme/report", "report");
    Page("slow", "/plugin/acme/slow", "slow");
    Page("broken", "/plugin/acme/broken", "broken");
    Page("done", "/plugin/acme/done", "report");
    // This route lies outside "/plugin/", so the routes registered above do not claim it. The
    // catch-all test reaches it through the hand-off.
    Page("plain", "/acme/plain", "");
    Page("chat", "/plugin/acme/chat", "chat");
    // An empty view name stores "{}" as the configuration. The test of content bundles, frames and
    // placeholders depends on this page having no view.
    Page("help", "/plugin/acme/help", "");
    Page("job", "/plugin/acme/job", "job");
    // The same version folder later receives the icons and the "content" files of the tests, so
    // its name must stay in step with the "1.0.0" in their paths.
    auto dir = std::filesystem::path(paths::Plugins()) / "acme" / "1.0.0";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "plugin.wasm", std::ios::binary) << *module_;
    // One hook for each event the plug-in has to answer: drawing a view, acting on a form and
    // running a job. The format argument is used twice, so the first row is 'acme/ui.view.ask' for
    // the event 'ui.view.ask'.
    for (const char* ev : {"ui.view.ask", "ui.action.ask", "acme.job.run"}) {
      Exec(fmt::format("INSERT INTO plugin_hooks (id, plugin_id, event, action) VALUES ('acme/{0}', 'acme', '{0}', 'run')",
                       ev));
    }
    // "events:receive" and "ui:page" are the starting rights. Several tests withdraw "ui:page"
    // again by calling Grant with false, and those that use a slot add its "ui:slot:" right
    // themselves.
    Grant("acme", "events:receive");
    Grant("acme", "ui:page");
    // Made last, once the module file and the database rows exist. The check on Loaded stops a
    // test here, where the cause is plain, instead of at its first unanswered view.
    rt_ = std::make_unique<wasmrt::WasmRuntime>(paths::Plugins());
    rt_->Sync(ctx_, deps_.Db);
    ASSERT_TRUE(rt_->Loaded("acme"));
  }
  // Cancels first, then waits, and leaves the base class to the end. A job still inside the
  // runtime would otherwise run on while the fixture is being taken down. Both routes on which the
  // tests start jobs are named; a test that starts jobs on a new route must add it here.
  void TearDown() override {
    // The jobs' asks end before the runtime does.
    for (const char* route : {"/plugin/acme/job", "/plugin/acme/jobchat"}) pluginjobs::PluginJobs().cancelRunning("acme", route);
    // The wait has a limit, so a job that ignores its cancel fails the test instead of hanging the
    // whole run. Calling stop afterwards releases the timer of the context.
    auto [limit, stop] = WithTimeout(Context::Background(), testsupport::kHangLimit);
    EXPECT_TRUE(pluginjobs::PluginJobs().Wait(limit));
    stop();
    // The lookup is shared by the whole process. The long-job test replaces it, and this keeps its
    // replacement from reaching the next test.
    SetOwnKeysLookup(nullptr);
    ImportPluginTest::TearDown();
  }
  // Inserts a page entry. With view "report" and slot "reports.panels" the configuration is
  // {"view":"report","content_slot":"reports.panels"}; with no view it is "{}" and a given slot is
  // ignored. The arguments go into the statement as they are, so they must hold no single quote,
  // and a key may be used once for its id "acme/key".
  void Page(const std::string& key, const std::string& route, const std::string& view, const std::string& slot = "") {
    std::string cfg = view.empty() ? "{}" : R"({"view":")" + view + R"(")" + (slot.empty() ? "" : R"(,"content_slot":")" + slot + R"(")") + "}";
    Exec(fmt::format("INSERT INTO plugin_entries (id, plugin_id, type, key, label, route, sort_order, is_active, "
                     "config_json) VALUES ('acme/{0}', 'acme', 'page', '{0}', 'Acme {0}', '{1}', 0, 1, '{2}')",
                     key, route, cfg));
  }
  // Posts a form as the manager. The body must already be percent-encoded: an amount typed as
  // "12,50" is written "12%2C50". With htmx set the answer is a fragment or an HX-Redirect header;
  // without it, a whole page or a plain 303.
  http::testing::CurlResult Post(const std::string& path, const std::string& body, bool htmx = false) {
    std::vector<std::string> headers{Cookie(manager_token_), "Content-Type: application/x-www-form-urlencoded"};
    if (htmx) headers.push_back("HX-Request: true");
    return client_.Do("POST", URL(path), body, headers);
  }
  // Asks for a job's state as the manager. The htmx flag matters: an htmx poll with nothing new
  // gets 204, while a plain one gets the page with the present progress. The route must be the one
  // the job was started on.
  http::testing::CurlResult Poll(const std::string& id, bool htmx, const std::string& route = "/plugin/acme/job") {
    std::vector<std::string> headers{Cookie(manager_token_)};
    if (htmx) headers.push_back("HX-Request: true");
    return client_.Do("GET", URL(route + "?_job=" + id), "", headers);
  }
  // Takes the job id from the poll address in the drawn answer: the first "_job=" followed by 32
  // hexadecimal digits. An empty result means that no job was started, and callers check for that
  // before they poll.
  static std::string jobOf(const std::string& body) {
    std::smatch m;
    return std::regex_search(body, m, std::regex("_job=([0-9a-f]{32})")) ? m[1].str() : "";
  }
  static std::string* module_;
};
std::string* PluginViewsTest::module_ = nullptr;

// The view's texts include a script element, and the request carries a parameter of its own. The
// test shows that the first comes out as text and that the second survives into the paging link.
TEST_F(PluginViewsTest, DrawsTheViewWithTheTillsOwnMarkupOnly) {
  auto res = Get("/plugin/acme/report?q=x", manager_token_);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.Header("Content-Security-Policy"), std::string(kPluginViewCSP));
  EXPECT_EQ(res.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_NE(res.body.find(">Stock report</h1>"), std::string::npos) << "the view's title is the page title";
  // Absence alone would also hold if the till had dropped the text. The next check finds the same
  // text escaped, so the two together prove that it was drawn and is not markup.
  EXPECT_EQ(res.body.find("<script>alert(1)"), std::string::npos);
  EXPECT_NE(res.body.find("&lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos);
  // The expected amount is built with the till's own formatter, so the test does not fix the
  // separators or the place of the currency sign.
  EXPECT_NE(res.body.find(l10n::FormatMoneyIn(1250, "EUR", "en")), std::string::npos);
  EXPECT_NE(res.body.find("value=\"5.00\""), std::string::npos) << "the money field's prefill";
  EXPECT_NE(res.body.find("href=\"/plugin/acme/report?page=2&amp;q=x\""), std::string::npos) << "the next page keeps q";
}

// Paths must match exactly: a trailing slash makes a known page unknown. A plug-in that answers
// badly or not in time still gives status 200, because the page itself is drawn and carries a
// notice in place of the view. The two cases have different notices.
TEST_F(PluginViewsTest, RoutesMethodsAndRefusedAnswers) {
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* marker;
  } cases[] = {
      {"GET", "/plugin/acme/nothing", 404, "404 page not found"},
      {"GET", "/plugin/acme/report/", 404, "404 page not found"},
      {"PUT", "/plugin/acme/report", 405, ""},
      {"GET", "/plugin/acme/broken", 200, "data-testid=\"plugin-view-invalid\""},
      {"GET", "/plugin/acme/slow", 200, "data-testid=\"plugin-view-unavailable\""},
  };
  // Opened before the requests, so that the refusals they cause are in it. The screen shows a
  // general notice, and the reason has to be looked up in the log.
  dbtest::LogCapture logs;
  for (const Case& c : cases) {
    auto res = client_.Do(c.method, URL(c.path), "", {Cookie(manager_token_)});
    EXPECT_EQ(res.status, c.status) << c.path;
    // An empty marker is found in every body, so the PUT row is judged by its status and its Allow
    // header alone.
    EXPECT_NE(res.body.find(c.marker), std::string::npos) << c.path << ": " << res.body.substr(0, 300);
    if (c.status == 405) {
      EXPECT_EQ(res.Header("Allow"), "GET, HEAD, POST");
    }
  }
  EXPECT_FALSE(logs.Matching("unknown component type").empty()) << "the refusal's detail goes to the log";
  EXPECT_FALSE(logs.Matching("\"slow\"").empty());
}

// "_action" names the form's action and "_kind.price=money" declares how the field "price" is to
// be read. The posts vary the amount: "12,5x" does not read, while "12,50" and "12.50" both do and
// lead to the redirect.
TEST_F(PluginViewsTest, PostedFormsReachThePluginTyped) {
  // An amount that does not read reaches the plug-in among "invalid".
  auto bad = Post("/plugin/acme/report", "_action=save&_kind.price=money&price=12%2C5x", true);
  ASSERT_EQ(bad.status, 200) << bad.body;
  EXPECT_NE(bad.body.find("price invalid with operator"), std::string::npos) << bad.body;
  EXPECT_NE(bad.body.find("hx-swap-oob"), std::string::npos) << "the title and the cleared alert";

  auto good = Post("/plugin/acme/report", "_action=save&_kind.price=money&price=12%2C50", true);
  // The htmx answer is a 200 with the target in a header because a browser follows a 303 by itself
  // inside a scripted request, and htmx would then swap the target page into the fragment. The
  // plain post below gets the ordinary 303.
  EXPECT_EQ(good.status, 200);
  EXPECT_EQ(good.Header("HX-Redirect"), "/plugin/acme/done");
  auto plain = Post("/plugin/acme/report", "_action=save&_kind.price=money&price=12.50");
  EXPECT_EQ(plain.status, 303);
  EXPECT_EQ(plain.Header("Location"), "/plugin/acme/done");

  // A redirect outside the plug-in's own routes is refused; the alert says so
  // and the view on screen stays.
  auto away = Post("/plugin/acme/report", "_action=elsewhere", true);
  EXPECT_EQ(away.status, 502);
  // "none" tells htmx to leave the target's content alone while still handling out-of-band pieces,
  // so the alert can appear without the view on screen being replaced. An error status by itself
  // would not bring the alert in.
  EXPECT_EQ(away.Header("HX-Reswap"), "none");
  EXPECT_NE(away.body.find("plugin-view-failed"), std::string::npos);
  EXPECT_EQ(away.Header("Location"), "");

  // A malformed post asks nothing.
  auto malformed = Post("/plugin/acme/report", "_action=save&_secret=1", true);
  EXPECT_EQ(malformed.status, 400);
  // A plain post that failed draws the view again with what was typed.
  auto refill = Post("/plugin/acme/report", "_action=save&_kind.price=money&price=77");
  // The page is drawn again, hence 200 and not an error status. The typed 77 is in the field in
  // place of the view's prefill, so the operator does not lose the entry.
  EXPECT_EQ(refill.status, 200);
  EXPECT_NE(refill.body.find("value=\"77\""), std::string::npos);
  EXPECT_NE(refill.body.find("plugin-view-failed"), std::string::npos);
}

// The right is withdrawn after the runtime has loaded the plug-in and without another Sync, so it
// has to be looked up for the request itself. The missing title shows that no view was drawn
// beside the notice.
TEST_F(PluginViewsTest, APageWithoutThePermissionIsNotAsked) {
  Grant("acme", "ui:page", false);
  auto res = Get("/plugin/acme/report", manager_token_);
  EXPECT_NE(res.body.find("plugin-view-unavailable"), std::string::npos);
  EXPECT_EQ(res.body.find("Stock report"), std::string::npos);
}

// A press publishes the entry's trigger event if it has one, else its target action, else
// "plugin.button.pressed". So "count" publishes "acme.stock.count" although it also has a target.
// A name outside the plug-in's own prefix is refused with 404, and so is a press on a button that
// opens a view, since such a button has nothing to publish.
TEST_F(PluginViewsTest, AButtonPublishesOnlyInItsPluginsNamespace) {
  struct Button {
    const char* key;
    const char* trigger;
    const char* target;
    const char* config;
    int status;
    const char* event;  // published
  } buttons[] = {
      {"count", "acme.stock.count", "acme.other", "{}", 200, "acme.stock.count"},
      {"target", "", "acme.stock.recount", "{}", 200, "acme.stock.recount"},
      {"bare", "", "", "{}", 200, "plugin.button.pressed"},
      {"sale", "sale.completed", "", "{}", 404, ""},
      {"pay", "payment.x.authorize", "", "{}", 404, ""},
      {"foreign", "", "other.thing", "{}", 404, ""},
      {"overlay", "acme.open", "", R"({"opens_view":"report"})", 404, ""},
  };
  for (const Button& b : buttons) {
    // NULLIF turns the empty strings of the table into NULL, so a row without a trigger or a
    // target is stored as having none. The label is a locale key, not a finished text.
    Exec(fmt::format("INSERT INTO plugin_entries (id, plugin_id, type, key, label, sort_order, is_active, "
                     "trigger_event, target_action, config_json) VALUES ('acme/b-{0}', 'acme', 'button', '{0}', "
                     "'acme.button.{0}', 0, 1, NULLIF('{1}', ''), NULLIF('{2}', ''), '{3}')",
                     b.key, b.trigger, b.target, b.config));
  }
  for (const Button& b : buttons) {
    auto res = Post(std::string("/api/plugins/entries/acme/") + b.key + "/action", "");
    EXPECT_EQ(res.status, b.status) << b.key << ": " << res.body;
    // A refused press has no event to compare, so the rest of the loop is for the accepted rows.
    if (b.status != 200) continue;
    auto answer = nlohmann::json::parse(res.body);
    EXPECT_EQ(answer["data"]["event"], b.event) << b.key;
    EXPECT_FALSE(answer["data"]["event_id"].get<std::string>().empty()) << b.key;
  }
  // This page names a slot, so it is shown there and not as an overlay. The button added next
  // opens its view and must therefore be left out of the sale screen.
  Page("slotted", "/plugin/acme/slotted", "slotted", "reports.panels");
  Exec("INSERT INTO plugin_entries (id, plugin_id, type, key, label, sort_order, is_active, config_json) VALUES "
       "('acme/b-gone', 'acme', 'button', 'gone', 'acme.button.gone', 0, 1, '{\"opens_view\":\"slotted\"}')");
  // Stays open to the end of the test: it first catches the reason for the skipped button, and
  // later the warnings counted after "ui:page" is withdrawn.
  dbtest::LogCapture logs;
  auto fragment = Get("/ui/plugin-buttons", cashier_token_);
  ASSERT_EQ(fragment.status, 200);
  EXPECT_NE(fragment.body.find("hx-post=\"/api/plugins/entries/acme/count/action\""), std::string::npos);
  for (const char* dead : {"sale", "pay", "foreign"}) {
    EXPECT_EQ(fragment.body.find(fmt::format("/entries/acme/{}/action", dead)), std::string::npos)
        << dead << ": a button whose press is refused is not drawn";
  }
  // The overlay button has no press address, matching its 404 above. Two pages serve its view
  // "report", at the routes "report" and "done", both with sort order 0. The address expected
  // below is that of "done", whose key sorts first.
  EXPECT_EQ(fragment.body.find("/entries/acme/overlay/"), std::string::npos);
  // The overlay button loads its page into the overlay; one whose page went into a slot is left out.
  EXPECT_NE(fragment.body.find("hx-get=\"/plugin/acme/done\" hx-target=\"#plugin-overlay-view\""), std::string::npos)
      << fragment.body;
  EXPECT_NE(fragment.body.find("aria-controls=\"plugin-overlay\" aria-expanded=\"false\""), std::string::npos);
  EXPECT_EQ(fragment.body.find("acme.button.gone"), std::string::npos);
  EXPECT_FALSE(logs.Matching("plugin button acme/gone skipped: no overlay page serves view \"slotted\"").empty());

  // The overlay gets the view alone, its title kept inside, no paging, its own alert box.
  auto view = client_.Do("GET", URL("/plugin/acme/report"), "",
                         {Cookie(cashier_token_), "HX-Request: true", "HX-Target: plugin-overlay-view"});
  // The HX-Target header is what tells the till that the view goes into the overlay. The same
  // address without it gives a whole page with a paging link, so the missing "page=2" below is a
  // real difference and not a lack of further rows.
  ASSERT_EQ(view.status, 200);
  EXPECT_EQ(view.body.find("<!DOCTYPE"), std::string::npos);
  EXPECT_NE(view.body.find("<h2 dir=\"auto\">Stock report</h2>"), std::string::npos) << view.body;
  EXPECT_EQ(view.body.find("page=2"), std::string::npos) << view.body;
  EXPECT_NE(view.body.find("id=\"plugin-overlay-view-alert\""), std::string::npos);
  EXPECT_NE(view.body.find("hx-target=\"#plugin-overlay-view\""), std::string::npos) << "its form answers into it";

  // Without "ui:page" the overlay button goes, with one warning.
  Grant("acme", "ui:page", false);
  // Asked twice on purpose. The count of one below then proves that the warning is not repeated
  // with every drawing of the sale screen.
  EXPECT_EQ(Get("/ui/plugin-buttons", cashier_token_).body.find("plugin-overlay-button"), std::string::npos);
  EXPECT_EQ(Get("/ui/plugin-buttons", cashier_token_).body.find("plugin-overlay-button"), std::string::npos);
  EXPECT_EQ(logs.Matching("skipped: ui:page not granted").size(), 1u);
}

// Two pages share one slot, and the plug-in behind one of them does not answer in time. That must
// not spoil the slot: the good panel is drawn and the other is left out without a notice. The
// requests after that address a single panel by its element id.
TEST_F(PluginViewsTest, SlotPanelsDrawTheViewsThatAnsweredInPlace) {
  Page("panel", "/plugin/acme/panel", "report", "reports.panels");
  Page("slowpanel", "/plugin/acme/slowpanel", "slow", "reports.panels");
  Grant("acme", "ui:slot:reports.panels");
  auto whole = Get("/ui/slot/reports.panels", manager_token_);
  ASSERT_EQ(whole.status, 200);
  // The panel that answered, with its id; the one that did not is left out.
  EXPECT_EQ(whole.body.find("plugin-view-unavailable"), std::string::npos) << whole.body;
  EXPECT_NE(whole.body.find("Cola"), std::string::npos);
  EXPECT_EQ(whole.body.find("<script>alert"), std::string::npos);
  std::smatch m;
  // A panel's id is "plugin-slot-", the slot with its dots as dashes, a dash and 16 hexadecimal
  // digits: "reports.panels" gives "plugin-slot-reports-panels-" and the digits. It is read from
  // the page because the later requests send it as HX-Target.
  ASSERT_TRUE(std::regex_search(whole.body, m, std::regex(R"re(id="(plugin-slot-reports-panels-[0-9a-f]{16})")re")));
  const std::string panel = m[1].str();
  EXPECT_NE(whole.body.find("hx-target=\"#" + panel + "\""), std::string::npos) << "its forms answer into the panel";
  EXPECT_NE(whole.body.find("slot=reports.panels\" hx-target=\"#" + panel + "\""), std::string::npos)
      << "its paging links carry the slot and answer into the panel";

  // The panel's own post answers into the panel, under the slot's right.
  Grant("acme", "ui:page", false);
  // "ui:page" stays withdrawn from here to the end of the test, so the panel requests that follow
  // succeed through "ui:slot:reports.panels" alone.
  auto res = client_.Do("POST", URL("/plugin/acme/panel"), "_action=save&_kind.price=money&price=1",
                        {Cookie(manager_token_), "Content-Type: application/x-www-form-urlencoded", "HX-Request: true",
                         "HX-Target: " + panel});
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_NE(res.body.find("no amount with operator"), std::string::npos) << res.body;
  EXPECT_NE(res.body.find("id=\"" + panel + "-alert\""), std::string::npos);
  // A cashier may not see the reports' slot.
  EXPECT_EQ(Get("/ui/slot/reports.panels", cashier_token_).status, 403);

  // Another page of the panel's table answers into the panel alone; a page
  // that does not come leaves the panel as it is, with a notice.
  auto next = client_.Do("GET", URL("/plugin/acme/panel?page=2&slot=reports.panels"), "",
                         {Cookie(manager_token_), "HX-Request: true", "HX-Target: " + panel});
  // The answer replaces what is inside the panel, so it has no page heading, and its own paging
  // link must again carry the slot and the panel's id. Without them the next click would leave the
  // panel.
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.Header("Cache-Control"), "no-store");
  EXPECT_EQ(next.body.find("<h1"), std::string::npos) << next.body;
  EXPECT_NE(next.body.find("hx-get=\"/plugin/acme/panel?page=2&amp;slot=reports.panels\" hx-target=\"#" + panel + "\""),
            std::string::npos)
      << next.body;
  EXPECT_NE(next.body.find("id=\"" + panel + "-alert\" class=\"plugin-view-alert\""), std::string::npos);
  // The slow panel was not drawn, so its real id is not known. A plain number is an accepted
  // ending too, and "plugin-slot-reports-panels-7" is enough for the request to count as coming
  // from this slot.
  auto slow_panel = std::regex_replace(panel, std::regex("[0-9a-f]{16}$"), "7");
  auto stuck = client_.Do("GET", URL("/plugin/acme/slowpanel?page=2"), "",
                          {Cookie(manager_token_), "HX-Request: true", "HX-Target: " + slow_panel});
  // A 502 here, not a 400, shows that the made-up id was accepted and that the plug-in was asked.
  // As with a failed post, "none" keeps the rows on screen, and the notice goes into the panel's
  // own alert box.
  EXPECT_EQ(stuck.status, 502);
  EXPECT_EQ(stuck.Header("HX-Reswap"), "none");
  EXPECT_NE(stuck.body.find("plugin-page-failed"), std::string::npos) << stuck.body;
  EXPECT_NE(stuck.body.find("id=\"" + slow_panel + "-alert\""), std::string::npos);

  // A panel of another slot, or a panel for an entry without one, is refused unasked.
  struct Refused {
    const char* method;
    const char* path;
    const char* target;
    int status;
  } refused[] = {
      {"POST", "/plugin/acme/panel", "plugin-slot-eod-footer-3", 400},
      {"POST", "/plugin/acme/report", "plugin-slot-reports-panels-3", 400},
      {"GET", "/plugin/acme/panel", "plugin-slot-eod-footer-3", 400},
      {"GET", "/plugin/acme/panel?slot=eod.footer", "", 400},
      {"GET", "/plugin/acme/panel?slot=reports.panels", "", 200},
  };
  // A fresh capture, so that the counts after the loop cover this table and not the slow panel
  // before it.
  dbtest::LogCapture logs;
  for (const Refused& c : refused) {
    std::vector<std::string> headers{Cookie(manager_token_), "Content-Type: application/x-www-form-urlencoded"};
    // A row with an empty target sends no htmx headers, so there the "slot" parameter alone
    // decides: "eod.footer" is refused and "reports.panels" is accepted for the same entry.
    if (*c.target) headers.insert(headers.end(), {"HX-Request: true", std::string("HX-Target: ") + c.target});
    auto got = client_.Do(c.method, URL(c.path), "_action=save", headers);
    EXPECT_EQ(got.status, c.status) << c.method << " " << c.path << " " << c.target;
  }
  // Four of the five rows are refused, and each leaves one log line. Further lines would mean that
  // the accepted row was logged as well.
  EXPECT_EQ(logs.Matching("refused panel request").size(), 4u);
  EXPECT_EQ(logs.Matching("ui.action.ask").size(), 0u) << "nothing was asked";
  // Without a slot, "slot" is an ordinary parameter of the view.
  EXPECT_EQ(Get("/plugin/acme/report?slot=eod.footer", manager_token_).status, 200);

  // The ids a slot's panel may have.
  const std::string entry_id = panel.substr(std::string("plugin-slot-reports-panels-").size());
  EXPECT_TRUE(pluginSlotPanelOf("reports.panels", panel));
  EXPECT_TRUE(pluginSlotPanelOf("reports.panels", "plugin-slot-reports-panels-7"));
  EXPECT_FALSE(pluginSlotPanelOf("reports.panels", "plugin-slot-reports-panels-ABCDEF0123456789"));
  EXPECT_FALSE(pluginSlotPanelOf("eod.footer", panel));
  // For these two slots an id of the right form is still refused, so a request cannot name one of
  // their panels as its target.
  EXPECT_FALSE(pluginSlotPanelOf("admin.pages", "plugin-slot-admin-pages-" + entry_id));
  EXPECT_FALSE(pluginSlotPanelOf("setup.wizard.steps", "plugin-slot-setup-wizard-steps-7"));
}

// Calls the drawing function directly with a recording writer, with no sign-in and no request over
// the network. The three calls add one condition at a time: no entry, an entry without the slot's
// right, then both.
TEST_F(PluginViewsTest, TheSetupWizardsPanelsAreReadOnly) {
  testing::RecordingWriter w;
  auto req = *http::Request::New("GET", "/setup");
  EXPECT_EQ(renderSetupSlot(w, *req, deps_), "") << "no entry, nothing";
  Page("wizard", "/plugin/acme/wizard", "report", "setup.wizard.steps");
  EXPECT_EQ(renderSetupSlot(w, *req, deps_), "") << "not without its slot's right";
  Grant("acme", "ui:slot:setup.wizard.steps");
  std::string html = renderSetupSlot(w, *req, deps_);
  EXPECT_NE(html.find("Cola"), std::string::npos) << html;
  EXPECT_NE(html.find("id=\"plugin-slot-setup-wizard-steps-"), std::string::npos);
  // The same "report" view has a form with a money field when it is drawn as a page. Its absence
  // here therefore comes from the slot and not from the view.
  EXPECT_EQ(html.find("<form"), std::string::npos) << "no form, no action";
  EXPECT_EQ(html.find("<script>alert"), std::string::npos);
}

// The folder is filled with one file for each accepted ending and with the cases that must fail:
// no ending, a foreign ending, a directory named like an image, a link and an older version. The
// files hold plain text, so the expected type comes from the name, whatever its case: "B.PNG" is
// image/png.
TEST_F(PluginViewsTest, IconsComeOnlyFromTheInstalledVersionsFolder) {
  namespace fs = std::filesystem;
  fs::path version = fs::path(paths::Plugins()) / "acme" / "1.0.0";
  fs::create_directories(version / "icons" / "dir.png");
  for (const char* name : {"a.png", "B.PNG", "c.jpg", "d.jpeg", "e.webp", "f.gif", "g.ico", "h.svg", "noext", "i.txt"}) {
    std::ofstream(version / "icons" / name) << "icon " << name;
  }
  std::ofstream(version / "icons" / "dir.png" / "inner") << "x";
  // Lies beside the plug-in's folder, with an ending that would be served. The link made next and
  // the path with encoded dots both lead to it, and its text is searched for in every refused
  // answer.
  std::ofstream(fs::path(paths::Plugins()) / "secret.png") << "not an icon of the plug-in";
  fs::create_symlink(fs::path(paths::Plugins()) / "secret.png", version / "icons" / "link.png");
  fs::create_directories(fs::path(paths::Plugins()) / "acme" / "0.9.0");
  std::ofstream(fs::path(paths::Plugins()) / "acme" / "0.9.0" / "old.png") << "old";
  struct Case {
    std::string path;
    int status;
    std::string type;
  } cases[] = {
      {"1.0.0/icons/a.png", 200, "image/png"},      {"1.0.0/icons/B.PNG", 200, "image/png"},
      {"1.0.0/icons/c.jpg", 200, "image/jpeg"},     {"1.0.0/icons/d.jpeg", 200, "image/jpeg"},
      {"1.0.0/icons/e.webp", 200, "image/webp"},    {"1.0.0/icons/f.gif", 200, "image/gif"},
      {"1.0.0/icons/g.ico", 200, "image/x-icon"},   {"1.0.0/icons/h.svg", 200, "image/svg+xml"},
      {"1.0.0/icons/noext", 404, ""},               {"1.0.0/icons/i.txt", 404, ""},
      {"1.0.0/icons/dir.png/inner", 404, ""},       {"1.0.0/icons/link.png", 404, ""},
      {"1.0.0/icons/missing.png", 404, ""},         {"0.9.0/old.png", 404, ""},
      // Dots written in percent signs never reach a route.
      {"1.0.0/icons/%2e%2e/%2e%2e/%2e%2e/secret.png", 400, ""},
  };
  for (const Case& c : cases) {
    // No cookie is sent: these addresses have to work before anyone has signed in.
    auto res = client_.Do("GET", URL("/plugin-icons/acme/" + c.path), "", {});
    EXPECT_EQ(res.status, c.status) << c.path;
    if (c.status != 200) {
      EXPECT_EQ(res.body.find("not an icon"), std::string::npos) << c.path;
      continue;
    }
    EXPECT_EQ(res.Header("Content-Type"), c.type) << c.path;
    // An SVG opened by itself is a document and could run script. The sandbox and the closed
    // default source prevent that, while the style exception keeps inline styles in the drawing
    // working.
    EXPECT_EQ(res.Header("Content-Security-Policy"), "default-src 'none'; style-src 'unsafe-inline'; sandbox");
    EXPECT_EQ(res.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_TRUE(res.body.starts_with("icon ")) << c.path;
  }
}

// The till keeps the conversation in a hidden field of the page, so each question brings the
// earlier turns along. The plug-in's reply says whether it received them, which makes the till's
// check of the field visible.
TEST_F(PluginViewsTest, AChatCarriesItsSignedHistoryBackToThePlugin) {
  auto page = Get("/plugin/acme/chat", manager_token_);
  ASSERT_EQ(page.status, 200);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(page.body, m, std::regex(R"re(name="_turns" value="([^"]*)")re"))) << page.body;
  // The page holds the history HTML-escaped; the post sends it back as is.
  std::string turns = std::regex_replace(m[1].str(), std::regex("&#34;|&quot;"), "\"");
  // The history holds quotation marks and other characters with a meaning in a form body, so it is
  // escaped again. Sent raw, it could arrive changed and be dropped like a forged one.
  auto ask = [&](const std::string& history) {
    return Post("/plugin/acme/chat", "_action=ask&question=Colas%3F&_turns=" + http::QueryEscape(history), true);
  };
  auto kept = ask(turns);
  EXPECT_NE(kept.body.find("You asked: Colas? (history kept)"), std::string::npos) << kept.body;
  EXPECT_NE(kept.body.find("stock_lookup"), std::string::npos);
  // An altered history is dropped: the plug-in hears none.
  std::string forged = turns;
  // Swaps five letters for five others, so length and structure stay valid and the content alone
  // differs. The question is still answered, just without its history.
  forged.replace(forged.find("Hello"), 5, "Howdy");
  EXPECT_NE(ask(forged).body.find("(history lost)"), std::string::npos);
}

// A bundle's text with its digest member filled in as its author would.
std::string sealed(std::string text) {
  // Needs a run of 64 zeros in the text and uses the first one. The digest is computed as an
  // argument, before replace changes anything, so it covers the text with the zeros still in
  // place, which is the rule checksumValid applies.
  size_t at = text.find(std::string(64, '0'));
  return text.replace(at, 64, SHA256Hex(text));
}

TEST_F(PluginViewsTest, TheCatchAllHandsPathsNoRouteClaimsToPluginPages) {
  // The sale screen's catch-all, as it hands off.
  router_.Handle(
      "/",
      [](http::ResponseWriter& w, http::Request& r) {
        // The hand-off returns false when it has not answered the request, and the catch-all must
        // then answer it. After true nothing more may be written, as the response is already made.
        if (!handOffToPluginPage(w, r)) http::PlainError(w, "404 page not found", 404);
      },
      auth::kSignedInRoute);
  auto page = Get("/acme/plain", manager_token_);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("data-testid=\"plugin-page-placeholder\""), std::string::npos) << page.body.substr(0, 300);
  EXPECT_EQ(Get("/acme/plain/", manager_token_).status, 404) << "routes match byte for byte";
  EXPECT_EQ(Get("/acme/other", manager_token_).status, 404);
  EXPECT_EQ(client_.Do("POST", URL("/acme/plain"), "", {Cookie(manager_token_)}).status, 405);
}

TEST(ContentBundle, ChecksumGuardsTheWholeText) {
  const std::string body = R"({"version":"2","checksum_sha256": ")" + std::string(64, '0') + R"(","faq_entries":[]})";
  std::string good = sealed(body);
  std::string upper = good;
  std::transform(upper.begin() + 32, upper.begin() + 96, upper.begin() + 32, ::toupper);
  std::string altered = good;
  // Position 12 is the digit in {"version":"2", so the text now says version 3 while the digest is
  // still that of version 2. This shows that the digest covers the other members and not just the
  // entries.
  altered[12] = '3';
  EXPECT_TRUE(checksumValid(R"({"faq_entries":[]})")) << "no digest";
  EXPECT_TRUE(checksumValid(good));
  EXPECT_FALSE(checksumValid(altered));
  EXPECT_FALSE(checksumValid(good + R"({"checksum_sha256":")" + std::string(64, 'a') + "\"}")) << "two digests";
}

// The files are added in rising order of preference: nothing gives the placeholder, "index.html"
// gives the frame, and "en.json" gives the bundle although "index.html" is still there. The steps
// build on each other and cannot be reordered.
TEST_F(PluginViewsTest, PagesWithoutAViewShowTheirBundleFrameOrPlaceholder) {
  namespace fs = std::filesystem;
  auto content = fs::path(paths::Plugins()) / "acme" / "1.0.0" / "content";
  auto page = [&](const std::string& lang) { return Get("/plugin/acme/help?lang=" + lang, manager_token_); };
  auto none = page("en");
  ASSERT_EQ(none.status, 200);
  EXPECT_NE(none.body.find("data-testid=\"plugin-page-placeholder\""), std::string::npos);
  EXPECT_EQ(none.Header("Content-Security-Policy"), std::string(kPluginViewCSP));

  fs::create_directories(content);
  std::ofstream(content / "index.html") << "<h2>Hello</h2><script>steal()</script>";
  auto framed = page("en");
  // An empty sandbox attribute applies every restriction, so scripts in the framed file do not
  // run. The file is passed escaped in srcdoc, and therefore its script element must not show up
  // as markup of the outer page.
  EXPECT_NE(framed.body.find("sandbox=\"\""), std::string::npos);
  EXPECT_NE(framed.body.find("srcdoc=\"&lt;!DOCTYPE html&gt;"), std::string::npos) << framed.body;
  EXPECT_EQ(framed.body.find("<script>steal()"), std::string::npos) << "the file lives only inside the frame";

  std::ofstream(content / "en.json") << sealed(
      R"({"version":"1.2","rtl":false,"checksum_sha256":")" + std::string(64, '0') +
      R"(","categories":[{"id":"pay","name":"Payments","sort_order":2},{"id":"start","name":"Getting started","sort_order":1}],)"
      R"("faq_entries":[{"category":"pay","question":"Cards?","answer":"<b>Yes</b>","sort_order":1,"last_updated":"2026-03-01"},)"
      R"({"category":"start","question":"Install?","answer":"Open the menu","sort_order":1,"last_updated":"2026-05-01","keywords":["Setup"]}]})");
  auto bundle = page("en");
  EXPECT_NE(bundle.body.find("data-testid=\"plugin-content-page\""), std::string::npos);
  // The file lists "pay" first, but its sort_order is 2 and that of "start" is 1. The drawn order
  // must follow the numbers and not the file.
  EXPECT_LT(bundle.body.find("Getting started"), bundle.body.find("Payments")) << "categories by their order";
  EXPECT_NE(bundle.body.find("&lt;b&gt;Yes&lt;/b&gt;"), std::string::npos);
  // The search text is the question, the answer and the keywords in lower case, joined by spaces:
  // "Install?", "Open the menu" and "Setup" become "install? open the menu setup".
  EXPECT_NE(bundle.body.find("data-search=\"install? open the menu setup\""), std::string::npos);
  EXPECT_NE(bundle.body.find("2026-05-01"), std::string::npos) << "the latest update";
  EXPECT_EQ(bundle.body.find("plugin-content-fallback"), std::string::npos);
  EXPECT_NE(page("ar").body.find("plugin-content-fallback"), std::string::npos) << "another language's bundle says so";

  // A bundle whose digest no longer matches is not drawn: the frame is.
  std::ofstream(content / "en.json", std::ios::trunc) << R"({"checksum_sha256":")" + std::string(64, 'a') +
                                                            R"(","faq_entries":[{"question":"Q"}]})";
  dbtest::LogCapture logs;
  // The "index.html" written earlier is still in the folder, so a rejected bundle falls back to
  // the frame and not to the placeholder.
  EXPECT_NE(page("en").body.find("plugin-page-frame"), std::string::npos);
  EXPECT_FALSE(logs.Matching("failed checksum_sha256 verification").empty());
}

// Stands in for the plug-in manager's list. The second file is never written to disk, which gives
// the test a font that is listed but absent.
std::vector<FontFile> twoFonts(const Deps&) {
  return {{"lang.fa", "1.0.0", "Vazir.woff2"}, {"lang.fa", "1.0.0", "Missing.woff2"}};
}

// A font is served when it is both listed and present. The test covers each half alone:
// "Other.woff2" exists but is not listed, and "Missing.woff2" is listed but does not exist. A
// version that is not in the list is refused too.
TEST_F(PluginViewsTest, FontsAreTheListedFilesOfLanguagePlugins) {
  EXPECT_EQ(bundleFontsCSS({}).find("--cv-bundle-fonts"), std::string::npos);
  SetFontsLookup(twoFonts);
  auto css = client_.Do("GET", URL("/plugin-fonts/bundle-fonts.css"), "", {});
  ASSERT_EQ(css.status, 200);
  EXPECT_EQ(css.Header("Content-Type"), "text/css; charset=utf-8");
  EXPECT_NE(css.body.find("@font-face{font-family:\"cv-bundle-1\";src:url(\"/plugin-fonts/lang.fa/1.0.0/Vazir.woff2\") "
                          "format(\"woff2\");font-display:swap}\n"),
            std::string::npos)
      << css.body;
  // The names count from 1 in list order, and the missing file has its number as well: the
  // stylesheet is written from the list without looking at the disk. With an empty list the
  // variable is not set at all.
  EXPECT_NE(css.body.find(":root{--cv-bundle-fonts:\"cv-bundle-1\",\"cv-bundle-2\"}\n"), std::string::npos);
  const std::string etag = css.Header("ETag");
  EXPECT_TRUE(std::regex_match(etag, std::regex("\"[0-9a-f]{16}\""))) << etag;
  // Sending the tag back gives 304, so a browser that holds the same stylesheet does not load it
  // again.
  EXPECT_EQ(client_.Do("GET", URL("/plugin-fonts/bundle-fonts.css"), "", {"If-None-Match: " + etag}).status, 304);

  // The files lie in a "fonts" folder that the address leaves out: ".../1.0.0/Vazir.woff2" is read
  // from "1.0.0/fonts/Vazir.woff2".
  auto dir = std::filesystem::path(paths::Plugins()) / "lang.fa" / "1.0.0" / "fonts";
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "Vazir.woff2") << "wOF2 font bytes";
  std::ofstream(dir / "Other.woff2") << "wOF2 unlisted";
  auto font = client_.Do("GET", URL("/plugin-fonts/lang.fa/1.0.0/Vazir.woff2"), "", {"Range: bytes=0-3"});
  // Both ends of a byte range are included, so 0-3 is four bytes, exactly "wOF2".
  EXPECT_EQ(font.status, 206);
  EXPECT_EQ(font.body, "wOF2");
  EXPECT_EQ(font.Header("Content-Type"), "font/woff2");
  // Browsers load fonts under the cross-origin rules, so a document of another origin, such as a
  // sandboxed frame, can use one only if this header allows it.
  EXPECT_EQ(font.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(font.Header("Content-Security-Policy"), "default-src 'none'; sandbox");
  for (const char* path : {"/plugin-fonts/lang.fa/1.0.0/Other.woff2", "/plugin-fonts/lang.fa/1.0.0/Missing.woff2",
                           "/plugin-fonts/lang.fa/2.0.0/Vazir.woff2"}) {
    EXPECT_EQ(client_.Do("GET", URL(path), "", {}).status, 404) << path;
  }
  SetFontsLookup(nullptr);
}

}  // namespace
}  // namespace cv::pages::pluginscreens

namespace cv::pages::pluginscreens {
namespace {

// Follows jobs through their states: started, polled, answered, gone, held, refused and failed.
// The steps share the process-wide job list, so each one depends on how many jobs the steps before
// it left running; the limits checked at the end count on there being none.
TEST_F(PluginViewsTest, LongJobsReportProgressAndHandTheirAnswerToOnePoll) {
  // Makes "acme.job.step" the one key the plug-in owns. In the job's answer below, progress under
  // that key returned 0 and progress under a key of the till returned -4.
  SetOwnKeysLookup([](const Deps&, std::string_view) -> std::optional<std::set<std::string>> {
    return std::set<std::string>{"acme.job.step"};
  });
  // The action answers with a job: the screen gets its poll at once.
  auto started = Post("/plugin/acme/job", "_action=quick", true);
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_NE(started.body.find("data-testid=\"plugin-job-poll\""), std::string::npos) << started.body;
  std::string id = jobOf(started.body);
  ASSERT_FALSE(id.empty()) << started.body;
  // Its answer comes to one poll; the plug-in's own key was taken, the till's refused.
  std::string done;
  EXPECT_TRUE(testsupport::Eventually([&] {
    auto r = Poll(id, true);
    EXPECT_EQ(r.Header("Cache-Control"), "no-store");
    // The answer is handed out once, so it has to be kept when it comes; a further poll would find
    // the job gone. A 204 carries nothing new and must not overwrite it.
    if (r.status == 200) done = r.body;
    return done.find("job done") != std::string::npos;
  }));
  EXPECT_NE(done.find("job done: progress 0, foreign key -4, job id"), std::string::npos) << done;
  auto gone = Poll(id, true);
  // A job that is gone gives 200 and not an error status, so that htmx swaps the notice in; the
  // polling element it replaces goes with it.
  EXPECT_EQ(gone.status, 200);
  EXPECT_NE(gone.body.find("plugin-job-gone"), std::string::npos) << gone.body;

  // A job that holds: its progress is shown once, an unchanged htmx poll is 204.
  std::string hold = jobOf(Post("/plugin/acme/job", "_action=hold", true).body);
  ASSERT_FALSE(hold.empty());
  EXPECT_TRUE(testsupport::Eventually(
      [&] { return Poll(hold, false).body.find("<progress max=\"100\" value=\"100\">") != std::string::npos; }));
  auto same = Poll(hold, true);
  // On 204 htmx changes nothing, so the progress already on screen stays and is not redrawn with
  // every poll.
  EXPECT_EQ(same.status, 204);
  EXPECT_EQ(same.body, "");
  // Two running jobs are this plug-in's most: a third start is refused.
  ASSERT_FALSE(jobOf(Post("/plugin/acme/job", "_action=hold", true).body).empty());
  auto busy = Post("/plugin/acme/job", "_action=hold", true);
  // The second start before this one was accepted, so the limit is two for one plug-in. The alert
  // is shown while "none" leaves the screen as it was.
  EXPECT_EQ(busy.status, 429);
  EXPECT_EQ(busy.Header("HX-Reswap"), "none");
  EXPECT_NE(busy.body.find("plugin-job-busy"), std::string::npos) << busy.body;
  // Another route's poll does not see the job.
  auto elsewhere = client_.Do("GET", URL("/plugin/acme/report?_job=" + hold), "", {Cookie(manager_token_)});
  // The id is right and the session is the same, but the route differs. A job can be read only
  // through the page that started it, and the answer does not reveal that it exists.
  EXPECT_NE(elsewhere.body.find("plugin-job-gone"), std::string::npos);
  // (Both end; one left unpolled for 15 s on a slow machine may have gone already.)
  pluginjobs::PluginJobs().cancelRunning("acme", "/plugin/acme/job");

  // A job whose answer is a job again ends failed: the view is unavailable.
  dbtest::LogCapture logs;
  std::string again = jobOf(Post("/plugin/acme/job", "_action=again", true).body);
  ASSERT_FALSE(again.empty());
  EXPECT_TRUE(testsupport::Eventually(
      [&] { return Poll(again, true).body.find("plugin-view-unavailable") != std::string::npos; }));
  EXPECT_FALSE(logs.Matching("this answer may not start a job").empty());

  // Seven running jobs in all are the till's most, whoever runs them.
  for (const char* other : {"b", "b", "c", "c", "d", "d"}) {
    // Three invented plug-ins take two places each, which is as many as one plug-in may have. That
    // makes 6; the first job of "acme" is the seventh. Its next one would be just its second, so
    // the 429 can come only from the limit for all plug-ins together.
    ASSERT_TRUE(pluginjobs::PluginJobs().reserve(other, "/plugin/other", CancelFunc()));
  }
  EXPECT_FALSE(jobOf(Post("/plugin/acme/job", "_action=hold", true).body).empty()) << "the seventh";
  EXPECT_EQ(Post("/plugin/acme/job", "_action=hold", true).status, 429) << "the eighth";
  // Each call returns the number of jobs it cancelled. The places belong to the whole process and
  // would otherwise be missing for the tests that follow.
  for (const char* other : {"b", "c", "d"}) EXPECT_EQ(pluginjobs::PluginJobs().cancelRunning(other, "/plugin/other"), 2);

  // A screen left polling keeps no session alive; opening the page does.
  const auth::RoutePolicy& policy = router_.PolicyFor("GET", "/plugin/acme/job");
  // A poll is sent by the page itself, so a GET with "_job" does not count as use. A POST counts
  // even with "_job" in its address, because an operator has to send it.
  EXPECT_FALSE(auth::userActivity(**http::Request::New("GET", "/plugin/acme/job?_job=" + again), policy));
  EXPECT_TRUE(auth::userActivity(**http::Request::New("GET", "/plugin/acme/job"), policy));
  EXPECT_TRUE(auth::userActivity(**http::Request::New("POST", "/plugin/acme/job?_job=" + again), policy));
}

}  // namespace
}  // namespace cv::pages::pluginscreens

namespace cv::pages::pluginscreens {
namespace {

// A part without a filename is an ordinary value. One with an empty filename is what a browser
// sends for a file input left blank, which is why the two are kept apart.
struct Part {
  std::string name;
  std::optional<std::string> filename;  // a file part
  std::string body;
};

// Builds the body by hand, so that a case can contain names and files a normal client would not
// send. The boundary "cvb" must match the header in PostParts and must not occur in a part. Every
// file claims to be text/plain, so another type in the answer was found from its bytes.
std::string multipart(const std::vector<Part>& parts) {
  std::string out;
  for (const Part& p : parts) {
    out += "--cvb\r\nContent-Disposition: form-data; name=\"" + p.name + "\"";
    if (p.filename) out += "; filename=\"" + *p.filename + "\"\r\nContent-Type: text/plain";
    out += "\r\n\r\n" + p.body + "\r\n";
  }
  return out + "--cvb--\r\n";
}

// The upload cases count the staged files left in the temporary folder, so
// this program's temporary files go to a folder of its own.
const bool kOwnTemp = testsupport::OwnTemporaryFolder("pluginscreens");

size_t tempUploads() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(std::filesystem::temp_directory_path())) {
    // The comparison adds 1 or 0. Files the tests write themselves, such as "held-0.bin", lack the
    // prefix and are not counted.
    n += e.path().filename().string().starts_with("cv-view-upload-");
  }
  return n;
}

// Runs the upload cases as a suite of their own on the same server, plug-in and compiled module.
class PluginUploadsTest : public PluginViewsTest {
 protected:
  // An htmx post of the parts; the plug-in's echo with its apostrophes back.
  http::testing::CurlResult PostParts(const std::string& route, const std::vector<Part>& parts) {
    auto res = client_.Do("POST", URL(route), multipart(parts),
                          {Cookie(manager_token_), "Content-Type: multipart/form-data; boundary=cvb", "HX-Request: true"});
    // The till escapes apostrophes when it draws the plug-in's echo. Any of three spellings is
    // turned back here, so the cases can state what they expect as 'field':'photo'.
    res.body = std::regex_replace(res.body, std::regex("&#39;|&#x27;|&apos;"), "'");
    return res;
  }
};

TEST_F(PluginUploadsTest, UploadsAreStagedForThePluginWithinTheirLimits) {
  // Written out because Page cannot set "upload_max_mb". The entry after it serves the same view
  // without that member and so accepts no file, though a blank file input is still let through.
  Exec("INSERT INTO plugin_entries (id, plugin_id, type, key, label, route, sort_order, is_active, config_json) VALUES "
       "('acme/upload', 'acme', 'page', 'upload', 'Upload', '/plugin/acme/upload', 0, 1, "
       "'{\"view\":\"upload\",\"upload_max_mb\":1}')");
  Page("noupload", "/plugin/acme/noupload", "upload");
  // The 8 bytes of a PNG signature and 64 of filling, 72 in all, which is the size expected
  // further down. The explicit length of 8 fixes how much of the literal is taken.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, 'p');
  // Exactly the 1 MiB the entry allows. A file of this size is staged; the same with one more
  // byte, 1048577, is named under "invalid" while the rest of the post still goes through.
  const std::string mib(1048576, 'x');
  const Part action{"_action", std::nullopt, "send"};
  struct Case {
    const char* what;
    const char* route;
    std::vector<Part> parts;
    int status;
    // Null for a refused post. The last row goes over the limit through the sum of its values:
    // 65536 bytes of note and the 4 of "send" make 65540.
    const char* seen;  // what reached the plug-in
  } cases[] = {
      {"a path's last name, the sniffed type",
       "/plugin/acme/upload",
       {action, {"photo", "C:\\Users\\ana\\ph\xe2\x80\xaeoto.png", png}},
       200,
       "'upload_handles':[{'field':'photo','handle':'"},
      {"an empty file input", "/plugin/acme/noupload", {action, {"photo", "", ""}}, 200, "'upload_handles':[]"},
      {"a file of the limit, one over it",
       "/plugin/acme/upload",
       {action, {"fits", "a.bin", mib}, {"big", "b.bin", mib + "y"}},
       200,
       "'invalid':['big'],'upload_handles':[{'field':'fits'"},
      {"five files",
       "/plugin/acme/upload",
       {action, {"a", "a", "1"}, {"b", "b", "2"}, {"c", "c", "3"}, {"d", "d", "4"}, {"e", "e", "5"}},
       400,
       nullptr},
      {"one field twice", "/plugin/acme/upload", {action, {"a", "a", "1"}, {"a", "b", "2"}}, 400, nullptr},
      {"a capital in the field", "/plugin/acme/upload", {action, {"Photo", "a", "1"}}, 400, nullptr},
      {"an entry without uploads", "/plugin/acme/noupload", {action, {"photo", "a", "1"}}, 400, nullptr},
      {"values over 64 KiB", "/plugin/acme/upload", {action, {"note", std::nullopt, std::string(65536, 'n')}}, 400,
       nullptr},
  };
  for (const Case& c : cases) {
    auto res = PostParts(c.route, c.parts);
    EXPECT_EQ(res.status, c.status) << c.what << ": " << res.body.substr(0, 400);
    if (c.seen) {
      EXPECT_NE(res.body.find(c.seen), std::string::npos) << c.what << ": " << res.body.substr(0, 900);
    }
    // Checked after refused posts as well: a file staged before the refusal must be removed again,
    // just as after an answer.
    EXPECT_EQ(tempUploads(), 0u) << c.what << ": no temporary file stays";
  }
  auto first = PostParts("/plugin/acme/upload", cases[0].parts);
  // The folders of the path and the invisible character within the name are gone, leaving
  // "photo.png". The type is image/png although the part was sent as text/plain.
  EXPECT_NE(first.body.find("'filename':'photo.png','size':72,'content_type':'image/png'"), std::string::npos)
      << first.body;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(first.body, m, std::regex("'handle':'([0-9a-f]{32})'")));
  // A handle is good for the one ask it was made for. After that, taking it gives an empty path,
  // so a plug-in cannot keep it for later.
  EXPECT_EQ(wasmrt::TakeUpload("acme", m[1].str()), "") << "released once the answer was sent";

  // A plug-in holding eight staged uploads refuses a ninth.
  std::vector<std::string> held;
  // Fills the plug-in's places directly through the runtime, without a post. The next upload is
  // then refused for their number and not for anything in the post itself.
  for (int i = 0; i < 8; ++i) {
    auto path = std::filesystem::temp_directory_path() / ("held-" + std::to_string(i) + ".bin");
    std::ofstream(path) << "x";
    held.push_back(wasmrt::StageUpload("acme", path.string()).value());
  }
  auto full = PostParts("/plugin/acme/upload", cases[0].parts);
  EXPECT_EQ(full.status, 429);
  // The file of the refused post must not stay behind. The held files do not count here, as their
  // names have another prefix.
  EXPECT_EQ(tempUploads(), 0u);
  // Gives the eight places back, so that the status of the post below comes from its size and not
  // from the limit on staged files.
  wasmrt::ReleaseUploads("acme", held);
  // A plain post over its cap.
  EXPECT_EQ(Post("/plugin/acme/upload", "_action=send&note=" + std::string(65530, 'n'), true).status, 400);
}

}  // namespace
}  // namespace cv::pages::pluginscreens

namespace cv::pages::pluginscreens {
namespace {

// A chat question may be answered by a job. Until it ends, the page has to show the conversation
// with the new question in it; after a failure, the operator must be able to send the question
// again without typing it.
TEST_F(PluginViewsTest, AChatQuestionInAJobShowsTheConversationMeanwhile) {
  Page("jobchat", "/plugin/acme/jobchat", "jobchat");
  // The history is sent empty, as in a conversation that is just beginning, so the question is its
  // first turn.
  auto ask = [&](const std::string& action) {
    return Post("/plugin/acme/jobchat", "_action=" + action + "&question=Colas%3F&_turns=", true);
  };
  // While the job runs: the question as the last turn and a thinking bubble that polls, no question box.
  auto held = ask("hold");
  ASSERT_EQ(held.status, 200) << held.body;
  EXPECT_NE(held.body.find("data-testid=\"plugin-chat-thinking\""), std::string::npos) << held.body;
  EXPECT_NE(held.body.find("hx-get=\"/plugin/acme/jobchat?_job=" + jobOf(held.body) + "\""), std::string::npos);
  EXPECT_NE(held.body.find(">Colas?</span>"), std::string::npos);
  // With no question box the operator cannot send a second question while the first is still being
  // answered.
  EXPECT_EQ(held.body.find("plugin-chat-ask"), std::string::npos);
  // A job that fails gives the question box back, filled, with the failure notice.
  std::string failed = jobOf(ask("again").body);
  ASSERT_FALSE(failed.empty());
  std::string body;
  // The body is kept outside the lambda because the final answer comes to a single poll and is
  // examined after the wait. The "hold" job is still running meanwhile, which puts the plug-in at
  // its two; TearDown cancels it by its route.
  EXPECT_TRUE(testsupport::Eventually([&] {
    body = Poll(failed, true, "/plugin/acme/jobchat").body;
    return body.find("plugin-chat-ask") != std::string::npos;
  })) << body;
  EXPECT_NE(body.find("name=\"question\" maxlength=\"1000\" required value=\"Colas?\""), std::string::npos) << body;
  EXPECT_NE(body.find("<p class=\"pos-notice error\">"), std::string::npos) << "the failure notice";
  EXPECT_EQ(body.find("plugin-chat-thinking"), std::string::npos);
}

}  // namespace
}  // namespace cv::pages::pluginscreens
