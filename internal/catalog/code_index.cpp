#include "internal/catalog/code_index.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>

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

bool CodeIndex::codeTable::Add(std::string_view text, uint32_t value) {
  // At most three in four slots taken.
  if (slots_.empty() || (entries_.size() + 1) * 4 > slots_.size() * 3) grow();
  size_t at = slotOf(text);
  if (slots_[at] != 0) return false;
  entries_.push_back({static_cast<uint32_t>(text_.size()), static_cast<uint32_t>(text.size()), value});
  text_.append(text);
  slots_[at] = static_cast<uint32_t>(entries_.size());
  return true;
}

const uint32_t* CodeIndex::codeTable::Find(std::string_view text) const {
  if (slots_.empty()) return nullptr;
  uint32_t at = slots_[slotOf(text)];
  return at == 0 ? nullptr : &entries_[at - 1].value;
}

// The slot holding the text, or the empty one where it would go.
size_t CodeIndex::codeTable::slotOf(std::string_view text) const {
  const size_t mask = slots_.size() - 1;
  for (size_t at = std::hash<std::string_view>{}(text) & mask;; at = (at + 1) & mask) {
    uint32_t e = slots_[at];
    if (e == 0 || textOf(entries_[e - 1]) == text) return at;
  }
}

void CodeIndex::codeTable::grow() {
  slots_.assign(std::max<size_t>(16, slots_.size() * 2), 0);
  for (uint32_t i = 0; i < entries_.size(); ++i) slots_[slotOf(textOf(entries_[i]))] = i + 1;
}

void CodeIndex::codeTable::Seal() {
  text_.shrink_to_fit();
  entries_.shrink_to_fit();
}

std::optional<std::string_view> CodeIndex::firstNamed(const nameList& names, std::string_view text) const {
  if (text.empty()) return std::nullopt;
  const std::string want = foldASCII(text);
  const auto count = static_cast<uint32_t>(names.ids.size());
  auto hit = [&](uint32_t pos) { return names.Name(pos).find(want) != std::string_view::npos; };
  if (want.size() < 3) {
    for (uint32_t pos = 0; pos < count; ++pos) {
      if (hit(pos)) return id(names.ids[pos]);
    }
    return std::nullopt;
  }
  // Every name holding the text holds each of its runs: the rarest run's
  // holders, in name order, are the only candidates.
  std::span<const uint32_t> fewest;
  bool any = false;
  for (size_t i = 0; i + 3 <= want.size(); ++i) {
    auto k = std::lower_bound(names.runs.begin(), names.runs.end(), trigramAt(want, i));
    if (k == names.runs.end() || *k != trigramAt(want, i)) return std::nullopt;
    const size_t run = static_cast<size_t>(k - names.runs.begin());
    std::span<const uint32_t> holders(names.holders.data() + names.run_from[run],
                                      names.run_from[run + 1] - names.run_from[run]);
    if (!any || holders.size() < fewest.size()) fewest = holders;
    any = true;
  }
  for (uint32_t pos : fewest) {
    if (hit(pos)) return id(names.ids[pos]);
  }
  return std::nullopt;
}

struct codeIndexBuilder {
  CodeIndex out;
  // The active items and sellable variants, each id to its place.
  CodeIndex::codeTable items, variants;
  std::unordered_map<uint32_t, uint32_t> variant_item;  // a variant's place to its item's
  size_t codes = 0;

  void codedVariantOf(uint32_t item) { out.coded_variant_items_.Add(out.id(item), 0); }

  uint32_t intern(CodeIndex::codeTable& into, std::string_view id) {
    const auto at = static_cast<uint32_t>(out.id_starts_.size() - 1);
    if (!into.Add(id, at)) return *into.Find(id);
    out.id_text_.append(id);
    out.id_starts_.push_back(static_cast<uint32_t>(out.id_text_.size()));
    return at;
  }

  // Runs take on every row; false when a read fails or the catalogue
  // outgrows the index.
  template <class Take>
  bool eachRow(const Context& ctx, db::DB& db, std::string_view sql, const Take& take) {
    auto rows = db.Query(ctx, sql);
    if (!rows) return false;
    while (rows->Next()) {
      if (++codes > kMaxIndexedCodes || !take(rows->stmt())) return false;
    }
    return static_cast<bool>(rows->Err());
  }

  // Rows of (code, owner id): the codes of owners in the set.
  bool codesOf(const Context& ctx, db::DB& db, std::string_view sql, const CodeIndex::codeTable& owners,
               CodeIndex::codeTable& into) {
    return eachRow(ctx, db, sql, [&](const db::Stmt& r) {
      if (const uint32_t* at = owners.Find(r.Text(1))) into.Add(r.Text(0), *at);
      return true;
    });
  }

