/*
 * Runs the sales copy end to end between a main till, served plain and over pinned TLS, and a
 * second database that plays the additional till Bar. Sales are written by plain SQL on the main
 * till, and the routes hand them out under an epoch, made when copying is switched on, and a
 * sequence number in the main till's log. A till whose epoch or number does not fit gets 410 and
 * rebuilds its copy by state. SwitchOn stores the epoch that hand-built feed queries need, so it
 * comes before them. The later fixtures drive the real puller, close push and picture copier
 * against the same server.
 */
#include "internal/pages/replication/mirror_routes.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/clock/clock.h"
#include "internal/pages/fleet/fleet_fixture_test.h"
#include "internal/pages/sync_auth.h"
#include "internal/logging/logger.h"
#include "internal/replication/assets.h"
#include "internal/replication/mirror.h"
#include "tests/support/files.h"
#include "internal/sales/receipt_prefixes.h"
#include "internal/salesmirror/repo.h"
#include "internal/fleet/tills_repo.h"

namespace cv::pages::replication {
namespace {

using nlohmann::json;
using fleet::testing::Answer;
using pages::testing::ShownText;
namespace rp = ::cv::replication;

// The main till with the additional till "Bar" and the satellite "Kiosk",
// serving the copy's routes plain and over pinned TLS.
class SalesMirrorRoutes : public fleet::testing::FleetTest {
 protected:
  // The base fixture goes first, as it makes the database the inserts need. The tills table keeps
  // only hashes of the bearers, while the tests send the plain secrets. The routes are registered
  // before ServeBoth starts to answer.
  void SetUp() override {
    FleetTest::SetUp();
    Exec(fmt::format("INSERT INTO tills (id, name, bearer_hash, role) VALUES ('till-bar', 'Bar', '{}', 'additional'), "
                     "('till-sat', 'Kiosk', '{}', 'satellite')",
                     hashBearer("bar-secret"), hashBearer("sat-secret")));
    // The main till's own sales carry an empty till_id, so the feed has to take their
    // origin_till_name from this setting: the feed test expects "Front" on s1.
    Exec("INSERT INTO settings (key, value) VALUES ('till.name', 'Front')");
    Exec("INSERT INTO items (id, name, base_price) VALUES ('item-1', 'Tea', 250)");
    registerSyncSalesMirror(router_, deps_);
    registerSalesMirrorStatus(router_, deps_);
    registerSalesMirrorUI(router_, deps_);
    registerSyncPeerCloses(router_, deps_, links_);
    registerSyncAssets(router_, deps_);
    ServeBoth();
  }
  // A failed ASSERT returns from this helper only, not from the test that called it, so the
  // message carries the statement to show which step broke.
  void Exec(const std::string& sql) {
    auto r = fx_->db().Exec(ctx_, sql);
    ASSERT_TRUE(r) << sql << ": " << r.error();
  }
  // Goes through the route as a manager instead of writing the setting, because the answer is
  // where the tests learn the epoch. Calling it when copying is already on would give the same
  // epoch again.
  void SwitchOn() {
    Answer a = Call("POST", "/api/sync/sales-mirror/enable", "", {Cookie(manager_token_), "Origin: " + BaseURL(true)});
    ASSERT_EQ(a.status, 200) << a.body;
    epoch_ = json::parse(a.body)["data"]["epoch"];
  }
  // A completed sale of till ('' for this one) with one line and one payment.
  void Sale(const std::string& id, const std::string& till = "", const std::string& note = "") {
    // Only plain inserts are made and no mirror code is called, so whatever the feed reports later
    // comes from the change to the tables alone. The row is complete from the start, which makes
    // one log entry per sale. Id and note go into the statement as they are, so neither may hold a
    // quote mark; an empty note is stored as NULL.
    Exec(fmt::format("INSERT INTO sales (id, receipt_no, till_id, local_date, subtotal, total, created_at, "
                     "completed_at, note) VALUES ('{0}', 'R-{0}', '{1}', '{2}', 250, 250, '{2} 10:00:00', "
                     "'{2} 10:00:05', {3})",
                     id, till, Today(), note.empty() ? "NULL" : "'" + note + "'"));
    // The line and payment ids are built from the sale id, so one sale id can be used once per
    // test. One Tea at 250 without tax equals both the sale's total and the payment, which keeps
    // the books even.
    Exec(fmt::format("INSERT INTO sale_lines (id, sale_id, line_no, item_id, name_snapshot, quantity, unit_price, "
                     "line_discount, tax_rate_bp, tax_amount, total_before_tax, total_after_tax, order_type) VALUES "
                     "('l-{0}', '{0}', 1, 'item-1', 'Tea', 1, 250, 0, 0, 0, 250, 250, '')",
                     id));
    Exec(fmt::format("INSERT INTO payments (id, sale_id, method_id, amount, currency, change_given, paid_at, "
                     "tip_amount, tip_recipient, local_date) VALUES ('p-{0}', '{0}', 'cash', 250, 'GBP', 0, "
                     "'{1} 10:00:05', 0, 'employee', '{1}')",
                     id, Today()));
  }
  // Sales are dated today because copies are kept by age: a fixed date would some day be older
  // than the 400 days the card promises.
  static std::string Today() { return rp::localDateDaysAgo(clock::Now(), 0); }
  // Asks as a till does, by bearer and without a session cookie. Passing tls as false sends the
  // same request over plain HTTP.
  Answer Feed(const std::string& query, const std::string& bearer = "bar-secret", bool tls = true,
              std::vector<std::string> extra = {}) {
    extra.push_back("Authorization: Bearer " + bearer);
    return Call("GET", "/api/sync/sales-mirror?" + query, "", extra, tls);
  }
  static json Body(const Answer& a) { return json::parse(a.body, nullptr, false); }

