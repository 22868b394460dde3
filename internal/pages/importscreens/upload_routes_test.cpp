/*
 * Drives the import route over real HTTP and then looks at three things: the answer, the rows in
 * the database and the files left in the temporary folder. The usual course is a preview, whose
 * answer holds a staged id, followed by a commit that sends this id back with corrections or a
 * currency. UploadTest starts with the currency confirmed so that its commits go straight through,
 * and CurrencyTest removes that flag to bring the question back. The active currency and TMPDIR
 * belong to the whole process, so the fixture sets them before each test and settles them again
 * afterwards.
 */
#include "internal/pages/importscreens/upload_routes.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <sqlite3.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <filesystem>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "catimport/importstage/importstage.h"
#include "internal/base/hex.h"
#include "internal/base/html_escape.h"
#include "internal/catalog/gift_voucher_item.h"
#include "internal/imaging/imaging.h"
#include "internal/paths/paths.h"
#include "catimport/upload/upload.h"
#include "catimport/xlsx/workbook_writer_test.h"
#include "catimport/zip/zip_writer_test.h"
#include "internal/l10n/currency.h"
#include "internal/l10n/translate.h"
#include "internal/pages/pages_fixture_test.h"
#include "internal/settings/store.h"
#include "platform/template/template.h"
#include "tests/support/eventually.h"
#include "tests/support/loopback_socket.h"

namespace cv::pages::importscreens {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A test that sets only the bytes sends them in the field the handler reads, under a CSV name; the
// name is set where a test wants it to contradict the content.
struct filePart {
  std::string field = "file";
  std::string name = "catalog.csv";
  std::string bytes;
};

// Expected texts are looked up by key, so rewording a message does not break the tests.
std::string en(std::string_view key) { return l10n::T("en", key).str(); }

class UploadTest : public pages::testing::PagesTest {
 protected:
  // The currency is set for the dependencies, for the process and in the settings table, so that
  // the three agree. The routes have to be registered before the server starts.
  void SetUp() override {
    PagesTest::SetUp();
    // Every temporary file of the import (staged copies, spilled form parts,
    // the archive reader's copies) lands in a folder of this test alone.
    tmp_ = fs::path(fx_->dir()) / "tmp";
    fs::create_directories(tmp_);
    // Kept in an optional, because an unset variable must be unset again later and not left as an
    // empty one.
    if (const char* old = std::getenv("TMPDIR")) saved_tmpdir_ = old;
    ::setenv("TMPDIR", tmp_.c_str(), 1);
    deps_.Settings = std::make_shared<settings::Store>(fx_->db());
    deps_.State.Currency = "EUR";
    l10n::InitCurrency("EUR");
    Set("store.currency", "EUR");
    // Without this flag each commit would be answered with the currency question.
    Set("store.currency_confirmed", "true");
    registerUploadRoutes(router_, deps_, sale_services_);
    Serve();
  }
  // The base's teardown runs first, while TMPDIR still names this test's folder.
  void TearDown() override {
    PagesTest::TearDown();
    paths::SetDataDir("");
    if (saved_tmpdir_) {
      ::setenv("TMPDIR", saved_tmpdir_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
    // The active currency is process state; a test that switched it to JPY would otherwise leave
    // it so for the next one.
    l10n::InitCurrency("GBP");
  }

  // A failed ASSERT leaves only this helper; the calling test goes on with the failure recorded.
  void Exec(const std::string& sql) { ASSERT_TRUE(fx_->db().Exec(ctx_, sql)) << sql; }
  void Set(const std::string& key, const std::string& value) {
    Exec(fmt::format("INSERT OR REPLACE INTO settings (key, value) VALUES ('{}', '{}')", key, value));
  }
  // No row or a failed query gives -1, which no COUNT can return, so a broken query is not taken
  // for "none".
  int64_t Int(const std::string& sql) { return fx_->db().QueryRow(ctx_, sql).Get<int64_t>().value_or(-1); }
  std::string Text(const std::string& sql) {
    return fx_->db().QueryRow(ctx_, sql).Get<std::string>().value_or("<none>");
  }
  int64_t Items() { return Int("SELECT COUNT(*) FROM items"); }

  // The temporary folder's entries; the import must leave none behind.
  std::vector<std::string> Leftovers() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp_)) out.push_back(e.path().filename().string());
    return out;
  }
  // The request's own files go when it ends, which may be just after its answer.
  bool NoLeftovers() {
    // Polls, because the answer can reach the client just before the handler's locals are
    // destroyed and their files deleted.
    return testsupport::Eventually([&] { return Leftovers().empty(); });
  }
  // Goes by the prefix of staged copies, so a form part that is still waiting for its deletion is
  // not counted.
  std::vector<std::string> Staged() {
    std::vector<std::string> out;
    for (const auto& n : Leftovers()) {
      if (n.starts_with("cv-import-stage-")) out.push_back(n);
    }
    return out;
  }

  // Writes the multipart body by hand: the fields first, then the files, each part opened by the
  // boundary line and the last line closed with a further "--". Names and contents go in as they
  // are, so they must not contain the boundary. With no parts at all only the closing line is
  // left.
  static std::string Body(const std::vector<std::pair<std::string, std::string>>& fields,
                          const std::vector<filePart>& files) {
    std::string body;
    for (const auto& [k, v] : fields) {
      body += "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" + k + "\"\r\n\r\n" + v +
              "\r\n";
    }
    for (const auto& f : files) {
      body += "--" + std::string(kBoundary) + "\r\nContent-Disposition: form-data; name=\"" + f.field +
              "\"; filename=\"" + f.name + "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + f.bytes + "\r\n";
    }
    return body + "--" + std::string(kBoundary) + "--\r\n";
  }

  // An empty token stands for the manager's. Tests that send two requests at once pass a second
  // client, so that the threads do not share one.
  http::testing::CurlResult Post(const std::vector<std::pair<std::string, std::string>>& fields,
                                 const std::vector<filePart>& files, const std::string& token = "",
                                 std::vector<std::string> headers = {}, http::testing::CurlClient* client = nullptr) {
    headers.push_back(Cookie(token.empty() ? manager_token_ : token));
    headers.push_back("Content-Type: multipart/form-data; boundary=" + std::string(kBoundary));
    return (client ? *client : client_).Do("POST", URL("/api/import"), Body(fields, files), headers);
  }
  // Sends no "commit" field, which makes the request a preview.
  http::testing::CurlResult Preview(const std::string& csv, const std::string& token = "") {
    return Post({}, {{.bytes = csv}}, token);
  }
  http::testing::CurlResult Commit(const std::string& staged_id,
                                   std::vector<std::pair<std::string, std::string>> more = {},
                                   const std::string& token = "", http::testing::CurlClient* client = nullptr) {
    // The two fixed fields go in front of the test's own. The route reads the first value of a
    // name, so a repeated one among the extra fields would not replace them.
    more.insert(more.begin(), {{"commit", "1"}, {"staged_id", staged_id}});
    return Post(more, {}, token, {}, client);
  }
  // Expects 32 hex digits, as the fragment puts them into the form. An empty result means that the
  // answer offered no staged copy.
  static std::string StagedID(const std::string& body) {
    std::smatch m;
    static const std::regex re(R"re(name="staged_id" value="([0-9a-f]{32})")re");
    return std::regex_search(body, m, re) ? m[1].str() : std::string();
  }
  // A preview of the file, and the staged id it answered.
  std::string Stage(const std::string& csv) {
    auto res = Preview(csv);
    // EXPECT and not ASSERT, since ASSERT can only be used in a function that returns nothing.
    EXPECT_EQ(res.status, 200) << res.body;
    std::string id = StagedID(res.body);
    EXPECT_FALSE(id.empty()) << res.body;
    return id;
  }

