// The fleet under faults: real tills, each on its own data folder and
// loopback port, the additional ones joined to the main till by its code and
// reaching it only through a fault proxy of the test. Cashiers ring sales
// while links are cut and tills are killed; once the network is healed and
// every queue is empty, each till's own database must agree with the main
// till's books. The seed is printed first, so a run can be repeated with
// CV_SOAK_SEED; CV_SOAK_SECONDS sets how long the long case runs.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <tuple>

#include "tests/e2e/support/fleet_till.h"
#include "tests/e2e/support/shop_network.h"
#include "tests/support/fake_clock.h"
#include "tests/soak/fault_proxy.h"
#include "tests/support/eventually.h"
#include "tests/support/files.h"

namespace cv::soak {
namespace {

using testsupport::FakeClockUnavailable;

using e2e::Encode;
using e2e::Reply;
using e2e::Till;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kPin = "2468";
constexpr int kInitialStock = 1000;
struct Item {
  const char *id, *sku;
  int price;
};
constexpr Item kItems[] = {{"item-tea", "TEA-1", 250}, {"item-cake", "CAKE-1", 320}, {"item-jam", "JAM-1", 480}};
// Gift vouchers sold before the run, on the main till, each of this value.
constexpr const char* kVouchers[] = {"SOAK-V1", "SOAK-V2", "SOAK-V3"};
constexpr int kVoucherValue = 6000;
// The shop's dining tables, on the main till before the joins.
constexpr const char* kTables[] = {"soak-table-1", "soak-table-2"};
// What the sale screen tells a cashier whose basket cannot take a table.
constexpr const char* kTableTaken = "That table is already occupied";

// Each item's stock over all locations, as a number whether the column holds
// it as an integer or a real.
const std::string kStockTotals =
    "SELECT item_id || '=' || printf('%.3f', SUM(quantity)) AS r FROM inventory WHERE item_id IS NOT NULL GROUP BY "
    "item_id";

// Every claim of a till's database, as table|till ('' = that till's own).
const std::string kClaims = "SELECT table_id || '|' || till_id AS r FROM table_claims";

// Quiet is reached within minutes even on a loaded machine: the pushes beat
// every 30 s; the limit only stops a run that will never get there.
constexpr auto kQuietLimit = 10min;

uint64_t seedFromEnv() {
  if (const char* s = std::getenv("CV_SOAK_SEED"); s && *s) return std::strtoull(s, nullptr, 10);
  return std::random_device{}();
}

int secondsFromEnv(int fallback) {
  const char* s = std::getenv("CV_SOAK_SECONDS");
  return s && *s ? std::max(1, std::atoi(s)) : fallback;
}

std::string sqlText(const std::string& s) { return "'" + s + "'"; }

// The rows of a query as one text each (the columns joined by '|').
std::multiset<std::string> rowsOf(const Till& t, const std::string& sql) {
  std::multiset<std::string> out;
  const std::string all = t.Value("SELECT COALESCE(group_concat(r, char(30)), '') FROM (" + sql + ")");
  if (all == "(no row)" || all == "(cannot open)") ADD_FAILURE() << all << ": " << sql;
  for (size_t at = 0; at < all.size();) {
    size_t end = all.find('\x1e', at);
    out.insert(all.substr(at, end == std::string::npos ? std::string::npos : end - at));
    at = end == std::string::npos ? all.size() : end + 1;
  }
  return out;
}

std::vector<std::string> minus(const std::multiset<std::string>& a, const std::multiset<std::string>& b) {
  std::vector<std::string> out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

struct Cashier {
  size_t till;
  std::string pin, cookie;
};

struct Confirmed {
  std::string sale_id, receipt_no;
  Clock::time_point at;
  std::optional<Clock::time_point> on_main;
};

// One invariant's outcome: what it compared, how many, and what disagreed.
struct Outcome {
  std::string name, sql;
  size_t checked = 0;
  std::vector<std::string> offending;
};

class Fleet {
 public:
  // On the shop's own network (netns) each till has a namespace and an
  // address of its own with discovery on, and the links are firewall rules
  // instead of the proxies; Unusable() then says when it cannot be made.
  Fleet(const std::string& name, size_t tills, uint64_t seed, bool netns = false)
      : name_(name), seed_(seed), rng_(seed), start_(Clock::now()) {
    std::printf("[soak] %s seed=%llu (repeat with CV_SOAK_SEED=%llu)\n", name.c_str(),
                static_cast<unsigned long long>(seed), static_cast<unsigned long long>(seed));
    const char* bin = std::getenv("CV_BINARY_DIR");
    dir_ = (bin && *bin ? std::string(bin) + "/soak-runs" : std::filesystem::temp_directory_path().string()) + "/" +
           name + "-" + std::to_string(seed) + "-" + std::to_string(::getpid());
    std::filesystem::remove_all(dir_);
    if (netns) {
      net_ = std::make_unique<e2e::ShopNetwork>(static_cast<int>(tills), "10.77.0");
      if (!net_->ready()) unusable_ = net_->why();
      else if (!net_->In(0, "nft list tables")) unusable_ = "nft is not installed (scripts/setup installs nftables)";
      if (!unusable_.empty()) return;
    }
    for (size_t i = 0; i < tills; ++i) {
      e2e::TillNet at;
      if (net_) at = {net_->Ns(i), net_->IP(static_cast<int>(i))};
      tills_.push_back(std::make_unique<Till>(dir_ + "/till" + std::to_string(i), at));
      // The 30 s and 300 s loops at a twentieth, so quiet comes within seconds.
      tills_.back()->Env["CV_TEST_SYNC_INTERVAL_SCALE"] = "0.05";
    }
    confirmed_.resize(tills);
    ids_.resize(tills);
    drawer_.Set(Fault::kBlackHole);
  }
  ~Fleet() {
    tills_.clear();
    proxies_.clear();
    // A failed run keeps its folders under the build folder for reading.
    if (!::testing::Test::HasFailure()) std::filesystem::remove_all(dir_);
    else std::printf("[soak] data folders kept in %s\n", dir_.c_str());
  }

  const std::string& Unusable() const { return unusable_; }
  Till& till(size_t i) { return *tills_[i]; }
  FaultProxy& link(size_t i) { return *proxies_.at(i); }
  Till& Main() { return till(main_); }
  // The main till first, then the additional tills still in the fleet.
  std::vector<size_t> Live() const {
    std::vector<size_t> out = Others();
    out.insert(out.begin(), main_);
    return out;
  }
  // The additional tills still in the fleet.
  std::vector<size_t> Others() const {
    std::vector<size_t> out;
    for (size_t i = 0; i < size(); ++i) {
      if (i != main_ && !gone_.count(i)) out.push_back(i);
    }
    return out;
  }
  size_t size() const { return tills_.size(); }
  std::mt19937_64& rng() { return rng_; }
  double Seconds() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }
  void Note(const std::string& what) {
    schedule_.push_back(fmt::format("{:8.1f}s  {}", Seconds(), what));
    std::printf("[soak] %s\n", schedule_.back().c_str());
    std::fflush(stdout);
  }

  // The main till set up with a few stocked items and the sales copy on; each
  // other till joined through its proxy by the main till's code.
  void Form() {
    Till& main = till(0);
    main.Start();
    main.SetUp("Corner Shop", "Front counter", kPin);
    for (const Item& it : kItems) {
      ASSERT_TRUE(main.Exec(fmt::format("INSERT INTO items (id, name, sku, base_price) VALUES ('{}', '{}', '{}', {})",
                                        it.id, it.sku, it.sku, it.price)));
      ASSERT_TRUE(main.Exec(fmt::format(
          "INSERT INTO stock_movements (id, item_id, location_id, type, quantity) "
          "SELECT 'soak-stock-{}', '{}', id, 'adjust', {} FROM stock_locations ORDER BY rowid LIMIT 1",
          it.id, it.id, kInitialStock)));
      ASSERT_TRUE(main.Exec(fmt::format("INSERT INTO inventory (id, item_id, location_id, quantity) VALUES "
                                        "('soak-inv-{}', '{}', 'loc_main', {})",
                                        it.id, it.id, kInitialStock)));
    }
    for (const char* v : kVouchers) {
      ASSERT_TRUE(main.Exec(fmt::format(
          "INSERT INTO vouchers (id, original_amount, balance, currency, voucher_type, purpose, status, created_at) "
          "VALUES ('{0}', {1}, {1}, 'EUR', 'multi_purpose', 'multi_purpose', 'active', '2026-01-01T09:00:00Z')",
          v, kVoucherValue)));
      ASSERT_TRUE(main.Exec(fmt::format(
          "INSERT INTO voucher_transactions (id, voucher_id, type, amount, created_at) VALUES ('soak-issue-{0}', "
          "'{0}', 'issue', {1}, '2026-01-01T09:00:00Z')",
          v, kVoucherValue)));
    }
    for (const char* t : kTables) {
      ASSERT_TRUE(main.Exec(fmt::format("INSERT INTO tables (id, label, created_at, updated_at) VALUES ('{}', '{}', "
                                        "'2026-01-01T09:00:00Z', '2026-01-01T09:00:00Z')",
                                        t, std::string(t).substr(5))));
    }
    ASSERT_EQ(main.Do("POST", "/api/sync/sales-mirror/enable").status, 200);
    // Two to four cashiers a till, each a user of the shop with a PIN of
    // their own, made before the joins so that every till knows them.
    for (size_t i = 0; i < size(); ++i) {
      const int n = 2 + static_cast<int>(rng_() % 3);
      for (int k = 0; k < n; ++k) {
        const std::string name = fmt::format("cashier{}{}", i, k), pin = fmt::format("{}{}{}7", 5 + i, k, i);
        Reply made = main.Do("POST", "/api/users", Encode({{"username", name}, {"display_name", name}, {"role", "cashier"}}),
                             {"HX-Request: true"});
        ASSERT_EQ(made.status / 100, 2) << made.body;
        const std::string id = main.Value("SELECT id FROM users WHERE username = '" + name + "'");
        Reply set = main.Do("POST", "/api/users/" + id + "/pin", Encode({{"pin", pin}, {"pin_confirm", pin}}), {"HX-Request: true"});
        ASSERT_EQ(set.status / 100, 2) << set.body;
        cashiers_.push_back({i, pin, ""});
      }
    }
    for (size_t i = 1; i < size(); ++i) {
      e2e::joinByCode(main, till(i), "Till " + std::to_string(i), MainTillURL(i));
      if (::testing::Test::HasFatalFailure()) return;
      Joined(i);
    }
    for (size_t i = 0; i < size(); ++i) {
      ASSERT_TRUE(till(i).Exec(fmt::format(
          "INSERT INTO settings (key, value) VALUES ('printer.mode', 'network'), ('printer.address', "
          "'{}') ON CONFLICT (key) DO UPDATE SET value = excluded.value",
          net_ ? DrawerOnTheShopsNetwork() : "127.0.0.1:" + std::to_string(drawer_.port()))));
    }
    SignIn();
    Note(fmt::format("formed: {} tills", size()));
  }

  // What a till that joined its main till is known by from now on.
  void Joined(size_t i) {
    ids_[i].push_back(till(i).Value("SELECT value FROM settings WHERE key = 'sync.till_id'"));
    // The bearer of its last join is one nobody may use any more.
    if (auto old = bearers_.find(i); old != bearers_.end()) retired_.push_back(old->second);
    bearers_[i] = testsupport::ReadFile(till(i).Dir() + "/secrets/sync-bearer");
    EXPECT_NE(till(i).Value("SELECT value FROM settings WHERE key = 'sync.primary_url'").find(
                  net_ ? Main().Addr() : ":" + std::to_string(proxies_.at(i)->port())),
              std::string::npos)
        << (net_ ? "the till reaches its main till at its address" : "the till reaches its main till only through the test's proxy");
  }

  // The drawer on the shop's network: a black hole at an address of the
  // bridge's own, so cutting a till from the main till leaves it its drawer.
  std::string DrawerOnTheShopsNetwork() {
    if (!shop_drawer_) {
      const std::string ip = net_->IP(0, 240);
      EXPECT_TRUE(net_->Run("ip -n " + net_->Ns("br") + " addr add " + ip + "/24 dev br0"));
      shop_drawer_ = std::make_unique<FaultProxy>(0, net_->Ns("br"), ip);
      shop_drawer_->Set(Fault::kBlackHole);
    }
    return net_->IP(0, 240) + ":" + std::to_string(shop_drawer_->port());
  }

  // Where additional till i is told its main till is: its proxy, or on the
  // shop's network the main till itself.
  std::string MainTillURL(size_t i) {
    if (net_) return "https://" + Main().Addr();
    proxies_[i] = std::make_unique<FaultProxy>(Main().Port());
    return "https://127.0.0.1:" + std::to_string(proxies_[i]->port());
  }

  // The main till comes back at another address, as a router may give it
  // one while it was off; its tills must find it again over mDNS.
  void MoveMain() {
    ASSERT_TRUE(net_) << "a till moves only on the shop's network";
    const std::string from = MainIP(), to = net_->IP(static_cast<int>(main_), 100 + 10 * ++moves_);
    Main().Stop();
    ASSERT_TRUE(net_->Run("ip -n " + net_->Ns(main_) + " addr del " + from + "/24 dev eth0"));
    ASSERT_TRUE(net_->Run("ip -n " + net_->Ns(main_) + " addr add " + to + "/24 dev eth0"));
    Main().Moved(to);
    StartMain();
    Note(fmt::format("main till moved from {} to {}", from, to));
  }

  // The main till gone for good, till t promoted in its place.
  void Promote(size_t t) {
    Note(fmt::format("till {} gone for good", main_));
    Main().Kill();
    gone_.insert(main_);
    old_main_sales_ = rowsOf(Main(), "SELECT id AS r FROM sales");
    proxies_.erase(t);
    ASSERT_EQ(till(t).Do("POST", "/api/auth/login", Encode({{"pin", kPin}})).status, 303);
    Reply promoted = till(t).Do("POST", "/api/sync/promote",
                                Encode({{"confirm", "PROMOTE"}, {"override_pin", kPin}}), {"HX-Request: true"});
    ASSERT_EQ(promoted.status, 200) << promoted.body << till(t).Output();
    main_ = t;
    Note(fmt::format("till {} promoted to main till", t));
  }

  // Till t joined again, to the main till of now, by the code its manager
  // made for the till that replaces t: its books are replaced by the shop's,
  // after what it had not sent went there. It takes another name.
  void Rejoin(size_t t) {
    const std::string code = e2e::JoinCode(Main(), MainTillURL(t), e2e::TillIDOf(till(t)));
    ASSERT_FALSE(code.empty());
    ASSERT_EQ(till(t).Do("POST", "/api/auth/login", Encode({{"pin", kPin}})).status, 303);
    Reply joined = till(t).Do("POST", "/api/sync/join", Encode({{"code", code}, {"name", fmt::format("Till {} again", t)}, {"replace_local_data", "1"}}));
    ASSERT_EQ(joined.status, 200) << joined.body << till(t).Output();
    auto applied = [&] {
      const std::string out = till(t).Output();
      size_t n = 0;
      for (size_t at = 0; (at = out.find("replica identity applied", at)) != std::string::npos; ++at) ++n;
      return n;
    };
    const size_t before = applied();
    till(t).Stop();
    till(t).Start();
    ASSERT_TRUE(testsupport::Eventually([&] { return applied() > before; }, kQuietLimit)) << till(t).Output();
    Joined(t);
    Reply replayed = ReplayOldBearer();
    EXPECT_EQ(replayed.status, 401) << "the bearer of till " << t << "'s last join still sends: " << replayed.body;
    SignIn(t);
    Note(fmt::format("till {} joined till {}", t, main_));
  }

  // Every cashier signs in again (after a restart).
  // may_stop: the till is armed at a fault point and may end meanwhile.
  void SignIn(std::optional<size_t> only = std::nullopt, bool may_stop = false) {
    for (Cashier& c : cashiers_) {
      if (only && c.till != *only) continue;
      c.cookie.clear();
      Reply r = As(c, "POST", "/api/auth/login", Encode({{"pin", c.pin}}), {});
      if (may_stop && r.status == 0 &&
          testsupport::Eventually([&] { return !till(c.till).Running(); }, testsupport::kHangLimit)) {
        return;
      }
      EXPECT_EQ(r.status, 303) << r.body;
    }
  }

  // The link of additional till i to its main till.
  // On the shop's network a link is whole, refused or black-holed: rules in
  // till i's namespace on everything to and from the main till's address.
  void Link(size_t i, Fault f, int arg = 0) {
    if (net_) {
      ASSERT_TRUE(f == Fault::kPass || f == Fault::kRefuse || f == Fault::kBlackHole)
          << FaultName(f) << " needs the proxy, which the shop's network has not";
      // Clearing rules that may be gone already: a failure leaves nothing to do.
      (void)net_->In(i, "nft delete table inet soak");
      if (f != Fault::kPass) {
        const std::string main = MainIP();
        const std::string rules = fmt::format(
            "add table inet soak; add chain inet soak out {{ type filter hook output priority 0; }}; "
            "add chain inet soak in {{ type filter hook input priority 0; }}; {}add rule inet soak out ip daddr {} "
            "drop; add rule inet soak in ip saddr {} drop",
            f == Fault::kRefuse ? fmt::format("add rule inet soak out ip daddr {} meta l4proto tcp reject with tcp reset; ", main)
                                : "",
            main, main);
        ASSERT_TRUE(net_->In(i, "nft '" + rules + "'")) << rules;
      }
      cut_[i] = f;
    } else {
      proxies_.at(i)->Set(f, arg);
    }
    Note(fmt::format("link of till {}: {}{}", i, FaultName(f), arg ? fmt::format(" {}", arg) : ""));
  }
  void Heal() {
    for (auto& [i, p] : proxies_) {
      if (p->mode() != Fault::kPass) Link(i, Fault::kPass);
    }
    for (auto& [i, f] : cut_) {
      if (f != Fault::kPass) Link(i, Fault::kPass);
    }
  }
  void Kill(size_t i) {
    Note(fmt::format("SIGKILL till {}", i));
    Restart(i);
  }
  // Till i started again on its data folder, once it has ended or been killed.
  void Restart(size_t i) {
    till(i).Kill();
    if (i == main_) {
      StartMain();
    } else {
      till(i).Start();
      SignIn(i);
    }
    Note(fmt::format("till {} restarted", i));
  }

  void StartMain(bool may_stop = false) {
    Main().Start(may_stop);
    if (may_stop && !Main().Running()) return;
    // SignIn below checks the sign-in and repeats it until it holds.
    (void)Main().Do("POST", "/api/auth/login", Encode({{"pin", kPin}}));
    SignIn(main_, may_stop);
  }

  // One step of a cashier of till t, drawn from the seed.
  void Step(size_t t) {
    Cashier& c = AnyCashier(t);
    const int roll = static_cast<int>(rng_() % 100);
    if (roll < 55) Sell(c, roll < 8);
    else if (roll < 60) Refund(c);
    else if (roll < 68) NoSale(c);
    else if (roll < 76) ClearBasket(c);
    else if (roll < 78) CloseDay(c);
    else if (roll < 81) Park(c);
    else if (roll < 84) Park(c, kTables[rng_() % std::size(kTables)]);
    else if (roll < 90) Resume(c);
    else if (roll < 94) PayWithVoucher(c);
    else Hostile();
    ObserveArrivals();
  }

  // Till i stopped by the crash point it reaches through reach(), then
  // started again without it.
  // Armed, the till may reach the point on its own as soon as it starts (a
  // push or pull it had waiting), even before its cashiers sign in; then
  // reach() is not needed.
  void CrashAt(size_t i, const std::string& point, const std::function<void()>& reach) {
    till(i).Env["CV_FAULT_POINT"] = point + ":1";
    till(i).Kill();
    if (i == main_) {
      StartMain(true);
    } else {
      till(i).Start(true);
      if (till(i).Running()) SignIn(i, true);
    }
    Note(fmt::format("till {} armed at {}", i, point));
    const bool early = !till(i).Running();
    if (!early) reach();
    ASSERT_TRUE(testsupport::Eventually([&] { return !till(i).Running(); }, kQuietLimit))
        << "till " << i << " never reached " << point;
    Note(fmt::format("till {} stopped at {}{}", i, point, early ? " on its own" : ""));
    till(i).Env.erase("CV_FAULT_POINT");
    Restart(i);
    // What the case does after reaching the point happens all the same.
    if (early) reach();
  }

  // Till t's wall clock through libfaketime, stepped by the test from here
  // on; its monotonic clock stays true, as a stepped system clock leaves it.
  // False where it cannot (`FakeClockUnavailable` says why).
  bool FakeClock(size_t t) {
    if (!FakeClockUnavailable().empty()) return false;
    offsets_[t] = 0;
    writeClock(t);
    for (auto& [k, v] : testsupport::FakeClockEnv(clockFile(t))) till(t).Env[k] = v;
    return true;
  }
  // The running till's wall clock moved by seconds (back when negative).
  void StepClock(size_t t, int seconds) {
    offsets_.at(t) += seconds;
    writeClock(t);
    Note(fmt::format("till {} clock stepped {:+d} s", t, seconds));
  }

  // The main till's folder copied aside while it is stopped, and later put
  // back in place of the newer one, as a restore from an old backup does.
  void CopyMainAside() {
    Main().Stop();
    std::filesystem::remove_all(dir_ + "/main-copy");
    std::filesystem::copy(Main().Dir(), dir_ + "/main-copy", std::filesystem::copy_options::recursive);
    StartMain();
    Note("main till's folder copied aside");
  }
  void RestoreMainCopy() {
    Main().Stop();
    std::filesystem::remove_all(Main().Dir());
    std::filesystem::copy(dir_ + "/main-copy", Main().Dir(), std::filesystem::copy_options::recursive);
    StartMain();
    Note("main till restored from its older copy");
  }

  // Every sale confirmed to till t's cashiers is in the main till's books.
  bool OnMain(size_t t) {
    auto there = rowsOf(Main(), "SELECT id AS r FROM sales WHERE till_id IN " + idsOf(t));
    return std::all_of(confirmed_[t].begin(), confirmed_[t].end(),
                       [&](const Confirmed& s) { return there.count(s.sale_id) > 0; });
  }

  // Nothing queued on any additional till, every copy caught up, every till's
  // stock the main till's; fails with what was still waiting at the limit.
  void Quiesce() {
    Heal();
    Note("quiescing");
    std::string waiting, told;
    auto next_note = Clock::now() + 30s;
    bool quiet = testsupport::Eventually(
        [&] {
          ObserveArrivals();
          waiting = Waiting();
          if (!waiting.empty() && Clock::now() >= next_note && waiting != told) {
            Note("waiting for: " + waiting);
            told = waiting;
            next_note = Clock::now() + 30s;
          }
          return waiting.empty();
        },
        kQuietLimit);
    ASSERT_TRUE(quiet) << "still waiting for: " << waiting;
    Note("quiet");
  }

  // A sale at till t, whatever the seed draws.
  void Sell(size_t t) { Sell(AnyCashier(t), false); }
  // The day closed at till t with a manager's PIN.
  void CloseDay(size_t t) { CloseDay(AnyCashier(t)); }
  void Park(size_t t, const std::string& table = "") { Park(AnyCashier(t), table); }
  void PayWithVoucher(size_t t) { PayWithVoucher(AnyCashier(t)); }
  void Resume(size_t t) { Resume(AnyCashier(t)); }
  // An order parked and not sold yet resumed and sold at till t.
  void ResumeUnsold(size_t t) {
    std::vector<size_t> open;
    for (size_t k = 0; k < parked_.size(); ++k) {
      if (parked_[k].completed_on.empty()) open.push_back(k);
    }
    if (!open.empty()) Resume(AnyCashier(t), open[rng_() % open.size()]);
  }
  // Until every till sees the tables as the main till does: an order sold
  // on another till leaves its copy, and the claim of the till that parked
  // it, until that till's next re-affirm round, and keeps its table taken
  // there till then.
  void AwaitTablesSettled() {
    std::string stray;
    ASSERT_TRUE(testsupport::Eventually(
        [&] {
          stray.clear();
          for (const auto& s : StrayClaims()) stray += " " + s + ";";
          const auto listed = rowsOf(Main(), "SELECT id AS r FROM held_sales");
          for (size_t t : Others()) {
            for (const auto& r : rowsOf(till(t), "SELECT id AS r FROM held_sales WHERE table_id IS NOT NULL AND "
                                                 "primary_synced = 1")) {
              if (!listed.count(r)) stray += fmt::format(" till {} lists {};", t, r);
            }
          }
          return stray.empty();
        },
        kQuietLimit))
        << "tables still taken by orders sold elsewhere:" << stray;
  }

  // The claims that no order of the till holding them sits at: a claim is
  // the holder's, and the holder's own list (its parked orders, and those
  // only it knows of) is what may keep a table. Once quiet no basket sits
  // at a table.
  std::vector<std::string> StrayClaims() {
    std::vector<std::string> out;
    for (size_t t : Live()) {
      for (const auto& r : rowsOf(till(t), kClaims)) {
        const std::string table = r.substr(0, r.find('|')), by = r.substr(r.find('|') + 1);
        std::optional<size_t> holder = by.empty() ? std::optional(t) : std::nullopt;
        for (size_t k : Live()) {
          if (std::find(ids_[k].begin(), ids_[k].end(), by) != ids_[k].end()) holder = k;
        }
        if (!holder) {
          out.push_back(fmt::format("on till {}: {} by {}, a till not in the fleet", t, table, by));
        } else if (till(*holder).Value("SELECT COUNT(*) FROM held_sales WHERE table_id = " + sqlText(table)) == "0") {
          out.push_back(fmt::format("on till {}: {} by till {}, which holds no order at it", t, table, *holder));
        }
      }
    }
    return out;
  }
  // racers: the tills that race; free: whether the table holds no order now
  // (then one basket must get it).
  void RaceForTable(const std::string& table, const std::vector<size_t>& racers, bool free = true);
  size_t Parked() const { return parked_.size(); }
  size_t LastParkedOn() const { return parked_.back().till; }
  // Entries of till t's outbox that its main till has not taken yet. A
  // cursor is the number of the last entry taken, or, until the first push
  // after a join, the time and id of the last row taken.
  int Queued(size_t t) {
    int queued = 0;
    for (auto [kind, key, table] : {std::tuple{"sale", "sync.push_cursor", "sales"},
                                    {"no_sale", "sync.no_sale_push_cursor", "no_sale_events"},
                                    {"cleared_basket", "sync.cleared_basket_push_cursor", "cleared_baskets"}}) {
      std::string cursor = till(t).Value(fmt::format("SELECT TRIM(value) FROM settings WHERE key = '{}'", key));
      if (cursor == "(no row)") cursor.clear();
      std::string after = cursor.empty() ? "0" : cursor;
      if (!cursor.empty() && (cursor.size() >= 19 || !std::all_of(cursor.begin(), cursor.end(), ::isdigit))) {
        const size_t bar = cursor.find('|');
        const std::string at = cursor.substr(0, bar), id = bar == std::string::npos ? "" : cursor.substr(bar + 1);
        // The entry written just before the first one stamped after it.
        after = fmt::format(
            "COALESCE((SELECT MIN(o.seq) - 1 FROM sync_push_outbox o JOIN {0} e ON e.id = o.entry_id WHERE o.kind = "
            "'{1}' AND (e.created_at > {2} OR (e.created_at = {2} AND e.id > {3}))), (SELECT COALESCE(MAX(o.seq), 0) "
            "FROM sync_push_outbox o JOIN {0} e ON e.id = o.entry_id WHERE o.kind = '{1}'))",
            table, kind, sqlText(at), sqlText(id));
      }
      queued += std::atoi(
          till(t).Value(fmt::format("SELECT COUNT(*) FROM sync_push_outbox WHERE kind = '{}' AND seq > {}", kind, after))
              .c_str());
    }
    return queued;
  }

  std::vector<Outcome> Invariants();
  void Report(const std::vector<Outcome>& outcomes);

 private:
  Reply As(Cashier& c, const std::string& method, const std::string& path, const std::string& body,
           std::vector<std::string> headers) {
    std::swap(till(c.till).Cookie(), c.cookie);
    Reply r = till(c.till).Do(method, path, body, std::move(headers));
    std::swap(till(c.till).Cookie(), c.cookie);
    return r;
  }

  Cashier& AnyCashier(size_t t) {
    std::vector<Cashier*> mine;
    for (Cashier& c : cashiers_) {
      if (c.till == t) mine.push_back(&c);
    }
    return *mine[rng_() % mine.size()];
  }

  void Sell(Cashier& c, bool then_void) {
    int total = 0;
    const int lines = 1 + static_cast<int>(rng_() % 5);
    for (int k = 0; k < lines; ++k) {
      const Item& it = kItems[rng_() % std::size(kItems)];
      Reply s = As(c, "POST", "/api/pos/scan", "code=" + std::string(it.sku), {"HX-Request: true"});
      ASSERT_EQ(s.status, 200) << s.body;
      total += it.price;
    }
    // Cash, or cash and card split (prices include the tax). A sale to be
    // voided is paid in cash: one with a card leg is refunded, never voided.
    json body = json::object();
    const bool split = rng_() % 3 == 0 && !then_void;
    if (split) {
      body = {{"cardConfirmed", true},
              {"payments", {{{"method", "cash"}, {"amount", total / 2}}, {{"method", "card"}, {"amount", total - total / 2}}}}};
    }
    const std::string id = Pay(c, body, fmt::format("{} {}", split ? "split" : "cash", total));
    ASSERT_FALSE(id.empty());
    if (!then_void) return;
    Reply voided = As(c, "POST", "/api/pos/sale/status",
                      json{{"saleId", id}, {"status", "voided"}, {"reason", "soak"}, {"override_pin", kPin}}.dump(),
                      {"Content-Type: application/json"});
    // Cut off from its main till, a till voids alone only a sale no push of
    // it ever carried. One whose push went out, its answer lost say, may be
    // known there already, so the void is refused and the sale stands:
    // counted, never a fault of the books, which must agree all the same.
    if (voided.status == 503 && voided.body.find("main till can't be reached") != std::string::npos) {
      ++voids_refused_;
      return;
    }
    EXPECT_EQ(voided.status, 204) << voided.body;
    ++voids_;
  }

  // One line of an earlier sale of the till brought back, paid out in cash.
  void Refund(Cashier& c) {
    const auto& sold = confirmed_[c.till];
    if (sold.empty()) return;
    const Confirmed& s = sold[rng_() % sold.size()];
    Reply r = As(c, "POST", "/api/refund", Encode({{"receipt", s.receipt_no}, {"qty_0", "1"}, {"method", ""}, {"manager_pin", kPin}}),
                 {"HX-Request: true"});
    // A sale voided or already brought back is refused, and so is one the
    // till cannot check while apart: counted, never a fault of the books.
    if (r.status == 200) ++refunds_;
    else ++refunds_refused_[r.status];
  }

  void NoSale(Cashier& c) {
    Reply r = As(c, "POST", "/api/pos/no-sale", json{{"reason", "change"}, {"manager_pin", kPin}}.dump(),
                 {"Content-Type: application/json"});
    EXPECT_EQ(r.status / 100, 2) << r.body;
    ++no_sales_;
  }

  // The basket of c's till paid as the body says (cash when empty): the
  // sale confirmed to the cashier, or empty when the tender failed.
  std::string Pay(Cashier& c, const json& body, const std::string& what) {
    Reply paid = As(c, "POST", "/api/pos/tender", body.empty() ? "{}" : body.dump(),
                    {"Accept: application/json", "Content-Type: application/json"});
    EXPECT_EQ(paid.status, 200) << what << ": " << paid.body;
    auto answer = json::parse(paid.body, nullptr, false);
    const std::string id = paid.status == 200 && answer.is_object() ? answer["data"].value("saleId", "") : "";
    EXPECT_FALSE(id.empty()) << what << ": " << paid.body;
    if (!id.empty()) confirmed_[c.till].push_back({id, answer["data"].value("receiptNo", ""), Clock::now(), std::nullopt});
    return id;
  }

  // One or two items in the basket of c's till, as "item=quantity,..." in
  // the order of the item ids.
  std::string ScanSome(Cashier& c) {
    std::map<std::string, int> lines;
    const int n = 1 + static_cast<int>(rng_() % 2);
    for (int k = 0; k < n; ++k) {
      const Item& it = kItems[rng_() % std::size(kItems)];
      Reply s = As(c, "POST", "/api/pos/scan", "code=" + std::string(it.sku), {"HX-Request: true"});
      EXPECT_EQ(s.status, 200) << s.body;
      ++lines[it.id];
    }
    std::string out;
    for (const auto& [id, qty] : lines) out += (out.empty() ? "" : ",") + id + "=" + std::to_string(qty);
    return out;
  }

  // The basket of c's till asked to sit at the table: false when the till
  // says it is taken.
  bool TakeTable(Cashier& c, const std::string& table) {
    Reply r = As(c, "POST", "/api/pos/table", Encode({{"table_id", table}}), {"HX-Request: true"});
    EXPECT_EQ(r.status, 200) << r.body;
    const bool refused = r.body.find(kTableTaken) != std::string::npos;
    if (refused) ++tables_refused_;
    return r.status == 200 && !refused;
  }

  // Whether the main till holds till t's claim of the table: a till whose
  // claim the main till did not answer in time takes the table on its own.
  bool MainHoldsClaim(size_t t, const std::string& table) {
    const std::string holder = Main().Value("SELECT till_id FROM table_claims WHERE table_id = " + sqlText(table));
    if (t == main_) return holder.empty();
    return std::find(ids_[t].begin(), ids_[t].end(), holder) != ids_[t].end();
  }

  // A basket of one or two items parked under a label of its own, at the
  // table when one is given; a basket the table is refused to is sold at the
  // counter instead, with its lines.
  void Park(Cashier& c, const std::string& table = "") {
    const std::string lines = ScanSome(c);
    if (!table.empty() && !TakeTable(c, table)) return SellAtCounter(c, lines);
    Hold(c, lines, table, !table.empty() && (Apart(c.till) || !MainHoldsClaim(c.till, table)));
  }

  void SellAtCounter(Cashier& c, const std::string& lines) {
    const std::string sale = Pay(c, {}, "a basket refused its table");
    if (!sale.empty()) counter_sales_.push_back({c.till, sale, lines});
  }

  // The basket of c's till parked (at the table it took, if any). alone: the
  // till took the table without the main till.
  void Hold(Cashier& c, const std::string& lines, const std::string& table, bool alone) {
    const std::string label = fmt::format("soak-held-{}", parked_.size());
    Reply r = As(c, "POST", "/api/pos/hold", Encode({{"label", label}}), {"HX-Request: true"});
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(r.Header("HX-Trigger"), "held-changed") << r.body;
    const std::string id = till(c.till).Value("SELECT id FROM held_sales WHERE label = " + sqlText(label));
    ASSERT_FALSE(id.empty() || id == "(no row)") << label << " is not held on till " << c.till;
    EXPECT_EQ(till(c.till).Value("SELECT COALESCE(table_id, '') FROM held_sales WHERE id = " + sqlText(id)), table)
        << label << " is not parked at the table its basket took";
    parked_.push_back({id, c.till, {}, false, table, lines, {}, alone});
    Note(fmt::format("till {} parked {}{}{}", c.till, label, table.empty() ? "" : " at " + table,
                     alone ? " (the table taken alone)" : ""));
  }

  // One of the parked orders resumed and paid in cash, unless another till
  // took it first. Taken while its till cannot reach the main till, the
  // order may be taken on another till too: that is recorded.
  void Resume(Cashier& c) {
    if (!parked_.empty()) Resume(c, rng_() % parked_.size());
  }
  void Resume(Cashier& c, size_t k) {
    HeldOrder& h = parked_[k];
    Reply r = As(c, "POST", "/api/pos/resume", Encode({{"id", h.id}}), {"HX-Request: true"});
    ASSERT_EQ(r.status, 200) << r.body;
    if (r.Header("HX-Trigger") != "held-changed") return;
    const std::string sale = Pay(c, {}, "resumed " + h.id);
    ASSERT_FALSE(sale.empty());
    h.completed_on.push_back(c.till);
    h.sales.push_back(sale);
    h.apart = h.apart || Apart(c.till);
    Note(fmt::format("till {} resumed and sold {}", c.till, h.id));
  }

  // One or two items paid part with a gift voucher, the rest in cash. A
  // voucher the main till says is spent, or one it cannot be asked about, may
  // be refused: the basket is then cleared.
  void PayWithVoucher(Cashier& c) {
    int total = 0;
    const int lines = 1 + static_cast<int>(rng_() % 2);
    for (int k = 0; k < lines; ++k) {
      const Item& it = kItems[rng_() % std::size(kItems)];
      Reply s = As(c, "POST", "/api/pos/scan", "code=" + std::string(it.sku), {"HX-Request: true"});
      ASSERT_EQ(s.status, 200) << s.body;
      total += it.price;
    }
    const std::string voucher = kVouchers[rng_() % std::size(kVouchers)];
    const int part = std::max(1, total * (1 + static_cast<int>(rng_() % 4)) / 4);
    json payments = {{{"method", "voucher"}, {"amount", part}, {"voucher_id", voucher}}};
    if (part < total) payments.push_back({{"method", "cash"}, {"amount", total - part}});
    Reply paid = As(c, "POST", "/api/pos/tender", json{{"payments", payments}}.dump(),
                    {"Accept: application/json", "Content-Type: application/json"});
    auto answer = json::parse(paid.body, nullptr, false);
    const std::string id = paid.status == 200 && answer.is_object() ? answer["data"].value("saleId", "") : "";
    if (id.empty()) {
      ++voucher_refused_[paid.status];
      Reply r = As(c, "POST", "/api/pos/reset", Encode({{"override_pin", kPin}}), {"HX-Request: true"});
      ASSERT_EQ(r.status, 200) << r.body;
      ++cleared_;
      return;
    }
    confirmed_[c.till].push_back({id, answer["data"].value("receiptNo", ""), Clock::now(), std::nullopt});
    voucher_sales_.push_back({c.till, id, voucher, part});
  }

  // Each voucher of the main till as till t's look-up answers it, as
  // id=balance; "(unconfirmed)" after one the till could not confirm with
  // its main till, the HTTP status for one it could not answer.
  std::multiset<std::string> ShownVoucherBalances(size_t t) {
    std::multiset<std::string> out;
    Cashier& c = AnyCashier(t);
    for (const auto& id : rowsOf(Main(), "SELECT id AS r FROM vouchers")) {
      Reply r = As(c, "GET", "/api/vouchers/" + id, "", {"Accept: application/json"});
      if (r.status == 401 || r.status == 303) {
        // Signed out meanwhile (a restart of its till): in again, and asked again.
        c.cookie.clear();
        // The question asked again below tells whether the sign-in held.
        (void)As(c, "POST", "/api/auth/login", Encode({{"pin", c.pin}}), {});
        r = As(c, "GET", "/api/vouchers/" + id, "", {"Accept: application/json"});
      }
      auto data = json::parse(r.body, nullptr, false);
      if (r.status != 200 || !data.is_object() || !data.value("data", json()).is_object()) {
        out.insert(fmt::format("{}: {}", id, r.status));
        continue;
      }
      const json& v = data["data"];
      out.insert(fmt::format("{}={}{}", id, v.value("balance", json()).dump(),
                             v.value("balance_confirmed", false) ? "" : " (unconfirmed)"));
    }
    return out;
  }

  // Whether additional till t cannot reach its main till now.
  bool Apart(size_t t) const {
    if (t == main_) return false;
    if (auto p = proxies_.find(t); p != proxies_.end() && p->second->mode() != Fault::kPass) return true;
    auto c = cut_.find(t);
    return c != cut_.end() && c->second != Fault::kPass;
  }

  // A second close of the same day is answered as already done, which counts
  // as no close.
  void CloseDay(Cashier& c) {
    Reply r = As(c, "POST", "/api/reports/eod/run", Encode({{"override_pin", kPin}}), {"HX-Request: true"});
    EXPECT_EQ(r.status, 200) << r.body;
    if (r.body.find("\u2713") != std::string::npos) {
      ++closes_;
      Note(fmt::format("till {} closed the day", c.till));
    }
  }

  void ClearBasket(Cashier& c) {
    Reply s = As(c, "POST", "/api/pos/scan", "code=TEA-1", {"HX-Request: true"});
    ASSERT_EQ(s.status, 200) << s.body;
    const std::string before = till(c.till).Value("SELECT COUNT(*) FROM cleared_baskets");
    // A priced basket is cleared with a manager's PIN.
    Reply r = As(c, "POST", "/api/pos/reset", Encode({{"override_pin", kPin}}), {"HX-Request: true"});
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_NE(till(c.till).Value("SELECT COUNT(*) FROM cleared_baskets"), before) << r.body;
    ++cleared_;
  }

  // Journal batches no till sends, refused whole: none changes the books.
  void Hostile() {
    const auto others = Others();
    if (others.empty()) return;
    const size_t t = others[rng_() % others.size()];
    const std::string bearer = testsupport::ReadFile(till(t).Dir() + "/secrets/sync-bearer");
    json oversize = json::array();
    for (int k = 0; k < 101; ++k) oversize.push_back({{"sale", {{"id", "soak-hostile-" + std::to_string(k)}}}});
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"unknown fields under a wrong bearer", "not-a-till-bearer", R"([{"sale":{"id":"soak-hostile"},"surprise":true}])"},
        {"101 records under the till's bearer", bearer, oversize.dump()},
        {"not a batch under the till's bearer", bearer, R"({"records":[]})"},
    };
    // A voucher sale of the till whose redemption the main till already holds.
    std::optional<VoucherSale> paid;
    for (const VoucherSale& v : voucher_sales_) {
      if (v.till == t && Main().Value("SELECT COUNT(*) FROM voucher_transactions WHERE type = 'redemption' AND "
                                      "sale_id = " + sqlText(v.sale)) == "1") {
        paid = v;
      }
    }
    const size_t extra = retired_.empty() ? 0 : 1;
    const size_t pick = rng_() % (cases.size() + extra + (paid ? 1 : 0));
    Reply r;
    if (pick == cases.size() + extra) {
      // The redemption of a sale the till made, asked again with another amount.
      r = Main().Do("POST", "/api/sync/vouchers/" + paid->voucher + "/redeem",
                    json{{"sale_id", paid->sale}, {"amount_minor", paid->amount + 1}}.dump(),
                    {"Authorization: Bearer " + bearer, "Content-Type: application/json"}, true);
      EXPECT_TRUE(r.status == 0 || r.status / 100 == 4) << "a changed voucher amount: " << r.status << " " << r.body;
    } else if (pick == cases.size()) {
      r = ReplayOldBearer();
      EXPECT_EQ(r.status, 401) << "a replayed old bearer: " << r.body;
    } else {
      const auto& [what, as, body] = cases[pick];
      r = Main().Do("POST", "/api/sync/sales", body, {"Authorization: Bearer " + as, "Content-Type: application/json"},
                    true);
      EXPECT_TRUE(r.status == 0 || r.status / 100 == 4) << what << ": " << r.status << " " << r.body;
    }
    ++hostile_[r.status];
  }

