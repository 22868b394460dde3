// Directives through the agent's dispatch with the services the till builds,
// on a real migrated database: what each answers, and what it leaves in the
// tables and the audit log.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/base/base64.h"
#include "internal/base/time.h"
#include "internal/catalog/catalog_repo.h"
#include "internal/auth/pin.h"
#include "internal/clock/clock.h"
#include "internal/cloud/hpke/directive_key.h"
#include "internal/cloud/hpke/hpke.h"
#include "internal/cloud/hpke/labels.h"
#include "internal/config/config.h"
#include "internal/identity/auth_repo.h"
#include "internal/catalog/item_delete.h"
#include "internal/cloud/agent/agent_internal.h"
#include "internal/pages/clouddirectives/handlers.h"
#include "internal/pages/clouddirectives/services.h"
#include "internal/db/db.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/imaging/imaging.h"
#include "internal/pages/deps.h"
#include "internal/pages/plugin_rows_test.h"
#include "internal/pages/plugin_services.h"
#include "internal/pages/sale_services.h"
#include "internal/paths/paths.h"
#include "internal/print/fake_printer_test.h"
#include "internal/print/receipt_policy.h"
#include "internal/settings/store.h"
#include "internal/pos/service.h"
#include "internal/pos/session_manager.h"
#include "internal/tables/tables_repo.h"
#include "internal/tilegrid/button_store.h"
#include "internal/tilegrid/price_resolver.h"

namespace cv::clouddirectives {
namespace {

using nlohmann::json;

// One directive to send and the answer it must get. The payload is JSON text that RunSteps parses,
// so a malformed one throws and ends the test.
struct Step {
  const char* type;
  const char* payload;  // JSON
  const char* status;
  const char* message;
};

// Each test gets its own migrated database, key and services, and sends directives through Run.
// Run gives every directive a new id and keeps its writes only on an "applied" answer, so a check
// on the tables afterwards sees what the agent would have left. The helpers below read those
// tables directly, past the services.
class AppliedDirective : public ::testing::Test {
 protected:
  AppliedDirective() {
    // The deleter does nothing because fx_ owns the database; a deleter that freed it would
    // destroy it twice.
    deps_.Db = std::shared_ptr<db::DB>(&fx_->db(), [](db::DB*) {});
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    pages::RuntimeState s;
    s.Currency = "EUR";
    s.Country = "GB";
    deps_.SetState(s);
    // The store id is the first line of the associated data that SealPIN and the customer import
    // test seal with. If the two differ, nothing sealed here can be opened.
    cfg_.Marketplace.StoreID = "store-1";
    deps_.Cfg = &cfg_;
    // The key has to exist before Seal asks for its public half, and the services get the same
    // store so that they can open what Seal produces.
    EXPECT_TRUE(key_->LoadOrCreate());
    services_ = buildCloudServices(deps_, plugins_, sale_services_, nullptr, key_);
  }
  ~AppliedDirective() override {
    // A directive's work after its answer (a guest order's kitchen ticket)
    // runs on the record's tasks, which read the record and the database.
    deps_.AsyncWork.Wait();
    // Both hooks are set through free functions and outlast the fixture. The basket guard of one
    // test holds a reference to a local variable of that test, and the replaced PIN hasher fails
    // on every call, so leaving either in place would break later tests in the same process.
    catalog::SetLiveBasketGuard({});
    SetPINHasherForTest({});
  }

  // What the cloud does: seals to the key the till reports, bound to the
  // shop, the directive, its kind and the user.
  std::string SealPIN(std::string_view pin, std::string_view directive, std::string_view kind, std::string_view user) {
    // The four parts go on a line each, for example store-1, d-9, save_user and the user's id. The
    // till has to rebuild the same text to open the seal, so a change in any one part makes the
    // opening fail.
    return Seal(pin, directivekey::kUserPINLabel, fmt::format("store-1\n{}\n{}\n{}", directive, kind, user));
  }
  // The result has four parts joined by dots: the version, the id of the till's key, then the two
  // halves of the HPKE output in URL-safe base64. The public key is taken from the report the till
  // gives out, as a sender outside the till would get it.
  std::string Seal(std::string_view plain, std::string_view label, std::string_view aad) {
    auto report = *key_->Report();
    auto pub = Base64Decode(report.at("public_key"), kBase64URL);
    auto s = hpke::Seal(hpke::AsBytes(*pub), hpke::AsBytes(label), hpke::AsBytes(aad), hpke::AsBytes(plain));
    return "v1." + report.at("kid") + "." + Base64Encode(s->first, kBase64URL) + "." +
           Base64Encode(s->second, kBase64URL);
  }
  // The id the next Run gives its directive.
  std::string NextID() const { return "d-" + std::to_string(n_ + 1); }

  // As the agent applies one: in a transaction kept only when applied, or
  // without one for an effect outside the database.
  cloudsync::outcome Run(std::string_view type, const json& payload, Time server = {}, Time received = {}) {
    // The counter moves on every Run, also for a directive that is refused, so ids are not reused
    // within a test. The creator is an e-mail address, yet the audit rows name "system" as the
    // actor, as the catalogue test checks.
    cloudsync::directive d{.ID = "d-" + std::to_string(++n_), .Type = std::string(type), .Payload = payload,
                           .CreatedBy = "owner@example.com", .ServerTime = server, .ReceivedAt = received};
    // As the tick runs one: what is asked before its transaction, then the rest in it.
    if (auto refused = cloudsync::preflight(ctx_, d, services_)) return *refused;
    // An effect outside the database cannot be rolled back, so it gets no transaction. Any audit
    // row such a directive writes therefore stays even when the answer is a failure.
    if (cloudsync::outsideEffect(type)) return cloudsync::apply(ctx_, nullptr, d, services_, fetch_);
    auto tx = fx_->db().Begin(ctx_);
    EXPECT_TRUE(tx);
    // A failed Begin is reported but does not stop the test, so a null transaction is passed on
    // instead of dereferencing an empty result.
    auto o = cloudsync::apply(ctx_, bool(tx) ? &*tx : nullptr, d, services_, fetch_);
    // Anything but "applied" is rolled back. The checks that a refusal wrote nothing rest on this
    // as well as on the handlers.
    if (tx) { EXPECT_TRUE(o.status == "applied" ? tx->Commit() : tx->Rollback()); }
    return o;
  }
  // The steps share one database and run in order, so a later step may depend on what an earlier
  // one saved. A mismatch is reported with its payload and the remaining steps still run.
  void RunSteps(std::span<const Step> steps) {
    for (const auto& s : steps) {
      auto o = Run(s.type, json::parse(s.payload));
      EXPECT_EQ(o.status, s.status) << s.type << " " << s.payload << ": " << o.message;
      EXPECT_EQ(o.message, s.message) << s.type << " " << s.payload;
    }
  }
  // Gives -1 when the query fails or finds no row, so a broken query cannot pass for a count of 0.
  // An empty argument means that nothing is bound, so this helper cannot bind an empty string.
  int64_t Int(std::string_view sql, std::string_view arg = "") {
    return arg.empty() ? fx_->db().QueryRow(ctx_, sql).Get<int64_t>().value_or(-1)
                       : fx_->db().QueryRow(ctx_, sql, arg).Get<int64_t>().value_or(-1);
  }
  std::string Text(std::string_view sql, std::string_view arg) {
    return fx_->db().QueryRow(ctx_, sql, arg).Get<std::string>().value_or("<none>");
  }
  int64_t Audits(std::string_view action) { return Int("SELECT COUNT(*) FROM audit_log WHERE action = ?", action); }
  json AuditData(std::string_view action) {
    return json::parse(Text("SELECT data_json FROM audit_log WHERE action = ? ORDER BY rowid DESC LIMIT 1", action));
  }
  // Creates the item through the repository and not by a directive, so it uses up no directive id.
  // On failure it reports the error and returns an empty id.
  std::string Item(std::string name, int64_t price = 100) {
    catalog::CatalogRepo::ItemInput in;
    in.Name = std::move(name);
    in.BasePrice = price;
    in.IsActive = true;
    auto id = catalog::CatalogRepo().CreateItem(ctx_, fx_->db(), in);
    EXPECT_TRUE(id) << id.error();
    return id.value_or("");
  }
  // Turns this till into an additional one in the middle of a test, so that the same data can be
  // tried on both sides. The address must match the one in kPrimaryWins.
  void AdditionalTill() {
    ASSERT_TRUE(deps_.Settings->Set(ctx_, "sync.primary_url", "https://10.0.0.1:8080"));
  }