  static constexpr std::string_view kBoundary = "cvimportb7c1";
  fs::path tmp_;
  std::optional<std::string> saved_tmpdir_;
};

// In euros the prices are stored as 150 and 200. The SKUs let a repeated import recognise its rows
// as already in the catalogue.
const std::string kTwoItems = "Name,Price,SKU\nTea,1.50,T1\nCake,2.00,K1\n";

// Each cell is written as inline text, the numbers too. Merged ranges are given in sheet notation,
// such as "A2:B2".
std::string workbook(std::vector<std::vector<std::string>> rows, std::vector<std::string> merged = {}) {
  xlsxtest::SheetSpec sheet{.name = "Items"};
  for (auto& r : rows) {
    std::vector<xlsxtest::Cell> cells;
    for (auto& c : r) cells.push_back(xlsxtest::Cell::Inline(c));
    sheet.rows.push_back(std::move(cells));
  }
  sheet.merged = std::move(merged);
  return xlsxtest::WriteWorkbook({.sheets = {sheet}});
}

// One table of requests that must all fail. Around each one the items and the audit rows are
// counted, and afterwards the temporary folder has to become empty, so a refusal that wrote
// something or kept a file fails here as well.
TEST_F(UploadTest, EveryRefusalAnswersItsTextAndChangesNothing) {
  const std::string many = [] {
    std::string s = "Name,Price\n";
    // The loop includes 50000, which makes 50,001 rows: one more than allowed.
    for (int i = 0; i <= 50000; ++i) s += fmt::format("Item {},1\n", i);
    return s;
  }();
  const std::string db_bytes = "SQLite format 3";
  struct refusal {
    std::string name;
    std::function<http::testing::CurlResult()> send;
    long status;
    std::string body;  // the whole answer; for HTML a part of it
  };
  std::string held_hash;
  const std::vector<refusal> cases = {
      {"a role without import_export", [&] { return Post({}, {{.bytes = kTwoItems}}, cashier_token_); }, 403,
       en("common.error.manager_or_admin_required") + "\n"},
      {"a body that is no multipart form",
       [&] {
         return client_.Do("POST", URL("/api/import"), "--x\r\n\r\n",
                           {Cookie(manager_token_), "Content-Type: multipart/form-data; boundary=zz"});
       },
       400, en("common.error.invalid_upload") + "\n"},
      {"an import on a till that follows a main till",
       [&] {
         // The setting alone makes this till a follower. It is removed straight after the request,
         // because the later cases run on the same database.
         Set("sync.primary_url", "http://127.0.0.1:1");
         auto res = Post({{"commit", "1"}}, {{.bytes = kTwoItems}});
         Exec("DELETE FROM settings WHERE key = 'sync.primary_url'");
         return res;
       },
       409, tmpl::HTMLEscapeString(en("import.error.replica_use_primary"))},
      {"a staged id that is not known", [&] { return Commit("0123456789abcdef0123456789abcdef"); }, 400,
       en("import.error.stage_expired") + "\n"},
      {"a staged copy gone from the disk",
       [&] {
         // The id is still known but its file is gone, so taking the copy succeeds and opening it
         // fails. That is why the status is 500, where an unknown id gets 400.
         std::string id = Stage(kTwoItems);
         for (const auto& n : Staged()) fs::remove(tmp_ / n);
         return Commit(id);
       },
       500, en("import.error.stage_expired") + "\n"},
      {"no file", [&] { return Post({{"commit", "1"}}, {}); }, 400, "csv file required\n"},
      {"the same content being imported",
       [&] {
         // The reservation is made in the test's own process, which also runs the server, and
         // lives until the lambda returns. It covers the same bytes as the upload, so the hashes
         // meet.
         upload::MemoryUpload up(kTwoItems);
         auto reservation = importstage::reserveImportCommit(importstage::hashImportUpload(up).value());
         return Post({{"commit", "1"}}, {{.bytes = kTwoItems}});
       },
       409, en("import.error.already_in_progress") + "\n"},
      {"an old-style workbook, whatever its name",
       [&] {
         // The name says CSV, but the first eight bytes are the signature of the old binary
         // workbook format, and these decide.
         return Post({}, {{.name = "items.csv", .bytes = std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + "rest"}});
       },
       400, en("import.error.xlsx_legacy_unsupported") + "\n"},
      {"no name column", [&] { return Preview("Colour,Size\nred,2\n"); }, 400, en("import.error.no_name_column") + "\n"},
      {"a workbook with merged cells",
       [&] {
         // The merged range covers the name and the price of the first data row. The name again
         // says CSV while the content is a workbook.
         return Post({}, {{.name = "x.csv", .bytes = workbook({{"Name", "Price"}, {"Tea", "1"}, {"Cake", "2"}}, {"A2:B2"})}});
       },
       400, en("import.error.xlsx_merged_cells") + "\n"},
      {"a Shopify workbook",
       [&] {
         return Post({}, {{.name = "x.xlsx",
                           .bytes = workbook({{"Handle", "Title", "Variant SKU", "Variant Price"}, {"t", "Tea", "T1", "1"}})}});
       },
       400, en("import.error.xlsx_shopify_unsupported") + "\n"},
      {"a workbook whose sheet declares 2 GiB, named as a workbook",
       [&] {
         // The zip's directory declares 0x80000000 bytes, 2,147,483,648 in all, for a sheet that
         // holds only a few. The file must still be known as a workbook and get the text about its
         // size, not the one for an unrecognised backup.
         return Post({}, {{.name = "big.xlsx",
                           .bytes = ziptest::WriteZip({{.name = "[Content_Types].xml", .data = "<Types/>"},
                                                       {.name = "xl/workbook.xml", .data = "<workbook/>"},
                                                       {.name = "xl/worksheets/sheet1.xml",
                                                        .data = "<worksheet/>",
                                                        .declared_size = 0x80000000u}})}});
       },
       400, en("import.error.xlsx_too_large") + "\n"},
      {"an archive without the backup's entries",
       [&] { return Post({}, {{.name = "x.xlsx", .bytes = ziptest::WriteZip({{.name = "notes.txt", .data = "hi"}})}}); },
       400, en("import.error.bkp_unrecognised") + "\n"},
      {"a backup whose meta.inf is not JSON",
       [&] {
         // The JSON stops after the first key, so both entries are there and only the reading of
         // meta.inf can fail.
         return Post({}, {{.name = "a.bkp",
                           .bytes = ziptest::WriteZip({{.name = "backup.db", .data = db_bytes},
                                                       {.name = "meta.inf", .data = "{\"name\":"}})}});
       },
       400, en("import.error.bkp_unrecognised") + "\n"},
      {"a backup whose checksum does not match",
       [&] {
         // The hash is well formed but was made from other content, so the archive gets past the
         // checks of its entries and fails at the checksum alone.
         return Post({}, {{.name = "a.bkp",
                           .bytes = ziptest::WriteZip(
                               {{.name = "backup.db", .data = db_bytes},
                                {.name = "meta.inf",
                                 .data = fmt::format(R"({{"name":"backup.db","sha256":"{}"}})", SHA256Hex("other"))}})}});
       },
       400, en("import.error.bkp_checksum_failed") + "\n"},
      {"a CSV that breaks its quoting", [&] { return Preview("Name,Price\n\"Tea,1\nCake,2\n"); }, 400,
       en("import.error.invalid_file") + "\n"},
      {"more than 50,000 rows", [&] { return Post({{"commit", "1"}}, {{.bytes = many}}); }, 400,
       en("import.error.too_many_rows") + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted anew for each case, since all cases share one database.
    const int64_t items = Items(), audits = Int("SELECT COUNT(*) FROM audit_log");
    auto res = c.send();
    EXPECT_EQ(res.status, c.status) << res.body;
    // The notice for a following till is HTML with markup around the text, so only a part of it is
    // looked for. A plain text answer is compared whole, with its closing newline.
    if (res.Header("Content-Type").starts_with("text/html")) {
      EXPECT_NE(res.body.find(c.body), std::string::npos) << res.body;
    } else {
      EXPECT_EQ(res.body, c.body);
    }
    EXPECT_EQ(Items(), items);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM audit_log"), audits);
    EXPECT_TRUE(NoLeftovers()) << ::testing::PrintToString(Leftovers());
  }
}

// The whole life of one file: a preview that writes nothing, the commit, a repeat with the spent
// id, and a new preview and commit of the same content.
TEST_F(UploadTest, APreviewAnImportAndTheirRepeats) {
  auto preview = Preview(kTwoItems);
  ASSERT_EQ(preview.status, 200) << preview.body;
  EXPECT_EQ(preview.Header("Content-Type"), "text/html; charset=utf-8");
  const std::string id = StagedID(preview.body);
  ASSERT_FALSE(id.empty());
  EXPECT_NE(pages::testing::ShownText(preview.body).find("Recognised format: spreadsheet with column headings · 2 " +
                                                         en("import.ready") + ", 0 " + en("import.with_issues")),
            std::string::npos)
      << preview.body;
  EXPECT_NE(preview.body.find(R"(data-action="set-value:import-commit,1")"), std::string::npos);
  EXPECT_EQ(Items(), 0) << "a preview writes nothing";
  // The handler keeps the sent file as the staged copy, so one file should remain and not two.
  EXPECT_EQ(Staged().size(), 1u) << "the preview's file is staged";

  auto commit = Commit(id);
  ASSERT_EQ(commit.status, 200) << commit.body;
  EXPECT_NE(commit.body.find(R"(class="notice-block-success" data-import-committed="1")"), std::string::npos);
  EXPECT_NE(commit.body.find("Imported 2 item(s) ✓"), std::string::npos);
  // 1.50 euros in the smallest unit.
  EXPECT_EQ(Text("SELECT base_price FROM items WHERE sku = 'T1'"), "150");
  EXPECT_EQ(Items(), 2);
  // Text gives one row only; the test relies on the import writing a single audit row that sums up
  // the file.
  auto audit = json::parse(Text("SELECT data_json FROM audit_log WHERE entity_type = 'catalog' AND action = 'import'"));
  EXPECT_EQ(audit["created"], 2);
  EXPECT_EQ(audit["rows"], 2);
  EXPECT_EQ(audit["format"], "generic");
  EXPECT_TRUE(NoLeftovers()) << "the import consumed its staged copy";

  // The first commit took the copy out of the stage, so the id is unknown now and the repeat
  // cannot write anything.
  auto again = Commit(id);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, en("import.error.stage_expired") + "\n");

  // A new copy has a new id and may be imported, but both SKUs exist by now. The rows are skipped,
  // and the answer is a success with nought items.
  auto second = Commit(Stage(kTwoItems));
  ASSERT_EQ(second.status, 200) << second.body;
  EXPECT_NE(second.body.find("Imported 0 item(s) ✓"), std::string::npos);
  EXPECT_NE(second.body.find(en("import.status.sku_already_in_catalog")), std::string::npos);
  EXPECT_EQ(Items(), 2);
}

