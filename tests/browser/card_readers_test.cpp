// The card readers settings screen and the reader picker in a real browser:
// a reader added, renamed and moved, a reader a payment still holds refused
// removal, the picker with its default and a busy reader, and on the real
// program the sale screen's card-reader button that opens it.
#include <gtest/gtest.h>

#include "internal/auth/middleware.h"
#include "internal/auth/pin.h"
#include "internal/auth/quick_pin_test.h"
#include "internal/auth/router.h"
#include "internal/cardreaders/card_readers_repo.h"
#include "internal/cardreaders/reader_plugin_test.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/pages/cardreaderscreens/card_readers.h"
#include "internal/pages/checkout/card_reader_legs.h"
#include "internal/pages/deps.h"
#include "internal/pages/fleet_services.h"
#include "internal/pages/recover.h"
#include "internal/pages/sale_services.h"
#include "internal/pos/service.h"
#include "internal/render/boosted.h"
#include "internal/render/render.h"
#include "internal/settings/store.h"
#include "platform/http/http.h"
#include "tests/browser/browser_server.h"
#include "tests/support/files.h"

namespace cv {
namespace card_readers_flow {

TEST(Browser, CardReaders) {
  // A page of the layout that loads the picker, as the tender overlay does.
  const std::map<std::string, std::string, std::less<>> host = {
      {"ui/pages/reader_picker_host.html",
       R"({{define "content"}}<section id="picker-host" hx-get="/api/pos/card-readers?method=acme_card" )"
       R"(hx-trigger="load" hx-swap="innerHTML"></section>{{end}})"}};
  browsertest::TestPages test_pages(host);
  auto fx = dbtest::FreshDB::MustMake();
  Context ctx;
  for (std::string_view sql : cardreaders::testing::kReaderPluginRows) ASSERT_TRUE(fx->db().Exec(ctx, sql)) << sql;
  pages::Deps deps;
  pages::FleetServices links;
  pages::SaleServices sale;
  deps.Db = std::shared_ptr<db::DB>(&fx->db(), [](db::DB*) {});
  deps.Settings = std::make_shared<settings::Store>(fx->db());
  deps.AuthSvc = auth::NewService(fx->db());
  deps.Engine = pos::NewServiceWithResolver(pos::Config{}, nullptr);
  cardreaders::CardReaderRepo repo(deps.Db);
  auto counter = repo.Create(ctx, {.Name = "Counter reader", .MethodKey = "acme_card", .PluginID = "pay.acme",
                                   .ReaderRef = "tmr_counter"});
  auto phone = repo.Create(ctx, {.Name = "Back office", .MethodKey = "acme_card", .PluginID = "pay.acme",
                                 .ReaderRef = "tmr_back"});
  ASSERT_TRUE(counter && phone);
  ASSERT_TRUE(repo.TouchLastUsed(ctx, phone->ID));
  auto manager = deps.AuthSvc->Repo().CreateUser(ctx, deps.AuthSvc->Repo().handle(), "max", "Max", "manager");
  ASSERT_TRUE(manager);
  ASSERT_TRUE(deps.AuthSvc->Repo().SetUserPIN(ctx, deps.AuthSvc->Repo().handle(), *manager,
                                              auth::testing::QuickPINHash("2222")));
  auto login = deps.AuthSvc->Login(ctx, "2222");
  ASSERT_TRUE(login);

  auth::Router router;
  // The public files' answer is written either way; what the browser shows is under test.
  router.Handle("/public/", [](http::ResponseWriter& w, http::Request& r) { (void)browsertest::ServePublic(w, r); },
                auth::kPublicRoute);
  browsertest::RegisterLayoutFragments(router);
  pages::cardreaderscreens::registerCardReaders(router, deps, links, sale);
  router.Handle("GET /test/picker", [](http::ResponseWriter& w, http::Request& r) {
    render::Render("ui/pages/reader_picker_host.html", tmpl::Value(tmpl::Map{{"title", tmpl::Value(std::string("Pay"))}}))(w, r);
  }, auth::kSignedInRoute);
  // A payment takes the counter reader, as a tender does while it drives it.
  ASSERT_TRUE(pages::checkout::acquireReader(counter->ID));
  ASSERT_TRUE(router.Err()) << router.Err().error().message();
  auto [status, output] = browsertest::RunScript(
      pages::recoverMiddleware(auth::Middleware(deps.AuthSvc, router, render::BoostedNavigation(router.AsHandler()))),
      "card_readers.js", {login->token, counter->ID});
  pages::checkout::releaseReader(counter->ID);
  EXPECT_EQ(status, 0) << output;

  auto listed = repo.ListActive(ctx).value();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0].Name, "Front desk") << "added, renamed and moved to the top";
  EXPECT_EQ(listed[1].Name, "Counter reader") << "kept while the payment held it";
}

TEST(Browser, CardReaderButton) {
  testsupport::TempDir tmp("browser-card-reader");
  browsertest::SeedSaleItems(
      tmp.path(),
      {cardreaders::testing::kReaderPluginRows[0], cardreaders::testing::kReaderPluginRows[1],
       cardreaders::testing::kReaderPluginRows[2], cardreaders::testing::kReaderPluginRows[3],
       "INSERT INTO payment_methods (id, name, type, is_active, sort_order, plugin_id) VALUES "
       "('acme_card', 'Acme card', 'card', 1, 5, 'pay.acme')",
       "INSERT INTO card_readers (id, name, method_key, plugin_id, reader_ref, kind, transport, sort_order, "
       "last_used_at) VALUES ('r1', 'Counter', 'acme_card', 'pay.acme', 'tmr_1', 'cloud', 'internet', 0, NULL), "
       "('r2', 'Window', 'acme_card', 'pay.acme', 'tmr_2', 'cloud', 'internet', 1, '2026-05-01 10:00:00')",
       // A voucher that pays part of a sale, the rest on a reader.
       "INSERT INTO vouchers (id, original_amount, balance, currency, voucher_type, purpose, status, created_at) "
       "VALUES ('GV-PART', 100, 100, 'GBP', 'multi_purpose', 'multi_purpose', 'active', '2026-01-05T10:00:00Z')"});
  if (HasFatalFailure()) return;
  browsertest::RunScriptOnProgram(tmp.path(), "card_reader_button.js");
}

}  // namespace card_readers_flow
}  // namespace cv
