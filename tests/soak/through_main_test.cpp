// Shop-wide data through the main till, with real programs: a main till and
// two additional tills joined by its code, each reaching it only through a
// fault proxy of the test. Held sales and tables are decided once for the
// shop, a claim whose answer is lost loses no order, a till killed between
// its voucher reservation and its sale gives the reservation back when it
// starts again, order status crosses the tills, also over a restart of the
// main till, and a customer or the sample set is erased on the main till
// first.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <ctime>
#include <fstream>
#include <mutex>
#include <thread>

#include "tests/e2e/support/fleet_till.h"
#include "tests/support/fake_clock.h"
#include "tests/soak/fault_proxy.h"
#include "tests/support/eventually.h"

namespace cv::soak {
namespace {

using testsupport::FakeClockUnavailable;

using e2e::Encode;
using e2e::Reply;
using e2e::Till;
using nlohmann::json;
using testsupport::Eventually;

constexpr const char* kPin = "2468";
const std::vector<std::string> kHx{"HX-Request: true"};

// A live stream of a till's own order-status events, read on a thread.
class StatusStream {
 public:
  StatusStream(const Till& t, const std::string& cookie) {
    url_ = t.Base() + "/api/orders/stream";
    cookie_ = "Cookie: " + cookie;
    reader_ = std::thread([this] { Read(); });
    // The stream subscribes before it answers: from its head on, no change is missed.
    EXPECT_TRUE(Eventually([&] { return open_.load(); })) << url_;
  }
  ~StatusStream() {
    stop_ = true;
    reader_.join();
  }
  bool Saw(const std::string& receipt, const std::string& status) {
    return Eventually([&] {
      std::lock_guard lock(mu_);
      return text_.find("\"receipt_no\":\"" + receipt + "\"") != std::string::npos &&
             text_.find("\"status\":\"" + status + "\"") != std::string::npos;
    });
  }

 private:
  void Read() {
    CURL* c = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, cookie_.c_str());
    curl_easy_setopt(c, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, size_t size, size_t n, void* self) {
      auto* s = static_cast<StatusStream*>(self);
      std::lock_guard lock(s->mu_);
      s->text_.append(p, size * n);
      return size * n;
    });
    curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, +[](char* p, size_t size, size_t n, void* self) {
      if (std::string_view(p, size * n) == "\r\n") static_cast<StatusStream*>(self)->open_ = true;
      return size * n;
    });
    curl_easy_setopt(c, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, +[](void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
      return static_cast<StatusStream*>(self)->stop_.load() ? 1 : 0;
    });
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, this);
    // What arrived is what the reads after it check.
    (void)curl_easy_perform(c);
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
  }
  std::string url_, cookie_;
  std::mutex mu_;
  std::string text_;
  std::atomic<bool> stop_{false}, open_{false};
  std::thread reader_;
};

