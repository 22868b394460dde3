#pragma once
// Test support for the stores: a fresh migrated database with one item
// "item-1", and short ways to run a statement and read a single value.
// Header-only; tests include it.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/db/db.h"
#include "internal/dbtest/fresh_db.h"

namespace cv::dbtest {

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { Exec("INSERT INTO items (id, name, base_price) VALUES ('item-1', 'Item one', 100)"); }

  db::DB& DB() { return fx_->db(); }
  template <class... A>
  void Exec(std::string_view sql, const A&... args) {
    auto r = fx_->db().Exec(ctx_, sql, args...);
    ASSERT_TRUE(r) << sql << ": " << r.error();
  }
  template <class... A>
  int64_t Count(std::string_view sql, const A&... args) {
    auto r = fx_->db().QueryRow(ctx_, sql, args...).template Get<int64_t>();
    EXPECT_TRUE(r) << sql << ": " << r.error();
    return r.value_or(-1);
  }
  // The single text value of a query, "(null)" for NULL, "(no row)" without one.
  template <class... A>
  std::string Text(std::string_view sql, const A&... args) {
    std::optional<std::string> v;
    auto st = fx_->db().QueryRow(ctx_, sql, args...).Scan(v);
    if (!st) return "(no row)";
    return v.value_or("(null)");
  }

  Context ctx_;
  std::unique_ptr<FreshDB> fx_ = FreshDB::MustMake();
};

}  // namespace cv::dbtest
