// The tips and pool tabs and the worker allocation routes. Payouts and pool
// collections are what a manager entered after handing money over; nothing
// here computes, splits or caps an amount.
#include "internal/pages/reportscreens/worker_allocations.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <map>

#include <nlohmann/json.hpp>

#include "internal/audit/audit_repo.h"
#include "internal/auth/middleware.h"
#include "internal/auth/router.h"
#include "internal/base/text.h"
#include "internal/base/time.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/db/unique_violation.h"
#include "internal/l10n/amount_refusal.h"
#include "internal/l10n/currency.h"
#include "internal/l10n/request_locale.h"
#include "internal/render/render.h"
#include "internal/identity/auth_repo.h"
#include "internal/logging/logger.h"
#include "internal/money/amount_bound.h"
#include "internal/pages/audit_row.h"
#include "internal/pages/authz.h"
#include "internal/pages/csv_field.h"
#include "internal/pages/deps.h"
#include "internal/pages/reportscreens/eod_close.h"
#include "internal/pages/errors.h"
#include "internal/pages/form_token.h"
#include "internal/pages/papers/receipt_builder.h"
#include "internal/pages/report_window.h"
#include "internal/pages/reportscreens/reports_page.h"
#include "internal/workerpay/pool_collections_repo.h"
#include "internal/workerpay/worker_allocations_repo.h"
#include "internal/pages/stored_setting.h"
#include "platform/http/http.h"
#include "platform/http/values.h"

namespace cv::pages::reportscreens {

namespace {

using workerpay::WorkerAllocation;
using workerpay::WorkerAllocationSummary;
using workerpay::YuzdeUsuluPoolCollection;

// Gates both posts and the export, and in the tabs the worker filter, the detail rows and the form
// tokens. Seeing the totals asks for the "reports" right instead.
constexpr std::string_view kRecordPermission = "worker_allocation";
constexpr std::string_view kNoPermission = "worker_allocation permission required";
constexpr std::string_view kBadDate = "date must be YYYY-MM-DD";
constexpr std::string_view kFutureDate = "date must not be in the future";
constexpr std::string_view kBadToken = "form_token must be a UUID";

// Four digits, a hyphen, two digits, a hyphen, two digits, nothing else.
bool isISODate(std::string_view s) {
  // The length is tested first, so the fixed positions below are inside the string. Only the shape
  // is checked: a month 13 passes here and is refused by workerAllocationRequestedAt. The fixed
  // width also means that comparing two such strings as text compares the dates.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!IsDigit(s[i])) return false;
  }
  return true;
}

// A payout or collection in minor units as the form's hidden field carries
// it: at least 1, within the one bound on amounts.
Result<int64_t> positiveAmount(std::string_view s) { return money::ParseAmountMinor("amount", s, 1); }

// The refusal of an amount: the screen's form (an htmx post) reads the bound
// in the shop's money and language, a program the field and the rule.
void refuseAmount(http::ResponseWriter& w, http::Request& r, const Error& e) {
  // htmx sends this header with its requests. If the error has no wording for the screen, value_or
  // falls back to the plain message.
  const bool screen = EqualFoldASCII(r.header().Get("HX-Request"), "true");
  http::PlainError(w, screen ? l10n::AmountRefusalText(l10n::RequestLocale(r), e).value_or(e.message()) : e.message(),
                   400);
}

// An unset setting and a failed read both give the empty string, which is then passed to
// parseReportWindow as it is.
std::string businessDayStart(const Context& ctx, const Deps& deps) {
  auto v = readSetting(ctx, deps, "reports.business_day_start");
  return v && *v ? **v : std::string();
}

// The form's token, which becomes the new row's id; a form without one gets
// a new id, so only a repeat of a rendered form is recognised.
std::optional<std::string> rowIdFrom(const http::Values& form) {
  // Lower case makes one UUID written in two ways the same row id; otherwise a repeat in other
  // letters would be stored as a second row.
  std::string token = ToLowerASCII(TrimSpace(form.Get("form_token")));
  if (token.empty()) token = newFormToken();
  // A token that is present but malformed is refused rather than replaced: a fresh id would hide
  // that the form can no longer be recognised when it is sent again.
  if (!uuidShaped(token)) return std::nullopt;
  return token;
}

// --- Worker names --------------------------------------------------------------

struct workers {
  std::vector<identity::UserRow> rows;
  // std::less<> allows a lookup by string_view without building a string first.
  std::map<std::string, std::string, std::less<>> names;

