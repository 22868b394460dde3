// A till whose disk fills up while it sells: its data folder lies on a small
// filesystem of its own, filled to the last byte between two sales. Every
// tender then either completes or is refused 507 with the storage text, the
// basket kept; the till keeps answering its health check and its reads; once
// space is back the kept basket sells and so do new ones; and the books hold
// exactly the sales that were shown, each whole. The settings, the shop's
// structure, its staff and their rights, held sales, imported vouchers, a
// guest's counter order, a void, the pay dialog's own tender, a backup, a
// sign-in and a problem report, written on a full disk, are each refused with
// the storage text (507, as JSON to a JSON caller; the sign-in page shows it;
// a backup says it in its own words) and nothing of them is written; a drawer
// opened without a sale says it opened unrecorded. Card money taken and given
// back while the disk fills is written down once it takes writes again, so
// the payments needing attention, after a restart too, never offer to pay it
// out a second time.
//
// Needs root to mount the small filesystem; skipped with the reason elsewhere.

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/base/base64.h"
#include "internal/base/hex.h"
#include "internal/base/text.h"
#include "internal/db/db.h"
#include "internal/print/fake_printer_test.h"
#include "platform/wasm/wasm_testing.h"

#include "tests/e2e/support/card_terminal.h"
#include "tests/reliability/harness.h"

namespace cv::reliability {
namespace {

// A tmpfs of `megabytes` at a fresh folder while the object lives.
class SmallDisk {
 public:
  explicit SmallDisk(int megabytes) : dir_(e2e::TempDir("full-disk")) {
    const std::string opts = fmt::format("size={}m,mode=0700", megabytes);
    if (::mount("tmpfs", dir_.c_str(), "tmpfs", 0, opts.c_str()) != 0) {
      error_ = std::strerror(errno);
      return;
    }
    mounted_ = true;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    std::filesystem::remove_all(dir_);
  }
  const std::string& dir() const { return dir_; }
  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

