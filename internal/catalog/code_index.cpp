#include "internal/catalog/code_index.h"

#include <atomic>
#include <map>
#include <mutex>

#include "internal/catalog/sell_screen_repo.h"
#include "internal/db/db.h"

namespace cv::catalog {

namespace {

// Only what a scan may sell: the same conditions the look-ups of the tables
// put on the rows.
constexpr std::string_view kVariantBarcodes =
    "SELECT vb.barcode, v.id FROM variant_barcodes vb JOIN item_variants v ON v.id = vb.variant_id "
    "JOIN items i ON i.id = v.item_id WHERE v.is_active = 1 AND i.is_active = 1";
constexpr std::string_view kItemBarcodes =
    "SELECT ib.barcode, i.id FROM item_barcodes ib JOIN items i ON i.id = ib.item_id WHERE i.is_active = 1";
constexpr std::string_view kItemSKUs = "SELECT i.sku, i.id FROM items i WHERE i.sku IS NOT NULL AND i.is_active = 1";
constexpr std::string_view kVariantSKUs =
    "SELECT v.sku, v.id FROM item_variants v JOIN items i ON i.id = v.item_id "
    "WHERE v.sku IS NOT NULL AND v.is_active = 1 AND i.is_active = 1";
// Ties in name order keep the order the table holds them in.
constexpr std::string_view kItemNames = "SELECT i.id, i.name FROM items i WHERE i.is_active = 1 ORDER BY i.name, i.rowid";
constexpr std::string_view kVariantNames =
    "SELECT v.id, v.name FROM item_variants v JOIN items i ON i.id = v.item_id "
    "WHERE v.is_active = 1 AND i.is_active = 1 ORDER BY v.name, v.rowid";
constexpr std::string_view kQuickButtons =
    "SELECT sb.barcode FROM shortcut_buttons sb JOIN items i ON i.id = sb.item_id WHERE i.is_active = 1";

std::atomic<uint64_t> g_builds{0};

// What LIKE folds: A-Z only.
std::string foldASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

uint32_t trigramAt(std::string_view s, size_t i) {
  return static_cast<uint32_t>(static_cast<unsigned char>(s[i])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[i + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(s[i + 2]));
}

// One handle's index and the lock its builds take.
struct slot {
  std::mutex build_mu;
  std::mutex mu;  // guards index
  std::shared_ptr<const CodeIndex> index;
  bool too_large = false;  // at index's generation
  int64_t too_large_at = 0;
};

std::mutex g_slots_mu;
// A process holds one handle; tests open many, so the oldest are let go.
constexpr size_t kMaxHandles = 4;
std::map<uint64_t, std::shared_ptr<slot>>& slots() {
  static std::map<uint64_t, std::shared_ptr<slot>> m;
  return m;
}

std::shared_ptr<slot> slotFor(uint64_t handle) {
  std::lock_guard lk(g_slots_mu);
  auto& m = slots();
  auto& s = m[handle];
  if (!s) s = std::make_shared<slot>();
  auto kept = s;
  while (m.size() > kMaxHandles) m.erase(m.begin());
  return kept;
}

}  // namespace

const std::string* CodeIndex::firstNamed(const nameList& names, std::string_view text) const {
  if (text.empty()) return nullptr;
  const std::string want = foldASCII(text);
  auto hit = [&](uint32_t pos) { return names.folded[pos].find(want) != std::string::npos; };
  if (want.size() < 3) {
    for (uint32_t pos = 0; pos < names.folded.size(); ++pos) {
      if (hit(pos)) return &ids_[names.ids[pos]];
    }
    return nullptr;
  }
  // Every name holding the text holds each of its runs: the rarest run's
  // positions, in name order, are the only candidates.
  const std::vector<uint32_t>* fewest = nullptr;
  for (size_t i = 0; i + 3 <= want.size(); ++i) {
    auto it = names.trigrams.find(trigramAt(want, i));
    if (it == names.trigrams.end()) return nullptr;
    if (!fewest || it->second.size() < fewest->size()) fewest = &it->second;
  }
  for (uint32_t pos : *fewest) {
    if (hit(pos)) return &ids_[names.ids[pos]];
  }
  return nullptr;
}

struct codeIndexBuilder {
  CodeIndex out;
  std::unordered_map<std::string, uint32_t> id_of;
  size_t codes = 0;