  // The display name, else the username, else the raw id.
  std::string nameOf(std::string_view id) const {
    // An id that is not in the map, for instance after the user list could not be read, is shown
    // as it is, so a row still says whom it belongs to.
    auto it = names.find(id);
    return it == names.end() || it->second.empty() ? std::string(id) : it->second;
  }
};

// A failed read is logged and gives an empty set. The tabs and the export go on with raw ids
// instead of names.
workers readWorkers(const Context& ctx, const Deps& deps) {
  workers out;
  auto users = deps.AuthSvc->Repo().ListUsers(ctx, *deps.Db);
  if (!users) {
    logging::L().Warnf("[worker_allocation] users: {}", users.error());
    return out;
  }
  out.rows = std::move(*users);
  for (const auto& u : out.rows) out.names[u.ID] = u.DisplayName.empty() ? u.Username : u.DisplayName;
  return out;
}

// Walks rows and not the names map, which keeps the order ListUsers gave; the map is sorted by id.
tmpl::Value workersValue(const workers& ws) {
  tmpl::List out;
  for (const auto& u : ws.rows) out.push_back(tmpl::Map{{"ID", u.ID}, {"Name", ws.nameOf(u.ID)}});
  return tmpl::Value(std::move(out));
}

// Newest stamp first; equal stamps keep the order they came in.
void newestFirst(std::vector<WorkerAllocation>& rows) {
  // Compares the stamps as text. workerAllocationRequestedAt writes them in UTC and in one format,
  // so the greater text is the later moment.
  std::stable_sort(rows.begin(), rows.end(),
                   [](const WorkerAllocation& a, const WorkerAllocation& b) { return a.AllocatedAt > b.AllocatedAt; });
}

// Amounts go out as whole minor units; the currency's decimals and sign travel beside them in the
// data from baseOf.
tmpl::Value detailValue(const std::vector<WorkerAllocation>& rows, const workers& ws) {
  tmpl::List out;
  for (const auto& a : rows) {
    out.push_back(tmpl::Map{{"AllocatedAt", a.AllocatedAt},
                            {"Worker", ws.nameOf(a.CashierID)},
                            {"SourceType", a.SourceType},
                            {"AmountMinor", a.AmountMinor},
                            {"Note", a.Note}});
  }
  return tmpl::Value(std::move(out));
}

// The figures as read; after a failure, those set before it (the tabs show
// what they have rather than an error).
WorkerAllocationSummary summaryOf(const Context& ctx, const Deps& deps, const std::string& from,
                                  const std::string& to, const std::string& cashier, std::string_view source) {
  auto s = workerpay::WorkerAllocationsRepo().WorkerAllocationsSummary(ctx, *deps.Db, from, to, cashier, source);
  if (s) return *s;
  logging::L().Warnf("[worker_allocation] summary {}: {}", source, s.error());
  // The error may carry the summary as far as it was read. The pointer leads into s, so the
  // summary is copied out before s goes away. Without one, a default summary that names only its
  // source is returned.
  const auto* partial = As<WorkerAllocationSummary>(s.error());
  return partial ? *partial : WorkerAllocationSummary{.SourceType = std::string(source)};
}

// A failed read becomes an empty list, which suits a tab. The export calls the repository itself,
// since a file short of rows would look complete.
std::vector<WorkerAllocation> listOf(const Context& ctx, const Deps& deps, const std::string& from,
                                     const std::string& to, const std::string& cashier, std::string_view source) {
  auto rows = workerpay::WorkerAllocationsRepo().ListWorkerAllocations(ctx, *deps.Db, from, to, cashier, source);
  if (rows) return std::move(*rows);
  logging::L().Warnf("[worker_allocation] list {}: {}", source, rows.error());
  return {};
}

// What both tabs carry: who may see and record, the filter, the dates and
// the window fields their forms send back.
struct tabBase {
  tmpl::Map data;
  bool can_view = false;
  bool can_record = false;
  std::string cashier, from, to;
};

// Builds the data common to both tabs, which renderTips and renderPool then extend. The rights are
// settled first because the worker filter and the shop name depend on them.
tabBase baseOf(const Deps& deps, http::Request& r, const http::Values& query, const reportWindow& win) {
  tabBase b;
  const Context& ctx = r.context();
  b.can_view = canPerform(deps, r, "reports");
  // The filter is taken from the query only with the recording right; without it b.cashier stays
  // empty whatever the query says.
  b.can_record = canPerform(deps, r, kRecordPermission);
  // A view-only user always sees the whole shop.
  if (b.can_record) b.cashier = std::string(TrimSpace(query.Get("cashier")));
  std::tie(b.from, b.to) = workerAllocationDateRange(win);
  const std::string period = reportPeriodParam(query);
  const int days = parseReportDays(query);
  // The export link carries the dates already worked out, not the period or the number of days, so
  // the file covers the dates the tab shows even if it is fetched later.
  http::Values exp;
  exp.Add("from", b.from);
  exp.Add("to", b.to);
  if (!b.cashier.empty()) exp.Add("cashier", b.cashier);
  const auto& currency = l10n::ActiveCurrency();
  // Workers and Detail start as empty lists, so the partial finds a list under both keys when the
  // user may not record. The shop's name is read only for a user who may view.
  b.data = tmpl::Map{{"StoreName", b.can_view ? papers::shopNameOrEmpty(ctx, deps) : std::string()},
                     {"CanView", b.can_view},
                     {"CanRecord", b.can_record},
                     {"CashierFilter", b.cashier},
                     {"Workers", tmpl::List{}},
                     {"Detail", tmpl::List{}},
                     {"From", b.from},
                     {"To", b.to},
                     {"Today", localDateText(clock::Now())},
                     {"Days", int64_t{days}},
                     {"Period", period},
                     {"Anchor", win.Anchor},
                     {"CurrencyDisplay", currency.Display.empty() ? currency.Code : currency.Display},
                     {"Decimals", int64_t{currency.Decimals}},
                     {"ExportHref", "/api/reports/worker-allocations/export?" + exp.Encode()}};
  return b;
}

// Fills the tab in steps: without the viewing right only the common data, with it the totals, and
// with the recording right as well the workers, the detail rows and a form token.
void renderTips(const Deps& deps, http::ResponseWriter& w, http::Request& r, const http::Values& query,
                const reportWindow& win) {
  tabBase b = baseOf(deps, r, query, win);
  const Context& ctx = r.context();
  if (b.can_view) {
    // Tips and service charges are two sources with separate totals, so each needs its own
    // summary.
    auto tips = summaryOf(ctx, deps, b.from, b.to, b.cashier, workerpay::kSourceTip);
    auto sc = summaryOf(ctx, deps, b.from, b.to, b.cashier, workerpay::kSourceServiceCharge);
    b.data["TipReceived"] = tips.ReceivedMinor;
    b.data["TipAllocated"] = tips.AllocatedMinor;
    b.data["SCReceived"] = sc.ReceivedMinor;
    b.data["SCAllocated"] = sc.AllocatedMinor;
    if (b.can_record) {
      workers ws = readWorkers(ctx, deps);
      auto rows = listOf(ctx, deps, b.from, b.to, b.cashier, workerpay::kSourceTip);
      auto more = listOf(ctx, deps, b.from, b.to, b.cashier, workerpay::kSourceServiceCharge);
      // The two lists are joined and then sorted as one. Because the sort is stable, a tip comes
      // before a service charge of the same stamp.
      rows.insert(rows.end(), more.begin(), more.end());
      newestFirst(rows);
      b.data["Workers"] = workersValue(ws);
      b.data["Detail"] = detailValue(rows, ws);
      // Every drawing gets a new token, including the redraw after a post. If the old one came
      // back, the next payout would carry an id already stored and be taken for a repeat.
      b.data["FormToken"] = newFormToken();
    }
  }
  render::RenderPartial("ui/partials/reports_tab_tips.html", tmpl::Value(std::move(b.data)))(w, r);
}

void renderPool(const Deps& deps, http::ResponseWriter& w, http::Request& r, const http::Values& query,
                const reportWindow& win) {
  tabBase b = baseOf(deps, r, query, win);
  const Context& ctx = r.context();
  if (b.can_view) {
    // For the pool, received means what was collected into it and allocated what was handed out of
    // it, hence the two other key names below.
    auto pool = summaryOf(ctx, deps, b.from, b.to, b.cashier, workerpay::kSourcePool);
    b.data["Collected"] = pool.ReceivedMinor;
    b.data["Distributed"] = pool.AllocatedMinor;
    tmpl::List collections;
    if (b.can_record) {
      workers ws = readWorkers(ctx, deps);
      // Collections are read for the dates alone; the worker filter applies to the distributions
      // further down.
      auto listed = workerpay::YuzdeUsuluPoolRepo().ListYuzdeUsuluPoolCollections(ctx, *deps.Db, b.from, b.to);
      if (!listed) logging::L().Warnf("[worker_allocation] pool collections: {}", listed.error());
      // After a failed read the loop runs over an empty vector, so the rest of the tab is still
      // drawn.
      for (const auto& c : listed ? *listed : std::vector<YuzdeUsuluPoolCollection>{}) {
        collections.push_back(tmpl::Map{{"ID", c.ID},
                                        {"CollectedAt", c.CollectedAt},
                                        {"AmountMinor", c.AmountMinor},
                                        {"BasisNote", c.BasisNote},
                                        {"RecordedBy", ws.nameOf(c.RecordedBy)}});
      }
      b.data["Workers"] = workersValue(ws);
      b.data["Detail"] = detailValue(listOf(ctx, deps, b.from, b.to, b.cashier, workerpay::kSourcePool), ws);
      // The tab holds two forms, and each token becomes the id of the row its own form creates, so
      // each form gets its own.
      b.data["CollectionToken"] = newFormToken();
      b.data["DistributionToken"] = newFormToken();
    }
    // Set for every user who may view, so the key is there as an empty list when the rows
    // themselves were not read.
    b.data["Collections"] = std::move(collections);
  }
  render::RenderPartial("ui/partials/reports_tab_yuzde_usulu.html", tmpl::Value(std::move(b.data)))(w, r);
}

// The tab's query rebuilt from a posted form: the window it was drawn for
// and its worker filter, nothing else.
http::Values redrawQuery(const http::Values& form) {
  http::Values q;
  std::string period(form.Get("period"));
  std::string days(form.Get("days"));
  // A period takes precedence over days, and the anchor is passed on only with a period, since it
  // belongs to it. With neither field the query names no window and parseReportWindow decides.
  if (!period.empty()) {
    q.Add("period", period);
    q.Add("anchor", std::string(form.Get("anchor")));
  } else if (!days.empty()) {
    q.Add("days", days);
  }
  // This field is the tab's filter, not cashier_id, which names the worker being paid. Recording a
  // payout therefore does not narrow the tab to that worker.
  std::string cashier(form.Get("cashier"));
  if (!cashier.empty()) q.Add("cashier", cashier);
  return q;
}

// Answers a post with the whole tab drawn anew, so the totals and rows include the new entry. The
// window comes from the form's fields, because a post does not carry the tab's query.
void redraw(const Deps& deps, http::ResponseWriter& w, http::Request& r, bool pool) {
  http::Values q = redrawQuery(r.form());
  reportWindow win = parseReportWindow(q, businessDayStart(r.context(), deps));
  if (pool) return renderPool(deps, w, r, q, win);
  renderTips(deps, w, r, q, win);
}

// The recorded moment of the form's date and the new row's id, or nothing
// after answering the refusal.
struct recordStamp {
  // at is the UTC stamp made from the form's date; id is the form's token, or a new one.
  std::string at, id;
};
// An empty result means that a 400 has already been written, so the caller has to return without
// writing anything more.
std::optional<recordStamp> stampOf(http::ResponseWriter& w, const http::Values& f, std::string_view date) {
  // Also fails for a date of the right shape that does not exist, such as 30 February, which the
  // handlers' own pattern check lets through.
  auto moment = workerAllocationRequestedAt(date, clock::Now());
  if (!moment) {
    http::PlainError(w, kBadDate, 400);
    return std::nullopt;
  }
  // Has to be tested before At is used: a moment marked Future carries no stamp.
  if (moment->Future) {
    http::PlainError(w, kFutureDate, 400);
    return std::nullopt;
  }
  auto id = rowIdFrom(f);
  if (!id) {
    http::PlainError(w, kBadToken, 400);
    return std::nullopt;
  }
  return recordStamp{moment->At, *id};
}

// The row and its audit row in one transaction: true when written, false
// when a row with that id was already there (the same form sent again).
template <class Insert>
Result<bool> recordOnce(const Context& ctx, const Deps& deps, Insert insert, const audit::AuditRecord& rec,
                        const nlohmann::ordered_json& details) {
  // The row goes in first, because its id decides whether the form is new; the audit row follows
  // and one Commit covers both. An error on the way returns before Commit, so neither is stored
  // without the other.
  auto tx = deps.Db->Begin(ctx);
  if (!tx) return Fail(tx.error());
  if (auto st = insert(*tx); !st) {
    // A repeat is no error. It returns before the audit insert, so a form sent twice leaves one
    // row and one audit entry.
    if (db::isUniqueViolation(st.error())) return false;
    return Fail(st.error());
  }
  // A payout or collection that cannot be audited is not kept either.
  if (auto st = audit::AuditRepo().InsertAuditOrdered(ctx, *tx, rec, details); !st) return Fail(st.error());
  if (auto st = tx->Commit(); !st) return Fail(st.error());
  return true;
}

// --- Recording -------------------------------------------------------------------

void recordPayout(const Deps& deps, http::ResponseWriter& w, http::Request& r) {
  // The checks run one after another, and the first that fails answers and returns. Nothing is
  // written until all have passed, so a refused form can be corrected and sent again with the same
  // token.
  if (!canPerform(deps, r, kRecordPermission)) return http::PlainError(w, kNoPermission, 403);
  if (!r.ParseForm()) return http::PlainError(w, "invalid form data", 400);
  const http::Values& f = r.form();
  const Context& ctx = r.context();
  std::string date(TrimSpace(f.Get("date")));
  if (!isISODate(date)) return http::PlainError(w, kBadDate, 400);
  std::string cashier(TrimSpace(f.Get("cashier_id")));
  if (cashier.empty()) return http::PlainError(w, "cashier_id is required", 400);
  // The result has two layers: the outer one says whether the read worked, the inner one whether
  // such a user exists. Only a failed read is logged.
  auto user = deps.AuthSvc->Repo().GetUser(ctx, *deps.Db, cashier);
  if (!user || !user->has_value()) {
    if (!user) logging::L().Warnf("[worker_allocation_record] user {}: {}", cashier, user.error());
    return http::PlainError(w, "cashier_id must be a real user id", 400);
  }
  std::string source(TrimSpace(f.Get("source_type")));
  if (!workerpay::IsSourceType(source)) {
    return http::PlainError(w, "source_type must be \"tip\", \"service_charge\" or \"yuzde_usulu_pool\"", 400);
  }
  const bool pool = source == workerpay::kSourcePool;
  std::string source_id;
  // pool_id is looked at only for a distribution from the pool. For tips and service charges a
  // value sent along is ignored and source_id stays empty.
  if (pool) {
    source_id = std::string(TrimSpace(f.Get("pool_id")));
    if (source_id.empty()) return http::PlainError(w, "pool_id is required for a yuzde_usulu_pool distribution", 400);
    auto found = workerpay::YuzdeUsuluPoolRepo().GetYuzdeUsuluPoolCollection(ctx, *deps.Db, source_id);
    // A lookup that fails is the server's error and answers 500; a lookup that finds nothing is
    // the form's error and answers 400.
    if (!found) {
      return LogAndLocalizedError(w, r, 500, "reports.tips.error.save", "worker_allocation_record", found.error());
    }
    if (!found->has_value()) return http::PlainError(w, "pool_id must be a recorded pool collection", 400);
  }
  auto amount = positiveAmount(f.Get("amount"));
  if (!amount) return refuseAmount(w, r, amount.error());
  // Taken as typed, without the trimming the other fields get.
  std::string note(f.Get("note"));
  auto stamp = stampOf(w, f, date);
  if (!stamp) return;

  WorkerAllocation a{.ID = stamp->id,
                     .SourceType = source,
                     .SourceID = source_id,
                     .CashierID = cashier,
                     .AmountMinor = *amount,
                     .AllocatedAt = stamp->at,
                     .Note = note};
  // ordered_json keeps the keys in the order written here, and InsertAuditOrdered takes them in
  // that form.
  nlohmann::ordered_json details{
      {"source_type", a.SourceType}, {"cashier_id", a.CashierID}, {"amount_minor", a.AmountMinor}, {"note", a.Note}};
  if (!a.SourceID.empty()) details["source_id"] = a.SourceID;
  const std::string actor = auth::UserID(r);
  // The time of entry, for the audit row. AllocatedAt comes from the date on the form, so for a
  // payout entered days later the two differ.
  const std::string at = auditTimeNow();
  auto written = recordOnce(
      ctx, deps,
      [&](db::Tx& tx) { return workerpay::WorkerAllocationsRepo().InsertWorkerAllocation(ctx, tx, a); },
      {.ActorID = actor,
       .EntityType = "worker_allocation",
       .EntityID = a.ID,
       .Action = "worker_allocation_recorded",
       .CreatedAt = at},
      details);
  // Tests whether the write worked, not the bool inside: a repeat (false) passes as well and gets
  // the redrawn tab, just like the first sending.
  if (!written) {
    return LogAndLocalizedError(w, r, 500, writeErrorKey(written.error(), "reports.tips.error.save"),
                                "worker_allocation_record", written.error());
  }
  // Draws the tab the form belongs to: the pool tab for a distribution, otherwise the tips tab.
  redraw(deps, w, r, pool);
}

// Follows the same course as recordPayout but names no worker and no source: a collection is money
// going into the pool, and later distributions refer to its id as their pool_id.
void recordCollection(const Deps& deps, http::ResponseWriter& w, http::Request& r) {
  if (!canPerform(deps, r, kRecordPermission)) return http::PlainError(w, kNoPermission, 403);
  if (!r.ParseForm()) return http::PlainError(w, "invalid form data", 400);
  const http::Values& f = r.form();
  const Context& ctx = r.context();
  std::string date(TrimSpace(f.Get("date")));
  if (!isISODate(date)) return http::PlainError(w, kBadDate, 400);
  auto amount = positiveAmount(f.Get("amount"));
  if (!amount) return refuseAmount(w, r, amount.error());
  std::string basis(f.Get("basis_note"));
  auto stamp = stampOf(w, f, date);
  if (!stamp) return;

  // The same user is stored as RecordedBy on the row and as the actor of the audit row.
  const std::string actor = auth::UserID(r);
  YuzdeUsuluPoolCollection c{
      .ID = stamp->id, .RecordedBy = actor, .CollectedAt = stamp->at, .BasisNote = basis, .AmountMinor = *amount};
  const std::string at = auditTimeNow();
  auto written = recordOnce(
      ctx, deps,
      [&](db::Tx& tx) { return workerpay::YuzdeUsuluPoolRepo().InsertYuzdeUsuluPoolCollection(ctx, tx, c); },
      {.ActorID = actor,
       .EntityType = "yuzde_usulu_pool_collection",
       .EntityID = c.ID,
       .Action = "yuzde_usulu_pool_collection_recorded",
       .CreatedAt = at},
      {{"amount_minor", c.AmountMinor}, {"basis_note", c.BasisNote}});
  // As in recordPayout, false inside the result is a repeat and goes on to the redraw.
  if (!written) {
    return LogAndLocalizedError(w, r, 500, writeErrorKey(written.error(), "reports.yuzde_usulu.error.save"),
                                "yuzde_usulu_pool_collection_record", written.error());
  }
  redraw(deps, w, r, true);
}

// --- Export ------------------------------------------------------------------------

void exportAllocationsCSV(const Deps& deps, http::ResponseWriter& w, http::Request& r) {
  // Asks for the recording right, as the detail rows in the tabs do, because the file lists single
  // payouts by worker.
  if (!canPerform(deps, r, kRecordPermission)) return http::PlainError(w, kNoPermission, 403);
  const Context& ctx = r.context();
  std::string from(TrimSpace(r.query().Get("from")));
  std::string to(TrimSpace(r.query().Get("to")));
  if (!isISODate(from) || !isISODate(to)) return http::PlainError(w, "from and to must be YYYY-MM-DD", 400);
  // Both passed the pattern check, so comparing the text compares the dates. Equal dates are
  // allowed and mean one day.
  if (from > to) return http::PlainError(w, "from must not be after to", 400);
  std::string cashier(TrimSpace(r.query().Get("cashier")));
  workers ws = readWorkers(ctx, deps);
  std::vector<WorkerAllocation> rows;
  // All three sources are read before any header is sent, so a failure can still be answered with
  // a 500 instead of a file that breaks off.
  for (std::string_view source : {workerpay::kSourceTip, workerpay::kSourceServiceCharge, workerpay::kSourcePool}) {
    auto listed = workerpay::WorkerAllocationsRepo().ListWorkerAllocations(ctx, *deps.Db, from, to, cashier, source);
    if (!listed) {
      return LogAndLocalizedError(w, r, 500, "reports.tips.error.export", "worker_allocation_export", listed.error());
    }
    rows.insert(rows.end(), listed->begin(), listed->end());
  }
  // The rows came in source by source; sorting mixes them into one run by time, with tips, service
  // charges and pool in that order at equal stamps.
  newestFirst(rows);
  // Written before the file goes out. A failure here is only logged and does not stop the export.
  if (auto st = writeAudit(ctx, *deps.Db, auth::UserID(r), "", "worker_allocation", "-", "worker_allocation_exported",
                           {{"from", from}, {"to", to}, {"cashier", cashier}});
      !st)
    logging::L().Warnf("audit worker_allocation_exported: {}", st.error());

  w.header().Set("Content-Type", "text/csv");
  // Both dates passed the pattern: digits and hyphens need no quoting.
  w.header().Set("Content-Disposition", fmt::format("attachment; filename=worker-allocations-{}-to-{}.csv", from, to));
  // From here on the status is sent, so a later failure can only be logged.
  w.WriteHeader(200);
  std::string buf = csvRecord({"date", "worker", "source_type", "amount_minor", "note"});
  bool failed = false;
  // Records gather in buf and are written once it reaches kCSVFlushBytes, or at any size with
  // force. After a failed write nothing more is sent and the error is logged once.
  auto flush = [&](bool force) {
    if (failed || (!force && buf.size() < kCSVFlushBytes)) return;
    if (auto st = w.Write(buf); !st) {
      logging::L().Errorf("worker allocation export: csv write: {}", st.error());
      failed = true;
    }
    buf.clear();
  };
  for (const auto& a : rows) {
    // The worker's name and the note are free text and pass through csvSafe; the other columns are
    // a stamp, a source code and a whole number. Amounts stay in minor units: 12.50 in a currency
    // with two decimals is written as 1250.
    buf += csvRecord({a.AllocatedAt, csvSafe(ws.nameOf(a.CashierID)), a.SourceType, std::to_string(a.AmountMinor),
                      csvSafe(a.Note)});
    flush(false);
  }
  // Sends what is left below the threshold; for a short list, or one with no rows, this is the
  // only write and includes the heading line.
  flush(true);
  if (!failed) {
    if (auto st = w.Flush(); !st) logging::L().Errorf("worker allocation export: csv write: {}", st.error());
  }
}

}  // namespace

