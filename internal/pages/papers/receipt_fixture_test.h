/*
 * Gives each test a new database in fx_ and a Deps that points at it, with helpers that write
 * settings and sales and turn printed bytes into text to search. SetUp loads the catalogues and
 * the item before the test body runs; a test that replaces fx_ must set deps_.Db again and store
 * the items it needs. An assertion that fails in a helper ends just that helper: the test goes on,
 * already marked as failed.
 */
#pragma once
// Test support for receipt printing: a real database with one item, the
// program's message catalogues, and sales written the way the till writes
// them; the printed bytes are read back by the printing core's own decoder.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/config/embedded_catalogue_test.h"
#include "internal/config/i18n.h"
#include "internal/dbtest/fresh_db.h"
#include "internal/l10n/translate.h"
#include "internal/pages/deps.h"
#include "internal/print/escpos_decoder_test.h"
#include "internal/print/render.h"
#include "internal/sales/sales_repo.h"
#include "internal/sales/sales_testing.h"
#include "internal/settings/settings_repo.h"

namespace cv::pages::testing {

class ReceiptTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto cat = config::testing::EmbeddedCatalogue();
    ASSERT_TRUE(cat) << cat.error().message();
    l10n::InitI18n(*cat, "en");
    // Shares the database without owning it: the empty deleter leaves its end to fx_, which would
    // otherwise delete it a second time.
    deps_.Db = std::shared_ptr<db::DB>(&fx_->db(), [](db::DB*) {});
    Exec("INSERT INTO items (id, name, base_price) VALUES ('item-1', 'Item one', 100)");
  }
  // The catalogues live outside the fixture object, so they would stay loaded for the next test.
  void TearDown() override { l10n::ResetI18nForTest(); }

  db::DB& DB() { return fx_->db(); }
  void Exec(std::string_view sql) { ASSERT_TRUE(DB().Exec(ctx_, sql)) << sql; }
  void Put(const std::map<std::string, std::string>& rows) {
    settings::SettingsRepo repo(DB());
    for (const auto& [k, v] : rows) ASSERT_TRUE(repo.Set(ctx_, DB(), k, v)) << k;
  }

  struct Pay {
    std::string method;
    int64_t amount = 0;
    int64_t change = 0;
  };
  // A completed sale of the given lines (name, total) and payments.
  void WriteSale(const sales::InsertSaleParams& p, const std::vector<std::pair<std::string, int64_t>>& lines,
                 const std::vector<Pay>& pays) {
    sales::SalesRepo repo;
    ASSERT_TRUE(repo.InsertSale(ctx_, DB(), p));
    std::vector<sales::SaleLineRow> rows;
    for (size_t i = 0; i < lines.size(); ++i) {
      // Ids come from the sale's id, such as s9-l0 and s9-p0, so several sales fit in one
      // database; line numbers start at 1, ids at 0.
      auto l = sales::salestest::Line(p.SaleID + "-l" + std::to_string(i), p.SaleID, static_cast<int64_t>(i + 1));
      l.Name = lines[i].first;
      l.UnitPrice = l.TotalAfterTax = lines[i].second;
      l.SKU = "FW" + std::to_string(i + 1);
      rows.push_back(l);
    }
    if (!rows.empty()) {
      ASSERT_TRUE(repo.InsertSaleLinesBatch(ctx_, DB(), rows));
    }
    int n = 0;
    for (const auto& pay : pays) {
      auto row = sales::salestest::Payment(p.SaleID + "-p" + std::to_string(n++), p.SaleID, pay.method, pay.amount);
      row.ChangeGiven = pay.change;
      ASSERT_TRUE(repo.InsertPayment(ctx_, DB(), row));
    }
  }
  void WriteCashSale(std::string id, std::string receipt_no, int64_t total) {
    WriteSale(sales::salestest::Sale(std::move(id), std::move(receipt_no), total), {{"Flat White", total}},
              {{"cash", total}});
  }

  // The decoded paper of one document.
  static print::paper::Paper Decode(const std::string& bytes, const std::string& charset) {
    auto paper = print::paper::DecodeDoc(bytes, charset);
    // ASSERT cannot be used in a function that returns a value, so a failed decode is recorded
    // here and an empty paper goes back.
    EXPECT_TRUE(paper) << paper.error().message();
    return paper ? *paper : print::paper::Paper{};
  }
  static std::string Joined(const print::paper::Paper& p) {
    std::string out;
    for (const auto& l : p.Shown()) out += l + "\n";
    return out;
  }

  Context ctx_;
  std::unique_ptr<dbtest::FreshDB> fx_ = dbtest::FreshDB::MustMake();
  Deps deps_;
};

}  // namespace cv::pages::testing