  Context ctx_;
  // Declared ahead of key_, whose initialiser asks it for a directory: members are initialised in
  // the order they are declared. It is also destroyed after the services, the key and the settings
  // store that work on its database.
  std::unique_ptr<dbtest::FreshDB> fx_ = dbtest::FreshDB::MustMake();
  pages::Deps deps_;
  pages::PluginServices plugins_;
  pages::SaleServices sale_services_;
  config::Config cfg_;
  std::shared_ptr<directivekey::Store> key_ = std::make_shared<directivekey::Store>(fx_->dir() + "/directive.key");
  // Built in the constructor body, once the store id, the state and the key are in place.
  cloudsync::Services services_;
  // Empty unless a test assigns it. Run passes it to every directive, and the picture test
  // replaces it with a function that returns bytes from memory.
  cloudsync::ImageFetch fetch_;  // the tick's picture download
  // Number of directives run so far. The first is d-1, and NextID looks one ahead without moving
  // the counter.
  int n_ = 0;
};

// The address at the end comes from the setting that AdditionalTill writes; change both together.
constexpr const char* kPrimaryWins =
    "this data is primary-wins synced; make this change on the shop's primary till (https://10.0.0.1:8080)";

TEST_F(AppliedDirective, CatalogueRecordsAreSavedOnceAndRefusedWithTheStoresTexts) {
  // The order matters. Tea must exist before it is renamed, and must hold the barcode before
  // Coffee is refused for it. Lists travel as JSON text inside a string, hence the escaped quotes.
  // Setting the order to Food alone is accepted although Drinks also exists, so the list may be
  // partial, but an unknown or repeated id refuses all of it. Deleting something that is not there
  // answers "applied", which lets a directive be delivered twice.
  const Step steps[] = {
      {"save_item", R"({"id":"ITEM-1","create":true,"name":"Tea","price_minor":250})", "failed", "bad id"},
      {"save_item", R"({"id":"0b9e0c6e-2c1a-4c8e-9d51-1f0a4f3c2b10","create":true,"name":"Tea","price_minor":250})",
       "applied", "created Tea"},
      {"save_item", R"({"id":"0b9e0c6e-2c1a-4c8e-9d51-1f0a4f3c2b10","name":"Green tea","barcodes":"[\"4006381333931\"]"})",
       "applied", "updated Green tea"},
      {"save_item", R"({"id":"1b9e0c6e-2c1a-4c8e-9d51-1f0a4f3c2b10","create":true,"name":"Coffee","price_minor":300,"barcodes":"[\"4006381333931\"]"})",
       "failed", "barcode 4006381333931 is already used by Green tea"},
      {"save_item", R"({"id":"2b9e0c6e-2c1a-4c8e-9d51-1f0a4f3c2b10","name":"Ghost"})", "failed", "item not found"},
      {"save_category", R"({"id":"c0000000-0000-4000-8000-000000000001","create":true,"name":"Drinks"})", "applied",
       "created category Drinks"},
      {"save_category", R"({"id":"c0000000-0000-4000-8000-000000000002","create":true,"name":"Food"})", "applied",
       "created category Food"},
      {"set_category_order", R"({"category_ids":"[\"c0000000-0000-4000-8000-000000000002\",\"nope\"]"})", "failed",
       "category nope is not on this till"},
      {"set_category_order", R"({"category_ids":"[\"c0000000-0000-4000-8000-000000000002\",\"c0000000-0000-4000-8000-000000000002\"]"})",
       "failed", "duplicate category id c0000000-0000-4000-8000-000000000002"},
      {"set_category_order", R"({"category_ids":"[\"c0000000-0000-4000-8000-000000000002\"]"})", "applied",
       "category order applied to 1 categories"},
      {"set_category_order", R"({"category_ids":"[\"c0000000-0000-4000-8000-000000000002\"]"})", "applied",
       "category order applied to 1 categories"},
      {"delete_category", R"({"id":"c0000000-0000-4000-8000-000000000002"})", "applied",
       "deleted category Food (0 items moved, 0 subcategories moved up)"},
      {"delete_category", R"({"id":"c0000000-0000-4000-8000-000000000002"})", "applied", "already deleted"},
      {"delete_modifier_group", R"({"id":"m-none"})", "applied", "already deleted"},
      {"delete_option_set", R"({"id":"o-none"})", "applied", "already deleted"},
      {"delete_item", R"({"id":"3b9e0c6e-2c1a-4c8e-9d51-1f0a4f3c2b10"})", "applied", "already deleted"},
      {"apply_item_option_sets", R"({"item_id":"0b9e0c6e-2c1a-4c8e-9d51-1f0a4f3c2b10","option_set_ids":"[]"})",
       "applied", "cleared option sets on Green tea"},
  };
  RunSteps(steps);
  EXPECT_EQ(Text("SELECT name FROM items WHERE id = ?", "0b9e0c6e-2c1a-4c8e-9d51-1f0a4f3c2b10"), "Green tea");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM items WHERE name = 'Coffee'"), 0) << "the refused save wrote nothing";
  // Two rows for five save_item steps: the creation of Tea and its change to Green tea. The three
  // refused saves leave no audit row.
  EXPECT_EQ(Audits("cloud_item_saved"), 2);
  EXPECT_EQ(Audits("cloud_category_order_set"), 1) << "an order already in force is not written again";
  // Food was deleted by two directives, but the second found nothing to delete and is not
  // recorded.
  EXPECT_EQ(Audits("cloud_category_deleted"), 1);
  // The newest row is the change to Green tea, so it is not marked as a creation and lists just
  // the two fields that the directive carried.
  json saved = AuditData("cloud_item_saved");
  EXPECT_EQ(saved["created"], false);
  EXPECT_EQ(saved["via"], "cloud");
  EXPECT_EQ(saved["changed"], json({"name", "barcodes"}));
  // The actor is the system user and not the address in the directive's CreatedBy.
  EXPECT_EQ(Text("SELECT actor_id FROM audit_log WHERE action = ?", "cloud_item_saved"), "system");
}

TEST_F(AppliedDirective, TileOrderAndOptionSetsAnswerWithTheirNames) {
  const std::string drinks = "c0000000-0000-4000-8000-000000000001", food = "c0000000-0000-4000-8000-000000000002",
                    size = "50000000-0000-4000-8000-000000000005";
  ASSERT_EQ(Run("save_category", {{"id", drinks}, {"create", true}, {"name", "Drinks"}}).status, "applied");
  ASSERT_EQ(Run("save_category", {{"id", food}, {"create", true}, {"name", "Food"}}).status, "applied");
  std::vector<std::string> items;
  // The second letter picks the category: Cake has an "a" there and goes to Food, while Tea and
  // Coffee have "e" and "o" and go to Drinks. The save carries no "create" flag, so it changes the
  // item that Item has just made.
  for (const char* name : {"Tea", "Coffee", "Cake"}) {
    items.push_back(Item(name));
    auto o = Run("save_item", {{"id", items.back()}, {"category_id", name[1] == 'a' ? food : drinks}});
    ASSERT_EQ(o.status, "applied") << o.message;
  }
  const std::string& tea = items[0];
  const std::string& coffee = items[1];
  const std::string& cake = items[2];
  // Returns the message alone, since each of these answers has a text of its own. The ids are
  // dumped to a string because the payload carries the list as JSON text.
  auto order = [&](const std::string& cat, std::vector<std::string> ids) {
    return Run("set_category_item_order", {{"category_id", cat}, {"item_ids", json(ids).dump()}}).message;
  };
  EXPECT_EQ(order(drinks, {tea, coffee}), "item order applied to 2 items in category Drinks");
  // The repeat gets the same answer as the first time; the audit count below shows that it wrote
  // nothing.
  EXPECT_EQ(order(drinks, {tea, coffee}), "item order applied to 2 items in category Drinks");
  EXPECT_EQ(Audits("cloud_category_item_order_set"), 1) << "an order already in force is not written again";
  // Cake is in Food, so it cannot be placed in the order of Drinks even though the item itself
  // exists.
  EXPECT_EQ(order(drinks, {cake}), "item " + cake + " is not in category " + drinks + " on this till");
  EXPECT_EQ(order("nope", {cake}), "category nope is not on this till");

  auto o = Run("save_option_set", {{"id", size}, {"create", true}, {"name", "Size"},
                                   {"values", R"([{"id":"v-s","value":"Small"},{"id":"v-l","value":"Large"}])"}});
  ASSERT_EQ(o.message, "created option set Size");
  for (const auto& id : {tea, coffee}) {
    // The option set has two values, Small and Large, so generating gives each item two variants.
    o = Run("apply_item_option_sets", {{"item_id", id}, {"option_set_ids", json({size}).dump()}, {"generate", true}});
    // The middle of the message is left unchecked; the start and the end are enough to show which
    // set was applied and how many variants were made.
    EXPECT_TRUE(o.message.starts_with("applied option sets Size to ")) << o.message;
    EXPECT_TRUE(o.message.ends_with("; generated 2 variants")) << o.message;
  }
  // Tea got the set first, but the message lists Coffee first: the items are named in alphabetical
  // order.
  EXPECT_EQ(Run("delete_option_set", {{"id", size}}).message,
            "option set Size is used by 2 items: Coffee, Tea; remove it from those items first");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM item_variants WHERE item_id = ?", tea), 2);
  // Once an item has variants, stock belongs to a variant, so a movement on the item alone is
  // refused. Cake has none, so any variant id sent with it is unknown.
  EXPECT_EQ(Run("adjust_stock", {{"item_id", tea}, {"qty_delta", 1}}).message, "item has variants; choose a variant");
  EXPECT_EQ(Run("adjust_stock", {{"item_id", cake}, {"variant_id", "v-none"}, {"qty_delta", 1}}).message,
            "variant not found");
}