// Three tills for the whole suite: forming them is the slow part.
class ThroughMainTill : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path().string() + "/cv-through-main-" + std::to_string(::getpid());
    std::filesystem::remove_all(dir_);
    for (int i = 0; i < 3; ++i) {
      tills_.push_back(std::make_unique<Till>(dir_ + "/till" + std::to_string(i)));
      tills_.back()->Env["CV_TEST_SYNC_INTERVAL_SCALE"] = "0.05";
    }
    Till& main = *tills_[0];
    // The main till's wall clock through Debian's libfaketime, stepped by the
    // table case; its monotonic clock stays true.
    if (FakeClockUnavailable().empty()) {
      StepMainClock(0);
      main.Env.merge(testsupport::FakeClockEnv(dir_ + "/clock"));
    }
    main.Start();
    main.SetUp("Corner Cafe", "Front counter", kPin);
    const char* shop_data[] = {
        "INSERT INTO items (id, name, sku, base_price) VALUES ('item-tea', 'Tea', 'TEA-1', 250)",
        "INSERT INTO inventory (id, item_id, location_id, quantity) VALUES ('inv-tea', 'item-tea', 'loc_main', 1000)",
        "INSERT INTO tables (id, label, created_at, updated_at) VALUES ('tbl-5', 'Five', '2026-01-01', '2026-01-01')",
        "INSERT INTO vouchers (id, original_amount, balance, currency, voucher_type, purpose, status, created_at) "
        "VALUES ('V-1', 1000, 1000, 'EUR', 'multi_purpose', 'multi_purpose', 'active', '2026-01-01T00:00:00Z')",
    };
    for (const char* sql : shop_data) ASSERT_TRUE(main.Exec(sql)) << sql;
    ASSERT_EQ(main.Do("POST", "/api/sync/sales-mirror/enable").status, 200);
    for (int i = 1; i < 3; ++i) {
      proxies_.push_back(std::make_unique<FaultProxy>(main.Port()));
      e2e::joinByCode(main, *tills_[i], "Till " + std::to_string(i),
                      "https://127.0.0.1:" + std::to_string(proxies_.back()->port()));
      if (::testing::Test::HasFatalFailure()) return;
      // The floor plan is the test's fixture on every till.
      ASSERT_TRUE(tills_[i]->Exec("INSERT OR IGNORE INTO tables (id, label, created_at, updated_at) VALUES "
                                  "('tbl-5', 'Five', '2026-01-01', '2026-01-01')"));
    }
    for (auto& t : tills_) SignIn(*t);
  }
  static void TearDownTestSuite() {
    tills_.clear();
    proxies_.clear();
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override {
    for (auto& p : proxies_) p->Set(Fault::kPass);
  }
  // The main till's wall clock moved on by seconds (replaced whole, never read half written).
  static inline long offset = 0;  // of the main till's clock, in seconds
  static void StepMainClock(long seconds) {
    offset += seconds;
    std::filesystem::create_directories(dir_);
    testsupport::SetFakeClock(dir_ + "/clock", static_cast<int>(offset));
  }
  static void SignIn(Till& t) { EXPECT_EQ(t.Do("POST", "/api/auth/login", Encode({{"pin", kPin}})).status, 303); }
  static Till& T(int i) { return *tills_[i]; }
  static FaultProxy& LinkOf(int i) { return *proxies_[i - 1]; }
  // Whether the till's order-status bridge follows the main till's stream now.
  static bool BridgeUp(int i) {
    const std::string out = T(i).Output();
    size_t last = out.rfind("orders stream bridge: ");
    return last != std::string::npos && out.compare(last, 40, "orders stream bridge: following the main") == 0;
  }
  static std::string Lines(int i, const std::string& word) {
    std::istringstream in(T(i).Output());
    std::string out;
    for (std::string l; std::getline(in, l);) {
      if (l.find(word) != std::string::npos) out += l + "\n";
    }
    return out;
  }
  static std::string TillID(int i) { return T(i).Value("SELECT value FROM settings WHERE key = 'sync.till_id'"); }

  static void Scan(int i) {
    Reply r = T(i).Do("POST", "/api/pos/scan", "code=TEA-1", kHx);
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // A cash sale of one tea; its receipt number.
  static std::string Sell(int i, const json& payments = nullptr) {
    Scan(i);
    json body = payments.is_null() ? json::object() : json{{"payments", payments}};
    Reply paid = T(i).Do("POST", "/api/pos/tender", body.dump(),
                         {"Accept: application/json", "Content-Type: application/json"});
    EXPECT_EQ(paid.status, 200) << paid.body;
    json a = json::parse(paid.body, nullptr, false);
    return a.is_object() && a["data"].is_object() ? a["data"].value("receiptNo", "") : "";
  }

  static inline std::string dir_;
  static inline std::vector<std::unique_ptr<Till>> tills_;
  static inline std::vector<std::unique_ptr<FaultProxy>> proxies_;
};

// A basket parked at a table on one till is on every till's list; another
// till takes it once for the shop, even when the answer to its claim is
// lost on the way back, and neither the parking till nor the main till can
// take it again. The table is decided on the main till meanwhile.
TEST_F(ThroughMainTill, AHeldOrderIsTakenOnceForTheShopAndALostClaimAnswerLosesNothing) {
  auto main_claim = [] { return T(0).Value("SELECT COALESCE(MAX(till_id), '-') FROM table_claims WHERE table_id = 'tbl-5'"); };
  Scan(1);
  // A claim that outran its 800 ms fell back to this till alone: it is put again until the main till holds it.
  ASSERT_TRUE(Eventually([&] {
    if (main_claim() == TillID(1)) return true;
    // Let go and put again; the claim the wait looks at is what counts.
    (void)T(1).Do("POST", "/api/pos/table", "table_id=", kHx);
    (void)T(1).Do("POST", "/api/pos/table", "table_id=tbl-5", kHx);
    return false;
  })) << T(1).Output();
  // Till 2 is refused; a claim of its own that outran its wait is let go again.
  EXPECT_TRUE(Eventually([&] {
    if (T(2).Do("POST", "/api/pos/table", "table_id=tbl-5", kHx).body.find("That table is already occupied") !=
        std::string::npos) {
      return true;
    }
    // Let go again; the refusal the wait looks at is what counts.
    (void)T(2).Do("POST", "/api/pos/table", "table_id=", kHx);
    return false;
  }));
  EXPECT_EQ(main_claim(), TillID(1)) << "the main till's claim stays with the till that took the table";

  Reply parked = T(1).Do("POST", "/api/pos/hold", "label=Window", kHx);
  ASSERT_NE(parked.body.find("Sale held"), std::string::npos) << parked.body;
  const std::string id = T(0).Value("SELECT id FROM held_sales WHERE label = 'Window'");
  ASSERT_EQ(T(0).Value("SELECT table_id FROM held_sales WHERE id = '" + id + "'"), "tbl-5");
  Reply strip = T(2).Do("GET", "/ui/parked-orders");
  EXPECT_NE(strip.body.find("Window"), std::string::npos) << "another till's list shows it: " << strip.body;

  // The main till takes the claim; its answer never reaches till 2.
  // A resume whose 300 ms ran out before its request left is simply made again.
  LinkOf(2).Set(Fault::kDropReply);
  ASSERT_TRUE(Eventually([&] {
    Reply lost = T(2).Do("POST", "/api/pos/resume", "id=" + id, kHx);
    EXPECT_EQ(lost.body.find("Sale resumed"), std::string::npos) << lost.body;
    return T(0).Value("SELECT COUNT(*) FROM held_sales WHERE id = '" + id + "'") == "0";
  })) << "the claim reached the main till";
  LinkOf(2).Set(Fault::kPass);
  // Asked again, the main till hands the same till the order it took.
  ASSERT_TRUE(Eventually([&] {
    return T(2).Do("POST", "/api/pos/resume", "id=" + id, kHx).body.find("Sale resumed") != std::string::npos;
  })) << T(2).Output();
  for (int other : {1, 0}) {
    Reply again = T(other).Do("POST", "/api/pos/resume", "id=" + id, kHx);
    EXPECT_NE(again.body.find("Held sale not found"), std::string::npos) << "till " << other << ": " << again.body;
  }
  EXPECT_EQ(T(1).Value("SELECT COUNT(*) FROM held_sales"), "0") << "the parking till dropped its copy";
  // Clearing the basket for the next case; the checks above are done.
  (void)T(2).Do("POST", "/api/pos/reset", Encode({{"override_pin", kPin}}), kHx);
}

// The till dies after the main till reserved the voucher for its sale and
// before the sale is stored: at its next start it gives the reservation
// back from its own record, so the customer's balance is whole again.
TEST_F(ThroughMainTill, AVoucherReservedByATillKilledBeforeItsSaleIsGivenBackAtItsRestart) {
  const std::string balance = "SELECT balance FROM vouchers WHERE id = 'V-1'";
  ASSERT_EQ(T(0).Value(balance), "1000");
  T(1).Env["CV_FAULT_POINT"] = "tender.after_voucher_reserve:1";
  T(1).Kill();
  T(1).Start();
  SignIn(T(1));
  Scan(1);
  // The voucher's balance after it is what the checks below read.
  (void)T(1).Do("POST", "/api/pos/tender",
                json{{"payments", {{{"method", "voucher"}, {"amount", 250}, {"voucher_id", "V-1"}}}}}.dump(),
                {"Accept: application/json", "Content-Type: application/json"});
  ASSERT_TRUE(Eventually([&] { return !T(1).Running(); })) << "never reached the point: " << T(1).Output();
  EXPECT_EQ(T(0).Value(balance), "750") << "reserved on the main till";
  EXPECT_EQ(T(1).Value("SELECT voucher_id || ':' || state FROM voucher_reservations_out"), "V-1:reserving");
  EXPECT_EQ(T(1).Value("SELECT COUNT(*) FROM sales WHERE id IN (SELECT sale_id FROM voucher_reservations_out)"), "0")
      << "the sale was never stored";

  T(1).Env.erase("CV_FAULT_POINT");
  T(1).Kill();
  T(1).Start();
  SignIn(T(1));
  ASSERT_TRUE(Eventually([&] { return T(0).Value(balance) == "1000"; })) << T(1).Output();
  EXPECT_TRUE(Eventually([&] { return T(1).Value("SELECT COUNT(*) FROM voucher_reservations_out") == "0"; }));
}

// A status change on any till reaches every till's boards; with the main
// till away a change is kept, the stream bridge backs off, and once the main
// till is back the kept change arrives before the stream reconnects.
TEST_F(ThroughMainTill, OrderStatusCrossesTillsAndAChangeKeptWhileTheMainTillWasAwayArrives) {
  const std::string receipt = Sell(1);
  ASSERT_FALSE(receipt.empty());
  const std::string status_on_main = "SELECT COALESCE(order_status, '') FROM sales WHERE receipt_no = '" + receipt + "'";
  ASSERT_TRUE(Eventually([&] { return T(0).Value(status_on_main) != "(no row)"; })) << "the sale reached the main till";
  {
    ASSERT_TRUE(Eventually([] { return BridgeUp(1) && BridgeUp(2); })) << Lines(1, "orders") << Lines(2, "orders");
    StatusStream main_board(T(0), T(0).Cookie()), other_board(T(2), T(2).Cookie());
    Reply changed = T(1).Do("POST", "/api/orders/" + receipt + "/status", "status=preparing", kHx);
    ASSERT_EQ(changed.status, 200) << changed.body;
    EXPECT_TRUE(main_board.Saw(receipt, "preparing"));
    EXPECT_TRUE(other_board.Saw(receipt, "preparing")) << "another additional till hears it through its bridge";
    EXPECT_EQ(T(0).Value(status_on_main), "preparing");
  }

  T(0).Stop();
  const size_t before = T(1).Output().size();
  Reply kept = T(1).Do("POST", "/api/orders/" + receipt + "/status", "status=ready", kHx);
  ASSERT_EQ(kept.status, 200) << kept.body;
  EXPECT_EQ(T(1).Value("SELECT status FROM order_status_for_main_till WHERE receipt_no = '" + receipt + "'"), "ready");
  // Connections that fail wait longer each time: 2 s, then 4 s.
  ASSERT_TRUE(Eventually([&] { return T(1).Output().find("retrying in 4s", before) != std::string::npos; }))
      << T(1).Output().substr(before);
  T(0).Start();
  SignIn(T(0));
  ASSERT_TRUE(Eventually([&] { return T(0).Value(status_on_main) == "ready"; })) << T(1).Output().substr(before);
  EXPECT_TRUE(Eventually([&] { return T(1).Value("SELECT COUNT(*) FROM order_status_for_main_till") == "0"; }));
  // Once the bridge follows again, a change on the main till reaches till 1's board.
  ASSERT_TRUE(Eventually([] { return BridgeUp(1); })) << T(1).Output().substr(before);
  StatusStream board(T(1), T(1).Cookie());
  Reply collected = T(0).Do("POST", "/api/orders/" + receipt + "/status", "status=collected", kHx);
  ASSERT_EQ(collected.status, 200) << collected.body;
  EXPECT_TRUE(board.Saw(receipt, "collected")) << T(1).Output().substr(before);
}

// Another till's order changed while the main till is slow to answer (each
// piece on the link held half a second): the main till applies it, and the
// till that sent it never says the order is not found: it shows the main
// till's answer, or, past its wait, that the change was sent; and a change
// sent but not confirmed is sent again until the main till confirms it.
TEST_F(ThroughMainTill, AnOrderChangedWhileTheMainTillIsSlowIsNeverNotFound) {
  const std::string receipt = Sell(1);
  ASSERT_FALSE(receipt.empty());
  const std::string status_on_main = "SELECT COALESCE(order_status, '') FROM sales WHERE receipt_no = '" + receipt + "'";
  ASSERT_TRUE(Eventually([&] { return T(0).Value(status_on_main) != "(no row)"; })) << "the sale reached the main till";
  ASSERT_EQ(T(2).Value("SELECT COUNT(*) FROM sales WHERE receipt_no = '" + receipt + "'"), "0")
      << "till 2 holds no such sale of its own";
  LinkOf(2).Set(Fault::kDelay, 500);
  Reply changed = T(2).Do("POST", "/api/orders/" + receipt + "/status", "status=preparing", kHx);
  EXPECT_TRUE(changed.status == 200 || changed.status == 202) << changed.status << " " << changed.body;
  EXPECT_EQ(changed.body.find("Order not found"), std::string::npos) << changed.body;
  if (changed.status == 200) {
    EXPECT_NE(changed.body.find("data-status=\"preparing\""), std::string::npos) << changed.body;
  } else {
    EXPECT_NE(changed.body.find("Sent to the main till"), std::string::npos) << changed.body;
  }
  ASSERT_TRUE(Eventually([&] { return T(0).Value(status_on_main) == "preparing"; })) << Lines(2, "order");
  LinkOf(2).Set(Fault::kPass);
  EXPECT_TRUE(Eventually([&] { return T(2).Value("SELECT COUNT(*) FROM order_status_for_main_till") == "0"; }))
      << Lines(2, "order");
}

// A claim on the main till holds while its till is heard from; once that
// till has been silent for 120 s by the main till's clock, another till's
// claim takes the table. The main till's clock is stepped, the silent till
// cut off by its link.
TEST_F(ThroughMainTill, AClaimGivesWayOnlyOnceItsTillWasSilentFor120s) {
  if (std::string why = FakeClockUnavailable(); !why.empty()) GTEST_SKIP() << why;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(T(i).Exec("INSERT OR IGNORE INTO tables (id, label, created_at, updated_at) VALUES "
                          "('tbl-7', 'Seven', '2026-01-01', '2026-01-01')"));
  }
  auto holder = [] { return T(0).Value("SELECT COALESCE(MAX(till_id), '-') FROM table_claims WHERE table_id = 'tbl-7'"); };
  // A claim that outran its wait stood only on its own till: it is let go and put again.
  auto take = [&](int i) {
    return Eventually([&] {
      if (holder() == TillID(i)) return true;
      // Let go and put again; the holder the wait looks at is what counts.
      (void)T(i).Do("POST", "/api/pos/table", "table_id=", kHx);
      (void)T(i).Do("POST", "/api/pos/table", "table_id=tbl-7", kHx);
      return false;
    });
  };
  auto refused = [&](int i) {
    return Eventually([&] {
      if (T(i).Do("POST", "/api/pos/table", "table_id=tbl-7", kHx).body.find("That table is already occupied") !=
          std::string::npos) {
        return true;
      }
      // Let go again; the refusal the wait looks at is what counts.
      (void)T(i).Do("POST", "/api/pos/table", "table_id=", kHx);
      return false;
    });
  };
  Scan(1);
  ASSERT_TRUE(take(1)) << T(1).Output();
  LinkOf(1).Set(Fault::kRefuse);
  // Well inside the 120 s (the steps of the test itself take a few real seconds).
  StepMainClock(100);
  EXPECT_TRUE(refused(2));
  EXPECT_EQ(holder(), TillID(1));
  // A request of till 1 under way when its link was cut may have landed
  // after the step: the silence counts from what the main till last heard.
  const long heard = std::atol(
      T(0).Value("SELECT strftime('%s', last_seen_at) FROM tills WHERE id = '" + TillID(1) + "'").c_str());
  ASSERT_GT(heard, 0);
  StepMainClock(std::max(0L, heard + 125 - (static_cast<long>(std::time(nullptr)) + offset)));
  EXPECT_TRUE(take(2)) << "silent for over 120 s, till 1 gives the table way";
  // Letting the table go at the end; the check above is done.
  (void)T(2).Do("POST", "/api/pos/table", "table_id=", kHx);
}

