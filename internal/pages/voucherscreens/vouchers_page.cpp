/*
 * Serves the voucher screens: the list and its fragment, one voucher's page, corrections, slips,
 * top-ups, the CSV export and the release of stranded reservations. registerVouchers binds the
 * routes, and every handler checks the permission itself before it does anything else. A till may
 * follow a main till, whose row then counts: the page and the slip prefer it, a correction is made
 * there first, and a top-up needs its consent. A top-up changes no balance here but adds a line to
 * the current sale. Helpers that return an empty optional or false after taking the response
 * writer have already answered, so their callers just return.
 */
#include "internal/pages/voucherscreens/vouchers_page.h"

#include <fmt/format.h>

#include <cctype>
#include <ctime>

#include <nlohmann/json.hpp>

#include "internal/auth/middleware.h"
#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/catalog/gift_voucher_item.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/db/uuid.h"
#include "internal/l10n/currency.h"
#include "internal/render/funcs.h"
#include "internal/l10n/locale.h"
#include "internal/render/render.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/audit_row.h"
#include "internal/pages/authz.h"
#include "internal/pages/csv_field.h"
#include "internal/pages/deps.h"
#include "internal/pages/errors.h"
#include "internal/pages/form_token.h"
#include "internal/pages/papers/receipt_builder.h"
#include "internal/pages/papers/receipt_print.h"
#include "internal/pages/papers/receipt_view.h"
#include "internal/pages/report_window.h"
#include "internal/pages/shell_page.h"
#include "internal/pages/voucher_lookup.h"
#include "internal/pages/papers/voucher_slips.h"
#include "internal/pos/service.h"
#include "internal/print/printer_config.h"
#include "internal/vouchers/reservations_out.h"
#include "internal/vouchers/voucher_repo.h"
#include "internal/pages/basket_view.h"
#include "internal/pages/form_values.h"
#include "platform/http/http.h"
#include "platform/http/values.h"

