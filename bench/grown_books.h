#pragma once
// A till whose books have grown, for the benchmarks that weigh what the
// books' size costs: about 1,000, 100,000 or 1,000,000 sales, served on
// loopback with the real routes (the refund and its screen, the journal,
// the tender, the sale screen's scan, the day close), signed in as a
// manager. Header-only.
//
// The books are made once by SQL and kept under build/bench-fixtures
// (CV_BENCH_FIXTURES elsewhere): three sales rung through the sale engine
// (two lines of stock-tracked goods paid in cash, a return of one unit of it
// linked to it, one line paid by card), copied in one transaction
// (bench/sale_copies.h), a third of the books each, 864 s apart (some 300
// sales a day). A till works on its own copy of books under a gigabyte, in
// TMPDIR; the million sales' books (some 4 GB) it works in place, where each
// run goes on from the copy of the pattern the last one stopped at, so every
// refund still takes a unit of a sale nobody refunded yet (the books grow by
// the few hundred returns and sales of each run).

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/item_codes.h"
#include "bench/sale_copies.h"
#include "internal/auth/middleware.h"
#include "internal/auth/pin.h"
#include "internal/auth/router.h"
#include "internal/auth/service.h"
#include "internal/base/time.h"
#include "internal/clock/clock.h"
#include "internal/config/i18n.h"
#include "internal/db/db.h"
#include "internal/db/migrate.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/eventbus/bus.h"
#include "internal/l10n/translate.h"
#include "internal/pages/deps.h"
#include "internal/pages/device_services.h"
#include "internal/pages/recover.h"
#include "internal/pages/refunds/journal.h"
#include "internal/pages/refunds/refund.h"
#include "internal/pages/reportscreens/eod_routes.h"
#include "internal/pages/sale_services.h"
#include "internal/pages/salescreen/pos_api.h"
#include "internal/pages/tender/tender.h"
#include "internal/pos/basket_keeper.h"
#include "internal/pos/returns.h"
#include "internal/pos/sales.h"
#include "internal/pos/service.h"
#include "internal/settings/store.h"
#include "platform/http/testserver_test.h"