// The window's end is exclusive, so one second is taken off before its business date is found.
// With days starting at 06:00, a window from 06:00 on the 1st to 06:00 on the 4th ends at
// 05:59:59, still business day 3, and gives the 1st to the 3rd.
std::pair<std::string, std::string> workerAllocationDateRange(const reportWindow& w) {
  return {localDateText(businessDateFor(w.Start, w.Hour, w.Minute)),
          localDateText(businessDateFor(w.End - std::chrono::seconds(1), w.Hour, w.Minute))};
}

// Joins the form's date with the present local time of day and returns the moment in UTC, so
// payouts entered one after another for the same past date keep their order. An error means an
// unusable date; a date after today is no error but sets Future.
Result<allocationMoment> workerAllocationRequestedAt(std::string_view date, Time now) {
  if (!isISODate(date)) return Fail(Error("date must be YYYY-MM-DD"));
  int y = 0, m = 0, d = 0;
  // The pattern check has proved these ranges to be digits, so the conversions need no check of
  // their own.
  std::from_chars(date.data(), date.data() + 4, y);
  std::from_chars(date.data() + 5, date.data() + 7, m);
  std::from_chars(date.data() + 8, date.data() + 10, d);
  // Refuses dates the pattern allows but the calendar does not, which mktime would otherwise roll
  // over: 31 April would become 1 May.
  if (y < 1 || !ValidDate(y, m, d)) {
    return Fail(Error(fmt::format("no such date: {}", date)));
  }
  // Compares with today's local date as text. Today itself passes.
  if (date > localDateText(now)) return allocationMoment{.Future = true};
  std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(now));
  std::tm local{};
  // Fills in the present local time; the lines below replace only the date and leave hour, minute
  // and second.
  localtime_r(&secs, &local);
  // A tm counts years from 1900 and months from 0, so March is stored as 2.
  local.tm_year = y - 1900;
  local.tm_mon = m - 1;
  local.tm_mday = d;
  local.tm_isdst = -1;  // the zone's rule on that date, not today's
  std::time_t at = mktime(&local);
  if (at == -1) return Fail(Error(fmt::format("no local time on {}", date)));
  // The stamp is in UTC, so its date can differ from the form's: 00:30 in a zone two hours ahead
  // is written as 22:30 of the day before.
  return allocationMoment{.At = FormatRFC3339UTC(ToTime(std::chrono::system_clock::from_time_t(at)))};
}