  // The names in name order, ties in the order read, with their runs. The
  // runs are counted first and their holders then written in place, in name
  // order: a list of every (run, name) pair to sort took 8 bytes a run of
  // every name, some 12 MB over 100,000 names, on top of the index itself.
  static void nameIndex(std::vector<std::pair<std::string, uint32_t>>& named, CodeIndex::nameList& into) {
    std::stable_sort(named.begin(), named.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    into.starts.reserve(named.size() + 1);
    into.ids.reserve(named.size());
    for (auto& [name, id] : named) {
      into.starts.push_back(static_cast<uint32_t>(into.folded.size()));
      into.ids.push_back(id);
      into.folded.append(foldASCII(name));
      std::string().swap(name);
    }
    into.starts.push_back(static_cast<uint32_t>(into.folded.size()));
    into.folded.shrink_to_fit();
    std::vector<std::pair<std::string, uint32_t>>().swap(named);
    const auto count = static_cast<uint32_t>(into.ids.size());
    // Each of a name's runs once, ascending.
    std::vector<uint32_t> runs_of;
    auto eachRun = [&](uint32_t pos, const auto& take) {
      const std::string_view f = into.Name(pos);
      runs_of.clear();
      for (size_t i = 0; i + 3 <= f.size(); ++i) runs_of.push_back(trigramAt(f, i));
      std::sort(runs_of.begin(), runs_of.end());
      runs_of.erase(std::unique(runs_of.begin(), runs_of.end()), runs_of.end());
      for (uint32_t run : runs_of) take(run);
    };
    std::unordered_map<uint32_t, uint32_t> at;  // run -> how many names hold it, then where its next holder goes
    for (uint32_t pos = 0; pos < count; ++pos) eachRun(pos, [&](uint32_t run) { ++at[run]; });
    into.runs.reserve(at.size());
    for (const auto& [run, n] : at) into.runs.push_back(run);
    std::sort(into.runs.begin(), into.runs.end());
    into.run_from.reserve(into.runs.size() + 1);
    uint32_t from = 0;
    for (uint32_t run : into.runs) {
      into.run_from.push_back(from);
      from += std::exchange(at[run], from);
    }
    into.run_from.push_back(from);
    into.holders.resize(from);
    for (uint32_t pos = 0; pos < count; ++pos) eachRun(pos, [&](uint32_t run) { into.holders[at[run]++] = pos; });
  }

  // Every table's codes and names, stamped with the generation read before them.
  bool run(const Context& ctx, db::DB& db, int64_t generation) {
    out.generation_ = generation;
    std::vector<std::pair<std::string, uint32_t>> item_names, variant_names;
    bool ok = eachRow(ctx, db, kItems, [&](const db::Stmt& r) {
      const uint32_t at = intern(items, r.Text(0));
      if (!r.IsNull(1)) out.item_skus_.Add(r.Text(1), at);
      item_names.emplace_back(std::string(r.Text(2)), at);
      return true;
    });
    ok = ok && eachRow(ctx, db, kVariants, [&](const db::Stmt& r) {
      const uint32_t* item = items.Find(r.Text(1));
      if (!item) return true;
      const uint32_t at = intern(variants, r.Text(0));
      variant_item.emplace(at, *item);
      if (!r.IsNull(2)) {
        out.variant_skus_.Add(r.Text(2), at);
        codedVariantOf(*item);
      }
      variant_names.emplace_back(std::string(r.Text(3)), at);
      return true;
    });
    ok = ok && codesOf(ctx, db, kItemBarcodes, items, out.item_barcodes_) &&
         eachRow(ctx, db, kVariantBarcodes, [&](const db::Stmt& r) {
           if (const uint32_t* at = variants.Find(r.Text(1))) {
             out.variant_barcodes_.Add(r.Text(0), *at);
             codedVariantOf(variant_item.at(*at));
           }
           return true;
         }) &&
         eachRow(ctx, db, kQuickButtons, [&](const db::Stmt& r) {
           if (items.Find(r.Text(1))) out.quick_buttons_.Add(r.Text(0), 0);
           return true;
         });
    if (!ok) return false;
    nameIndex(item_names, out.item_names_);
    nameIndex(variant_names, out.variant_names_);
    out.id_text_.shrink_to_fit();
    out.id_starts_.shrink_to_fit();
    for (CodeIndex::codeTable* t : {&out.item_barcodes_, &out.variant_barcodes_, &out.item_skus_, &out.variant_skus_,
                                     &out.quick_buttons_, &out.coded_variant_items_}) {
      t->Seal();
    }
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
