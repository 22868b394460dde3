/*
 * Renders the tills page and its roster partial from one shared model, and carries out what a
 * manager does there: revoke a till, stop waiting for one, promote a joined till to main, rotate
 * the network key. Each handler checks the sync_management permission first; the actions then
 * check whether this till is joined, which promotion requires and the others refuse. The roster
 * matches stored rows with live link reports by till ID, and tillPeerViewOf reduces each report to
 * known values. A failed audit is logged and does not undo the action.
 */
#include "internal/pages/fleet/tills_page.h"

#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>

#include "internal/audit/audit_repo.h"
#include "internal/auth/router.h"
#include "internal/base/html_escape.h"
#include "internal/base/text.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/clock/clock.h"
#include "internal/cloud/enrol/enrol.h"
#include "internal/cloud/outbox_repo.h"
#include "internal/db/db.h"
#include "internal/fleet/join.h"
#include "internal/fleet/rejoin_replay.h"
#include "internal/fleet/tills_repo.h"
#include "internal/fleet/verification.h"
#include "internal/l10n/dateformat.h"
#include "internal/l10n/request_locale.h"
#include "internal/l10n/translate.h"
#include "internal/lantls/cert.h"
#include "internal/lantls/peer_transport.h"
#include "internal/logging/logger.h"
#include "internal/pages/authz.h"
#include "internal/pages/deps.h"
#include "internal/pages/fleet_services.h"
#include "internal/pages/elevation.h"
#include "internal/pages/errors.h"
#include "internal/pages/fleet/link_client.h"
#include "internal/pages/link_status.h"
#include "internal/pages/main_till_contact.h"
#include "internal/pages/page_response.h"
#include "internal/pages/shell_page.h"
#include "internal/pages/stored_setting.h"
#include "internal/pages/till_role.h"
#include "internal/pages/cloud_link.h"
#include "internal/replication/mirror.h"
#include "internal/syncstore/catch_up.h"
#include "internal/render/render.h"
#include "internal/tilllink/client.h"
#include "internal/tilllink/hub.h"
#include "platform/http/http.h"
#include "platform/template/value.h"

