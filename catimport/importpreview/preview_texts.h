#pragma once
// The small pieces around the catalogue import's preview: the texts of a row's
// issue codes and warnings, the reason a name is refused, the currency
// confirmation fragment with the answer when saving it fails, and two
// helpers other screens share (minorToDecimal, asciiFoldLower). Texts come
// back plain, each text from the file in it abridged (a cell may hold
// megabytes); callers escape them for HTML. A code that a
// translator does not know is logged and shown as the generic "issue". Safe
// from any thread.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "catimport/importparse/import_item.h"
#include "catimport/importpreview/translator.h"
#include "internal/base/error.h"
#include "platform/http/response.h"
#include "platform/http/values.h"

namespace cv::importpreview {

// The refusal of the first of Name, Department and Category that breaks the
// single-line name rule; empty when all three pass.
std::string importNameRuleReason(const Translator& t, const importparse::ImportItem& item);

std::string translateImportIssue(const Translator& t, const importparse::ImportItem& item);
// Why a stock cell keeps its row out: it is no count of items.
std::string translateStockIssue(const Translator& t, const importparse::ImportItem& item);
// The file's format named for a person: "import.format.<id>", the id itself
// for a format without a name of its own.
std::string importFormatName(const Translator& t, std::string_view format);
std::string translateBarcodeIssue(const Translator& t, const importparse::ImportItem& item);
std::string translateTaxIssue(const Translator& t, std::string_view code, std::string_view raw);
std::string translateSKUIssue(const Translator& t, std::string_view code, std::string_view raw, std::string_view sku);
std::string translateImageIssue(const Translator& t, std::string_view code, std::string_view raw);
std::string translateNetQuantityIssue(const Translator& t, std::string_view code, std::string_view raw);
// Writes the bounds 0 and 1000000 in the locale's digits.
std::string translateReorderLevelIssue(const Translator& t, std::string_view locale, std::string_view code,
                                       std::string_view raw);

// The warnings of a row that will be imported, in the order the preview shows
// them: picture, barcode (only when none was set in the end), tax, takeaway
// tax, item number, net quantity, reorder level (not for gift vouchers).
std::vector<std::string> parseTimeImportWarnings(const Translator& t, std::string_view locale,
                                                 const importparse::ImportItem& item);

// Answers the whole response with the fragment that asks which currency the
// file's prices are in, carrying the staged upload and the preview's
// corrections (row_include_N, row_name_N, row_price_N, row_sku_N and
// use_item_numbers_as_barcodes) into the confirming request.
void renderImportCurrencyConfirm(http::ResponseWriter& w, const Translator& t, std::string_view staged_id,
                                 const http::Values& form);

// The failure of a settings write-through to the main till: its HTTP status
// and the main till's refusal code (empty when it did not answer). Carried as
// the detail of the error that errSettingsSync makes.
struct SettingsSyncFailure {
  int Status = 0;
  std::string Code;
};
// "main till refused the change: <code>", or "main till unreachable".
Error errSettingsSync(int status, std::string code);
// The localised reason of a write-through failure.
std::string settingsSyncMessage(const Translator& t, const SettingsSyncFailure& failure);

// Answers a failed save of the currency confirmation: a write-through failure
// with its localised reason (403 for "forbidden", 409 for another code, 502
// when the main till did not answer); any other error is logged and answered
// 500 with the invalid-file message.
void respondImportCurrencySaveError(http::ResponseWriter& w, const Translator& t, const Error& err);

// An amount in minor units as decimal text: (1234, 2) is "12.34", (-5, 2)
// "-0.05", (1500, 0) "1500". Decimals above 18 count as 18.
std::string minorToDecimal(int64_t amount, int decimals);
// A to Z lower-cased; every other character, non-ASCII letters included, stays.
std::string asciiFoldLower(std::string_view text);

}  // namespace cv::importpreview