  // A well-formed batch sent to the main till under a bearer of an earlier join.
  Reply ReplayOldBearer() {
    const std::string& old = retired_[rng_() % retired_.size()];
    return Main().Do("POST", "/api/sync/sales", R"([{"sale":{"id":"soak-hostile-replayed"}}])",
                     {"Authorization: Bearer " + old, "Content-Type: application/json"}, true);
  }

  // The till ids till t had, as an SQL list.
  std::string idsOf(size_t t) const {
    std::string out;
    for (const auto& id : ids_[t]) out += (out.empty() ? "(" : ", ") + sqlText(id);
    return out.empty() ? "('')" : out + ")";
  }

  // First sight of each confirmed sale of an additional till on the main till.
  void ObserveArrivals() {
    for (size_t t : Others()) {
      bool pending = false;
      for (const Confirmed& s : confirmed_[t]) pending = pending || !s.on_main;
      if (!pending) continue;
      auto there = rowsOf(Main(), "SELECT id AS r FROM sales WHERE till_id IN " + idsOf(t));
      for (Confirmed& s : confirmed_[t]) {
        if (!s.on_main && there.count(s.sale_id)) s.on_main = Clock::now();
      }
    }
  }

  std::string Waiting() {
    std::string out;
    Till& main = Main();
    const auto main_stock = rowsOf(main, kStockTotals);
    for (size_t t : Others()) {
      if (int queued = Queued(t); queued != 0) out += fmt::format("till {} has {} queued; ", t, queued);
      const std::string behind = main.Value(
          "SELECT COUNT(*) FROM sales_mirror_acks WHERE till_id = " + sqlText(ids_[t].back()) +
          " AND epoch = (SELECT value FROM settings WHERE key = 'sales_mirror.epoch') AND acked_seq >= (SELECT "
          "COALESCE(MAX(seq), 0) FROM sales_mirror_log)");
      if (behind != "1") out += fmt::format("till {}'s copy is behind; ", t);
      if (rowsOf(till(t), kStockTotals) != main_stock) out += fmt::format("till {}'s stock is not the main till's; ", t);
      if (till(t).Value("SELECT COUNT(*) FROM held_sales_sold_apart") != "0") {
        out += fmt::format("till {} has not told the main till of held orders it sold apart; ", t);
      }
      // A reservation a tender left goes back in the till's own time: at
      // once, on the retry while the main till did not confirm it, or once
      // its cashier signed in again after a restart.
      if (till(t).Value("SELECT COUNT(*) FROM voucher_reservations_out") != "0") {
        out += fmt::format("till {} has voucher reservations to give back; ", t);
      }
    }
    // A claim an order sold elsewhere left behind goes at the till's next
    // re-affirm round.
    if (auto stray = StrayClaims(); !stray.empty()) out += "a table claimed with no order at it: " + stray.front() + "; ";
    return out;
  }

