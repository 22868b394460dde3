// The program's whole chain in front of the real route table, served on a
// loopback port as the start builds it: what every route answers the methods
// it was not registered for, and a sale in a public demo.
#include <map>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "internal/auth/router.h"
#include "internal/render/fake_page_rules_test.h"
#include "internal/base/text.h"
#include "internal/config/config.h"
#include "internal/pages/deps.h"
#include "internal/pages/errors.h"
#include "internal/pages/fake_plugins_test.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/pages/start/init.h"
#include "platform/template/template.h"
#include "internal/l10n/translate.h"
#include "internal/pos/service.h"
#include "internal/render/funcs.h"
#include "internal/tasks/group.h"

namespace cv::pages::start {
namespace {

using namespace std::chrono_literals;

class WholeChainTest : public testing::PagesTest {
 protected:
  void Start() {
    auto [service_ctx, cancel] = WithCancel(Context{});
    cancel_ = cancel;
    auto started = Init(ctx_, service_ctx, cfg_, pm_, deps_.Db, wg_);
    ASSERT_TRUE(started) << started.error().message();
    started_ = started->deps;
    records_ = started->records;
    server_ = std::make_unique<http::testing::TestServer>(started->handler);
  }
  void TearDown() override {
    server_.reset();
    cancel_();
    EXPECT_TRUE(wg_.WaitFor(testsupport::kHangLimit));
    if (started_) {
      EXPECT_TRUE(started_->AsyncWork.WaitFor(testsupport::kHangLimit)) << "background work outlived the test";
    }
    render::UsePageRules(nullptr);
    PagesTest::TearDown();
  }
  // The route table as the start registers it.
  std::vector<std::string> Patterns() {
    auth::Router router;
    registerRoutes(router, {deps_, devices_, plugins_, links_, sale_services_});
    EXPECT_TRUE(router.Err()) << router.Err().error().message();
    return router.Patterns();
  }

  config::Config cfg_;
  std::shared_ptr<testing::FakePlugins> pm_;  // none unless a test gives one
  CancelFunc cancel_;
  tasks::Group wg_;
  std::shared_ptr<Deps> started_;
  std::shared_ptr<PageRecords> records_;
};

struct PatternParts {
  std::string method;  // "" for every method
  std::string path;
};
PatternParts split(std::string_view pattern) {
  std::string_view path = auth::PatternPath(pattern);
  return {std::string(TrimSpace(pattern.substr(0, pattern.size() - path.size()))), std::string(path)};
}

// The path with its wildcards unnamed, so that two spellings of one path meet.
std::string pathKey(std::string_view path) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '{') {
      out += path[i];
      continue;
    }
    size_t end = path.find('}', i);
    std::string_view name = path.substr(i + 1, end - i - 1);
    out += name == "$" ? "{$}" : name.ends_with("...") ? "{...}" : "{}";
    i = end;
  }
  return out;
}

// A request path the pattern's path serves, a value in each wildcard.
std::string probePath(std::string_view path) {
  std::string out;
  for (std::string_view seg : Split(path.substr(1), '/')) {
    out += '/';
    if (seg.starts_with('{')) {
      if (seg != "{$}") out += "cv-probe";
    } else {
      out += seg;
    }
  }
  if (path.ends_with('/')) out += "cv-probe";
  return out;
}

