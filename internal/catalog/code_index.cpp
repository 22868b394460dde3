#include "internal/catalog/code_index.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

#include "internal/catalog/sell_screen_repo.h"
#include "internal/db/db.h"

namespace cv::catalog {

namespace {

// Plain reads of each table in storage order: what a scan may sell (active
// items, active variants of active items, the codes of those) is joined in
// memory, which costs a fraction of joining in SQL row by row.
constexpr std::string_view kItems = "SELECT i.id, i.sku, i.name FROM items i WHERE +i.is_active = 1 ORDER BY i.rowid";
constexpr std::string_view kVariants =
    "SELECT v.id, v.item_id, v.sku, v.name FROM item_variants v WHERE +v.is_active = 1 ORDER BY v.rowid";
constexpr std::string_view kItemBarcodes = "SELECT barcode, item_id FROM item_barcodes";
constexpr std::string_view kVariantBarcodes = "SELECT barcode, variant_id FROM variant_barcodes";
constexpr std::string_view kQuickButtons = "SELECT barcode, item_id FROM shortcut_buttons";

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
  std::mutex mu;  // guards what follows
  std::shared_ptr<const CodeIndex> index;
  bool too_large = false;  // at index's generation
  int64_t too_large_at = 0;
  bool kept = false;    // a keeper builds for the look-ups
  bool wanted = false;  // a look-up found the index behind
  std::condition_variable_any wake;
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
  // The active items and sellable variants, each id to its place in ids_.
  std::unordered_map<std::string, uint32_t> items, variants;
  size_t codes = 0;

  uint32_t intern(std::unordered_map<std::string, uint32_t>& into, std::string id) {
    auto [it, fresh] = into.try_emplace(std::move(id), static_cast<uint32_t>(out.ids_.size()));
    if (fresh) out.ids_.push_back(it->first);
    return it->second;
  }
  const uint32_t* placeOf(const std::unordered_map<std::string, uint32_t>& in, const std::string& id) const {
    auto it = in.find(id);
    return it == in.end() ? nullptr : &it->second;
  }

  // Runs take on every row; false when a read fails or the catalogue
  // outgrows the index.
  template <class Take>
  bool eachRow(const Context& ctx, db::DB& db, std::string_view sql, const Take& take) {
    auto rows = db.Query(ctx, sql);
    if (!rows) return false;
    while (rows->Next()) {
      if (++codes > kMaxIndexedCodes || !take(*rows)) return false;
    }
    return static_cast<bool>(rows->Err());
  }

  // Rows of (code, owner id): the codes of owners in the set.
  bool codesOf(const Context& ctx, db::DB& db, std::string_view sql, const std::unordered_map<std::string, uint32_t>& owners,
               CodeIndex::codeMap& into) {
    return eachRow(ctx, db, sql, [&](db::Rows& r) {
      std::string code, owner;
      if (!r.Scan(code, owner)) return false;
      if (const uint32_t* at = placeOf(owners, owner)) into.try_emplace(std::move(code), *at);
      return true;
    });
  }