// The preview tells what the import will do with each row: a refusal names
// its reason, and a row that will lose its barcode says so; the import then
// does exactly that. One row per way a row can go.
TEST_F(UploadTest, ThePreviewTellsEachRowsTruth) {
  // Each entry is a line of the file together with what its row must show. The prices are compared
  // as displayed: one that reads is formatted as money, one that does not is shown as typed.
  struct Row {
    std::string csv;      // name,price,barcode,stock
    std::string price;    // what the price cell shows
    std::string status;   // a part of the status
    bool skipped, warned;
  } rows[] = {
      {"Cola 330ml,1.20,5000112637922,24", "€1.20", "ok", false, false},
      {"Cola Zero,1.20,5000112637922,12", "€1.20", "this barcode is also on “Cola 330ml” in this file", false, true},
      {"Crisps,abc,,10", "abc", "bad price: abc", true, false},
      {"Coffee,2 for 1,,5", "2 for 1", "bad price: 2 for 1", true, false},
      {"Water,0.90,,inf", "€0.90", "stock “inf” is not a number of items", true, false},
      {"Juice,1.50,,nan", "€1.50", "stock “nan” is not a number of items", true, false},
      {"Big,2.00,,1e308", "€2.00", "stock “1e308” is not a number of items", true, false},
      {"Tea,€1.80,,", "€1.80", "ok", false, false},
  };
  std::string csv = "Name,Price,Barcode,Stock\n";
  for (const auto& r : rows) csv += r.csv + "\n";
  auto preview = Preview(csv);
  ASSERT_EQ(preview.status, 200) << preview.body;
  for (const auto& r : rows) {
    // The name is the text up to the first comma, which works as long as no name here is quoted.
    const std::string name = r.csv.substr(0, r.csv.find(','));
    SCOPED_TRACE(name);
    std::string tr = Between(preview.body, "<td>" + name, "</tr>");
    ASSERT_FALSE(tr.empty()) << preview.body;
    EXPECT_NE(tr.find("<td>" + r.price + "</td>"), std::string::npos) << tr;
    EXPECT_NE(tr.find(r.status), std::string::npos) << tr;
    // Goes back from the name's cell to the last "<tr" before it, to get the opening tag of that
    // very row, where the classes for warned and skipped rows stand.
    size_t row_at = preview.body.rfind("<tr", preview.body.find("<td>" + name));
    std::string open = preview.body.substr(row_at, preview.body.find('>', row_at) - row_at);
    EXPECT_EQ(open.find("row-warn") != std::string::npos, r.warned) << open;
    EXPECT_EQ(open.find("muted") != std::string::npos, r.skipped) << open;
  }
  // The warned row counts as ready: Cola 330ml, Cola Zero and Tea make the 3, and the rows with a
  // bad price or a bad stock make the 5.
  EXPECT_NE(pages::testing::ShownText(preview.body).find("3 " + en("import.ready") + ", 5 " + en("import.with_issues")),
            std::string::npos);

  auto commit = Commit(StagedID(preview.body));
  ASSERT_EQ(commit.status, 200) << commit.body;
  // The same 3 rows that the preview called ready.
  EXPECT_EQ(Items(), 3);
  // Both colas carry one barcode. The first row keeps it, the second is imported without it.
  EXPECT_EQ(Text("SELECT COUNT(*) FROM item_barcodes b JOIN items i ON i.id = b.item_id WHERE i.name = 'Cola Zero'"),
            "0")
      << "imported without the barcode the preview said it would lose";
  EXPECT_EQ(Text("SELECT stock_untracked FROM items WHERE name = 'Cola 330ml'"), "0") << "the file keeps stock";
}