// Every path the route table binds to methods answers any other method 405
// with the methods it has in "Allow", through the whole chain, whatever
// less specific pattern for every method (the sale screen's catch-all "/",
// the peer API's root, a subtree) also covers it; no handler runs for it.
TEST_F(WholeChainTest, EveryRoutesOtherMethodsAnswer405WithAllow) {
  Start();
  std::map<std::string, std::set<std::string>> methods;  // by path key
  std::map<std::string, std::string> path_of;
  std::set<std::string> every_method;
  for (const std::string& p : Patterns()) {
    PatternParts parts = split(p);
    std::string key = pathKey(parts.path);
    if (parts.method.empty()) {
      every_method.insert(key);
      continue;
    }
    methods[key].insert(parts.method);
    path_of.try_emplace(key, parts.path);
  }
  // The table as the program serves it, with the writes a shop's first day tripped over.
  for (std::string_view path : {"/api/pos/scan", "/api/pos/tender", "/api/buttons/unhide-all", "/api/settings/theme"}) {
    ASSERT_TRUE(methods.contains(std::string(path))) << path;
  }
  auth::Router table;
  registerRoutes(table, {deps_, devices_, plugins_, links_, sale_services_});
  for (const auto& [key, registered] : methods) {
    // A path registered for every method too answers all of them by design.
    if (every_method.contains(key)) continue;
    std::string path = probePath(path_of[key]);
    // A method another pattern serves the path under is that route's answer
    // (GET /api/vouchers/{id} is asked for a voucher called "import").
    std::string probe;
    for (std::string m : {"GET", "POST", "DELETE"}) {
      if (!registered.contains(m) && table.Lookup(m, path).status == 405) {
        probe = m;
        break;
      }
    }
    ASSERT_FALSE(probe.empty()) << key;
    std::string listed;
    for (const std::string& m : registered) listed += " " + m;
    SCOPED_TRACE(probe + " " + path + " (registered for" + listed + ")");
    auto res = client_.Do(probe, URL(path), {}, {Cookie(admin_token_)});
    ASSERT_EQ(res.code, CURLE_OK);
    EXPECT_EQ(res.status, 405) << res.body.substr(0, 200);
    std::set<std::string> allow;
    const std::string allow_header = res.Header("Allow");
    for (std::string_view m : Split(allow_header, ',')) allow.emplace(TrimSpace(m));
    for (const std::string& m : registered) EXPECT_TRUE(allow.contains(m)) << res.Header("Allow");
    if (registered.contains("GET")) {
      EXPECT_TRUE(allow.contains("HEAD")) << res.Header("Allow");
    }
    EXPECT_FALSE(allow.contains(probe)) << res.Header("Allow");
  }
  // What no route declares is still the catch-all's.
  EXPECT_EQ(client_.Do("GET", URL("/no-such-page"), {}, {Cookie(admin_token_)}).status, 404);
  EXPECT_EQ(client_.Do("GET", URL("/"), {}, {Cookie(admin_token_)}).status, 200);
}

// Every route of the table as a signed-in cashier who lacks the right: a
// refusal answers 403 with its message, or asks for a manager's PIN, and
// never comes as a 200 that says it, nor after the route looked into what it
// guards. The table holds the routes where a shop met such answers.
TEST_F(WholeChainTest, ACashierWithoutTheRightIsRefusedWith403) {
  Start();
  // What the routes say to somebody without the right.
  std::vector<std::string> refusals;
  for (const char* key : {"common.error.manager_or_admin_required", "settings.enrol.forbidden",
                          "inventory.stocktake.error.forbidden", "plugins.install.error.forbidden",
                          "settings.data.archives_purge_manager_only", "countrysettings.shadow_documents.forbidden",
                          "error.page.forbidden_title"}) {
    refusals.push_back(tmpl::HTMLEscapeString(l10n::T("en", key).str()));
  }
  auth::Router table;
  registerRoutes(table, {deps_, devices_, plugins_, links_, sale_services_});
  const std::string form = "Content-Type: application/x-www-form-urlencoded";
  std::vector<std::string> wrong;
  for (const std::string& p : Patterns()) {
    PatternParts parts = split(p);
    const auth::RoutePolicy& policy = table.PolicyFor(parts.method.empty() ? "GET" : parts.method, probePath(parts.path));
    // Streams and the shell's refreshes never refuse; signing out ends the sweep's session.
    if (policy.access != auth::Access::kSignedIn || policy.background || parts.path.find("/auth/") != std::string::npos) {
      continue;
    }
    for (const std::string& m : parts.method.empty() ? std::vector<std::string>{"GET", "POST"}
                                                     : std::vector<std::string>{parts.method}) {
      if (m == "HEAD") continue;
      const std::string path = probePath(parts.path);
      auto res = client_.Do(m, URL(path), {}, {Cookie(cashier_token_), form});
      if (res.code != CURLE_OK || res.status == 403) continue;
      for (const std::string& text : refusals) {
        if (res.body.find(text) != std::string::npos) {
          wrong.push_back(fmt::format("{} {} answered {}: {}", m, path, res.status, text));
          break;
        }
      }
    }
  }
  EXPECT_TRUE(wrong.empty()) << fmt::format("{}", fmt::join(wrong, "\n"));

  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO items (id, sku, name, base_price, is_sample_data) VALUES "
                                   "('sample-tea', 'S-TEA', 'Tea', 250, 1)"));
  struct Route {
    std::string method, path;
    std::string response;  // X-CV-Response: "refused" for a 403, "elevation-prompt" for a PIN asked
  } named[] = {
      {"POST", "/api/catalog/export-save", "refused"},
      {"GET", "/api/backup/download/corvane-pos-20260101-000000.db", "refused"},
      {"GET", "/api/enrol/devices", "refused"},
      {"POST", "/api/settings/demo-item/sample-tea/keep", "elevation-prompt"},
      {"POST", "/api/settings/demo-item/no-such-item/remove", "elevation-prompt"},
      {"POST", "/api/settings/demo-promo/NO-SUCH-CODE/keep", "elevation-prompt"},
      {"POST", "/api/enrol/terms", "elevation-prompt"},
      {"POST", "/api/enrol/reconnect", "elevation-prompt"},
  };
  for (const auto& r : named) {
    auto res = client_.Do(r.method, URL(r.path), {}, {Cookie(cashier_token_), form, "HX-Request: true"});
    EXPECT_EQ(res.Header("X-CV-Response"), r.response) << r.method << " " << r.path << ": " << res.body.substr(0, 300);
    if (r.response == "refused") { EXPECT_EQ(res.status, 403) << r.path; }
    EXPECT_EQ(res.body.find("already gone"), std::string::npos) << r.path << ": nothing of the shop's rows is told";
    EXPECT_EQ(res.body.find("not registered"), std::string::npos) << r.path << ": nor of the till's state";
  }
}