  // Writes a filler file until the filesystem refuses another byte.
  void Fill() {
    int fd = ::open((dir_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    std::string block(1 << 16, 'x');
    for (size_t size = block.size(); size > 0; size /= 2) {
      while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
      }
    }
    ::close(fd);
  }
  void Free() { std::filesystem::remove(dir_ + "/filler"); }

 private:
  std::string dir_;
  bool mounted_ = false;
  std::string error_;
};

// The disk filled to its last byte under a reader holding its snapshot,
// which keeps the write-ahead log from starting over at its head, so every
// write needs room the disk no longer has; the reader lasts as long as the
// object.
struct FullUnderReader {
  std::unique_ptr<db::DB> reader;
  std::optional<db::TxScope> tx;
};
void FillUnderReader(SmallDisk& disk, const std::string& data, FullUnderReader& out) {
  auto reader = db::OpenReadOnly(data + "/corvane-pos.db");
  ASSERT_TRUE(reader) << reader.error().message();
  out.reader = std::move(*reader);
  auto tx = db::TxScope::BeginRead(Context(), *out.reader);
  ASSERT_TRUE(tx) << tx.error().message();
  out.tx.emplace(std::move(*tx));
  ASSERT_TRUE(out.tx->QueryRow(Context(), "SELECT COUNT(*) FROM settings").Get<int64_t>());
  ASSERT_NO_FATAL_FAILURE(disk.Fill());
}

constexpr std::string_view kStorageText = "The till couldn't save this because its storage isn't working right now.";

TEST(FullDisk, EveryTenderCompletesOrIsRefusedWholeAndSalesGoOnWhenSpaceReturns) {
  SmallDisk disk(48);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small filesystem here: " << disk.error();
  const std::string data = disk.dir() + "/data";
  std::filesystem::create_directories(data);
  ASSERT_NO_FATAL_FAILURE(Seed(data));
  std::mt19937 rng(EnvInt("RELIABILITY_SEED", 7));

  Till till(data);
  ASSERT_FALSE(till.base().empty()) << till.output();
  http::testing::CurlClient client;
  const std::string session = SignUp(client, till.base());
  ASSERT_FALSE(session.empty());
  Register reg(client, till.base(), session);
  std::vector<Acknowledged> acknowledged;
  // A sale is either stored and shown, or refused for the storage with the
  // basket kept; nothing else.
  auto sell = [&](int lines) {
    auto tender = reg.Tender();
    EXPECT_EQ(tender.code, CURLE_OK);
    const std::string receipt = ReceiptOf(tender.body);
    if (!receipt.empty()) {
      EXPECT_EQ(tender.status, 200) << tender.body;
      acknowledged.push_back({receipt, lines});
    } else {
      EXPECT_EQ(tender.status, 507) << tender.body;
      EXPECT_NE(tender.body.find(kStorageText), std::string::npos) << tender.body;
    }
    return tender;
  };
  for (int i = 0; i < 3; ++i) {
    const int lines = std::uniform_int_distribution<int>(1, kItems)(rng);
    ASSERT_TRUE(reg.Scan(lines, rng));
    ASSERT_FALSE(ReceiptOf(sell(lines).body).empty());
  }

  // Full: sales go on until one is refused; none is answered any other way.
  ASSERT_NO_FATAL_FAILURE(disk.Fill());
  int kept_lines = 0;
  for (int i = 0; i < 200 && kept_lines == 0; ++i) {
    const int lines = std::uniform_int_distribution<int>(1, kItems)(rng);
    ASSERT_TRUE(reg.Scan(lines, rng));
    if (ReceiptOf(sell(lines).body).empty()) kept_lines = lines;
  }
  ASSERT_GT(kept_lines, 0) << "the disk never filled";
  EXPECT_EQ(reg.Get("/healthz").status, 200);
  auto basket = reg.Get("/ui/basket");
  EXPECT_EQ(basket.status, 200);
  EXPECT_NE(basket.body.find("SKU-"), std::string::npos) << "the refused sale's basket is kept";

  // Space again: the kept basket sells as it was, and new sales follow.
  disk.Free();
  ASSERT_FALSE(ReceiptOf(sell(kept_lines).body).empty());
  for (int i = 0; i < 3; ++i) {
    const int lines = std::uniform_int_distribution<int>(1, kItems)(rng);
    ASSERT_TRUE(reg.Scan(lines, rng));
    ASSERT_FALSE(ReceiptOf(sell(lines).body).empty());
  }
  EXPECT_EQ(till.stop(), 0) << till.output();

  const int64_t stored = CheckBooks(data, acknowledged, 0);
  std::printf("full disk: %zu sales shown, %lld stored\n", acknowledged.size(), static_cast<long long>(stored));
}

// A value of the database, read with the data folder's own reader.
std::string ValueOf(const std::string& data, const std::string& sql) {
  auto d = db::OpenReadOnly(data + "/corvane-pos.db");
  if (!d) return "?" + d.error().message();
  auto v = (*d)->QueryRow(Context(), sql).Get<std::string>();
  (*d)->Close();
  return v ? *v : "<none>";
}

// The balance file of the voucher import's confirmation, posted back as the
// preview's form sends it.
std::string VoucherCommitBody(std::string_view boundary) {
  const std::string file = "code,balance\nFD-1,12.50\n";
  std::string body;
  for (auto [name, value] : {std::pair<std::string, std::string>{"commit", "1"},
                             {"file_b64", Base64Encode(file)},
                             {"file_sha256", SHA256Hex(file)}}) {
    body += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"{}\"\r\n\r\n{}\r\n", boundary, name, value);
  }
  return body + fmt::format("--{}--\r\n", boundary);
}

// Writes that are not sales, each sent on a full disk: refused 507 with the
// storage text, and nothing of them stored; with space back each goes through.
TEST(FullDisk, EveryOtherWriteIsRefused507WithTheStorageTextAndWritesNothing) {
  SmallDisk disk(48);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small filesystem here: " << disk.error();
  const std::string data = disk.dir() + "/data";
  std::filesystem::create_directories(data);
  ASSERT_NO_FATAL_FAILURE(Seed(data));
  // A receipt printer whose pulse opens the drawer.
  print::FakePrinter printer;
  printer.Listen();
  {
    auto database = db::Open(data + "/corvane-pos.db");
    ASSERT_TRUE(database) << database.error().message();
    ASSERT_TRUE((*database)->Exec(Context(),
                                  "INSERT OR REPLACE INTO settings (key, value) VALUES ('printer.mode', 'network'), "
                                  "('printer.address', ?)",
                                  printer.addr()));
  }

  Till till(data);
  ASSERT_FALSE(till.base().empty()) << till.output();
  http::testing::CurlClient client;
  std::string session = SignUp(client, till.base());
  ASSERT_FALSE(session.empty());

  constexpr std::string_view kBoundary = "fulldiskb0undary";
  const std::string kForm = "Content-Type: application/x-www-form-urlencoded";
  auto send = [&](const std::string& path, const std::string& body, std::vector<std::string> headers) {
    headers.push_back("Cookie: cv_session=" + session);
    headers.push_back("HX-Request: true");
    return client.Do("POST", till.base() + path, body, headers);
  };
  auto id = [&](const std::string& sql) { return ValueOf(data, sql); };

  // What the writes below change, made while there is room. A super admin
  // with a PIN signs in: the permission matrix and the promotion are theirs.
  auto made = [&](const std::string& path, const std::string& form) {
    auto res = send(path, form, {kForm});
    ASSERT_LT(res.status, 400) << path << ": " << res.body;
    EXPECT_EQ(ToLowerASCII(res.headers).find("x-cv-response: refused"), std::string::npos) << path << ": " << res.body;
  };
  ASSERT_NO_FATAL_FAILURE(made("/api/users", "username=boss&display_name=Boss&role=cashier"));
  const std::string boss = id("SELECT id FROM users WHERE username = 'boss'");
  ASSERT_NO_FATAL_FAILURE(made("/api/users/" + boss + "/pin", "pin=2468&pin_confirm=2468"));
  ASSERT_NO_FATAL_FAILURE(made("/api/users/" + boss + "/promote-super-admin", ""));
  auto login = client.Do("POST", till.base() + "/api/auth/login", "pin=2468", {kForm});
  session = SessionOf(login.headers);
  ASSERT_FALSE(session.empty()) << login.status << " " << login.body;
  ASSERT_NO_FATAL_FAILURE(made("/api/users", "username=promo&display_name=Promo&role=cashier"));
  ASSERT_NO_FATAL_FAILURE(made("/api/categories", "name=Drinks"));
  ASSERT_NO_FATAL_FAILURE(made("/api/categories", "name=Snacks"));
  ASSERT_NO_FATAL_FAILURE(made("/api/tables", "label=T1&seat_count=2&shape=rect"));
  ASSERT_NO_FATAL_FAILURE(made("/api/tables", "label=T2&seat_count=2&shape=rect"));
  ASSERT_NO_FATAL_FAILURE(made("/api/registers", "name=Side"));
  Register reg(client, till.base(), session);
  std::mt19937 rng(7);
  // A sale that a void takes back.
  ASSERT_TRUE(reg.Scan(1, rng));
  ASSERT_FALSE(ReceiptOf(reg.Tender().body).empty());
  ASSERT_TRUE(reg.Scan(1, rng));
  ASSERT_NO_FATAL_FAILURE(made("/api/pos/hold", "label=Kept"));
  ASSERT_TRUE(reg.Scan(1, rng));
  ASSERT_NO_FATAL_FAILURE(made("/api/pos/hold", "label=Doomed"));
  ASSERT_TRUE(reg.Scan(1, rng));  // the sale in progress that a park takes
  // The kiosk's basket (this machine's own screen is the kiosk), which a
  // guest places at the counter.
  ASSERT_NO_FATAL_FAILURE(made("/api/self-order/scan", "code=SKU-2"));
  const std::string promo = id("SELECT id FROM users WHERE username = 'promo'");
  const std::string drinks = id("SELECT id FROM categories WHERE name = 'Drinks'");
  const std::string snacks = id("SELECT id FROM categories WHERE name = 'Snacks'");
  const std::string t1 = id("SELECT id FROM tables WHERE label = 'T1'");
  const std::string t2 = id("SELECT id FROM tables WHERE label = 'T2'");
  const std::string side = id("SELECT id FROM registers WHERE name = 'Side'");
  const std::string kept = id("SELECT id FROM held_sales WHERE label = 'Kept'");
  const std::string sold = id("SELECT id FROM sales");
  const std::string doomed = id("SELECT id FROM held_sales WHERE label = 'Doomed'");
  const std::string boss_theme =
      "SELECT COUNT(*) FROM user_display_settings WHERE user_id = '" + boss + "' AND key = 'theme'";

  struct Case {
    std::string name, path, form;
    bool json;        // the caller asks for JSON
    std::string sql;  // what the write would have changed: a count or a value
    std::string type = "application/x-www-form-urlencoded";
    std::string before;
    // What the refusal says: the envelope's code to a JSON caller, and its text.
    std::string code = "storage_full";
    std::string text = std::string(kStorageText);
  };
  const std::string multipart = fmt::format("multipart/form-data; boundary={}", kBoundary);
  std::vector<Case> cases = {
      {"shop name", "/api/settings/store-name", "store_name=Full+Disk+Shop", false,
       "SELECT value FROM settings WHERE key = 'store.name'"},
      {"till name", "/api/settings/till-name", "name=Counter+Two", true,
       "SELECT COALESCE((SELECT value FROM settings WHERE key = 'till.name'), '')"},
      {"effects level", "/api/settings/effects-level", "level=light", false,
       "SELECT COALESCE((SELECT value FROM settings WHERE key = 'display.effects_level'), '')"},
      {"on-screen keyboard", "/api/settings/osk", "mode=on", true,
       "SELECT COALESCE((SELECT value FROM settings WHERE key = 'display.osk'), '')"},
      {"category", "/api/categories", "name=Full+Disk+Snacks", false,
       "SELECT COUNT(*) FROM categories WHERE name = 'Full Disk Snacks'"},
      {"category rename", "/api/categories/" + drinks, "name=Full+Disk+Drinks", false,
       "SELECT name FROM categories WHERE id = '" + drinks + "'"},
      {"category switch-off", "/api/categories/" + snacks + "/active", "active=0", true,
       "SELECT is_active FROM categories WHERE id = '" + snacks + "'"},
      {"register", "/api/registers", "name=Full+Disk+Register", true,
       "SELECT COUNT(*) FROM registers WHERE name = 'Full Disk Register'"},
      {"register rename", "/api/registers/" + side, "name=Full+Disk+Drawer", true,
       "SELECT name FROM registers WHERE id = '" + side + "'"},
      {"table", "/api/tables", "label=T99&seat_count=4&shape=rect", false,
       "SELECT COUNT(*) FROM tables WHERE label = 'T99'"},
      {"table rename", "/api/tables/" + t1, "label=T1+Window&seat_count=2&shape=rect", true,
       "SELECT label FROM tables WHERE id = '" + t1 + "'"},
      {"table switch-off", "/api/tables/" + t2 + "/active", "active=0", false,
       "SELECT enabled FROM tables WHERE id = '" + t2 + "'"},
      {"staff member", "/api/users", "username=fulldisk&display_name=Full+Disk&role=cashier", true,
       "SELECT COUNT(*) FROM users WHERE username = 'fulldisk'"},
      {"make super admin", "/api/users/" + promo + "/promote-super-admin", "", true,
       "SELECT role FROM users WHERE id = '" + promo + "'"},
      {"permission matrix", "/api/users/permissions", "role=cashier&action=reports&granted=1", false,
       "SELECT COALESCE((SELECT granted FROM role_permissions WHERE role = 'cashier' AND action = 'reports'), 0)"},
      {"off-site key choice", "/api/offsite/key/choice", "choice=on&override_pin=2468", false,
       "SELECT COALESCE((SELECT value FROM settings WHERE key = 'backup.offsite.key_in_cloud'), '')"},
      {"park a sale", "/api/pos/hold", "label=Parked", false, "SELECT COUNT(*) FROM held_sales WHERE label = 'Parked'"},
      {"resume a held sale", "/api/pos/resume", "id=" + kept, true,
       "SELECT COUNT(*) FROM held_sales WHERE id = '" + kept + "'"},
      {"voucher import", "/api/vouchers/import", VoucherCommitBody(kBoundary), false,
       "SELECT COUNT(*) FROM vouchers WHERE id = 'FD-1'", multipart},
      // Chosen before it is switched off: the choice takes active registers only.
      {"this till's register", "/api/settings/till-register", "register_id=" + side, false,
       "SELECT COALESCE((SELECT value FROM settings WHERE key = 'sync.till_register_id'), '')"},
      {"register switch-off", "/api/registers/" + side + "/active", "active=0", false,
       "SELECT is_active FROM registers WHERE id = '" + side + "'"},
      {"category order", "/api/categories/reorder", "ids=" + snacks + "," + drinks, false,
       "SELECT group_concat(id, ',') FROM (SELECT id FROM categories WHERE id IN ('" + drinks + "', '" + snacks +
           "') ORDER BY sort_order, id)"},
      {"table moved", "/api/tables/" + t1 + "/position", "pos_x=222&pos_y=333", true,
       "SELECT pos_x FROM tables WHERE id = '" + t1 + "'"},
      {"held order cancelled", "/api/pos/held/cancel", "id=" + doomed, false,
       "SELECT COUNT(*) FROM held_sales WHERE id = '" + doomed + "'"},
      {"stock location", "/api/locations", "name=Full+Disk+Van", false,
       "SELECT COUNT(*) FROM stock_locations WHERE name = 'Full Disk Van'"},
      {"promotion", "/api/promotions", "code=FD1&type=amount&value_amount=1", false,
       "SELECT COUNT(*) FROM promotions WHERE code = 'FD1'"},
      {"kitchen station", "/api/kitchen-stations", "name=Full+Disk+Grill&destination_type=display", false,
       "SELECT COUNT(*) FROM kitchen_stations WHERE name = 'Full Disk Grill'"},
      {"country", "/api/country-settings", "code=XX1&currency=EUR&tax_rate_pct=20&archive_min_days=3650", false,
       "SELECT COUNT(*) FROM country_settings WHERE code = 'XX1'"},
      {"barcode", "/api/catalog/barcode", "barcode=4006381333931&itemId=item-1&forcePlainBarcode=on", false,
       "SELECT COUNT(*) FROM item_barcodes WHERE barcode = '4006381333931'"},
      {"own theme", "/api/my-display/theme", "theme=dark", false, boss_theme},
      // The guest reads it in the checkout's dialog, as the page escapes it.
      {"guest's counter order", "/api/self-order/checkout", "", false, "SELECT COUNT(*) FROM kiosk_counter_orders",
       "application/x-www-form-urlencoded", "", "", "couldn&#39;t take your order just now"},
      // The drawer opens before its record: the caller is told it opened unrecorded.
      {"drawer opened without a sale", "/api/pos/no-sale", "", true, "SELECT COUNT(*) FROM no_sale_events",
       "application/json", "", "not_recorded", "The drawer opened, but the till couldn't record it"},
      {"void", "/api/pos/sale/status", R"({"saleId":")" + sold + R"(","status":"voided","reason":"Full disk"})", true,
       "SELECT status FROM sales WHERE id = '" + sold + "'", "application/json"},
      // As the pay dialog's cash button sends it, on the basket in progress
      // (with space back, the held sale resumed above): the dialog says the
      // refusal itself and the basket behind it stays.
      {"the pay dialog's tender", "/api/pos/tender", "method=cash&amount=0", false, "SELECT COUNT(*) FROM sales"},
      // A backup says it in its own words: the disk it would be written to is full.
      {"backup now", "/api/backup/now", "override_pin=2468", false,
       "SELECT COUNT(*) FROM audit_log WHERE action = 'backup_created'", "application/x-www-form-urlencoded", "", "",
       "Backup failed: there is not enough free space on this till."},
  };
  auto post = [&](const Case& c) {
    std::vector<std::string> headers = {"Content-Type: " + c.type};
    if (c.json) headers.push_back("Accept: application/json");
    return send(c.path, c.form, headers);
  };
  for (auto& c : cases) c.before = ValueOf(data, c.sql);

  {
    FullUnderReader full;
    ASSERT_NO_FATAL_FAILURE(FillUnderReader(disk, data, full));
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto res = post(c);
      ASSERT_EQ(res.code, CURLE_OK);
      EXPECT_EQ(res.status, 507) << res.body;
      if (c.json) {
        auto j = nlohmann::json::parse(res.body, nullptr, false);
        EXPECT_TRUE(j.is_object() && j["error"].is_object() && j["error"]["code"] == c.code &&
                    j["error"]["message"].is_string() &&
                    j["error"]["message"].get<std::string>().find(c.text) != std::string::npos)
            << res.body;
      } else {
        EXPECT_NE(res.body.find(c.text), std::string::npos) << res.body;
      }
    }
    EXPECT_TRUE(printer.WaitFor(1, true)) << "the drawer opened all the same";
    // A sign-in needs its session stored: the page names the storage, and no
    // session is handed out.
    auto login = client.Do("POST", till.base() + "/api/auth/login", "pin=2468", {kForm});
    EXPECT_NE(login.body.find("because its storage isn&#39;t working right now"), std::string::npos) << login.body;
    EXPECT_TRUE(SessionOf(login.headers).empty());
    // A problem report is written to the data folder's files.
    auto report = send("/api/issue-reports",
                       fmt::format("--{0}\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nThe till is full"
                                   "\r\n--{0}--\r\n",
                                   kBoundary),
                       {"Content-Type: " + multipart});
    EXPECT_EQ(report.status, 507) << report.body;
    EXPECT_NE(report.body.find(kStorageText), std::string::npos) << report.body;
    EXPECT_EQ(Register(client, till.base(), session).Get("/healthz").status, 200);
  }
  disk.Free();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ValueOf(data, c.sql), c.before) << "nothing of the refused write is stored";
    auto res = post(c);
    EXPECT_LT(res.status, 400) << res.body;
    EXPECT_NE(ValueOf(data, c.sql), c.before) << "with space back the write goes through";
  }

  // "New sale" on a priced basket: refused with the storage text, the basket
  // and the books as they were; with room, cleared with its record.
  ASSERT_TRUE(reg.Scan(2, rng));
  const std::string cleared = "SELECT COUNT(*) FROM cleared_baskets";
  const std::string cleared_before = ValueOf(data, cleared);
  {
    FullUnderReader full;
    ASSERT_NO_FATAL_FAILURE(FillUnderReader(disk, data, full));
    auto refused = send("/api/pos/reset", "", {kForm});
    EXPECT_EQ(refused.status, 507) << refused.body;
    EXPECT_NE(refused.body.find(kStorageText), std::string::npos) << refused.body;
    auto basket = reg.Get("/ui/basket");
    EXPECT_NE(basket.body.find("Item "), std::string::npos) << "the basket stays: " << basket.body;
  }
  disk.Free();
  EXPECT_EQ(ValueOf(data, cleared), cleared_before) << "nothing recorded of a clear that did not happen";
  auto again = send("/api/pos/reset", "", {kForm});
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(ValueOf(data, cleared), std::to_string(std::stoi(cleared_before) + 1));
  EXPECT_EQ(reg.Get("/ui/basket").body.find("Item "), std::string::npos) << "cleared";
  EXPECT_EQ(till.stop(), 0) << till.output();
}

