#pragma once
// The price in force and the resolution of a typed or scanned code to a
// priced sale line, over the shared handle.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/time.h"
#include "internal/catalogtypes/catalogtypes.h"
#include "internal/data/code_resolution.h"
#include "internal/settings/settings_repo.h"

namespace cv::db {
class DB;
}  // namespace cv::db

namespace cv::data {

class POSRepo {
 public:
  explicit POSRepo(db::DB& db) : db_(&db), settings_(db) {}

  db::DB& handle() const { return *db_; }
  const settings::SettingsRepo& settings() const { return settings_; }

  // --- Price in force and price history ----------------------------------------

  // The price in force now of the variant or the item (exactly one id): its
  // history row in force, else its stored price while it is active.
  Result<int64_t> ResolveCurrentPrice(const Context& ctx, std::string_view item_id,
                                      std::string_view variant_id) const;
  // A dated price change in a transaction of its own: the open rows that have
  // begun by start end at start, and a new open row starts there.
  Status AppendPriceHistoryItem(const Context& ctx, std::string_view item_id, int64_t price, Time start) const;
  Status AppendPriceHistoryVariant(const Context& ctx, std::string_view variant_id, int64_t price,
                                   Time start) const;

  // --- Code to sale line ---------------------------------------------------------
  // A code becomes a priced line by the first of: a barcode (variant before
  // item, the decoded key before the full code), a quick button, "item:<id>",
  // an item or variant SKU and, in the non-exact forms only, a name fragment.
  // The resolution never fails: a look-up that fails counts as no match. The
  // caller applies an embedded price or weight from the decoded barcode.

  std::optional<ShortcutLine> ResolveShortcutLine(const Context& ctx, std::string_view code) const;
  std::optional<ResolvedLine> ResolveShortcutLineDecoded(const Context& ctx, std::string_view code) const;
  // Without the name match: for codes from a scanner or a camera.
  std::optional<ResolvedLine> ResolveShortcutLineDecodedExact(const Context& ctx, std::string_view code) const;
  // The barcode step alone, against the given symbologies; the decoded code
  // comes back even when no catalogue row carries it.
  ScannedLine ResolveScanLine(const Context& ctx, std::string_view code, std::span<const std::string> enabled) const;
  // What else a scanned code could be; a code may be several kinds at once.
  Result<ScanKinds> ScanCodeKinds(const Context& ctx, std::string_view code, std::string_view customer_id) const;
  // Active items whose name, SKU or a barcode contains the query, by name; a
  // limit of 0 or less means 20, a negative offset 0.
  Result<std::vector<catalogtypes::ItemInput>> SearchActiveItems(const Context& ctx, std::string_view query,
                                                                int offset, int limit) const;
  Result<catalogtypes::VariantInput> LookupActiveVariant(const Context& ctx, std::string_view variant_id) const;
  // Active items whose folded name, SKU or a barcode contains the query, by
  // name; a limit of 0 or less means 10.
  Result<std::vector<ShortcutSearchResult>> SearchItemsForShortcuts(const Context& ctx, std::string_view query,
                                                                    int offset, int limit) const;

 private:
  std::optional<ResolvedLine> resolveShortcutLineDecoded(const Context& ctx, std::string_view code,
                                                          bool allow_name) const;

  db::DB* db_;
  settings::SettingsRepo settings_;
};

}  // namespace cv::data
