// The patch save of one variant and the deactivation of a deleted one.
#include <set>

#include "catimport/catalogrules/catalogrules.h"
#include "internal/base/text.h"
#include "internal/catalog/catalog_internal.h"
#include "internal/catalog/catalog_repo.h"
#include "internal/catalog/option_sets.h"
#include "internal/catalog/received_name.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/db/errors.h"
#include "internal/db/savepoint.h"
#include "internal/db/sql_reads.h"
#include "internal/db/unique_violation.h"
#include "internal/db/uuid.h"

namespace cv::catalog {

namespace {

// This is SQL text, not a value: it is formatted into the statement so that SQLite evaluates it,
// giving UTC time with milliseconds. Bound as a parameter it would be stored as the literal
// expression.
constexpr std::string_view kNowStamp = "strftime('%Y-%m-%d %H:%M:%f', 'now')";
// How many generated SKUs a new variant may try before the save gives up. An SKU sent by the
// caller gets a single try.
constexpr int kGeneratedVariantSKUAttempts = 3;

// A request whose fields have been trimmed and checked. The barcodes are filled only when
// req.Barcodes is set, so an empty vector alone does not say whether they should be cleared or
// left alone.
struct preparedVariantSave {
  VariantSave req;
  std::vector<resolvedBarcode> barcodes;
};

// Does the checks that don't depend on the stored variant, before SaveVariant opens its
// transaction. Rules that differ between a new and an existing variant are left to saveVariantTx.
Result<preparedVariantSave> prepareVariantSave(const Context& ctx, db::Querier& q,
                                               const settings::SettingsRepo& settings, const VariantSave& in) {
  preparedVariantSave p{in, {}};
  VariantSave& r = p.req;
  r.ID = TrimmedCopy(in.ID);
  r.ItemID = TrimmedCopy(in.ItemID);
  if (r.ID.empty()) return Fail(Error("missing variant_id"));
  if (r.ItemID.empty()) return Fail(Error("missing item_id"));
  if (r.Name) {
    r.Name = std::string(TrimUnicodeSpace(*r.Name));
    if (r.Name->empty()) return Fail(Error("the variant name must not be blank"));
  }
  // A price of 0 is allowed, and the upper limit itself is still accepted.
  if (r.PriceMinor) {
    if (*r.PriceMinor < 0) return Fail(Error("the price must not be negative"));
    if (*r.PriceMinor > 999'999'999) return Fail(Errorf("the price must be at most {} in minor units", 999'999'999));
  }
  // A blank SKU is kept as an empty string here. Whether it means "generate one", "keep the stored
  // one" or an error depends on the stored row.
  if (r.SKU) r.SKU = TrimmedCopy(*r.SKU);
  // Ids are compared after trimming, so "a" and " a " count as the same value listed twice. An
  // empty list is valid and later removes the variant's option values, while an absent list leaves
  // them as they are.
  if (r.OptionValueIDs) {
    if (r.OptionValueIDs->size() > kMaxVariantOptionValues) {
      return Fail(Errorf("a variant combines at most {} option values", kMaxVariantOptionValues));
    }
    std::vector<std::string> ids;
    for (const auto& raw : *r.OptionValueIDs) {
      std::string id = TrimmedCopy(raw);
      if (id.empty()) return Fail(Error("an option value id must not be blank"));
      if (std::find(ids.begin(), ids.end(), id) != ids.end()) return Fail(Errorf("option value {} is listed twice", id));
      ids.push_back(std::move(id));
    }
    r.OptionValueIDs = std::move(ids);
  }
  if (r.Barcodes) {
    auto set = resolveBarcodeSet(ctx, q, settings, *r.Barcodes, "a variant");
    if (!set) return Fail(set.error());
    p.barcodes = std::move(*set);
  }
  return p;
}

struct variantRow {
  std::string itemID, name, sku;
  int64_t price = 0;
  bool active = false;
};

// An unknown id is an empty optional inside a successful result, so callers can tell it from a
// failed read. A NULL SKU is returned as an empty string.
Result<std::optional<variantRow>> getVariantTx(const Context& ctx, db::Querier& q, std::string_view id) {
  variantRow v;
  std::optional<std::string> sku;
  int64_t active = 0;
  auto st = q.QueryRow(ctx, "SELECT item_id, name, sku, price, is_active FROM item_variants WHERE id = ?", id)
                .Scan(v.itemID, v.name, sku, v.price, active);
  if (!st && Is(st.error(), db::ErrNoRows)) return std::optional<variantRow>();
  if (!st) return Fail(Wrap(st.error(), "save variant: load variant"));
  v.sku = sku.value_or("");
  v.active = active == 1;
  return std::optional<variantRow>(std::move(v));
}

// Carries ErrSKUInUse as the wrapped cause, so callers can test for it while the user sees who
// owns the SKU.
Error skuUsedBy(std::string_view sku, std::string_view owner) {
  return Errorw(fmt::format("SKU {} is already used by {}: {}", sku, owner, ErrSKUInUse), {ErrSKUInUse});
}

// Checks the SKU's form and that no item uses it. Another variant with the same SKU is not looked
// for: the unique constraint reports that on the write, and variantSKUTakenError then words the
// message.
Status variantSKUFreeTx(const Context& ctx, db::Querier& q, std::string_view sku) {
  if (sku.empty()) return Ok();
  if (auto st = catalogrules::CheckCode(sku); !st) return st;
  auto owner = db::QueryOptional<std::string>(ctx, q, "SELECT name FROM items WHERE sku = ?", sku);
  if (!owner) return Fail(Wrap(owner.error(), "save variant: check sku"));
  if (*owner) return Fail(skuUsedBy(sku, **owner));
  return Ok();
}

// Called after a write has failed on a unique constraint, to name the variant that holds the SKU.
// An item "Tea" with a variant "Large" is reported as "Tea Large". If the owner can't be read or
// isn't found, a general message with the same cause is returned.
Error variantSKUTakenError(const Context& ctx, db::Querier& q, std::string_view sku, std::string_view variant_id) {
  auto owner = db::QueryOptional<std::string>(
      ctx, q,
      "SELECT trim(i.name || ' ' || v.name) FROM item_variants v JOIN items i ON i.id = v.item_id "
      "WHERE v.sku = ? AND v.id <> ?",
      sku, variant_id);
  if (owner && *owner) return skuUsedBy(sku, **owner);
  return Errorw(fmt::format("SKU {} is already used by another variant: {}", sku, ErrSKUInUse), {ErrSKUInUse});
}

// Expects r.PriceMinor to be set, as it is dereferenced without a check, and a name that has
// already passed CheckCatalogName. The variant is active unless the request says otherwise.
Status insertVariantTx(const Context& ctx, db::Querier& q, const VariantSave& r, const std::string& name) {
  std::string sku = r.SKU.value_or("");
  bool active = r.Active.value_or(true);
  if (!sku.empty()) {
    if (auto st = variantSKUFreeTx(ctx, q, sku); !st) return st;
  }
  // Only a generated SKU is worth retrying, since a new one is drawn on each pass. A given SKU
  // would clash again, so its first clash is reported at once.
  const int attempts = sku.empty() ? kGeneratedVariantSKUAttempts : 1;
  for (int i = 0; i < attempts; ++i) {
    std::string code = sku;
    if (sku.empty()) {
      auto fresh = generatedVariantSKU();
      if (!fresh) return Fail(Wrap(fresh.error(), "save variant: insert"));
      code = std::move(*fresh);
    }
    auto ins = q.Exec(ctx,
                      fmt::format("INSERT INTO item_variants (id, item_id, sku, name, price, is_active, updated_at) "
                                  "VALUES (?, ?, ?, ?, ?, ?, {})",
                                  kNowStamp),
                      r.ID, r.ItemID, code, name, *r.PriceMinor, active);
    if (ins) return Ok();
    if (!db::isUniqueViolation(ins.error())) return Fail(Wrap(ins.error(), "save variant: insert"));
    if (!sku.empty()) return Fail(variantSKUTakenError(ctx, q, sku, r.ID));
  }
  return Fail(Wrap(ErrSKUInUse, "save variant: could not generate a free SKU"));
}

// Replaces the variant's whole set of option values. All ids are checked before anything is
// deleted, and a variant may hold one value per option set: two sizes are refused, a size and a
// colour are fine. An empty list just clears the links.
Status replaceVariantOptionValuesTx(const Context& ctx, db::Querier& q, std::string_view variant_id,
                                    const std::vector<std::string>& ids) {
  std::set<std::string> seen_sets;
  for (const auto& id : ids) {
    auto set = db::QueryOptional<std::string>(ctx, q, "SELECT option_set_id FROM option_set_values WHERE id = ?", id);
    if (!set) return Fail(Wrap(set.error(), "save variant: check option value"));
    if (!*set) return Fail(Errorf("option value {} does not exist on this till", id));
    if (!seen_sets.insert(**set).second) {
      return Fail(Errorf("option value {} repeats an option set the variant already has a value of", id));
    }
  }
  if (auto r = q.Exec(ctx, "DELETE FROM item_variant_options WHERE variant_id = ?", variant_id); !r) {
    return Fail(Wrap(r.error(), "save variant: clear option values"));
  }
  for (const auto& id : ids) {
    auto r = q.Exec(ctx, "INSERT INTO item_variant_options (variant_id, option_set_value_id) VALUES (?, ?)",
                    variant_id, id);
    if (!r) return Fail(Wrap(r.error(), "save variant: write option value"));
  }
  return Ok();
}

// Brings the stored barcodes in line with the given list: check them all, delete the ones no
// longer listed, then insert or update the rest. With A and B stored and B, C given, A is deleted,
// B becomes the primary code and C is added.
Status replaceVariantBarcodesTx(const Context& ctx, db::Querier& q, std::string_view variant_id,
                                const std::vector<resolvedBarcode>& codes) {
  std::set<std::string> keys;
  for (const auto& c : codes) {
    if (auto st = ensureBarcodeAvailable(ctx, q, c.key, "variant", variant_id); !st) {
      Error err = st.error();
      // The check works on the normalised key, so the conflict is rebuilt with the code as it was
      // entered, which is the form the user will recognise.
      if (const auto* conflict = As<BarcodeConflictError>(err)) {
        err = NewBarcodeConflictError(conflict->TargetType, conflict->TargetID, c.raw);
      }
      return Fail(Wrap(err, fmt::format("barcode {}", c.raw)));
    }
    keys.insert(c.key);
  }
  // The codes are collected first, and the inner block ends the query before the deletes below
  // change the table it reads from.
  std::vector<std::string> current;
  {
    auto rows = q.Query(ctx, "SELECT barcode FROM variant_barcodes WHERE variant_id = ?", variant_id);
    if (!rows) return Fail(Wrap(rows.error(), "save variant: read barcodes"));
    std::string code;
    while (rows->Next()) {
      if (auto st = rows->Scan(code); !st) return Fail(Wrap(st.error(), "save variant: read barcodes"));
      current.push_back(code);
    }
    if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "save variant: read barcodes"));
  }
  for (const auto& code : current) {
    if (keys.contains(code)) continue;
    if (auto r = q.Exec(ctx, "DELETE FROM variant_barcodes WHERE barcode = ?", code); !r) {
      return Fail(Wrap(r.error(), "save variant: delete barcode"));
    }
  }
  // The first code in the list becomes the primary one. A code that stays has its type and primary
  // flag updated in place, and the WHERE clause keeps the update from touching a row that belongs
  // to another variant.
  for (size_t i = 0; i < codes.size(); ++i) {
    auto r = q.Exec(ctx,
                    "INSERT INTO variant_barcodes (barcode, variant_id, barcode_type, is_primary) VALUES (?1, ?2, ?3, ?4) "
                    "ON CONFLICT(barcode) DO UPDATE SET barcode_type = excluded.barcode_type, "
                    "is_primary = excluded.is_primary WHERE variant_barcodes.variant_id = ?2",
                    codes[i].key, variant_id, codes[i].typ, i == 0);
    if (!r) return Fail(Wrap(r.error(), fmt::format("save variant: write barcode {}", codes[i].raw)));
  }
  return Ok();
}

