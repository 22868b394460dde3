/*
 * Turns the result codes of an import into translated texts for the preview, and builds the
 * answers for the step that confirms the currency. Each translator compares a code with the ones
 * it knows and falls back to one general message with a log entry, so a new code needs a branch
 * here to get its own text. The confirmation block sends the import form again and carries the
 * operator's row choices along in hidden inputs. A failed save of the currency travels as an error
 * with a typed detail, from which the status and the message are chosen. Two small helpers at the
 * end format amounts and fold ASCII case.
 */
#include "catimport/importpreview/preview_texts.h"

#include <fmt/format.h>

#include "catimport/catalogrules/catalogrules.h"
#include "internal/base/html_escape.h"
#include "internal/base/text.h"
#include "internal/l10n/currency.h"
#include "internal/l10n/numbers.h"
#include "internal/logging/logger.h"

namespace cv::importpreview {

namespace {

using catalogrules::Abridged;

// The operator sees only the general text; the code itself goes to the log, quoted, with the kind
// of issue it came from.
std::string unknown(const Translator& t, std::string_view what, std::string_view code) {
  logging::L().Warnf("[import] unrecognised {} reason code {}", what, Quote(code));
  return t.T("import.status.unknown_issue");
}

// Decides which posted fields the confirmation block repeats. A row field needs a known prefix
// followed by digits alone: "row_price_12" passes, "row_price_" and "row_price_1x" do not. No
// prefix here is the start of another, so the first match can give the final answer.
bool carriedField(std::string_view name) {
  if (name == "use_item_numbers_as_barcodes") return true;
  for (std::string_view prefix : {"row_include_", "row_name_", "row_price_", "row_sku_"}) {
    if (!name.starts_with(prefix)) continue;
    std::string_view n = name.substr(prefix.size());
    // all_of is true for an empty range, so a name that ends after its prefix has to be refused
    // separately.
    return !n.empty() && std::all_of(n.begin(), n.end(), IsDigit);
  }
  return false;
}

// The form attribute ties the input to import-form even when it is placed outside that form's
// element. Name and value are both escaped, since they come from the request.
std::string hiddenInput(std::string_view name, std::string_view value) {
  return fmt::format(R"(<input type="hidden" name="{}" value="{}" form="import-form">)", EscapeHTML(name),
                     EscapeHTML(value));
}

}  // namespace

// Returns the first broken rule only, or an empty string when all hold. The character checks of
// all three names run before any length check, so an overlong name with a bad category is reported
// for the category.
std::string importNameRuleReason(const Translator& t, const importparse::ImportItem& item) {
  if (!catalogrules::IsSingleLineName(item.Name)) return t.T("import.status.name_invalid_characters");
  if (!catalogrules::IsSingleLineName(item.Department)) return t.T("import.status.department_invalid_characters");
  if (!catalogrules::IsSingleLineName(item.Category)) return t.T("import.status.category_invalid_characters");
  // The catalogue's bounds, as every entry applies them.
  if (!catalogrules::IsCatalogName(item.Name)) return t.T("import.status.name_too_long");
  if (!catalogrules::IsCatalogName(item.Department)) return t.T("import.status.department_too_long");
  if (!catalogrules::IsCatalogName(item.Category)) return t.T("import.status.category_too_long");
  if (!catalogrules::CheckCode(item.SKU)) return t.T("import.status.sku_too_long");
  if (!catalogrules::CheckDescription(item.Description)) return t.T("import.status.description_too_long");
  return {};
}

// Call this only for an item that has an issue: an empty code is not taken as "no issue" but ends
// in the general message and a log entry.
std::string translateImportIssue(const Translator& t, const importparse::ImportItem& item) {
  std::string_view code = item.Issue;
  // A row whose price cell is empty has no price at all; "bad price: " with
  // nothing after it says nothing.
  if (code == "bad_price" && item.IssueDetail.empty()) return t.T("import.status.no_price");
  if (code == "missing_name_and_bad_price" && item.IssueDetail.empty()) {
    return t.T("import.status.missing_name_and_price");
  }
  // Must come after the tests for an empty detail above, which would otherwise never be reached.
  if (code == "bad_price") return t.Tf("import.status.bad_price", {Abridged(item.IssueDetail)});
  if (code == "missing_name") return t.T("import.status.missing_name");
  if (code == "missing_name_and_bad_price") {
    return t.Tf("import.status.missing_name_and_bad_price", {Abridged(item.IssueDetail)});
  }
  if (code == "price_decimals") return t.Tf("import.status.price_decimals", {Abridged(item.IssueDetail)});
  if (code == "missing_name_and_price_decimals") {
    return t.Tf("import.status.missing_name_and_price_decimals", {Abridged(item.IssueDetail)});
  }
  if (code == "not_sellable") return t.T("import.status.not_sellable");
  if (code == "source_deleted") return t.T("import.status.source_deleted");
  if (code == "duplicate_sku_in_file") return t.T("import.status.duplicate_sku_in_file");
  return unknown(t, "Issue", code);
}

// As with the row issue, an empty code falls through to the general message.
std::string translateStockIssue(const Translator& t, const importparse::ImportItem& item) {
  if (item.StockIssue == "invalid") return t.Tf("import.status.stock_unreadable", {Abridged(item.StockIssueRaw)});
  if (item.StockIssue == "decimals") return t.Tf("import.status.stock_decimals", {Abridged(item.StockIssueRaw)});
  return unknown(t, "StockIssue", item.StockIssue);
}

// Only listed formats are made into a message key, so a new format shows its bare identifier until
// it is added here and to the translations.
std::string importFormatName(const Translator& t, std::string_view format) {
  for (std::string_view known : {"generic", "generic-erp", "loyverse", "square", "sumup", "shopify", "speedy-kasse"}) {
    if (format == known) return t.T(fmt::format("import.format.{}", format));
  }
  return std::string(format);
}

std::string translateBarcodeIssue(const Translator& t, const importparse::ImportItem& item) {
  std::string_view code = item.BarcodeIssue;
  if (code == "no_symbology_match") {
    return t.Tf("import.status.barcode_no_symbology_match", {Abridged(item.BarcodeIssueRaw)});
  }
  if (code == "duplicate_item_number") {
    return t.Tf("import.status.barcode_duplicate_item_number", {Abridged(item.BarcodeIssueRaw)});
  }
  return unknown(t, "BarcodeIssue", code);
}

// Serves both the normal and the takeaway tax; the caller passes the pair of fields that belongs
// together.
std::string translateTaxIssue(const Translator& t, std::string_view code, std::string_view raw) {
  if (code == "unparseable") return t.Tf("import.status.tax_unparseable", {Abridged(raw)});
  return unknown(t, "tax issue", code);
}

// The message names both codes: raw as the file had it, and sku as the item now carries it.
std::string translateSKUIssue(const Translator& t, std::string_view code, std::string_view raw, std::string_view sku) {
  if (code == "duplicate_in_file") return t.Tf("import.status.sku_reused_renumbered", {Abridged(raw), Abridged(sku)});
  return unknown(t, "SKU issue", code);
}

std::string translateImageIssue(const Translator& t, std::string_view code, std::string_view raw) {
  if (code == "too_large") return t.Tf("import.status.image_too_large", {Abridged(raw)});
  if (code == "unresolved") return t.Tf("import.status.image_unresolved", {Abridged(raw)});
  return unknown(t, "image issue", code);
}

// Put together from two existing messages and the cell's text, as there is no message of its own
// for this case.
std::string translateNetQuantityIssue(const Translator& t, std::string_view code, std::string_view raw) {
  if (code == "invalid") {
    return fmt::format("{} — {}: {}", t.T("import.status.unknown_issue"), t.T("catalog.net_quantity"), Abridged(raw));
  }
  return unknown(t, "net quantity issue", code);
}

// The two limits are written in the digits of the locale, while the cell's text keeps the digits
// of the file.
std::string translateReorderLevelIssue(const Translator& t, std::string_view locale, std::string_view code,
                                       std::string_view raw) {
  if (code == "invalid") {
    return t.Tf("import.issue.reorder_level_invalid",
                {Abridged(raw), l10n::LocalizeDigits("0", locale), l10n::LocalizeDigits("1000000", locale)});
  }
  return unknown(t, "reorder level issue", code);
}

// Collects the warnings in a fixed order, which is the order of the returned list. The row's Issue
// and StockIssue are not among them and have their own translators, so a caller that wants
// everything has to ask for those too.
std::vector<std::string> parseTimeImportWarnings(const Translator& t, std::string_view locale,
                                                 const importparse::ImportItem& item) {
  std::vector<std::string> out;
  if (!item.ImageIssue.empty()) out.push_back(translateImageIssue(t, item.ImageIssue, item.ImageIssueRaw));
  // An item may have a barcode and still carry an issue code; the warning then no longer applies
  // and is left out.
  if (item.Barcode.empty() && !item.BarcodeIssue.empty()) out.push_back(translateBarcodeIssue(t, item));
  if (!item.TaxIssue.empty()) out.push_back(translateTaxIssue(t, item.TaxIssue, item.TaxIssueRaw));
  if (!item.TakeawayTaxIssue.empty()) {
    out.push_back(translateTaxIssue(t, item.TakeawayTaxIssue, item.TakeawayTaxIssueRaw));
  }
  if (!item.SKUIssue.empty()) out.push_back(translateSKUIssue(t, item.SKUIssue, item.SKUIssueRaw, item.SKU));
  if (!item.NetQuantityIssue.empty()) {
    out.push_back(translateNetQuantityIssue(t, item.NetQuantityIssue, item.NetQuantityIssueRaw));
  }
  // A reorder level that cannot be read is not reported for a gift voucher.
  if (!item.ReorderLevelIssue.empty() && item.ItemType != "gift_voucher") {
    out.push_back(translateReorderLevelIssue(t, locale, item.ReorderLevelIssue, item.ReorderLevelIssueRaw));
  }
  return out;
}

// Writes the whole response, so the caller must not have sent a body or status before and should
// return afterwards. With a staged upload, its id and the row choices are repeated as hidden
// inputs; without one, only the currency question is shown.
void renderImportCurrencyConfirm(http::ResponseWriter& w, const Translator& t, std::string_view staged_id,
                                 const http::Values& form) {
  std::string html = R"(<div class="notice-block-warn">)";
  html += fmt::format("<p><strong>{}</strong></p><p>{}</p><p>{}</p>", EscapeHTML(t.T("import.currency_confirm.title")),
                      EscapeHTML(t.T("import.currency_confirm.help")), EscapeHTML(t.T("settings.currency.warning")));
  // The button below names this id in hx-include, so the two have to change together.
  html += fmt::format(R"(<label>{} <select name="confirm_currency" id="import-confirm-currency" form="import-form">)",
                      EscapeHTML(t.T("settings.currency.title")));
  const std::string active = l10n::ActiveCurrency().Code;
  for (const auto& c : l10n::Currencies()) {
    html += fmt::format(R"(<option value="{}"{}>{}</option>)", EscapeHTML(c.Code), c.Code == active ? " selected" : "",
                        EscapeHTML(c.Name));
  }
  html += "</select></label> ";
  if (!staged_id.empty()) {
    html += hiddenInput("staged_id", staged_id);
    for (const auto& [name, values] : form.map()) {
      // Other posted fields are dropped, so an earlier confirm_currency or commit value is not
      // sent a second time beside the new one.
      if (!carriedField(name)) continue;
      for (const auto& v : values) html += hiddenInput(name, v);
    }
  }
  // The doubled braces are fmt's escape for single ones: the attribute reads {"commit":"1"}, which
  // makes the next post a commit.
  html += fmt::format(
      R"(<button class="btn primary" type="button" hx-post="/api/import" hx-target="#import-result" )"
      R"(hx-swap="innerHTML" hx-encoding="multipart/form-data" hx-include="#import-form, #import-confirm-currency" )"
      R"(hx-vals='{{"commit":"1"}}'>{}</button></div>)",
      EscapeHTML(t.T("import.currency_confirm.button")));
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  // htmx by default swaps only successful responses into the page, so the question goes out as 200
  // and not as an error status.
  w.WriteHeader(200);
  w.Write(html).Ignore(
      "the client hung up; there is no one left to answer");  // a client that went away has nothing left to be told
}

// An empty code stands for a main till that gave no answer. The message is built first because
// code is moved into the detail afterwards.
Error errSettingsSync(int status, std::string code) {
  std::string message = code.empty() ? "main till unreachable" : "main till refused the change: " + code;
  return Error(std::move(message)).WithDetail(SettingsSyncFailure{status, std::move(code)});
}

// A refusal code without its own text, "forbidden" among them, gets the general refusal message.
std::string settingsSyncMessage(const Translator& t, const SettingsSyncFailure& f) {
  if (f.Code.empty()) return t.T("settings.error.main_till_unreachable");
  if (f.Code == "store_name_required") return t.T("settings.store_name.error_required");
  if (f.Code == "store_name_too_long") return t.T("settings.store_name.error_too_long");
  if (f.Code == "not_supported_via_sync") return t.T("settings.error.change_on_main_till");
  if (f.Code == "store_name_invalid_chars") return t.T("settings.store_name.error_invalid_chars");
  return t.T("settings.error.main_till_refused");
}

// The detail attached by errSettingsSync selects the status: 403 for "forbidden", 502 when the
// till was not reached, 409 for any other refusal. An error without that detail is logged with its
// message, and the client gets a fixed text with 500.
void respondImportCurrencySaveError(http::ResponseWriter& w, const Translator& t, const Error& err) {
  if (const auto* sync = As<SettingsSyncFailure>(err)) {
    int status = sync->Code == "forbidden" ? 403 : sync->Code.empty() ? 502 : 409;
    http::PlainError(w, settingsSyncMessage(t, *sync), status);
    return;
  }
  logging::L().Warnf("[import] save currency confirmation: {}", err.message());
  http::PlainError(w, t.T("import.error.invalid_file"), 500);
}

// Writes minor units with a point and no grouping: 1250 with 2 decimals gives "12.50", and 7 with
// 0 decimals gives "7".
std::string minorToDecimal(int64_t amount, int decimals) {
  if (decimals < 1) return std::to_string(amount);
  // Keeps scale within uint64_t, which holds 10 to the power of 18 but not of 20.
  decimals = std::min(decimals, 18);
  uint64_t scale = 1;
  for (int i = 0; i < decimals; ++i) scale *= 10;
  // The magnitude in unsigned arithmetic, so the smallest int64 has one too.
  uint64_t magnitude = amount < 0 ? uint64_t{0} - static_cast<uint64_t>(amount) : static_cast<uint64_t>(amount);
  // The sign is written separately, because -5 with 2 decimals has a whole part of 0 and would
  // lose it; the result is "-0.05". The fraction is padded to the number of decimals, so 1205
  // gives "12.05" and not "12.5".
  return fmt::format("{}{}.{:0{}}", amount < 0 ? "-" : "", magnitude / scale, magnitude % scale, decimals);
}

// Bytes outside A to Z stay as they are, so UTF-8 sequences remain intact and the length does not
// change.
std::string asciiFoldLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

}  // namespace cv::importpreview
