// The quarantine page (with the holds other tills never finished, which a
// manager ends there) and the sync chip of the rail, and the sealing key
// another till of this shop fetches once.

#include <map>

#include <nlohmann/json.hpp>

#include "internal/auth/router.h"
#include "internal/base/base64.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/clock/clock.h"
#include "internal/fleet/pairing_repo.h"
#include "internal/fleet/rejoin_replay.h"
#include "internal/l10n/numbers.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/logging/logger.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/pages/elevation.h"
#include "internal/pages/errors.h"
#include "internal/pages/link_status.h"
#include "internal/pages/page_response.h"
#include "internal/pages/papers/receipt_builder.h"
#include "internal/pages/permission_names.h"
#include "internal/pages/partial_render.h"
#include "internal/pages/replication/journal_routes.h"
#include "internal/pages/settings_common.h"
#include "internal/pages/shell_page.h"
#include "internal/pages/sync_auth.h"
#include "internal/pages/till_role.h"
#include "internal/render/render.h"
#include "internal/pos/unfinished_holds.h"
#include "internal/replication/journal.h"
#include "internal/replication/push.h"
#include "internal/secrets/keystore.h"
#include "internal/syncstore/quarantine_repo.h"
#include "internal/vouchers/voucher_repo.h"
#include "platform/template/value.h"
#include "platform/http/http.h"

