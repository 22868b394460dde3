// SKU numbering, preview and backfill.
#include "internal/catalog/skus.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <functional>

#include "internal/base/text.h"
#include "internal/catalog/catalog_internal.h"
#include "internal/catalog/catalog_repo.h"
#include "internal/catalog/lookups.h"
#include "internal/db/db.h"
#include "internal/db/errors.h"
#include "internal/db/sql_reads.h"

namespace cv::catalog {

namespace {

// Longest run of digits treated as a plain number. The query in nextNumericCategorySKU repeats
// this limit as a literal 7, so the two must change together.
constexpr size_t kMaxNumericWidth = 7;
// Eighteen digits always fit an int64_t, with room to add kTries; nineteen might not, and
// digitsValue does not check for overflow.
constexpr size_t kMaxPrefixTail = 18;
// How many numbers after the highest are tried before a search gives up.
constexpr int kTries = 1000;
// Passed to SQL TRIM as the set of characters to strip, since TRIM without it removes spaces only.
// It is spliced into the statement text, not bound.
constexpr std::string_view kBlank = "char(32, 9, 10, 11, 12, 13)";

// The items without a SKU of their own. A blank code sorts below "!", so the
// SKU's unique index finds them without reading every item; the start asks
// on every boot of a large shop.
std::string missingSKUWhere() {
  // The first condition only narrows the rows; the second decides. A SKU such as " 12" sorts below
  // "!" because of its leading space, but is not blank once trimmed and so is not listed.
  return fmt::format("rowid IN (SELECT rowid FROM items WHERE sku IS NULL OR sku < '!') AND (sku IS NULL OR TRIM(sku, {}) = '')",
                     kBlank);
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Expects digits only and at most eighteen of them; callers check both before calling.
int64_t digitsValue(std::string_view s) {
  int64_t v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// The width is a minimum: 8 at width 4 gives "0008", while 100 at width 2 gives "100".
std::string padded(int64_t n, size_t width) { return fmt::format("{:0{}}", n, width); }

// At least four digits: TEA and 12 give "TEA-0012", and after "TEA-9999" comes "TEA-10000".
std::string prefixed(std::string_view prefix, int64_t n) { return fmt::format("{}-{:04}", prefix, n); }

// The highest plain number among skus; among texts of one value the longest
// gives the width, so "0007" beats "7".
struct NumericState {
  // Stays at -1 until a number is seen, which keeps "no numbers" distinct from a SKU of "0".
  int64_t max = -1;
  size_t width = 0;
  // The width follows the highest value, not the longest text: after "0007" and "12" the state is
  // 12 with width 2, so the next code would be "13".
  void see(std::string_view sku) {
    if (sku.size() > kMaxNumericWidth || !allDigits(sku)) return;
    int64_t v = digitsValue(sku);
    if (v > max || (v == max && sku.size() > width)) {
      max = v;
      width = sku.size();
    }
  }
};

// The tail of "<prefix>-<digits>" when sku has that form.
std::optional<int64_t> prefixTail(std::string_view sku, std::string_view prefix) {
  // The length test comes first: it guarantees that the hyphen position exists and that at least
  // one character follows it. With prefix TEA, "TEA-0012" gives 12, while "TEA-", "TEAS-1" and
  // "TEA-1-2" give nothing.
  if (sku.size() <= prefix.size() + 1 || !sku.starts_with(prefix) || sku[prefix.size()] != '-') return std::nullopt;
  std::string_view tail = sku.substr(prefix.size() + 1);
  if (tail.size() > kMaxPrefixTail || !allDigits(tail)) return std::nullopt;
  return digitsValue(tail);
}

Error noFreeNumber(std::string_view prefix, int64_t highest) {
  return Errorf("sku prefix {}: no free number after {}", prefix, highest);
}

// The category's name, or nothing when it does not exist.
Result<std::optional<std::string>> categoryName(const Context& ctx, db::Querier& q, std::string_view id) {
  auto name = db::QueryOptional<std::string>(ctx, q, "SELECT name FROM categories WHERE id = ?", id);
  if (!name) return Fail(Wrap(name.error(), "sku category name"));
  return name;
}

// A missing id and a blank one both become "", the key under which the planner files items without
// a category.
std::string trimmedCategory(const std::optional<std::string>& id) {
  return id ? std::string(TrimUnicodeSpace(*id)) : std::string();
}

using ApplyStep = std::function<Result<bool>(const std::string& item_id, const std::string& code)>;

// Shared by the plan and the backfill: with an empty apply nothing is written and each proposed
// code is kept. The list is read to its end, and its cursor closed, before apply first changes the
// items table.
Result<std::vector<AssignedItemSKU>> planMissingItemSKUs(const Context& ctx, db::Querier& q, const ApplyStep& apply) {
  struct Missing {
    std::string id, name;
    std::optional<std::string> categoryID;
  };
  std::vector<Missing> items;
  {
    // The order decides who gets which number: within a category, codes are handed out by name,
    // and the id settles equal names so that repeated runs agree.
    static const std::string sql =
        fmt::format("SELECT id, name, category_id FROM items WHERE {} ORDER BY category_id, name, id", missingSKUWhere());
    auto rows = q.Query(ctx, sql);
    if (!rows) return Fail(Wrap(rows.error(), "backfill item skus: list"));
    while (rows->Next()) {
      Missing m;
      if (auto st = rows->Scan(m.id, m.name, m.categoryID); !st)
        return Fail(Wrap(st.error(), "backfill item skus: scan"));
      items.push_back(std::move(m));
    }
    if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "backfill item skus: rows"));
  }
  std::vector<AssignedItemSKU> out;
  // Leaves before the planner is loaded, which would read the codes of the whole catalog.
  if (items.empty()) return out;
  auto planner = loadSKUPlanner(ctx, q);
  if (!planner) return Fail(Wrap(planner.error(), "backfill item skus"));
  for (const Missing& m : items) {
    // next only proposes a code. Until take records it further down, another call for the same
    // category would return the same one.
    auto code = planner->next(ctx, m.categoryID);
    if (!code) return Fail(Wrap(code.error(), fmt::format("backfill item skus: generate for {}", m.id)));
    if (apply) {
      auto changed = apply(m.id, *code);
      if (!changed) return Fail(changed.error());
      // Set by someone else since the list was read: its code stays free for
      // the next item.
      if (!*changed) continue;
    }
    planner->take(m.categoryID, *code);
    // The code is moved away here, so this has to come after take, which still reads it.
    out.push_back(AssignedItemSKU{m.id, m.name, std::move(*code)});
  }
  return out;
}

}  // namespace

// Takes the first three ASCII letters or digits, in capitals. Decomposition splits an accented
// letter into its base letter and a mark, and the mark is then skipped: "Crème" gives "CRE" and "7
// Up" gives "7UP".
std::string skuPrefixFromName(std::string_view name) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  icu::UnicodeString text =
      icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  if (U_SUCCESS(status) && nfd) {
    // Kept apart from text so that, if normalizing fails, the name is still used as it was;
    // accented letters are then skipped whole.
    icu::UnicodeString decomposed = nfd->normalize(text, status);
    if (U_SUCCESS(status)) text = decomposed;
  }
  std::string collected;
  bool letter = false;
  // Steps by code point, so a character stored as two UTF-16 units is not read in halves.
  for (int32_t i = 0; i < text.length() && collected.size() < 3; i = text.moveIndex32(i, 1)) {
    UChar32 c = text.char32At(i);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
      collected += static_cast<char>(c >= 'a' ? c - 'a' + 'A' : c);
      letter = true;
    } else if (c == 0x00DF) {
      // The sharp s has no canonical decomposition, so it needs its own case. It counts as one S:
      // "Süß" gives "SUS".
      collected += 'S';
      letter = true;
    } else if (c >= '0' && c <= '9') {
      collected += static_cast<char>(c);
    }
  }
  // "A" is too short and "42" has no letter, so both become ITEM; "4A" is accepted.
  if (collected.size() < 2 || !letter) return "ITEM";
  return collected;
}