// A full disk is named by every write that meets it, as by a sale: 507 with
// the storage text, in JSON for a caller that speaks JSON, and nothing of the
// write is kept.
TEST_F(WholeChainTest, EveryWriteOnAFullDiskAnswers507WithTheStorageText) {
  for (std::string_view sql : {
           "INSERT INTO items (id, sku, name, base_price) VALUES ('item-milk', 'MILK', 'Milk', 210)",
           "INSERT INTO registers (id, name, location_id) VALUES ('reg-front', 'Front', 'loc_main')",
           "INSERT INTO inventory (id, item_id, location_id, quantity) VALUES ('inv-milk', 'item-milk', 'loc_main', 10)",
       }) {
    ASSERT_TRUE(fx_->db().Exec(ctx_, sql)) << sql;
  }
  Start();
  const std::string form = "Content-Type: application/x-www-form-urlencoded";
  auto post = [&](const std::string& path, const std::string& body, std::vector<std::string> headers) {
    headers.push_back(Cookie(admin_token_));
    return client_.Do("POST", URL(path), body, headers);
  };
  auto opened = post("/api/shifts/open", "register_id=reg-front&opening_cash=0", {form, "Accept: application/json"});
  ASSERT_EQ(opened.status, 200) << opened.body;
  const std::string shift =
      fx_->db().QueryRow(ctx_, "SELECT id FROM shifts WHERE closed_at IS NULL").Get<std::string>().value_or("");
  ASSERT_FALSE(shift.empty());
  ASSERT_EQ(post("/api/pos/scan", "code=MILK", {form, "HX-Request: true"}).status, 200);
  auto sold = post("/api/pos/tender", "{}", {"Content-Type: application/json", "HX-Request: true"});
  const std::string receipt = fx_->db().QueryRow(ctx_, "SELECT receipt_no FROM sales").Get<std::string>().value_or("");
  ASSERT_FALSE(receipt.empty()) << sold.status << " " << sold.body.substr(0, 400);

  const std::string storage = l10n::T("en", kStorageErrorKey).str();
  struct Write {
    std::string what, table, path, body;
    std::vector<std::string> headers;
    bool json;   // the caller speaks JSON
    std::string kept;  // a count that the write did not change
  } writes[] = {
      {"a refund", "sales", "/api/refund", "receipt=" + receipt + "&qty_0=1&method=&offline=yes",
       {form, "HX-Request: true"}, false, "SELECT COUNT(*) FROM sales"},
      {"a shift's close", "shifts", "/api/shifts/close", "shift_id=" + shift + "&closing_cash=0",
       {form, "Accept: application/json"}, true, "SELECT COUNT(*) FROM shifts WHERE closed_at IS NULL"},
      {"the end of day", "report_archive", "/api/reports/eod/run", "", {form, "HX-Request: true"}, false,
       "SELECT COUNT(*) FROM report_archive"},
      {"a stock receipt", "stock_movements", "/api/inventory/receipt",
       R"({"type":"receive","item_id":"item-milk","location_id":"loc_main","quantity":5})",
       {"Content-Type: application/json", "Accept: application/json"}, true, "SELECT COUNT(*) FROM stock_movements"},
      {"a setting", "settings", "/api/settings/upsert", "key=receipt.footer&value=See+you+soon", {form, "HX-Request: true"},
       false, "SELECT COUNT(*) FROM settings WHERE value = 'See you soon'"},
  };
  for (const auto& wr : writes) {
    SCOPED_TRACE(wr.what);
    const int64_t before = fx_->db().QueryRow(ctx_, wr.kept).Get<int64_t>().value_or(-1);
    FillTheDiskFor(wr.table);
    auto res = post(wr.path, wr.body, wr.headers);
    EXPECT_EQ(res.status, 507) << res.body;
    if (wr.json) {
      auto j = nlohmann::json::parse(res.body, nullptr, false);
      ASSERT_TRUE(j.is_object()) << res.body;
      const nlohmann::json& e = j["error"];
      EXPECT_EQ(e.is_object() ? e.value("message", "") : e.get<std::string>(), storage) << res.body;
    } else {
      EXPECT_EQ(res.Header("Content-Type").substr(0, 10), "text/plain") << res.Header("Content-Type");
      EXPECT_EQ(res.body, storage + "\n");
    }
    EXPECT_EQ(fx_->db().QueryRow(ctx_, wr.kept).Get<int64_t>().value_or(-2), before) << "nothing of it was kept";
  }
}

