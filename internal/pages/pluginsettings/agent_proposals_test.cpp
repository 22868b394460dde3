/*
 * Runs the confirm and cancel routes against a real test server and database, and checks the
 * status, the text, the audit log and the stock movements after each decision. Tests put a
 * proposal straight into the shared store, with no plug-in code run, then post a decision under a
 * chosen sign-in. Card, item list and value formatting are tested by direct calls, without a
 * request. The fixture's plug-in "acme" has both the manifest entries and the grants a confirm
 * looks for, so a test takes away just the one thing it is about.
 */
#include "internal/pages/pluginsettings/agent_proposals.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include <nlohmann/json.hpp>

#include "internal/agentaction/agentaction.h"
#include "internal/eventbus/bus.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/paths/paths.h"
#include "internal/settings/store.h"
#include "internal/pluginview/view.h"

namespace cv::pages::pluginsettings {
namespace {

// Gives each test one item, "Tea", with no inventory row, so its stock starts at 0, and an
// installed plug-in that may change stock and settings but not the catalogue.
class AgentProposalsTest : public testing::PagesTest {
 protected:
  void SetUp() override {
    PagesTest::SetUp();
    // Must come before paths::Plugins() is used below, so that the manifest is written where the
    // code under test reads it.
    paths::SetDataDir(fx_->dir());
    Exec("INSERT INTO items (id, name, base_price) VALUES ('item-1', 'Tea', 100)");
    Exec("INSERT INTO plugin_catalog (id, version, name, runtime, entrypoint, package_url, sha256, min_pos_version, "
         "api_version, published_at) VALUES ('acme', '1.0.0', 'Acme', 'wasm', 'plugin.wasm', "
         "'https://market.example/p.zip', 'abc', '2.5.0', '1.0.0', '2026-01-01T00:00:00Z')");
    Exec("INSERT INTO plugins (id, name, version, entrypoint, runtime, is_active, install_state) VALUES "
         "('acme', 'Acme', '1.0.0', 'plugin.wasm', 'wasm', 1, 'installed')");
    // A confirm needs both sides: "ai.agent" in the manifest and the area's write permission
    // granted in the database.
    for (const char* p : {"ai.agent", "ai.tools.write:stock", "ai.tools.write:settings"}) Grant(p, true);
    auto dir = std::filesystem::path(paths::Plugins()) / "acme" / "1.0.0";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "manifest.json")
        << R"({"id":"acme","name":"Acme","version":"1.0.0","runtime":"wasm","entrypoint":"plugin.wasm",)"
        << R"("permissions":["ai.agent","ai.tools.write:stock","ai.tools.write:settings"]})";
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    // The routes and till rules keep a reference to deps_, so settings a test changes later are
    // seen by the next decision.
    registerAgentProposals(router_, deps_);
    Serve();
  }
  void Exec(const std::string& sql) { ASSERT_TRUE(fx_->db().Exec(ctx_, sql)) << sql; }
  // A failed query gives -1, so it cannot pass for a count of zero.
  int64_t Count(const std::string& sql) { return fx_->db().QueryRow(ctx_, sql).Get<int64_t>().value_or(-1); }
  // The id is made from the permission, so a second call replaces the row, and a test can revoke a
  // grant and give it back.
  void Grant(const std::string& perm, bool on) {
    Exec(fmt::format("INSERT OR REPLACE INTO plugin_permissions (id, plugin_id, permission, granted) VALUES "
                     "('acme/{}', 'acme', '{}', {})",
                     perm, perm, on ? 1 : 0));
  }
  // A proposal of the manager's sign-in.
  std::string Propose(std::string_view action, std::string_view args) {
    // Prepare reads the values as they are now, which is what a later confirm is compared with.
    // The session key comes from the manager's token, so only a post with that token finds the
    // proposal.
    const agentaction::Action* a = agentaction::Lookup(action);
    auto p = agentaction::Prepare(*a, ctx_, fx_->db(), args);
    EXPECT_TRUE(p) << p.error();
    agentaction::Operator op{manager_, "manager", auth::DeriveSessionKey(manager_token_), "req-" + std::to_string(++n_)};
    return agentaction::Proposals().Put(ctx_, deps_.Db, agentaction::NewProposal("acme", op, *a, std::move(*p))).value();
  }
  // Sends an empty form, so no PIN goes along; the PIN test posts its own.
  http::testing::CurlResult Decide(const std::string& id, std::string_view what, const std::string& token,
                                   std::vector<std::string> headers = {}) {
    return PostForm("/ui/agent/proposals/" + id + "/" + std::string(what), token, {}, std::move(headers));
  }
  // The step is part of the action name, as in "agent.action.refused", while the reason is kept in
  // the row's JSON.
  int64_t Outcomes(const std::string& step, const std::string& result) {
    return Count("SELECT COUNT(*) FROM audit_log WHERE action = 'agent.action." + step +
                 "' AND json_extract(data_json, '$.result') = '" + result + "'");
  }
  int n_ = 0;
};

// Raises the stock of "item-1" from 0 to 5, which makes one row on the card and one stock
// movement.
const std::string kAdjust = R"({"changes":[{"item_id":"item-1","delta":5}]})";

// The three refusals run first on the same proposal, so the confirm that follows also proves that
// none of them used it up.
TEST_F(AgentProposalsTest, NothingChangesUntilItsOwnOperatorConfirmsOnce) {
  std::string id = Propose("stock.adjust.v1", kAdjust);
  struct Case {
    const char* name;
    std::string token;
    std::vector<std::string> headers;
    long status;
    std::string text;
  } refusals[] = {
      {"a cross-site post", manager_token_, {"Sec-Fetch-Site: cross-site"}, 403, ""},
      {"another user", cashier_token_, {}, 409, "This change is no longer valid. Ask the assistant again."},
      {"another sign-in of the same user", SignIn("2222"), {}, 409, "This change is no longer valid."},
  };
  for (const auto& c : refusals) {
    auto res = Decide(id, "confirm", c.token, c.headers);
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_NE(testing::ShownText(res.body).find(c.text), std::string::npos) << c.name << ": " << res.body;
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM stock_movements"), 0);

  auto ok = Decide(id, "confirm", manager_token_);
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_NE(ok.body.find("Done. Changes applied: 1."), std::string::npos) << ok.body;
  EXPECT_NE(ok.body.find("role=\"status\""), std::string::npos);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM stock_movements WHERE type = 'adjust' AND quantity = 5"), 1);
  EXPECT_EQ(Outcomes("confirmed", "applied 1"), 1);
  // The first confirm took the proposal, so a repeat gets 409 and the number of movements stays at
  // one.
  EXPECT_EQ(Decide(id, "confirm", manager_token_).status, 409);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM stock_movements"), 1);
}

// Covers a cancel, a refusal and a stale change. None of them may move stock, and each must leave
// its own audit entry.
TEST_F(AgentProposalsTest, OutcomesOfADecision) {
  struct Case {
    const char* name;
    std::function<void()> before;  // between proposal and decision
    std::string what;
    long status;
    std::string text, step, result;
  } cases[] = {
      {"cancelled", nullptr, "cancel", 200, "Cancelled. Nothing was changed.", "cancelled", "cancelled"},
      {"the grant revoked", [&] { Grant("ai.tools.write:stock", false); }, "confirm", 403,
       "Not applied: this change is no longer allowed.", "refused", "ai.tools.write:stock not granted"},
      {"a sale moved the stock meanwhile",
       [&] {
         // The proposal saw no inventory row, which reads as 0; the row now says -1, so the
         // confirm finds the values changed.
         Exec("INSERT INTO inventory (id, item_id, location_id, quantity) VALUES ('inv', 'item-1', 'loc_main', -1)");
       },
       "confirm", 409, "the values changed after the assistant asked", "refused", "stale"},
  };
  for (const auto& c : cases) {
    std::string id = Propose("stock.adjust.v1", kAdjust);
    if (c.before) c.before();
    auto res = Decide(id, c.what, manager_token_);
    EXPECT_EQ(res.status, c.status) << c.name << ": " << res.body;
    EXPECT_NE(res.body.find(c.text), std::string::npos) << c.name << ": " << res.body;
    // No two cases share a step and result, so the count is 1 each time although the log grows
    // through the loop.
    EXPECT_EQ(Outcomes(c.step, c.result), 1) << c.name;
    EXPECT_EQ(Count("SELECT COUNT(*) FROM stock_movements"), 0) << c.name;
    // Undoes what the case's before step did, so the next proposal starts from a granted
    // permission and a stock of 0 again.
    Grant("ai.tools.write:stock", true);
    Exec("DELETE FROM inventory WHERE item_id = 'item-1'");
  }
}

// A confirmed change the full disk stops answers 507 with the storage text,
// where it said only that it failed; no stock moves.
TEST_F(AgentProposalsTest, AFullDiskIsNamedAsTheStorageFailing) {
  std::string id = Propose("stock.adjust.v1", kAdjust);
  // Comes after the proposal is stored, so the failing write is the one made by the confirm.
  FillTheDiskFor("stock_movements");
  auto res = Decide(id, "confirm", manager_token_);
  EXPECT_EQ(res.status, 507) << res.body;
  // The page escapes its text, so the expected message is escaped too before the search.
  EXPECT_NE(res.body.find(tmpl::HTMLEscapeString(l10n::T("en", "common.error.storage").str())), std::string::npos)
      << res.body;
  FreeTheDisk();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM stock_movements"), 0);
}

// The proposal is built by hand because Propose signs as the manager, who would need no PIN.
TEST_F(AgentProposalsTest, ACashiersProposalWaitsForAManagersPIN) {
  const agentaction::Action* a = agentaction::Lookup("stock.adjust.v1");
  auto prepared = agentaction::Prepare(*a, ctx_, fx_->db(), kAdjust);
  ASSERT_TRUE(prepared) << prepared.error();
  agentaction::Operator op{cashier_, "cashier", auth::DeriveSessionKey(cashier_token_), "req-c"};
  std::string id =
      agentaction::Proposals().Put(ctx_, deps_.Db, agentaction::NewProposal("acme", op, *a, std::move(*prepared))).value();
  // Neither a missing PIN nor one that does not approve may use up the proposal. Both answer 200,
  // so the header is what tells the prompt from a finished change.
  for (const char* pin : {"", "1111"}) {
    auto prompt = PostForm("/ui/agent/proposals/" + id + "/confirm", cashier_token_, {{"override_pin", pin}});
    EXPECT_EQ(prompt.status, 200) << pin;
    EXPECT_NE(prompt.headers.find("elevation-prompt"), std::string::npos) << pin << ": " << prompt.headers;
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM stock_movements"), 0);
  // "2222" is the manager's PIN, sent from the cashier's own sign-in, which the proposal is still
  // tied to.
  auto ok = PostForm("/ui/agent/proposals/" + id + "/confirm", cashier_token_, {{"override_pin", "2222"}});
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_NE(ok.body.find("Done. Changes applied: 1."), std::string::npos) << ok.body;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM stock_movements"), 1);
  // The movement was asked for by the cashier, but the audit log must name the approving manager.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_log WHERE entity_type = 'inventory' AND actor_id = '" + manager_ + "'"), 1);
  // An approved confirm uses the proposal up just as a manager's own does.
  EXPECT_EQ(Decide(id, "confirm", cashier_token_).status, 409);
}

// Both proposals are made while this is still the main till. The address is set afterwards, so the
// refusal has to come from the check at confirm time.
TEST_F(AgentProposalsTest, AnAdditionalTillRefusesSettingsButAdjustsItsOwnStock) {
  std::string settings = Propose("settings.set.v1", R"({"changes":[{"key":"pos.allow_negative_inventory","value":"on"}]})");
  std::string stock = Propose("stock.adjust.v1", kAdjust);
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", "https://192.168.1.10:8080"));
  auto refused = Decide(settings, "confirm", manager_token_);
  EXPECT_EQ(refused.status, 403) << refused.body;
  // The audit result is the till rule's own text, word for word, so rewording the rule breaks this
  // line.
  EXPECT_EQ(Outcomes("refused", "settings are changed on the main till"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM settings WHERE key = 'pos.allow_negative_inventory'"), 0);
  EXPECT_EQ(Decide(stock, "confirm", manager_token_).status, 200);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM stock_movements"), 1);
}

TEST_F(AgentProposalsTest, ASettingsChangeReachesTheSaleScreenAtOnce) {
  std::string id = Propose("settings.set.v1", R"({"changes":[{"key":"pos.allow_negative_inventory","value":"on"}]})");
  // Shows the setting starts off, so the true value below can only come from the confirm.
  EXPECT_FALSE(deps_.CurrentState().AllowNegativeInventory);
  auto res = Decide(id, "confirm", manager_token_);
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_TRUE(deps_.CurrentState().AllowNegativeInventory);
}

TEST_F(AgentProposalsTest, TheCardShowsOnlyThisPluginsProposalsOfThisSignIn) {
  std::string id = Propose("stock.adjust.v1", R"({"changes":[{"item_id":"item-1","delta":2.5}]})");
  // Builds a view with one confirm component and resolves it for the given plug-in and sign-in; a
  // null result means the card was not filled.
  auto card = [&](const std::string& plugin, const std::string& token) {
    pluginview::View v;
    v.components.push_back({.type = "confirm"});
    v.components[0].proposal = id;
    auth::User u{.ID = token == manager_token_ ? manager_ : cashier_};
    u.Role = token == manager_token_ ? "manager" : "cashier";
    resolveAgentConfirmsFor(ctx_, deps_, u, auth::DeriveSessionKey(token), v, plugin, "en");
    return v.components[0].confirm;
  };
  auto c = card("acme", manager_token_);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->title, "Adjust stock levels");
  EXPECT_EQ(c->confirm_label, "Confirm changes (1)");
  ASSERT_EQ(c->rows.size(), 1u);
  EXPECT_EQ(c->rows[0].item, "Tea");
  EXPECT_EQ(c->rows[0].field, "Stock level");
  // Before is 0 because the item has no inventory row, and after is 0 plus the delta of 2.5.
  EXPECT_EQ(c->rows[0].before, "0");
  EXPECT_EQ(c->rows[0].after, "2.5");
  // Each call gets one thing wrong: first the plug-in, then the operator with the sign-in that
  // goes with it.
  EXPECT_FALSE(card("other", manager_token_));
  EXPECT_FALSE(card("acme", cashier_token_));
}

TEST_F(AgentProposalsTest, ItemListsShowActiveItemsToWhoMayManageTheCatalogue) {
  // "old" is inactive, so it must never be listed, while "cola" is active and gets an image path
  // that has to be dropped.
  Exec("INSERT INTO items (id, name, base_price, is_active) VALUES ('old', 'Retired', 1, 0), ('cola', 'Cola', 1, 1)");
  Exec("INSERT INTO item_images (id, item_id, path) VALUES ('t1', 'cola', '/public/../etc/x.png'), ('t2', 'item-1', '/public/a.png')");
  // The session "s" belongs to no sign-in, which does no harm: item lists depend on the user's
  // role, not on the session.
  auto list = [&](std::vector<std::string> ids, int64_t missing, const std::string& role) {
    pluginview::View v;
    v.components.push_back({.type = "item_list"});
    v.components[0].item_ids = std::move(ids);
    v.components[0].missing = missing;
    auth::User u{.ID = manager_};
    u.Role = role;
    resolveAgentConfirmsFor(ctx_, deps_, u, "s", v, "acme", "en");
    return v.components[0].item_list;
  };
  // Of the four ids, "old" is inactive and "nope" does not exist, so two items remain in the order
  // asked.
  auto got = list({"cola", "old", "nope", "item-1"}, 3, "manager");
  ASSERT_TRUE(got);
  ASSERT_EQ(got->items.size(), 2u);
  EXPECT_EQ(got->items[0].name, "Cola");
  EXPECT_EQ(got->items[0].edit_url, "/catalog?item=cola");
  EXPECT_EQ(got->items[0].thumb, "");
  EXPECT_EQ(got->items[1].thumb, "/public/a.png");
  EXPECT_EQ(got->catalog_url, "/catalog?missing=3");
  // 16 and 0 lie just outside the accepted 1 to 15, so the list is still drawn but without its
  // catalogue link.
  EXPECT_EQ(list({"cola"}, 16, "manager")->catalog_url, "");
  EXPECT_EQ(list({"cola"}, 0, "manager")->catalog_url, "");
  // With no item left the result is null, not an empty list. The cashier below gets null for
  // lacking the catalogue permission.
  EXPECT_FALSE(list({"old", "nope"}, 1, "manager"));
  EXPECT_FALSE(list({"cola"}, 1, "cashier"));
}

TEST_F(AgentProposalsTest, ThePluginHearsTheOutcomeWithoutHoldingUpTheAnswer) {
  Exec("INSERT INTO plugin_hooks (id, plugin_id, event, action) VALUES ('acme/r', 'acme', 'agent.action.result', 'run')");
  Grant("events:receive", true);
  auto& bus = eventbus::SharedBus(deps_.Db);
  // The handler runs on another task and may outlive this function's locals, so it shares
  // ownership of both objects. The once flag matters because setting a promise twice throws.
  auto heard = std::make_shared<std::promise<std::string>>();
  auto once = std::make_shared<std::once_flag>();
  auto sub = bus.SubscribeWithHandler(ctx_, "acme", {"agent.action.result"},
                                      [heard, once](const Context&, const eventbus::Event& e) -> Result<std::string> {
                                        std::call_once(*once, [&] { heard->set_value(e.Payload); });
                                        return std::string();
                                      });
  ASSERT_TRUE(sub) << sub.error();
  std::string id = Propose("stock.adjust.v1", kAdjust);
  // The answer is checked before the test waits for the plug-in's message.
  EXPECT_EQ(Decide(id, "cancel", manager_token_).status, 200);
  auto got = heard->get_future();
  // The two minutes are only an upper limit; the wait ends as soon as the handler sets the
  // promise.
  ASSERT_EQ(got.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  auto payload = nlohmann::json::parse(got.get());
  EXPECT_EQ(payload, (nlohmann::json{{"proposal", id}, {"action", "stock.adjust.v1"}, {"status", "cancelled"}}));
  // The bus is shared, so the handler is removed, and the background task is waited for, before
  // the fixture is torn down.
  bus.ResetSubscribers();
  EXPECT_TRUE(deps_.AsyncWork.WaitFor(std::chrono::seconds(120)));
}

// The "odd" case carries a text, to show that an unknown kind gives a dash and does not let its
// content through.
TEST(AgentValue, EveryKindReadsForTheLocale) {
  struct Case {
    agentaction::Value v;
    std::string want;
  } cases[] = {
      {{.Kind = "number", .Number = 2.5}, "2.5"},
      {{.Kind = "number", .Number = 3}, "3"},
      {{.Kind = "text", .Text = "ABC-1"}, "ABC-1"},
      {{.Kind = "none"}, "\u2014"},
      {{.Kind = "odd", .Text = "x"}, "\u2014"},
  };
  for (const auto& c : cases) EXPECT_EQ(agentValue(c.v, "en"), c.want) << c.v.Kind;
}

}  // namespace
}  // namespace cv::pages::pluginsettings