// The cloud rearranges the quick buttons it was told of: the whole layout is
// taken in the directive's own transaction, or nothing is.
TEST_F(AppliedDirective, AQuickButtonLayoutIsTakenWholeOrNotAtAll) {
  for (const char* name : {"Tea", "Coffee", "Cake"}) Item(name);
  // The tiles by name, as the grid shows items without quick buttons.
  auto grid = tilegrid::ButtonStore(fx_->db()).LoadGrid(ctx_);
  // The tiles come back in name order and not in the order of creation, which is why index 0 is
  // Cake, although Tea was made first. The size is asserted before the three are read by index.
  ASSERT_TRUE(grid && grid->Buttons.size() == 3);
  const std::string cake = grid->Buttons[0].Code, coffee = grid->Buttons[1].Code, tea = grid->Buttons[2].Code;
  auto layout = [&](const json& codes) { return Run("set_quick_button_layout", {{"barcodes", codes.dump()}}).message; };
  EXPECT_EQ(layout(json::array()), "missing barcodes");
  // Cake is left out. A layout must name every button on the grid, and the refusal says which one
  // is missing.
  EXPECT_EQ(layout({tea, coffee}), "the new layout is missing barcode \"" + cake + "\" — it must list every current quick button");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM shortcut_buttons"), 0) << "a refusal writes nothing";
  EXPECT_EQ(Audits("quick_button_layout_set"), 0);

  EXPECT_EQ(layout({tea, coffee, cake}), "layout applied to 3 buttons");
  // The inner query sorts the rows and the outer one joins the codes into a single string, so one
  // comparison checks both the order and the number of rows. Text binds one argument every time,
  // so the query has a placeholder although the layout itself needs none.
  EXPECT_EQ(Text("SELECT group_concat(barcode, ' ') FROM (SELECT barcode FROM shortcut_buttons WHERE barcode <> ? "
                 "ORDER BY sort_order)",
                 ""),
            tea + " " + coffee + " " + cake);
  EXPECT_EQ(AuditData("quick_button_layout_set")["barcodes"], json({tea, coffee, cake}));
}

TEST_F(AppliedDirective, PicturesAreFetchedCheckedAndStoredOnce) {
  // Points the stored files at the test's own directory, so pictures are written there and not
  // into a real data directory.
  paths::SetDataDir(fx_->dir());
  std::string tea = Item("Tea");
  // Two by two pixels with four bytes each make the 16 bytes.
  imaging::Image img{.Width = 2, .Height = 2, .Pix = std::vector<uint8_t>(16, 200)};
  auto png = imaging::EncodePNG(img);
  ASSERT_TRUE(png);
  std::string served = png.value();
  // The function holds "served" by reference, so assigning to it later changes what the next
  // directive downloads.
  fetch_ = [&](const Context&, const cloudsync::CatalogImageRef&) -> Result<std::string> {
    return served;
  };
  std::string sha(64, 'a');
  // The sha256 and the size are the same in every call; what differs between the calls is the id
  // and the bytes served.
  auto set = [&](const std::string& id) {
    return Run("set_catalog_image", {{"entity", "item"}, {"id", id}, {"sha256", sha}, {"size", 70}});
  };
  // An id shaped like a path is looked up as an ordinary item id and refused as unknown.
  EXPECT_EQ(set("../x").message, "item ../x is not on this till");
  EXPECT_EQ(set(tea).message, "image set on item Tea");
  EXPECT_EQ(set(tea).message, "image set on item Tea");
  EXPECT_EQ(Audits("cloud_catalog_image_set"), 1) << "the same picture again writes nothing";
  EXPECT_EQ(Text("SELECT path FROM item_images WHERE role = 'thumbnail' AND item_id = ?", tea), "/public/assets/items/" + tea + "/thumb.png");
  // The directive is the same as the two that succeeded, yet now it fails. The picture is
  // therefore downloaded and decoded before the till decides that it already has it.
  served = "not a picture";
  auto o = set(tea);
  EXPECT_EQ(o.status, "failed");
  EXPECT_EQ(o.message, "the image from the cloud could not be read as a PNG or JPEG");
  EXPECT_EQ(Text("SELECT path FROM item_images WHERE role = 'thumbnail' AND item_id = ?", tea), "/public/assets/items/" + tea + "/thumb.png")
      << "the old picture is kept";
  // Clearing sends neither a checksum nor a size, and nothing is downloaded for it: the served
  // bytes are still unreadable at this point, and the directive succeeds.
  o = Run("set_catalog_image", {{"entity", "item"}, {"id", tea}, {"clear", true}});
  EXPECT_EQ(o.message, "image removed from item Tea");
  EXPECT_EQ(Audits("cloud_catalog_image_cleared"), 1);
}

TEST_F(AppliedDirective, AnItemInABasketOrWithHistoryIsNotDeleted) {
  std::string tea = Item("Tea"), cake = Item("Cake"), bun = Item("Bun");
  // Stands in for the check of open baskets and reports Tea as held. It refers to a local variable
  // of this test, which is why the fixture's destructor removes it.
  catalog::SetLiveBasketGuard([&](const Context&, std::string_view id, std::span<const std::string>) -> Result<bool> {
    return id == tea;  // a guest's self-order basket holds it
  });
  auto o = Run("delete_item", {{"id", tea}});
  EXPECT_EQ(o.status, "failed");
  EXPECT_EQ(o.message, "it is in an open basket — deactivate it instead");
  // This movement is what gives Cake its stock history. Its only purpose is to make the deletion
  // below fail.
  ASSERT_EQ(Run("adjust_stock", {{"item_id", cake}, {"qty_delta", 2}}).status, "applied");
  o = Run("delete_item", {{"id", cake}});
  EXPECT_EQ(o.status, "failed");
  EXPECT_EQ(o.message, "it has stock history — deactivate it instead");
  // Bun is in no basket and has no movements, so neither refusal applies.
  o = Run("delete_item", {{"id", bun}});
  EXPECT_EQ(o.status, "applied") << o.message;
  EXPECT_EQ(o.message, "deleted item Bun");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM items WHERE id IN (?)", tea), 1);
  EXPECT_EQ(Audits("cloud_item_deleted"), 1);
  // The name goes into the audit data because the item's row is gone after the deletion.
  EXPECT_EQ(AuditData("cloud_item_deleted")["name"], "Bun");
}