namespace cv::pages::replication {

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace rp = ::cv::replication;

constexpr int kQuarantinePageRows = 200;

// The message key of each stored reason; others are shown as stored.
std::string_view reasonKey(std::string_view reason) {
  static const std::map<std::string_view, std::string_view, std::less<>> keys{
      {"unknown voucher on redemption replay", "sync.quarantine_reason.unknown_voucher_redemption"},
      {"unknown voucher on top-up replay", "sync.quarantine_reason.unknown_voucher_redemption"},
      {"single-purpose voucher on top-up replay", "sync.quarantine_reason.single_purpose_voucher_top_up"},
      {"voucher id collision on issue replay", "sync.quarantine_reason.voucher_id_collision_issue"},
      {"unknown cashier/customer/register/table id on replica-local sale",
       "sync.quarantine_reason.unknown_sale_reference"},
      {"unknown item/variant id on replica-local sale line", "sync.quarantine_reason.unknown_line_reference"},
      {"foreign key violation on replay (unresolved replica-local reference)",
       "sync.quarantine_reason.unresolved_reference"},
      {"same voucher redeemed twice in one journaled sale", "sync.quarantine_reason.duplicate_voucher_redemption"},
      {rp::kReasonMalformed, "sync.quarantine_reason.malformed"},
      {rp::kReasonForeignCurrency, "sync.quarantine_reason.foreign_currency"},
      {rp::kReasonReceiptTaken, "sync.quarantine_reason.receipt_taken"},
      {rp::kReasonTotalsDiffer, "sync.quarantine_reason.totals_differ"},
      {rp::kReasonTooLarge, "sync.quarantine_reason.too_large"},
      {rp::kReasonReturnExceedsSale, "sync.quarantine_reason.return_exceeds_sale"},
      {rp::kReasonReturnOfUncompletedSale, "sync.quarantine_reason.return_of_uncompleted_sale"},
      {rp::kReasonReturnOfAnotherTillsSale, "sync.quarantine_reason.return_not_own_sale"},
      {rp::kReasonVoidOfAnotherTillsSale, "sync.quarantine_reason.void_not_own_sale"},
      {rp::kReasonOutsideReceiptLane, "sync.quarantine_reason.outside_receipt_lane"},
      {rp::kReasonRefundedTwice, "sync.quarantine_reason.refunded_twice"},
      {rp::kReasonVoidedAfterRefund, "sync.quarantine_reason.voided_after_refund"},
  };
  auto it = keys.find(reason);
  return it == keys.end() ? std::string_view() : it->second;
}

// The page's word on the last hold a manager tried to end, by the code the
// end route sent back with; "" for none.
std::string_view holdNoticeKey(std::string_view code) {
  static const std::map<std::string_view, std::string_view, std::less<>> keys{
      {"ended", "sync.stuck_hold_ended"},
      {"pin", "common.error.manager_or_admin_required"},
      {"confirm", "sync.stuck_hold_error.confirm"},
      {"gone", "sync.stuck_hold_error.gone"},
  };
  auto it = keys.find(code);
  return it == keys.end() ? std::string_view() : it->second;
}

std::map<std::string, std::string> tillNames(const Context& ctx, const Deps& deps) {
  std::map<std::string, std::string> names;
  if (auto tills = TillsRepo().ListTills(ctx, *deps.Db)) {
    for (const auto& t : *tills) names[t.ID] = t.Name;
  }
  return names;
}

// The till's name as the roster has it, else as the audit trail last named a
// till since revoked or withdrawn; "" when nothing names it.
std::string tillNameOf(const Context& ctx, const Deps& deps, std::map<std::string, std::string>& names,
                       const std::string& till_id) {
  auto it = names.find(till_id);
  if (it != names.end() && !it->second.empty()) return it->second;
  auto on_record = TillsRepo().NameOnRecord(ctx, *deps.Db, till_id);
  if (!on_record) logging::L().Warnf("the name of till {} could not be read: {}", till_id, on_record.error());
  std::string name = on_record ? *on_record : std::string();
  names[till_id] = name;
  return name;
}

// The other tills' holds that outlived their refund or void, as the page
// lists them.
Result<tmpl::List> stuckHoldRows(const Context& ctx, const Deps& deps, std::string_view locale,
                                 std::map<std::string, std::string>& names) {
  auto stuck = pos::StuckHoldsOfOtherTills(ctx, *deps.Db, clock::Now());
  if (!stuck) return Fail(stuck.error());
  tmpl::List rows;
  for (const auto& h : *stuck) {
    const std::string name = tillNameOf(ctx, deps, names, h.TillID);
    rows.emplace_back(tmpl::Map{{"Kind", std::string(h.Void ? "void" : "refund")},
                                {"KindKey", std::string(h.Void ? "sync.stuck_hold_kind.void"
                                                               : "sync.stuck_hold_kind.refund")},
                                {"ID", h.ID},
                                {"TillID", h.TillID},
                                {"TillName", name.empty() ? h.TillID : name},
                                {"ReceiptNo", h.ReceiptNo},
                                {"Amount", h.Amount},
                                {"Method", h.Method.empty() ? std::string()
                                                            : papers::receiptMethodLabel(locale, h.Method)},
                                {"Since", h.CreatedAt}});
  }
  return rows;
}

void quarantinePage(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!canPerform(deps, r, "sync_management") || !deps.SyncPrimaryURL(r.context()).empty()) {
    return http::Redirect(w, r, "/settings", 303);
  }
  const Context& ctx = r.context();
  std::string locale = l10n::ResolveLocale(w, r);
  auto entries = syncstore::QuarantineRepo().ListJournalQuarantine(ctx, *deps.Db, kQuarantinePageRows);
  if (!entries) return render::RenderError(w, r, 500, "sync.error.server", entries.error());
  std::map<std::string, std::string> names = tillNames(ctx, deps);
  auto held = stuckHoldRows(ctx, deps, locale, names);
  if (!held) return render::RenderError(w, r, 500, "sync.error.server", held.error());
  tmpl::List rows;
  for (const auto& e : *entries) {
    std::string till = tillNameOf(ctx, deps, names, e.TillID);
    if (till.empty()) till = e.TillID;
    std::string_view key = reasonKey(e.Reason);
    std::string reason = key.empty() ? e.Reason : l10n::T(locale, key).str();
    tmpl::Value shown = reason;
    // A customer paid twice: the reason names the refunds here it meets,
    // each receipt kept whole on one line in either direction.
    if (!key.empty() && !e.MeetsReceipts.empty()) {
      constexpr std::string_view kSlot = "\uE000";
      std::string html = tmpl::HTMLEscapeString(l10n::TM(locale, key, {{"receipts", std::string(kSlot)}}));
      const std::string receipts =
          "<bdi dir=\"ltr\" class=\"sync-receipt-inline\">" + tmpl::HTMLEscapeString(e.MeetsReceipts) + "</bdi>";
      for (size_t at; (at = html.find(kSlot)) != std::string::npos;) html.replace(at, kSlot.size(), receipts);
      shown = tmpl::HTML{std::move(html)};
    }
    rows.emplace_back(tmpl::Map{{"TillName", till},
                                {"ReceiptNo", e.ReceiptNo},
                                {"Reason", std::move(shown)},
                                {"QuarantinedAt", e.QuarantinedAt}});
  }
  // Vouchers spent on two tills while they were apart: the replays went
  // through, what the voucher no longer held is the manager's to settle.
  auto overdrawn = vouchers::VoucherRepo().ListVoucherShortfalls(ctx, *deps.Db, kQuarantinePageRows);
  if (!overdrawn) return render::RenderError(w, r, 500, "sync.error.server", overdrawn.error());
  tmpl::List spent;
  for (const auto& o : *overdrawn) {
    std::string till = o.TillID.empty() ? std::string() : names[o.TillID].empty() ? o.TillID : names[o.TillID];
    spent.emplace_back(tmpl::Map{{"ID", o.ID},
                                 {"Href", "/vouchers/" + http::PathEscape(o.ID)},
                                 {"Holder", o.HolderLabel},
                                 {"Short", o.ShortMinor},
                                 {"TillName", std::move(till)},
                                 {"ReceiptNo", o.ReceiptNo},
                                 {"RedeemedAt", o.RedeemedAt}});
  }
  tmpl::Map m{{"title", l10n::T(locale, "page.title.quarantined_sync_entries").str()},
              {"theme", deps.ResolvedTheme(r)},
              {"menuItems", menuItemsValue(deps)},
              {"Truncated", entries->size() == static_cast<size_t>(kQuarantinePageRows)},
              {"Entries", tmpl::Value(std::move(rows))},
              {"Overdrawn", tmpl::Value(std::move(spent))},
              {"StuckHolds", tmpl::Value(std::move(*held))},
              {"HoldNoticeKey", std::string(holdNoticeKey(r.query().Get("hold")))},
              {"HoldEnded", r.query().Get("hold") == "ended"}};
  renderShellPage(w, r, "ui/pages/sync_quarantine.html", tmpl::Value(std::move(m)));
}