// Uses the request's own query, where a redraw after a post uses one rebuilt from the form.
void renderTipsTab(const Deps& deps, http::ResponseWriter& w, http::Request& r, const reportWindow& win) {
  renderTips(deps, w, r, r.query(), win);
}

void renderYuzdeUsuluTab(const Deps& deps, http::ResponseWriter& w, http::Request& r, const reportWindow& win) {
  renderPool(deps, w, r, r.query(), win);
}

// The handlers keep a reference to deps, not a copy, so deps has to outlive the router.
void registerWorkerAllocationAPI(auth::Router& router, const Deps& deps) {
  auto route = [&](std::string_view pattern, void (*fn)(const Deps&, http::ResponseWriter&, http::Request&)) {
    // The route asks only for a signed-in user. The permission is checked at the top of each
    // handler, and a handler added here has to do the same.
    router.Handle(pattern, [&deps, fn](http::ResponseWriter& w, http::Request& r) { fn(deps, w, r); },
                  auth::kSignedInRoute);
  };
  route("POST /api/reports/worker-allocations", recordPayout);
  route("POST /api/reports/worker-allocations/pool-collections", recordCollection);
  route("GET /api/reports/worker-allocations/export", exportAllocationsCSV);
}

}  // namespace cv::pages::reportscreens
