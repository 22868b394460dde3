/*
 * Checks the cloud link's gate, roster row, sale conversions and fleet status against fixed
 * inputs. The gate and row tests are tables, and the conversions work on hand-built sales, so none
 * of these needs a database. The status and lookup tests run on the pages fixture, because they
 * read tills, registers and sales from its tables. Expected keys and signs are written out, so a
 * change to a translation key, a sign rule or a limit shows up here.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>

#include "internal/cloud/enrol/enrol.h"
#include "internal/config/config.h"
#include "internal/pages/cloud_link.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/sales/sale_detail_repo.h"
#include "internal/tilllink/hub.h"

namespace cv::pages {
namespace {

using namespace std::chrono_literals;

// Settings held in a map, so that the gate can be tested without a database. No call fails, and a
// key that is not in the map reads as an empty optional, not as an empty string.
class MapSettings final : public enroll::Settings {
 public:
  std::map<std::string, std::string, std::less<>> v;
  Result<std::optional<std::string>> Get(const Context&, std::string_view key) override {
    auto it = v.find(key);
    if (it == v.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  Status Set(const Context&, std::string_view key, std::string_view value) override {
    v[std::string(key)] = std::string(value);
    return Ok();
  }
  Result<std::string> GetOrCreate(const Context&, std::string_view key, std::string_view value) override {
    // try_emplace leaves an existing value alone and returns it; the given value is stored only
    // for a new key.
    return v.try_emplace(std::string(key), value).first->second;
  }
  Status SetMany(const Context&, const std::map<std::string, std::string>& values) override {
    for (auto& [k, x] : values) v[k] = x;
    return Ok();
  }
};

// The gate, first reason wins: a missing credential part, a followed main
// till, then anything but the realtime tier held always.
TEST(CloudLinkGate, ReasonsInOrder) {
  // An empty want stands for an open gate. Each closed row fails one check while the others would
  // pass, so the reason can come from that check alone.
  struct Case {
    std::string name, endpoint, token, primary, tier, mode, want;
  } cases[] = {
      {"no endpoint", "", "tok", "", "realtime", "always", "unenrolled"},
      {"no token", "https://c.example", "", "", "realtime", "always", "unenrolled"},
      {"follows a main till", "https://c.example", "tok", " http://10.0.0.2:8080 ", "realtime", "always",
       "not_main_till"},
      {"blank main till", "https://c.example", "tok", "  ", "realtime", "always", ""},
      {"periodic", "https://c.example", "tok", "", "periodic", "", "tier_periodic"},
      {"on demand", "https://c.example", "tok", "", "realtime", "on_demand", "tier_periodic"},
      {"open", "https://c.example", "tok", "", "realtime", "always", ""},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.Marketplace.EndpointURL = c.endpoint;
    // The store id is the same in all rows; the missing credential parts tried here are endpoint
    // and token.
    cfg.Marketplace.StoreID = "store-1";
    cfg.Marketplace.MerchantToken = c.token;
    MapSettings s;
    // The keys are present in each row, so "no main till" is tested as a stored empty string, not
    // as an absent key.
    s.v = {{"sync.primary_url", c.primary}, {"cloud.link_tier", c.tier}, {"cloud.link_mode", c.mode}};
    auto [target, reason] = cloudLinkGate(Context::Background(), cfg, s);
    EXPECT_EQ(reason, c.want) << c.name;
    if (c.want.empty()) {
      EXPECT_EQ(target.BaseURL, "https://c.example") << c.name;
      EXPECT_EQ(target.StoreID, "store-1") << c.name;
      EXPECT_EQ(target.Bearer, "tok") << c.name;
    } else {
      // A closed gate must give back a wholly default target, with no part of the credentials in
      // it.
      EXPECT_EQ(target, cloudlink::Target{}) << c.name;
    }
  }
}

// The roster's row: the client's state is judged before the gate.
TEST(CloudLinkRow, StateBeforeGate) {
  using namespace cloudlink;
  // The row view takes nanoseconds since the epoch, so the 1766000000 seconds are multiplied by
  // 1000000000 here.
  const int64_t next = std::chrono::duration_cast<std::chrono::nanoseconds>(1766000000s).count();
  struct Case {
    std::string gate;
    int32_t state, reason;
    int64_t next;
    std::string code, hint;
    // Whether the row carries a time for the next attempt. Reconnecting and busy rows come with
    // and without one, and the hint changes with it.
    bool time_shown;
  } cases[] = {
      {"unenrolled", StateLinked, 0, 0, "", "", false},
      {"", StateConnecting, 0, next, "reconnecting", "hint_reconnecting", true},
      {"", StateConnecting, 0, 0, "reconnecting", "hint_reconnecting_now", false},
      {"tier_periodic", StateLinked, 0, 0, "live", "hint_live", false},
      {"", StateWaiting, ReasonNotMainTill, 0, "paused_not_main", "hint_paused_not_main", false},
      {"", StateWaiting, ReasonTierPeriodic, 0, "paused_tier", "hint_paused_tier", false},
      {"", StateWaiting, ReasonRetryAfter, next, "paused_busy", "hint_paused_busy_retry", true},
      {"", StateWaiting, ReasonRetryAfter, 0, "paused_busy", "hint_reconnecting_now", false},
      {"", StateWaiting, ReasonCredentialRequired, 0, "paused_credential", "hint_paused_credential", false},
      {"", StateWaiting, ReasonBusy, 0, "paused_busy", "hint_paused_busy", false},
      {"", StateWaiting, ReasonNone, 0, "paused_busy", "hint_paused_busy", false},
      {"not_main_till", StateRevoked, 0, 0, "stopped", "hint_stopped", false},
      {"not_main_till", StateIdle, 0, 0, "periodic", "hint_periodic_not_main", false},
      {"tier_periodic", StateIdle, 0, 0, "periodic", "hint_periodic_tier", false},
      {"", StateIdle, 0, 0, "connecting", "hint_connecting", false},
  };
  for (const auto& c : cases) {
    // Names the gate, state and reason in a failure, as the rows have no name of their own.
    SCOPED_TRACE(c.gate + " " + std::to_string(c.state) + "/" + std::to_string(c.reason));
    cloudLinkRowView v = cloudLinkRowViewOf(c.gate, c.state, c.reason, c.next, "en-GB");
    EXPECT_EQ(v.Show, !c.code.empty());
    EXPECT_EQ(v.Code, c.code);
    // The hint is listed apart from the code because one code can have several: "periodic"
    // explains itself by main till or by tier.
    EXPECT_EQ(v.HintKey, c.code.empty() ? "" : "tills.cloud_link." + c.hint);
    // For the shown rows the label suffix equals the code, so the table needs no column for it.
    if (!c.code.empty()) { EXPECT_EQ(v.LabelKey, "tills.cloud_link.state_" + c.code); }
    // Only the presence of the time is compared, as its text depends on the local zone and the
    // locale.
    EXPECT_EQ(!v.NextAttempt.empty(), c.time_shown);
  }
}

// Builds a stored sale with a header discount of 100 and a tax of 200. total sets the header's
// subtotal and total alone; the lines and the payment stay at 1250 whatever is passed.
sales::SaleDetail storedSale(std::string type, int64_t total, std::string tender, std::string created) {
  sales::SaleDetail s{.ID = "sale-1", .ReceiptNo = "R-1", .Status = "completed", .SaleType = std::move(type),
                      .TenderType = std::move(tender), .Currency = "EUR", .Subtotal = total, .DiscountTotal = 100,
                      .TaxTotal = 200, .Total = total, .ServiceCharge = 0, .CreatedAt = std::move(created)};
  // Two lines, the first of quantity 2 at 625, so the item count of 2 expected below counts lines,
  // not units.
  s.Lines = {{.Name = "Tea", .Qty = 2, .UnitPrice = 625, .LineTotal = 1250}, {.Name = "Cake", .LineTotal = 0}};
  s.Payments = {{.Method = "cash", .Amount = 1250, .ChangeGiven = 50}};
  return s;
}

// Sale notices and details: a return is negative in its header only; the
// tender is trimmed and lower-cased; a time that does not parse is now for
// the notice and empty in the detail.
TEST(CloudLinkSale, NoticesAndDetailsOfStoredSales) {
  const Time now = Time(std::chrono::seconds(1766000000));
  // The tender has blanks and capitals to be cleaned, and the time an offset of one hour: 10:00 at
  // +01:00 must come out as 09:00 UTC.
  auto ret = storedSale("return", 1250, " CASH ", "2026-12-19T10:00:00+01:00");
  cloudlink::SaleNotice n = cloudLinkSaleOf(now, ret);
  EXPECT_EQ(n.total_minor, -1250);
  EXPECT_TRUE(n.refund);
  EXPECT_FALSE(n.void_);
  EXPECT_EQ(n.tender_kind, "cash");
  EXPECT_EQ(n.item_count, 2);
  EXPECT_EQ(FormatRFC3339UTC(n.time), "2026-12-19T09:00:00Z");
  // The conversion does not know the till; publishCloudLinkSale fills the id in afterwards.
  EXPECT_EQ(n.till_id, "");

  // The names and the till id come from the provenance, not from the sale, which has none of them
  // set.
  auto d = cloudLinkSaleDetailOf({.TillID = "till-2", .RegisterName = "Front", .CashierName = "Ana"}, ret);
  EXPECT_EQ(d.total_minor, -1250);
  EXPECT_EQ(d.subtotal_minor, -1250);
  // The sign rule covers each header amount, not just the total: the stored 100 and 200 turn
  // negative as well.
  EXPECT_EQ(d.discount_total_minor, -100);
  EXPECT_EQ(d.tax_total_minor, -200);
  EXPECT_EQ(d.lines.at(0).line_total_minor, 1250);  // lines are never negated
  EXPECT_EQ(d.payments.at(0).amount_minor, 1250);
  EXPECT_EQ(d.created_at, "2026-12-19T09:00:00Z");
  EXPECT_EQ(d.till_id, "till-2");
  EXPECT_EQ(d.register_name, "Front");
  EXPECT_EQ(d.cashier_name, "Ana");

  // The opposite case: a type other than "return" keeps its signs, a blank tender becomes
  // "unknown" and the time cannot be parsed.
  auto sale = storedSale("sale", 900, "  ", "yesterday");
  n = cloudLinkSaleOf(now, sale);
  EXPECT_EQ(n.total_minor, 900);
  EXPECT_FALSE(n.refund);
  EXPECT_EQ(n.tender_kind, "unknown");
  EXPECT_EQ(n.time, now);
  EXPECT_EQ(cloudLinkSaleDetailOf({}, sale).created_at, "");
  EXPECT_EQ(cloudLinkSaleDetailOf({}, sale).discount_total_minor, 100);
}

// Tries one minute on either side of each bound: 9 and 11 minutes back, 1 and 3 minutes ahead.
TEST(CloudLinkSale, JournaledSalesOnlyWhileFresh) {
  const Time now = Time(std::chrono::seconds(1766000000));
  EXPECT_FALSE(cloudLinkSaleFresh(FormatRFC3339UTC(now - 11min), now));
  EXPECT_TRUE(cloudLinkSaleFresh(FormatRFC3339UTC(now - 9min), now));
  EXPECT_TRUE(cloudLinkSaleFresh(FormatRFC3339UTC(now + 1min), now));
  EXPECT_FALSE(cloudLinkSaleFresh(FormatRFC3339UTC(now + 3min), now));
  EXPECT_FALSE(cloudLinkSaleFresh("not a time", now));
}

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class CloudLinkStatusTest : public cv::pages::testing::PagesTest {};

// 40 tills on record, 3 connected: the connected ones first, then 29 as down.
TEST_F(CloudLinkStatusTest, ConnectedPeersFirstThenTillsOnRecordUpTo32) {
  // Two-digit ids, so that the peers below, till-00, till-10 and till-20, match rows in the table.
  for (int i = 0; i < 40; ++i) {
    auto r = deps_.Db->Exec(ctx_, fmt::format("INSERT INTO tills (id, name) VALUES ('till-{:02}', 'Till {}')", i, i));
    ASSERT_TRUE(r) << r.error();
  }
  std::vector<tilllink::PeerInfo> peers(3);
  for (int i = 0; i < 3; ++i) {
    peers[i].TillID = fmt::format("till-{:02}", i * 10);
    peers[i].hello.version = "1.0." + std::to_string(i);
    // The first peer has no cloud device id; its encoded form below must leave out "device_id"
    // altogether.
    peers[i].hello.cloud_device_id = i == 0 ? "" : "dev-" + std::to_string(i);
    peers[i].HasHello = true;
  }
  peers[1].HasReport = true;
  peers[1].report.version = "";  // keeps the hello's version
  peers[1].report.update_state = "downloading";
  peers[2].HasReport = true;
  // This report has a version but no update state, so the version is replaced and the state stays
  // "idle".
  peers[2].report.version = "2.0.0";

  cloudlink::Status s = cloudLinkStatusOf(ctx_, deps_, "9.9.9", peers);
  EXPECT_EQ(s.version, "9.9.9");
  EXPECT_EQ(s.update_state, "idle");
  ASSERT_EQ(s.peers.size(), 32u);
  // Encodes the three connected peers in a fresh status, which is why version and update_state at
  // its head are empty. Comparing the text checks the order of peers and the fields left out.
  EXPECT_EQ(cloudlink::EncodeStatus({.peers = {s.peers.begin(), s.peers.begin() + 3}}),
            R"({"version":"","update_state":"","peers":[)"
            R"({"till_id":"till-00","link":"up","version":"1.0.0","update_state":"idle"},)"
            R"({"till_id":"till-10","device_id":"dev-1","link":"up","version":"1.0.1","update_state":"downloading"},)"
            R"({"till_id":"till-20","device_id":"dev-2","link":"up","version":"2.0.0","update_state":"idle"}]})");
  // Collected as a set so that a till listed twice would lower the count.
  std::set<std::string> down;
  for (size_t i = 3; i < s.peers.size(); ++i) {
    EXPECT_EQ(s.peers[i].link, "down");
    EXPECT_TRUE(s.peers[i].version.empty());
    down.insert(s.peers[i].till_id);
  }
  // 32 places less the 3 connected peers; the other 8 of the 37 tills that are down do not fit.
  EXPECT_EQ(down.size(), 29u);
  EXPECT_FALSE(down.contains("till-00") || down.contains("till-10") || down.contains("till-20"));
}

// The cloud's question for one sale, answered from the books: an unknown id
// is not found (no error), a known one comes with the names of its register
// and cashier and the till that took it.
TEST_F(CloudLinkStatusTest, SaleDetailLookupReadsTheBooks) {
  // The register goes in first because the sale refers to it. The total is stored as a positive
  // 500 and must be answered as -500, the sale being a return.
  for (const char* sql :
       {"INSERT INTO registers (id, name) VALUES ('reg-1', 'Front')",
        "INSERT INTO sales (id, receipt_no, subtotal, total, sale_type, till_id, register_id, currency, created_at) "
        "VALUES ('s-ret', 'R-9', 500, 500, 'return', 'till-7', 'reg-1', 'EUR', '2026-12-19T10:00:00Z')"}) {
    auto r = deps_.Db->Exec(ctx_, sql);
    ASSERT_TRUE(r) << sql << ": " << r.error();
  }
  auto lookup = cloudLinkSaleDetailLookup(deps_);
  auto none = lookup(ctx_, "no-such-sale");
  // Two layers are checked: the result holds no error, and the optional inside it is empty.
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
  auto got = lookup(ctx_, "s-ret");
  ASSERT_TRUE(got) << got.error();
  ASSERT_TRUE(*got);
  EXPECT_EQ((*got)->receipt_no, "R-9");
  EXPECT_EQ((*got)->total_minor, -500);
  EXPECT_EQ((*got)->till_id, "till-7");
  EXPECT_EQ((*got)->register_name, "Front");
  EXPECT_EQ((*got)->created_at, "2026-12-19T10:00:00Z");
}

}  // namespace
}  // namespace cv::pages