// A card terminal's plug-in that charges every authorisation and gives back
// every reversal at once.
constexpr std::string_view kTerminalC = R"(
#include <stdio.h>
#include <string.h>

static char in[1 << 16];

int main(void) {
  size_t n = fread(in, 1, sizeof in - 1, stdin);
  in[n] = 0;
  if (strstr(in, "\"reversal\":true")) {
    printf("{}");
    return 0;
  }
  printf("{\"transaction_ref\":\"txn-400\"}");
  return 0;
}
)";

// A seeded data folder whose card payments the terminal above takes.
void SeedWithTerminal(const std::string& data) {
  std::string err;
  const std::string module = wasm::testing::WasiC(std::string(kTerminalC), &err);
  ASSERT_EQ(err, "") << "the card terminal's plug-in";
  std::filesystem::create_directories(data);
  ASSERT_NO_FATAL_FAILURE(Seed(data));
  ASSERT_NO_FATAL_FAILURE(e2e::InstallCardTerminal(data, module));
}

// "kind state reason" of every payment attempt, by key.
std::map<std::string, std::string> Attempts(const std::string& data) {
  std::map<std::string, std::string> out;
  auto d = db::OpenReadOnly(data + "/corvane-pos.db");
  if (!d) return out;
  auto rows = (*d)->Query(Context(), "SELECT idempotency_key, kind, state, reason FROM payment_attempts");
  while (rows && rows->Next()) {
    std::string key, kind, state, reason;
    if (rows->Scan(key, kind, state, reason)) out[key] = kind + " " + state + " " + reason;
  }
  (*d)->Close();
  return out;
}