// Besides item SKUs, a code is taken when a variant or a barcode uses it, or when the caller has
// reserved it. The reserved set is checked first and spares the query on a hit.
Result<bool> skuTaken(const Context& ctx, db::Querier& q, std::string_view code, const SKUSet* reserved) {
  if (reserved && reserved->contains(code)) return true;
  auto taken = q.QueryRow(ctx,
                          "SELECT EXISTS (SELECT 1 FROM items WHERE sku = ?1) "
                          "OR EXISTS (SELECT 1 FROM item_variants WHERE sku = ?1) "
                          "OR EXISTS (SELECT 1 FROM item_barcodes WHERE barcode = ?1) "
                          "OR EXISTS (SELECT 1 FROM variant_barcodes WHERE barcode = ?1)",
                          code)
                   .Get<bool>();
  if (!taken) return Fail(Wrap(taken.error(), "sku taken"));
  return *taken;
}

// Continues a category's plain numbers: with "0098" and "0099" in use it proposes "0100". An empty
// result is no error; it means that the category has no such numbers or no free one in reach, and
// nextItemSKU then turns to a prefix.
Result<std::optional<std::string>> nextNumericCategorySKU(const Context& ctx, db::Querier& q,
                                                          std::string_view category_id, const SKUSet* reserved) {
  NumericState state;
  // The GLOB term rejects a SKU with any character other than a digit.
  auto rows = q.Query(ctx,
                      "SELECT sku FROM items WHERE category_id = ? AND sku <> '' AND sku NOT GLOB '*[^0-9]*' "
                      "AND length(sku) <= 7",
                      category_id);
  if (!rows) return Fail(Wrap(rows.error(), "sku numeric pattern"));
  while (rows->Next()) {
    std::string sku;
    if (auto st = rows->Scan(sku); !st) return Fail(Wrap(st.error(), "sku numeric pattern scan"));
    state.see(sku);
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "sku numeric pattern rows"));
  if (state.max < 0) return std::optional<std::string>();
  for (int64_t n = state.max + 1; n <= state.max + kTries; ++n) {
    std::string code = padded(n, state.width);
    // Later numbers are never shorter, so the search can stop here: after "9999999" the next code
    // would need eight digits.
    if (code.size() > kMaxNumericWidth) break;
    auto taken = skuTaken(ctx, q, code, reserved);
    if (!taken) return Fail(taken.error());
    if (!*taken) return std::optional<std::string>(std::move(code));
  }
  return std::optional<std::string>();
}