namespace cv::pages::fleet {

namespace {

using namespace std::chrono_literals;

// The age limit of a peer's last frame, inclusive: a frame 12 seconds old still counts as linked,
// one 13 seconds old does not.
constexpr auto kLinkedWithin = 12s;
constexpr auto kPromotePing = 5s;

// The stored primary URL is the only mark of a joined till used here; an empty one means this till
// acts as the main till.
bool joined(const Context& ctx, const Deps& deps) { return !deps.SyncPrimaryURL(ctx).empty(); }

// Records the action under whoever authorised it. If cashier c1 is signed in and manager m1 enters
// a PIN, the record carries m1 as actor and check->ActorID is passed beside it. If m1 is signed in
// and approves with their own PIN, or check is null, it is a plain record under the signed-in
// user.
void audit(http::Request& r, const Deps& deps, std::string_view action, std::string_view entity,
           const nlohmann::json& details, const elevationCheck* check = nullptr) {
  // Named strings, because the record is filled with views and they must live until the insert has
  // run.
  const std::string at = FormatRFC3339UTC(clock::Now()), actor = signedInID(r);
  audit::AuditRecord rec{.EntityType = "till", .EntityID = entity, .Action = action, .CreatedAt = at};
  Status st = Ok();
  if (check && check->Outcome == elevationOutcome::kApproved && check->ApproverID != actor) {
    rec.ActorID = check->ApproverID;
    st = audit::AuditRepo().InsertAuditElevated(r.context(), *deps.Db, rec, check->ActorID, details);
  } else {
    rec.ActorID = actor;
    st = audit::AuditRepo().InsertAudit(r.context(), *deps.Db, rec, details);
  }
  if (!st) logging::L().Errorf("sync_api: audit {}: {}", action, st.error());
}

// These keys are the names the template reads a row's link data by, so a rename here has to be
// made there too.
tmpl::Value peerValue(const tillPeerView& p) {
  return tmpl::Map{{"Linked", p.Linked},          {"Role", p.Role},
                   {"Version", p.Version},        {"VersionCmp", p.VersionCmp},
                   {"UpdateState", p.UpdateState}, {"UpdateCode", p.UpdateCode},
                   {"CanUpdateNow", p.CanUpdateNow}, {"HasReport", p.HasReport},
                   {"QueueDepth", p.QueueDepth},  {"TLSPinned", p.TLSPinned}};
}

// The roster model; the only failure is the roster's own.
Result<tmpl::Map> tillsRosterData(const Context& ctx, const Deps& deps, const FleetServices& links,
                                  std::string_view locale) {
  auto rows = cv::fleet::TillsRepo().ListTills(ctx, *deps.Db);
  if (!rows) return Fail(rows.error());
  const std::string primary = deps.SyncPrimaryURL(ctx);
  // Live link data exists only on a main till that runs the link service; elsewhere the rows carry
  // no "Link" key at all.
  const bool link_info = primary.empty() && links.Link;
  std::map<std::string, tilllink::PeerInfo, std::less<>> peers;
  if (link_info) {
    // The pair builds its key before its value, so the ID is copied before the rest of p is moved
    // out. Should two peers carry the same ID, the first one stays.
    for (auto& p : links.Link->Peers()) peers.emplace(p.TillID, std::move(p));
  }
  const auto now = std::chrono::system_clock::now();
  const std::string version(buildinfo::Version());
  tmpl::List tills;
  for (const auto& t : *rows) {
    tmpl::Map row{{"ID", t.ID},         {"Name", t.Name}, {"EnrolledAt", t.EnrolledAt},
                  {"LastSeenAt", t.LastSeenAt}, {"Role", t.Role}};
    if (link_info) {
      auto it = peers.find(t.ID);
      // A till with no live peer gets a default PeerInfo, which gives a view that is not linked,
      // has no version and can't be updated.
      row["Link"] = peerValue(tillPeerViewOf(version, now, it == peers.end() ? tilllink::PeerInfo{} : it->second));
    }
    tills.push_back(std::move(row));
  }
  // The ID of the main till, whichever till draws the page: a joined till reads the one it stored,
  // the main till uses its own LAN ID. A failed read leaves it empty and the roster is still
  // drawn.
  std::string discovery_id;
  if (!primary.empty()) {
    discovery_id = storedSettingTrimmed(ctx, deps, "sync.primary_till_id");
  } else if (auto id = cv::fleet::LANTillID(ctx, *deps.Db)) {
    discovery_id = TrimSpace(*id);
  } else {
    logging::L().Warnf("tills: discovery id unavailable: {}", id.error());
  }
  auto cert = lantls::Serving();
  // cert may be null, and key_shown is false in that case. The test below relies on this: its &&
  // keeps NextPin from being called without a certificate.
  const bool key_shown = link_info && cert;
  cloudLinkRowView cloud = cloudLinkRowFor(ctx, deps, locale);
  return tmpl::Map{
      {"Tills", std::move(tills)},
      {"PrimaryTillName", tillNameOrDefault(ctx, deps, locale)},
      {"SyncPrimary", primary},
      {"MainTillDiscoveryID", discovery_id},
      {"ThisTillID", primary.empty() ? std::string() : storedSetting(ctx, deps, "sync.till_id")},
      {"PrimaryLastContact", primary.empty() ? std::string() : storedSetting(ctx, deps, "sync.last_contact_at")},
      {"LinkInfo", link_info},
      {"MainVersion", version},
      {"NetworkKey", tmpl::Map{{"Show", key_shown}, {"Pending", key_shown && !cert->NextPin().empty()}}},
      {"CloudLink", tmpl::Map{{"Show", cloud.Show}, {"Code", cloud.Code}, {"LabelKey", cloud.LabelKey},
                              {"HintKey", cloud.HintKey}, {"NextAttempt", cloud.NextAttempt}}},
  };
}

// The tills this main till waits for (put back from a backup, or promoted),
// for the card that lets a manager release one gone for good.
tmpl::List tillWaitsValue(const Context& ctx, const Deps& deps) {
  // A failed read is logged and shown as no waits, so neither the page nor the answer of a release
  // fails because of this list.
  auto waits = syncstore::TillWaits(ctx, *deps.Db);
  if (!waits) {
    logging::L().Warnf("tills: the tills this till waits for: {}", waits.error());
    return {};
  }
  tmpl::List out;
  for (const auto& w : *waits) {
    out.push_back(tmpl::Map{{"ID", w.TillID}, {"Name", w.Name.empty() ? w.TillID : w.Name}, {"Cause", w.Cause},
                            {"Since", w.Since}, {"HeldUntil", w.HeldUntil}});
  }
  return out;
}

// A manager lets a till that will not come back go: its sales are refunded,
// voided and held here again, and the answer says what may be missing. A
// manager's PIN every time, also from a manager signed in: what the till
// did and never sent is given up for good.
void releaseWait(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!canPerform(deps, r, "sync_management")) {
    return LocalizedError(w, r, 403, "common.error.manager_or_admin_required");
  }
  const Context& ctx = r.context();
  r.ParseForm().Ignore("a body that does not parse reads as an empty form: no PIN, which asks for one");
  const std::string id(r.PathValue("id"));
  // Checked before the PIN, so nobody is asked for one on a till where the release can't be done.
  if (joined(ctx, deps)) return http::PlainError(w, localizedText(r, "tills.waits.on_main_only"), 409);
  elevationCheck check = checkStepUp(deps, r, "sync_management", r.PostFormValue(kOverridePINField));
  if (check.Outcome == elevationOutcome::kRefused) {
    return renderElevationPrompt(w, r, "/api/sync/tills/" + id + "/release-wait", "#tills-waits-msg",
                                 localizedText(r, "elevation.summary.sync_release_wait"), {}, check);
  }
  // Two layers come back: an error when the release failed, and inside a success an optional that
  // is empty when no wait was released for this ID.
  auto released = syncstore::ReleaseWait(ctx, *deps.Db, id);
  if (!released) return LogAndLocalizedError(w, r, 500, "sync.error.server", "sync_api", released.error());
  // The answer says what was released and what may be missing; the list
  // beside it is drawn again without that till.
  tmpl::Map m{{"Answer", true}, {"Waits", tillWaitsValue(ctx, deps)}};
  // A second click on the same till finds the optional empty: nothing is audited or logged and
  // "Released" stays unset, but the answer still carries the current list. That list was read
  // after the release, so the till is already gone from it.
  if (*released) {
    const syncstore::TillWait& gone = **released;
    audit(r, deps, "till_wait_released", gone.TillID,
          nlohmann::json{{"name", gone.Name}, {"cause", gone.Cause}, {"since", gone.Since},
                         {"held_until", gone.HeldUntil}},
          &check);
    logging::L().Warnf("sync: a manager released till {} from the wait that began with this till's {} ({}); what it "
                       "made after {} and never sent may be missing from these books",
                       gone.Name.empty() ? gone.TillID : gone.Name, gone.Cause, gone.Since,
                       gone.HeldUntil.empty() ? "its first record" : gone.HeldUntil);
    m["Released"] = tmpl::Map{{"Name", gone.Name.empty() ? gone.TillID : gone.Name}, {"At", gone.HeldUntil}};
  }
  // The list changes with each release, so a stored copy would show a till that has been let go.
  w.header().Set("Cache-Control", "no-store");
  render::RenderPartial("ui/partials/tills_waits.html", tmpl::Value(std::move(m)))(w, r);
}

void rosterRoute(http::ResponseWriter& w, http::Request& r, const Deps& deps, const FleetServices& links) {
  // A bare status without text, unlike the page below, which redirects: this answer is a fragment
  // drawn into a page that is already open.
  if (!canPerform(deps, r, "sync_management")) return w.WriteHeader(403);
  auto data = tillsRosterData(r.context(), deps, links, l10n::RequestLocale(r));
  if (!data) return LogAndLocalizedError(w, r, 500, "sync.error.server", "tills_roster", data.error());
  w.header().Set("Cache-Control", "no-store");
  render::RenderPartial("ui/partials/tills_roster.html", tmpl::Value(std::move(*data)))(w, r);
}

void tillsPage(http::ResponseWriter& w, http::Request& r, const Deps& deps, const FleetServices& links) {
  if (!canPerform(deps, r, "sync_management")) return http::Redirect(w, r, "/settings", 303);
  const Context& ctx = r.context();
  std::string locale = l10n::ResolveLocale(w, r);
  auto data = tillsRosterData(ctx, deps, links, locale);
  if (!data) return render::RenderError(w, r, 500, "sync.error.server", data.error());
  linkView view = replicaLinkView(ctx, deps);
  // A reference into data, so the page's own keys are added to the roster model in place. It is
  // moved away in the last line, and data must not be read after that.
  tmpl::Map& m = *data;
  m["title"] = l10n::T(locale, "page.title.tills").str();
  m["theme"] = deps.ResolvedTheme(r);
  m["menuItems"] = menuItemsValue(deps);
  // The template gets the two states it warns about as flags, next to the raw state itself.
  m["MainUnreachable"] = view.State == "unreachable";
  m["MainUnreachableSince"] = view.Since;
  m["NeedsRejoin"] = view.State == "rejoin";
  m["LinkState"] = view.State;
  m["HasSales"] = cv::fleet::hasSalesHistory(ctx, deps.Db.get());
  // The two kinds of till get different keys: a joined one its count of unsent sales, the main
  // till its waits and the tills a newcomer may replace.
  if (joined(ctx, deps)) {
    m["IsJoinedTill"] = true;
    m["UnsentSales"] = cv::fleet::countUnsentSales(ctx, *deps.Db);
  } else {
    m["Waits"] = tillWaitsValue(ctx, deps);
    if (auto replaceable = cv::fleet::TillsRepo().Replaceable(ctx, *deps.Db); replaceable) {
      tmpl::List list;
      for (const auto& t : *replaceable) list.push_back(tmpl::Map{{"ID", t.ID}, {"Name", t.Name}});
      m["Replaceable"] = std::move(list);
    } else {
      // "Replaceable" stays unset here, so a failed read costs the page that one list and not the
      // whole screen.
      logging::L().Warnf("tills: the tills a joining till may replace: {}", replaceable.error());
    }
  }
  renderShellPage(w, r, "ui/pages/tills.html", tmpl::Value(std::move(m)));
}

void revoke(http::ResponseWriter& w, http::Request& r, const Deps& deps, const FleetServices& links) {
  if (!canPerform(deps, r, "sync_management")) {
    return LocalizedError(w, r, 403, "common.error.manager_or_admin_required");
  }
  const Context& ctx = r.context();
  if (joined(ctx, deps)) return http::PlainError(w, "revoke must be done on the primary till", 409);
  std::string id(r.PathValue("id"));
  cv::fleet::TillsRepo tills;
  // An id no till bears revokes nothing, so nothing is recorded either.
  auto known = tills.RoleByID(ctx, *deps.Db, id);
  if (!known) return LogAndLocalizedError(w, r, 500, "sync.error.server", "sync_api", known.error());
  if (!known->found) return http::PlainError(w, "no such till", 404);
  // The name goes on the record: once the row is gone, what the till left
  // behind (a hold, a sale in quarantine) is still named after it.
  auto name = tills.NameOnRecord(ctx, *deps.Db, id);
  // A missing name does not stop the revocation; the audit record then goes out without details.
  if (!name) logging::L().Warnf("sync_api: the name of till {} could not be read: {}", id, name.error());
  // Kept as retired: the till proves it was this till when it joins again.
  if (auto st = tills.RetireTill(ctx, *deps.Db, id, "revoked"); !st) {
    return LogAndLocalizedError(w, r, 500, "sync.error.server", "sync_api", st.error());
  }
  // Comes after the retirement is stored, so a failed write leaves the till both enrolled and
  // linked, not cut off halfway.
  if (links.Link) links.Link->Disconnect(id);
  audit(r, deps, "till_revoked", id, name && !name->empty() ? nlohmann::json{{"name", *name}} : nlohmann::json());
  logging::L().Infof("sync: till {} revoked", id);
  w.header().Set("HX-Trigger", "tills-changed");
  w.WriteHeader(204);
}

// Escapes the text itself, so callers pass plain text; markup handed in would appear as literal
// characters. The header tells the page whether the request was carried out, apart from the
// status.
void promoteAnswer(http::ResponseWriter& w, int status, std::string_view text, bool ok) {
  w.header().Set("X-CV-Response", ok ? "ok" : "refused");
  writeHTML(w, status, ok ? fmt::format("<span>✓ {}</span>", EscapeHTML(text))
                          : fmt::format("<span class=\"muted\">✗ {}</span>", EscapeHTML(text)));
}

// Whether the main till still answers this till as one of its own: two main
// tills in one shop would split the books.
bool mainTillStillAnswers(const Context& ctx, const Deps& deps) {
  // Without a target there is no main till to ask, which counts as no answer and lets the
  // promotion go on.
  auto target = deps.SyncTarget(ctx);
  if (!target) return false;
  bool answered = false;
  auto a = probeLinkLevel(ctx, lantls::NewPeerClient(kPromotePing), target->url, target->bearer, &answered);
  // Three cases: no answer at all gives false; an answer that refuses the bearer gives false, as
  // that main till no longer takes this till as its own; any other answer, even one with a
  // different error, gives true and blocks the promotion. a.error() is read only when the probe
  // failed.
  return answered && !(!a && Is(a.error(), tilllink::ErrBearerRefused));
}

// The copied sales this till's books refused, by reason: their receipts, why
// and what to do (at most kShownRefused receipts a reason; the count above
// says how many in all).
std::string refusedLines(const std::string& locale, const std::vector<salesmirror::RefusedSale>& refused) {
  constexpr size_t kShownRefused = 20;
  using salesmirror::AdoptRefusal;
  // The map is ordered by reason, so the paragraphs keep the same order from one promotion to the
  // next.
  std::map<AdoptRefusal, std::vector<std::string>> by;
  for (const auto& r : refused) by[r.Why].push_back(r.ReceiptNo);
  std::string html;
  for (auto& [why, receipts] : by) {
    // A reason without its own text falls through to the "unknown" message, so a newly added
    // AdoptRefusal value is still reported.
    const std::string_view key = why == AdoptRefusal::kSaleNotHeld    ? "tills.promote_refused_sale"
                                 : why == AdoptRefusal::kLineNotHeld  ? "tills.promote_refused_line"
                                 : why == AdoptRefusal::kReceiptTaken ? "tills.promote_refused_receipt"
                                                                      : "tills.promote_refused_unknown";
    // The min keeps the end of the range inside the vector. With 23 receipts the first 20 are
    // joined and ", …" is added below; with 5 all are shown and nothing follows.
    std::string shown = fmt::format("{}", fmt::join(receipts.begin(),
                                                    receipts.begin() + std::min(receipts.size(), kShownRefused), ", "));
    if (receipts.size() > kShownRefused) shown += ", …";
    // Escaped after the receipts are filled in, so the receipt numbers are escaped along with the
    // translated text.
    html += fmt::format("<p class=\"muted\">✗ {}</p>",
                        EscapeHTML(l10n::TM(locale, key, {{"receipts", msgfmt::Value(shown)}})));
  }
  return html;
}

// A stored time as the screens write it, in the shop's clock.
std::string shortDateTimeText(std::string_view stored, std::string_view locale) {
  // Text that does not parse as a stored time is shown as it stands, so an odd value stays visible
  // and does not break the answer.
  auto t = l10n::ParseStoredTime(stored);
  return t ? l10n::FormatShortDateTime(l10n::ZonedTime::Local(t->time), clock::Now(), locale) : std::string(stored);
}

// How far the books of a till promoted without a copy hold each till: as far
// as the join's snapshot of the main till's books, and what ends the wait.
std::string bookWaitLines(const std::string& locale, const ::cv::replication::AdoptionResult& res) {
  std::string html = fmt::format(
      "<p class=\"muted\">⚠ {}</p><ul class=\"tills-promote-waits\" data-testid=\"promote-waits\">",
      EscapeHTML(l10n::T(locale, "tills.promote_book_waits").str()));
  for (const auto& t : res.waiting) {
    // The two characters isolate the name's writing direction, so a right-to-left name does not
    // reorder the words or the time around it.
    const std::string name = "\u2068" + (t.Name.empty() ? t.TillID : t.Name) + "\u2069";
    // The snapshot's time comes first and applies to every till in the list; a till's own newest
    // record is used only when no snapshot time is known.
    const std::string& stored = res.books_as_of.empty() ? t.NewestAt : res.books_as_of;
    const std::string at = "\u2068" + shortDateTimeText(stored, locale) + "\u2069";
    const std::string_view key = t.Main ? "tills.promote_book_wait_main" : "tills.promote_book_wait";
    html += fmt::format("<li>{}</li>", EscapeHTML(l10n::TM(locale, key, {{"till", name}, {"at", at}})));
  }
  return html + "</ul>";
}

// What this till kept of the other tills' sales becomes its own record; the
// note lines say what was added, what was refused and what finishes later.
std::string adoptSalesMirrorOnPromote(http::Request& r, const Deps& deps, std::string_view actor,
                                      std::string_view push_cursor) {
  // Three outcomes follow: no copy and no waits gives an empty note, no copy but waits gives only
  // the list from bookWaitLines, and a copy gives the full account below. What comes back is
  // finished HTML.
  auto res = ::cv::replication::AdoptSalesMirrorOnPromote(r.context(), *deps.Db, actor, push_cursor, clock::Now());
  if (!res.had_copy && res.waiting.empty()) return "";
  const std::string locale = l10n::RequestLocale(r);
  if (!res.had_copy) return bookWaitLines(locale, res);
  // The prefix goes in unescaped, so it must stay a literal from this function.
  auto line = [&](std::string_view prefix, std::string_view key, int64_t n) {
    return fmt::format("<p class=\"muted\">{}{}</p>", prefix,
                       EscapeHTML(l10n::TM(locale, key, {{"count", msgfmt::Value(n)}})));
  };
  // The adopted count is written even when it is 0, the others only above 0. With 120 adopted, 3
  // voided and none failed, two lines appear.
  std::string html = line("", "tills.promote_adopted", res.adopted);
  if (res.voided > 0) html += line("", "tills.promote_adopt_voided", res.voided);
  if (res.holds_carried > 0) html += line("", "tills.promote_holds_carried", res.holds_carried);
  if (res.holds_of_made_returns > 0) html += line("", "tills.promote_holds_of_made_returns", res.holds_of_made_returns);
  if (res.failed > 0) html += line("✗ ", "tills.promote_adopt_failed", res.failed);
  html += refusedLines(locale, res.refused);
  // By now the promotion itself is stored, so an error in the adoption becomes a line in the note
  // and not a failed request.
  if (res.err) html += fmt::format("<p class=\"muted\">✗ {}</p>", EscapeHTML(localizedText(r, "tills.promote_adopt_resumes")));
  if (res.own_outside_z > 0) html += line("⚠ ", "tills.promote_outside_z", res.own_outside_z);
  // How far the copy of each till goes, and what ends the wait for it.
  if (!res.waiting.empty()) {
    html += fmt::format("<p class=\"muted\">⚠ {}</p><ul class=\"tills-promote-waits\" data-testid=\"promote-waits\">",
                        EscapeHTML(localizedText(r, "tills.promote_waits")));
    for (const auto& t : res.waiting) {
      const std::string name = "\u2068" + (t.Name.empty() ? t.TillID : t.Name) + "\u2069";
      const std::string at = t.NewestAt.empty() ? std::string() : "\u2068" + shortDateTimeText(t.NewestAt, locale) + "\u2069";
      // Four messages: main till or another one, each with and without a time. The "_none" ones
      // serve a till with no newest record, where a sentence with a time would have a hole in it.
      const std::string_view key = t.Main ? (at.empty() ? "tills.promote_wait_main_none" : "tills.promote_wait_main")
                                          : (at.empty() ? "tills.promote_wait_none" : "tills.promote_wait");
      html += fmt::format("<li>{}</li>", EscapeHTML(l10n::TM(locale, key, {{"till", name}, {"at", at}})));
    }
    html += "</ul>";
  }
  return html;
}

void promote(http::ResponseWriter& w, http::Request& r, const Deps& deps) {
  if (!canPerform(deps, r, "sync_management")) {
    return LocalizedError(w, r, 403, "common.error.manager_or_admin_required");
  }
  const Context& ctx = r.context();
  r.ParseForm().Ignore("a body that does not parse reads as an empty form, which the checks below treat as missing");
  std::string confirm(TrimSpace(r.PostFormValue("confirm")));
  // Surrounding spaces are dropped but case counts: " PROMOTE " passes, "promote" gets the hint
  // and a 400.
  if (confirm != "PROMOTE") return promoteAnswer(w, 400, localizedText(r, "tills.promote_confirm_hint"), false);
  if (!joined(ctx, deps)) return promoteAnswer(w, 409, localizedText(r, "tills.promote_not_replica"), false);
  // Irreversible, and only for a shop whose main till is gone: a manager's
  // PIN is asked for every promotion, also from a manager signed in.
  elevationCheck check = checkStepUp(deps, r, "sync_management", r.PostFormValue(kOverridePINField));
  if (check.Outcome == elevationOutcome::kRefused) {
    // Carries the typed word through the PIN prompt. Without it the second post would arrive with
    // no confirmation and end in the 400 above.
    const elevationHiddenField hidden[] = {{"confirm", confirm}};
    return renderElevationPrompt(w, r, "/api/sync/promote", "#promote-msg",
                                 localizedText(r, "elevation.summary.sync_promote"), hidden, check);
  }
  // The probe comes after the cheaper checks and the PIN, and right before the first write, so its
  // answer is as fresh as possible when the promotion starts.
  if (mainTillStillAnswers(ctx, deps)) {
    return promoteAnswer(w, 409, localizedText(r, "tills.promote_main_answers"), false);
  }
  // Promotion clears it; the count of sales no Z covers needs it.
  const std::string push_cursor = cv::fleet::settingTrim(ctx, *deps.Db, "sync.push_cursor");
  // The last step that can refuse. Up to here nothing was changed by this handler; after it the
  // till is a main till, and what goes wrong is told in the notes or the log while the answer
  // stays 200.
  if (auto st = cloud::PromoteReplica(ctx, *deps.Db); !st) {
    return LogAndLocalizedError(w, r, 500, "sync.error.server", "sync_api", st.error());
  }
  std::string notes = adoptSalesMirrorOnPromote(r, deps, check.ActorID, push_cursor);
  enroll::ForgetReplicaVouch();
  resolveReplicaSyncProblems();
  // Promotion concerns this till itself, so "-" stands where the other actions put a till's ID.
  // The check makes the approving manager the actor when someone else is signed in.
  audit(r, deps, "till_promoted", "-", nullptr, &check);
  logging::L().Infof("sync: this till was promoted to a stand-alone main till");
  std::string html = fmt::format("<span>✓ {}</span>", EscapeHTML(localizedText(r, "tills.promoted")));
  // Appended as it is: the notes are already escaped HTML, and a second escape would show their
  // tags as text.
  html += notes;
  w.header().Set("X-CV-Response", "ok");
  w.header().Set("HX-Trigger", "tills-changed");
  writeHTML(w, 200, html);
}

void rotateTLSKey(http::ResponseWriter& w, http::Request& r, const Deps& deps, const FleetServices& links) {
  if (!canPerform(deps, r, "sync_management")) {
    return LocalizedError(w, r, 403, "common.error.manager_or_admin_required");
  }
  const Context& ctx = r.context();
  if (joined(ctx, deps)) return http::PlainError(w, "change the network key on the main till", 409);
  auto cert = lantls::Serving();
  // A till that serves no certificate is turned into the same error RotateNow can give, so one
  // branch below answers both with a 409.
  auto rotated = cert ? cert->RotateNow() : Result<std::pair<std::string, bool>>(Fail(lantls::ErrNoLANTLS));
  if (!rotated && Is(rotated.error(), lantls::ErrNoLANTLS)) {
    return render::RefuseText(w, localizedText(r, "tills.network_key.no_tls"), 409);
  }
  if (!rotated) return LogAndLocalizedError(w, r, 500, "sync.error.server", "till_rotate_tls_key", rotated.error());
  // Both names refer into rotated, which has to stay alive and unmoved until the answer is
  // written.
  const auto& [pin, started] = *rotated;
  // Runs even when no new rotation started, so pressing the button again tells the linked tills
  // once more. Without a link service the count is 0.
  int told = links.Link ? links.Link->ResendHello(ctx) : 0;
  // When started is false the pin is still returned to the caller, but no rotation began with this
  // request and no audit record is written.
  if (started) {
    auto id = cv::fleet::LANTillID(ctx, *deps.Db);
    // The record is still written without the ID: its entity is then empty, while the actor, the
    // time and the next pin are kept.
    if (!id) logging::L().Warnf("till rotate-tls-key: this till's id: {}", id.error());
    const std::string actor = signedInID(r), entity = id ? *id : std::string(), at = FormatRFC3339UTC(clock::Now());
    audit::AuditRecord rec{.ActorID = actor,
                           .EntityType = "till",
                           .EntityID = entity,
                           .Action = "lan_tls_rotation_started",
                           .CreatedAt = at};
    if (auto st = audit::AuditRepo().InsertAudit(ctx, *deps.Db, rec, {{"next_pin", pin}}); !st) {
      logging::L().Errorf("till rotate-tls-key: audit lan_tls_rotation_started failed: {}", st.error());
    }
  }
  w.header().Set("HX-Trigger", "tills-changed");
  writeJSON(w, 200,
            {{"data", {{"next_pin", pin}, {"started", started}, {"linked_tills_told", told}}}, {"error", nullptr}});
}

}  // namespace

