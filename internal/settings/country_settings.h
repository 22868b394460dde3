#pragma once
// Country settings (table country_settings): per country the shop currency and
// its symbol, the default tax rate and whether prices include it, the archive
// minimum in days, the default locale, and whether a till that is not the
// shop's system of record may produce documents the customer sees. Fifteen
// countries are built in; deleting one puts its built-in values back.
//
// CountrySettingsRepo holds nothing: every operation runs on the querier it is
// given. Codes are normalised (trimmed, upper-cased) before every look-up and
// write. Failures come back wrapped with the operation and code, never logged.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/db.h"

namespace cv::settings {

// No save may lower a country's archive minimum below this many days.
inline constexpr int64_t kCountryArchiveFloorDays = 3650;

struct CountrySetting {
  std::string Code;
  std::string NameKey;
  std::string Currency;
  std::string CurrencySymbol;
  int64_t TaxRateBP = 0;
  bool TaxInclusive = false;
  int64_t ArchiveMinDays = 0;
  bool IsBuiltin = false;
  std::string UpdatedAt;
  std::string DefaultLocale;
  std::string ShadowCustomerDocuments;
  bool operator==(const CountrySetting&) const = default;
};

// A fresh copy of the built-in countries, GB first and OTHER last.
std::vector<CountrySetting> BuiltinCountryDefaults();

// The tax codes a shop of a built-in country starts with, beside the
// country's standard rate: the names it gives its standard and reduced rates
// (empty where it has no words of its own, as for OTHER and added countries)
// and its general reduced rate, none where it has none.
struct CountryTaxCodeNames {
  std::string Standard;
  std::string Reduced;
  std::optional<int64_t> ReducedRateBP;
  std::string Zero;  // the zero-rated code's name
  bool operator==(const CountryTaxCodeNames&) const = default;
};
// The code is normalised here; an unknown code has no names and no reduced rate.
CountryTaxCodeNames BuiltinCountryTaxCodes(std::string_view code);

// The word the country's shops use for their tax on paper: "vat" (most),
// "sales_tax" (US, PK), "gst" (IN); "vat" for one it does not know, as the
// papers always said.
std::string_view BuiltinTaxWord(std::string_view code);

// Whether the code (normalised here) is a built-in country whose customer
// documents are forbidden on a till that is not the system of record.
bool BuiltinShadowDocumentsForbidden(std::string_view code);

// Surrounding white space removed, then upper-cased. Writers of
// "store.country" store this form, since readers match the code exactly.
std::string normaliseCountryCode(std::string_view code);

class CountrySettingsRepo {
 public:
  // Every row in byte order of code.
  Result<std::vector<CountrySetting>> List(const Context& ctx, db::Querier& q) const;
  // The row of the code, or nothing when there is none.
  Result<std::optional<CountrySetting>> Get(const Context& ctx, db::Querier& q, std::string_view code) const;
  // The stored "allowed" or "forbidden", or nothing when the code has no row.
  Result<std::optional<std::string>> ShadowCustomerDocuments(const Context& ctx, db::Querier& q,
                                                             std::string_view code) const;
  // Validates, then inserts or updates the row. A refusal is returned with its
  // own text and writes nothing; an existing row keeps its customer-documents
  // value.
  Status Upsert(const Context& ctx, db::Querier& q, const CountrySetting& s) const;
  // Removes a custom row (no row is no error), or puts a built-in row's
  // built-in values back in one transaction.
  Status Delete(const Context& ctx, db::Querier& q, std::string_view code) const;
};

}  // namespace cv::settings