// A visitor of the public demo sells through the gate's list: the sale
// screen, scanning, paying, a new sale and the quick buttons are open, the
// till's own files stay closed.
TEST_F(WholeChainTest, ADemoVisitorSellsThroughTheGate) {
  cfg_.Demo = true;
  cfg_.DemoToken = "demo-proxy-token";
  for (std::string_view sql : {
           "INSERT INTO categories (id, name) VALUES ('dairy', 'Dairy')",
           "INSERT INTO items (id, sku, name, base_price, category_id) VALUES ('item-milk', 'MILK', 'Milk', 210, 'dairy')",
           "INSERT INTO settings (key, value) VALUES ('pos.allow_negative_inventory', 'true')",
       }) {
    ASSERT_TRUE(fx_->db().Exec(ctx_, sql)) << sql;
  }
  Start();
  auto ask = [&](const std::string& method, const std::string& path, const std::string& token, const std::string& body,
                 const std::string& type) {
    std::vector<std::string> headers = {"X-CV-Demo-Token: demo-proxy-token", Cookie(token), "HX-Request: true"};
    if (!type.empty()) headers.push_back("Content-Type: " + type);
    return client_.Do(method, URL(path), body, headers);
  };
  const std::string form = "application/x-www-form-urlencoded";
  auto sales = [&] { return fx_->db().QueryRow(ctx_, "SELECT COUNT(*) FROM sales").Get<int64_t>().value_or(-1); };
  struct Step {
    const char* what;
    std::string method, path, token, body, type;
    long status;
    std::string answer;  // a part of the answer
  };
  const Step steps[] = {
      {"the sale screen", "GET", "/", cashier_token_, "", "", 200, "hx-get=\"/ui/buttons\""},
      {"the tiles", "GET", "/ui/buttons", cashier_token_, "", "", 200, "data-category-id=\"dairy\""},
      {"a category's items", "GET", "/ui/buttons/category?id=dairy", cashier_token_, "", "", 200, "Milk"},
      {"a scan", "POST", "/api/pos/scan", cashier_token_, "code=MILK", form, 200, "Milk"},
      {"a second line", "POST", "/api/pos/scan", cashier_token_, "code=MILK", form, 200, "Milk"},
      {"cash for the amount due", "POST", "/api/pos/tender", cashier_token_, "{}", "application/json", 200, ""},
      {"the next customer's scan", "POST", "/api/pos/scan", cashier_token_, "code=MILK", form, 200, "Milk"},
      {"a manager clears it for a new sale", "POST", "/api/pos/reset", manager_token_, "", form, 200, ""},
      {"a quick button hidden", "POST", "/api/buttons/hide", manager_token_, "itemId=item-milk", form, 200, ""},
      {"every quick button shown again", "POST", "/api/buttons/unhide-all", manager_token_, "", form, 200, ""},
      {"a backup stays closed", "POST", "/api/backup/now", manager_token_, "", form, 403, "Not available in the demo."},
      {"a GET of a write is no way round it", "GET", "/api/pos/scan?code=MILK", cashier_token_, "", "", 403,
       "Not available in the demo."},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    auto res = ask(s.method, s.path, s.token, s.body, s.type);
    EXPECT_EQ(res.status, s.status) << res.body.substr(0, 300);
    EXPECT_NE(res.body.find(s.answer), std::string::npos) << res.body.substr(0, 300);
  }
  EXPECT_EQ(sales(), 1);
  EXPECT_EQ(fx_->db().QueryRow(ctx_, "SELECT total FROM sales").Get<int64_t>().value_or(-1), 420);
  EXPECT_TRUE(started_->Engine->Lines().empty()) << "the new sale starts empty";
}

