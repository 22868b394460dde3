// A refund on a till whose books have grown: a one-unit cash refund through
// "POST /api/refund" on the real server over loopback (its hold, the guard's
// reads, the return through CompleteSale with its stock events and audit
// row), its screen ("GET /refund/{receipt}"), the journal's receipt page of
// the refunded sale ("GET /journal/{receipt}") and the void of a fresh sale
// ("POST /api/pos/sale/status"), on books of 1,000, 100,000 and 1,000,000
// sales. Each is taken in turn, one of each per iteration, with its
// references in the same run:
// - reference 1, "rows": the rows the refund leaves (its hold, the return's
//   header, line, tax band, payment, link, stock movement with the balance
//   it moves, the receipt number, the sale writer's audit row and the
//   refund's, the stock event's row) inserted through the stores in one
//   transaction on the same books. The aim: the refund at least 0.4 times
//   their rate ("rate_vs_rows"), whatever the books hold.
// - reference 2, "small": the same refund, screen, page and void on a till
//   of 1,000 sales of the same shape, served beside it. The aim: each within
//   1.5 times ("*_over_small") on 1,000,000 sales.
// The syncs a refund makes are its commits ("syncs_per_refund", at most 2:
// the hold, then the return with everything written of it).
//
// And the write lock a refund holds: a 3-line cash tender through
// "/api/pos/tender" on the 1,000,000-sale till, its p99 taken alone and
// again while another connection refunds one sale after another (the aim:
// under 20 ms beside the refunds).
//
// The books are made once by SQL and kept under build/bench-fixtures
// (CV_BENCH_FIXTURES elsewhere): three sales rung through the sale engine
// (two lines of stock-tracked goods paid in cash, a return of one unit of it
// linked to it, one line paid by card), copied in one transaction
// (bench/sale_copies.h), a third of the books each, 864 s apart (some 300
// sales a day). A run works on its own copy of books under a gigabyte,
// in TMPDIR; the million sales' books (some 4 GB) it works in place, where
// each run goes on from the copy of the pattern the last one stopped at, so
// every refund still takes a unit of a sale nobody refunded yet (the books
// grow by the few hundred returns and sales of each run).
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/item_codes.h"
#include "bench/sale_copies.h"
#include "internal/audit/audit_repo.h"
#include "internal/auth/middleware.h"
#include "internal/auth/pin.h"
#include "internal/auth/router.h"
#include "internal/auth/service.h"
#include "internal/base/time.h"
#include "internal/clock/clock.h"
#include "internal/config/i18n.h"
#include "internal/db/commit_count.h"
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
#include "internal/pages/sale_services.h"
#include "internal/pages/tender/tender.h"
#include "internal/pos/returns.h"
#include "internal/pos/sales.h"
#include "internal/pos/service.h"
#include "internal/sales/refund_holds_repo.h"
#include "internal/sales/sales_repo.h"
#include "internal/settings/store.h"
#include "internal/stock/stock_repo.h"
#include "platform/http/testserver_test.h"

