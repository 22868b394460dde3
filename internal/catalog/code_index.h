#pragma once
// The codes a scan is resolved by, held in memory: every barcode of an active
// item or variant, every SKU of one, and the codes of the quick buttons of
// active items, each to the id of what it names. A scan asks the index which
// row a code names and reads only that row. The names of the active items and
// variants are held too, in name order with a trigram index over them, so a
// typed part of a name finds its first item without reading every row.
//
// The index is kept per database handle and stamped with the sale screen's
// generation counter, which the database itself moves on every write to the
// tables the codes come from (items, variants, both barcode tables, the quick
// buttons). Every look-up reads the counter first and uses the index only
// when it stands for the counter now, so the scan right after a catalogue
// change (an edit, a code added or removed, an import) already sees it.
// Where a keeper runs (the server's), the look-up that finds the index behind
// asks it to build again and reads the tables meanwhile; elsewhere the
// look-up builds.
//
// Size: about 7 MB for 20,000 items with 40,000 codes; a build over them
// takes some 50 ms, which the keeper takes off the scans.
// A catalogue of more than kMaxIndexedCodes codes is not indexed; its scans
// read the tables as before. Thread-safe; one build runs at a time per handle.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "internal/base/context.h"

namespace cv::db {
class DB;
}

namespace cv::catalog {

inline constexpr size_t kMaxIndexedCodes = 500'000;

class CodeIndex {
 public:
  // The id the code names in that table, or null.
  const std::string* VariantBarcode(std::string_view code) const { return find(variant_barcodes_, code); }
  const std::string* ItemBarcode(std::string_view code) const { return find(item_barcodes_, code); }
  const std::string* ItemSKU(std::string_view code) const { return find(item_skus_, code); }
  const std::string* VariantSKU(std::string_view code) const { return find(variant_skus_, code); }
  bool QuickButton(std::string_view code) const { return quick_buttons_.contains(code); }
  // The id of the first active item (variant) by name whose name contains the
  // text, letter case of A-Z aside (as LIKE '%text%' matches), or null.
  const std::string* FirstItemNamed(std::string_view text) const { return firstNamed(item_names_, text); }
  const std::string* FirstVariantNamed(std::string_view text) const { return firstNamed(variant_names_, text); }

  int64_t Generation() const { return generation_; }

  // The hash of the maps, for look-ups by a view without a copy.
  struct textHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using codeMap = std::unordered_map<std::string, uint32_t, textHash, std::equal_to<>>;

  // Names in name order (ties as read), A-Z folded to a-z, with the
  // positions holding each three-byte run.
  struct nameList {
    std::vector<std::string> folded;
    std::vector<uint32_t> ids;
    std::unordered_map<uint32_t, std::vector<uint32_t>> trigrams;
  };

 private:
  friend struct codeIndexBuilder;
  const std::string* find(const codeMap& m, std::string_view code) const {
    auto it = m.find(code);
    return it == m.end() ? nullptr : &ids_[it->second];
  }

  const std::string* firstNamed(const nameList& names, std::string_view text) const;

  int64_t generation_ = 0;
  std::vector<std::string> ids_;  // every id once
  codeMap variant_barcodes_, item_barcodes_, item_skus_, variant_skus_;
  std::unordered_set<std::string, textHash, std::equal_to<>> quick_buttons_;
  nameList item_names_, variant_names_;
};

// The handle's index as of its generation now, built first when it moved;
// null when the generation cannot be read, a build fails, or the catalogue is
// too large to index. The reads run on the handle itself, outside any
// transaction.
std::shared_ptr<const CodeIndex> CurrentCodeIndex(const Context& ctx, db::DB& db);

// Builds the handle's index at once and again whenever a look-up finds it
// behind the counter, until ctx is done; meanwhile look-ups never build.
// Runs on the calling thread, one keeper per handle.
void KeepCodeIndex(const Context& ctx, db::DB& db);

// How many indexes were built in this process so far: for tests and benchmarks.
uint64_t CodeIndexBuildsSoFar();

}  // namespace cv::catalog