// The export plug-ins the till has installed are the ones the settings page
// offers and the data management API asks: a live entry of an active plug-in,
// never a switched-off entry or one of a switched-off plug-in.
TEST_F(WholeChainTest, TheInstalledExportPluginsAreOfferedAndAsked) {
  auto run = [&](std::string_view sql) {
    auto done = fx_->db().Exec(ctx_, sql);
    ASSERT_TRUE(done) << sql << ": " << done.error();
  };
  for (const char* id : {"acme.books", "acme.off"}) {
    run(
        fmt::format("INSERT INTO plugin_catalog (id, version, name, runtime, entrypoint, package_url, sha256, "
                    "min_pos_version, api_version, published_at) VALUES ('{}', '1.0.0', '{}', 'wasm', 'main.wasm', "
                    "'https://market.example/p.zip', 'abc', '2.5.0', '1.0.0', '2026-01-01T00:00:00Z')",
                    id, id));
  }
  run("INSERT INTO plugins (id, name, version, entrypoint, runtime, is_active) VALUES "
      "('acme.books', 'Books', '1.0.0', 'main.wasm', 'wasm', 1), "
      "('acme.off', 'Off', '1.0.0', 'main.wasm', 'wasm', 0)");
  run("INSERT INTO plugin_entries (id, plugin_id, type, key, label, sort_order, is_active, config_json) VALUES "
      "('acme.books/datev', 'acme.books', 'export', 'datev', 'DATEV <CSV>', 1, 1, '{\"entities\":[\"sales\"]}'), "
      "('acme.books/old', 'acme.books', 'export', 'old', 'Old', 2, 0, '{}'), "
      "('acme.off/x', 'acme.off', 'export', 'x', 'X', 0, 1, '{}')");
  Start();
  ASSERT_NE(records_->Plugins.Exports, nullptr);
  std::string page = Get("/settings?lang=en", manager_token_).body;
  EXPECT_NE(page.find("<option value=\"datev\">DATEV &lt;CSV&gt;</option>"), std::string::npos);
  EXPECT_EQ(page.find("<option value=\"old\">"), std::string::npos) << "a switched-off entry";
  EXPECT_EQ(page.find("<option value=\"x\">"), std::string::npos) << "an entry of a switched-off plug-in";

  // The plug-in is asked on the bus; not running here, it gives no answer.
  auto res = PostForm("/api/data/export", manager_token_, {{"from", "2026-03-01"}, {"to", "2026-03-02"}});
  EXPECT_EQ(res.status, 400);
  EXPECT_NE(res.body.find("export plugin did not respond"), std::string::npos) << res.body;
  res =
      PostForm("/api/data/export", manager_token_, {{"from", "2026-03-01"}, {"to", "2026-03-02"}, {"entry_key", "x"}});
  EXPECT_EQ(res.status, 404) << res.body;
}

// The plug-ins' amendments of the rail reach the rail of every page, and a
// reload of the plug-ins takes them back.
TEST_F(WholeChainTest, ThePluginsRailAmendmentsReachThePages) {
  pm_ = std::make_shared<testing::FakePlugins>();
  pm_->amendments = {{.Slot = "rail", .Key = "/orders", .Hide = true}};
  Start();
  auto rail = [&] {
    return Between(Get("/settings?lang=en", manager_token_).body, "data-testid=\"nav-rail\"", "</nav>");
  };
  std::string hidden = rail();
  EXPECT_NE(hidden.find("data-testid=\"nav-till\""), std::string::npos) << hidden;
  EXPECT_EQ(hidden.find("data-testid=\"nav-orders\""), std::string::npos) << hidden;

  pm_->amendments.clear();
  ASSERT_TRUE(started_->ReloadPlugins(ctx_, records_->Plugins));
  EXPECT_NE(rail().find("data-testid=\"nav-orders\""), std::string::npos);
}

}  // namespace
}  // namespace cv::pages::start
