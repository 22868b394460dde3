/*
 * Serves the journal of sales: a page shell, a list fragment that filters by till, day and search
 * text, and a detail page for one receipt. The detail page looks in the till's own books first,
 * then in the copy held from the main till, then among other tills' sales, and answers 404 if none
 * has it. Both detail paths turn a sale into template data through the same functions, so they
 * show it alike. Lookups that merely add to a page may fail without failing it; the sale or the
 * list itself may not. The handlers keep no state between requests and share the Deps they were
 * registered with.
 */
#include "internal/pages/refunds/journal.h"
#include "internal/pages/refunds/other_till_sale.h"

#include "internal/pos/charges.h"
#include "internal/pos/sale_bands.h"
#include "internal/pos/void_sale.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <set>

#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/db/db.h"
#include "internal/fleet/tills_repo.h"
#include "internal/render/funcs.h"
#include "internal/render/render.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/invoices/invoice_repo.h"
#include "internal/logging/logger.h"
#include "internal/pages/authz.h"
#include "internal/pages/checkout/card_reader_legs.h"
#include "internal/pages/deps.h"
#include "internal/pages/sale_services.h"
#include "internal/pages/errors.h"
#include "internal/pages/papers/receipt_builder.h"
#include "internal/pages/shell_page.h"
#include "internal/pages/papers/vat_breakdown.h"
#include "internal/print/printer_config.h"
#include "internal/sales/refunds_repo.h"
#include "internal/sales/sale_detail_repo.h"
#include "internal/sales/sales_repo.h"
#include "internal/salesmirror/copied_returns.h"
#include "internal/pages/journal_view_data.h"
#include "internal/pages/partial_views.h"
#include "internal/vouchers/voucher_repo.h"
#include "platform/http/http.h"
#include "platform/http/values.h"

