// The catalogue file parses on a 20,000-row catalogue: the CSV parse against
// reading the same records with the bare CSV reader (the parse should cost at
// most three times the reading), and the workbook parse (well under 5 s);
// the import route's preview of those rows against the parse, and the commit
// of 2,000 rows against creating the same items with the catalogue store; the
// photo run over an archive of 40 photos of 6 MP against decoding and
// scaling the same files alone (at most 1.5 times); and the catalogue sync of
// an importer plug-in's 3,000 rows against the file import's commit of the
// same items.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include <stb_image_write.h>

#include "catimport/catsync/catsync.h"
#include "catimport/csv/csv.h"
#include "catimport/photoimport/photo_run.h"
#include "catimport/photoimport/photo_zip.h"
#include "catimport/zip/zip_writer_test.h"
#include "internal/imaging/imaging.h"
#include "catimport/importparse/headers.h"
#include "catimport/importparse/parse_mapped.h"
#include "catimport/importparse/parse_xlsx.h"
#include "catimport/upload/upload.h"
#include "catimport/xlsx/workbook_writer_test.h"
#include "bench/discard_writer.h"
#include "catimport/importcommit/row_commit.h"
#include "catimport/importcommit/row_status.h"
#include "catimport/importpreview/translator.h"
#include "internal/auth/middleware.h"
#include "internal/auth/router.h"
#include "internal/auth/service.h"
#include "internal/catalog/catalog_repo.h"
#include "internal/config/i18n.h"
#include "internal/db/db.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/l10n/currency.h"
#include "internal/l10n/translate.h"
#include "internal/pages/deps.h"
#include "internal/pages/sale_services.h"
#include "internal/pages/importscreens/upload_routes.h"
#include "internal/settings/store.h"
#include "platform/http/http.h"

namespace {

constexpr int kRows = 20000;

const std::vector<std::string>& enabled() {
  static const std::vector<std::string> ids = {"EAN13", "EAN8", "UPCA", "UPCE", "GTIN14", "CODE128", "CODE39", "INTERNAL_PLU"};
  return ids;
}

// A GS1 check digit over twelve digits.
std::string ean13(int n) {
  std::string d = "501234" + std::to_string(100000 + n % 900000);
  int sum = 0;
  for (size_t i = 0; i < 12; ++i) sum += (d[i] - '0') * (i % 2 == 0 ? 1 : 3);
  return d + static_cast<char>('0' + (10 - sum % 10) % 10);
}

const std::string& catalogueCSV() {
  static const std::string csv = [] {
    std::string s = "Name,Price,SKU,Barcode,Category,Stock,VAT %,Description\n";
    for (int i = 0; i < kRows; ++i) {
      s += "\"Item number " + std::to_string(i) + "\"," + std::to_string(i % 50) + ".99,SKU-" + std::to_string(i) +
           "," + ean13(i) + ",Category " + std::to_string(i % 40) + "," + std::to_string(i % 300) +
           ",20,\"A description, with a comma\"\n";
    }
    return s;
  }();
  return csv;
}

const std::string& catalogueWorkbook() {
  static const std::string wb = [] {
    cv::xlsxtest::WorkbookSpec spec;
    spec.custom_formats = {"\"£\"#,##0.00"};
    spec.cell_formats = {0, 164};
    std::vector<std::vector<cv::xlsxtest::Cell>> rows = {
        {cv::xlsxtest::Cell::S("Name"), cv::xlsxtest::Cell::S("Price"), cv::xlsxtest::Cell::S("SKU"),
         cv::xlsxtest::Cell::S("Barcode"), cv::xlsxtest::Cell::S("Category"), cv::xlsxtest::Cell::S("Stock"),
         cv::xlsxtest::Cell::S("VAT %")}};
    for (int i = 0; i < kRows; ++i) {
      rows.push_back({cv::xlsxtest::Cell::Inline("Item number " + std::to_string(i)),
                      cv::xlsxtest::Cell::N(i % 50 + 0.99, 1), cv::xlsxtest::Cell::S("SKU-" + std::to_string(i)),
                      cv::xlsxtest::Cell::N(std::stod(ean13(i))), cv::xlsxtest::Cell::S("Category " + std::to_string(i % 40)),
                      cv::xlsxtest::Cell::N(i % 300), cv::xlsxtest::Cell::N(20)});
    }
    spec.sheets = {{.name = "Products", .rows = std::move(rows)}};
    return cv::xlsxtest::WriteWorkbook(spec);
  }();
  return wb;
}

// The reference: the same bytes opened as the parse opens them (the first
// 64 KiB looked at, a byte-order mark dropped, the delimiter sniffed) and
// every record read with the bare reader.
size_t readRecords(const std::string& bytes) {
  cv::upload::MemoryUpload in(bytes);
  std::string head(cv::csv::Reader::kBufferSize, '\0');
  auto got = cv::upload::ReadFull(in, std::span<char>(head.data(), head.size()));
  if (!got) return 0;
  head.resize(*got);
  if (head.starts_with("\xEF\xBB\xBF")) head.erase(0, 3);
  const char delimiter = cv::importparse::sniffDelimiter(head);
  cv::csv::Reader reader(in, {.delimiter = delimiter}, std::move(head));
  std::vector<std::string> rec;
  size_t n = 0;
  while (reader.Read(rec)) ++n;
  return n;
}

// Fills out, which the caller destroys outside the timing: freeing the items
// is the work of whoever holds them, not of the parse.
size_t parseCSV(const std::string& bytes, cv::importparse::ParseResult& out) {
  cv::upload::MemoryUpload in(bytes);
  if (!cv::importparse::ParseMapped(in, nullptr, 2, enabled(), false, out)) return 0;
  return out.Items.size();
}

long minorFaults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

void BM_CSVRecords(benchmark::State& state) {
  const std::string& csv = catalogueCSV();
  for (auto _ : state) benchmark::DoNotOptimize(readRecords(csv));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(csv.size()));
}
BENCHMARK(BM_CSVRecords)->Unit(benchmark::kMillisecond);