// Numbers on from the highest tail and does not fill gaps: "TEA-0001" and "TEA-0005" lead to
// "TEA-0006". With no match the first candidate is 0001.
Result<std::string> nextPrefixedSKU(const Context& ctx, db::Querier& q, std::string_view prefix,
                                    const SKUSet* reserved) {
  // A range over the unique index of sku: every text that starts with the
  // prefix and a hyphen sorts between "<prefix>-" and "<prefix>.".
  auto rows = q.Query(ctx, "SELECT sku FROM items WHERE sku >= ?1 || '-' AND sku < ?1 || '.'", prefix);
  if (!rows) return Fail(Wrap(rows.error(), "sku prefix sequence"));
  int64_t highest = 0;
  while (rows->Next()) {
    std::string sku;
    if (auto st = rows->Scan(sku); !st) return Fail(Wrap(st.error(), "sku prefix sequence scan"));
    // The range also returns codes such as "TEA-RED"; those have no numeric tail and do not affect
    // the sequence.
    if (auto tail = prefixTail(sku, prefix)) highest = std::max(highest, *tail);
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "sku prefix sequence rows"));
  for (int64_t n = highest + 1; n <= highest + kTries; ++n) {
    std::string code = prefixed(prefix, n);
    // Needed even above the highest tail, because the query looked at item SKUs only and a variant
    // or barcode may hold the candidate.
    auto taken = skuTaken(ctx, q, code, reserved);
    if (!taken) return Fail(taken.error());
    if (!*taken) return code;
  }
  return Fail(noFreeNumber(prefix, highest));
}

// Tries the category's plain numbers, then the prefix made from its name, then ITEM. An id that
// matches no category also ends at ITEM.
Result<std::string> nextItemSKU(const Context& ctx, db::Querier& q, const std::optional<std::string>& category_id,
                                const SKUSet* reserved) {
  std::string category = trimmedCategory(category_id);
  if (!category.empty()) {
    auto numeric = nextNumericCategorySKU(ctx, q, category, reserved);
    if (!numeric) return Fail(numeric.error());
    if (*numeric) return std::move(**numeric);
    auto name = categoryName(ctx, q, category);
    if (!name) return Fail(name.error());
    if (*name) return nextPrefixedSKU(ctx, q, skuPrefixFromName(**name), reserved);
  }
  return nextPrefixedSKU(ctx, q, "ITEM", reserved);
}

// --- The planner ----------------------------------------------------------

