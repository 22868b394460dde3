#pragma once
// The field parsers every catalogue file reader shares. Pure functions of
// their inputs, safe from any thread; none fails a file: a value that cannot
// be read is refused with an error (or left unset) for the reader to note.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "catimport/barcode/barcode.h"
#include "catimport/importparse/import_item.h"
#include "internal/base/error.h"

namespace cv::importparse {

// A price as minor units of a currency with this many minor-unit digits:
// separators read by normalizeDecimalComma, then everything but digits, "-"
// and "." dropped (currency signs, letters, spaces), then rounded half away
// from zero. Fails with "empty price" when no digit is left, and with
// "unparseable price %q" for a text that does not read, a negative price, or
// one above the one bound on amounts, money::kMaxAmountMinor (so no caller's
// arithmetic can overflow).
Result<int64_t> ParsePrice(std::string_view text, int decimals);

// Wrapped by ParseExactPrice's refusal of a price with more decimals than
// the currency has.
extern const Error ErrPriceDecimals;  // "more decimals than the currency has"

// ParsePrice for a catalogue's price, which no reader may change quietly: a
// price whose value has a digit beyond the currency's decimals ("0.001" or
// "2.505" with 2, "1500.50" with 0) is refused with "price %q has more
// decimals than the currency's %d", wrapping ErrPriceDecimals, where
// ParsePrice rounds it; zeros beyond them ("2.500") change nothing and read.
// The value's digits are those of the shortest decimal that reads back as
// the number read, so a workbook's stored 2.2999999999999998 is 2.30.
Result<int64_t> ParseExactPrice(std::string_view text, int decimals);

// The shortest decimal text that reads back as the number a text holds
// ("2.5049999999999999" gives "2.505"); the text itself when it holds none.
std::string ShortestNumberText(std::string_view number);

// Decides which of "," and "." is the decimal separator and returns the text
// with a "." for it and without thousands separators; a separator it cannot
// decide on is left as it is. Decimals matter for a lone separator followed
// by exactly three digits: a thousands separator for a currency without
// minor units, a decimal point otherwise.
std::string normalizeDecimalComma(std::string_view text, int decimals);

// A percentage as basis points ("20 %" gives 2000, "7.5" gives 750): fails
// with "empty tax rate", or "unparseable tax rate %q" outside 0 to 100 and for
// a decimal comma.
Result<int64_t> ParseTaxRateBP(std::string_view text);

struct NetQuantity {
  std::optional<int64_t> value;
  std::optional<std::string> unit;
};
// A whole-number value and a unit (trimmed, lower-cased) that pass the
// catalogue's net-quantity rule; nothing otherwise.
std::optional<NetQuantity> parseNetQuantity(std::string_view value, std::string_view unit);

// "1", "t", "y", "yes", "true" and "0", "f", "n", "no", "false", in any case
// and with white space around; nothing for any other text.
std::optional<bool> parseYesNo(std::string_view text);
// "1", "y", "yes" or "true" in any case, with white space around.
bool isTruthy(std::string_view text);

// Sets TracksStock when the text is a recognised yes or no.
void applyTrackStock(ImportItem& item, std::string_view text);

// A whole number from 0 to 1000000 ("12", "12.0" and "1e3" read; "12.5" does not).
std::optional<int64_t> parseReorderLevel(std::string_view text);
// Sets the reorder level, or its issue "invalid"; nothing when the level is
// empty or the alert column says no.
void applyReorderLevel(ImportItem& item, std::string_view level, std::string_view alert);

// The barcode registry's Match for one set of enabled symbologies, with the
// enabled kinds looked up once instead of for every code: a file's parse
// matches thousands of codes against the same set.
class BarcodeMatcher {
 public:
  // The kind that took a code and the code's catalogue key.
  struct Key {
    std::string_view symbology;  // the shared registry's own id, which lives as long as the process
    std::string_view key;        // the code itself for a plain kind, the caller's scratch for a scale label
  };

  explicit BarcodeMatcher(std::span<const std::string> enabled);
  std::optional<barcode::Decoded> Match(std::string_view code) const;
  // Match's kind and key without building its Decoded: nearly every code of a
  // file is of a plain kind, whose key is the code.
  std::optional<Key> MatchKey(std::string_view code, std::string& scratch) const;

 private:
  std::vector<const barcode::Symbology*> order_;  // in the order Match tries them
};

// The barcode registry's reading of a code with the enabled symbologies; a
// spreadsheet's "5012345678900.0" is read without its ".0". Callers trim.
std::optional<barcode::Decoded> normalizeBarcode(std::string_view code, std::span<const std::string> enabled);
std::optional<barcode::Decoded> normalizeBarcode(std::string_view code, const BarcodeMatcher& matcher);
std::optional<BarcodeMatcher::Key> normalizeBarcode(std::string_view code, const BarcodeMatcher& matcher,
                                                    std::string& scratch);

struct DerivedBarcode {
  std::string barcode;
  std::string symbology;
  std::string issue;  // "no_symbology_match" when the item number matches no enabled kind
  std::string issue_raw;
};
// The barcode an item number stands for when item numbers are used as barcodes.
DerivedBarcode DeriveNumberBarcode(std::string_view item_number, std::span<const std::string> enabled);
DerivedBarcode DeriveNumberBarcode(std::string_view item_number, const BarcodeMatcher& matcher);

// "gift_voucher" for "Gift Voucher", "gift-voucher" and the like; "standard" for anything else.
std::string ParseItemType(std::string_view text);
// Whether ParseItemType gives "gift_voucher", without making the text.
bool isGiftVoucher(std::string_view text);

// Undoes the apostrophe that a CSV export puts before a text starting with
// "=", "+", "-", "@", a tab or a carriage return; other texts are unchanged.
std::string_view StripCSVDefuse(std::string_view text);

// The source's own id of a row, by format, from the trimmed cells of the
// recognised columns ("handle" and "variant_sku" make "t-shirt/TS-R").
std::string sourceExternalID(std::string_view format, const std::function<std::string_view(std::string_view key)>& cell);

// Go's strconv.ParseFloat, as the file formats write numbers: an optional sign,
// digits with an optional point and exponent, or inf and nan; nothing when the
// whole text does not read.
std::optional<double> parseFloat(std::string_view text);

}  // namespace cv::importparse