// Runs inside the savepoint of SaveVariant. A new variant is inserted in full first and an
// existing one is patched; both then go through the same steps for the retirement flag, option
// values and barcodes. Changed grows in the order the steps run.
Result<VariantSaveResult> saveVariantTx(const Context& ctx, db::Querier& q, const preparedVariantSave& p) {
  VariantSave r = p.req;
  VariantSaveResult out;
  bool untracked = false;
  {
    auto st = q.QueryRow(ctx, "SELECT name, stock_untracked FROM items WHERE id = ?", r.ItemID)
                  .Scan(out.ItemName, untracked);
    if (!st && Is(st.error(), db::ErrNoRows)) return Fail(Errorf("item {} does not exist on this till", r.ItemID));
    if (!st) return Fail(Wrap(st.error(), "save variant: load item"));
  }
  auto stored = getVariantTx(ctx, q, r.ID);
  if (!stored) return Fail(stored.error());
  // An id that exists under another item is refused, so a save can't move a variant between items.
  if (*stored && (*stored)->itemID != r.ItemID) return Fail(Errorf("variant {} belongs to another item", r.ID));
  // For an existing variant a blank SKU is an error, unless the request has Create set. Such a
  // request is valid for both a new and a stored variant, so the blank means "none given" and the
  // stored SKU stays. For a new variant the blank leads to a generated SKU.
  if (*stored && r.SKU && r.SKU->empty()) {
    if (!r.Create) return Fail(Error("the sku must not be blank"));
    r.SKU.reset();
  }
  if (!*stored && !r.Create) return Fail(ErrVariantNotFound);
  if (!*stored) {
    if (!r.Name) return Fail(Error("a new variant needs a name"));
    auto name = catalogrules::CheckCatalogName(*r.Name);
    if (!name) return Fail(name.error());
    if (!r.PriceMinor) return Fail(Error("a new variant needs a price"));
    // Inactive variants count towards the limit too, as the query has no filter on is_active.
    auto count = q.QueryRow(ctx, "SELECT COUNT(*) FROM item_variants WHERE item_id = ?", r.ItemID).Get<int64_t>();
    if (!count) return Fail(Wrap(count.error(), "save variant: count variants"));
    if (*count >= kMaxVariantsPerItem) {
      return Fail(Errorf("{} already has {} variants; an item can have at most {}", out.ItemName, *count,
                         kMaxVariantsPerItem));
    }
    if (auto st = insertVariantTx(ctx, q, r, *name); !st) return Fail(st.error());
    // Inside the save's transaction, so a variant never exists without the
    // stock row its item's tracking promises.
    if (!untracked) {
      if (auto st = ensureInventoryRowExec(ctx, q, "", r.ID); !st) {
        return Fail(Wrap(st.error(), "save variant: inventory row"));
      }
    }
    // The row is read back so that the steps below work on stored values, just as they do for an
    // existing variant.
    stored = getVariantTx(ctx, q, r.ID);
    if (!stored) return Fail(stored.error());
    if (!*stored) return Fail(Error("save variant: load variant: the new row is missing"));
    out.Created = true;
    out.Changed = {"name", "price_minor", "sku", "active"};
    // The insert has already written these fields. Clearing them skips the patch below, which
    // would otherwise list them twice in Changed and write the row a second time.
    r.Name.reset();
    r.PriceMinor.reset();
    r.SKU.reset();
    r.Active.reset();
  }
  variantRow v = **stored;
  if (r.Name || r.PriceMinor || r.SKU || r.Active) {
    // A failed read of the price in force fails the save: a price change
    // must never be written without its history row.
    auto before = resolveCurrentPriceExec(ctx, q, r.ItemID, r.ID);
    if (!before) return Fail(Wrap(before.error(), "save variant: read price in force"));
    // The name is compared with the stored one, so an unchanged old name can be sent back.
    if (r.Name) {
      auto name = checkReceivedName(v.name, *r.Name);
      if (!name) return Fail(name.error());
      v.name = std::move(*name);
      out.Changed.push_back("name");
    }
    if (r.PriceMinor) {
      v.price = *r.PriceMinor;
      out.Changed.push_back("price_minor");
    }
    if (r.SKU) {
      // A SKU equal to the stored one skips the check, so resending an older SKU does not fail on
      // its form.
      if (*r.SKU != v.sku) {
        if (auto st = variantSKUFreeTx(ctx, q, *r.SKU); !st) return Fail(st.error());
      }
      v.sku = *r.SKU;
      out.Changed.push_back("sku");
    }
    bool was_active = v.active;
    if (r.Active) {
      v.active = *r.Active;
      out.Changed.push_back("active");
    }
    // An empty SKU is written as NULL, the form it was read from, because empty strings would
    // clash with each other under the unique constraint.
    std::optional<std::string> sku;
    if (!v.sku.empty()) sku = v.sku;
    // The retired_with_item flag survives only if the active state stays the same. Switching the
    // variant on or off here resets it to 0, and a request that wants it set says so in the step
    // further down.
    auto up = q.Exec(ctx,
                     fmt::format("UPDATE item_variants SET name = ?, sku = ?, price = ?, "
                                 "retired_with_item = CASE WHEN ? THEN retired_with_item ELSE 0 END, is_active = ?, "
                                 "updated_at = {} WHERE id = ?",
                                 kNowStamp),
                     v.name, sku, v.price, was_active == v.active, v.active, r.ID);
    if (!up && db::isUniqueViolation(up.error())) return Fail(variantSKUTakenError(ctx, q, v.sku, r.ID));
    if (!up) return Fail(Wrap(up.error(), "save variant"));
    // History is written only for a real change of the price in force: 300 to 350 adds a row,
    // sending 350 again does not. Without a price in force there is nothing to compare with, and
    // no row is added. The comparison also runs when only another field was sent.
    if (*before && **before != v.price) {
      if (auto st = recordPriceChangeExec(ctx, q, "", r.ID, **before, v.price, clock::Now()); !st) {
        return Fail(Wrap(st.error(), "save variant: record price change"));
      }
    }
  }
  // Has to follow the update above, which may have reset the flag: a request that deactivates the
  // variant and sets this flag ends with 1. For an active variant a requested true is stored as 0.
  if (r.RetiredWithItem) {
    auto up = q.Exec(ctx, "UPDATE item_variants SET retired_with_item = ? WHERE id = ?",
                     *r.RetiredWithItem && !v.active, r.ID);
    if (!up) return Fail(Wrap(up.error(), "save variant: retired_with_item"));
    out.Changed.push_back("retired_with_item");
  }
  if (r.OptionValueIDs) {
    if (auto st = replaceVariantOptionValuesTx(ctx, q, r.ID, *r.OptionValueIDs); !st) return Fail(st.error());
    out.Changed.push_back("option_value_ids");
  }
  if (r.Barcodes) {
    if (auto st = replaceVariantBarcodesTx(ctx, q, r.ID, p.barcodes); !st) return Fail(st.error());
    out.Changed.push_back("barcodes");
  }
  out.Name = v.name;
  return out;
}

}  // namespace