// Reduces text reported by another till to lower-case ASCII letters, digits, "-" and "_". Other
// bytes are dropped, not replaced, and max counts the kept ones: "Disk Full!" becomes "diskfull",
// and "E-12 3" with max 4 becomes "e-12".
std::string safeToken(std::string_view text, size_t max) {
  std::string out;
  for (char c : text) {
    if (out.size() >= max) break;
    char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    if ((l >= 'a' && l <= 'z') || (l >= '0' && l <= '9') || l == '-' || l == '_') out += l;
  }
  return out;
}

// Builds what the roster shows of one peer. Fields start empty and are filled only from values
// known here, so an unknown role or update state from a till of another version reads as "not
// reported". It takes the time and the version as arguments and so depends on no clock.
tillPeerView tillPeerViewOf(std::string_view own_version, std::chrono::system_clock::time_point now,
                            const tilllink::PeerInfo& peer) {
  tillPeerView v;
  // A peer needs both a hello and a recent frame; a fresh frame alone does not make it linked.
  v.Linked = peer.HasHello && now - peer.LastFrame <= kLinkedWithin;
  if (peer.HasHello) {
    if (peer.hello.role == "replica" || peer.hello.role == "satellite") v.Role = peer.hello.role;
    v.Version = peer.hello.version;
  }
  if (peer.HasReport) {
    v.HasReport = true;
    v.QueueDepth = peer.report.push_queue_depth;
    v.TLSPinned = peer.report.tls_pinned;
    // The report's version replaces the one from the hello, and an empty one leaves the hello's in
    // place.
    if (!peer.report.version.empty()) v.Version = peer.report.version;
    std::string_view state = peer.report.update_state;
    // The state is a word with an optional code after a colon: "failed:Disk-Full" gives the word
    // "failed" and the code "disk-full". Without a colon, find returns npos and substr takes the
    // whole text as the word.
    size_t colon = state.find(':');
    std::string_view word = state.substr(0, colon);
    if (word == "idle" || word == "downloading" || word == "waiting-safe-moment") {
      v.UpdateState = word;
    } else if (word == "failed") {
      v.UpdateState = "failed";
      v.UpdateCode = colon == std::string_view::npos ? std::string() : safeToken(state.substr(colon + 1), 32);
      // A till that can't update itself reports this as a failure. It becomes the state "manual"
      // with no code, which also rules out the update button below.
      if (v.UpdateCode == "unsupported") {
        v.UpdateState = "manual";
        v.UpdateCode.clear();
      }
    }
  }
  // Versions are compared only when both pass releaseVersion. Otherwise VersionCmp stays empty,
  // and with it CanUpdateNow stays false.
  if (releaseVersion(v.Version) && releaseVersion(own_version)) {
    std::string note = linkUpdateNote(v.Version, own_version, false);
    // Seen from the peer: "newer" means it is ahead of this till, an empty note means the same
    // version, and any other note counts as "older".
    v.VersionCmp = note == "main_update_waiting" ? "newer" : note.empty() ? "same" : "older";
  }
  const bool busy = v.UpdateState == "manual" || v.UpdateState == "downloading" || v.UpdateState == "waiting-safe-moment";
  // "failed" is not among the busy states, so a linked, older till whose last update failed may be
  // told to try again.
  v.CanUpdateNow = !busy && v.Linked && v.VersionCmp == "older";
  return v;
}