namespace cv {
namespace {

constexpr int kSmallBooks = 1000;
// Bump when the books' shape changes: a kept file of another shape is made again.
constexpr int kBooksShape = 1;
constexpr int kPad = 7;  // digits of a copy's number in its ids and receipt
constexpr const char* kManagerPIN = "2222";
constexpr int64_t kPrice = 300;  // as benchsupport::ItemsByCode prices them

// --- The books -------------------------------------------------------------------

std::string fixturesDir() {
  if (const char* dir = std::getenv("CV_BENCH_FIXTURES"); dir && *dir) return dir;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::temp_directory_path().string();
  // build/bench/bench_refund -> build/bench-fixtures
  return (exe.parent_path().parent_path() / "bench-fixtures").string();
}

pos::SaleLineInput line(int item, double qty) {
  return {.ItemID = fmt::format("item-{}", item), .SKU = fmt::format("SKU-{}", item), .Name = fmt::format("Item {}", item),
          .Qty = qty, .UnitPrice = money::Money::FromMinor(kPrice), .TaxRateBasisPoints = 2000,
          .LocationID = "loc_main"};
}

// What the three sales of the books' pattern are, as rung.
struct pattern {
  std::string sale, sale_receipt;  // two lines, one unit of the first returned
  std::string card_sale;           // one line by card, never refunded here
};

Result<pattern> ringPattern(const Context& ctx, db::DB& d, const std::string& actor) {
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

Result<int64_t> maxRowid(const Context& ctx, db::DB& d, const std::string& table) {
  return d.QueryRow(ctx, fmt::format("SELECT COALESCE(MAX(rowid), 0) FROM {}", table)).Get<int64_t>();
}

// The books of about `sales` sales (three for each copy of the pattern),
// kept as a file; its path, made first when it is not kept yet.
Result<std::string> keptBooks(int sales) {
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
std::string copyReceipt(const std::string& receipt, int k) {
  return k == 0 ? receipt : fmt::format("{}-{:0{}}", receipt, k, kPad);
}
std::string copyID(const std::string& id, int k) { return k == 0 ? id : fmt::format("{}-{:0{}}", id, k, kPad); }

// --- A till over a copy of the books ---------------------------------------------

// Books at least this large are worked in place.
constexpr uintmax_t kInPlaceBytes = uintmax_t{1} << 30;
constexpr const char* kNextSetting = "bench.refund_next_copy";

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
  auth::Router router;
  std::unique_ptr<http::testing::TestServer> server;
  std::vector<std::string> headers;
};

bool i18nReady() {
  static bool ready = [] {
    auto cat = config::NewI18nFS(*config::EmbeddedFS("locales"), "en");
    if (cat) l10n::InitI18n(*cat, "en");
    return static_cast<bool>(cat);
  }();
  return ready;
}

// The till of a benchmark's books, made once for the whole run: its books
// take a while to open, and the million sales' are worked in place.
till* tillOf(benchmark::State& state, int sales) {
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
std::unique_ptr<till> smallTill(benchmark::State& state) {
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

// --- Reference 1: the refund's rows ----------------------------------------------

// The rows a one-unit cash refund of a sale leaves, through the stores in one
// transaction, linked to the pattern's card sale of copy k (which nobody
// refunds here, so no refund this benchmark makes reads them).
class refundRows {
 public:
  Status Write(const Context& ctx, db::DB& db, const std::string& original, const std::string& manager) {
    const std::string id = fmt::format("rows-{}-{}", run_, ++n_);
    const std::string at = FormatRFC3339UTC(clock::Now());
    return db::WithTx(ctx, db, [&](db::Tx& tx) -> Status {
      sales::RefundHold hold{.ID = id, .OriginalSaleID = original, .Method = "cash", .Total = kPrice,
                             .Lines = {{.ItemID = "item-1", .TaxRateBP = 2000, .Qty = 1, .UnitPrice = kPrice}},
                             .Bands = {{2000, kPrice - 50, 50, kPrice}}, .CreatedAt = at};
      auto put = sales::RefundHoldsRepo().Put(ctx, tx, hold);
      if (!put) return Fail(put.error());
      auto receipt = sales::SalesRepo().NextReceiptNo(ctx, tx);
      if (!receipt) return Fail(receipt.error());
      sales::InsertSaleParams p;
      p.SaleID = id;
      p.ReceiptNo = *receipt;
      p.SaleType = "return";
      p.Currency = "GBP";
      p.Subtotal = p.Total = kPrice;
      p.TaxTotal = 50;
      p.CreatedAt = at;
      p.SyncStatus = "synced";
      p.TenderType = "cash";
      p.CashierID = manager;
      p.RegisterID = "reg-1";
      p.Note = "refund of " + original;
      if (auto s = sales::SalesRepo().InsertSale(ctx, tx, p); !s) return s;
      sales::SaleLineRow l;
      l.ID = id + "-1";
      l.SaleID = id;
      l.LineNo = 1;
      l.ItemID = "item-1";
      l.Name = "Item 1";
      l.SKU = "SKU-1";
      l.Qty = 1;
      l.UnitPrice = kPrice;
      l.TaxRateBP = 2000;
      l.TaxAmount = 50;
      l.TotalBeforeTax = kPrice - 50;
      l.TotalAfterTax = kPrice;
      if (auto s = sales::SalesRepo().InsertSaleLinesBatch(ctx, tx, std::span(&l, 1)); !s) return s;
      const sales::TaxBand band{2000, kPrice - 50, 50, kPrice};
      if (auto s = sales::SalesRepo().InsertSaleTaxBands(ctx, tx, id, std::span(&band, 1)); !s) return s;
      stock::StockMovementInput move{.ItemID = "item-1", .LocationID = "loc_main", .SaleLineID = l.ID,
                                     .Type = "return", .Quantity = 1, .ActorID = manager};
      if (auto s = stock::StockRepo().RecordStockMovementsBatch(ctx, tx, std::span(&move, 1), nullptr); !s) {
        return Fail(s.error());
      }
      sales::InsertPaymentParams cash{.ID = id + "-p1", .SaleID = id, .MethodID = "cash", .Amount = kPrice,
                                      .Currency = "GBP", .TipRecipient = "employee", .PaidAt = at};
      if (auto s = sales::SalesRepo().InsertPayment(ctx, tx, cash); !s) return s;
      if (auto s = sales::SalesRepo().InsertSaleLink(ctx, tx, id + "-k", id, original, "return"); !s) return s;
      audit::AuditRepo audit;
      for (const auto& [entity, action] : {std::pair{id, "refund"}, std::pair{*receipt, "refund"},
                                           std::pair{std::string("stock.adjusted"), "event_published"}}) {
        if (auto s = audit.InsertAudit(ctx, tx, {.ActorID = manager, .EntityType = "sale", .EntityID = entity,
                                                 .Action = action, .CreatedAt = at},
                                       nlohmann::json{{"original", original}, {"amount", kPrice}, {"ts", at}});
            !s) {
          return s;
        }
      }
      return Ok();
    });
  }

 private:
  // Books worked in place keep the rows of earlier runs.
  const std::string run_ = FormatRFC3339Nano(clock::Now(), 0);
  int64_t n_ = 0;
};

// --- The benchmarks ----------------------------------------------------------------

double micros(std::chrono::steady_clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Times fn; adds its time to into. False (and the benchmark stopped) when it failed.
template <class Fn>
bool timed(double& into, Fn&& fn) {
  const auto t0 = std::chrono::steady_clock::now();
  const bool ok = fn();
  into += micros(std::chrono::steady_clock::now() - t0);
  return ok;
}

// The refund, its screen, the receipt page and a void on books of
// state.range(0) sales, each in turn with the same on books of 1,000 and, for
// the refund, with its rows in one transaction.
void BM_RefundOnGrownBooks(benchmark::State& state) {
  till* big = tillOf(state, static_cast<int>(state.range(0)));
  std::unique_ptr<till> small_till = big ? smallTill(state) : nullptr;
  if (!small_till) return;
  till* small = small_till.get();
  Context ctx;
  http::testing::CurlClient big_client, small_client;
  refundRows rows;
  double refund_us = 0, small_refund_us = 0, rows_us = 0, page_us = 0, small_page_us = 0, receipt_us = 0,
         small_receipt_us = 0, void_us = 0, small_void_us = 0;
  uint64_t commits = 0;
  auto fail = [&](const std::string& what) { state.SkipWithError(what.c_str()); };
  // Each pair in turn, the side that goes first changing every iteration:
  // the first read after another connection's write reads the pages it
  // changed afresh.
  auto pair = [](bool big_first, auto&& big_side, auto&& small_side) {
    return big_first ? big_side() && small_side() : small_side() && big_side();
  };
  bool big_first = true;
  for (auto _ : state) {
    big_first = !big_first;
    const int k = big->next.fetch_add(1), j = small->next.fetch_add(1);
    // As the cashier goes: the sale's receipt page in the journal, its
    // refund screen, the refund. The first of them reads the sale's rows,
    // which on the million sales' books no earlier request brought into
    // memory, where the small till's books are in memory whole.
    if (!pair(big_first, [&] { return timed(receipt_us, [&] { return big->receiptPage(big_client, k); }); },
              [&] { return timed(small_receipt_us, [&] { return small->receiptPage(small_client, j); }); })) {
      return fail("a receipt page");
    }
    if (!pair(big_first, [&] { return timed(page_us, [&] { return big->refundPage(big_client, k); }); },
              [&] { return timed(small_page_us, [&] { return small->refundPage(small_client, j); }); })) {
      return fail("a refund screen");
    }
    const std::string original = copyID(big->card_sale, k);
    auto big_refund = [&] {
      const uint64_t before = db::CommitsSoFar();
      if (!timed(refund_us, [&] { return big->refund(big_client, k); })) return false;
      // What the refund left running is waited for before its commits are read.
      state.PauseTiming();
      (void)big->deps.AsyncWork.WaitFor(std::chrono::minutes(1));
      commits += db::CommitsSoFar() - before;
      state.ResumeTiming();
      return timed(rows_us, [&] {
        auto st = rows.Write(ctx, *big->books, original, big->manager);
        if (!st) big->last_error = st.error().message();
        return static_cast<bool>(st);
      });
    };
    if (!pair(big_first, big_refund, [&] { return timed(small_refund_us, [&] { return small->refund(small_client, j); }); })) {
      return fail(big->last_error + small->last_error);
    }
    state.PauseTiming();
    auto fresh = big->freshSale();
    auto small_fresh = small->freshSale();
    state.ResumeTiming();
    if (!fresh || !small_fresh) return fail("a fresh sale was not rung");
    if (!pair(big_first, [&] { return timed(void_us, [&] { return big->voidSale(big_client, *fresh); }); },
              [&] { return timed(small_void_us, [&] { return small->voidSale(small_client, *small_fresh); }); })) {
      return fail(big->last_error + small->last_error);
    }
  }
  const double n = static_cast<double>(state.iterations());
  auto report = [&](const std::string& name, double big_us, double small_us) {
    state.counters[name + "_us"] = big_us / n;
    state.counters["small_" + name + "_us"] = small_us / n;
    state.counters[name + "_over_small"] = big_us / small_us;
  };
  report("refund", refund_us, small_refund_us);
  report("page", page_us, small_page_us);
  report("receipt", receipt_us, small_receipt_us);
  report("void", void_us, small_void_us);
  state.counters["rows_us"] = rows_us / n;
  state.counters["rate_vs_rows"] = rows_us / refund_us;
  state.counters["syncs_per_refund"] = static_cast<double>(commits) / n;
  state.counters["sales"] = static_cast<double>(big->held);
  (void)big->deps.AsyncWork.WaitFor(std::chrono::minutes(1));
  (void)small->deps.AsyncWork.WaitFor(std::chrono::minutes(1));
}
BENCHMARK(BM_RefundOnGrownBooks)
    ->Arg(1'000)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Iterations(300)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

double p99(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(static_cast<double>(v.size()) * 0.99))];
}

// A tender on the books of a million sales, alone and while another
// connection refunds one sale after another: each tender's time, its p99.
void BM_TenderBesideRefunds(benchmark::State& state) {
  till* t = tillOf(state, static_cast<int>(state.range(0)));
  if (!t) return;
  http::testing::CurlClient client;
  constexpr int kTenders = 300;
  std::vector<double> alone, beside;
  std::atomic<int> refunds{0};
  for (auto _ : state) {
    alone.clear();
    beside.clear();
    for (int i = 0; i < kTenders; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      if (!t->tender(client)) return state.SkipWithError(t->last_error.c_str());
      alone.push_back(micros(std::chrono::steady_clock::now() - t0));
    }
    std::atomic<bool> stop{false};
    std::string refund_error;
    std::thread refunding([&] {
      http::testing::CurlClient c;
      while (!stop.load()) {
        if (!t->refund(c, t->next.fetch_add(1))) {
          refund_error = t->last_error;
          return;
        }
        refunds.fetch_add(1);
      }
    });
    for (int i = 0; i < kTenders; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      if (!t->tender(client)) break;
      beside.push_back(micros(std::chrono::steady_clock::now() - t0));
    }
    stop.store(true);
    refunding.join();
    if (!refund_error.empty()) return state.SkipWithError(refund_error.c_str());
    if (beside.size() < kTenders) return state.SkipWithError(t->last_error.c_str());
  }
  auto quantile = [](std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(static_cast<double>(v.size()) * q))] / 1000;
  };
  state.counters["alone_p50_ms"] = quantile(alone, 0.5);
  state.counters["beside_p50_ms"] = quantile(beside, 0.5);
  state.counters["beside_p90_ms"] = quantile(beside, 0.9);
  state.counters["alone_p99_ms"] = p99(alone) / 1000;
  state.counters["beside_p99_ms"] = p99(beside) / 1000;
  state.counters["beside_max_ms"] = *std::max_element(beside.begin(), beside.end()) / 1000;
  state.counters["refunds_beside"] = refunds.load();
  state.counters["sales"] = static_cast<double>(t->held);
  (void)t->deps.AsyncWork.WaitFor(std::chrono::minutes(1));
}
BENCHMARK(BM_TenderBesideRefunds)->Arg(1'000'000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace cv
