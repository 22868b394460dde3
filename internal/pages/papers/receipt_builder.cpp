/*
 * Builds receipts in two stages: readSaleRecords takes the sale and its side rows from one read
 * transaction, then buildReceiptDocIn adds printer configuration, design, seller and legal notices
 * and lays out the rows in print order. A sale that cannot be read fails the whole receipt, while
 * most side reads that fail cost just their own part. customerReceiptDoc sits on top and may build
 * the document twice to find a language the printer can carry. Two pieces of state last as long as
 * the process: the policy askers, kept per database under a mutex, and the replaceable voucher
 * source.
 */
#include "internal/pages/papers/receipt_builder.h"

#include "internal/pages/papers/receipt_tracking.h"

#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "internal/audit/audit_repo.h"
#include "internal/base/read_file.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/catalog/catalog_repo.h"
#include "internal/catalog/items.h"
#include "internal/config/config.h"
#include "internal/db/db.h"
#include "internal/l10n/currency.h"
#include "internal/l10n/dateformat.h"
#include "internal/render/funcs.h"
#include "internal/l10n/locale.h"
#include "internal/l10n/numbers.h"
#include "internal/l10n/percent.h"
#include "internal/render/shell.h"
#include "internal/l10n/translate.h"
#include "internal/l10n/weight.h"
#include "internal/logging/logger.h"
#include "internal/pages/deps.h"
#include "internal/pages/papers/eod_paper.h"
#include "internal/pages/shared_bus_asks.h"
#include "internal/pages/signing/fiscal_sign.h"
#include "internal/pages/papers/receipt_legal.h"
#include "internal/pages/papers/receipt_print.h"
#include "internal/pages/papers/vat_breakdown.h"
#include "internal/pages/papers/voucher_slip_text.h"
#include "internal/paths/paths.h"
#include "internal/pos/charges.h"
#include "internal/pos/sale_bands.h"
#include "internal/print/charset.h"
#include "internal/print/printer_config.h"
#include "internal/print/raster.h"
#include "internal/print/receipt_policy.h"
#include "internal/qrpng/qrpng.h"
#include "internal/sales/receipt_print_repo.h"
#include "internal/sales/refunds_repo.h"
#include "internal/sales/sale_detail_repo.h"
#include "internal/settings/settings_repo.h"

#include "internal/vouchers/voucher_repo.h"

namespace cv::pages::papers {

namespace {

// Receipt QR codes are drawn 240 dots square: large enough for a phone to
// read a full signer payload off thermal paper.
constexpr int kReceiptQRSide = 240;

// No database, a failed read and an absent key all give nullopt. A stored blank gives an empty
// string instead, so callers can tell "never set" from "set to nothing".
std::optional<std::string> receiptSetting(const Context& ctx, const Deps& d, std::string_view key) {
  if (!d.Db) return std::nullopt;
  settings::SettingsRepo repo(*d.Db);
  auto v = repo.Get(ctx, *d.Db, key);
  if (!v || !v->has_value()) return std::nullopt;
  return std::string(TrimUnicodeSpace(**v));
}

// Full case folding, for comparing whole lines: "Straße" and "STRASSE" both fold to "strasse" and
// so count as equal, which plain lower-casing would not achieve.
icu::UnicodeString folded(std::string_view s) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
      .foldCase(U_FOLD_CASE_DEFAULT);
}

// Gives UTF-8 back, so headerContains can search the result byte by byte with find.
std::string lowered(std::string_view s) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size()))).toLower().toUTF8String(out);
  return out;
}

// Text that does not parse as a timestamp is printed exactly as stored, so an odd date still shows
// up on the paper rather than stopping it.
std::string localDateLine(std::string_view stored, std::string_view locale) {
  auto t = ParseRFC3339(TrimUnicodeSpace(stored));
  if (!t) return std::string(stored);
  return l10n::FormatDateTimeLatin(l10n::ZonedTime::Local(t->time), locale);
}

}  // namespace

