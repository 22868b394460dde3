// The shop's enabled barcode symbologies: the setting, its default and the
// per-handle cache that every scan reads.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "catimport/barcode/barcode.h"
#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/settings/settings_internal.h"
#include "internal/settings/settings_repo.h"

namespace cv::settings {

const Error ErrBarcodeSymbologyRequired("at least one barcode symbology must stay enabled");

// Called between decoding the stored value and caching it, so a test can slip a write into that
// gap; null means no call.
void (*symbologyLoadedHookForTest)(const db::DB& handle) = nullptr;

namespace {

// A JSON list of texts, or nothing when the value is not one.
std::optional<std::vector<std::string>> decodeIDs(std::string_view value, std::string* why = nullptr) {
  try {
    // Bad syntax and a wrong shape both land in the catch: {"a": 1} parses, but get() throws
    // because it is not an array, just as it does for a list holding a number.
    return nlohmann::json::parse(value).get<std::vector<std::string>>();
  } catch (const nlohmann::json::exception& e) {
    if (why) *why = e.what();
    return std::nullopt;
  }
}

}  // namespace

// The order is the registry's own, and it shows: the list is stored and compared in this order.
std::vector<std::string> DefaultEnabledBarcodeSymbologyIDs() {
  std::vector<std::string> out;
  const barcode::Registry& registry = barcode::Shared();
  for (const auto& s : registry.entries()) {
    // Scale labels start disabled: on a shop without scales a code beginning
    // with 2 or 02 is an ordinary product code.
    if (s.ID == "EAN13_WEIGHT_PREFIX2X" || s.ID == "EAN13_PRICE_PREFIX02") continue;
    out.push_back(s.ID);
  }
  return out;
}

std::vector<std::string> nonBlankSymbologyIDs(std::span<const std::string> ids) {
  std::vector<std::string> out;
  for (const std::string& id : ids) {
    // Trimming only decides whether the id is blank; the id itself is kept as written.
    if (!TrimUnicodeSpace(id).empty()) out.push_back(id);
  }
  return out;
}

// The list is never null: when a read, create or parse fails, the defaults go back with the error
// beside them. Such a failure is not cached, so the next call reads the setting again.
SettingsRepo::EnabledSymbologies SettingsRepo::EnabledBarcodeSymbologies(const Context& ctx, db::Querier& q) const {
  // The generation must be taken before the setting is read. Taken afterwards, it could already
  // count a write that the read missed, and the old list would then be cached as current.
  cachedSymbologies cached = barcodeSymbologyCache(*db_);
  if (cached.list) return {std::move(cached.list), std::nullopt};
  auto defaults = std::make_shared<const std::vector<std::string>>(DefaultEnabledBarcodeSymbologyIDs());
  auto stored = Get(ctx, q, kBarcodeSymbologiesKey);
  if (!stored) return {defaults, stored.error()};
  std::string value;
  if (*stored) {
    value = std::move(**stored);
  } else {
    // The first read of a shop without the setting writes the defaults. If another caller created
    // the row in between, its value comes back and is the one used.
    auto created = GetOrCreate(ctx, q, kBarcodeSymbologiesKey, nlohmann::json(*defaults).dump());
    if (!created) return {defaults, created.error()};
    value = std::move(*created);
  }
  std::string why;
  auto decoded = decodeIDs(value, &why);
  if (!decoded) return {defaults, Errorf("parse setting {}: {}", kBarcodeSymbologiesKey, why)};
  std::vector<std::string> ids = std::move(*decoded);
  ids = nonBlankSymbologyIDs(ids);
  // A list with nothing usable in it, such as [] or [" "], counts as the defaults and is cached as
  // such; the stored text stays as it is.
  auto list = ids.empty() ? defaults : std::make_shared<const std::vector<std::string>>(std::move(ids));
  if (symbologyLoadedHookForTest) symbologyLoadedHookForTest(*db_);
  cacheEnabledSymbologies(*db_, cached.generation, list);
  return {list, std::nullopt};
}

// Works out the list after a toggle and stores nothing, so the preview and the real write share
// one rule. With ["CODE39", "EAN8", "CODE39"] stored, turning CODE39 off gives ["EAN8"], and
// turning it on changes nothing.
Result<std::vector<std::string>> nextBarcodeSymbologySet(const std::optional<std::string>& stored, std::string_view id,
                                                         bool enabled) {
  std::vector<std::string> list = DefaultEnabledBarcodeSymbologyIDs();
  if (stored) {
    // A value that is not a list is overwritten by the toggle, not refused:
    // the settings page is how a shop repairs it.
    if (auto decoded = decodeIDs(*stored)) {
      if (auto kept = nonBlankSymbologyIDs(*decoded); !kept.empty()) list = std::move(kept);
    }
  }
  // Ids are compared byte for byte and not checked against the registry: "ean8" does not match
  // "EAN8", and turning an unknown id on appends it.
  bool present = std::find(list.begin(), list.end(), id) != list.end();
  if (!enabled) std::erase(list, id);
  if (enabled && !present) list.emplace_back(id);
  // Reached only by turning off the last id left, since turning one on leaves at least that one in
  // the list.
  if (list.empty()) return Fail(ErrBarcodeSymbologyRequired);
  return list;
}

Status SettingsRepo::SetEnabledBarcodeSymbologies(const Context& ctx, db::Querier& q,
                                                  std::span<const std::string> ids) const {
  // Set drops the cache after its write.
  return Set(ctx, q, kBarcodeSymbologiesKey, nlohmann::json(std::vector<std::string>(ids.begin(), ids.end())).dump());
}

// Returns the list as stored. The row is read through the transaction and written with
// upsertSettingRow, so the cache must be dropped here; Set is not involved.
Result<std::vector<std::string>> SettingsRepo::SetBarcodeSymbologyEnabled(const Context& ctx, db::Querier& q,
                                                                          std::string_view id, bool enabled) const {
  auto fail = [&](const Error& e) { return Fail(Wrap(e, fmt::format("set barcode symbology {}", id))); };
  // Read and write under the write lock, so two toggles at once each see the
  // other's result.
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return fail(tx.error());
  std::optional<std::string> stored;
  std::string v;
  if (auto st = tx->QueryRow(ctx, "SELECT value FROM settings WHERE key = ?", kBarcodeSymbologiesKey).Scan(v); st) {
    stored = std::move(v);
  } else if (!Is(st.error(), db::ErrNoRows)) {
    return fail(st.error());
  }
  auto next = nextBarcodeSymbologySet(stored, id, enabled);
  // Leaves before any write, and the refusal goes back without the prefix that the other errors
  // get.
  if (!next) return Fail(next.error());
  if (auto st = upsertSettingRow(ctx, *tx, kBarcodeSymbologiesKey, nlohmann::json(*next).dump(),
                                 settingsTimestamp(clock::Now()));
      !st) {
    return fail(st.error());
  }
  if (auto st = tx->Commit(); !st) return fail(st.error());
  // Only after the commit: dropped earlier, a load in between could read the old row under the new
  // generation and keep it.
  invalidateBarcodeSymbologyCache(*db_);
  return next;
}

// A preview that takes no write lock, so a toggle made later may start from a different list and
// end in a different one.
Result<std::vector<std::string>> SettingsRepo::NextBarcodeSymbologySet(const Context& ctx, db::Querier& q,
                                                                       std::string_view id, bool enabled) const {
  auto stored = Get(ctx, q, kBarcodeSymbologiesKey);
  if (!stored) return Fail(Wrap(stored.error(), fmt::format("next barcode symbology set {}", id)));
  return nextBarcodeSymbologySet(*stored, id, enabled);
}

// For code that changes the row without going through this store's writers, which drop the cache
// themselves.
void SettingsRepo::InvalidateBarcodeSymbologies() const { invalidateBarcodeSymbologyCache(*db_); }

}  // namespace cv::settings