namespace cv::pages::voucherscreens {

namespace {

constexpr int kVoucherListLimit = 200;
constexpr int64_t kVoucherFormBytes = 16384;
constexpr size_t kQueryRunes = 100;
// Bounds the attempt on the receipt printer only. The slip for the browser is built under the
// request's own context.
constexpr auto kSlipPrintLimit = std::chrono::seconds(10);
constexpr auto kAuditLimit = std::chrono::seconds(5);
// Another till's reservation whose sale has not arrived after this long is shown for a manager to release.
constexpr auto kStrandedAfter = std::chrono::hours(24);

// Counts decoded characters and returns whole ones, so a multi-byte character is never split: one
// character of "éa" in UTF-8 is two bytes. The loop ends because DecodeRune moves i forward.
std::string cutRunes(std::string_view s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    DecodeRune(s, i);
    ++count;
  }
  return std::string(s.substr(0, i));
}

// The page, the fragment and the export all read their filter here, so the same query string
// selects by the same terms in each.
vouchers::VoucherFilter voucherFilterFromQuery(const http::Values& q) {
  vouchers::VoucherFilter f;
  f.Query = cutRunes(TrimSpace(q.Get("q")), kQueryRunes);
  std::string status(q.Get("status"));
  // An unknown status is dropped and not refused, so ?status=other lists vouchers of every status.
  if (status == "active" || status == "redeemed" || status == "void") f.Status = status;
  return f;
}

// "?q=…&status=…" of the set parameters, "" when none is set.
std::string voucherFilterQuery(const vouchers::VoucherFilter& f) {
  // The names must stay those that voucherFilterFromQuery reads, because the export link and the
  // replaced browser address come back through it.
  http::Values v;
  if (!f.Query.empty()) v.Add("q", f.Query);
  if (!f.Status.empty()) v.Add("status", f.Status);
  std::string enc = v.Encode();
  return enc.empty() ? enc : "?" + enc;
}

// Amounts stay in minor units here. StatusKey is built from the stored status, so a new status
// needs a translation under vouchers.status as well.
tmpl::Map voucherValue(const vouchers::Voucher& v) {
  return tmpl::Map{{"ID", v.ID},
                   {"HolderLabel", v.HolderLabel},
                   {"OriginalAmount", v.OriginalAmountMinor},
                   {"Balance", v.BalanceMinor},
                   {"Purpose", v.Purpose},
                   {"Status", v.Status},
                   {"CreatedAt", v.CreatedAt},
                   {"StatusKey", "vouchers.status." + v.Status},
                   {"SinglePurpose", v.Purpose == vouchers::kSinglePurpose}};
}

std::string detailHref(std::string_view id) { return "/vouchers/" + http::PathEscape(id); }

// The list model both the page and the fragment show; none after answering
// a store failure.
std::optional<tmpl::Map> listModel(const Deps& deps, http::ResponseWriter& w, http::Request& r,
                                   const vouchers::VoucherFilter& filter) {
  const Context& ctx = r.context();
  vouchers::VoucherFilter ask = filter;
  // One row more than is shown tells whether the list was cut: 201 rows set truncated and are
  // reduced to 200, while exactly 200 are the complete list.
  ask.Limit = kVoucherListLimit + 1;
  auto rows = vouchers::VoucherRepo().ListVouchers(ctx, *deps.Db, ask);
  if (!rows) {
    render::RenderError(w, r, 500, "common.error.server", rows.error());
    return std::nullopt;
  }
  const bool truncated = rows->size() > static_cast<size_t>(kVoucherListLimit);
  if (truncated) rows->resize(kVoucherListLimit);
  // A search that finds nothing here is tried on the main till as a voucher code, so a voucher
  // this till has never seen can still be opened. The status filter is applied to that answer too;
  // otherwise a redeemed voucher could appear in a list of active ones.
  if (rows->empty() && !filter.Query.empty()) {
    auto remote = lookupVoucherOnPrimary(ctx, deps, filter.Query);
    if (remote.Outcome == lookupFound && remote.Voucher &&
        (filter.Status.empty() || remote.Voucher->Status == filter.Status)) {
      rows->push_back({.V = *remote.Voucher});
    }
  }
  tmpl::List views;
  for (const auto& row : *rows) {
    tmpl::Map v = voucherValue(row.V);
    v["DetailHref"] = detailHref(row.V.ID);
    // A row from the main till is added above without a receipt number, so it gets no link to a
    // sale.
    v["SaleHref"] = row.IssuedReceiptNo.empty() ? std::string() : "/journal/" + http::PathEscape(row.IssuedReceiptNo);
    // A voucher with no issuing sale counts as imported, so code that creates vouchers in a sale
    // has to set IssuedSaleID.
    v["Imported"] = row.V.IssuedSaleID.empty();
    views.push_back(std::move(v));
  }
  const bool filtered = !filter.Query.empty() || !filter.Status.empty();
  return tmpl::Map{{"vouchers", std::move(views)},
                   {"filtered", filtered},
                   {"truncated", truncated},
                   {"limit", kVoucherListLimit},
                   {"limitNote", l10n::Tf(l10n::RequestLocale(r), "vouchers.limit_note", kVoucherListLimit)},
                   {"exportHref", "/api/vouchers/export" + voucherFilterQuery(filter)}};
}

tmpl::Map voucherPageBase(const Deps& deps, http::Request& r, std::string_view locale) {
  return tmpl::Map{{"title", l10n::T(locale, "vouchers.title").str()},
                   {"theme", deps.ResolvedTheme(r)},
                   {"menuItems", menuItemsValue(deps)}};
}

// The filter is handed back as q and status in its cleaned form, so the page shows what was
// searched for and not the raw query.
void handleVoucherList(const Deps& deps, http::ResponseWriter& w, http::Request& r) {
  if (!requirePage(deps, w, r, "settings")) return;
  std::string locale = l10n::ResolveLocale(w, r);
  auto filter = voucherFilterFromQuery(r.query());
  auto list = listModel(deps, w, r, filter);
  if (!list) return;
  tmpl::Map data = voucherPageBase(deps, r, locale);
  data["SyncPrimary"] = deps.SyncPrimaryURL(r.context());
  data["q"] = filter.Query;
  data["status"] = filter.Status;
  data["list"] = std::move(*list);
  // Stranded reservations are listed only on a till that follows no main till, which is also the
  // only kind handleReleaseStranded accepts. Elsewhere the key stranded is not set at all.
  if (deps.SyncPrimaryURL(r.context()).empty()) {
    // The cutoff moves with the clock: at 10:00 on the 15th it stands at 10:00 on the 14th.
    auto stranded = vouchers::ListStrandedReservations(r.context(), *deps.Db, clock::Now() - kStrandedAfter);
    if (!stranded) return render::RenderError(w, r, 500, "common.error.server", stranded.error());
    tmpl::List rows;
    for (const auto& s : *stranded) {
      rows.push_back(tmpl::Map{{"VoucherID", s.VoucherID},
                               {"SaleID", s.SaleID},
                               {"Amount", l10n::FormatMoneyDisplay(s.AmountMinor, locale)},
                               {"Since", s.ReservedAt}});
    }
    data["stranded"] = std::move(rows);
  }
  renderShellPage(w, r, "ui/pages/vouchers.html", tmpl::Value(std::move(data)));
}

void handleListFragment(const Deps& deps, http::ResponseWriter& w, http::Request& r) {
  if (!requirePage(deps, w, r, "settings")) return;
  auto filter = voucherFilterFromQuery(r.query());
  auto list = listModel(deps, w, r, filter);
  if (!list) return;
  // The address put in the browser is that of the full page and not of this fragment, so a reload
  // or a bookmark brings back the whole screen with the same filter. It has to be set before the
  // block is rendered, because headers go out ahead of the body.
  if (r.header().Get("HX-Request") == "true")
    w.header().Set("HX-Replace-Url", "/vouchers" + voucherFilterQuery(filter));
  render::RenderBlock("ui/pages/vouchers.html", "vouchers_list", tmpl::Value(tmpl::Map{{"list", std::move(*list)}}))(w,
                                                                                                                  r);
}

// Voucher is the row to show and Current the row that decides what may be done. voucherForPage
// fills both from the main till's row when it was found, otherwise from the local one. PrimaryOnly
// means there is no local row, and so no local history to read.
struct voucherPage {
  vouchers::Voucher Voucher;
  vouchers::Voucher Current;
  bool PrimaryOnly = false;
  bool BalanceConfirmed = false;
};

// Reads the local row and, where needed, the main till's. A voucher missing here is looked up
// there whatever consult says; one that exists here only if consult is set. A local failure other
// than not found is returned without asking.
Result<voucherPage> voucherForPage(const Context& ctx, const Deps& deps, std::string_view id, bool consult) {
  auto local = vouchers::VoucherRepo().GetVoucherBalance(ctx, *deps.Db, id);
  const bool missing = !local && Is(local.error(), vouchers::ErrVoucherNotFound);
  primaryVoucherLookup remote;
  bool asked = false;
  if (missing || (local && consult)) {
    remote = lookupVoucherOnPrimary(ctx, deps, id);
    asked = true;
  }
  const bool found = remote.Outcome == lookupFound && remote.Voucher;
  voucherPage p;
  if (missing && found) {
    p.Voucher = *remote.Voucher;
    p.PrimaryOnly = true;
  } else if (found) {
    // The main till's row is the voucher as it stands; this till's copy now follows it.
    p.Voucher = *remote.Voucher;
  } else if (!local) {
    // Reached with the not-found error when the main till had no row to offer either, which
    // callers turn into 404, and with other store errors, which they turn into 500.
    return Fail(local.error());
  } else {
    p.Voucher = *local;
  }
  p.Current = found ? *remote.Voucher : p.Voucher;
  // A skipped lookup counts as confirmed, as does a row that was found. A lookup with any other
  // outcome leaves the local balance unconfirmed, and so does not asking at all.
  p.BalanceConfirmed = asked && (found || remote.Outcome == lookupSkipped);
  return p;
}

bool printerMode(const Context& ctx, const Deps& deps) {
  return print::printerConfig(ctx, papers::printerConfigDeps(deps)).Enabled();
}

void handleDetail(const Deps& deps, http::ResponseWriter& w, http::Request& r) {
  if (!requirePage(deps, w, r, "settings")) return;
  const Context& ctx = r.context();
  std::string locale = l10n::ResolveLocale(w, r);
  std::string id(r.PathValue("id"));
  // The same answer decides whether the main till is consulted and whether the top-up, slip and
  // correction panels are marked as allowed.
  const bool allowed = canPerform(deps, r, "settings");
  auto page = voucherForPage(ctx, deps, id, allowed);
  if (!page) {
    if (Is(page.error(), vouchers::ErrVoucherNotFound)) return render::RenderError(w, r, 404, "vouchers.error.not_found");
    return render::RenderError(w, r, 500, "common.error.server", page.error());
  }
  tmpl::List history;
  // The history comes from this till's own transactions, so a voucher known only to the main till
  // gets an empty one.
  if (!page->PrimaryOnly) {
    auto rows = vouchers::VoucherRepo().VoucherTransactions(ctx, *deps.Db, id);
    if (!rows) return render::RenderError(w, r, 500, "common.error.server", rows.error());
    for (const auto& h : *rows) {
      // What a sale took beyond the balance left the voucher nothing: shown
      // as the amount it did not cover, with no sign of its own.
      const bool shortfall = h.T.Type == "adjustment" && h.T.ID.starts_with(vouchers::kShortfallIDPrefix);
      // What a void of a sale did to the voucher: took back the top-up the
      // sale made, gave back what the sale spent of it, or took off the
      // value of the voucher the sale sold.
      const bool of_void = h.T.Type == "adjustment" && !h.T.SaleID.empty();
      // The order of the tests matters. of_void looks only at the type and the sale, so a
      // shortfall tied to a sale would also match it and must be caught first. The two void
      // prefixes come before the plain void, which takes the sale adjustments that are left. An
      // unlisted type ends as a redemption.
      std::string event = h.T.Type == "issue"    ? "vouchers.history.issue"
                          : h.T.Type == "top_up" ? "vouchers.history.top_up"
                          : shortfall            ? "vouchers.history.shortfall"
                          : of_void && h.T.ID.starts_with(vouchers::kRedemptionVoidPrefix)
                              ? "vouchers.history.redemption_void"
                          : of_void && h.T.ID.starts_with(vouchers::kIssueVoidPrefix) ? "vouchers.history.issue_void"
                          : of_void                   ? "vouchers.history.top_up_void"
                          : h.T.Type == "adjustment" ? "vouchers.history.adjustment"
                                                     : "vouchers.history.redemption";
      const bool plus = h.T.Type == "top_up" || (h.T.Type == "adjustment" && h.T.AmountMinor > 0);
      // The amount is shown without its sign, which goes into a field of its own: an adjustment of
      // -500 becomes 500 with a minus, one of 500 gets a plus. Redemptions carry a minus whichever
      // way they are stored, issues and shortfalls none. Reason and actor are filled only for
      // corrections made without a sale.
      history.push_back(tmpl::Map{
          {"CreatedAt", h.T.CreatedAt},
          {"Event", event},
          {"Amount", h.T.AmountMinor < 0 ? -h.T.AmountMinor : h.T.AmountMinor},
          {"Sign", shortfall ? ""
                   : plus    ? "+"
                   : (h.T.Type == "adjustment" || h.T.Type == "redemption") ? "−"
                                                                            : ""},
          {"Reason", h.T.Type == "adjustment" && h.T.SaleID.empty() ? h.T.Reason : std::string()},
          {"Actor", h.T.Type == "adjustment" && h.T.SaleID.empty() ? h.ActorName : std::string()},
          {"ReceiptNo", h.ReceiptNo},
          {"SaleHref", h.ReceiptNo.empty() ? std::string() : "/journal/" + http::PathEscape(h.ReceiptNo)}});
    }
  }
  const vouchers::Voucher& cur = page->Current;
  const bool is_void = cur.Status == vouchers::kStatusVoid;
  // A redeemed voucher can still be topped up or corrected, since only void and single-purpose
  // ones are ruled out. Printing a slip is stricter and asks for an active voucher with a balance
  // above zero.
  const bool possible = !is_void && cur.Purpose == vouchers::kMultiPurpose;
  // The id of a correction is made when the page is rendered and not when the form arrives, so a
  // form that is sent twice carries the same id both times.
  auto adjustment_id = db::NewUUID();
  if (!adjustment_id) return render::RenderError(w, r, 500, "common.error.server", adjustment_id.error());
  tmpl::Map data = voucherPageBase(deps, r, locale);
  data["voucher"] = voucherValue(page->Voucher);
  data["balanceConfirmed"] = page->BalanceConfirmed;
  data["history"] = std::move(history);
  data["topUp"] = tmpl::Map{{"allowed", allowed}, {"possible", possible}, {"void", is_void},
                            {"href", detailHref(id) + "/top-up"}};
  data["slip"] = tmpl::Map{{"allowed", allowed},
                           {"possible", cur.Status == vouchers::kStatusActive && cur.BalanceMinor > 0},
                           {"printer", printerMode(ctx, deps)},
                           {"browserOff", render::BrowserPrintOff(&r)},
                           {"href", detailHref(id) + "/print-slip"},
                           {"originalOnly", !page->BalanceConfirmed}};
  // expected is the balance this page was built from, in minor units, and expectedMajor the same
  // value as the user types it: 1250 and 12.50 with two decimals. handleAdjust takes the expected
  // balance back as expected_balance, so a change made in between can be noticed.
  data["adjust"] = tmpl::Map{{"allowed", allowed},
                             {"possible", possible},
                             {"void", is_void},
                             {"id", *adjustment_id},
                             {"expected", cur.BalanceMinor},
                             {"expectedMajor", l10n::FormatMajorPlain(cur.BalanceMinor, l10n::ActiveCurrency().Decimals)},
                             {"done", r.query().Get("adjusted") == "1"},
                             {"href", detailHref(id) + "/adjust"}};
  renderShellPage(w, r, "ui/pages/voucher_detail.html", tmpl::Value(std::move(data)));
}

// Takes finished plain text and escapes it, so markup passed in would show up as text. Callers use
// it directly when the message has an amount or a limit filled in; voucherAdjustMessage is for
// bare translation keys.
void voucherInlineMessage(http::ResponseWriter& w, int status, std::string_view text) {
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  w.Write(fmt::format("<div class=\"notice-block-warn\" role=\"alert\"><p>{}</p></div>", tmpl::HTMLEscapeString(text)))
      .Ignore("the client hung up; there is no one left to answer");
}

void voucherAdjustMessage(http::ResponseWriter& w, http::Request& r, int status, std::string_view key) {
  voucherInlineMessage(w, status, l10n::T(l10n::RequestLocale(r), key).str());
}

// Serves both the errors that come back from the main till and those of the local store, so a
// correction is refused in the same words on either path. Errors not listed fall to the general
// write mapping, and handleAdjust logs a local one from 500 upwards.
std::pair<int, std::string_view> voucherAdjustErrorKey(const Error& err) {
  if (Is(err, vouchers::ErrVoucherNotFound)) return {404, "vouchers.error.not_found"};
  if (Is(err, vouchers::ErrVoucherAdjustmentInvalid)) return {400, "vouchers.adjust.error.amount"};
  if (Is(err, vouchers::ErrVoucherAdjustmentReason)) return {400, "vouchers.adjust.error.reason"};
  if (Is(err, vouchers::ErrVoucherAdjustmentNoChange)) return {409, "vouchers.adjust.error.no_change"};
  if (Is(err, vouchers::ErrVoucherBalanceChanged)) return {409, "vouchers.adjust.error.changed"};
  if (Is(err, vouchers::ErrVoucherNotActive)) return {409, "vouchers.adjust.not_void"};
  if (Is(err, vouchers::ErrVoucherNotMultiPurpose)) return {409, "vouchers.adjust.not_single"};
  return {writeErrorStatus(err), writeErrorKey(err, "common.error.server")};
}

// The permission of the POST routes and the export, and a signed-in user.
bool allowedToChange(const Deps& deps, http::ResponseWriter& w, http::Request& r, bool need_user) {
  // need_user is set for corrections and slips, where the signed-in user is recorded as the one
  // who acted. A blank user id is then refused with the same 403 as a missing permission.
  if (canPerform(deps, r, "settings") && (!need_user || !TrimSpace(auth::UserID(r)).empty())) return true;
  LocalizedError(w, r, 403, "common.error.manager_or_admin_required");
  return false;
}

bool readVoucherForm(http::Request& r) {
  // The limit has to be in place before ParseForm, which reads the body.
  r.LimitBody(kVoucherFormBytes);
  return static_cast<bool>(r.ParseForm());
}

void redirectTo(http::ResponseWriter& w, http::Request& r, const std::string& to) {
  // With a 303 the browser would follow the redirect inside the htmx request and the new page
  // would land in the swapped element. HX-Redirect with a 200 makes htmx load the address as a
  // full page.
  if (r.header().Get("HX-Request") == "true") {
    w.header().Set("HX-Redirect", to);
    w.WriteHeader(200);
    return;
  }
  w.header().Set("Location", to);
  // 303 makes the browser fetch the target with GET, so reloading the page it arrives at does not
  // send the form again.
  w.WriteHeader(303);
}

void handleAdjust(const Deps& deps, http::ResponseWriter& w, http::Request& r) {
  if (!allowedToChange(deps, w, r, true)) return;
  std::string id(r.PathValue("id"));
  if (!readVoucherForm(r)) return voucherAdjustMessage(w, r, 400, "vouchers.adjust.error.reload");
  std::string adjustment_id(TrimSpace(r.FormValue("adjustment_id")));
  auto expected = parseInt(TrimSpace(r.FormValue("expected_balance")));
  // Both values come from the rendered page and not from typing, so a bad one is answered with a
  // request to reload. Only new_balance gets the message about the amount.
  if (!uuidShaped(adjustment_id) || !expected) return voucherAdjustMessage(w, r, 400, "vouchers.adjust.error.reload");
  auto balance = l10n::ParseMoneyMajor(r.FormValue("new_balance"), l10n::ActiveCurrency().Decimals);
  if (!balance) return voucherAdjustMessage(w, r, 400, "vouchers.adjust.error.amount");
  // The reason is passed on as typed. The store judges it and answers with
  // ErrVoucherAdjustmentReason, which becomes a 400.
  vouchers::VoucherAdjustment a{.ID = adjustment_id,
                                .VoucherID = id,
                                .ExpectedBalanceMinor = *expected,
                                .NewBalanceMinor = *balance,
                                .Reason = r.FormValue("reason"),
                                .ActorUserID = auth::UserID(r)};
  // The main till's ledger counts: the correction is made there first, then mirrored here.
  auto remote = adjustVoucherOnPrimary(r.context(), deps, a);
  // Every error from the main till ends the request here. Correcting the local row all the same
  // would let the two ledgers drift apart. The three errors below are tested first because
  // voucherAdjustErrorKey does not list them and would give them the general text.
  if (!remote) {
    if (Is(remote.error(), ErrVoucherCorrectionUnreachable)) {
      return voucherAdjustMessage(w, r, 502, "vouchers.adjust.error.primary_unreachable");
    }
    if (Is(remote.error(), ErrVoucherCorrectionUnconfirmed)) {
      return voucherAdjustMessage(w, r, 502, "vouchers.adjust.error.primary_unknown");
    }
    if (Is(remote.error(), ErrVoucherCorrectionUnproven)) {
      return voucherAdjustMessage(w, r, 403, "vouchers.adjust.error.proof_required");
    }
    auto [status, key] = voucherAdjustErrorKey(remote.error());
    return voucherAdjustMessage(w, r, status, key);
  }
  if (remote->Handled) {
    // The correction already stands on the main till, so a failed local copy is only logged. An
    // error shown to the user would invite a second correction of a balance that is already right.
    if (auto st = mirrorVoucherAdjustmentLocally(r.context(), deps, a, remote->Voucher); !st) {
      logging::L().Errorf("voucher correction {}: made on the main till, local copy not updated: {}", id, st.error());
    }
    return redirectTo(w, r, detailHref(id) + "?adjusted=1");
  }
  // No main till to correct first: the correction is this till's own.
  auto done = vouchers::VoucherRepo().AdjustVoucherBalance(r.context(), *deps.Db, a);
  if (!done) {
    auto [status, key] = voucherAdjustErrorKey(done.error());
    // Refusals in the 400 range are ordinary answers to the user and stay out of the error log.
    if (status >= 500) logging::L().Errorf("voucher correction {}: {}", id, done.error());
    return voucherAdjustMessage(w, r, status, key);
  }
  redirectTo(w, r, detailHref(id) + "?adjusted=1");
}

void auditSlip(const Deps& deps, http::Request& r, std::string_view id, const nlohmann::json& details) {
  // Starts from a background context and not from the request, so a client that hangs up while the
  // slip is printing does not cost the audit row. The time limit keeps a blocked database from
  // holding the handler for longer.
  auto [ctx, cancel] = WithTimeout(Context::Background(), kAuditLimit);
  if (auto st = writeAudit(ctx, *deps.Db, auth::UserID(r), "", "voucher", id, "slip_printed", details); !st) {
    logging::L().Warnf("voucher slip {}: audit: {}", id, st.error());
  }
  cancel();
}

papers::syncVoucherRow syncRow(const vouchers::Voucher& v) {
  // The values are given by position and all but the amount are strings, so two in the wrong order
  // would still compile. The current balance is not part of the row; it is handed to the printing
  // functions separately.
  return {v.ID, v.HolderLabel, v.OriginalAmountMinor, v.Status, v.IssuedSaleID, v.CreatedAt};
}

// Tries the receipt printer first and falls back to a slip for the browser only when no printer is
// set up. Slips that were withheld, handed to the browser, printed or failed at the printer are
// all audited.
void handlePrintSlip(const Deps& deps, http::ResponseWriter& w, http::Request& r) {
  if (!allowedToChange(deps, w, r, true)) return;
  std::string id(r.PathValue("id"));
  // Consulting the main till matters here: the slip should carry the balance that counts, and
  // BalanceConfirmed travels with it to say whether it is known to be current.
  auto page = voucherForPage(r.context(), deps, id, true);
  if (!page) {
    if (Is(page.error(), vouchers::ErrVoucherNotFound)) return voucherAdjustMessage(w, r, 404, "vouchers.error.not_found");
    logging::L().Errorf("voucher slip {}: {}", id, page.error());
    return voucherAdjustMessage(w, r, 500, "common.error.server");
  }
  const vouchers::Voucher& cur = page->Current;
  if (cur.Status != vouchers::kStatusActive || cur.BalanceMinor <= 0) {
    return voucherAdjustMessage(w, r, 409, "vouchers.print_slip.not_printable");
  }
  // Taken once, so the printer attempt and the browser slip are given the same time.
  const Time now = clock::Now();
  auto [ctx, cancel] = WithTimeout(r.context(), kSlipPrintLimit);
  Status printed = papers::printVoucherSlipIn(ctx, deps, cur.BalanceMinor, page->BalanceConfirmed, now, syncRow(page->Voucher));
  cancel();
  // Withheld documents end the request. This must not fall through to the browser slip, which
  // would hand out the very document that was refused.
  if (!printed && Is(printed.error(), papers::ErrCustomerDocumentsWithheld)) {
    auditSlip(deps, r, id, {{"ok", false}, {"refused", "shadow_customer_documents"}});
    return papers::writeCustomerDocumentsRefused(w, r);
  }
  if (!printed && Is(printed.error(), papers::ErrNoReceiptPrinter)) {
    if (render::BrowserPrintOff(&r)) return voucherAdjustMessage(w, r, 409, "vouchers.print_slip.no_printer");
    // The slip uses the shop's default language, with English when none is set, while the response
    // around it follows the language of the request.
    std::string lang = l10n::DefaultLocale();
    if (lang.empty()) lang = "en";
    papers::browserSlipSet set{.Lang = lang,
                       .Dir = l10n::IsRTL(lang) ? "rtl" : "ltr",
                       .Slips = {papers::browserVoucherSlipFor(r.context(), deps, cur.BalanceMinor, page->BalanceConfirmed,
                                                       now, syncRow(page->Voucher))}};
    auto html = papers::renderBrowserSlips("voucher_slip_print_response", l10n::RequestLocale(r),
                                   tmpl::Value(tmpl::Map{{"Set", tmpl::Value(std::move(set))}}));
    // The slip is rendered in full before any header is written, so a failure can still be
    // answered with a 500.
    if (!html) {
      logging::L().Errorf("voucher slip {}: browser slip: {}", id, html.error());
      return voucherAdjustMessage(w, r, 500, "common.error.server");
    }
    // This records that the slip was handed to the browser. Whether it came out on paper is not
    // known here, hence the extra entry via.
    auditSlip(deps, r, id, {{"ok", true}, {"via", "browser"}});
    w.header().Set("Content-Type", "text/html; charset=utf-8");
    w.header().Set("X-CV-Response", "print-slip");
    w.WriteHeader(200);
    w.Write(*html).Ignore("the client hung up; there is no one left to answer");
    return;
  }
  // Written before the result is checked, so failed prints are recorded too, with ok false.
  // balance_printed is true for a confirmed 300 on a voucher of 700, and false at 700 of 700 or
  // when the balance is unconfirmed.
  auditSlip(deps, r, id,
            {{"ok", static_cast<bool>(printed)},
             {"balance_printed", page->BalanceConfirmed && cur.BalanceMinor != page->Voucher.OriginalAmountMinor}});
  if (!printed) {
    logging::L().Warnf("voucher slip {}: print failed: {}", id, printed.error());
    return voucherAdjustMessage(w, r, 502, "settings.printer.test_failed");
  }
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(200);
  w.Write(fmt::format("<span class=\"tag ok\" role=\"status\">✓ {}</span>",
                      tmpl::HTMLEscapeString(l10n::T(l10n::RequestLocale(r), "vouchers.print_slip.done").str())))
      .Ignore("the client hung up; there is no one left to answer");
}

// Checks the voucher and the amount, then puts a top-up line into the current sale and sends the
// user to the till screen. The checks that need no basket come first, so the basket is held for
// editing only as long as necessary.
void handleTopUp(const Deps& deps, http::ResponseWriter& w, http::Request& r) {
  if (!allowedToChange(deps, w, r, false)) return;
  if (!deps.Engine) return voucherAdjustMessage(w, r, 500, "common.error.server");
  const Context& ctx = r.context();
  std::string id(r.PathValue("id"));
  const std::string locale = l10n::RequestLocale(r);
  const std::string amount_msg =
      l10n::Tf(locale, "vouchers.top_up.error.amount", l10n::FormatMoneyDisplay(vouchers::kMaxVoucherBalanceMinor, locale));
  if (!readVoucherForm(r)) return voucherInlineMessage(w, 400, amount_msg);
  auto amount = l10n::ParseMoneyMajor(r.FormValue("amount"), l10n::ActiveCurrency().Decimals);
  // Bounding the amount by the maximum here also keeps the sum with the balance further down from
  // growing out of range.
  if (!amount || *amount < 1 || *amount > vouchers::kMaxVoucherBalanceMinor) return voucherInlineMessage(w, 400, amount_msg);

  // A placeholder, since a Result needs a value or an error from the start. Both branches below
  // replace it or return.
  Result<vouchers::Voucher> found = Fail(vouchers::ErrVoucherNotFound);
  const bool follows_main = !deps.SyncPrimaryURL(ctx).empty();
  if (follows_main) {
    // A till that follows a main till does not fall back on its own row: without a found voucher
    // and AcceptsTopUp the request ends with 409.
    auto remote = lookupVoucherOnPrimary(ctx, deps, id);
    if (remote.Outcome == lookupNotFound) return voucherAdjustMessage(w, r, 404, "vouchers.error.not_found");
    if (remote.Outcome != lookupFound || !remote.Voucher || !remote.AcceptsTopUp) {
      return voucherAdjustMessage(w, r, 409, "vouchers.top_up.replica_note");
    }
    found = *remote.Voucher;
  } else {
    found = vouchers::VoucherRepo().GetVoucherBalance(ctx, *deps.Db, id);
  }
  if (!found) {
    if (Is(found.error(), vouchers::ErrVoucherNotFound)) return voucherAdjustMessage(w, r, 404, "vouchers.error.not_found");
    logging::L().Errorf("voucher top-up {}: {}", id, found.error());
    return voucherAdjustMessage(w, r, 500, "common.error.server");
  }
  if (found->Status == vouchers::kStatusVoid) return voucherAdjustMessage(w, r, 409, "vouchers.top_up.not_void");
  if (found->Purpose != vouchers::kMultiPurpose) return voucherAdjustMessage(w, r, 409, "vouchers.top_up.not_single");
  // The limit applies to the balance after the top-up: a voucher holding 300 can take at most the
  // maximum less 300.
  if (found->BalanceMinor + *amount > vouchers::kMaxVoucherBalanceMinor) return voucherInlineMessage(w, 400, amount_msg);

  pos::Service& basket = *deps.Engine;
  if (!basket.BeginBasketEdit()) return writeEditRefused(w, r, basket);
  // Ends the basket edit on every return below, including the error paths. It is declared only
  // after BeginBasketEdit has succeeded, because a refused edit must not be ended.
  struct ender {
    pos::Service& s;
    ~ender() { s.EndBasketEdit(); }
  } end{basket};
  if (basket.HasGiftVoucherCode(found->ID)) return voucherAdjustMessage(w, r, 409, "vouchers.top_up.error.in_sale");
  auto lines = basket.Lines();
  // Counts the gift voucher lines already in the sale, so the limit is met by existing lines
  // before this one is added.
  if (std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.IsGiftVoucherLine(); }) >=
      pos::kGiftVoucherLinesPerSale) {
    return voucherInlineMessage(w, 409, l10n::Tf(locale, "pos.gift_voucher.error.too_many", pos::kGiftVoucherLinesPerSale));
  }
  // The voucher may exist only on the main till, so a local row is ensured before a sale line
  // refers to it. Doing this after the basket checks means that a top-up refused by them writes
  // nothing.
  if (follows_main) {
    if (auto st = vouchers::VoucherRepo().EnsureVoucherLocalRow(ctx, *deps.Db, *found); !st) {
      logging::L().Errorf("voucher top-up {}: seed local mirror: {}", id, st.error());
      return voucherAdjustMessage(w, r, writeErrorStatus(st.error()), writeErrorKey(st.error(), "common.error.server"));
    }
  }
  auto item = catalog::GiftVoucherItemRepo().ActiveGiftVoucherItemID(ctx, *deps.Db);
  if (!item) {
    logging::L().Errorf("voucher top-up {}: gift voucher item: {}", id, item.error());
    return voucherAdjustMessage(w, r, 500, "common.error.server");
  }
  std::optional<pos::BasketLine> line;
  // The line stays empty when there is no active gift voucher item or the basket cannot resolve
  // it. Both cases, and an item of another kind, are answered as a missing item.
  if (item->Found) line = basket.ResolveExact("item:" + item->ID);
  if (!line || !line->IsGiftVoucherItem()) return voucherAdjustMessage(w, r, 409, "vouchers.top_up.error.no_item");
  // The holder label is cut to the byte limit of a sale line, so a long label from the store
  // shortens on the line and does not block the top-up. TopUp marks the line as adding to an
  // existing code.
  pos::GiftVoucherLine top_up{.Code = found->ID,
                              .HolderLabel = std::string(CutUTF8(found->HolderLabel, pos::kGiftVoucherHolderMaxBytes)),
                              .Purpose = std::string(pos::kMultiPurpose),
                              .TopUp = true};
  auto added = basket.AddGiftVoucherLine(*line, money::Money::FromMinor(*amount), std::move(top_up));
  if (!added) {
    if (Is(added.error(), pos::ErrGiftVoucherCodeInSale)) return voucherAdjustMessage(w, r, 409, "vouchers.top_up.error.in_sale");
    logging::L().Errorf("voucher top-up {}: add line: {}", id, added.error());
    return voucherAdjustMessage(w, r, 500, "common.error.server");
  }
  redirectTo(w, r, "/");
}

