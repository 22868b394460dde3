#pragma once
// The resolution of a typed or scanned code to one priced sale line, what
// else a scanned code could be, and the catalogue searches of the sale
// screen.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "catimport/barcode/barcode.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/catalogtypes/catalogtypes.h"
#include "internal/db/db.h"
#include "internal/settings/settings_repo.h"

namespace cv::catalog {

class CodeIndex;

// One sell line as the sale engine turns it into a basket line. For a
// variant line the weighing, age, type, tax and picture fields are the
// parent item's.
struct ShortcutLine {
  // The code the line was found by: the raw code for a barcode, a quick
  // button or an "item:" code; the trimmed code for a SKU or a name.
  std::string SKU;
  // The item's name; "<item> - <variant>" for a variant with a name; a quick
  // button's own label.
  std::string Name;
  std::string ItemID;
  std::string VariantID;
  // The price in force, minor units (the stored price when that look-up fails).
  int64_t Price = 0;
  int64_t TaxRateBP = 0;
  std::string TaxCodeID;
  bool IsWeighed = false;
  std::string ImageURL;
  std::string Label;  // a quick button's own label, else ""
  bool HasVariant = false;
  bool AgeRestricted = false;
  std::string ItemType;
  bool operator==(const ShortcutLine&) const = default;
};

struct ResolvedLine {
  ShortcutLine Line;
  // The barcode as decoded; empty unless the line came from a barcode under
  // its decoded key (so a full code stored as itself carries no embedded
  // price or weight).
  barcode::Decoded Decoded;
  // Only the name match found it.
  bool ByName = false;
  // An item's line found through the code index, which holds that no active
  // variant of the item carries a SKU or a barcode: the item sells as itself.
  bool NoCodedVariants = false;
};

struct ScannedLine {
  std::optional<ShortcutLine> Line;
  // What the registry decoded, whether or not a catalogue row carries it
  // (empty when the line matched the full code, or nothing decoded).
  barcode::Decoded Decoded;
};

struct ScanKinds {
  bool Voucher = false;
  bool Promotion = false;  // usable now by the given customer
  bool Receipt = false;
  bool operator==(const ScanKinds&) const = default;
};

// One hit of the quick-button designer's item search; "" where missing.
struct ShortcutSearchResult {
  std::string ItemID;
  std::string Name;
  std::string Barcode;  // the primary barcode, else any one
  std::string SKU;
  std::string Image;
  std::string Color;
  int64_t BasePrice = 0;
  bool operator==(const ShortcutSearchResult&) const = default;
};

// The sale screen's look-ups over the catalogue. A CodeResolutionRepo holds
// the settings store of the handle whose enabled barcode symbologies it
// reads; every operation runs on the querier it is given.
class CodeResolutionRepo {
 public:
  // Resolutions run on db itself go through the in-memory code index
  // (code_index.h); on a transaction or another connection they read the tables.
  explicit CodeResolutionRepo(db::DB& db) : db_(&db), settings_(db) {}

  // A code becomes a priced line by the first of: a barcode (variant before
  // item, the decoded key before the full code), a quick button, "item:<id>",
  // an item or variant SKU and, in the non-exact forms only, a name fragment.
  // The resolution never fails: a look-up that fails counts as no match. The
  // caller applies an embedded price or weight from the decoded barcode.

  std::optional<ShortcutLine> ResolveShortcutLine(const Context& ctx, db::Querier& q, std::string_view code) const;
  std::optional<ResolvedLine> ResolveShortcutLineDecoded(const Context& ctx, db::Querier& q,
                                                         std::string_view code) const;
  // Without the name match: for codes from a scanner or a camera.
  std::optional<ResolvedLine> ResolveShortcutLineDecodedExact(const Context& ctx, db::Querier& q,
                                                              std::string_view code) const;
  // The barcode step alone, against the given symbologies; the decoded code
  // comes back even when no catalogue row carries it.
  ScannedLine ResolveScanLine(const Context& ctx, db::Querier& q, std::string_view code,
                              std::span<const std::string> enabled) const;
  // What else a scanned code could be; a code may be several kinds at once.
  Result<ScanKinds> ScanCodeKinds(const Context& ctx, db::Querier& q, std::string_view code,
                                  std::string_view customer_id) const;
  // Active items whose name, SKU or a barcode contains the query, by name; a
  // limit of 0 or less means 20, a negative offset 0.
  Result<std::vector<catalogtypes::ItemInput>> SearchActiveItems(const Context& ctx, db::Querier& q,
                                                                 std::string_view query, int offset, int limit) const;
  Result<catalogtypes::VariantInput> LookupActiveVariant(const Context& ctx, db::Querier& q,
                                                         std::string_view variant_id) const;
  // Active items whose folded name, SKU or a barcode contains the query, by
  // name; a limit of 0 or less means 10.
  Result<std::vector<ShortcutSearchResult>> SearchItemsForShortcuts(const Context& ctx, db::Querier& q,
                                                                    std::string_view query, int offset,
                                                                    int limit) const;

 private:
  std::optional<ResolvedLine> resolveShortcutLineDecoded(const Context& ctx, db::Querier& q, std::string_view code,
                                                         bool allow_name) const;
  std::optional<ResolvedLine> resolveThrough(const Context& ctx, db::Querier& q, std::string_view code,
                                             bool allow_name, const CodeIndex* index) const;

  db::DB* db_;
  settings::SettingsRepo settings_;
};

}  // namespace cv::catalog