// Prepares the request, then does all the writing in one transaction with a savepoint inside it.
// The result is filled only when the whole save succeeded, so a refusal never returns a partly
// filled one.
Result<VariantSaveResult> CatalogRepo::SaveVariant(const Context& ctx, db::Querier& q,
                                                   const settings::SettingsRepo& settings,
                                                   const VariantSave& req) const {
  auto p = prepareVariantSave(ctx, q, settings, req);
  if (!p) return Fail(p.error());
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(Wrap(tx.error(), "save variant: begin"));
  VariantSaveResult out;
  // Inside a caller's transaction a refused save takes back its own statements.
  auto st = db::WithSavepoint(ctx, *tx, "variant_save", [&]() -> Status {
    auto r = saveVariantTx(ctx, *tx, *p);
    if (!r) return Fail(r.error());
    out = std::move(*r);
    return Ok();
  });
  // Leaves before the commit, so an error inside the savepoint is passed on unchanged and nothing
  // is committed here.
  if (!st) return Fail(st.error());
  if (auto c = tx->Commit(); !c) return Fail(Wrap(c.error(), "save variant: commit"));
  return out;
}

// Answers true only if this call switched the variant off. An unknown id and an already inactive
// variant both give false, and the latter keeps its updated_at and its retired_with_item flag.
// Test and write are one statement, so two calls can't both answer true for the same switch.
Result<bool> CatalogRepo::DeactivateVariantIfActive(const Context& ctx, db::Querier& q, std::string_view id) const {
  auto r = q.Exec(ctx,
                  fmt::format("UPDATE item_variants SET is_active = 0, retired_with_item = 0, updated_at = {} "
                              "WHERE id = ? AND is_active = 1",
                              kNowStamp),
                  id);
  if (!r) return Fail(Wrap(r.error(), "deactivate variant"));
  return r->rows_affected > 0;
}

}  // namespace cv::catalog