// The disk fills after the card's plug-in charged the card and before the
// till wrote that down: the sale is refused and the card given back with
// nothing of either recorded. The till is then killed with the disk still
// full; once there is room again and it starts, its attempts say what
// happened, the payments needing attention offer nothing to pay out, and
// the sale is parked free of the card that went back.
TEST(FullDisk, CardMoneyGivenBackUnrecordedIsNeverOfferedForASecondRefund) {
  SmallDisk disk(48);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small filesystem here: " << disk.error();
  const std::string data = disk.dir() + "/data";
  ASSERT_NO_FATAL_FAILURE(SeedWithTerminal(data));
  const std::string outside = e2e::TempDir("full-disk-pause");
  const std::string pause = outside + "/paused";

  http::testing::CurlClient client;
  std::string session;
  {
    Till till(data, {{"CV_PAUSE_POINT", "payment_step.answered:1"}, {"CV_PAUSE_FILE", pause}});
    ASSERT_FALSE(till.base().empty()) << till.output();
    session = SignUp(client, till.base());
    ASSERT_FALSE(session.empty());
    Register reg(client, till.base(), session);
    std::mt19937 rng(11);
    ASSERT_TRUE(reg.Scan(4, rng));

    http::testing::CurlResult tender;
    std::thread paying([&] {
      http::testing::CurlClient own;
      tender = own.Do("POST", till.base() + "/api/pos/tender",
                      R"({"payments":[{"method":"card","amount":400},{"method":"cash"}]})",
                      {"Cookie: cv_session=" + session, "HX-Request: true", "Content-Type: application/json"});
    });
    // However this block ends, the till goes on and the tender is answered.
    struct goOn {
      std::thread& t;
      std::string file;
      ~goOn() {
        std::filesystem::remove(file);
        if (t.joinable()) t.join();
      }
    } go_on{paying, pause};
    const bool paused = testsupport::Eventually([&] { return std::filesystem::exists(pause); });
    {
      // The card is charged; from here on every write needs room the disk
      // does not have.
      auto reader = db::OpenReadOnly(data + "/corvane-pos.db");
      ASSERT_TRUE(reader) << reader.error().message();
      auto tx = db::TxScope::BeginRead(Context(), **reader);
      ASSERT_TRUE(tx) << tx.error().message();
      ASSERT_TRUE(tx->QueryRow(Context(), "SELECT COUNT(*) FROM settings").Get<int64_t>());
      if (paused) {
        ASSERT_NO_FATAL_FAILURE(disk.Fill());
      }
      std::filesystem::remove(pause);
      paying.join();
      ASSERT_TRUE(paused) << "the card was never charged: " << till.output();
      EXPECT_NE(tender.body.find(kStorageText), std::string::npos) << tender.status << " " << tender.body;
      // The log line reaches the output through a pipe: it may come a moment
      // after the answer.
      EXPECT_TRUE(testsupport::Eventually(
          [&] { return till.output().find("was given back, but the till could not record it") != std::string::npos; }))
          << till.output();
      // While the disk is full the list already says what the till knows.
      auto listed = reg.Get("/api/pay/attempts/attention");
      EXPECT_EQ(listed.status, 200) << listed.body;
      EXPECT_EQ(listed.body.find("\"kind\":\"card\""), std::string::npos) << listed.body;
      till.kill();
      till.wait();
    }
    disk.Free();
  }

  Till till(data);
  ASSERT_FALSE(till.base().empty()) << till.output();
  auto login = client.Do("POST", till.base() + "/api/auth/login", "pin=1357",
                         {"Content-Type: application/x-www-form-urlencoded"});
  session = SessionOf(login.headers);
  ASSERT_FALSE(session.empty()) << login.status << " " << login.body;
  Register reg(client, till.base(), session);
  auto listed = reg.Get("/api/pay/attempts/attention");
  ASSERT_EQ(listed.status, 200) << listed.body;
  auto j = nlohmann::json::parse(listed.body, nullptr, false);
  ASSERT_TRUE(j.is_object()) << listed.body;
  EXPECT_EQ(j["data"]["count"], 0) << "money that went back asks nobody for anything: " << listed.body;
  auto page = reg.Get("/payments/attention?lang=en");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.body.find("attention-charged"), std::string::npos) << "no way to pay it out again";
  EXPECT_EQ(page.body.find("£4.00"), std::string::npos);
  // The sale the card was given back for is not held on that card: it waits
  // among the parked orders, to be paid anew.
  auto basket = reg.Get("/ui/basket");
  EXPECT_EQ(basket.body.find("data-testid=\"payment-held\""), std::string::npos) << basket.body;
  auto held = db::OpenReadOnly(data + "/corvane-pos.db");
  ASSERT_TRUE(held) << held.error().message();
  EXPECT_EQ((*held)->QueryRow(Context(), "SELECT COUNT(*) FROM held_sales WHERE label LIKE '%when the till stopped'")
                .Get<int64_t>()
                .value_or(-1),
            1);
  (*held)->Close();

  // The card's attempt says it was charged, its reversal that it went back.
  std::map<std::string, std::string> card, back;
  for (const auto& [key, what] : Attempts(data)) {
    (what.starts_with("card ") ? card : back)[key] = what;
  }
  ASSERT_EQ(card.size(), 1u);
  const std::string key = card.begin()->first;
  EXPECT_EQ(card.begin()->second, "card approved charged");
  EXPECT_EQ(back, (std::map<std::string, std::string>{{"reversal:" + key, "reversal approved answered"}}));
  EXPECT_EQ(till.stop(), 0) << till.output();
  EXPECT_EQ(CheckBooks(data, {}, 0), 0) << "no sale stands for the money";
  std::filesystem::remove_all(outside);
}