void handleVoucherExport(const Deps& deps, http::ResponseWriter& w, http::Request& r) {
  if (!allowedToChange(deps, w, r, false)) return;
  const Context& ctx = r.context();
  auto filter = voucherFilterFromQuery(r.query());
  // The rows are loaded before the first header is written. Once the 200 is out, a failure can no
  // longer be reported to the client and is only logged.
  auto rows = vouchers::VoucherRepo().ListVouchers(ctx, *deps.Db, filter);
  if (!rows) return LogAndLocalizedError(w, r, 500, "common.error.server", "vouchers-export", rows.error());
  const int decimals = l10n::ActiveCurrency().Decimals;
  const std::string today = localDateText(clock::Now());
  w.header().Set("Content-Type", "text/csv; charset=utf-8");
  w.header().Set("Content-Disposition", "attachment; filename=\"vouchers-" + today + ".csv\"");
  w.WriteHeader(200);
  // The import test uses the same names for code, balance, label, status and purpose, so renaming
  // a column here affects files that are meant to be read back.
  std::string buf = "code,balance,label,original_amount,status,purpose,created_at\n";
  bool failed = false;
  // Sends the buffer in pieces of about 4096 bytes, and whatever remains when forced. After one
  // failed write nothing more is sent.
  auto flush = [&](bool force) {
    if (failed || (!force && buf.size() < 4096)) return;
    if (auto st = w.Write(buf); !st) {
      logging::L().Warnf("[vouchers-export] write: {}", st.error());
      failed = true;
    }
    buf.clear();
  };
  for (const auto& row : *rows) {
    const auto& v = row.V;
    // csvSafe is applied to the code and the label, the two columns with free text. Amounts are
    // written in major units without a currency sign, so 1250 becomes 12.50 with two decimals.
    buf += csvField(csvSafe(v.ID)) + "," + l10n::FormatMajorPlain(v.BalanceMinor, decimals) + "," +
           csvField(csvSafe(v.HolderLabel)) + "," + l10n::FormatMajorPlain(v.OriginalAmountMinor, decimals) +
           "," + csvField(v.Status) + "," + csvField(v.Purpose) + "," + csvField(v.CreatedAt) + "\n";
    flush(false);
  }
  flush(true);
  // Uses a background context, so a client that closed the connection during the download is still
  // recorded. The count is of the rows selected, even if writing stopped early.
  if (auto st = writeAudit(Context::Background(), *deps.Db, auth::UserID(r), "", "voucher", "-", "export",
                           {{"rows", rows->size()}, {"q", filter.Query}, {"status", filter.Status}});
      !st)
    logging::L().Warnf("audit export: {}", st.error());
}


