#include "catimport/importcommit/row_commit.h"

#include <functional>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "catimport/importcommit/row_status.h"
#include "catimport/importparse/parse_mapped.h"
#include "catimport/upload/upload.h"
#include "internal/catalog/catalog_repo.h"
#include "internal/catalog/gift_voucher_item.h"
#include "internal/dbtest/each_write_failed.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/dbtest/log_capture.h"
#include "internal/imaging/imaging.h"
#include "internal/settings/settings_repo.h"

namespace cv::importcommit {
namespace {

importpreview::Translator keys() {
  auto same = [](std::string_view k) { return std::string(k); };
  return importpreview::Translator(same, same);
}

// A PNG whose header declares w×h pixels over a 1×1 picture: a decoder that
// counts pixels refuses it before it reads a byte of the image data.
std::string pngDeclaring(uint32_t w, uint32_t h) {
  imaging::Image one{1, 1, {0, 0, 0, 255}};
  std::string png = imaging::EncodePNG(one).value();
  auto put = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) png[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
  };
  put(16, w);
  put(20, h);
  // The IHDR chunk's CRC over its type and data.
  uint32_t crc = 0xffffffffu;
  for (size_t i = 12; i < 29; ++i) {
    crc ^= static_cast<uint8_t>(png[i]);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  put(29, crc ^ 0xffffffffu);
  return png;
}

class Commit : public ::testing::Test {
 protected:
  void SetUp() override { Exec("INSERT INTO users (id, username, display_name, role) VALUES ('u1', 'max', 'Max', 'manager')"); }
  int64_t Int(std::string_view sql, const std::string& arg = "") {
    auto v = arg.empty() ? db().QueryRow(ctx_, sql).Get<int64_t>() : db().QueryRow(ctx_, sql, arg).Get<int64_t>();
    EXPECT_TRUE(v) << sql;
    return v.value_or(-1);
  }
  std::string Text(std::string_view sql, const std::string& arg = "") {
    auto v = arg.empty() ? db().QueryRow(ctx_, sql).Get<std::string>()
                         : db().QueryRow(ctx_, sql, arg).Get<std::string>();
    return v.value_or("<none>");
  }
  void Exec(std::string_view sql) {
    auto r = db().Exec(ctx_, sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().message();
  }
  db::DB& db() { return fx_->db(); }

  importparse::ParseResult Parse(const std::string& csv, int decimals = 2) {
    importparse::ParseResult p;
    upload::MemoryUpload up(csv);
    auto ids = settings::DefaultEnabledBarcodeSymbologyIDs();
    EXPECT_TRUE(importparse::ParseMapped(up, nullptr, decimals, ids, false, p));
    return p;
  }

  RowViews Status(importparse::ParseResult& p) {
    StatusPassInput in{&t_, "en", false, nullptr};
    return StatusPass(ctx_, db(), catalog::CatalogRepo(), p, in);
  }

  // form, when given: an import of the staged copy with these form fields.
  CommitSummary Run(importparse::ParseResult& p, RowViews& rows,
                    std::function<std::string(std::string_view)> form = nullptr) {
    CommitInput in;
    in.FromStage = form != nullptr;
    in.Form = std::move(form);
    in.T = &t_;
    in.Locale = "en";
    in.ActorID = "u1";
    in.LocationID = "loc_main";
    in.Format = p.Format;
    in.Currency = "EUR";
    CommitHooks hooks;
    hooks.StorePhoto = [this](const Context&, std::string_view id, const imaging::Image& img) -> cv::Status {
      photos_[std::string(id)] = {img.Width, img.Height};
      return catalog::CatalogRepo().SetItemPhoto(ctx_, db(), id, "/public/assets/items/" + std::string(id) + "/thumb.png");
    };
    hooks.BarcodeNote = [](const Context&, const Error&) { return std::string("barcode taken"); };
    hooks.StockAdjusted = [this](const Context&, const StockAdded& s) { stock_events_.push_back(s); };
    hooks.InLiveBasket = [this](std::string_view id) { return in_basket_ == id; };
    hooks.RefreshReservation = [this] {
      ++refreshes_;
      if (on_refresh_) on_refresh_();
      return true;
    };
    return CommitRows(commit_ctx_, db(), rows, in, hooks);
  }

  nlohmann::json LastImportAudit() {
    return nlohmann::json::parse(
        Text("SELECT data_json FROM audit_log WHERE entity_type = 'catalog' AND action = 'import' ORDER BY rowid DESC LIMIT 1"),
        nullptr, false);
  }

  Context ctx_;
  std::unique_ptr<dbtest::FreshDB> fx_ = dbtest::FreshDB::MustMake();
  importpreview::Translator t_ = keys();
  std::map<std::string, std::pair<int, int>> photos_;
  std::vector<StockAdded> stock_events_;
  std::string in_basket_;
  int refreshes_ = 0;
  // The commit's own context (the server's, which ends when it stops), and
  // what happens as each row after the first begins.
  Context commit_ctx_;
  std::function<void()> on_refresh_;
};

TEST_F(Commit, EachRowLandsWithItsCategoryTaxCodeStockAndNotes) {
  Exec("INSERT INTO items (id, sku, name, base_price, unit, is_active) VALUES ('other', 'O1', 'Other', 100, 'each', 1)");
  importparse::ParseResult p = Parse(
      "Name,Price,SKU,Barcode,Department,Category,VAT %,Takeaway VAT,Item type,Stock,Track stock,Reorder level\n"
      "Cola,1.50,C1,,Drinks,Cola,19,7,,5,yes,3\n"        // 0: department and category, tax with takeaway, stock
      "Water,1.00,W1,,drinks,,19,7,,0,yes,\n"            // 1: the same department, the same tax code
      "Still,1.00,S1,,Drinks,,19,19,,,,\n"                // 2: takeaway equal to the rate: no override
      "Bun,2.00,B1,,,,,7,,,,\n"                           // 3: takeaway without rate
      "Card,0,G1,,,,,,gift_voucher,4,,2\n"                // 4: gift voucher
      "Flour,1.00,F1,,,,,,,5,no,\n"                       // 5: stock on an untracked item
      "Juice,1.00,J1,4006381333931,,,,,,,,\n"             // 6: barcode taken after the preview
      "Photo,1.00,P1,,,,,,,,,\n"                          // 7: a photo above the pixel limit
      "Pic,1.00,P2,,,,,,,,,\n"                            // 8: a photo that decodes
      "Late,1.00,L1,,,,,,,,,\n"                          // 9: SKU taken after the preview
      "Tea,1.00,T1,,,,,,,0,,\n");                         // 10: a stock of nought given
  ASSERT_EQ(p.Items.size(), 11u);
  p.Items[7].ImageData = pngDeclaring(3000, 2001);
  p.Items[8].ImageData = imaging::EncodePNG(imaging::Image{2, 1, std::vector<uint8_t>(8, 255)}).value();
  auto rows = Status(p);
  ASSERT_EQ(CountReady(rows), 11);
  // Between the preview and the import another writer takes a barcode and a SKU.
  Exec("INSERT INTO item_barcodes (barcode, item_id, barcode_type, is_primary) VALUES ('4006381333931', 'other', 'EAN13', 1)");
  Exec("INSERT INTO items (id, sku, name, base_price, unit, is_active) VALUES ('late', 'L1', 'Taken', 100, 'each', 1)");

  CommitSummary sum = Run(p, rows);

  struct want {
    std::string sku;
    std::string status;  // the start of the row's status
    std::string category;
    std::string parent;
    std::string tax;
    int64_t untracked;
    int64_t reorder;
    int64_t movements;
  };
  const std::vector<want> wants = {
      {"C1", "import.status.created", "Cola", "Drinks", "Imported 19% (takeaway 7%)", 0, 3, 1},
      {"W1", "import.status.created", "Drinks", "", "Imported 19% (takeaway 7%)", 0, 0, 0},
      // A blank stock cell gives no stock: the item keeps no count, as in a
      // file without a stock column, so a cashier can sell it at once.
      {"S1", "import.status.created", "Drinks", "", "Imported 19%", 1, 0, 0},
      {"B1", "import.status.created; import.status.tax_takeaway_only", "", "", "", 1, 0, 0},
      {"G1", "import.status.created (catalog.item_type.gift_voucher)", "", "", "", 1, 0, 0},
      {"F1", "import.status.created; import.status.stock_not_tracked", "", "", "", 1, 0, 0},
      {"J1", "import.status.created; barcode taken", "", "", "", 1, 0, 0},
      {"P1", "import.status.created; import.status.image_too_many_pixels", "", "", "", 1, 0, 0},
      {"P2", "import.status.created", "", "", "", 1, 0, 0},
  };
  for (size_t i = 0; i < wants.size(); ++i) {
    const want& w = wants[i];
    SCOPED_TRACE(w.sku);
    EXPECT_FALSE(rows[i].Failed);
    EXPECT_TRUE(rows[i].Status.starts_with(w.status)) << rows[i].Status;
    std::string id = Text("SELECT id FROM items WHERE sku = ?", w.sku);
    ASSERT_NE(id, "<none>");
    EXPECT_EQ(Text("SELECT COALESCE(c.name, '') FROM items i LEFT JOIN categories c ON c.id = i.category_id WHERE i.id = ?", id),
              w.category);
    EXPECT_EQ(Text("SELECT COALESCE(p.name, '') FROM items i LEFT JOIN categories c ON c.id = i.category_id "
                   "LEFT JOIN categories p ON p.id = c.parent_id WHERE i.id = ?",
                   id),
              w.parent);
    EXPECT_EQ(Text("SELECT COALESCE(t.name, '') FROM items i LEFT JOIN tax_codes t ON t.id = i.tax_code_id WHERE i.id = ?", id),
              w.tax);
    EXPECT_EQ(Int("SELECT stock_untracked FROM items WHERE id = ?", id), w.untracked);
    EXPECT_EQ(Int("SELECT COALESCE(reorder_level, 0) FROM items WHERE id = ?", id), w.reorder);
    EXPECT_EQ(Int("SELECT COUNT(*) FROM stock_movements WHERE item_id = ?", id), w.movements);
  }
  EXPECT_TRUE(rows[9].Skipped);
  EXPECT_FALSE(rows[9].Failed);
  EXPECT_EQ(rows[9].Status, "import.status.sku_already_in_catalog");
  // Nought is a count: the item keeps stock, with no movement to carry.
  EXPECT_EQ(Int("SELECT stock_untracked FROM items WHERE sku = 'T1'"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM stock_movements WHERE item_id = (SELECT id FROM items WHERE sku = 'T1')"), 0);

  EXPECT_EQ(Int("SELECT COUNT(*) FROM categories WHERE name IN ('Drinks', 'drinks')"), 1) << "one department";
  EXPECT_EQ(Int("SELECT COUNT(*) FROM tax_codes WHERE name LIKE 'Imported%'"), 2);
  EXPECT_EQ(Text("SELECT item_id FROM item_barcodes WHERE barcode = '4006381333931'"), "other");
  EXPECT_EQ(Text("SELECT quantity || '/' || type FROM stock_movements WHERE item_id = (SELECT id FROM items WHERE sku = 'C1')"),
            "5.0/receive");
  ASSERT_EQ(stock_events_.size(), 1u);
  EXPECT_EQ(stock_events_[0].SKU, "C1");
  EXPECT_EQ(stock_events_[0].Quantity, 5);
  std::string p1 = Text("SELECT id FROM items WHERE sku = 'P1'"), p2 = Text("SELECT id FROM items WHERE sku = 'P2'");
  EXPECT_FALSE(photos_.contains(p1));
  EXPECT_TRUE(Text("SELECT path FROM item_images WHERE item_id = ? AND role = 'thumbnail'", p1).starts_with("/public/assets/category-icons/"))
      << "the placeholder icon instead";
  EXPECT_EQ(photos_[p2], std::make_pair(2, 1));

  EXPECT_EQ(sum.Created, 10);
  EXPECT_EQ(sum.Failed, 0);
  EXPECT_EQ(sum.GiftVouchers, 1);
  EXPECT_EQ(sum.TaxCodesCreated, 2);
  EXPECT_GE(refreshes_, 9) << "the reservation is kept alive row by row";
  auto audit = LastImportAudit();
  EXPECT_EQ(audit["format"], p.Format);
  EXPECT_EQ(audit["created"], 10);
  EXPECT_EQ(audit["rows"], 11);
  EXPECT_EQ(audit["failed"], 0);
  EXPECT_EQ(audit["tax_codes_created"], 2);
  EXPECT_EQ(audit["takeaway_overrides_plugin_disabled"], false);
  EXPECT_EQ(audit["currency"], "EUR");
}

// The server stops while an import runs: the import ends at a row's end,
// what it made stays, the rows after it say they were not written and why,
// and the audit row records what it made, and the stop.
TEST_F(Commit, AServerStopEndsTheImportAtARowsEndAndIsRecorded) {
  importparse::ParseResult p = Parse("Name,Price,SKU\nA,1.00,A1\nB,1.00,B1\nC,1.00,C1\nD,1.00,D1\n");
  auto rows = Status(p);
  ASSERT_EQ(CountReady(rows), 4);
  auto [stopping, stop] = WithCancel(Context());
  commit_ctx_ = stopping;
  on_refresh_ = [&, stop = stop] {
    if (refreshes_ == 2) stop();  // as the third row begins
  };
  CommitSummary sum = Run(p, rows);
  EXPECT_EQ(sum.Created, 2);
  EXPECT_TRUE(sum.ServerStopped);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM items WHERE sku IN ('A1', 'B1')"), 2);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM items WHERE sku IN ('C1', 'D1')"), 0);
  for (size_t i = 2; i < 4; ++i) {
    EXPECT_TRUE(rows[i].Failed);
    EXPECT_EQ(rows[i].Status, "import.status.not_written_server_stopped");
  }
  auto audit = LastImportAudit();
  EXPECT_EQ(audit["created"], 2);
  EXPECT_EQ(audit["rows"], 4);
  EXPECT_EQ(audit["stopped"], true);
}

// Each write of a row's import failing in turn, and its commit's sync, on a
// fresh till each time: the item is whole (its stock matching its movements,
// its barcode there unless the row says why not) or not there at all, and
// whoever imports is told what failed: the row failed, or it names the part
// it could not add, or for what only the log keeps (the placeholder icon,
// the import's audit row) an error line says so.
TEST_F(Commit, ARowThatFailsAtAnyWriteIsWholeOrAbsentAndSaysSo) {
  const std::string csv =
      "Name,Price,SKU,Barcode,Department,Category,VAT %,Stock,Track stock,Reorder level\n"
      "Cola,1.50,C1,4006381333931,Drinks,Cola,19,5,yes,3\n";
  importparse::ParseResult p;
  RowViews rows;
  CommitSummary sum;
  std::unique_ptr<dbtest::LogCapture> log;
  const uint64_t writes = dbtest::EachWriteFailedInTurn(
      [&] {
        fx_ = dbtest::FreshDB::MustMake();
        SetUp();
        p = Parse(csv);
        rows = Status(p);
        log.reset();  // the capture before it gives the logger back first
        log = std::make_unique<dbtest::LogCapture>();
      },
      [&] { sum = Run(p, rows); },
      [&](const dbtest::FaultedRun& run) {
        SCOPED_TRACE(run.fault);
        ASSERT_EQ(rows.size(), 1u);
        const RowView& row = rows[0];
        const std::string id = Text("SELECT id FROM items WHERE sku = 'C1'");
        const bool logged = !log->Matching("[import]").empty();
        if (id == "<none>") {
          EXPECT_TRUE(run.hit) << "only a failed write leaves the item out";
          EXPECT_TRUE(row.Failed) << row.Status;
          EXPECT_EQ(sum.Failed, 1);
          EXPECT_EQ(Int("SELECT COUNT(*) FROM stock_movements"), 0);
          EXPECT_EQ(Int("SELECT COUNT(*) FROM inventory"), 0);
          EXPECT_EQ(Int("SELECT COUNT(*) FROM item_barcodes WHERE barcode = '4006381333931'"), 0);
          return;
        }
        EXPECT_FALSE(row.Failed) << row.Status;
        EXPECT_EQ(Int("SELECT reorder_level FROM items WHERE id = ?", id), 3);
        const int64_t moved = Int("SELECT COUNT(*) FROM stock_movements WHERE item_id = ?", id);
        EXPECT_EQ(Int("SELECT COALESCE(SUM(quantity), 0) FROM inventory WHERE item_id = ?", id), 5 * moved)
            << "the stock is its movements";
        const bool barcode = Int("SELECT COUNT(*) FROM item_barcodes WHERE item_id = ?", id) == 1;
        const bool thumbnail = Int("SELECT COUNT(*) FROM item_images WHERE item_id = ? AND role = 'thumbnail'", id) == 1;
        const bool audited = Int("SELECT COUNT(*) FROM audit_log WHERE entity_type = 'catalog' AND action = 'import'") == 1;
        EXPECT_EQ(moved == 1, row.Status.find("import.status.stock_movement_failed") == std::string::npos) << row.Status;
        EXPECT_EQ(barcode, row.Status.find("barcode taken") == std::string::npos) << row.Status;
        if (!thumbnail || !audited) {
          EXPECT_TRUE(logged) << "the log says what the row does not";
        }
        if (!run.hit) {
          EXPECT_EQ(row.Status, "import.status.created");
          EXPECT_TRUE(moved == 1 && barcode && thumbnail && audited);
        } else {
          EXPECT_TRUE(moved == 0 || !barcode || !thumbnail || !audited) << "the failed write shows";
        }
      });
  EXPECT_GE(writes, 8u) << "the department, category, tax code, item, reorder level, stock, icon, barcode and "
                           "audit row were failed in turn";
}

TEST_F(Commit, TakeawayRatesFollowTheTaxPluginsState) {
  const std::string csv = "Name,Price,SKU,VAT %,Takeaway VAT\nCake,3.00,K1,19,7\n";
  struct tc {
    std::string name;
    std::string plugin_sql;  // "" for no plug-in
    bool disabled;
    int64_t set;
    std::string stored;  // the decoded setting, "" for none
  };
  const std::vector<tc> cases = {
      {"not installed: dropped without a word", "", false, 0, ""},
      {"installed and off: the summary says so",
       "INSERT INTO plugins (id, name, version, entrypoint, is_active) VALUES ('com.corvane.tax-de', 'DE', '1', 'e', 0)",
       true, 0, ""},
      {"active: merged",
       "UPDATE plugins SET is_active = 1 WHERE id = 'com.corvane.tax-de'", false, 1, "7"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.disabled) {
      Exec("INSERT INTO plugin_catalog (id, version, name, runtime, entrypoint, package_url, sha256, min_pos_version, "
           "api_version, published_at) VALUES ('com.corvane.tax-de', '1', 'DE', 'wasm', 'e', '', '', '', '1.0.0', '')");
    }
    if (!c.plugin_sql.empty()) Exec(c.plugin_sql);
    // A fresh SKU each time, so the row is imported again.
    std::string file = csv;
    file.replace(file.find("K1"), 2, "K" + std::to_string(++n));
    auto p = Parse(file);
    auto rows = Status(p);
    CommitSummary sum = Run(p, rows);
    EXPECT_EQ(sum.PluginDisabled, c.disabled);
    EXPECT_EQ(sum.TakeawaySet, c.set);
    EXPECT_FALSE(sum.OverridesNotSaved);
    EXPECT_EQ(LastImportAudit()["takeaway_overrides_plugin_disabled"], c.disabled);
    if (!c.stored.empty()) {
      std::string code = Text("SELECT tax_code_id FROM items WHERE sku = ?", "K" + std::to_string(n));
      auto j = nlohmann::json::parse(
          nlohmann::json::parse(Text("SELECT value_json FROM plugin_settings WHERE key = 'takeaway_rate_overrides'"))
              .get<std::string>());
      EXPECT_EQ(j[code], 700);
    }
  }
}

TEST_F(Commit, TheFirstGiftVoucherRetiresTheSeededItemUnlessABasketOrAHeldSaleHoldsIt) {
  ASSERT_TRUE(catalog::GiftVoucherItemRepo().SeedDefaultGiftVoucherItem(ctx_, db(), "Gift voucher").value());
  std::string seeded = Text("SELECT value FROM settings WHERE key = 'catalog.seeded_gift_voucher_item_id'");
  in_basket_ = seeded;
  auto p = Parse("Name,Price,SKU,Item type\nCard A,0,GA,gift_voucher\n");
  auto rows = Status(p);
  CommitSummary sum = Run(p, rows);
  EXPECT_TRUE(sum.SeededRemovedName.empty());
  EXPECT_EQ(Int("SELECT COUNT(*) FROM items WHERE id = ?", seeded), 1) << "a cashier is ringing it up";
  EXPECT_EQ(Text("SELECT value FROM settings WHERE key = 'catalog.seeded_gift_voucher_item_id'"), seeded)
      << "a later import tries again";

  // Parked in a held sale: the sale would come back without its line.
  in_basket_.clear();
  Exec("INSERT INTO held_sales (id, payload) VALUES ('h1', '{\"lines\":[{\"sku\":\"GV\",\"name\":\"Gift voucher\","
       "\"qty\":1,\"price_cents\":2000,\"item_id\":\"" + seeded + "\"}]}')");
  p = Parse("Name,Price,SKU,Item type\nCard H,0,GH,gift_voucher\n");
  rows = Status(p);
  sum = Run(p, rows);
  EXPECT_TRUE(sum.SeededRemovedName.empty());
  EXPECT_EQ(Int("SELECT COUNT(*) FROM items WHERE id = ?", seeded), 1) << "a held sale holds it";

  Exec("DELETE FROM held_sales");
  p = Parse("Name,Price,SKU,Item type\nCard B,0,GB,gift_voucher\n");
  rows = Status(p);
  sum = Run(p, rows);
  EXPECT_EQ(sum.SeededRemovedName, "Gift voucher");
  EXPECT_EQ(sum.SeededRemovedID, seeded);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM items WHERE id = ?", seeded), 0);
  EXPECT_EQ(LastImportAudit()["seeded_gift_voucher_item_removed"], true);
  EXPECT_EQ(LastImportAudit()["seeded_gift_voucher_item_id"], seeded);
}

TEST_F(Commit, ACorrectedRowTakesNoSKUThePreviewPromisedAnother) {
  auto p = Parse("Name,Price,Category\nMuffin,abc,Bakery\nCroissant,2.10,Bakery\nBagel,1.80,Bakery\n");
  StatusPassInput preview{&t_, "en", true, nullptr};
  auto shown = StatusPass(ctx_, db(), catalog::CatalogRepo(), p, preview);
  ASSERT_EQ(shown.size(), 3u);
  ASSERT_TRUE(shown[0].Skipped);
  const std::string croissant = shown[1].GeneratedSKU, bagel = shown[2].GeneratedSKU;
  ASSERT_FALSE(croissant.empty());
  ASSERT_NE(croissant, bagel);

  // The import of the staged copy: the muffin corrected, the others with the
  // SKUs the preview showed them.
  p.Items[0].PriceMinor = 150;
  p.Items[0].Issue.clear();
  auto rows = Status(p);
  std::map<std::string, std::string> form = {{"row_sku_1", croissant}, {"row_sku_2", bagel}};
  auto sum = Run(p, rows, [&](std::string_view k) {
    auto f = form.find(std::string(k));
    return f == form.end() ? std::string() : f->second;
  });
  EXPECT_EQ(sum.Created, 3);
  EXPECT_EQ(Text("SELECT sku FROM items WHERE name = 'Croissant'"), croissant);
  EXPECT_EQ(Text("SELECT sku FROM items WHERE name = 'Bagel'"), bagel);
  const std::string muffin = Text("SELECT sku FROM items WHERE name = 'Muffin'");
  EXPECT_NE(muffin, croissant);
  EXPECT_NE(muffin, bagel);
  EXPECT_NE(muffin, "<none>");
}

TEST_F(Commit, TheStatusPassSkipsWhatTheCatalogueHoldsAndNamesWhatCanBeCorrected) {
  Exec("INSERT INTO items (id, sku, name, base_price, unit, is_active) VALUES ('x', 'X1', 'Existing', 100, 'each', 1)");
  Exec("INSERT INTO item_barcodes (barcode, item_id, barcode_type, is_primary) VALUES ('4006381333931', 'x', 'EAN13', 1)");
  auto p = Parse(
      "Name,Price,SKU,Barcode\n"
      "New,1.00,N1,4006381333931\n"  // barcode in the catalogue, SKU new
      "Again,1.00,X1,\n"             // SKU in the catalogue
      "Existing,1.00,,\n"            // name in the catalogue
      "Fresh,abc,,\n"                // bad price
      ",abc,,\n"                     // neither name nor price
      "Fine,1.00,,\n");
  StatusPassInput in{&t_, "en", true, nullptr};
  auto rows = StatusPass(ctx_, db(), catalog::CatalogRepo(), p, in);
  ASSERT_EQ(rows.size(), 6u);
  const std::vector<std::pair<std::string, std::vector<std::string>>> want = {
      {"import.status.barcode_already_in_catalog", {}},
      {"import.status.sku_already_in_catalog", {}},
      {"import.status.name_already_in_catalog", {}},
      {"", {"price"}},
      {"", {"name", "price"}},
  };
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(rows[i].Skipped);
    if (!want[i].first.empty()) {
      EXPECT_EQ(rows[i].Status, want[i].first);
    }
    EXPECT_EQ(rows[i].FixFields, want[i].second);
  }
  EXPECT_FALSE(rows[5].Skipped);
  EXPECT_FALSE(rows[5].GeneratedSKU.empty()) << "a preview shows the SKU the row would get";
  EXPECT_NE(rows[5].GeneratedSKU, "X1");
}

}  // namespace
}  // namespace cv::importcommit