namespace cv::pages::refunds {

namespace {

constexpr int kFullLimit = 100;
// Used for any limit other than "full", a missing one included.
constexpr int kShortLimit = 5;
// Counted in characters, not bytes, so a search in a non-Latin script may be as long as one in
// English.
constexpr size_t kSearchRunes = 32;

// A calendar day written YYYY-MM-DD that exists; "" for anything else.
std::string acceptedDay(std::string_view s) { return ParseDate(s) ? std::string(s) : std::string(); }

// The values that the journal page and both kinds of receipt page have in common; callers add
// their own keys before rendering.
tmpl::Map journalPageBase(const Deps& deps, http::Request& r, std::string title) {
  return tmpl::Map{{"title", std::move(title)}, {"theme", deps.ResolvedTheme(r)}, {"menuItems", menuItemsValue(deps)}};
}

void handleJournalPage(const Deps& deps, http::ResponseWriter& w, http::Request& r) {
  const std::string locale = l10n::ResolveLocale(w, r);
  tmpl::Map data = journalPageBase(deps, r, l10n::T(locale, "page.title.journal").str());
  // Here the flag needs both a configured seller and the right to see reports. The receipt page
  // sets the same key from the configuration alone.
  data["InvoicingOn"] = papers::sellerConfig(r.context(), deps).Configured && canPerform(deps, r, "reports");
  renderShellPage(w, r, "ui/pages/journal.html", tmpl::Value(std::move(data)));
}

void handleFragment(const Deps& deps, http::ResponseWriter& w, http::Request& r) {
  const Context& ctx = r.context();
  const http::Values& query = r.query();
  const int limit = query.Get("limit") == "full" ? kFullLimit : kShortLimit;

  std::vector<fleet::TillRow> tills;
  // A failed listing is not an error for the user: the filter has no tills to offer, and a till
  // named in the query is then unknown and falls back to all.
  if (auto listed = fleet::TillsRepo().ListTills(ctx, *deps.Db); listed) tills = std::move(*listed);
  std::set<std::string, std::less<>> known;
  for (const auto& t : tills) known.insert(t.ID);

  // A day that does not parse becomes empty, as if none had been given, so a mistyped date does
  // not fail the request.
  const std::string day = acceptedDay(TrimSpace(query.Get("day")));
  const std::string search = journalSearch(query.Get("q"));
  // A missing till and an empty one mean different things, so presence is checked apart from the
  // value. Missing gives all tills; present but empty selects the empty till id; a known id
  // selects that till; an unknown id leaves the preset of all tills in place.
  const bool has_till = query.Has("till");
  const std::string till(has_till ? TrimSpace(query.Get("till")) : std::string_view("all"));
  std::string selected = "all";
  bool all_tills = true;
  if (has_till && till.empty()) {
    selected.clear();
    all_tills = false;
  } else if (known.contains(till)) {
    selected = till;
    all_tills = false;
  }

  auto page = sales::SalesRepo().ListSalesJournal(ctx, *deps.Db, selected, all_tills, day, search, limit);
  // Without the entries there is nothing to show, so this failure does end the request.
  if (!page) return LogAndLocalizedError(w, r, 500, "journal.error.server", "journal", page.error());

  const bool replica = deps.FollowsMainTill(ctx);
  // ExplicitCrossTillOnReplica looks at the till as it was asked for, not at the one selected, so
  // on a replica an explicit "all" or an unknown id sets it too. A missing or empty till does not.
  pages::JournalViewData data{.Entries = std::move(page->Entries),
                           .OOB = false,
                           .ShowFilters = true,
                           .Tills = std::move(tills),
                           .SelectedTill = selected,
                           .Day = day,
                           .Search = search,
                           .IsReplica = replica,
                           .ExplicitCrossTillOnReplica = replica && has_till && !till.empty(),
                           .Truncated = page->More};
  const std::string locale = l10n::RequestLocale(r);
  auto view = pages::NewLocaleJournalView(locale);
  if (!view) return LogAndLocalizedError(w, r, 500, "journal.error.server", "journal", view.error());
  // Rendered to a string before any header is sent, so that a template failure can still be
  // answered with a 500 and not with half a list.
  auto html = view->Tpl.ExecuteToString("journal", tmpl::Value(std::move(data)));
  if (!html) return LogAndLocalizedError(w, r, 500, "journal.error.server", "journal", html.error());
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  w.Write(*html).Ignore("the client hung up; there is no one left to answer");
}

// Builds the data for the receipt template. The discounts are passed a second time with the sign
// turned, so that the template can show them as amounts taken off without doing sums: a discount
// of 50 is also there as -50.
tmpl::Map saleValue(const sales::SaleDetail& s) {
  // Each line at its shelf price, as the subtotal under the lines adds it up.
  const bool on_top = pos::StoredTaxAddedOnTop(s);
  tmpl::List lines;
  for (const auto& l : s.Lines) {
    lines.push_back(tmpl::Map{{"Name", l.Name},
                              {"SKU", l.SKU},
                              {"Qty", l.Qty},
                              {"UnitPrice", l.UnitPrice},
                              {"LineDiscount", l.LineDiscount},
                              {"LineDiscountOff", -l.LineDiscount},
                              {"LineTotal", pos::StoredShelfLineTotal(l, on_top)},
                              {"OrderType", l.OrderType}});
  }
  // One entry for each payment, so a sale settled in several parts shows each with its own
  // reference and card details.
  tmpl::List payments;
  for (const auto& p : s.Payments) {
    payments.push_back(tmpl::Map{{"Method", p.Method},
                                 {"Amount", p.Amount},
                                 {"ChangeGiven", p.ChangeGiven},
                                 {"Reference", p.Reference},
                                 {"MaskedPAN", p.MaskedPAN},
                                 {"AuthCode", p.AuthCode},
                                 {"TerminalID", p.TerminalID},
                                 {"TraceID", p.TraceID},
                                 {"VoucherID", p.VoucherID}});
  }
  tmpl::List issues;
  for (const auto& v : s.VoucherIssues) {
    issues.push_back(tmpl::Map{{"VoucherID", v.VoucherID},
                               {"HolderLabel", v.HolderLabel},
                               {"Amount", v.Amount},
                               {"Purpose", v.Purpose},
                               {"TopUp", v.TopUp}});
  }
  // Each charge by its own name, as the receipts show them.
  tmpl::List charges;
  for (const auto& c : s.Charges) {
    // A charge of nothing is left out, while a negative one, as a return may carry, stays.
    if (c.Amount == 0) continue;
    // A charge stored without a label is shown under its key, so no line is left without a name.
    charges.push_back(tmpl::Map{{"Key", c.Key},
                                {"Label", c.Label.empty() ? c.Key : c.Label},
                                {"IsServiceCharge", c.Key == pos::kServiceChargeKey},
                                {"Amount", c.Amount}});
  }
  // The read model falls back to the receipt number; only a number of the
  // sale's own is an order number.
  return tmpl::Map{{"ID", s.ID},
                   {"ReceiptNo", s.ReceiptNo},
                   {"DisplayNo", s.DisplayNo == s.ReceiptNo ? std::string() : s.DisplayNo},
                   {"Status", s.Status},
                   {"SaleType", s.SaleType},
                   {"TenderType", s.TenderType},
                   {"OrderType", s.OrderType},
                   {"Offline", s.Offline},
                   {"SyncStatus", s.SyncStatus},
                   {"Subtotal", s.Subtotal},
                   {"DiscountTotal", s.DiscountTotal},
                   // A discount is taken off, on a sale and on its return alike,
                   // as the printed receipt shows it; below zero (the last part
                   // of a refund stored by an earlier version, giving back what
                   // rounding kept on its earlier parts) it is added.
                   {"DiscountOff", -s.DiscountTotal},
                   {"TaxTotal", s.TaxTotal},
                   {"ServiceCharge", s.ServiceCharge},
                   {"Charges", std::move(charges)},
                   {"VoucherIssueTotal", s.VoucherIssueTotal},
                   {"Total", s.Total},
                   {"CreatedAt", s.CreatedAt},
                   {"Lines", std::move(lines)},
                   {"Payments", std::move(payments)},
                   {"VoucherIssues", std::move(issues)}};
}

// The returns of a sale as links: those of its books, then those the copy
// holds from the main till (made on other tills, or on this one after the
// backup its books were restored from).
tmpl::List returnLinks(const Context& ctx, const Deps& deps, std::string_view sale_id, std::vector<std::string> own) {
  // The list arrives by value because it is added to. A return in both places is linked once,
  // matched by receipt number: own R5 with copied R5 and R7 gives R5, R7. If the copy cannot be
  // read, the failure is logged and the links from the books are still returned.
  if (auto copied = salesmirror::CopiedReturnsOf(ctx, *deps.Db, sale_id); copied) {
    for (const auto& c : *copied) {
      if (std::find(own.begin(), own.end(), c.ReceiptNo) == own.end()) own.push_back(c.ReceiptNo);
    }
  } else {
    logging::L().Warnf("journal: the copied returns of sale {}: {}", sale_id, copied.error());
  }
  tmpl::List out;
  // The receipt number becomes one path segment, so it is escaped; a slash in it would otherwise
  // lead to another route.
  for (const auto& no : own) out.push_back(tmpl::Map{{"ReceiptNo", no}, {"Href", "/journal/" + http::PathEscape(no)}});
  return out;
}

// A sale of this till's that its books lack, as the main till holds it:
// shown as its own, without what only the books can do (refund, reprint,
// invoice), saying where it is counted and refunded.
void renderOwnSaleOnMainTill(const Deps& deps, http::ResponseWriter& w, http::Request& r,
                             const salesmirror::CopiedSale& copied) {
  const sales::SaleDetail& s = copied.Sale;
  const std::string locale = l10n::ResolveLocale(w, r);
  tmpl::Map data = journalPageBase(deps, r, l10n::Tf(locale, "page.title.receipt_detail", s.ReceiptNo));
  data["Sale"] = saleValue(s);
  data["ReceiptHref"] = http::PathEscape(s.ReceiptNo);
  // Tells the template that the sale is not in these books. The keys for invoices, vouchers, card
  // readers and voiding are not set on this path.
  data["OnMainTillOnly"] = true;
  // The books lack this sale, so no returns of their own are passed and the links come from the
  // copy.
  data["Returns"] = returnLinks(r.context(), deps, s.ID, {});
  data["Original"] = copied.OriginalReceipt;
  data["OriginalHref"] = copied.OriginalReceipt.empty() ? std::string() : "/journal/" + http::PathEscape(copied.OriginalReceipt);
  renderShellPage(w, r, "ui/pages/journal_detail.html", tmpl::Value(std::move(data)));
}

// The sale is fetched first and everything after it adds details. Apart from that first lookup, a
// failed query leaves its part of the page empty and the receipt is still shown.
void handleReceipt(const Deps& deps, const SaleServices& services, http::ResponseWriter& w, http::Request& r) {
  const Context& ctx = r.context();
  const std::string receipt(r.PathValue("receipt"));
  // The result has two levels: an error means the lookup failed and gives 500, while an empty
  // value means there is no such receipt here and the search goes on.
  auto found = sales::SaleDetailRepo().GetSaleDetail(ctx, *deps.Db, receipt);
  if (!found) return render::RenderError(w, r, 500, "journal.error.server", found.error());
  if (!*found) {
    // The order matters: a sale of this till's own that the main till holds is shown as its own
    // before the receipt is tried as another till's. answerSaleOnAnotherTill has written the
    // response itself when it returns true, so nothing may be written after it.
    if (auto own = ownSaleOnMainTill(ctx, deps, receipt)) return renderOwnSaleOnMainTill(deps, w, r, *own);
    if (answerSaleOnAnotherTill(deps, w, r, receipt)) return;
    return http::NotFound(w, r);
  }
  const sales::SaleDetail& s = **found;
  const std::string locale = l10n::ResolveLocale(w, r);

  sales::RefundsRepo refunds;
  std::vector<std::string> return_receipts;
  if (auto rs = refunds.ReturnReceiptsFor(ctx, *deps.Db, s.ID); rs) return_receipts = std::move(*rs);
  std::string original;
  // Only a return has an original to link back to. If it cannot be found the text stays empty, and
  // so does the link made from it.
  if (s.SaleType == "return") {
    if (auto o = refunds.OriginalReceiptFor(ctx, *deps.Db, s.ID); o && *o) original = **o;
  }

  const bool invoicing = papers::sellerConfig(ctx, deps).Configured;
  invoices::FoundInvoice invoice;
  if (invoicing) {
    // A return is documented by a credit note and a sale by an invoice, so the type of sale
    // decides which kind to look for.
    auto kind = s.SaleType == "return" ? invoices::kKindCreditNote : invoices::kKindInvoice;
    if (auto got = invoices::InvoiceRepo().BySale(ctx, *deps.Db, s.ID, kind); got) invoice = std::move(*got);
  }

  // Links both the vouchers sold here and those used to pay. The map is keyed by voucher, so one
  // that occurs in both roles gets a single link.
  tmpl::Map voucher_hrefs;
  for (const auto& v : s.VoucherIssues) voucher_hrefs[v.VoucherID] = "/vouchers/" + http::PathEscape(v.VoucherID);
  for (const auto& p : s.Payments) {
    if (!p.VoucherID.empty()) voucher_hrefs[p.VoucherID] = "/vouchers/" + http::PathEscape(p.VoucherID);
  }

  const print::Config printer = print::printerConfig(ctx, papers::printerConfigDeps(deps));
  tmpl::Map void_vouchers, void_top_ups;
  // Counts the voucher slips that still have a use: one for each issued voucher that is not void
  // and one for each top-up that still stands.
  int slips = 0;
  // Vouchers paid with do not count as issued. A sale with no voucher issues is still looked up if
  // the printer makes slips, because the reprint notice below depends on the count.
  if (!s.VoucherIssues.empty() || printer.VoucherSlip) {
    vouchers::VoucherRepo repo;
    auto issued = repo.VouchersIssuedInSale(ctx, *deps.Db, s.ID);
    auto top_ups = repo.VoucherTopUpsInSale(ctx, *deps.Db, s.ID);
    std::set<std::string, std::less<>> void_ids;
    if (issued) {
      for (const auto& v : *issued) {
        const bool is_void = v.Status == vouchers::kStatusVoid;
        void_vouchers[v.ID] = is_void;
        // The void ids are kept for the top-up loop, so that a top-up of a voucher voided in this
        // same sale is not counted either.
        if (is_void) {
          void_ids.insert(v.ID);
        } else {
          ++slips;
        }
      }
    }
    if (top_ups) {
      for (const auto& t : *top_ups) {
        void_top_ups[t.VoucherID] = t.Reversed;
        // With two vouchers issued, one of them void, and one standing top-up of another voucher,
        // the count is 2. A top-up of the void one would add nothing.
        if (!t.Reversed && !t.VoucherVoid && !void_ids.contains(t.VoucherID)) ++slips;
      }
    }
    // With one half unknown the count would be a guess, so it goes to zero and the reprint notice
    // stays away.
    if (!issued || !top_ups) slips = 0;
  }

  tmpl::Map reader_names;
  // Card readers are an optional service. Without them the map stays empty and the template has
  // just the terminal id from the payment.
  if (services.CardReaders) {
    for (const auto& p : s.Payments) {
      // Several payments may have gone through one reader; once its name is known the list is not
      // fetched again.
      if (p.TerminalID.empty() || reader_names.contains(p.TerminalID)) continue;
      if (auto readers = services.CardReaders->ListByMethod(ctx, p.Method); readers) {
        for (const auto& reader : *readers) {
          if (reader.ReaderRef == p.TerminalID && !reader.Name.empty()) reader_names[p.TerminalID] = reader.Name;
        }
      }
    }
  }

  // Who voided it and why; on the main till, the till another till's void
  // came from, by its name.
  tmpl::Value void_line = false;
  // If the sale is not voided, or its record cannot be read, the value stays false, which the
  // template can test like the filled map.
  if (s.Status == "voided") {
    if (auto v = pos::VoidRecordOf(ctx, *deps.Db, s.ID); v && *v) {
      // U+2068 and U+2069 isolate the text's direction, so that a name in a right-to-left script
      // does not reorder the words around it, or the other way round.
      auto isolated = [](const std::string& t) { return "\u2068" + t + "\u2069"; };
      // Falls back to the id when the record has no name, so the line still says who it was. The
      // till does the same, but may stay empty altogether.
      const std::string& who = (*v)->ActorName.empty() ? (*v)->ActorID : (*v)->ActorName;
      const std::string& till = (*v)->TillName.empty() ? (*v)->TillID : (*v)->TillName;
      void_line = tmpl::Map{{"Name", isolated(who)},
                            {"Till", till.empty() ? std::string() : isolated(till)},
                            {"Reason", (*v)->Reason}};
    }
  }

  tmpl::Map data = journalPageBase(deps, r, l10n::Tf(locale, "page.title.receipt_detail", s.ReceiptNo));
  data["Void"] = std::move(void_line);
  data["Sale"] = saleValue(s);
  data["ReceiptHref"] = http::PathEscape(s.ReceiptNo);
  data["Returns"] = returnLinks(ctx, deps, s.ID, std::move(return_receipts));
  data["Original"] = original;
  data["OriginalHref"] = original.empty() ? std::string() : "/journal/" + http::PathEscape(original);
  data["InvoicingOn"] = invoicing;
  // The Invoice entry is filled in even when nothing was found, with empty values and a link that
  // has no number, so the template has to check this flag before using it.
  data["HasInvoice"] = invoice.Found;
  data["Invoice"] = tmpl::Map{{"DisplayNo", invoice.Row.DisplayNo},
                              {"Href", "/invoice/" + http::PathEscape(invoice.Row.DisplayNo)},
                              {"CustomerName", invoice.Row.CustomerName},
                              {"IsCreditNote", invoice.Row.Kind == invoices::kKindCreditNote}};
  data["VoucherHrefs"] = std::move(voucher_hrefs);
  data["VoidVouchers"] = std::move(void_vouchers);
  data["VoidTopUps"] = std::move(void_top_ups);
  data["ReaderNames"] = std::move(reader_names);
  data["CanViewVouchers"] = canPerform(deps, r, "settings");
  // The notice needs both: a printer set to make voucher slips and at least one slip this sale
  // would have.
  data["ReprintNoSlips"] = printer.VoucherSlip && slips > 0;
  renderShellPage(w, r, "ui/pages/journal_detail.html", tmpl::Value(std::move(data)));
}

}  // namespace

// Trims first, so that leading blanks do not use up the limit, then steps forward one character at
// a time, with DecodeRune moving the index. The cut falls between characters: forty two-byte
// letters are cut to 32, which is 64 bytes, and none is split. Shorter text comes back whole.
std::string journalSearch(std::string_view q) {
  std::string_view t = TrimUnicodeSpace(q);
  size_t i = 0;
  for (size_t n = 0; i < t.size() && n < kSearchRunes; ++n) DecodeRune(t, i);
  return std::string(t.substr(0, i));
}

// The handlers keep references to deps and sale, so both must outlive the router.
void registerJournal(auth::Router& router, const Deps& deps, const SaleServices& sale) {
  // The function pointer is captured by value because it is a parameter of this lambda and is gone
  // once the call returns; deps belongs to the caller and can be held by reference.
  auto route = [&](std::string_view pattern, void (*fn)(const Deps&, http::ResponseWriter&, http::Request&)) {
    router.Handle(pattern, [&deps, fn](http::ResponseWriter& w, http::Request& r) { fn(deps, w, r); },
                  auth::kSignedInRoute);
  };
  route("/journal", handleJournalPage);
  route("/ui/journal", handleFragment);
  // Registered apart from the other two because its handler also takes the sale services. It needs
  // a signed-in user just as they do.
  router.Handle(
      "/journal/{receipt}",
      [&deps, &sale](http::ResponseWriter& w, http::Request& r) { handleReceipt(deps, sale, w, r); },
      auth::kSignedInRoute);
  registerSaleOrigin(router, deps);
}

}  // namespace cv::pages::refunds
