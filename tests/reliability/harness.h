#pragma once
// What the reliability harnesses share: a data folder of stock-tracked
// items, the real program on it, a signed-in client ringing up sales through
// the sale screen's routes, and the check of the books afterwards.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/base/context.h"
#include "internal/db/db.h"
#include "platform/http/testserver_test.h"
#include "tests/e2e/support/process.h"
#include "tests/support/eventually.h"

namespace cv::reliability {

using namespace std::chrono_literals;

inline constexpr int kItems = 20;
inline constexpr double kStartStock = 100000;

inline int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::atoi(v) : fallback;
}

// Twenty stock-tracked items "SKU-1" … "SKU-20" at 1.01 … 1.20, with a
// balance each at the main location.
inline void Seed(const std::string& data) {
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
  // extra: variables set on top of the till's own.
  explicit Till(const std::string& data, std::map<std::string, std::string> extra = {})
      : p_(e2e::PosBinary(), {.env = withTillEnv(data, std::move(extra)), .cwd = data}) {
    if (!p_.WaitForOutput("listening on 127.0.0.1:", testsupport::kHangLimit)) return;
    std::smatch m;
    std::string out = p_.Output();
    if (std::regex_search(out, m, std::regex("listening on 127\\.0\\.0\\.1:([0-9]+)"))) {
      base_ = "http://127.0.0.1:" + m[1].str();
    }
  }
  ~Till() {
    p_.Signal(SIGKILL);
    // After the signal only the reaping matters.
    (void)p_.Wait(testsupport::kHangLimit);
  }
  const std::string& base() const { return base_; }
  std::string output() { return p_.Output(); }
  void kill() { p_.Signal(SIGKILL); }
  // SIGTERM, then the exit status.
  std::optional<int> stop() {
    p_.Signal(SIGTERM);
    return p_.Wait(testsupport::kHangLimit);
  }
  std::optional<int> wait() { return p_.Wait(testsupport::kHangLimit); }
  pid_t pid() const { return p_.pid(); }

 private:
  static std::map<std::string, std::string> withTillEnv(const std::string& data,
                                                        std::map<std::string, std::string> env) {
    env.insert({{"CV_DATA_DIR", data}, {"CV_LISTEN_ADDR", "127.0.0.1:0"}, {"CV_OPEN_BROWSER", "0"}, {"CV_CURRENCY", "GBP"}});
    return env;
  }

  e2e::Process p_;
  std::string base_;
};

// A sale the screen was shown: its receipt number and the lines it had.
struct Acknowledged {
  std::string receipt;
  int lines = 0;
};

inline std::string ReceiptOf(const std::string& body) {
  std::smatch m;
  if (std::regex_search(body, m, std::regex("data-receipt-no=\"([^\"]+)\""))) return m[1].str();
  return "";
}

inline std::string SessionOf(const std::string& headers) {
  std::smatch m;
  if (std::regex_search(headers, m, std::regex("cv_session=([^;\r\n]+)"))) return m[1].str();
  return "";
}


// The session of the till's first administrator, made through the first-run
// form; "" when the form refused.
inline std::string SignUp(http::testing::CurlClient& client, const std::string& base) {
  auto setup = client.Do("POST", base + "/api/auth/setup", "store_name=Test+shop&pin=1357&pin_confirm=1357",
                         {"Content-Type: application/x-www-form-urlencoded", "Origin: " + base});
  return SessionOf(setup.headers);
}

// A seeded data folder of its own (with an empty "public" folder beside the
// database), the program on it and the first administrator's session, for the
// benchmarks that drive a whole till. `error` is "" once all of it stands; the
// folder goes with the object.
struct SignedInTill {
  SignedInTill(http::testing::CurlClient& client, const std::string& name)
      : dir(e2e::TempDir(name)), data(dir + "/data") {
    std::filesystem::create_directories(data + "/public");
    Seed(data);
    till = std::make_unique<Till>(data);
    if (till->base().empty()) {
      error = "the program did not start";
      return;
    }
    session = SignUp(client, till->base());
    if (session.empty()) error = "the first-run form refused";
  }
  ~SignedInTill() {
    till.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  const std::string& base() const { return till->base(); }
  int port() const { return std::stoi(base().substr(base().rfind(':') + 1)); }

  std::string dir, data;
  std::unique_ptr<Till> till;
  std::string session, error;
};

// One sale's steps as the sale screen sends them.
class Register {
 public:
  Register(http::testing::CurlClient& client, std::string base, const std::string& session)
      : client_(client), base_(std::move(base)), cookie_("Cookie: cv_session=" + session) {}