TEST_F(AppliedDirective, QuickEditsOnTheMainTillAndTheirRefusalOnAnAdditionalOne) {
  std::string tea = Item("Tea");
  const std::string id = tea;
  // The cases build on each other. The barcode attached to the tea makes the creation of Cocoa
  // fail, and the name in "item already exists" is the one the rename has just set, with its outer
  // spaces removed. The price limit is tried one above the largest value, 1000000000 against
  // 999999999. Names of categories and modifier groups match without regard to case, and the
  // answer shows the stored spelling. The second deactivation finds nothing, as a retired item is
  // no longer looked up.
  struct Case {
    std::string type;
    json payload;
    const char* message;
  } cases[] = {
      {"set_price", {{"item_id", id}, {"price_minor", 275}}, "price set to 275 (minor units)"},
      {"set_price", {{"item_id", id}, {"price_minor", 1000000000}}, "a price must be between 0 and 999999999 minor units"},
      {"rename_item", {{"item_id", id}, {"name", " Black tea "}}, "renamed to Black tea"},
      {"add_barcode", {{"item_id", id}, {"barcode", "4006381333931"}}, "barcode 4006381333931 attached"},
      {"create_item", {{"name", "Cocoa"}, {"price_minor", 300}, {"barcode", "4006381333931"}},
       "barcode 4006381333931 is already in use"},
      {"create_item", {{"name", "Black tea"}, {"price_minor", 1}}, "item already exists"},
      {"update_item_details", {{"item_id", id}, {"sku", " "}, {"unit", ""}}, "no changes"},
      {"update_item_details", {{"item_id", id}, {"description", ""}, {"color", "red"}},
       "colour \"red\" is not one of the item palette colours"},
      {"update_item_details", {{"item_id", id}, {"description", ""}}, "details updated: description"},
      {"upsert_category", {{"name", "Hot drinks"}}, "created category Hot drinks"},
      {"upsert_category", {{"name", "HOT DRINKS"}}, "category Hot drinks already exists"},
      {"upsert_modifier_group",
       {{"item_id", id}, {"name", "Milk"}, {"required", true}, {"min_select", 0}, {"max_select", 0},
        {"options", R"([{"name":"Oat","price_delta_minor":30}])"}},
       "created modifier group Milk (1 option(s))"},
      {"upsert_modifier_group",
       {{"item_id", id}, {"name", "milk"}, {"required", false}, {"min_select", 0}, {"max_select", 1}},
       "modifier group Milk already exists on this item"},
      {"upsert_modifier_group", {{"name", "Size"}, {"required", false}, {"min_select", 51}, {"max_select", 1}},
       "min_select and max_select must be <= 50"},
      {"deactivate_item", {{"item_id", id}}, "item deactivated"},
      {"deactivate_item", {{"item_id", id}}, "item not found"},
  };
  // Compares the message alone, not the status, so a case here does not show whether the answer
  // counts as applied.
  for (const auto& c : cases) EXPECT_EQ(Run(c.type, c.payload).message, c.message) << c.type << " " << c.payload;
  EXPECT_EQ(Int("SELECT base_price FROM items WHERE id = ?", tea), 275);
  EXPECT_EQ(Text("SELECT name FROM items WHERE id = ?", tea), "Black tea");
  // Packs two columns into one number: a minimum of 1 and a maximum of 1 give 11. The directive
  // sent 0 and 0 with "required" set, and storing them unchanged would give 0.
  EXPECT_EQ(Int("SELECT min_select * 10 + max_select FROM item_modifier_groups WHERE name = ?", "Milk"), 11)
      << "a required group takes at least one";
  EXPECT_EQ(Audits("cloud_price_set"), 1);
  EXPECT_EQ(Audits("cloud_category_created"), 1);

  AdditionalTill();
  auto o = Run("set_price", {{"item_id", tea}, {"price_minor", 1}});
  EXPECT_EQ(o.status, "failed");
  EXPECT_EQ(o.message, kPrimaryWins);
  // The same directive answered "item already exists" earlier. With the item deactivated the name
  // is free, so the directive goes on to the guard and is refused there.
  EXPECT_EQ(Run("create_item", {{"name", "Black tea"}, {"price_minor", 1}}).message, kPrimaryWins)
      << "the retired item no longer answers for the name";
  // The category is found before the till's role is asked for, and nothing has to be written, so
  // an additional till can answer this too.
  EXPECT_EQ(Run("upsert_category", {{"name", "hot drinks"}}).message, "category Hot drinks already exists")
      << "the idempotent answer comes before the guard";
  EXPECT_EQ(Int("SELECT base_price FROM items WHERE id = ?", tea), 275);
}

TEST_F(AppliedDirective, StockMovesOnceOnTheMainTillInEveryMode) {
  std::string tea = Item("Tea"), scale = Item("Cheese");
  // Cheese is marked as sold by weight straight in the table. That is what lets its counts have
  // decimals, where Tea takes whole numbers only.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "UPDATE items SET is_weighed = 1 WHERE id = ?", scale));
  // Sums all the item's rows at one location, so a slot with no stock gives 0, and -1 means that
  // the query failed.
  auto qty = [&](const std::string& item, std::string_view loc) {
    return fx_->db()
        .QueryRow(ctx_, "SELECT COALESCE(SUM(quantity), 0) FROM inventory WHERE item_id = ? AND location_id = ?", item,
                  loc)
        .Get<double>()
        .value_or(-1);
  };
  struct Case {
    json payload;
    const char* status;
    const char* message;
  };
  // All three end up at loc_back: 2.5 - 1 + 4 = 5.5. The second names no location and is taken
  // from where the stock already lies. The change may be sent as a number or as a string. A change
  // of 2.5 is accepted for Tea, although a count of 2.5 is refused below.
  const Case moves[] = {
      {{{"item_id", tea}, {"qty_delta", "2.5"}, {"location_id", "loc_back"}}, "applied", "stock adjusted by +2.5"},
      {{{"item_id", tea}, {"qty_delta", -1}}, "applied", "stock adjusted by -1"},
      {{{"item_id", tea}, {"qty_delta", 4}, {"type", "receive"}, {"cost_price", 120}, {"location_id", "loc_back"}},
       "applied", "stock received: +4"},
  };
  for (const auto& c : moves) {
    auto o = Run("adjust_stock", c.payload);
    EXPECT_EQ(o.status, c.status) << c.payload << ": " << o.message;
    EXPECT_EQ(o.message, c.message) << c.payload;
  }
  // Counted after those movements (a second ahead: the stored times have whole seconds).
  Time now = clock::Now();
  std::string at = FormatRFC3339UTC(now + std::chrono::seconds(1));
  // The first count finds 5.5 and is told 6, so it adds 0.5. Had the -1 gone to another location,
  // 6.5 would lie here and the answer would be -0.5. Sent again, it finds 6 and changes nothing.
  // For Cheese 1.2345 has one decimal too many and 1.234 passes, starting from nothing. A count
  // time one second ahead is accepted, while one six minutes ahead is refused.
  const Case counts[] = {
      {{{"item_id", tea}, {"mode", "count"}, {"target", 6}, {"counted_at", at}, {"location_id", "loc_back"}},
       "applied", "stock counted: adjusted by +0.5"},
      {{{"item_id", tea}, {"mode", "count"}, {"target", 6}, {"counted_at", at}, {"location_id", "loc_back"}},
       "applied", "stock already at the counted quantity"},
      {{{"item_id", tea}, {"mode", "count"}, {"target", 2.5}, {"counted_at", at}}, "failed",
       "target must be a whole number for this item"},
      {{{"item_id", scale}, {"mode", "count"}, {"target", 1.2345}, {"counted_at", at}}, "failed",
       "target has more than 3 decimals"},
      {{{"item_id", scale}, {"mode", "count"}, {"target", 1.234}, {"counted_at", at}}, "applied",
       "stock counted: adjusted by +1.234"},
      {{{"item_id", tea}, {"mode", "count"}, {"target", 1},
        {"counted_at", FormatRFC3339UTC(now + std::chrono::minutes(6))}},
       "failed", "counted_at is in the future"},
  };
  for (const auto& c : counts) {
    auto o = Run("adjust_stock", c.payload);
    EXPECT_EQ(o.status, c.status) << c.payload << ": " << o.message;
    EXPECT_EQ(o.message, c.message) << c.payload;
  }
  EXPECT_DOUBLE_EQ(qty(tea, "loc_back"), 6) << "the slot without a location is where the stock lies";
  EXPECT_EQ(Int("SELECT COUNT(*) FROM audit_log WHERE data_json LIKE '%cloud: cloud adjustment%'"), 3);

  // The cloud's clock 7m30s behind the till's moves the count back into range.
  auto o = Run("adjust_stock",
               {{"item_id", tea}, {"mode", "count"}, {"target", 7},
                {"counted_at", FormatRFC3339UTC(now - std::chrono::seconds(449))}, {"location_id", "loc_back"}},
               now - std::chrono::seconds(450), now);
  EXPECT_EQ(o.message, "stock counted: adjusted by +1; clock skew 7m30s between cloud and till");

  ASSERT_TRUE(fx_->db().Exec(ctx_, "UPDATE stock_locations SET is_active = 0 WHERE id = 'loc_back'"));
  // The stock still lies at loc_back, but that location has just been retired, so a movement that
  // names no location goes to loc_main instead.
  o = Run("adjust_stock", {{"item_id", tea}, {"qty_delta", 1}});
  EXPECT_EQ(o.status, "applied") << o.message;
  EXPECT_DOUBLE_EQ(qty(tea, "loc_back"), 7) << "a retired location takes no new stock";
  EXPECT_DOUBLE_EQ(qty(tea, "loc_main"), 1);
  // Naming the retired location outright is refused and not redirected.
  EXPECT_EQ(Run("adjust_stock", {{"item_id", tea}, {"qty_delta", 1}, {"location_id", "loc_back"}}).message,
            "stock location is inactive");

  // 1.234 + 0.1 + 0.2 is a hair above 1.534 in binary; a count of 1.534 moves nothing.
  for (double d : {0.1, 0.2}) ASSERT_EQ(Run("adjust_stock", {{"item_id", scale}, {"qty_delta", d}}).status, "applied");
  // The time is read again because the two movements just made came after "now"; a count dated by
  // the old value could fall before them.
  o = Run("adjust_stock", {{"item_id", scale}, {"mode", "count"}, {"target", 1.534},
                           {"counted_at", FormatRFC3339UTC(clock::Now() + std::chrono::seconds(1))}});
  EXPECT_EQ(o.message, "stock already at the counted quantity");

  AdditionalTill();
  o = Run("adjust_stock", {{"item_id", tea}, {"qty_delta", 1}});
  EXPECT_EQ(o.status, "failed");
  EXPECT_EQ(o.message, kPrimaryWins);
}