// A file or a row that says nothing of stock makes items a cashier can sell
// at once, and its preview says so before anything is written; a stock given
// (nought too) or a tracking column keeps them as it says.
TEST_F(UploadTest, AFileWithoutStockMakesItemsThatAreNotStockTracked) {
  // The expected value is the stored flag as text: "1" for an item that keeps no count, "0" for
  // one that does.
  struct Case {
    std::string csv, name, untracked;
    bool told;        // the preview says the file's items will keep no stock count
    bool told_blank;  // the preview says the rows with a blank stock cell will keep none
  } cases[] = {
      {"Name,Price\nFlat white,2.80\n", "Flat white", "1", true, false},
      // A blank cell is no stock given, as a missing column is: a café's
      // coffees asked "Not enough stock" at every sale.
      {"Name,Price,Stock\nBeans,8.00,\nBread,2.00,4\n", "Beans", "1", false, true},
      {"Name,Price,Stock\nTea,2.00,0\n", "Tea", "0", false, false},
      {"Name,Price,Track stock\nMilk,1.10,yes\n", "Milk", "0", false, false},
      {"Name,Price,Track stock\nCroissant,1.90,no\n", "Croissant", "1", false, false},
      {"Name,Price,Item type\nGift card,25.00,gift_voucher\n", "Gift card", "1", false, false},
  };
  // The cases fill one database in turn, so the names have to differ for the lookup at the end.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto preview = Preview(c.csv);
    ASSERT_EQ(preview.status, 200) << preview.body;
    const std::string shown = pages::testing::ShownText(preview.body);
    // The notice for the whole file appears only in the first case. A tracking column or a gift
    // voucher settles the question without a stock column, so those files get no notice.
    EXPECT_EQ(shown.find(EscapeHTML(en("import.preview.no_stock_column"))) != std::string::npos, c.told)
        << preview.body;
    // This one is for a file that has the column but leaves cells blank: Beans has none, Bread has
    // 4.
    EXPECT_EQ(preview.body.find("data-testid=\"import-blank-stock\"") != std::string::npos, c.told_blank)
        << preview.body;
    auto commit = Commit(StagedID(preview.body));
    ASSERT_EQ(commit.status, 200) << commit.body;
    EXPECT_EQ(Text("SELECT stock_untracked FROM items WHERE name = '" + c.name + "'"), c.untracked);
  }
}

// A stock finer than the thousandth the books keep is flagged in the
// preview and the row stays out, as a price with too many decimals does:
// "2.0005" was stored as 2.001 with "ok" in the preview.
TEST_F(UploadTest, AStockFinerThanAThousandthIsFlaggedAndNotImported) {
  // 2.0005 has four decimals, one more than the books keep. The second row is in order and shows
  // that only the faulty one stays out.
  auto preview = Preview("Name,Price,Stock\nScone,2.00,2.0005\nBun,1.00,3\n");
  ASSERT_EQ(preview.status, 200) << preview.body;
  EXPECT_NE(preview.body.find(EscapeHTML(l10n::Tf("en", "import.status.stock_decimals", "2.0005"))), std::string::npos)
      << preview.body;
  auto commit = Commit(StagedID(preview.body));
  ASSERT_EQ(commit.status, 200) << commit.body;
  EXPECT_EQ(Items(), 1);
  EXPECT_EQ(Text("SELECT name FROM items"), "Bun");
}

// An import whose client goes away (a closed tab, a lost connection) runs to
// its end beside it: every row is written and the audit row says what it
// made, where it stopped half-way (11,853 of 20,000 rows) with no audit row
// and no word.
TEST_F(UploadTest, ACommitWhoseClientGoesAwayRunsToItsEndAndIsRecorded) {
  std::string csv = "Name,Price\n";
  // Enough rows that the import is likely to be still at work when the connection closes.
  constexpr int kRows = 2000;
  for (int i = 0; i < kRows; ++i) csv += fmt::format("Item {},1.00\n", i);
  const std::string staged = Stage(csv);
  ASSERT_FALSE(staged.empty());
  // The body has to be complete and its length right: a commit is carried on without its client
  // only when the whole request has come in.
  const std::string body = Body({{"commit", "1"}, {"staged_id", staged}}, {});
  const std::string request = fmt::format(
      "POST /api/import HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}\r\nContent-Type: multipart/form-data; boundary={}\r\n"
      "Content-Length: {}\r\n\r\n{}",
      server_->port(), Cookie(manager_token_), kBoundary, body.size(), body);
  int fd = testsupport::ConnectLoopback(server_->port());
  ASSERT_GE(fd, 0);
  // send may take less than it was given, so the loop goes on from where it stopped. MSG_NOSIGNAL
  // turns a closed connection into an error in place of a signal that would end the test program.
  for (size_t sent = 0; sent < request.size();) {
    ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    ASSERT_GT(n, 0);
    sent += static_cast<size_t>(n);
  }
  // The client hangs up before any answer.
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  const std::string audited = "SELECT COUNT(*) FROM audit_log WHERE entity_type = 'catalog' AND action = 'import'";
  // There is no answer to wait for, so the audit row is the sign that the import has ended; the
  // items are counted only after it.
  ASSERT_TRUE(testsupport::Eventually([&] { return Int(audited) == 1; })) << "the import left no audit row";
  EXPECT_EQ(Items(), kRows);
  const json data = json::parse(Text("SELECT data_json FROM audit_log WHERE entity_type = 'catalog' AND action = 'import'"));
  EXPECT_EQ(data["created"], kRows);
  EXPECT_EQ(data["rows"], kRows);
  // False means that the import came to its end by itself and was not cut short.
  EXPECT_EQ(data["stopped"], false);
}

