/*
 * Keeps the compiled table of built-in countries and the SQL that stores country rows. Look-ups by
 * code go through findBuiltin, mostly after normaliseCountryCode, and the public Builtin functions
 * answer from the table alone, without a database. A save copies the given setting, validates the
 * copy, takes the built-in flag and any new row's customer-documents value from the table, and
 * writes one upsert. Deleting a built-in country reuses that upsert inside a transaction and then
 * resets the one column the upsert leaves alone.
 */
#include "internal/settings/country_settings.h"

#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/clock/clock.h"
#include "internal/settings/country_settings_internal.h"

namespace cv::settings {

namespace {

// Compared with the string's byte size. Codes that pass validation are ASCII, so there bytes and
// characters are the same.
constexpr size_t kMaxCodeBytes = 8;
// Rates are in basis points, hundredths of a percent: 2000 is 20% and this maximum is 100%.
constexpr int64_t kMaxTaxRateBP = 10000;
constexpr std::string_view kAllowed = "allowed";
constexpr std::string_view kForbidden = "forbidden";

// One row of the compiled table. The views point at string literals, so they stay valid for the
// whole run. Rows are filled by position, so a new field belongs at the end with a default, or
// every row has to change with it.
struct Builtin {
  std::string_view code, name_key, currency, symbol;
  int64_t rate;
  bool inclusive;
  std::string_view locale;
  std::string_view documents;  // empty: allowed
  // The tax codes a shop there starts with: its words for the standard rate
  // and for the reduced one, in its own language, and the reduced rate (below
  // 0 where the country has no general reduced rate). Empty names: the codes
  // keep theirs.
  std::string_view standard_name, reduced_name;
  // The sign tells "none" from a real rate: -1 leaves ReducedRateBP unset in
  // BuiltinCountryTaxCodes, while 0 would come out as a reduced rate of 0%.
  int64_t reduced_rate;
  // What the shop calls its tax on paper: "vat", "sales_tax" or "gst".
  std::string_view tax_word = "vat";
  // Its word for the zero rate the schema's own zero-rated code holds; empty:
  // the code keeps its name.
  std::string_view zero_name = "";
};

// BuiltinCountryDefaults hands the rows out in this order, so GB has to stay first and OTHER last.
// A code must be in normalised form, at most eight capitals or digits, or no look-up finds it and
// restoring it fails validation.
constexpr Builtin kBuiltins[] = {
    {"GB", "setup.country.gb", "GBP", "£", 2000, true, "en-GB", "", "Standard VAT", "Reduced VAT", 500,
     "vat", "Zero-rated"},
    {"IR", "setup.country.ir", "IRT", "", 1000, true, "fa-IR", "", "مالیات بر ارزش افزوده", "", -1,
     "vat", "نرخ صفر مالیات بر ارزش افزوده"},
    {"US", "setup.country.us", "USD", "$", 0, false, "en-US", "", "Sales tax", "", -1, "sales_tax", "No sales tax"},
    {"DE", "setup.country.de", "EUR", "€", 1900, true, "de-DE", "", "Regelsteuersatz", "Ermäßigter Steuersatz", 700,
     "vat", "Nullsteuersatz"},
    {"FR", "setup.country.fr", "EUR", "€", 2000, true, "fr-FR", "", "TVA taux normal", "TVA taux réduit", 550,
     "vat", "TVA taux zéro"},
    {"ES", "setup.country.es", "EUR", "€", 2100, true, "es-ES", "", "IVA general", "IVA reducido", 1000,
     "vat", "IVA tipo cero"},
    {"IT", "setup.country.it", "EUR", "€", 2200, true, "it-IT", "", "IVA ordinaria", "IVA ridotta", 1000,
     "vat", "IVA aliquota zero"},
    {"NL", "setup.country.nl", "EUR", "€", 2100, true, "nl-NL", "", "Btw hoog tarief", "Btw laag tarief", 900,
     "vat", "Btw nultarief"},
    // A till that is not the system of record may not hand out customer
    // documents there: the fiscal record would not be its own.
    {"PT", "setup.country.pt", "EUR", "€", 2300, true, "pt-PT", kForbidden, "IVA taxa normal", "IVA taxa reduzida",
     600, "vat", "IVA taxa zero"},
    {"TR", "setup.country.tr", "TRY", "₺", 2000, true, "tr-TR", "", "KDV genel oran", "KDV indirimli oran", 1000,
     "vat", "KDV sıfır oran"},
    {"AE", "setup.country.ae", "AED", "", 500, true, "ar-AE", "", "ضريبة القيمة المضافة", "", -1,
     "vat", "ضريبة القيمة المضافة بنسبة صفر"},
    {"SA", "setup.country.sa", "SAR", "", 1500, true, "ar-SA", "", "ضريبة القيمة المضافة", "", -1,
     "vat", "ضريبة القيمة المضافة بنسبة صفر"},
    {"IN", "setup.country.in", "INR", "₹", 1800, true, "en-IN", "", "GST standard rate", "GST reduced rate", 500,
     "gst", "GST nil rate"},
    {"PK", "setup.country.pk", "PKR", "", 1800, true, "ur-PK", "", "Sales tax", "", -1,
     "sales_tax", "Zero-rated sales tax"},
    {"OTHER", "setup.country.other", "", "", 0, true, "", "", "", "", -1},
};

// Matches byte for byte, so "gb" finds nothing: callers normalise first. The pointer leads into
// the constant table and must not be freed.
const Builtin* findBuiltin(std::string_view code) {
  for (const Builtin& b : kBuiltins) {
    if (b.code == code) return &b;
  }
  return nullptr;
}

// Expands a table row into a full setting. The archive minimum is the global floor itself, the
// lowest value validateCountrySetting accepts, so a restored country passes the same checks as any
// save. UpdatedAt stays empty because Upsert stamps the time itself.
CountrySetting fromBuiltin(const Builtin& b) {
  return {.Code = std::string(b.code),
          .NameKey = std::string(b.name_key),
          .Currency = std::string(b.currency),
          .CurrencySymbol = std::string(b.symbol),
          .TaxRateBP = b.rate,
          .TaxInclusive = b.inclusive,
          .ArchiveMinDays = kCountryArchiveFloorDays,
          .IsBuiltin = true,
          .UpdatedAt = "",
          .DefaultLocale = std::string(b.locale),
          .ShadowCustomerDocuments = std::string(b.documents.empty() ? kAllowed : b.documents)};
}

// This order is shared by the SELECTs in List and Get, the Scan below and the values bound in
// Upsert. A new column has to go into all of them at the same place, with one more placeholder in
// the INSERT.
constexpr std::string_view kColumns =
    "code, name_key, currency, currency_symbol, tax_rate_bp, tax_inclusive, archive_min_days, is_builtin, "
    "updated_at, default_locale, shadow_customer_documents";

Status scanCountrySetting(db::Rows& rows, CountrySetting& s) {
  // The two flags are stored as integers and go through locals. Exactly 1 means true; any other
  // number reads as false.
  int64_t inclusive = 0, builtin = 0;
  if (auto st = rows.Scan(s.Code, s.NameKey, s.Currency, s.CurrencySymbol, s.TaxRateBP, inclusive, s.ArchiveMinDays,
                          builtin, s.UpdatedAt, s.DefaultLocale, s.ShadowCustomerDocuments);
      !st) {
    return st;
  }
  s.TaxInclusive = inclusive == 1;
  s.IsBuiltin = builtin == 1;
  return Ok();
}

}  // namespace

std::vector<CountrySetting> BuiltinCountryDefaults() {
  std::vector<CountrySetting> out;
  out.reserve(std::size(kBuiltins));
  for (const Builtin& b : kBuiltins) out.push_back(fromBuiltin(b));
  return out;
}

// Does not normalise, so a code in another form gives nothing, just like an unknown country.
std::optional<CountrySetting> builtinCountryDefault(std::string_view code) {
  const Builtin* b = findBuiltin(code);
  return b ? std::optional(fromBuiltin(*b)) : std::nullopt;
}

CountryTaxCodeNames BuiltinCountryTaxCodes(std::string_view code) {
  const Builtin* b = findBuiltin(normaliseCountryCode(code));
  // OTHER gets past this check, yet its empty names and -1 rate give the same empty result as an
  // unknown code.
  if (!b) return {};
  CountryTaxCodeNames out{.Standard = std::string(b->standard_name),
                          .Reduced = std::string(b->reduced_name),
                          .Zero = std::string(b->zero_name)};
  if (b->reduced_rate >= 0) out.ReducedRateBP = b->reduced_rate;
  return out;
}

std::string_view BuiltinTaxWord(std::string_view code) {
  const Builtin* b = findBuiltin(normaliseCountryCode(code));
  // Both results view literals, so the answer outlives the code passed in.
  return b ? b->tax_word : std::string_view("vat");
}

bool BuiltinShadowDocumentsForbidden(std::string_view code) {
  // Reads the compiled value and not the stored row, so an operator's change to the table in the
  // database does not alter this answer. An added country has no entry and counts as not
  // forbidden.
  auto b = builtinCountryDefault(normaliseCountryCode(code));
  return b && b->ShadowCustomerDocuments == kForbidden;
}

std::string normaliseCountryCode(std::string_view code) {
  std::string out(TrimUnicodeSpace(code));
  // Raises ASCII letters only, whatever the locale: " gb " becomes "GB", while the bytes of an
  // accented letter stay as they are and are refused later by validateCountrySetting.
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Changes s in place, and the normalised code stays in it even when a later check fails. Upsert
// therefore passes a copy and keeps the caller's setting untouched.
Status validateCountrySetting(CountrySetting& s) {
  s.Code = normaliseCountryCode(s.Code);
  if (s.Code.empty()) return Fail(Error("country code is required"));
  // Length is checked before content, so "ab-defghi", nine bytes with a hyphen, is reported as too
  // long and not for its hyphen.
  if (s.Code.size() > kMaxCodeBytes) {
    return Fail(Errorf("country code {} is longer than {} characters", Quote(s.Code), kMaxCodeBytes));
  }
  for (char c : s.Code) {
    if (!((c >= 'A' && c <= 'Z') || IsDigit(c))) {
      return Fail(Errorf("country code {} must contain only letters and digits", Quote(s.Code)));
    }
  }
  if (s.TaxRateBP < 0) return Fail(Errorf("tax rate must not be negative (got {} bp)", s.TaxRateBP));
  if (s.TaxRateBP > kMaxTaxRateBP) {
    return Fail(Errorf("tax rate {} bp is above the {} bp ({}%) maximum", s.TaxRateBP, kMaxTaxRateBP,
                       kMaxTaxRateBP / 100));
  }
  if (s.ArchiveMinDays < kCountryArchiveFloorDays) {
    return Fail(Errorf("archive retention for {} must be at least {} days (ADR-0040's global floor); raising it is "
                       "allowed, lowering it is not",
                       s.Code, kCountryArchiveFloorDays));
  }
  // Runs last, on a setting that has passed every check. A key the caller gave is kept, and an
  // added country such as XK has no entry, so its key stays empty.
  if (s.NameKey.empty()) {
    if (auto b = builtinCountryDefault(s.Code)) s.NameKey = b->NameKey;
  }
  return Ok();
}

Result<std::vector<CountrySetting>> CountrySettingsRepo::List(const Context& ctx, db::Querier& q) const {
  auto rows = q.Query(ctx, fmt::format("SELECT {} FROM country_settings ORDER BY code", kColumns));
  if (!rows) return Fail(Wrap(rows.error(), "list country settings"));
  std::vector<CountrySetting> out;
  while (rows->Next()) {
    CountrySetting s;
    if (auto st = scanCountrySetting(*rows, s); !st) return Fail(Wrap(st.error(), "scan country setting"));
    out.push_back(std::move(s));
  }
  // Next returns false both at the end and on a failure. Without this check a broken read would
  // pass for a shorter list.
  if (auto st = rows->Err(); !st) return Fail(Wrap(st.error(), "iterate country settings"));
  return out;
}

Result<std::optional<CountrySetting>> CountrySettingsRepo::Get(const Context& ctx, db::Querier& q,
                                                               std::string_view code) const {
  // Errors quote the code as the caller wrote it, although the query uses the normalised form.
  auto fail = [&](const Error& e) { return Fail(Wrap(e, fmt::format("get country setting {}", code))); };
  auto rows = q.Query(ctx, fmt::format("SELECT {} FROM country_settings WHERE code = ?", kColumns),
                      normaliseCountryCode(code));
  if (!rows) return fail(rows.error());
  if (!rows->Next()) {
    // No first row can mean a failed read as well as an unknown code, and only the second may come
    // back as an empty optional.
    if (auto st = rows->Err(); !st) return fail(st.error());
    return std::optional<CountrySetting>();
  }
  CountrySetting s;
  if (auto st = scanCountrySetting(*rows, s); !st) return fail(st.error());
  return std::optional<CountrySetting>(std::move(s));
}

Result<std::optional<std::string>> CountrySettingsRepo::ShadowCustomerDocuments(const Context& ctx, db::Querier& q,
                                                                                std::string_view code) const {
  std::string v;
  auto st = q.QueryRow(ctx, "SELECT shadow_customer_documents FROM country_settings WHERE code = ?",
                       normaliseCountryCode(code))
                .Scan(v);
  if (!st) {
    // A missing row is an answer here and not a failure, so callers can tell "no such country"
    // from a database error.
    if (Is(st.error(), db::ErrNoRows)) return std::optional<std::string>();
    return Fail(Wrap(st.error(), fmt::format("read shadow_customer_documents for {}", code)));
  }
  return std::optional<std::string>(std::move(v));
}

Status CountrySettingsRepo::Upsert(const Context& ctx, db::Querier& q, const CountrySetting& given) const {
  // From here on the copy is used, so the row is keyed by the normalised code and carries the
  // filled-in name key.
  CountrySetting s = given;
  if (auto st = validateCountrySetting(s); !st) return st;
  auto builtin = builtinCountryDefault(s.Code);
  // The customer-documents value is written only with a new row: a save of
  // the settings page must never lift a country's prohibition.
  std::string documents(builtin ? builtin->ShadowCustomerDocuments : std::string(kAllowed));
  // The caller's IsBuiltin, UpdatedAt and ShadowCustomerDocuments are ignored: the flag and the
  // documents value come from the table, the time from the clock. Insert and update are one
  // statement, so no separate look-up is needed to see whether the row exists.
  auto r = q.Exec(ctx,
                  fmt::format("INSERT INTO country_settings ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
                              "ON CONFLICT (code) DO UPDATE SET name_key = excluded.name_key, "
                              "currency = excluded.currency, currency_symbol = excluded.currency_symbol, "
                              "tax_rate_bp = excluded.tax_rate_bp, tax_inclusive = excluded.tax_inclusive, "
                              "archive_min_days = excluded.archive_min_days, is_builtin = excluded.is_builtin, "
                              "updated_at = excluded.updated_at, default_locale = excluded.default_locale",
                              kColumns),
                  s.Code, s.NameKey, s.Currency, s.CurrencySymbol, s.TaxRateBP, int64_t{s.TaxInclusive ? 1 : 0},
                  s.ArchiveMinDays, int64_t{builtin ? 1 : 0}, FormatRFC3339UTC(clock::Now()), s.DefaultLocale,
                  documents);
  if (!r) return Fail(Wrap(r.error(), fmt::format("upsert country setting {}", s.Code)));
  return Ok();
}

// The table decides what deleting means: a code found there is reset and its row stays, any other
// code loses its row.
Status CountrySettingsRepo::Delete(const Context& ctx, db::Querier& q, std::string_view given) const {
  std::string code = normaliseCountryCode(given);
  auto builtin = builtinCountryDefault(code);
  if (!builtin) {
    if (auto r = q.Exec(ctx, "DELETE FROM country_settings WHERE code = ?", code); !r) {
      return Fail(Wrap(r.error(), fmt::format("delete country setting {}", code)));
    }
    return Ok();
  }
  // Both statements in one transaction, so the row is never left with the
  // built-in values but an operator's customer-documents value.
  auto tx = db::TxScope::Begin(ctx, q);
  if (!tx) return Fail(Wrap(tx.error(), fmt::format("delete country setting {}", code)));
  // Upsert keeps the documents value of an existing row, which is why the UPDATE below has to
  // follow. If the row was gone, Upsert inserts it with the built-in value and the UPDATE writes
  // the same value again.
  if (auto st = Upsert(ctx, *tx, *builtin); !st) return st;
  if (auto r = tx->Exec(ctx, "UPDATE country_settings SET shadow_customer_documents = ? WHERE code = ?",
                        builtin->ShadowCustomerDocuments, code);
      !r) {
    // Leaving before Commit gives up the whole transaction, so the values Upsert just wrote do not
    // stay.
    return Fail(Wrap(r.error(), fmt::format("restore shadow_customer_documents for {}", code)));
  }
  if (auto st = tx->Commit(); !st) return Fail(Wrap(st.error(), fmt::format("delete country setting {}", code)));
  return Ok();
}

}  // namespace cv::settings