// The handlers hold deps and links by reference, here and in the two functions below, so both must
// outlive the router.
void registerTillsPage(auth::Router& router, const Deps& deps, const FleetServices& links) {
  router.Handle(
      "GET /tills", [&deps, &links](http::ResponseWriter& w, http::Request& r) { tillsPage(w, r, deps, links); },
      auth::kSignedInRoute);
  router.Handle(
      "POST /api/sync/tills/{id}/revoke",
      [&deps, &links](http::ResponseWriter& w, http::Request& r) { revoke(w, r, deps, links); }, auth::kSignedInRoute);
  router.Handle(
      "POST /api/sync/promote", [&deps](http::ResponseWriter& w, http::Request& r) { promote(w, r, deps); },
      auth::kSignedInRoute);
  router.Handle(
      "POST /api/sync/tills/{id}/release-wait",
      [&deps](http::ResponseWriter& w, http::Request& r) { releaseWait(w, r, deps); }, auth::kSignedInRoute);
}

void registerTillsRoster(auth::Router& router, const Deps& deps, const FleetServices& links) {
  // Only the background flag is set here, not the signed-in policy of the other routes;
  // rosterRoute does its own permission check and answers 403.
  router.Handle("GET /ui/tills/roster",
                [&deps, &links](http::ResponseWriter& w, http::Request& r) { rosterRoute(w, r, deps, links); },
                {.background = true});
}

void registerTillRotateTLSKey(auth::Router& router, const Deps& deps, const FleetServices& links) {
  router.Handle(
      "POST /api/tills/rotate-tls-key",
      [&deps, &links](http::ResponseWriter& w, http::Request& r) { rotateTLSKey(w, r, deps, links); },
      auth::kSignedInRoute);
}

}  // namespace cv::pages::fleet