  std::string name_;
  uint64_t seed_;
  std::mt19937_64 rng_;
  Clock::time_point start_;
  std::string dir_;
  std::vector<std::unique_ptr<Till>> tills_;
  std::map<size_t, std::unique_ptr<FaultProxy>> proxies_;  // each additional till's link to its main till
  size_t main_ = 0;
  std::unique_ptr<e2e::ShopNetwork> net_;  // the shop's own network, in namespace mode
  std::unique_ptr<FaultProxy> shop_drawer_;
  std::string unusable_;                   // why that network could not be made
  std::map<size_t, Fault> cut_;            // the links cut by rules on it
  std::map<size_t, std::string> bearers_;  // each additional till's bearer of its last join
  std::vector<std::string> retired_;       // the bearers of joins since replaced
  int moves_ = 0;
  std::string MainIP() { return Main().Addr().substr(0, Main().Addr().rfind(':')); }
  std::map<size_t, int> offsets_;  // tills under a fake clock, by their offset in seconds
  std::string clockFile(size_t t) const { return dir_ + "/clock" + std::to_string(t); }
  // Replaced whole, so the till never reads half a line.
  void writeClock(size_t t) {
    std::filesystem::create_directories(dir_);
    testsupport::SetFakeClock(clockFile(t), static_cast<int>(offsets_.at(t)));
  }
  std::set<size_t> gone_;
  std::multiset<std::string> old_main_sales_;  // the last database of a main till gone for good
  // The drawer printer of every till: takes each pulse and never answers.
  FaultProxy drawer_{0};
  std::vector<std::vector<std::string>> ids_;  // every till id each till had, the latest last
  std::vector<Cashier> cashiers_;
  std::vector<std::vector<Confirmed>> confirmed_;
  std::vector<std::string> schedule_;
  int voids_ = 0, voids_refused_ = 0, no_sales_ = 0, cleared_ = 0, refunds_ = 0, closes_ = 0;
  struct HeldOrder {
    std::string id;
    size_t till;                      // where it was parked
    std::vector<size_t> completed_on;  // the tills that resumed and sold it
    bool apart;                        // one of them could not reach the main till then
    std::string table;                 // where it was parked, if at a table
    std::string lines;                 // what was scanned, as ScanSome has it
    std::vector<std::string> sales;    // the sales it became, one for each of completed_on
    bool alone;                        // its till took the table without the main till
  };
  std::vector<HeldOrder> parked_;
  struct CounterSale {
    size_t till;
    std::string sale, lines;
  };
  std::vector<CounterSale> counter_sales_;  // baskets refused their table, sold at the counter
  int tables_refused_ = 0;
  struct VoucherSale {
    size_t till;
    std::string sale, voucher;
    int amount;
  };
  std::vector<VoucherSale> voucher_sales_;
  std::map<long, int> voucher_refused_;  // tenders with a voucher refused, by status
  std::map<long, int> refunds_refused_, hostile_;
};