Result<skuPlanner> loadSKUPlanner(const Context& ctx, db::Querier& q) {
  // The planner goes on using this querier to read category names, so it must not outlive it.
  skuPlanner p(q);
  {
    // A NULL category is read as "", matching what trimmedCategory gives for a missing id.
    auto rows = q.Query(ctx, "SELECT sku, COALESCE(category_id, '') FROM items WHERE sku IS NOT NULL");
    if (!rows) return Fail(Wrap(rows.error(), "sku plan: items"));
    while (rows->Next()) {
      std::string sku, category;
      if (auto st = rows->Scan(sku, category); !st) return Fail(Wrap(st.error(), "sku plan: items scan"));
      p.recordItemSKU(category, sku);
    }
    if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "sku plan: items rows"));
  }
  // These codes only block a candidate and do not move a sequence: a barcode "TEA-0009" leaves the
  // highest TEA number alone and is merely stepped over when 9 comes up.
  auto rows = q.Query(ctx,
                      "SELECT sku FROM item_variants WHERE sku IS NOT NULL "
                      "UNION ALL SELECT barcode FROM item_barcodes UNION ALL SELECT barcode FROM variant_barcodes");
  if (!rows) return Fail(Wrap(rows.error(), "sku plan: taken codes"));
  while (rows->Next()) {
    std::string code;
    if (auto st = rows->Scan(code); !st) return Fail(Wrap(st.error(), "sku plan: taken codes scan"));
    p.taken_.insert(std::move(code));
  }
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "sku plan: taken codes rows"));
  return p;
}

// Files one item SKU under everything that next consults. Cutting at the first hyphen suits the
// generated prefixes, which contain only letters and digits; "A-B-1" is cut to prefix A with tail
// "B-1" and starts no sequence.
void skuPlanner::recordItemSKU(const std::string& category_id, const std::string& sku) {
  taken_.insert(sku);
  by_category_[category_id].push_back(sku);
  size_t hyphen = sku.find('-');
  if (hyphen == std::string::npos || hyphen == 0) return;
  std::string prefix = sku.substr(0, hyphen);
  if (auto tail = prefixTail(sku, prefix)) {
    // try_emplace leaves an existing entry untouched, so the maximum has to be merged separately.
    auto [it, fresh] = prefix_.try_emplace(prefix, *tail);
    if (!fresh) it->second = std::max(it->second, *tail);
  }
}

// Worked out from the recorded SKUs on the first request and cached from then on, including the -1
// of a category without numbers. Later codes reach the cached entry only through take.
skuPlanner::numericMax& skuPlanner::numericFor(const std::string& category_id) {
  auto it = numeric_.find(category_id);
  if (it != numeric_.end()) return it->second;
  NumericState state;
  if (auto skus = by_category_.find(category_id); skus != by_category_.end()) {
    for (const std::string& s : skus->second) state.see(s);
  }
  return numeric_.emplace(category_id, numericMax{state.max, state.width}).first->second;
}

// Caches the prefix, ITEM for an unknown category included, so a long backfill reads each category
// name once. A failed read is not cached.
Result<std::string> skuPlanner::prefixFor(const Context& ctx, const std::string& category_id) {
  if (auto it = cat_name_.find(category_id); it != cat_name_.end()) return it->second;
  auto name = categoryName(ctx, *q_, category_id);
  if (!name) return Fail(name.error());
  std::string prefix = *name ? skuPrefixFromName(**name) : "ITEM";
  cat_name_.emplace(category_id, prefix);
  return prefix;
}

// Follows the same order as nextItemSKU but checks candidates against the codes in memory, so
// planning many items does not cost a query per candidate.
Result<std::string> skuPlanner::next(const Context& ctx, const std::optional<std::string>& category_id) {
  std::string category = trimmedCategory(category_id);
  std::string prefix = "ITEM";
  if (!category.empty()) {
    const numericMax& nm = numericFor(category);
    if (nm.max >= 0) {
      for (int64_t n = nm.max + 1; n <= nm.max + kTries; ++n) {
        std::string code = padded(n, nm.width);
        if (code.size() > kMaxNumericWidth) break;
        if (!taken_.contains(code)) return code;
      }
    }
    auto p = prefixFor(ctx, category);
    if (!p) return Fail(p.error());
    prefix = std::move(*p);
  }
  int64_t highest = 0;
  // The sequence belongs to the prefix, not the category: "Tea" and "Teapots" both give TEA, and
  // once TEA-0001 is taken for one, the other gets TEA-0002.
  if (auto it = prefix_.find(prefix); it != prefix_.end()) highest = it->second;
  for (int64_t n = highest + 1; n <= highest + kTries; ++n) {
    std::string code = prefixed(prefix, n);
    if (!taken_.contains(code)) return code;
  }
  return Fail(noFreeNumber(prefix, highest));
}

// Records a code as used so that the next proposal moves past it. It must be given the same
// category as the call to next.
void skuPlanner::take(const std::optional<std::string>& category_id, const std::string& code) {
  std::string category = trimmedCategory(category_id);
  recordItemSKU(category, code);
  auto it = numeric_.find(category);
  // With no cached entry there is nothing to update: numericFor will find this code among the
  // recorded SKUs when first asked.
  if (it == numeric_.end() || code.size() > kMaxNumericWidth || !allDigits(code)) return;
  int64_t v = digitsValue(code);
  // The width moves with the value: when "99" is followed by "100", the next code is padded to
  // three digits.
  if (v > it->second.max) it->second = numericMax{v, code.size()};
}