  // Scans `lines` distinct items in a random order; false when the program
  // could not be reached.
  bool Scan(int lines, std::mt19937& rng) {
    std::vector<int> items(kItems);
    for (int i = 0; i < kItems; ++i) items[i] = i + 1;
    std::shuffle(items.begin(), items.end(), rng);
    for (int k = 0; k < lines; ++k) {
      auto scan = timed([&] {
        return client_.Do("POST", base_ + "/api/pos/scan", fmt::format("code=SKU-{}", items[k]),
                          {cookie_, "HX-Request: true", "Content-Type: application/x-www-form-urlencoded"});
      });
      if (scan.code != CURLE_OK) return false;
      EXPECT_EQ(scan.status, 200) << scan.body;
      ++scanned_;
    }
    return true;
  }
  // The scans answered so far.
  int Scanned() const { return scanned_; }
  // Cash for the amount due.
  http::testing::CurlResult Tender() {
    return timed([&] {
      return client_.Do("POST", base_ + "/api/pos/tender", "{}",
                        {cookie_, "HX-Request: true", "Content-Type: application/json"});
    });
  }
  // "New sale": the basket cleared before payment.
  http::testing::CurlResult NewSale() {
    return client_.Do("POST", base_ + "/api/pos/reset", "",
                      {cookie_, "HX-Request: true", "Content-Type: application/x-www-form-urlencoded"});
  }
  http::testing::CurlResult Get(const std::string& path) { return client_.Do("GET", base_ + path, "", {cookie_}); }
  // Milliseconds of every scan and tender so far.
  const std::vector<double>& Times() const { return times_; }

 private:
  template <class F>
  http::testing::CurlResult timed(F f) {
    auto start = std::chrono::steady_clock::now();
    auto r = f();
    times_.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    return r;
  }

  http::testing::CurlClient& client_;
  std::string base_;
  std::string cookie_;
  std::vector<double> times_;
  int scanned_ = 0;
};

// The books of the data folder, read with no program running: the database
// intact, every acknowledged sale stored once with its lines, every stored
// sale whole, receipt numbers unique, between min_extra and max_extra sales
// stored beyond the acknowledged ones, and every balance its starting stock
// plus its movements. Answers the number of stored sales.
inline int64_t CheckBooks(const std::string& data, const std::vector<Acknowledged>& acknowledged, int max_extra) {
  auto database = db::Open(data + "/corvane-pos.db");
  EXPECT_TRUE(database) << database.error().message();
  if (!database) return -1;
  Context ctx;
  auto number = [&](std::string_view sql, auto... args) {
    return (*database)->QueryRow(ctx, sql, args...).template Get<int64_t>().value_or(-1);
  };
  EXPECT_EQ((*database)->QueryRow(ctx, "PRAGMA integrity_check").Get<std::string>().value_or(""), "ok");
  for (const auto& a : acknowledged) {
    SCOPED_TRACE("receipt " + a.receipt);
    EXPECT_EQ(number("SELECT COUNT(*) FROM sales WHERE receipt_no = ?", a.receipt), 1) << "shown, so stored once";
    EXPECT_EQ(number("SELECT COUNT(*) FROM sale_lines l JOIN sales s ON s.id = l.sale_id WHERE s.receipt_no = ?",
                     a.receipt),
              a.lines);
  }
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
  EXPECT_LE(stored, static_cast<int64_t>(acknowledged.size()) + max_extra) << "a sale nobody was shown";
  EXPECT_EQ(number("SELECT COUNT(*) FROM inventory i WHERE i.location_id = 'loc_main' AND abs(i.quantity - (? + "
                   "(SELECT COALESCE(SUM(m.quantity), 0) FROM stock_movements m WHERE m.item_id = i.item_id))) > 1e-9",
                   kStartStock),
            0)
      << "a balance that is not its movements";
  return stored;
}

}  // namespace cv::reliability