// A cashier of every live till reaches for the one table at the same moment:
// one basket takes it and is parked there, the others are told it is taken
// and are sold at the counter with their lines. A till whose claim the main
// till did not answer in time decides alone; that is recorded, and only the
// main till's own verdicts must leave a single winner.
void Fleet::RaceForTable(const std::string& table, const std::vector<size_t>& tills, bool free) {
  std::vector<Cashier*> who;
  std::vector<std::string> lines;
  for (size_t t : tills) {
    who.push_back(&AnyCashier(t));
    lines.push_back(ScanSome(*who.back()));
  }
  std::vector<Reply> got(who.size());
  std::atomic<size_t> ready{0};
  std::vector<std::thread> racers;
  for (size_t k = 0; k < who.size(); ++k) {
    racers.emplace_back([&, k] {
      ++ready;
      while (ready.load() < who.size()) std::this_thread::yield();
      got[k] = As(*who[k], "POST", "/api/pos/table", Encode({{"table_id", table}}), {"HX-Request: true"});
    });
  }
  for (auto& r : racers) r.join();
  size_t won = 0, by_main = 0;
  std::string outcome;
  for (size_t k = 0; k < who.size(); ++k) {
    ASSERT_EQ(got[k].status, 200) << got[k].body;
    if (got[k].body.find(kTableTaken) != std::string::npos) {
      ++tables_refused_;
      outcome += fmt::format(" till {} refused;", who[k]->till);
      continue;
    }
    ++won;
    const bool alone = Apart(who[k]->till) || !MainHoldsClaim(who[k]->till, table);
    by_main += alone ? 0 : 1;
    outcome += fmt::format(" till {} took it{};", who[k]->till, alone ? " alone" : "");
  }
  Note("race for " + table + ":" + outcome);
  EXPECT_TRUE(!free || won >= 1) << "no till got the free table " << table << ":" << outcome;
  EXPECT_LE(by_main, free ? 1u : 0u) << "the main till gave " << table << " to more baskets than it may:" << outcome;
  for (size_t k = 0; k < who.size() && !::testing::Test::HasFatalFailure(); ++k) {
    if (got[k].body.find(kTableTaken) != std::string::npos) {
      SellAtCounter(*who[k], lines[k]);
    } else {
      Hold(*who[k], lines[k], table, Apart(who[k]->till) || !MainHoldsClaim(who[k]->till, table));
    }
  }
}

