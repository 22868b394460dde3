/*
 * Serves the audit trail as an HTML page and as a CSV download, both driven by the same query
 * filters. Each handler first checks the "audit" permission, then turns the query into
 * AuditFilters and asks AuditRepo for rows. The page adds a limit and an offset, gathers the
 * filter choices and entity labels, and passes everything to the template, with links that carry
 * the filters on. The export loads its rows before it sends a header, streams them in chunks and
 * at the end records itself in the audit log.
 */
#include "internal/pages/reportscreens/audit_page.h"

#include <fmt/format.h>

#include <charconv>
#include <map>

#include <nlohmann/json.hpp>

#include "internal/audit/audit_repo.h"
#include "internal/audit/entity_labels.h"
#include "internal/auth/middleware.h"
#include "internal/auth/router.h"
#include "internal/clock/clock.h"
#include "internal/db/db.h"
#include "internal/render/render.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/identity/auth_repo.h"
#include "internal/logging/logger.h"
#include "internal/pages/audit_row.h"
#include "internal/pages/authz.h"
#include "internal/pages/csv_field.h"
#include "internal/pages/deps.h"
#include "internal/pages/errors.h"
#include "internal/pages/shell_page.h"
#include "platform/http/http.h"
#include "platform/http/values.h"

namespace cv::pages::reportscreens {

namespace {

// Serves as the query limit, as the step of the offset and as the test for a further page, so the
// three stay in step. Page 3 skips 100 rows; the last page allowed gives an offset just under 50
// billion, well inside int64_t.
constexpr int64_t kPageSize = 50;
// Far past any log a till keeps; bounds the offset before it is multiplied.
constexpr int64_t kLastPage = 1'000'000'000;

// The five filters, first values as sent.
audit::AuditFilters filtersFrom(const http::Values& q) {
  return audit::AuditFilters{.EntityType = std::string(q.Get("entity_type")),
                             .ActorID = std::string(q.Get("actor_id")),
                             .Action = std::string(q.Get("action")),
                             .Since = std::string(q.Get("since")),
                             .Until = std::string(q.Get("until"))};
}

// The set filters (and the page when above 1) as a query, "" for none.
std::string auditFilterQuery(const audit::AuditFilters& f, int64_t page = 0) {
  http::Values v;
  auto add = [&](std::string_view key, const std::string& value) {
    if (!value.empty()) v.Add(std::string(key), value);
  };
  add("entity_type", f.EntityType);
  add("actor_id", f.ActorID);
  add("action", f.Action);
  add("since", f.Since);
  add("until", f.Until);
  // The default 0 leaves the page out, which is how the export link gets the filters alone.
  if (page > 0) v.Add("page", std::to_string(page));
  std::string enc = v.Encode();
  return enc.empty() ? enc : "?" + enc;
}

// Missing, not a number, 0 or below: the first page.
int64_t pageNumber(std::string_view s) {
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // A number too large for int64_t means a page far past the end, so it becomes the last page, not
  // the first. A negative one that overflows falls through to page 1. The check of end below
  // rejects a number with text after it, such as "3x".
  if (ec == std::errc::result_out_of_range && !s.empty() && s.front() != '-') return kLastPage;
  if (ec != std::errc() || end != s.data() + s.size() || n < 1) return 1;
  return std::min(n, kLastPage);
}

// The details as the page shows them: the stored JSON with a space after
// each separator, so that a long row wraps between members rather than
// inside one. Text that is not JSON is shown as stored.
void spacedJSON(const nlohmann::json& j, std::string& out) {
  if (j.is_object() || j.is_array()) {
    const bool obj = j.is_object();
    out += obj ? '{' : '[';
    bool first = true;
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (!first) out += ", ";
      first = false;
      // key() may be asked of an object's iterator only; on an array nlohmann throws. Dumping the
      // key as a JSON string adds its quotes and escapes.
      if (obj) out += nlohmann::json(it.key()).dump() + ": ";
      spacedJSON(*it, out);
    }
    out += obj ? '}' : ']';
    return;
  }
  // Bytes that are not valid UTF-8 come out as the replacement character, where the default
  // handler would throw.
  out += j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string detailsText(const std::string& stored) {
  // With exceptions off, bad text gives a discarded value instead of a throw. nlohmann::json keeps
  // object members sorted by key, so {"b":1,"a":[2,3]} is shown as {"a": [2, 3], "b": 1}.
  auto j = nlohmann::json::parse(stored, nullptr, false);
  if (j.is_discarded()) return stored;
  std::string out;
  spacedJSON(j, out);
  return out;
}

// An action name in its pieces, each ending after an underscore: the page
// breaks a long name ("register_renamed_with_till") there, never inside a word.
tmpl::List actionPieces(std::string_view action) {
  tmpl::List out;
  size_t from = 0;
  while (from < action.size()) {
    // The underscore stays with the piece before it, so the pieces joined give the name back:
    // "eod_generated" becomes "eod_" and "generated". As end is at least from + 1, the loop moves
    // on even over "__".
    size_t at = action.find('_', from);
    size_t end = at == std::string_view::npos ? action.size() : at + 1;
    out.emplace_back(std::string(action.substr(from, end - from)));
    from = end;
  }
  return out;
}

tmpl::Value entryValue(const audit::AuditEntry& e, const std::map<std::string, std::string>& labels) {
  // Labels are keyed by the id of the audit entry, not of the entity. An entry without one gets an
  // empty label.
  auto label = labels.find(e.ID);
  return tmpl::Map{{"ID", e.ID},
                   {"ActorID", e.ActorID},
                   {"ActorName", e.ActorName},
                   {"EntityType", e.EntityType},
                   {"EntityID", e.EntityID},
                   {"EntityLabel", label == labels.end() ? std::string() : label->second},
                   {"Action", e.Action},
                   {"ActionPieces", actionPieces(e.Action)},
                   {"DataJSON", e.DataJSON},
                   {"Details", detailsText(e.DataJSON)},
                   {"CreatedAt", e.CreatedAt},
                   {"BlockedActorID", e.BlockedActorID}};
}

void auditPage(const Deps& deps, http::ResponseWriter& w, http::Request& r) {
  if (!requirePage(deps, w, r, "audit")) return;
  const Context& ctx = r.context();
  std::string locale = l10n::ResolveLocale(w, r);
  audit::AuditFilters f = filtersFrom(r.query());
  const int64_t page_no = pageNumber(r.query().Get("page"));
  // Limit and offset go into a copy, so that f keeps just what the user asked for; the form fields
  // and links below are built from f.
  audit::AuditFilters ask = f;
  ask.Limit = kPageSize;
  ask.Offset = (page_no - 1) * kPageSize;
  audit::AuditRepo repo;
  auto rows = repo.ListAudit(ctx, *deps.Db, ask);
  if (!rows) return render::RenderError(w, r, 500, "audit.error.server", rows.error());

  tmpl::List entity_types;
  // Without the rows there is no page, but the filter choices are extras: if this query or the
  // user list fails, the failure is logged and the page appears with an empty list of choices.
  if (auto types = repo.DistinctAuditEntityTypes(ctx, *deps.Db)) {
    for (auto& t : *types) entity_types.push_back(tmpl::Value(std::move(t)));
  } else {
    logging::L().Warnf("[audit] entity types: {}", types.error());
  }
  tmpl::List actors;
  if (auto users = deps.AuthSvc->Repo().ListUsers(ctx, *deps.Db)) {
    for (const auto& u : *users) {
      actors.push_back(tmpl::Map{{"ID", u.ID}, {"Username", u.Username}, {"DisplayName", u.DisplayName},
                                 {"Label", u.DisplayName.empty() ? u.Username : u.DisplayName}});
    }
  } else {
    logging::L().Warnf("[audit] users: {}", users.error());
  }
  // Without labels the rows still show, by their ids.
  std::map<std::string, std::string> labels;
  if (auto got = audit::EntityLabels(ctx, *deps.Db, *rows)) {
    labels = std::move(*got);
  } else {
    logging::L().Warnf("[audit] entity labels: {}", got.error());
  }
  tmpl::List entries;
  for (const auto& e : *rows) entries.push_back(entryValue(e, labels));
  // A full page is taken as a sign of more, which saves a count query. With exactly 50 matches
  // page 1 therefore offers page 2, and that page is empty.
  const bool has_next = static_cast<int64_t>(rows->size()) == kPageSize;
  const bool has_prev = page_no >= 2;
  const bool filtered =
      !f.EntityType.empty() || !f.ActorID.empty() || !f.Action.empty() || !f.Since.empty() || !f.Until.empty();
  tmpl::Map data{{"title", l10n::T(locale, "page.title.audit_trail").str()},
                 {"theme", deps.ResolvedTheme(r)},
                 {"menuItems", menuItemsValue(deps)},
                 {"Entries", std::move(entries)},
                 {"EntityTypes", std::move(entity_types)},
                 {"Actors", std::move(actors)},
                 {"EntityType", f.EntityType},
                 {"ActorID", f.ActorID},
                 {"Action", f.Action},
                 {"Since", f.Since},
                 {"Until", f.Until},
                 {"Page", page_no},
                 {"PrevPage", page_no - 1},
                 {"NextPage", page_no + 1},
                 {"HasNext", has_next},
                 {"HasPrev", has_prev},
                 {"Filtered", filtered},
                 {"PrevHref", "/audit" + auditFilterQuery(f, page_no - 1)},
                 {"NextHref", "/audit" + auditFilterQuery(f, page_no + 1)},
                 {"ExportHref", "/api/audit/export" + auditFilterQuery(f)}};
  renderShellPage(w, r, "ui/pages/audit.html", tmpl::Value(std::move(data)));
}

void exportAuditCSV(const Deps& deps, http::ResponseWriter& w, http::Request& r) {
  if (!canPerform(deps, r, "audit")) return LocalizedError(w, r, 403, "common.error.manager_or_admin_required");
  const Context& ctx = r.context();
  audit::AuditFilters f = filtersFrom(r.query());
  // All rows are in memory before the first header goes out. A failed query can thus still answer
  // 500, and the file name and X-Export-Truncated can tell of the cut, which is impossible once
  // WriteHeader has run.
  auto rows = audit::AuditRepo().ListAuditForExport(ctx, *deps.Db, f);
  if (!rows) return LogAndLocalizedError(w, r, 500, "audit.error.server", "audit", rows.error());
  const int64_t kept = static_cast<int64_t>(rows->Entries.size());
  const std::string name = auditExportFilename(clock::Now(), rows->More, kept);
  w.header().Set("Content-Type", "text/csv; charset=utf-8");
  w.header().Set("Content-Disposition", "attachment; filename=\"" + name + ".csv\"");
  if (rows->More) w.header().Set("X-Export-Truncated", "true");
  w.WriteHeader(200);

  std::string buf = csvRecord({"When", "Actor", "Entity Type", "Entity ID", "Action", "Details"});
  bool failed = false;
  // Sends the buffer once it has reached kCSVFlushBytes, or at any size when forced. After a
  // failed write nothing more is sent, but the handler runs on to the audit entry.
  auto flush = [&](bool force) {
    if (failed || (!force && buf.size() < kCSVFlushBytes)) return;
    // The client went away: the file is lost to it either way.
    if (!w.Write(buf)) failed = true;
    buf.clear();
  };
  for (const auto& e : rows->Entries) {
    // csvSafe keeps a spreadsheet from running a cell as a formula, for example by writing -5 as
    // '-5. DataJSON goes out as stored, without the spacing the page adds.
    buf += csvRecord({e.CreatedAt, csvSafe(e.ActorName.empty() ? "system" : e.ActorName), e.EntityType,
                      csvSafe(e.EntityID), csvSafe(e.Action), e.DataJSON});
    flush(false);
  }
  if (rows->More) {
    // Fills all six columns like the header, so the notice is a regular record for a CSV reader.
    buf += csvRecord({"", "", "", "", "TRUNCATED",
                      fmt::format("Only the newest {} matching entries are included — narrow the date range to see "
                                  "older entries.",
                                  kept)});
  }
  flush(true);
  if (!failed) w.Flush().Ignore("the client hung up; there is no one left to answer");

  // Written after the file, so the export is not part of what it describes.
  if (auto st = writeAudit(Context::Background(), *deps.Db, auth::UserID(r), "", "audit_log", "-", "audit_exported",
                           {{"rows", kept},
                            {"truncated", rows->More},
                            {"entity_type", f.EntityType},
                            {"actor_id", f.ActorID},
                            {"action", f.Action},
                            {"since", f.Since},
                            {"until", f.Until}});
      !st)
    logging::L().Warnf("audit audit_exported: {}", st.error());
}

}  // namespace

std::string auditExportFilename(Time t, bool capped, int64_t rows) {
  CivilTime c = Civil(t, 0);
  std::string name = fmt::format("audit-log-{:04d}-{:02d}-{:02d}", c.year, c.month, c.day);
  if (capped) name += fmt::format("-TRUNCATED-first-{}", rows);
  return name;
}

void registerAuditPage(auth::Router& router, const Deps& deps) {
  // The handlers keep a reference to deps, so deps must outlive the router.
  router.Handle(
      "/audit", [&deps](http::ResponseWriter& w, http::Request& r) { auditPage(deps, w, r); }, auth::kSignedInRoute);
  router.Handle(
      "GET /api/audit/export", [&deps](http::ResponseWriter& w, http::Request& r) { exportAuditCSV(deps, w, r); },
      auth::kSignedInRoute);
}

}  // namespace cv::pages::reportscreens