// Customers are the shop's: another till erases one on the main till first,
// and every till's copy follows with the pull, the sale she was on included.
// With the main till away the erasure is refused after the PIN and nobody
// is erased anywhere.
TEST_F(ThroughMainTill, ACustomerErasedOnAnotherTillIsErasedOnTheMainTillFirst) {
  ASSERT_TRUE(T(0).Exec("INSERT INTO customers (id, name, phone) VALUES ('cust-ana', 'Ana Quillfeather', '0170 1234567')"));
  const std::string ana = "SELECT COUNT(*) FROM customers WHERE id = 'cust-ana' AND name = 'Ana Quillfeather'";
  ASSERT_TRUE(Eventually([&] { return T(1).Value(ana) == "1" && T(2).Value(ana) == "1"; }))
      << "the pull brought her: " << T(1).Output();
  // Till 2's sale is hers.
  Reply linked = T(2).Do("POST", "/api/pos/scan", "code=cust-ana", kHx);
  ASSERT_NE(linked.body.find("Ana Quillfeather"), std::string::npos) << linked.body;
  ASSERT_NE(T(2).Do("GET", "/").body.find("Ana Quillfeather"), std::string::npos);
  const std::string erase = Encode({{"id", "cust-ana"}, {"override_pin", kPin}});

  LinkOf(1).Set(Fault::kRefuse);
  Reply away = T(1).Do("POST", "/api/data/customers/erase", erase);
  EXPECT_EQ(away.status, 502) << away.body;
  EXPECT_NE(away.body.find("reach the main till — customers are erased on the main till"), std::string::npos)
      << away.body;
  for (int i : {0, 1}) EXPECT_EQ(T(i).Value(ana), "1") << "till " << i;
  EXPECT_EQ(T(1).Value("SELECT COUNT(*) FROM audit_log WHERE action = 'customer_erased'"), "0");

  LinkOf(1).Set(Fault::kPass);
  Reply erased = T(1).Do("POST", "/api/data/customers/erase", erase);
  ASSERT_EQ(erased.status, 200) << erased.body << T(1).Output();
  EXPECT_NE(erased.body.find("customer erased"), std::string::npos) << erased.body;
  EXPECT_EQ(T(0).Value("SELECT COUNT(*) FROM customers WHERE id = 'cust-ana'"), "0") << "erased on the main till";
  EXPECT_EQ(T(0).Value("SELECT COUNT(*) FROM audit_log WHERE action = 'customer_erased' AND entity_id = 'cust-ana'"),
            "1");
  EXPECT_EQ(T(0).Value("SELECT json_extract(data_json, '$.till_id') FROM audit_log "
                       "WHERE action = 'catalog_changed_via_till' AND entity_id = 'cust-ana'"),
            TillID(1));
  EXPECT_TRUE(Eventually([&] { return T(1).Value("SELECT COUNT(*) FROM customers WHERE id = 'cust-ana'") == "0"; }))
      << "the pull takes her from this till's copy: " << T(1).Output();
  EXPECT_TRUE(Eventually([&] { return T(2).Value("SELECT COUNT(*) FROM customers WHERE id = 'cust-ana'") == "0"; }));
  EXPECT_EQ(T(2).Do("GET", "/").body.find("Ana Quillfeather"), std::string::npos) << "and leaves till 2's sale";
  EXPECT_EQ(T(1).Value("SELECT COUNT(*) FROM audit_log WHERE action = 'customer_erased'"), "0")
      << "erased once, on the main till";
}