// A manager ends a hold another till took and never finished: a PIN, and a
// tick that the till was asked (or is gone), since what it held can then be
// refunded or voided again. Back to the page with the outcome.
void endStuckHold(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!canPerform(deps, r, "sync_management") || !deps.SyncPrimaryURL(r.context()).empty()) {
    return http::Redirect(w, r, "/settings", 303);
  }
  auto back = [&](std::string_view code) { http::Redirect(w, r, fmt::format("/sync-quarantine?hold={}", code), 303); };
  if (!r.ParseForm()) return back("gone");
  const std::string kind(TrimSpace(r.PostFormValue("kind")));
  const std::string id(TrimSpace(r.PostFormValue("id")));
  const std::string till(TrimSpace(r.PostFormValue("till")));
  if ((kind != "refund" && kind != "void") || id.empty() || id.size() > 64 || till.empty() || till.size() > 64) {
    return back("gone");
  }
  elevationCheck check = checkStepUp(deps, r, kRefund, TrimSpace(r.PostFormValue("override_pin")));
  if (check.Outcome != elevationOutcome::kApproved) return back("pin");
  if (TrimSpace(r.PostFormValue("confirm")) != "1") return back("confirm");
  auto ended = pos::EndStuckHold(Context::Background(), *deps.Db, clock::Now(), kind == "void", id, till);
  if (!ended) {
    if (Is(ended.error(), pos::ErrHoldNotStuck)) return back("gone");
    if (answerPageIfNoSpace(w, r, ended.error(), "sync")) return;
    return render::RenderError(w, r, 500, "sync.error.server", ended.error());
  }
  auto names = tillNames(r.context(), deps);
  const std::string name = tillNameOf(r.context(), deps, names, till);
  logging::L().Warnf("{} hold {} of till {} ended by a manager: sale {}, {} minor units", kind, id, till,
                     ended->SaleID, ended->Amount);
  settingsAudit(r, deps, check, kind == "void" ? "void_hold" : "refund_hold", id, "end",
                {{"till_id", till}, {"till", name}, {"sale_id", ended->SaleID}, {"receipt", ended->ReceiptNo},
                 {"amount", ended->Amount}, {"method", ended->Method}, {"held_since", ended->CreatedAt}});
  back("ended");
}

