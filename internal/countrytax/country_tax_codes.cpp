/*
 * Gives the starting tax codes, and with kFollow the shop's own rate, a country's values in one
 * transaction. FollowCountry asks in turn whether the till follows a main till, whether the cloud
 * masters the catalogue, whether a sale is completed and whether the country has a settings row.
 * The first check that stands in the way ends the call with its outcome before any write. Such a
 * refusal is a successful result, so callers must look at What; an error means that a read or
 * write failed.
 */
#include "internal/countrytax/country_tax_codes.h"

#include "internal/catalog/catalog_repo.h"
#include "internal/catalog/tax_codes.h"
#include "internal/db/db.h"
#include "internal/sales/sales_repo.h"
#include "internal/settings/country_settings.h"
#include "internal/settings/settings_repo.h"
#include "internal/taxrate/taxrate.h"

namespace cv::countrytax {

namespace {

// A setting that was never stored counts as no. "adopting" counts the same as "cloud", so the
// codes are already left alone at that stage.
Result<bool> cloudMastersCatalogue(const Context& ctx, db::DB& db, db::Querier& q) {
  auto master = settings::SettingsRepo(db).Get(ctx, q, "entitlement.catalog_master");
  if (!master) return Fail(master.error());
  return *master && (**master == "cloud" || **master == "adopting");
}

}  // namespace

Result<Followed> FollowCountry(const Context& ctx, db::DB& db, std::string_view country, ShopRate rate) {
  const std::string code = settings::normaliseCountryCode(country);
  Followed followed{.What = Outcome::kSet};
  Outcome& out = followed.What;
  auto st = db::WithTx(ctx, db, [&](db::Tx& tx) -> Status {
    auto replica = settings::SettingsRepo(db).IsReplica(ctx, tx);
    if (!replica) return Fail(replica.error());
    if (*replica) {
      out = Outcome::kFollowsMainTill;
      return Ok();
    }
    auto cloud = cloudMastersCatalogue(ctx, db, tx);
    if (!cloud) return Fail(cloud.error());
    if (*cloud) {
      out = Outcome::kCloudCatalogue;
      return Ok();
    }
    auto sold = sales::SalesRepo().HasCompletedSales(ctx, tx);
    if (!sold) return Fail(sold.error());
    if (*sold) {
      out = Outcome::kAfterFirstSale;
      return Ok();
    }
    auto row = settings::CountrySettingsRepo().Get(ctx, tx, code);
    if (!row) return Fail(row.error());
    if (!*row) {
      out = Outcome::kUnknownCountry;
      return Ok();
    }
    // Only names and the reduced rate come from the built-in table. With the DE row edited to
    // 1600, the standard code gets 1600 while the reduced one still gets the built-in 700.
    const settings::CountryTaxCodeNames names = settings::BuiltinCountryTaxCodes(code);
    if (auto set = catalog::CatalogRepo().SetStartingTaxCodes(ctx, tx,
                                                             {.StandardName = names.Standard,
                                                              .StandardRateBP = (*row)->TaxRateBP,
                                                              .ReducedName = names.Reduced,
                                                              .ReducedRateBP = names.ReducedRateBP,
                                                              .ZeroName = names.Zero});
        !set) {
      return set;
    }
    // ShopRateBP stays empty on this path, which tells the caller that no shop rate was written.
    if (rate == ShopRate::kChosen) return Ok();
    // The same rate the country's tile gives a shop at set-up: an item that
    // carries no code (an import without a tax column) sells at the
    // country's standard rate, not the old country's.
    if (auto set = settings::SettingsRepo(db).Set(ctx, tx, "store.tax_rate", taxrate::FormatPercent((*row)->TaxRateBP));
        !set) {
      return set;
    }
    // Set only after the write succeeded: for 1900 the setting holds "19" and the caller receives
    // 1900.
    followed.ShopRateBP = (*row)->TaxRateBP;
    return Ok();
  });
  if (!st) return Fail(Wrap(st.error(), fmt::format("tax codes for country {}", code)));
  return followed;
}

std::string_view OutcomeText(Outcome o) {
  switch (o) {
    case Outcome::kSet:
      return "set to the country's";
    case Outcome::kAfterFirstSale:
      return "kept: the shop has sold";
    case Outcome::kFollowsMainTill:
      return "kept: the main till's";
    case Outcome::kCloudCatalogue:
      return "kept: the cloud masters the catalogue";
    case Outcome::kUnknownCountry:
      return "kept: no country settings";
  }
  return "";
}

}  // namespace cv::countrytax