  // The names in name order, ties in the order read, with their trigrams.
  static void nameIndex(std::vector<std::pair<std::string, uint32_t>>& named, CodeIndex::nameList& into) {
    std::stable_sort(named.begin(), named.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    into.folded.reserve(named.size());
    into.ids.reserve(named.size());
    for (auto& [name, id] : named) {
      const auto pos = static_cast<uint32_t>(into.folded.size());
      into.folded.push_back(foldASCII(name));
      into.ids.push_back(id);
      const std::string& f = into.folded.back();
      for (size_t i = 0; i + 3 <= f.size(); ++i) {
        auto& at = into.trigrams[trigramAt(f, i)];
        if (at.empty() || at.back() != pos) at.push_back(pos);
      }
    }
  }

  // Every table's codes and names, stamped with the generation read before them.
  bool run(const Context& ctx, db::DB& db, int64_t generation) {
    out.generation_ = generation;
    std::vector<std::pair<std::string, uint32_t>> item_names, variant_names;
    bool ok = eachRow(ctx, db, kItems, [&](db::Rows& r) {
      std::string id, name;
      std::optional<std::string> sku;
      if (!r.Scan(id, sku, name)) return false;
      const uint32_t at = intern(items, std::move(id));
      if (sku) out.item_skus_.try_emplace(std::move(*sku), at);
      item_names.emplace_back(std::move(name), at);
      return true;
    });
    ok = ok && eachRow(ctx, db, kVariants, [&](db::Rows& r) {
      std::string id, item, name;
      std::optional<std::string> sku;
      if (!r.Scan(id, item, sku, name)) return false;
      if (!placeOf(items, item)) return true;
      const uint32_t at = intern(variants, std::move(id));
      if (sku) out.variant_skus_.try_emplace(std::move(*sku), at);
      variant_names.emplace_back(std::move(name), at);
      return true;
    });
    ok = ok && codesOf(ctx, db, kItemBarcodes, items, out.item_barcodes_) &&
         codesOf(ctx, db, kVariantBarcodes, variants, out.variant_barcodes_) &&
         eachRow(ctx, db, kQuickButtons, [&](db::Rows& r) {
           std::string code, item;
           if (!r.Scan(code, item)) return false;
           if (placeOf(items, item)) out.quick_buttons_.insert(std::move(code));
           return true;
         });
    if (!ok) return false;
    nameIndex(item_names, out.item_names_);
    nameIndex(variant_names, out.variant_names_);
    return true;
  }
};

namespace {

std::optional<int64_t> generationNow(const Context& ctx, db::DB& db) {
  auto g = SellScreenRepo().SellGeneration(ctx, db);
  if (!g || !*g) return std::nullopt;
  return **g;
}

// The slot's index when it stands for gen (null for a catalogue too large).
std::optional<std::shared_ptr<const CodeIndex>> indexAt(slot& s, int64_t gen) {
  std::lock_guard lk(s.mu);
  if (s.too_large && s.too_large_at == gen) return std::shared_ptr<const CodeIndex>();
  if (s.index && s.index->Generation() == gen) return s.index;
  return std::nullopt;
}

// Builds the index of the generation now, unless another build just did.
std::shared_ptr<const CodeIndex> buildIndex(const Context& ctx, db::DB& db, slot& s) {
  std::lock_guard build(s.build_mu);
  auto now = generationNow(ctx, db);
  if (!now) return nullptr;
  if (auto hit = indexAt(s, *now)) return *hit;
  // The codes are read after the counter: at worst they are newer than the
  // stamp, and the next look-up builds again.
  codeIndexBuilder b;
  const bool ok = b.run(ctx, db, *now);
  g_builds.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lk(s.mu);
  if (!ok) {
    s.index.reset();
    // Too large stays so until the catalogue changes; a failed read is tried again.
    s.too_large = b.codes > kMaxIndexedCodes;
    s.too_large_at = *now;
    return nullptr;
  }
  s.too_large = false;
  s.index = std::make_shared<const CodeIndex>(std::move(b.out));
  return s.index;
}

}  // namespace

std::shared_ptr<const CodeIndex> CurrentCodeIndex(const Context& ctx, db::DB& db) {
  auto now = generationNow(ctx, db);
  if (!now) return nullptr;
  auto s = slotFor(db.ID());
  if (auto hit = indexAt(*s, *now)) return *hit;
  {
    std::lock_guard lk(s->mu);
    if (s->kept) {
      s->wanted = true;
      s->wake.notify_one();
      return nullptr;
    }
  }
  return buildIndex(ctx, db, *s);
}

void KeepCodeIndex(const Context& ctx, db::DB& db) {
  auto s = slotFor(db.ID());
  std::unique_lock lk(s->mu);
  s->kept = true;
  s->wanted = true;  // built at once, for the first scan
  while (WaitUntil(ctx, s->wake, lk, [&] { return s->wanted; })) {
    s->wanted = false;
    lk.unlock();
    // The build leaves its index in the slot; a failed read is tried again at the next look-up.
    (void)buildIndex(ctx, db, *s);
    lk.lock();
  }
  s->kept = false;
}

uint64_t CodeIndexBuildsSoFar() { return g_builds.load(std::memory_order_relaxed); }

}  // namespace cv::catalog