bool withinLast(std::string_view text, std::chrono::seconds span, Time now) {
  auto t = ParseRFC3339(TrimSpace(text));
  return t && now - t->time < span;
}

// " · 2 tills" in the request's language. Beside Arabic-Indic or Persian
// digits a middle dot reads as their zero ("· ٢" as "٢٠"): those get a comma.
std::string counted(std::string_view locale, int64_t n, std::string_view one, std::string_view other) {
  const bool own_digits = l10n::FormatDecimal("0", locale) != "0";
  return fmt::format("{}{} {}", own_digits ? "، " : " · ", l10n::FormatDecimal(std::to_string(n), locale),
                     l10n::T(locale, n == 1 ? one : other).str());
}

void syncChip(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  const Context& ctx = r.context();
  std::string locale = l10n::ResolveLocale(w, r);
  const Time now = clock::Now();
  db::DB& db = *deps.Db;
  tmpl::Map m{{"canManage", canPerform(deps, r, "sync_management")}};
  std::string title, label, visible;
  bool badge = false, warn = false;
  if (!deps.SyncPrimaryURL(ctx).empty()) {
    int64_t queued = cv::fleet::countUnsentSales(ctx, db);
    bool offline = !withinLast(cv::fleet::settingTrim(ctx, db, "sync.last_contact_at"), 90s, now);
    // A till that cannot prove itself to its main till (its pairing gone, or
    // its bearer refused there) refuses what only the main till decides.
    bool rejoin = deriveLinkView(linkInputsOf(ctx, deps)).State == "rejoin";
    bool held = !cv::fleet::settingTrim(ctx, db, "sync.push_held_sale").empty();
    warn = offline || rejoin || held || logging::HasOpenProblem(rp::kProblemPushStalled);
    badge = offline || rejoin || queued > 0;
    label = cv::fleet::settingTrim(ctx, db, "sync.till_name");
    if (label.empty()) {
      label = cv::fleet::settingTrim(ctx, db, "sync.receipt_prefix");
      if (label.ends_with('-')) label.pop_back();
    }
    title =
        l10n::T(locale, rejoin ? "sync.chip_rejoin_title" : offline ? "sync.chip_offline" : "sync.chip_following").str();
    if (rejoin) visible += " · " + l10n::T(locale, "sync.chip_rejoin").str();
    if (queued > 0) visible += counted(locale, queued, "sync.chip_queued_one", "sync.chip_queued_other");
    m["href"] = std::string("/tills");
  } else {
    auto tills = TillsRepo().ListTills(ctx, db);
    int64_t count = tills ? static_cast<int64_t>(tills->size()) : 0;
    int64_t quarantined = 0, pending = 0, stale = 0;
    if (auto n = syncstore::QuarantineRepo().CountJournalQuarantine(ctx, db)) {
      quarantined = *n;
    } else {
      logging::L().Errorf("count sync journal quarantine: {}", n.error());
    }
    if (auto p = cv::fleet::PairingRepo().ListPendingReadOnly(ctx, db)) {
      pending = static_cast<int64_t>(p->size());
    } else {
      logging::L().Errorf("list pending pairings: {}", p.error());
    }
    // Holds another till never finished keep goods and money from every
    // till's refunds until a manager ends them on the quarantine page.
    int64_t stuck = 0;
    if (auto h = pos::StuckHoldsOfOtherTills(ctx, db, now)) {
      stuck = static_cast<int64_t>(h->size());
    } else {
      logging::L().Errorf("list stuck refund and void holds: {}", h.error());
    }
    if (count == 0 && quarantined == 0 && pending == 0 && stuck == 0) return writeHTML(w, 200, "");
    for (const auto& t : tills ? *tills : std::vector<TillRow>{}) {
      if (!withinLast(t.LastSeenAt, 120s, now)) ++stale;
    }
    warn = quarantined > 0 || pending > 0 || stale > 0 || stuck > 0;
    badge = quarantined > 0 || pending > 0 || stuck > 0;
    title = l10n::T(locale, quarantined > 0 ? "sync.chip_quarantine_title"
                            : stuck > 0     ? "sync.chip_stuck_holds_title"
                            : stale > 0     ? "sync.chip_tills_stale_title"
                                            : "sync.chip_tills_title")
                .str();
    label = tillNameOrDefault(ctx, deps, locale);
    if (count > 0) visible += counted(locale, count, "sync.chip_till_one", "sync.chip_till_other");
    if (stale > 0) visible += counted(locale, stale, "sync.chip_till_offline_one", "sync.chip_till_offline_other");
    if (quarantined > 0) {
      visible += counted(locale, quarantined, "sync.chip_quarantined_one", "sync.chip_quarantined_other");
    }
    if (pending > 0) {
      visible += counted(locale, pending, "sync.chip_pairing_pending_one", "sync.chip_pairing_pending_other");
    }
    if (stuck > 0) visible += counted(locale, stuck, "sync.chip_stuck_hold_one", "sync.chip_stuck_hold_other");
    m["href"] = std::string(quarantined > 0 || stuck > 0 ? "/sync-quarantine" : "/tills");
  }
  m["class"] = std::string(warn ? "warn" : "ok");
  m["badge"] = badge;
  m["title"] = title;
  m["label"] = label;
  m["counts"] = visible;
  m["aria"] = title + " — " + label + visible;
  auto html = renderPartialText(w, r, "ui/partials/sync_chip.html", "sync_chip.html", tmpl::Value(std::move(m)));
  if (!html) return http::PlainError(w, html.error().message(), 500);
  writeHTML(w, 200, *html);
}