TEST_F(AppliedDirective, StockLocationsAndRegistersAnswerTheScreensRefusals) {
  // The register starts without a location, so unassigning it in the steps below is answered as
  // already done.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO registers (id, name) VALUES ('reg-1', 'Front')"));
  // Warehouse is retired here so that a clash with a retired name can be told from a clash with an
  // active one.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "UPDATE stock_locations SET is_active = 0 WHERE id = 'loc_wh'"));
  // A name is compared without regard to case. If it belongs to an active location, creating it
  // again is "applied" and nothing is made; if it belongs to a retired one, it is refused. The
  // last two steps depend on each other: the register is moved to loc_back, and loc_back can then
  // no longer be deactivated, though no stock was put there.
  const Step steps[] = {
      {"create_stock_location", R"({"name":"warehouse"})", "failed",
       "Could not create location — Warehouse is retired and already has this name. Reactivate it instead."},
      {"create_stock_location", R"({"name":"main store"})", "applied", "stock location Main Store already exists"},
      {"create_stock_location", R"({"name":"Cellar"})", "applied", "created stock location Cellar"},
      {"rename_stock_location", R"({"location_id":"loc_back","name":"Main Store"})", "failed",
       "Could not rename location"},
      {"rename_stock_location", R"({"location_id":"loc_back","name":"Back Store"})", "applied",
       "stock location Back Store unchanged"},
      {"set_stock_location_active", R"({"location_id":"loc_wh","active":false})", "applied",
       "stock location Warehouse already inactive"},
      {"set_register_location", R"({"register_id":"reg-1","location_id":""})", "applied",
       "register Front already unassigned"},
      {"set_register_location", R"({"register_id":"reg-1","location_id":"loc_wh"})", "failed",
       "stock location Warehouse is inactive"},
      {"set_register_location", R"({"register_id":"reg-1","location_id":"loc_back"})", "applied",
       "register Front now takes stock from Back Store"},
      {"set_stock_location_active", R"({"location_id":"loc_back","active":false})", "failed",
       "Cannot deactivate a location that still holds stock or has an active register"},
  };
  RunSteps(steps);
  // Cellar is the one location created; the answer for "main store" that it already exists leaves
  // no audit row.
  EXPECT_EQ(Audits("stock_location_create"), 1);
  // One row for three register directives: the first changed nothing and the second was refused.
  EXPECT_EQ(Audits("register_update"), 1);
  EXPECT_EQ(Text("SELECT location_id FROM registers WHERE id = ?", "reg-1"), "loc_back");
}

TEST_F(AppliedDirective, SettingsAreTypedAllowListedAndGuardedByTheProposal) {
  // The proposal below expects 45 while the till holds 60. This is the mismatch that makes it fail
  // and leaves the 60 in place.
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "kiosk.idle_reset_seconds", "60"));
  // Stored under the market of the till's current country. The cloud may not write this key, but
  // it may change the country, and that must also end the value kept here.
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "fiscal.signing_device_configured.gb", "true"));
  struct Case {
    const char* type;
    json payload;
    const char* status;
    const char* message;
  } cases[] = {
      {"set_till_setting", {{"key", "auth.idle_lock_minutes"}, {"value", " 15 "}}, "applied",
       "auth.idle_lock_minutes = 15"},
      {"set_till_setting", {{"key", "auth.idle_lock_minutes"}, {"value", "481"}}, "failed",
       "auth.idle_lock_minutes must be between 0 and 480 minutes"},
      {"set_till_setting", {{"key", "catalog_pre_pack_unit_price_enabled"}, {"value", "TRUE"}}, "applied",
       "catalog_pre_pack_unit_price_enabled = 1"},
      {"set_till_setting", {{"key", "printer.receipt_policy"}, {"value", "Always"}}, "applied",
       "printer.receipt_policy = always"},
      {"set_till_setting", {{"key", "store.name"}, {"value", "Shop"}}, "failed",
       "store.name is not a remote-configurable till setting"},
      {"set_till_setting", {{"key", "kiosk.payment_mode"}, {"value", "counter"}, {"expect", "kiosk"}}, "applied",
       "kiosk.payment_mode = counter"},
      {"set_till_setting", {{"key", "kiosk.idle_reset_seconds"}, {"value", "90"}, {"expect", "45"}}, "failed",
       "changed since the proposal: kiosk.idle_reset_seconds is not \"45\" any more, nothing was written"},
      {"set_till_setting", {{"key", "barcode_enabled_symbologies"}, {"value", "[]"}}, "failed",
       "barcode_enabled_symbologies: at least one barcode symbology must stay enabled"},
      {"set_setting", {{"key", "sync.primary_url"}, {"value", "https://evil.example"}}, "failed",
       "sync.primary_url cannot be set from the cloud"},
      {"set_setting", {{"key", "fiscal.signing_device_configured.gb"}, {"value", ""}}, "failed",
       "fiscal.signing_device_configured.gb cannot be set from the cloud"},
      {"set_setting", {{"key", "display.mode"}, {"value", "kitchen"}}, "failed",
       "display.mode must be one of register, backoffice, self_order"},
      {"set_setting", {{"key", "store.country"}, {"value", " gb "}}, "applied", "store.country = GB"},
      {"set_setting", {{"key", "store.country"}, {"value", "de"}}, "applied", "store.country = DE"},
      {"rename_till", {{"name", std::string(61, 'x')}}, "failed", "till name is too long: 61 characters; the limit is 60"},
      {"rename_till", {{"name", " Front till "}}, "applied", "till renamed"},
      {"rename_till", {{"name", "Front till"}}, "applied", "name unchanged"},
  };
  for (const auto& c : cases) {
    auto o = Run(c.type, c.payload);
    EXPECT_EQ(o.status, c.status) << c.payload << ": " << o.message;
    EXPECT_EQ(o.message, c.message) << c.payload;
  }
  EXPECT_EQ(Text("SELECT value FROM settings WHERE key = ?", "kiosk.idle_reset_seconds"), "60");
  EXPECT_EQ(Text("SELECT value FROM settings WHERE key = ?", "sync.primary_url"), "<none>");
  EXPECT_EQ(Text("SELECT value FROM settings WHERE key = ?", "fiscal.signing_device_configured.gb"), "")
      << "the country change ends the old market's fiscal posture";
  // What follows the tick: before the first sale the codes and the shop's
  // own rate follow the country the cloud set, and the till's state with it.
  services_.Till->AfterTick(ctx_, true, std::nullopt);
  // The same rate in three places and two units: the setting holds 19 percent, while the tax code
  // and the state in memory hold 1900 basis points. The state was built for GB, so its value shows
  // that it was loaded again.
  EXPECT_EQ(Text("SELECT value FROM settings WHERE key = ?", "store.tax_rate"), "19");
  // The cast turns the number into text, because Text reads strings.
  EXPECT_EQ(Text("SELECT CAST(rate_basis_points AS TEXT) FROM tax_codes WHERE id = ?", "tax_std"), "1900");
  EXPECT_EQ(deps_.CurrentState().TaxRateBP, 1900);
  EXPECT_EQ(Text("SELECT value FROM settings WHERE key = ?", "till.name"), "Front till");
  // The refused settings after it left no row, so the newest one is the payment mode.
  json audit = AuditData("cloud_till_setting_set");
  EXPECT_EQ(audit["key"], "kiosk.payment_mode");
  EXPECT_EQ(audit["new"], "counter");
  // Four of the set_till_setting cases were applied, and each has one row.
  EXPECT_EQ(Audits("cloud_till_setting_set"), 4);
  // Both country changes are recorded, GB as well as DE.
  EXPECT_EQ(Audits("cloud_setting_set"), 2);
  // The second rename matched the stored name once its spaces were trimmed, so it is not counted.
  EXPECT_EQ(Audits("till_name_changed"), 1);

  AdditionalTill();
  // The receipt policy belongs to the single till and can be set on an additional one. The kiosk's
  // payment mode is shared by the shop and is refused there.
  EXPECT_EQ(Run("set_till_setting", {{"key", "printer.receipt_policy"}, {"value", "never"}}).message,
            "printer.receipt_policy = never");
  EXPECT_EQ(Run("set_till_setting", {{"key", "kiosk.payment_mode"}, {"value", "kiosk"}}).message, kPrimaryWins);
}

