#pragma once
// A large shop's catalogue for benchmarks: items with barcodes, pictures and
// prices in force, on a fresh migrated database.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "internal/base/time.h"
#include "internal/db/db.h"
#include "internal/dbtest/fresh_db.h"

namespace cv::benchsupport {

// An EAN-13 with its check digit from twelve digits.
inline std::string EAN13(int64_t twelve) {
  std::string s = fmt::format("{:012}", twelve);
  int sum = 0;
  for (int i = 0; i < 12; ++i) sum += (s[i] - '0') * (i % 2 ? 3 : 1);
  s += static_cast<char>('0' + (10 - sum % 10) % 10);
  return s;
}

// Item i: id "item-<i, 5 digits>", SKU "SKU-<i>", barcodes CatalogueBarcode(i, 0 and 1).
inline std::string CatalogueItemID(int i) { return fmt::format("item-{:05}", i); }
inline std::string CatalogueBarcode(int i, int b) { return EAN13(400000000000 + 2 * i + b); }

// items items ("item-00000" on) in db, each with two barcodes (item i's are
// CatalogueBarcode(i, 0) and (i, 1)), a photo for one in four and a price
// history row in force. Names are "Item <n>" with n a permutation of the
// item numbers, so name order is not id order.
inline Status FillCatalogue(db::DB& db, int items) {
  Context ctx;
  std::string since = FormatRFC3339UTC(ToTime(std::chrono::system_clock::now()) - std::chrono::hours(24));
  return db::WithTx(ctx, db, [&](db::Tx& tx) -> Status {
    for (int i = 0; i < items; ++i) {
      std::string id = CatalogueItemID(i);
      if (auto r = tx.Exec(ctx,
                           "INSERT INTO items (id, sku, name, base_price, tax_code_id) VALUES (?, ?, ?, ?, 'tax_std')",
                           id, fmt::format("SKU-{:05}", i), fmt::format("Item {:05}", (i * 7919) % items),
                           100 + i % 900);
          !r) {
        return Fail(r.error());
      }
      for (int b = 0; b < 2; ++b) {
        if (auto r = tx.Exec(ctx, "INSERT INTO item_barcodes (barcode, item_id, is_primary) VALUES (?, ?, ?)",
                             CatalogueBarcode(i, b), id, b == 0);
            !r) {
          return Fail(r.error());
        }
      }
      if (auto r = tx.Exec(ctx, "INSERT INTO price_history (id, item_id, price, starts_at) VALUES (?, ?, ?, ?)",
                           "ph-" + id, id, 200 + i % 700, since);
          !r) {
        return Fail(r.error());
      }
      if (i % 4 == 0) {
        if (auto r = tx.Exec(ctx, "INSERT INTO item_images (id, item_id, role, path) VALUES (?, ?, 'thumbnail', ?)",
                             "img-" + id, id, "/public/assets/items/" + id + ".jpg");
            !r) {
          return Fail(r.error());
        }
      }
    }
    return Ok();
  });
}

// The same on a fresh migrated database of its own.
inline std::unique_ptr<dbtest::FreshDB> Catalogue(benchmark::State& state, int items) {
  auto fx = dbtest::FreshDB::MustMake();
  if (auto st = FillCatalogue(fx->db(), items); !st) state.SkipWithError(st.error().message().c_str());
  return fx;
}

// The catalogue of the look-up and scan benchmarks: 20,000 items, 40,000 codes.
inline constexpr int kCatalogueItems = 20000;
inline std::unique_ptr<dbtest::FreshDB> LargeCatalogue(benchmark::State& state) {
  return Catalogue(state, kCatalogueItems);
}

}  // namespace cv::benchsupport