// The till killed between a card's charge and its record, then started on
// a full disk: its start cannot mark what the last run left open, and the
// sale it kept comes back held on that payment. Once space is back the first
// read of the payments needing attention marks it (the writer's round would
// within seconds); the sale is paid under the card's own key, never a second
// one, and nothing is left to settle.
TEST(FullDisk, AStartOnAFullDiskMarksTheLastRunsOpenPaymentOnceSpaceIsBack) {
  SmallDisk disk(48);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a small filesystem here: " << disk.error();
  const std::string data = disk.dir() + "/data";
  ASSERT_NO_FATAL_FAILURE(SeedWithTerminal(data));
  const std::string legs = R"({"payments":[{"method":"card","amount":400},{"method":"cash"}]})";

  http::testing::CurlClient client;
  std::string key;
  {
    Till till(data, {{"CV_FAULT_POINT", "payment_step.answered:1"}});
    ASSERT_FALSE(till.base().empty()) << till.output();
    const std::string session = SignUp(client, till.base());
    ASSERT_FALSE(session.empty());
    Register reg(client, till.base(), session);
    std::mt19937 rng(5);
    ASSERT_TRUE(reg.Scan(4, rng));
    auto lost = client.Do("POST", till.base() + "/api/pos/tender", legs,
                          {"Cookie: cv_session=" + session, "HX-Request: true", "Content-Type: application/json"});
    EXPECT_NE(lost.code, CURLE_OK) << "the till died at the charge: " << lost.status << " " << lost.body;
    (void)till.wait();
    const auto attempts = Attempts(data);
    ASSERT_EQ(attempts.size(), 1u);
    key = attempts.begin()->first;
    EXPECT_EQ(attempts.begin()->second, "card pending ");
  }
  // Under a reader, so the start cannot empty the log the killed run left
  // and find room there.
  auto full = std::make_unique<FullUnderReader>();
  ASSERT_NO_FATAL_FAILURE(FillUnderReader(disk, data, *full));
  Till till(data);
  ASSERT_FALSE(till.base().empty()) << till.output();
  EXPECT_TRUE(testsupport::Eventually([&] {
    return till.output().find("the payments the last run left open are not marked yet") != std::string::npos;
  })) << till.output();
  EXPECT_EQ(Attempts(data)[key], "card pending ") << "nothing can be written";

  full.reset();
  disk.Free();
  auto login = client.Do("POST", till.base() + "/api/auth/login", "pin=1357",
                         {"Content-Type: application/x-www-form-urlencoded", "Origin: " + till.base()});
  const std::string session = SessionOf(login.headers);
  ASSERT_FALSE(session.empty()) << login.status << " " << login.body;
  Register reg(client, till.base(), session);
  auto listed = reg.Get("/api/pay/attempts/attention");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(Attempts(data)[key], "card unknown till_restarted") << "marked before the list was read";
  EXPECT_EQ(listed.body.find(key), std::string::npos) << "the sale screen's own payment: " << listed.body;
  auto basket = reg.Get("/ui/basket");
  EXPECT_NE(basket.body.find("data-testid=\"payment-held\""), std::string::npos) << basket.body;

  auto paid = client.Do("POST", till.base() + "/api/pos/tender", legs,
                        {"Cookie: cv_session=" + session, "HX-Request: true", "Content-Type: application/json"});
  EXPECT_EQ(paid.status, 200) << paid.body;
  const auto attempts = Attempts(data);
  EXPECT_EQ(attempts, (std::map<std::string, std::string>{{key, "card approved charged"}})) << "asked under its key";
  listed = reg.Get("/api/pay/attempts/attention");
  auto j = nlohmann::json::parse(listed.body, nullptr, false);
  ASSERT_TRUE(j.is_object()) << listed.body;
  EXPECT_EQ(j["data"]["count"], 0) << listed.body;
  EXPECT_EQ(till.stop(), 0) << till.output();
  EXPECT_EQ(CheckBooks(data, {}, 1), 1);
}

}  // namespace
}  // namespace cv::reliability
