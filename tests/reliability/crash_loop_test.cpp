// The till's promise about sales, tested from outside: the real program rings
// up cash sales of 1 to 20 lines through "/api/pos/scan" and
// "/api/pos/tender", as the sale screen does, while it is killed with SIGKILL
// at random moments (many of them inside a tender) and started again on the
// same data folder. Afterwards the database is intact, every sale the screen
// was shown is there exactly once with all its lines, payments and stock
// movements, no sale is half-written, receipt numbers never repeat, and every
// item's stock is its starting stock less what the stored sales took.
//
// CV_CRASH_ROUNDS sets the number of kills (8 unless told); CV_CRASH_SEED
// replays a run.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "internal/base/context.h"
#include "internal/db/db.h"
#include "platform/http/testserver_test.h"
#include "tests/e2e/support/process.h"

namespace cv {
namespace {

using namespace std::chrono_literals;

constexpr int kItems = 20;
constexpr double kStartStock = 100000;

int envInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

// Twenty stock-tracked items "SKU-1" … "SKU-20" at 1.01 … 1.20, with a
// balance each at the main location.
void seed(const std::string& data) {
  auto database = db::Open(data + "/corvane-pos.db");
  ASSERT_TRUE(database) << database.error().message();
  Context ctx;
  for (int i = 1; i <= kItems; ++i) {
    ASSERT_TRUE((*database)->Exec(ctx,
                                  "INSERT INTO items (id, sku, name, base_price, is_active) VALUES (?, ?, ?, ?, 1)",
                                  fmt::format("item-{}", i), fmt::format("SKU-{}", i), fmt::format("Item {}", i),
                                  int64_t{100 + i}));
    ASSERT_TRUE((*database)->Exec(ctx,
                                  "INSERT INTO inventory (id, item_id, location_id, quantity) "
                                  "VALUES (?, ?, 'loc_main', ?)",
                                  fmt::format("inv-{}", i), fmt::format("item-{}", i), kStartStock));
  }
}

// The program on the data folder until it is killed or the object goes.
class Till {
 public:
  explicit Till(const std::string& data)
      : p_(e2e::PosBinary(), {.env = {{"CV_DATA_DIR", data},
                                      {"CV_LISTEN_ADDR", "127.0.0.1:0"},
                                      {"CV_OPEN_BROWSER", "0"},
                                      {"CV_CURRENCY", "GBP"}},
                              .cwd = data}) {
    if (!p_.WaitForOutput("listening on 127.0.0.1:", 30s)) return;
    std::smatch m;
    std::string out = p_.Output();
    if (std::regex_search(out, m, std::regex("listening on 127\\.0\\.0\\.1:([0-9]+)"))) {
      base_ = "http://127.0.0.1:" + m[1].str();
    }
  }
  ~Till() {
    p_.Signal(SIGKILL);
    (void)p_.Wait(10s);
  }
  const std::string& base() const { return base_; }
  std::string output() { return p_.Output(); }
  void kill() { p_.Signal(SIGKILL); }
  std::optional<int> wait() { return p_.Wait(10s); }