// The country's plug-in narrows the receipt policies the cloud may set, as it
// does the printer settings form's; it is asked before the directive's
// transaction, so the bus's record of the ask is written at once.
TEST_F(AppliedDirective, AReceiptPolicyTheCountryPlugInDoesNotPermitIsRefused) {
  // The plug-in is registered as installed, with the hook and the permission to receive events,
  // before it subscribes on the bus.
  pages::testing::InsertHookedPlugin(fx_->db(), "gb-fiscal", "GB Fiscal", "1.0.0", "installed",
                                     {print::kReceiptPolicyAsk}, {"events:receive"});
  // Puts a bus in place for as long as this object lives, so it has to be declared before the
  // directives that ask through it.
  pages::testing::SharedBusScope plugins(deps_.Db);
  // The handler answers with the two policies it permits; "always" is a real policy but is missing
  // from the list.
  ASSERT_TRUE(plugins.bus().SubscribeWithHandler(
      ctx_, "gb-fiscal", {std::string(print::kReceiptPolicyAsk)},
      [](const Context&, const eventbus::Event&) -> Result<std::string> {
        return R"({"allowed_policies":["ask","never"]})";
      }));
  // The value is trimmed and put in lower case before it is compared with the list, so the refusal
  // concerns "always" and not the spelling.
  auto refused = Run("set_till_setting", {{"key", "printer.receipt_policy"}, {"value", " Always "}});
  EXPECT_EQ(refused.status, "failed");
  EXPECT_EQ(refused.message,
            "printer.receipt_policy is not permitted by the installed country plugin (allowed: ask, never)");
  // The plug-in's answer is obtained before the transaction, and a directive refused at that point
  // returns from Run without opening one.
  EXPECT_EQ(Text("SELECT value FROM settings WHERE key = ?", "printer.receipt_policy"), "<none>") << "nothing written";
  EXPECT_EQ(Audits("event_dispatch"), 1) << "the ask was recorded, not held up behind the directive's transaction";
  EXPECT_EQ(Run("set_till_setting", {{"key", "printer.receipt_policy"}, {"value", "never"}}).message,
            "printer.receipt_policy = never");
  // A value that is no policy at all does not get the plug-in's message, so the till's own list of
  // three is shown and not the plug-in's two.
  EXPECT_EQ(Run("set_till_setting", {{"key", "printer.receipt_policy"}, {"value", "sometimes"}}).message,
            "printer.receipt_policy must be one of always, ask, never")
      << "a value that is no policy gets the setting's own refusal";
}

// What a settings directive does beyond its transaction waits for the end of
// the tick that committed it: the main till's register follows its new name.
TEST_F(AppliedDirective, TheRegisterFollowsACloudRenameOnceTheTickEnds) {
  // Removes the registers that the database came with, so that r1 is the one that can follow the
  // till's name.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "DELETE FROM registers"));
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO registers (id, name) VALUES ('r1', 'Till 1')"));
  ASSERT_EQ(Run("rename_till", {{"name", "Front till"}}).message, "till renamed");
  // The rename is already committed here, since Run commits an applied directive, yet the register
  // still has its old name.
  EXPECT_EQ(Text("SELECT name FROM registers WHERE id = ?", "r1"), "Till 1") << "not before the tick ends";
  ASSERT_TRUE(services_.Till);
  services_.Till->AfterTick(ctx_, true, std::nullopt);
  EXPECT_EQ(Text("SELECT name FROM registers WHERE id = ?", "r1"), "Front till");
  EXPECT_EQ(Audits("register_renamed_with_till"), 1);
  // The work left by the rename was used up by the first call, so a second tick finds nothing to
  // do.
  services_.Till->AfterTick(ctx_, true, std::nullopt);
  EXPECT_EQ(Audits("register_renamed_with_till"), 1) << "each effect runs once";
}

// A guest's order from the cloud is placed on the main till as its table's
// counter order, once however often it is delivered.
TEST_F(AppliedDirective, AGuestOrderIsParkedForItsTableOnce) {
  // One resolver is shared by every session, while the function below makes a new sale service for
  // each, so guests do not share a basket.
  auto resolver = std::make_shared<tilegrid::PriceResolverAdapter>(tilegrid::ButtonStore(fx_->db(), {}));
  // Set before the first order is placed. With tax included in the prices, two lattes at 300 come
  // to 600 and nothing is added.
  sale_services_.SelfOrderSessions = std::make_shared<pos::SessionBasketManager>([resolver] {
    return std::shared_ptr<pos::Service>(pos::NewServiceWithResolver(pos::Config{.TaxInclusive = true}, resolver));
  });
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO items (id, sku, name, base_price) VALUES ('latte', 'LATTE', 'Latte', 300)"));
  auto table = tables::TablesRepo().CreateTable(ctx_, fx_->db(), "Window", "Main", 2, "rect", 100, 100);
  ASSERT_TRUE(table) << table.error();
  // A guest's order names its table by this token and not by the table's id. The token came into
  // being with the table, so it has to be read back.
  const std::string token = Text("SELECT guest_token FROM tables WHERE id = ?", *table);
  ASSERT_TRUE(services_.Guests) << "the till takes guest orders";
  // This goes to the guest service directly and not through Run, so its ids are written by hand
  // and the service is not given a transaction.
  const cloudsync::GuestOrder order{
      .DirectiveID = "d-1", .ID = "g-1", .TableToken = token, .Locale = "en", .Lines = {{"latte", "", 2, {}}}};
  // The second delivery has the same ids and must get the same answer, down to the number C-1. An
  // order placed twice would take another number and hold the table's sale twice.
  for (int delivery = 0; delivery < 2; ++delivery) {
    auto placed = services_.Guests->PlaceGuestOrder(ctx_, order);
    ASSERT_TRUE(placed) << placed.error();
    EXPECT_EQ(placed->Refusal, "");
    EXPECT_EQ(placed->DisplayNo, "C-1");
    EXPECT_EQ(placed->TotalMinor, 600);
    EXPECT_EQ(placed->Currency, "EUR");
  }
  EXPECT_EQ(Int("SELECT COUNT(*) FROM kiosk_counter_orders WHERE guest_order_id = 'g-1'"), 1);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM held_sales WHERE table_id = ?", *table), 1);

  // A refusal is a normal result with its reason in Refusal. The outer result reports errors, so a
  // caller has to look at both.
  auto unknown = services_.Guests->PlaceGuestOrder(
      ctx_, {.DirectiveID = "d-2", .ID = "g-2", .TableToken = "no-such-table", .Locale = "en", .Lines = {{"latte", "", 1, {}}}});
  ASSERT_TRUE(unknown) << unknown.error();
  EXPECT_EQ(unknown->Refusal, "unknown_table");
}