std::vector<Outcome> Fleet::Invariants() {
  std::vector<Outcome> out;
  Till& main = Main();
  auto compare = [&](std::string name, const Till& a, const std::string& sql_a, const Till& b, const std::string& sql_b) {
    auto ra = rowsOf(a, sql_a), rb = rowsOf(b, sql_b);
    Outcome o{std::move(name), sql_a + "\n  vs  " + sql_b, std::max(ra.size(), rb.size()), {}};
    for (const auto& r : minus(ra, rb)) o.offending.push_back("only on the till: " + r);
    for (const auto& r : minus(rb, ra)) o.offending.push_back("only on the main till: " + r);
    out.push_back(std::move(o));
  };
  {
    Outcome o{"no receipt number twice on the main till",
              "SELECT receipt_no || ' x' || COUNT(*) AS r FROM sales GROUP BY receipt_no HAVING COUNT(*) > 1", 0, {}};
    auto rows = rowsOf(main, o.sql);
    o.checked = std::stoul(main.Value("SELECT COUNT(*) FROM sales"));
    o.offending.assign(rows.begin(), rows.end());
    out.push_back(std::move(o));
  }
  const std::string fingerprint =
      "SELECT s.id || '|' || s.total || '|' || s.tax_total || '|' || s.status || '|' || "
      "(SELECT COALESCE(SUM(p.amount - p.change_given), 0) FROM payments p WHERE p.sale_id = s.id) AS r FROM sales s ";
  for (size_t t : Others()) {
    const std::string tid = idsOf(t), who = fmt::format(" (till {})", t);
    Till& till_t = till(t);
    compare("own sales = main till's sales of the till and its quarantine" + who, till_t,
            "SELECT id AS r FROM sales WHERE till_id = '' AND status IN ('completed', 'voided')", main,
            "SELECT id AS r FROM sales WHERE till_id IN " + tid + " UNION ALL SELECT sale_id FROM "
            "sync_journal_quarantine WHERE till_id IN " + tid);
    compare("total, tax, payments and status agree" + who, till_t,
            fingerprint + "WHERE s.till_id = '' AND s.status IN ('completed', 'voided') AND s.id NOT IN (SELECT "
            "sale_id FROM sync_journal_quarantine)",
            main, fingerprint + "WHERE s.till_id IN " + tid);
    compare("no-sale openings" + who, till_t, "SELECT id AS r FROM no_sale_events WHERE COALESCE(till_id, '') = ''",
            main, "SELECT id AS r FROM no_sale_events WHERE till_id IN " + tid);
    compare("cleared baskets" + who, till_t, "SELECT id AS r FROM cleared_baskets WHERE COALESCE(till_id, '') = ''",
            main, "SELECT id AS r FROM cleared_baskets WHERE till_id IN " + tid);
    compare("stock totals are the main till's" + who, till_t, kStockTotals, main, kStockTotals);
    {
      // The copy holds every sale of the main till's books but the till's own.
      Outcome o{"the sales copy holds every sale of the main till" + who,
                "SELECT id FROM sales WHERE till_id NOT IN " + tid + "  minus  SELECT id FROM mirror_sales", 0, {}};
      auto want = rowsOf(main, "SELECT id AS r FROM sales WHERE till_id NOT IN " + tid);
      auto have = rowsOf(till_t, "SELECT id AS r FROM mirror_sales");
      o.checked = want.size();
      for (const auto& r : minus(want, have)) o.offending.push_back("not in the copy: " + r);
      out.push_back(std::move(o));
    }
    // Every close reaches the main till, and the copy holds every close the
    // main till knows of but the till's own.
    compare("the main till holds every day close of the till" + who, till_t,
            "SELECT kind || '|' || period || '|' || id AS r FROM report_archive", main,
            "SELECT kind || '|' || period || '|' || id AS r FROM peer_closes WHERE till_id IN " + tid);
    compare("the sales copy holds every day close" + who, till_t,
            "SELECT kind || '|' || period || '|' || src_id AS r FROM mirror_closes", main,
            "SELECT kind || '|' || period || '|' || id AS r FROM report_archive UNION ALL SELECT kind || '|' || period "
            "|| '|' || id FROM peer_closes WHERE till_id NOT IN " + tid);
    {
      Outcome o{"every sale confirmed to a cashier is on its till" + who, "SELECT id FROM sales", 0, {}};
      auto have = rowsOf(till_t, "SELECT id AS r FROM sales");
      for (const Confirmed& s : confirmed_[t]) {
        ++o.checked;
        if (!have.count(s.sale_id)) o.offending.push_back("missing: " + s.sale_id);
      }
      out.push_back(std::move(o));
    }
  }
  {
    // Rung lines leave the stock and returned lines come back; a void puts
    // its sale's lines back on the shelf.
    Outcome o{"stock = initial - sold + returned on the main till", "", 0, {}};
    o.sql = fmt::format(
        "SELECT i.id || '=' || printf('%.3f', {} - COALESCE((SELECT SUM(CASE WHEN s.sale_type = 'return' THEN "
        "-l.quantity ELSE l.quantity END) FROM sale_lines l JOIN sales s ON s.id = l.sale_id WHERE l.item_id = i.id "
        "AND s.status = 'completed'), 0)) AS r FROM items i WHERE i.id LIKE 'item-%'",
        kInitialStock);
    auto want = rowsOf(main, o.sql);
    auto have = rowsOf(main, kStockTotals);
    o.checked = want.size();
    for (const auto& r : minus(want, have)) o.offending.push_back("expected " + r);
    for (const auto& r : minus(have, want)) o.offending.push_back("found " + r);
    out.push_back(std::move(o));
  }
  {
    // A held order is sold once for the whole shop, unless a till that could
    // not reach the main till took it too; one never sold is still listed
    // (on the main till, or on its till while never seen there) or was
    // deleted there, and one sold is listed nowhere any more.
    Outcome o{"each held order sold at most once, and listed until it is",
              "SELECT id FROM held_sales / held_sales_tombstones on the main till and on the till that parked it", 0, {}};
    const auto listed = rowsOf(main, "SELECT id AS r FROM held_sales");
    const auto gone = rowsOf(main, "SELECT id AS r FROM held_sales_tombstones");
    for (const HeldOrder& h : parked_) {
      ++o.checked;
      const size_t sold = h.completed_on.size();
      const bool on_main = listed.count(h.id) > 0;
      const bool here = !gone_.count(h.till) && h.till != main_ &&
                        till(h.till).Value("SELECT COUNT(*) FROM held_sales WHERE id = " + sqlText(h.id)) != "0";
      if (sold > 1 && !h.apart) o.offending.push_back(fmt::format("{} sold {} times", h.id, sold));
      if (sold == 0 && !on_main && !here && !gone.count(h.id)) o.offending.push_back("lost: " + h.id);
      if (sold > 0 && on_main) o.offending.push_back("sold and still listed on the main till: " + h.id);
    }
    out.push_back(std::move(o));
  }
  {
    // Every order keeps its lines: a parked one is listed with what was
    // scanned into it (on the main till, or on its till while never seen
    // there), and each sale it became, as the till that sold it has it, holds
    // those lines at its table; a basket refused its table is sold with its
    // lines and at no table.
    const std::string lines_of =
        "(SELECT group_concat(r, ',') FROM (SELECT {0} || '=' || CAST(SUM({1}) AS INTEGER) AS r FROM {2} GROUP BY {0} "
        "ORDER BY {0}))";
    const std::string sold = "SELECT s.id || '|' || COALESCE(s.table_id, '') || '|' || " +
                             fmt::format(fmt::runtime(lines_of), "l.item_id", "l.quantity", "sale_lines l WHERE l.sale_id = s.id") +
                             " AS r FROM sales s";
    const std::string held = "SELECT h.id || '|' || COALESCE(h.table_id, '') || '|' || " +
                             fmt::format(fmt::runtime(lines_of), "json_extract(l.value, '$.item_id')", "json_extract(l.value, '$.qty')",
                                         "json_each(h.payload, '$.lines') l") +
                             " AS r FROM held_sales h";
    Outcome o{"every order keeps its lines, and its table", sold + "\n  and  " + held, 0, {}};
    std::map<size_t, std::multiset<std::string>> sold_on, held_on;
    auto soldOn = [&](size_t t) -> const std::multiset<std::string>& {
      if (!sold_on.count(t)) sold_on[t] = rowsOf(till(t), sold);
      return sold_on[t];
    };
    auto heldOn = [&](size_t t) -> const std::multiset<std::string>& {
      if (!held_on.count(t)) held_on[t] = rowsOf(till(t), held);
      return held_on[t];
    };
    for (const HeldOrder& h : parked_) {
      ++o.checked;
      for (size_t k = 0; k < h.sales.size(); ++k) {
        const std::string want = h.sales[k] + "|" + h.table + "|" + h.lines;
        if (!gone_.count(h.completed_on[k]) && !soldOn(h.completed_on[k]).count(want)) {
          o.offending.push_back(fmt::format("{} sold on till {} not as parked: want {}", h.id, h.completed_on[k], want));
        }
      }
      const std::string want = h.id + "|" + h.table + "|" + h.lines;
      const bool on_main = rowsOf(main, "SELECT id AS r FROM held_sales WHERE id = " + sqlText(h.id)).size() > 0;
      if (h.sales.empty() && on_main && !heldOn(main_).count(want)) {
        o.offending.push_back("listed on the main till not as parked: want " + want);
      }
      if (h.sales.empty() && !on_main && !gone_.count(h.till) && h.till != main_ &&
          till(h.till).Value("SELECT COUNT(*) FROM held_sales WHERE id = " + sqlText(h.id)) != "0" &&
          !heldOn(h.till).count(want)) {
        o.offending.push_back(fmt::format("listed on till {} not as parked: want {}", h.till, want));
      }
    }
    for (const CounterSale& s : counter_sales_) {
      ++o.checked;
      const std::string want = s.sale + "||" + s.lines;
      if (!gone_.count(s.till) && !soldOn(s.till).count(want)) {
        o.offending.push_back(fmt::format("refused its table, sold on till {} not as scanned: want {}", s.till, want));
      }
    }
    out.push_back(std::move(o));
  }
  {
    // One order at a table for the whole shop, but where a till took the
    // table while the main till could not answer it; and no table stays
    // claimed on any till without a parked order at it (once quiet no
    // basket sits at a table).
    std::set<std::string> alone;
    for (const HeldOrder& h : parked_) {
      if (h.alone) alone.insert(h.table);
    }
    Outcome o{"one parked order a table on the main till",
              "SELECT table_id || ' x' || COUNT(*) AS r FROM held_sales WHERE COALESCE(table_id, '') != '' GROUP BY "
              "table_id HAVING COUNT(*) > 1",
              0, {}};
    for (const auto& r : rowsOf(main, o.sql)) {
      if (!alone.count(r.substr(0, r.find(' ')))) o.offending.push_back(r);
    }
    o.checked = std::stoul(main.Value("SELECT COUNT(*) FROM held_sales WHERE COALESCE(table_id, '') != ''"));
    out.push_back(std::move(o));
    Outcome c{"no table claimed without a parked order of its holder at it",
              kClaims + "  and on the holder  SELECT COUNT(*) FROM held_sales WHERE table_id = ?", 0, {}};
    for (size_t t : Live()) c.checked += std::stoul(till(t).Value("SELECT COUNT(*) FROM table_claims"));
    c.offending = StrayClaims();
    out.push_back(std::move(c));
  }
  {
    // The main till's ledger: each voucher's balance is what its rows say,
    // every redemption belongs to a sale in the books, and no additional till
    // still holds a reservation it has not settled.
    const std::string ledger =
        "SELECT v.id || '=' || v.balance AS r FROM vouchers v";
    const std::string from_rows =
        "SELECT v.id || '=' || COALESCE((SELECT SUM(CASE WHEN t.type = 'redemption' THEN -t.amount ELSE t.amount END) "
        "FROM voucher_transactions t WHERE t.voucher_id = v.id), 0) AS r FROM vouchers v";
    compare("each voucher's balance is its issue less its redemptions and with its adjustments", main, ledger, main,
            from_rows);
    Outcome o{"no voucher redemption without its sale on the main till",
              "SELECT sale_id AS r FROM voucher_transactions WHERE type = 'redemption' AND sale_id NOT IN (SELECT id "
              "FROM sales)",
              0, {}};
    for (const auto& r : rowsOf(main, o.sql)) o.offending.push_back("redeemed for no sale: " + r);
    o.checked = std::stoul(main.Value("SELECT COUNT(*) FROM voucher_transactions WHERE type = 'redemption'"));
    for (size_t t : Others()) {
      for (const auto& r : rowsOf(till(t), "SELECT voucher_id || '/' || sale_id || ' ' || state AS r FROM voucher_reservations_out")) {
        o.offending.push_back(fmt::format("till {} still holds a reservation: {}", t, r));
      }
    }
    out.push_back(std::move(o));
  }
  {
    // The ledger holds each voucher's issue once and, for every sale paid
    // with a voucher, one redemption of what the sale paid with it: the sales
    // a cashier was told were paid, and every voucher payment in the books
    // (after a promotion, those of the main till gone for good too). No
    // voucher is left below zero.
    Outcome o{"each voucher issued once and each voucher payment redeemed once at its amount on the main till",
              "SELECT voucher_id, sale_id, amount FROM voucher_transactions WHERE type = 'redemption'  vs  the sales "
              "paid with a voucher and SELECT voucher_id, sale_id, SUM(amount) FROM payments",
              0, {}};
    const auto issued = rowsOf(main, "SELECT v.id || ' x' || (SELECT COUNT(*) FROM voucher_transactions t WHERE "
                                     "t.voucher_id = v.id AND t.type = 'issue') AS r FROM vouchers v");
    for (const auto& r : issued) {
      ++o.checked;
      if (!r.ends_with(" x1")) o.offending.push_back("issue rows: " + r);
    }
    const auto redeemed = rowsOf(main, "SELECT voucher_id || '/' || sale_id || '=' || amount AS r FROM "
                                       "voucher_transactions WHERE type = 'redemption'");
    const auto paid = rowsOf(main, "SELECT voucher_id || '/' || sale_id || '=' || SUM(amount) AS r FROM payments "
                                   "WHERE COALESCE(voucher_id, '') <> '' GROUP BY voucher_id, sale_id");
    o.checked += paid.size();
    for (const auto& r : minus(paid, redeemed)) o.offending.push_back("paid with no redemption of its amount: " + r);
    for (const auto& r : minus(redeemed, paid)) o.offending.push_back("redeemed for no such payment: " + r);
    for (const VoucherSale& v : voucher_sales_) {
      ++o.checked;
      const std::string want = fmt::format("{}/{}={}", v.voucher, v.sale, v.amount);
      if (!redeemed.count(want)) o.offending.push_back(fmt::format("confirmed on till {}, not redeemed: {}", v.till, want));
    }
    for (const auto& r : rowsOf(main, "SELECT id || '=' || balance AS r FROM vouchers WHERE balance < 0")) {
      o.offending.push_back("below zero: " + r);
    }
    out.push_back(std::move(o));
  }
  {
    // Every till shows the main till's balance, confirmed by it, and keeps
    // it in its copy, once the link is up again: each is waited for, as the
    // look-up needs the link and the copy the next pull.
    const std::string balances = "SELECT id || '=' || balance AS r FROM vouchers";
    const auto want = rowsOf(main, balances);
    Outcome o{"every till shows and keeps the main till's voucher balances",
              "GET /api/vouchers/{id} and " + balances + " on each till  vs  " + balances + " on the main till", 0, {}};
    for (size_t t : Others()) {
      std::multiset<std::string> shown, kept;
      testsupport::Eventually(
          [&] {
            shown = ShownVoucherBalances(t);
            kept = rowsOf(till(t), balances);
            return shown == want && kept == want;
          },
          kQuietLimit);
      o.checked += want.size();
      for (const auto& r : minus(want, shown)) o.offending.push_back(fmt::format("till {} does not show {}", t, r));
      for (const auto& r : minus(shown, want)) o.offending.push_back(fmt::format("till {} shows {}", t, r));
      for (const auto& r : minus(want, kept)) o.offending.push_back(fmt::format("till {} does not keep {}", t, r));
      for (const auto& r : minus(kept, want)) o.offending.push_back(fmt::format("till {} keeps {}", t, r));
    }
    out.push_back(std::move(o));
  }
  if (!old_main_sales_.empty()) {
    Outcome o{"every sale of the last database of the main till gone for good is in the books", "SELECT id FROM sales", 0, {}};
    auto have = rowsOf(main, "SELECT id AS r FROM sales");
    o.checked = old_main_sales_.size();
    for (const auto& r : minus(old_main_sales_, have)) o.offending.push_back("missing: " + r);
    out.push_back(std::move(o));
  }
  {
    Outcome o{"every sale confirmed to a cashier is on the main till (its own)", "SELECT id FROM sales", 0, {}};
    auto have = rowsOf(main, "SELECT id AS r FROM sales");
    for (const Confirmed& s : confirmed_[main_]) {
      ++o.checked;
      if (!have.count(s.sale_id)) o.offending.push_back("missing: " + s.sale_id);
    }
    out.push_back(std::move(o));
  }
  return out;
}