// The sample set is shop data as well: another till removes it on the main
// till, and only once the main till is back.
TEST_F(ThroughMainTill, TheSampleSetIsRemovedOnTheMainTillForAnotherTill) {
  Reply loaded = T(0).Do("POST", "/api/import/sample-data", "", kHx);
  ASSERT_EQ(loaded.status, 200) << loaded.body;
  // What a till still offers: a row its own history refers to is retired in place by the pull.
  const std::string samples = "SELECT (SELECT COUNT(*) FROM items WHERE is_sample_data = 1 AND is_active = 1) + "
                              "(SELECT COUNT(*) FROM customers WHERE is_sample_data = 1 AND name <> '')";
  const std::string on_main = T(0).Value(samples);
  ASSERT_NE(on_main, "0");
  ASSERT_TRUE(Eventually([&] { return T(2).Value(samples) == on_main; })) << T(2).Output();

  LinkOf(2).Set(Fault::kRefuse);
  Reply away = T(2).Do("POST", "/api/settings/remove-demo-catalogue", "", kHx);
  EXPECT_NE(away.body.find("reach the main till"), std::string::npos) << away.body;
  for (int i : {0, 2}) EXPECT_EQ(T(i).Value(samples), on_main) << "till " << i;

  LinkOf(2).Set(Fault::kPass);
  Reply removed = T(2).Do("POST", "/api/settings/remove-demo-catalogue", "", kHx);
  EXPECT_NE(removed.body.find("sample records"), std::string::npos) << removed.body << T(2).Output();
  EXPECT_EQ(T(0).Value(samples), "0") << "removed on the main till";
  EXPECT_EQ(T(0).Value("SELECT COUNT(*) FROM audit_log WHERE action = 'catalog_changed_via_till' AND entity_id = "
                       "'demo_data'"),
            "1");
  EXPECT_TRUE(Eventually([&] { return T(2).Value(samples) == "0"; })) << T(2).Output();
  EXPECT_EQ(T(2).Value("SELECT COUNT(*) FROM audit_log WHERE action = 'demo_data_removed'"), "0");
}

}  // namespace
}  // namespace cv::soak