TEST_F(AppliedDirective, RolesAndUsersWithSealedPINs) {
  // The role key is chosen by the sender and must have the custom form. One of the cases differs
  // from it only in the last letter, "u" for "s", and is refused.
  const std::string role = "c_0123456789abcdefghjkmnpqrs", ann = "a0000000-0000-4000-8000-00000000000a",
                    bob = "b0000000-0000-4000-8000-00000000000b";
  auto save_role = [&](std::string label, std::string grants, bool create = true) {
    return Run("save_role", {{"role", role}, {"label", label}, {"grants", grants}, {"create", create}});
  };
  // Merges the fields of a case over the user id, so each case lists just what it sends.
  auto save_user = [&](const std::string& id, json extra) {
    json p = {{"user_id", id}};
    p.update(extra);
    return Run("save_user", p);
  };
  // A case holds a function and not a finished payload, because a sealed PIN is bound to the id of
  // its directive. Payloads built with the table would all be sealed to d-1, while the first of
  // them runs as d-9.
  struct Case {
    std::function<cloudsync::outcome()> run;
    const char* status;
    const char* message;
  } cases[] = {
      {[&] { return save_role("Shift lead", "[\"refund\"]", false); }, "failed",
       "Role c_0123456789abcdefghjkmnpqrs does not exist on the main till."},
      {[&] { return Run("save_role", {{"role", "c_0123456789abcdefghjkmnpqru"}, {"label", "X"}, {"grants", "[]"}, {"create", true}}); },
       "failed", "The role key c_0123456789abcdefghjkmnpqru is not a custom role key."},
      {[&] { return save_role("Manager", "[]"); }, "failed", "A role called Manager already exists."},
      {[&] { return save_role("super admin", "[]"); }, "failed", "A role called super admin already exists."},
      {[&] { return save_role("Lead", "[\"permission_management\"]"); }, "failed",
       "Permission management can't be given to a custom role."},
      {[&] { return save_role("Lead", "[\"teleport\"]"); }, "failed",
       "Action teleport isn't on this till. Reload the roles page and save again."},
      {[&] { return save_role("Shift lead", "[\"void\",\" refund \",\"refund\"]"); }, "applied",
       "created role Shift lead"},
      {[&] { return save_role("Shift lead", "[\"refund\",\"void\"]"); }, "applied", "role Shift lead already up to date"},
      {[&] {
         // NextID is read while the arguments are built, before Run moves the counter, so it gives
         // the id that this directive will have.
         return save_user(ann, {{"create", true}, {"username", "ann"}, {"role", role},
                                {"pin_sealed", SealPIN("4821", NextID(), "save_user", ann)}});
       },
       "applied", "created user ann"},
      {[&] {
         // The PIN is Ann's. It must differ between users, so Bob is not created.
         return save_user(bob, {{"create", true}, {"username", "bob"}, {"role", "cashier"},
                                {"pin_sealed", SealPIN("4821", NextID(), "save_user", bob)}});
       },
       "failed", "This PIN is already in use. Choose a different PIN."},
      {[&] {
         // Sealed for Ann but sent for Bob. The associated data no longer matches and the seal
         // cannot be opened; the answer is the same as for a lost key.
         return save_user(bob, {{"create", true}, {"username", "bob"}, {"role", "cashier"},
                                {"pin_sealed", SealPIN("5931", NextID(), "save_user", ann)}});
       },
       "failed", "This PIN was sent to a till key that no longer exists. Set the PIN again."},
      {[&] {
         // This seal opens, and the length is checked on the PIN inside: two digits where at least
         // four are needed.
         return save_user(bob, {{"create", true}, {"username", "bob"}, {"role", "cashier"},
                                {"pin_sealed", SealPIN("59", NextID(), "save_user", bob)}});
       },
       "failed", "The PIN must be 4 to 8 digits."},
      {[&] { return Run("set_user_pin", {{"user_id", ann}, {"pin_sealed", SealPIN("4821", NextID(), "set_user_pin", ann)}}); },
       "applied", "set the PIN of user ann"},
      {[&] { return save_user(ann, {{"display_name", ""}}); }, "applied", "user ann already up to date"},
      {[&] { return save_user(ann, {{"active", true}}); }, "failed", "Reactivating a user needs a new PIN."},
      {[&] { return Run("delete_role", {{"role", role}}); }, "failed",
       "Shift lead is still assigned to 1 people. Give them another role first."},
      {[&] { return save_user("system", {{"role", "cashier"}}); }, "failed",
       "Super admins and built-in till users can only be changed at a till."},
  };
  // The cases run in order and share the database: Ann needs the role from an earlier case, and
  // the role cannot be deleted while she holds it.
  for (const auto& c : cases) {
    auto o = c.run();
    EXPECT_EQ(o.status, c.status) << o.message;
    EXPECT_EQ(o.message, c.message);
  }
  // Three grants were sent, "void", " refund " and "refund". After trimming, two are the same, so
  // two rows remain.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM role_permissions WHERE role = ? AND granted = 1", role), 2);
  json created = AuditData("cloud_role_created");
  // The grants are recorded in sorted order, not as they were sent. This is also why sending them
  // the other way round counted as no change.
  EXPECT_EQ(created["grants_after"], json({"refund", "void"}));
  EXPECT_EQ(Audits("cloud_role_saved"), 0) << "an unchanged role is not written";
  std::string hash = Text("SELECT pin_hash FROM users WHERE id = ?", ann);
  // Proves that the PIN was opened and stored correctly; the two checks after it look for its
  // digits in the hash and in the audit data.
  EXPECT_TRUE(auth::VerifyPIN("4821", hash));
  EXPECT_EQ(hash.find("4821"), std::string::npos);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM audit_log WHERE data_json LIKE '%4821%'"), 0);

  // Losing a right, or a move to a role with fewer, ends the user's sessions.
  identity::AuthRepo auth(fx_->db());
  // Counts Ann's sessions that have not been revoked. The rows stay in the table when they end, so
  // a plain count would not show it.
  auto signed_in = [&] {
    return Int("SELECT COUNT(*) FROM sessions WHERE user_id = ? AND revoked_at IS NULL", ann);
  };
  ASSERT_TRUE(auth.InsertSession(ctx_, fx_->db(), "h1", ann, clock::Now() + std::chrono::hours(1)));
  EXPECT_EQ(save_role("Shift lead", "[\"refund\",\"void\",\"reports\"]").message, "updated role Shift lead");
  EXPECT_EQ(signed_in(), 1) << "a role gaining a right keeps its holders signed in";
  // Takes away "void" and "reports". Either loss is enough to end the session.
  EXPECT_EQ(save_role("Shift lead", "[\"refund\"]").message, "updated role Shift lead");
  EXPECT_EQ(signed_in(), 0);
  // The first session is revoked by now, so a new one is needed to see the effect of changing the
  // user's role.
  ASSERT_TRUE(auth.InsertSession(ctx_, fx_->db(), "h2", ann, clock::Now() + std::chrono::hours(1)));
  EXPECT_EQ(save_user(ann, {{"role", "cashier"}}).message, "updated user ann");
  EXPECT_EQ(signed_in(), 0);
  EXPECT_EQ(AuditData("cloud_user_saved")["from"], role);
  // The same deletion was refused earlier while Ann held the role. She is a cashier now, so it
  // goes through.
  EXPECT_EQ(Run("delete_role", {{"role", role}}).message, "deleted role Shift lead");
  EXPECT_EQ(Run("delete_role", {{"role", role}}).message, "role c_0123456789abcdefghjkmnpqrs already deleted");

  // Makes every hash fail from here on. The answer leaves out the inner error text, and the old
  // PIN must still work because the directive is rolled back. The destructor puts the real hasher
  // back.
  SetPINHasherForTest([](std::string_view) -> Result<std::string> { return Fail(Error("derive: out of entropy")); });
  auto o = Run("set_user_pin", {{"user_id", ann}, {"pin_sealed", SealPIN("7777", NextID(), "set_user_pin", ann)}});
  EXPECT_EQ(o.message, "the PIN could not be stored on this till");
  EXPECT_TRUE(auth::VerifyPIN("4821", Text("SELECT pin_hash FROM users WHERE id = ?", ann)));

  AdditionalTill();
  EXPECT_EQ(Run("deactivate_user", {{"user_id", ann}}).message, kPrimaryWins);
}

