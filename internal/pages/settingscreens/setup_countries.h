#pragma once
// The countries the first-run wizard offers: the shop's country settings
// table as tiles, the catch-all "OTHER" always last.

#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace cv::db {
class Querier;
}
namespace cv::settings {
struct CountrySetting;
}

namespace cv::pages::settingscreens {

struct setupCountry {
  std::string Code;     // "DE", "GB", "OTHER"
  std::string NameKey;  // "setup.country.de"; the tile shows the code when empty
  std::string Currency;  // ISO code, may be empty
  int64_t TaxRateBP = 0;
  std::string TaxRate;  // the same as a percent text for the form ("20", "7.5")
  bool TaxInclusive = false;
  bool operator==(const setupCountry&) const = default;
};

// One to one, in the rows' order, except that "OTHER" moves to the end.
std::vector<setupCountry> countrySettingsToSetupCountries(const std::vector<settings::CountrySetting>& rows);
// The table's rows, or its read error.
Result<std::vector<setupCountry>> wizardCountries(const Context& ctx, db::Querier& q);
// The built-in countries, for a table that cannot be read.
std::vector<setupCountry> builtinSetupCountries();

}  // namespace cv::pages::settingscreens