  uint32_t intern(std::string id) {
    auto [it, fresh] = id_of.try_emplace(std::move(id), static_cast<uint32_t>(out.ids_.size()));
    if (fresh) out.ids_.push_back(it->first);
    return it->second;
  }

  // Each row's texts to take; false when a read fails or the catalogue
  // outgrows the index. Rows of one column leave the second text empty.
  template <class Take>
  bool eachRow(const Context& ctx, db::DB& db, std::string_view sql, bool two_columns, const Take& take) {
    auto rows = db.Query(ctx, sql);
    if (!rows) return false;
    while (rows->Next()) {
      std::string a, b;
      if (!(two_columns ? rows->Scan(a, b) : rows->Scan(a))) return false;
      if (++codes > kMaxIndexedCodes) return false;
      take(std::move(a), std::move(b));
    }
    return static_cast<bool>(rows->Err());
  }

  // Rows of (code, id).
  bool load(const Context& ctx, db::DB& db, std::string_view sql, CodeIndex::codeMap& into) {
    return eachRow(ctx, db, sql, true,
                   [&](std::string code, std::string id) { into.try_emplace(std::move(code), intern(std::move(id))); });
  }

  // Rows of (id, name), in name order.
  bool loadNames(const Context& ctx, db::DB& db, std::string_view sql, CodeIndex::nameList& into) {
    return eachRow(ctx, db, sql, true, [&](std::string id, std::string name) {
      const auto pos = static_cast<uint32_t>(into.folded.size());
      into.folded.push_back(foldASCII(name));
      into.ids.push_back(intern(std::move(id)));
      const std::string& f = into.folded.back();
      for (size_t i = 0; i + 3 <= f.size(); ++i) {
        auto& at = into.trigrams[trigramAt(f, i)];
        if (at.empty() || at.back() != pos) at.push_back(pos);
      }
    });
  }

  // Every table's codes and names, stamped with the generation read before them.
  bool run(const Context& ctx, db::DB& db, int64_t generation) {
    out.generation_ = generation;
    return load(ctx, db, kVariantBarcodes, out.variant_barcodes_) && load(ctx, db, kItemBarcodes, out.item_barcodes_) &&
           load(ctx, db, kItemSKUs, out.item_skus_) && load(ctx, db, kVariantSKUs, out.variant_skus_) &&
           loadQuickButtons(ctx, db) && loadNames(ctx, db, kItemNames, out.item_names_) &&
           loadNames(ctx, db, kVariantNames, out.variant_names_);
  }

  bool loadQuickButtons(const Context& ctx, db::DB& db) {
    return eachRow(ctx, db, kQuickButtons, false,
                   [&](std::string code, std::string) { out.quick_buttons_.insert(std::move(code)); });
  }
};

std::shared_ptr<const CodeIndex> CurrentCodeIndex(const Context& ctx, db::DB& db) {
  const SellScreenRepo counters;
  auto generation = [&]() -> std::optional<int64_t> {
    auto g = counters.SellGeneration(ctx, db);
    if (!g || !*g) return std::nullopt;
    return **g;
  };
  auto now = generation();
  if (!now) return nullptr;
  auto s = slotFor(db.ID());
  auto current = [&](int64_t gen) -> std::optional<std::shared_ptr<const CodeIndex>> {
    std::lock_guard lk(s->mu);
    if (s->too_large && s->too_large_at == gen) return std::shared_ptr<const CodeIndex>();
    if (s->index && s->index->Generation() == gen) return s->index;
    return std::nullopt;
  };
  if (auto hit = current(*now)) return *hit;

  std::lock_guard build(s->build_mu);
  // Another build may have finished meanwhile, or the catalogue moved on.
  now = generation();
  if (!now) return nullptr;
  if (auto hit = current(*now)) return *hit;
  // The codes are read after the counter: at worst they are newer than the
  // stamp, and the next look-up builds again.
  codeIndexBuilder b;
  const bool ok = b.run(ctx, db, *now);
  g_builds.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lk(s->mu);
  if (!ok) {
    s->index.reset();
    // Too large stays so until the catalogue changes; a failed read is tried again.
    s->too_large = b.codes > kMaxIndexedCodes;
    s->too_large_at = *now;
    return nullptr;
  }
  s->too_large = false;
  s->index = std::make_shared<const CodeIndex>(std::move(b.out));
  return s->index;
}

uint64_t CodeIndexBuildsSoFar() { return g_builds.load(std::memory_order_relaxed); }

}  // namespace cv::catalog