// --- Operations -------------------------------------------------------------

Result<int64_t> CatalogRepo::CountItemsMissingSKU(const Context& ctx, db::Querier& q) const {
  // Uses the same condition as the backfill's list, so the count matches the items a backfill
  // would consider.
  static const std::string sql = fmt::format("SELECT COUNT(*) FROM items WHERE {}", missingSKUWhere());
  auto n = q.QueryRow(ctx, sql).Get<int64_t>();
  if (!n) return Fail(Wrap(n.error(), "count items missing sku"));
  return *n;
}

Result<std::vector<AssignedItemSKU>> CatalogRepo::PlanMissingItemSKUs(const Context& ctx, db::Querier& q) const {
  // One consistent state without taking the write lock: a deferred
  // transaction of its own, rolled back when the scope ends, or the caller's.
  auto tx = db::TxScope::BeginRead(ctx, q);
  if (!tx) return Fail(Wrap(tx.error(), "plan item skus: begin"));
  // Without an apply step nothing is stored, so the codes are proposals that hold only while the
  // catalog stays unchanged.
  return planMissingItemSKUs(ctx, *tx, nullptr);
}

Result<std::vector<AssignedItemSKU>> CatalogRepo::BackfillMissingItemSKUs(const Context& ctx, db::Querier& q) const {
  // Opened before the list is read, so that listing, numbering and updating share one transaction;
  // Commit is reached only when no item has failed.
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(Wrap(tx.error(), "backfill item skus: begin"));
  // Repeats the blank test so that a SKU already present is not overwritten; such a row counts as
  // unchanged and its proposed code goes to a later item.
  static const std::string update = fmt::format(
      "UPDATE items SET sku = ?, updated_at = strftime('%Y-%m-%d %H:%M:%f', 'now') WHERE id = ? AND (sku IS NULL OR TRIM(sku, {}) = '')",
      kBlank);
  db::Querier& t = *tx;
  auto assigned = planMissingItemSKUs(ctx, t, [&](const std::string& id, const std::string& code) -> Result<bool> {
    // The statement binds the code first and the id second, the reverse of the lambda's
    // parameters.
    auto r = t.Exec(ctx, update, code, id);
    if (!r) return Fail(Wrap(r.error(), fmt::format("backfill item skus: update {}", id)));
    return r->rows_affected > 0;
  });
  if (!assigned) return assigned;
  if (auto st = tx->Commit(); !st) return Fail(Wrap(st.error(), "backfill item skus: commit"));
  return assigned;
}

// Works from names and creates no category. When the names given all exist, the code is the one
// nextItemSKU gives for the deepest; otherwise it comes from a name's prefix alone, since a
// category that does not exist yet has no numbers to continue.
Result<std::string> CatalogRepo::PreviewItemSKU(const Context& ctx, db::Querier& q, std::string_view department,
                                                std::string_view category, const SKUSet* reserved) const {
  std::string_view dept = TrimUnicodeSpace(department);
  std::string_view cat = TrimUnicodeSpace(category);
  if (dept.empty() && cat.empty()) return nextItemSKU(ctx, q, std::nullopt, reserved);
  std::optional<std::string> deepest;
  bool all_exist = true;
  if (!dept.empty()) {
    auto found = findCategoryIDUnderExec(ctx, q, dept, "");
    if (!found) return Fail(found.error());
    if (*found) {
      deepest = std::move(*found);
    } else {
      all_exist = false;
    }
  }
  // Skipped when the department was not found, since there is then no parent to search under.
  // Without a department name, the search uses an empty parent.
  if (!cat.empty() && all_exist) {
    auto found = findCategoryIDUnderExec(ctx, q, cat, deepest.value_or(""));
    if (!found) return Fail(found.error());
    if (*found) {
      deepest = std::move(*found);
    } else {
      all_exist = false;
    }
  }
  if (all_exist) return nextItemSKU(ctx, q, deepest, reserved);
  // The category name wins over the department: a new "Green tea" under "Drinks" is numbered with
  // GRE, and a new "Drinks" on its own with DRI.
  return nextPrefixedSKU(ctx, q, skuPrefixFromName(!cat.empty() ? cat : dept), reserved);
}

}  // namespace cv::catalog