 private:
  e2e::Process p_;
  std::string base_;
};

// A sale the screen was shown: its receipt number and the lines it had.
struct Acknowledged {
  std::string receipt;
  int lines = 0;
};

std::string receiptOf(const std::string& body) {
  std::smatch m;
  if (std::regex_search(body, m, std::regex("data-receipt-no=\"([^\"]+)\""))) return m[1].str();
  return "";
}

std::string sessionOf(const std::string& headers) {
  std::smatch m;
  if (std::regex_search(headers, m, std::regex("cv_session=([^;\r\n]+)"))) return m[1].str();
  return "";
}

TEST(CrashLoop, NoSaleTheScreenShowedIsLostHalfWrittenOrCountedTwice) {
  const int rounds = envInt("CV_CRASH_ROUNDS", 8);
  const auto seed_value = static_cast<unsigned>(envInt("CV_CRASH_SEED", static_cast<int>(std::random_device{}())));
  SCOPED_TRACE(fmt::format("CV_CRASH_SEED={}", seed_value));
  std::mt19937 rng(seed_value);

  const std::string dir = e2e::TempDir("crash-loop");
  const std::string data = dir + "/data";
  std::filesystem::create_directories(data);
  ASSERT_NO_FATAL_FAILURE(seed(data));

  std::string session;
  std::vector<Acknowledged> acknowledged;
  int attempted = 0, in_doubt = 0, kills = 0;
  for (int round = 0; round <= rounds; ++round) {
    Till till(data);
    ASSERT_FALSE(till.base().empty()) << till.output();
    http::testing::CurlClient client;
    if (session.empty()) {
      auto setup = client.Do("POST", till.base() + "/api/auth/setup", "store_name=Crash+shop&pin=1357&pin_confirm=1357",
                             {"Content-Type: application/x-www-form-urlencoded", "Origin: " + till.base()});
      session = sessionOf(setup.headers);
      ASSERT_FALSE(session.empty()) << setup.status << " " << setup.headers << setup.body;
    }
    const std::vector<std::string> auth = {"Cookie: cv_session=" + session, "HX-Request: true"};

    // The last round is not killed: it proves the till still sells.
    const bool last = round == rounds;
    std::atomic<bool> killed{false};
    std::thread killer;
    if (!last) {
      const auto after = std::chrono::milliseconds(std::uniform_int_distribution<int>(150, 1500)(rng));
      killer = std::thread([&, after] {
        std::this_thread::sleep_for(after);
        killed = true;
        till.kill();
      });
    }
    int sold_this_round = 0;
    for (;;) {
      if (last && sold_this_round == 5) break;
      const int lines = std::uniform_int_distribution<int>(1, kItems)(rng);
      std::vector<int> items(kItems);
      for (int i = 0; i < kItems; ++i) items[i] = i + 1;
      std::shuffle(items.begin(), items.end(), rng);
      bool failed = false;
      for (int k = 0; k < lines && !failed; ++k) {
        auto scan = client.Do("POST", till.base() + "/api/pos/scan", fmt::format("code=SKU-{}", items[k]),
                              {auth[0], auth[1], "Content-Type: application/x-www-form-urlencoded"});
        if (scan.code != CURLE_OK) {
          failed = true;
          break;
        }
        ASSERT_EQ(scan.status, 200) << scan.body;
      }
      if (failed) break;
      ++attempted;
      auto tender = client.Do("POST", till.base() + "/api/pos/tender", "{}",
                              {auth[0], auth[1], "Content-Type: application/json"});
      if (tender.code != CURLE_OK) {
        ++in_doubt;  // killed with the tender under way: stored or not, never half
        break;
      }
      ASSERT_EQ(tender.status, 200) << tender.body;
      const std::string receipt = receiptOf(tender.body);
      ASSERT_FALSE(receipt.empty()) << tender.body;
      acknowledged.push_back({receipt, lines});
      ++sold_this_round;
    }
    if (killer.joinable()) killer.join();
    if (!last) {
      ASSERT_TRUE(killed.load());
      EXPECT_EQ(till.wait(), 128 + SIGKILL);
      ++kills;
    }
  }

  // The books, read after the last program has stopped.
  auto database = db::Open(data + "/corvane-pos.db");
  ASSERT_TRUE(database) << database.error().message();
  Context ctx;
  auto text = [&](std::string_view sql) { return (*database)->QueryRow(ctx, sql).Get<std::string>().value_or(""); };
  auto number = [&](std::string_view sql, auto... args) {
    return (*database)->QueryRow(ctx, sql, args...).template Get<int64_t>().value_or(-1);
  };
  EXPECT_EQ(text("PRAGMA integrity_check"), "ok");

  for (const auto& a : acknowledged) {
    SCOPED_TRACE("receipt " + a.receipt);
    ASSERT_EQ(number("SELECT COUNT(*) FROM sales WHERE receipt_no = ?", a.receipt), 1) << "shown, so stored once";
    EXPECT_EQ(number("SELECT COUNT(*) FROM sale_lines l JOIN sales s ON s.id = l.sale_id WHERE s.receipt_no = ?",
                     a.receipt),
              a.lines);
  }
  // Every stored sale, shown or in doubt, is whole: lines, stock movements for
  // each line, and cash that covers its total.
  EXPECT_EQ(number("SELECT COUNT(*) FROM sales s WHERE NOT EXISTS (SELECT 1 FROM sale_lines l WHERE l.sale_id = s.id)"),
            0)
      << "a sale without lines";
  EXPECT_EQ(number("SELECT COUNT(*) FROM sale_lines l WHERE (SELECT COUNT(*) FROM stock_movements m "
                   "WHERE m.sale_line_id = l.id) != 1"),
            0)
      << "a line without its one stock movement";
  EXPECT_EQ(number("SELECT COUNT(*) FROM sales s WHERE s.total != (SELECT COALESCE(SUM(p.amount - p.change_given), 0) "
                   "FROM payments p WHERE p.sale_id = s.id)"),
            0)
      << "a sale whose payments do not make its total";
  EXPECT_EQ(number("SELECT COUNT(*) FROM (SELECT receipt_no FROM sales GROUP BY receipt_no HAVING COUNT(*) > 1)"), 0);
  const int64_t stored = number("SELECT COUNT(*) FROM sales");
  EXPECT_GE(stored, static_cast<int64_t>(acknowledged.size()));
  EXPECT_LE(stored, static_cast<int64_t>(acknowledged.size()) + in_doubt) << "only a tender cut off may add a sale";
  EXPECT_EQ(number("SELECT COUNT(*) FROM inventory i WHERE i.location_id = 'loc_main' AND abs(i.quantity - (? + "
                   "(SELECT COALESCE(SUM(m.quantity), 0) FROM stock_movements m WHERE m.item_id = i.item_id))) > 1e-9",
                   kStartStock),
            0)
      << "a balance that is not its movements";
  std::printf("crash loop: %d kills, %d tenders, %zu shown, %d cut off, %lld stored\n", kills, attempted,
              acknowledged.size(), in_doubt, static_cast<long long>(stored));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace cv
