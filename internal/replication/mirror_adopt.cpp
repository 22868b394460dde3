// A promoted till takes its copy of the shop's sales into its own books, and
// the main till's upkeep of the change log.

#include <algorithm>
#include <map>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <nlohmann/json.hpp>

#include "internal/audit/audit_repo.h"
#include "internal/base/test_switches.h"
#include "internal/base/text.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/db/uuid.h"
#include "internal/logging/logger.h"
#include "internal/reports/reports_repo.h"
#include "internal/replication/mirror.h"
#include "internal/salesmirror/repo.h"
#include "internal/settings/settings_repo.h"
#include "internal/syncstore/catch_up.h"
#include "internal/vouchers/voucher_copy.h"

namespace cv::replication {

namespace {

// A promotion's pass and maintenance's never run together, so a sale both
// would try is never counted as refused.
std::mutex adopt_mu;
// The refused sales last named on the problems list (under adopt_mu): a pass
// that refuses the same again says nothing new.
std::string refused_named;

using salesmirror::AdoptRefusal;

// Why, and what to do, as the problems list says it.
std::string_view refusalText(AdoptRefusal why) {
  switch (why) {
    case AdoptRefusal::kSaleNotHeld:
      return "refund a sale this till does not hold yet; they are added by themselves once it arrives: have the till "
             "that made it join this one";
    case AdoptRefusal::kLineNotHeld:
      return "give back goods their sale on this till never sold; compare each with its sale in the journal (the "
             "refund screens count it, the reports do not)";
    case AdoptRefusal::kReceiptTaken:
      return "carry a receipt number another sale on this till has; compare the two in the journal (the refund "
             "screens count it, the reports do not)";
    case AdoptRefusal::kUnknownReference:
      break;
  }
  return "name an item, staff member, customer, register or table this till does not have; they are added by "
         "themselves once it has it";
}

// Whether a refused sale may yet be added by a later pass.
bool mayYetBeAdded(AdoptRefusal why) { return why == AdoptRefusal::kSaleNotHeld || why == AdoptRefusal::kUnknownReference; }

// Once for each set of refused sales: their receipts by reason.
void nameRefused(const std::vector<salesmirror::RefusedSale>& refused) {
  std::string ids;
  for (const auto& r : refused) ids += r.ID + ",";
  if (ids == refused_named && logging::HasOpenProblem(kProblemAdoptFailed)) return;
  refused_named = ids;
  std::map<AdoptRefusal, std::vector<std::string>> by;
  for (const auto& r : refused) by[r.Why].push_back(r.ReceiptNo);
  std::string groups;
  for (const auto& [why, receipts] : by) {
    if (!groups.empty()) groups += "; ";
    groups += fmt::format("{} {}", fmt::join(receipts, ", "), refusalText(why));
  }
  logging::L().WarnProblemf(kProblemAdoptFailed,
                            "sales mirror: {} copied sale(s) could not be added to this till's record and stay in "
                            "the copy: {}",
                            refused.size(), groups);
}

void setSetting(const Context& ctx, db::DB& db, std::string_view key, std::string_view value) {
  if (auto st = settings::SettingsRepo(db).Set(ctx, db, key, value); !st) {
    logging::L().Warnf("sales mirror: write {}: {}", key, st.error());
  }
}

}  // namespace

void AdoptVoucherLedger(const Context& ctx, db::DB& db, std::string_view actor, Time now) {
  vouchers::LedgerAdoption n;
  auto st = db::WithTx(ctx, db, [&](db::Tx& tx) -> Status {
    auto r = vouchers::AdoptVoucherLedgerCopy(ctx, tx);
    if (!r) return Fail(r.error());
    n = *r;
    return Ok();
  });
  if (!st) {
    return logging::L().WarnProblemf(kProblemVoucherAdoptFailed,
                                     "vouchers: taking over the old main till's voucher ledger failed ({}); it is "
                                     "tried again with the next adoption pass",
                                     st.error());
  }
  logging::ResolveProblems(kProblemVoucherAdoptFailed);
  if (n == vouchers::LedgerAdoption{}) return;
  logging::L().Infof("vouchers: the ledger took {} movement(s) of the old main till and {} redemption(s) of copied "
                     "sales; {} balance(s) follow their ledger",
                     n.FromCopy, n.FromSales, n.Rebalanced + n.WithoutIssue);
  if (n.Unknown > 0) {
    logging::L().Warnf("vouchers: {} voucher(s) the copied sales paid with are not known on this till; import them "
                       "with their balance on the vouchers page",
                       n.Unknown);
  }
  nlohmann::json details{{"from_copy", n.FromCopy},   {"from_sales", n.FromSales},
                         {"rebalanced", n.Rebalanced}, {"without_issue", n.WithoutIssue},
                         {"unknown", n.Unknown}};
  if (auto a = audit::AuditRepo().InsertAudit(ctx, db,
                                             {.ActorID = std::string(actor), .EntityType = "voucher", .EntityID = "-",
                                              .Action = "vouchers_adopted", .CreatedAt = FormatRFC3339UTC(now)},
                                             details);
      !a) {
    logging::L().Warnf("vouchers: audit the ledger's adoption: {}", a.error());
  }
}

AdoptionResult RunSalesMirrorAdoption(const Context& ctx, db::DB& db) {
  std::lock_guard lk(adopt_mu);
  salesmirror::SalesMirrorRepo repo(db);
  salesmirror::AdoptCounts n;
  AdoptionResult out{.had_copy = true};
  if (auto st = repo.AdoptCopy(ctx, n); !st) out.err = st.error();
  out.adopted = n.Adopted;
  out.failed = n.Failed;
  out.voided = n.Voided;
  out.holds_carried = n.HoldsCarried;
  out.holds_of_made_returns = n.HoldsOfMadeReturns;
  out.refused = n.Refused;
  if (out.err) {
    logging::L().WarnProblemf(kProblemAdoptFailed,
                              "sales mirror: adopting the copy stopped ({}); it is kept and adoption resumes by itself",
                              *out.err);
    refused_named.clear();
    return out;
  }
  if (n.Failed == 0) {
    logging::ResolveProblems(kProblemAdoptFailed);
    refused_named.clear();
  } else {
    nameRefused(n.Refused);
  }
  // The sales just added may carry voucher payments the ledger lacks.
  if (n.Adopted > 0) AdoptVoucherLedger(ctx, db, "system", clock::Now());
  // Done once nothing is left that a later pass could still add.
  const bool retry = std::any_of(n.Refused.begin(), n.Refused.end(),
                                 [](const salesmirror::RefusedSale& r) { return mayYetBeAdded(r.Why); });
  auto left = repo.HasUnadopted(ctx);
  if (left && (!*left || (n.Failed > 0 && !retry))) setSetting(ctx, db, "sync.sales_mirror_adopt_pending", "");
  return out;
}

namespace {

std::string sqlTime(Time t) {
  std::string s = FormatRFC3339UTC(std::chrono::time_point_cast<std::chrono::seconds>(t));
  return s.substr(0, 10) + " " + s.substr(11, 8);
}

// The old main till's last Z is where this till's next Z starts; own sales
// that reached the old main till only after that Z are stamped with their
// arrival so the next Z counts them, and what may be in no Z is counted.
void fixZWindowOnPromote(const Context& ctx, db::DB& db, std::string_view push_cursor, AdoptionResult& out) {
  salesmirror::SalesMirrorRepo repo(db);
  auto last = repo.PreviousMainLastClose(ctx);
  if (!last) return logging::L().Warnf("sales mirror: read the previous main till's last close: {}", last.error());
  // A main till that never closed leaves every sale of the shop to this
  // till's next Z, reaching back past the join this till's own window started at.
  if (last->empty()) {
    if (auto r = db.Exec(ctx, "DELETE FROM settings WHERE key = 'reports.eod_window_floor'"); !r) {
      logging::L().Warnf("sales mirror: clear the close window's floor: {}", r.error());
    }
    return;
  }
  auto own = reports::ReportsRepo().LatestArchivedAt(ctx, db, "eod");
  // The till's own last close, as text for the queries below (empty: none).
  std::string own_text;
  if (own && *own) own_text = sqlTime(**own);
  auto at = ParseRFC3339(fmt::format("{}T{}Z", last->substr(0, 10), last->size() > 11 ? last->substr(11) : ""));
  if (last->size() != 19 || !at || (!own_text.empty() && at->time <= **own)) return;
  setSetting(ctx, db, "reports.eod_window_floor", *last);
  if (auto n = repo.MarkOwnLateArrivals(ctx, *last, own_text); !n) {
    logging::L().Warnf("sales mirror: mark own late sales: {}", n.error());
  } else {
    out.own_late_counted = *n;
    if (auto st = repo.ClearOwnArrivals(ctx); !st) logging::L().Warnf("sales mirror: {}", st.error());
  }
  if (auto z = repo.SalesOutsideAnyZ(ctx, *last, own_text, TrimSpace(push_cursor))) {
    out.own_outside_z = z->Own;
    out.late_outside_z = z->Late;
  }
}

// Where the join's snapshot was taken (SQLite UTC text, "" when a join of
// an older build left no mark): the rows it carried end there.
std::string joinedAt(const Context& ctx, db::DB& db) {
  const auto j = nlohmann::json::parse(fleet::settingTrim(ctx, db, "reports.eod_window_rows"), nullptr, false);
  if (!j.is_object()) return "";
  std::string at = j.value("floor", std::string());
  return at.size() == 19 && at[10] == ' ' ? at : std::string();
}

// Without a copy the books are the main till's as the join's snapshot held
// them: the main till's last Z among them is where the next Z starts, so it
// counts what the snapshot holds that no Z of the old main till counted, as
// that till's own next Z would have. A Z this till made since the join
// counted its own sales from the join on: the window stays after it.
void fixZWindowWithoutCopy(const Context& ctx, db::DB& db, std::string_view joined_at) {
  if (joined_at.empty()) return;
  auto own = reports::ReportsRepo().LatestArchivedAt(ctx, db, "eod");
  if (!own) return logging::L().Warnf("sales mirror: read this till's last close: {}", own.error());
  auto at = ParseRFC3339(fmt::format("{}T{}Z", joined_at.substr(0, 10), joined_at.substr(11)));
  if (!at || (*own && **own >= at->time)) return;
  auto last = salesmirror::SalesMirrorRepo(db).LastCloseBefore(ctx, joined_at);
  if (!last) return logging::L().Warnf("sales mirror: read the previous main till's last close: {}", last.error());
  if (!last->empty()) return setSetting(ctx, db, "reports.eod_window_floor", *last);
  if (auto r = db.Exec(ctx, "DELETE FROM settings WHERE key = 'reports.eod_window_floor'"); !r) {
    logging::L().Warnf("sales mirror: clear the close window's floor: {}", r.error());
  }
}

// The tills these books hold records of wait until each has sent this till
// what it made after them: the ones that took.
std::vector<salesmirror::SalesMirrorRepo::CopiedTill> awaitTills(
    const Context& ctx, db::DB& db, Result<std::vector<salesmirror::SalesMirrorRepo::CopiedTill>> tills, Time now) {
  if (!tills) {
    logging::L().Errorf("sales mirror: the tills of the books: {}", tills.error());
    return {};
  }
  std::vector<syncstore::TillWait> waits;
  for (const auto& t : *tills) {
    waits.push_back({.TillID = t.TillID, .Name = t.Name, .Cause = std::string(syncstore::kCatchUpPromotion),
                     .Since = FormatRFC3339UTC(now), .HeldUntil = t.NewestAt});
  }
  if (auto st = syncstore::AwaitTills(ctx, db, waits); !st) {
    logging::L().Errorf("sales mirror: wait for the tills of the books: {}", st.error());
    return {};
  }
  return std::move(*tills);
}

void auditAdoption(const Context& ctx, db::DB& db, std::string_view actor, Time now, const AdoptionResult& out) {
  nlohmann::json waits = nlohmann::json::array();
  for (const auto& t : out.waiting) waits.push_back(t.TillID);
  nlohmann::json details{{"adopted", out.adopted},
                         {"failed", out.failed},
                         {"voided", out.voided},
                         {"holds_carried", out.holds_carried},
                         {"holds_of_made_returns", out.holds_of_made_returns},
                         {"own_outside_z", out.own_outside_z},
                         {"late_outside_z", out.late_outside_z},
                         {"own_late_counted", out.own_late_counted},
                         {"waiting_for", std::move(waits)}};
  if (!out.had_copy) details["books_as_of"] = out.books_as_of;
  if (auto st = audit::AuditRepo().InsertAudit(ctx, db,
                                              {.ActorID = std::string(actor), .EntityType = "till", .EntityID = "-",
                                               .Action = "sales_adopted", .CreatedAt = FormatRFC3339UTC(now)},
                                              details);
      !st) {
    logging::L().Warnf("sales mirror: audit the adoption: {}", st.error());
  }
}

// A till promoted without a copy (the shop keeps none, or a re-join started
// it over and it had not pulled yet) still holds the join's snapshot of the
// main till's books: every till's sales as far as they reached the main till
// then, which those tills may have refunded or voided there since.
AdoptionResult promoteWithoutCopy(const Context& ctx, db::DB& db, std::string_view actor, Time now) {
  const std::string joined = joinedAt(ctx, db);
  fixZWindowWithoutCopy(ctx, db, joined);
  AdoptionResult out;
  if (!joined.empty()) out.books_as_of = joined.substr(0, 10) + "T" + joined.substr(11) + "Z";
  out.waiting = awaitTills(ctx, db, salesmirror::SalesMirrorRepo(db).BookedTills(ctx), now);
  if (!out.waiting.empty()) auditAdoption(ctx, db, actor, now, out);
  return out;
}

}  // namespace

AdoptionResult AdoptSalesMirrorOnPromote(const Context& ctx, db::DB& db, std::string_view actor,
                                         std::string_view push_cursor, Time now) {
  // The old main till's voucher ledger first: the sales adopted below find
  // their redemptions in it.
  AdoptVoucherLedger(ctx, db, actor, now);
  auto has = salesmirror::SalesMirrorRepo(db).HasCopy(ctx);
  if (!has) logging::L().Warnf("sales mirror: check for a copy on promote: {}", has.error());
  if (!has) return {};
  if (!*has) return promoteWithoutCopy(ctx, db, actor, now);
  AdoptionResult z;
  fixZWindowOnPromote(ctx, db, push_cursor, z);
  // The copy holds each till's records as far as it heard of them: what a
  // till refunded or voided since may be missing, so its sales are refunded,
  // voided and held here only once it has sent this till what it made.
  auto waiting = awaitTills(ctx, db, salesmirror::SalesMirrorRepo(db).CopiedTills(ctx), now);
  // The other tills copy from this till now, from a sequence of its own.
  if (auto id = db::NewUUID()) setSetting(ctx, db, "sales_mirror.epoch", *id);
  setSetting(ctx, db, "sync.sales_mirror_adopt_pending", "1");
  FaultPoint("adopt.after_mirror_off");
  AdoptionResult out = RunSalesMirrorAdoption(ctx, db);
  out.own_outside_z = z.own_outside_z;
  out.late_outside_z = z.late_outside_z;
  out.own_late_counted = z.own_late_counted;
  out.waiting = std::move(waiting);
  auditAdoption(ctx, db, actor, now, out);
  return out;
}

void ResumeSalesMirrorAdoption(const Context& ctx, db::DB& db) {
  if (fleet::settingTrim(ctx, db, "sync.sales_mirror_adopt_pending") != "1") return;
  if (!fleet::settingTrim(ctx, db, "sync.primary_url").empty()) return;
  AdoptionResult r = RunSalesMirrorAdoption(ctx, db);
  // A pass that tries again what it refused before, and refuses it again,
  // has nothing to say.
  if (!r.err && (r.adopted > 0 || r.failed == 0)) {
    logging::L().Infof("sales mirror: finished adopting the copy ({} sales, {} refused)", r.adopted, r.failed);
  }
}

void SalesMirrorMaintenanceTick(const Context& ctx, db::DB& db, std::optional<diskUsage> disk, Time now) {
  ResumeSalesMirrorAdoption(ctx, db);
  if (!salesMirrorMainGate(ctx, db)) return;
  auto epoch = salesMirrorEpoch(ctx, db);
  if (!epoch) return logging::L().Warnf("sales mirror: read epoch: {}", epoch.error());
  int64_t days = salesMirrorSettingInt(ctx, db, "sales_mirror.log_max_days", 30);
  int64_t rows = salesMirrorSettingInt(ctx, db, "sales_mirror.log_max_rows", 250000);
  if (disk && diskLow(*disk)) {
    days = std::max<int64_t>(1, days / 2);
    rows = std::max<int64_t>(1, rows / 2);
  }
  auto p = salesmirror::SalesMirrorRepo(db).PruneLog(ctx, *epoch, static_cast<int>(days), rows, now);
  if (!p) return logging::L().Warnf("sales mirror: prune the change log: {}", p.error());
  for (const auto& till : p->CutOff) {
    logging::L().Warnf("sales mirror: log cap passed till {}'s acknowledgement; it will re-sync by state", till);
  }
}

}  // namespace cv::replication