namespace cv::benchgrown {

inline constexpr int kSmallBooks = 1000;
// Bump when the books' shape changes: a kept file of another shape is made again.
inline constexpr int kBooksShape = 1;
inline constexpr int kPad = 7;  // digits of a copy's number in its ids and receipt
inline constexpr const char* kManagerPIN = "2222";
inline constexpr int64_t kPrice = 300;  // as benchsupport::ItemsByCode prices them

// --- The books -------------------------------------------------------------------

inline std::string fixturesDir() {
  if (const char* dir = std::getenv("CV_BENCH_FIXTURES"); dir && *dir) return dir;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::temp_directory_path().string();
  // build/bench/bench_refund -> build/bench-fixtures
  return (exe.parent_path().parent_path() / "bench-fixtures").string();
}

inline pos::SaleLineInput line(int item, double qty) {
  return {.ItemID = fmt::format("item-{}", item), .SKU = fmt::format("SKU-{}", item), .Name = fmt::format("Item {}", item),
          .Qty = qty, .UnitPrice = money::Money::FromMinor(kPrice), .TaxRateBasisPoints = 2000,
          .LocationID = "loc_main"};
}

// What the three sales of the books' pattern are, as rung.
struct pattern {
  std::string sale, sale_receipt;  // two lines, one unit of the first returned
  std::string card_sale;           // one line by card, never refunded here
};

inline Result<pattern> ringPattern(const Context& ctx, db::DB& d, const std::string& actor) {
  pattern out;
  pos::SaleInput sale{.CashierID = actor, .Currency = "GBP", .TaxInclusive = true,
                      .Lines = {line(0, 2), line(1, 1)},
                      .Payments = {{.MethodID = "cash", .Amount = money::Money::FromMinor(3 * kPrice)}},
                      .ActorID = actor, .AllowNegativeInventory = true};
  auto id = pos::CompleteSale(ctx, d, sale);
  if (!id) return Fail(id.error());
  out.sale = *id;
  auto receipt = d.QueryRow(ctx, "SELECT receipt_no FROM sales WHERE id = ?", out.sale).Get<std::string>();
  if (!receipt) return Fail(receipt.error());
  out.sale_receipt = *receipt;
  auto first_line = d.QueryRow(ctx, "SELECT id FROM sale_lines WHERE sale_id = ? AND line_no = 1", out.sale)
                        .Get<std::string>();
  if (!first_line) return Fail(first_line.error());
  pos::SaleInput ret{.SaleType = "return", .CashierID = actor, .Currency = "GBP", .TaxInclusive = true,
                     .Lines = {line(0, 1)}, .OriginalSaleID = out.sale, .Note = "refund of " + out.sale_receipt,
                     .ActorID = actor, .AllowNegativeInventory = true};
  ret.Lines[0].RefundOfLineID = *first_line;
  auto priced = pos::PriceToStore(ctx, d, ret);
  if (!priced) return Fail(priced.error());
  ret.Payments = {{.MethodID = "cash", .Amount = priced->Total, .Currency = "GBP"}};
  if (auto r = pos::CompleteSale(ctx, d, ret); !r) return Fail(r.error());
  pos::SaleInput card{.CashierID = actor, .Currency = "GBP", .TaxInclusive = true, .Lines = {line(2, 1)},
                      .Payments = {{.MethodID = "card", .Amount = money::Money::FromMinor(kPrice), .Currency = "GBP",
                                    .MaskedPAN = "************4242", .TraceID = "txn-1"}},
                      .ActorID = actor, .AllowNegativeInventory = true};
  auto card_id = pos::CompleteSale(ctx, d, card);
  if (!card_id) return Fail(card_id.error());
  out.card_sale = *card_id;
  return out;
}

inline Result<int64_t> maxRowid(const Context& ctx, db::DB& d, const std::string& table) {
  return d.QueryRow(ctx, fmt::format("SELECT COALESCE(MAX(rowid), 0) FROM {}", table)).Get<int64_t>();
}

// The books of about `sales` sales (three for each copy of the pattern),
// kept as a file; its path, made first when it is not kept yet.
inline Result<std::string> keptBooks(int sales) {
  const std::string dir = fixturesDir();
  const std::string path =
      fmt::format("{}/refund-books-{}-m{}-{}.db", dir, kBooksShape, db::LatestMigrationVersion(), sales);
  if (std::filesystem::exists(path)) return path;
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Fail(Errorf("bench fixtures {}: {}", dir, ec.message()));
  Context ctx;
  auto fx = dbtest::FreshDB::Make();
  if (!fx) return Fail(fx.error());
  db::DB& d = (*fx)->db();
  for (int i = 0; i < 3; ++i) {
    for (const std::string& sql :
         {fmt::format("INSERT INTO items (id, sku, name, base_price) VALUES ('item-{0}', 'SKU-{0}', 'Item {0}', {1})", i,
                      kPrice),
          fmt::format("INSERT INTO inventory (id, item_id, location_id, quantity) VALUES ('inv-{0}', 'item-{0}', "
                      "'loc_main', 1e9)",
                      i)}) {
      if (auto r = d.Exec(ctx, sql); !r) return Fail(r.error());
    }
  }
  for (const char* sql : {"INSERT INTO registers (id, name, location_id, is_active) VALUES ('reg-1', 'Front', "
                          "'loc_main', 1)",
                          "INSERT OR IGNORE INTO payment_methods (id, name, type, is_active) VALUES ('card', 'Card', "
                          "'card', 1)"}) {
    if (auto r = d.Exec(ctx, sql); !r) return Fail(r.error());
  }
  auto svc = auth::NewService(d);
  auto& repo = svc->Repo();
  auto manager = repo.CreateUser(ctx, repo.handle(), "max", "Max", "manager");
  if (!manager) return Fail(manager.error());
  auto hash = auth::HashPIN(kManagerPIN);
  if (!hash) return Fail(hash.error());
  if (auto st = repo.SetUserPIN(ctx, repo.handle(), *manager, *hash); !st) return Fail(st.error());

  benchsupport::TableRowids before;
  for (const char* t : {"sales", "sale_lines", "sale_tax_bands", "payments", "stock_movements", "sale_links", "audit_log",
                        "sync_push_outbox"}) {
    if (std::string_view(t) == "sale_tax_bands") {
      before.emplace_back(t, benchsupport::kByCopiedSale);
      continue;
    }
    auto top = maxRowid(ctx, d, t);
    if (!top) return Fail(top.error());
    before.emplace_back(t, *top);
  }
  auto rung = ringPattern(ctx, d, *manager);
  if (!rung) return Fail(rung.error());
  // The copied outbox rows name the copied sales; they are the trigger's,
  // which the copies of the sales fire again.
  before.pop_back();
  const int copies = std::max(1, sales / 3 - 1);
  if (auto st = d.Exec(ctx, "PRAGMA cache_size = -1000000"); !st) return Fail(st.error());
  if (auto st = benchsupport::CopySaleRows(d, before, copies, {.seconds_apart = 864, .pad = kPad}); !st) {
    return Fail(st.error());
  }
  if (auto st = d.Exec(ctx, "PRAGMA wal_checkpoint(TRUNCATE)"); !st) return Fail(st.error());
  const std::string from = (*fx)->path();
  (*fx)->Close();
  const std::string part = path + ".part";
  std::filesystem::copy_file(from, part, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return Fail(Errorf("keep the books {}: {}", part, ec.message()));
  std::filesystem::rename(part, path, ec);
  if (ec) return Fail(Errorf("keep the books {}: {}", path, ec.message()));
  return path;
}

// The receipt number of the pattern's copy k (0: the pattern's own sale).
inline std::string copyReceipt(const std::string& receipt, int k) {
  return k == 0 ? receipt : fmt::format("{}-{:0{}}", receipt, k, kPad);
}
inline std::string copyID(const std::string& id, int k) { return k == 0 ? id : fmt::format("{}-{:0{}}", id, k, kPad); }

// --- A till over a copy of the books ---------------------------------------------

// Books at least this large are worked in place.
inline constexpr uintmax_t kInPlaceBytes = uintmax_t{1} << 30;
inline constexpr const char* kNextSetting = "bench.refund_next_copy";

struct till {
  // The kept books of `sales` sales (or a copy) served on loopback; error
  // when they could not be made.
  explicit till(int sales) : sales(sales) {
    Context ctx;
    auto kept = keptBooks(sales);
    if (!kept) {
      error = kept.error().message();
      return;
    }
    std::error_code ec;
    in_place = std::filesystem::file_size(*kept, ec) >= kInPlaceBytes;
    path = in_place ? *kept : dir.Join("corvane-pos.db");
    if (!in_place) std::filesystem::copy_file(*kept, path, ec);
    if (ec) {
      error = ec.message();
      return;
    }
    auto opened = db::Open(path);
    if (!opened) {
      error = opened.error().message();
      return;
    }
    books = std::move(*opened);
    auto count = books->QueryRow(ctx, "SELECT COUNT(*) FROM sales").Get<int64_t>();
    held = count.value_or(0);
    auto first = books->QueryRow(ctx,
                                 "SELECT s.id, s.receipt_no FROM sales s WHERE s.sale_type = 'sale' AND s.tender_type = "
                                 "'cash' ORDER BY s.rowid LIMIT 1");
    if (auto st = first.Scan(pattern_sale, pattern_receipt); !st) {
      error = st.error().message();
      return;
    }
    auto card = books->QueryRow(ctx, "SELECT id FROM sales WHERE tender_type = 'card' ORDER BY rowid LIMIT 1")
                    .Get<std::string>();
    card_sale = card.value_or("");
    deps.Db = std::shared_ptr<db::DB>(books.get(), [](db::DB*) {});
    deps.AuthSvc = auth::NewService(*books);
    deps.Settings = std::make_shared<settings::Store>(*books);
    // The server's own bus, nobody subscribed: every event still leaves its row.
    bus = std::make_unique<eventbus::EventBus>(deps.Db);
    sale.PaymentBus = eventbus::PaymentBusOver(*bus);
    deps.State.TaxInclusive = true;
    deps.State.Currency = "GBP";
    deps.State.AllowNegativeInventory = true;
    deps.Engine = std::shared_ptr<pos::Service>(pos::NewServiceWithResolver(
        pos::Config{.TaxInclusive = true, .TaxRateBasisPoints = 2000}, std::make_shared<benchsupport::ItemsByCode>()));
    auto login = deps.AuthSvc->Login(ctx, kManagerPIN);
    if (!login) {
      error = "no session: " + login.error().message();
      return;
    }
    headers = {"Cookie: cv_session=" + login->token, "Content-Type: application/x-www-form-urlencoded",
               "HX-Request: true"};
    manager = login->user.ID;
    pages::refunds::registerRefund(router, deps, devices, sale);
    pages::refunds::registerJournal(router, deps, sale);
    pages::tender::registerTender(router, deps, sale);
    pages::salescreen::registerPOSAPI(router, deps, sale);
    pages::reportscreens::registerEODAPI(router, deps);
    if (auto st = router.Err(); !st) {
      error = st.error().message();
      return;
    }
    server = std::make_unique<http::testing::TestServer>(
        pages::recoverMiddleware(auth::Middleware(deps.AuthSvc, router, router.AsHandler())));
    // The orders an earlier run on these books rang (its tenders) are
    // collected, as a till's orders are by the next day: left open, they
    // would hold every order number of the till's block, and every sale
    // after them would try the whole block for one.
    if (in_place) {
      if (auto st = books->Exec(ctx,
                                "UPDATE sales SET order_status = 'collected' WHERE created_at >= ? AND sale_type = "
                                "'sale' AND order_status NOT IN ('collected', 'cancelled')",
                                FormatRFC3339UTC(clock::Now() - std::chrono::hours(48)));
          !st) {
        error = st.error().message();
        return;
      }
    }
    // Where the last run on these books stopped: the first copy of the
    // pattern whose second line is still there to refund.
    auto stopped = books->QueryRow(ctx, "SELECT value FROM settings WHERE key = ?", kNextSetting).Get<std::string>();
    int k = stopped ? std::atoi(stopped->c_str()) : 1;
    http::testing::CurlClient c;
    while (k < sales / 3 && !refundPage(c, k)) ++k;
    next.store(std::max(k, 1));
    // The books' first return starts the return numbers: not a refund's own cost.
    if (!refund(c, next.fetch_add(1))) error = last_error;
  }
  ~till() {
    stop_keeper();
    if (keeper_task.joinable()) keeper_task.join();
    if (books) {
      (void)books->Exec(Context(), "INSERT OR REPLACE INTO settings (key, value, updated_at) VALUES (?, ?, ?)",
                        kNextSetting, std::to_string(next.load()), FormatRFC3339UTC(clock::Now()));
    }
    server.reset();
    (void)deps.AsyncWork.WaitFor(std::chrono::minutes(1));
  }

  http::testing::CurlResult get(http::testing::CurlClient& c, const std::string& path) {
    return c.Do("GET", server->url(path), "", headers);
  }
  http::testing::CurlResult post(http::testing::CurlClient& c, const std::string& path, const std::string& body,
                                 std::vector<std::string> extra = {}) {
    std::vector<std::string> h = headers;
    for (auto& e : extra) h.push_back(std::move(e));
    return c.Do("POST", server->url(path), body, h);
  }

  // One unit of the second line (the one no return took yet) of the
  // pattern's copy k, paid back in cash; false unless it stood.
  bool refund(http::testing::CurlClient& c, int k) {
    auto res = post(c, "/api/refund", "receipt=" + copyReceipt(pattern_receipt, k) + "&qty_1=1&method=cash");
    if (res.status != 200) {
      last_error = fmt::format("refund answered {}: {}", res.status, res.body);
      return false;
    }
    return true;
  }
  bool refundPage(http::testing::CurlClient& c, int k) {
    auto res = get(c, "/refund/" + copyReceipt(pattern_receipt, k));
    return res.status == 200 && res.body.find("qty_1") != std::string::npos;
  }
  bool receiptPage(http::testing::CurlClient& c, int k) {
    auto res = get(c, "/journal/" + copyReceipt(pattern_receipt, k));
    return res.status == 200;
  }
  // A sale rung now through the sale engine, for a void: its id.
  Result<std::string> freshSale() {
    pos::SaleInput in{.CashierID = manager, .Currency = "GBP", .TaxInclusive = true, .Lines = {line(2, 1)},
                      .Payments = {{.MethodID = "cash", .Amount = money::Money::FromMinor(kPrice)}},
                      .ActorID = manager, .AllowNegativeInventory = true};
    return pos::CompleteSale(Context(), *books, in);
  }
  bool voidSale(http::testing::CurlClient& c, const std::string& id) {
    nlohmann::json body = {{"saleId", id}, {"status", "voided"}, {"reason", "rang up twice"}, {"override_pin", ""}};
    auto res = c.Do("POST", server->url("/api/pos/sale/status"), body.dump(),
                    {headers[0], "Content-Type: application/json"});
    if (res.status != 204) last_error = fmt::format("void answered {}: {}", res.status, res.body);
    return res.status == 204;
  }
  // The register basket kept on disk as it changes, by a task as the till
  // runs it.
  void keepBasket() {
    if (keeper) return;
    keeper = std::make_shared<pos::BasketKeeper>(deps.Db);
    deps.Engine->KeepWith(keeper, 0);
    auto [ctx, cancel] = WithCancel(Context());
    stop_keeper = cancel;
    keeper_task = std::thread([this, ctx = ctx] { keeper->Run(ctx, *deps.Engine); });
  }
  // One code through "/api/pos/scan", as the sale screen sends it.
  bool scan(http::testing::CurlClient& c, const std::string& code) {
    auto res = post(c, "/api/pos/scan", "src=scanner&code=" + code);
    if (res.status != 200 || res.body.find("basket-toast") != std::string::npos) {
      last_error = fmt::format("scan of {} answered {}: {}", code, res.status, res.body.substr(0, 200));
      return false;
    }
    return true;
  }
  // The day's close through "POST /api/reports/eod/run", as the back office
  // asks for it; false unless it closed a day.
  bool closeDay(http::testing::CurlClient& c) {
    auto res = post(c, "/api/reports/eod/run", "annotation=");
    if (res.status != 200 || res.body.find("✓") == std::string::npos) {
      last_error = fmt::format("close answered {}: {}", res.status, res.body.substr(0, 200));
      return false;
    }
    return true;
  }
  // A cash tender of three goods scanned into the basket.
  bool tender(http::testing::CurlClient& c) {
    for (int i = 0; i < 3; ++i) deps.Engine->Scan("I" + std::to_string(i));
    auto res = post(c, "/api/pos/tender", "method=cash&amount=0");
    if (res.status != 200) last_error = fmt::format("tender answered {}: {}", res.status, res.body.substr(0, 200));
    return res.status == 200;
  }

  const int sales;
  bool in_place = false;
  std::string error, last_error;
  dbtest::TempDir dir{"cv-refund-bench"};
  std::string path;
  std::unique_ptr<db::DB> books;
  int64_t held = 0;  // sales in the books
  std::string pattern_sale, pattern_receipt, card_sale, manager;
  std::atomic<int> next{1};  // the next copy of the pattern nobody refunded
  pages::Deps deps;
  pages::DeviceServices devices;
  pages::SaleServices sale;
  std::unique_ptr<eventbus::EventBus> bus;
  std::shared_ptr<pos::BasketKeeper> keeper;
  CancelFunc stop_keeper;
  std::thread keeper_task;
  auth::Router router;
  std::unique_ptr<http::testing::TestServer> server;
  std::vector<std::string> headers;
};

inline bool i18nReady() {
  static bool ready = [] {
    auto cat = config::NewI18nFS(*config::EmbeddedFS("locales"), "en");
    if (cat) l10n::InitI18n(*cat, "en");
    return static_cast<bool>(cat);
  }();
  return ready;
}

// The till of a benchmark's books, made once for the whole run: its books
// take a while to open, and the million sales' are worked in place.
inline till* tillOf(benchmark::State& state, int sales) {
  static std::map<int, std::unique_ptr<till>> tills;
  if (!i18nReady()) {
    state.SkipWithError("no catalogue");
    return nullptr;
  }
  auto& t = tills[sales];
  if (!t) {
    const auto t0 = std::chrono::steady_clock::now();
    t = std::make_unique<till>(sales);
    std::fprintf(stderr, "books of %d sales ready in %.1f s\n", sales,
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  if (!t->error.empty()) {
    state.SkipWithError(t->error.c_str());
    return nullptr;
  }
  return t.get();
}

// Reference 2's till, new for each benchmark: its books of 1,000 sales hold
// a few hundred sales to refund, a copy each time.
inline std::unique_ptr<till> smallTill(benchmark::State& state) {
  if (!i18nReady()) {
    state.SkipWithError("no catalogue");
    return nullptr;
  }
  auto t = std::make_unique<till>(kSmallBooks);
  if (!t->error.empty()) {
    state.SkipWithError(t->error.c_str());
    return nullptr;
  }
  return t;
}

}  // namespace cv::benchgrown