// A file without a price column is said once above its rows, which each say
// they have no price, where every row read "bad price: " with nothing after.
TEST_F(UploadTest, AFileWithoutAPriceColumnSaysSo) {
  // The first case lacks the column, the second has it with one empty cell, the third holds a
  // price that does not read. Only the first gets the notice above the rows.
  struct Case {
    std::string csv;
    bool told;       // the preview says the file has no price column
    std::string row;  // the first row's status
  } cases[] = {
      {"Name,Colour\nTea,green\nCake,brown\n", true, en("import.status.no_price")},
      {"Name,Price\nTea,\nCake,2.00\n", false, en("import.status.no_price")},
      {"Name,Price\nTea,abc\n", false, "bad price: abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.csv);
    auto preview = Preview(c.csv);
    ASSERT_EQ(preview.status, 200) << preview.body;
    const std::string shown = pages::testing::ShownText(preview.body);
    EXPECT_EQ(shown.find(EscapeHTML(en("import.preview.no_price_column"))) != std::string::npos, c.told) << shown;
    EXPECT_NE(shown.find(c.row), std::string::npos) << shown;
    // The separator right after the colon would mean a reason with nothing in it.
    EXPECT_EQ(shown.find("bad price: ·"), std::string::npos) << shown;
  }
}

// The user has approved what the preview showed, so a different file sent with the commit must not
// take its place.
TEST_F(UploadTest, TheStagedCopyIsImportedNotTheFileSentWithTheImport) {
  const std::string id = Stage(kTwoItems);
  // Both the staged id and a new file are sent. T1 and K1 come from the staged copy, O1 could only
  // come from the file.
  auto res = Post({{"commit", "1"}, {"staged_id", id}}, {{.bytes = "Name,Price,SKU\nOther,9,O1\n"}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(Int("SELECT COUNT(*) FROM items WHERE sku IN ('T1', 'K1')"), 2);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM items WHERE sku = 'O1'"), 0);
}

// The two copies have different ids but the same content, so the reservation by hash has to keep
// them apart where the ids cannot.
TEST_F(UploadTest, TwoImportsOfOneFileWriteItOnce) {
  const std::string a = Stage(kTwoItems), b = Stage(kTwoItems);
  http::testing::CurlClient other;
  // One commit runs on its own thread with the fixture's client while this thread uses the other
  // client, so that both can be under way together.
  auto first = std::async(std::launch::async, [&] { return Commit(a); });
  auto second = Commit(b, {}, "", &other);
  auto one = first.get();
  int wrote = 0;
  // Two courses are right. If they overlap, one gets 409; if one ends before the other begins, the
  // later one answers 200 with its rows skipped by SKU. In both, just one answer reports 2 items.
  for (const auto* res : {&one, &second}) {
    if (res->status == 409) {
      EXPECT_EQ(res->body, en("import.error.already_in_progress") + "\n");
      continue;
    }
    ASSERT_EQ(res->status, 200) << res->body;
    if (res->body.find("Imported 2 item(s)") != std::string::npos) ++wrote;
  }
  EXPECT_EQ(wrote, 1);
  EXPECT_EQ(Items(), 2);
  EXPECT_TRUE(NoLeftovers()) << "the refused import's staged copy is deleted too";
}

// Rows the full disk refuses say so in the report, where each said only
// that its item could not be created, and nothing of them is stored.
TEST_F(UploadTest, RowsTheFullDiskRefusesNameTheStorage) {
  const std::string id = Stage(kTwoItems);
  // Comes after the preview, so the refusal hits the writing of the rows and not the staging.
  FillTheDiskFor("items");
  auto res = Commit(id);
  // The request still answers 200, since a failure that belongs to a row is told in that row.
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string shown = pages::testing::ShownText(res.body);
  EXPECT_EQ(shown.find(en("import.status.item_failed")), std::string::npos) << shown;
  EXPECT_NE(shown.find(EscapeHTML(en("common.error.storage"))), std::string::npos) << shown;
  FreeTheDisk();
  EXPECT_EQ(Items(), 0);
}

TEST_F(UploadTest, ARowWhoseSKUWasTakenSincePreviewIsSkippedNotFailed) {
  const std::string id = Stage(kTwoItems);
  // Puts the SKU into the catalogue between preview and commit, so the preview's verdict on the
  // Cake row is out of date when the commit checks it again.
  Exec("INSERT INTO items (id, sku, name, base_price) VALUES ('x', 'K1', 'Taken', 1)");
  auto res = Commit(id);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_NE(res.body.find("notice-block-success"), std::string::npos) << "a skipped row is no failure";
  EXPECT_NE(pages::testing::ShownText(res.body).find(en("import.skipped") + ": 1"), std::string::npos) << res.body;
  // The item that was there first keeps its name; the import does not write over it.
  EXPECT_EQ(Text("SELECT name FROM items WHERE sku = 'K1'"), "Taken");
}

TEST_F(UploadTest, CorrectionsApplyOnlyToAnImportOfTheStagedCopy) {
  // Row 0 has a price that does not read, row 1 has no name, row 2 is in order. The numbers in the
  // field names count from nought in this order.
  const std::string csv = "Name,Price,SKU\nTea,abc,T1\n,2.00,K1\nScone,1.00,S1\n";
  auto preview = Preview(csv);
  ASSERT_EQ(preview.status, 200);
  // The checkbox points to the field that mends its row, here the price. Row 1 gets a field for
  // its name, and row 0, whose name is fine, gets none.
  EXPECT_NE(preview.body.find(R"(name="row_include_0" value="1" form="import-form" data-fix-target="row-fix-price-0")"),
            std::string::npos)
      << preview.body;
  EXPECT_NE(preview.body.find(R"(id="row-fix-name-1")"), std::string::npos);
  EXPECT_EQ(preview.body.find(R"(id="row-fix-name-0")"), std::string::npos);
  const std::string id = StagedID(preview.body);
  // Besides the valid price, the list has a name made of blanks and a row number the file does not
  // reach; neither may produce an item.
  const std::vector<std::pair<std::string, std::string>> fixes = {
      {"row_include_0", "1"}, {"row_price_0", "3.25"}, {"row_include_1", "1"}, {"row_name_1", "  "},
      {"row_include_99", "1"}, {"row_name_99", "Ghost"}};

  // A fresh upload with corrections: they are ignored.
  auto fresh = Post({{"commit", "1"}, {"row_include_0", "1"}, {"row_price_0", "3.25"}}, {{.bytes = csv}});
  ASSERT_EQ(fresh.status, 200) << fresh.body;
  EXPECT_EQ(Int("SELECT COUNT(*) FROM items WHERE sku = 'T1'"), 0);

  auto res = Commit(id, fixes);
  ASSERT_EQ(res.status, 200) << res.body;
  // 3.25 typed into the form is read like a price in the file and stored as 325.
  EXPECT_EQ(Text("SELECT base_price FROM items WHERE sku = 'T1'"), "325");
  EXPECT_EQ(Int("SELECT COUNT(*) FROM items WHERE sku = 'K1'"), 0);
  // A ticked row whose name is still blank is not dropped in silence; the report says what it
  // lacks.
  EXPECT_NE(res.body.find(tmpl::HTMLEscapeString(en("import.problem_grid.name_required"))), std::string::npos)
      << res.body;
  EXPECT_EQ(Int("SELECT COUNT(*) FROM items WHERE name = 'Ghost'"), 0);
}

// A corrected price typed without "Import anyway" ticked is not taken, but
// the row says so in the import's answer, where it was dropped without a word.
TEST_F(UploadTest, ACorrectionTypedButNotTickedSaysWhyTheRowIsStillSkipped) {
  auto preview = Preview("Name,Price,SKU\nTea,abc,T1\nScone,1.00,S1\n");
  ASSERT_EQ(preview.status, 200);
  // The price is sent without its "row_include_0", so the row stays out while the sound one goes
  // in.
  auto res = Commit(StagedID(preview.body), {{"row_price_0", "3.25"}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(Int("SELECT COUNT(*) FROM items WHERE sku = 'T1'"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM items WHERE sku = 'S1'"), 1);
  EXPECT_NE(res.body.find(tmpl::HTMLEscapeString(en("import.problem_grid.not_ticked"))), std::string::npos)
      << res.body;
}

TEST_F(UploadTest, BadInputIsIgnoredNeverAFailure) {
  // One character over the cap, 1,048,577 in all, so the field counts as absent.
  const std::string huge(kImportFieldCap + 1, '1');
  // A commit flag beyond the field cap is no commit: the request is a preview.
  auto res = Post({{"commit", huge}}, {{.bytes = kTwoItems}, {.bytes = "Name,Price,SKU\nOther,1,O1\n"}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(Items(), 0);
  EXPECT_NE(res.body.find(">Tea<"), std::string::npos) << "the first file part is the file";
  EXPECT_EQ(res.body.find(">Other<"), std::string::npos);
  // A preview's texts reach the page escaped.
  auto hostile = Preview("Name,Price,Category\n<img src=x onerror=alert(1)>,1,\"<b>x</b>\"\n");
  ASSERT_EQ(hostile.status, 200);
  EXPECT_EQ(hostile.body.find("<img"), std::string::npos);
  EXPECT_EQ(hostile.body.find("<b>"), std::string::npos);
  EXPECT_NE(hostile.body.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
}

TEST_F(UploadTest, AnotherSiteCannotDriveTheImport) {
  // The request carries the manager's valid cookie, so only the two headers that name another site
  // can be the cause of the refusal.
  auto res = Post({{"commit", "1"}}, {{.bytes = kTwoItems}}, "", {"Origin: http://evil.example", "Sec-Fetch-Site: cross-site"});
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(Items(), 0);
  EXPECT_TRUE(NoLeftovers());
}

// Needs a raw client that can announce a length without sending that much.
TEST_F(UploadTest, ABodyOverTheCapIsRefusedUnread) {
  http::testing::RawClient raw(server_->port());
  // The header announces 1,073,741,825 bytes, one over the cap, and only the first boundary line
  // follows. The answer must come without waiting for the rest.
  ASSERT_TRUE(raw.Send(fmt::format("POST /api/import HTTP/1.1\r\nHost: 127.0.0.1\r\n{}\r\n"
                                   "Content-Type: multipart/form-data; boundary={}\r\nContent-Length: {}\r\n\r\n--{}\r\n",
                                   Cookie(manager_token_), kBoundary, kImportBodyCap + 1, kBoundary)));
  std::string answer = raw.ReadUntil(en("common.error.invalid_upload"));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 400")) << answer;
  raw.Close();
  EXPECT_TRUE(NoLeftovers());
}

// Sets up two side effects of an import that the report must name: the seeded voucher item goes
// once the file brings one of its own, and a takeaway tax rate is of no use while its plug-in is
// off.
TEST_F(UploadTest, TheSummaryNamesTheRetiredStarterVoucherAndTheSwitchedOffTaxPlugin) {
  ASSERT_TRUE(catalog::GiftVoucherItemRepo().SeedDefaultGiftVoucherItem(ctx_, fx_->db(), "Gift voucher").value());
  Exec("INSERT INTO plugin_catalog (id, version, name, runtime, entrypoint, package_url, sha256, min_pos_version, "
       "api_version, published_at) VALUES ('com.corvane.tax-de', '1', 'DE', 'wasm', 'e', '', '', '', '1.0.0', '')");
  // Installed but inactive; this is the state the report has to mention.
  Exec("INSERT INTO plugins (id, name, version, entrypoint, is_active) VALUES ('com.corvane.tax-de', 'DE', '1', 'e', 0)");
  // Card is the file's own gift voucher. Cake has 19 as its tax rate and 7 for takeaway, and the
  // second number is the one that needs the plug-in.
  auto res = Commit(Stage("Name,Price,SKU,Item type,VAT %,Takeaway VAT\nCard,0,G1,gift_voucher,,\nCake,3,K1,,19,7\n"),
                    {{"in_items_shell", "1"}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_NE(res.body.find(R"(<p data-seeded-voucher-removed="1">)"), std::string::npos) << res.body;
  EXPECT_NE(res.body.find("“Gift voucher”"), std::string::npos);
  EXPECT_NE(res.body.find(en("import.status.tax_overrides_plugin_disabled")), std::string::npos);
  // The button that refreshes the items panel belongs to an import opened inside the items screen,
  // which the "in_items_shell" field asks for.
  EXPECT_NE(res.body.find(R"(data-action="ajax-get:/catalog,#items-panel close-closest")"), std::string::npos);
  auto audit = json::parse(Text("SELECT data_json FROM audit_log WHERE action = 'import'"));
  EXPECT_EQ(audit["takeaway_overrides_plugin_disabled"], true);
  EXPECT_EQ(audit["seeded_gift_voucher_item_removed"], true);
}

TEST_F(UploadTest, ThePreviewTableShowsWarnedRowsFirstAndAtMost200Others) {
  std::string csv = "Name,Price,SKU,VAT %\n";
  // The 250 sound rows come first and the warned one last, so its place at the top can only come
  // from sorting.
  for (int i = 0; i < 250; ++i) csv += fmt::format("Item {},1,S{},\n", i, i);
  csv += "Odd,1,W1,abc\n";  // a tax rate that does not read: imported with a warning
  auto res = Preview(csv);
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string body = Between(res.body, "<tbody>", "</tbody>");
  size_t rows = 0;
  // Each search starts one character after the last hit, so each opening row tag is counted once.
  for (size_t at = body.find("<tr"); at != std::string::npos; at = body.find("<tr", at + 1)) ++rows;
  EXPECT_EQ(rows, 1u + 200u + 1u) << "the warned row, 200 others and the remainder line";
  EXPECT_LT(body.find("row-warn"), body.find(">Item 0<")) << "warned rows come first";
  // 250 sound rows less the 200 shown leaves 50. The warned row is not part of that limit.
  EXPECT_NE(body.find(R"(<td colspan="5" class="muted">… 50 more</td>)"), std::string::npos);
}

// A cell may hold megabytes: what the preview shows of one it refuses, in
// the row and in the row's status, is its first 128 characters and "…", so
// the answer stays the size of its rows.
TEST_F(UploadTest, WhatThePreviewShowsOfARefusedCellIsCut) {
  // 1,048,576 characters in a single cell. The field cap does not apply, as this is part of the
  // file and not a form field.
  const std::string huge(1 << 20, 'x');
  const std::string shown = std::string(128, 'x') + "…";
  // Each case puts the huge text into another column, as each column has its own check and its own
  // status text.
  struct Case {
    std::string name, csv;  // the row under "Name,Price,Barcode,Category,VAT %"
    std::string cell;       // what a cell of the row shows
    std::string status;     // what its status says
  } cases[] = {
      {"a name past the bound", huge + ",1.00,,,", "<td>" + shown, en("import.status.name_too_long")},
      {"a category past the bound", "Tea," + std::string("1.00,,") + huge + ",", "<td>" + shown + "</td>",
       en("import.status.category_too_long")},
      {"a price that does not read", "Tea," + huge + ",,,", "<td>" + shown + "</td>", "bad price: " + shown},
      {"a tax rate that does not read", "Tea,1.00,,," + huge, "<td>Tea", "tax rate \"" + shown + "\" not imported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Preview("Name,Price,Barcode,Category,VAT %\n" + c.csv + "\n");
    ASSERT_EQ(res.status, 200) << res.body.substr(0, 500);
    // Less than 16,384 bytes for the whole answer, so not even a small part of the cell's megabyte
    // can be in it.
    EXPECT_LT(res.body.size(), size_t{16} << 10) << "the answer echoes the cell whole";
    const std::string shown_text = pages::testing::ShownText(res.body);
    EXPECT_NE(res.body.find(c.cell), std::string::npos) << res.body.substr(0, 2000);
    EXPECT_NE(shown_text.find(EscapeHTML(c.status)), std::string::npos) << shown_text.substr(0, 2000);
  }
}

// The same missing field means two things: on a first preview the shop's default ticks the box,
// and with a staged id the user has unticked it.
TEST_F(UploadTest, TheItemNumberOptInFollowsTheShopDefaultOnlyOnAFirstPreview) {
  Set("catalog_import_barcode_from_sku_default", "1");
  auto first = Preview(kTwoItems);
  ASSERT_EQ(first.status, 200);
  EXPECT_NE(first.body.find(R"(name="use_item_numbers_as_barcodes" value="1" form="import-form" checked>)"),
            std::string::npos)
      << first.body;
  // The next preview of the form sends the box unticked: the option is off.
  auto next = Post({{"staged_id", StagedID(first.body)}}, {{.bytes = kTwoItems}});
  ASSERT_EQ(next.status, 200);
  EXPECT_NE(next.body.find(R"(name="use_item_numbers_as_barcodes" value="1" form="import-form">)"), std::string::npos)
      << next.body;
  EXPECT_EQ(Staged().size(), 1u) << "the earlier staged copy was discarded";
}

// Another till product's backup: its database made here, its pictures in documents.zip.
std::string backupArchive(const fs::path& scratch, std::string_view products_sql, const std::string& picture) {
  // SQLite needs a real file to produce the bytes of a database, so one is made in the scratch
  // folder and removed again.
  const fs::path path = scratch / "make.db";
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  // The columns have no declared types, which SQLite allows, so each value keeps the type it is
  // inserted with, such as '2.50' as text.
  const std::string sql = std::string(
                              "CREATE TABLE ProductGroups (ProductGroupID, ProductGroupText);"
                              "INSERT INTO ProductGroups VALUES (1, 'Drinks');"
                              "CREATE TABLE Products (ProductNumber, ProductTextShort, SalesPrice, ProductGroupID, "
                              "Status, ProductType, TaxPercentage, TaxPercentage2, ProductImagePath);") +
                          std::string(products_sql);
  EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
  // Read only after the database has been closed, so that the file is complete.
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  fs::remove(path);
  // The pictures sit in an archive of their own inside the backup, so the importer has to open a
  // zip within a zip.
  const std::string docs = ziptest::WriteZip({{.name = "images/cola.png", .data = picture}});
  // "{}" is valid JSON that states no checksum; the test below shows that such a backup is
  // accepted.
  return ziptest::WriteZip({{.name = "backup.db", .data = bytes.str()},
                            {.name = "meta.inf", .data = "{}"},
                            {.name = "documents.zip", .data = docs}});
}

TEST_F(UploadTest, ABackupArchiveBringsItsPhotosAndItsCorrectedRowsRenumbered) {
  // Photos are stored under the data directory, so it has to point into this test's folder.
  // TearDown clears it again.
  paths::SetDataDir(fx_->dir());
  // 3 by 2 pixels with four bytes each make the 24 bytes.
  const std::string png = imaging::EncodePNG(imaging::Image{3, 2, std::vector<uint8_t>(24, 255)}).value();
  // Two products share the number 100, and the second has a price that does not read. The
  // picture's path uses a backslash and capitals where the archive has images/cola.png, so the
  // lookup must bridge both differences.
  const std::string archive = backupArchive(fs::path(fx_->dir()),
                                            "INSERT INTO Products VALUES ('100', 'Cola', '2.50', 1, 1, 1, '19', '7', "
                                            "'Images\\Cola.PNG'), ('100', 'Cola twin', 'abc', 1, 1, 1, NULL, NULL, NULL);",
                                            png);
  // Named like a spreadsheet: the content decides.
  auto preview = Post({}, {{.name = "export.csv", .bytes = archive}});
  ASSERT_EQ(preview.status, 200) << preview.body;
  EXPECT_NE(pages::testing::ShownText(preview.body).find("Speedy Kasse backup"), std::string::npos) << preview.body;
  // Corrects the price of the second product only, counted from nought as row 1.
  auto res = Commit(StagedID(preview.body), {{"row_include_1", "1"}, {"row_price_1", "1.25"}});
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string cola = Text("SELECT id FROM items WHERE name = 'Cola'");
  ASSERT_NE(cola, "<none>") << res.body;
  EXPECT_EQ(Text("SELECT path FROM item_images WHERE item_id = '" + cola + "' AND role = 'thumbnail'"),
            "/public/assets/items/" + cola + "/thumb.png");
  const fs::path thumb = fs::path(fx_->dir()) / "public" / "assets" / "items" / cola / "thumb.png";
  ASSERT_TRUE(fs::exists(thumb));
  // Read and write for the owner, read for the rest, so that another account can read the photo.
  EXPECT_EQ(fs::status(thumb).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  // The number 100 is already used by the first product, so the corrected row gets 100-2, and 1.25
  // is stored as 125.
  EXPECT_EQ(Text("SELECT sku || '/' || base_price FROM items WHERE name = 'Cola twin'"), "100-2/125") << res.body;
  EXPECT_TRUE(NoLeftovers()) << ::testing::PrintToString(Leftovers());
}

// A shop that has never confirmed its currency: the active one is still EUR, but only as an
// assumption, so a commit has to ask.
class CurrencyTest : public UploadTest {
 protected:
  void SetUp() override {
    UploadTest::SetUp();
    // Deletes the flag the base has just set; the route treats a missing one like one that is not
    // "true".
    Exec("DELETE FROM settings WHERE key = 'store.currency_confirmed'");
  }
  // Counts the audit rows of switches only; confirming the currency already in force must leave
  // this at nought.
  int64_t Switches() { return Int("SELECT COUNT(*) FROM audit_log WHERE action = 'currency_switched_by_import'"); }
};

// The confirmation of the prices' currency the full disk cannot store is
// refused 507 with the storage text, never blamed on the file; the staged
// copy waits and nothing is imported. With room again it goes through.
TEST_F(CurrencyTest, AConfirmationTheFullDiskCannotStoreNamesTheStorage) {
  const std::string id = StagedID(Preview(kTwoItems).body);
  // Only after the preview, so the copy is safely staged before the settings can no longer be
  // written.
  FillTheDiskFor("settings");
  auto res = Commit(id, {{"confirm_currency", "EUR"}});
  // Room is made before the checks, since the commit further down has to succeed.
  FreeTheDisk();
  EXPECT_TRUE(RefusedForTheDisk(res, false));
  EXPECT_EQ(Text("SELECT value FROM settings WHERE key = 'store.currency_confirmed'"), "<none>");
  EXPECT_EQ(Items(), 0);
  EXPECT_EQ(Staged().size(), 1u) << "the staged copy waits";
  // The same id works again, because the handler put the copy back under it when the confirmation
  // was refused.
  auto again = Commit(id, {{"confirm_currency", "EUR"}});
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(Items(), 2);
}

TEST_F(CurrencyTest, AnImportAsksWhichCurrencyThePricesAreIn) {
  auto preview = Preview(kTwoItems);
  ASSERT_EQ(preview.status, 200);
  EXPECT_NE(preview.body.find(R"(<p class="notice-block-warn"><span class="row-warn-icon" aria-hidden="true">⚠</span>)"),
            std::string::npos)
      << preview.body;
  const std::string id = StagedID(preview.body);
  // No currency is chosen, so the answer is the question itself. It comes with 200, as it is a
  // step of the import and not an error.
  auto ask = Commit(id);
  ASSERT_EQ(ask.status, 200) << ask.body;
  EXPECT_NE(ask.body.find("confirm_currency"), std::string::npos);
  EXPECT_NE(ask.body.find("Confirm &amp; Import"), std::string::npos);
  EXPECT_EQ(Items(), 0);
  EXPECT_EQ(Staged().size(), 1u) << "the staged copy waits for the confirmation";

  struct step {
    std::string name;
    std::string choice;
    long status;
    std::string body;  // a part of the answer
    std::string confirmed;
  };
  // The steps use one id and depend on their order: the refused code must leave the copy in place
  // for the step that succeeds and uses it up.
  const std::vector<step> steps = {
      {"an unknown code keeps the staged copy", "XXX", 400, en("import.error.invalid_currency"), "<none>"},
      {"the current code, written loosely", "  eur ", 200, "Imported 2 item(s)", "true"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    auto res = Commit(id, {{"confirm_currency", s.choice}});
    EXPECT_EQ(res.status, s.status) << res.body;
    EXPECT_NE(res.body.find(s.body), std::string::npos) << res.body;
    EXPECT_EQ(Text("SELECT value FROM settings WHERE key = 'store.currency_confirmed'"), s.confirmed);
  }
  EXPECT_EQ(Switches(), 0) << "confirming the current code switches nothing";
  EXPECT_EQ(Text("SELECT base_price FROM items WHERE sku = 'T1'"), "150");
  EXPECT_EQ(l10n::ActiveCurrency().Code, "EUR");
  EXPECT_TRUE(NoLeftovers());
  // The flag is stored with the shop's settings and not with the file, so a new upload of the same
  // content shows no warning.
  auto later = Preview(kTwoItems);
  EXPECT_EQ(later.body.find("notice-block-warn"), std::string::npos) << "confirmed once, asked no more";
}

TEST_F(CurrencyTest, SwitchingTheCurrencyNeedsTheSettingsRightAndReadsThePricesAgain) {
  auto& repo = deps_.AuthSvc->Repo();
  // Takes the settings right from the manager's role. The manager may still import, but no longer
  // switch the currency alone.
  ASSERT_TRUE(repo.SetRolePermission(ctx_, repo.handle(), "manager", "settings", false));
  const std::string token = manager_token_;
  const std::string id = Stage(kTwoItems);
  // The prompt is no refusal of the import: the active currency, the items and the staged copy are
  // checked to be untouched, so the request can be repeated with an approval.
  auto prompt = Commit(id, {{"confirm_currency", "JPY"}}, token);
  EXPECT_EQ(prompt.Header("X-CV-Response"), "elevation-prompt") << prompt.body;
  EXPECT_EQ(l10n::ActiveCurrency().Code, "EUR");
  EXPECT_EQ(Items(), 0);
  EXPECT_EQ(Staged().size(), 1u);

  // The same commit again with the approval of someone who has the right.
  auto approved = Commit(id, {{"confirm_currency", "JPY"}, {"override_pin", "3333"}}, token);
  ASSERT_EQ(approved.status, 200) << approved.body;
  // 1.50 is no yen price: that row is skipped with its reason, never read as ¥2.
  EXPECT_NE(approved.body.find("Imported 1 item(s)"), std::string::npos) << approved.body;
  EXPECT_NE(approved.body.find("price 1.50 has more decimals than the shop&#39;s currency has"), std::string::npos)
      << approved.body;
  EXPECT_EQ(l10n::ActiveCurrency().Code, "JPY");
  EXPECT_EQ(Text("SELECT value FROM settings WHERE key = 'store.currency'"), "JPY");
  EXPECT_EQ(Text("SELECT base_price FROM items WHERE sku = 'T1'"), "<none>");
  // JPY has no decimals. 2.00 loses nothing and becomes 2, while 1.50 cannot be written without
  // its fraction, so Tea is left out.
  EXPECT_EQ(Text("SELECT base_price FROM items WHERE sku = 'K1'"), "2") << "2.00 read without decimals";
  ASSERT_EQ(Switches(), 1);
  auto data = json::parse(Text("SELECT data_json FROM audit_log WHERE action = 'currency_switched_by_import'"));
  EXPECT_EQ(data, (json{{"from", "EUR"}, {"to", "JPY"}}));
  // The switch is recorded under the admin who approved it, not under the manager who sent the
  // import.
  EXPECT_EQ(Text("SELECT actor_id FROM audit_log WHERE action = 'currency_switched_by_import'"), admin_);
  auto import_audit = json::parse(Text("SELECT data_json FROM audit_log WHERE action = 'import'"));
  // The import's own audit row names the currency after the switch, the one its prices were
  // written in.
  EXPECT_EQ(import_audit["currency"], "JPY");
  EXPECT_EQ(import_audit["currency_confirmed_this_import"], true);
}

// With the right in the manager's role, the same switch goes through at once and needs no
// approval.
TEST_F(CurrencyTest, ASwitchByAManagerWithTheSettingsRight) {
  auto res = Commit(Stage(kTwoItems), {{"confirm_currency", "JPY"}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(Text("SELECT base_price FROM items WHERE sku = 'K1'"), "2");
  EXPECT_EQ(Switches(), 1);
}

TEST_F(CurrencyTest, RacingConfirmationsNeverWriteARowInAnotherCurrency) {
  // The SKUs differ so that the two files have different hashes; with equal content one commit
  // would be refused before it came to the currency.
  const std::string a = Stage("Name,Price,SKU\nTea,2.00,A1\n"), b = Stage("Name,Price,SKU\nTea,2.00,B1\n");
  http::testing::CurlClient other;
  // The two commits choose different currencies at about the same time. Which one is confirmed
  // first is left open, so the checks below accept either outcome.
  auto first = std::async(std::launch::async, [&] { return Commit(a, {{"confirm_currency", "JPY"}}); });
  auto second = Commit(b, {{"confirm_currency", "EUR"}}, "", &other);
  ASSERT_EQ(first.get().status, 200);
  ASSERT_EQ(second.status, 200) << second.body;
  for (const char* sku : {"A1", "B1"}) {
    std::string price = Text(fmt::format("SELECT base_price FROM items WHERE sku = '{}'", sku));
    // 2.00 is 200 in euros and 2 in yen. Another value would mean a price that was read under
    // neither currency.
    EXPECT_TRUE(price == "200" || price == "2") << sku << ": " << price;
  }
  const std::string final_code = l10n::ActiveCurrency().Code;
  EXPECT_TRUE(final_code == "JPY" || final_code == "EUR");
  // The process and the settings table must end on the same code, whichever confirmation came
  // last.
  EXPECT_EQ(Text("SELECT value FROM settings WHERE key = 'store.currency'"), final_code);
  // Each import wrote its row in the currency it recorded as in force.
  auto rows = Int("SELECT COUNT(*) FROM audit_log WHERE action = 'import'");
  ASSERT_EQ(rows, 2);
  // Reads the audit rows one by one in the order they were written; each import must have created
  // its single row.
  for (int i = 0; i < 2; ++i) {
    std::string cur = Text(fmt::format(
        "SELECT json_extract(data_json, '$.currency') FROM audit_log WHERE action = 'import' ORDER BY rowid LIMIT 1 OFFSET {}", i));
    std::string created = Text(fmt::format(
        "SELECT json_extract(data_json, '$.created') FROM audit_log WHERE action = 'import' ORDER BY rowid LIMIT 1 OFFSET {}", i));
    EXPECT_EQ(created, "1");
    EXPECT_TRUE(cur == "JPY" || cur == "EUR") << cur;
  }
  // The rule under test: as many items with the price 2 as imports recorded in JPY, and below as
  // many with 200 as recorded in EUR. A row parsed in one currency and written after a switch to
  // the other would upset both counts.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM items WHERE base_price = 2"),
            Int("SELECT COUNT(*) FROM audit_log WHERE action = 'import' AND json_extract(data_json, '$.currency') = 'JPY'"));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM items WHERE base_price = 200"),
            Int("SELECT COUNT(*) FROM audit_log WHERE action = 'import' AND json_extract(data_json, '$.currency') = 'EUR'"));
}

}  // namespace
}  // namespace cv::pages::importscreens