void BM_ParseMapped(benchmark::State& state) {
  const std::string& csv = catalogueCSV();
  for (auto _ : state) {
    cv::importparse::ParseResult out;
    if (parseCSV(csv, out) != kRows) state.SkipWithError("wrong item count");
    state.PauseTiming();
    out = {};
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(csv.size()));
}
BENCHMARK(BM_ParseMapped)->Unit(benchmark::kMillisecond);

// Both in one run, alternating, so the ratio sees the same machine state. The
// target: a parse_over_read of at most 3. page_faults counts the parse's;
// the 20,000 items take some 25 MB, and on a virtual machine a fault costs
// tens of microseconds.
void parseOverRecords(benchmark::State& state) {
  const std::string& csv = catalogueCSV();
  using Clock = std::chrono::steady_clock;
  Clock::duration read{}, parse{};
  long faults = 0;
  for (auto _ : state) {
    cv::importparse::ParseResult out;
    auto t0 = Clock::now();
    benchmark::DoNotOptimize(readRecords(csv));
    auto t1 = Clock::now();
    long f0 = minorFaults();
    benchmark::DoNotOptimize(parseCSV(csv, out));
    auto t2 = Clock::now();
    faults += minorFaults() - f0;
    read += t1 - t0;
    parse += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["parse_over_read"] = std::chrono::duration<double>(parse).count() / std::chrono::duration<double>(read).count();
  state.counters["read_ms"] = std::chrono::duration<double, std::milli>(read).count() / n;
  state.counters["parse_ms"] = std::chrono::duration<double, std::milli>(parse).count() / n;
  state.counters["page_faults"] = static_cast<double>(faults) / n;
}

// With the allocator as the server runs it, which gives freed memory back to
// the kernel, so every parse writes its items into fresh pages.
void BM_ParseMappedOverRecords(benchmark::State& state) { parseOverRecords(state); }
BENCHMARK(BM_ParseMappedOverRecords)->Unit(benchmark::kMillisecond);

void BM_ParseXLSXMapped(benchmark::State& state) {
  const std::string& wb = catalogueWorkbook();
  for (auto _ : state) {
    cv::upload::MemoryUpload in(wb);
    cv::importparse::ParseResult out;
    auto st = cv::importparse::ParseXLSXMapped(in, in.Size(), nullptr, 2, enabled(), false, out);
    if (!st || out.Items.size() != kRows) state.SkipWithError("workbook did not parse");
  }
  state.counters["workbook_bytes"] = static_cast<double>(wb.size());
}
BENCHMARK(BM_ParseXLSXMapped)->Unit(benchmark::kMillisecond);

}  // namespace


// The import route's preview of the same 20,000 rows (the upload parsed from
// its multipart form, staged, every row looked up in the catalogue, the
// fragment rendered) against ParseMapped of the file, alternating in one run:
// preview_over_parse says what the route adds to the parse.
//
// The commit of 2,000 rows (each row its own transaction, with its category
// and tax code found once per request) against creating the same items one
// transaction each with the catalogue store: commit_over_create, and the
// longest single row (longest_row_ms, an upper bound of the longest write
// transaction, which is what a sale waits for) against the reference's
// longest transaction (longest_tx_ms).


