/*
 * Writes the rows of a parsed catalogue file to the database one after another and reports on them
 * in two places: the row's own status text and the counters of a CommitSummary. CommitRows drives
 * the loop. It gets category and tax code ids from a per-call cache, builds the item, commits it,
 * and then gathers the notes that end up in the status. Takeaway rates are collected during the
 * loop and handed to saveOverrides afterwards, because they are keyed by tax codes that exist only
 * once the rows have been handled. Statuses come from a translator, while error details go to the
 * log.
 */
#include "catimport/importcommit/row_commit.h"

#include <cmath>
#include <map>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "catimport/catalogrules/catalogrules.h"
#include "catimport/iconmatch/icon_matcher.h"
#include "catimport/importpreview/preview_texts.h"
#include "catimport/takeaway/takeaway_overrides.h"
#include "internal/audit/audit_repo.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/catalog/catalog_repo.h"
#include "internal/catalog/gift_voucher_item.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/db/savepoint.h"
#include "internal/db/storage_error.h"
#include "internal/imaging/imaging.h"
#include "internal/logging/logger.h"
#include "internal/pluginreg/plugin_repo.h"
#include "internal/stock/stock_repo.h"

namespace cv::importcommit {

namespace {

constexpr std::string_view kGiftVoucher = "gift_voucher";
// Upper limit handed to DownscaleMaxEdge for a photo before it is stored.
constexpr int kPhotoEdge = 1600;

bool nameRuleError(const Error& e) { return Is(e, catalogrules::ErrNameNotSingleLine); }

// The row's status for a text the catalogue's bounds refused; empty for any other error.
std::string tooLongStatus(const importpreview::Translator& t, const Error& e, std::string_view name_key) {
  // The same too-long error can come from a department, a category or an item name, so the caller
  // passes the text key that fits its step. The code and description errors need no such choice.
  if (Is(e, catalogrules::ErrNameTooLong)) return t.T(name_key);
  if (Is(e, catalogrules::ErrCodeTooLong)) return t.T("import.status.sku_too_long");
  if (Is(e, catalogrules::ErrDescriptionTooLong)) return t.T("import.status.description_too_long");
  return {};
}

// Per-request caches of the category tree and the tax codes.
class lookups {
 public:
  lookups(const Context& ctx, db::DB& db) : ctx_(ctx), db_(db) {}

  Result<std::string> category(std::string_view name, std::string_view parent) {
    // Trimming and ASCII folding let "Drinks" and " drinks" share one entry, so the second row
    // costs no query. The NUL byte keeps name and parent apart, and the parent id is part of the
    // key because the same category name may sit under two departments. The repository still
    // receives the name as the file wrote it.
    std::string key = importpreview::asciiFoldLower(TrimSpace(name));
    key.push_back('\0');
    key.append(parent);
    if (auto it = categories_.find(key); it != categories_.end()) return it->second;
    auto id = repo_.EnsureCategoryUnder(ctx_, db_, name, parent);
    if (!id) return Fail(id.error());
    categories_.emplace(std::move(key), *id);
    return *id;
  }

  Result<catalog::FoundTaxCode> taxCode(int64_t rate, std::optional<int64_t> takeaway) {
    // A missing takeaway rate leaves nothing after the NUL, which keeps it distinct from a
    // takeaway rate of 0. Rates are in hundredths of a percent: 19% with 7% takeaway gives "1900",
    // NUL, "700".
    std::string key = std::to_string(rate);
    key.push_back('\0');
    if (takeaway) key += std::to_string(*takeaway);
    // A cached code is reported as not created, so the caller's TaxCodesCreated counts a new code
    // once however many rows use it.
    if (auto it = taxes_.find(key); it != taxes_.end()) return catalog::FoundTaxCode{it->second, false};
    auto found = repo_.FindOrCreateTaxCode(ctx_, db_, rate, takeaway);
    if (!found) return Fail(found.error());
    taxes_.emplace(std::move(key), found->ID);
    return *found;
  }