void Fleet::Report(const std::vector<Outcome>& outcomes) {
  std::string r = fmt::format("fleet soak report: {}\nseed {}\n\nfault schedule\n", name_, seed_);
  for (const auto& s : schedule_) r += "  " + s + "\n";
  r += "\nsales rung per till\n";
  std::vector<double> delays;
  for (size_t t = 0; t < size(); ++t) {
    r += fmt::format("  till {}{}: {}\n", t, t == 0 ? " (main)" : "", confirmed_[t].size());
    for (const Confirmed& s : confirmed_[t]) {
      if (t > 0 && s.on_main) delays.push_back(std::chrono::duration<double>(*s.on_main - s.at).count());
    }
  }
  size_t resumed = 0;
  for (const HeldOrder& h : parked_) resumed += h.completed_on.size();
  r += fmt::format("  voided {} (refused while cut off {}), refunds {}, no-sale openings {}, cleared baskets {}, "
                   "day closes {}\n",
                   voids_, voids_refused_, refunds_, no_sales_, cleared_, closes_);
  size_t at_tables = 0, alone = 0;
  for (const HeldOrder& h : parked_) at_tables += h.table.empty() ? 0 : 1, alone += h.alone ? 1 : 0;
  r += fmt::format("  held orders parked {} ({} at a table, {} of them taken by a till alone), resumed and sold {}\n",
                   parked_.size(), at_tables, alone, resumed);
  r += fmt::format("  tables refused {}, refused baskets sold at the counter {}\n", tables_refused_, counter_sales_.size());
  r += fmt::format("  sales paid with a voucher {}\n", voucher_sales_.size());
  for (const auto& [status, n] : voucher_refused_) r += fmt::format("  voucher tenders refused with {}: {}\n", status, n);
  for (const auto& [status, n] : hostile_) r += fmt::format("  hostile batches refused with {}: {}\n", status, n);
  for (const auto& [status, n] : refunds_refused_) r += fmt::format("  refunds refused with {}: {}\n", status, n);
  std::sort(delays.begin(), delays.end());
  auto pct = [&](double p) { return delays.empty() ? 0.0 : delays[std::min(delays.size() - 1, size_t(p * delays.size()))]; };
  r += fmt::format("\nsync delay, a sale's commit to its row on the main till ({} sales): median {:.1f} s, p99 {:.1f} s\n",
                   delays.size(), pct(0.5), pct(0.99));
  r += "\ninvariants\n";
  for (const Outcome& o : outcomes) {
    r += fmt::format("  {} {}: {} checked, {} offending\n", o.offending.empty() ? "ok  " : "FAIL", o.name, o.checked,
                     o.offending.size());
  }
  std::filesystem::create_directories(dir_);
  std::ofstream(dir_ + "/report.txt") << r;
  if (const char* bin = std::getenv("CV_BINARY_DIR"); bin && *bin) {
    std::filesystem::create_directories(std::string(bin) + "/soak-reports");
    std::ofstream(std::string(bin) + "/soak-reports/" + name_ + ".txt") << r;
  }
  std::printf("%s", r.c_str());
  std::fflush(stdout);
  for (const Outcome& o : outcomes) {
    if (o.offending.empty()) continue;
    std::string rows;
    for (size_t k = 0; k < o.offending.size() && k < 20; ++k) rows += "\n    " + o.offending[k];
    ADD_FAILURE() << "invariant failed: " << o.name << "\n  SQL: " << o.sql << "\n  rows:" << rows;
  }
}