namespace {

// Each row commits on its own: 2,000 of them keep the run within a minute
// on a disk that syncs every commit.
constexpr int kCommitRows = 2000;

struct importShop {
  std::unique_ptr<cv::dbtest::FreshDB> fx = cv::dbtest::FreshDB::MustMake();
  cv::pages::Deps deps;
  cv::pages::SaleServices sale;  // no payment bus: the stock an import adds is announced to none
  cv::auth::Router router;
  cv::auth::User manager;
  std::string tmp;
};

importShop& ImportShop() {
  static importShop* s = [] {
    auto cat = cv::config::NewI18nFS(*cv::config::EmbeddedFS("locales"), "en");
    if (cat) cv::l10n::InitI18n(*cat, "en");
    auto* out = new importShop;
    cv::Context ctx;
    auto& db = out->fx->db();
    out->deps.Db = std::shared_ptr<cv::db::DB>(&db, [](cv::db::DB*) {});
    out->deps.Settings = std::make_shared<cv::settings::Store>(db);
    out->deps.AuthSvc = cv::auth::NewService(db);
    auto id = out->deps.AuthSvc->Repo().CreateUser(ctx, db, "max", "Max", "manager");
    out->manager = {.ID = id ? *id : "", .Username = "max", .Role = "manager"};
    db.Exec(ctx, "INSERT OR REPLACE INTO settings (key, value) VALUES ('store.currency_confirmed', 'true')")
        .Ignore("the bench's own set-up; a failure shows in its figures");
    // The staged copies of the previews land here and are cleared between runs.
    out->tmp = out->fx->dir() + "/tmp";
    std::filesystem::create_directories(out->tmp);
    ::setenv("TMPDIR", out->tmp.c_str(), 1);
    cv::pages::importscreens::registerUploadRoutes(out->router, out->deps, out->sale);
    return out;
  }();
  return *s;
}

std::string multipartOf(const std::string& csv) {
  return "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"c.csv\"\r\n"
         "Content-Type: text/csv\r\n\r\n" +
         csv + "\r\n--b--\r\n";
}

bool previewThroughHandler(importShop& s, const std::string& body) {
  auto req = *cv::http::Request::New("POST", "/api/import", body);
  req->header().Set("Content-Type", "multipart/form-data; boundary=b");
  cv::auth::WithUser(*req, s.manager);
  cv::benchsupport::DiscardWriter w;
  s.router.ServeHTTP(w, *req);
  return w.status() == 200;
}

void clearStaged(const importShop& s) {
  for (const auto& e : std::filesystem::directory_iterator(s.tmp)) std::filesystem::remove(e.path());
}

void BM_PreviewOverParse(benchmark::State& state) {
  importShop& s = ImportShop();
  const std::string& csv = catalogueCSV();
  const std::string body = multipartOf(csv);
  using Clock = std::chrono::steady_clock;
  Clock::duration preview{}, parse{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (!previewThroughHandler(s, body)) state.SkipWithError("preview failed");
    auto t1 = Clock::now();
    {
      cv::importparse::ParseResult out;
      benchmark::DoNotOptimize(parseCSV(csv, out));
      parse += Clock::now() - t1;
    }
    preview += t1 - t0;
    state.PauseTiming();
    clearStaged(s);
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["preview_over_parse"] =
      std::chrono::duration<double>(preview).count() / std::chrono::duration<double>(parse).count();
  state.counters["preview_ms"] = std::chrono::duration<double, std::milli>(preview).count() / n;
  state.counters["parse_ms"] = std::chrono::duration<double, std::milli>(parse).count() / n;
}
BENCHMARK(BM_PreviewOverParse)->Unit(benchmark::kMillisecond)->Iterations(3);

std::string commitCSV(int rows = kCommitRows) {
  std::string s = "Name,Price,SKU,Barcode,Department,Category,Stock,VAT %\n";
  for (int i = 0; i < rows; ++i) {
    s += fmt::format("Item {},{}.99,C-{},{},Dept {},Category {},{},20\n", i, i % 50, i, ean13(i), i % 4, i % 40,
                     i % 10);
  }
  return s;
}

cv::importpreview::Translator keyTexts() {
  auto same = [](std::string_view k) { return std::string(k); };
  return cv::importpreview::Translator(same, same);
}

// The file import of csv read and every row's status found in db: ready to
// commit, photos stored nowhere.
struct fileCommit {
  cv::importparse::ParseResult parsed;
  cv::importcommit::RowViews rows;
  cv::importcommit::CommitInput in;
  cv::importcommit::CommitHooks hooks;
};

std::unique_ptr<fileCommit> readyCommit(const cv::Context& ctx, cv::db::DB& db, const std::string& csv,
                                        const cv::importpreview::Translator& t) {
  auto out = std::make_unique<fileCommit>();
  cv::upload::MemoryUpload up(csv);
  if (!cv::importparse::ParseMapped(up, nullptr, 2, enabled(), false, out->parsed)) return nullptr;
  cv::importcommit::StatusPassInput sin{&t, "en", false, nullptr};
  out->rows = cv::importcommit::StatusPass(ctx, db, cv::catalog::CatalogRepo(), out->parsed, sin);
  out->in = {.T = &t, .Locale = "en", .LocationID = "loc_main", .Format = out->parsed.Format, .Currency = "EUR"};
  out->hooks.StorePhoto = [](const cv::Context&, std::string_view, const cv::imaging::Image&) { return cv::Ok(); };
  out->hooks.RefreshReservation = [] { return true; };
  return out;
}

void BM_CommitOverCreate(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const std::string csv = commitCSV();
  const cv::importpreview::Translator t = keyTexts();
  Clock::duration commit{}, create{}, longest_row{}, longest_tx{};
  cv::Context ctx;
  for (auto _ : state) {
    state.PauseTiming();
    auto a = cv::dbtest::FreshDB::MustMake();
    auto b = cv::dbtest::FreshDB::MustMake();
    auto ready = readyCommit(ctx, a->db(), csv, t);
    if (!ready) state.SkipWithError("parse");
    Clock::time_point last{};
    ready->hooks.RefreshReservation = [&] {
      auto now = Clock::now();
      if (last != Clock::time_point{}) longest_row = std::max(longest_row, now - last);
      last = now;
      return true;
    };
    state.ResumeTiming();

    auto t0 = Clock::now();
    last = t0;
    auto sum = cv::importcommit::CommitRows(ctx, a->db(), ready->rows, ready->in, ready->hooks);
    auto t1 = Clock::now();
    commit += t1 - t0;
    if (sum.Created != kCommitRows) state.SkipWithError("commit did not create every row");

    // The reference: the same items, each in a transaction of its own, with
    // the categories made once beforehand.
    state.PauseTiming();
    cv::catalog::CatalogRepo repo;
    std::vector<std::string> cats;
    for (int c = 0; c < 40; ++c) cats.push_back(repo.CreateCategory(ctx, b->db(), fmt::format("Category {}", c)).value());
    state.ResumeTiming();
    auto r0 = Clock::now();
    for (int i = 0; i < kCommitRows; ++i) {
      auto s0 = Clock::now();
      auto tx = cv::db::TxScope::Begin(ctx, b->db());
      cv::catalog::CatalogRepo::ItemInput item;
      item.SKU = fmt::format("C-{}", i);
      item.Name = fmt::format("Item {}", i);
      item.BasePrice = (i % 50) * 100 + 99;
      item.Unit = "each";
      item.CategoryID = cats[static_cast<size_t>(i % 40)];
      item.IsActive = true;
      if (!tx || !repo.CreateItem(ctx, *tx, item) || !tx->Commit()) state.SkipWithError("create failed");
      longest_tx = std::max(longest_tx, Clock::now() - s0);
    }
    create += Clock::now() - r0;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["commit_over_create"] =
      std::chrono::duration<double>(commit).count() / std::chrono::duration<double>(create).count();
  state.counters["commit_ms"] = std::chrono::duration<double, std::milli>(commit).count() / n;
  state.counters["create_ms"] = std::chrono::duration<double, std::milli>(create).count() / n;
  state.counters["longest_row_ms"] = std::chrono::duration<double, std::milli>(longest_row).count();
  state.counters["longest_tx_ms"] = std::chrono::duration<double, std::milli>(longest_tx).count();
}
BENCHMARK(BM_CommitOverCreate)->Unit(benchmark::kMillisecond)->Iterations(1);

constexpr int kPhotos = 40;

// 3000 x 2000 camera-sized JPEGs, each of its own picture.
const std::vector<std::string>& photoFiles() {
  static const std::vector<std::string> files = [] {
    std::vector<std::string> out;
    std::vector<uint8_t> px(3000 * 2000 * 3);
    for (int n = 0; n < kPhotos; ++n) {
      for (int y = 0; y < 2000; ++y) {
        for (int x = 0; x < 3000; ++x) {
          uint8_t* p = &px[(static_cast<size_t>(y) * 3000 + x) * 3];
          p[0] = static_cast<uint8_t>(x / 12 + n);
          p[1] = static_cast<uint8_t>(y / 8 + 3 * n);
          p[2] = static_cast<uint8_t>((x + y) / 20 + 5 * n);
        }
      }
      std::string jpeg;
      stbi_write_jpg_to_func([](void* sink, void* data, int size) {
        static_cast<std::string*>(sink)->append(static_cast<const char*>(data), static_cast<size_t>(size));
      }, &jpeg, 3000, 2000, 3, px.data(), 85);
      out.push_back(std::move(jpeg));
    }
    return out;
  }();
  return files;
}

class photoItems final : public cv::photoimport::Catalog {
 public:
  cv::Result<SKUItems> ItemsBySKU(const cv::Context&, std::string_view sku) override {
    return SKUItems{{"id-" + std::string(sku)}, false};
  }
  cv::Result<bool> HasPhoto(const cv::Context&, std::string_view) override { return false; }
};

// Both in one run, alternating: the run (archive look-up and read, checks,
// decode and scale, the store callback) over the imaging functions alone.
void BM_PhotoRunOverDecode(benchmark::State& state) {
  const auto& files = photoFiles();
  std::vector<cv::ziptest::Entry> entries;
  for (int i = 0; i < kPhotos; ++i) entries.push_back({.name = fmt::format("P{:03}.jpg", i), .data = files[i], .deflate = false});
  const std::string archive = cv::ziptest::WriteZip(entries);
  cv::upload::MemoryUpload up(archive);
  auto zip = cv::photoimport::OpenZip(up, static_cast<int64_t>(archive.size()));
  if (!zip) {
    state.SkipWithError(zip.error().message().c_str());
    return;
  }
  photoItems items;
  cv::Context ctx;
  cv::photoimport::RunInput in;
  in.Rows = cv::photoimport::RowsFromZip(**zip);
  in.Archive = zip->get();
  in.Commit = true;
  in.Items = &items;
  int stored = 0;
  in.Store = [&](const cv::Context&, std::string_view, const cv::imaging::Image& img) {
    benchmark::DoNotOptimize(img.Pix.data());
    ++stored;
    return cv::Ok();
  };
  using Clock = std::chrono::steady_clock;
  Clock::duration run{}, decode{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (const std::string& f : files) {
      auto img = cv::imaging::PrepareThumb(f);
      if (!img || img->Width != 1600) state.SkipWithError("decode failed");
      benchmark::DoNotOptimize(img);
    }
    auto t1 = Clock::now();
    std::optional<cv::Error> stopped;
    auto rep = cv::photoimport::Run(ctx, in, stopped);
    auto t2 = Clock::now();
    if (stopped || rep.Counts["add"] != kPhotos) state.SkipWithError("the run did not add every photo");
    decode += t1 - t0;
    run += t2 - t1;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["run_over_decode"] = std::chrono::duration<double>(run).count() / std::chrono::duration<double>(decode).count();
  state.counters["decode_ms"] = std::chrono::duration<double, std::milli>(decode).count() / n;
  state.counters["run_ms"] = std::chrono::duration<double, std::milli>(run).count() / n;
}
BENCHMARK(BM_PhotoRunOverDecode)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

// The catalogue sync of an importer plug-in's 3,000 new rows (commit mode,
// a hundred rows to a transaction) against the file import's commit of the
// same 3,000 items (each row its own transaction), each on a fresh
// database: sync_over_file (the aim is at most 2). A second run of the same
// rows, every one unchanged: again_over_first (the aim is at most 0.3). And
// longest_batch_ms, the longest of the hundred-row transactions a third run
// (on a fresh database, not timed) held the write lock for, which is what a
// sale waits for at most.

namespace {

// Thirty of the sync's transactions against 3,000 of the file's: enough for
// both rates and the longest batch, and the file's one commit a row keeps
// the run within a minute on a disk that syncs each one.
constexpr int kSyncRows = 3000;

std::vector<std::string> syncRows() {
  std::vector<std::string> rows;
  rows.reserve(kSyncRows);
  for (int i = 0; i < kSyncRows; ++i) {
    rows.push_back(fmt::format(R"({{"external_id":"E{0}","name":"Item {0}","price_minor":{1},"sku":"C-{0}",)"
                               R"("barcode":"{2}","category_path":["Dept {3}","Category {4}"],"vat_rate_bp":2000,)"
                               R"("stock_qty":{5}}})",
                               i, (i % 50) * 100 + 99, ean13(i), i % 4, i % 40, i % 10));
  }
  return rows;
}

std::vector<std::chrono::steady_clock::time_point>& itemTicks() {
  static auto* ticks = new std::vector<std::chrono::steady_clock::time_point>();
  return *ticks;
}

void benchTick(sqlite3_context* c, int, sqlite3_value**) {
  itemTicks().push_back(std::chrono::steady_clock::now());
  sqlite3_result_null(c);
}

const cv::catsync::RunOptions kSyncOptions{.Source = "bench#shop", .LegacySource = "bench", .Commit = true,
                                           .StockLocationID = "loc_main", .ActorID = "system", .SyncStock = true};

void BM_SyncOverFileCommit(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  const std::vector<std::string> rows = syncRows();
  const std::string csv = commitCSV(kSyncRows);
  const cv::importpreview::Translator t = keyTexts();
  cv::Context ctx;
  Clock::duration file{}, first{}, again{}, longest_batch{};
  [[maybe_unused]] static const bool registered = [] {
    cv::db::RegisterFunction({.name = "bench_tick", .args = 0, .deterministic = false, .fn = benchTick});
    return true;
  }();
  for (auto _ : state) {
    state.PauseTiming();
    auto a = cv::dbtest::FreshDB::MustMake();
    auto b = cv::dbtest::FreshDB::MustMake();
    auto ready = readyCommit(ctx, a->db(), csv, t);
    if (!ready) state.SkipWithError("parse");
    state.ResumeTiming();

    auto t0 = Clock::now();
    auto sum = cv::importcommit::CommitRows(ctx, a->db(), ready->rows, ready->in, ready->hooks);
    auto t1 = Clock::now();
    auto [made, err] = cv::catsync::Run(ctx, b->db(), rows, kSyncOptions);
    auto t2 = Clock::now();
    auto [same, err2] = cv::catsync::Run(ctx, b->db(), rows, kSyncOptions);
    auto t3 = Clock::now();
    file += t1 - t0;
    first += t2 - t1;
    again += t3 - t2;
    if (sum.Created != kSyncRows || err || made.New != kSyncRows) {
      state.SkipWithError("an import did not create every row");
    }
    if (err2 || same.Unchanged != kSyncRows) state.SkipWithError("the second run changed rows");

    // The third run, untimed, notes when each new item goes in: batch k runs
    // from its first item to the next batch's first (its commit and the next
    // begin included).
    state.PauseTiming();
    auto c = cv::dbtest::FreshDB::MustMake();
    c->db()
        .Exec(ctx, "CREATE TRIGGER bench_item_in AFTER INSERT ON items BEGIN SELECT bench_tick(); END")
        .Ignore("the bench's own set-up; a failure shows in its figures");
    itemTicks().clear();
    // The bench's own set-up; a failure shows in its figures.
    (void)cv::catsync::Run(ctx, c->db(), rows, kSyncOptions);
    for (size_t k = cv::catsync::kBatchRows; k < itemTicks().size(); k += cv::catsync::kBatchRows) {
      longest_batch = std::max(longest_batch, itemTicks()[k] - itemTicks()[k - cv::catsync::kBatchRows]);
    }
    state.ResumeTiming();
  }
  const double n = static_cast<double>(state.iterations());
  auto ms = [&](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count() / n; };
  state.counters["sync_over_file"] = ms(first) / ms(file);
  state.counters["again_over_first"] = ms(again) / ms(first);
  state.counters["file_commit_ms"] = ms(file);
  state.counters["sync_commit_ms"] = ms(first);
  state.counters["sync_again_ms"] = ms(again);
  state.counters["longest_batch_ms"] = std::chrono::duration<double, std::milli>(longest_batch).count();
}
BENCHMARK(BM_SyncOverFileCommit)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

namespace {

// The same with an allocator that keeps the pages it was given, which shows
// the parse's own work without the kernel's. Registered last: the setting
// stays for the rest of the process.
void BM_ParseMappedOverRecordsPagesKept(benchmark::State& state) {
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  parseOverRecords(state);
}
BENCHMARK(BM_ParseMappedOverRecordsPagesKept)->Unit(benchmark::kMillisecond);

}  // namespace