// A manager gives back a reservation whose sale never arrived: the amount
// goes back on the voucher. A sale that arrives later all the same finds no
// redemption recorded and debits the voucher itself.
void handleReleaseStranded(const Deps& deps, http::ResponseWriter& w, http::Request& r) {
  if (!requirePage(deps, w, r, "settings")) return;
  // Refused on a till that follows a main till: the amount has to go back in the ledger that
  // counts, not in a copy of it.
  if (!deps.SyncPrimaryURL(r.context()).empty()) return voucherAdjustMessage(w, r, 409, "vouchers.stranded.main_till_only");
  std::string voucher(TrimSpace(r.FormValue("voucher_id"))), sale(TrimSpace(r.FormValue("sale_id")));
  if (voucher.empty() || sale.empty()) return voucherAdjustMessage(w, r, 400, "vouchers.adjust.error.reload");
  const Context& ctx = r.context();
  auto st = db::WithTx(ctx, *deps.Db, [&](db::Tx& tx) -> Status {
    return vouchers::VoucherRepo().ReleaseVoucherRedemption(ctx, tx, voucher, sale);
  });
  if (!st) {
    logging::L().Errorf("[vouchers] release reservation {} for sale {}: {}", Quote(voucher), sale, st.error());
    return voucherAdjustMessage(w, r, writeErrorStatus(st.error()), writeErrorKey(st.error(), "common.error.server"));
  }
  // The release is already committed at this point, so a failed audit is logged and the user still
  // gets the normal redirect.
  if (auto a = writeAudit(ctx, *deps.Db, auth::UserID(r), "", "voucher", voucher, "voucher_reservation_release",
                          {{"sale_id", sale}});
      !a) {
    logging::L().Errorf("[vouchers] audit reservation release {}: {}", Quote(voucher), a.error());
  }
  redirectTo(w, r, "/vouchers");
}

}  // namespace

void registerVouchers(auth::Router& router, const Deps& deps) {
  // The lambda keeps a reference to deps and not a copy, so deps must outlive the router.
  // kSignedInRoute is only the outer gate; the permission is checked in each handler, so a new one
  // has to bring its own check.
  auto route = [&](std::string_view pattern, void (*fn)(const Deps&, http::ResponseWriter&, http::Request&)) {
    router.Handle(pattern, [&deps, fn](http::ResponseWriter& w, http::Request& r) { fn(deps, w, r); },
                  auth::kSignedInRoute);
  };
  route("GET /vouchers", handleVoucherList);
  route("GET /ui/vouchers/list", handleListFragment);
  route("GET /vouchers/{id}", handleDetail);
  route("POST /vouchers/{id}/adjust", handleAdjust);
  route("POST /vouchers/{id}/print-slip", handlePrintSlip);
  route("POST /vouchers/{id}/top-up", handleTopUp);
  route("GET /api/vouchers/export", handleVoucherExport);
  route("POST /vouchers/reservations/release", handleReleaseStranded);
}

}  // namespace cv::pages::voucherscreens