// Two tills racing for a table, one partition, a day close on each, one
// SIGKILL: the short form of the soak that runs with every test.
TEST(FleetSoak, Smoke) {
  Fleet f("smoke", 2, seedFromEnv());
  f.Form();
  if (::testing::Test::HasFatalFailure()) return;
  auto steps = [&](int n, std::vector<size_t> on) {
    for (int k = 0; k < n && !::testing::Test::HasFatalFailure(); ++k) f.Step(on[f.rng()() % on.size()]);
  };
  // Both tills reach for one table; the order parked there is sold on the
  // till that did not get it.
  f.RaceForTable(kTables[0], f.Live());
  if (f.Parked() > 0) f.ResumeUnsold(f.LastParkedOn() == 0 ? 1 : 0);
  steps(6, {0, 1});
  f.Link(1, f.rng()() % 2 ? Fault::kRefuse : Fault::kBlackHole);
  const int tried = f.link(1).connections();
  f.Sell(0);
  f.Sell(1);
  steps(4, {0, 1});
  // Apart until the till has run into the cut link with a sale it could not send.
  ASSERT_TRUE(testsupport::Eventually([&] { return f.link(1).connections() > tried && f.Queued(1) > 0; }, kQuietLimit));
  f.Note("till 1 met the cut link with a sale queued");
  f.Sell(0);
  f.Sell(1);
  // Both close the day, till 1 while it cannot reach its main till.
  f.CloseDay(0);
  f.CloseDay(1);
  steps(4, {0, 1});
  f.Heal();
  // Killed right after a sale, the till is most likely inside its push.
  steps(1, {1});
  f.Kill(1);
  steps(4, {0, 1});
  if (::testing::Test::HasFatalFailure()) return;
  f.Quiesce();
  if (::testing::Test::HasFatalFailure()) return;
  f.Report(f.Invariants());
}

// Three tills and faults drawn from the seed for CV_SOAK_SECONDS (make soak).
TEST(FleetSoak, Soak) {
  if (!std::getenv("CV_SOAK_SECONDS")) GTEST_SKIP() << "the long soak runs from make soak (CV_SOAK_SECONDS, CV_SOAK_SEED)";
  const int seconds = secondsFromEnv(1800);
  // CV_SOAK_NETNS=1: on the shop's own network, where a link is only cut.
  const char* netns_env = std::getenv("CV_SOAK_NETNS");
  const bool netns = netns_env && std::string(netns_env) == "1";
  Fleet f("soak", 3, seedFromEnv(), netns);
  if (!f.Unusable().empty()) GTEST_SKIP() << f.Unusable();
  // One additional till's wall clock goes back two minutes half way through.
  bool stepped = !f.FakeClock(2);
  f.Form();
  if (::testing::Test::HasFatalFailure()) return;
  const std::vector<Fault> link_faults =
      netns ? std::vector<Fault>{Fault::kRefuse, Fault::kBlackHole}
            : std::vector<Fault>{Fault::kRefuse, Fault::kBlackHole, Fault::kDelay, Fault::kDropReply, Fault::kCut};
  std::vector<std::optional<double>> heal_at(f.size());
  // Bounded by the duration and by a step limit both.
  for (long step = 0; step < 200000 && f.Seconds() < seconds && !::testing::Test::HasFatalFailure(); ++step) {
    for (size_t t : f.Others()) {
      if (heal_at[t] && f.Seconds() >= *heal_at[t]) f.Link(t, Fault::kPass), heal_at[t].reset();
    }
    if (!stepped && f.Seconds() >= seconds / 2.0) f.StepClock(2, -120), stepped = true;
    // A cashier's pace, not a load test: a short pause between steps.
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + f.rng()() % 300));
    const int roll = static_cast<int>(f.rng()() % 100);
    if (roll < 96) {
      f.Step(f.rng()() % f.size());
    } else if (roll < 99) {
      const size_t t = 1 + f.rng()() % (f.size() - 1);
      const Fault fault = link_faults[f.rng()() % link_faults.size()];
      const int arg = fault == Fault::kDelay ? 200 + static_cast<int>(f.rng()() % 3000)
                      : fault == Fault::kCut ? 100 + static_cast<int>(f.rng()() % 4000)
                                             : 0;
      f.Link(t, fault, arg);
      heal_at[t] = f.Seconds() + 10 + static_cast<double>(f.rng()() % 290);
    } else {
      f.Kill(f.rng()() % f.size());
    }
  }
  if (::testing::Test::HasFatalFailure()) return;
  f.Quiesce();
  if (::testing::Test::HasFatalFailure()) return;
  f.Report(f.Invariants());
}