bool textEncodable(std::string_view s, std::string_view charset) {
  // The loop has no step of its own: DecodeRune moves i forward. Bytes that do not decode are
  // tested as U+FFFD, so broken text passes only where the character set has that sign. An empty
  // string passes.
  for (size_t i = 0; i < s.size();) {
    char32_t r = DecodeRune(s, i);
    if (r == static_cast<char32_t>(-1)) r = U'\uFFFD';
    if (!print::runeEncodable(r, charset)) return false;
  }
  return true;
}

receiptDesign receiptDesignFromSettings(const Context& ctx, const Deps& d) {
  // One read of the whole design: a receipt is built on every sale.
  settings::SettingsMap stored;
  // Without a database, or when the read fails, the map stays empty and each key below takes its
  // default.
  if (d.Db) {
    if (auto all = settings::SettingsRepo(*d.Db).GetByPrefix(ctx, *d.Db, "receipt."); all) stored = std::move(*all);
  }
  // Absent gives nullopt and a stored blank gives "". The footer depends on that difference, and
  // the switches below compare the optional itself, so an absent key equals neither "true" nor
  // "false".
  auto value = [&](std::string_view key) -> std::optional<std::string> {
    auto it = stored.find(std::string(key));
    if (it == stored.end()) return std::nullopt;
    return std::string(TrimUnicodeSpace(it->second));
  };
  receiptDesign out;
  // Blank lines are dropped and later ones move up: with header1 blank and header2 "Open daily",
  // Header holds the single line "Open daily".
  for (std::string_view key : {"receipt.header1", "receipt.header2", "receipt.header3"}) {
    auto v = value(key);
    if (v && !v->empty()) out.Header.push_back(*v);
  }
  out.Footer = value("receipt.footer");
  out.VoucherSlipText = value("receipt.voucher_slip_text").value_or("");
  // The form of each test sets its default. Comparing with "true" leaves a switch off until it is
  // turned on; comparing against "false" leaves it on for an absent key or any other text.
  out.ShowSKU = value("receipt.show_sku") == "true";
  out.ShowTax = value("receipt.show_tax") != "false";
  out.ShowBarcode = value("receipt.show_barcode") != "false";
  out.ShowLogo = value("receipt.show_logo") == "true";
  auto qr = value("receipt.show_tracking_qr");
  if (qr == "true") {
    out.ShowTrackingQR = true;
  } else if (qr == "false") {
    out.ShowTrackingQR = false;
  } else {
    // With no clear choice stored, the tracking code follows the process-wide order-type prompt:
    // shown unless the mode is "off". A stored "true" or "false" wins over the mode.
    out.ShowTrackingQR = render::orderTypePromptModeVal() != "off";
  }
  return out;
}

std::string receiptFooterIn(const receiptDesign& design, std::string_view locale) {
  if (design.Footer) return *design.Footer;
  return l10n::T(locale, "receipt.footer_default").str();
}

std::string receiptLogoRaster(const receiptDesign& design) {
  if (!design.ShowLogo) return {};
  auto bytes = ReadFile(paths::DataDir() + "/" + std::string(kReceiptLogoFile));
  if (!bytes) return {};
  return print::RasterLogo(*bytes);
}

print::pluginReceiptPolicyAsker& receiptPolicyAskerFor(const std::shared_ptr<db::DB>& db) {
  static std::mutex mu;
  // The map is allocated once and not deleted, so no destructor runs on it at process exit. Each
  // asker sits behind a unique_ptr, so the reference handed out stays good when other databases
  // are added to the map.
  static auto* askers = new std::map<const db::DB*, std::unique_ptr<print::pluginReceiptPolicyAsker>>();
  // Held over both the lookup and the creation, so two first calls for the same database cannot
  // make two askers.
  std::lock_guard lock(mu);
  auto& asker = (*askers)[db.get()];
  if (!asker) asker = std::make_unique<print::pluginReceiptPolicyAsker>(SharedBusAsks(db));
  return *asker;
}

