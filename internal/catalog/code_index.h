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
// Size: about 3 MB for 20,000 items with 40,000 codes (the codes and names
// back to back in blocks, found through tables of their places); a build
// over them takes some 50 ms, which the keeper takes off the scans, and
// holds little more than the index it makes.
// A catalogue of more than kMaxIndexedCodes codes is not indexed; its scans
// read the tables as before. Thread-safe; one build runs at a time per handle.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"

namespace cv::db {
class DB;
}

namespace cv::catalog {

inline constexpr size_t kMaxIndexedCodes = 500'000;

class CodeIndex {
 public:
  // The id the code names in that table, or nothing. A view into the index:
  // it lasts as long as the index does.
  std::optional<std::string_view> VariantBarcode(std::string_view code) const { return find(variant_barcodes_, code); }
  std::optional<std::string_view> ItemBarcode(std::string_view code) const { return find(item_barcodes_, code); }
  std::optional<std::string_view> ItemSKU(std::string_view code) const { return find(item_skus_, code); }
  std::optional<std::string_view> VariantSKU(std::string_view code) const { return find(variant_skus_, code); }
  bool QuickButton(std::string_view code) const { return quick_buttons_.Find(code) != nullptr; }
  // Whether an active variant of the item carries a SKU or a barcode, a code
  // a scan could sell it by: without one, an item scanned is sold as itself.
  bool HasCodedVariants(std::string_view item_id) const { return coded_variant_items_.Find(item_id) != nullptr; }
  // The id of the first active item (variant) by name whose name contains the
  // text, letter case of A-Z aside (as LIKE '%text%' matches), or nothing.
  std::optional<std::string_view> FirstItemNamed(std::string_view text) const {
    return firstNamed(item_names_, text);
  }
  std::optional<std::string_view> FirstVariantNamed(std::string_view text) const {
    return firstNamed(variant_names_, text);
  }

  int64_t Generation() const { return generation_; }

  // Texts to a number (an id's place), the texts kept back to back in one
  // block and found through an open-addressed table of their places: a
  // twentieth of the memory of a node per code. The first Add of a text holds.
  class codeTable {
   public:
    // False when the text was there already (its number stays).
    bool Add(std::string_view text, uint32_t value);
    const uint32_t* Find(std::string_view text) const;
    size_t Size() const { return entries_.size(); }
    // Gives back the room held for more.
    void Seal();

   private:
    struct entry {
      uint32_t offset, length, value;
    };
    std::string_view textOf(const entry& e) const { return std::string_view(text_).substr(e.offset, e.length); }
    size_t slotOf(std::string_view text) const;
    void grow();

    std::string text_;
    std::vector<entry> entries_;
    std::vector<uint32_t> slots_;  // an entry's place + 1, 0 for none; a power of two long
  };

  // Names in name order (ties as read), A-Z folded to a-z, back to back, and
  // for each three-byte run the names holding it, in name order.
  struct nameList {
    std::string folded;
    std::vector<uint32_t> starts;  // name i is folded[starts[i], starts[i + 1])
    std::vector<uint32_t> ids;
    std::vector<uint32_t> runs;      // each run once, ascending
    std::vector<uint32_t> run_from;  // run k's names: holders[run_from[k], run_from[k + 1])
    std::vector<uint32_t> holders;
    std::string_view Name(uint32_t i) const {
      return std::string_view(folded).substr(starts[i], starts[i + 1] - starts[i]);
    }
  };

 private:
  friend struct codeIndexBuilder;
  std::string_view id(uint32_t at) const {
    return std::string_view(id_text_).substr(id_starts_[at], id_starts_[at + 1] - id_starts_[at]);
  }
  std::optional<std::string_view> find(const codeTable& m, std::string_view code) const {
    const uint32_t* at = m.Find(code);
    if (!at) return std::nullopt;
    return id(*at);
  }

  std::optional<std::string_view> firstNamed(const nameList& names, std::string_view text) const;

  int64_t generation_ = 0;
  // Every id once, back to back: id i is id_text_[id_starts_[i], id_starts_[i + 1]).
  std::string id_text_;
  std::vector<uint32_t> id_starts_{0};
  codeTable variant_barcodes_, item_barcodes_, item_skus_, variant_skus_, quick_buttons_;
  codeTable coded_variant_items_;  // the ids of the items HasCodedVariants holds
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