// One fault at the moment it matters, then quiet and every invariant.
struct Scenario {
  const char* name;
  size_t tills;
  void (*run)(Fleet&);
  // A fault of the product this case shows today: skipped with it as the
  // reason unless CV_SOAK_KNOWN_FAULTS=1, until the mend lands.
  const char* known_fault = nullptr;
  // An additional till whose wall clock the case steps (libfaketime).
  std::optional<size_t> fake_clock = std::nullopt;
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

void sellOnAll(Fleet& f, int rounds) {
  for (int k = 0; k < rounds && !::testing::Test::HasFatalFailure(); ++k) {
    for (size_t t : f.Live()) f.Sell(t);
  }
}

// How long a case with a duration of its own runs; CV_SOAK_TIMED_SECONDS
// gives its short form.
int timedSeconds(int fallback) {
  const char* s = std::getenv("CV_SOAK_TIMED_SECONDS");
  return s && *s ? std::max(1, std::atoi(s)) : fallback;
}

// The cashiers of every live till at work for the seconds, at a cashier's
// pace; tick runs before each step. Bounded by a step limit too.
void workFor(Fleet& f, double seconds, const std::function<void()>& tick = {}) {
  const double until = f.Seconds() + seconds;
  for (long step = 0; step < 100000 && f.Seconds() < until && !::testing::Test::HasFatalFailure(); ++step) {
    if (tick) tick();
    std::this_thread::sleep_for(std::chrono::milliseconds(100 + f.rng()() % 300));
    const auto live = f.Live();
    f.Step(live[f.rng()() % live.size()]);
  }
}

const Scenario kScenarios[] = {
    {"AnAdditionalTillDiesAfterTheMainTillTookItsPush", 2,
     [](Fleet& f) {
       sellOnAll(f, 1);
       f.CrashAt(1, "push.after_accept_before_cursor", [&] { f.Sell(1); });
       sellOnAll(f, 1);
     }},
    {"TheMainTillDiesAfterAReplayedSaleCommits", 2,
     [](Fleet& f) {
       sellOnAll(f, 1);
       f.CrashAt(0, "journal.after_replay_commit", [&] { f.Sell(1); });
       sellOnAll(f, 1);
     }},
    {"AnAdditionalTillDiesBetweenTheShopDataAndItsVersion", 2,
     [](Fleet& f) {
       sellOnAll(f, 1);
       f.CrashAt(1, "admin.after_commit_before_version",
                 [&] { ASSERT_TRUE(f.till(0).Exec("UPDATE items SET name = 'Green tea' WHERE id = 'item-tea'")); });
       ASSERT_TRUE(testsupport::Eventually(
           [&] { return f.till(1).Value("SELECT name FROM items WHERE id = 'item-tea'") == "Green tea"; }, kQuietLimit));
       sellOnAll(f, 1);
     }},
    {"EveryAnswerOfTheMainTillLost", 2,
     [](Fleet& f) {
       f.Link(1, Fault::kDropReply);
       sellOnAll(f, 3);
       // Taken, and the till never heard so: it sends them again once healed.
       ASSERT_TRUE(testsupport::Eventually([&] { return f.OnMain(1); }, kQuietLimit));
       f.Note("the main till holds every sale of till 1, no answer reached it");
       f.Heal();
       sellOnAll(f, 1);
     }},
    {"TheMainTillKilledAgainAndAgain", 3,
     [](Fleet& f) {
       for (int k = 0; k < 3 && !::testing::Test::HasFatalFailure(); ++k) {
         sellOnAll(f, 2);
         f.Kill(0);
       }
     }},
    {"TheMainTillRestoredFromAnOlderCopy", 2,
     [](Fleet& f) {
       sellOnAll(f, 1);
       ASSERT_TRUE(testsupport::Eventually([&] { return f.OnMain(1); }, kQuietLimit));
       f.CopyMainAside();
       // Sales the copy has never seen: the till must send them again.
       for (int k = 0; k < 3; ++k) f.Sell(1);
       ASSERT_TRUE(testsupport::Eventually([&] { return f.OnMain(1); }, kQuietLimit));
       f.RestoreMainCopy();
       f.Sell(1);
     }},
    {"TheMainTillRestoredWhileTheTillStaysIdle", 2,
     [](Fleet& f) {
       sellOnAll(f, 1);
       ASSERT_TRUE(testsupport::Eventually([&] { return f.OnMain(1); }, kQuietLimit));
       f.CopyMainAside();
       for (int k = 0; k < 2; ++k) f.Sell(1);
       ASSERT_TRUE(testsupport::Eventually([&] { return f.OnMain(1); }, kQuietLimit));
       f.RestoreMainCopy();
       // No sale after it: the till's periodic check alone finds the loss.
       ASSERT_TRUE(testsupport::Eventually([&] { return f.OnMain(1); }, kQuietLimit))
           << "the idle till never sent again what the restored main till lost";
     }},
    {"APromotedTillTakesOverAndTheThirdJoinsIt", 3,
     [](Fleet& f) {
       sellOnAll(f, 2);
       // Vouchers spent on every till: the promoted till carries their ledger on.
       for (size_t t : f.Live()) f.PayWithVoucher(t);
       f.Quiesce();
       f.Promote(1);
       if (::testing::Test::HasFatalFailure()) return;
       f.Sell(1);
       f.PayWithVoucher(1);
       f.Rejoin(2);
       if (::testing::Test::HasFatalFailure()) return;
       sellOnAll(f, 2);
       for (size_t t : f.Live()) f.PayWithVoucher(t);
     }},
    {"TheLinkCutMidRequest", 2,
     [](Fleet& f) {
       for (int bytes : {300, 1500, 6000}) {
         f.Link(1, Fault::kCut, bytes);
         const int tried = f.link(1).connections();
         sellOnAll(f, 1);
         ASSERT_TRUE(testsupport::Eventually([&] { return f.link(1).connections() > tried; }, kQuietLimit));
       }
       f.Heal();
     }},
    {"EveryTillClosesTheDayOneWhileCutOff", 3,
     [](Fleet& f) {
       sellOnAll(f, 1);
       f.Link(2, Fault::kBlackHole);
       sellOnAll(f, 1);
       for (size_t t : f.Live()) f.CloseDay(t);
       sellOnAll(f, 1);
       f.Heal();
       sellOnAll(f, 1);
     }},
    {"HeldOrdersTakenAcrossTillsOneCutOff", 3,
     [](Fleet& f) {
       for (int k = 0; k < 2; ++k) {
         for (size_t t : f.Live()) f.Park(t);
       }
       // Every till reaches for the same orders, one of them cut off.
       f.Link(2, Fault::kBlackHole);
       for (int k = 0; k < 6 && !::testing::Test::HasFatalFailure(); ++k) {
         for (size_t t : f.Live()) f.Resume(t);
       }
       f.Heal();
       for (int k = 0; k < 4 && !::testing::Test::HasFatalFailure(); ++k) {
         for (size_t t : f.Live()) f.Resume(t);
       }
     }},
    {"VouchersSpentOnEveryTillOneCutOff", 3,
     [](Fleet& f) {
       for (int k = 0; k < 3 && !::testing::Test::HasFatalFailure(); ++k) {
         for (size_t t : f.Live()) f.PayWithVoucher(t);
       }
       f.Link(2, Fault::kBlackHole);
       for (int k = 0; k < 3 && !::testing::Test::HasFatalFailure(); ++k) {
         for (size_t t : f.Live()) f.PayWithVoucher(t);
       }
       f.Heal();
       f.CrashAt(0, "voucher.after_reserve", [&] { f.PayWithVoucher(1); });
       for (size_t t : f.Live()) f.PayWithVoucher(t);
     }},
    {"OrdersParkedAtTablesAndTakenAcrossTills", 3,
     [](Fleet& f) {
       for (int round = 0; round < 3 && !::testing::Test::HasFatalFailure(); ++round) {
         // Three tills, two tables: a basket finds its table taken.
         for (size_t t : f.Live()) f.Park(t, kTables[(t + round) % std::size(kTables)]);
         if (round == 1) f.Kill(1);
         // The last round with till 2 cut off: it decides its tables alone.
         if (round == 2) f.Link(2, Fault::kBlackHole);
         for (size_t t : f.Live()) f.ResumeUnsold(t);
       }
       f.Heal();
       for (size_t t : f.Live()) f.ResumeUnsold(t);
     }},
    {"ThreeTillsRaceForOneTable", 3,
     [](Fleet& f) {
       // The main till decides its own claims without a hop, so every other
       // round only the additional tills race and its verdict is between them.
       for (int k = 0; k < 6 && !::testing::Test::HasFatalFailure(); ++k) {
         f.RaceForTable(kTables[0], k % 2 ? f.Others() : f.Live());
         // Taken, it is refused to every basket until its order is sold.
         f.RaceForTable(kTables[0], f.Live(), false);
         // Sold on a till of its own turn, which frees it for the next race.
         f.ResumeUnsold(f.Live()[k % f.Live().size()]);
         f.AwaitTablesSettled();
       }
     }},
    {"APartitionOfFiveMinutes", 3,
     [](Fleet& f) {
       sellOnAll(f, 1);
       f.Link(2, Fault::kBlackHole);
       workFor(f, timedSeconds(300));
       sellOnAll(f, 1);
       f.Heal();
       sellOnAll(f, 1);
     }},
    {"TheMainTillKilledEvery20s", 3,
     [](Fleet& f) {
       double next = f.Seconds() + 20;
       workFor(f, timedSeconds(240), [&] {
         if (f.Seconds() < next) return;
         f.Kill(f.Live().front());
         next = f.Seconds() + 20;
       });
     }},
    {"AnAdditionalTillsClockSteppedBack", 2,
     [](Fleet& f) {
       sellOnAll(f, 2);
       ASSERT_TRUE(testsupport::Eventually([&] { return f.OnMain(1); }, kQuietLimit));
       // Its next sales are stamped before the ones it already sent.
       f.StepClock(1, -120);
       sellOnAll(f, 2);
       ASSERT_EQ(f.till(1).Value("SELECT COUNT(*) FROM sales s WHERE EXISTS (SELECT 1 FROM sales o WHERE "
                                 "o.rowid < s.rowid AND julianday(o.created_at) > julianday(s.created_at) + 60.0 / 86400)"),
                 "2")
           << "the till's clock did not go back";
       f.Kill(1);
       sellOnAll(f, 1);
     },
     nullptr, 1},
};

class FleetSoakScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(FleetSoakScenario, BooksAgreeAfterwards) {
  const Scenario& s = GetParam();
  if (const char* all = std::getenv("CV_SOAK_KNOWN_FAULTS"); s.known_fault && !(all && std::string(all) == "1")) {
    GTEST_SKIP() << "known fault: " << s.known_fault << " (CV_SOAK_KNOWN_FAULTS=1 runs it)";
  }
  Fleet f(s.name, s.tills, seedFromEnv());
  if (s.fake_clock && !f.FakeClock(*s.fake_clock)) {
    GTEST_SKIP() << FakeClockUnavailable();
  }
  f.Form();
  if (::testing::Test::HasFatalFailure()) return;
  s.run(f);
  if (::testing::Test::HasFatalFailure()) return;
  f.Quiesce();
  if (::testing::Test::HasFatalFailure()) return;
  f.Report(f.Invariants());
}

INSTANTIATE_TEST_SUITE_P(Faults, FleetSoakScenario, ::testing::ValuesIn(kScenarios),
                         [](const ::testing::TestParamInfo<Scenario>& i) { return std::string(i.param.name); });

// Three tills on a network of their own (root only): discovery is real, the
// partitions are firewall rules inside the tills' namespaces, and the main
// till comes back at another address, where its tills must find it again.
TEST(FleetSoak, OnTheShopsOwnNetwork) {
  Fleet f("netns", 3, seedFromEnv(), true);
  if (!f.Unusable().empty()) GTEST_SKIP() << f.Unusable();
  f.Form();
  if (::testing::Test::HasFatalFailure()) return;
  sellOnAll(f, 1);
  f.Link(2, Fault::kBlackHole);
  f.Link(1, Fault::kRefuse);
  sellOnAll(f, 2);
  ASSERT_TRUE(testsupport::Eventually([&] { return f.Queued(1) > 0 && f.Queued(2) > 0; }, kQuietLimit));
  f.Note("both tills hold sales they could not send");
  f.Heal();
  sellOnAll(f, 1);
  f.MoveMain();
  if (::testing::Test::HasFatalFailure()) return;
  sellOnAll(f, 2);
  f.Quiesce();
  if (::testing::Test::HasFatalFailure()) return;
  f.Report(f.Invariants());
}

}  // namespace
}  // namespace cv::soak