  // Empty until SwitchOn has run, so a query built earlier carries no epoch.
  std::string epoch_;
};

// Each refusal has its own status and code, since a till has to tell a wrong link or bearer from a
// copy it must start over.
TEST_F(SalesMirrorRoutes, OnlyAPairedTillOverPinnedTLSGetsTheFeed) {
  struct Case {
    const char* name;
    std::string query, bearer;
    bool tls;
    long status;
    std::string code;
  };
  // Off: refused whoever asks.
  EXPECT_EQ(Body(Feed("after=0"))["error"]["code"], "sales_mirror_off");
  SwitchOn();
  // Built after SwitchOn because two queries take in epoch_. A missing epoch and a number past the
  // head both give 410, not 400: they are well-formed questions from a till whose copy does not
  // belong to this log. Here the log is empty, so its head is 0 and after=9 lies beyond it.
  const Case cases[] = {
      {"plain http", "after=0", "bar-secret", false, 403, "tls_required"},
      {"unknown bearer", "after=0", "nope", true, 401, "unauthorized"},
      {"satellite", "after=0", "sat-secret", true, 403, "satellite"},
      {"bad after", "after=-1&epoch=" + epoch_, "bar-secret", true, 400, "bad_request"},
      {"no epoch", "after=0", "bar-secret", true, 410, "horizon_passed"},
      {"beyond the head", "after=9&epoch=" + epoch_, "bar-secret", true, 410, "horizon_passed"},
  };
  for (const auto& c : cases) {
    Answer a = Feed(c.query, c.bearer, c.tls);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    EXPECT_EQ(Body(a)["error"]["code"], c.code) << c.name;
    EXPECT_EQ(a.body.find("R-"), std::string::npos) << c.name;
  }
  // The 410 also names the current epoch, the horizon and the head, next to the code. With that
  // epoch the same after=0 is accepted at once.
  json passed = Body(Feed("after=0"))["error"];
  EXPECT_EQ(passed["epoch"], epoch_);
  EXPECT_EQ(passed["horizon"], 0);
  EXPECT_EQ(passed["head_seq"], 0);
  EXPECT_EQ(Feed("after=0&epoch=" + epoch_).status, 200);
}

// Six log entries arise: s1 is 1, b1 is 2, the two notes are 3 and 4, Bar's close is 5 and "gone"
// is 6. Folding leaves one record for s1, carrying 4 but standing in the place of entry 1, so
// records are not sorted by seq. A reader must therefore move its cursor to to_seq, not to the seq
// of the last record.
TEST_F(SalesMirrorRoutes, FeedFoldsChangesAndSendsATillItsOwnSalesSlim) {
  SwitchOn();
  Sale("s1");
  Sale("b1", "till-bar");
  Exec("UPDATE sales SET note = 'first' WHERE id = 's1'");
  Exec("UPDATE sales SET note = 'second' WHERE id = 's1'");
  salesmirror::SalesMirrorRepo repo(fx_->db());
  ASSERT_EQ(repo.InsertPeerCloses(ctx_, "till-bar",
                                  {{.ID = "z-bar", .Kind = "z", .Period = "p1", .ContentJSON = "{}",
                                    .CreatedAt = Today() + " 22:00:00"}},
                                  clock::Now())
                .value(),
            1);
  Sale("gone");
  // Payments and lines go before the sale they refer to. The deletes add no log entry, as the head
  // stays at 6; the feed finds that the logged sale no longer exists and sends it with gone set.
  Exec("DELETE FROM payments WHERE sale_id = 'gone'");
  Exec("DELETE FROM sale_lines WHERE sale_id = 'gone'");
  Exec("DELETE FROM sales WHERE id = 'gone'");

  // The second round repeats the first request and expects the same page, so reading takes nothing
  // out of the log. Compression may change only the transport: the unpacked text has to pass the
  // same checks.
  for (bool gzip : {false, true}) {
    Answer a = Feed("after=0&epoch=" + epoch_, "bar-secret", true,
                    gzip ? std::vector<std::string>{"Accept-Encoding: gzip"} : std::vector<std::string>{});
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.Header("Content-Encoding"), gzip ? "gzip" : "");
    std::string text = gzip ? rp::Gunzip(a.body, 1 << 20).value() : a.body;
    json page = json::parse(text)["data"];
    EXPECT_EQ(page["from_seq"], 0);
    EXPECT_EQ(page["to_seq"], 6);
    EXPECT_EQ(page["head_seq"], 6);
    EXPECT_EQ(page["more"], false);
    const json& recs = page["records"];
    ASSERT_EQ(recs.size(), 3u) << recs.dump();  // the close Bar pushed is never sent back
    EXPECT_EQ(recs[0]["seq"], 4) << "folded at the first change, with the last one";
    EXPECT_EQ(recs[0]["sale"]["note"], "second");
    EXPECT_EQ(recs[0]["sale"]["origin_till_name"], "Front");
    EXPECT_EQ(recs[0]["sale"]["lines"].size(), 1u);
    EXPECT_EQ(recs[1]["sale"]["id"], "b1");
    EXPECT_EQ(recs[1]["sale"]["lines"], json::array()) << "Bar holds its own sale already";
    EXPECT_EQ(recs[1]["sale"]["total"], 0);
    EXPECT_EQ(recs[2], (json{{"seq", 6}, {"op", "sale"}, {"id", "gone"}, {"gone", true}}));
  }
  // Both rounds came from Bar, yet one acknowledgement is kept, as it is held per till and not per
  // request.
  auto acks = repo.Acks(ctx_).value();
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(acks[0].TillID, "till-bar");
  EXPECT_EQ(acks[0].Epoch, epoch_);
}

// An epoch stands for one unbroken run of the log. Enabling twice keeps it, and disabling still
// reports it, but enabling after a disable makes a new one, so a copy from the earlier run cannot
// be mistaken for a current one.
TEST_F(SalesMirrorRoutes, SwitchingIsAManagersAndANewStartIsANewEpoch) {
  auto post = [&](const std::string& what, const std::string& token, bool htmx = false) {
    std::vector<std::string> h{Cookie(token), "Origin: " + BaseURL(true)};
    if (htmx) h.push_back("HX-Request: true");
    return Call("POST", "/api/sync/sales-mirror/" + what, "", h);
  };
  EXPECT_EQ(post("enable", cashier_token_).status, 403);
  // The same refusal for an HTMX request has to come as text the page can show, so the body is
  // checked here and not just the status.
  Answer refused = post("enable", cashier_token_, true);
  EXPECT_NE(ShownText(refused.body).find("✗ Manager or admin required"), std::string::npos) << refused.body;
  SwitchOn();
  std::string first = epoch_;
  EXPECT_EQ(Body(post("enable", manager_token_))["data"]["epoch"], first);
  EXPECT_EQ(AuditRows("sales_mirror_enabled").size(), 1u) << "switching on twice changes nothing";
  EXPECT_EQ(Body(post("disable", manager_token_))["data"], (json{{"enabled", false}, {"epoch", first}}));
  EXPECT_EQ(AuditRows("sales_mirror_disabled").size(), 1u);
  Answer card = post("enable", manager_token_, true);
  EXPECT_NE(ShownText(card.body).find("Switched on — Copies are kept for 400 days."), std::string::npos) << card.body;
  EXPECT_NE(rp::salesMirrorEpoch(ctx_, fx_->db()).value(), first);
}

TEST_F(SalesMirrorRoutes, TheCardListsEveryTillButSatellites) {
  EXPECT_EQ(Call("GET", "/ui/tills/sales-mirror", "", {Cookie(cashier_token_)}).status, 403);
  Answer off = Call("GET", "/ui/tills/sales-mirror", "", {Cookie(manager_token_)});
  EXPECT_TRUE(pages::testing::AppearInOrder(ShownText(off.body), {"Switched off", "Turn copying on"})) << off.body;
  SwitchOn();
  std::string shown = ShownText(Call("GET", "/ui/tills/sales-mirror", "", {Cookie(manager_token_)}).body);
  EXPECT_NE(shown.find("Bar: not copied yet"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("Kiosk"), std::string::npos);
  // The feed request itself is Bar's acknowledgement. The log is empty, so after=0 already equals
  // the head and the card turns from "not copied yet" to "up to date" though no sale was sent.
  ASSERT_EQ(Feed("after=0&epoch=" + epoch_).status, 200);
  shown = ShownText(Call("GET", "/ui/tills/sales-mirror", "", {Cookie(manager_token_)}).body);
  EXPECT_NE(shown.find("Bar: up to date"), std::string::npos) << shown;
}

TEST_F(SalesMirrorRoutes, OnAnAdditionalTillTheCardTellsHowItsCopyStands) {
  // A main till's address in the settings turns this fixture's till into an additional one, so the
  // same card route now shows the copying side.
  Exec("INSERT INTO settings (key, value) VALUES ('sync.primary_url', 'https://192.0.2.1:8080'), "
       "('sales_mirror.enabled', '1')");
  auto card = [&] { return ShownText(Call("GET", "/ui/tills/sales-mirror", "", {Cookie(manager_token_)}).body); };
  // The puller is registered for the whole process, so an earlier test's one must not show
  // through. Without a puller the card has no copy to report on.
  rp::SetSalesMirrorPuller(nullptr);
  EXPECT_NE(card().find("Switched off for the shop"), std::string::npos) << card();
  auto puller = std::make_shared<rp::SalesMirrorPuller>(fx_->db(), [] { return clock::Now(); });
  rp::SetSalesMirrorPuller(puller);
  // Switched on here, but the copy has no epoch yet: it is catching up.
  puller->Tick(ctx_, rp::MirrorPullTarget{.peer = [](const Context&, netaccess::Request&) -> Result<netaccess::Response> {
                                            return netaccess::Response{.status = 503, .body = R"({"data":null,"error":{"code":"busy","message":"m"}})"};
                                          },
                                          .base = "https://192.0.2.1:8080", .bearer = "b", .pinned = true});
  std::string shown = card();
  EXPECT_NE(shown.find("Catching up"), std::string::npos) << shown;
  EXPECT_NE(shown.find("No sales copied yet."), std::string::npos) << shown;
  // The manager's right is not what fails here: the same call succeeds on a main till, and an
  // additional till answers 409.
  EXPECT_EQ(Call("POST", "/api/sync/sales-mirror/enable", "", {Cookie(manager_token_), "Origin: " + BaseURL(true)}).status,
            409)
      << "the copy is switched on the main till";
  // The registered puller works on this fixture's database, so it is taken out before that
  // database goes away.
  rp::SetSalesMirrorPuller(nullptr);
}

// Bar's copy, kept by the real puller over the pinned link to this main till.
class SalesMirrorPull : public SalesMirrorRoutes {
 protected:
  // The base SetUp has to run first: it starts the servers and adds the row for till-bar on the
  // main till. The till id stored here must be that row's id, as it is how the copy knows which
  // sales are its own.
  void SetUp() override {
    SalesMirrorRoutes::SetUp();
    for (auto [k, v] : {std::pair{"sales_mirror.enabled", "1"}, std::pair{"sync.till_id", "till-bar"}}) {
      ASSERT_TRUE(copy_->db().Exec(ctx_, "INSERT INTO settings (key, value) VALUES (?, ?)", k, v));
    }
    puller_.pause = std::chrono::milliseconds(0);
  }
  // Made anew for each call, so a test can change the bearer, the pinned flag or the peer without
  // touching another run.
  rp::MirrorPullTarget Target() {
    return {.peer = ::cv::fleet::pinnedPeer(cert_->Pin()), .base = BaseURL(true), .bearer = "bar-secret",
            .pinned = true};
  }
  // A failed query gives -1, so it can never pass for an expected count of 0.
  int64_t Copied(std::string_view sql) { return copy_->db().QueryRow(ctx_, sql).Get<int64_t>().value_or(-1); }
  // Members are built in the order they are declared, so copy_ has to stand before puller_, which
  // takes its database.
  std::unique_ptr<dbtest::FreshDB> copy_ = dbtest::FreshDB::MustMake();
  rp::SalesMirrorPuller puller_{copy_->db(), [] { return clock::Now(); }};
};

TEST_F(SalesMirrorPull, ACopyStartsByStateAndFollowsTheFeed) {
  // The first run meets a main till with copying off. The same puller must recover on a later run
  // once it is switched on, without being made again.
  puller_.Tick(ctx_, Target());
  EXPECT_EQ(puller_.Status(ctx_).state, "main_off");
  SwitchOn();
  Sale("s1");
  Sale("b1", "till-bar");
  puller_.Tick(ctx_, Target());
  auto st = puller_.Status(ctx_);
  EXPECT_EQ(st.state, "on");
  EXPECT_EQ(st.last_error, "");
  EXPECT_EQ(st.epoch, epoch_);
  EXPECT_EQ(Copied("SELECT COUNT(*) FROM mirror_sales WHERE id = 's1'"), 1);
  EXPECT_EQ(Copied("SELECT COUNT(*) FROM mirror_sale_lines WHERE sale_id = 's1'"), 1);
  EXPECT_EQ(Copied("SELECT COUNT(*) FROM mirror_sales WHERE id = 'b1'"), 0) << "a till's own sale is not copied";
  EXPECT_EQ(Copied("SELECT COUNT(*) FROM mirror_sale_arrivals WHERE id = 'b1'"), 1);
  // Copied sales live in the mirror tables only. If they reached the till's own sales table,
  // another till's takings would count as its own.
  EXPECT_EQ(Copied("SELECT COUNT(*) FROM sales"), 0);

  // A sale far above the page limit goes alone in its page.
  Sale("big", "", std::string(5 << 20, 'x'));
  // Placed after the 5 MiB sale to prove that the run goes on: a single Tick must bring the
  // oversized page, this sale and the later void of s1.
  Sale("s2");
  Exec("UPDATE sales SET status = 'voided', voided_at = '2026-01-01 00:00:00' WHERE id = 's1'");
  puller_.Tick(ctx_, Target());
  EXPECT_EQ(puller_.Status(ctx_).last_error, "");
  EXPECT_EQ(Copied("SELECT length(note) FROM mirror_sales WHERE id = 'big'"), 5 << 20);
  EXPECT_EQ(Copied("SELECT COUNT(*) FROM mirror_sales WHERE id = 's2'"), 1);
  EXPECT_EQ(Copied("SELECT COUNT(*) FROM mirror_sales WHERE id = 's1' AND status = 'voided'"), 1);
  // The cursor ends on the main till's log head, so the next run asks only for what is newer.
  EXPECT_EQ(puller_.Status(ctx_).cursor, salesmirror::SalesMirrorRepo(fx_->db()).LogHead(ctx_).value());
  // The registry wants a shared pointer, but the fixture owns puller_, hence the deleter that does
  // nothing. It must be unregistered before the fixture ends, or the registry would keep a
  // dangling pointer.
  rp::SetSalesMirrorPuller(std::shared_ptr<rp::SalesMirrorPuller>(&puller_, [](rp::SalesMirrorPuller*) {}));
  Deps copy_deps;
  copy_deps.Db = std::shared_ptr<db::DB>(&copy_->db(), [](db::DB*) {});
  json copy = salesMirrorCopyStatus(ctx_, copy_deps);
  rp::SetSalesMirrorPuller(nullptr);
  EXPECT_EQ(copy["sales"], 3);
  EXPECT_EQ(copy["oldest_local_date"], Today());
  // The estimate goes by row counts: three sales with one line and one payment each give 1800 +
  // 780 + 600 = 3180 bytes. The 5 MiB note of "big" does not show in it.
  EXPECT_EQ(copy["bytes_estimate"], 3 * 600 + 3 * 260 + 3 * 200);
  EXPECT_EQ(copy["status"]["state"], "on");

  // The log pruned past Bar's acknowledgement: the feed answers 410 and the
  // copy is rebuilt by state, nothing lost.
  Sale("s3");
  salesmirror::SalesMirrorRepo main(fx_->db());
  // s3 was logged after Bar's last run, so this cut removes an entry Bar has not seen, and the
  // prune names Bar as cut off. s4 is added afterwards to show that the rebuild brings both.
  auto pruned = main.PruneLog(ctx_, epoch_, 0, 1, clock::Now()).value();
  EXPECT_EQ(pruned.CutOff, (std::vector<std::string>{"till-bar"}));
  Sale("s4");
  puller_.Tick(ctx_, Target());
  EXPECT_EQ(puller_.Status(ctx_).last_error, "");
  EXPECT_EQ(Copied("SELECT COUNT(*) FROM mirror_sales WHERE id IN ('s3', 's4')"), 2);
  // s1, big, s2, s3 and s4: the rebuild neither doubles nor drops what was there before.
  EXPECT_EQ(Copied("SELECT COUNT(*) FROM mirror_sales"), 5);
}

// Bar restored from a backup lacks what it sold after it: its restore has it
// ask for its own sales whole, and its copy keeps those its books lack,
// until the copy has caught up once; then its own sales are stubs again. A
// till that follows no main till is never set to ask.
TEST_F(SalesMirrorPull, ARestoredTillGetsItsOwnSalesWholeUntilItHasCaughtUp) {
  SwitchOn();
  Sale("b1", "till-bar");
  const std::string asking = "SELECT COUNT(*) FROM settings WHERE key = 'sync.sales_mirror_own_whole'";
  // The call succeeds but sets nothing, because this database has no sync.primary_url yet. The
  // same call after the insert below sets the flag.
  ASSERT_TRUE(rp::AskOwnSalesWholeAfterRestore(ctx_, copy_->db(), copy_->db()));
  EXPECT_EQ(Copied(asking), 0) << "not a till that follows a main till";
  ASSERT_TRUE(copy_->db().Exec(ctx_, "INSERT INTO settings (key, value) VALUES ('sync.primary_url', 'https://main')"));
  ASSERT_TRUE(rp::AskOwnSalesWholeAfterRestore(ctx_, copy_->db(), copy_->db()));
  EXPECT_EQ(Copied(asking), 1);
  // Bar's own sales table is empty, so b1 is missing from its books and is kept with its lines.
  // Catching up in this run also clears the flag, which is why b2 is only a stub in the next one.
  puller_.Tick(ctx_, Target());
  EXPECT_EQ(puller_.Status(ctx_).last_error, "");
  EXPECT_EQ(Copied("SELECT COUNT(*) FROM mirror_sale_lines WHERE sale_id = 'b1'"), 1) << "whole, as the books lack it";
  EXPECT_EQ(Copied(asking), 0) << "caught up";
  Sale("b2", "till-bar");
  puller_.Tick(ctx_, Target());
  EXPECT_EQ(Copied("SELECT COUNT(*) FROM mirror_sales WHERE id = 'b2'"), 0) << "a stub again";
}

// The copy keeps out of the way of the till's disk: low free space trims it
// to a month, a budget it cannot meet by dropping days older than a month
// pauses it, and while paused a run asks the main till nothing.
TEST_F(SalesMirrorPull, TheCopyPausesOnLowDiskAndOverItsBudget) {
  SwitchOn();
  const Time now = clock::Now();
  // Fills the copy directly with one sale per age, named after it, so d50 is fifty days old. Both
  // tables are emptied first because the cases share one database. The origin is a foreign till,
  // since Bar's own sales would not be kept whole.
  auto seed = [&](const std::vector<int>& ages, size_t close_bytes) {
    ASSERT_TRUE(copy_->db().Exec(ctx_, "DELETE FROM mirror_sales"));
    ASSERT_TRUE(copy_->db().Exec(ctx_, "DELETE FROM mirror_closes"));
    std::vector<salesmirror::MirrorRecord> recs;
    for (int age : ages) {
      std::string d = rp::localDateDaysAgo(now, age);
      recs.push_back({.Seq = 5, .Op = "sale",
                      .Sale = salesmirror::MirrorSale{.ID = fmt::format("d{}", age), .OriginTillID = "till-foo",
                                                      .ReceiptNo = fmt::format("R{}", age), .Status = "completed",
                                                      .Currency = "GBP", .CreatedAt = d + " 10:00:00",
                                                      .LocalDate = d}});
    }
    // The close is one day old, so dropping old days cannot remove it. Its size alone decides
    // whether the budget can still be met.
    recs.push_back({.Seq = 5, .Op = "close",
                    .Close = salesmirror::MirrorClose{.ID = "z", .OriginTillID = "till-foo", .Kind = "eod",
                                                      .Period = "p", .ContentJSON = "\"" + std::string(close_bytes, 'x') + "\"",
                                                      .CreatedAt = rp::localDateDaysAgo(now, 1) + " 22:00:00"}});
    ASSERT_TRUE(salesmirror::SalesMirrorRepo(copy_->db())
                    .ApplyStatePage(ctx_, "", {.Epoch = epoch_, .ResumeSeq = 5, .Records = recs,
                                               .Options = {.OwnTillID = "till-bar"}}));
  };
  // Lists the kept sales from oldest to newest. COALESCE is needed because group_concat over no
  // rows gives NULL, and "?" marks a failed query apart from an empty copy.
  auto left = [&] {
    return copy_->db()
        .QueryRow(ctx_, "SELECT COALESCE(group_concat(id, ' '), '') FROM (SELECT id FROM mirror_sales ORDER BY "
                        "local_date)")
        .Get<std::string>()
        .value_or("?");
  };
  constexpr uint64_t GiB = 1ull << 30;
  struct Case {
    const char* name;
    rp::diskUsage disk;
    std::string max_mb;
    size_t close_bytes;
    std::string reason, kept;
  };
  // In the last case the content is 1048574 - 1500 = 1047074 letters plus the two quotes seed
  // adds, or 1047076 bytes. That leaves 1500 of the 1048576 for the rest, so d100 and d50 must go,
  // and a copy that fills the budget exactly is not paused. In the case before it, 3 MiB stays
  // over 1 MiB whatever days are dropped.
  const Case cases[] = {
      {"room", {50 * GiB, 100 * GiB}, "1024", 10, "", "d100 d50 d20 d10"},
      {"low disk: a month kept", {600ull << 20, 100 * GiB}, "1024", 10, "low_disk", "d20 d10"},
      {"over the budget: days older than a month go", {50 * GiB, 100 * GiB}, "1", 3 << 20, "budget", "d20 d10"},
      // Two sales, the close and its report fill the 1 MiB exactly.
      {"the budget met by dropping old days", {50 * GiB, 100 * GiB}, "1", (1 << 20) - 1500 - 2, "", "d20 d10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seed({100, 50, 20, 10}, c.close_bytes);
    auto budget = copy_->db().Exec(ctx_, "INSERT OR REPLACE INTO settings (key, value) VALUES ('sales_mirror.max_mb', ?)",
                                   c.max_mb);
    ASSERT_TRUE(budget) << budget.error();
    // A new puller for each case, so nothing one puller holds in memory reaches the next.
    rp::SalesMirrorPuller p(copy_->db(), [] { return clock::Now(); });
    // The free space is given by the case, so the result does not depend on the disk of the
    // machine running the test.
    p.disk = [&] { return std::optional<rp::diskUsage>(c.disk); };
    std::atomic<int> asked{0};
    auto t = Target();
    // The real peer is copied out before t.peer is replaced; a wrapper that called t.peer would
    // call itself without end.
    auto real = t.peer;
    t.peer = [&](const Context& cx, netaccess::Request& rq) {
      ++asked;
      return real(cx, rq);
    };
    p.Tick(ctx_, t);
    EXPECT_EQ(left(), c.kept);
    EXPECT_EQ(salesmirror::SalesMirrorRepo(copy_->db()).State(ctx_).value().PausedReason, c.reason);
    EXPECT_EQ(p.Status(ctx_).state, c.reason.empty() ? "on" : "paused:" + c.reason);
    // Checks both ways: a paused run sends no request, and a run that is not paused sends at least
    // one.
    EXPECT_EQ(asked.load() == 0, !c.reason.empty()) << "a paused copy asks nothing";
  }
}

TEST_F(SalesMirrorPull, RefusalsSetTheStateTheCardShows) {
  SwitchOn();
  struct Case {
    const char* name;
    bool pinned;
    std::string bearer, copy_setting;
    std::string state;
  };
  // The last case writes a setting that stays in the shared database and switches the copy off, so
  // a case that needs copying on has to stand before it.
  const Case cases[] = {
      {"not pinned", false, "bar-secret", "", "needs_tls"},
      {"a satellite's bearer", true, "sat-secret", "", "satellite"},
      {"off on this till", true, "bar-secret", "sync.sales_mirror_off", "killed"},
  };
  for (const auto& c : cases) {
    if (!c.copy_setting.empty()) {
      ASSERT_TRUE(copy_->db().Exec(ctx_, "INSERT INTO settings (key, value) VALUES (?, '1')", c.copy_setting));
    }
    rp::SalesMirrorPuller p(copy_->db(), [] { return clock::Now(); });
    auto t = Target();
    t.pinned = c.pinned;
    t.bearer = c.bearer;
    p.Tick(ctx_, t);
    EXPECT_EQ(p.Status(ctx_).state, c.state) << c.name;
  }
  EXPECT_EQ(Copied("SELECT COUNT(*) FROM mirror_sales"), 0);
}

// A till number seen only on copied sales (a till this one never enrolled,
// before a promotion adopts its sales) is not handed to a new till.
TEST_F(SalesMirrorRoutes, NumbersOnCopiedSalesAreNotGivenOut) {
  // The part of the receipt number up to the dash is the till's prefix, here "7-". No row in tills
  // has this origin, so the copied sale is the only thing that marks the prefix as used.
  salesmirror::MirrorSale copied{.ID = "c1", .OriginTillID = "till-gone", .ReceiptNo = "7-000000004",
                                 .Status = "completed", .Currency = "GBP", .CreatedAt = "2026-03-14 10:00:00",
                                 .LocalDate = "2026-03-14"};
  ASSERT_TRUE(salesmirror::SalesMirrorRepo(fx_->db())
                  .ApplyStatePage(ctx_, "", {.Epoch = "e", .ResumeSeq = 1,
                                             .Records = {{.Seq = 1, .Op = "sale", .Sale = copied}}}));
  auto in_use = sales::receiptPrefixesInUse(ctx_, fx_->db());
  ASSERT_TRUE(in_use) << in_use.error();
  EXPECT_TRUE(in_use->contains("7-"));
  // Asks for "7-" by name and still gets "8-": a taken prefix is replaced by another and does not
  // fail the enrolment. Giving it out would let two tills print the same receipt numbers.
  auto got = ::cv::fleet::TillsRepo().EnrolTillPrefix(ctx_, fx_->db(), "New", "hash", "additional", "7-");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->Prefix, "8-");
}

TEST_F(SalesMirrorRoutes, DayClosesOfAnotherTillAreTakenOnce) {
  // The route takes an array even for one close. Braces round a single close make that array,
  // while the "not an array" case below passes the bare object.
  auto push = [&](const json& body, const std::string& bearer = "bar-secret", bool tls = true) {
    return Call("POST", "/api/sync/closes", body.dump(),
                {"Authorization: Bearer " + bearer, "Content-Type: application/json"}, tls);
  };
  json close{{"id", "z-1"}, {"kind", "eod"}, {"period", "2026-03-14"}, {"z_number", 4}, {"content_json", "{}"},
             {"created_at", "2026-03-14 22:00:00"}};
  EXPECT_EQ(Body(push(json{close}))["error"]["code"], "sales_mirror_off");
  SwitchOn();
  // Each variant breaks one rule: a space in front of the period, a time in RFC 3339 form where
  // "YYYY-MM-DD hh:mm:ss" is wanted, and 21 closes where 20 is the limit.
  json padded = close, rfc = close, many = json::array();
  padded["period"] = " 2026-03-14";
  rfc["created_at"] = "2026-03-14T22:00:00Z";
  for (int i = 0; i < 21; ++i) many.push_back(close);
  struct Case {
    const char* name;
    json body;
    std::string bearer;
    bool tls;
    long status;
    std::string code, message;
  };
  const Case cases[] = {
      {"plain http", json{close}, "bar-secret", false, 403, "tls_required", "closes are sent over pinned TLS only"},
      {"a satellite", json{close}, "sat-secret", true, 403, "satellite", "satellites keep no day closes"},
      {"not an array", close, "bar-secret", true, 400, "bad_request", "a JSON array of at most 20 closes"},
      {"21 closes", many, "bar-secret", true, 400, "bad_request", "a JSON array of at most 20 closes"},
      {"a padded period", json{close, padded}, "bar-secret", true, 400, "bad_request", "close z-1 is incomplete"},
      {"a time with a zone", json{rfc}, "bar-secret", true, 400, "bad_request", "close z-1 is incomplete"},
  };
  for (const auto& c : cases) {
    Answer a = push(c.body, c.bearer, c.tls);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    EXPECT_EQ(Body(a)["error"], (json{{"code", c.code}, {"message", c.message}})) << c.name;
  }
  // The padded case also held a valid close. Nothing was stored, so a batch with one bad close is
  // refused whole.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM peer_closes"), "0");
  EXPECT_EQ(Body(push(json{close}))["data"], (json{{"applied", 1}, {"skipped", 0}}));
  // Sending the same close again is counted as skipped and is not an error, so a till that missed
  // the answer can repeat its push.
  EXPECT_EQ(Body(push(json{close}))["data"], (json{{"applied", 0}, {"skipped", 1}}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM peer_closes WHERE till_id = 'till-bar' AND z_number = 4"), "1");
  // The repeat made no second log entry either, so other tills are not sent the close twice.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sales_mirror_log WHERE op = 'close' AND origin_till_id = 'till-bar'"), "1");
}

TEST_F(SalesMirrorPull, TheAdditionalTillPushesItsClosesInTheOrderItMadeThem) {
  // The push cursor counts archive rows in the order they were inserted, not by created_at: z-1 is
  // 1, z-0 is 2 and the malformed one is 3.
  auto archive = [&](const std::string& id, const std::string& at) {
    ASSERT_TRUE(copy_->db().Exec(ctx_, "INSERT INTO report_archive (id, kind, period, content_json, created_at) "
                                       "VALUES (?, 'eod', ?, '{}', ?)",
                                 id, id, at));
  };
  auto push = [&](bool check = false) {
    rp::syncPushCloses(ctx_, copy_->db(), ::cv::fleet::pinnedPeer(cert_->Pin()), BaseURL(true) + "/", "bar-secret",
                       true, check);
  };
  auto cursor = [&] {
    return copy_->db().QueryRow(ctx_, "SELECT value FROM settings WHERE key = 'sync.close_push_cursor'")
        .Get<std::string>()
        .value_or("");
  };
  archive("z-1", "2026-03-14 22:00:00");
  archive("z-0", "2026-03-13 22:00:00");  // archived later, with a clock set back
  archive("bad", "2026-03-15T22:00:00Z");
  push();
  EXPECT_EQ(cursor(), "") << "the main till has the copy off: the closes wait";
  SwitchOn();
  push();
  // Ordered by rowid, this shows the order of arrival. Sorting by time would have put z-0 first.
  EXPECT_EQ(fx_->db().QueryRow(ctx_, "SELECT group_concat(id) FROM (SELECT id FROM peer_closes ORDER BY rowid)")
                .Get<std::string>()
                .value_or(""),
            "z-1,z-0");
  // The malformed close is passed over and the cursor still moves to 3. If it stopped there, each
  // later close would wait behind it.
  EXPECT_EQ(cursor(), "3") << "past the malformed one too";
  push();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM peer_closes"), "2");

  // The main till's folder put back from a copy older than the second close:
  // asked with nothing to send, it says so, and gets that close again.
  ASSERT_TRUE(fx_->db().Exec(ctx_, "DELETE FROM peer_closes WHERE id = 'z-0'"));
  // The main till keeps, per till and kind, the number up to which it holds closes. Setting it to
  // 1 plays a folder from before z-0 arrived.
  ASSERT_TRUE(
      fx_->db().Exec(ctx_, "UPDATE sync_journal_held SET seq = 1 WHERE till_id = 'till-bar' AND kind = 'close'"));
  // With nothing new to send, only the check finds out that the main till holds less than was
  // sent. It sets the cursor back from 3 to 1, and the next push sends z-0 again.
  push(true);
  EXPECT_EQ(cursor(), "1");
  push();
  EXPECT_EQ(cursor(), "3");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM peer_closes WHERE id = 'z-0'"), "1");
  EXPECT_EQ(Count("SELECT seq FROM sync_journal_held WHERE till_id = 'till-bar' AND kind = 'close'"), "3");
}

// Bar copies the main till's pictures; the clock and the basket are the test's.
class PictureCopy : public SalesMirrorRoutes {
 protected:
  void Put(const std::string& rel, const std::string& bytes) {
    auto p = std::filesystem::path(fx_->dir()) / "public/assets/items" / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }
  void Drop(const std::string& rel) { std::filesystem::remove(std::filesystem::path(fx_->dir()) / "public/assets/items" / rel); }
  bool Has(const std::string& rel) { return std::filesystem::exists(Local() / rel); }
  std::filesystem::path Local() { return std::filesystem::path(here_.path()) / "public/assets/items"; }
  // The main till's folder is under fx_ and the copy under here_, so Put and Drop change the
  // source while Has looks at the result.
  bool Sync() {
    return copier_.Sync(ctx_, ::cv::fleet::pinnedPeer(cert_->Pin()), BaseURL(true) + "/", "bar-secret");
  }
  int64_t Ledger(std::string_view sql) { return copy_->db().QueryRow(ctx_, sql).Get<int64_t>().value_or(-1); }
  // Eight signature bytes come first, as the copier keeps only files whose content is a picture.
  // The tail tells one version from another.
  static std::string Png(std::string tail) { return "\x89PNG\r\n\x1a\n" + tail; }
  testsupport::TempDir here_{"picture-copy"};
  std::unique_ptr<dbtest::FreshDB> copy_ = dbtest::FreshDB::MustMake();
  Time now_ = ParseRFC3339("2026-03-14T10:00:00Z")->time;
  bool busy_ = false;
  // Declared last because it is built from copy_ and here_. The two callbacks read busy_ and now_
  // at each call, so a test steers a running copier by setting those members.
  rp::AssetCopier copier_{copy_->db(), here_.path(), [this] { return busy_; }, [this] { return now_; }};
};

TEST_F(PictureCopy, CopiesPicturesAndPrunesOnlyWhatItCopiedWithCare) {
  logging::ResetProblemsForTest();
  Put("a.png", Png("one"));
  Put("sub/b.jpg", "\xff\xd8\xff" + std::string(40, 'j'));
  // The name says PNG but the content is HTML, so the name alone does not get a file kept.
  Put("fake.png", "<html>not a picture</html>");
  ASSERT_TRUE(Sync());
  EXPECT_TRUE(Has("a.png"));
  EXPECT_TRUE(Has("sub/b.jpg"));
  EXPECT_FALSE(Has("fake.png")) << "a file that is not a picture is not kept";
  EXPECT_FALSE(Has("fake.png.sync-tmp"));
  EXPECT_EQ(Ledger("SELECT COUNT(*) FROM sync_asset_ledger WHERE scope = 'items'"), 2);

  Put("a.png", Png("changed, longer"));
  Put("c.png", Png("new"));
  Drop("sub/b.jpg");
  ASSERT_TRUE(Sync());
  std::ifstream in(Local() / "a.png", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), Png("changed, longer"));
  EXPECT_TRUE(Has("c.png"));
  struct Step {
    const char* name;
    int minutes;
    bool busy;
    bool kept;
  };
  // A picture gone from the main till is removed only when it has been missing for an hour and no
  // basket is busy. At 61 minutes the hour is over but the basket holds it back; at 62 both
  // conditions are met.
  const Step steps[] = {
      {"first miss", 0, false, true},
      {"half an hour on", 30, false, true},
      {"an hour on, a basket busy", 61, true, true},
      {"an hour on", 62, false, false},
  };
  const Time first = now_;
  for (const auto& s : steps) {
    now_ = first + std::chrono::minutes(s.minutes);
    busy_ = s.busy;
    ASSERT_TRUE(Sync()) << s.name;
    EXPECT_EQ(Has("sub/b.jpg"), s.kept) << s.name;
  }
  EXPECT_FALSE(Has("sub")) << "the emptied folder goes with it";
  EXPECT_EQ(Ledger("SELECT COUNT(*) FROM sync_asset_ledger WHERE path = 'sub/b.jpg'"), 0);

  // A main till whose folder looks lost removes nothing and says so once.
  Drop("a.png");
  Drop("c.png");
  Drop("fake.png");
  // Three and five hours on, the pictures have been missing for well over an hour and no basket is
  // busy. Only the check for an empty main folder still keeps them, and it leaves an open problem
  // for someone to see.
  for (int h : {3, 5}) {
    now_ = first + std::chrono::hours(h);
    ASSERT_TRUE(Sync());
  }
  EXPECT_TRUE(Has("a.png"));
  EXPECT_TRUE(Has("c.png"));
  EXPECT_TRUE(logging::HasOpenProblem("sync.asset_prune_held.items"));
}

TEST_F(PictureCopy, PathsLeavingTheFolderAreRefused) {
  // The length 7 is given because a plain literal would end at the zero byte and test just "a".
  // The list also covers a parent folder, absolute paths, a backslash, a drive letter, a line
  // break and a blank name.
  for (const std::string& bad : std::vector<std::string>{"../etc/passwd", "/etc/passwd", "a\\b.png", "c:x.png", std::string("a\0b.png", 7), "a\nb.png", " "}) {
    EXPECT_FALSE(rp::safeAssetPath("/data/items", bad)) << bad;
  }
  EXPECT_EQ(rp::safeAssetPath("/data/items", "x/./y.png")->generic_string(), "/data/items/x/y.png");
  // The escaped slash is decoded before the check, so this asks for "../secret" and is refused as
  // a path, not answered as a missing file.
  Answer a = Call("GET", "/api/sync/assets/file?path=..%2Fsecret", "", {"Authorization: Bearer bar-secret"});
  EXPECT_EQ(a.status, 400);
  EXPECT_NE(a.body.find("Invalid path"), std::string::npos) << a.body;
  EXPECT_EQ(Call("GET", "/api/sync/assets", "", {"Authorization: Bearer nope"}).status, 401);
}

// The picture answer is the standard file answer: a byte range, a date to
// revalidate by, 404 for a file that is not there.
TEST_F(PictureCopy, ThePictureRouteAnswersRangesAndRevalidation) {
  Put("r.png", Png("range"));
  const std::string auth = "Authorization: Bearer bar-secret";
  Answer whole = Call("GET", "/api/sync/assets/file?path=r.png", "", {auth});
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_EQ(whole.body, Png("range"));
  EXPECT_EQ(whole.Header("Content-Type"), "image/png");
  // The file is 8 signature bytes and "range", 13 in all. Bytes 8 to 10, both ends included, are
  // therefore "ran". A range starting at 99 lies past the end and gives 416.
  Answer part = Call("GET", "/api/sync/assets/file?path=r.png", "", {auth, "Range: bytes=8-10"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "ran");
  EXPECT_EQ(part.Header("Content-Range"), "bytes 8-10/13");
  EXPECT_EQ(Call("GET", "/api/sync/assets/file?path=r.png", "", {auth, "Range: bytes=99-"}).status, 416);
  // The date is the server's own Last-Modified sent back unchanged, which has to count as not
  // modified; the 304 then carries no body.
  Answer same = Call("GET", "/api/sync/assets/file?path=r.png", "",
                     {auth, "If-Modified-Since: " + whole.Header("Last-Modified")});
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(same.body, "");
  EXPECT_EQ(Call("GET", "/api/sync/assets/file?path=gone.png", "", {auth}).status, 404);
}

}  // namespace
}  // namespace cv::pages::replication
