#pragma once
// Test support for the catalogue store: a fresh migrated database, the store
// over it, and short ways to make rows and read single values.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/catalog/catalog_repo.h"
#include "internal/db/db.h"
#include "internal/dbtest/fresh_db.h"

namespace cv::catalog {

class CatalogTest : public ::testing::Test {
 protected:
  using ItemInput = catalogtypes::ItemInput;
  using VariantInput = catalogtypes::VariantInput;

  db::DB& DB() { return fx_->db(); }

  template <class... A>
  void Exec(std::string_view sql, const A&... args) {
    auto r = DB().Exec(ctx_, sql, args...);
    ASSERT_TRUE(r) << sql << ": " << r.error();
  }
  // The single integer a query answers; -1 when it answers nothing.
  template <class... A>
  int64_t Int(std::string_view sql, const A&... args) {
    return DB().QueryRow(ctx_, sql, args...).template Get<int64_t>().value_or(-1);
  }
  // The single text a query answers; "<none>" for no row, "<null>" for NULL.
  template <class... A>
  std::string Text(std::string_view sql, const A&... args) {
    std::optional<std::string> v;
    if (!DB().QueryRow(ctx_, sql, args...).Scan(v)) return "<none>";
    return v.value_or("<null>");
  }

  // An active, tracked item with the given name and price (and category).
  ItemInput Item(std::string name, int64_t price = 100, std::optional<std::string> category = std::nullopt) {
    ItemInput it;
    it.Name = std::move(name);
    it.BasePrice = price;
    it.IsActive = true;
    it.CategoryID = std::move(category);
    return it;
  }
  std::string MustCreate(ItemInput it) {
    auto id = repo_.CreateItem(ctx_, DB(), std::move(it));
    EXPECT_TRUE(id) << id.error();
    return id.value_or("");
  }
  std::string MustVariant(std::string item_id, std::string name, int64_t price = 100, std::string sku = "") {
    VariantInput v;
    v.ItemID = std::move(item_id);
    v.Name = std::move(name);
    v.Price = price;
    v.SKU = std::move(sku);
    v.IsActive = true;
    auto id = repo_.CreateVariant(ctx_, DB(), v);
    EXPECT_TRUE(id) << id.error();
    return id.value_or("");
  }
  std::string MustCategory(std::string_view name) {
    auto id = repo_.CreateCategory(ctx_, DB(), name);
    EXPECT_TRUE(id) << id.error();
    return id.value_or("");
  }
  // Makes the next write of table fail, to prove what a failure leaves.
  void RefuseInserts(std::string_view table) {
    Exec(fmt::format("CREATE TRIGGER test_refuse_{0} BEFORE INSERT ON {0} BEGIN SELECT RAISE(ABORT, 'refused'); END",
                     table));
  }

  // Every row of every table, to prove that a refused write changed nothing.
  std::string AllRows() {
    std::vector<std::string> tables;
    {
      auto rows = DB().Query(ctx_, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
      EXPECT_TRUE(rows) << rows.error();
      if (!rows) return "";
      std::string t;
      while (rows->Next()) {
        if (rows->Scan(t)) tables.push_back(t);
      }
    }
    std::string out;
    for (const auto& t : tables) {
      std::string cols = Text("SELECT group_concat('quote(\"' || name || '\")', '||'',''||') FROM pragma_table_info(?)", t);
      out += t + ": " + Text(fmt::format("SELECT group_concat(r, ';') FROM (SELECT {} AS r FROM \"{}\" ORDER BY 1)", cols, t)) + "\n";
    }
    return out;
  }

  // The tables whose rows differ from a dump AllRows made before.
  std::string ChangedSince(const std::string& before) {
    const std::string now = AllRows();
    auto lines = [](const std::string& text) {
      std::vector<std::string> out;
      size_t start = 0;
      for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        out.push_back(text.substr(start, end - start));
      }
      return out;
    };
    const auto a = lines(before), b = lines(now);
    std::string out;
    for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
      const std::string x = i < a.size() ? a[i] : "", y = i < b.size() ? b[i] : "";
      if (x != y) out += "- " + x + "\n+ " + y + "\n";
    }
    return out;
  }

  Context ctx_;
  std::unique_ptr<dbtest::FreshDB> fx_ = dbtest::FreshDB::MustMake();
  CatalogRepo repo_;
};

}  // namespace cv::catalog
