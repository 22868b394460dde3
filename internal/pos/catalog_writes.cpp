/*
 * Puts a name check in front of the catalog's item and variant writes, and hands stock movements
 * straight to their repo. A name that fails the check ends the call before the repo is reached, so
 * nothing is written.
 */
#include "internal/pos/catalog_writes.h"

#include "catimport/catalogrules/catalogrules.h"
#include "internal/catalog/catalog_repo.h"
#include "internal/stock/stock_repo.h"

namespace cv::pos {

namespace {

// On success name is replaced by the text the check returned, so that is what gets stored; on
// failure it is left as it was.
Status checkName(std::string& name) {
  auto checked = catalogrules::CheckSingleLineName(name);
  if (!checked) return Fail(checked.error());
  name = std::move(*checked);
  return Ok();
}

}  // namespace

// The item is taken by value, so rewriting its name leaves the caller's copy alone.
Result<std::string> CreateItem(const Context& ctx, db::DB& db, catalogtypes::ItemInput item) {
  if (auto st = checkName(item.Name); !st) return Fail(st.error());
  return catalog::CatalogRepo().CreateItem(ctx, db, std::move(item));
}

Result<bool> UpdateItemReturningWasActive(const Context& ctx, db::DB& db, catalogtypes::ItemInput item) {
  if (auto st = checkName(item.Name); !st) return Fail(st.error());
  return catalog::CatalogRepo().UpdateItemReturningWasActive(ctx, db, std::move(item));
}

Result<std::string> CreateVariant(const Context& ctx, db::DB& db, catalogtypes::VariantInput variant) {
  if (auto st = checkName(variant.Name); !st) return Fail(st.error());
  return catalog::CatalogRepo().CreateVariant(ctx, db, variant);
}

Status UpdateVariant(const Context& ctx, db::DB& db, catalogtypes::VariantInput variant) {
  if (auto st = checkName(variant.Name); !st) return st;
  return catalog::CatalogRepo().UpdateVariant(ctx, db, variant);
}

Result<std::string> RecordStockMovement(const Context& ctx, db::DB& db, const stock::StockMovementInput& move) {
  return stock::StockRepo().RecordStockMovement(ctx, db, move);
}

}  // namespace cv::pos