void secretsKey(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!r.tls()) return writeJSON(w, 403, json{{"data", nullptr}, {"error", "tls_required"}});
  syncAuth who = syncTill(w, r, TillsRepo(), *deps.Db);
  if (!who.ok()) return refuseSync(w, who);
  // The key opens the shop's sealed settings; a satellite (a device the
  // public may stand at) keeps none of them.
  if (who.till.Role != "additional") return writeJSON(w, 403, json{{"data", nullptr}, {"error", "forbidden"}});
  auto store = secrets::Default();
  if (!store) return LogAndLocalizedError(w, r, 500, "sync.error.server", "sync_admin", secrets::ErrNoKeyStore);
  auto key = store->Load(r.context());
  if (!key) return LogAndLocalizedError(w, r, 500, "sync.error.server", "sync_admin", key.error());
  w.header().Set("Cache-Control", "no-store");
  writeJSON(w, 200, json{{"data", {{"key", Base64Encode(*key)}}}, {"error", nullptr}});
}

}  // namespace

void registerSyncQuarantinePage(auth::Router& router, const Deps& deps) {
  router.Handle("GET /sync-quarantine",
                [d = &deps](http::ResponseWriter& w, http::Request& r) { quarantinePage(w, r, *d); },
                auth::kSignedInRoute);
  router.Handle("POST /sync-quarantine/holds/end",
                [d = &deps](http::ResponseWriter& w, http::Request& r) { endStuckHold(w, r, *d); },
                auth::kSignedInRoute);
}

void registerSyncChip(auth::Router& router, const Deps& deps) {
  router.Handle("GET /ui/sync-chip", [d = &deps](http::ResponseWriter& w, http::Request& r) { syncChip(w, r, *d); },
                {.background = true});
}

void registerSecretsKey(auth::Router& router, const Deps& deps) {
  router.Handle("GET /api/sync/secrets-key",
                [d = &deps](http::ResponseWriter& w, http::Request& r) { secretsKey(w, r, *d); },
                auth::RoutePolicy{.access = auth::Access::kPeer});
}

}  // namespace cv::pages::replication