 private:
  const Context& ctx_;
  db::DB& db_;
  catalog::CatalogRepo repo_;
  std::map<std::string, std::string> categories_;
  std::map<std::string, std::string> taxes_;
};

// Marks the row as both failed and skipped, and clears the warning so that it does not count as
// created with notes. It adds to the failure count on every call, so a row must pass through here
// at most once; callers in the loop follow it with continue.
void failRow(RowView& row, std::string status, CommitSummary& sum) {
  row.Failed = true;
  row.Skipped = true;
  row.Warned = false;
  row.Status = std::move(status);
  ++sum.Failed;
}

// A row the store refused: one the full disk refused says so, whatever step
// it was at, where the step's own words would say only that it failed.
void failRow(RowView& row, std::string status, CommitSummary& sum, const Error& cause,
             const importpreview::Translator& t) {
  failRow(row, db::IsNoSpace(cause) ? t.T("common.error.storage") : std::move(status), sum);
}

// Takes the takeaway rates to the tax plug-in, as far as it is installed.
void saveOverrides(const Context& ctx, db::DB& db, const takeaway::Overrides& overrides, CommitSummary& sum) {
  if (overrides.empty()) return;
  pluginreg::PluginRepo plugins;
  // Being active is asked first, because only an active plug-in gets the rates merged. The second
  // query is needed to tell an installed plug-in that is switched off from one that is absent. An
  // error in either query sets OverridesNotSaved, so the caller can tell it from a plug-in that
  // simply isn't there.
  auto active = plugins.PluginActive(ctx, db, takeaway::kTaxDEPluginID);
  if (!active) {
    logging::L().Errorf("[import] check {} installed: {}", takeaway::kTaxDEPluginID, active.error());
    sum.OverridesNotSaved = true;
    return;
  }
  if (*active) {
    auto merged = takeaway::mergeTakeawayOverrides(ctx, db, overrides);
    sum.TakeawaySet = merged.Added;
    sum.OverridesNotSaved = merged.Failed;
    return;
  }
  auto found = plugins.GetPlugin(ctx, db, takeaway::kTaxDEPluginID, "");
  if (!found) {
    logging::L().Errorf("[import] check {} existence: {}", takeaway::kTaxDEPluginID, found.error());
    sum.OverridesNotSaved = true;
    return;
  }
  // Installed but switched off: its activation reconciles the catalogue's rates then.
  sum.PluginDisabled = found->found;
}

}  // namespace

// Every early return yields two empty strings, which the caller reads as "nothing retired". A
// check that fails with an error counts as a reason to keep the item.
std::pair<std::string, std::string> retireSeededGiftVoucherItem(const Context& ctx, db::DB& db,
                                                                 const std::function<bool(std::string_view)>& in_basket) {
  catalog::GiftVoucherItemRepo vouchers;
  auto seeded = vouchers.SeededGiftVoucherItemID(ctx, db);
  if (!seeded) {
    logging::L().Errorf("[import] seeded gift voucher item: {}", seeded.error());
    return {};
  }
  if (!seeded->Found) return {};
  // Checked before the store is asked: its own refusal forgets the seeded
  // item, and an item a cashier is ringing up must be tried again later.
  if (in_basket && in_basket(seeded->ID)) return {};
  // Searches the stored payload text for "item_id":"<id>" instead of parsing it, so it depends on
  // the payload being written as compact JSON with that key. The closing quote is part of the
  // pattern so that an id does not match a longer one that begins with it.
  auto held = db.QueryRow(ctx,
                          "SELECT EXISTS (SELECT 1 FROM held_sales WHERE instr(payload, '\"item_id\":\"' || ?1 || '\"') > 0)",
                          seeded->ID)
                  .Get<int64_t>();
  if (!held) {
    logging::L().Errorf("[import] seeded gift voucher item: basket check: {}", held.error());
    return {};
  }
  if (*held != 0) return {};
  auto retired = vouchers.RetireSeededGiftVoucherItem(ctx, db);
  if (!retired) {
    logging::L().Errorf("[import] seeded gift voucher item: {}", retired.error());
    return {};
  }
  if (!retired->Removed) return {};
  return {retired->ID, retired->Name};
}

bool UntrackedForWantOfStock(const importparse::ImportItem& it) {
  // A cell reading 0 sets HasStock and so keeps the item tracked, while a blank cell does not. A
  // cell that raised a StockIssue is not treated as blank, and an explicit yes or no in the
  // tracking column takes precedence over this rule.
  return !it.HasStock && it.StockIssue.empty() && !it.HasTracksStock && !(it.ItemType == kGiftVoucher);
}

bool ImportedItemUntracked(const importparse::ImportItem& it) {
  // A gift voucher is untracked even if the row asks for tracking. For other types an explicit yes
  // keeps the count even when the row gives no stock.
  return (it.HasTracksStock && !it.TracksStock) || it.ItemType == kGiftVoucher || UntrackedForWantOfStock(it);
}

// Needs in.T to be set, and every row that is not skipped must point to its item. Rows are changed
// in place; those already skipped keep their status and touch no counter except the audit's row
// total.
CommitSummary CommitRows(const Context& ctx, db::DB& db, RowViews& rows, const CommitInput& in,
                         const CommitHooks& hooks) {
  const importpreview::Translator& t = *in.T;
  CommitSummary sum;
  catalog::CatalogRepo repo;
  catalog::BarcodeRepo codes(db);
  stock::StockRepo stock_repo;
  lookups cache(ctx, db);
  takeaway::Overrides overrides;
  iconmatch::IconMatcher default_icons;
  const iconmatch::IconMatcher& icons = in.Icons ? *in.Icons : default_icons;

  const auto store_photo = hooks.StorePhoto ? hooks.StorePhoto
                                            : [](const Context&, std::string_view, const imaging::Image&) -> Status {
                                                return Fail(Error("no photo store"));
                                              };
  // The SKUs the preview promised its rows (as shown, or as edited): a row
  // that had none to show (a corrected one) must not take one of them.
  catalog::SKUSet promised;
  if (in.FromStage && in.Form) {
    for (const RowView& r : rows) {
      // Rows that carry their own SKU in the file are left out, since the form value is not used
      // for them. The form field is named after the row's Idx, not its position in this loop, and
      // the lookup further down must build the same name.
      if (r.Skipped || !r.Item->SKU.empty()) continue;
      std::string edited = TrimmedCopy(in.Form(fmt::format("row_sku_{}", r.Idx)));
      if (!edited.empty()) promised.insert(std::move(edited));
    }
  }
  int64_t started = 0;
  for (RowView& row : rows) {
    if (row.Skipped) continue;
    // The reservation is kept alive row by row: a long commit must not lose it
    // to the lapse and run beside a second commit of the same file.
    if (!sum.Stopped && started++ > 0 && hooks.RefreshReservation && !hooks.RefreshReservation()) {
      logging::L().Errorf("[import] commit reservation lapsed; the remaining rows are not written");
      sum.Stopped = true;
    }
    // The server stops: the import ends at this row's start, what it made
    // stays and is recorded below.
    if (!sum.Stopped && ctx.Done()) {
      logging::L().Warnf("[import] the server is stopping; the remaining rows are not written");
      sum.Stopped = sum.ServerStopped = true;
    }
    if (sum.Stopped) {
      // The remaining rows are still walked and marked, so each of them shows why it was not
      // written and is counted as failed instead of keeping a stale status.
      failRow(row, t.T(sum.ServerStopped ? "import.status.not_written_server_stopped" : "import.status.item_failed"),
              sum);
      continue;
    }
    importparse::ImportItem& it = *row.Item;
    const std::string name = it.Name.str();
    row.Warned = false;

    std::string department_id;
    // Runs on the database itself, before the row's transaction opens, so a cached id stays valid
    // for later rows even if this row is abandoned.
    if (!it.Department.empty()) {
      auto id = cache.category(it.Department.view(), "");
      if (!id) {
        logging::L().Errorf("[import] ensure department \"{}\": {}", catalogrules::Abridged(it.Department.view()),
                            id.error());
        std::string status = tooLongStatus(t, id.error(), "import.status.department_too_long");
        failRow(row,
                !status.empty() ? status
                                : t.T(nameRuleError(id.error()) ? "import.status.department_invalid_characters"
                                                                : "import.status.department_failed"),
                sum, id.error(), t);
        continue;
      }
      department_id = *id;
    }
    // A row with only a department is filed directly under it. With both given, the category is
    // looked up below the department, so "Cola" in "Drinks" becomes a child of "Drinks".
    std::string category_id = department_id;
    if (!it.Category.empty()) {
      auto id = cache.category(it.Category.view(), department_id);
      if (!id) {
        logging::L().Errorf("[import] ensure category \"{}\": {}", catalogrules::Abridged(it.Category.view()),
                            id.error());
        std::string status = tooLongStatus(t, id.error(), "import.status.category_too_long");
        failRow(row,
                !status.empty() ? status
                                : t.T(nameRuleError(id.error()) ? "import.status.category_invalid_characters"
                                                                : "import.status.category_failed"),
                sum, id.error(), t);
        continue;
      }
      category_id = *id;
    }
    // A takeaway rate equal to the normal rate adds nothing: 19 and 19 gives a plain 19% code and
    // no override, whereas 19 and 7 gives a code of its own and an override.
    const bool takeaway_counts = it.HasTakeaway && it.TakeawayRateBP != it.TaxRateBP;
    std::string tax_code_id;
    if (it.HasTax) {
      std::optional<int64_t> tk;
      if (takeaway_counts) tk = it.TakeawayRateBP;
      auto code = cache.taxCode(it.TaxRateBP, tk);
      if (!code) {
        logging::L().Errorf("[import] find/create tax code ({},{}) for \"{}\": {}", it.TaxRateBP,
                            tk ? std::to_string(*tk) : std::string("none"), name, code.error());
        failRow(row, t.T("import.status.tax_code_failed"), sum, code.error(), t);
        continue;
      }
      tax_code_id = code->ID;
      if (code->Created) ++sum.TaxCodesCreated;
    }
    // A takeaway rate with no normal rate cannot be attached to a tax code. The item is created
    // without one and the row gets a note.
    const bool takeaway_only = it.HasTakeaway && !it.HasTax;

    std::string sku = it.SKU.str();
    bool sku_from_form = false;
    // The file's own SKU wins; an edited value is used only where the file had none. The flag
    // later selects the status text that names the SKU.
    if (in.FromStage && sku.empty() && in.Form) {
      std::string edited = TrimmedCopy(in.Form(fmt::format("row_sku_{}", row.Idx)));
      if (!edited.empty()) {
        sku = std::move(edited);
        sku_from_form = true;
      }
    }
    const bool gift = it.ItemType == kGiftVoucher;

    catalog::CatalogRepo::ItemInput item;
    item.SKU = sku;
    item.Name = name;
    item.BasePrice = it.PriceMinor;
    item.Unit = "each";
    if (!category_id.empty()) item.CategoryID = category_id;
    if (!tax_code_id.empty()) item.TaxCodeID = tax_code_id;
    item.IsWeighed = it.IsWeighed;
    item.Description = it.Description.str();
    item.IsActive = true;
    item.StockUntracked = ImportedItemUntracked(it);
    item.AgeRestricted = it.AgeRestricted;
    item.ItemType = it.ItemType.str();
    item.NetQuantityValue = it.NetQuantityValue;
    item.NetQuantityUnit = it.NetQuantityUnit;

    // Worked out before the write lock is taken: a row without a photo gets
    // its placeholder icon inside the row's transaction.
    const bool has_image = !it.ImageData.empty();
    const std::string icon = has_image ? std::string() : icons.IconPath(name, it.Category.view());

    // From here until Commit, a continue abandons the transaction and everything written through
    // tx, including the item.
    auto tx = db::TxScope::Begin(ctx, db);
    if (!tx) {
      logging::L().Errorf("[import] begin transaction for item \"{}\": {}", name, tx.error());
      failRow(row, t.T("import.status.item_failed"), sum, tx.error(), t);
      continue;
    }
    // Needed only when SKUs have been promised to other rows. Passing the set makes the proposed
    // number avoid them; otherwise a blank SKU is left for CreateItem to fill.
    if (item.SKU.empty() && !promised.empty()) {
      // Under the write lock, so the number is still free when the row lands;
      // on failure the store numbers the item itself.
      if (auto next = repo.PreviewItemSKU(ctx, *tx, it.Department.view(), it.Category.view(), &promised)) {
        item.SKU = *next;
        sku = *next;
      }
    }
    auto item_id = repo.CreateItem(ctx, *tx, item);
    if (!item_id) {
      // Such a row counts neither as created nor as failed, so the two counters need not add up to
      // the number of rows.
      if (Is(item_id.error(), catalog::ErrSKUInUse)) {
        // Taken since the preview: the row was not imported, nothing failed.
        row.Skipped = true;
        row.Status = t.T("import.status.sku_already_in_catalog");
      } else {
        logging::L().Errorf("[import] create item \"{}\": {}", catalogrules::Abridged(name), item_id.error());
        std::string status = tooLongStatus(t, item_id.error(), "import.status.name_too_long");
        failRow(row,
                !status.empty() ? status
                                : t.T(nameRuleError(item_id.error()) ? "import.status.name_invalid_characters"
                                                                     : "import.status.item_failed"),
                sum, item_id.error(), t);
      }
      continue;
    }
    // Unlike the stock, icon and barcode steps below, a failure here costs the whole item. A gift
    // voucher's reorder level is ignored, as it keeps no stock.
    if (it.HasReorderLevel && !gift) {
      if (auto st = repo.SetItemReorderLevel(ctx, *tx, *item_id, static_cast<int>(it.ReorderLevel)); !st) {
        logging::L().Errorf("[import] set reorder level for \"{}\": {}", name, st.error());
        failRow(row, t.T("import.status.item_failed"), sum, st.error(), t);
        continue;
      }
    }
    std::string stock_note;
    bool stock_carried = false;
    const bool untracked_source = it.HasTracksStock && !it.TracksStock;
    // The order of the branches decides which note appears. The first one asks for a positive
    // quantity, so -3 on an untracked item is reported as negative, while 5 is reported as not
    // tracked. A quantity of 0 matches no branch: no movement and no note.
    if (untracked_source && it.Stock > 0) {
      stock_note = t.Tf("import.status.stock_not_tracked", {it.Stock});
    } else if (it.Stock < 0) {
      stock_note = t.Tf("import.status.stock_negative_quantity", {it.Stock});
    } else if (it.Stock > 0 && gift) {
      // A voucher item is never stock-tracked: its stock would count nothing.
      stock_note = t.Tf("import.status.stock_not_tracked", {it.Stock});
    } else if (it.Stock > 0 && in.LocationErr) {
      logging::L().Errorf("[import] ensure stock location: {}", *in.LocationErr);
      stock_note = t.T("import.status.stock_location_failed");
    } else if (it.Stock > 0) {
      stock::StockMovementInput m;
      m.ItemID = *item_id;
      m.LocationID = in.LocationID;
      m.Type = "receive";
      m.Quantity = it.Stock;
      m.Reason = "catalog import";
      m.ActorID = in.ActorID;
      // The savepoint confines a failed movement, so the item can still be committed without its
      // stock. stock_carried then stays false and no stock event is sent.
      if (auto mv = stock_repo.RecordStockMovementSavepoint(ctx, *tx, m); !mv) {
        logging::L().Errorf("[import] record stock movement for item {}: {}", *item_id, mv.error());
        stock_note = t.T("import.status.stock_movement_failed");
      } else {
        stock_carried = true;
      }
    }
    // The placeholder icon of a row without a photo and the barcode land in
    // the row's own transaction, each in a savepoint that fails alone: the
    // item stays whatever becomes of them, and the row costs one commit.
    if (!has_image) {
      Status st = db::WithSavepoint(ctx, *tx, "placeholder",
                                    [&] { return repo.EnsureDefaultThumbnail(ctx, *tx, *item_id, icon); });
      if (!st) logging::L().Warnf("[import] set placeholder thumbnail for item \"{}\": {}", name, st.error());
    }
    // Kept until after the commit, because the note makes sense only for an item that has landed.
    std::optional<Error> barcode_err;
    if (!it.Barcode.empty()) {
      catalog::BarcodeInput bc;
      bc.Barcode = it.Barcode.str();
      bc.ItemID = *item_id;
      bc.BarcodeType = it.BarcodeType.str();
      bc.IsPrimary = true;
      if (Status st = db::WithSavepoint(ctx, *tx, "barcode", [&] { return codes.AddBarcode(ctx, *tx, bc); }); !st) {
        barcode_err = st.error();
      }
    }
    // Overrides, photo, stock event and the Created count all come after this point, so a failed
    // commit leaves no trace of the row in any of them.
    if (auto st = tx->Commit(); !st) {
      logging::L().Errorf("[import] commit item \"{}\": {}", name, st.error());
      failRow(row, t.T("import.status.item_failed"), sum, st.error(), t);
      continue;
    }

    // A row with a takeaway rate but no tax rate can reach this with takeaway_counts set; the
    // check on the id keeps it from adding an entry under an empty key.
    if (takeaway_counts && !tax_code_id.empty()) overrides[tax_code_id] = it.TakeawayRateBP;
    std::vector<std::string> notes;
    if (has_image) {
      bool photo_saved = false;
      auto img = imaging::Decode(it.ImageData.view());
      if (!img) {
        logging::L().Warnf("[import] decode image for item \"{}\": {}", name, img.error());
        notes.push_back(t.T(Is(img.error(), imaging::ErrTooManyPixels) ? "import.status.image_too_many_pixels"
                                                                       : "import.status.image_undecodable"));
      } else if (Status st = store_photo(ctx, *item_id, imaging::DownscaleMaxEdge(std::move(*img), kPhotoEdge));
                 !st) {
        logging::L().Errorf("[import] save real photo for item \"{}\": {}", name, st.error());
        notes.push_back(t.T("import.status.image_save_failed"));
      } else {
        photo_saved = true;
      }
      if (!photo_saved) {
        // Goes through db because the row's transaction is already over. The icon has to be worked
        // out here, since the earlier step left it empty for a row with a photo. If this fails
        // too, only the log says so.
        if (Status st = repo.EnsureDefaultThumbnail(ctx, db, *item_id, icons.IconPath(name, it.Category.view())); !st) {
          logging::L().Warnf("[import] set placeholder thumbnail for item \"{}\": {}", name, st.error());
        }
      }
    }
    if (barcode_err) notes.push_back(hooks.BarcodeNote ? hooks.BarcodeNote(ctx, *barcode_err) : barcode_err->message());
    for (auto& w : importpreview::parseTimeImportWarnings(t, in.Locale, it)) notes.push_back(std::move(w));
    if (takeaway_only) notes.push_back(t.T("import.status.tax_takeaway_only"));
    if (!stock_note.empty()) notes.push_back(std::move(stock_note));
    // Announced only after the commit, so listeners never hear of stock that was rolled back.
    if (stock_carried && hooks.StockAdjusted) {
      hooks.StockAdjusted(ctx, StockAdded{*item_id, sku, in.LocationID, it.Stock});
    }

    // The parts are joined in a fixed order: created text, voucher label, then the notes. A
    // voucher with a stock of 4 reads "created (gift voucher); stock not tracked" in the
    // translator's words.
    std::string status = sku_from_form ? t.Tf("import.status.created_generated_sku", {sku})
                                       : t.T("import.status.created");
    if (gift) status += " (" + t.T("catalog.item_type.gift_voucher") + ")";
    if (!notes.empty()) {
      for (const auto& n : notes) status += "; " + n;
      row.Warned = true;
      // Counts rows, not notes, and a warned row is also counted as created.
      ++sum.Warned;
    }
    row.Status = std::move(status);
    ++sum.Created;
    if (gift) ++sum.GiftVouchers;
  }

  // What follows the rows is short and records what they made: it is done
  // even when the server stops.
  const Context after = ctx.Done() ? Context::Background() : ctx;
  saveOverrides(after, db, overrides, sum);
  // Requires a voucher created by this very import; one that failed or was skipped does not
  // trigger the retirement.
  if (sum.GiftVouchers > 0) {
    auto [id, name] = retireSeededGiftVoucherItem(after, db, hooks.InLiveBasket);
    sum.SeededRemovedID = std::move(id);
    sum.SeededRemovedName = std::move(name);
  }

  // "rows" counts every row, including those skipped before the commit. "stopped" reflects the
  // server's stop alone; after a lapsed reservation the unwritten rows show up in "failed".
  nlohmann::json data = {{"format", in.Format},
                         {"created", sum.Created},
                         {"warned", sum.Warned},
                         {"failed", sum.Failed},
                         {"rows", static_cast<int64_t>(rows.size())},
                         {"tax_codes_created", sum.TaxCodesCreated},
                         {"takeaway_overrides_set", sum.TakeawaySet},
                         {"seeded_gift_voucher_item_removed", !sum.SeededRemovedName.empty()},
                         {"seeded_gift_voucher_item_id", sum.SeededRemovedID},
                         {"takeaway_overrides_plugin_disabled", sum.PluginDisabled},
                         {"currency", in.Currency},
                         {"currency_confirmed_this_import", in.CurrencyConfirmedThisImport},
                         {"stopped", sum.ServerStopped}};
  const std::string at = FormatRFC3339Local(clock::Now());
  audit::AuditRecord rec{
      .ActorID = in.ActorID, .EntityType = "catalog", .EntityID = "-", .Action = "import", .CreatedAt = at};
  if (auto st = audit::AuditRepo().InsertAudit(after, db, rec, data); !st) {
    // The import stands; the missing record must not go unnoticed.
    logging::L().Errorf("[import] audit catalog/-/import: {}", st.error());
  }
  return sum;
}

}  // namespace cv::importcommit