// The result holds a reference to d through DocumentsSuppressed and must not outlive it. The
// settings function keeps its own shared hold on the database.
print::ConfigDeps printerConfigDeps(const Deps& d) {
  print::ConfigDeps out;
  std::shared_ptr<db::DB> db = d.Db;
  // The printer's keys come in one read on the first ask (a resolve asks up
  // to eleven); any other key is read alone.
  auto together = std::make_shared<std::optional<Result<settings::SettingsMap>>>();
  out.Settings = [db, together](const Context& ctx, std::string_view key) -> Result<std::optional<std::string>> {
    if (!db) return std::optional<std::string>();
    settings::SettingsRepo repo(*db);
    if (std::find(std::begin(print::kPrinterConfigKeys), std::end(print::kPrinterConfigKeys), key) ==
        std::end(print::kPrinterConfigKeys)) {
      return repo.Get(ctx, *db, key);
    }
    // A failed read is remembered as well: later asks for printer keys get the same error back
    // without another query. Changed settings are seen only through a newly made ConfigDeps.
    if (!*together) *together = repo.GetMany(ctx, *db, print::kPrinterConfigKeys);
    const auto& read = **together;
    if (!read) return Fail(read.error());
    auto it = read->find(std::string(key));
    if (it == read->end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  };
  // The configuration is read within the caller's use of d.
  out.DocumentsSuppressed = [&d](const Context& ctx) { return customerDocumentsWithheld(ctx, d); };
  if (d.Db) out.Policy = &receiptPolicyAskerFor(d.Db);
  return out;
}

std::string shopLocale() {
  std::string l = l10n::DefaultLocale();
  return l.empty() ? "en" : l;
}

std::string shopNameOrEmpty(const Context& ctx, const Deps& d) {
  auto name = receiptSetting(ctx, d, "store.name");
  if (!name || config::IsPlaceholderStoreName(*name)) return {};
  return *name;
}

receiptVoucherSource& receiptVouchers() {
  static receiptVoucherSource source;
  return source;
}

namespace {

// The voucher store's rows of the sale; a store that cannot be read leaves
// the receipt without its voucher lines rather than without the receipt.
std::vector<receiptVoucher> storedIssued(const Context& ctx, db::Querier& q, std::string_view sale_id) {
  std::vector<receiptVoucher> out;
  auto rows = vouchers::VoucherRepo().VouchersIssuedInSale(ctx, q, sale_id);
  if (!rows) return out;
  // Filled by position, so the order must follow the fields of receiptVoucher.
  for (const auto& v : *rows) out.push_back({v.ID, v.HolderLabel, v.OriginalAmountMinor, v.Status, v.CreatedAt});
  return out;
}
std::vector<receiptTopUp> storedTopUps(const Context& ctx, db::Querier& q, std::string_view sale_id) {
  std::vector<receiptTopUp> out;
  auto rows = vouchers::VoucherRepo().VoucherTopUpsInSale(ctx, q, sale_id);
  if (!rows) return out;
  for (const auto& t : *rows) {
    // Also by position: the two amounts and the two flags stand side by side with equal types, so
    // swapping a pair would still compile and print wrong figures.
    out.push_back({t.VoucherID, t.HolderLabel, t.AmountMinor, t.BalanceAfterMinor, t.Reversed, t.VoucherVoid,
                   t.CreatedAt});
  }
  return out;
}

// What the receipt prints of the sale's own rows beside the sale.
struct saleRecords {
  std::optional<std::string> original_receipt;  // a return's sale
  // These two keep their errors instead of failing the read. The builder decides what to do
  // without them: weighed goods print as counted, and cash is then recognised by change given
  // alone.
  Result<std::set<std::string>> weighed;
  Result<std::set<std::string, std::less<>>> cash_ids;
  signing::saleFiscalView fiscal;
  std::vector<receiptVoucher> issued;
  std::vector<receiptTopUp> top_ups;
};

// The sale and its records read in one snapshot on one connection: the
// receipt prints them as they stood together, and a dozen statements share
// one read transaction instead of beginning one each.
Result<std::pair<sales::SaleDetail, saleRecords>> readSaleRecords(const Context& ctx, db::DB& pool,
                                                                  std::string_view receipt_no) {
  // The statements that follow take q, not the pool; one sent to the pool would fall outside this
  // snapshot.
  auto read = db::TxScope::BeginRead(ctx, pool);
  if (!read) return Fail(Wrap(read.error(), "receipt"));
  db::Querier& q = *read;
  auto sale = sales::SaleDetailRepo().GetSaleDetail(ctx, q, receipt_no);
  if (!sale) return Fail(sale.error());
  // A read that worked but found no sale becomes an error here, so the code below can rely on
  // having one.
  if (!*sale) return Fail(Errorf("receipt {} not found", receipt_no));
  const sales::SaleDetail& s = **sale;
  saleRecords out;
  if (s.SaleType == "return") {
    // An original that cannot be read or found leaves the field empty, and the refund prints
    // without its "for receipt" line.
    if (auto original = sales::RefundsRepo().OriginalReceiptFor(ctx, q, s.ID); original && *original) {
      out.original_receipt = std::move(**original);
    }
  }
  std::vector<std::string> item_ids;
  for (const auto& l : s.Lines) {
    // Lines without an item ID have nothing to look up in the catalogue.
    if (!l.ItemID.empty()) item_ids.push_back(l.ItemID);
  }
  out.weighed = catalog::CatalogRepo().WeighedItemIDs(ctx, q, item_ids);
  out.cash_ids = sales::ReceiptPrintRepo().CashMethodIDs(ctx, q);
  out.fiscal = signing::loadSaleFiscalView(ctx, q, s.ID);
  // A replaced voucher source reads on its own, after the snapshot.
  const auto& vouchers = receiptVouchers();
  if (!vouchers.Issued) out.issued = storedIssued(ctx, q, s.ID);
  if (!vouchers.TopUps) out.top_ups = storedTopUps(ctx, q, s.ID);
  // s refers into *sale, so this move has to stay the last use of either.
  return std::pair{std::move(**sale), std::move(out)};
}

}  // namespace

// Leaves SlipDate empty; buildReceiptDocIn fills it in afterwards. A void voucher keeps its code
// and amount and gains the void text.
print::VoucherBlock issuedVoucherBlock(std::string_view locale, std::string_view charset, const receiptVoucher& v) {
  print::VoucherBlock b;
  b.Label = l10n::T(locale, "catalog.item_type.gift_voucher").str();
  b.Amount = l10n::FormatMoneyPrint(v.OriginalAmount, locale, charset);
  b.Code = v.ID;
  b.Slip = true;
  if (!v.HolderLabel.empty()) b.Holder = l10n::Tf(locale, "basket.gift_voucher.for", v.HolderLabel);
  if (v.Status == "void") b.Void = l10n::T(locale, "receipt.vouchers.void").str();
  return b;
}

std::string receiptMethodLabel(std::string_view locale, std::string_view method) {
  // Three steps, first match wins: the built-in methods, looked up trimmed and in lower case; then
  // a named tender, looked up by the method as given; then the stored text itself.
  if (auto key = render::PaymentMethodKey(ToLowerASCII(TrimUnicodeSpace(method)))) {
    return l10n::T(locale, *key).str();
  }
  if (auto named = render::NamedTenderLabel(method, locale)) return *named;
  return titleFirst(method);
}

// Compares whole lines, so an address that is just part of a longer header line does not count as
// present. headerContains is the looser test.
bool headerHasLine(const std::vector<std::string>& header, std::string_view text) {
  const auto want = folded(TrimUnicodeSpace(text));
  for (const auto& line : header) {
    if (folded(TrimUnicodeSpace(line)) == want) return true;
  }
  return false;
}

bool headerContains(const std::vector<std::string>& header, std::string_view text) {
  const auto trimmed = TrimUnicodeSpace(text);
  // find matches an empty string at position 0, so without this check a blank text would count as
  // present in any header line.
  if (trimmed.empty()) return false;
  const auto want = lowered(trimmed);
  for (const auto& line : header) {
    if (lowered(line).find(want) != std::string::npos) return true;
  }
  return false;
}

// Order matters in Info, Totals and Payments, which print as rows in the order they are pushed.
// Configuration, design, seller and legal notices are read after the sale's snapshot has closed,
// so they show the shop as it is now and not as it stood in that snapshot.
Result<print::ReceiptDoc> buildReceiptDocIn(const Context& ctx, const Deps& d, std::string_view receipt_no,
                                            std::string_view locale) {
  if (!d.Db) return Fail(Error("receipt: no database"));
  auto read = readSaleRecords(ctx, *d.Db, receipt_no);
  if (!read) return Fail(read.error());
  const sales::SaleDetail& s = read->first;
  // Not const, because the voucher lists are moved out of it further down.
  saleRecords& records = read->second;
  const print::Config cfg = print::printerConfig(ctx, printerConfigDeps(d));
  const receiptDesign design = receiptDesignFromSettings(ctx, d);
  const std::string& cs = cfg.Charset;
  // Amounts go through the printer's character set, so build money text for this document with
  // this helper rather than with a screen formatter.
  auto money = [&](int64_t v) { return l10n::FormatMoneyPrint(v, locale, cs); };
  auto text = [&](std::string_view key) { return l10n::T(locale, key).str(); };

  print::ReceiptDoc doc;
  doc.StoreName = shopNameOrEmpty(ctx, d);
  doc.Logo = receiptLogoRaster(design);
  doc.Header = design.Header;
  doc.Charset = cs;
  doc.DrawerPin = cfg.DrawerPin;
  doc.Info.push_back(l10n::Tf(locale, "receipt.paper.receipt_no", s.ReceiptNo));
  doc.Info.push_back(localDateLine(s.CreatedAt, locale));
  // The read model falls back to the receipt number; only a number of the
  // sale's own is an order number.
  if (!s.DisplayNo.empty() && s.DisplayNo != s.ReceiptNo) {
    doc.OrderNo = s.DisplayNo;
    // The label is the order-number message formatted with an empty number and trimmed, which lets
    // the number stand in a field of its own.
    doc.OrderLabel = std::string(TrimUnicodeSpace(l10n::Tf(locale, "receipt.paper.order_no", "")));
  }
  if (design.ShowBarcode) doc.Barcode = s.ReceiptNo;
  if (receiptTrackingQROffered(ctx, d, s.SaleType, s.Status, design)) {
    receiptTrackingPrinted tracking = receiptTrackingPrint(ctx, d, s.ReceiptNo, locale, cs);
    doc.TrackingQR = std::move(tracking.Raster);
    doc.TrackingCaption = std::move(tracking.Caption);
    doc.TrackingURL = std::move(tracking.URL);
  }
  if (s.SaleType == "return") {
    std::vector<std::string> front{text("receipt.paper.refund")};
    if (records.original_receipt) {
      front.push_back(l10n::Tf(locale, "receipt.paper.for_receipt", *records.original_receipt));
    }
    // Inserted at the front, so a refund reads: refund heading, original receipt if known, then
    // the receipt number and date pushed earlier.
    doc.Info.insert(doc.Info.begin(), front.begin(), front.end());
  }
  const invoiceSeller seller = sellerConfig(ctx, d).Seller;
  // The VAT number governs the whole seller block: without one, neither the address nor, further
  // down, the VAT bands print. Each line is skipped when the shop's header already carries it, so
  // it does not appear twice.
  if (!seller.VATNo.empty()) {
    if (!seller.Address.empty() && !headerHasLine(doc.Header, seller.Address)) doc.Info.push_back(seller.Address);
    if (!headerContains(doc.Header, seller.VATNo)) {
      doc.Info.push_back(l10n::Tf(locale, "receipt.paper.vat_no", seller.VATNo));
    }
  }
  const bool mixed = s.OrderType == "mixed";
  if (mixed) doc.Info.push_back(text("receipt.paper.mixed"));

  // The lines at their shelf prices, as the basket showed them and the
  // subtotal adds them up; where tax was added on top, the subtotal and the
  // tax stand under them whatever the design says, or the receipt would not
  // add up to its total.
  const bool on_top = pos::StoredTaxAddedOnTop(s);
  const bool show_tax = design.ShowTax || on_top;
  // Lines of weighed goods print their weight and price per kilogram below
  // the name; a catalogue that cannot be read prints them as counted.
  const auto& weighed = records.weighed;
  if (!weighed) logging::L().Warnf("receipt {}: weighed items: {}", receipt_no, weighed.error());
  for (const auto& l : s.Lines) {
    print::Line line;
    line.Name = l.Name;
    if (design.ShowSKU && !l.SKU.empty()) line.Name += " [" + l.SKU + "]";
    if (mixed) {
      // On a mixed order any type other than "takeaway", an empty one included, is marked as
      // eat-in.
      line.Name += " " + text(l.OrderType == "takeaway" ? "receipt.paper.line_takeaway" : "receipt.paper.line_dine_in");
    }
    if (weighed && weighed->contains(l.ItemID)) {
      // Weight and price per kilogram go into Sub and Qty stays empty, so the weight does not also
      // appear as a count.
      line.Sub = l10n::FormatKgLatin(locale, l.Qty) + " x " + l10n::PerKg(locale, money(l.UnitPrice));
    } else {
      line.Qty = l10n::FormatQtyLatin(locale, l.Qty);
    }
    // Takes on_top so that the line amounts rest on the same basis as the subtotal below them.
    line.Amount = money(pos::StoredShelfLineTotal(l, on_top));
    doc.Lines.push_back(std::move(line));
  }

  if (show_tax) doc.Totals.push_back({text("basket.subtotal"), money(s.Subtotal)});
  // The stored discount is positive, so the minus sign is put on here: 150 prints as "-" followed
  // by the money text of 150.
  if (s.DiscountTotal > 0) doc.Totals.push_back({text("basket.discount"), "-" + money(s.DiscountTotal)});
  // The last part of a refund stored by an earlier version, which gave back
  // what rounding kept on its earlier parts, carries it as a sale discount
  // below zero: money added, not taken off.
  if (s.DiscountTotal < 0) doc.Totals.push_back({text("receipt.rounding_returned"), "+" + money(-s.DiscountTotal)});
  if (show_tax) doc.Totals.push_back({text("basket.tax"), money(s.TaxTotal)});
  // Each charge by its own name: the service charge by the shop's word, a
  // plug-in's charge by its label (its message key in the receipt's
  // language, else the label as declared).
  for (const auto& c : s.Charges) {
    if (c.Amount == 0) continue;
    // A plug-in charge without a label falls back to its key, so the row still has a name.
    const std::string label = c.Key == pos::kServiceChargeKey ? text("journal.detail.service_charge")
                                                              : text(c.Label.empty() ? c.Key : c.Label);
    doc.Totals.push_back({label, money(c.Amount)});
  }
  if (show_tax && s.VoucherIssueTotal != 0) {
    doc.Totals.push_back({text("receipt.vouchers.issued"), money(s.VoucherIssueTotal)});
  }
  doc.Totals.push_back({text("receipt.paper.total"), money(s.Total), true});
  // One row per VAT rate with its gross amount, tax included. They come after the total because
  // they split it up and are not to be added to it.
  if (!seller.VATNo.empty()) {
    for (const auto& band : vatBreakdown(s)) {
      doc.Totals.push_back(
          {text("receipt.total_incl_vat") + " " + l10n::FormatPercentBP(band.RateBP, locale), money(band.Gross)});
    }
  }

  // A payment in a method of type cash (however it is named) or with change
  // given opens the drawer: the cashier has money to put in or take out.
  const auto& cash_ids = records.cash_ids;
  for (const auto& p : s.Payments) {
    doc.Payments.push_back({receiptMethodLabel(locale, p.Method), money(p.Amount)});
    if (p.ChangeGiven > 0) doc.Payments.push_back({text("receipt.change"), money(p.ChangeGiven)});
    if (p.TipAmount > 0) doc.Payments.push_back({text("receipt.tip"), money(p.TipAmount)});
    // The flag is set and not cleared in this loop, so one matching payment in a split payment is
    // enough. The change test still works when the cash methods could not be read.
    if ((cash_ids && cash_ids->contains(p.Method)) || p.ChangeGiven > 0) doc.KickDrawer = true;
  }

  const signing::saleFiscalView& fiscal_view = records.fiscal;
  for (auto& line : signing::fiscalInfoLines(locale, fiscal_view)) doc.Info.push_back(std::move(line));
  // The receipt-template plug-ins' notices print as the screen shows them:
  // each block under its plug-in's name and version at the sale's time.
  const auto sold_at = ParseRFC3339(s.CreatedAt);
  // A sale time that does not parse is passed on as "no time". A failed load is logged and the
  // receipt prints without the notices.
  if (auto legal = loadReceiptLegalBlocks(ctx, *d.Db, sold_at ? std::optional<Time>(sold_at->time) : std::nullopt)) {
    for (const auto& b : *legal) {
      doc.Info.push_back(l10n::TM(locale, "receipt.legal.plugin_label",
                                  {{"name", b.PluginName.empty() ? b.PluginID : b.PluginName},
                                   {"version", b.PluginVersion}}));
      for (const auto& line : b.Lines) doc.Info.push_back(line);
    }
  } else {
    logging::L().Errorf("receipt {}: legal notices: {}", receipt_no, legal.error());
  }
  if (fiscal_view.Receipt && !fiscal_view.Receipt->QRPayload.empty()) {
    // The payload is encoded as a PNG and then turned into printer raster by the function the logo
    // uses. If encoding fails, FiscalQR stays empty and the text lines from the fiscal view still
    // stand.
    if (auto png = qrpng::EncodePNG(fiscal_view.Receipt->QRPayload, kReceiptQRSide)) {
      doc.FiscalQR = print::RasterLogo(*png);
    }
  }

  auto& vouchers = receiptVouchers();
  // A function set in the source wins; otherwise the rows read in the snapshot are moved out,
  // leaving records without them. readSaleRecords tests the same two functions, so set them before
  // the build starts, not during it.
  const auto issued = vouchers.Issued ? vouchers.Issued(ctx, s.ID) : std::move(records.issued);
  const auto top_ups = vouchers.TopUps ? vouchers.TopUps(ctx, s.ID) : std::move(records.top_ups);
  if (!issued.empty() || !top_ups.empty()) doc.VouchersHeading = text("receipt.vouchers.issued");
  for (const auto& v : issued) {
    auto block = issuedVoucherBlock(locale, cs, v);
    block.SlipDate = slipDateLineIn(locale, "receipt.vouchers.issued_on", v.CreatedAt);
    doc.Vouchers.push_back(std::move(block));
  }
  for (const auto& t : top_ups) {
    print::VoucherBlock b;
    b.Label = text("receipt.vouchers.top_up");
    b.Amount = "+" + money(t.Amount);
    b.Balance = l10n::Tf(locale, "receipt.vouchers.new_balance", money(t.BalanceAfter));
    b.Code = t.VoucherID;
    if (!t.HolderLabel.empty()) b.Holder = l10n::Tf(locale, "basket.gift_voucher.for", t.HolderLabel);
    // A reversed top-up is named as such even when the whole voucher is void too, so the more
    // specific text wins.
    if (t.Reversed) {
      b.Void = text("receipt.vouchers.top_up_void");
    } else if (t.VoucherVoid) {
      b.Void = text("receipt.vouchers.void");
    }
    // Depends on the voucher and not on the top-up: a void voucher gets no slip, while a reversed
    // top-up on a valid voucher keeps one.
    b.Slip = !t.VoucherVoid;
    b.SlipDate = slipDateLineIn(locale, "receipt.vouchers.topped_up_on", t.CreatedAt);
    doc.Vouchers.push_back(std::move(b));
  }

  // A footer the shop stored as blank comes back empty here and adds no row; a footer never set
  // comes back as the catalogue's thanks.
  if (std::string footer = receiptFooterIn(design, locale); !footer.empty()) doc.Footer.push_back(std::move(footer));
  if (!design.VoucherSlipText.empty()) {
    // Split so that each line of the shop's text becomes its own entry in SlipText.
    for (auto piece : Split(design.VoucherSlipText, '\n')) doc.SlipText.emplace_back(piece);
  }
  return doc;
}

Result<print::ReceiptDoc> buildReceiptDoc(const Context& ctx, const Deps& d, std::string_view receipt_no) {
  return buildReceiptDocIn(ctx, d, receipt_no, shopLocale());
}

Result<print::ReceiptDoc> customerReceiptDoc(const Context& ctx, const Deps& d, std::string_view receipt_no,
                                             std::string_view customer_locale) {
  // Nothing to choose when the customer reads the shop's language, gave none, or reads one that is
  // not installed.
  if (customer_locale == shopLocale() || customer_locale.empty() || !l10n::InstalledLocale(customer_locale)) {
    return buildReceiptDoc(ctx, d, receipt_no);
  }
  auto theirs = buildReceiptDocIn(ctx, d, receipt_no, customer_locale);
  // An error is returned at once, without a second try in the shop's language.
  if (!theirs || receiptDocEncodable(*theirs)) return theirs;
  auto ours = buildReceiptDoc(ctx, d, receipt_no);
  // Take an "en" shop, a customer reading "el" and a printer without Greek letters: the first
  // document fails the check, the English one passes and is printed. If an item name itself has
  // Greek letters, both fail and the customer's language is kept, since changing it would gain
  // nothing.
  if (ours && receiptDocEncodable(*ours)) return ours;
  return theirs;
}

// Stops at the first text that does not fit. Fields are named one by one, so a new text field of
// the document has no say in the choice of language until it is listed here.
bool receiptDocEncodable(const print::ReceiptDoc& doc) {
  const std::string& cs = doc.Charset;
  auto ok = [&](std::string_view s) { return textEncodable(s, cs); };
  auto all = [&](const std::vector<std::string>& v) {
    for (const auto& s : v) {
      if (!ok(s)) return false;
    }
    return true;
  };
  if (!ok(doc.StoreName) || !ok(doc.TrackingCaption) || !ok(doc.VouchersHeading)) return false;
  if (!all(doc.Header) || !all(doc.Info) || !all(doc.Footer)) return false;
  for (const auto& l : doc.Lines) {
    if (!ok(l.Name) || !ok(l.Qty) || !ok(l.Amount) || !ok(l.Sub)) return false;
  }
  for (const auto* rows : {&doc.Totals, &doc.Payments}) {
    for (const auto& kv : *rows) {
      if (!ok(kv.Label) || !ok(kv.Amount)) return false;
    }
  }
  for (const auto& v : doc.Vouchers) {
    // Pointers, so the strings are not copied. Unused fields are empty and pass.
    for (const std::string* s : {&v.Label, &v.Amount, &v.Holder, &v.Balance, &v.BalanceLabel, &v.BalanceAmount,
                                 &v.Void, &v.SlipDate}) {
      if (!ok(*s)) return false;
    }
  }
  return true;
}

std::string prePackUnitPriceText(const Context& ctx, const Deps& d, std::string_view charset,
                                 const catalog::ItemLabel& item) {
  // The test for a quantity above zero also guards the divisions below. Weighed goods are left
  // out: they have a price per kilogram already.
  if (item.IsWeighed || !item.NetQuantityValue || !item.NetQuantityUnit || *item.NetQuantityValue <= 0) return {};
  if (!d.Db) return {};
  auto enabled = settings::SettingsRepo(*d.Db).Get(ctx, *d.Db, "catalog_pre_pack_unit_price_enabled");
  // This switch is stored as "1" and compared untrimmed, unlike the "true" and "false" of the
  // receipt design.
  if (!enabled || !*enabled || **enabled != "1") return {};
  const int64_t p = item.PriceMinor;
  const int64_t q = *item.NetQuantityValue;
  int64_t unit_price = 0;
  std::string_view unit_key;
  if (*item.NetQuantityUnit == "g" || *item.NetQuantityUnit == "ml") {
    // Price per 1000 g or ml, rounded to the nearest minor unit by adding half the divisor first:
    // 200 for 300 g gives (200000 + 150) / 300 = 667, where plain division would give 666.
    // Multiplying before dividing keeps the precision.
    unit_price = (p * 1000 + q / 2) / q;
    unit_key = *item.NetQuantityUnit == "g" ? "catalog.labels.unit.kg" : "catalog.labels.unit.litre";
  } else if (*item.NetQuantityUnit == "ea") {
    // The same rounding per piece: 250 for 6 gives (250 + 3) / 6 = 42, where plain division would
    // give 41.
    unit_price = (p + q / 2) / q;
    unit_key = "catalog.labels.unit.item";
  } else {
    // Any other unit has no price line, since there is no known base to convert it to.
    return {};
  }
  const std::string locale = shopLocale();
  return l10n::Tf(locale, "catalog.labels.price_per_unit", l10n::FormatMoneyPrint(unit_price, locale, charset),
                   l10n::T(locale, unit_key).str());
}

}  // namespace cv::pages::papers