TEST_F(AppliedDirective, APrintedReportCarriesNoPrinterCommandOfTheClouds) {
  // Builds the same report twice, once plain and once with the given bytes added to the period,
  // both labels and a row value, so that each printed text field is tried.
  auto report = [](std::string_view dirt) {
    std::string d(dirt);
    return json{{"report_kind", "tills"},
                {"period_label", "Today" + d},
                {"kpis", json::array({{{"label", "Net" + d + " sales"}, {"value", "1,204.50"}}})},
                {"rows", json::array({{{"label", "Front" + d}, {"values", json::array({"12", "830.00" + d})}}})},
                {"truncated_count", 3}};
  };
  // Sent before a printer is set up, to show that the missing printer is reported and not passed
  // over.
  EXPECT_EQ(Run("print_report", report("")).message, "no receipt printer is configured on this till");
  print::FakePrinter printer;
  printer.Listen();
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "printer.mode", "network"));
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "printer.address", printer.addr()));
  ASSERT_EQ(Run("print_report", report("")).message, "printed");
  // ESC p and GS V are printer commands in ESC/POS, to open a cash drawer and to cut the paper.
  // DEL and U+0085 are control characters without a printed form.
  ASSERT_EQ(Run("print_report", report("\x1b" "p0\x1d" "VA\x7f\u0085")).message, "printed");
  // Each report arrives over its own connection, in the order sent, so the first holds the plain
  // report and the second the one with the added bytes.
  ASSERT_TRUE(printer.WaitFor(2, true));
  auto conns = printer.Conns();
  const std::string& clean = conns[0].bytes;
  const std::string& dirty = conns[1].bytes;
  // A receipt contains these bytes in its own commands, so their number cannot be expected to be
  // zero. It has to equal that of the plain report, which shows that the text added none.
  for (char c : {'\x1b', '\x1d', '\x7f'}) {
    EXPECT_EQ(std::count(dirty.begin(), dirty.end(), c), std::count(clean.begin(), clean.end(), c)) << int(c);
  }
  // The two bytes are U+0085 in UTF-8.
  EXPECT_EQ(dirty.find("\xc2\x85"), std::string::npos);
  // The readable text around the removed bytes must still be printed, and the count of 3 left-out
  // rows becomes a line of its own.
  for (const char* text : {"SALES BY TILL", "Sales", "+3 more (see cloud manager)", "Front"}) {
    EXPECT_NE(dirty.find(text), std::string::npos) << text;
  }
}

TEST_F(AppliedDirective, TheKioskPlugInsAndTheCloudsCustomerImport) {
  auto o = Run("kiosk_unlock", json::object());
  EXPECT_EQ(o.message, "not_self_order");
  // The audit row is there although the directive failed, so it was not part of a transaction that
  // Run rolled back.
  EXPECT_EQ(AuditData("kiosk_unlock")["status"], "failed");
  EXPECT_EQ(AuditData("kiosk_unlock")["reason"], "not_self_order");
  ASSERT_TRUE(deps_.Settings->Set(ctx_, "display.mode", "self_order"));
  EXPECT_EQ(Run("kiosk_unlock", json::object()).message, "not_supported") << "no shell owns the window";
  EXPECT_EQ(Audits("kiosk_unlock"), 2);

  EXPECT_EQ(Run("install_plugin", {{"listing_id", "l-1"}}).status, "failed");
  EXPECT_TRUE(Run("remove_plugin", {{"plugin_id", "Bad/Id"}}).message.starts_with("invalid plugin id: "));
  // Both plug-ins are put in the catalogue and in the installed list, so that they differ in what
  // matters here: one is built in and has the trust level "system", the other is untrusted.
  ASSERT_TRUE(fx_->db().Exec(ctx_,
                             "INSERT INTO plugin_catalog (id, version, name, runtime, entrypoint, package_url, sha256, "
                             "min_pos_version, api_version, published_at) VALUES "
                             "('tax-gb', '1.0.0', 'UK tax', 'wasm', 'main.wasm', '', '', '', '', ''), "
                             "('stamp-card', '2.0.0', 'Loyalty', 'wasm', 'main.wasm', '', '', '', '', '')"));
  auto put = fx_->db().Exec(ctx_,
                            "INSERT INTO plugins (id, name, version, entrypoint, trust_level) VALUES "
                            "('tax-gb', 'UK tax', '1.0.0', 'main.wasm', 'system'), "
                            "('stamp-card', 'Loyalty', '2.0.0', 'main.wasm', 'untrusted')");
  ASSERT_TRUE(put) << put.error();
  // Two stored values for the plug-in that is going to be removed. One has a key that starts with
  // "fiscal_register:", the other is ordinary data.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO plugin_storage (plugin_id, key, value) VALUES "
                                   "('stamp-card', 'fiscal_register:serial', 'R-1'), ('stamp-card', 'cards', '[]')"));
  // A built-in plug-in keeps its row and is only made inactive, while the other one is taken out
  // of the table altogether.
  EXPECT_EQ(Run("remove_plugin", {{"plugin_id", "tax-gb"}}).message, "switched off built-in tax-gb");
  EXPECT_EQ(Run("remove_plugin", {{"plugin_id", "stamp-card"}}).message, "uninstalled stamp-card");
  EXPECT_EQ(Int("SELECT is_active FROM plugins WHERE id = ?", "tax-gb"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM plugins WHERE id = ?", "stamp-card"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM plugin_storage WHERE plugin_id = ?", "stamp-card"), 1)
      << "a fiscal register's storage stays for a reinstall, as when the plug-ins page uninstalls";

  // Both rows have the same name, and their addresses differ only in case. They are one customer,
  // so the import should create one and leave the second unchanged.
  std::string rows = R"({"source":"cloud","rows":[{"row":1,"name":"Ada Byron","email":"ada@example.com"},)"
                     R"({"row":2,"name":"Ada Byron","email":"ADA@example.com"}]})";
  auto chunk = [&](std::string sealed, int64_t index = 0) {
    return Run("import_customers", {{"job_id", "job-1"}, {"chunk_index", index}, {"sealed", sealed}});
  };
  // Five lines: the shop, the directive, its kind, the job and the chunk's index. As with the
  // PINs, the id has to be read before Run moves the counter.
  auto aad = [&](int64_t index) { return fmt::format("store-1\n{}\nimport_customers\njob-1\n{}", NextID(), index); };
  // Sealed for chunk 1 but sent as chunk 0, so the associated data does not match and the rows
  // cannot be opened.
  EXPECT_EQ(chunk(Seal(rows, directivekey::kCustomerRowsLabel, aad(1))).message,
            "These customers were sealed to a till key that no longer exists. Upload the file again.")
      << "bound to another chunk";
  // One character more than 131072, the limit for the sealed text. The string is not a valid seal
  // either, and the answer about its size shows that the length is checked first.
  EXPECT_EQ(chunk(std::string(131073, 'a')).message, "The customer rows are larger than a chunk may be.");
  // The rows themselves are one byte over 65536. Sealed and encoded they come to roughly 87,500
  // characters, well within the limit for the sealed text, so this refusal comes from the check
  // after opening.
  EXPECT_EQ(chunk(Seal(std::string(65537, ' '), directivekey::kCustomerRowsLabel, aad(0))).message,
            "The customer rows are larger than a chunk may be.");
  o = chunk(Seal(rows, directivekey::kCustomerRowsLabel, aad(0)));
  EXPECT_EQ(o.status, "applied") << o.message;
  // The answer may carry no data, and an empty string would make the parse throw, so it is
  // replaced by an empty object and the checks below fail with a readable message.
  json data = json::parse(o.data_json.empty() ? "{}" : o.data_json);
  EXPECT_EQ(o.message, "1 created, 1 unchanged") << data;
  // The data reports on each row that was sent, including the one that changed nothing.
  EXPECT_EQ(data["rows"].size(), 2u) << data;
  EXPECT_EQ(Int("SELECT COUNT(*) FROM customers WHERE name = ?", "Ada Byron"), 1);
}

}  // namespace
}  // namespace cv::clouddirectives
