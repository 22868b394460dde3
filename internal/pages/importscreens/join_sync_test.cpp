// The join wait's poll on the real server: how long it waits after a join,
// what ends it early, and where it sends the page.
#include "internal/pages/importscreens/join_sync.h"

#include "internal/catalog/gift_voucher_item.h"
#include "internal/clock/clock.h"
#include "internal/pages/next_steps.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/settings/store.h"

namespace cv::pages::importscreens {
namespace {

class JoinSyncTest : public pages::testing::PagesTest {
 protected:
  // The settings store and the route go in before Serve() starts the server, which then answers
  // from the same deps_.
  void SetUp() override {
    PagesTest::SetUp();
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    registerJoinSyncPoll(router_, deps_);
    Serve();
  }
  // ASSERT_TRUE in a helper leaves just the helper, so a failed write is reported while the
  // calling test runs on.
  void Set(std::string_view key, std::string_view value) { ASSERT_TRUE(deps_.Settings->Set(ctx_, key, value)); }
  // "204" while waiting, else where the page is sent.
  std::string Poll() {
    auto res = Get("/ui/join-sync", manager_token_);
    return res.status == 204 ? "204" : std::to_string(res.status) + " " + res.Header("HX-Redirect");
  }
  // now_ is declared before pin_ because members are built in declaration order and pin_ takes its
  // value. With the clock pinned, the edge between 180 and 181 seconds does not depend on how long
  // a case takes to run.
  const Time now_ = *ParseRFC3339("2026-05-01T12:00:00Z").transform([](auto p) { return p.time; });
  clock::ScopedPin pin_{now_};
  // The join time as whole seconds since the epoch, in text. A negative argument lies ahead of the
  // clock: Ago(-10) is ten seconds after now_.
  std::string Ago(int seconds) {
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(now_.time_since_epoch()).count() - seconds);
  }
};

TEST_F(JoinSyncTest, WaitsAtMostThreeMinutesAfterTheJoinForTheFirstPull) {
  struct Case {
    std::string name, since, pulled, master, answer;
  };
  const std::string welcome = "200 /import?welcome=1";
  const Case cases[] = {
      {"just joined", Ago(5), "", "", "204"},
      {"180 s ago still waits", Ago(180), "", "", "204"},
      {"181 s ago is over", Ago(181), "", "", welcome},
      {"a join time in the future is over", Ago(-10), "", "", welcome},
      {"no join time", "", "", "", welcome},
      {"a join time that is no number", "soon", "", "", welcome},
      {"the first pull is done", Ago(5), "1", "", welcome},
      {"the cloud masters the catalogue", Ago(5), "", "cloud", "204"},
      {"the shop adopts the cloud catalogue", Ago(5), "", "adopting", "204"},
      {"the till masters the catalogue", Ago(5), "", "till", welcome},
      {"an unknown master reads as the till", Ago(5), "", "Cloud", welcome},
  };
  // The cases share one database, so each one writes the three keys; a value left over from the
  // case before would otherwise decide the next answer.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Set("cloudsync.join_since", c.since);
    Set("cloudsync.catalog.first_pull_done", c.pulled);
    Set("entitlement.catalog_master", c.master);
    EXPECT_EQ(Poll(), c.answer);
  }
}

TEST_F(JoinSyncTest, AProductOtherThanTheSeededVoucherEndsTheWait) {
  // This starts the wait at the pinned time, so what ends it below is the new item and not the
  // three minutes running out.
  markJoinedShop(ctx_, deps_);
  ASSERT_TRUE(catalog::GiftVoucherItemRepo().SeedDefaultGiftVoucherItem(ctx_, fx_->db(), "Gift voucher"));
  EXPECT_EQ(Poll(), "204") << "the seeded voucher item is no product of the shop";
  ASSERT_TRUE(fx_->db().Exec(ctx_, "INSERT INTO items (id, sku, name, base_price, is_active) VALUES "
                                   "('i1', 'S1', 'Tea', 250, 1)"));
  EXPECT_EQ(Poll(), "200 /") << "off to the sale screen before the pull reports done";
  EXPECT_EQ(Get("/ui/join-sync", cashier_token_).status, 403);
}

}  // namespace
}  // namespace cv::pages::importscreens
