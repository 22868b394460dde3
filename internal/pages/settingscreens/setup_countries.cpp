/*
 * Turns country settings rows into the wizard's tiles. wizardCountries reads the rows through the
 * repository and passes a read error on; builtinSetupCountries starts from the built-in defaults
 * and needs no database. Both end in countrySettingsToSetupCountries, so order and rate text
 * follow one rule whichever source is used.
 */
#include "internal/pages/settingscreens/setup_countries.h"

#include "internal/settings/country_settings.h"
#include "internal/taxrate/taxrate.h"

namespace cv::pages::settingscreens {

std::vector<setupCountry> countrySettingsToSetupCountries(const std::vector<settings::CountrySetting>& rows) {
  std::vector<setupCountry> out;
  std::optional<setupCountry> other;
  for (const auto& row : rows) {
    setupCountry c{.Code = row.Code,
                   .NameKey = row.NameKey,
                   .Currency = row.Currency,
                   .TaxRateBP = row.TaxRateBP,
                   .TaxRate = taxrate::FormatPercent(row.TaxRateBP),
                   .TaxInclusive = row.TaxInclusive};
    if (row.Code == "OTHER") {
      // Held back until the loop is done, so its place does not depend on where the row stood; of
      // two such rows the later one is kept.
      other = std::move(c);
    } else {
      out.push_back(std::move(c));
    }
  }
  if (other) out.push_back(std::move(*other));
  return out;
}

Result<std::vector<setupCountry>> wizardCountries(const Context& ctx, db::Querier& q) {
  auto rows = settings::CountrySettingsRepo().List(ctx, q);
  if (!rows) return Fail(rows.error());
  return countrySettingsToSetupCountries(*rows);
}

std::vector<setupCountry> builtinSetupCountries() {
  auto rows = settings::BuiltinCountryDefaults();
  for (auto& row : rows) {
    row.ArchiveMinDays = settings::kCountryArchiveFloorDays;
    row.IsBuiltin = true;
    if (row.ShadowCustomerDocuments.empty()) row.ShadowCustomerDocuments = "allowed";
  }
  return countrySettingsToSetupCountries(rows);
}

}  // namespace cv::pages::settingscreens
